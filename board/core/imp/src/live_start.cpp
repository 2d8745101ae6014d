// Live mux start: storage checks, opening, lost input, the parameter
// records written with Set and the one start mask of Control 101. Also the
// camera-information handle and the small camera and system queries that
// the start and the heartbeat use.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "ai_encode_cfg.h"
#include "board_storage.h"
#include "cfg_side_records.h"
#include "imp_internal.h"
#include "minor_services.h"
#include "panorama.h"
#include "qbrx_imp.h"
#include "sys_info.h"
#include "unit_paths.h"
#include "vexa_codes.h"

using imp::api;
using imp::rec;

namespace {

constexpr uint32_t k_fourcc_yuyv = VEXA_PIXFMT_YUYV;
constexpr uint32_t k_base_mask = LIVE_VIDEO_SOURCE | LIVE_ENCODER;

// Configured stream protocol -> protocol code of the stream record.
struct proto_map_t {
  int configured;
  int library;
};
static const proto_map_t k_protocol_map[] = {
    {QBRX_STREAM_RTP, VEXA_STREAM_RTP},
    {QBRX_STREAM_SERVER, VEXA_STREAM_SERVER},
    {QBRX_STREAM_GIGE_SIM, VEXA_STREAM_GIGE_SIM},
    {QBRX_STREAM_AI_ENCODE, VEXA_STREAM_AI_ENCODE},
    {QBRX_STREAM_DEF_STAN, VEXA_STREAM_DEF_STAN},
};

int map_protocol(int configured) {
  for (const proto_map_t& m : k_protocol_map)
    if (m.configured == configured) return m.library;
  return VEXA_STREAM_TS_UDP;
}

// Record file-name extension by the recording container.
const char* record_extension(int protocol) {
  static const char* const k_ext[] = {"ts", "yuv", "ai", "jpeg"};
  return (protocol >= 0 && protocol < 4) ? k_ext[protocol] : nullptr;
}

// A new recording or snapshot name from the storage library, as the media
// library opens it (through the root prefix). 0, or -1 with an empty name.
int record_file_name(int mux, char* name, size_t size, const char* ext) {
  if (name && size) name[0] = '\0';
  std::string path;
  if (!name || size == 0 || ::create_record_file_name(ex_qbrx_cfg, mux, path, ext) != 0) return -1;
  const std::string real = unit_path(path);
  if (real.size() >= size) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux(%d) name too long: %s\n\r", __FUNCTION__, __LINE__, mux, real.c_str());
    return -1;
  }
  std::memcpy(name, real.c_str(), real.size() + 1);
  return 0;
}

template <size_t N>
void copy_text(char (&dst)[N], const std::string& src) {
  std::snprintf(dst, N, "%s", src.c_str());
}

bool file_exists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(unit_path(path).c_str(), &st) == 0;
}

int sample_rate_of(int code) { return code == 0 ? 8000 : code == 2 ? 48000 : 44100; }

}  // namespace

uint32_t live_storage_bits(uint32_t bits, bool have_medium, int64_t free_mb, int index_mode, bool auto_delete) {
  if (!have_medium) {
    // No medium: free counts as 0, so the low-space line applies unless
    // automatic deletion is on.
    bits &= ~(MUX_ACT_RECORD | MUX_ACT_JPEG);
    if (!auto_delete)
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d dev_free_size(%d) action(0x%x)\n\r", __FUNCTION__, __LINE__, 0, bits);
  } else if ((bits & MUX_ACT_JPEG) && free_mb <= 9) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d Low memory space, free(%d MB)\n\r", __FUNCTION__, __LINE__,
                    static_cast<int>(free_mb));
    if (!auto_delete) bits &= ~MUX_ACT_JPEG;
  } else if (free_mb < 100 && (free_mb < 50 || index_mode != 0) && !auto_delete) {
    bits &= ~(MUX_ACT_RECORD | MUX_ACT_JPEG);
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d dev_free_size(%d) action(0x%x)\n\r", __FUNCTION__, __LINE__,
                    static_cast<int>(free_mb), bits);
  }
  return bits;
}

