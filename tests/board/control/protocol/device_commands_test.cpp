// Camera and device-control commands, run in process on a unit root with a
// board core whose camera, sensor, GPS and Pelco-D operations are scripted.
#include <gtest/gtest.h>

#include <cstring>

#include "nextvision_gimbal.h"
#include "pty_peer.h"
#include "camera_setup.h"
#include "cfg_records.h"
#include "cfg_side_records.h"
#include "control_test_util.h"
#include "ctl_internal.h"
#include "json_codec.h"
#include "qbrx_imp.h"
#include "vexa_control.h"

using namespace ctl_test;

namespace {

// What the scripted board core saw.
struct dev_log {
  std::vector<std::string> calls;
  int cam_rc = 0;
  int gps_rc = 0;
  std::vector<std::pair<int, int>> pelco;
};
dev_log& dlog() {
  static dev_log l;
  return l;
}

ctl_board_ops scripted(const ctl_board_ops& base) {
  ctl_board_ops o = base;
  o.set_sensor_poll_mode = [](int m) { return dlog().calls.push_back("poll " + std::to_string(m)), 0; };
  o.stop_all_live = [] { dlog().calls.push_back("stop_all_live"); };
  o.get_cam_info = [](int cam, cam_info_t* i) {
    if (dlog().cam_rc) return dlog().cam_rc;
    i->kind = 0x102;
    i->sensor_group = 3;
    i->channel = 4;
    i->present = 1;
    i->mode = 1;
    i->fixed = 0x56595559;  // "YUYV"
    i->fps_or_format = 25;
    i->width = 1920;
    i->height = 1080;
    i->width2 = 1280;
    i->height2 = 720;
    i->rsv60 = 0x12345;
    (void)cam;
    return 0;
  };
  o.get_cameras_count = [] { return 21; };
  o.get_sensors_devices_count = [] { return -1; };
  o.get_sensor_device_info = [](int n, sensor_info_t* i) {
    i->uid = n == 2 ? 77 : 0;
    i->modes.resize(3);
    return 0;
  };
  o.get_sensor_device_selected_mode = [](int, uint32_t uid, int count) { return uid == 77 && count == 3 ? 2 : 0; };
  o.get_sensor_device_modes_info = [](int n, int m, camera_mode_info_t* mi, int& format, int& out) {
    if (m >= 3) return -1;
    mi->width = 640 + n;
    mi->height = 480;
    mi->fps = 30;
    format = 1;  // YUYV
    out = 0;
    return 0;
  };
  o.select_sensor_device_mode = [](int n, int m) { return n == 1 && m < 3 ? 0 : -1; };
  o.get_gps_status = [](int& fix, int& sats, char* lt, char* gt, char* sp, char* co) {
    if (dlog().gps_rc) return dlog().gps_rc;
    fix = 1;
    sats = 9;
    strcpy(lt, "01-January-2026 10:00:00");
    strcpy(gt, "15-March-2024 22:54:46");
    strcpy(sp, "5.500000 KT ");
    strcpy(co, "49 16 30.00000 S 123 11 15.00000 W ");
    return 0;
  };
  o.pelcoD_control = [](int a, int d) { return dlog().pelco.emplace_back(a, d), -1; };
  return o;
}

class DeviceCommands : public ::testing::Test {
 protected:
  DeviceCommands() {
    dlog() = dev_log{};
    ops_ = scripted(*control_board());
    control_set_board_ops(&ops_);
  }
  ~DeviceCommands() override { term_cameras(); }
  Unit unit;
  ctl_board_ops ops_{};
};

bytes data_of(const bytes& reply) { return bytes(reply.begin() + CTL_HEADER_SIZE, reply.end()); }

bytes text_bytes(const std::string& s) { return bytes(s.begin(), s.end()); }

// One JSON request through the codec and the dispatcher, as the JSON task runs it.
std::string json_call(const std::string& text) {
  cmdmsg_t req{};
  std::string t = text;
  if (decode_msg(&req, reinterpret_cast<unsigned char*>(t.data())) != 0) return "decode failed";
  std::vector<uint8_t> rec(CTL_JSON_REPLY_RECORD, 0);
  int len = 0, rid = 0;
  callFunc(reinterpret_cast<const uint8_t*>(&req), rec.data() + CTL_HEADER_SIZE, &len, &rid);
  rec[0] = 0xA5;
  rec[1] = static_cast<uint8_t>(rid);
  rec[3] = static_cast<uint8_t>(len);
  std::vector<char> out(CTL_JSON_OUT_SIZE, 0);
  encode_msg(reinterpret_cast<cmdmsg_t*>(rec.data()), out.data());
  return out.data();
}

}  // namespace

