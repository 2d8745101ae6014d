// The GigE camera as a live channel's video source (record 5's capture type
// 3): the camera's slot feeds one GigE FIFO per channel, a splitter hands its
// frames to every consumer of the channel (stream pipeline, display, ...).
//
// Use counts: each consumer's start_vcapture takes one use (one splitter
// start, one channel source use, its FIFO connected); its stop_vcapture gives
// exactly that use back. The camera is disconnected and the splitter closed
// when the last use goes, or at once by Control 143 with 0 and when the
// channel is destroyed.
#include <algorithm>
#include <cstring>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "gige/gige.h"
#include "gige/gige_service.h"
#include "live_channel.h"
#include "liveimp.h"
#include "splitter/spliter.h"
#include "systemlog.h"

namespace {

// The process-wide GigE camera service (p_gige), empty until Control 143.
std::mutex g_service_mutex;
std::shared_ptr<gige> g_gige;

// Every channel's GigE stage state.
std::mutex g_stage_mutex;

struct gige_stage_t {
  int camera = 0;
  block_fifo_t* fifo = nullptr;  // the camera's frames into the splitter
  spliter_t* split = nullptr;
  std::vector<block_fifo_t*> outs;  // one entry per consumer use
};

std::shared_ptr<gige> service() {
  std::lock_guard<std::mutex> g(g_service_mutex);
  return g_gige;
}

gige_stage_t* stage_of(liveimp* ch) { return static_cast<gige_stage_t*>(live_stage_state(ch, LIVE_STAGE_GIGE_CAMERA)); }

int start_gige(liveimp* ch, int camera, block_fifo_t* out) {
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d  mux_id(%d) \n\r", __FUNCTION__, __LINE__, ch->mux_id);
  std::shared_ptr<gige> svc = service();
  if (!svc) {
    std::printf("%s.%d NULL GIGE************************  vidid(%d) p(0x%x)\n\r", __FUNCTION__, __LINE__, camera, 0u);
    return 0;
  }
  if (!out) return -1;
  std::lock_guard<std::mutex> g(g_stage_mutex);
  gige_stage_t* st = stage_of(ch);
  if (!st) {
    st = new (std::nothrow) gige_stage_t;
    if (!st) return -1;
    st->camera = camera;
    st->fifo = block_FifoNew();
    spliter_open_params_t sp{st->fifo};
    st->split = st->fifo ? spliter_open(&sp) : nullptr;
    if (!st->split) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux_id(%d) no splitter\n\r", __FUNCTION__, __LINE__, ch->mux_id);
      if (st->fifo) block_FifoRelease(st->fifo);
      delete st;
      return -1;
    }
    st->split->connect(st->split, out);
    st->split->start(st->split);
    live_stage_state(ch, LIVE_STAGE_GIGE_CAMERA) = st;
    svc->connect(camera, st->fifo);
  } else {
    st->split->connect(st->split, out);
    st->split->start(st->split);
  }
  st->outs.push_back(out);
  live_source_acquire(ch);
  live_set_active(ch, LIVE_VIDEO_SOURCE);
  return 0;
}

// Caller holds g_stage_mutex. Gives back every use still counted, then the
// camera, the splitter and the GigE FIFO.
void teardown(liveimp* ch, gige_stage_t* st) {
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d  mux_id(%d) \n\r", __FUNCTION__, __LINE__, ch->mux_id);
  if (std::shared_ptr<gige> svc = service()) svc->disconnect(st->camera, st->fifo);
  for (block_fifo_t* out : st->outs) {
    st->split->disconnect(st->split, out);
    st->split->stop(st->split);
    live_source_release(ch);
  }
  st->outs.clear();
  st->split->close(st->split);
  block_FifoRelease(st->fifo);
  delete st;
  live_stage_state(ch, LIVE_STAGE_GIGE_CAMERA) = nullptr;
  live_clear_active(ch, LIVE_VIDEO_SOURCE);
}

// One consumer's use back; the last one tears the source down.
void stop_consumer(liveimp* ch, block_fifo_t* out) {
  std::lock_guard<std::mutex> g(g_stage_mutex);
  gige_stage_t* st = stage_of(ch);
  if (!st) return;
  auto it = out ? std::find(st->outs.begin(), st->outs.end(), out) : st->outs.end() - (st->outs.empty() ? 0 : 1);
  if (it == st->outs.end()) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux(%d) no start of this consumer\n\r", __FUNCTION__, __LINE__, ch->mux_id);
    return;
  }
  block_fifo_t* f = *it;
  st->outs.erase(it);
  if (std::find(st->outs.begin(), st->outs.end(), f) == st->outs.end()) st->split->disconnect(st->split, f);
  live_source_release(ch);
  if (st->outs.empty()) {
    teardown(ch, st);
    return;
  }
  st->split->stop(st->split);
}

int stop_gige(liveimp* ch) {
  std::lock_guard<std::mutex> g(g_stage_mutex);
  if (gige_stage_t* st = stage_of(ch)) teardown(ch, st);
  return 0;
}

int control_gige(liveimp* ch, int code, void* arg) {
  switch (code) {
    case LIVE_REQ_GIGE_CONNECT: {
      auto* c = static_cast<live_gige_connect_t*>(arg);
      return c ? start_gige(ch, c->camera, c->out) : -1;
    }
    case LIVE_REQ_GIGE_DISCONNECT: stop_consumer(ch, static_cast<block_fifo_t*>(arg)); return 0;
    default: return 0;
  }
}

void destroy_gige(liveimp* ch) { stop_gige(ch); }

}  // namespace

extern const live_stage_ops_t live_stage_gige_camera_ops = {"gige_camera", nullptr, stop_gige, control_gige,
                                                            destroy_gige};

// --- the GigE camera service of the entry table ---
int gige_service_camera_info(int index, live_gige_info_t& info) {
  std::shared_ptr<gige> svc = service();
  GIGE_Camera_Info_t c{};
  if (!svc || svc->getCameraInfo(index, c) != 0) return -1;
  info.name.assign(c.device_id, strnlen(c.device_id, sizeof c.device_id));
  info.pixel_format = static_cast<int>(c.pixel_format);
  info.width = c.width;
  info.height = c.height;
  info.status = c.state;
  return 0;
}

void gige_service_acquire() {
  std::shared_ptr<gige> svc = getGigeInstance1();
  std::lock_guard<std::mutex> g(g_service_mutex);
  g_gige = svc;
}
