// Camera and device-control commands: CSI cameras and the catalogue, camera
// and sensor information, GPS receiver, Pelco-D, ONVIF settings, Microhard
// radio, NextVision gimbal, VISCA block camera, personality records and the
// action on camera loss.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "camera_setup.h"
#include "cfg_records.h"
#include "cfg_side_records.h"
#include "control_board.h"
#include "ctl_commands.h"
#include "ctl_internal.h"
#include "devices/next_vision.h"
#include "microhard/microhard_api_2.h"
#include "net_utils.h"
#include "qbrx_imp.h"
#include "qbxr_cfg.h"
#include "systemlog.h"
#include "vexa_control.h"

namespace {

template <class T>
T* rec(int slot) {
  return ex_qbrx_cfg ? ex_qbrx_cfg->at<T>(slot) : nullptr;
}

constexpr int CSI_PORTS = 2;
constexpr uint8_t CSI_NONE = 255;  // a port without camera, stored as -1
constexpr int CATALOGUE_NAME = 19;
constexpr int GPS_NAME_MAX = 199;
constexpr const char* GPS_DEVICE_PREFIX = "/dev/tty";
constexpr int PELCO_DEV_NAME = 16;
constexpr int MH_TEXT = 20;
constexpr int RF_FREQ_MIN = 9;
constexpr int RF_FREQ_MAX = 69;
constexpr size_t RF_NETID_MAX = 67;  // network id bytes of QBRX_SET_RF_PARAMS
constexpr size_t VISCA_ANSWER = camset::REPLY_SIZE;
constexpr int GPS_STATUS_SIZE = 122;

// The answer kept by QBRX_VISCA_SEND for a later QBRX_VISCA_QUERY without payload.
char g_sony_replay[VISCA_ANSWER];
std::mutex g_sony_replay_mu;

// Whether the request carries at least n payload bytes.
bool has(const ctl_ctx& c, int n) { return c.len >= n; }

// A 16-bit value replacing the low 16 bits of a key.
int32_t low16(int32_t key, uint16_t v) { return static_cast<int32_t>((static_cast<uint32_t>(key) & 0xFFFF0000u) | v); }

std::string dotted(uint32_t host) {
  char t[16];
  return ipv4_to_text(host, t);
}

// The GPS receiver opens and writes the stored path: only a serial device
// name ("/dev/tty" and letters, digits or '_') is taken.
bool gps_device_name_ok(const std::string& name) {
  const size_t n = strlen(GPS_DEVICE_PREFIX);
  if (name.size() <= n || name.compare(0, n, GPS_DEVICE_PREFIX) != 0) return false;
  for (size_t i = n; i < name.size(); ++i) {
    const unsigned char ch = static_cast<unsigned char>(name[i]);
    if (!std::isalnum(ch) && ch != '_') return false;
  }
  return true;
}

// The Microhard radio object (none until a connect command created it).
microhard_api_2* radio_object() { return micrhrd_api2_enable(2); }

// The RF record of the last QBRX_GET_RF_PARAMS: its valid flag tells a radio
// never read from one read before.
std::mutex g_rf_mu;
microhard_api_2::microhard_rf_params_t g_rf{};

// A NUL-padded text field of the request.
std::string text_field(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), n)); }

void generic_to(uint8_t* o, const generic_camera& g) {
  o[0] = static_cast<uint8_t>(g.csi);
  ctl_put16(o + 1, static_cast<uint32_t>(g.width));
  ctl_put16(o + 3, static_cast<uint32_t>(g.height));
  ctl_put16(o + 5, static_cast<uint32_t>(g.cap_width));
  ctl_put16(o + 7, static_cast<uint32_t>(g.cap_height));
  o[9] = static_cast<uint8_t>(g.fps);
  o[10] = static_cast<uint8_t>(g.lanes);
  o[11] = static_cast<uint8_t>(g.mode);
  o[12] = static_cast<uint8_t>(g.interface);
  ctl_put16(o + 13, static_cast<uint32_t>(g.toshiba_reg4));
  o[15] = static_cast<uint8_t>(g.reset_gpio);
  o[16] = static_cast<uint8_t>(g.power_gpio);
  o[17] = static_cast<uint8_t>(g.switch_gpio);
}

}  // namespace

