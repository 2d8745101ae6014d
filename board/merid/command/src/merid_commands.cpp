// The command table of the Merid command server: one row per command id; ids
// without a row make no answer. Arguments are read element by element from
// "data" with their own type; a missing or mistyped element keeps its start
// value (0, 0.0 or "").
#include <jansson.h>

#include <array>
#include <cstring>
#include <vector>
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
  // A text whose first character the web back end puts in front (dropped when not empty).
  std::string sd(size_t k) const {
    std::string v = s(k);
    if (!v.empty()) v.erase(0, 1);
    return v;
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

// ---- network and connectivity ----

json_t* set_cellular_net(const Cmd& c) {
  if (c.imp) c.imp->setCellularNetParams(c.s(0), c.i(1));
  return c.ack_always();
}
json_t* get_cellular_net(const Cmd& c) {
  std::string apn;
  int eth = 0;
  if (c.imp) c.imp->getCellularNetParams(apn, eth);
  return c.answer(json_pack("[s,i]", apn.c_str(), eth));
}
json_t* enable_cellular(const Cmd& c) { return c.ack_by_result(c.imp ? c.imp->enableCellular(c.i(0)) : -1); }
json_t* is_enable_cellular(const Cmd& c) {
  const int r = c.imp ? c.imp->isEnableCellular() : -1;
  if (r == -1) return c.ack(MERID_ACK_FAIL);
  return c.answer(ints_array({r}));
}

json_t* set_vpn_setup(const Cmd& c) {
  if (c.imp) c.imp->setVpnSetup(c.i(0), c.s(1), c.sd(2), c.sd(3), c.i(4), c.i(5));
  return c.ack_always();
}
json_t* get_vpn_setup(const Cmd& c) {
  int mode = 0, reset = 0, minutes = 0;
  std::string server, user, pass;
  if (!c.imp || c.imp->getVpnSetup(mode, server, user, pass, reset, minutes) == -1) return c.ack(MERID_ACK_FAIL);
  return c.answer(json_pack("[i,s,s,s,i,i]", mode, server.c_str(), user.c_str(), pass.c_str(), reset, minutes));
}

json_t* set_rtsp(const Cmd& c) {
  if (c.imp) c.imp->setRtpsParams(c.i(0), c.i(1), c.i(2), c.sd(3), c.sd(4));
  return c.ack_always();
}
json_t* get_rtsp(const Cmd& c) {
  int mode = 0, port = 0, auth = 0;
  std::string user, pass;
  if (c.imp) c.imp->getRtpsParams(mode, port, auth, user, pass);
  return c.answer(json_pack("[i,i,i,s,s]", mode, port, auth, user.c_str(), pass.c_str()));
}

json_t* get_vpn_state(const Cmd& c) {
  const int r = c.imp ? c.imp->getVpnState() : -1;
  if (r == -1) return c.ack(MERID_ACK_FAIL);
  return c.answer(ints_array({r}));
}

json_t* wifi_set(const Cmd& c) {
  const int enable = c.i(0), mode = c.i(1), state = c.i(2);
  std::printf("%s.%d enable(%d) mode(%d) state(%d) ip[%s] mask[%s]  gateway[%s]\n\r", __FUNCTION__, __LINE__, enable,
              mode, state, c.s(3).c_str(), c.s(4).c_str(), c.s(5).c_str());
  if (c.imp)
    c.imp->WiFiSetParams(enable, mode, state, c.s(3), c.s(4), c.s(5), c.s(6), c.sd(7), c.s(8), c.sd(9), c.s(10),
                         c.s(11), c.s(12), c.s(13), c.s(14));
  return c.ack_always();
}
json_t* wifi_get(const Cmd& c) {
  int enable = 0, mode = 0;
  std::string ip, mask, gw, ssid, hs, hpass, hip, hmask, hgw, rmin, rmax;
  if (c.imp) c.imp->WiFiGetParams(enable, mode, ip, mask, gw, ssid, hs, hpass, hip, hmask, hgw, rmin, rmax);
  return c.answer(json_pack("[i,i,s,s,s,s,s,s,s,s,s,s,s]", enable, mode, ip.c_str(), mask.c_str(), gw.c_str(),
                            ssid.c_str(), hs.c_str(), hpass.c_str(), hip.c_str(), hmask.c_str(), hgw.c_str(),
                            rmin.c_str(), rmax.c_str()));
}
json_t* wifi_status(const Cmd& c) {
  int status = 0;
  std::string a, b;
  if (!c.imp || c.imp->WiFiGetStatus(status, a, b) != 0) return c.ack(MERID_ACK_FAIL);
  return c.answer(json_pack("[i,s,s]", status, a.c_str(), b.c_str()));
}
json_t* wifi_list(const Cmd& c) {
  std::vector<wifi_net_t> list;
  if (!c.imp || c.imp->WiFiGetNetworkList(list) == -1) return c.ack(MERID_ACK_FAIL);
  json_t* arr = json_array();
  for (const wifi_net_t& w : list) {
    const std::string ssid(w.ssid, strnlen(w.ssid, sizeof w.ssid));
    json_array_append_new(arr, json_pack("[i,i,i,i,s]", w.index, w.secured, w.quality, w.status, ssid.c_str()));
  }
  return c.answer(arr);
}

json_t* get_ips_vpn(const Cmd& c) {
  std::string a, b;
  if (c.imp) c.imp->getIpsVpn(a, b);
  return c.answer(json_pack("[s,s]", a.c_str(), b.c_str()));
}

json_t* cellular_status(const Cmd& c) {
  int state = 0, changed = 0;
  if (!c.imp || c.imp->CellularGetStatus(state, changed) != 0) return c.ack(MERID_ACK_FAIL);
  return c.answer(ints_array({state, changed}));
}

json_t* set_action_vpn(const Cmd& c) {
  const int mode = c.i(0);
  std::printf("%s.%d mode(%d)\n\r", __FUNCTION__, __LINE__, mode);
  if (c.imp) c.imp->setActionVpn(mode, c.s(1));
  return c.ack_always();
}

json_t* bands_list(const Cmd& c) {
  std::vector<band_params_t> bands;
  if (!c.imp || c.imp->getCellularBandsList(bands) == -1) return c.ack(MERID_ACK_FAIL);
  json_t* arr = json_array();
  for (const band_params_t& b : bands) {
    const std::string name(b.name, strnlen(b.name, sizeof b.name));
    json_array_append_new(arr, json_pack("[i,i,s]", b.index, b.column, name.c_str()));
  }
  return c.answer(arr);
}

json_t* set_selected_bands(const Cmd& c) {
  if (!c.data) {
    std::fprintf(stderr, "%s.%d invalid or missing data array\n", __FUNCTION__, __LINE__);
    return nullptr;
  }
  const int is_select = c.i(0), fallback = c.i(1);
  std::vector<int> bands;
  json_t* list = json_array_get(c.data, 2);
  if (json_is_array(list))
    for (size_t k = 0; k < json_array_size(list); ++k) {
      json_t* v = json_array_get(list, k);
      if (json_is_integer(v)) bands.push_back(static_cast<int>(json_integer_value(v)));
    }
  std::fprintf(stderr, "%s.%d size(%d)is_select(%d)auto_fallback(%d)\n\r", __FUNCTION__, __LINE__,
               static_cast<int>(bands.size()), is_select, fallback);
  return c.ack_by_result(c.imp ? c.imp->setSelectedCellularBands(is_select, fallback, bands) : -1);
}
json_t* get_selected_bands(const Cmd& c) {
  int is_select = 0, second = 0;
  std::vector<int> bands;
  if (!c.imp || c.imp->getSelectedCellularBands(is_select, second, bands) == -1) return c.ack(MERID_ACK_FAIL);
  json_t* list = json_array();
  for (int b : bands) json_array_append_new(list, json_integer(b));
  json_t* o = json_object();
  json_object_set_new(o, "id", json_integer(c.id));
  json_object_set_new(o, "len", json_integer(static_cast<json_int_t>(bands.size() + 2)));
  json_object_set_new(o, "data", json_pack("[i,i,o]", is_select, second, list));
  return o;
}

json_t* set_s3(const Cmd& c) {
  merid_s3_params_t p;
  p.url = c.sd(0);
  p.access_key = c.sd(1);
  p.secret_key = c.sd(2);
  p.bucket_name = c.sd(3);
  p.ip = c.s(4);
  p.port = c.i(5);
  p.vhost = c.s(6);
  p.user_name = c.sd(7);
  p.password = c.sd(8);
  p.notif_ex_name = c.sd(9);
  p.data_ex_name = c.sd(10);
  p.exchange_type = c.s(11);
  p.vid_notif_route_key = c.s(12);
  p.loc_notif_route_key = c.s(13);
  p.loc_route_key = c.s(14);
  p.device_id = c.i(15);
  std::printf("%s.%d url[%s] bucket[%s] ip[%s] port(%d) vhost[%s] notif_ex[%s] data_ex[%s] type[%s] "
              "vid_notif_route[%s] loc_notif_route[%s] loc_route[%s] device_id(%d)\n\r",
              __FUNCTION__, __LINE__, p.url.c_str(), p.bucket_name.c_str(), p.ip.c_str(), p.port, p.vhost.c_str(),
              p.notif_ex_name.c_str(), p.data_ex_name.c_str(), p.exchange_type.c_str(), p.vid_notif_route_key.c_str(),
              p.loc_notif_route_key.c_str(), p.loc_route_key.c_str(), p.device_id);
  if (c.imp) c.imp->setS3Params(p);
  return c.ack_always();
}
json_t* get_s3(const Cmd& c) {
  merid_s3_params_t p;
  if (!c.imp || c.imp->getS3Params(p) != 0) return c.ack(MERID_ACK_FAIL);
  return c.answer(json_pack("[s,s,s,s,i,s,s,s,s,s,s,s,s,i]", p.url.c_str(), p.access_key.c_str(),
                            p.bucket_name.c_str(), p.ip.c_str(), p.port, p.vhost.c_str(), p.user_name.c_str(),
                            p.notif_ex_name.c_str(), p.data_ex_name.c_str(), p.exchange_type.c_str(),
                            p.vid_notif_route_key.c_str(), p.loc_notif_route_key.c_str(), p.loc_route_key.c_str(),
                            p.device_id));
}

json_t* select_network(const Cmd& c) {
  return c.ack_by_result(c.imp ? c.imp->cellularSelectNetwork(c.i(0)) : -1);
}
json_t* get_network(const Cmd& c) {
  int net = 0;
  if (!c.imp || c.imp->cellularGetNetwork(net) != 0) return c.ack(MERID_ACK_FAIL);
  return c.answer(ints_array({net}));
}

json_t* set_network(const Cmd& c) {
  int sel = 0, bridge = 0, type = 0, enable = 0, mode = 0, mtu_enable = 0, mtu = 0;
  const char *ip = nullptr, *mask = nullptr, *gw = nullptr, *subnet = nullptr, *rmin = nullptr, *rmax = nullptr;
  if (!c.data || json_unpack(c.data, "[iiiiissssssii]", &sel, &bridge, &type, &enable, &mode, &ip, &mask, &gw,
                             &subnet, &rmin, &rmax, &mtu_enable, &mtu) != 0) {
    std::printf("json_unpack failed!\n");
    return nullptr;
  }
  std::printf("%s.%d bridge(%d) ipAddress(%s) maskAddress(%s) gatewayAddress(%s) subnet(%s) rangeMin(%s) "
              "rangeMax(%s)\n\r",
              __FUNCTION__, __LINE__, bridge, ip, mask, gw, subnet, rmin, rmax);
  return c.ack_zero(c.imp ? c.imp->setNetworkParams(sel, bridge, type, enable, mode, ip, mask, gw, subnet, rmin, rmax,
                                                   mtu_enable, mtu)
                          : -1);
}
json_t* get_network_params(const Cmd& c) {
  const int sel = c.i(0);
  int bridge = 0, type = 0, enable = 0, mode = 0, mtu_enable = 0, mtu = 0;
  std::string ip, mask, gw, subnet, rmin, rmax;
  if (!c.imp || c.imp->getNetworkParams(sel, bridge, type, enable, mode, ip, mask, gw, subnet, rmin, rmax,
                                        mtu_enable, mtu) != 0)
    return c.ack(MERID_ACK_FAIL);
  return c.answer(json_pack("[i,i,i,i,i,s,s,s,s,s,s,i,i]", sel, bridge, type, enable, mode, ip.c_str(), mask.c_str(),
                            gw.c_str(), subnet.c_str(), rmin.c_str(), rmax.c_str(), mtu_enable, mtu));
}

json_t* set_onvif(const Cmd& c) { return c.ack_by_result(c.imp ? c.imp->setOnvifParams(c.i(0)) : -1); }
json_t* get_onvif(const Cmd& c) {
  int enable = 0;
  if (!c.imp || c.imp->getOnvifParams(enable) != 0) return c.ack(MERID_ACK_FAIL);
  return c.answer(ints_array({enable}));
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
    {30, set_cellular_net},
    {31, get_cellular_net},
    {32, enable_cellular},
    {33, is_enable_cellular},
    {36, set_vpn_setup},
    {37, get_vpn_setup},
    {54, set_rtsp},
    {55, get_rtsp},
    {59, get_vpn_state},
    {60, set_gps_recording},
    {61, is_gps_record_active},
    {62, get_short_status},
    {63, wifi_set},
    {64, wifi_get},
    {65, wifi_status},
    {66, wifi_list},
    {70, get_ips_vpn},
    {71, cellular_status},
    {75, set_action_vpn},
    {76, bands_list},
    {77, set_selected_bands},
    {78, get_selected_bands},
    {79, set_s3},
    {80, get_s3},
    {84, set_audio},
    {85, get_audio},
    {86, select_network},
    {87, get_network},
    {91, set_network},
    {92, get_network_params},
    {93, set_overlay},
    {94, get_overlay},
    {95, set_image_capture_params},
    {96, get_image_capture_params},
    {97, set_image_capture},
    {101, set_onvif},
    {102, get_onvif},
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
