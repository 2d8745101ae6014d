// Streaming-server glue: server start and stop, credentials and the four
// callbacks the server calls on its own threads.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "imp_internal.h"
#include "qbrx_imp.h"
#include "unit_paths.h"

using imp::api;
using imp::rec;

namespace {

bool mux_ok(int mux) { return mux >= 0 && mux < QBRX_MUX_COUNT; }

// The start record handed to rtsp_init; kept for the life of the process.
rtsp_configure_t g_rtsp_config;

// Writes a value into a kernel setting file (through the root prefix).
void write_setting(const char* abs_path, const char* value) {
  FILE* f = std::fopen(unit_path(abs_path).c_str(), "w");
  if (!f) {
    systemlog_print(SYSTEMLOG_DEFAULT, "%s.%d %s not written\n\r", __FUNCTION__, __LINE__, abs_path);
    return;
  }
  std::fputs(value, f);
  std::fclose(f);
}

}  // namespace

int qbrx_imp::init_rtspserver() {
  auto* rs = rec<rtsp_setup>(SLOT_rtsp_setup);
  if (!rs) return 0;
  std::lock_guard<std::mutex> g(rtsp_mu_);
  if (rs->mode != 0 && (rs->RTSP_port != 0 || rs->RTMP_port != 0) && !rtsp_task_) {
    rtsp_task_run_ = 1;
    rtsp_task_ = OS_TaskCreate(4096, "rtspserver", &qbrx_imp::rtsp_server_task, 0, this);
    if (!rtsp_task_) rtsp_task_run_ = 0;
  }
  return 0;
}

int qbrx_imp::term_rtspserver() {
  std::lock_guard<std::mutex> g(rtsp_mu_);
  rtsp_task_run_ = 0;
  // The task ends once rtsp_init returned: join it first, so the servers are
  // never stopped while they are still being started.
  if (rtsp_task_) OS_TaskDelete(rtsp_task_);
  rtsp_task_ = 0;
  const rtspserver_api_t* srv = g_board_media.rtsp;
  if (srv && srv->rtsp_term) srv->rtsp_term();
  return 0;
}

int qbrx_imp::rtsp_set_auth_info(int need_auth, const char* user, const char* password) {
  const rtspserver_api_t* srv = g_board_media.rtsp;
  if (!srv || !srv->rtsp_set_auth_info) return -1;
  srv->rtsp_set_auth_info(need_auth, user ? user : "", password ? password : "");
  return 0;
}

void* qbrx_imp::rtsp_server_task(void* self) {
  auto* me = static_cast<qbrx_imp*>(self);
  try {
    auto* rs = rec<rtsp_setup>(SLOT_rtsp_setup);
    if (!rs) return nullptr;
    rtsp_configure_t c{};
    c.rtsp_port = static_cast<uint32_t>(rs->RTSP_port);
    c.rtmp_port = static_cast<uint32_t>(rs->RTMP_port);
    c.word96 = 100;
    c.get_mux_info_callback = &qbrx_imp::get_mux_info_callback;
    c.start_mux_callback = &qbrx_imp::start_mux_callback;
    c.stop_mux_callback = &qbrx_imp::stop_mux_callback;
    c.rtsp_packet_callback = &qbrx_imp::rtsp_packet_callback;
    c.p_mux_callback_param = me;
    // Dead clients are found within about 20 seconds.
    write_setting("/proc/sys/net/ipv4/tcp_keepalive_time", "10\n");
    write_setting("/proc/sys/net/ipv4/tcp_keepalive_intvl", "10\n");
    write_setting("/proc/sys/net/ipv4/tcp_keepalive_probes", "1\n");
    const rtspserver_api_t* srv = g_board_media.rtsp;
    if (rs->mode != 0 && rs->RTSP_port != 0 && srv && srv->rtsp_init && me->rtsp_task_run_.load()) {
      std::fprintf(stderr, "%s.%d m(%d) p(%d)\n\r", __FUNCTION__, __LINE__, rs->mode, rs->RTSP_port);
      g_rtsp_config = c;
      srv->rtsp_init(&g_rtsp_config);
    }
  } catch (...) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d server start failed\n\r", __FUNCTION__, __LINE__);
  }
  return nullptr;
}

int qbrx_imp::start_mux_callback(void* ctx, int mux) {
  auto* me = static_cast<qbrx_imp*>(ctx);
  if (!me || !mux_ok(mux)) return 0;
  std::lock_guard<std::mutex> g(auto_task_sem);
  me->start_gen_action(mux, MUX_ACT_STREAM, nullptr);
  return 0;
}

int qbrx_imp::stop_mux_callback(void* ctx, int mux) {
  auto* me = static_cast<qbrx_imp*>(ctx);
  if (!me || !mux_ok(mux)) return 0;
  std::lock_guard<std::mutex> g(auto_task_sem);
  me->stop_gen_action(mux, MUX_ACT_STREAM);
  return 0;
}

void qbrx_imp::rtsp_packet_callback(void* ctx, int mux, int, int codec, uint64_t) {
  auto* me = static_cast<qbrx_imp*>(ctx);
  if (!me || !mux_ok(mux)) return;
  me->src_codec_[mux] = codec;
}

void qbrx_imp::get_mux_info_callback(void* ctx, int mux, mux_config_s* config) {
  auto* me = static_cast<qbrx_imp*>(ctx);
  if (!me || !config || !mux_ok(mux)) return;
  auto* ch = rec<streaming_channel>(SLOT_streaming_channel + mux);
  if (!ch) return;
  if (ch->audio_src != -1 && ch->audio_src >= 0 && ch->audio_src < 2) {
    if (auto* as = rec<audio_source>(SLOT_audio_source + ch->audio_src)) {
      config->audio_e = 1;
      config->mux_e = 1;
      config->channels = 2;
      config->audio_codec = as->codec;
      config->srate = as->sample_rate == 0 ? 8000 : as->sample_rate == 2 ? 48000 : 44100;
    }
  }
  if (ch->video_uuid >= 0) {
    config->video_e = 1;
    auto* vec = rec<video_extended_codec>(SLOT_video_extended_codec + mux);
    config->video_codec = vec ? vec->codec : 0;
    auto* ns = rec<net_streaming>(SLOT_net_streaming + mux);
    const int reported = me->src_codec_[mux].load();
    if (ch->video_uuid == QBRX_CAM_NET_STREAM && ns && ns->convert == 0 && reported != -1)
      config->video_codec = reported;
    config->mux_e = 1;
    cam_info_t info;
    if (me->get_cam_info(ch->video_uuid, &info) == 0) config->fps = info.fps_or_format;
  }
  if (ch->data_src != -1) {
    config->mux_e = 1;
    config->data_e = 1;
    config->data_type = 1;
  }
  if (auto* rs = rec<rtsp_setup>(SLOT_rtsp_setup)) {
    config->need_auth = rs->need_auth != 0 ? 1 : 0;
    std::memset(config->username, 0, sizeof config->username);
    std::memset(config->pass, 0, sizeof config->pass);
    // At most 32 characters each; the server reads the fields as 32-character texts.
    std::memcpy(config->username, rs->user_name.data(), std::min(rs->user_name.size(), sizeof config->username));
    std::memcpy(config->pass, rs->password.data(), std::min(rs->password.size(), sizeof config->pass));
  }
}

int qbrx_imp::setup_web_rtc() {
  IMP_SKIPPED("WebRTC gateway configuration");
  return 0;
}

int qbrx_imp::onvif_set_params() {
  IMP_SKIPPED("ONVIF parameters");
  return 0;
}
