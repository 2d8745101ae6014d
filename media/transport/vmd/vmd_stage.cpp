// Motion detection as the live channel's stage (start bit 0x4000, control 125).
#include <cstdio>
#include <mutex>

#include "block.h"
#include "capture/capture.h"
#include "capture/capture_stage.h"
#include "liveimp.h"
#include "systemlog.h"
#include "vmd/vmd.h"

namespace {

// Ties a detector to one channel: start_vmd builds it from the channel's records, publishes it in
// the stage slot and hooks it to the capture, which reaches it through the tap functions.
// control_vmd passes new settings to a running detector, and stop_vmd undoes the start in reverse,
// unhooking the capture before anything is deleted. The camera mutex is taken before the outputs
// mutex, and the slot mutex before the outputs mutex, so the slot mutex must not be requested
// while the outputs mutex is held.
struct vmd_stage_t {
  vmd* det = nullptr;
  capture_vmd_ops_t tap{};
  bool fed = false;
};

// Guards the stage slots against Control 125, which runs outside the
// channel's start/stop mutex: a slot is read and used, or cleared, under it.
std::mutex g_slot_mutex;

// Null while the stage is not running.
vmd_stage_t* stage_of(liveimp* ch) { return static_cast<vmd_stage_t*>(live_stage_state(ch, LIVE_STAGE_VMD)); }
video_capture_t* view_of(liveimp* ch) {
  return static_cast<video_capture_t*>(live_stage_state(ch, LIVE_STAGE_CAPTURE));
}

// ctx is the detector pointer that start_vmd puts first in the tap.
block_t* tap_resize(void* ctx, block_t* frame) { return static_cast<vmd*>(ctx)->resize_buf(frame); }
void tap_draw(void* ctx, block_t* frame) { static_cast<vmd*>(ctx)->draw_rect(frame); }

int start_vmd(liveimp* ch, unsigned /*arg*/) {
  vmd_params_t vp;
  capture_device_params_t dev;
  video_capture_params_t vc;
  ch->read_record(VEXA_REC_VMD, &vp);
  ch->read_record(VEXA_REC_CAPTURE_DEVICE, &dev);
  ch->read_record(VEXA_REC_VIDEO_CAPTURE, &vc);
  live_set_active(ch, LIVE_VMD);
  if (vmd_stage_t* st = stage_of(ch)) {
    std::fprintf(stderr, "%s.%d Cannot start vmd : p_vmd(0x%llx) \n\r", __FUNCTION__, __LINE__,
                 static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(st->det)));
    // The active flag stays set on this path, because the detector started earlier is still
    // running.
    return -1;
  }
  vmd_open_t op{};
  op.input = block_FifoNew();
  op.drain = block_FifoNew();
  op.width = vp.width;
  op.height = vp.height;
  op.analysis_width = vp.analysis_width;
  op.frame_distance = vp.frame_distance;
  op.motion_sensitivity = vp.motion_sensitivity;
  // The setting counts in hundreds of analysis pixels: 10 means an area above 1000. control_vmd
  // has to use the same factor.
  op.min_area = vp.size_sensitivity * 100;
  op.stop_action_sec = vp.stop_action_sec;
  op.start_action_ms = vp.start_action_ms;
  op.show_rect = vp.show_rect;
  op.event_flags = vp.event_flags;
  op.trigger_cb = vp.trigger_cb;
  op.permission_cb = vp.permission_cb;
  op.cb_ctx = vp.cb_ctx;
  op.mux = vp.mux;
  auto* st = new vmd_stage_t;
  st->det = new vmd;
  // The detector owns both FIFOs from here on.
  if (!op.input || !op.drain || st->det->open(&op) != 0 || st->det->start() != 0) {
    if (!op.input && op.drain) block_FifoRelease(op.drain);
    if (op.input && !op.drain) block_FifoRelease(op.input);
    delete st->det;
    delete st;
    live_clear_active(ch, LIVE_VMD);
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux(%d) motion detection cannot start\n\r", __FUNCTION__, __LINE__,
                    ch->mux_id);
    return -1;
  }
  // The capture is given the address of this member, so st has to outlive the capture's use of it.
  st->tap = {st->det, tap_resize, tap_draw};
  {
    // Published only after the threads run, so control_vmd never finds a half-built stage.
    std::lock_guard<std::mutex> g(g_slot_mutex);
    live_stage_state(ch, LIVE_STAGE_VMD) = st;
  }
  std::printf("%s.%d  VMD open & start, mux(%d), active_tasks_flag(0x%x)) \n\r", __FUNCTION__, __LINE__, ch->mux_id,
              ch->get_active());
  // Without a feed, or when connecting fails, the stage still counts as started and 0 is returned.
  // fed then stays false, which tells stop_vmd and control_vmd to leave the capture alone.
  if (!dev.is_net_camera && vc.source_kind != 3 && vc.source_kind != 5) {
    std::lock_guard<std::mutex> cam(live_net_camera_mutex());
    std::lock_guard<std::mutex> out(live_outputs_mutex(ch));
    if (capture_stage_connect(ch, st->det->drain_fifo(), 0) == 0) {
      st->fed = true;
      if (video_capture_t* v = view_of(ch)) v->set_vmd(v, 1, vp.show_rect, st->det->input_fifo(), &st->tap);
    } else {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d  start_vcapture failed mux(%d) \n\r", __FUNCTION__, __LINE__, ch->mux_id);
    }
  } else {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d stream no have frame bitmap mux(%d) \n\r", __FUNCTION__, __LINE__,
                    ch->mux_id);
  }
  return 0;
}

