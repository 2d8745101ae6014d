// Merid video control: network streaming of a mux, the RTSP server of the
// media library with its four callbacks, fast encoding and the cellular
// dynamic bit rate.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>

#include "media_binding.h"
#include "merid/merid_imp.h"
#include "merid/merid_log.h"
#include "merid/merid_manager.h"
#include "merid_cfg/merid_cfg_groups.h"
#include "merid_helpers.h"
#include "merid_video/merid_video.h"
#include "net_utils.h"
#include "os_thread.h"
#include "oslite.h"
#include "rtsp_api.h"
#include "socket_layer.h"
#include "systemlog.h"
#include "unit_paths.h"
#include "vexa_codes.h"
#include "vexa_control.h"
#include "vexaapi.h"
#include "merid_links/merid_vpn.h"

namespace merid_video {

namespace {

// Output protocol of record 1 by the "protocol" setting of "stream<N>".
constexpr int k_cfg_protocol_ts2 = 1;
constexpr int k_cfg_protocol_rtsp = 2;
constexpr int k_cfg_protocol_ai_encode = 3;
// The "protocol" setting and the media library number their outputs separately: setting 1 is sent
// as 2 here, while setting 2 is the RTSP server. Values have to go through output_protocol and
// must not be passed on directly.
constexpr int32_t k_out_protocol_ts2 = 2;  // the media library's second transport-stream output
constexpr int32_t k_stream_ttl = 1;         // word 7 of the stream record
constexpr int k_rtsp_word96 = 100;
// Fast encoding floors.
constexpr int k_min_bitrate = 50;
// The dynamic bit rate passes its frame rate through this floor in setFastEncodingBitrate, so a
// table value of 0 or less is sent as 1.
constexpr int k_min_fps = 1;
// Width and height are raised separately, so the floors can change the aspect ratio: a 160x120
// target becomes 180x144.
constexpr int k_min_width = 180;
constexpr int k_min_height = 144;
// The reference quality is consulted again above this factor of it.
constexpr double k_quality_rise = 1.2;
// Starting at 100 makes a first reading below 100 act at once, while a first reading of 110
// changes nothing because it is not above 1.2 * 100 = 120.
constexpr int k_initial_reference = 100;
// Server numbering of the stream description.
constexpr int32_t k_server_h264 = 1;
constexpr int32_t k_server_h265 = 4;
constexpr int32_t k_server_channels = 2;
// Upper end of the frame rates that get_mux_info_callback passes on to the server. A camera value
// outside 1 to 99 is left out of the description.
constexpr int k_max_fps = 99;
constexpr size_t k_cred_size = 32;

// Translates the setting into the library's number. A setting other than 1, 2 or 3, including 0,
// falls through to the plain transport stream over UDP, which setStreamParams allows only with a
// valid destination address.
int32_t output_protocol(int cfg_protocol) {
  switch (cfg_protocol) {
    case k_cfg_protocol_rtsp: return VEXA_STREAM_SERVER;
    case k_cfg_protocol_ts2: return k_out_protocol_ts2;
    case k_cfg_protocol_ai_encode: return VEXA_STREAM_AI_ENCODE;
    default: return VEXA_STREAM_TS_UDP;
  }
}

// Turns the setting's code into hertz: 0 gives 8000 and 2 gives 48000. Code 1 and any unknown code
// give 44100.
int sample_rate_of(int code) { return code == 0 ? 8000 : code == 2 ? 48000 : 44100; }

// Packs a mask into the pointer argument of Control. The library gets the value itself, not an
// address, and the step through uintptr_t widens it with zero bits where pointers have 64 bits.
void* arg(uint32_t value) { return reinterpret_cast<void*>(static_cast<uintptr_t>(value)); }

// State the server's callbacks share: the "auth" value and the credentials
// loaded at the server start. The password goes only to the server.
std::mutex g_rtsp_mu;
// Read and written under g_rtsp_mu together with the name and password below, so that a callback
// sees the three values of one server start and not a mixture.
int rtsp_is_auth = 0;
std::string rtsp_user_name;
std::string rtsp_password;
// The start record handed to rtsp_init; the server may keep the pointer.
rtsp_configure_t g_rtsp_config;

// Writes a value into a kernel setting file through the root prefix.
void write_setting(const char* abs_path, const char* value) {
  FILE* f = std::fopen(unit_path(abs_path).c_str(), "w");
  if (!f) {
    // A failed open is only logged. The function returns nothing, so the server start goes on with
    // the value the kernel already has.
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d %s not written\n\r", __FUNCTION__, __LINE__, abs_path);
    return;
  }
  std::fputs(value, f);
  std::fclose(f);
}

}  // namespace

// ---------------------------------------------------------------------------
// Streaming

int MeridVideo::startStreaming(int mux, int& error) {
  error = ERR_UNKNOWN;
  // The comma expression stores the code in error first and then returns -1. The same form is used
  // at the other exits of this method.
  if (!valid_mux(mux) || refuse_twin_start(mux)) return error = ERR_SET_PARAMS_FAILED, -1;
  const vexaapi_t* api = g_board_media.api;
  const int id = m_mux[mux].load();
  if (!api || id == 0) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d : mux(%d) init live failed \n\r", __FUNCTION__, __LINE__, mux);
    return error = ERR_INIT_FAILED, -1;
  }
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d Enter start streaming mux(%d)\n\r", __FUNCTION__, __LINE__, mux);
  // Tested before any parameter is set, so a second start does not reconfigure a running stream.
  // This exit leaves error at ERR_UNKNOWN.
  if (getActiveMuxAction(mux) & ACT_STREAMING) {
    if (m_log) m_log->write(merid_log::ERROR, "mux%d is already streaming", mux + 1);
    return -1;
  }
  int audio = -1, overlay = 0;
  {
    // The group pointers are used only while the guard is held. The needed values are copied to
    // locals, and the lock is released before the library is called. Without a settings store the
    // guard is an empty lock that holds nothing.
    auto guard = m_cfg ? m_cfg->guard() : std::unique_lock<std::recursive_mutex>();
    auto* st = merid_detail::group<streamCfg>(m_cfg, "stream" + std::to_string(mux));
    if (!st) {
      systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d get stream params from cfg failed\n\r", __FUNCTION__, __LINE__);
      return error = ERR_CFG_ERROR, -1;
    }
    audio = st->audio;
    auto* ov = merid_detail::group<overlayCfg>(m_cfg, "overlay");
    if (!ov) {
      systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d get overlay params from cfg failed\n\r", __FUNCTION__, __LINE__);
      return error = ERR_CFG_ERROR, -1;
    }
    overlay = ov->enable;
  }
  // Runs ahead of the stream, data and audio parameters. Its nonzero result is handed to the
  // caller unchanged through error.
  int r = setVideoParams(mux, 0);
  if (r != 0) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d set video params failed. mux(%d)\n\r", __FUNCTION__, __LINE__, mux);
    return error = r, -1;
  }
  uint32_t mask = 0;
  if (overlay != 0) {
    systemlog_print(SYSTEMLOG_MERID_DEBUG, "%s.%d Stream Overlay ON mux(%d)\n\r", __FUNCTION__, __LINE__, mux);
    mask |= LIVE_OVERLAY;
  }
  r = setStreamParams(mux);
  if (r != 0) {
    std::printf("%s.%d Error: setStreamParams failed \n\r", __FUNCTION__, __LINE__);
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d Error: setStreamParams failed \n\r", __FUNCTION__, __LINE__);
    return error = r, -1;
  }
  r = setDataParams(mux);
  if (r != 0) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d Error: setDataParams failed \n\r", __FUNCTION__, __LINE__);
    return error = r, -1;
  }
  // An audio setting of -1 means the mux has no audio, so setAudioParams is skipped and LIVE_AUDIO
  // stays out of the mask. With the overlay on and no audio, the mask holds overlay, video source,
  // encoder and stream.
  if (audio == -1) {
    systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d Audio not activate mux(%d)\n\r", __FUNCTION__, __LINE__, mux);
    mask |= LIVE_VIDEO_SOURCE | LIVE_ENCODER | LIVE_STREAM;
  } else {
    // setAudioParams writes error itself, so this exit returns -1 without setting a code, unlike
    // the steps above.
    if (setAudioParams(mux, error) != 0) {
      systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d set audio params failed. mux(%d)\n\r", __FUNCTION__, __LINE__,
                      mux);
      return -1;
    }
    mask |= LIVE_VIDEO_SOURCE | LIVE_AUDIO | LIVE_ENCODER | LIVE_STREAM;
  }
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d : mux(%d) start streaming\n\r", __FUNCTION__, __LINE__, mux);
  {
    // The counts and the progress time are reset before the start command, so a reader that takes
    // count_mu_ does not measure the new stream against figures left from an earlier one.
    // seconds_clock, when set, replaces the system clock.
    std::lock_guard<std::mutex> lk(count_mu_);
    m_last_capture[mux] = 0;
    m_last_stream[mux] = 0;
    m_stream_progress = seconds_clock ? seconds_clock() : OS_GetSystemSeconds();
  }
  if (api->Control(id, LIVE_CTRL_START, arg(mask)) != 0) {
    std::printf("%s.%d Error Streaming Failure\n\r", __FUNCTION__, __LINE__);
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d Streaming mux(%d) Failed\n\r", __FUNCTION__, __LINE__, mux);
    if (m_log) m_log->write(merid_log::ERROR, "Streaming mux(%d) Failed", mux + 1);
    systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d End start streaming mux(%d)\n\r", __FUNCTION__, __LINE__, mux);
    // A stream that did not start gets no bit-rate control.
    return error = ERR_START_FAILED, -1;
  }
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d INFO: Start stream mux(%d) bitsflags(0x%x)\n\r", __FUNCTION__, __LINE__,
                  mux, mask);
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d End start streaming mux(%d)\n\r", __FUNCTION__, __LINE__, mux);
  // The stream is running from here on. The dynamic bit rate below is optional: a missing group, a
  // disabled modem or a mux without a table row leaves the result at 0.
  error = ERR_OK;

  // Cellular dynamic bit rate for a mux with a row in the table.
  bool have_groups = false;
  int cell_enable = 0, dyn_mode = 0;
  {
    auto guard = m_cfg ? m_cfg->guard() : std::unique_lock<std::recursive_mutex>();
    auto* cell = merid_detail::group<cellularCfg>(m_cfg, "cellular");
    auto* dyn = merid_detail::group<DynBitrateCellCfg>(m_cfg, "DynBitrateCell");
    if (cell && dyn) {
      have_groups = true;
      cell_enable = cell->enable;
      dyn_mode = dyn->mode;
    }
  }
  if (have_groups && cell_enable != 0 && dyn_mode == 1 && m_bitrate_table.hasConfigForMux(mux)) {
    // dyn_mu_ covers both the mask bit and the thread handle. stopStreaming clears the bit and
    // takes the handle under the same lock, so a start sees either a loop that still serves the
    // mask or no loop, and in the second case creates one.
    std::lock_guard<std::mutex> lk(dyn_mu_);
    // One bit per mux: with mux 0 and mux 2 under control the mask is 1 | 4 = 5. A second mux only
    // adds its bit and shares the loop that is already there.
    m_dyn_mask.fetch_or(1u << mux);
    // The loop runs until the last mux leaves the mask (stopStreaming).
    if (!m_dyn_thread.joinable()) {
      // The stop flag is created per loop and held by shared_ptr, so the loop can go on reading
      // its own copy after the stopping side has reset m_dyn_stop.
      auto stop = std::make_shared<std::atomic<bool>>(false);
      m_dyn_stop = stop;
      m_dyn_thread = OS_StartThread("merid_dynbitrate", [this] {
        // An exception that leaves a thread function ends the whole process. Catching it here
        // costs only the bit-rate control, and the streams go on.
        try {
          setDynBitrateTask();
        } catch (const std::exception& e) {
          systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d bit-rate loop ended: %s\n\r", "setDynBitrateTask", __LINE__,
                          e.what());
        } catch (...) {
          systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d bit-rate loop ended\n\r", "setDynBitrateTask", __LINE__);
        }
      });
    }
  }
  return 0;
}