TEST_F(DeviceCommands, CameraSetupStoresRestartsCaptureAndReadsBack) {
  EXPECT_EQ(call(QBRX_SET_CAMERA_SETUP, {255, 3}), ok(QBRX_SET_CAMERA_SETUP));
  EXPECT_EQ(unit.cfg_value("qbrx.camera_setup.csi1"), "-1");
  EXPECT_EQ(unit.cfg_value("qbrx.camera_setup.csi2"), "3");
  // The capture restart runs after the answer, on the control worker.
  ASSERT_TRUE(wait_for([] { return ctl_jobs_idle(); }, 20000));
  ctl_jobs_stop();
  EXPECT_EQ(dlog().calls, (std::vector<std::string>{"poll 0", "stop_all_live", "poll 1"}));
  EXPECT_NE(unit.cmd_log().find("modprobe uvcvideo"), std::string::npos);  // the set-up ran
  EXPECT_EQ(data_of(call(QBRX_GET_CAMERA_SETUP, {})), (bytes{255, 3}));
  EXPECT_EQ(call(QBRX_SET_CAMERA_SETUP, {1}), fail(QBRX_SET_CAMERA_SETUP));  // short payload
}

TEST_F(DeviceCommands, CatalogueAndGenericCamera) {
  unit.root.write("/proc/device-tree/drova_board_info/board-id", std::string("\0\0\0\1", 4));
  unit.root.write("/camera2.cfg",
                  "camera = { board1 = { board_name = \"t\"; board_id = 1;"
                  " csi0 = { count = 1; cam1 = \"a_camera_with_a_long_name\"; }; csi1 = { count = 0; }; };"
                  " a_camera_with_a_long_name = { driver_name = \"x.ko\"; type = 1; }; };\n");
  unit.reread();
  bytes want = {0, 0};
  const std::string name = "a_camera_with_a_lon";  // 19 characters
  want.insert(want.end(), name.begin(), name.end());
  want.push_back(0);
  EXPECT_EQ(data_of(call(QBRX_GET_CAMERA_CATALOGUE, {0, 0})), want);
  for (const bytes& req : {bytes{0, 1}, bytes{1, 0}, bytes{2, 0}, bytes{0}})
    EXPECT_EQ(call(QBRX_GET_CAMERA_CATALOGUE, req), fail(QBRX_GET_CAMERA_CATALOGUE)) << hex(req);

  const bytes g = {1, 0x80, 0x07, 0x38, 0x04, 0x00, 0x05, 0xD0, 0x02, 30, 4, 2, 1, 0xAB, 0x01, 11, 12, 13};
  EXPECT_EQ(call(QBRX_SET_GENERIC_CAMERA, g), ok(QBRX_SET_GENERIC_CAMERA));
  EXPECT_EQ(data_of(call(QBRX_GET_GENERIC_CAMERA, {1})), g);
  EXPECT_EQ(unit.cfg_value("qbrx.generic_camera.csi1.width"), "1920");
  EXPECT_EQ(unit.cfg_value("qbrx.generic_camera.csi1.toshiba_reg4"), "427");
  bytes bad = g;
  bad[0] = 2;
  EXPECT_EQ(call(QBRX_SET_GENERIC_CAMERA, bad), fail(QBRX_SET_GENERIC_CAMERA));
  EXPECT_EQ(call(QBRX_GET_GENERIC_CAMERA, {2}), fail(QBRX_GET_GENERIC_CAMERA));
}

