// The capture part shared by the channel set-ups of MeridVideo.
#include "merid_video_capture.h"

#include "merid_cfg/merid_cfg_groups.h"
#include "merid_helpers.h"
#include "merid_video/merid_video.h"
#include "systemlog.h"

namespace merid_video {

// Turns a source's data and a mux's stored settings into one video_capture_params_t. selected_mode
// picks the picture values, read_capture_settings copies the mux's groups out of the store, and
// capture_record joins both without touching the store again. Callers must check
// read_capture_settings first, because on ERR_CFG_ERROR it leaves out as it was.
capture_mode selected_mode(const cam_info_t& cam) {
  capture_mode m;
  if (!cam.modes.empty()) {
    m.fourcc = static_cast<uint32_t>(cam.fixed);
    m.width = cam.width;
    m.height = cam.height;
    m.fps = cam.fps_or_format;
  }
  return m;
}

int read_capture_settings(MeridCFG* cfg, int mux, const char* caller, capture_settings& out,
                          const std::function<void(const videoCfg&)>& more) {
  auto guard = cfg ? cfg->guard() : std::unique_lock<std::recursive_mutex>();
  auto* st = merid_detail::group<streamCfg>(cfg, "stream" + std::to_string(mux));
  if (!st) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d get stream params from cfg failed \n\r", caller, __LINE__);
    return ERR_CFG_ERROR;
  }
  auto* vc = merid_detail::group<videoCfg>(cfg, "video" + std::to_string(mux));
  if (!vc) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d get video params from cfg failed \n\r", caller, __LINE__);
    return ERR_CFG_ERROR;
  }
  out.video_src = st->video_src;
  out.url = st->url;
  out.framerate = vc->framerate;
  out.fps = vc->fps;
  out.mode_scale = vc->mode_scale;
  out.dest_w = vc->dest_w;
  out.dest_h = vc->dest_h;
  if (more) more(*vc);
  // A missing "convert" group is no error: have_convert just stays as the caller passed it.
  if (auto* conv = merid_detail::group<convertCfg>(cfg, "convert")) {
    out.have_convert = true;
    out.convert = conv->enable;
  }
  return 0;
}

video_capture_params_t capture_record(const cam_info_t& cam, const capture_mode& mode, const capture_settings& s) {
  video_capture_params_t cap{};
  cap.cam_word = cam.mode;
  cap.source_kind = cam.kind;
  if (s.mode_scale != 0) {
    cap.fit = 1;
    // Clearing the low four bits rounds the width down to a multiple of 16, so 1366 becomes 1360;
    // the height goes through as stored.
    cap.out_width = s.dest_w & ~15;
    cap.out_height = s.dest_h;
  }
  cap.fourcc = mode.fourcc;
  cap.width = mode.width;
  cap.height = mode.height;
  cap.fps = mode.fps;
  // Whole milliseconds per frame, cut down: 30 fps gives 33. Testing fps > 0 also rules out a
  // division by zero.
  cap.interval_ms = (s.framerate != 0 && s.fps > 0) ? 1000 / s.fps : 0;
  cap.buf_count = k_capture_buffers;
  cap.devid = cam.devid;
  cap.mch_id = cam.channel;
  return cap;
}

}  // namespace merid_video