// ---- cameras and sensors -----------------------------------------------------

void cmd_set_camera_setup(ctl_ctx& c) {
  if (!has(c, 2)) return c.fail();
  {
    std::lock_guard<std::mutex> lk(ctl_cfg_lock());
    auto* cs = rec<camera_setup>(SLOT_camera_setup);
    if (!cs) return c.fail();
    cs->csi1 = c.p[0] == CSI_NONE ? -1 : c.p[0];
    cs->csi2 = c.p[1] == CSI_NONE ? -1 : c.p[1];
    cs->Write();
  }
  // Stopping every live channel and reopening the cameras takes a while
  // (each channel's stop waits for its tasks): it runs after the answer.
  ctl_jobs_camera_setup();
  c.ok();
}

void cmd_get_camera_setup(ctl_ctx& c) {
  std::lock_guard<std::mutex> lk(ctl_cfg_lock());
  auto* cs = rec<camera_setup>(SLOT_camera_setup);
  if (!cs) return c.fail();
  c.out[0] = static_cast<uint8_t>(cs->csi1);
  c.out[1] = static_cast<uint8_t>(cs->csi2);
  c.data(2);
}

void cmd_get_camera_catalogue(ctl_ctx& c) {
  if (!has(c, 2)) return c.fail();
  const int k = c.p[0], i = c.p[1];
  std::lock_guard<std::mutex> lk(ctl_cfg_lock());
  auto* cat = rec<camera_config>(SLOT_camera_config);
  if (!cat || k >= CSI_PORTS || i >= static_cast<int>(cat->cameras[k].size())) return c.fail();
  c.out[0] = static_cast<uint8_t>(k);
  c.out[1] = static_cast<uint8_t>(i);
  ctl_put_text(c.out + 2, cat->cameras[k][i].name.c_str(), CATALOGUE_NAME);
  c.out[21] = 0;
  c.data(22);
}

void cmd_set_generic_camera(ctl_ctx& c) {
  if (!has(c, 18) || c.p[0] >= CSI_PORTS) return c.fail();
  std::lock_guard<std::mutex> lk(ctl_cfg_lock());
  auto* g = rec<generic_camera>(SLOT_generic_camera + c.p[0]);
  if (!g) return c.fail();
  g->csi = c.p[0];
  g->width = low16(g->width, ctl_u16(c.p + 1));
  g->height = low16(g->height, ctl_u16(c.p + 3));
  g->cap_width = low16(g->cap_width, ctl_u16(c.p + 5));
  g->cap_height = low16(g->cap_height, ctl_u16(c.p + 7));
  g->fps = c.p[9];
  g->lanes = c.p[10];
  g->mode = c.p[11];
  g->interface = c.p[12];
  g->toshiba_reg4 = low16(g->toshiba_reg4, ctl_u16(c.p + 13));
  g->reset_gpio = c.p[15];
  g->power_gpio = c.p[16];
  g->switch_gpio = c.p[17];
  g->Write();
  c.ok();
}

void cmd_get_generic_camera(ctl_ctx& c) {
  if (!has(c, 1) || c.p[0] >= CSI_PORTS) return c.fail();
  std::lock_guard<std::mutex> lk(ctl_cfg_lock());
  auto* g = rec<generic_camera>(SLOT_generic_camera + c.p[0]);
  if (!g) return c.fail();
  generic_to(c.out, *g);
  c.data(18);
}

void cmd_get_cameras_count(ctl_ctx& c) {
  const ctl_board_ops* b = control_board();
  const int n = b && b->get_cameras_count ? b->get_cameras_count() : -1;
  if (n <= 0) return c.fail();
  c.out[0] = static_cast<uint8_t>(n);
  c.data(1);
}

