// Merid video control: AI streams (detection on the AI accelerator), the
// AI-encode set-up of a protocol-3 stream and the AI-encode commands that the
// web back end forwards to a mux (Controls 145 to 150).
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "ai_encode_cfg.h"
#include "cfg_records.h"
#include "cfg_side_records.h"
#include "media_binding.h"
#include "merid/merid_imp.h"
#include "merid/merid_log.h"
#include "merid/merid_manager.h"
#include "merid_cfg/merid_cfg_groups.h"
#include "merid_helpers.h"
#include "merid_video/merid_video.h"
#include "merid_video_capture.h"
#include "qbxr_cfg.h"
#include "systemlog.h"
#include "unit_paths.h"
#include "vexa_codes.h"
#include "vexa_control.h"
#include "vexaapi.h"

namespace merid_video {

namespace {

constexpr int32_t k_ai_event_enable = 1;  // the AI stream's word after the draw type
constexpr int k_hailo_values = 17;        // values of the Control 150 record

// Settings hold these fractions as whole tenths: 7 becomes 0.7.
float tenths(int v) { return static_cast<float>(v) / 10.0f; }

// The path is looked up below the root prefix. An empty one counts as missing at once, since the
// prefix alone could name something that exists.
bool unit_file_exists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(unit_path(path).c_str(), &st) == 0;
}

template <size_t N>
void copy_text(char (&dst)[N], const std::string& src) {
  // N is taken from the destination array, so the bound follows the field's size by itself. Longer
  // text is cut and still ends with a null character.
  std::snprintf(dst, N, "%s", src.c_str());
}

// For commands whose argument is a plain number: the value itself travels in the pointer, which is
// not an address and must not be dereferenced.
void* arg(uint32_t value) { return reinterpret_cast<void*>(static_cast<uintptr_t>(value)); }

// The muxes' records lie in consecutive slots. The mux is not checked here, so callers must pass
// one in range.
ai_mux_params* mux_ai(int mux) {
  return ex_qbrx_cfg ? ex_qbrx_cfg->at<ai_mux_params>(SLOT_ai_mux_params + mux) : nullptr;
}

// The first 14 values of record 34 and of Control 145, from "ai_encode".
void fill_ai_encode(const AIEncodeCfg& g, ai_encode_stream_params_t& ae) {
  // The remaining fields, such as the output path, are not touched, so callers start from a zeroed
  // record. They also hold the configuration guard while `g` is read.
  ae.bg_quality = g.bg_quality;
  ae.bg_mode = g.bg_mode;
  ae.fg_quality = g.fg_quality;
  ae.fg_frame_rate = g.fg_frame_rate;
  ae.bg_frame_rate = g.bg_frame_rate;
  ae.fg_bitrate = g.fg_bitrate;
  ae.bg_bitrate = g.bg_bitrate;
  ae.track_fps = g.track_fps;
  ae.send_bg_duration_seconds = g.send_bg_duration_seconds;
  ae.send_bg_each_minute = g.send_bg_each_minute;
  ae.record_to_disk = g.record_to_disk;
  ae.enable_jitter_buffer = g.enable_jitter_buffer;
  ae.jitter_buffer_bitrate = g.jitter_buffer_bitrate;
  ae.jitter_buffer_delay = g.jitter_buffer_delay;
}

}  // namespace