// Ends the loop whatever the mask holds. The handle is moved out under the lock and joined after
// the lock is released, because the loop takes dyn_mu_ in its pause and a join with the lock held
// would never finish. With no loop running it does nothing but notify.
void MeridVideo::stop_dyn_thread() {
  std::thread old;
  {
    std::lock_guard<std::mutex> lk(dyn_mu_);
    if (m_dyn_stop) m_dyn_stop->store(true);
    old = std::move(m_dyn_thread);
    m_dyn_stop.reset();
  }
  // The flag was set under dyn_mu_, and the pause tests it under the same lock, so this wake-up
  // cannot fall between the test and the wait.
  dyn_cv_.notify_all();
  if (old.joinable()) old.join();
}

bool MeridVideo::dyn_bitrate_running() const {
  std::lock_guard<std::mutex> lk(dyn_mu_);
  // joinable() stays true until the handle is joined or moved away, so this reports that a thread
  // is held, even if its loop has already returned.
  return m_dyn_thread.joinable();
}

// Takes the mux out of the bit-rate control and then stops its stream. Returns -1 for an invalid
// mux, a mux without a library handle or one that is not streaming, and otherwise the library's
// own result. The call can block while the bit-rate loop finishes its pass.
int MeridVideo::stopStreaming(int mux) {
  if (!valid_mux(mux)) return -1;
  const vexaapi_t* api = g_board_media.api;
  const int id = m_mux[mux].load();
  if (!api || id == 0) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d : mux(%d) init live failed \n\r", __FUNCTION__, __LINE__, mux);
    std::printf("%s.%d: mux(%d) init live failed failed \n\r", __FUNCTION__, __LINE__, mux);
    return -1;
  }
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d Enter stop streaming mux(%d)\n\r", __FUNCTION__, __LINE__, mux);
  // The mux leaves bit-rate control whether or not it still streams, so the
  // loop never outlives the streams it serves.
  {
    std::thread old;
    {
      std::lock_guard<std::mutex> lk(dyn_mu_);
      const uint32_t bit = 1u << mux;
      // fetch_and returns the mask as it was before, so the bit is removed again to get what
      // remains. With mask 5, stopping mux 0 leaves 4 and the loop goes on; stopping mux 2 then
      // leaves 0 and the loop is told to end.
      if ((m_dyn_mask.fetch_and(~bit) & ~bit) == 0 && m_dyn_thread.joinable()) {
        if (m_dyn_stop) m_dyn_stop->store(true);
        m_dyn_stop.reset();
        old = std::move(m_dyn_thread);
      }
    }
    dyn_cv_.notify_all();
    // Joined outside the lock, as in stop_dyn_thread. When the last mux leaves, this waits for the
    // pass in progress, so that loop sends no bit-rate change after the stop below.
    if (old.joinable()) old.join();
  }
  if (!(getActiveMuxAction(mux) & ACT_STREAMING)) {
    if (m_log) m_log->write(merid_log::ERROR, "mux%d is not streaming", mux + 1);
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d mux%d is not streaming \n\r", __FUNCTION__, __LINE__, mux + 1);
    return -1;
  }
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d stop stream mux(%d)\n", __FUNCTION__, __LINE__, mux);
  // Only LIVE_STREAM is named in the stop, not the source, encoder, audio or overlay bits that the
  // start command carried.
  const int r = api->Control(id, LIVE_CTRL_STOP, arg(LIVE_STREAM));
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d End stop streaming mux(%d)\n\r", __FUNCTION__, __LINE__, mux);
  return r;
}