void cmd_get_camera_info(ctl_ctx& c) {
  const ctl_board_ops* b = control_board();
  if (!has(c, 1) || !b || !b->get_cam_info) return c.fail();
  cam_info_t info{};
  info.id = c.p[0];
  if (b->get_cam_info(c.p[0], &info) != 0) return c.fail();
  uint8_t* o = c.out;
  o[0] = static_cast<uint8_t>(info.id);
  o[1] = static_cast<uint8_t>(info.kind);
  o[2] = static_cast<uint8_t>(info.sensor_group);
  o[3] = static_cast<uint8_t>(info.channel);
  o[4] = info.present ? 2 : 1;
  o[5] = static_cast<uint8_t>(info.mode);
  o[6] = static_cast<uint8_t>(info.fps_or_format);
  o[7] = 0;
  o[8] = static_cast<uint8_t>(info.fixed);
  ctl_put16(o + 9, static_cast<uint32_t>(info.width2));
  ctl_put16(o + 11, static_cast<uint32_t>(info.height2));
  // The last two 32-bit fields of the record.
  ctl_put32(o + 13, static_cast<uint32_t>(info.height2));
  ctl_put16(o + 17, static_cast<uint32_t>(info.rsv60));
  c.data(19);
}

void cmd_get_input_size(ctl_ctx& c) {
  const ctl_board_ops* b = control_board();
  if (!has(c, 1) || !b || !b->get_cam_info) return c.fail();
  cam_info_t info{};
  info.id = c.p[0];
  if (b->get_cam_info(c.p[0], &info) != 0) return c.fail();
  c.out[0] = c.p[0];
  c.out[4] = static_cast<uint8_t>(info.mode == 1 ? info.fps_or_format * 2 : info.fps_or_format);
  ctl_put16(c.out + 5, static_cast<uint32_t>(info.width));
  ctl_put16(c.out + 7, static_cast<uint32_t>(info.height));
  c.data(9);
}

void cmd_get_sensors_count(ctl_ctx& c) {
  const ctl_board_ops* b = control_board();
  const int n = b && b->get_sensors_devices_count ? b->get_sensors_devices_count() : -1;
  c.out[0] = static_cast<uint8_t>(n == -1 ? 255 : n);
  c.data(1);
}

void cmd_get_sensor_info(ctl_ctx& c) {
  const ctl_board_ops* b = control_board();
  if (!has(c, 1) || !b || !b->get_sensor_device_info) return c.fail();
  const int n = c.p[0];
  sensor_info_t info{};
  info.index = n;
  if (b->get_sensor_device_info(n, &info) < 0) return c.fail();
  const int count = static_cast<int>(info.modes.size());
  int selected = 0;
  if (info.uid != 0 && b->get_sensor_device_selected_mode) selected = b->get_sensor_device_selected_mode(n, info.uid, count);
  c.out[0] = static_cast<uint8_t>(n);
  c.out[1] = static_cast<uint8_t>(count);
  c.out[2] = static_cast<uint8_t>(selected);
  c.out[3] = static_cast<uint8_t>(n);
  c.data(4);
}

void cmd_select_sensor_mode(ctl_ctx& c) {
  const ctl_board_ops* b = control_board();
  if (!has(c, 3) || !b || !b->select_sensor_device_mode) return c.fail();
  if (b->select_sensor_device_mode(c.p[0], c.p[2]) != 0) return c.fail();
  c.ok();
}

void cmd_get_sensor_mode(ctl_ctx& c) {
  const ctl_board_ops* b = control_board();
  if (!has(c, 2) || !b || !b->get_sensor_device_modes_info) return c.fail();
  camera_mode_info_t mode{};
  int format = 0, out = 0;
  if (b->get_sensor_device_modes_info(c.p[0], c.p[1], &mode, format, out) != 0) return c.fail();
  // The operation gives the mode and its format code; the number of modes and
  // the mode chosen for the sensor come from the sensor itself, as for 186.
  sensor_info_t info{};
  info.index = c.p[0];
  int count = 0, selected = 0;
  if (b->get_sensor_device_info && b->get_sensor_device_info(c.p[0], &info) == 0) {
    count = static_cast<int>(info.modes.size());
    if (info.uid != 0 && b->get_sensor_device_selected_mode)
      selected = b->get_sensor_device_selected_mode(c.p[0], info.uid, count);
  }
  c.out[0] = c.p[0];
  c.out[1] = c.p[1];
  c.out[2] = static_cast<uint8_t>(selected);
  ctl_put16(c.out + 3, mode.width);
  ctl_put16(c.out + 5, mode.height);
  c.out[7] = static_cast<uint8_t>(mode.fps);
  c.out[8] = static_cast<uint8_t>(count);
  c.data(9);
}