// Resets the record and fills it from two sources: the model list, which decides whether detection
// is on, and the mux's own AI settings. It only fills; sending the record is left to the caller.
void MeridVideo::fill_ai_record(int mux, int model_index, bool ai_encode, hailo_ai_param_t& ai) {
  ai = hailo_ai_param_t{};
  ai.mux = mux;
  const model_ai_config* models = ex_qbrx_cfg ? ex_qbrx_cfg->at<model_ai_config>(SLOT_model_ai_config) : nullptr;
  const model_ai_t* model = nullptr;
  // An index outside the list, including the -1 that setAiStreamParams passes when no model is
  // selected, leaves the model null.
  if (models && model_index >= 0 && model_index < static_cast<int>(models->ai_models.size()))
    model = &models->ai_models[static_cast<size_t>(model_index)];
  if (model && !unit_file_exists(model->model_file_path)) model = nullptr;
  const ai_mux_params* a = mux_ai(mux);
  // Without a model, or with its file missing, the record is still filled but carries enable 0, an
  // empty path and no classes.
  ai.enable = model ? 1 : 0;
  if (a) {
    ai.Detect_info_flag = a->Detect_info_flag;
    // Message, drawing, stabilizer and tracker settings go only into the AI-encode form. For an AI
    // stream they stay 0 from the reset above, and ai_event_enable is set instead.
    if (ai_encode) {
      ai.send_msg = a->send_msg;
      ai.msg_type = a->msg_type;
      ai.draw_type = a->draw_type;
      ai.stabilizer_enable = a->stabilizer_enable;
      ai.stabilizer_frames_until_givesup = a->stabilizer_frames_until_givesup;
      ai.stabilizer_matching_accurary = tenths(a->stabilizer_matching_accurary);
      ai.stabilizer_prev_weight = tenths(a->stabilizer_prev_weight);
      ai.tracker_enable = a->tracker_enable;
      ai.track_frames_until_give_up = a->track_frames_until_give_up;
      ai.track_low_detection_conf = tenths(a->track_low_detection_conf);
      ai.track_strong_detection_limit = tenths(a->track_strong_detection_limit);
      ai.track_matching_accuracy = tenths(a->track_matching_accuracy);
    }
  }
  if (!ai_encode) ai.ai_event_enable = k_ai_event_enable;
  if (model) {
    ai.class_number = model->class_number;
    ai.ai_class_mask1 = static_cast<uint64_t>(model->ai_class_mask1);
    ai.ai_class_mask2 = static_cast<uint64_t>(model->ai_class_mask2);
    copy_text(ai.model_path, unit_path(model->model_file_path));  // as the library opens it
  }
}

// Sends the AI-encode record first, then the class list of the chosen model, and finally fills
// `ai` for the caller to send. The channel id and the media library are used unchecked, so the
// caller must have verified both.
int MeridVideo::ai_encode_setup(int mux, int id, hailo_ai_param_t& ai) {
  ai_encode_stream_params_t ae{};
  int model_index = 0;
  {
    // The group is read under the guard and everything needed is copied out, so the lock is not
    // held during the library calls further down.
    auto guard = m_cfg ? m_cfg->guard() : std::unique_lock<std::recursive_mutex>();
    auto* g = merid_detail::group<AIEncodeCfg>(m_cfg, "ai_encode");
    if (!g) {
      systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d get ai_encode params from cfg failed\n\r", __FUNCTION__, __LINE__);
      return -1;
    }
    fill_ai_encode(*g, ae);
    model_index = g->model_index;
  }
  // The output file: "<device>/D<UTC time>_mux<N>.ai", as the library opens
  // it (through the root prefix); the device part is empty without a medium.
  char device[8] = {};
  if (!m_manager || m_manager->getDeviceName(device) != 0) device[0] = '\0';
  const time_t now = name_clock ? name_clock() : std::time(nullptr);
  struct tm t {};
  gmtime_r(&now, &t);
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "D%04d_%02d_%02dT%02d_%02d_%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec);
  // The mux is counted from 1 in the name: mux 0 at 07:08:09 UTC on 5 March 2024 gives
  // "<device>/D2024_03_05T07_08_09_mux1.ai". Without a medium the name begins with the slash.
  const std::string name = std::string(device) + "/" + stamp + "_mux" + std::to_string(mux + 1) + ".ai";
  copy_text(ae.text, unit_path(name));
  g_board_media.api->Set(id, VEXA_REC_AI_ENCODE, &ae);
  set_classes_list(id, model_index);
  fill_ai_record(mux, model_index, true, ai);
  return 0;
}

// ---------------------------------------------------------------------------
// AI stream

