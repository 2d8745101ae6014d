// The facade's video, recording and streaming operations: start and stop per
// mux with the refusal rules and error codes, the automatic start, the media
// settings groups, the camera and sensor queries and the AI forwarders.
#include <cstdio>
#include <ctime>

#include "merid/merid_imp.h"
#include "merid/merid_log.h"
#include "merid/merid_manager.h"
#include "merid_cfg/merid_cfg.h"
#include "merid_cfg/merid_cfg_groups.h"
#include "merid_helpers.h"
#include "qbrx_imp.h"
#include "systemlog.h"
#include "vexa_control.h"

namespace {

using merid_detail::group;
using merid_detail::get_group;
using merid_detail::set_group;

// Settings groups kept per mux are keyed by a base name plus the zero-based mux, so
// numbered("stream", 0) gives "stream0". Log text in setRecording and setStreaming shows that same
// mux as 1.
std::string numbered(const char* base, int n) { return base + std::to_string(n); }

// A start failure's code: 1..17 as given, anything else is "unknown".
int start_code(int code) { return code >= 1 && code <= ERROR_TYPE_UNKNOWN ? code : ERROR_TYPE_UNKNOWN; }

// The AI-encode keys in the order of the command protocol.
int AIEncodeCfg::* const kAiEncodeKeys[MERID_AI_ENCODE_VALUES] = {
    &AIEncodeCfg::bg_quality,           &AIEncodeCfg::bg_mode,
    &AIEncodeCfg::fg_quality,           &AIEncodeCfg::fg_frame_rate,
    &AIEncodeCfg::bg_frame_rate,        &AIEncodeCfg::fg_bitrate,
    &AIEncodeCfg::bg_bitrate,           &AIEncodeCfg::mux,
    &AIEncodeCfg::model_index,          &AIEncodeCfg::track_fps,
    &AIEncodeCfg::send_bg_duration_seconds, &AIEncodeCfg::send_bg_each_minute,
    &AIEncodeCfg::record_to_disk,       &AIEncodeCfg::enable_jitter_buffer,
    &AIEncodeCfg::jitter_buffer_bitrate, &AIEncodeCfg::jitter_buffer_delay,
};
// Position of &AIEncodeCfg::mux in kAiEncodeKeys, counted from 0. setAIEncodeParams uses it to
// pick the mux out of the caller's array, so moving that entry in the table means changing this
// number too.
constexpr int kAiEncodeMuxIndex = 7;

// The order here is the array order of setVideoParams and getVideoParams, so v[3] is the bitrate
// and v[5] the codec. Reordering changes the meaning of callers' arrays without any compile error,
// and a list shorter than MERID_VIDEO_VALUES would leave null member pointers that the copy loops
// then dereference.
int videoCfg::* const kVideoKeys[MERID_VIDEO_VALUES] = {
    &videoCfg::framerate, &videoCfg::fps,        &videoCfg::encode_mode,    &videoCfg::bitrate,
    &videoCfg::gop,       &videoCfg::codec,      &videoCfg::mode_scale,     &videoCfg::dest_w,
    &videoCfg::dest_h,    &videoCfg::jb_mode,    &videoCfg::jb_bitrate,     &videoCfg::jb_size,
    &videoCfg::cap2mem_enable, &videoCfg::cap2mem_wait, &videoCfg::cap2mem_wait_ms,
};

// Shared by setAudioParams and getAudioParams, which keeps the two directions in step: v[0] is
// codec_format and v[8] is input.
int audioSetupCfg::* const kAudioKeys[MERID_AUDIO_VALUES] = {
    &audioSetupCfg::codec_format, &audioSetupCfg::sample_rate,  &audioSetupCfg::bitrate,
    &audioSetupCfg::channel_mode, &audioSetupCfg::bit_depth,    &audioSetupCfg::analog_gain,
    &audioSetupCfg::digital_gain, &audioSetupCfg::mixer_gain,   &audioSetupCfg::input,
};

// Shared by setVMDParams and getVMDParams; v[0] is the enable flag and v[6] is show_rect.
int VMDCfg::* const kVmdKeys[MERID_VMD_VALUES] = {
    &VMDCfg::enable, &VMDCfg::size_sens, &VMDCfg::motion_sens, &VMDCfg::frm_distance,
    &VMDCfg::start_act, &VMDCfg::stop_act, &VMDCfg::show_rect,
};

}  // namespace

// ---- start and stop ----

