#include "media_test_board.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "board_storage.h"
#include "live_tuning.h"
#include "qbrx_imp.h"
#include "vexa_control.h"

namespace ctl_test {

media_log& media_recorded() {
  static media_log log;
  return log;
}

std::string media_log::only(const std::string& prefix) const {
  std::string out;
  for (const std::string& c : calls)
    if (c.rfind(prefix, 0) == 0) out += (out.empty() ? "" : "; ") + c;
  return out;
}

namespace {

media_log& L() { return media_recorded(); }

int note(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int note(const char* fmt, ...) {
  char t[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(t, sizeof t, fmt, ap);
  va_end(ap);
  L().calls.emplace_back(t);
  return L().result;
}

const ctl_media_ops kRecordingMedia = {
    [](int m) { return note("start_streaming %d", m), L().stream_result; },
    [](int m) { return note("stop_streaming %d", m); },
    [](int m) { return L().active[m]; },
    [](int m) { return note("start_record %d", m); },
    [](int m) { return note("stop_record %d", m); },
    [](int m) { return note("start_record_ts %d", m); },
    [](int m) { return note("stop_record_ts %d", m); },
    [](int m, int e) { return note("set_record_event %d %d", m, e); },
    [](int m, const char* n) { return note("start_jpeg %d %s", m, n ? n : "(none)"); },
    [](int m, int on) { return note("vmd_mux_enable %d %d", m, on); },
    [](int m) { return note("start_display %d", m); },
    [](int m) { return note("stop_display %d", m); },
    [](int need, const char* u, const char* p) { return note("rtsp_set_auth_info %d %s %s", need, u, p); },
    [] { return note("init_rtspserver"); },
    [] { return note("term_rtspserver"); },
    [] { return note("onvif_set_params"); },
    [] { note("onvif_update"); },
    [] { return note("setup_web_rtc"); },
    [](audio_channel_params_t* a) {
      return note("set_audio_params ch%d st%d adc%d cap%d left%d codec%d rate%d br%d bits%d chans%d in%d", a->channel,
                  a->sterio_enable, a->adc_gain, a->cap_gain, a->left_mixer_gain, a->codec, a->sample_rate,
                  a->bitrate, a->bits_per_sample, a->channels, a->input);
    },
    [](audio_channel_params_t* a) {
      *a = {a->channel, 1, 20, 30, 40, 2, 1, 32000, 8, 1, 3};
      return note("get_audio_params %d", a->channel);
    },
    [](int o) { return note("set_audio_output %d", o); },
    [](int n) { return note("start_stream_player %d", n); },
    [](int n) { return note("stop_stream_player %d", n); },
    [](unsigned char* m) { return *m = L().player_mask, note("get_player_state"); },
    [](int i) {
      note("get_display_by_i %d", i);
      return i == 0 ? std::string(L().display_text) : std::string();
    },
    [](int i) { return note("set_display_by_i %d", i); },
    [](char* t, int& d, int& m) { return std::strcpy(t, "mode text"), note("get_display_mode %d %d", d, m); },
    [](int& d, char* t) { return std::strcpy(t, "current"), note("get_current_display_mode %d", d); },
    [](int* c) { return *c = 2, note("get_current_device"); },
    [](int m) { return note("usb_to_disk %d", m); },
    [](int d, int k, int i, int w) { return note("format_device %d %d %d %d", d, k, i, w); },
    [](int* a) { return *a = 1, note("get_format_device_status"); },
    [](const action_on_part_t& r, info_of_disk_t& d, info_part_t& p) {
      note("action_on_partition %d %d %d [%s] [%s]", r.action, r.part_number, r.size_gb, r.name.c_str(),
           r.new_name.c_str());
      d = {500, 300, 0x1234};
      p.name = "a-partition-name-longer-than-23";
      p.size_gb = 0x0102;
      return L().partition_result;
    },
    [](int i, char n[8], int* st, int* fs, uint32_t* sz, uint32_t* tot, uint32_t* used, uint32_t* fr) {
      std::memcpy(n, "mmcblk1", 8);
      *st = 1, *fs = 2, *sz = 0x01020304, *tot = 1000, *used = 400, *fr = 600;
      return note("get_device_info %d", i);
    },
    [](int m, enc_fast_params_t* p) {
      return note("set_fast_enc_params %d {%u,%d,%d,%d,%d}", m, p->mask, p->bitrate, p->frame_rate, p->width,
                  p->height);
    },
    [](int m, enc_fast_params_t* p) { return *p = {1, 4099, 25, 647, 360}, note("get_fast_enc_params %d", m); },
    [](int m) { return note("update_vmd %d", m); },
    [](int w, int h, int c, int16_t* pos, uint8_t* mx, uint8_t a) {
      return note("update_panorama_params %d %d %d {%d,%d,%d,%d} {%d,%d,%d} %d", w, h, c, pos[0], pos[1], pos[2],
                  pos[3], mx[0], mx[1], mx[2], a);
    },
    [](int m) { return note("update_hailo_params %d", m); },
    [](int m) { return note("set_ai_enc_params %d", m); },
    [](int m, update_class_t* u) {
      return note("update_ai_enc_class %d {%d,%d,%d,%d,%d}", m, u->model_index, u->class_index, u->enabled,
                  u->quality, u->min_confidence);
    },
    [](int m, ai_encode_stills_params_t* s) {
      return note("save_stills_ai_enc_cmd %d %d %d [%s]", m, s->stills_mode, s->mode2, s->path);
    },
    [](int m, unsigned v) { return note("set_region_ai_enc_cmd %d %u", m, v); },
    [](int m, unsigned v) { return note("set_debug_ai_enc_cmd %d %u", m, v); },
    [](int m, int v) { return note("update_varnok_enable_detect_params %d %d", m, v); },
    [](int m, int v) { return note("update_varnok_fps_params %d %d", m, v); },
    [](int m, monitor_info_t* info) {
      uint32_t w[33];
      for (int i = 0; i < 33; ++i) w[i] = static_cast<uint32_t>(100 * m + i);
      std::memcpy(info, w, sizeof w);
      return note("get_monitor_info %d", m);
    },
    [] { return note("get_stan0082_list_count"), static_cast<int>(L().stan_list.size()); },
    [](int i, std::string& n) {
      note("get_stan0082_list_idx %d", i);
      if (i < 0 || i >= static_cast<int>(L().stan_list.size())) return -1;
      n = L().stan_list[static_cast<size_t>(i)];
      return 0;
    },
    [] { return note("update_stan0082_list"); },
    [](int m, std::string n) { return note("set_stan0082_mux_cam %d [%s]", m, n.c_str()); },
    [](int m, std::string& n) { return n = "cam-b", note("get_stan0082_mux_cam %d", m); },
    [](int op, int v) { return note("thermal %d %d", op, v); },
    [](int m, int s) { return note("merid_streaming_operation %d %d", m, s); },
    [](int m) { return note("merid_streaming_status %d", m), 0x10 + m; },
    [](int m) { return note("microhard_start_streaming %d", m), L().radio_result; },
    [](int m) { return note("microhard_stop_streaming %d", m), L().radio_result; },
};

}  // namespace

void install_recording_media() {
  media_recorded() = media_log{};
  control_set_media_ops(&kRecordingMedia);
}

}  // namespace ctl_test