int stop_vmd(liveimp* ch) {
  vmd_stage_t* st = nullptr;
  {
    // Emptying the slot first hides the stage from control_vmd. As that function holds the mutex
    // for as long as it uses the stage, nobody else there can still be using st afterwards.
    std::lock_guard<std::mutex> g(g_slot_mutex);
    st = stage_of(ch);
    live_stage_state(ch, LIVE_STAGE_VMD) = nullptr;
  }
  // Makes a repeated stop harmless, including destroy_vmd after a normal stop.
  if (!st) return 0;
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d  ++++ mux_id(%d) p_vmd_imp(0x%x)\n\r", __FUNCTION__, __LINE__,
                  ch->mux_id, static_cast<unsigned>(reinterpret_cast<uintptr_t>(st->det)));
  // The capture holds the input FIFO, the tap and the drain FIFO, so it must let go of them before
  // the detector that owns them is deleted.
  if (st->fed) {
    std::lock_guard<std::mutex> cam(live_net_camera_mutex());
    std::lock_guard<std::mutex> out(live_outputs_mutex(ch));
    if (video_capture_t* v = view_of(ch)) {
      v->set_vmd(v, 0, 0, nullptr, nullptr);
      systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d vmd disabled \n\r", __FUNCTION__, __LINE__);
    }
    capture_stage_disconnect(ch, st->det->drain_fifo());
  }
  st->det->stop();
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d delete vmd\n\r", __FUNCTION__, __LINE__);
  delete st->det;
  delete st;
  std::printf("%s.%d free vmd \n\r", __FUNCTION__, __LINE__);
  // Cleared last, so the channel counts as active until the detector is gone.
  live_clear_active(ch, LIVE_VMD);
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d ---- mux_id(%d) \n\r", __FUNCTION__, __LINE__, ch->mux_id);
  return 0;
}

int control_vmd(liveimp* ch, int code, void* arg) {
  if (code != LIVE_CTRL_UPDATE_VMD || !arg) return 0;
  // Held to the end of the function, so stop_vmd cannot delete the stage during the update.
  std::lock_guard<std::mutex> g(g_slot_mutex);
  vmd_stage_t* st = stage_of(ch);
  if (!st) return 0;
  const auto* p = static_cast<const vmd_params_t*>(arg);
  const vmd_realtime_update_t u{p->motion_sensitivity, p->size_sensitivity * 100, p->frame_distance,
                                p->stop_action_sec,    p->start_action_ms,        p->event_flags,
                                p->show_rect};
  st->det->update(&u);
  if (st->fed) {
    // The capture reads its own drawing switch.
    std::lock_guard<std::mutex> out(live_outputs_mutex(ch));
    if (video_capture_t* v = view_of(ch)) v->set_vmd(v, 1, p->show_rect, nullptr, nullptr);
  }
  return 0;
}

void destroy_vmd(liveimp* ch) { stop_vmd(ch); }

}  // namespace

extern const live_stage_ops_t live_stage_vmd_ops = {"vmd", start_vmd, stop_vmd, control_vmd, destroy_vmd};