int MeridVideo::startAiStreaming(int mux, int& error) {
  // Preset for exits that name no cause of their own: a mux that is already streaming returns -1
  // with ERR_UNKNOWN.
  error = ERR_UNKNOWN;
  std::printf("%s.%d \n\r", __FUNCTION__, __LINE__);
  // The comma form used here and below stores the error and then returns -1. A low-resolution
  // twin, mux 4 to 7 on Pyrrin, may not be started by itself.
  if (!valid_mux(mux) || refuse_twin_start(mux)) return error = ERR_SET_PARAMS_FAILED, -1;
  const vexaapi_t* api = g_board_media.api;
  const int id = m_mux[mux].load();
  if (!api || id == 0) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d : mux(%d) init live failed \n\r", __FUNCTION__, __LINE__, mux);
    return error = ERR_INIT_FAILED, -1;
  }
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d Enter start streaming mux(%d)\n\r", __FUNCTION__, __LINE__, mux);
  // Checked before any record is written, so a running stream keeps the parameters it was started
  // with.
  if (getActiveMuxAction(mux) & ACT_STREAMING) {
    if (m_log) m_log->write(merid_log::ERROR, "mux%d is already streaming", mux + 1);
    return -1;
  }
  {
    // Only tests that the group exists, so a missing configuration is reported before the channel
    // is touched. The guard is released again because the steps below take it themselves.
    auto guard = m_cfg ? m_cfg->guard() : std::unique_lock<std::recursive_mutex>();
    if (!merid_detail::group<streamCfg>(m_cfg, "stream" + std::to_string(mux))) {
      systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d get stream params from cfg failed\n\r", __FUNCTION__, __LINE__);
      return error = ERR_CFG_ERROR, -1;
    }
  }
  // Both parameter steps must succeed before the start command. Their result is passed on as the
  // error unchanged, so it can also be a return value of the library and not one of the ERR_
  // values.
  int r = setAiVideoParams(mux);
  if (r != 0) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d set video params failed. mux(%d)\n\r", __FUNCTION__, __LINE__, mux);
    return error = r, -1;
  }
  r = setAiStreamParams(mux);
  if (r != 0) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d Error: setStreamParams failed \n\r", __FUNCTION__, __LINE__);
    return error = r, -1;
  }
  // Source, encoder and stream are started together by one command. LIVE_RECORD is not among the
  // bits, so this start does not ask for a recording.
  const uint32_t mask = LIVE_VIDEO_SOURCE | LIVE_ENCODER | LIVE_STREAM;
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d : mux(%d) start streaming\n\r", __FUNCTION__, __LINE__, mux);
  if (api->Control(id, LIVE_CTRL_START, arg(mask)) != 0) {
    std::printf("%s.%d Error Streaming Failure\n\r", __FUNCTION__, __LINE__);
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d Streaming mux(%d) Failed\n\r", __FUNCTION__, __LINE__, mux);
    if (m_log) m_log->write(merid_log::ERROR, "Streaming mux(%d) Failed", mux + 1);
    systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d End start streaming mux(%d)\n\r", __FUNCTION__, __LINE__, mux);
    return error = ERR_START_FAILED, -1;
  }
  std::printf("%s.%d start stream\n\r", __FUNCTION__, __LINE__);
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d INFO: Start stream mux(%d) bitsflags(0x%x)\n\r", __FUNCTION__, __LINE__,
                  mux, mask);
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d End start streaming mux(%d)\n\r", __FUNCTION__, __LINE__, mux);
  error = ERR_OK;
  return 0;
}

