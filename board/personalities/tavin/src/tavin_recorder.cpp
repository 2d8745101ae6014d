// The recorder: live channels per mux, their parameter records, the
// recording start and stop with its monitor, streaming and the display.
#include "tavin/tavin_recorder.h"

#include <sys/stat.h>

#include <cassert>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "board_storage.h"
#include "cfg_records.h"
#include "media_binding.h"
#include "net_utils.h"
#include "oslite.h"
#include "os_thread.h"
#include "qbrx_imp.h"
#include "qbxr_cfg.h"
#include "socket_layer.h"
#include "systemlog.h"
#include "tavin/tavin_operations.h"
#include "tavin/tavin_reply.h"
#include "tavin/tavin_server.h"
#include "unit_paths.h"
#include "vexa_codes.h"
#include "vexaapi.h"

namespace tavin {

namespace {

constexpr int kStartPauseMs = 30;
constexpr int kMonitorTurnMs = 1000;
constexpr int kMonitorGiveUpMs = 10000;
constexpr int kPlaybackPort = 1234;
constexpr int kVirtualWidth = 720, kVirtualHeight = 576, kVirtualFps = 30;
constexpr int kCaptureBuffers = 8;
constexpr int kPlaybackRate = 8;
constexpr int kStreamTsUdp = 1;

std::atomic<uint32_t> g_m_mux[VEXA_MAX_STREAMS];
std::atomic<int> g_display_active{0};
std::mutex g_open_mu;

const vexaapi_t* api() { return g_board_media.api; }

template <class T>
T* rec(int slot) {
  return ex_qbrx_cfg ? ex_qbrx_cfg->at<T>(slot) : nullptr;
}

// A real path of the medium in a record field; false (nothing written) when
// it does not fit: a cut path would name another file.
bool put_path(char* field, size_t size, const std::string& unit) {
  const std::string real = unit_path(unit);
  if (real.size() >= size) return false;
  std::memcpy(field, real.c_str(), real.size() + 1);
  return true;
}

void* mask_arg(uint32_t mask) { return reinterpret_cast<void*>(static_cast<uintptr_t>(mask)); }

}  // namespace

uint32_t live_stream(int mux) { return mux >= 0 && mux < VEXA_MAX_STREAMS ? g_m_mux[mux].load() : 0; }

uint32_t open_live(int mux) {
  if (!api() || mux < 0 || mux >= kLiveMuxes) return 0;
  std::lock_guard<std::mutex> g(g_open_mu);
  if (g_m_mux[mux].load() == 0) {
    stream_open_params_t p{VEXA_STREAM_LIVE, mux};
    int id = 0;
    if (api()->StreamOpen(&p, &id) != 0 || id == 0) return 0;
    g_m_mux[mux] = (uint32_t)id;
  }
  return g_m_mux[mux].load();
}

bool display_active() { return g_display_active.load() != 0; }

void close_live_streams() {
  std::lock_guard<std::mutex> g(g_open_mu);
  for (int mux = 0; mux < kLiveMuxes; ++mux) {
    const uint32_t id = g_m_mux[mux].exchange(0);
    if (id == 0 || !api()) continue;
    api()->Control((int)id, LIVE_CTRL_STOP, mask_arg(0xFFFFFFFFu));
    api()->StreamClose((int)id);
  }
  g_display_active.store(0);
}

int create_file_name(char* buf, size_t size) {
  const time_t now = std::time(nullptr);
  struct tm t;
  if (!gmtime_r(&now, &t)) {
    systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d Error: can't create record name\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  std::snprintf(buf, size, "D%04d_%02d_%02dT%02d_%02d_%02d.ts", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                t.tm_min, t.tm_sec);
  return 0;
}

void replace_extension(std::string& name, const char* ext) {
  const size_t dot = name.find('.');
  if (dot == std::string::npos) return;
  const std::string e = ext ? ext : "";
  if (e.empty()) {
    name.erase(dot);
    return;
  }
  const size_t edot = e.find('.');
  name = name.substr(0, dot + 1) + (edot == std::string::npos ? e : e.substr(edot + 1));
}

int set_video_params(int mux) {
  const uint32_t id = open_live(mux);
  if (id == 0) {
    std::fprintf(stderr, "%s.%d: ERROR mux(%d) Open Live Fail \n\r", __FUNCTION__, __LINE__, mux);
    systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d ERROR: mux(%d) Open Live Fail \n\r", __FUNCTION__, __LINE__, mux);
    return -1;
  }
  auto* sc = rec<streaming_channel>(SLOT_streaming_channel + mux);
  const int camera = sc ? sc->video_uuid : -1;
  cam_info_t cam;
  qbrx_imp* imp = tavin_board();
  if (!imp || camera < 0 || imp->get_cam_info(camera, &cam) < 0) {
    systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d Error get_camera_info, mux(%d) uuid(%d)\n\r", __FUNCTION__,
                    __LINE__, mux, camera);
    return -1;
  }
  if (camera == QBRX_CAM_NET_STREAM) {
    capture_device_params_t cd{};
    cd.is_net_camera = 1;
    if (auto* ns = rec<net_streaming>(SLOT_net_streaming + mux)) {
      cd.source = ns->convert;
      std::snprintf(cd.url, sizeof cd.url, "%s", ns->url.c_str());
    }
    api()->Set((int)id, VEXA_REC_CAPTURE_DEVICE, &cd);
  }
  auto* lose = rec<camera_lose>(SLOT_camera_lose + mux);
  const bool keep_frame = lose && lose->action == 2;
  virtual_frame_setup_t vf{};
  vf.width = cam.present ? cam.width2 : kVirtualWidth;
  vf.height = cam.present ? cam.height2 : kVirtualHeight;
  vf.fps = kVirtualFps;
  vf.fourcc = VEXA_PIXFMT_UYVY;
  vf.bg_word = keep_frame ? 0u : 0xFFFFFFFFu;
  vf.fg_word = keep_frame ? 0xFFFFFFFFu : 0u;
  vf.on = 1;
  std::snprintf(vf.text, sizeof vf.text, "%s", "No Input Video");
  api()->Control((int)id, LIVE_CTRL_SET_VIRTUAL_FRAME, &vf);
  systemlog_print(SYSTEMLOG_QUAD_DVR_DEBUG, "%s.%d *************** 'get capture info'  ret(%d) mux(%d) w(%d),h(%d)\n\r",
                  __FUNCTION__, __LINE__, 0, mux, vf.width, vf.height);
  int32_t vmode = cam.mode;
  uint32_t format = (uint32_t)cam.fixed;
  int32_t cap_w = cam.width, cap_h = cam.height, frame_w = cam.width2, frame_h = cam.height2;
  int32_t fps = cam.fps_or_format;
  if (cam.present) {
    api()->Control((int)id, LIVE_CTRL_USE_VIRTUAL_FRAME, mask_arg(0));
  } else {
    systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d  'get capture info' failed.  ret(%d) mux(%d) vid_ch(%d) \n\r",
                    __FUNCTION__, __LINE__, -1, mux, camera);
    api()->Control((int)id, LIVE_CTRL_USE_VIRTUAL_FRAME, mask_arg(1));
    cap_w = frame_w = vf.width;
    cap_h = frame_h = vf.height;
    fps = vf.fps;
    format = vf.fourcc;
    vmode = 0;
    systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "%s.%d camera is unlock, mux(%d), devid(%d) format(%d) w(%d) h(%d) \n\r",
                    __FUNCTION__, __LINE__, mux, cam.devid, (int)format, cap_w, cap_h);
  }
  video_capture_params_t vc{};
  vc.cam_word = vmode;
  vc.source_kind = cam.kind;
  vc.fourcc = format;
  vc.width = cap_w;
  vc.height = cap_h;
  vc.fps = fps;
  vc.interval_ms = 0;
  vc.deinterlace = 0;
  vc.buf_count = kCaptureBuffers;
  vc.devid = cam.devid;
  vc.mch_id = cam.channel;
  systemlog_print(SYSTEMLOG_QUAD_DVR_DEBUG,
                  "%s.%d  mux(%d) cap w(%d),h(%d) frame w(%d) h(%d) devid(%d),mch(%d),vmode(%d) \n\r", __FUNCTION__,
                  __LINE__, mux, cap_w, cap_h, frame_w, frame_h, cam.devid, cam.channel, vmode);
  api()->Set((int)id, VEXA_REC_VIDEO_CAPTURE, &vc);
  video_encoder_params_t ve{};
  // The channel's configured codec (the encoder record's word 0: 1 H.264, 4 H.265).
  auto* vec = rec<video_extended_codec>(SLOT_video_extended_codec + mux);
  ve.codec = vec ? vec->codec : VEXA_VCODEC_H265;
  ve.width = frame_w;
  ve.height = frame_h;
  ve.frame_rate = fps;
  if (auto* q = rec<video_encoding_quality>(SLOT_video_encoding_quality + mux)) {
    ve.bitrate = q->bitrate;
    ve.gop = q->gop;
    ve.intra_qp = q->RcIntraQp;
    ve.qp_min = q->PBQpMin;
    ve.qp_max = q->PBQpMax;
    ve.intra_refresh = q->IfreshCyclic;
    ve.frame_qp = q->qFrame;
    ve.force_i_on_gop = q->ForceIOnGop;
    ve.cpb_size = q->hrdCpbSize;
  }
  ve.word92 = 0;
  ve.word96 = (int32_t)format;
  api()->Set((int)id, VEXA_REC_VIDEO_ENCODER, &ve);
  auto* qs = rec<quad_setup>(SLOT_quad_setup);
  if (!g_display_active.load() && qs && qs->camera_src == mux) set_display(mux, frame_w, frame_h);
  return 0;
}