void cmd_set_camera_lose(ctl_ctx& c) {
  if (!has(c, 2)) return c.fail();
  const int mux = c.p[0];
  if (mux >= QBRX_MUX_COUNT) return c.fail();
  std::lock_guard<std::mutex> lk(ctl_cfg_lock());
  auto* r = rec<camera_lose>(SLOT_camera_lose + mux);
  if (!r) return c.fail();
  r->channel = mux;
  r->action = c.p[1];
  r->Write();
  c.ok();
}

void cmd_get_camera_lose(ctl_ctx& c) {
  if (!has(c, 1) || c.p[0] >= QBRX_MUX_COUNT) return c.fail();
  std::lock_guard<std::mutex> lk(ctl_cfg_lock());
  auto* r = rec<camera_lose>(SLOT_camera_lose + c.p[0]);
  if (!r) return c.fail();
  c.out[0] = static_cast<uint8_t>(r->channel);
  c.out[1] = static_cast<uint8_t>(r->action);
  c.data(2);
}

// ---- GPS receiver ------------------------------------------------------------

void cmd_set_gps_device(ctl_ctx& c) {
  if (!has(c, 2)) return c.fail();
  const int k = c.p[1];
  if (k > GPS_NAME_MAX || !has(c, k + 8)) return c.fail();
  const std::string name(reinterpret_cast<const char*>(c.p + 2), static_cast<size_t>(k));
  if (name.find('\0') != std::string::npos || !gps_device_name_ok(name)) {
    systemlog_print(SYSTEMLOG_WARNING, "%s.%d GPS device name refused\n\r", __FUNCTION__, __LINE__);
    return c.fail();
  }
  std::lock_guard<std::mutex> lk(ctl_cfg_lock());
  auto* g = rec<gps_device>(SLOT_gps_device);
  if (!g) return c.fail();
  const uint8_t* t = c.p + 2 + k;
  g->state = c.p[0];
  g->uart = name;
  g->delay = ctl_u16(t);
  g->speed = t[2];
  g->parity = t[3];
  g->data_size = t[4];
  g->flow_control = t[5];
  g->Write();
  c.ok();
}

void cmd_get_gps_device(ctl_ctx& c) {
  std::lock_guard<std::mutex> lk(ctl_cfg_lock());
  auto* g = rec<gps_device>(SLOT_gps_device);
  if (!g) return c.fail();
  const int k = static_cast<int>(std::min<size_t>(g->uart.size(), GPS_NAME_MAX));
  c.out[0] = static_cast<uint8_t>(g->state);
  c.out[1] = static_cast<uint8_t>(k);
  memcpy(c.out + 2, g->uart.data(), static_cast<size_t>(k));
  uint8_t* t = c.out + 2 + k;
  ctl_put16(t, static_cast<uint32_t>(g->delay));
  t[2] = static_cast<uint8_t>(g->speed);
  t[3] = static_cast<uint8_t>(g->data_size);
  t[4] = static_cast<uint8_t>(g->parity);
  t[5] = static_cast<uint8_t>(g->flow_control);
  c.data(k + 8);
}

void cmd_get_gps_status(ctl_ctx& c) {
  const ctl_board_ops* b = control_board();
  int fix = 0, sats = 0;
  char lt[GPS_TIME_TEXT] = {}, gt[GPS_TIME_TEXT] = {}, sp[GPS_SPEED_TEXT] = {}, co[GPS_COORD_TEXT] = {};
  if (!b || !b->get_gps_status || b->get_gps_status(fix, sats, lt, gt, sp, co) != 0) {
    c.data(GPS_STATUS_SIZE);  // all zero
    return;
  }
  c.out[0] = static_cast<uint8_t>(fix);
  c.out[1] = static_cast<uint8_t>(sats);
  ctl_put_text(c.out + 2, lt, 30);
  ctl_put_text(c.out + 32, gt, 30);
  ctl_put_text(c.out + 62, sp, 10);
  ctl_put_text(c.out + 72, co, 50);
  c.data(GPS_STATUS_SIZE);
}