// Writes two records: the capture settings from configuration and camera, then the capture device.
// The device is either a network address or a local camera, and the result of setting it is what
// the caller gets.
int MeridVideo::setAiVideoParams(int mux) {
  if (!valid_mux(mux)) return -1;
  const vexaapi_t* api = g_board_media.api;
  const int id = m_mux[mux].load();
  if (!api || id == 0) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d error handle not initialize \n\r", "setAiVideoParams", __LINE__);
    return ERR_INIT_FAILED;
  }
  capture_settings cs;
  const int read = read_capture_settings(m_cfg, mux, "setAiVideoParams", cs);
  if (read != 0) return read;
  cam_info_t cam;
  // The camera information comes from the board and is needed even for a network camera, because
  // the capture record below is built from it.
  if (getCameraInfo(cs.video_src, cam) != 0) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d ERROR: Get_camera_info failed\n\r", "setAiVideoParams", __LINE__);
    return ERR_SET_PARAMS_FAILED;
  }
  const video_capture_params_t cap = capture_record(cam, selected_mode(cam), cs);
  api->Set(id, VEXA_REC_VIDEO_CAPTURE, &cap);

  capture_device_params_t dev{};
  // A network source with an empty address does not enter this branch; it goes on to the devid
  // check like a local camera.
  if (cs.video_src == NET_CAMERA_SOURCE && !cs.url.empty()) {
    if (!cs.have_convert) {
      systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d get convert params from cfg failed \n\r", "setAiVideoParams",
                      __LINE__);
      return ERR_CFG_ERROR;
    }
    std::snprintf(dev.url, sizeof dev.url, "%s", cs.url.c_str());
    dev.is_net_camera = 1;
    dev.source = cs.convert;
    const int r = api->Set(id, VEXA_REC_CAPTURE_DEVICE, &dev);
    // On Pyrrin the low-resolution twin is pointed at the same address, so mux 1 also sets mux 5.
    // A twin that is not open is skipped, and its result does not affect the one returned.
    // Elsewhere twin() gives -1.
    const int tw = twin(mux);
    const int twin_id = tw >= 0 ? m_mux[tw].load() : 0;
    if (twin_id) api->Set(twin_id, VEXA_REC_CAPTURE_DEVICE, &dev);
    return r;
  }
  // Tested only after the network branch has returned, so a network camera is not refused for
  // having no local device.
  if (cam.devid == -1) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d Error mux(%d) devid(%d)\n\r", "setAiVideoParams", __LINE__, mux,
                    cam.devid);
    return ERR_SET_PARAMS_FAILED;
  }
  // The device record is still all zero here, so is_net_camera is 0 and the address is empty: the
  // channel is given a device that is not a network camera.
  return api->Set(id, VEXA_REC_CAPTURE_DEVICE, &dev);
}

// Needs both the stream and the video group to exist but takes no values from them. The AI record
// is made from the selected model and the mux's AI settings.
int MeridVideo::setAiStreamParams(int mux) {
  {
    auto guard = m_cfg ? m_cfg->guard() : std::unique_lock<std::recursive_mutex>();
    if (!merid_detail::group<streamCfg>(m_cfg, "stream" + std::to_string(mux))) {
      systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d failed to find stream config group\n\r", __FUNCTION__, __LINE__);
      return ERR_CFG_ERROR;
    }
    if (!merid_detail::group<videoCfg>(m_cfg, "video" + std::to_string(mux))) {
      systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d get video params from cfg failed \n\r", __FUNCTION__, __LINE__);
      return ERR_CFG_ERROR;
    }
  }
  const vexaapi_t* api = g_board_media.api;
  // An invalid mux gets id 0 and so takes the same path as a channel that is not open, without
  // indexing m_mux out of range.
  const int id = valid_mux(mux) ? m_mux[mux].load() : 0;
  if (!api || id == 0) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d error handle not initialize \n\r", __FUNCTION__, __LINE__);
    return ERR_INIT_FAILED;
  }
  if (mux < 0) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d Error: Invalid mux(%d) \n\r", __FUNCTION__, __LINE__, mux);
    return ERR_SET_PARAMS_FAILED;
  }
  int model_index = -1;
  AiEventSetup* setup = (m_manager && m_manager->m_imp) ? m_manager->m_imp->m_ai_event_setup : nullptr;
  // A failed read may have changed model_index, so it is set back to -1. The record is then sent
  // with detection disabled, and the stream can still start without a model.
  if (!setup || setup->readSelectedModelFromFile(model_index) != 0) model_index = -1;
  hailo_ai_param_t ai{};
  fill_ai_record(mux, model_index, false, ai);
  return api->Set(id, VEXA_REC_HAILO_AI, &ai);
}

// ---------------------------------------------------------------------------
// AI-encode commands

int MeridVideo::ai_enc_params(int mux) {
  ai_encode_stream_params_t ae{};
  {
    auto guard = m_cfg ? m_cfg->guard() : std::unique_lock<std::recursive_mutex>();
    auto* g = merid_detail::group<AIEncodeCfg>(m_cfg, "ai_encode");
    if (!g) {
      systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d get ai_encode params from cfg failed\n\r", __FUNCTION__, __LINE__);
      return -1;
    }
    fill_ai_encode(*g, ae);
  }
  const vexaapi_t* api = g_board_media.api;
  const int id = valid_mux(mux) ? m_mux[mux].load() : 0;
  // Runs after the guard's block has ended, so a slow library call does not hold up other users of
  // the configuration.
  if (api && id != 0) api->Control(id, LIVE_CTRL_AI_ENC_UPDATE, &ae);
  return 0;
}

