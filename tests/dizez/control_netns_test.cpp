// The control servers on UDP 3200, 3220 and 3300 inside the test's network
// namespace: replies and their destinations, the frame check, each command's
// effect on the records, the command log and the files, and payloads too
// short for a command's fields.
#include "dizez/config.h"
#include "dizez/control.h"
#include "dizez/hooks.h"
#include "dizez/log_collector.h"
#include "dizez/mac.h"
#include "dizez/supervisor.h"
#include "dizez/utils.h"

#include "dizez_test_util.h"
#include "network.h"
#include "qbxr_cfg.h"
#include "systemlog.h"
#include "unit_test_support.h"
#include "unit_wait.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

using unit_test::TempRoot;
using unit_test::wait_until;
namespace fs = std::filesystem;
using bytes = std::vector<uint8_t>;

namespace {

bytes frame(uint8_t id, const bytes& payload, int len_override = -1) {
  bytes f = {0xA5, id, 0, (uint8_t)(len_override >= 0 ? len_override : (int)payload.size())};
  f.insert(f.end(), payload.begin(), payload.end());
  uint8_t sum = 0;
  for (size_t i = 0; i < f.size(); ++i)
    if (i != 2) sum = (uint8_t)(sum + f[i]);
  f[2] = sum;
  return f;
}

int udp(const char* addr, int port) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons((uint16_t)port);
  ::inet_pton(AF_INET, addr, &sa.sin_addr);
  if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

void send_to(int s, const bytes& data, const char* to, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons((uint16_t)port);
  ::inet_pton(AF_INET, to, &sa.sin_addr);
  ::sendto(s, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
}

bytes recv_within(int s, int ms) {
  pollfd p{s, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return {};
  uint8_t buf[600];
  const ssize_t n = ::recv(s, buf, sizeof buf, 0);
  return n > 0 ? bytes(buf, buf + n) : bytes{};
}

class DizezControl : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for interfaces";
    if (std::system("ip link add eth0 type veth peer name eth0p && ip addr add 192.168.0.30/24 dev eth0 && "
                    "ip link set eth0 up && ip link set eth0p up && ip link add peer type veth peer name peerp && "
                    "ip addr add 10.0.0.5/24 dev peer && ip link set peer up && ip link set peerp up") != 0)
      GTEST_SKIP() << "no veth interfaces";
    dztest::write_main_cfg(root_, R"(net_interface : {
      net_0 : { mode = 1; ip = "192.168.0.30"; mask = "255.255.255.0"; gateway = "192.168.0.1"; };
      net_1 : { mode = 0; ip = "192.168.1.30"; mask = "255.255.255.0"; gateway = "192.168.1.1"; };
      net_3 : { mode = 1; ip = "192.168.3.30"; mask = "255.255.255.0"; gateway = "192.168.3.1"; };
    };)");
    cfg_ = std::make_unique<qbxr_cfg>();
    cfg_->read_cfg();
    dz::publish_config(cfg_.get());
    cmds_ = std::make_unique<dztest::DryCommands>(root_);
    dz::mac_cache_reset();
    for (int i : {0, 1, 3}) dz::mac_get(i);
    cmds_->clear();
    dz::control_servers_start();
    peer_ = udp("10.0.0.5", 4000);
    at3100_ = udp("10.0.0.5", dz::CTL_REPLY_PORT);
    lo3100_ = udp("127.0.0.1", dz::CTL_REPLY_PORT);
    ASSERT_GE(peer_, 0);
    ASSERT_GE(at3100_, 0);
    ASSERT_GE(lo3100_, 0);
  }
  void TearDown() override {
    dz::control_servers_stop();
    for (int s : {peer_, at3100_, lo3100_})
      if (s >= 0) ::close(s);
    dz::publish_config(nullptr);
    cmds_.reset();
    dz::mac_cache_reset();
    dz::set_update_state(0);
  }
  // Sends a frame to 3220 and returns the reply that came back to the sender.
  bytes ask(const bytes& f, int wait_ms = 5000) {
    send_to(peer_, f, "192.168.0.30", dz::CTL_PORT_OWN);
    return recv_within(peer_, wait_ms);
  }
  networking_interface* rec(int i) { return cfg_->at<networking_interface>(SLOT_networking_interface + i); }

