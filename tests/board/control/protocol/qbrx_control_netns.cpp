// The control servers as the board program runs them: the real qbrx.out with
// the real libvexadvr.so as a child in this test's private network namespace,
// on a temporary root, every outside command only logged (dry mode).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "cfg_records.h"
#include "control_test_util.h"
// --- camera and device control ---
#include "pty_peer.h"
#include "../../connectivity/microhard/mh_console.h"
#include "aux_utils.h"
// --- end of camera and device control ---

using namespace ctl_test;

namespace {

struct Udp : UdpSocket {
  using UdpSocket::UdpSocket;
  // Sends until a reply comes (the program may still be starting).
  bool ask(int port, const bytes& req, bytes& reply, int ms) const {
    return wait_for([&] {
      send(port, req.data(), req.size());
      return recv(reply, 200);
    }, ms);
  }
};

class QbrxControl : public ::testing::Test {
 protected:
  void SetUp() override {
    UNIT_REQUIRE_NETNS();
    framemem_ = "ctl_test_" + std::to_string(getpid());
    // serial control port 1 on, at 9600 bit/s, on a pseudo-terminal
    auto* u = unit.cfg->at<uart_cmd_cfg>(SLOT_uart_cmd_cfg + 1);
    u->state = 1;
    u->speed = 9600;
    u->data_size = 8;
    ASSERT_EQ(u->Write(), 0);
    int slave = -1;
    ASSERT_EQ(openpty(&master_, &slave, nullptr, nullptr, nullptr), 0);
    termios t{};
    tcgetattr(master_, &t);
    cfmakeraw(&t);
    tcsetattr(master_, TCSANOW, &t);
    char name[128];
    ASSERT_EQ(ttyname_r(slave, name, sizeof name), 0);
    unit.root.write("/dev/.keep", "");
    std::filesystem::create_symlink(name, unit.root.at("/dev/ttymxc1"));
    close(slave);
    std::filesystem::create_symlink(VEXADVR_PATH, unit.root.at("/libvexadvr.so"));
    for (int i = 1; i < 4; ++i) unit.root.write(qbxr_main_files[i], "");
    start();
  }
  void TearDown() override {
    unit_test::kill_program(pid_);
    if (master_ >= 0) close(master_);
    shm_unlink(("/" + framemem_).c_str());
  }
  void start() {
    const std::vector<std::string> env = {"UNIT_CMD_LOG=" + unit.root.at("/cmd.log"), "UNIT_CMD_DRY=1",
                                          "UNIT_FRAMEMEM=" + framemem_, "UNIT_ROOT=" + unit.root.path()};
    pid_ = unit_test::spawn_program(QBRX_PATH, env, unit.root.path(), unit.root.at("/stdout.txt"),
                                    unit.root.at("/stderr.txt"));
    ASSERT_GT(pid_, 0);
  }
  int wait_exit(int ms) { return unit_test::wait_program(pid_, ms); }
  std::string err() const { return unit.root.exists("/stderr.txt") ? unit.root.read("/stderr.txt") : ""; }
  bytes serial_read(size_t n, int ms) const {
    bytes out;
    wait_for([&] {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 50) == 1) {
        uint8_t b[256];
        const ssize_t k = read(master_, b, sizeof b);
        if (k > 0) out.insert(out.end(), b, b + k);
      }
      return out.size() >= n;
    }, ms);
    return out;
  }

  Unit unit;
  std::string framemem_;
  int master_ = -1;
  pid_t pid_ = -1;
};

