// Streaming-server glue: server start and stop, credentials and the four
// callbacks the server calls on its own threads.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cmd_runner.h"
#include "imp_internal.h"
#include "live_tuning.h"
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
  // The clients' (or the motion's) demand ended: a stream that the operator
  // or the configuration asked for goes on until they stop it.
  me->release_gen_action(mux, MUX_ACT_STREAM);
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
  // The gateway is an outside program at the root: stopped first, started
  // again only when it has something to serve.
  const std::string program = unit_path("/webrtc");
  const std::string yml = unit_path("/webrtc.yml");
  int status = cmdr_run({"killall", program}, {CMDR_QUIET});
  auto* rs = rec<rtsp_setup>(SLOT_rtsp_setup);
  auto* wr = rec<web_rtc>(SLOT_web_rtc);
  uint32_t mask = 0;
  for (int mux = 0; mux < QBRX_MUX_COUNT; ++mux) {
    auto* pm = rec<web_rtc_per_mux>(SLOT_web_rtc_per_mux + mux);
    if (pm && pm->mode == 1) mask |= 1u << mux;
  }
  if (!rs || !wr || rs->RTSP_port <= 0 || mask == 0 || wr->mode != 1) return status;
  if (wr->port > 0) {
    std::remove(yml.c_str());
    std::string text = "webrtc: yes\nwebrtcAddress: :" + std::to_string(wr->port) + "\nwebrtcAllowOrigin: '*'\n\npaths:\n";
    for (int mux = 0; mux < QBRX_MUX_COUNT; ++mux) {
      if (!(mask & (1u << mux))) continue;
      const std::string n = std::to_string(mux + 1);
      text += "  mux" + n + ":\n    source: rtsp://127.0.0.1:" + std::to_string(rs->RTSP_port) + "/mux" + n +
              "\n    sourceOnDemand: yes\n    sourceOnDemandCloseAfter: 4s\n\n";
    }
    FILE* f = std::fopen(yml.c_str(), "w");
    if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size()) {
      std::fprintf(stderr, "%s.%d ERROR Create %s fail\n\r", __FUNCTION__, __LINE__, "/webrtc.yml");
    }
    if (f) std::fclose(f);
  }
  const std::vector<std::string> start = {program, yml};
  status = cmdr_run(start, {CMDR_QUIET | CMDR_BACKGROUND});
  std::fprintf(stderr, "%s.%d [%s]\n\r", __FUNCTION__, __LINE__, cmdr_quote(start).c_str());
  return status;
}

namespace {

template <class T>
void put(onvif_params_block_t& b, size_t off, T v) {
  std::memcpy(b.bytes + off, &v, sizeof v);
}

void put_text(onvif_params_block_t& b, size_t off, size_t size, const std::string& text) {
  std::memcpy(b.bytes + off, text.data(), std::min(text.size(), size - 1));
}

}  // namespace

int qbrx_imp::onvif_set_params() {
  onvif_params_block_t b{};
  auto* rs = rec<rtsp_setup>(SLOT_rtsp_setup);
  auto* os = rec<onvif_setup>(SLOT_onvif_setup);
  auto* pd = rec<pelco_d>(SLOT_pelco_d);
  if (rs) {
    put<int32_t>(b, 0, rs->need_auth);
    put_text(b, 4, 100, rs->user_name);
    put_text(b, 104, 100, rs->password);
    put<int32_t>(b, 204, rs->mode);
    put<int32_t>(b, 208, rs->RTSP_port);
  }
  if (os) {
    put<int32_t>(b, 212, os->enable);
    put<int32_t>(b, 216, os->tx_protocol_type);
    put<int32_t>(b, 220, os->forward_port);
  }
  if (pd) {
    put<int32_t>(b, 224, pd->uart_speed);
    put<int32_t>(b, 228, pd->address);
  }
  constexpr size_t k_channels = 232, k_entry = 24;
  for (int mux = 0; mux < QBRX_MUX_COUNT; ++mux) {
    const size_t e = k_channels + k_entry * static_cast<size_t>(mux);
    if (auto* ch = rec<streaming_channel>(SLOT_streaming_channel + mux)) {
      put<int32_t>(b, e + 0, ch->video_uuid);
      put<int32_t>(b, e + 4, ch->protocol);
      put<int32_t>(b, e + 12, ch->audio_src);
    }
    if (auto* q = rec<video_encoding_quality>(SLOT_video_encoding_quality + mux)) put<int32_t>(b, e + 8, q->bitrate);
    if (mux < 2) {
      if (auto* as = rec<audio_source>(SLOT_audio_source + mux)) {
        put<int32_t>(b, e + 16, as->codec);
        put<int32_t>(b, e + 20, as->sample_rate);
      }
    }
  }
  set_onvif_params(b);
  return 0;
}