  TempRoot root_;
  std::unique_ptr<qbxr_cfg> cfg_;
  std::unique_ptr<dztest::DryCommands> cmds_;
  int peer_ = -1, at3100_ = -1, lo3100_ = -1;
};

}  // namespace

// Where replies go, by port and sender; invalid frames get nothing.
TEST_F(DizezControl, RepliesAndTheirDestinations) {
  UNIT_REQUIRE_NETNS();
  const bytes status = frame(253, {});
  EXPECT_EQ(ask(status), (bytes{0xA5, 0xFD, 0xA3, 0x01, 0x00}));

  send_to(peer_, status, "192.168.0.30", dz::CTL_PORT_DIRECT);
  EXPECT_EQ(recv_within(at3100_, 5000), (bytes{0xA5, 0xFD, 0xA3, 0x01, 0x00}));
  EXPECT_TRUE(recv_within(peer_, 200).empty()) << "3200 answers on 3100 only";

  // From 127.0.0.1 (the board program's forward): no reply, and the command still runs.
  int lo = udp("127.0.0.1", 4001);
  send_to(lo, frame(247, bytes(14, 0)), "127.0.0.1", dz::CTL_PORT_DIRECT);
  ASSERT_TRUE(wait_until([&] { return !cmds_->lines().empty(); }, 5000));
  EXPECT_TRUE(recv_within(lo3100_, 500).empty());
  // 3220 answers 127.0.0.1 too.
  send_to(lo, status, "127.0.0.1", dz::CTL_PORT_OWN);
  EXPECT_EQ(recv_within(lo, 5000), (bytes{0xA5, 0xFD, 0xA3, 0x01, 0x00}));
  ::close(lo);

  // 3300: the target address in front, little-endian.
  bytes mine = {0x1E, 0x00, 0xA8, 0xC0}, other = {0x1F, 0x00, 0xA8, 0xC0};
  mine.insert(mine.end(), status.begin(), status.end());
  other.insert(other.end(), status.begin(), status.end());
  send_to(peer_, other, "192.168.0.30", dz::CTL_PORT_BROADCAST);
  EXPECT_TRUE(recv_within(at3100_, 500).empty());
  send_to(peer_, mine, "192.168.0.30", dz::CTL_PORT_BROADCAST);
  EXPECT_EQ(recv_within(at3100_, 5000), (bytes{0xA5, 0xFD, 0xA3, 0x01, 0x00}));

  // Frame check: checksum off by one, wrong sync, shorter than its length
  // byte, a bare header fragment. Trailing bytes count in the sum.
  bytes bad = status;
  bad[2]++;
  bytes nosync = status;
  nosync[0] = 0xA4;
  for (const bytes& f : {bad, nosync, frame(253, {1, 2}, 5), bytes{0xA5, 0xFD}}) EXPECT_TRUE(ask(f, 400).empty());
  bytes trailing = frame(253, {});
  trailing.push_back(7);
  trailing[2] = (uint8_t)(trailing[2] + 7);
  EXPECT_EQ(ask(trailing), (bytes{0xA5, 0xFD, 0xA3, 0x01, 0x00}));
  EXPECT_EQ(ask(frame(99, {1, 2, 3})), frame(99, {0xCC, 99, 0}));
}