TEST_F(DeviceCommands, CameraAndSensorQueries) {
  EXPECT_EQ(data_of(call(QBRX_GET_CAMERAS_COUNT, {})), (bytes{21}));
  EXPECT_EQ(data_of(call(QBRX_GET_CAMERA_INFO, {5})),
            (bytes{5, 0x02, 3, 4, 2, 1, 25, 0, 0x59, 0x00, 0x05, 0xD0, 0x02, 0xD0, 0x02, 0, 0, 0x45, 0x23}));
  EXPECT_EQ(data_of(call(QBRX_GET_INPUT_SIZE, {5})), (bytes{5, 0, 0, 0, 50, 0x80, 0x07, 0x38, 0x04}));
  dlog().cam_rc = -1;
  EXPECT_EQ(call(QBRX_GET_CAMERA_INFO, {5}), fail(QBRX_GET_CAMERA_INFO));
  EXPECT_EQ(call(QBRX_GET_INPUT_SIZE, {5}), fail(QBRX_GET_INPUT_SIZE));
  EXPECT_EQ(data_of(call(QBRX_GET_SENSORS_COUNT, {})), (bytes{255}));
  EXPECT_EQ(data_of(call(QBRX_GET_SENSOR_INFO, {2})), (bytes{2, 3, 2, 2}));
  EXPECT_EQ(data_of(call(QBRX_GET_SENSOR_INFO, {1})), (bytes{1, 3, 0, 1}));
  EXPECT_EQ(call(QBRX_SELECT_SENSOR_MODE, {1, 0, 2}), ok(QBRX_SELECT_SENSOR_MODE));
  EXPECT_EQ(call(QBRX_SELECT_SENSOR_MODE, {1, 0, 3}), fail(QBRX_SELECT_SENSOR_MODE));
  // Byte 2 is the mode chosen for the sensor (2 for sensor 2), byte 8 its number of modes.
  EXPECT_EQ(data_of(call(QBRX_GET_SENSOR_MODE, {2, 1})), (bytes{2, 1, 2, 0x82, 0x02, 0xE0, 0x01, 30, 3}));
  EXPECT_EQ(data_of(call(QBRX_GET_SENSOR_MODE, {1, 0})), (bytes{1, 0, 0, 0x81, 0x02, 0xE0, 0x01, 30, 3}));
  EXPECT_EQ(call(QBRX_GET_SENSOR_MODE, {2, 3}), fail(QBRX_GET_SENSOR_MODE));
}