int set_audio_params(int mux) {
  const uint32_t id = open_live(mux);
  if (id == 0) {
    systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d : mux(%d) Open Live Fail \n\r", __FUNCTION__, __LINE__, mux);
    return -1;
  }
  auto* sc = rec<streaming_channel>(SLOT_streaming_channel + mux);
  auto* as = sc && sc->audio_src >= 0 ? rec<audio_source>(SLOT_audio_source + sc->audio_src) : nullptr;
  if (!as) return -1;
  const int rate = as->sample_rate == 0 ? 8000 : as->sample_rate == 2 ? 48000 : 44100;
  audio_capture_params_t ac{};
  ac.sample_rate = rate;
  ac.channels = as->channels;
  ac.bits = as->bits_per_sample;
  std::snprintf(ac.device, sizeof ac.device, "hw:%d,0", mux);
  api()->Set((int)id, VEXA_REC_AUDIO_CAPTURE, &ac);
  audio_encoder_params_t ae{};
  ae.channels = as->channels;
  ae.bitrate = as->bitrate;
  ae.sample_rate = rate;
  ae.bits = as->bits_per_sample;
  ae.codec = as->codec == 5 ? 7 : as->codec;
  api()->Set((int)id, VEXA_REC_AUDIO_ENCODER, &ae);
  return 0;
}

