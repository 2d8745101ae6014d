// The capture part shared by the channel set-ups of MeridVideo (recording and
// streaming, AI streams, motion detection): the defaults of a source without
// a selected mode, the settings of a mux copied under the store's lock, and
// the capture record built from them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "vexa_codes.h"
#include "vexa_control.h"
#include "vexa_records.h"

class MeridCFG;
class videoCfg;

namespace merid_video {

// Capture defaults of a source without a selected mode.
constexpr int k_default_width = 720;
constexpr int k_default_height = 576;
constexpr int k_default_fps = 30;
constexpr int k_capture_buffers = 8;

// The capture values of a source: its selected mode, or the defaults.
struct capture_mode {
  uint32_t fourcc = VEXA_PIXFMT_YUYV;
  int width = k_default_width;
  int height = k_default_height;
  int fps = k_default_fps;
};
capture_mode selected_mode(const cam_info_t& cam);

// What the capture of a mux takes from its "stream<mux>", "video<mux>" and
// "convert" groups.
struct capture_settings {
  int video_src = 0;
  std::string url;
  int framerate = 0, fps = 0, mode_scale = 0, dest_w = 0, dest_h = 0;
  bool have_convert = false;
  int convert = 0;
};

// Copies the capture settings of `mux` under the store's lock (never held
// across a call into the library); `more`, when given, reads further values
// of the same video group under that lock. A missing group is logged in the
// name of `caller` and answered ERR_CFG_ERROR; 0 otherwise.
int read_capture_settings(MeridCFG* cfg, int mux, const char* caller, capture_settings& out,
                          const std::function<void(const videoCfg&)>& more = {});

// The capture record of a source in `mode` with the mux's scaling and pace.
video_capture_params_t capture_record(const cam_info_t& cam, const capture_mode& mode, const capture_settings& s);

}  // namespace merid_video
