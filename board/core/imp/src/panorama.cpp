// The panorama personality (see panorama.h).
#include "panorama.h"

#include <cstdio>

#include "imp_ai_params.h"
#include "imp_internal.h"
#include "vexa_codes.h"

using imp::api;
using imp::rec;

// Runs the panorama on streams of its own: for each mux in the setup record it opens a live
// stream, describes the capture source and encoder, and adds the detector settings. The shared
// canvas is sent last, on the stream of mux 0. The ids array links the steps: 0 means closed, and
// everything after the opening depends on a non-zero id. The core must be set before the video
// setup, which asks it for camera information, and stopping closes whatever is open.
panorama pano;

namespace {

constexpr uint32_t k_fourcc_yuyv = VEXA_PIXFMT_YUYV;
constexpr int VIRTUAL_W = 720, VIRTUAL_H = 576, VIRTUAL_FPS = 30;
constexpr int PANORAMA_ENCODER_CODEC = 4;
constexpr int PANORAMA_MUXES = 3;

}  // namespace

// Prepares the stream of one mux and returns the non-negative result of the camera query, or -1. A
// later failure leaves the stream open with its id stored, so a repeated call reuses it and term
// can still close it.
int panorama::set_video_params(int mux) {
  if (mux < 0 || mux >= QBRX_MUX_COUNT || !api() || !core_) return -1;
  if (ids_[mux] == 0) {
    stream_open_params_t op{VEXA_STREAM_LIVE, mux};
    int id = 0;
    if (api()->StreamOpen(&op, &id) != 0) {
      std::fprintf(stderr, "%s.%d: ERROR mux(%d) Open Live Fail \n\r", __FUNCTION__, __LINE__, mux);
      return -1;
    }
    ids_[mux] = id;
  }
  const int id = ids_[mux];
  auto* ch = rec<streaming_channel>(SLOT_streaming_channel + mux);
  auto* ns = rec<net_streaming>(SLOT_net_streaming + mux);
  auto* lose = rec<camera_lose>(SLOT_camera_lose + mux);
  auto* veq = rec<video_encoding_quality>(SLOT_video_encoding_quality + mux);
  if (!ch) return -1;
  const int camera = ch->video_uuid;
  cam_info_t cam;
  const int r = core_->get_cam_info(camera, &cam);
  if (r < 0) {
    std::fprintf(stderr, "%s.%d mux(%d) camera(%d) has no information\n\r", __FUNCTION__, __LINE__, mux, camera);
    return -1;
  }
  // A network camera also needs its address; the precision in the format keeps at most 255
  // characters of it.
  if (camera == QBRX_CAM_NET_STREAM && ns) {
    capture_device_params_t cd{};
    cd.is_net_camera = 1;
    cd.source = ns->convert;
    std::snprintf(cd.url, sizeof cd.url, "%.255s", ns->url.c_str());
    api()->Set(id, VEXA_REC_CAPTURE_DEVICE, &cd);
  }
  const bool picture = cam.present != 0;
  virtual_frame_setup_t vf{};
  vf.width = picture ? cam.width : VIRTUAL_W;
  vf.height = picture ? cam.height : VIRTUAL_H;
  vf.fps = VIRTUAL_FPS;
  vf.fourcc = k_fourcc_yuyv;
  // Action 2 swaps the two words, so the background becomes 0 and the foreground all ones.
  const bool second = lose && lose->action == 2;
  vf.bg_word = second ? 0u : 0xFFFFFFFFu;
  vf.fg_word = second ? 0xFFFFFFFFu : 0u;
  vf.on = 1;
  std::snprintf(vf.text, sizeof vf.text, "%s", "No Input Video");
  // The substitute picture is described even when a camera picture is present; the switch below
  // decides whether it is used.
  api()->Control(id, LIVE_CTRL_SET_VIRTUAL_FRAME, &vf);

  video_capture_params_t vc{};
  // Capture either follows the camera or takes the fixed 720x576 at 30 frames of the substitute
  // picture, so the records below have a usable size in both cases.
  if (picture) {
    api()->Control(id, LIVE_CTRL_USE_VIRTUAL_FRAME, imp::mask_arg(0));
    vc.cam_word = cam.mode;
    vc.devid = cam.devid;
    vc.mch_id = cam.channel;
    vc.fourcc = static_cast<uint32_t>(cam.fixed);
    vc.width = cam.width;
    vc.height = cam.height;
    vc.fps = cam.fps_or_format;
  } else {
    api()->Control(id, LIVE_CTRL_USE_VIRTUAL_FRAME, imp::mask_arg(1));
    vc.fourcc = k_fourcc_yuyv;
    vc.width = VIRTUAL_W;
    vc.height = VIRTUAL_H;
    vc.fps = VIRTUAL_FPS;
  }
  vc.buf_count = 8;
  api()->Set(id, VEXA_REC_VIDEO_CAPTURE, &vc);

  video_encoder_params_t ve{};
  ve.codec = PANORAMA_ENCODER_CODEC;
  // The encoder takes size and rate from the capture record, so the picture isn't scaled and both
  // records have to be filled in this order.
  ve.width = vc.width;
  ve.height = vc.height;
  ve.frame_rate = vc.fps;
  ve.bitrate = veq ? veq->bitrate : 0;
  ve.gop = veq ? veq->gop : 0;
  api()->Set(id, VEXA_REC_VIDEO_ENCODER, &ve);
  return r;
}