int set_stream_params(uint32_t ip, int16_t port, int8_t mux) {
  char text[20];
  tavin_addr_text(text, ip);
  std::fprintf(stderr, "%s.%d ip: %s, port: %d, v_ch(%d)\n\r", __FUNCTION__, __LINE__, text, (int)port, (int)mux);
  systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "%s.%d ip: %s, port: %d, v_ch(%d)\n\r", __FUNCTION__, __LINE__, text,
                  (int)port, (int)mux);
  const char* bad = nullptr;
  if (!is_valid_ip_i(ip))
    bad = "%s.%d Error: Invalid IP(%s)\n\r";
  else if ((uint16_t)port == kPlaybackPort)
    bad = "%s.%d Error: Invalid Port(%d)\n\r";
  else if (mux < 0 || mux > 7)
    bad = "%s.%d Error: Invalid Video Channel(%d) \n\r";
  if (bad) {
    if (!is_valid_ip_i(ip)) {
      std::fprintf(stderr, bad, __FUNCTION__, __LINE__, text);
      systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, bad, __FUNCTION__, __LINE__, text);
    } else {
      const int v = (uint16_t)port == kPlaybackPort ? (int)port : (int)mux;
      std::fprintf(stderr, bad, __FUNCTION__, __LINE__, v);
      systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, bad, __FUNCTION__, __LINE__, v);
    }
    return TAVIN_INVALID;
  }
  const uint32_t id = open_live(mux);
  if (id == 0) {
    systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d: mux(%d) Open Live Fail \n\r", __FUNCTION__, __LINE__, (int)mux);
    return -1;
  }
  stream_params_t sp{};
  sp.dest_ip = ip;
  sp.dest_port = (uint16_t)port;
  sp.protocol = kStreamTsUdp;
  sp.mcast_loop = 0;
  sp.ttl = 1;
  return api()->Set((int)id, VEXA_REC_STREAM, &sp);
}

