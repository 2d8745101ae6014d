// Discovery record and identity intake of the guard task, in the test's own
// network namespace: veth pairs named like the unit's interfaces, one receiver
// bound to each peer end, and a python3 struct reader checking every field.
#include "dizez/config.h"
#include "dizez/discovery.h"
#include "dizez/network.h"
#include "dizez/supervisor.h"
#include "dizez/utils.h"

#include "aux_utils.h"
#include "dizez_test_util.h"
#include "qbxr_cfg.h"
#include "socket_layer.h"
#include "unit_test_support.h"
#include "unit_wait.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

using unit_test::TempRoot;
using unit_test::wait_until;
namespace fs = std::filesystem;

namespace {

bool have(const char* tool) { return std::system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) == 0; }

bool veth(const std::string& a, const std::string& b) {
  return std::system(("ip link add " + a + " type veth peer name " + b + " && ip link set " + a +
                      " up && ip link set " + b + " up")
                         .c_str()) == 0;
}

// A receiver of records on UDP 30003 that takes only what arrived on `dev`.
int receiver(const std::string& dev) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ::setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, dev.c_str(), (socklen_t)dev.size() + 1);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(dz::DISCOVERY_RECORD_PORT);
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// Every datagram waiting on `s` (the first waits up to `ms`).
std::vector<std::string> drain(int s, int ms) {
  std::vector<std::string> out;
  for (pollfd p{s, POLLIN, 0}; ::poll(&p, 1, out.empty() ? ms : 200) > 0; p.revents = 0) {
    char buf[2048];
    const ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n < 0) break;
    out.emplace_back(buf, (size_t)n);
  }
  return out;
}

void send_udp(const std::string& data, const char* to, int port) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons((uint16_t)port);
  ::inet_pton(AF_INET, to, &sa.sin_addr);
  ::sendto(s, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::close(s);
}

std::string identity(const char* board, const char* app, uint32_t magic = dz::DISCOVERY_MAGIC) {
  dz::board_identity_t id{};
  id.magic = magic;
  id.version = dz::SOFTWARE_VERSION;
  std::memcpy(id.board, board, std::min(std::strlen(board), sizeof id.board));
  std::memcpy(id.app, app, std::min(std::strlen(app), sizeof id.app));
  return std::string(reinterpret_cast<const char*>(&id), sizeof id);
}

std::string mac_of(const char* dev) {
  char buf[32] = {};
  Socket_GetMacAddr(dev, buf);
  return buf;
}

// Checks a received record field by field with python3's struct module.
const char* kReader = R"PY(
import struct, sys, zlib
data = open(sys.argv[1], 'rb').read()
want = dict(a.split('=', 1) for a in sys.argv[2:])
assert len(data) == 116, len(data)
magic, kind, ver = struct.unpack_from('<III', data, 0)
text = lambda o, n: data[o:o + n].split(b'\0')[0].decode()
pad_ok = lambda o, n: all(b == 0 for b in data[o + len(text(o, n)):o + n])
errs = []
def chk(name, got, exp):
    if str(got) != str(exp): errs.append('%s: %r != %r' % (name, got, exp))
chk('magic', hex(magic), '0x12345678'); chk('kind', kind, 15); chk('version', ver, 117098)
chk('cpu', text(12, 12), 'imx8mp')
chk('update', data[24:36].rstrip(b'\0').decode(), want.get('update', ''))
chk('short', text(36, 12), want['short'])
chk('maccheck', text(48, 12), format(zlib.crc32(want['mac'].encode()), 'x'))
chk('one', struct.unpack_from('<I', data, 60)[0], 1)
chk('app', text(64, 20), want['app']); chk('board', text(84, 20), want['board'])
chk('mode', data[104], want['mode'])
chk('mask', data[105:109].hex(), want['mask']); chk('gw', data[109:113].hex(), want['gw'])
chk('zero', data[113:116].hex(), '000000')
for o, n in ((12, 12), (24, 12), (36, 12), (48, 12), (64, 20), (84, 20)):
    if not pad_ok(o, n): errs.append('padding at %d' % o)
if errs: print('\n'.join(errs)); sys.exit(1)
)PY";

::testing::AssertionResult record_is(const TempRoot& root, const std::string& rec,
                                     const std::vector<std::string>& fields) {
  const std::string file = root.at("/rec.bin"), script = root.at("/reader.py");
  std::ofstream(file, std::ios::binary) << rec;
  std::ofstream(script) << kReader;
  std::string cmd = "python3 " + script + " " + file;
  for (const auto& f : fields) cmd += " '" + f + "'";
  cmd += " > " + root.at("/reader.out") + " 2>&1";
  if (std::system(cmd.c_str()) == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << root.read("/reader.out");
}

class DizezDiscovery : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for veth interfaces";
    if (!have("ip") || !have("python3")) GTEST_SKIP() << "ip or python3 missing";
  }
  void start(const std::string& groups) {
    dztest::write_main_cfg(root_, groups);
    cfg_ = std::make_unique<qbxr_cfg>();
    cfg_->read_cfg();
    dz::publish_config(cfg_.get());
    for (int i; dz::pop_enabled_interface(&i);) {
    }
    d_ = dz::discovery_open();
    ASSERT_NE(d_, nullptr);
  }
  void TearDown() override {
    dz::discovery_close(d_);
    dz::publish_config(nullptr);
    dz::set_update_state(0);
    for (int i; dz::pop_enabled_interface(&i);) {
    }
  }
  TempRoot root_;
  std::unique_ptr<qbxr_cfg> cfg_;
  dz::discovery_t* d_ = nullptr;
};