int MeridImp::setRecording(int mux, int on) {
  // A stop is accepted even while the disk is being formatted; the format check further down
  // applies to a start.
  if (!on) {
    if (m_log) m_log->write(merid_log::INFO, "Stop record mux%d", mux + 1);
    systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d Stop record mux%d", __FUNCTION__, __LINE__, mux + 1);
    // With no video control the stop is reported as failed, so 0 means that stopRecording itself
    // answered 0. Its other results are folded into ERROR_TYPE_UNKNOWN.
    if (!m_video) return ERROR_TYPE_UNKNOWN;
    return m_video->stopRecording(mux) != 0 ? ERROR_TYPE_UNKNOWN : 0;
  }
  if (m_log) m_log->write(merid_log::INFO, "Start record mux%d", mux + 1);
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d Start record mux%d", __FUNCTION__, __LINE__, mux + 1);
  // Tested before startRecording is called, so that no recording is begun on a disk that is being
  // formatted. The dedicated code lets the caller tell this refusal from a failed start.
  if (m_format_active.load()) {
    if (m_log) m_log->write(merid_log::INFO, "Start record mux%d failed - format disk is active", mux + 1);
    return ERROR_TYPE_DISK_IS_CURRENTLY_FORMATTED;
  }
  // Preset to a failure, so that a null m_video, or a startRecording that fails without setting
  // code, still ends in an error below.
  int code = ERROR_TYPE_UNKNOWN;
  if (m_video && m_video->startRecording(mux, code) == 0) {
    if (m_log) m_log->write(merid_log::INFO, "mux%d recording has started successfully", mux + 1);
    return 0;
  }
  // Brings the code into the range used to index ErrTxt and to answer the caller. A failed start
  // that left 0 here becomes ERROR_TYPE_UNKNOWN, since returning 0 would read as success.
  code = start_code(code);
  if (m_log) m_log->write(merid_log::ERROR, "mux%d recording failed. error[%s]", mux + 1, ErrTxt[code]);
  return code;
}

// Reads the mux's stored protocol first, then follows the same start and stop pattern as
// setRecording, but without a disk-format check.
int MeridImp::setStreaming(int mux, int on) {
  // Holds -1 until the stream group is read. If the callback does not run, the request carries on
  // as for a mux that is not in RTSP mode.
  int protocol = -1;
  get_group<streamCfg>(m_cfg, numbered("stream", mux), [&](streamCfg& s) { protocol = s.protocol; });
  // This comes before on is looked at, so a mux in RTSP mode gets ERROR_RTSP_MODE for a stop as
  // well as for a start.
  if (protocol == MERID_PROTOCOL_RTSP) return ERROR_RTSP_MODE;
  if (!on) {
    if (m_log) m_log->write(merid_log::INFO, "Stop stream mux%d", mux + 1);
    if (!m_video) return ERROR_TYPE_UNKNOWN;
    return m_video->stopStreaming(mux) != 0 ? ERROR_TYPE_UNKNOWN : 0;
  }
  if (m_log) m_log->write(merid_log::INFO, "Start stream mux%d", mux + 1);
  int code = ERROR_TYPE_UNKNOWN;
  if (m_video && m_video->startStreaming(mux, code) == 0) {
    if (m_log) m_log->write(merid_log::INFO, "mux%d streaming has started successfully", mux + 1);
    return 0;
  }
  code = start_code(code);
  if (m_log) m_log->write(merid_log::ERROR, "mux%d streaming failed. error[%s]", mux + 1, ErrTxt[code]);
  return code;
}

// Follows the setRecording pattern without the format check and without a success message. The log
// text here prints the zero-based mux, so mux 0 appears as "mux0" where the recording log says
// "mux1".
int MeridImp::setImageCapture(int mux, int on) {
  if (!on) {
    if (m_log) m_log->write(merid_log::INFO, "Stop image capture mux%d", mux);
    if (!m_video) return ERROR_TYPE_UNKNOWN;
    return m_video->stopImageCapture(mux) != 0 ? ERROR_TYPE_UNKNOWN : 0;
  }
  int code = ERROR_TYPE_UNKNOWN;
  if (m_video && m_video->startImageCapture(mux, code) == 0) return 0;
  code = start_code(code);
  if (m_log) m_log->write(merid_log::ERROR, "mux%d image capture failed. error[%s]", mux, ErrTxt[code]);
  return code;
}

