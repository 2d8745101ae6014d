// Merid video control: motion detection (arming, disarming, the detector's
// callbacks) and the ONVIF start.
#include <cstdio>
#include <string>

#include "media_binding.h"
#include "merid/merid_log.h"
#include "merid/merid_manager.h"
#include "merid_cfg/merid_cfg_groups.h"
#include "merid_helpers.h"
#include "merid_video/merid_video.h"
#include "merid_video_capture.h"
#include "onvif/onvif_glue.h"
#include "systemlog.h"
#include "vexaapi.h"

namespace merid_video {

namespace {
constexpr int k_vmd_analysis_width = 256;
constexpr int k_vmd_event_flags = 255;
constexpr int k_onvif_no_transport = -1;
// A start or stop mask as the pointer-sized argument the library reads.
void* mask_arg(uint32_t mask) { return reinterpret_cast<void*>(static_cast<uintptr_t>(mask)); }
}  // namespace

// Arms motion detection on a mux: detector settings, video parameters and the camera's capture
// size go into one record, which is sent before the start command. Returns 0 when the start was
// sent, 1 when there is no library handle to send it to, and another value when arming was refused
// or settings are missing.
int MeridVideo::startVMD(int mux) {
  if (!valid_mux(mux) || refuse_twin_start(mux)) return -1;
  // The store is taken from the manager again (the member is not rewritten:
  // other threads read it).
  MeridCFG* cfg = m_manager ? m_manager->m_cfg : nullptr;
  if (!cfg) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d m_cfg in null\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  vmd_params_t vp{};
  int video_src = 0;
  {
    auto guard = cfg->guard();
    auto* vmd = merid_detail::group<VMDCfg>(cfg, "vmd");
    if (!vmd) {
      systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d get vmd params from cfg failed \n\r", __FUNCTION__, __LINE__);
      return -1;
    }
    // A disabled detector counts as a refusal with -1, decided before the video parameters or the
    // library are touched.
    if (vmd->enable == 0) {
      std::fprintf(stderr, "%s.%d mux(%d) vmd is disabled\n\r", __FUNCTION__, __LINE__, mux);
      systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d mux(%d) vmd is disabled\n\r", __FUNCTION__, __LINE__, mux);
      return -1;
    }
    vp.size_sensitivity = vmd->size_sens;
    vp.motion_sensitivity = vmd->motion_sens;
    vp.frame_distance = vmd->frm_distance;
    vp.start_action_ms = vmd->start_act;
    vp.stop_action_sec = vmd->stop_act;
    vp.show_rect = vmd->show_rect;
  }
  setVideoParams(mux, 0);
  {
    // The lock was dropped for setVideoParams and is taken again here, so the stream group is
    // looked up afresh and no pointer from the first block is used.
    auto guard = cfg->guard();
    auto* st = merid_detail::group<streamCfg>(cfg, "stream" + std::to_string(mux));
    if (!st) {
      systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d get stream params from cfg failed \n\r", __FUNCTION__, __LINE__);
      return ERR_CFG_ERROR;
    }
    video_src = st->video_src;
  }
  cam_info_t cam;
  // A camera entry can exist without a device, which devid -1 marks. Both cases end here because
  // the detector needs the size of a real capture mode.
  if (getCameraInfo(video_src, cam) != 0 || cam.devid == -1) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d Error mux(%d) devid(%d)\n\r", __FUNCTION__, __LINE__, mux, cam.devid);
    return -1;
  }
  // The detector gets the size of the camera's selected capture mode, not the scaled output size
  // of the stream.
  const capture_mode mode = selected_mode(cam);
  vp.width = mode.width;
  vp.height = mode.height;
  vp.analysis_width = k_vmd_analysis_width;
  vp.event_flags = k_vmd_event_flags;
  vp.trigger_cb = &MeridVideo::vmd_trigger_callback;
  vp.permission_cb = &MeridVideo::vmd_alow_callback;
  // Both callbacks receive this object as their context, so it has to outlive the armed detector.
  vp.cb_ctx = this;
  vp.mux = mux;
  const vexaapi_t* api = g_board_media.api;
  const int id = m_mux[mux].load();
  if (!api || id == 0) return 1;  // armed in the settings, nothing sent
  // The record goes first, so the detector already has its thresholds and callbacks when the start
  // command arrives.
  api->Set(id, VEXA_REC_VMD, &vp);
  api->Control(id, LIVE_CTRL_START, mask_arg(LIVE_VMD));
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d VMD mode activated. Waiting for motion events mux(%d)\n\r", __FUNCTION__,
                  __LINE__, mux);
  if (m_log) m_log->write(merid_log::INFO, "VMD mode activated. Waiting for motion events mux(%d)", mux + 1);
  return 0;
}

// Disarms the detector of a mux. A mux without a library handle has nothing to stop and counts as
// success, while an invalid index gives -1. Only LIVE_VMD is named in the mask, so a stream on the
// same mux is not asked to stop.
int MeridVideo::stopVMD(int mux) {
  if (!valid_mux(mux)) return -1;
  const vexaapi_t* api = g_board_media.api;
  const int id = m_mux[mux].load();
  if (!api || id == 0) return 0;
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d VMD mode stopped mux(%d)\n\r", __FUNCTION__, __LINE__, mux);
  if (m_log) m_log->write(merid_log::INFO, "VMD mode stopped mux(%d)", mux + 1);
  api->Control(id, LIVE_CTRL_STOP, mask_arg(LIVE_VMD));
  return 0;
}