// Builds the stream record of the mux from the groups "stream<N>" and "video<N>" and sends it,
// followed by the AI record. Returns 0, an ERR_ code for a settings, handle or address problem, or
// the result of the AI step. startStreaming calls it before the start command, so the destination
// is in place when output begins.
int MeridVideo::setStreamParams(int mux) {
  std::string dstip;
  int dstport = 0, cfg_protocol = 0, mode = 0, jb_mode = 0, jb_size = 0, jb_bitrate = 0;
  {
    auto guard = m_cfg ? m_cfg->guard() : std::unique_lock<std::recursive_mutex>();
    auto* st = merid_detail::group<streamCfg>(m_cfg, "stream" + std::to_string(mux));
    if (!st) {
      systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d failed to find stream config group\n\r", __FUNCTION__, __LINE__);
      return ERR_CFG_ERROR;
    }
    auto* vc = merid_detail::group<videoCfg>(m_cfg, "video" + std::to_string(mux));
    if (!vc) {
      systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d get video params from cfg failed \n\r", __FUNCTION__, __LINE__);
      return ERR_CFG_ERROR;
    }
    dstip = st->dstip;
    dstport = st->dstport;
    cfg_protocol = st->protocol;
    mode = st->mode;
    jb_mode = vc->jb_mode;
    jb_size = vc->jb_size;
    jb_bitrate = vc->jb_bitrate;
  }
  const vexaapi_t* api = g_board_media.api;
  // An index outside the mux range must not reach m_mux, so it is turned into handle 0 and leaves
  // through the same exit as a mux that was not opened.
  const int id = valid_mux(mux) ? m_mux[mux].load() : 0;
  if (!api || id == 0) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d error handle not initialize \n\r", __FUNCTION__, __LINE__);
    return ERR_INIT_FAILED;
  }
  stream_params_t sp{};
  sp.dest_ip = Socket_Str2Addr(dstip.c_str());
  sp.dest_port = static_cast<uint32_t>(dstport);
  sp.netmode = mode;
  sp.ttl = k_stream_ttl;
  sp.mux = mux;
  sp.jitter_mode = jb_mode;
  sp.jitter_delay_ms = jb_size;
  sp.jitter_kbps = jb_bitrate;
  // An RTSP mux has no fixed destination, so its address is neither checked nor logged and "dstip"
  // may be empty or malformed. The other protocols send to that address and are refused with
  // ERR_INVALID_DESTINATION if it is not valid.
  if (cfg_protocol != k_cfg_protocol_rtsp) {
    std::printf("%s.%d ip: %s, port: %d\n\r", __FUNCTION__, __LINE__, dstip.c_str(), dstport);
    systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d ip: %s, port: %d\n\r", __FUNCTION__, __LINE__, dstip.c_str(),
                    dstport);
    if (!is_valid_ip_i(sp.dest_ip)) {
      systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d Error: Invalid IP(%s)\n\r", __FUNCTION__, __LINE__, dstip.c_str());
      return ERR_INVALID_DESTINATION;
    }
  }
  if (mux < 0) return ERR_SET_PARAMS_FAILED;
  sp.protocol = output_protocol(cfg_protocol);
  api->Set(id, VEXA_REC_STREAM, &sp);

  // The AI record is sent for every protocol. Unless AI encoding is selected it carries only the
  // mux number on top of its initial values; otherwise ai_encode_setup fills it in, and a failure
  // there ends the call before this record is sent.
  hailo_ai_param_t ai{};
  ai.mux = mux;
  if (sp.protocol == VEXA_STREAM_AI_ENCODE) {
    if (ai_encode_setup(mux, id, ai) != 0) return -1;
  }
  const int r = api->Set(id, VEXA_REC_HAILO_AI, &ai);
  if (r == 0 && m_log) {
    if (cfg_protocol == k_cfg_protocol_rtsp) {
      m_log->write(merid_log::INFO, "mux%d start streaming", mux + 1);
    } else {
      m_log->write(merid_log::INFO, "mux%d streaming to ip:%s port:%d", mux + 1, dstip.c_str(), dstport);
    }
  }
  return r;
}