TEST_F(QbrxControl, ServersAnswerForwardAndStop) {
  Udp client, dizez(CTL_DIZEZ_PORT);
  ASSERT_GE(dizez.fd, 0);
  bytes r;
  ASSERT_TRUE(client.ask(CTL_UDP_PORT, frame(2, {}), r, 60000)) << err();
  EXPECT_EQ(hex(r), "A5 FF 75 03 CC 02 00");
  ASSERT_TRUE(client.ask(CTL_UDP_PORT, frame(11, {}), r, 10000));
  EXPECT_EQ(r, frame(11, {0x6A, 0xC9, 0x01, 0x00}));

  // set/get through the program, read back by libconfig
  ASSERT_TRUE(client.ask(CTL_UDP_PORT, frame(141, {1, 250}), r, 10000));
  EXPECT_EQ(r, ok(141));
  EXPECT_EQ(unit.cfg_value("qbrx.time_source.offset"), "-6");

  // JSON: a reply id without a JSON form is an empty datagram
  const std::string q = R"({"id": 253, "len": 0})";
  client.send(CTL_JSON_PORT, q.data(), q.size());
  ASSERT_TRUE(client.recv(r, 10000));
  EXPECT_TRUE(r.empty());
  const std::string q2 = R"({"id": 142, "len": 0})";
  client.send(CTL_JSON_PORT, q2.data(), q2.size());
  ASSERT_TRUE(client.recv(r, 10000));
  EXPECT_EQ(std::string(r.begin(), r.end()), R"({"id": 142, "len": 2, "data": [1, 250]})");

  // a JSON client as an operator would use one: socat sends, jq reads the reply
  if (std::system("command -v socat >/dev/null && command -v jq >/dev/null") == 0) {
    FILE* p = popen("printf '%s' '{\"id\": 11, \"len\": 0}' | socat -t 5 - UDP:127.0.0.1:3030 | jq -c .data", "r");
    ASSERT_NE(p, nullptr);
    char line[256] = {};
    const bool got = std::fgets(line, sizeof line, p) != nullptr;
    pclose(p);
    EXPECT_TRUE(got);
    EXPECT_STREQ(line, "[117098]\n");
  } else {
    ADD_FAILURE() << "socat or jq missing (scripts/install-deps.sh installs both)";
  }

  // serial port 1
  const bytes f = frame(2, {});
  ASSERT_EQ(write(master_, f.data(), f.size()), static_cast<ssize_t>(f.size()));
  EXPECT_EQ(hex(serial_read(7, 10000)), "A5 FF 75 03 CC 02 00");

  // factory default with the guard removes only the active main file
  ASSERT_TRUE(client.ask(CTL_UDP_PORT, frame(12, {0x4C, 0x7D, 0x1B}), r, 10000));
  EXPECT_EQ(r, fail(12));
  EXPECT_TRUE(unit.root.exists("/management/qbrx_1.cfg"));
  ASSERT_TRUE(client.ask(CTL_UDP_PORT, frame(12, {0x4C, 0x7D, 0x1B, 0x3C}), r, 10000));
  EXPECT_EQ(r, ok(12));
  EXPECT_FALSE(unit.root.exists("/management/qbrx_1.cfg"));
  EXPECT_TRUE(unit.root.exists("/management/qbrx_2.cfg"));

  // 250 goes to the supervisor unchanged, unanswered, and reboots (dry)
  const bytes reboot = frame(250, {});
  client.send(CTL_UDP_PORT, reboot.data(), reboot.size());
  ASSERT_TRUE(dizez.recv(r, 10000));
  EXPECT_EQ(r, reboot);
  EXPECT_FALSE(client.recv(r, 300));
  EXPECT_TRUE(wait_for([&] { return unit.cmd_log().find("\nreboot\n") != std::string::npos; }, 20000))
      << unit.cmd_log();

  kill(pid_, SIGTERM);
  EXPECT_EQ(wait_exit(30000), 0) << err();
}

// Random requests from an independent client (python3), with a ping from a
// second socket after every 100: each ping is answered within 10 s, so no
// request stopped the server from answering the ones after it. The full
// count (50,000 per server) is the same script run by hand.
TEST_F(QbrxControl, RandomRequestsNeverStopTheServers) {
  Udp client;
  bytes r;
  ASSERT_TRUE(client.ask(CTL_UDP_PORT, frame(11, {}), r, 60000)) << err();
  for (const char* kind : {"json", "binary"}) {
    const std::string cmd = std::string("python3 ") + CTL_FLOOD_PROBE_PY + " " + kind + " 3000 --batch 100 --limit 10 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char line[512];
    while (std::fgets(line, sizeof line, p)) out += line;
    const int st = pclose(p);
    EXPECT_EQ(st, 0) << kind << ": " << out.substr(0, 4000);
  }
  // Both still answer afterwards, and the program stops cleanly.
  const std::string ping = R"({"id": 11, "len": 0})";
  client.send(CTL_JSON_PORT, ping);
  ASSERT_TRUE(client.recv(r, 10000));
  EXPECT_EQ(std::string(r.begin(), r.end()), R"({"id": 11, "len": 1, "data": [117098]})");
  ASSERT_TRUE(client.ask(CTL_UDP_PORT, frame(11, {}), r, 10000));
  EXPECT_EQ(r, frame(11, {0x6A, 0xC9, 0x01, 0x00}));
  kill(pid_, SIGTERM);
  EXPECT_EQ(wait_exit(30000), 0) << err();
}

