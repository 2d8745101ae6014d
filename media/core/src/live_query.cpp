// Live channel queries and on-the-fly settings: camera and sensor
// information, monitor counters, fast encoder changes, virtual frame.
#include <mutex>
#include <cstring>

#include "liveimp.h"
#include "systemlog.h"

namespace {

void clear_cam_info(cam_info_t& info) {
  info.id = info.kind = info.devid = info.sensor_group = info.channel = info.uid = 0;
  info.present = info.rsv28 = info.mode = info.fixed = info.fps_or_format = 0;
  info.width = info.height = info.width2 = info.height2 = info.rsv60 = 0;
  info.modes.clear();
  info.name.clear();
}

void set_fixed_input(cam_info_t& info, int kind) {
  info.kind = kind;
  info.devid = -1;
  info.uid = -1;
  info.present = 1;
  info.mode = 1;
  info.fixed = 1;
  info.fps_or_format = 30;
  info.width = info.width2 = 720;
  info.height = info.height2 = 576;
}

}  // namespace

int liveimp::get_camera_info(int id, cam_info_t& info) {
  clear_cam_info(info);
  info.id = id;
  if (id == 14 || id == 19) {
    set_fixed_input(info, id == 14 ? 6 : 2);
    return 0;
  }
  if (id == 20) {
    info.kind = 7;
    info.devid = -1;
    info.uid = -1;
    info.present = 1;
    info.mode = 1;
    return 0;
  }
  if (id >= 15 && id <= 18) {
    get_gige_cam_info(id - 15, id, info);
    return 0;
  }
  if (id < 0 || id > 13) {
    info.kind = -1;
    return -1;
  }
  int sensor = 0;
  if (id <= 3) {
    sensor = 0;
    info.channel = id;
  } else if (id <= 7) {
    sensor = 1;
    info.sensor_group = 1;
    info.channel = id - 4;
  } else {
    sensor = id - 6;
    info.kind = 1;
    info.sensor_group = id - 8;
  }
  sensor_info_t s{};
  if (get_sensor_info(sensor, s) != 0) s = sensor_info_t{};
  info.devid = s.devid;
  info.uid = static_cast<int32_t>(s.uid);
  info.mode = s.mode;
  bool channel_ok = info.kind == 1 || (s.channel_mask == 0 && info.channel == 0) ||
                    (info.channel >= 0 && info.channel < 32 && (s.channel_mask & (1u << info.channel)) != 0);
  if (s.valid && channel_ok) {
    info.present = 1;
    info.modes.assign(s.modes.begin(), s.modes.end());
  }
  return 0;
}

int liveimp::get_gige_cam_info(int index, int id, cam_info_t& info) {
  clear_cam_info(info);
  info.id = id;
  info.kind = 3;
  info.sensor_group = index;
  vexa_services_t& svc = vexa_services();
  live_gige_info_t g{};
  if (!svc.gige_camera_info || svc.gige_camera_info(index, g) != 0) return -1;
  info.name = g.name;
  info.fps_or_format = g.pixel_format == 0 ? 3 : g.pixel_format;
  info.width = info.width2 = g.width;
  info.height = info.height2 = g.height;
  if ((g.status & ~2) == 1) info.present = 1;
  return 0;
}

int liveimp::get_sensor_info(int index, sensor_info_t& info) {
  vexa_services_t& svc = vexa_services();
  if (!svc.capture_get_sensor_info) return -1;
  return svc.capture_get_sensor_info(index, info);
}

int liveimp::get_sensors_count(int& count) {
  vexa_services_t& svc = vexa_services();
  count = 0;
  if (!svc.capture_get_sensor_count) return 0;
  return svc.capture_get_sensor_count(count);
}

