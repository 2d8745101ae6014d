// The board core behind the streaming, recording, storage, display, encoder,
// AI and extended commands.
#include <atomic>

#include "app_id.h"
#include "board_storage.h"
#include "cfg_records.h"
#include "control_board.h"
#include "ctl_neighbours.h"
#include "devices/lightpath.h"
#include "microhard/microhard_api_2.h"
#include "qbrx_imp.h"
#include "qbxr_cfg.h"
#include "systemlog.h"
#include "vexa_control.h"

namespace {
std::atomic<qbrx_imp*> g_imp{nullptr};
std::atomic<const ctl_media_ops*> g_ops{nullptr};

qbrx_imp* imp() { return g_imp.load(); }

// Personality 8 runs its channels and its AI encoder itself.
bool merid() {
  auto* a = ex_qbrx_cfg ? ex_qbrx_cfg->at<app_in_board>(SLOT_app_in_board) : nullptr;
  return a && a->app == 8;
}

int thermal(int op, int value) {
  switch (op) {
    case 0: return lightpath_nuc(value);
    case 1: return lightpath_black_hot_polarity();
    case 2: return lightpath_white_hot_polarity();
    case 3: return lightpath_ice_mode_high_freq_threshold(value);
    case 4: return lightpath_manual_gain(value);
    case 5: return lightpath_manual_level(value);
    case 6: return lightpath_gain_bias(value);
    default: return 0;
  }
}

// The Microhard radio's dynamic encoding follows its channel's streaming;
// -2 when there is no radio object (the channel streams without it).
int radio_streaming(int mux, bool start) {
  microhard_api_2* radio = micrhrd_api2_enable(2);
  if (!radio) return -2;
  if (start) return radio->start_streaming(mux);
  radio->stop_streaming();
  return 0;
}

const ctl_media_ops kImpMedia = {
    [](int m) { return imp()->start_streaming(m); },
    [](int m) { return imp()->stop_streaming(m); },
    [](int m) { return imp()->get_active_mux_action(m); },
    [](int m) { return imp()->start_record(m); },
    [](int m) { return imp()->stop_record(m); },
    [](int m) { return imp()->start_record_ts(m); },
    [](int m) { return imp()->stop_record_ts(m); },
    [](int m, int e) { return imp()->set_record_event(m, e); },
    [](int m, const char* n) { return imp()->start_jpeg(m, n); },
    [](int m, int on) { return imp()->vmd_mux_enable(m, on); },
    [](int m) { return imp()->start_display(m); },
    [](int m) { return imp()->stop_display(m); },
    [](int need, const char* u, const char* p) { return imp()->rtsp_set_auth_info(need, u, p); },
    [] { return imp()->init_rtspserver(); },
    [] { return imp()->term_rtspserver(); },
    [] { return imp()->onvif_set_params(); },
    [] { onvif_update(); },
    [] { return imp()->setup_web_rtc(); },
    [](audio_channel_params_t* p) { return imp()->set_audio_params(p); },
    [](audio_channel_params_t* p) { return imp()->get_audio_params(p); },
    [](int o) { return imp()->set_audio_output(o); },
    [](int n) { return imp()->start_stream_player(n); },
    [](int n) { return imp()->stop_stream_player(n); },
    [](unsigned char* m) { return imp()->get_player_state(m); },
    [](int i) { return imp()->get_display_by_i(i); },
    [](int i) { return imp()->set_display_by_i(i), 0; },
    [](char* t, int& d, int& m) { return imp()->get_display_mode(t, d, m); },
    [](int& d, char* t) { return imp()->get_current_display_mode(d, t); },
    [](int* c) { return imp()->get_current_device(c); },
    [](int m) { return imp()->usb_to_disk(m); },
    [](int d, int k, int i, int w) { return imp()->format_device(d, k, i, w); },
    [](int* a) { return imp()->get_format_device_status(a); },
    [](const action_on_part_t& r, info_of_disk_t& d, info_part_t& p) { return imp()->action_on_partition(r, d, p); },
    [](int i, char n[8], int* st, int* fs, uint32_t* sz, uint32_t* tot, uint32_t* used, uint32_t* fr) {
      return GetDeviceInfo(i, n, st, fs, sz, tot, used, fr);
    },
    [](int m, enc_fast_params_t* p) { return p ? imp()->set_fast_enc_params(m, *p) : -1; },
    [](int m, enc_fast_params_t* p) { return imp()->get_fast_enc_params(m, p); },
    [](int m) { return imp()->update_vmd(m); },
    [](int w, int h, int c, int16_t* pos, uint8_t* mx, uint8_t a) {
      return imp()->update_panorama_params(w, h, c, pos, mx, a);
    },
    [](int m) { return merid() ? update_hailo_params(m) : imp()->update_hailo_params(m); },
    [](int m) { return merid() ? set_ai_enc_params(m) : imp()->set_ai_enc_params(m); },
    [](int m, update_class_t* u) { return merid() ? update_ai_enc_class(m, u) : imp()->update_ai_enc_class(m, u); },
    [](int m, ai_encode_stills_params_t* p) {
      return merid() ? save_stills_ai_enc_cmd(m, p) : imp()->save_stills_ai_enc_cmd(m, p);
    },
    [](int m, unsigned v) { return merid() ? set_region_ai_enc_cmd(m, v) : imp()->set_region_ai_enc_cmd(m, v); },
    [](int m, unsigned v) { return merid() ? set_debug_ai_enc_cmd(m, v) : imp()->set_debug_ai_enc_cmd(m, v); },
    [](int m, int v) { return imp()->update_varnok_enable_detect_params(m, v); },
    [](int m, int v) { return imp()->update_varnok_fps_params(m, v); },
    [](int m, monitor_info_t* i) { return imp()->get_monitor_info(m, i); },
    [] { return imp()->get_stan0082_list_count(); },
    [](int i, std::string& n) { return imp()->get_stan0082_list_idx(i, n); },
    [] { return imp()->update_stan0082_list(); },
    [](int m, std::string n) { return imp()->set_stan0082_mux_cam(m, std::move(n)); },
    [](int m, std::string& n) { return imp()->get_stan0082_mux_cam(m, n); },
    thermal,
    [](int m, int s) { return merid_streaming_operation(m, s); },
    [](int m) { return merid_streaming_status(m); },
    [](int m) { return radio_streaming(m, true); },
    [](int m) { return radio_streaming(m, false); },
};
}  // namespace

void control_set_media_ops(const ctl_media_ops* ops) { g_ops.store(ops); }
const ctl_media_ops* control_media() { return g_ops.load(); }

void control_bind_media(qbrx_imp* board) {
  g_imp.store(board);
  control_set_media_ops(board ? &kImpMedia : nullptr);
}