// --- camera and device control ---
// The device commands through the program: camera set-up, GPS receiver and
// its status from an emulated receiver, Pelco-D head, Microhard record; the
// log collector's port listens for the password.
class QbrxDevices : public QbrxControl {
 protected:
  void SetUp() override {
    UNIT_REQUIRE_NETNS();
    unit.root.write("/sys/class/gpio/export", "");
    unit.root.write("/sys/class/gpio/unexport", "");
    unit.root.write("/sys/class/gpio/gpio0/direction", "");
    unit.root.write("/sys/class/gpio/gpio0/value", "");
    gps_ = std::make_unique<pty_test::PyPeer>(unit.root, "/dev/ttymxc3", R"PY(
LAST = [0.0]
def on_tick():
    if time.monotonic() - LAST[0] > 0.3:
        LAST[0] = time.monotonic()
        send(b'$GPRMC,225446,A,3203.5,N,03447.25,E,005.5,054.7,150324,020.3,E*68\r\n'
             b'$GPGGA,225446,3203.5,N,03447.25,E,1,07,0.9,545.4,M,46.9,M,,*47\r\n')
)PY");
    head_ = std::make_unique<pty_test::PyPeer>(unit.root, "/dev/ttymxc2", "");
    ASSERT_TRUE(gps_->ready());
    ASSERT_TRUE(head_->ready());
    auto* g = unit.cfg->at<gps_device>(SLOT_gps_device);
    g->state = 1;
    g->uart = "/dev/ttymxc3";
    g->speed = 9600;
    ASSERT_EQ(g->Write(), 0);
    auto* pd = unit.cfg->at<pelco_d>(SLOT_pelco_d);
    pd->enabled = 1;
    pd->address = 1;
    pd->uart_speed = 9600;
    ASSERT_EQ(pd->Write(), 0);
    auto* lan = unit.cfg->at<microhard_lan>(SLOT_microhard_lan);
    lan->mux = 1;
    lan->microhard_ip = "10.1.2.3";
    lan->user = "radio";
    lan->pass = "Pa55word!";
    ASSERT_EQ(lan->Write(), 0);
    // A simulated USB camera on /dev/video5 (sensor 2, camera 8) and a
    // camera catalogue for board 1.
    unit.root.write("/dev/video5",
                    "driver = uvcvideo\ncard = USB Camera\nbus = usb-sim-5\n"
                    "mode = YUYV 320x240 15\nmode = YUYV 640x480 15\n");
    unit.root.write("/proc/device-tree/drova_board_info/board-id", std::string("\0\0\0\1", 4));
    unit.root.write("/camera2.cfg",
                    "camera = { board1 = { board_name = \"t\"; board_id = 1;"
                    " csi0 = { count = 2; cam1 = \"a_camera_with_a_long_name\"; cam2 = \"cam_b\"; };"
                    " csi1 = { count = 1; cam1 = \"cam_b\"; }; };"
                    " a_camera_with_a_long_name = { driver_name = \"x.ko\"; type = 1; };"
                    " cam_b = { driver_name = \"y.ko\"; type = 2; }; };\n");
    QbrxControl::SetUp();
  }
  std::unique_ptr<pty_test::PyPeer> gps_, head_;
};