// Carries a motion event from the media library to the event engine of the manager and returns the
// engine's answer. A null context, an index outside 0 to MUXES - 1 or an absent engine gives -1.
int MeridVideo::vmd_trigger_callback(void* context, int mux, int event) {
  auto* self = static_cast<MeridVideo*>(context);
  if (!self || mux < 0 || mux >= MUXES) return -1;
  std::fprintf(stderr, "%s.%d get motion event(%d) , mux(%d) \n\r", __FUNCTION__, __LINE__, event, mux);
  MeridEvents* engine = self->m_manager ? self->m_manager->m_events : nullptr;
  return engine ? engine->vmd_trigger_callback(mux, event) : -1;
}

// Answers the detector's permission question with 1 for any mux in range. The event number is only
// printed and has no part in the answer.
int MeridVideo::vmd_alow_callback(void* context, int mux, int event) {
  if (!context || mux < 0 || mux >= MUXES) return -1;
  std::fprintf(stderr, "%s.%d get motion event(%d) , mux(%d) \n\r", __FUNCTION__, __LINE__, event, mux);
  return 1;
}

// Schedules the ONVIF start. Returns 0 both when the service is disabled and when the start was
// scheduled, and -1 when the settings group is missing.
int MeridVideo::init_onvif() {
  {
    auto guard = m_cfg ? m_cfg->guard() : std::unique_lock<std::recursive_mutex>();
    auto* onvif = merid_detail::group<onvifCfg>(m_cfg, "onvif");
    if (!onvif) {
      std::printf("%s.%d get onvif params from cfg failed \n\r", __FUNCTION__, __LINE__);
      systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d get onvif params from cfg failed \n\r", __FUNCTION__, __LINE__);
      return -1;
    }
    if (onvif->enable == 0) {
      std::printf("%s.%d DISABLED\n\r", __FUNCTION__, __LINE__);
      return 0;
    }
  }
  // The work runs after onvif_delay_ms, outside the settings lock, which was released at the end
  // of the block above. The task holds this pointer, so the object must still exist when the delay
  // is over.
  start_delayed(onvif_delay_ms.load(), [this] {
    onvif_initialize();
    onvif_update();
    ++m_onvif_updates;
  });
  return 0;
}

// Collects the RTSP, audio, stream and video settings into one record and hands it to the ONVIF
// side. The guard is held to the end because the group pointers are used throughout.
int MeridVideo::onvif_initialize() {
  std::printf("%s.%d \n\r", __FUNCTION__, __LINE__);
  auto guard = m_cfg ? m_cfg->guard() : std::unique_lock<std::recursive_mutex>();
  auto* rtsp = merid_detail::group<rtspParamsCfg>(m_cfg, "rtsp");
  auto* onvif = merid_detail::group<onvifCfg>(m_cfg, "onvif");
  if (!rtsp || !onvif) {
    std::printf("%s.%d get stream params from cfg failed \n\r", __FUNCTION__, __LINE__);
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d get stream params from cfg failed\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  auto* audio = merid_detail::group<audioSetupCfg>(m_cfg, "audioSetup");
  if (!audio) {
    std::printf("%s.%d get audio params from cfg failed \n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  onvif_config_t cfg{};
  cfg.need_auth = rtsp->auth;
  // snprintf cuts a value that is too long for the field and still ends it with a zero byte.
  std::snprintf(cfg.user, sizeof cfg.user, "%s", rtsp->user.c_str());
  std::snprintf(cfg.password, sizeof cfg.password, "%s", rtsp->pass.c_str());
  cfg.rtsp_mode = rtsp->mode;
  cfg.rtsp_port = rtsp->port;
  cfg.enable = onvif->enable;
  cfg.tx_protocol_type = k_onvif_no_transport;
  for (int mux = 0; mux < MUXES; ++mux) {
    auto* st = merid_detail::group<streamCfg>(m_cfg, "stream" + std::to_string(mux));
    auto* vc = merid_detail::group<videoCfg>(m_cfg, "video" + std::to_string(mux));
    // A single mux without its stream or video group ends the call before set_onvif_params, so a
    // partly filled record is never handed over.
    if (!st || !vc) {
      systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d ERROR no Stream Config , No Video Config \n\r", __FUNCTION__,
                      __LINE__);
      return -1;
    }
    onvif_channel_t& ch = cfg.channels[mux];
    ch.camera = st->video_src;
    // Only the RTSP setting is translated; the other output protocols are reported as 0.
    ch.protocol = st->protocol == ONVIF_RTSP_PROTOCOL ? ONVIF_PROTOCOL_RTSP : 0;
    ch.bitrate_limit = vc->bitrate;
    ch.audio_entry = st->audio;
    // The audio format is entered for the first channel only. The other channels keep the initial
    // values of the record, although their audio_entry is filled in.
    if (mux == 0) {
      ch.audio_codec = audio->codec_format;
      ch.audio_rate = audio->sample_rate;
    }
  }
  set_onvif_params(cfg);
  return 0;
}

}  // namespace merid_video
