// The command table of the Merid command server: one row per command id; ids
// without a row make no answer. Arguments are read element by element from
// "data" with their own type; a missing or mistyped element keeps its start
// value (0, 0.0 or "").
#include <jansson.h>

#include <array>
#include <cstdio>
#include <string>

#include "ai_encode_cfg.h"
#include "merid/merid_imp.h"
#include "merid/merid_manager.h"
#include "merid_command/merid_msg_manager.h"
#include "vexa_control.h"

namespace {

struct Cmd {
  MeridManager* manager;
  MeridImp* imp;
  int id;
  json_t* data;  // the request's "data" (may be null)

  int i(size_t k) const {
    json_t* v = json_array_get(data, k);
    return json_is_integer(v) ? static_cast<int>(json_integer_value(v)) : 0;
  }
  std::string s(size_t k) const {
    json_t* v = json_array_get(data, k);
    return json_is_string(v) ? std::string(json_string_value(v), json_string_length(v)) : std::string();
  }
  template <size_t N>
  void ints(int (&out)[N], size_t first) const {
    for (size_t k = 0; k < N; ++k) out[k] = i(first + k);
  }

  json_t* ack(int status) const {
    json_t* out = nullptr;
    MeridCommandServer::createAcknowlegeMsg(&out, status, id);
    return out;
  }
  json_t* ack_always() const { return ack(MERID_ACK_OK); }
  json_t* ack_by_result(int r) const { return ack(r == -1 ? MERID_ACK_FAIL : MERID_ACK_OK); }
  json_t* ack_zero(int r) const { return ack(r == 0 ? MERID_ACK_OK : MERID_ACK_FAIL); }
  // A data answer; "len" is the element count.
  json_t* answer(json_t* arr) const {
    json_t* o = json_object();
    json_object_set_new(o, "id", json_integer(id));
    json_object_set_new(o, "len", json_integer(static_cast<json_int_t>(json_array_size(arr))));
    json_object_set_new(o, "data", arr);
    return o;
  }
};

json_t* ints_array(std::initializer_list<int> v) {
  json_t* a = json_array();
  for (int x : v) json_array_append_new(a, json_integer(x));
  return a;
}
template <size_t N>
json_t* ints_array(const int (&v)[N], json_t* a = nullptr) {
  if (!a) a = json_array();
  for (int x : v) json_array_append_new(a, json_integer(x));
  return a;
}

using handler = json_t* (*)(const Cmd&);

// ---- status ----

json_t* get_status(const Cmd& c) {
  int version = 0, stm = 0, date = 0, faults = 0;
  gps_status_t gps;
  merid_status_t st;
  cell_status_t cell;
  if (c.imp) {
    c.imp->getVersion(version, stm, date);
    c.imp->getStatus(gps, st, cell);
    c.imp->getUpdateSystemFaults(faults);
  }
  gps.time[sizeof gps.time - 1] = 0;
  return c.answer(json_pack(
      "[i,i,i,i,f,f,f,f,i,s,i,i,i,i,i,s,s,s,s,s,s,i,i,s,i,s,s,i,i]", static_cast<int>(st.battery), st.temperature,
      st.total_size, st.used_size, gps.latitude, gps.longitude, gps.altitude, gps.speed, gps.satellites, gps.time,
      gps.fix == 2 ? 1 : 0, version, stm, date, cell.quality, cell.ip, cell.net_type, cell.operator_name, cell.imei,
      cell.imsi, cell.band, cell.rssi, cell.rsrp, cell.cell_hex, cell.rsrq, cell.tx_rate, cell.rx_rate, faults,
      static_cast<int>(st.fs_type)));
}

json_t* get_short_status(const Cmd& c) {
  int h = 0, mi = 0, s = 0, d = 0, mo = 0, y = 0, mode = 0, wait = 0;
  gps_status_t gps;
  merid_status_t st;
  cell_status_t cell;
  int no_stm = 1;
  if (c.imp) {
    c.imp->getEventsMode(mode, wait);
    c.imp->getRTCTime(h, mi, s, d, mo, y);
    c.imp->getStatus(gps, st, cell);
    no_stm = c.imp->m_stm ? 0 : 1;
  }
  return c.answer(ints_array({cell.quality, h, mi, s, d, mo, y, mode, no_stm}));
}

// ---- video, streaming, recording ----

json_t* set_video(const Cmd& c) {
  int v[MERID_VIDEO_VALUES];
  c.ints(v, 1);
  if (c.imp) c.imp->setVideoParams(c.i(0), v);
  return c.ack_always();
}
json_t* get_video(const Cmd& c) {
  int v[MERID_VIDEO_VALUES] = {};
  const int mux = c.i(0);
  if (c.imp) c.imp->getVideoParams(mux, v);
  return c.answer(ints_array(v, ints_array({mux})));
}

json_t* set_streaming_params(const Cmd& c) {
  // [mux, auto_operation, dstip, video_src, audio, data, protocol, url, dstport]
  if (c.imp)
    c.imp->setStreamingParams(c.i(0), c.i(1), c.i(3), c.s(7), c.i(4), c.i(5), c.i(6), c.s(2), c.i(8));
  return c.ack_always();
}
json_t* get_streaming_params(const Cmd& c) {
  int autoop = 0, src = 0, audio = 0, data = 0, protocol = 0, port = 0;
  std::string url, ip;
  const int mux = c.i(0);
  if (c.imp) c.imp->getStreamingParams(mux, autoop, src, url, audio, data, protocol, ip, port);
  return c.answer(json_pack("[i,i,s,i,i,i,i,s,i]", mux, autoop, ip.c_str(), src, audio, data, protocol, url.c_str(),
                            port));
}

json_t* set_gps_params(const Cmd& c) {
  if (c.imp) c.imp->setGpsParams(c.i(0), c.i(1), c.i(2), c.i(3));
  return c.ack_always();
}
json_t* get_gps_params(const Cmd& c) {
  int a = 0, b = 0, d = 0, e = 0;
  if (c.imp) c.imp->getGpsParams(a, b, d, e);
  return c.answer(ints_array({a, b, d, e}));
}

json_t* set_recording(const Cmd& c) {
  return c.answer(ints_array({c.imp ? c.imp->setRecording(c.i(0), c.i(1)) : ERROR_TYPE_UNKNOWN}));
}
json_t* set_streaming(const Cmd& c) {
  return c.answer(ints_array({c.imp ? c.imp->setStreaming(c.i(0), c.i(1)) : ERROR_TYPE_UNKNOWN}));
}
json_t* set_image_capture(const Cmd& c) {
  return c.answer(ints_array({c.imp ? c.imp->setImageCapture(c.i(0), c.i(1)) : ERROR_TYPE_UNKNOWN}));
}

json_t* get_active_mux_action(const Cmd& c) {
  int bits = 0;
  const int mux = c.i(0);
  if (c.imp) c.imp->getActiveMuxAction(mux, bits);
  return c.answer(ints_array({mux, bits}));
}

json_t* get_camera_count(const Cmd& c) { return c.answer(ints_array({c.imp ? c.imp->getCameraCount() : 0})); }

json_t* get_camera_info(const Cmd& c) {
  cam_info_t ci{};
  const int cam = c.i(0);
  int fourcc = 0, w = 0, h = 0;
  if (c.imp && c.imp->getCameraInfo(cam, ci) == 0) {
    int k = 0;
    for (const auto& m : ci.modes)
      if (k++ == ci.mode) {
        fourcc = static_cast<int>(m.fourcc);
        w = static_cast<int>(m.width);
        h = static_cast<int>(m.height);
      }
  } else {
    ci = cam_info_t{};
  }
  return c.answer(ints_array({ci.id, ci.kind, ci.devid, ci.channel, ci.fixed, ci.mode, ci.fps_or_format, fourcc, w, h}));
}

json_t* set_record_params(const Cmd& c) {
  int v[MERID_RECORD_VALUES];
  c.ints(v, 0);
  if (c.imp) c.imp->setRecordParams(v);
  return c.ack_always();
}
json_t* get_record_params(const Cmd& c) {
  int v[MERID_RECORD_VALUES] = {};
  if (!c.imp || c.imp->getRecordParams(v) == -1) return c.ack(MERID_ACK_FAIL);
  return c.answer(ints_array(v));
}

json_t* get_camera_csi(const Cmd& c) {
  std::string text;
  const int port = c.i(0), entry = c.i(1);
  if (!c.imp || c.imp->getCameraCsi(port, entry, text) == -1) return c.ack(MERID_ACK_FAIL);
  return c.answer(json_pack("[i,i,s]", port, entry, text.c_str()));
}

json_t* get_sensor_counter(const Cmd& c) {
  int n = 0;
  if (c.imp) c.imp->getActiveSensorCounter(n);
  return c.answer(ints_array({n}));
}

json_t* get_sensor_info(const Cmd& c) {
  int sensor = c.i(0), modes = 0, selected = 0;
  if (!c.imp || c.imp->getSensorInfo(sensor, modes, selected) == -1) return c.ack(MERID_ACK_FAIL);
  return c.answer(ints_array({sensor, modes, selected}));
}

json_t* get_sensor_mode(const Cmd& c) {
  int sensor = c.i(0), mode = c.i(1), zero = 0, w = 0, h = 0, fps = 0, fmt = 0;
  if (!c.imp || c.imp->getSensorModeByI(sensor, mode, zero, w, h, fps, fmt) == -1) return c.ack(MERID_ACK_FAIL);
  return c.answer(ints_array({sensor, mode, zero, w, h, fps, fmt}));
}

json_t* set_sensor_mode(const Cmd& c) {
  return c.ack_by_result(c.imp ? c.imp->setSensorModeByI(c.i(0), c.i(1)) : -1);
}

// ---- GPS recording ----

json_t* set_gps_recording(const Cmd& c) {
  const int on = c.i(0);
  std::printf("%s.%d gps recording(%d)\n\r", __FUNCTION__, __LINE__, on);
  if (c.imp) c.imp->setGPSRecording(on);
  return c.ack_always();
}
json_t* is_gps_record_active(const Cmd& c) {
  return c.answer(ints_array({c.imp && c.imp->isGPSRecordActive() ? 1 : 0}));
}

// ---- audio, overlay, image capture, MTU, motion detection ----

json_t* set_audio(const Cmd& c) {
  int v[MERID_AUDIO_VALUES];
  c.ints(v, 0);
  if (c.imp) c.imp->setAudioParams(v);
  return c.ack_always();
}
json_t* get_audio(const Cmd& c) {
  int v[MERID_AUDIO_VALUES] = {};
  if (!c.imp || c.imp->getAudioParams(v) != 0) return c.ack(MERID_ACK_FAIL);
  return c.answer(ints_array(v));
}

json_t* set_overlay(const Cmd& c) {
  return c.ack_by_result(c.imp ? c.imp->setOverlayParams(c.i(0), c.i(1), c.i(2), c.i(3)) : -1);
}
json_t* get_overlay(const Cmd& c) {
  int a = 0, b = 0, d = 0, e = 0;
  if (!c.imp || c.imp->getOverlayParams(a, b, d, e) != 0) return c.ack(MERID_ACK_FAIL);
  return c.answer(ints_array({a, b, d, e}));
}

json_t* set_image_capture_params(const Cmd& c) {
  return c.ack_by_result(c.imp ? c.imp->setImageCaptureParams(c.i(0), c.i(1), c.i(2)) : -1);
}
json_t* get_image_capture_params(const Cmd& c) {
  int a = 0, b = 0, d = 0;
  if (!c.imp || c.imp->getImageCaptureParams(a, b, d) != 0) return c.ack(MERID_ACK_FAIL);
  return c.answer(ints_array({a, b, d}));
}

json_t* set_mtu_mux(const Cmd& c) {
  if (c.imp) c.imp->setMtuMuxParams(c.i(0), c.i(1), c.i(2));
  return c.ack_always();
}
json_t* get_mtu_mux(const Cmd& c) {
  int en = 0, mtu = 0;
  const int mux = c.i(0);
  if (!c.imp || c.imp->getMtuMuxParams(mux, en, mtu) != 0) {
    std::printf("%s.%d ++++++++++\n\r", __FUNCTION__, __LINE__);
    return c.ack(MERID_ACK_FAIL);
  }
  return c.answer(ints_array({mux, en, mtu}));
}

json_t* set_vmd(const Cmd& c) {
  int v[MERID_VMD_VALUES];
  c.ints(v, 0);
  std::printf("%s.%d enable(%d) size_sens(%d) motion_sens(%d) frm_distance(%d) start_act(%d) stop_act(%d) "
              "show_rect(%d) \n\r",
              __FUNCTION__, __LINE__, v[0], v[1], v[2], v[3], v[4], v[5], v[6]);
  return c.ack_by_result(c.imp ? c.imp->setVMDParams(v) : -1);
}
json_t* get_vmd(const Cmd& c) {
  int v[MERID_VMD_VALUES] = {};
  if (!c.imp || c.imp->getVMDParams(v) != 0) return c.ack(MERID_ACK_FAIL);
  return c.answer(ints_array(v));
}

// ---- AI encode ----

// The request carries elements 10 and 11 crossed against the stored order.
json_t* set_ai_encode(const Cmd& c) {
  int v[MERID_AI_ENCODE_VALUES];
  c.ints(v, 0);
  std::swap(v[10], v[11]);
  if (c.imp) c.imp->setAIEncodeParams(v);
  return c.ack_always();
}
json_t* get_ai_encode(const Cmd& c) {
  int v[MERID_AI_ENCODE_VALUES] = {};
  if (!c.imp || c.imp->getAIEncodeParams(v) != 0) {
    std::printf("%s.%d getAIEncodeParams failed\n\r", __FUNCTION__, __LINE__);
    return c.ack(MERID_ACK_FAIL);
  }
  json_t* o = c.answer(ints_array(v));
  json_object_set_new(o, "len", json_integer(MERID_AI_ENCODE_VALUES + 1));
  return o;
}

json_t* update_ai_enc_class_cmd(const Cmd& c) {
  update_class_t u{c.i(0), c.i(1), c.i(2), c.i(3), c.i(4)};
  update_ai_enc_class(c.i(5), &u);
  update_class(&u);
  return c.ack_always();
}

json_t* set_region_ai_enc(const Cmd& c) {
  int mux = 0, mode = 0;
  if (json_unpack(c.data, "[ii]", &mux, &mode) != 0) {
    std::printf("%s:%d ERROR unpacking cmd 135\n\r", __FUNCTION__, __LINE__);
    return c.ack(MERID_ACK_FAIL);
  }
  set_region_ai_enc_cmd(mux, static_cast<unsigned>(mode));
  return c.ack_always();
}

json_t* set_dyn_bitrate(const Cmd& c) {
  return c.ack_by_result(c.imp ? c.imp->setDynBitrateCellParams(c.i(0)) : -1);
}
json_t* get_dyn_bitrate(const Cmd& c) {
  int mode = 0;
  if (!c.imp || c.imp->getDynBitrateCellParams(mode) != 0) return c.ack(MERID_ACK_FAIL);
  return c.answer(ints_array({mode}));
}

struct Row {
  int id;
  handler fn;
};

// Status and media commands.
constexpr Row kRows[] = {
    {1, get_status},
    {3, set_video},
    {4, get_video},
    {5, set_streaming_params},
    {6, get_streaming_params},
    {7, set_gps_params},
    {8, get_gps_params},
    {9, set_recording},
    {10, set_streaming},
    {19, get_active_mux_action},
    {20, get_camera_count},
    {21, get_camera_info},
    {24, set_record_params},
    {25, get_record_params},
    {26, get_camera_csi},
    {27, get_sensor_counter},
    {28, get_sensor_info},
    {29, get_sensor_mode},
    {60, set_gps_recording},
    {61, is_gps_record_active},
    {62, get_short_status},
    {84, set_audio},
    {85, get_audio},
    {93, set_overlay},
    {94, get_overlay},
    {95, set_image_capture_params},
    {96, get_image_capture_params},
    {97, set_image_capture},
    {110, set_sensor_mode},
    {111, set_mtu_mux},
    {112, get_mtu_mux},
    {128, set_vmd},
    {129, get_vmd},
    {132, set_ai_encode},
    {133, get_ai_encode},
    {134, update_ai_enc_class_cmd},
    {135, set_region_ai_enc},
    {136, set_dyn_bitrate},
    {137, get_dyn_bitrate},
};

constexpr std::array<handler, MERID_CMD_ID_MAX + 1> make_table() {
  std::array<handler, MERID_CMD_ID_MAX + 1> t{};
  for (const Row& r : kRows) t[static_cast<size_t>(r.id)] = r.fn;
  return t;
}
constexpr std::array<handler, MERID_CMD_ID_MAX + 1> kTable = make_table();

}  // namespace

json_t* merid_run_command(MeridManager* manager, MeridImp* imp, int id, json_t* request) {
  if (id < 1 || id > MERID_CMD_ID_MAX || !kTable[static_cast<size_t>(id)]) return nullptr;
  json_t* data = json_object_get(request, "data");
  const Cmd c{manager, imp, id, json_is_array(data) ? data : nullptr};
  return kTable[static_cast<size_t>(id)](c);
}