// Address and mode commands, and payloads too short for their fields.
TEST_F(DizezControl, AddressModeAndMacCommands) {
  UNIT_REQUIRE_NETNS();
  struct Case {
    const char* what;
    bytes request;
    bytes reply_payload;
  };
  const bytes mac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  bytes long247 = mac;  // MAC, address, netmask, gateway, ignored, interface 2 (-> 0)
  long247.insert(long247.end(), {10, 1, 2, 3, 255, 255, 255, 0, 10, 1, 2, 254, 0, 2});
  bytes mode252 = {0, 0, 0, 0, 0, 0, 0x81, 10, 9, 9, 9, 255, 255, 0, 0, 10, 9, 9, 1};

  // Payloads too short and an index outside 0..4: refused, nothing done.
  const std::vector<Case> refused = {
      {"12 short", frame(12, {0x4C, 0x7D, 0x1B}), {0xCC, 12, 0}},
      {"246 short", frame(246, {0, 1, 2, 3, 4, 5}), {0xCC, 246, 0}},
      {"246 index 9", frame(246, {9, 0x02, 1, 2, 3, 4, 5}), {0xCC, 246, 0}},
      {"247 short", frame(247, bytes(13, 1)), {0xCC, 247, 0}},
      {"252 short", frame(252, bytes(18, 1)), {0xCC, 252, 0}},
      {"248", frame(248, {}), {0xCC, 248, 0}},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(ask(c.request), frame(c.request[1], c.reply_payload)) << c.what;
    EXPECT_EQ(dz::get_update_state(), 0) << c.what;
  }
  EXPECT_TRUE(cmds_->lines().empty()) << dztest::join(cmds_->lines());
  EXPECT_EQ(root_.read("/management/mac_addr10.cfg"), "");

  // 247 long form, interface byte 2: interface 0 takes MAC and addresses.
  EXPECT_EQ(ask(frame(247, long247)), frame(247, {0xBB, 247, 0}));
  EXPECT_EQ(rec(0)->ip, "10.1.2.3");
  EXPECT_EQ(rec(0)->mask, "255.255.255.0");
  EXPECT_EQ(rec(0)->gateway, "10.1.2.254");
  EXPECT_EQ(dz::mac_get(0), "02:11:22:33:44:55");
  EXPECT_EQ(cmds_->count("ifconfig eth0 10.1.2.3 netmask 255.255.255.0"), 1u) << dztest::join(cmds_->lines());
  // Applied by the MAC command and again by the re-apply (the dry run leaves the interface as it was).
  EXPECT_GE(cmds_->count("ifconfig eth0 hw ether 02:11:22:33:44:55"), 1u) << dztest::join(cmds_->lines());

  // 247 short form on the DHCP client interface 1: nothing stored, re-applied, 0xBB.
  cmds_->clear();
  bytes short247 = {0, 10, 7, 7, 7, 255, 255, 255, 0, 10, 7, 7, 1, 1};
  EXPECT_EQ(ask(frame(247, short247)), frame(247, {0xBB, 247, 0}));
  EXPECT_EQ(rec(1)->ip, "192.168.1.30");
  EXPECT_EQ(cmds_->count("udhcpc -b -i usb0 &"), 1u) << dztest::join(cmds_->lines());

  // Invalid values leave the stored ones: address .0, mask 255.255.255.255.
  short247 = {0, 10, 7, 7, 0, 255, 255, 255, 255, 10, 7, 7, 1, 3};
  EXPECT_EQ(ask(frame(247, short247)), frame(247, {0xBB, 247, 0}));
  EXPECT_EQ(rec(3)->ip, "192.168.3.30");
  EXPECT_EQ(rec(3)->mask, "255.255.255.0");
  EXPECT_EQ(rec(3)->gateway, "10.7.7.1");

  // 252 with mode 0x81: mode 129, addresses stored, payload echoed.
  EXPECT_EQ(ask(frame(252, mode252)), frame(252, mode252));
  EXPECT_EQ(rec(0)->mode, 129);
  EXPECT_EQ(rec(0)->ip, "10.9.9.9");
  EXPECT_EQ(rec(0)->mask, "255.255.0.0");
  EXPECT_EQ(rec(0)->gateway, "10.9.9.1");

  // 246: index 3 with a valid MAC: stored in its file; an all-zero MAC is ignored.
  EXPECT_EQ(ask(frame(246, {3, 0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE})), frame(246, {0xCC, 246, 0}));
  EXPECT_EQ(dz::mac_get(3), "02:aa:bb:cc:dd:ee");
  EXPECT_EQ(ask(frame(246, {3, 0, 0, 0, 0, 0, 0})), frame(246, {0xCC, 246, 0}));
  EXPECT_EQ(dz::mac_get(3), "02:aa:bb:cc:dd:ee");
}

// 251 with no archive anywhere: done at once; the partial-update thread finds
// nothing, removes a leftover update directory and clears the busy flag.
TEST_F(DizezControl, UpdateWithoutArchive) {
  UNIT_REQUIRE_NETNS();
  root_.write("/proc/cmdline", "console=ttymxc1 root=/dev/mmcblk2p1 rootwait");
  root_.write("/management/update_files/leftover", "x");
  EXPECT_EQ(ask(frame(251, {})), frame(251, {0xBB, 251, 0}));
  EXPECT_TRUE(wait_until([&] { return dz::get_update_state() == 0; }, 20000));
  EXPECT_TRUE(wait_until([&] { return !root_.exists("/management/update_files"); }, 20000));
  EXPECT_EQ(ask(frame(253, {})), frame(253, {0}));
  EXPECT_EQ(cmds_->count("reboot"), 0u);
}

