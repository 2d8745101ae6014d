// Capture as the live channel's video-source stage, and the device watch as
// the library's capture-device service.
#include <cstdio>

#include "capture/capture.h"
#include "capture/capture_stage.h"
#include "liveimp.h"
#include "systemlog.h"

namespace {

// Null until capture_stage_connect has stored an opened capture, and null again after the last
// disconnect.
video_capture_t* view_of(liveimp* ch) { return static_cast<video_capture_t*>(live_stage_state(ch, LIVE_STAGE_CAPTURE)); }

// Builds the open request from the channel's two capture records and its no-signal text and
// colours. It stores nothing in the channel; the caller does that once the result is not null.
video_capture_t* open_view(liveimp* ch, int arg) {
  video_capture_params_t vc;
  capture_ext_params_t ext;
  ch->read_record(VEXA_REC_VIDEO_CAPTURE, &vc);
  ch->read_record(VEXA_REC_CAPTURE_EXT, &ext);
  // A zero width, height or pixel format means the record holds no usable capture, so this ends
  // before a device is touched.
  if (vc.width == 0 || vc.height == 0 || vc.fourcc == 0) {
    std::printf("%s.%d mux_id(%d) dev_id(%d) w(%d) ,h(%d) ,fmt(0x%x)\n\r", __FUNCTION__, __LINE__, ch->mux_id, vc.devid,
                vc.width, vc.height, vc.fourcc);
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux_id(%d) dev_id(%d) w(%d) ,h(%d) ,fmt(0x%x)\n\r", __FUNCTION__, __LINE__,
                    ch->mux_id, vc.devid, vc.width, vc.height, vc.fourcc);
    return nullptr;
  }
  capture_video_open_t req{};
  req.devid = vc.devid;
  req.mch_id = vc.mch_id;
  req.mux_id = ch->mux_id;
  req.cam_word = vc.cam_word;
  req.buf_count = vc.buf_count;
  req.width = vc.width;
  req.height = vc.height;
  req.fps = vc.fps;
  req.interval_ms = vc.interval_ms;
  req.fourcc = vc.fourcc;
  req.fit = vc.fit;
  req.resize = vc.resize;
  req.out_width = vc.out_width;
  req.out_height = vc.out_height;
  const live_no_signal_t ns = live_no_signal(ch);
  req.vf_text_color = static_cast<uint32_t>(ns.text_color);
  req.vf_back_color = static_cast<uint32_t>(ns.back_color);
  req.vf_text = ns.text;
  req.fifo_depth = arg;
  req.ext = ext;
  video_capture_t* v = capture_open(&req);
  if (!v) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d Open Fail mux_id(%d) vdevice_id(%d)\n\r", __FUNCTION__, __LINE__,
                    ch->mux_id, vc.devid);
  }
  return v;
}

// The channel's own video-source FIFO must exist before the capture is connected to it.
int stage_start(liveimp* ch, unsigned arg) {
  block_fifo_t* out = live_fifo(ch, live_fifo_id::video_source);
  if (!out) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux(%d) no capture FIFO\n\r", __FUNCTION__, __LINE__, ch->mux_id);
    return -1;
  }
  return capture_stage_connect(ch, out, static_cast<int>(arg));
}

int stage_stop(liveimp* ch) {
  capture_stage_disconnect(ch, live_fifo(ch, live_fifo_id::video_source));
  return 0;
}

// Without an open capture every request fails with -1, while an unknown code on an open one
// returns 0.
int stage_control(liveimp* ch, int code, void* arg) {
  video_capture_t* v = view_of(ch);
  if (!v) return -1;
  switch (code) {
    case LIVE_REQ_COUNTERS: {
      auto* m = static_cast<monitor_counter_t*>(arg);
      capture_counters_t c{};
      v->get_counters(v, &c);
      // The counters are read even when the caller passes no place for them.
      if (m) {
        m->c[0] = c.in_count;
        m->c[1] = c.out_count;
        m->c[2] = c.out_fifo_count;
      }
      return 0;
    }
    case LIVE_REQ_CAPTURE_FAST_PARAMS: {
      auto* fp = static_cast<live_fast_params_t*>(arg);
      if (!fp) return -1;
      return v->set_fast_params(v, fp->flags, fp->interval_ms, fp->width, fp->height);
    }
    case LIVE_REQ_CAPTURE_VIRTUAL_FRAME: {
      auto* vf = static_cast<live_virtual_frame_t*>(arg);
      if (!vf) return -1;
      v->set_virtual_frame(v, vf->word16, vf->word20, vf->text);
      return 0;
    }
    default: return 0;
  }
}