int liveimp::get_monitor_info(monitor_info_t* m) {
  if (!m) return -1;
  *m = monitor_info_t{};
  // The counters are read from the stages themselves; a start or stop of the
  // channel on another thread could free a stage under the query.
  std::lock_guard<std::mutex> g(live_init_mutex());
  auto fill = [&](live_stage_id id, monitor_counter_t& c) {
    if (stage_exists(id)) stage_control(id, LIVE_REQ_COUNTERS, &c);
  };
  fill(LIVE_STAGE_NET_CAMERA, m->v_capture_cnt);
  fill(LIVE_STAGE_CAPTURE, m->v_capture_cnt);
  fill(LIVE_STAGE_ENCODER, m->v_encoder_cnt);
  fill(LIVE_STAGE_AUDIO_CAPTURE, m->a_capture_cnt);
  fill(LIVE_STAGE_AUDIO_ENCODER, m->a_encoder_cnt);
  fill(LIVE_STAGE_DATA_ENCODER, m->d_encoder_cnt);
  fill(LIVE_STAGE_RECORD, m->record_cnt);
  fill(LIVE_STAGE_RAW_RECORDER, m->raw_record_cnt);
  if (mux_id >= 0 && mux_id < VEXA_MUX_COUNT) m->stream_cnt = mux_get_video_counter[mux_id];
  fill(LIVE_STAGE_DISPLAY, m->display_cnt);
  return 0;
}

int liveimp::set_fast_enc(enc_fast_params_t* p) {
  if (!p) return -1;
  auto change_bitrate = [&]() {
    if ((p->mask & ENC_FAST_BITRATE) && stage_exists(LIVE_STAGE_ENCODER)) {
      int kbps = p->bitrate;
      stage_control(LIVE_STAGE_ENCODER, LIVE_REQ_ENCODER_BITRATE, &kbps);
    }
  };
  if (!stage_exists(LIVE_STAGE_CAPTURE)) {
    change_bitrate();
    last_fast = *p;
    return 0;
  }
  live_fast_params_t fp{};
  if (p->mask & ENC_FAST_FRAME_RATE) {
    if (p->frame_rate > 0) {
      fp.flags |= 1;
      fp.interval_ms = static_cast<int>(1000.0 / p->frame_rate);
    } else if (p->frame_rate == 0) {
      fp.flags |= 1;
      fp.interval_ms = 0;
    }
  }
  if ((p->mask & ENC_FAST_SIZE) && p->width > 0 && p->height > 0) {
    fp.flags |= 2;
    fp.width = p->width & ~0xF;
    fp.height = p->height;
  }
  int r = stage_control(LIVE_STAGE_CAPTURE, LIVE_REQ_CAPTURE_FAST_PARAMS, &fp);
  change_bitrate();
  if (r != 0) return r;
  last_fast = *p;
  return 0;
}

int liveimp::get_fast_enc(enc_fast_params_t* p) {
  if (!p) return -1;
  *p = last_fast;
  return 0;
}

int liveimp::set_virtual_frame(virtual_frame_setup_t* p) {
  if (!p) return -1;
  char text[sizeof(p->text) + 1];
  memcpy(text, p->text, sizeof(p->text));
  text[sizeof(p->text)] = '\0';
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d mux_id(%d) w(%d),h(%d) txt(%s)\n\r", __FUNCTION__, __LINE__, mux_id,
                  p->width, p->height, text);
  if (stage_exists(LIVE_STAGE_CAPTURE)) {
    live_virtual_frame_t vf{p->bg_word, p->fg_word, text};
    stage_control(LIVE_STAGE_CAPTURE, LIVE_REQ_CAPTURE_VIRTUAL_FRAME, &vf);
    virtual_frame_flag = 1;
  }
  return 0;
}

int liveimp::is_net_camera_active() {
  if (!stage_exists(LIVE_STAGE_NET_CAMERA)) return 0;
  return stage_control(LIVE_STAGE_NET_CAMERA, LIVE_REQ_NET_CAMERA_ACTIVE, nullptr);
}