// Needs the stream that set_video_params opened and returns -1 without it.
int panorama::set_AI_params(int mux) {
  if (mux < 0 || mux >= QBRX_MUX_COUNT || !api() || ids_[mux] == 0) return -1;
  auto* app = rec<app_in_board>(SLOT_app_in_board);
  hailo_ai_param_t ha{};
  imp::fill_hailo_param(mux, app ? app->app : 0, &ha, false);
  return api()->Set(ids_[mux], VEXA_REC_HAILO_AI, &ha);
}

// Sends the canvas, camera positions and mux list to the stream of mux 0; if that stream isn't
// open, nothing is sent.
void panorama::init_pano_params() {
  auto* ps = rec<panorama_setup>(SLOT_panorama_setup);
  if (!api() || !ps || ids_[0] == 0) return;
  panorama_setup_params_t pp{};
  pp.bg_width = ps->bg_width;
  pp.bg_hight = ps->bg_hight;
  pp.bg_color = ps->bg_color;
  pp.sub_roi_x = ps->sub_roi_x;
  pp.sub_roi_y = ps->sub_roi_y;
  pp.x1 = ps->cameras_position[0];
  pp.y1 = ps->cameras_position[1];
  pp.x2 = ps->cameras_position[2];
  pp.y2 = ps->cameras_position[3];
  for (int i = 0; i < PANORAMA_MUXES; ++i) pp.muxes[i] = ps->muxes[i];
  pp.active = ps->active;
  api()->Set(ids_[0], VEXA_REC_PANORAMA, &pp);
}

int panorama::virtual_frame_set(int mux, void* setup) {
  if (mux < 0 || mux >= QBRX_MUX_COUNT || !api() || ids_[mux] == 0 || !setup) return -1;
  api()->Control(ids_[mux], LIVE_CTRL_SET_VIRTUAL_FRAME, setup);
  return 0;
}

int panorama::update_use_virtual_frame(int mux, int on) {
  if (mux < 0 || mux >= QBRX_MUX_COUNT || !api() || ids_[mux] == 0) return -1;
  api()->Control(ids_[mux], LIVE_CTRL_USE_VIRTUAL_FRAME, imp::mask_arg(static_cast<uint32_t>(on)));
  return 0;
}

// Clearing the id makes a second call do nothing and lets set_video_params open a new stream
// later. The id is cleared even when the library is gone.
void panorama::term(int mux) {
  if (mux < 0 || mux >= QBRX_MUX_COUNT || ids_[mux] == 0) return;
  if (api()) api()->StreamClose(ids_[mux]);
  ids_[mux] = 0;
}

void panorama::start(qbrx_imp* core) {
  // Stored before the loop because set_video_params refuses to work without it; only the pointer
  // is kept, so the core must outlive its use here.
  core_ = core;
  auto* ps = rec<panorama_setup>(SLOT_panorama_setup);
  if (!ps || !core_) return;
  for (int i = 0; i < PANORAMA_MUXES; ++i) {
    const int mux = ps->muxes[i];
    if (mux >= QBRX_MUX_COUNT) {
      std::fprintf(stderr, "%s.%d mux(%d) is not a mux, skipped\n\r", __FUNCTION__, __LINE__, mux);
      continue;
    }
    // A mux that can't be set up is left out and the others carry on.
    if (set_video_params(mux) < 0) continue;
    set_AI_params(mux);
  }
  // Comes after the loop because the canvas needs the stream of mux 0, which the loop opens.
  init_pano_params();
}

void panorama::stop() {
  // Goes through all muxes rather than the setup record, so streams are closed even if the record
  // has changed since the start.
  for (int mux = 0; mux < QBRX_MUX_COUNT; ++mux) term(mux);
}

int start_panorama_app(qbrx_imp* core) {
  pano.start(core);
  return 0;
}

int stop_panorama_app() {
  pano.stop();
  return 0;
}