TEST_F(DeviceCommands, GpsDeviceLayoutAndRefusedNames) {
  const std::string dev = "/dev/ttyUSB1";  // k = 12
  bytes req = {1, 12};
  req.insert(req.end(), dev.begin(), dev.end());
  req.insert(req.end(), {0xE8, 0x03, 6, 2, 1, 0});  // delay 1000 at 14-15, speed 16, parity, data size, flow
  EXPECT_EQ(call(QBRX_SET_GPS_DEVICE, req), ok(QBRX_SET_GPS_DEVICE));
  EXPECT_EQ(unit.cfg_value("qbrx.gps_device.uart"), dev);
  EXPECT_EQ(unit.cfg_value("qbrx.gps_device.delay"), "1000");
  EXPECT_EQ(unit.cfg_value("qbrx.gps_device.speed"), "6");
  EXPECT_EQ(unit.cfg_value("qbrx.gps_device.parity"), "2");
  EXPECT_EQ(unit.cfg_value("qbrx.gps_device.data_size"), "1");
  bytes want = {1, 12};
  want.insert(want.end(), dev.begin(), dev.end());
  want.insert(want.end(), {0xE8, 0x03, 6, 1, 2, 0});  // data size and parity swapped in the answer
  EXPECT_EQ(data_of(call(QBRX_GET_GPS_DEVICE, {})), want);

  for (const std::string bad : {"../x", "/etc/passwd", "/dev/tty/../sda", "/dev/tty", "/dev/ttyS0 x", "/dev/ttyS\n"}) {
    bytes r = {1, static_cast<uint8_t>(bad.size())};
    r.insert(r.end(), bad.begin(), bad.end());
    r.insert(r.end(), {1, 0, 2, 0, 1, 0});
    EXPECT_EQ(call(QBRX_SET_GPS_DEVICE, r), fail(QBRX_SET_GPS_DEVICE)) << bad;
  }
  bytes truncated = {1, 12};
  truncated.insert(truncated.end(), dev.begin(), dev.end());
  EXPECT_EQ(call(QBRX_SET_GPS_DEVICE, truncated), fail(QBRX_SET_GPS_DEVICE));  // settings missing
  EXPECT_EQ(call(QBRX_SET_GPS_DEVICE, {1, 200}), fail(QBRX_SET_GPS_DEVICE));
  EXPECT_EQ(unit.cfg_value("qbrx.gps_device.uart"), dev);
}

TEST_F(DeviceCommands, GpsStatusTextsInTheirFields) {
  const bytes d = data_of(call(QBRX_GET_GPS_STATUS, {}));
  ASSERT_EQ(d.size(), 122u);
  EXPECT_EQ(d[0], 1);
  EXPECT_EQ(d[1], 9);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&d[32])), "15-March-2024 22:54:46");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&d[62]), 10), "5.500000 K");  // cut to its field
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&d[72])), "49 16 30.00000 S 123 11 15.00000 W ");
  dlog().gps_rc = -1;
  EXPECT_EQ(data_of(call(QBRX_GET_GPS_STATUS, {})), bytes(122, 0));
}