void stage_destroy(liveimp* ch) {
  video_capture_t* v = view_of(ch);
  if (!v) return;
  {
    // The channel is going: nobody reads its FIFOs any more.
    pthread_mutex_lock(capture_task_list_mutex());
    v->out_fifos.clear();
    pthread_mutex_unlock(capture_task_list_mutex());
  }
  // capture_close works on a separate variable because it reports through it: null afterwards
  // means the object is to be deleted here, and v still holds its address.
  video_capture_t* closing = v;
  v->capture_close(closing);
  if (!closing) delete v;
  live_stage_state(ch, LIVE_STAGE_CAPTURE) = nullptr;
}

}  // namespace

// The first call opens the capture and stores it in the channel. Later calls add their FIFO and
// one more start to the same object, so arg, the FIFO depth, matters only on the opening call.
int capture_stage_connect(liveimp* ch, block_fifo_t* out, int arg) {
  live_set_active(ch, LIVE_VIDEO_SOURCE);
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d  ++++ mux(%d) use_count(%d) is_net_camera(%d)\n\r", __FUNCTION__,
                  __LINE__, ch->mux_id, live_source_users(ch), 0);
  video_capture_t* v = view_of(ch);
  if (v) {
    live_source_acquire(ch);
    if (out) v->capture_connect(v, out);
    v->capture_start(v);
    systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d allrady exist only connect mux_id(%d)\n\r", __FUNCTION__, __LINE__,
                    ch->mux_id);
    return 0;
  }
  v = open_view(ch, arg);
  if (!v) {
    // Takes back the active mark set on entry. The user count has not been raised yet on this
    // path, so there is nothing to release.
    live_clear_active(ch, LIVE_VIDEO_SOURCE);
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d ******  ERROR MUX_ID(%d) *******\n\r", __FUNCTION__, __LINE__, ch->mux_id);
    return -1;
  }
  live_stage_state(ch, LIVE_STAGE_CAPTURE) = v;
  // The FIFO is attached before the start, so the first frame already finds its consumer.
  if (out) v->capture_connect(v, out);
  v->capture_start(v);
  const int users = live_source_acquire(ch);
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d Start vcapture  mux_id(%d) use_count(%d) \n\r", __FUNCTION__,
                  __LINE__, ch->mux_id, users);
  return 0;
}

// Undoes one connect: gives back one source user, detaches the FIFO, then lets capture_close
// decide whether the object still has users. Two connects followed by one disconnect therefore
// leave the capture running for the other consumer.
void capture_stage_disconnect(liveimp* ch, block_fifo_t* out) {
  video_capture_t* v = view_of(ch);
  live_source_release(ch);
  if (v) {
    if (out) v->capture_disconnect(v, out);
    video_capture_t* closing = v;
    v->capture_close(closing);
    if (!closing) {
      delete v;
      // Cleared together with the delete, since view_of would otherwise hand the freed object to
      // the next connect or control call.
      live_stage_state(ch, LIVE_STAGE_CAPTURE) = nullptr;
    } else {
      // Still feeding another consumer of the channel: one start less.
      v->capture_stop(v);
    }
  }
  // Looks at the stage state again rather than at v, which still holds the old address after the
  // delete. The source stays marked active while another consumer keeps the capture.
  if (!view_of(ch)) live_clear_active(ch, LIVE_VIDEO_SOURCE);
}

extern const live_stage_ops_t live_stage_capture_ops = {"capture", stage_start, stage_stop, stage_control,
                                                        stage_destroy};