int set_display(int mux, int width, int height) {
  const uint32_t id = live_stream(mux);
  assert(id != 0 && "g_m_mux[mux] != 0");
  if (id == 0) return -1;
  display_params_t dp{};
  dp.word20 = 255;
  dp.word24 = 1;
  dp.width = dp.width2 = width;
  dp.height = dp.height2 = height;
  api()->Set((int)id, VEXA_REC_DISPLAY, &dp);
  std::printf("%s.%d set display, mux(%d)\n\r", __FUNCTION__, __LINE__, mux);
  systemlog_print(SYSTEMLOG_QUAD_DVR_DEBUG, "%s.%d set display, mux(%d)\n\r", __FUNCTION__, __LINE__, mux);
  return 0;
}

int start_display(int mux) {
  const int r = set_video_params(mux);
  systemlog_print(SYSTEMLOG_QUAD_DVR_DEBUG, "%s.%d ret = %d , mux (%d)\n\r", __FUNCTION__, __LINE__, r, mux);
  if (r != 0) return r;
  const int c = api()->Control((int)live_stream(mux), LIVE_CTRL_START, mask_arg(LIVE_DISPLAY));
  g_display_active.store(1);
  std::printf("%s.%d %d = Start Display, mux(%d) \n\r", __FUNCTION__, __LINE__, c, mux);
  systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "%s.%d %d = Start Display, mux(%d) \n\r", __FUNCTION__, __LINE__, c, mux);
  return 0;
}

void stop_display(int mux) {
  const uint32_t id = live_stream(mux);
  if (id == 0 || !api()) return;
  const int c = api()->Control((int)id, LIVE_CTRL_STOP, mask_arg(LIVE_DISPLAY));
  systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "%s.%d %d = Stop Display , mux(%d) \n\r", __FUNCTION__, __LINE__, c, mux);
}

Recorder::~Recorder() {
  stop_data_capture();
  monitor_run_.store(0);
  monitor_state_.store(2);
  monitor_cv_.notify_all();
  if (monitor_.joinable()) monitor_.join();
}

int Recorder::set_record_params(int mux, const char* name) {
  const std::string mount = tavin_medium();
  if (mount.empty()) {
    systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d  No device was found\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  const uint32_t id = open_live(mux);
  if (id == 0) return -1;
  const std::string dir = mount + "/mux" + std::to_string(mux + 1);
  struct stat st;
  if (::stat(unit_path(dir).c_str(), &st) != 0) {
    ::mkdir(unit_path(dir).c_str(), 0777);
    std::fprintf(stderr, "%s.%d mkdir: %s\n\r", __FUNCTION__, __LINE__, dir.c_str());
  }
  record_params_t rp{};
  if (!put_path(rp.path, sizeof rp.path, dir + "/" + name)) return TAVIN_NO_PLAYBACK_CHANNEL;
  if (auto* rm = rec<record_mode>(SLOT_record_mode + mux)) {
    rp.protocol = rm->protocol;
    rp.index_enable = rm->index_mode;
    rp.split_mode = rm->split_mode;
  }
  return api()->Set((int)id, VEXA_REC_RECORD, &rp);
}

int Recorder::start_recording(int mux, const char* name) {
  MountList_t* l = nullptr;
  Storage_GetMountList(&l);
  const bool none = !l || l->count == 0;
  if (l) Storage_FreeMountList(l);
  if (none) {
    systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d Error: No devices or the devices detection failed \n\r",
                    __FUNCTION__, __LINE__);
    return -1;
  }
  const int r = set_record_params(mux, name);
  if (r != 0) {
    systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d\tset record params failed. mux(%d)\n\r", __FUNCTION__, __LINE__,
                    mux);
    return r;
  }
  return api()->Control((int)live_stream(mux), LIVE_CTRL_START, mask_arg(LIVE_RECORD));
}