TEST_F(DeviceCommands, RecordsRoundTrip) {
  struct Row {
    uint8_t set, get;
    bytes req;
    const char* path;
    const char* value;
  };
  const Row rows[] = {
      {QBRX_SET_ONVIF, QBRX_GET_ONVIF, {1, 2, 0x50, 0x1F}, "qbrx.onvif.forward_port", "8016"},
      {QBRX_SET_PELCO_D, QBRX_GET_PELCO_D, {1, 0x80, 0x25, 0, 0, 7, 0}, "qbrx.pelco_d.uart_speed", "9600"},
      {QBRX_SET_ZARN_PARAMS, QBRX_GET_ZARN_PARAMS, {3, 1}, "qbrx.qmrb_param.quality", "3"},
      {QBRX_SET_TAVIN_SETUP,
       QBRX_GET_TAVIN_SETUP,
       {0x10, 0x27, 192, 168, 1, 20, 1, 0x11, 0x27, 10, 0, 0, 9, 2, 0x80, 0xBB, 0x34, 0x12, 0x35, 0x12, 3, 0xE8, 0x03,
        1, 2, 1},
       "qbrx.quad_setup.telemetry_ip",
       "192.168.1.20"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(call(r.set, r.req), ok(r.set)) << int(r.set);
    EXPECT_EQ(data_of(call(r.get, {})), r.req) << int(r.get);
    EXPECT_EQ(unit.cfg_value(r.path), r.value) << r.path;
    EXPECT_EQ(call(r.set, bytes(r.req.begin(), r.req.end() - 1)), fail(r.set)) << "short " << int(r.set);
  }
  EXPECT_EQ(call(QBRX_SET_CAMERA_LOSE, {5, 2}), ok(QBRX_SET_CAMERA_LOSE));
  EXPECT_EQ(data_of(call(QBRX_GET_CAMERA_LOSE, {5})), (bytes{5, 2}));
  EXPECT_EQ(call(QBRX_SET_CAMERA_LOSE, {8, 2}), fail(QBRX_SET_CAMERA_LOSE));
  EXPECT_EQ(call(QBRX_GET_CAMERA_LOSE, {8}), fail(QBRX_GET_CAMERA_LOSE));
  // The multi-player switch is stored but answers failure.
  EXPECT_EQ(call(QBRX_SET_MULTI_PLAYER, {1}), fail(QBRX_SET_MULTI_PLAYER));
  EXPECT_EQ(data_of(call(QBRX_GET_MULTI_PLAYER, {})), (bytes{1}));
  EXPECT_EQ(unit.cfg_value("qbrx.quorril.multy_player"), "1");
}

TEST_F(DeviceCommands, PelcoControlAnswersOkAndSetupRecord) {
  EXPECT_EQ(call(QBRX_PELCO_D_CONTROL, {1, 4}), ok(QBRX_PELCO_D_CONTROL));
  EXPECT_EQ(dlog().pelco, (std::vector<std::pair<int, int>>{{1, 4}}));
  const bytes d = data_of(call(QBRX_GET_PELCO_D_SETUP, {}));
  ASSERT_EQ(d.size(), 20u);
  EXPECT_EQ(d[19], 0);
}

TEST_F(DeviceCommands, RadioCommandsFailWithoutARadioAndLanRecordAnswersWhole) {
  EXPECT_EQ(call(QBRX_SET_RF_PARAMS, {1, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0}), fail(QBRX_SET_RF_PARAMS));
  EXPECT_EQ(call(QBRX_SET_RF_PARAMS, {1, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0}), fail(QBRX_SET_RF_PARAMS));
  for (uint8_t id : {QBRX_GET_RF_PARAMS, QBRX_GET_RF_STATUS, QBRX_GET_RF_STREAM_STATUS})
    EXPECT_EQ(call(id, {}), fail(id)) << int(id);
  // Byte 0 = 0 drops the object (none here) and 2 asks for the current one:
  // both fail without reaching for a radio (the login is tested in a private
  // network namespace).
  bytes connect(46, 0);
  for (uint8_t request : {0, 2}) {
    connect[0] = request;
    EXPECT_EQ(call(QBRX_MICROHARD_CONNECT, connect), fail(QBRX_MICROHARD_CONNECT)) << int(request);
  }

  auto* lan = unit.cfg->at<microhard_lan>(SLOT_microhard_lan);
  lan->mux = 2;
  lan->microhard_ip = "192.168.168.1";
  lan->user = "admin";
  lan->pass = "Pa55word!";
  ASSERT_EQ(lan->Write(), 0);
  unit.reread();
  testing::internal::CaptureStderr();
  const bytes d = data_of(call(QBRX_GET_MICROHARD_LAN, {}));
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(d.size(), 45u);
  EXPECT_EQ(d[0], 2);
  EXPECT_EQ((bytes(d.begin() + 1, d.begin() + 5)), (bytes{192, 168, 168, 1}));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&d[5])), "admin");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&d[25])), "Pa55word!");
  EXPECT_EQ(err.find("Pa55word"), std::string::npos);
}

namespace {
const char* k_block_camera = R"PY(
buf = b''
def on_rx(data):
    global buf
    buf += data
    while b'\xff' in buf:
        i = buf.index(b'\xff')
        msg, buf = buf[:i + 1], buf[i + 1:]
        log('rx', now_ms(), hexs(msg))
        if msg == bytes.fromhex('883001FF'):
            send(bytes.fromhex('883002FF'))
        elif msg[1:2] == b'\x09':
            send(bytes.fromhex('90500102FF'))
        else:
            send(bytes.fromhex('9041FF'))
)PY";
}  // namespace