// ---- pan-tilt and ONVIF --------------------------------------------------------

void cmd_pelco_d_control(ctl_ctx& c) {
  const ctl_board_ops* b = control_board();
  if (!has(c, 2)) return c.fail();
  if (b && b->pelcoD_control) b->pelcoD_control(c.p[0], c.p[1]);
  c.ok();
}

void cmd_get_pelco_d_setup(ctl_ctx& c) {
  std::lock_guard<std::mutex> lk(ctl_cfg_lock());
  auto* r = rec<pelco_d_setup>(SLOT_pelco_d_setup);
  if (!r) return c.fail();
  ctl_put32(c.out, static_cast<uint32_t>(r->PD_app_enable));
  ctl_put_text(c.out + 4, r->dev_name.c_str(), PELCO_DEV_NAME - 1);
  c.out[4 + PELCO_DEV_NAME - 1] = 0;
  c.data(20);
}

void cmd_set_pelco_d(ctl_ctx& c) {
  if (!has(c, 7)) return c.fail();
  std::lock_guard<std::mutex> lk(ctl_cfg_lock());
  auto* r = rec<pelco_d>(SLOT_pelco_d);
  if (!r) return c.fail();
  r->enabled = c.p[0];
  r->uart_speed = ctl_i32(c.p + 1);
  r->address = ctl_u16(c.p + 5);
  r->Write();
  c.ok();
}

void cmd_get_pelco_d(ctl_ctx& c) {
  std::lock_guard<std::mutex> lk(ctl_cfg_lock());
  auto* r = rec<pelco_d>(SLOT_pelco_d);
  if (!r) return c.fail();
  c.out[0] = static_cast<uint8_t>(r->enabled);
  ctl_put32(c.out + 1, static_cast<uint32_t>(r->uart_speed));
  ctl_put16(c.out + 5, static_cast<uint32_t>(r->address));
  c.data(7);
}

void cmd_set_onvif(ctl_ctx& c) {
  if (!has(c, 4)) return c.fail();
  std::lock_guard<std::mutex> lk(ctl_cfg_lock());
  auto* r = rec<onvif_setup>(SLOT_onvif_setup);
  if (!r) return c.fail();
  r->enable = c.p[0];
  r->tx_protocol_type = c.p[1];
  r->forward_port = ctl_u16(c.p + 2);
  r->Write();
  c.ok();
}

void cmd_get_onvif(ctl_ctx& c) {
  std::lock_guard<std::mutex> lk(ctl_cfg_lock());
  auto* r = rec<onvif_setup>(SLOT_onvif_setup);
  if (!r) return c.fail();
  c.out[0] = static_cast<uint8_t>(r->enable);
  c.out[1] = static_cast<uint8_t>(r->tx_protocol_type);
  ctl_put16(c.out + 2, static_cast<uint32_t>(r->forward_port));
  c.data(4);
}

// ---- Microhard radio -----------------------------------------------------------

void cmd_set_rf_params(ctl_ctx& c) {
  if (!has(c, 12) || c.p[2] < RF_FREQ_MIN || c.p[2] > RF_FREQ_MAX) return c.fail();
  microhard_api_2::microhard_rf_params_t rf{};
  rf.radio = c.p[0];
  rf.band = c.p[1];
  rf.frequency = c.p[2];
  rf.tx_power = c.p[3];
  rf.distance = ctl_i32(c.p + 4);
  rf.mimo_first = c.p[8];
  rf.mimo_second = c.p[9];
  rf.video_mode = c.p[10];
  rf.video_rate = c.p[11];
  const size_t room = c.len > 12 ? std::min<size_t>(c.len - 12, RF_NETID_MAX) : 0;
  const std::string id = text_field(c.p + 12, room);
  std::memcpy(rf.network_id, id.data(), id.size());
  microhard_api_2* r = radio_object();
  if (!r) return c.fail();
  r->set_rf_params(&rf);  // the save's result is not reported
  c.ok();
}