int Recorder::start_capture(int mux, uint32_t flags) {
  uint32_t mask = 0;
  if (flags & CAP_VIDEO) {
    const int r = set_video_params(mux);
    if (r != 0) {
      systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d\tset video params failed. mux(%d)\n\r", __FUNCTION__,
                      __LINE__, mux);
      return r;
    }
    systemlog_print(SYSTEMLOG_QUAD_DVR_DEBUG, "%s.%d set video, mux(%d) \n\r", __FUNCTION__, __LINE__, mux);
    mask |= LIVE_VIDEO_SOURCE | LIVE_ENCODER;
  }
  if (flags & CAP_AUDIO) {
    const int r = set_audio_params(mux);
    if (r != 0) {
      systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d\tset audio params failed. mux(%d)\n\r", __FUNCTION__,
                      __LINE__, mux);
      std::fprintf(stderr, "%s.%d exit ERROR mux(%d)\n\r", __FUNCTION__, __LINE__, mux);
      return r;
    }
    systemlog_print(SYSTEMLOG_QUAD_DVR_DEBUG, "%s.%d set audio, mux(%d) \n\r", __FUNCTION__, __LINE__, mux);
    mask |= LIVE_AUDIO;
  }
  if (flags & CAP_DATA) {
    const int r = set_data_params(mux);
    if (r != 0) {
      systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d\tset data params failed. mux(%d)\n\r", __FUNCTION__, __LINE__,
                      mux);
      return r;
    }
    systemlog_print(SYSTEMLOG_QUAD_DVR_DEBUG, "%s.%d set data, mux(%d) \n\r", __FUNCTION__, __LINE__, mux);
    mask |= LIVE_DATA;
  }
  if (flags & CAP_STREAM) mask |= LIVE_STREAM;
  const uint32_t id = live_stream(mux);
  if (id == 0 || !api()) return -1;
  systemlog_print(SYSTEMLOG_QUAD_DVR_DEBUG, "%s.%d  mux(%d) start_flags(0x%x) \n\r", __FUNCTION__, __LINE__, mux, flags);
  return api()->Control((int)id, LIVE_CTRL_START, mask_arg(mask));
}