TEST_F(QbrxDevices, DeviceCommandsThroughTheProgram) {
  Udp client, logs(4100);
  ASSERT_GE(logs.fd, 0);
  bytes r;
  // 16/17: stored, capture restarted, read back.
  ASSERT_TRUE(client.ask(CTL_UDP_PORT, frame(16, {255, 3}), r, 60000)) << err();
  EXPECT_EQ(r, ok(16));
  EXPECT_EQ(unit.cfg_value("qbrx.camera_setup.csi1"), "-1");
  EXPECT_EQ(unit.cfg_value("qbrx.camera_setup.csi2"), "3");
  ASSERT_TRUE(client.ask(CTL_UDP_PORT, frame(17, {}), r, 10000));
  EXPECT_EQ(r, frame(17, {255, 3}));
  EXPECT_NE(unit.cmd_log().find("modprobe uvcvideo"), std::string::npos);

  // 147: the receiver started at the program's start reports its fix.
  bytes st;
  EXPECT_TRUE(wait_for([&] { return client.ask(CTL_UDP_PORT, frame(147, {}), st, 5000) && st.size() > 5 && st[4] == 1; },
                       30000))
      << gps_->log();
  ASSERT_EQ(st.size(), 4u + 122u);
  EXPECT_EQ(st[5], 7);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&st[4 + 72])), "32 03 30.00000 N 034 47 15.00000 E ");

  // 143/144 as JSON.
  const std::string set = R"({"id": 143, "len": 20, "data": [1, "/dev/ttyUSB1", 200, 6, 0, 1, 0]})";
  client.send(CTL_JSON_PORT, set.data(), set.size());
  ASSERT_TRUE(client.recv(r, 10000));
  EXPECT_NE(std::string(r.begin(), r.end()).find("187"), std::string::npos) << std::string(r.begin(), r.end());
  const std::string get = R"({"id": 144, "len": 0})";
  client.send(CTL_JSON_PORT, get.data(), get.size());
  ASSERT_TRUE(client.recv(r, 10000));
  EXPECT_EQ(std::string(r.begin(), r.end()), R"({"id": 144, "len": 7, "data": [1, "/dev/ttyUSB1", 200, 6, 0, 1, 0]})");

  // 176: the head receives the move at once.
  ASSERT_TRUE(client.ask(CTL_UDP_PORT, frame(176, {1, 0}), r, 10000));
  EXPECT_EQ(r, ok(176));
  EXPECT_TRUE(wait_for([&] { return head_->received().find("FF010004202045") != std::string::npos; }, 10000))
      << head_->received();
  ASSERT_TRUE(client.ask(CTL_UDP_PORT, frame(176, {2, 0}), r, 10000));  // homing answers at once
  EXPECT_EQ(r, ok(176));

  // 212 answers the record whole; the password reaches no log.
  ASSERT_TRUE(client.ask(CTL_UDP_PORT, frame(212, {}), r, 10000));
  ASSERT_EQ(r.size(), 4u + 45u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r[4 + 25])), "Pa55word!");
  for (uint8_t id : {209, 210, 213, 216}) {
    ASSERT_TRUE(client.ask(CTL_UDP_PORT, frame(id, bytes(12, 9)), r, 10000));
    EXPECT_EQ(r, fail(id)) << int(id);
  }
  kill(pid_, SIGTERM);
  EXPECT_EQ(wait_exit(30000), 0) << err();
  std::string all_logs;
  while (logs.recv(r, 200)) all_logs.append(r.begin(), r.end());
  EXPECT_FALSE(all_logs.empty());
  EXPECT_EQ(all_logs.find("Pa55word"), std::string::npos);
  EXPECT_EQ(err().find("Pa55word"), std::string::npos);
  EXPECT_EQ(unit.root.read("/stdout.txt").find("Pa55word"), std::string::npos);
}

