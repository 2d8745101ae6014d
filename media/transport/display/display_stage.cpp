// The display output as the live channel's display stage (start bit 0x8),
// and the display-mode services of the entry table.
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <string>

#include "block.h"
#include "capture/capture_stage.h"
#include "display/display.h"
#include "liveimp.h"
#include "systemlog.h"
#include "video_path/net_camera.h"
#include "video_path/video_path.h"

namespace {

enum class feed { none, capture, other, net_camera };

struct display_stage_t {
  display_t* disp = nullptr;
  block_fifo_t* fifo = nullptr;
  feed source = feed::none;
};

// Guards the stage slots against the monitor query, which runs outside the
// channel's start/stop mutex: a slot is read and used, or cleared, under it.
std::mutex g_slot_mutex;

display_stage_t* stage_of(liveimp* ch) {
  return static_cast<display_stage_t*>(live_stage_state(ch, LIVE_STAGE_DISPLAY));
}

int start_display(liveimp* ch, unsigned /*arg*/) {
  display_params_t dp;
  capture_device_params_t dev;
  video_capture_params_t vc;
  ch->read_record(VEXA_REC_DISPLAY, &dp);
  ch->read_record(VEXA_REC_CAPTURE_DEVICE, &dev);
  ch->read_record(VEXA_REC_VIDEO_CAPTURE, &vc);
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d  mux_id(%d) \n\r", __FUNCTION__, __LINE__, ch->mux_id);
  if (stage_of(ch)) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d display already runs mux(%d) \n\r", __FUNCTION__, __LINE__, ch->mux_id);
    return -1;
  }
  block_fifo_t* fifo = block_FifoNew();
  if (!fifo) return -1;
  display_open_t op{fifo};
  display_t* disp = display_open(&op);
  if (!disp) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d Display Open Fail mux(%d) \n\r", __FUNCTION__, __LINE__, ch->mux_id);
    block_FifoRelease(fifo);
    return -1;
  }
  display_setup_t s{};
  s.w[1] = dp.word28;
  s.w[2] = dp.word32;
  s.w[3] = dp.width;
  s.w[4] = dp.height;
  s.w[5] = dp.width2;
  s.w[6] = dp.height2;
  s.w[8] = dp.word12;
  s.w[9] = dp.word20;
  disp->setup(disp, s);
  disp->start(disp);
  auto* st = new display_stage_t{disp, fifo, feed::none};
  {
    std::lock_guard<std::mutex> g(g_slot_mutex);
    live_stage_state(ch, LIVE_STAGE_DISPLAY) = st;
  }
  live_set_stage_input(ch, LIVE_STAGE_DISPLAY, fifo);
  live_set_active(ch, LIVE_DISPLAY);

  if (vc.source_kind == 3) {
    // Without the GigE service (Control 143) the GigE stage feeds nothing.
    systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d start GIGE MUX_ID(%d) \n\r", __FUNCTION__, __LINE__, ch->mux_id);
    net_camera_lock cam;  // re-entrant on this thread
    std::lock_guard<std::mutex> out(live_outputs_mutex(ch));
    if (start_vcapture(ch, fifo, 0) == 0) st->source = feed::other;
  } else if (vc.source_kind == 5) {
    systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d camera_i_type_external \n\r", __FUNCTION__, __LINE__);
  } else if (!dev.is_net_camera) {
    // Same lock order as the stream pipeline's build and teardown.
    net_camera_lock cam;  // re-entrant on this thread
    std::lock_guard<std::mutex> out(live_outputs_mutex(ch));
    if (capture_stage_connect(ch, fifo, 0) == 0) {
      st->source = feed::capture;
    } else {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d  start_vcapture failed mux(%d) \n\r", __FUNCTION__, __LINE__, ch->mux_id);
    }
  } else if (dev.source != 0) {
    // A transcoded network camera: its decoded pictures feed the display,
    // and stop_vcapture gives this start back.
    net_camera_lock cam;  // re-entrant on this thread
    std::lock_guard<std::mutex> out(live_outputs_mutex(ch));
    if (start_vcapture(ch, fifo, 0) == 0) {
      st->source = feed::net_camera;
    } else {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d  start_vcapture failed mux(%d) \n\r", __FUNCTION__, __LINE__, ch->mux_id);
    }
  } else {
    // Without transcoding the network camera gives only compressed packets.
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d stream no have frame bitmap mux(%d) \n\r", __FUNCTION__, __LINE__,
                    ch->mux_id);
  }
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d display start success mux(%d) \n\r", __FUNCTION__, __LINE__,
                  ch->mux_id);
  return 0;
}

int stop_display(liveimp* ch) {
  display_stage_t* st = stage_of(ch);
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d  ++++ mux_id(%d) p_display(0x%x)\n\r", __FUNCTION__, __LINE__,
                  ch->mux_id, static_cast<unsigned>(reinterpret_cast<uintptr_t>(st ? st->disp : nullptr)));
  if (!st) {
    live_clear_active(ch, LIVE_DISPLAY);
    return 0;
  }
  // Frames pushed by the board stop entering first.
  live_set_stage_input(ch, LIVE_STAGE_DISPLAY, nullptr);
  {
    std::lock_guard<std::mutex> g(g_slot_mutex);
    live_stage_state(ch, LIVE_STAGE_DISPLAY) = nullptr;
  }
  display_status_t s{};
  st->disp->status(st->disp, s);
  if (st->source == feed::capture) {
    net_camera_lock cam;  // re-entrant on this thread
    std::lock_guard<std::mutex> out(live_outputs_mutex(ch));
    capture_stage_disconnect(ch, s.input);
  } else if (st->source == feed::other) {
    systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d mux(%d) disconnect gige_spliter\n\r", __FUNCTION__, __LINE__,
                    ch->mux_id);
    stop_vcapture(ch, st->fifo);
  } else if (st->source == feed::net_camera) {
    stop_vcapture(ch, st->fifo);
  }
  st->disp->close(st->disp);
  block_FifoRelease(st->fifo);
  delete st;
  live_clear_active(ch, LIVE_DISPLAY);
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d ---- mux_id(%d) \n\r", __FUNCTION__, __LINE__, ch->mux_id);
  return 0;
}

int control_display(liveimp* ch, int code, void* arg) {
  if (code != LIVE_REQ_COUNTERS || !arg) return 0;
  std::lock_guard<std::mutex> g(g_slot_mutex);
  display_stage_t* st = stage_of(ch);
  if (!st) return 0;
  uint32_t c[3] = {};
  st->disp->get_counters(st->disp, c);
  auto* m = static_cast<monitor_counter_t*>(arg);
  m->c[0] = c[0];
  m->c[1] = c[1];
  m->c[2] = c[2];
  return 0;
}

void destroy_display(liveimp* ch) {
  if (stage_of(ch)) stop_display(ch);
}

}  // namespace

// Entry-table form of the mode list: malloc'ed texts for the board program.
int display_list_service(char*** names, int* count) {
  if (!names || !count) return -1;
  *names = nullptr;
  *count = 0;
  std::list<std::string> list;
  if (disp_get_display_list(list) != 0) return -1;
  auto** v = static_cast<char**>(std::calloc(list.size() + 1, sizeof(char*)));
  if (!v) return -1;
  int n = 0;
  for (const std::string& s : list) {
    v[n] = strdup(s.c_str());
    if (!v[n]) break;
    ++n;
  }
  *names = v;
  *count = n;
  return 0;
}

extern const live_stage_ops_t live_stage_display_ops = {"display", start_display, stop_display, control_display,
                                                        destroy_display};