void cmd_get_rf_params(ctl_ctx& c) {
  microhard_api_2* r = radio_object();
  if (!r) return c.fail();
  std::lock_guard<std::mutex> lk(g_rf_mu);
  const int got = r->get_rf_params(&g_rf);
  if (got == MH_RF_BUSY) return c.ok();
  if (got != MH_RF_READ) return c.fail();
  c.out[0] = static_cast<uint8_t>(g_rf.radio);
  c.out[1] = static_cast<uint8_t>(g_rf.band);
  c.out[2] = static_cast<uint8_t>(g_rf.frequency);
  c.out[3] = static_cast<uint8_t>(g_rf.tx_power);
  ctl_put32(c.out + 4, static_cast<uint32_t>(g_rf.distance));
  c.out[8] = static_cast<uint8_t>(g_rf.mimo_first);
  c.out[9] = static_cast<uint8_t>(g_rf.mimo_second);
  c.out[10] = static_cast<uint8_t>(g_rf.video_mode);
  c.out[11] = static_cast<uint8_t>(g_rf.video_rate);
  ctl_put_text(c.out + 12, g_rf.network_id, MH_NETID_BYTES);
  c.data(32);
}

void cmd_microhard_connect(ctl_ctx& c) {
  if (!has(c, 1)) return c.fail();
  microhard_api_2* r = micrhrd_api2_enable(c.p[0]);
  if (!r) return c.fail();
  microhard_api_2::microhard_connect_params_t params;
  params.address = dotted(ctl_ip(c.p + 2));
  params.user = text_field(c.p + 6, MH_TEXT);
  params.password = text_field(c.p + 26, MH_TEXT);
  {
    std::lock_guard<std::mutex> lk(ctl_cfg_lock());
    auto* lan = rec<microhard_lan>(SLOT_microhard_lan);
    if (lan) {
      lan->mux = c.p[1];
      lan->microhard_ip = params.address;
      lan->user = params.user;
      lan->pass = params.password;
      lan->Write();
    }
  }
  // The login may take seconds: no lock is held across it.
  r->connect(params) == 1 ? c.ok() : c.fail();
}

void cmd_get_microhard_lan(ctl_ctx& c) {
  // The client reads this record to fill its connect request, password included.
  std::lock_guard<std::mutex> lk(ctl_cfg_lock());
  auto* r = rec<microhard_lan>(SLOT_microhard_lan);
  if (!r) return c.fail();
  c.out[0] = static_cast<uint8_t>(r->mux);
  ctl_put_ip_text(c.out + 1, r->microhard_ip.c_str());
  ctl_put_text(c.out + 5, r->user.c_str(), MH_TEXT);
  ctl_put_text(c.out + 25, r->pass.c_str(), MH_TEXT);
  c.data(45);
}

void cmd_get_rf_status(ctl_ctx& c) {
  microhard_api_2* r = radio_object();
  if (!r) return c.fail();
  microhard_api_2::microhard_rf_status_t st{};
  const int got = r->get_status(&st);
  if (got == MH_RF_BUSY) return c.ok();
  if (got != MH_RF_READ) return c.fail();
  // Texts 1-7 and 10-18 of the record.
  int k = 0;
  for (int i = 0; i < MH_STATUS_TEXTS - 1; ++i) {
    if (i == 7 || i == 8) continue;
    ctl_put_text(c.out + MH_STATUS_TEXT * k++, st.text[i], MH_STATUS_TEXT);
  }
  c.data(MH_STATUS_TEXT * k);
}

void cmd_get_rf_stream_status(ctl_ctx& c) {
  microhard_api_2* r = radio_object();
  if (!r) return c.fail();
  int mux = 0, protocol = 0;
  {
    std::lock_guard<std::mutex> lk(ctl_cfg_lock());
    auto* lan = rec<microhard_lan>(SLOT_microhard_lan);
    if (!lan) return c.fail();
    mux = lan->mux;
    if (auto* sc = rec<streaming_channel>(SLOT_streaming_channel + mux)) protocol = sc->protocol;
  }
  microhard_api_2::stream_info_mh info{};
  if (r->microhard_get_stream_status(info, mux) == -1) return c.fail();
  c.out[0] = static_cast<uint8_t>(mux);
  c.out[1] = static_cast<uint8_t>(info.valid);
  c.out[2] = static_cast<uint8_t>(info.row);
  c.out[3] = static_cast<uint8_t>(info.enc.frame_rate);
  ctl_put16(c.out + 4, static_cast<uint32_t>(info.enc.height));
  ctl_put16(c.out + 6, static_cast<uint32_t>(info.enc.width));
  ctl_put16(c.out + 8, static_cast<uint32_t>(info.enc.bitrate) & 0xFFFFu);
  c.out[10] = static_cast<uint8_t>(protocol);
  c.data(11);
}