// ---------------------------------------------------------------------------
// RTSP server

int MeridVideo::init_rtspserver() {
  if (m_rtsp_running.load() == 1) {
    std::printf("%s.%d ERROR already running\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  int mode = 0;
  {
    auto guard = m_cfg ? m_cfg->guard() : std::unique_lock<std::recursive_mutex>();
    auto* rs = merid_detail::group<rtspParamsCfg>(m_cfg, "rtsp");
    if (!rs) {
      systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d get rtsp params from cfg failed \n\r", __FUNCTION__, __LINE__);
      return -1;
    }
    mode = rs->mode;
  }
  if (mode == 0) return 0;
  std::lock_guard<std::mutex> lk(rtsp_mu_);
  // A start thread that has finished still has to be joined, since assigning to a std::thread that
  // is joinable terminates the process. rtsp_start does not take rtsp_mu_, so the join under the
  // lock can complete.
  if (m_rtsp_thread.joinable()) m_rtsp_thread.join();
  m_rtsp_thread = OS_StartThread("merid_rtsp", [this] {
    try {
      rtsp_start();
    } catch (const std::exception& e) {
      systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d rtsp start failed: %s\n\r", "rtsp_start", __LINE__, e.what());
    } catch (...) {
      systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d rtsp start failed\n\r", "rtsp_start", __LINE__);
    }
  });
  return 0;
}

// Runs on the thread made by init_rtspserver. It reads the settings, loads the credentials,
// publishes them for the callbacks, sets the kernel's keepalive values and only then starts the
// server, because the server may ask for a mux description as soon as it runs.
void MeridVideo::rtsp_start() {
  if (!m_manager) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d null p_manager\n\r", __FUNCTION__, __LINE__);
    return;
  }
  MeridLogin* login = m_manager->m_login;
  if (!login) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d null p_login\n\r", __FUNCTION__, __LINE__);
    return;
  }
  int mode = 0, port = 0, auth = 0;
  {
    auto guard = m_cfg ? m_cfg->guard() : std::unique_lock<std::recursive_mutex>();
    auto* rs = merid_detail::group<rtspParamsCfg>(m_cfg, "rtsp");
    if (!rs) {
      systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d get rtsp params from cfg failed \n\r", __FUNCTION__, __LINE__);
      return;
    }
    mode = rs->mode;
    port = rs->port;
    auth = rs->auth;
  }
  // The mode is read again here because this runs later than the check in init_rtspserver, and the
  // setting may have changed in between.
  if (mode == 0) return;
  rtsp_configure_t c{};
  c.rtsp_port = static_cast<uint32_t>(port);
  c.rtmp_port = 0;
  c.word96 = k_rtsp_word96;
  c.get_mux_info_callback = &MeridVideo::get_mux_info_callback;
  c.start_mux_callback = &MeridVideo::start_mux_callback;
  c.stop_mux_callback = &MeridVideo::stop_mux_callback;
  c.rtsp_packet_callback = &MeridVideo::rtsp_packet_callback;
  // The server hands this pointer back as the context of the callbacks, which cast it to
  // MeridVideo. The object has to stay alive until term_rtspserver has stopped the server.
  c.p_mux_callback_param = this;
  // The tunnel's address while a VPN is up; null otherwise (the server then uses its own).
  c.get_local_ip_callback = &merid_vpn::MeridVpn::vpn_get_local_ip;
  c.get_local_ip_callback_param = nullptr;
  std::string user, password;
  // Without authentication both strings stay empty, which also clears credentials left from an
  // earlier start. If loading fails, the method returns before the running flag is set, so
  // term_rtspserver then reports that nothing runs.
  if (auth != 0) {
    if (login->loadCredsWithKey(user, password) != 0) {
      std::printf("%s.%d can not loadCredsWithKey\n\r", __FUNCTION__, __LINE__);
      systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d init rtsp failed - error in password or user\n\r", __FUNCTION__,
                      __LINE__);
      if (m_log) m_log->write(merid_log::ERROR, "init rtsp failed - error in password or user");
      return;
    }
  }
  {
    std::lock_guard<std::mutex> lk(g_rtsp_mu);
    rtsp_is_auth = auth;
    rtsp_user_name = user;
    rtsp_password = password;
  }
  // Dead RTSP client connections are noticed after about 20 s.
  write_setting("/proc/sys/net/ipv4/tcp_keepalive_time", "10\n");
  // With 10 s of silence before the first probe and one probe that may stay unanswered for 10 s, a
  // dead peer is dropped after 10 + 1 * 10 = 20 s. These are system-wide defaults, so other
  // sockets that use keepalive without values of their own follow them too.
  write_setting("/proc/sys/net/ipv4/tcp_keepalive_intvl", "10\n");
  write_setting("/proc/sys/net/ipv4/tcp_keepalive_probes", "1\n");
  m_rtsp_running = 1;
  const rtspserver_api_t* srv = g_board_media.rtsp;
  if (!srv) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d no streaming server\n\r", __FUNCTION__, __LINE__);
    return;
  }
  // The credentials go to the server before rtsp_init, and only when both are present. The entries
  // of the server table are tested before use, since a table may leave them null.
  if (!user.empty() && !password.empty() && srv->rtsp_set_auth_info)
    srv->rtsp_set_auth_info(auth, user.c_str(), password.c_str());
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d init rtsp\n\r", __FUNCTION__, __LINE__);
  // The local record disappears when this function returns, so the server is given the address of
  // the file-scope copy.
  g_rtsp_config = c;
  if (srv->rtsp_init) srv->rtsp_init(&g_rtsp_config);
}