namespace {

// Abandons a start: closes a stream that runs nothing.
int abandon(qbrx_imp* me, int mux) {
  const int id = m_mux[mux].load();
  if (id != 0 && me->get_active_mux_action(mux) == 0) {
    m_mux[mux] = 0;
    api()->StreamClose(id);
  }
  return -1;
}

}  // namespace

int qbrx_imp::init_cam_handle() {
  if (!api()) return -1;
  std::lock_guard<std::mutex> g(cam_mu_);
  if (cam_handle_.load() != 0) return 0;
  stream_open_params_t p{VEXA_STREAM_LIVE, QBRX_CAM_HANDLE_PARAM};
  int id = 0;
  const int r = api()->StreamOpen(&p, &id);
  if (r != 0) return r;
  cam_handle_ = id;
  return 0;
}

int qbrx_imp::enable_gige() {
  const int h = cam_handle_.load();
  if (!api() || h == 0) return -1;
  auto* gc = rec<gige_capture>(SLOT_gige_capture);
  api()->Control(h, LIVE_CTRL_GIGE, imp::mask_arg(static_cast<uint32_t>(gc ? gc->mode : 0)));
  return 0;
}

int qbrx_imp::get_sensor_device_selected_mode(int, uint32_t unique_id, int mode_count) {
  if (unique_id == 0) return 0;
  for (int i = 0; i < 10; ++i) {
    auto* s = rec<sensor_mode_setup>(SLOT_sensor_mode_setup + i);
    if (s && static_cast<uint32_t>(s->video_uuid) == unique_id) {
      return (s->mode_no >= 0 && s->mode_no < mode_count) ? s->mode_no : 0;
    }
  }
  return 0;
}

int qbrx_imp::get_cam_info(int camera, cam_info_t* info) {
  if (!info) return -1;
  const int h = cam_handle_.load();
  if (!api() || h == 0) {
    *info = cam_info_t{};
    return -1;
  }
  *info = cam_info_t{};
  info->id = camera;
  if (api()->Control(h, LIVE_CTRL_CAMERA_INFO, info) == -1) return -1;
  if (!info->modes.empty()) {
    const int count = static_cast<int>(info->modes.size());
    int sel = get_sensor_device_selected_mode(info->devid, static_cast<uint32_t>(info->uid), count);
    auto it = info->modes.begin();
    for (int i = 0; i < sel && it != info->modes.end(); ++i) ++it;
    // Pixel format at 36, frame rate at 40, native and selected size.
    info->fixed = static_cast<int32_t>(it->fourcc);
    info->fps_or_format = static_cast<int32_t>(it->fps);
    info->width = info->width2 = static_cast<int32_t>(it->width);
    info->height = info->height2 = static_cast<int32_t>(it->height);
  }
  return 0;
}

int qbrx_imp::get_version(int* version) {
  if (version) *version = QBRX_BRD_VERSION;
  return 0;
}

int qbrx_imp::get_sys_info(system_info_t* info) {
  if (!info) return -1;
  get_system_info(*info);
  return 0;
}