// ---- NextVision gimbal and VISCA camera ---------------------------------------

void cmd_nv_command(ctl_ctx& c) {
  if (!has(c, 26)) return c.fail();
  next_vision_cam* nv = next_vision_enable(c.p[0]);
  if (!nv) {
    printf("%s.%d stop !\n\r", __FUNCTION__, __LINE__);
    return c.fail();
  }
  next_vision_cam::user_command_t u{};
  u.mode_select = c.p[1];
  u.zoom_code = c.p[2];
  u.command_code = c.p[3];
  u.tilt_x = ctl_i32(c.p + 4);
  u.tilt_y = ctl_i32(c.p + 8);
  u.flags_byte = c.p[16];
  u.tilt_mode = c.p[17];
  u.high_flag = c.p[18];
  u.toggle_flag = c.p[19];
  u.mode_value = c.p[20];
  u.range_code = c.p[21];
  u.clear_bit6 = c.p[22];
  u.clear_bit5 = c.p[23];
  u.clear_bit2 = c.p[24];
  nv->building_user_struct(u);
  c.ok();
}

void cmd_nv_get_info(ctl_ctx& c) {
  if (!has(c, 1)) return c.fail();
  next_vision_cam* nv = next_vision_enable(c.p[0]);
  if (!nv) {
    printf("%s.%d nv_func_ ==0\n\r", __FUNCTION__, __LINE__);
    return c.fail();
  }
  next_vision_cam::nv_responce_t r{};
  nv->ret_info_nv_cam(r);
  c.out[0] = static_cast<uint8_t>(r.mode);
  c.out[1] = r.flag ? 128 : 0;
  const double v[8] = {r.first_angle, r.first_difference, r.second_angle,      r.third_angle,
                       r.second_difference, r.fourth_angle, r.horizontal_view, r.vertical_view};
  for (int i = 0; i < 8; ++i) {
    uint64_t bits;
    memcpy(&bits, &v[i], sizeof bits);
    for (int j = 0; j < 8; ++j) c.out[2 + 8 * i + j] = static_cast<uint8_t>(bits >> (8 * j));
  }
  c.data(66);
}

void cmd_visca_send(ctl_ctx& c) {
  int n = c.len;
  if (n > 0 && c.p[n - 1] == 0) --n;
  if (n <= 0) return c.fail();
  std::string text(reinterpret_cast<const char*>(c.p), static_cast<size_t>(n));
  std::lock_guard<std::mutex> lk(g_sony_replay_mu);
  if (sony_reply(text.data(), g_sony_replay) != 0) return c.fail();
  c.ok();
}

void cmd_visca_query(ctl_ctx& c) {
  if (c.len > 0) {
    std::string text(reinterpret_cast<const char*>(c.p), c.len);
    char answer[VISCA_ANSWER] = {};
    if (sony_reply(text.data(), answer) != 0) return c.fail();
    const size_t n = strnlen(answer, VISCA_ANSWER - 1);
    memcpy(c.out, answer, n + 1);
    c.out[n] = 0;
    c.data(static_cast<int>(n + 1));
    return;
  }
  std::lock_guard<std::mutex> lk(g_sony_replay_mu);
  const size_t n = strnlen(g_sony_replay, VISCA_ANSWER - 1);
  if (n == 0) return c.fail();
  memcpy(c.out, g_sony_replay, n);
  c.out[n] = 0;
  g_sony_replay[0] = 0;
  c.data(static_cast<int>(n + 1));
}

// ---- personality records -------------------------------------------------------