// Stops the server and returns 0, or -1 when none was running. The lock also keeps init_rtspserver
// from creating a new start thread until the stop is complete.
int MeridVideo::term_rtspserver() {
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d \n\r", __FUNCTION__, __LINE__);
  std::lock_guard<std::mutex> lk(rtsp_mu_);
  // A start still in progress ends first, so the server is never stopped
  // while it is being started.
  if (m_rtsp_thread.joinable()) m_rtsp_thread.join();
  // The flag is tested only after the join, because the start thread is the one that sets it.
  // Tested earlier, it could read 0 for a server about to come up.
  if (m_rtsp_running.load() == 0) {
    systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d Not running\n\r", __FUNCTION__, __LINE__);
    std::printf("%s.%d ERROR Not running\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  const rtspserver_api_t* srv = g_board_media.rtsp;
  if (srv && srv->rtsp_term) srv->rtsp_term();
  m_rtsp_running = 0;
  return 0;
}

// Describes a mux to the RTSP server from the current settings, the camera and the credentials
// stored by rtsp_start. It has no return value: with a bad argument or a missing settings group,
// the description stays as the server passed it in.
void MeridVideo::get_mux_info_callback(void* context, int mux, mux_config_s* description) {
  auto* me = static_cast<MeridVideo*>(context);
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d mux(%d) protocol(%d)###############\n\r", __FUNCTION__, __LINE__, mux,
                  description ? description->protocol : -1);
  if (!me || !description || !me->valid_mux(mux)) return;
  int codec = 0, video_src = 0, audio = -1, enable_mtu = 0, mtu = 0, sample_rate = 0;
  {
    MeridCFG* cfg = me->m_cfg;
    auto guard = cfg ? cfg->guard() : std::unique_lock<std::recursive_mutex>();
    auto* vc = merid_detail::group<videoCfg>(cfg, "video" + std::to_string(mux));
    if (!vc) {
      systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d get video params from cfg failed\n\r", __FUNCTION__, __LINE__);
      return;
    }
    auto* st = merid_detail::group<streamCfg>(cfg, "stream" + std::to_string(mux));
    if (!st) {
      systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d get stream params from cfg failed\n\r", __FUNCTION__, __LINE__);
      return;
    }
    auto* mm = merid_detail::group<MtuMuxCfg>(cfg, "mtu_mux_params" + std::to_string(mux));
    if (!mm) {
      systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d get mtu params from cfg failed\n\r", __FUNCTION__, __LINE__);
      return;
    }
    auto* as = merid_detail::group<audioSetupCfg>(cfg, "audioSetup");
    if (!as) {
      systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d get audio params from cfg failed\n\r", __FUNCTION__, __LINE__);
      return;
    }
    // Reached only when the four groups were found. No field of the description is written before
    // this point, so a missing group cannot leave it half filled.
    codec = vc->codec;
    video_src = st->video_src;
    audio = st->audio;
    enable_mtu = mm->enable_mtu;
    mtu = mm->mtu;
    sample_rate = as->sample_rate;
  }
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d Enter callback RTSP mux(%d) protocol(%d)\n\r", __FUNCTION__, __LINE__,
                  mux, description->protocol);
  description->mux_e = 1;
  description->video_e = 1;
  // Codec setting 0 is H.264, and any other value is announced as H.265.
  description->video_codec = codec != 0 ? k_server_h265 : k_server_h264;
  cam_info_t cam;
  // The frame rate is replaced only when the camera answers with a value from 1 to 99. With 0 or
  // 100, for example, the fps already in the description stays.
  if (me->getCameraInfo(video_src, cam) == 0 && cam.fps_or_format >= 1 && cam.fps_or_format <= k_max_fps)
    description->fps = cam.fps_or_format;
  if (audio != -1) {
    description->audio_e = 1;
    description->audio_codec = VEXA_NACODEC_AAC;
    description->srate = sample_rate_of(sample_rate);
    description->channels = k_server_channels;
  } else {
    description->audio_e = 0;
  }
  // A disabled limit is passed as 0, whatever number the settings hold.
  description->mtu = enable_mtu != 0 ? mtu : 0;
  std::string user;
  {
    std::lock_guard<std::mutex> lk(g_rtsp_mu);
    description->need_auth = rtsp_is_auth != 0 ? 1 : 0;
    // Clearing both fields first leaves zeros behind a short value and removes what the fields
    // held before. At most 32 bytes of each string are copied, so a longer one is cut.
    std::memset(description->username, 0, sizeof description->username);
    std::memset(description->pass, 0, sizeof description->pass);
    std::memcpy(description->username, rtsp_user_name.data(), std::min(rtsp_user_name.size(), k_cred_size));
    std::memcpy(description->pass, rtsp_password.data(), std::min(rtsp_password.size(), k_cred_size));
    // The name is copied so that the log line can be written after the lock is released. The
    // password is left out of the log.
    user = rtsp_user_name;
  }
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d mux(%d) protocol(%d) user(%s) mtu(%d)\n\r", __FUNCTION__, __LINE__, mux,
                  description->protocol, user.c_str(), description->mtu);
}