int qbrx_imp::imp_start_mux_action(int mux, uint32_t bits, void*) {
  if (mux < 0 || mux >= QBRX_MUX_COUNT || !api()) return -1;
  std::lock_guard<std::recursive_mutex> run(mux_run_sem);
  auto* ch = rec<streaming_channel>(SLOT_streaming_channel + mux);
  auto* rm = rec<record_mode>(SLOT_record_mode + mux);
  auto* dl = rec<disk_limit>(SLOT_disk_limit);
  auto* lose = rec<camera_lose>(SLOT_camera_lose + mux);
  auto* zm = rec<zoom>(SLOT_zoom + mux);
  auto* vfr = rec<video_frame_rate>(SLOT_video_frame_rate + mux);
  auto* vec = rec<video_extended_codec>(SLOT_video_extended_codec + mux);
  auto* dei = rec<deinterlaced>(SLOT_deinterlaced + mux);
  auto* veq = rec<video_encoding_quality>(SLOT_video_encoding_quality + mux);
  auto* dbuf = rec<delay_buffer>(SLOT_delay_buffer + mux);
  auto* jb = rec<jitter_buffer>(SLOT_jitter_buffer + mux);
  auto* pip = rec<pip_setup>(SLOT_pip_setup + mux);
  auto* klv = rec<fake_Klv>(SLOT_fake_Klv + mux);
  auto* stan = rec<stan_params>(SLOT_stan_params + mux);
  auto* aic = rec<ai_encode_config>(SLOT_ai_encode_config);
  auto* c2m = rec<capture2mem>(SLOT_capture2mem + mux);
  auto* aip = rec<ai_mux_params>(SLOT_ai_mux_params + mux);
  auto* models = rec<model_ai_config>(SLOT_model_ai_config);
  auto* gige = rec<gige_camera>(SLOT_gige_camera + mux);
  auto* snap = rec<snapshot_params>(SLOT_snapshot_params + mux);
  auto* vmdp = rec<vmd_params>(SLOT_vmd_params + mux);
  auto* varn = rec<varnok_algo>(SLOT_varnok_algo + mux);
  auto* netst = rec<net_streaming>(SLOT_net_streaming + mux);
  auto* stancam = rec<src_stan_cam>(SLOT_src_stan_cam + mux);
  auto* pano = rec<panorama_setup>(SLOT_panorama_setup);
  if (!ch || !rm || !dl || !lose || !zm || !vfr || !vec || !dei || !veq || !dbuf || !jb || !pip || !klv || !stan ||
      !aic || !c2m || !aip || !models || !gige || !snap || !vmdp || !varn || !netst || !stancam || !pano) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux(%d) configuration is not loaded\n\r", __FUNCTION__, __LINE__, mux);
    return -1;
  }
  const bool auto_delete = dl->auto_delete == 1;

  // 1. Storage checks.
  char mount_path[256] = {};
  MountList_t* media = nullptr;
  struct media_release {
    MountList_t*& l;
    ~media_release() {
      if (l) Storage_FreeMountList(l);
    }
  } media_guard{media};
  if (bits & (MUX_ACT_RECORD | MUX_ACT_JPEG)) {
    uint64_t total = 0, used = 0;
    const bool have = get_deviced_info(0, &total, &used, mount_path, sizeof mount_path) == 0;
    const int64_t free_mb = have ? static_cast<int64_t>(total) - static_cast<int64_t>(used) : 0;
    bits = live_storage_bits(bits, have, free_mb, rm->index_mode, auto_delete);
    if (bits & MUX_ACT_RECORD) {
      if (is_recording(mux)) {
        log_msg(32, "%s.%d recording has been actively\n\r", __FUNCTION__, __LINE__);
        return abandon(this, mux);
      }
      if (Storage_GetMountList(&media) <= 0 || !media || media->count == 0) {
        std::fprintf(stderr, "%s.%d Error: No devices or the devices detection failed \n\r", __FUNCTION__, __LINE__);
        return abandon(this, mux);
      }
    }
  }
  // Nothing left to start (only a dropped recording or snapshot was asked for).
  if (bits == 0) return -1;

  // 2. Opening.
  if ((bits & MUX_ACT_STREAM) && is_streaming(mux)) {
    std::fprintf(stderr, "%s.%d streaming has been actively\n\r", __FUNCTION__, __LINE__);
    return abandon(this, mux);
  }
  if (m_mux[mux].load() == 0) {
    stream_open_params_t op{VEXA_STREAM_LIVE, mux};
    int id = 0;
    if (api()->StreamOpen(&op, &id) != 0) {
      std::fprintf(stderr, "%s.%d: mux(%d) Open Live Fail \n\r", __FUNCTION__, __LINE__, mux);
      return abandon(this, mux);
    }
    m_mux[mux] = id;
  }
  const int id = m_mux[mux].load();
  const int camera = ch->video_uuid;
  if (camera == -1) {
    std::fprintf(stderr, "%s.%d: mux(%d) streaming uuid is 0  \n\r", __FUNCTION__, __LINE__, mux);
    return abandon(this, mux);
  }
  cam_info_t cam;
  if (get_cam_info(camera, &cam) != 0) {
    std::fprintf(stderr, "%s.%d device not exist mux(%d) video_uuid(%d) \n\r", __FUNCTION__, __LINE__, mux, camera);
    return abandon(this, mux);
  }
  // The values the capture set-up uses (the camera's, or the virtual frame's).
  int32_t cap_word32 = cam.mode;
  uint32_t cap_format = static_cast<uint32_t>(cam.fixed);
  int32_t cap_fps = cam.fps_or_format;
  int32_t cap_w = cam.width, cap_h = cam.height;
  int32_t sel_w = cam.width2, sel_h = cam.height2;

  // 3. Lost input.
  if (lose->action == 2 || lose->action == 3) {
    virtual_frame_setup_t vf{};
    vf.width = 720;
    vf.height = 576;
    if (cam.present || (cam.width2 > 719 && cam.height2 > 479)) {
      vf.width = cam.width2;
      vf.height = cam.height2;
    }
    vf.fps = 30;
    vf.fourcc = k_fourcc_yuyv;
    vf.bg_word = lose->action == 2 ? 0u : 0xFFFFFFFFu;
    vf.fg_word = lose->action == 2 ? 0xFFFFFFFFu : 0u;
    vf.on = 1;
    std::snprintf(vf.text, sizeof vf.text, "%s", "No Input Video");
    api()->Control(id, LIVE_CTRL_SET_VIRTUAL_FRAME, &vf);
    if (!cam.present) {
      api()->Control(id, LIVE_CTRL_USE_VIRTUAL_FRAME, imp::mask_arg(1));
      cap_format = k_fourcc_yuyv;
      cap_fps = 30;
      cap_w = sel_w = vf.width;
      cap_h = sel_h = vf.height;
      cap_word32 = 0;
      systemlog_event(2, "%s.%d camera is unlock, mux(%d), devid(%d) format(%d) w(%d) h(%d) \n\r", __FUNCTION__,
                      __LINE__, mux, cam.devid, static_cast<int>(cap_format), cap_w, cap_h);
    } else {
      api()->Control(id, LIVE_CTRL_USE_VIRTUAL_FRAME, imp::mask_arg(0));
    }
  }

  // 4. Records.
  if (camera == QBRX_CAM_NET_STREAM || camera == QBRX_CAM_STAN) {
    capture_device_params_t cd{};
    cd.is_net_camera = 1;
    cd.is_stan_camera = camera == QBRX_CAM_STAN ? 1 : 0;
    cd.source = netst->convert;
    if (camera == QBRX_CAM_NET_STREAM) {
      copy_text(cd.url, netst->url);
    } else {
      copy_text(cd.url, stancam->src_cam_name);
      if (stancam->src_cam_name.empty()) {
        systemlog_event(SYSTEMLOG_ERROR, "%s.%d bad stan camera name \n\r", __FUNCTION__, __LINE__);
      }
    }
    api()->Set(id, VEXA_REC_CAPTURE_DEVICE, &cd);
  }

  video_capture_params_t vc{};
  vc.cam_word = cap_word32;
  vc.source_kind = cam.kind;
  if (zm->mode != 0) {
    vc.fit = 1;
    vc.out_width = zm->dist_width & ~15;
    vc.out_height = zm->dist_height;
  }
  vc.fourcc = cap_format;
  vc.width = cap_w;
  vc.height = cap_h;
  vc.fps = cap_fps;
  vc.interval_ms = (vfr->frame_rate == 1 && vfr->time_laps > 0) ? 1000 / vfr->time_laps : 0;
  vc.rotate = vec->rotate;
  vc.deinterlace = dei->level;
  vc.buf_count = 8;
  vc.devid = cam.devid;
  vc.mch_id = cam.channel;
  if (api()->Set(id, VEXA_REC_VIDEO_CAPTURE, &vc) != 0) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux(%d) capture record refused\n\r", __FUNCTION__, __LINE__, mux);
    return abandon(this, mux);
  }

  video_encoder_params_t ve{};
  ve.codec = (bits & MUX_ACT_JPEG) ? VEXA_VCODEC_JPEG : vec->codec;
  ve.width = sel_w;
  ve.height = sel_h;
  ve.frame_rate = cap_fps;
  ve.bitrate = veq->bitrate;
  ve.gop = veq->gop;
  ve.intra_qp = veq->RcIntraQp;
  ve.qp_min = veq->PBQpMin;
  ve.qp_max = veq->PBQpMax;
  ve.intra_refresh = veq->IfreshCyclic;
  ve.frame_qp = veq->qFrame;
  ve.force_i_on_gop = veq->ForceIOnGop;
  ve.cpb_size = veq->hrdCpbSize;
  ve.rc_enable = veq->encodemode;
  ve.encode_twice = veq->low_latency_enable;
  ve.word96 = static_cast<int32_t>(cap_format);
  if (api()->Set(id, VEXA_REC_VIDEO_ENCODER, &ve) != 0) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux(%d) encoder record refused\n\r", __FUNCTION__, __LINE__, mux);
    return abandon(this, mux);
  }

  stream_params_t sp{};
  sp.dest_ip = imp::ipv4_host(ch->ip);
  sp.dest_port = static_cast<uint32_t>(ch->port);
  sp.protocol = map_protocol(ch->protocol);
  sp.netmode = ch->netmode;
  sp.uart_no = ch->uart_no;
  sp.ttl = ch->ttl;
  sp.cfg_protocol = ch->protocol;
  if (ch->uart_no >= 0 && ch->uart_no < 10) {
    if (auto* u = rec<uart_to_eth>(SLOT_uart_to_eth + ch->uart_no)) sp.baud_rate = u->baud_rate;
  }
  sp.mux = mux;
  sp.ts_word2 = vec->ts_flush;
  sp.delay = dbuf->delay;
  sp.jitter_mode = jb->mode;
  sp.jitter_delay_ms = jb->buff_size_ms;
  sp.jitter_kbps = jb->bitrate;
  sp.pip_master = pip->mode;
  if (pip->mode == 1) {
    sp.pip_mux_mask = pip->pip_mux_mask;
    sp.pip_width = pip->width;
    sp.pip_height = pip->height;
    sp.pip_fps = pip->fps;
  }
  sp.ts_word_klv = klv->fake_klv_mode;
  sp.sap_ip = imp::ipv4_host(stan->tx_sap_ip);
  api()->Set(id, VEXA_REC_STREAM, &sp);

  if (ch->protocol == QBRX_STREAM_AI_ENCODE) {
    ai_encode_stream_params_t ae{};
    ae.bg_quality = aic->bg_quality;
    ae.bg_mode = aic->bg_mode;
    ae.fg_quality = aic->fg_quality;
    ae.fg_frame_rate = aic->fg_frame_rate;
    ae.bg_frame_rate = aic->bg_frame_rate;
    ae.fg_bitrate = aic->fg_bitrate;
    ae.bg_bitrate = aic->bg_bitrate;
    ae.track_fps = aic->track_fps;
    ae.send_bg_duration_seconds = aic->send_bg_duration_seconds;
    ae.send_bg_each_minute = aic->send_bg_each_minute;
    ae.record_to_disk = aic->record_to_disk;
    ae.enable_jitter_buffer = aic->enable_jitter_buffer;
    ae.jitter_buffer_bitrate = aic->jitter_buffer_bitrate;
    ae.jitter_buffer_delay = aic->jitter_buffer_delay;
    record_file_name(mux, ae.text, sizeof ae.text, "ai");
    api()->Set(id, VEXA_REC_AI_ENCODE, &ae);
    set_classes_list(id, aic->model_index);
  }

  uint32_t mask = (bits & MUX_ACT_STREAM) ? (k_base_mask | LIVE_STREAM) : k_base_mask;

  capture_ext_params_t ce{};
  ce.mode = c2m->mode;
  ce.dest_w = c2m->dest_w;
  ce.dest_h = c2m->dest_h;
  ce.dest_fmt = c2m->dest_fmt;
  ce.is_return = c2m->is_return;
  ce.wait_return_ms = c2m->wait_return_ms;
  api()->Set(id, VEXA_REC_CAPTURE_EXT, &ce);

  hailo_ai_param_t ha{};
  const int model_no = ch->protocol == QBRX_STREAM_AI_ENCODE ? aic->model_index : aip->ai_model;
  const model_ai_t* model = (model_no >= 0 && model_no < static_cast<int>(models->ai_models.size()))
                                ? &models->ai_models[static_cast<size_t>(model_no)]
                                : nullptr;
  const bool model_ok = model && file_exists(model->model_file_path);
  ha.mux = mux;
  ha.enable = model_ok ? aip->enable : 0;
  ha.level = ch->protocol == QBRX_STREAM_AI_ENCODE ? 0.0f : static_cast<float>(aip->level);
  ha.send_msg = aip->send_msg;
  ha.ai_ip = imp::ipv4_host(aip->ai_ip);
  ha.ai_port = aip->ai_port;
  ha.msg_type = aip->msg_type;
  ha.Detect_info_flag = aip->Detect_info_flag;
  ha.draw_rec = aip->draw_rec;
  ha.draw_type = aip->draw_type;
  ha.ai_enable_gpio = aip->ai_enable_gpio;
  ha.pin_number = aip->pin_number;
  ha.ai_gpio_on_period_ms = aip->ai_gpio_on_period_ms;
  ha.ai_gpio_ignore_sec = aip->ai_gpio_ignore_sec;
  ha.stabilizer_enable = aip->stabilizer_enable;
  ha.stabilizer_frames_until_givesup = aip->stabilizer_frames_until_givesup;
  ha.stabilizer_matching_accurary = static_cast<float>(aip->stabilizer_matching_accurary) / 10.0f;
  ha.stabilizer_prev_weight = static_cast<float>(aip->stabilizer_prev_weight) / 10.0f;
  ha.tracker_enable = aip->tracker_enable;
  ha.tracker_type = aip->tracker_type;
  ha.botsort_reIdEnable = aip->botsort_reIdEnable;
  if (aip->botsort_reIDModel >= 0 && aip->botsort_reIDModel < static_cast<int>(models->reid_models.size())) {
    const std::string& p = models->reid_models[static_cast<size_t>(aip->botsort_reIDModel)].model_file_path;
    if (file_exists(p)) copy_text(ha.botsort_reIDModel_path, unit_path(p));
  }
  ha.botsort_newTrackThresh = static_cast<float>(aip->botsort_newTrackThresh) / 10.0f;
  ha.botsort_minimumBoxOverlap = static_cast<float>(aip->botsort_minimumBoxOverlap) / 10.0f;
  ha.botsort_minimumVisualMatch = static_cast<float>(aip->botsort_minimumVisualMatch) / 10.0f;
  ha.botsort_motionVsReIdWeight = static_cast<float>(aip->botsort_motionVsReIdWeight) / 10.0f;
  ha.botsort_displayAfterLost = aip->botsort_displayAfterLost;
  ha.app = app_id();
  ha.track_frames_until_give_up = aip->track_frames_until_give_up;
  ha.track_low_detection_conf = static_cast<float>(aip->track_low_detection_conf) / 10.0f;
  ha.track_strong_detection_limit = static_cast<float>(aip->track_strong_detection_limit) / 10.0f;
  ha.track_matching_accuracy = static_cast<float>(aip->track_matching_accuracy) / 10.0f;
  if (model) {
    ha.class_number = model->class_number;
    ha.ai_class_mask1 = static_cast<uint64_t>(model->ai_class_mask1);
    ha.ai_class_mask2 = static_cast<uint64_t>(model->ai_class_mask2);
    // The catalogue names the file as the board sees it; the plug-in opens
    // what it is given.
    copy_text(ha.model_path, unit_path(model->model_file_path));
  }
  api()->Set(id, VEXA_REC_HAILO_AI, &ha);

  gige_sim_params_t gs{};
  gs.net_interface = gige->net_interface;
  gs.no_managment = gige->no_control;
  gs.packet_size = gige->packet_size;
  api()->Set(id, VEXA_REC_GIGE_SIM, &gs);

  if (bits & MUX_ACT_JPEG) {
    snapshot_params_t sn{};
    record_file_name(mux, sn.path, sizeof sn.path, "jpeg");
    sn.quality = snap->quality;
    sn.word260 = 3;
    api()->Set(id, VEXA_REC_SNAPSHOT, &sn);
    mask |= LIVE_SNAPSHOT;
    std::fprintf(stderr, "%s.%d Start Jpeg [%s]\n\r", __FUNCTION__, __LINE__, sn.path);
  }

  char record_name[256] = {};
  if (bits & MUX_ACT_RECORD) {
    record_params_t rp{};
    copy_text(rp.root, mount_path);
    const char* ext = record_extension(rm->protocol);
    if (ext) record_file_name(mux, rp.path, sizeof rp.path, ext);
    std::snprintf(record_name, sizeof record_name, "%s", rp.path);
    rp.protocol = rm->protocol;
    if (rm->protocol == VEXA_RECORD_TS) {
      rp.split_size = rm->split_time_min * 60;
      rp.index_enable = rm->index_mode;
      rp.encrypt_enable = rm->encryption_mode;
      rp.fn_mode = 1;
      rp.split_mode = rm->split_mode;
      rp.end_sync = rec_end_sync_;
    }
    if (rm->protocol == VEXA_RECORD_AI_EVENT) {
      rp.ai_pre_sec = rm->before_event;
      rp.ai_post_sec = rm->after_event;
      rp.ai_space_sec = rm->space_between_event;
    }
    rp.raw_cyclic = rm->cycle_mode;
    rp.raw_cyclic_sec = rm->cycle_sec;
    rp.ts_last_word = klv->fake_klv_mode;
    rp.callback = &qbrx_imp::record_callback;
    rp.callback_ctx = this;
    api()->Set(id, VEXA_REC_RECORD, &rp);
    mask |= LIVE_RECORD;
    // The free-space keeper starts with the first recording (1: it runs).
    if (auto_delete) check_memory(mount_path);
  }

  if (bits & MUX_ACT_DISPLAY) {
    display_params_t dp{};
    dp.word20 = 255;
    dp.width = dp.width2 = sel_w;
    dp.height = dp.height2 = sel_h;
    api()->Set(id, VEXA_REC_DISPLAY, &dp);
    mask |= LIVE_DISPLAY;
  }

  if ((bits & MUX_ACT_VMD) || ch->start_mode == 1) {
    vmd_params_t vp{};
    vp.width = sel_w;
    vp.height = sel_h;
    vp.analysis_width = 256;
    vp.size_sensitivity = vmdp->size_sensitivity;
    vp.motion_sensitivity = vmdp->motion_sensitivity;
    vp.frame_distance = vmdp->frame_distance;
    vp.start_action_ms = vmdp->start_action_ms;
    vp.stop_action_sec = vmdp->stop_action_sec;
    vp.event_flags = vmdp->events_flag * 2;
    vp.show_rect = vmdp->show_rect;
    vp.trigger_cb = &qbrx_imp::vmd_trigger_callback;
    vp.permission_cb = &qbrx_imp::vmd_alow_callback;
    vp.cb_ctx = this;
    vp.mux = mux;
    api()->Set(id, VEXA_REC_VMD, &vp);
    if (!(bits & MUX_ACT_JPEG)) mask |= LIVE_VMD;
  }

  varnok_params_t vn{};
  vn.enable = varn->enable;
  vn.send_rect_list_flag = varn->send_rect_list_flag;
  vn.draw_rec_flag = varn->draw_rec_flag;
  vn.enable_detect = varn->enable_detect;
  vn.port = varn->port;
  vn.ip = imp::ipv4_host(varn->ip);
  vn.fps = varn->fps;
  vn.r = varn->r;
  vn.g = varn->g;
  vn.b = varn->b;
  vn.thickness = varn->thickness;
  record_file_name(mux, vn.path, sizeof vn.path, "yuv");
  api()->Set(id, VEXA_REC_VARNOK, &vn);

  if (ch->audio_src != -1) {
    auto* as = (ch->audio_src >= 0 && ch->audio_src < 2) ? rec<audio_source>(SLOT_audio_source + ch->audio_src) : nullptr;
    if (as) {
      audio_capture_params_t ac{};
      ac.sample_rate = sample_rate_of(as->sample_rate);
      ac.channels = as->channels;
      ac.bits = as->bits_per_sample;
      std::snprintf(ac.device, sizeof ac.device, "hw:%d,0", 0);
      api()->Set(id, VEXA_REC_AUDIO_CAPTURE, &ac);
      audio_encoder_params_t aenc{};
      aenc.channels = as->channels;
      aenc.bitrate = (as->codec == QBRX_ACODEC_AAC_LC && as->bitrate < 32000) ? 32000 : as->bitrate;
      aenc.sample_rate = ac.sample_rate;
      aenc.bits = as->bits_per_sample;
      aenc.codec = as->codec == QBRX_ACODEC_AAC_5 ? VEXA_AENC_AAC_7 : as->codec;
      api()->Set(id, VEXA_REC_AUDIO_ENCODER, &aenc);
      mask |= LIVE_AUDIO;
    } else {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux(%d) audio source %d does not exist\n\r", __FUNCTION__, __LINE__, mux,
                      ch->audio_src);
    }
  }

  if (ch->data_src != -1) {
    auto* ds = (ch->data_src >= 0 && ch->data_src < 4) ? rec<data_source>(SLOT_data_source + ch->data_src) : nullptr;
    if (ds) {
      data_params_t dp{};
      dp.codec = VEXA_DCODEC_KLV;
      dp.rate = ds->source_type == 2 ? ds->buad_rate : 1000;
      dp.mode = (bits & MUX_ACT_RECORD) ? static_cast<uint8_t>(ds->record_opt & 0xFF) : 1;
      if ((dp.mode & 0x2) && record_name[0]) {
        std::string dat = record_name;
        const size_t dot = dat.rfind('.');
        if (dot != std::string::npos) dat.erase(dot);
        dat += ".dat";
        std::snprintf(dp.path, sizeof dp.path, "%s", dat.c_str());
      }
      api()->Set(id, VEXA_REC_DATA, &dp);
      mask |= LIVE_DATA;
    } else {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux(%d) data source %d does not exist\n\r", __FUNCTION__, __LINE__, mux,
                      ch->data_src);
    }
  }

  if (set_overlay(mux, &vc) > 0) mask |= LIVE_OVERLAY;

  if (mux == 0) {
    panorama_setup_params_t pp{};
    pp.bg_width = pano->bg_width;
    pp.bg_hight = pano->bg_hight;
    pp.bg_color = pano->bg_color;
    pp.sub_roi_x = pano->sub_roi_x;
    pp.sub_roi_y = pano->sub_roi_y;
    pp.x1 = pano->cameras_position[0];
    pp.y1 = pano->cameras_position[1];
    pp.x2 = pano->cameras_position[2];
    pp.y2 = pano->cameras_position[3];
    pp.muxes[0] = pano->muxes[0];
    pp.muxes[1] = pano->muxes[1];
    pp.muxes[2] = pano->muxes[2];
    pp.active = (pano->active && app_id() == 9) ? 1 : 0;
    if (pp.active) start_panorama_app(this);
    api()->Set(id, VEXA_REC_PANORAMA, &pp);
  }

  // 5. Start.
  const int r = api()->Control(id, LIVE_CTRL_START, imp::mask_arg(mask));
  if (mask & LIVE_DATA) start_tx_data(mux);
  if (r != 0) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux(%d) start of stages 0x%x failed (%d)\n\r", __FUNCTION__, __LINE__, mux,
                    mask, r);
    abandon(this, mux);
  }
  return r;
}