// Factory default: never while the board program runs, only with the guard,
// and only one of the four main configuration files. Reboot only recorded.
TEST_F(DizezControl, FactoryDefaultRebootAndUpdateState) {
  UNIT_REQUIRE_NETNS();
  const bytes guard = {0x4C, 0x7D, 0x1B, 0x3C};
  fs::copy_file(DIZEZ_STANDIN_BIN, root_.at("/qbrx.out"));
  ::setenv("UNIT_CMD_REAL", "qbrx.out", 1);
  ASSERT_EQ(dz::start_listed_program("qbrx.out"), 0);
  ::unsetenv("UNIT_CMD_REAL");
  const std::string board = root_.at("/qbrx.out");
  ASSERT_TRUE(wait_until([&] { return dz::proc_find(board) >= 0; }, 10000));
  EXPECT_EQ(ask(frame(12, guard)), frame(12, guard));
  EXPECT_TRUE(root_.exists("/management/qbrx_1.cfg"));
  const int pid = dz::proc_find(board);
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(wait_until([&] { return dz::proc_find(board) < 0; }, 10000));

  EXPECT_EQ(ask(frame(12, {1, 2, 3, 4})), frame(12, {0xCC, 12, 0}));
  EXPECT_TRUE(root_.exists("/management/qbrx_1.cfg")) << "no guard, nothing removed";
  root_.write("/management/cfg.txt", "/");
  EXPECT_EQ(ask(frame(12, guard)), frame(12, {0xCC, 12, 0}));
  EXPECT_TRUE(root_.exists("/management/qbrx_1.cfg"));
  EXPECT_TRUE(root_.exists("/management/cfg.txt"));
  root_.write("/management/cfg.txt", "/management/qbrx_1.cfg\n");
  // The guard is the board program's setting when it holds eight hex digits.
  root_.write("/management/control_guard", "0a0B0c0D\n");
  EXPECT_EQ(ask(frame(12, guard)), frame(12, {0xCC, 12, 0}));
  EXPECT_TRUE(root_.exists("/management/qbrx_1.cfg")) << "the default no longer opens it";
  EXPECT_EQ(ask(frame(12, {0x0A, 0x0B, 0x0C, 0x0D})), frame(12, {0xCC, 12, 0}));
  EXPECT_FALSE(root_.exists("/management/qbrx_1.cfg"));
  root_.write("/management/qbrx_1.cfg", "qbrx : {};\n");
  root_.write("/management/control_guard", "not-hex!");
  EXPECT_EQ(ask(frame(12, guard)), frame(12, {0xCC, 12, 0}));
  EXPECT_FALSE(root_.exists("/management/qbrx_1.cfg")) << "a broken setting leaves the default";
  EXPECT_TRUE(root_.exists("/management/cfg.txt"));

  // 250 while an update runs: refused; otherwise "sync" and "reboot" go to the
  // runner (recorded only) and nothing is answered.
  dz::set_update_state(1);
  EXPECT_EQ(ask(frame(253, {})), frame(253, {1}));
  EXPECT_EQ(ask(frame(250, {})), frame(250, {0xCC, 250, 0}));
  EXPECT_EQ(ask(frame(251, {})), frame(251, {0xCC, 251, 0}));
  dz::set_update_state(0);
  cmds_->clear();
  EXPECT_TRUE(ask(frame(250, {}), 3000).empty());
  EXPECT_TRUE(wait_until([&] { return cmds_->count("reboot") == 1; }, 5000));
  EXPECT_EQ(cmds_->lines(), (std::vector<std::string>{"sync", "reboot"}));
}