// Camera and sensor queries answered from the simulated camera, the sensor
// mode choice kept in the main file, the catalogue and the generic camera
// records through the program.
TEST_F(QbrxDevices, CameraAndSensorQueriesThroughTheProgram) {
  Udp client;
  bytes r;
  auto data = [](const bytes& reply) { return bytes(reply.begin() + CTL_HEADER_SIZE, reply.end()); };
  ASSERT_TRUE(client.ask(CTL_UDP_PORT, frame(21, {}), r, 60000)) << err();
  EXPECT_EQ(r, frame(21, {21}));
  // The capture side finds the camera within a pass or two.
  EXPECT_TRUE(wait_for([&] { return client.ask(CTL_UDP_PORT, frame(186, {2}), r, 5000) && r == frame(186, {2, 2, 0, 2}); },
                       30000))
      << hex(r);

  struct Case {
    const char* what;
    uint8_t id;
    bytes req;
    bytes want;  // the data answered; empty: the failure status
  };
  // 320x240 is mode 0 (0x140 x 0xF0), 640x480 mode 1 (0x280 x 0x1E0), YUYV at 15 frames/s.
  const Case before[] = {
      {"one sensor", 185, {}, {1}},
      {"camera 8 on mode 0", 22, {8}, {8, 1, 0, 0, 2, 0, 15, 0, 0x59, 0x40, 0x01, 0xF0, 0x00, 0xF0, 0x00, 0, 0, 0, 0}},
      {"camera 9 has no camera", 22, {9}, {9, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"camera 21 does not exist", 22, {21}, {}},
      {"input size, mode 0", 40, {8}, {8, 0, 0, 0, 15, 0x40, 0x01, 0xF0, 0x00}},
      {"mode 1 of sensor 2", 188, {2, 1}, {2, 1, 0, 0x80, 0x02, 0xE0, 0x01, 15, 2}},
      {"mode 2 is past the list", 188, {2, 2}, {}},
      {"sensor 3 is not there", 186, {3}, {}},
      {"sensor 31 is out of range", 187, {31, 0, 0}, {}},
      {"choose mode 1 of sensor 2", 187, {2, 0, 1}, {}},
  };
  for (const Case& c : before) {
    ASSERT_TRUE(client.ask(CTL_UDP_PORT, frame(c.id, c.req), r, 10000)) << c.what;
    if (c.id == 187 && c.req[0] == 2)
      EXPECT_EQ(r, ok(c.id)) << c.what;
    else if (c.want.empty())
      EXPECT_EQ(r, fail(c.id)) << c.what;
    else
      EXPECT_EQ(data(r), c.want) << c.what << ": " << hex(r);
  }
  // The choice is in the main file and used by every later query.
  EXPECT_EQ(unit.cfg_value("qbrx.cam_mode.camdev0.mode_no"), "1");
  EXPECT_EQ(unit.cfg_value("qbrx.cam_mode.camdev0.res_width"), "640");
  EXPECT_NE(unit.cfg_value("qbrx.cam_mode.camdev0.video_uuid"), "0");
  const Case after[] = {
      {"sensor 2 on mode 1", 186, {2}, {2, 2, 1, 2}},
      {"mode 0 of sensor 2", 188, {2, 0}, {2, 0, 1, 0x40, 0x01, 0xF0, 0x00, 15, 2}},
      {"camera 8 on mode 1", 22, {8}, {8, 1, 0, 0, 2, 0, 15, 0, 0x59, 0x80, 0x02, 0xE0, 0x01, 0xE0, 0x01, 0, 0, 0, 0}},
      {"input size, mode 1", 40, {8}, {8, 0, 0, 0, 15, 0x80, 0x02, 0xE0, 0x01}},
  };
  for (const Case& c : after) {
    ASSERT_TRUE(client.ask(CTL_UDP_PORT, frame(c.id, c.req), r, 10000)) << c.what;
    EXPECT_EQ(data(r), c.want) << c.what << ": " << hex(r);
  }

  // The catalogue of "/camera2.cfg": names cut to 19 characters, bounds per port.
  bytes first = {0, 0};
  for (char ch : std::string("a_camera_with_a_lon")) first.push_back(static_cast<uint8_t>(ch));
  first.push_back(0);
  bytes second = {1, 0, 'c', 'a', 'm', '_', 'b'};
  second.resize(22, 0);
  const Case catalogue[] = {
      {"port 0 entry 0", 18, {0, 0}, first}, {"port 1 entry 0", 18, {1, 0}, second},
      {"port 1 has one", 18, {1, 1}, {}},    {"port 0 has two", 18, {0, 2}, {}},
      {"no port 2", 18, {2, 0}, {}},         {"no generic csi 2", 26, {2}, {}},
  };
  for (const Case& c : catalogue) {
    ASSERT_TRUE(client.ask(CTL_UDP_PORT, frame(c.id, c.req), r, 10000)) << c.what;
    if (c.want.empty())
      EXPECT_EQ(r, fail(c.id)) << c.what;
    else
      EXPECT_EQ(data(r), c.want) << c.what << ": " << hex(r);
  }

  // Generic camera 1: stored (read back with libconfig) and answered in the request's layout.
  const bytes g = {1, 0x80, 0x07, 0x38, 0x04, 0x00, 0x05, 0xD0, 0x02, 30, 4, 2, 1, 0xAB, 0x01, 11, 12, 13};
  ASSERT_TRUE(client.ask(CTL_UDP_PORT, frame(25, g), r, 10000));
  EXPECT_EQ(r, ok(25));
  EXPECT_EQ(unit.cfg_value("qbrx.generic_camera.csi1.width"), "1920");
  EXPECT_EQ(unit.cfg_value("qbrx.generic_camera.csi1.cap_height"), "720");
  EXPECT_EQ(unit.cfg_value("qbrx.generic_camera.csi1.toshiba_reg4"), "427");
  ASSERT_TRUE(client.ask(CTL_UDP_PORT, frame(26, {1}), r, 10000));
  EXPECT_EQ(data(r), g);
  bytes bad = g;
  bad[0] = 2;
  ASSERT_TRUE(client.ask(CTL_UDP_PORT, frame(25, bad), r, 10000));
  EXPECT_EQ(r, fail(25));

  kill(pid_, SIGTERM);
  EXPECT_EQ(wait_exit(30000), 0) << err();
}
// --- end of camera and device control ---

// --- system commands through the python3 client ---
// The independent client (ctl_client.py: its own frame builder, JSON
// placements and reply layouts) sends every system, network, serial, time
// and board command and the device-control set/get pairs over UDP 3100, then
// over JSON 3030, and checks each answer and its outside effects: the
// commands passed on to the supervisor, the date command, the bridge relaying
// over a serial line and the gimbal on /dev/ttymxc0 (both played by the
// client on pseudo-terminals), the personality file. Then the factory
// default and reboot rows over both. The settings it names are read back
// from the main file with libconfig.
class QbrxSystem : public QbrxControl {
 protected:
  void SetUp() override {
    UNIT_REQUIRE_NETNS();
    if (!unit_test::have_tool("python3")) GTEST_SKIP() << "python3 is not installed";
    unit.root.write("/uart.cfg",
                    "uart = { uart_4 = { uart_name = \"COM5\"; device_name = \"/dev/ttymxc4\"; };"
                    " uart_6 = { uart_name = \"a_serial_port_with_a_long_name\"; device_name = \"/dev/ttymxc6\"; }; };");
    unit.root.write("/etc/lighttpd/conf.d/.keep", "");
    // What the system information reads (a board name that fills its field).
    unit.root.write("/sys/devices/system/cpu/present", "0-3\n");
    unit.root.write("/sys/devices/soc0/soc_id", "i.MX8MP\n");
    unit.root.write("/proc/device-tree/drova_board_info/board-version", std::string("B2\0", 3));
    unit.root.write("/proc/device-tree/drova_board_info/board-name", std::string("a-board-name-of-thirty-two-char\0", 32));
    // eth0 as the unit names it, so the address commands find one; "ip"
    // runs for real here and in the program (it looks for interfaces with
    // "ip addr"), everything else is only logged.
    setenv("UNIT_CMD_REAL", "ip", 1);
    ASSERT_EQ(unit_test::add_test_interface("eth0", "10.77.0.5/24", false), 0);
    QbrxControl::SetUp();
  }
  void TearDown() override {
    QbrxControl::TearDown();
    unsetenv("UNIT_CMD_REAL");
  }
};

TEST_F(QbrxSystem, EveryRowOverBothTransports) {
  Udp probe;
  bytes r;
  ASSERT_TRUE(probe.ask(CTL_UDP_PORT, frame(2, {}), r, 60000)) << err();
  for (const std::string env : {"system", "final"}) {
    for (const std::string transport : {"udp", "json"}) {
      std::string report;
      EXPECT_EQ(run_text("python3 -B " CTL_CLIENT_PY " --transport " + transport + " --env " + env + " --root " +
                             unit.root.path(),
                         report),
                0)
          << report << "\n---- program stderr\n" << err();
      std::istringstream lines(report);
      std::string line;
      while (std::getline(lines, line)) {
        if (line.rfind("CFG ", 0) != 0) continue;
        const size_t sp = line.find(' ', 4);
        ASSERT_NE(sp, std::string::npos) << line;
        EXPECT_EQ(unit.cfg_value(line.substr(4, sp - 4)), line.substr(sp + 1)) << transport << ": " << line;
      }
    }
  }
  // The web passwords of the client end in "-Zq".
  for (const char* f : {"/stdout.txt", "/stderr.txt"})
    EXPECT_EQ(unit.root.read(f).find("-Zq"), std::string::npos) << "a password of the client in " << f;
  kill(pid_, SIGTERM);
  EXPECT_EQ(wait_exit(30000), 0) << err();
}
// --- end of system commands through the python3 client ---


// --- Microhard radio through the python3 client ---
// The radio rows against the python3 radio console on 192.168.0.81 (added to
// lo of the namespace): connect, settings read and written, status page,
// stream status, and no radio object before a connect or after a drop.
class QbrxRadio : public QbrxControl {
 protected:
  void SetUp() override {
    UNIT_REQUIRE_NETNS();
    if (!unit_test::have_tool("python3")) GTEST_SKIP() << "python3 is not installed";
    // "ip" runs for real: the console's address is added to lo.
    setenv("UNIT_CMD_REAL", "ip", 1);
    QbrxControl::SetUp();
  }
  void TearDown() override {
    QbrxControl::TearDown();
    unsetenv("UNIT_CMD_REAL");
  }
};

TEST_F(QbrxRadio, RadioRowsAgainstTheConsole) {
  mh_test::Console console(
      R"({"user":"admin","password":"mh-pass-Zq","values":{"RADIO":"1","BAND":"1","FREQ2400":"40","TXPOWER":"27",
        "DISTANCE":"3000","MIMO":"1,0","VMODE":"2","VRATE":"5","NETWORKID":"abc"},
        "status":["MAC: 00:0f:92","Network ID: abc","Noise Floor: -95","RSSI (dBm): 1234567890123456789012345"],
        "snr":["27"]})");
  ASSERT_TRUE(console.ready());
  Udp probe;
  bytes r;
  ASSERT_TRUE(probe.ask(CTL_UDP_PORT, frame(2, {}), r, 60000)) << err();
  std::string report;
  EXPECT_EQ(run_text("python3 -B " CTL_CLIENT_PY " --transport udp --env microhard", report), 0)
      << report << "\n---- program stderr\n" << err();
  // The settings of 209 in order, saved last; the row whose id holds a line
  // feed sends every setting but the id, and nothing after it.
  const std::vector<std::string> write = {"AT+MWRADIO=1", "AT+MWBAND=0", "AT+MWFREQ2400=9", "AT+MWTXPOWER=20",
                                          "AT+MWDISTANCE=500", "AT+MWMIMO=1,1", "AT+MWVMODE=3", "AT+MWVRATE=4"};
  std::vector<std::string> want = write;
  want.push_back("AT+MWNETWORKID=net_1");
  want.push_back("AT&W");
  for (const std::string& w : write) want.push_back(w == "AT+MWFREQ2400=9" ? "AT+MWFREQ2400=69" : w);
  want.push_back("AT&W");
  std::vector<std::string> sets;
  for (const std::string& l : console.commands())
    if (l.find('=') != std::string::npos || l == "AT&W") sets.push_back(l);
  EXPECT_EQ(sets, want);
  EXPECT_EQ(console.count("AT+MSREB"), 0u);
  // The record: address and user in clear, the password scrambled.
  unit.reread();
  EXPECT_EQ(unit.cfg_value("qbrx.microhard_lan.microhard_ip"), "192.168.0.81");
  EXPECT_EQ(unit.cfg_value("qbrx.microhard_lan.user"), "admin");
  char scrambled[] = "mh-pass-Zq";
  ASSERT_EQ(encrypt_string(scrambled), 0);
  EXPECT_EQ(unit.cfg_value("qbrx.microhard_lan.pass"), scrambled);
  for (const char* f : {"/stdout.txt", "/stderr.txt"})
    EXPECT_EQ(unit.root.read(f).find("mh-pass-Zq"), std::string::npos) << "the radio password in " << f;
}
// --- end of Microhard radio through the python3 client ---

}  // namespace
