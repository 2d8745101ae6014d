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
#include <string>
#include <vector>

#include "cfg_records.h"
#include "control_test_util.h"
// --- camera and device control ---
#include "../pty_peer.h"
// --- end of camera and device control ---

using namespace ctl_test;

namespace {

struct Udp {
  int fd = -1;
  explicit Udp(int port = 0) {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      fd = -1;
    }
  }
  ~Udp() {
    if (fd >= 0) close(fd);
  }
  void send(int port, const void* d, size_t n) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    sendto(fd, d, n, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  bool recv(bytes& out, int ms) const {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return false;
    out.resize(70000);
    const ssize_t n = ::recv(fd, out.data(), out.size(), 0);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return n >= 0;
  }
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
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int st = 0;
      waitpid(pid_, &st, 0);
    }
    if (master_ >= 0) close(master_);
    shm_unlink(("/" + framemem_).c_str());
  }
  void start() {
    const std::vector<std::string> env = {"UNIT_CMD_LOG=" + unit.root.at("/cmd.log"), "UNIT_CMD_DRY=1",
                                          "UNIT_FRAMEMEM=" + framemem_, "UNIT_ROOT=" + unit.root.path()};
    const std::string err = unit.root.at("/stderr.txt"), out = unit.root.at("/stdout.txt");
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      for (auto& kv : env) putenv(const_cast<char*>(kv.c_str()));
      if (chdir(unit.root.path().c_str()) != 0) _exit(127);
      const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(o, 1);
      dup2(e, 2);
      char* argv[] = {const_cast<char*>(QBRX_PATH), nullptr};
      execv(QBRX_PATH, argv);
      _exit(127);
    }
  }
  int wait_exit(int ms) {
    int st = 0;
    if (!wait_for([&] { return waitpid(pid_, &st, WNOHANG) == pid_; }, ms)) return -1;
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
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
// --- end of camera and device control ---

}  // namespace