bool board_runs() { return true; }
bool board_stopped() { return false; }

const char* kTwoInterfaces = R"(discovery_mode : { mode = 0; };
net_interface : {
  net_0 : { mode = 1; ip = "10.0.0.1"; mask = "255.255.255.0"; gateway = "10.0.0.254"; };
  net_3 : { mode = 2; ip = "10.3.0.1"; mask = "255.255.0.0"; gateway = ""; };
};)";

}  // namespace

// Mode 0: a request holding "discover" gets one record per up interface, each
// with that interface's settings; "DISCOVER" and no request get nothing.
TEST_F(DizezDiscovery, RequestAnsweredOncePerInterface) {
  UNIT_REQUIRE_NETNS();
  ASSERT_TRUE(veth("eth0", "peer0"));
  ASSERT_TRUE(veth("eth1", "peer1"));
  start(kTwoInterfaces);
  dztest::DryCommands cmds(root_);
  const int r0 = receiver("peer0"), r1 = receiver("peer1");
  ASSERT_GE(r0, 0);
  ASSERT_GE(r1, 0);
  dz::push_enabled_interface(0);
  dz::push_enabled_interface(3);

  send_udp(std::string("discovery please\0tail", 21), "127.0.0.1", dz::DISCOVERY_REQUEST_PORT);
  EXPECT_EQ(dz::discovery_turn(d_, board_runs), 2);
  auto a = drain(r0, 5000), b = drain(r1, 5000);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_TRUE(record_is(root_, a[0], {"short=XQBRX", "app=QBRX", "board=imx8mp", "mac=" + mac_of("eth0"), "mode=1",
                                      "mask=ffffff00", "gw=0a0000fe"}));
  EXPECT_TRUE(record_is(root_, b[0], {"short=XQBRX", "app=QBRX", "board=imx8mp", "mac=" + mac_of("eth1"), "mode=2",
                                      "mask=ffff0000", "gw=00000000"}));

  for (const char* req : {"DISCOVER", "hello"}) {
    send_udp(req, "127.0.0.1", dz::DISCOVERY_REQUEST_PORT);
    EXPECT_EQ(dz::discovery_turn(d_, board_runs), 0) << req;
  }
  EXPECT_EQ(dz::discovery_turn(d_, board_runs), 0) << "no request";
  EXPECT_TRUE(drain(r0, 300).empty());
  EXPECT_TRUE(drain(r1, 300).empty());

  // An interface that is down is skipped.
  ASSERT_EQ(std::system("ip link set eth1 down"), 0);
  send_udp("discover", "127.0.0.1", dz::DISCOVERY_REQUEST_PORT);
  EXPECT_EQ(dz::discovery_turn(d_, board_runs), 1);
  EXPECT_EQ(drain(r0, 5000).size(), 1u);
  ::close(r0);
  ::close(r1);
}