// Malformed datagrams are logged once per interval and server: the first as
// it comes, the rest of the interval as one line with its count.
TEST(DizezControlWrongMsg, OneLinePerIntervalWithTheCount) {
  const uint32_t iv = dz::CTL_WRONG_MSG_LOG_MS;
  struct Step {
    uint32_t at;
    bool datagram;     // a malformed datagram at `at`, or only the loop's turn
    bool logged_now;   // the datagram is logged as it comes
    uint32_t due;      // the count logged at this turn
  } steps[] = {
      {1000, false, false, 0},           // nothing yet
      {1000, true, true, 0},             // the first is logged
      {1001, true, false, 0},            // the next ones of the interval are held
      {1000 + iv - 1, true, false, 0},
      {1000 + iv - 1, false, false, 0},  // not over yet
      {1000 + iv, false, false, 2},      // over: the two held ones in one line
      {1000 + iv + 5, false, false, 0},  // nothing more to say
      {2 * iv, true, true, 0},           // a new interval begins with a logged one
      {3 * iv, false, false, 0},         // none held: no count line
      {3 * iv + 1, true, true, 0},
      {0xFFFFFFF0u, true, true, 0},
      {0xFFFFFFF0u + 32u, true, false, 0},  // the millisecond clock wraps inside the interval
      {0xFFFFFFF0u + iv, false, false, 1},
  };
  dz::wrong_msg_counter c;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at);
    if (s.datagram) {
      EXPECT_EQ(c.note(s.at), s.logged_now);
    }
    EXPECT_EQ(c.due(s.at), s.due);
  }
}

// 141,000 junk datagrams (47,000 on each port) from any sender leave one line
// per server in the log, and the lines before them stay in the current file.
TEST_F(DizezControl, JunkDatagramsDoNotPushTheRealLogOut) {
  UNIT_REQUIRE_NETNS();
  const uint64_t old_mask = systemlog_get_mask();
  systemlog_set_mask(~0ull);
  dz::log_handle_t* log = dz::logfile_init();
  ASSERT_TRUE(log);
  ASSERT_TRUE(wait_until([&] { return dz::logfile_ready(log); }));
  const std::string file = "/management/log/qbrx_log1";
  auto log_text = [&] { return root_.exists(file) ? root_.read(file) : std::string(); };
  systemlog_print(SYSTEMLOG_ERROR, "the real log line before the junk\n");
  ASSERT_TRUE(wait_until([&] { return log_text().find("the real log line") != std::string::npos; }));

  bytes junk = frame(253, {1, 2, 3});
  junk[2]++;
  bytes broadcast_junk = {0x1E, 0x00, 0xA8, 0xC0};
  broadcast_junk.insert(broadcast_junk.end(), junk.begin(), junk.end());
  const struct {
    int port;
    const bytes* data;
  } targets[] = {{dz::CTL_PORT_DIRECT, &junk}, {dz::CTL_PORT_OWN, &junk}, {dz::CTL_PORT_BROADCAST, &broadcast_junk}};
  for (const auto& t : targets) {
    for (int i = 0; i < 47000; ++i) {
      send_to(peer_, *t.data, "192.168.0.30", t.port);
      if (i % 200 == 199) recv_within(peer_, 1);  // paces the sender a little: the socket buffer is finite
    }
  }
  // Each server has worked through its junk once it answers again (a request
  // that met a full socket buffer is sent again).
  bytes status = {0x1E, 0x00, 0xA8, 0xC0};
  const bytes f = frame(253, {});
  status.insert(status.end(), f.begin(), f.end());
  const struct {
    int port;
    const bytes* data;
    int reply_socket;
  } checks[] = {{dz::CTL_PORT_OWN, &f, peer_}, {dz::CTL_PORT_DIRECT, &f, at3100_}, {dz::CTL_PORT_BROADCAST, &status, at3100_}};
  for (const auto& c : checks) {
    EXPECT_TRUE(wait_until(
        [&] {
          send_to(peer_, *c.data, "192.168.0.30", c.port);
          return !recv_within(c.reply_socket, 500).empty();
        },
        30000))
        << "port " << c.port << " no longer answers";
  }
  systemlog_print(SYSTEMLOG_ERROR, "the real log line after the junk\n");
  ASSERT_TRUE(wait_until([&] { return log_text().find("the real log line after") != std::string::npos; }));

  const std::string text = log_text();
  std::printf("junk: %zu bytes of log after 141,000 malformed datagrams\n", text.size());
  size_t lines = 0;
  for (size_t p = text.find("wrong msg"); p != std::string::npos; p = text.find("wrong msg", p + 1)) ++lines;
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 3u) << text.substr(0, 2000);
  EXPECT_NE(text.find("the real log line before the junk"), std::string::npos) << "the real log was rotated away";
  EXPECT_FALSE(root_.exists("/management/log/qbrx_log2")) << "the junk made the log rotate";
  dz::logfile_term(log);
  systemlog_set_mask(old_mask);
}