void MeridVideo::update_ai_enc_class(int mux, update_class_t* update) {
  const vexaapi_t* api = g_board_media.api;
  const int id = valid_mux(mux) ? m_mux[mux].load() : 0;
  // The caller's record is passed on directly, without a copy, so it must stay valid during the
  // call.
  if (api && id != 0 && update) api->Control(id, LIVE_CTRL_AI_CLASS_UPDATE, update);
}

void MeridVideo::save_stills_ai_enc_cmd(int mux, ai_encode_stills_params_t* params) {
  if (!params) return;
  // The command is built in a zeroed local record, which leaves the caller's one unchanged. The
  // requested mode goes into both mode fields.
  ai_encode_stills_params_t c{};
  c.stills_mode = params->stills_mode;
  c.mode2 = params->stills_mode;
  // The precision limits how much of the source is read as well as written, so a path that fills
  // its field without a terminator is not read beyond sizeof c.path - 1 characters.
  std::snprintf(c.path, sizeof c.path, "%.*s", static_cast<int>(sizeof c.path - 1), params->path);
  std::printf("%s.%d ai_enc_stills.stills_location (%s) \n\r", __FUNCTION__, __LINE__, c.path);
  const vexaapi_t* api = g_board_media.api;
  const int id = valid_mux(mux) ? m_mux[mux].load() : 0;
  if (!api || id == 0) return;
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d mux(%d) \n\r", __FUNCTION__, __LINE__, mux);
  api->Control(id, LIVE_CTRL_AI_STILLS, &c);
}

void MeridVideo::set_region_ai_enc_cmd(int mux, unsigned mode) {
  const vexaapi_t* api = g_board_media.api;
  const int id = valid_mux(mux) ? m_mux[mux].load() : 0;
  if (!api || id == 0) return;
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d mux(%d) mode(%d)\n\r", __FUNCTION__, __LINE__, mux, mode);
  // The mode itself is the argument, carried in the pointer, so no record has to outlive the call.
  api->Control(id, LIVE_CTRL_AI_REGION_POLYGON, arg(mode));
}

void MeridVideo::set_debug_ai_enc_cmd(int mux, unsigned value) {
  const vexaapi_t* api = g_board_media.api;
  const int id = valid_mux(mux) ? m_mux[mux].load() : 0;
  if (!api || id == 0) return;
  api->Control(id, LIVE_CTRL_AI_DEBUG, arg(value));
}

void MeridVideo::update_hailo_params(int mux) {
  const vexaapi_t* api = g_board_media.api;
  const int id = valid_mux(mux) ? m_mux[mux].load() : 0;
  // Unlike mux_ai itself this checks the mux first, since an out-of-range one would select a slot
  // that belongs to another record.
  const ai_mux_params* a = valid_mux(mux) ? mux_ai(mux) : nullptr;
  if (!api || id == 0 || !a) return;
  // The detector update: values as stored (floats not divided), the draw
  // type in the last word; the record's first word is 0.
  updateHailoParams_t p{};
  // Each value is written through its integer or its float member, and the choice must match what
  // the detector expects at that index. A stored 7 is sent here as 7.0, while fill_ai_record would
  // send 0.7.
  auto i = [&](int k, int v) { p.values[k].i = v; };
  auto f = [&](int k, int v) { p.values[k].f = static_cast<float>(v); };
  i(0, a->stabilizer_enable);
  i(1, a->stabilizer_frames_until_givesup);
  f(2, a->stabilizer_matching_accurary);
  f(3, a->stabilizer_prev_weight);
  i(4, a->tracker_enable);
  i(5, 0);
  i(6, a->track_frames_until_give_up);
  f(7, a->track_low_detection_conf);
  f(8, a->track_strong_detection_limit);
  f(9, a->track_matching_accuracy);
  // The draw type goes to index 16, the last of the 17 values. Indexes 10 to 15 are not set and
  // keep the zero from the initialization.
  i(k_hailo_values - 1, a->draw_type);
  api->Control(id, LIVE_CTRL_AI_PARAMS, &p);
}

}  // namespace merid_video
