// The video source of a channel's stream pipeline (start bit 0x1) and its
// teardown. The composing sources are stages of their own; the path reaches
// them only through their registered operations, so it links none of them.
#include <cstdint>

#include "capture/capture_stage.h"
#include "liveimp.h"
#include "systemlog.h"
#include "video_path/video_path.h"

namespace {

// Starts a registered stage as the pipeline's source; -1 when not built.
int start_source_stage(liveimp* ch, live_stage_id id) {
  const live_stage_ops_t* ops = live_stage(id);
  if (!ops || !ops->start) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux(%d) video source stage %d is not built\n\r", __FUNCTION__, __LINE__,
                    ch->mux_id, static_cast<int>(id));
    return -1;
  }
  return ops->start(ch, 0);
}

void stop_source_stage(liveimp* ch, live_stage_id id) {
  const live_stage_ops_t* ops = live_stage(id);
  if (ops && ops->stop) ops->stop(ch);
}

}  // namespace

int live_start_video_source(liveimp* ch, unsigned flags) {
  // --- thermal detection (varnok_algo): record 39's enable word selects it ---
  varnok_params_t vk;
  ch->read_record(VEXA_REC_VARNOK, &vk);
  if (vk.enable) return start_source_stage(ch, LIVE_STAGE_VARNOK);
  // --- end thermal detection ---
  // The board switches the panorama on with record 38's `active` byte.
  panorama_setup_params_t pano;
  ch->read_record(VEXA_REC_PANORAMA, &pano);
  if (pano.active == 1) return start_source_stage(ch, LIVE_STAGE_PANORAMA);
  stream_params_t sp;
  ch->read_record(VEXA_REC_STREAM, &sp);
  if (sp.pip_master == 1) return start_source_stage(ch, LIVE_STAGE_PIP);
  if (flags & LIVE_OVERLAY) return start_source_stage(ch, LIVE_STAGE_OVERLAY);
  return start_vcapture(ch, live_fifo(ch, live_fifo_id::video_source), 0);
}

void live_stop_video_source(liveimp* ch) {
  // Only what the build started is stopped: a composing source never took a
  // use of this channel's own capture, which may be feeding a display.
  bool composed = false;
  if (live_stage_state(ch, LIVE_STAGE_PIP)) {
    systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d stop pip mux_id(%d) \n\r", __FUNCTION__, __LINE__, ch->mux_id);
    stop_source_stage(ch, LIVE_STAGE_PIP);
    composed = true;
  }
  if (live_stage_state(ch, LIVE_STAGE_PANORAMA)) {
    systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d stop panorama mux_id(%d) \n\r", __FUNCTION__, __LINE__,
                    ch->mux_id);
    stop_source_stage(ch, LIVE_STAGE_PANORAMA);
    composed = true;
  }
  if (live_stage_state(ch, LIVE_STAGE_VARNOK)) {
    systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d stop varnok_algo mux_id(%d) \n\r", __FUNCTION__, __LINE__,
                    ch->mux_id);
    stop_source_stage(ch, LIVE_STAGE_VARNOK);
  } else if (live_stage_state(ch, LIVE_STAGE_OVERLAY)) {
    systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d term overlay mux_id(%d) \n\r", __FUNCTION__, __LINE__,
                    ch->mux_id);
    stop_source_stage(ch, LIVE_STAGE_OVERLAY);
  } else if (!composed) {
    stop_vcapture(ch, live_fifo(ch, live_fifo_id::video_source));
  }
}

int live_source_attach(liveimp* src, block_fifo_t* fifo) {
  video_capture_params_t vc;
  capture_device_params_t dev;
  src->read_record(VEXA_REC_VIDEO_CAPTURE, &vc);
  src->read_record(VEXA_REC_CAPTURE_DEVICE, &dev);
  if (!dev.is_net_camera && vc.source_kind != 3) return capture_stage_connect(src, fifo, 0);
  return start_vcapture(src, fifo, 0);
}

void live_source_detach(liveimp* src, block_fifo_t* fifo) {
  video_capture_params_t vc;
  capture_device_params_t dev;
  src->read_record(VEXA_REC_VIDEO_CAPTURE, &vc);
  src->read_record(VEXA_REC_CAPTURE_DEVICE, &dev);
  if (!dev.is_net_camera && vc.source_kind != 3) {
    capture_stage_disconnect(src, fifo);
  } else {
    stop_vcapture(src, fifo);
  }
}