// The result mixes three sources: -1 when the GPS is missing or inactive,
// ERROR_TYPE_DISK_IS_CURRENTLY_FORMATTED for a start during a format, and otherwise whatever
// stopRecord or startRecord answers, not passed through start_code.
int MeridImp::setGPSRecording(int on) {
  if (!m_gps) {
    std::printf("%s.%d GPS handle not init\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  // Checked before on, so a stop request also gets -1 while the GPS is inactive.
  if (!m_gps->isActive()) {
    std::printf("%s.%d GPS is not active\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  if (!on) {
    if (m_log) m_log->write(merid_log::INFO, "Stop record GPS");
    systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d Stop record GPS\n\r", __FUNCTION__, __LINE__);
    return m_gps->stopRecord();
  }
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d Start record GPS\n\r", __FUNCTION__, __LINE__);
  if (m_log) m_log->write(merid_log::INFO, "Start record GPS");
  // As in setRecording, a format in progress blocks a start but not a stop, which has already
  // returned above.
  if (m_format_active.load()) {
    if (m_log) m_log->write(merid_log::ERROR, "Start record GPS failed - format disk is active");
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d Start record GPS failed - format disk is active\n\r", __FUNCTION__,
                    __LINE__);
    return ERROR_TYPE_DISK_IS_CURRENTLY_FORMATTED;
  }
  const int r = m_gps->startRecord();
  // ERROR_TYPE_UNKNOWN just selects the log text; the caller receives r as startRecord gave it.
  if (r != 0 && m_log) m_log->write(merid_log::ERROR, "GPS recording failed. error[%s]", ErrTxt[ERROR_TYPE_UNKNOWN]);
  return r;
}

// A missing GPS handle gives 0, the same answer as a GPS that is not recording.
int MeridImp::isGPSRecordActive() { return m_gps ? m_gps->isRecording() : 0; }

// The answer is 0 with or without a video control, so it says nothing about whether detection
// started.
int MeridImp::startVMD(int mux) {
  if (m_video) m_video->startVMD(mux);
  return 0;
}

int MeridImp::startAiEventStream(int mux, int& error) {
  // Cleared first, so that error reads 0 when there is no video control. A failed start can be
  // seen only in error, because the return value is 0 on every path.
  error = 0;
  if (m_video) m_video->startAiStreaming(mux, error);
  return 0;
}

int MeridImp::stopAiEventStream(int mux) {
  // Calls the video control's stopStreaming directly instead of going through setStreaming, so the
  // RTSP refusal and the stop message do not apply here.
  if (m_video) m_video->stopStreaming(mux);
  return 0;
}

int MeridImp::getActiveMuxAction(int mux, int& bits) {
  // No video control gives an empty bit set together with a 0 result, which a caller sees as an
  // idle mux.
  bits = m_video ? m_video->getActiveMuxAction(mux) : 0;
  return 0;
}

// Waits for the storage, then walks the muxes and starts what each one's auto_operation asks for.
// It blocks its caller for the whole wait and answers 0 on every path, including when nothing was
// started.
int MeridImp::startAutoVideo() {
  const merid_clock_t& clock = merid_clock();
  const uint32_t t0 = clock.mono_ms();
  // The wait ends on shutdown, on storage status 3 or after MERID_AUTO_STORAGE_WAIT_MS. Running
  // out of time does not cancel the automatic start: the code goes on and the starts below report
  // their own errors. Without a manager the status cannot be seen, so the wait runs to its limit.
  while (m_running.load() && !(m_manager && m_manager->m_storage_status.load() == 3) &&
         clock.mono_ms() - t0 <= static_cast<uint32_t>(MERID_AUTO_STORAGE_WAIT_MS)) {
    // A false result means the one-second sleep was cut short through waker_, and the function
    // leaves without starting anything.
    if (!clock.sleep(waker_, 1000)) return 0;
  }
  const int app = m_manager ? m_manager->m_app_id : 0;  // the running edition
  // The Pyrrin edition covers stream0 to stream3, other editions stream0 to stream7. The loop
  // tests m_running again before each mux, so a shutdown does not have to wait for the remaining
  // starts.
  const int muxes = app == MERID_APP_ID_PYRRIN ? 4 : 8;
  for (int mux = 0; mux < muxes && m_running.load(); ++mux) {
    int autoop = 0;
    // A mux whose stream group cannot be read is skipped, and the ones after it are still handled.
    if (get_group<streamCfg>(m_cfg, numbered("stream", mux), [&](streamCfg& s) { autoop = s.auto_operation; }) != 0)
      continue;
    // auto_operation is a bit mask: 1 streams, 2 records, and 3 does both with the stream started
    // first. The start results are ignored, so one failing mux does not hold back the others.
    if (autoop & 1) {
      if (m_log) m_log->write(merid_log::INFO, "Start auto streaming mux(%d)", mux);
      systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d Start auto streaming mux(%d)", __FUNCTION__, __LINE__, mux);
      setStreaming(mux, 1);
    }
    if (autoop & 2) {
      if (m_log) m_log->write(merid_log::INFO, "Start auto recording mux(%d)", mux);
      systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d Start auto recording mux(%d)", __FUNCTION__, __LINE__, mux);
      setRecording(mux, 1);
    }
  }
  return 0;
}

// ---- settings ----

int MeridImp::setVideoParams(int mux, const int (&v)[MERID_VIDEO_VALUES]) {
  // Copies the values into the group through kVideoKeys. The callback form leaves the group lookup
  // and its failure result to set_group.
  const int r = set_group<videoCfg>(m_cfg, numbered("video", mux), [&](videoCfg& g) {
    for (int i = 0; i < MERID_VIDEO_VALUES; ++i) g.*kVideoKeys[i] = v[i];
  });
  // Called after the group holds the new values, and skipped when storing failed. The result stays
  // that of the store, so a missing video control is not an error.
  if (r == 0 && m_video) m_video->setFastEncoding(mux);
  return r;
}

// The array is filled inside the callback, so check for a 0 result before using v.
int MeridImp::getVideoParams(int mux, int (&v)[MERID_VIDEO_VALUES]) {
  return get_group<videoCfg>(m_cfg, numbered("video", mux), [&](videoCfg& g) {
    for (int i = 0; i < MERID_VIDEO_VALUES; ++i) v[i] = g.*kVideoKeys[i];
  });
}

// Writes the stream group by hand instead of through set_group, because the AI-encode group may
// have to change with it. Both updates sit under one guard and one save, so a reader that takes
// the same guard cannot see one without the other.
int MeridImp::setStreamingParams(int mux, int auto_operation, int video_src, const std::string& url, int audio,
                                 int data, int protocol, const std::string& dstip, int dstport) {
  if (!m_cfg) return -1;
  const std::string name = numbered("stream", mux);
  {
    // The inner block exists to limit this lock: it is released at the closing brace, before
    // init_onvif runs. The pointers s and a are used only while it is held.
    auto g = m_cfg->guard();
    auto* s = group<streamCfg>(m_cfg, name);
    if (!s) {
      std::printf("%s.%d get cfg ptr failed key[%s] not found\n\r", __FUNCTION__, __LINE__, name.c_str());
      return -1;
    }
    s->auto_operation = auto_operation;
    s->video_src = video_src;
    s->url = url;
    s->audio = audio;
    s->data = data;
    s->protocol = protocol;
    s->dstip = dstip;
    s->dstport = dstport;
    // Each changed group gets its own write(), and the single save() at the end of the block
    // follows them both.
    s->write();
    // Keeps ai_encode pointing at the mux that carries the AI stream: storing this protocol for
    // mux 2 sets a->mux to 2. Choosing another protocol later leaves that value alone, and a
    // missing ai_encode group does not fail the call.
    if (protocol == MERID_PROTOCOL_AI_ENCODE) {
      if (auto* a = group<AIEncodeCfg>(m_cfg, "ai_encode")) {
        a->mux = mux;
        a->write();
      }
    }
    m_cfg->save();
  }
  // Runs after each stored change, once the settings lock has been released.
  if (m_video) m_video->init_onvif();
  return 0;
}

int MeridImp::getStreamingParams(int mux, int& auto_operation, int& video_src, std::string& url, int& audio,
                                 int& data, int& protocol, std::string& dstip, int& dstport) {
  // The outputs are assigned in the callback; if it does not run they keep the caller's values,
  // and the nonzero result is the sign of that.
  return get_group<streamCfg>(m_cfg, numbered("stream", mux), [&](streamCfg& s) {
    auto_operation = s.auto_operation;
    video_src = s.video_src;
    url = s.url;
    audio = s.audio;
    data = s.data;
    protocol = s.protocol;
    dstip = s.dstip;
    dstport = s.dstport;
  });
}

// The array feeds two places: v[0] to v[4] and v[7] to v[9] go into the record group, while v[5]
// and v[6] are CSI values for the video control and are not part of the group.
int MeridImp::setRecordParams(const int (&v)[MERID_RECORD_VALUES]) {
  const int r = set_group<recordCfg>(m_cfg, "record", [&](recordCfg& g) {
    g.enable_low_record = v[0];
    g.enable_encrypt_record = v[1];
    g.enable_to_delete_file = v[2];
    // Out-of-range days are moved to the nearest limit instead of being refused, so
    // getRecordParams can give back a different number from the one that was set.
    g.days_to_del_file = std::min(std::max(v[3], MERID_DAYS_TO_DEL_MIN), MERID_DAYS_TO_DEL_MAX);
    g.disk_full_option = v[4];
    g.split_mode = v[7];
    g.split_time_min = v[8];
    g.split_size_mb = v[9];
  });
  // The CSI pair is handed over only once the group is stored. Without a video control it goes
  // nowhere and the result is still 0.
  if (r == 0 && m_video) m_video->setCSI(v[5], v[6]);
  return r;
}

int MeridImp::getRecordParams(int (&v)[MERID_RECORD_VALUES]) {
  const int r = get_group<recordCfg>(m_cfg, "record", [&](recordCfg& g) {
    v[0] = g.enable_low_record;
    v[1] = g.enable_encrypt_record;
    v[2] = g.enable_to_delete_file;
    v[3] = g.days_to_del_file;
    v[4] = g.disk_full_option;
    v[7] = g.split_mode;
    v[8] = g.split_time_min;
    v[9] = g.split_size_mb;
  });
  // These two come from the video control and not from the store; without it v[5] and v[6] keep
  // what the caller put there.
  if (r == 0 && m_video) m_video->getCSI(v[5], v[6]);
  return r;
}

int MeridImp::setAudioParams(const int (&v)[MERID_AUDIO_VALUES]) {
  const int r = set_group<audioSetupCfg>(m_cfg, "audioSetup", [&](audioSetupCfg& g) {
    for (int i = 0; i < MERID_AUDIO_VALUES; ++i) g.*kAudioKeys[i] = v[i];
  });
  if (r != 0) return r;
  // From here on a nonzero result comes from setAudioInput, with the settings already stored.
  // Without a video control, storing alone counts as success.
  return m_video ? m_video->setAudioInput() : 0;
}

int MeridImp::getAudioParams(int (&v)[MERID_AUDIO_VALUES]) {
  return get_group<audioSetupCfg>(m_cfg, "audioSetup", [&](audioSetupCfg& g) {
    for (int i = 0; i < MERID_AUDIO_VALUES; ++i) v[i] = g.*kAudioKeys[i];
  });
}

// Stores the values and stops there: unlike setVideoParams, no call to the video control follows.
int MeridImp::setOverlayParams(int enable, int position, int color, int font_size) {
  return set_group<overlayCfg>(m_cfg, "overlay", [&](overlayCfg& g) {
    g.enable = enable;
    g.position = position;
    g.color = color;
    g.font_size = font_size;
  });
}

int MeridImp::getOverlayParams(int& enable, int& position, int& color, int& font_size) {
  return get_group<overlayCfg>(m_cfg, "overlay", [&](overlayCfg& g) {
    enable = g.enable;
    position = g.position;
    color = g.color;
    font_size = g.font_size;
  });
}

int MeridImp::setRtpsParams(int mode, int port, int auth, const std::string& user, const std::string& pass) {
  const int r = set_group<rtspParamsCfg>(m_cfg, "rtsp", [&](rtspParamsCfg& g) {
    g.mode = mode;
    g.port = port;
    g.auth = auth;
    g.user = user;
    g.pass = pass;
  });
  // Two cases share this -1: the group could not be stored, or it was stored but there is no video
  // control to restart the server.
  if (r != 0 || !m_video) return -1;
  // The server is stopped first and started again after the new settings are in the store. Mode 0
  // leaves it stopped.
  m_video->term_rtspserver();
  if (mode != 0) m_video->init_rtspserver();
  return 0;
}

int MeridImp::getRtpsParams(int& mode, int& port, int& auth, std::string& user, std::string& pass) {
  return get_group<rtspParamsCfg>(m_cfg, "rtsp", [&](rtspParamsCfg& g) {
    mode = g.mode;
    port = g.port;
    auth = g.auth;
    user = g.user;
    pass = g.pass;
  });
}

// Stores the flag without touching a running service; the init_onvif call belongs to
// setStreamingParams.
int MeridImp::setOnvifParams(int enable) {
  return set_group<onvifCfg>(m_cfg, "onvif", [&](onvifCfg& g) { g.enable = enable; });
}
int MeridImp::getOnvifParams(int& enable) {
  return get_group<onvifCfg>(m_cfg, "onvif", [&](onvifCfg& g) { enable = g.enable; });
}

// These are per-mux groups, with mux 2 held under "mtu_mux_params2". They are separate from the
// single "mtu" group of the wired network settings.
int MeridImp::setMtuMuxParams(int mux, int enable_mtu, int mtu) {
  return set_group<MtuMuxCfg>(m_cfg, numbered("mtu_mux_params", mux), [&](MtuMuxCfg& g) {
    g.enable_mtu = enable_mtu;
    g.mtu = mtu;
  });
}
int MeridImp::getMtuMuxParams(int mux, int& enable_mtu, int& mtu) {
  return get_group<MtuMuxCfg>(m_cfg, numbered("mtu_mux_params", mux), [&](MtuMuxCfg& g) {
    enable_mtu = g.enable_mtu;
    mtu = g.mtu;
  });
}

int MeridImp::setDynBitrateCellParams(int mode) {
  return set_group<DynBitrateCellCfg>(m_cfg, "DynBitrateCell", [&](DynBitrateCellCfg& g) { g.mode = mode; });
}
int MeridImp::getDynBitrateCellParams(int& mode) {
  return get_group<DynBitrateCellCfg>(m_cfg, "DynBitrateCell", [&](DynBitrateCellCfg& g) { mode = g.mode; });
}

int MeridImp::setConvertParams(int enable) {
  return set_group<convertCfg>(m_cfg, "convert", [&](convertCfg& g) { g.enable = enable; });
}
int MeridImp::getConvertParams(int& enable) {
  return get_group<convertCfg>(m_cfg, "convert", [&](convertCfg& g) { enable = g.enable; });
}

int MeridImp::setNamePublicKey(const std::string& file_name) {
  // The name is checked before the store is touched, so a refused name leaves the previous one in
  // place.
  if (!merid_detail::safe_file_name(file_name)) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d invalid key file name\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  return set_group<publicKeyCfg>(m_cfg, "publickey", [&](publicKeyCfg& g) { g.file_name = file_name; });
}
int MeridImp::getNamePublicKey(std::string& file_name) {
  return get_group<publicKeyCfg>(m_cfg, "publickey", [&](publicKeyCfg& g) { file_name = g.file_name; });
}

// Stores the detection settings through kVmdKeys; detection itself is started separately, by
// startVMD.
int MeridImp::setVMDParams(const int (&v)[MERID_VMD_VALUES]) {
  return set_group<VMDCfg>(m_cfg, "vmd", [&](VMDCfg& g) {
    for (int i = 0; i < MERID_VMD_VALUES; ++i) g.*kVmdKeys[i] = v[i];
  });
}
int MeridImp::getVMDParams(int (&v)[MERID_VMD_VALUES]) {
  return get_group<VMDCfg>(m_cfg, "vmd", [&](VMDCfg& g) {
    for (int i = 0; i < MERID_VMD_VALUES; ++i) v[i] = g.*kVmdKeys[i];
  });
}

// Sets how images are taken; switching the capture on or off per mux is the job of
// setImageCapture.
int MeridImp::setImageCaptureParams(int mode, int interval, int quality) {
  return set_group<imageCaptureCfg>(m_cfg, "image_capture", [&](imageCaptureCfg& g) {
    g.mode = mode;
    g.interval = interval;
    g.quality = quality;
  });
}
int MeridImp::getImageCaptureParams(int& mode, int& interval, int& quality) {
  return get_group<imageCaptureCfg>(m_cfg, "image_capture", [&](imageCaptureCfg& g) {
    mode = g.mode;
    interval = g.interval;
    quality = g.quality;
  });
}

int MeridImp::setAIEncodeParams(const int (&v)[MERID_AI_ENCODE_VALUES]) {
  const int r = set_group<AIEncodeCfg>(m_cfg, "ai_encode", [&](AIEncodeCfg& g) {
    for (int i = 0; i < MERID_AI_ENCODE_VALUES; ++i) g.*kAiEncodeKeys[i] = v[i];
  });
  // Every store failure becomes -1 here, where setVideoParams passes on the code it was given.
  if (r != 0) {
    std::printf("%s.%d ++++++++++\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  // The mux to refresh is taken from the caller's own array, v[7], which the loop above has just
  // stored as AIEncodeCfg::mux.
  if (m_video) m_video->set_ai_enc_params(v[kAiEncodeMuxIndex]);
  return 0;
}
int MeridImp::getAIEncodeParams(int (&v)[MERID_AI_ENCODE_VALUES]) {
  return get_group<AIEncodeCfg>(m_cfg, "ai_encode", [&](AIEncodeCfg& g) {
    for (int i = 0; i < MERID_AI_ENCODE_VALUES; ++i) v[i] = g.*kAiEncodeKeys[i];
  });
}

int MeridImp::setGpsParams(int state, int enable_record, int sampling_rate, int saved_files_count) {
  const int r = set_group<gpsCfg>(m_cfg, "gps", [&](gpsCfg& g) {
    g.state = state;
    g.enable_record = enable_record;
    g.sampling_rate = sampling_rate;
    g.saved_files_count = saved_files_count;
  });
  if (r == 0 && m_gps) {
    // Only a state of exactly 1 starts the GPS; 0, 2 or any other value stops it. This happens
    // after a successful store, and the results of start and stop do not reach the caller.
    if (state == 1)
      m_gps->start();
    else
      m_gps->stop();
  }
  return r;
}
int MeridImp::getGpsParams(int& state, int& enable_record, int& sampling_rate, int& saved_files_count) {
  return get_group<gpsCfg>(m_cfg, "gps", [&](gpsCfg& g) {
    state = g.state;
    enable_record = g.enable_record;
    sampling_rate = g.sampling_rate;
    saved_files_count = g.saved_files_count;
  });
}

// ---- cameras and sensors ----

int MeridImp::getCameraCount() { return m_video ? m_video->getCameraCount() : -1; }

int MeridImp::getCameraInfo(int camera, cam_info_t& info) {
  return m_video ? m_video->getCameraInfo(camera, info) : -1;
}

int MeridImp::getCameraCsi(int port, int entry, std::string& text) {
  qbrx_imp* b = merid_board();
  // A null board answers -1 and leaves text as it was.
  return b ? b->get_cam_sci(port, entry, text) : -1;
}

int MeridImp::getActiveSensorCounter(int& count) {
  qbrx_imp* b = merid_board();
  // No board counts as no sensors: count is 0 and the result is 0 in both cases.
  count = b ? b->get_sensors_devices_count() : 0;
  return 0;
}

// Asks the board for the sensor's description, takes the number of modes from the length of its
// list, and then makes a second query for the selected mode.
int MeridImp::getSensorInfo(int& sensor, int& mode_count, int& selected_mode) {
  qbrx_imp* b = merid_board();
  if (!b) return -1;
  sensor_info_t si{};
  const int r = b->get_sensor_device_info(sensor, &si);
  if (r != 0) return r;
  mode_count = static_cast<int>(si.modes.size());
  // A uid of 0 skips the second query, so selected_mode keeps the caller's value. Callers should
  // set it to something recognisable beforehand.
  if (si.uid != 0) selected_mode = b->get_sensor_device_selected_mode(sensor, si.uid, mode_count);
  return r;
}

int MeridImp::getSensorModeByI(int& sensor, int& mode, int& zero, int& width, int& height, int& fps, int& format) {
  qbrx_imp* b = merid_board();
  if (!b) return -1;
  // Zeroed first, so that a field the board does not fill reads as 0 and not as leftover memory.
  camera_mode_info_t m{};
  int fmt = 0;
  const int r = b->get_sensor_device_modes_info(sensor, mode, &m, &fmt, nullptr);
  if (r != 0) return r;
  // An output slot that is set to 0 on success. All the outputs are written after the lookup has
  // succeeded, so an error leaves them unchanged.
  zero = 0;
  width = static_cast<int>(m.width);
  height = static_cast<int>(m.height);
  fps = static_cast<int>(m.fps);
  format = fmt;
  return 0;
}

int MeridImp::setSensorModeByI(int sensor, int mode) {
  qbrx_imp* b = merid_board();
  return b ? b->select_sensor_device_mode(sensor, mode) : -1;
}

int MeridImp::getReceptionQuality() {
  // Without a modem the answer is -1, even though m_cell_status could still be read.
  if (!m_modem) return -1;
  cell_status_t c;
  {
    // The status is copied under the lock and the quality read from the copy, which keeps the lock
    // short and the record consistent.
    std::lock_guard<std::mutex> lk(m_status_mutex);
    c = m_cell_status;
  }
  return c.quality;
}

// ---- AI event set-up ----

int MeridImp::getAiSetupModelByIndex(int index, std::string& name) {
  return m_ai_event_setup ? m_ai_event_setup->getModelByIndex(index, name) : -1;
}
// Like its neighbours, this adds nothing but a null check: -1 stands for no AI event set-up
// object, and other results come from that object.
int MeridImp::getAiSetupClassByIndex(int model, int cls, ai_event_class_t& out) {
  return m_ai_event_setup ? m_ai_event_setup->getClassByIndex(model, cls, out) : -1;
}
int MeridImp::setAiSetupClassCfg(int model, int cls, int enabled, int min_confidence) {
  return m_ai_event_setup ? m_ai_event_setup->setClassConfig(model, cls, enabled, min_confidence) : -1;
}
int MeridImp::getAiSetupSelectedModel(int& index) {
  return m_ai_event_setup ? m_ai_event_setup->getSelectedModel(index) : -1;
}
int MeridImp::setAiSetupSelectedModel(int index) {
  return m_ai_event_setup ? m_ai_event_setup->setSelectedModel(index) : -1;
}

// ---- AI-encode forwarders (answer 0 whether or not the video control exists) ----

int MeridImp::set_region_ai_enc_cmd(int mux, unsigned mode) {
  if (m_video) m_video->set_region_ai_enc_cmd(mux, mode);
  return 0;
}
int MeridImp::save_stills_ai_enc_cmd(int mux, ai_encode_stills_params_t* params) {
  if (m_video) m_video->save_stills_ai_enc_cmd(mux, params);
  return 0;
}
int MeridImp::update_hailo_params(int mux) {
  if (m_video) m_video->update_hailo_params(mux);
  return 0;
}
// Makes the same call that setAIEncodeParams makes after storing, without changing the stored
// settings.
int MeridImp::set_ai_enc_params(int mux) {
  if (m_video) m_video->set_ai_enc_params(mux);
  return 0;
}
int MeridImp::update_ai_enc_class(int mux, update_class_t* cls) {
  if (m_video) m_video->update_ai_enc_class(mux, cls);
  return 0;
}
int MeridImp::set_debug_ai_enc_cmd(int mux, unsigned mode) {
  if (m_video) m_video->set_debug_ai_enc_cmd(mux, mode);
  return 0;
}

// ---- time and events mode of the short status ----

int MeridImp::getRTCTime(int& hour, int& minute, int& second, int& day, int& month, int& year) {
  // The time comes from the shared clock object, and gmtime_r splits it as UTC, so no local time
  // zone enters the result.
  const time_t now = merid_clock().wall();
  struct tm t{};
  gmtime_r(&now, &t);
  hour = t.tm_hour;
  minute = t.tm_min;
  second = t.tm_sec;
  day = t.tm_mday;
  // tm_mon runs from 0 to 11, so one is added to give 1 to 12.
  month = t.tm_mon + 1;
  // tm_year counts from 1900, so subtracting 100 gives the years since 2000: 124 becomes 24.
  year = t.tm_year - 100;
  return 0;
}

int MeridImp::getEventsMode(int& working_mode, int& wait_time) {
  return get_group<eventCfg>(m_cfg, "event", [&](eventCfg& g) {
    working_mode = g.working_mode;
    wait_time = g.wait_time;
  });
}

namespace {
// The two engines have separate accessors because their event types differ. Null means no manager
// or no such engine, and the calls below turn that into -1.
MeridEvents* pyrrin_engine(MeridManager* m) { return m ? m->m_events : nullptr; }
// Serves setEventNew and the other calls that work with event_params_new_t or events_status_t.
MeridEventsNew* kolvet_engine(MeridManager* m) { return m ? m->m_events_new : nullptr; }
}  // namespace

int MeridImp::addEvent(event_params_t* e) {
  auto* p = pyrrin_engine(m_manager);
  return p ? p->addEvent(e) : -1;
}
int MeridImp::editEvent(event_params_t* e) {
  auto* p = pyrrin_engine(m_manager);
  return p ? p->editEvent(e) : -1;
}
int MeridImp::deleteEvent(int id) {
  auto* p = pyrrin_engine(m_manager);
  return p ? p->deleteEvent(id) : -1;
}
int MeridImp::getEventsCount() {
  auto* p = pyrrin_engine(m_manager);
  return p ? p->getEventsCount() : -1;
}
int MeridImp::getEventInfo(int index, event_params_t& e) {
  auto* p = pyrrin_engine(m_manager);
  return p ? p->getEventInfo(index, e) : -1;
}
int MeridImp::getActiveEventInfo(int index, event_params_t& e) {
  auto* p = pyrrin_engine(m_manager);
  return p ? p->getActiveEventInfo(index, e) : -1;
}
int MeridImp::setEventNew(int mode, event_params_new_t* e) {
  auto* k = kolvet_engine(m_manager);
  if (!k) return -1;
  // Mode 0 adds the event; any other value edits an existing one.
  return mode == 0 ? k->addEvent(e) : k->editEvent(e);
}
int MeridImp::deleteEventNew(int id) {
  auto* k = kolvet_engine(m_manager);
  return k ? k->deleteEvent(id) : -1;
}
int MeridImp::getEventsCountNew() {
  auto* k = kolvet_engine(m_manager);
  return k ? k->getEventsCount() : -1;
}
int MeridImp::getEventInfoNew(int index, event_params_new_t& e) {
  auto* k = kolvet_engine(m_manager);
  return k ? k->getEventsInfo(index, e) : -1;
}
// The list is filled by the engine; with no engine it is left as the caller passed it and the
// answer is -1.
int MeridImp::getActiveEventStatus(std::list<events_status_t>& list) {
  auto* k = kolvet_engine(m_manager);
  return k ? k->getActiceEventsInfo(list) : -1;
}