// Called by the server when a client asks for a mux; context is the pointer set in rtsp_start. The
// server gets 0 whether or not the stream starts, so the reason for a failed start is found in the
// log lines of startStreaming.
int MeridVideo::start_mux_callback(void* context, int mux) {
  auto* me = static_cast<MeridVideo*>(context);
  if (!me) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR start tx RTSP mux(%d) p_video(0x%p)\n\r", __FUNCTION__, __LINE__, mux,
                    context);
    return 0;
  }
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d start tx RTSP mux(%d)\n\r", __FUNCTION__, __LINE__, mux);
  if (me->m_log) me->m_log->write(merid_log::INFO, "An RTSP request was received mux(%d)", mux);
  int error = 0;
  me->startStreaming(mux, error);
  return 0;
}

// Counterpart of start_mux_callback. It runs stopStreaming on the calling thread, so the server
// waits here if the bit-rate loop has to be joined. The answer is 0 in either case.
int MeridVideo::stop_mux_callback(void* context, int mux) {
  auto* me = static_cast<MeridVideo*>(context);
  if (!me) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR STOP tx RTSP mux(%d) p_video(0x%p)\n\r", __FUNCTION__, __LINE__, mux,
                    context);
    return 0;
  }
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d stop tx RTSP\n\r", __FUNCTION__, __LINE__);
  if (me->m_log) me->m_log->write(merid_log::INFO, "RTSP request has been stopped mux(%d)", mux);
  me->stopStreaming(mux);
  return 0;
}