// Mode 1 announces every turn; the identity from 127.0.0.1 names the record,
// the same datagram from another address changes nothing; a short one gives
// empty names; "No App" while no board program runs; "update" while busy.
TEST_F(DizezDiscovery, IdentityStatusAndAlwaysAnnounce) {
  UNIT_REQUIRE_NETNS();
  ASSERT_TRUE(veth("eth0", "peer0"));
  // The peer end sits in this namespace too: let it take records whose source
  // is one of this namespace's own addresses.
  ASSERT_EQ(std::system("ip addr add 10.0.0.1/24 dev eth0 && sysctl -qw net.ipv4.conf.peer0.accept_local=1 "
                        "net.ipv4.conf.peer0.rp_filter=0 net.ipv4.conf.all.rp_filter=0"),
            0);
  start(R"(net_interface : { net_0 : { mode = 0; mask = "255.255.255.0"; gateway = "x"; }; };)");
  const int r0 = receiver("peer0");
  ASSERT_GE(r0, 0);
  dz::push_enabled_interface(0);
  const std::string mac = "mac=" + mac_of("eth0");

  send_udp(identity("imx8mp-Kolvet-board", "Kolvet"), "127.0.0.1", dz::IDENTITY_PORT);
  EXPECT_EQ(dz::discovery_turn(d_, board_runs), 1);
  auto got = drain(r0, 5000);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(record_is(root_, got[0], {"short=Kolvet", "app=Kolvet", "board=imx8mp-Kolvet-board", mac, "mode=0",
                                        "mask=ffffff00", "gw=ffffffff"}));

  // From the unit's own network address: not taken.
  send_udp(identity("other", "Evil"), "10.0.0.1", dz::IDENTITY_PORT);
  EXPECT_EQ(dz::discovery_turn(d_, board_runs), 1);
  got = drain(r0, 5000);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(record_is(root_, got[0], {"short=Kolvet", "app=Kolvet", "board=imx8mp-Kolvet-board", mac, "mode=0",
                                        "mask=ffffff00", "gw=ffffffff"}));

  // A long application name: 12 bytes at 36 (no NUL), 20 at 64.
  send_udp(identity("b", "ABCDEFGHIJKLMNOPQRST"), "127.0.0.1", dz::IDENTITY_PORT);
  dz::discovery_turn(d_, board_runs);
  auto rec = dz::discovery_record(d_);
  EXPECT_EQ(std::string(rec.short_app, 12), "ABCDEFGHIJKL");
  EXPECT_EQ(std::string(rec.app, 20), "ABCDEFGHIJKLMNOPQRST");
  drain(r0, 2000);

  // A datagram without the magic ends the turn: nothing is announced.
  send_udp(identity("x", "y", 0x1234), "127.0.0.1", dz::IDENTITY_PORT);
  EXPECT_EQ(dz::discovery_turn(d_, board_runs), 0);
  // A short datagram with the magic: empty names, never earlier bytes.
  send_udp(identity("Kolvet-board", "Kolvet").substr(0, 8), "127.0.0.1", dz::IDENTITY_PORT);
  dz::discovery_turn(d_, board_runs);
  rec = dz::discovery_record(d_);
  EXPECT_EQ(std::string(rec.app, 20), std::string(20, '\0'));
  EXPECT_EQ(std::string(rec.board, 20), std::string(20, '\0'));
  send_udp(identity("imx8mp-Kolvet-board", "Kolvet"), "127.0.0.1", dz::IDENTITY_PORT);
  dz::discovery_turn(d_, board_runs);
  drain(r0, 2000);

  // Board program gone and an update running.
  dz::set_update_state(1);
  EXPECT_EQ(dz::discovery_turn(d_, board_stopped), 1);
  got = drain(r0, 5000);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(record_is(root_, got[0], {"short=No App", "app=Kolvet", "board=imx8mp-Kolvet-board", "update=update",
                                        mac, "mode=0", "mask=ffffff00", "gw=ffffffff"}));
  ::close(r0);
}

// The real program watch over a stand-in board program killed with SIGKILL
// (its restart only recorded): the next record says "No App".
TEST_F(DizezDiscovery, KilledBoardProgramShowsNoApp) {
  UNIT_REQUIRE_NETNS();
  start(R"(discovery_mode : { mode = 0; };)");
  fs::copy_file(DIZEZ_STANDIN_BIN, root_.at("/qbrx.out"));
  const std::string board = root_.at("/qbrx.out");
  dztest::DryCommands cmds(root_, "qbrx.out");
  auto watch = [] {
    dz::program_watch_turn();
    return dz::board_program_running();
  };
  send_udp(identity("bd", "Kolvet"), "127.0.0.1", dz::IDENTITY_PORT);
  dz::discovery_turn(d_, +watch);  // starts the stand-in for real
  ASSERT_TRUE(wait_until([&] { return dz::proc_find(board) >= 0; }, 10000));
  send_udp(identity("bd", "Kolvet"), "127.0.0.1", dz::IDENTITY_PORT);
  dz::discovery_turn(d_, +watch);
  EXPECT_EQ(std::string(dz::discovery_record(d_).short_app), "Kolvet");
  ::unsetenv("UNIT_CMD_REAL");  // from here the restart is only recorded
  const int pid = dz::proc_find(board);
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(wait_until([&] { return dz::proc_find(board) != pid; }, 10000));
  dz::discovery_turn(d_, +watch);
  const auto rec = dz::discovery_record(d_);
  EXPECT_EQ(std::string(rec.short_app), "No App");
  EXPECT_EQ(std::string(rec.app), "Kolvet");
}

// Bridge mode: one socket on "br0" with interface 0's settings, whatever the
// set-up queued.
TEST_F(DizezDiscovery, BridgeModeSendsOnceFromBr0) {
  UNIT_REQUIRE_NETNS();
  ASSERT_TRUE(veth("br0", "peerb"));
  ASSERT_TRUE(veth("eth0", "peer0"));
  start(R"(net_interface : { net_0 : { mode = 129; mask = "255.255.255.0"; gateway = "192.168.0.1"; }; };)");
  const int rb = receiver("peerb"), r0 = receiver("peer0");
  ASSERT_GE(rb, 0);
  dz::push_enabled_interface(0);
  EXPECT_EQ(dz::discovery_turn(d_, board_runs), 1);
  EXPECT_EQ(dz::discovery_turn(d_, board_runs), 1);
  auto got = drain(rb, 5000);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(record_is(root_, got[0], {"short=XQBRX", "app=QBRX", "board=imx8mp", "mac=" + mac_of("br0"), "mode=1",
                                        "mask=ffffff00", "gw=c0a80001"}));
  EXPECT_TRUE(drain(r0, 300).empty());
  ::close(rb);
  ::close(r0);
}