TEST_F(DeviceCommands, ViscaSendAndQuery) {
  EXPECT_EQ(call(QBRX_VISCA_SEND, {0}), fail(QBRX_VISCA_SEND));  // empty once the last 0 is dropped
  EXPECT_EQ(call(QBRX_VISCA_SEND, text_bytes("8101040702FF")), fail(QBRX_VISCA_SEND));  // no link
  EXPECT_EQ(call(QBRX_VISCA_QUERY, {}), fail(QBRX_VISCA_QUERY));

  pty_test::PyPeer cam(unit.root, "/dev/ttymxc2", k_block_camera);
  ASSERT_TRUE(cam.ready());
  sony_task_enable(1);
  ASSERT_TRUE(wait_for([] { return sony_link_ready(); }, 20000)) << cam.log();

  bytes send = text_bytes("8101040702FF");
  send.push_back(0);  // a trailing 0 is dropped
  EXPECT_EQ(call(QBRX_VISCA_SEND, send), ok(QBRX_VISCA_SEND));
  EXPECT_NE(cam.received().find("8101040702FF"), std::string::npos);
  bytes kept = text_bytes("9041FF");
  kept.push_back(0);
  EXPECT_EQ(data_of(call(QBRX_VISCA_QUERY, {})), kept);  // once
  EXPECT_EQ(call(QBRX_VISCA_QUERY, {}), fail(QBRX_VISCA_QUERY));

  bytes answer = text_bytes("90500102FF");
  answer.push_back(0);
  EXPECT_EQ(data_of(call(QBRX_VISCA_QUERY, text_bytes("81090447FF"))), answer);

  // The same through the JSON form.
  EXPECT_NE(json_call(R"({"id": 221, "len": 12, "data": ["8101040702FF"]})").find("187"), std::string::npos);
  const std::string kept_json = json_call(R"({"id": 222, "len": 0, "data": [""]})");
  EXPECT_NE(kept_json.find("9041FF"), std::string::npos) << kept_json;
  const std::string query_json = json_call(R"({"id": 222, "len": 10, "data": ["81090447FF"]})");
  EXPECT_NE(query_json.find("90500102FF"), std::string::npos) << query_json;
  sony_task_enable(0);
}

namespace {
double double_at(const bytes& d, size_t at) {
  uint64_t bits = 0;
  for (int j = 0; j < 8; ++j) bits |= static_cast<uint64_t>(d[at + j]) << (8 * j);
  double v;
  memcpy(&v, &bits, sizeof v);
  return v;
}
}  // namespace

TEST_F(DeviceCommands, GimbalCommandAndStatus) {
  pty_test::NextVisionGimbal gimbal(unit.root, "/dev/ttymxc0", true);
  ASSERT_TRUE(gimbal.ready());
  EXPECT_EQ(call(QBRX_NV_COMMAND, bytes(26, 0)), fail(QBRX_NV_COMMAND));  // switch 0: no gimbal
  bytes cmd(26, 0);
  cmd[0] = 1;
  EXPECT_EQ(call(QBRX_NV_COMMAND, cmd), ok(QBRX_NV_COMMAND));
  ASSERT_TRUE(pty_test::wait_until([&] { return !gimbal.frames().empty(); }, 10000));
  EXPECT_EQ(gimbal.frames().front().hex, "B03B7700640000000001000000000000008000" "47");

  bytes d;
  ASSERT_TRUE(pty_test::wait_until(
      [&] {
        d = data_of(call(QBRX_NV_GET_INFO, {1}));
        return d.size() == 66 && double_at(d, 2 + 8 * 6) != 0.0;
      },
      10000));
  EXPECT_DOUBLE_EQ(double_at(d, 2 + 8 * 6), 100.0);  // horizontal view
  EXPECT_DOUBLE_EQ(double_at(d, 2), 180.0);           // first angle
  EXPECT_EQ(call(QBRX_NV_GET_INFO, {0}), fail(QBRX_NV_GET_INFO));  // switched off
  EXPECT_EQ(pty_test::open_count(gimbal.tty()), 0);
}
