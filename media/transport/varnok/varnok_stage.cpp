// The thermal detection stage on a live channel: with record 39 enabled it is
// the video source of the channel's pipeline. It takes the capture's frames
// into its own FIFO and hands the processed frames to the channel's
// capture-to-encoder FIFO. Controls 155 (detection switch) and 156 (frame
// rate) reach the running stage.
#include <cstdio>

#include "capture/capture_stage.h"
#include "liveimp.h"
#include "systemlog.h"
#include "varnok/varnok_algo.h"
#include "vexa_records.h"
#include "video_path/video_path.h"

namespace {

struct varnok_stage_t {
  varnok_algo* algo = nullptr;
  block_fifo_t* fifo = nullptr;  // capture -> stage
};

varnok_stage_t* stage_of(liveimp* ch) { return static_cast<varnok_stage_t*>(live_stage_state(ch, LIVE_STAGE_VARNOK)); }

void free_stage(varnok_stage_t* st) {
  if (!st) return;
  if (st->algo) st->algo->stop();
  delete st->algo;
  block_FifoRelease(st->fifo);
  delete st;
}

// Output: the channel's capture-to-encoder FIFO (made by the pipeline).
int start_varnok_algo(liveimp* ch, unsigned) {
  if (stage_of(ch)) {
    std::printf("%s.%d ERROR not NULL \n\r", __FUNCTION__, __LINE__);
    return 0;
  }
  varnok_params_t p;
  ch->read_record(VEXA_REC_VARNOK, &p);
  auto* st = new varnok_stage_t();
  st->fifo = block_FifoNew();
  st->algo = new varnok_algo(p.enable_detect, p.draw_rec_flag, p.send_rect_list_flag, p.port, p.ip, p.fps, p.r, p.g,
                             p.b, p.thickness, p.path, ch->mux_id + 1);
  st->algo->setOutputFifo(live_fifo(ch, live_fifo_id::video_source));
  st->algo->setInputFifo(st->fifo);
  if (!st->fifo || st->algo->start() != 0) {
    free_stage(st);
    return -1;
  }
  live_stage_state(ch, LIVE_STAGE_VARNOK) = st;
  const int r = start_vcapture(ch, st->fifo, 0);
  if (r != 0) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux(%d) thermal detection without a source, ret(%d)\n\r", __FUNCTION__,
                    __LINE__, ch->mux_id, r);
    live_stage_state(ch, LIVE_STAGE_VARNOK) = nullptr;
    free_stage(st);
    return r;
  }
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d start varnok_algo mux_id(%d) fps(%d) detect(%d)\n\r", __FUNCTION__,
                  __LINE__, ch->mux_id, p.fps, p.enable_detect);
  return 0;
}

int stop_varnok_algo(liveimp* ch) {
  varnok_stage_t* st = stage_of(ch);
  if (!st) return 0;
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d stop varnok_algo mux_id(%d)\n\r", __FUNCTION__, __LINE__, ch->mux_id);
  // The capture stops feeding the stage before the stage goes.
  if (live_stage_state(ch, LIVE_STAGE_GIGE_CAMERA)) {
    stop_vcapture(ch, st->fifo);
  } else {
    capture_stage_disconnect(ch, st->fifo);
  }
  live_stage_state(ch, LIVE_STAGE_VARNOK) = nullptr;
  free_stage(st);
  return 0;
}

int varnok_control(liveimp* ch, int code, void* arg) {
  varnok_stage_t* st = stage_of(ch);
  if (!st) return -1;
  const int v = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  switch (code) {
    case LIVE_CTRL_VARNOK_FPS: st->algo->request_fps(v); return 0;
    case LIVE_CTRL_VARNOK_DETECT: st->algo->request_enable_detect(v); return 0;
    default: return 0;
  }
}

// The channel's stop has normally stopped the stage already; when it has not,
// the capture stage was destroyed before this one (stage order), so only the
// stage itself is left to free.
void varnok_destroy(liveimp* ch) {
  varnok_stage_t* st = stage_of(ch);
  live_stage_state(ch, LIVE_STAGE_VARNOK) = nullptr;
  free_stage(st);
}

}  // namespace

extern const live_stage_ops_t live_stage_varnok_ops = {"varnok", start_varnok_algo, stop_varnok_algo, varnok_control,
                                                       varnok_destroy};