// Registered in rtsp_start with the other callbacks; packet notices are accepted and ignored.
void MeridVideo::rtsp_packet_callback(void*, int, int, int, uint64_t) {}

// ---------------------------------------------------------------------------
// Fast encoding and the dynamic bit rate

int MeridVideo::setFastEncoding(int mux) {
  const vexaapi_t* api = g_board_media.api;
  const int id = valid_mux(mux) ? m_mux[mux].load() : 0;
  if (!api || id == 0) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d : mux(%d) init live failed \n\r", __FUNCTION__, __LINE__, mux);
    std::printf("%s.%d: mux(%d) init live failed failed \n\r", __FUNCTION__, __LINE__, mux);
    return -1;
  }
  enc_fast_params_t p{};
  {
    auto guard = m_cfg ? m_cfg->guard() : std::unique_lock<std::recursive_mutex>();
    auto* vc = merid_detail::group<videoCfg>(m_cfg, "video" + std::to_string(mux));
    if (!vc) {
      systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d get video params from cfg failed \n\r", __FUNCTION__, __LINE__);
      return -1;
    }
    p.bitrate = vc->bitrate < k_min_bitrate ? k_min_bitrate : vc->bitrate;
    // The configured fps counts only while "framerate" is nonzero as well. Otherwise 0 is sent,
    // and the frame-rate bit is set in the mask in both cases.
    p.frame_rate = (vc->framerate != 0 && vc->fps != 0) ? vc->fps : 0;
    if (vc->mode_scale != 0) {
      p.mask = ENC_FAST_BITRATE | ENC_FAST_FRAME_RATE | ENC_FAST_SIZE;
      p.width = vc->dest_w < k_min_width ? k_min_width : vc->dest_w;
      p.height = vc->dest_h < k_min_height ? k_min_height : vc->dest_h;
    } else {
      p.mask = ENC_FAST_BITRATE | ENC_FAST_FRAME_RATE;
    }
  }
  api->Control(id, LIVE_CTRL_SET_FAST_ENC, &p);
  return 0;
}

