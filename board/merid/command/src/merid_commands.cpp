// The command table of the Merid command server: one row per command id; ids
// without a row make no answer. Arguments are read element by element from
// "data" with their own type; a missing or mistyped element keeps its start
// value (0, 0.0 or "").
#include <jansson.h>

#include <algorithm>
#include <array>
#include <list>
#include <cstring>
#include <vector>
#include <cstdio>
#include <string>

#include "ai_encode_cfg.h"
#include "ai_event_rules/ai_event_rules.h"
#include "merid_events/event_records.h"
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
  double f(size_t k) const {
    json_t* v = json_array_get(data, k);
    return json_is_real(v) ? json_real_value(v) : 0.0;
  }
  // True when "data" holds at least these elements with these types (i
  // integer, s string, f real, o anything), as an unpack format checks them.
  bool typed(const char* kinds) const {
    if (!data) return false;
    for (size_t k = 0; kinds[k]; ++k) {
      json_t* v = json_array_get(data, k);
      if (!v) return false;
      switch (kinds[k]) {
        case 'i': if (!json_is_integer(v)) return false; break;
        case 's': if (!json_is_string(v)) return false; break;
        case 'f': if (!json_is_real(v)) return false; break;
        default: break;
      }
    }
    return true;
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
  // The lock flag is the input-locked word; the pixel format comes with the
  // selected mode further on.
  return c.answer(ints_array({ci.id, ci.kind, ci.devid, ci.channel, ci.present, ci.mode, ci.fps_or_format, fourcc, w, h}));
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

// ---- events (Pyrrin engine) ----

constexpr int kPyrrinElements = 22;
const char* const kPyrrinKinds = "isiiiiiiiiiiiiiiiiiiii";

// Names are kept with a NUL: at most 29 characters.
void copy_event_name(char (&dst)[MERID_EVENT_NAME], const std::string& src) {
  std::memset(dst, 0, sizeof dst);
  std::memcpy(dst, src.data(), std::min(src.size(), sizeof dst - 1));
}
std::string event_name(const char (&name)[MERID_EVENT_NAME]) {
  return std::string(name, strnlen(name, MERID_EVENT_NAME - 1));
}

event_params_t pyrrin_event(const Cmd& c) {
  event_params_t e;
  std::memset(&e, 0, sizeof e);
  e.id = c.i(0);
  copy_event_name(e.name, c.s(1));
  e.trigger_type = c.i(2);
  e.trigger_mux = c.i(3) - 1;  // 1-based on the wire
  e.start_time = c.i(4);
  for (int m = 0; m < MERID_EVENT_MUXES; ++m) set_event_mux(e, m, c.i(5 + static_cast<size_t>(m)));
  e.gps = c.i(13);
  e.ftp_unload = c.i(14);
  e.cellular_mode = c.i(15);
  e.gpio_bits = c.i(16);
  e.duration_min = c.i(17);
  e.power_off_at_end = c.i(18);
  e.interval_count = c.i(19);  // elements 19 and 20 cross
  e.interval_units = c.i(20);
  e.end_time = c.i(21);
  return e;
}

json_t* add_event(const Cmd& c) {
  event_params_t e = pyrrin_event(c);
  return c.ack_by_result(c.imp ? c.imp->addEvent(&e) : -1);
}
json_t* edit_event(const Cmd& c) {
  if (!c.typed(kPyrrinKinds)) return c.ack(MERID_ACK_FAIL);
  event_params_t e = pyrrin_event(c);
  return c.ack_by_result(c.imp ? c.imp->editEvent(&e) : -1);
}
json_t* delete_event(const Cmd& c) {
  if (!c.typed("i")) return c.ack(MERID_ACK_FAIL);
  return c.ack_by_result(c.imp ? c.imp->deleteEvent(c.i(0)) : -1);
}
json_t* events_count(const Cmd& c) {
  const int n = c.imp ? c.imp->getEventsCount() : -1;
  if (n == -1) return c.ack(MERID_ACK_FAIL);
  return c.answer(ints_array({n}));
}
json_t* event_info(const Cmd& c) {
  event_params_t e;
  std::memset(&e, 0, sizeof e);
  if (!c.typed("i") || !c.imp || c.imp->getEventInfo(c.i(0), e) == -1) return c.ack(MERID_ACK_FAIL);
  json_t* a = json_array();
  json_array_append_new(a, json_integer(e.id));
  json_array_append_new(a, json_string(event_name(e.name).c_str()));
  const int32_t rest[] = {e.trigger_type, e.trigger_mux + 1, e.start_time, e.mux0, e.mux1, e.mux2, e.mux3,
                          e.mux4, e.mux5, e.mux6, e.mux7, e.gps, e.ftp_unload, e.cellular_mode, e.gpio_bits,
                          e.duration_min, e.power_off_at_end, e.interval_count, e.interval_units, e.end_time};
  for (int32_t v : rest) json_array_append_new(a, json_integer(v));
  static_assert(2 + sizeof rest / sizeof rest[0] == kPyrrinElements);
  return c.answer(a);
}
json_t* active_event_info(const Cmd& c) {
  event_params_t e;
  std::memset(&e, 0, sizeof e);
  if (!c.typed("i") || !c.imp || c.imp->getActiveEventInfo(c.i(0), e) == -1) return c.ack(MERID_ACK_FAIL);
  json_t* a = json_array();
  json_array_append_new(a, json_integer(e.start_sec));
  json_array_append_new(a, json_string(event_name(e.name).c_str()));
  const int32_t rest[] = {e.trigger_type, e.mux0,         e.mux1,         e.mux2,
                          e.mux3,         e.mux4,         e.mux5,         e.mux6,
                          e.mux7,         e.gps,          e.ftp_unload,   e.duration_min,
                          e.power_off_at_end, e.remaining_sec, e.is_resume};
  for (int32_t v : rest) json_array_append_new(a, json_integer(v));
  return c.answer(a);
}

json_t* set_events_mode(const Cmd& c) {
  const int mode = c.i(0), wait = c.i(1);
  std::fprintf(stderr, "%s.%d mode(%d) wait_time(%d)\n\r", __FUNCTION__, __LINE__, mode, wait);
  if (c.imp) c.imp->setEventsMode(mode, wait);
  return c.ack_always();
}
json_t* get_events_mode(const Cmd& c) {
  int mode = 0, wait = 0;
  if (c.imp) c.imp->getEventsMode(mode, wait);
  return c.answer(ints_array({mode, wait}));
}

// ---- events (Kolvet engine) ----

int elem_i(json_t* arr, size_t k) {
  json_t* v = json_array_get(arr, k);
  return json_is_integer(v) ? static_cast<int>(json_integer_value(v)) : 0;
}

// One action array [id, type, ...]; false for a type outside 0..7.
bool build_action(json_t* a, event_action_t& out) {
  const int id = elem_i(a, 0), type = elem_i(a, 1);
  switch (type) {
    case ACTION_TYPE_DELAY: out = action_delay_t{id, type, elem_i(a, 2), elem_i(a, 3)}; break;
    case ACTION_TYPE_VIDEO: {
      action_record_stream_t r;
      r.id = id;
      r.duration_num = elem_i(a, 2);
      r.duration_units = elem_i(a, 3);
      json_t* mux = json_array_get(a, 4);
      if (json_is_array(mux) && json_array_size(mux) >= MERID_EVENT_MUXES)
        for (int m = 0; m < MERID_EVENT_MUXES; ++m) r.mux(m) = elem_i(mux, static_cast<size_t>(m));
      r.gps = elem_i(a, 5);
      out = r;
      break;
    }
    case ACTION_TYPE_MODEM: out = action_modem_t{id, type, elem_i(a, 2)}; break;
    case ACTION_TYPE_FTP: out = action_ftp_unload_t{id, type, elem_i(a, 2)}; break;
    case ACTION_TYPE_AI: out = action_ai_t{id, type, elem_i(a, 2)}; break;
    case ACTION_TYPE_EXT_DEV_POWER:
      out = action_ext_dev_power_t{id,           type,         elem_i(a, 2), elem_i(a, 3),
                                   elem_i(a, 4), elem_i(a, 5), elem_i(a, 6), elem_i(a, 7)};
      break;
    case ACTION_TYPE_POWER_OFF: out = action_power_off_t{id, type, elem_i(a, 2)}; break;
    case ACTION_TYPE_GPIO: out = action_gpio_t{id, type, elem_i(a, 2)}; break;
    default: return false;
  }
  return true;
}

json_t* set_event_new(const Cmd& c) {
  if (!c.data) {
    std::fprintf(stderr, "%s.%d invalid or missing data array\n", __FUNCTION__, __LINE__);
    return nullptr;
  }
  event_params_new_t e;
  const int sub = c.i(0);
  e.id = c.i(1);
  e.state = c.i(2);
  copy_event_name(e.name, c.s(3));
  e.color = c.i(4);
  e.trigger_method = c.i(5);
  e.start_time = c.i(6);
  e.trigger_range = c.i(7);
  e.min_start_date = c.i(8);
  e.max_start_date = c.i(9);
  e.repeat = c.i(10);
  e.interval = c.i(11);
  e.end_action = c.i(12);
  e.end_date = c.i(13);
  const int trig = c.i(14);
  e.ai_trigger_mux = trig >= 1 && trig <= 4 ? trig : 1;
  json_t* actions = json_array_get(c.data, 15);
  if (!json_is_array(actions)) {
    std::fprintf(stderr, "%s.%d invalid or missing actions array\n", __FUNCTION__, __LINE__);
    return nullptr;
  }
  for (size_t k = 0; k < json_array_size(actions); ++k) {
    json_t* a = json_array_get(actions, k);
    if (!json_is_array(a)) {
      std::fprintf(stderr, "%s.%d invalid action element\n", __FUNCTION__, __LINE__);
      continue;
    }
    event_action_t act;
    if (build_action(a, act)) e.actions.push_back(act);
  }
  event_params_new_t copy = e;
  return c.ack_zero(c.imp ? c.imp->setEventNew(sub, &copy) : -1);
}

json_t* delete_event_new(const Cmd& c) {
  if (!c.typed("i")) return c.ack(MERID_ACK_FAIL);
  return c.ack_by_result(c.imp ? c.imp->deleteEventNew(c.i(0)) : -1);
}
json_t* events_count_new(const Cmd& c) {
  const int n = c.imp ? c.imp->getEventsCountNew() : -1;
  if (n == -1) return c.ack(MERID_ACK_FAIL);
  return c.answer(ints_array({n}));
}

// The action as its array; null when its stored type and alternative disagree.
json_t* action_array(const event_action_t& act) {
  const int type = action_type(act);
  if (static_cast<size_t>(type) != act.index()) return nullptr;
  const int id = action_id(act);
  switch (type) {
    case ACTION_TYPE_DELAY: {
      const auto& a = std::get<action_delay_t>(act);
      return ints_array({id, type, a.duration_num, a.duration_units});
    }
    case ACTION_TYPE_VIDEO: {
      const auto& a = std::get<action_record_stream_t>(act);
      json_t* mux = json_array();
      for (int m = 0; m < MERID_EVENT_MUXES; ++m) json_array_append_new(mux, json_integer(a.mux(m)));
      return json_pack("[i,i,i,i,o,i]", id, type, a.duration_num, a.duration_units, mux, a.gps);
    }
    case ACTION_TYPE_MODEM: return ints_array({id, type, std::get<action_modem_t>(act).mode});
    case ACTION_TYPE_FTP: return ints_array({id, type, std::get<action_ftp_unload_t>(act).ftp_unload});
    case ACTION_TYPE_AI: return ints_array({id, type, std::get<action_ai_t>(act).mode});
    case ACTION_TYPE_EXT_DEV_POWER: {
      std::printf("%s.%d \n\r", __FUNCTION__, __LINE__);
      const auto& a = std::get<action_ext_dev_power_t>(act);
      return ints_array({id, type, a.vcam1, a.vpass, a.vmezz, a.vopass2, a.hailopon, a.usb1});
    }
    case ACTION_TYPE_POWER_OFF:
      std::printf("%s.%d \n\r", __FUNCTION__, __LINE__);
      return ints_array({id, type, std::get<action_power_off_t>(act).power_type});
    case ACTION_TYPE_GPIO: {
      const int bits = std::get<action_gpio_t>(act).gpio_bits;
      std::printf("%s.%d gpio_bits(%d)\n\r", __FUNCTION__, __LINE__, bits);
      return ints_array({id, type, bits});
    }
    default: return nullptr;
  }
}

json_t* event_info_new(const Cmd& c) {
  event_params_new_t e;
  if (!c.typed("i") || !c.imp || c.imp->getEventInfoNew(c.i(0), e) == -1) return c.ack(MERID_ACK_FAIL);
  json_t* actions = json_array();
  for (const event_action_t& act : e.actions)
    if (json_t* a = action_array(act)) json_array_append_new(actions, a);
  json_t* a = json_array();
  json_array_append_new(a, json_integer(e.id));
  json_array_append_new(a, json_integer(e.state));
  json_array_append_new(a, json_string(event_name(e.name).c_str()));
  for (int32_t v : {e.color, e.trigger_method, e.start_time, e.trigger_range, e.min_start_date, e.max_start_date,
                    e.repeat, e.interval, e.end_action, e.end_date, e.ai_trigger_mux})
    json_array_append_new(a, json_integer(v));
  json_array_append_new(a, actions);
  return c.answer(a);
}

json_t* active_event_status(const Cmd& c) {
  std::list<events_status_t> list;
  if (!c.imp || c.imp->getActiveEventStatus(list) != 0) return c.ack(MERID_ACK_FAIL);
  json_t* arr = json_array();
  for (const events_status_t& s : list) {
    json_t* acts = json_array();
    for (const action_status_t& a : s.actions)
      json_array_append_new(acts, json_pack("{s:i,s:i,s:i,s:i,s:i}", "id", a.id, "type", a.type, "status", a.status,
                                            "duration_sec", a.duration_sec, "elapsed_time_sec",
                                            a.elapsed_time_sec));
    const std::string name(s.name, strnlen(s.name, sizeof s.name));
    json_t* o = json_object();
    json_object_set_new(o, "id", json_integer(s.id));
    json_object_set_new(o, "name", json_string(name.c_str()));
    json_object_set_new(o, "type", json_integer(s.type));
    json_object_set_new(o, "start_time", json_integer(s.start_time));
    json_object_set_new(o, "is_resume", json_integer(s.is_resume));
    json_object_set_new(o, "actions", acts);
    json_array_append_new(arr, o);
  }
  return c.answer(arr);
}

// ---- AI event set-up ----

json_t* data_204(const Cmd& c) { return c.answer(ints_array({MERID_ACK_FAIL})); }

json_t* ai_model_by_index(const Cmd& c) {
  if (!c.typed("i")) return c.ack(MERID_ACK_FAIL);
  std::string name;
  const int index = c.i(0);
  if (!c.imp || c.imp->getAiSetupModelByIndex(index, name) != 0) return data_204(c);
  return c.answer(json_pack("[i,s]", index, name.c_str()));
}
json_t* ai_class_by_index(const Cmd& c) {
  if (!c.typed("ii")) return c.ack(MERID_ACK_FAIL);
  ai_event_class_t cls{};
  if (!c.imp || c.imp->getAiSetupClassByIndex(c.i(0), c.i(1), cls) != 0) return data_204(c);
  const std::string name(cls.class_name, strnlen(cls.class_name, sizeof cls.class_name));
  return c.answer(json_pack("[i,i,i,s]", cls.class_id, cls.enabled != 0 ? 1 : 0, cls.min_confidence, name.c_str()));
}
json_t* ai_set_class(const Cmd& c) {
  if (!c.typed("iiii")) return c.ack(MERID_ACK_FAIL);
  return c.ack_zero(c.imp ? c.imp->setAiSetupClassCfg(c.i(0), c.i(1), c.i(2), c.i(3)) : -1);
}
json_t* ai_get_selected(const Cmd& c) {
  int index = 0;
  if (!c.imp || c.imp->getAiSetupSelectedModel(index) != 0) return c.ack(MERID_ACK_FAIL);
  return c.answer(ints_array({index}));
}
json_t* ai_set_selected(const Cmd& c) {
  if (!c.typed("i")) return c.ack(MERID_ACK_FAIL);
  return c.ack_zero(c.imp ? c.imp->setAiSetupSelectedModel(c.i(0)) : -1);
}
json_t* ai_event_ready(const Cmd& c) {
  AiEventSetup* a = c.imp ? c.imp->m_ai_event_setup : nullptr;
  return c.answer(ints_array({a && a->isAiEventReady() ? 1 : 0}));
}

// ---- power, time, public key ----

json_t* power_off(const Cmd& c) {
  if (c.imp) {
    c.imp->cellular_power_off();
    c.imp->powerOff();
  }
  return c.ack_always();
}
json_t* reboot_cmd(const Cmd& c) {
  if (c.imp) c.imp->reboot();
  return c.ack_always();
}
json_t* current_mount(const Cmd& c) {
  int kind = 0;
  if (!c.imp || c.imp->getCurrentMount(kind) == -1) return c.ack(MERID_ACK_FAIL);
  return c.answer(ints_array({kind}));
}
json_t* delete_log(const Cmd& c) { return c.ack_by_result(c.imp ? c.imp->deleteLog() : -1); }
json_t* factory_default(const Cmd& c) {
  if (c.imp) c.imp->factoryDefault(c.i(0));
  return c.ack_always();
}
json_t* toggle_system_power(const Cmd& c) {
  if (c.imp) {
    int low = 0;
    c.imp->getSystemPower(low);
    c.imp->setSystemPower(low ? 0 : 1);
  }
  return c.ack_always();
}
json_t* get_system_power(const Cmd& c) {
  int low = 0;
  if (!c.imp || c.imp->getSystemPower(low) == -1) return c.ack(MERID_ACK_FAIL);
  return c.answer(ints_array({low ? 1 : 0}));
}
json_t* set_time(const Cmd& c) {
  if (c.imp) {
    c.imp->setTimeParams(c.i(6), c.i(7));
    c.imp->setRTCTime(c.i(0), c.i(1), c.i(2), c.i(3), c.i(4), c.i(5));
  }
  return c.ack_always();
}
json_t* get_time(const Cmd& c) {
  int h = 0, mi = 0, s = 0, d = 0, mo = 0, y = 0, src = 0, off = 0;
  if (c.imp) {
    c.imp->getRTCTime(h, mi, s, d, mo, y);
    c.imp->getTimeParams(src, off);
  }
  return c.answer(ints_array({h, mi, s, d, mo, y, src, off}));
}
json_t* time_to_power_off(const Cmd& c) {
  return c.answer(ints_array({c.manager ? c.manager->getTimeToPowerOff() : -1}));
}
json_t* deep_power_off(const Cmd& c) {
  std::fprintf(stderr, "%s.%d DEEP_POWER_OFF\n\r", __FUNCTION__, __LINE__);
  if (c.imp) c.imp->deepPowerOff();
  return c.ack_always();
}
json_t* set_public_key(const Cmd& c) {
  if (c.imp) c.imp->setNamePublicKey(c.s(0));
  return c.ack_always();
}
json_t* get_public_key(const Cmd& c) {
  std::string name;
  if (!c.imp || c.imp->getNamePublicKey(name) == -1) return c.ack(MERID_ACK_FAIL);
  return c.answer(json_pack("[s]", name.c_str()));
}
json_t* cancel_auto_shutdown(const Cmd& c) {
  if (c.manager) c.manager->cancelAutoShutdown();
  return c.ack_always();
}
json_t* set_power_pyrrin(const Cmd& c) {
  if (c.imp) c.imp->setExternalPowerPyrrin(c.i(0), c.i(1), c.i(2), c.i(3));
  return c.ack_always();
}
json_t* get_power_pyrrin(const Cmd& c) {
  int a = 0, b = 0, d = 0, e = 0;
  if (c.imp) c.imp->getExternalPowerPyrrin(a, b, d, e);
  return c.answer(ints_array({a, b, d, e}));
}
json_t* set_power_kolvet(const Cmd& c) {
  if (c.imp) c.imp->setExternalPowerKolvat(c.i(0), c.i(1), c.i(2), c.i(3), c.i(4), c.i(5));
  return c.ack_always();
}
json_t* get_power_kolvet(const Cmd& c) {
  int v[6] = {};
  if (c.imp) c.imp->getExternalPowerKolvat(v[0], v[1], v[2], v[3], v[4], v[5]);
  return c.answer(ints_array(v));
}

// ---- storage and files ----

json_t* files_page(const Cmd& c) {
  const int mux = c.i(0), first = c.i(1);
  int total = 0;
  std::vector<file_data_t> files;
  if (c.imp) c.imp->getFilesByIDX(mux, first, total, files);
  json_t* list = json_array();
  int k = 0;
  for (const file_data_t& f : files) {
    std::string size;
    c.imp->convertSizeToString(f.size, size);
    const std::string name(f.name, strnlen(f.name, sizeof f.name));
    json_array_append_new(list, json_pack("[i,i,s,i,s,i,i]", mux, first + k++, name.c_str(), f.duration, size.c_str(),
                                          f.locked, f.upload_state));
  }
  json_t* o = json_object();
  json_object_set_new(o, "id", json_integer(c.id));
  json_object_set_new(o, "len", json_integer(static_cast<json_int_t>(files.size())));
  json_object_set_new(o, "data", json_pack("[o,i]", list, total));
  return o;
}
json_t* files_folder(const Cmd& c) {
  std::vector<std::string> folders;
  if (c.imp) c.imp->getFilesFolder(folders);
  std::printf("%s.%d folder count(%d)\n\r", __FUNCTION__, __LINE__, static_cast<int>(folders.size()));
  return nullptr;
}
// No datagram carries more names than this; a larger count would only add
// empty names.
constexpr int kMaxFileSlots = MERID_CMD_BUFFER;
json_t* apply_action_files(const Cmd& c) {
  const int action = c.i(0), mux = c.i(1);
  const int count = std::clamp(c.i(2), 0, kMaxFileSlots);
  json_t* names = json_array_get(c.data, 3);
  std::vector<char> slots(static_cast<size_t>(std::max(count, 1)) * MERID_FILE_SLOT, 0);
  for (int k = 0; k < count; ++k) {
    json_t* n = json_array_get(names, static_cast<size_t>(k));  // null for a missing array or element
    if (!json_is_string(n)) continue;
    const size_t len = std::min(json_string_length(n), static_cast<size_t>(MERID_FILE_SLOT - 1));
    std::memcpy(slots.data() + static_cast<size_t>(k) * MERID_FILE_SLOT, json_string_value(n), len);
  }
  const int r = c.imp ? c.imp->applyActionFiles(action, mux, count, slots.data()) : -1;
  if (action == 0) return c.answer(ints_array({r}));
  return c.ack_always();
}
json_t* rec_folders(const Cmd& c) {
  std::vector<std::string> folders;
  if (!c.imp || c.imp->getExistRecFoldersList(folders) == -1) return c.ack(MERID_ACK_FAIL);
  json_t* arr = json_array();
  for (const auto& f : folders) json_array_append_new(arr, json_string(f.c_str()));
  return c.answer(arr);
}
json_t* status_action_files(const Cmd& c) {
  int state = 0;
  if (!c.imp || c.imp->getStatusActionFiles(state) != 0) return c.ack(MERID_ACK_FAIL);
  return c.answer(ints_array({state}));
}
json_t* format_disk(const Cmd& c) {
  if (c.imp) c.imp->formatDisk();
  return c.ack_always();
}
json_t* is_format_active(const Cmd& c) {
  return c.answer(ints_array({c.imp && c.imp->m_format_active.load() ? 1 : 0}));
}

// ---- accelerometer, LEDs, log archive ----

json_t* set_accelerometer(const Cmd& c) {
  return c.ack_zero(c.imp ? c.imp->setAccelerometerParams(c.i(0), c.i(1)) : -1);
}
json_t* get_accelerometer(const Cmd& c) {
  int a = 0, b = 0;
  if (!c.imp || c.imp->getAccelerometerParams(a, b) != 0) return c.ack(MERID_ACK_FAIL);
  return c.answer(ints_array({a, b}));
}
json_t* set_led(const Cmd& c) { return c.ack_by_result(c.imp ? c.imp->setLedParams(c.i(0)) : -1); }
json_t* get_led(const Cmd& c) {
  int mode = 0;
  if (!c.imp || c.imp->getLedParams(mode) != 0) return c.ack(MERID_ACK_FAIL);
  return c.answer(ints_array({mode}));
}
json_t* zip_log(const Cmd& c) {
  const int action = c.i(0);
  if (action == 0) {
    if (!c.imp || c.imp->createZipLogFiles() != 0) return nullptr;
    return c.answer(json_pack("[i,i,s]", 0, 0, ""));
  }
  if (action == 1) {
    int state = 0;
    std::string path;
    if (!c.imp || c.imp->getZipStatus(state, path) != 0) {
      std::printf("%s.%d ++++++++++\n\r", __FUNCTION__, __LINE__);
      return nullptr;
    }
    return c.answer(json_pack("[i,i,s]", 1, state, path.c_str()));
  }
  return nullptr;
}

// ---- login ----

// A password sent as a JSON number is its decimal text.
bool text_or_number(json_t* v, std::string& out) {
  if (json_is_string(v)) return out.assign(json_string_value(v), json_string_length(v)), true;
  if (json_is_integer(v)) return out = std::to_string(json_integer_value(v)), true;
  return false;
}

json_t* change_password(const Cmd& c) {
  std::string user, pass, again;
  const bool strings = c.typed("sss");
  const bool numbers = !strings && c.typed("sii");
  if (!strings && !numbers) return c.ack(MERID_ACK_FAIL);
  user = c.s(0);
  text_or_number(json_array_get(c.data, 1), pass);
  text_or_number(json_array_get(c.data, 2), again);
  const int r = c.imp ? c.imp->changePassword(user, pass, again) : -1;
  if (r == -1) return c.ack(MERID_ACK_FAIL);
  return c.answer(ints_array({r}));
}
json_t* verify_login(const Cmd& c) {
  if (!c.typed("ss") && !c.typed("si")) return c.ack(MERID_ACK_FAIL);
  std::string pass;
  text_or_number(json_array_get(c.data, 1), pass);
  const int r = c.imp ? c.imp->verifyLogin(c.s(0), pass) : -1;
  if (r == -1) return c.ack(MERID_ACK_FAIL);
  return c.answer(ints_array({r}));
}
json_t* set_login(const Cmd& c) { return c.ack_by_result(c.imp ? c.imp->setLoginParams(c.i(0)) : -1); }
json_t* get_login(const Cmd& c) {
  int enable = 0;
  if (!c.imp || c.imp->getLoginParams(enable) != 0) return c.ack(MERID_ACK_FAIL);
  return c.answer(ints_array({enable}));
}
json_t* set_log_params(const Cmd& c) { return c.ack_by_result(c.imp ? c.imp->setLogParams(c.i(0), c.s(1)) : -1); }
json_t* get_log_params(const Cmd& c) {
  int flag = 0;
  std::string ip;
  if (!c.imp || c.imp->getLogParams(flag, ip) != 0) return c.ack(MERID_ACK_FAIL);
  return c.answer(json_pack("[i,s]", flag, ip.c_str()));
}

// ---- Pelco-D, GPIO, access board ----

// Unpacks with jansson's error details; on failure prints them. The unpack result.
int unpack_detailed(const Cmd& c, const char* fmt, int* a, int* b, int* d = nullptr) {
  json_error_t err{};
  const int r = d ? json_unpack_ex(c.data, &err, 0, fmt, a, b, d) : json_unpack_ex(c.data, &err, 0, fmt, a, b);
  if (r != 0) std::printf("json_unpack failed: %s (line %d, column %d)\n", err.text, err.line, err.column);
  return r;
}
json_t* set_pelcod(const Cmd& c) {
  int en = 0, baud = 0, addr = 0;
  const int r = unpack_detailed(c, "[iii]", &en, &baud, &addr);
  if (r != 0) en = c.i(0), baud = c.i(1), addr = c.i(2);
  std::printf("%s.%d ret:%d enabled_flag:%d bitrate(%d) address(%d)\n\r ", __FUNCTION__, __LINE__, r, en, baud, addr);
  if (c.imp) c.imp->setPelcoDPamams(en, baud, addr);
  return c.ack_always();
}
json_t* get_pelcod(const Cmd& c) {
  int en = 0, baud = 0, addr = 0;
  if (!c.imp || c.imp->getPelcoDPamams(en, baud, addr) == -1) return c.ack(MERID_ACK_FAIL);
  return c.answer(ints_array({en, baud, addr}));
}
json_t* control_pelcod(const Cmd& c) {
  int action = 0, direction = 0;
  if (unpack_detailed(c, "[ii]", &action, &direction) != 0) action = c.i(0), direction = c.i(1);
  if (c.imp) c.imp->controlPelcoD(action, direction);
  return c.ack_always();
}
json_t* status_pelcod(const Cmd& c) {
  int state = 0;
  if (!c.imp || c.imp->getStatusPelcoD(state) != 0) return c.ack(MERID_ACK_FAIL);
  return c.answer(ints_array({state}));
}
json_t* set_gpio(const Cmd& c) {
  const int g = c.i(0), dir = c.i(1), pull = c.i(2), init = c.i(3), trig = c.i(4);
  std::printf("%s.%d gpio(%d) direction(%d) pull_mode(%d) init_value(%d) trigger_value(%d)\n\r", __FUNCTION__,
              __LINE__, g, dir, pull, init, trig);
  if (c.imp) c.imp->setGPIOParams(g, dir, pull, init, trig);
  return c.ack_always();
}
json_t* get_gpio(const Cmd& c) {
  const int g = c.i(0);
  int dir = 0, pull = 0, init = 0, trig = 0;
  if (!c.imp || c.imp->getGPIOParams(g, dir, pull, init, trig) != 0) {
    std::printf("%s.%d ++++++++++\n\r", __FUNCTION__, __LINE__);
    return c.ack(MERID_ACK_FAIL);
  }
  return c.answer(ints_array({g, dir, pull, init, trig}));
}
json_t* set_acc_board(const Cmd& c) {
  if (c.imp) c.imp->setAccBoardParams(c.i(0));
  return c.ack_always();
}
json_t* get_acc_board(const Cmd& c) {
  int v = 0;
  if (!c.imp || c.imp->getAccBoardParams(v) != 0) {
    std::printf("%s.%d ++++++++++\n\r", __FUNCTION__, __LINE__);
    return c.ack(MERID_ACK_FAIL);
  }
  return c.answer(ints_array({v}));
}

// ---- battery ----

json_t* battery_status(const Cmd& c) {
  double a = 0, b = 0, d = 0;
  if (!c.imp || c.imp->getBatteryStatus(a, b, d) != 0) return c.ack(MERID_ACK_FAIL);
  return c.answer(json_pack("[i,f,f]", static_cast<int>(a), b, d));
}
json_t* set_battery_setup(const Cmd& c) {
  const int cap = c.i(0);
  const double volt = c.f(1);
  std::printf("%s.%d battery_capacity(%d) battery_voltage(%f)  \n\r", __FUNCTION__, __LINE__, cap, volt);
  return c.ack_by_result(c.imp ? c.imp->setBatterySetup(cap, volt) : -1);
}
json_t* get_battery_setup(const Cmd& c) {
  int cap = 0;
  double volt = 0;
  if (!c.imp || c.imp->getBatterySetup(cap, volt) != 0) return c.ack(MERID_ACK_FAIL);
  return c.answer(json_pack("[i,f]", cap, volt));
}
json_t* battery_calib_full(const Cmd& c) {
  if (c.imp && c.imp->setBatteryCalibFull() == -1) std::printf("%s.%d errrrrrrorrrrrr \n\r", __FUNCTION__, __LINE__);
  return c.ack_always();
}

// ---- NextVision, serial ports ----

json_t* set_next_vision(const Cmd& c) {
  if (!c.typed("iiiiiiiiiiiiiiiii")) {
    std::printf("%s:%d ERROR \n\r", __FUNCTION__, __LINE__);
    return c.ack(MERID_ACK_FAIL);
  }
  int v[MERID_NV_VALUES];
  c.ints(v, 1);
  if (c.imp) c.imp->setNextVisionParams(c.i(0), v);
  return c.ack_always();
}
json_t* get_next_vision(const Cmd& c) {
  if (!c.typed("i")) {
    std::printf("%s:%d ERROR \n\r", __FUNCTION__, __LINE__);
    return c.ack(MERID_ACK_FAIL);
  }
  int mode = 0, flag = 0;
  double v[8] = {};
  if (!c.imp || c.imp->getNextVisionParams(c.i(0), mode, flag, v) != 0) {
    std::printf("%s.%d ++++++++++\n\r", __FUNCTION__, __LINE__);
    return c.ack(MERID_ACK_FAIL);
  }
  json_t* a = ints_array({mode, flag});
  for (double x : v) json_array_append_new(a, json_real(x));
  return c.answer(a);
}
json_t* list_uart_control(const Cmd& c) {
  std::string name;
  const int index = c.i(0);
  if (!c.typed("i") || !c.imp || c.imp->getListUartControl(index, name) != 0) return c.ack(MERID_ACK_FAIL);
  return c.answer(json_pack("[i,s]", index, name.c_str()));
}
json_t* set_nvision_cfg(const Cmd& c) {
  if (!c.typed("i")) {
    std::printf("%s:%d ERROR \n\r", __FUNCTION__, __LINE__);
    return c.ack(MERID_ACK_FAIL);
  }
  const int index = c.i(0);
  std::printf("%s.%d dev_index(%d)\n\r", __FUNCTION__, __LINE__, index);
  if (!c.imp || c.imp->setNVisionCfgParams(index) != 0) {
    std::printf("%s:%d ERROR \n\r", __FUNCTION__, __LINE__);
    return c.ack(MERID_ACK_FAIL);
  }
  return c.ack(MERID_ACK_OK);
}
json_t* get_nvision_cfg(const Cmd& c) {
  int index = 0;
  if (!c.imp || c.imp->getNVisionCfgParams(index) != 0) return c.ack(MERID_ACK_FAIL);
  return c.answer(ints_array({index}));
}

// ---- convert, camera port forwarding ----

json_t* get_convert(const Cmd& c) {
  int enable = 0;
  if (!c.imp || c.imp->getConvertParams(enable) != 0) return c.ack(MERID_ACK_FAIL);
  return c.answer(ints_array({enable}));
}
json_t* set_convert(const Cmd& c) { return c.ack_by_result(c.imp ? c.imp->setConvertParams(c.i(0)) : -1); }
json_t* set_camera_ip(const Cmd& c) {
  const int mode = c.i(0);
  std::printf("%s.%d mode(%d)\n\r", __FUNCTION__, __LINE__, mode);
  return c.ack_by_result(c.imp ? c.imp->setCameraIpParams(mode, c.s(1), c.i(2), c.i(3)) : -1);
}
json_t* get_camera_ip(const Cmd& c) {
  int mode = 0, cport = 0, bport = 0;
  std::string ip;
  if (!c.imp || c.imp->getCameraIpParams(mode, ip, cport, bport) != 0) {
    std::printf("%s.%d ++++++++++\n\r", __FUNCTION__, __LINE__);
    return c.ack(MERID_ACK_FAIL);
  }
  return c.answer(json_pack("[i,s,i,i]", mode, ip.c_str(), cport, bport));
}

struct Row {
  int id;
  handler fn;
};

// Every command, by id.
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
    {12, add_event},
    {13, edit_event},
    {14, delete_event},
    {15, events_count},
    {16, event_info},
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
    {34, power_off},
    {35, reboot_cmd},
    {36, set_vpn_setup},
    {37, get_vpn_setup},
    {38, current_mount},
    {39, delete_log},
    {40, factory_default},
    {41, toggle_system_power},
    {42, get_system_power},
    {43, set_time},
    {44, get_time},
    {45, set_events_mode},
    {46, get_events_mode},
    {47, time_to_power_off},
    {48, deep_power_off},
    {49, set_public_key},
    {50, get_public_key},
    {53, cancel_auto_shutdown},
    {54, set_rtsp},
    {55, get_rtsp},
    {56, set_power_pyrrin},
    {57, get_power_pyrrin},
    {58, active_event_info},
    {59, get_vpn_state},
    {60, set_gps_recording},
    {61, is_gps_record_active},
    {62, get_short_status},
    {63, wifi_set},
    {64, wifi_get},
    {65, wifi_status},
    {66, wifi_list},
    {67, files_page},
    {68, files_folder},
    {69, apply_action_files},
    {70, get_ips_vpn},
    {71, cellular_status},
    {72, set_power_kolvet},
    {73, get_power_kolvet},
    {74, rec_folders},
    {75, set_action_vpn},
    {76, bands_list},
    {77, set_selected_bands},
    {78, get_selected_bands},
    {79, set_s3},
    {80, get_s3},
    {81, status_action_files},
    {82, format_disk},
    {83, is_format_active},
    {84, set_audio},
    {85, get_audio},
    {86, select_network},
    {87, get_network},
    {89, set_accelerometer},
    {90, get_accelerometer},
    {91, set_network},
    {92, get_network_params},
    {93, set_overlay},
    {94, get_overlay},
    {95, set_image_capture_params},
    {96, get_image_capture_params},
    {97, set_image_capture},
    {98, set_led},
    {99, get_led},
    {100, zip_log},
    {101, set_onvif},
    {102, get_onvif},
    {103, change_password},
    {104, active_event_status},
    {105, set_pelcod},
    {106, get_pelcod},
    {107, set_gpio},
    {108, get_gpio},
    {109, control_pelcod},
    {110, set_sensor_mode},
    {111, set_mtu_mux},
    {112, get_mtu_mux},
    {113, verify_login},
    {120, set_event_new},
    {121, delete_event_new},
    {122, events_count_new},
    {123, event_info_new},
    {124, set_login},
    {125, get_login},
    {126, set_log_params},
    {127, get_log_params},
    {128, set_vmd},
    {129, get_vmd},
    {130, set_acc_board},
    {131, get_acc_board},
    {132, set_ai_encode},
    {133, get_ai_encode},
    {134, update_ai_enc_class_cmd},
    {135, set_region_ai_enc},
    {136, set_dyn_bitrate},
    {137, get_dyn_bitrate},
    {138, battery_status},
    {139, set_battery_setup},
    {140, get_battery_setup},
    {141, battery_calib_full},
    {142, set_next_vision},
    {143, get_next_vision},
    {144, list_uart_control},
    {145, set_nvision_cfg},
    {146, get_nvision_cfg},
    {147, get_convert},
    {148, set_convert},
    {149, set_camera_ip},
    {150, get_camera_ip},
    {151, status_pelcod},
    {152, ai_model_by_index},
    {153, ai_class_by_index},
    {154, ai_set_class},
    {155, ai_get_selected},
    {156, ai_set_selected},
    {157, ai_event_ready},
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