int Recorder::start_recorder(records_list_t& list, const cmd_start_record_t& cmd, system_status_t& status) {
  std::lock_guard<std::mutex> g(start_stop_mu_);
  std::memset(status.channels, 0, sizeof status.channels);
  status.ChannelsNo = 0;
  recorded_mask_ = 0;
  monitor_state_.store(0);
  systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "%s.%d Begin\n\r", __FUNCTION__, __LINE__);
  if (cmd.recorded_channels == 0) {
    systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d cmd_record.recorded_channels(%d)\n\r", __FUNCTION__, __LINE__,
                    (int)cmd.recorded_channels);
    return TAVIN_NO_CHANNELS;
  }
  char name[100];
  if (create_file_name(name, sizeof name) != 0) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d create file [%s]\n\r", __FUNCTION__, __LINE__, "");
    return -1;
  }
  systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "%s.%d Enter Start Recording \n\r", __FUNCTION__, __LINE__);
  std::snprintf(file_name_, sizeof file_name_, "%s", name);
  bool carries_data = false;
  uint32_t flags = 0;
  for (int i = 0; i < kChannelEntries; ++i) {
    channel_status_t& e = status.channels[i];
    e.ChannelId = kFreeChannel;
    const int mux = cmd.channel_codes[i];
    if (mux > 7) continue;
    auto* sc = rec<streaming_channel>(SLOT_streaming_channel + mux);
    flags = CAP_VIDEO;
    if (sc && sc->audio_src != -1) flags |= CAP_AUDIO;
    if (sc && sc->data_src != -1) flags |= CAP_DATA;
    if (start_capture(mux, flags) != 0) {
      e.ChannelId = (uint8_t)mux;
      e.ChannelState = 0;
      systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d Error:  channel(%d) not recording \n\r", __FUNCTION__, __LINE__,
                      mux);
      continue;
    }
    OS_MSleep(kStartPauseMs);
    e.ChannelId = (uint8_t)mux;
    e.ChannelState = kStateRecording;
    e.PlaybackRate = kPlaybackRate;
    const int r = start_recording(mux, file_name_);
    if (r != 0) {
      systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d ERROR (%d) Start recording channel(%d) on mux(%d) \n\r",
                      __FUNCTION__, __LINE__, r, i, mux);
      continue;
    }
    recorded_mask_ |= 1u << mux;
    status.ChannelsNo += 1;
    systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "%s.%d Start recording channel(%d) on mux(%d) \n\r", __FUNCTION__,
                    __LINE__, i, mux);
    if (flags & CAP_AUDIO) e.ChannelState |= kStateAudio;
    if (flags & CAP_DATA) {
      e.ChannelState |= kStateData;
      carries_data = true;
    }
    OS_MSleep(kStartPauseMs);
  }
  if (recorded_mask_ == 0) return TAVIN_NO_CHANNEL_RECORDED;
  if (monitor_.joinable()) monitor_.join();  // the monitor of an earlier recording has ended
  stop_ack_ = false;
  monitor_run_.store(1);
  monitor_ = OS_StartThread("record_monitor", [this] { record_monitor_task(); });
  systemlog_print(SYSTEMLOG_QUAD_DVR_DEBUG, "%s.%d start_action_mask(0x%x)  video_flag(0x%x)\n\r", __FUNCTION__,
                  __LINE__, flags, 1u);
  if (carries_data) {
    systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "%s.%d Start data capture \n\r", __FUNCTION__, __LINE__);
    start_data_capture(cmd);
  }
  status.RecordingStatus = 1;
  record_id_ = add_rec_list(list, cmd, file_name_, status);
  systemlog_print(SYSTEMLOG_QUAD_DVR_STATUS, "%s.%d 2 exit start record 0x%x\n\r", __FUNCTION__, __LINE__,
                  recorded_mask_);
  return 0;
}

void Recorder::record_monitor_task() {
  try {
    bool waiting = false;
    uint32_t since = 0;
    std::unique_lock<std::mutex> lk(monitor_mu_);
    while (monitor_run_.load()) {
      const int state = monitor_state_.load();
      if (state == 1) {
        stop_ack_ = true;
        monitor_cv_.notify_all();
        if (!waiting) {
          waiting = true;
          since = OS_GetKHClock();
          systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "%s.%d wait recording stop... \n\r", __FUNCTION__, __LINE__);
        } else if (OS_GetKHClock() - since > (uint32_t)kMonitorGiveUpMs) {
          systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d stop record failed!\n\r", __FUNCTION__, __LINE__);
          systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d end monitor on error\n\r", __FUNCTION__, __LINE__);
          return;
        }
      } else if (state == 2) {
        systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "%s.%d recording stopped ok\n\r", __FUNCTION__, __LINE__);
        break;
      }
      monitor_cv_.wait_for(lk, std::chrono::milliseconds(kMonitorTurnMs));
    }
    systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "%s.%d end monitor ok\n\r", __FUNCTION__, __LINE__);
  } catch (...) {
    systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d monitor failed\n\r", __FUNCTION__, __LINE__);
  }
}