// Passes params to the library for the current encoder values. On -1 the record is untouched, so a
// caller should initialise it first, as setDynBitrateTask does.
int MeridVideo::getFastEncParams(int mux, enc_fast_params_t& params) {
  const vexaapi_t* api = g_board_media.api;
  const int id = valid_mux(mux) ? m_mux[mux].load() : 0;
  if (!api || id == 0) return -1;
  api->Control(id, LIVE_CTRL_GET_FAST_ENC, &params);
  return 0;
}

// Sends a given bit rate and frame rate instead of the configured ones; the bit-rate loop uses it
// for the table's values. Values that are too low are raised, not refused: bitrate 30 with fps 0
// goes out as 50 and 1.
int MeridVideo::setFastEncodingBitrate(int mux, int bitrate, int fps) {
  const vexaapi_t* api = g_board_media.api;
  const int id = valid_mux(mux) ? m_mux[mux].load() : 0;
  if (!api || id == 0) return -1;
  if (fps < k_min_fps) fps = k_min_fps;
  if (bitrate < k_min_bitrate) bitrate = k_min_bitrate;
  std::printf("%s.%d ******* fps (%d) bitrate (%d) ********* \n\r", __FUNCTION__, __LINE__, fps, bitrate);
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d : ******* fps (%d) bitrate (%d) ********* \n\r", __FUNCTION__, __LINE__,
                  fps, bitrate);
  enc_fast_params_t p{};
  // The size bit is left out because width and height are not filled in here, so this call asks
  // for no change of picture size.
  p.mask = ENC_FAST_BITRATE | ENC_FAST_FRAME_RATE;
  p.bitrate = bitrate;
  p.frame_rate = fps;
  api->Control(id, LIVE_CTRL_SET_FAST_ENC, &p);
  return 0;
}

// Body of the bit-rate thread. Each pass reads the reception quality, and when it has moved far
// enough from the reference, looks up the table for the muxes in the mask and sends the values
// that differ from the encoder's. It then sleeps for dyn_period_ms or until it is told to stop.
void MeridVideo::setDynBitrateTask() {
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d set dynamic bitrate", __FUNCTION__, __LINE__);
  std::shared_ptr<std::atomic<bool>> stop;
  {
    std::lock_guard<std::mutex> lk(dyn_mu_);
    stop = m_dyn_stop;
  }
  // An empty token means a stop came before this thread got the lock, so the loop ends without a
  // pass.
  if (!stop) return;
  double reference = k_initial_reference;
  auto pause = [&] {
    std::unique_lock<std::mutex> lk(dyn_mu_);
    // The predicate ends the wait early on a stop and sends spurious wake-ups back to waiting. The
    // period is read anew for each pause, so a changed value applies from the next one.
    dyn_cv_.wait_for(lk, std::chrono::milliseconds(dyn_period_ms.load()), [&] { return stop->load(); });
  };
  // The stop token is set, under the lock, when the mask becomes empty.
  while (!stop->load()) {
    const int q = reception_quality ? reception_quality() : -1;
    // A drop acts at once, while a rise must exceed 20 percent, which keeps small swings from
    // changing the encoder back and forth. With a reference of 60, a reading of 59 acts, 70 does
    // not, and 75 does because it is above 72.
    if (q < reference || q > k_quality_rise * reference) {
      const uint32_t mask = m_dyn_mask.load();
      for (int mux = 0; mux < MUXES; ++mux) {
        if (!(mask & (1u << mux))) continue;
        const int b = m_bitrate_table.getBitrate(mux, q);
        const int f = m_bitrate_table.getFps(mux, q);
        // The table answers -1 when it has no bit rate for this mux and quality. That mux keeps
        // its current values and the others are still handled.
        if (b == -1) {
          std::printf("%s.%d set auto dynamic to mux (%d) failed \n\r", __FUNCTION__, __LINE__, mux);
          systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d set auto dynamic to mux (%d) failed \n\r", __FUNCTION__,
                          __LINE__, mux);
          continue;
        }
        enc_fast_params_t cur{};
        getFastEncParams(mux, cur);
        // Comparing with the encoder's present values avoids sending a command that would change
        // nothing.
        if (b != cur.bitrate || f != cur.frame_rate) setFastEncodingBitrate(mux, b, f);
      }
      // The reading that was just acted on becomes the new reference. Readings that were not acted
      // on leave it alone, so a slow rise adds up until it passes the 20 percent.
      reference = q;
    }
    pause();
  }
}

}  // namespace merid_video