void cmd_set_multi_player(ctl_ctx& c) {
  if (!has(c, 1)) return c.fail();
  std::lock_guard<std::mutex> lk(ctl_cfg_lock());
  if (auto* r = rec<quorril_params>(SLOT_quorril_params)) {
    r->multy_player = c.p[0];
    r->Write();
  }
  c.fail();  // the clients read no success from this command
}

void cmd_get_multi_player(ctl_ctx& c) {
  std::lock_guard<std::mutex> lk(ctl_cfg_lock());
  auto* r = rec<quorril_params>(SLOT_quorril_params);
  if (!r) return c.fail();
  c.out[0] = static_cast<uint8_t>(r->multy_player);
  c.data(1);
}

void cmd_set_zarn_params(ctl_ctx& c) {
  if (!has(c, 2)) return c.fail();
  std::lock_guard<std::mutex> lk(ctl_cfg_lock());
  auto* r = rec<zarn_param>(SLOT_zarn_param);
  if (!r) return c.fail();
  r->quality = c.p[0];
  r->vmd_mode = c.p[1];
  r->Write();
  c.ok();
}

void cmd_get_zarn_params(ctl_ctx& c) {
  std::lock_guard<std::mutex> lk(ctl_cfg_lock());
  auto* r = rec<zarn_param>(SLOT_zarn_param);
  if (!r) return c.fail();
  c.out[0] = static_cast<uint8_t>(r->quality);
  c.out[1] = static_cast<uint8_t>(r->vmd_mode);
  c.data(2);
}

void cmd_set_tavin_setup(ctl_ctx& c) {
  if (!has(c, 26)) return c.fail();
  std::lock_guard<std::mutex> lk(ctl_cfg_lock());
  auto* q = rec<quad_setup>(SLOT_quad_setup);
  if (!q) return c.fail();
  const uint8_t* p = c.p;
  q->telemetry_port = low16(q->telemetry_port, ctl_u16(p));
  q->telemetry_ip = dotted(ctl_ip(p + 2));
  q->add_to_vid = p[6];
  q->audio_port = low16(q->audio_port, ctl_u16(p + 7));
  q->audio_ip = dotted(ctl_ip(p + 9));
  q->protocol = p[13];
  q->sample_rate = low16(q->sample_rate, ctl_u16(p + 14));
  q->TCP_server_port = low16(q->TCP_server_port, ctl_u16(p + 16));
  q->UDP_server_port = low16(q->UDP_server_port, ctl_u16(p + 18));
  q->camera_src = p[20];
  q->deletion_threshold = low16(q->deletion_threshold, ctl_u16(p + 21));
  q->auto_delete = p[23];
  q->eth_spd = p[24];
  q->new_tavin = p[25];
  q->Write();
  c.ok();
}

void cmd_get_tavin_setup(ctl_ctx& c) {
  std::lock_guard<std::mutex> lk(ctl_cfg_lock());
  auto* q = rec<quad_setup>(SLOT_quad_setup);
  if (!q) return c.fail();
  uint8_t* o = c.out;
  ctl_put16(o, static_cast<uint32_t>(q->telemetry_port));
  ctl_put_ip_text(o + 2, q->telemetry_ip.c_str());
  o[6] = static_cast<uint8_t>(q->add_to_vid);
  ctl_put16(o + 7, static_cast<uint32_t>(q->audio_port));
  ctl_put_ip_text(o + 9, q->audio_ip.c_str());
  o[13] = static_cast<uint8_t>(q->protocol);
  ctl_put16(o + 14, static_cast<uint32_t>(q->sample_rate));
  ctl_put16(o + 16, static_cast<uint32_t>(q->TCP_server_port));
  ctl_put16(o + 18, static_cast<uint32_t>(q->UDP_server_port));
  o[20] = static_cast<uint8_t>(q->camera_src);
  ctl_put16(o + 21, static_cast<uint32_t>(q->deletion_threshold));
  o[23] = static_cast<uint8_t>(q->auto_delete);
  o[24] = static_cast<uint8_t>(q->eth_spd);
  o[25] = static_cast<uint8_t>(q->new_tavin);
  c.data(26);
}