int Recorder::save_recording_length(records_list_t& list) {
  const std::string mount = tavin_medium();
  if (mount.empty()) {
    systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d  No device was found\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  int mux = 0;
  while (mux < kLiveMuxes && !(recorded_mask_ & (1u << mux))) ++mux;
  if (mux == kLiveMuxes) return -1;
  std::string base = mount + "/mux" + std::to_string(mux + 1) + "/" + file_name_;
  base = base.substr(0, base.find('.'));
  const int sec = get_record_len_from_sdx(base);
  if (sec == -1) {
    systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d Index return -1", __FUNCTION__, __LINE__);
    return -1;
  }
  const int r = set_rec_length(record_id_, list, sec * 1000);
  if (r != 0) systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d save recording failed", __FUNCTION__, __LINE__);
  systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "%s.%d file: %s, total sec : %d \n\r", __FUNCTION__, __LINE__, base.c_str(),
                  sec);
  return r;
}

int Recorder::stop_recorder(records_list_t& list, system_status_t& status, int force) {
  systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "%s.%d   Stop Recording Begin !!!\n\r", __FUNCTION__, __LINE__);
  if (monitor_.joinable()) {
    std::unique_lock<std::mutex> lk(monitor_mu_);
    monitor_state_.store(1);
    monitor_cv_.notify_all();
    monitor_cv_.wait_for(lk, std::chrono::milliseconds(kMonitorGiveUpMs), [this] { return stop_ack_; });
  } else {
    monitor_state_.store(1);
  }
  const uint32_t t0 = OS_GetKHClock();
  stop_data_capture();
  {
    std::lock_guard<std::mutex> g(start_stop_mu_);
    for (int mux = 0; mux < kLiveMuxes; ++mux) {
      const uint32_t id = live_stream(mux);
      if (id == 0 || !api()) continue;
      api()->Control((int)id, LIVE_CTRL_STOP, mask_arg(force ? 0xFFFFFFFFu : LIVE_RECORD));
      if (force) {
        std::lock_guard<std::mutex> o(g_open_mu);
        api()->StreamClose((int)id);
        g_m_mux[mux] = 0;
      }
    }
    status.RecordingStatus = 0;
    status.NumberOfRecords += 1;
    status.ChannelsNo = 0;
    std::memset(status.channels, 0, sizeof status.channels);
  }
  const int r = recorded_mask_ ? save_recording_length(list) : -1;
  systemlog_print(SYSTEMLOG_QUAD_DVR_INFO,
                  "%s,%d OUT: +++++++++++++++ Stop Recording pass(%d) ms +++++++++++++++++\n\r", __FUNCTION__,
                  __LINE__, (int)(OS_GetKHClock() - t0));
  {
    std::lock_guard<std::mutex> lk(monitor_mu_);
    monitor_state_.store(2);
  }
  monitor_cv_.notify_all();
  if (monitor_.joinable()) monitor_.join();
  recorded_mask_ = 0;
  return r;
}

int Recorder::start_stream(uint32_t ip, int port, int mux, system_status_t& status) {
  systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "%s.%d Begin\n\r", __FUNCTION__, __LINE__);
  if (mux < 0 || mux > 7) {
    systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d Error: Invalid Video Channel(%d) \n\r", __FUNCTION__, __LINE__,
                    mux);
    return TAVIN_INVALID;
  }
  int r = set_stream_params(ip, (int16_t)port, (int8_t)mux);
  if (r == 0) r = start_capture(mux, CAP_VIDEO | CAP_STREAM);
  std::fprintf(stderr, "%s.%d*************** start stream vch(%d) mux(%d) \n\r", __FUNCTION__, __LINE__, mux, mux);
  if (r == 0) {
    status.StreamingStatus = 1;
    systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "%s.%d set streaming status = 1\n\r", __FUNCTION__, __LINE__);
  }
  systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "%s.%d Start Stream ,ret(%d), mux(%d)\n\r", __FUNCTION__, __LINE__, r, mux);
  return r;
}

int Recorder::stop_stream(system_status_t& status) {
  for (int mux = 0; mux < kLiveMuxes; ++mux) {
    const uint32_t id = live_stream(mux);
    if (id != 0 && api()) api()->Control((int)id, LIVE_CTRL_STOP, mask_arg(LIVE_STREAM));
  }
  status.StreamingStatus = 0;
  systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "%s.%d Stop streaming, set status = 0 \n\r", __FUNCTION__, __LINE__);
  return 0;
}

}  // namespace tavin
