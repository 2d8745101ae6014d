// The IPsec side of Vpn on a clock whose 5 s passes take no time: a stub
// "ipsec" first on PATH prints "ipsec status" fixtures, and the firewall runs
// for real with iptables in the test's private network namespace.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "unit_test_support.h"
#include "unit_wait.h"
#include "merid_links/merid_vpn.h"
#include "vpn_test_util.h"

using namespace merid_vpn;
using Vpn = merid_vpn::MeridVpn;
using unit_test::wait_until;
using vpn_test::count_lines;

namespace {

const char* const kUp =
    "Shunted Connections:\n"
    "  Bypass LAN 192.168.1.0/24:  192.168.1.0/24 === 192.168.1.0/24 PASS\n"
    "Security Associations (1 up, 0 connecting):\n"
    "        imx8[1]: ESTABLISHED 5 seconds ago, 100.64.0.2[%any]...203.0.113.7[@vpnserver]\n"
    "        imx8{1}:   10.10.10.1/32 === 0.0.0.0/0\n";
const char* const kUpNoAddress =
    "Security Associations (1 up, 0 connecting):\n"
    "        imx8[1]: ESTABLISHED 5 seconds ago, 100.64.0.2[%any]...203.0.113.7[@vpnserver]\n";
const char* const kConnecting = "Security Associations (0 up, 1 connecting):\n";
const char* const kDown = "Security Associations (0 up, 0 connecting):\n";
const char* const kTwoUp = "Security Associations (2 up, 0 connecting):\n";

// "iptables -S" after the closed lists, and after the open ones.
const char* const kClosedRules =
    "-P INPUT DROP\n"
    "-P FORWARD DROP\n"
    "-P OUTPUT ACCEPT\n"
    "-A INPUT -i lo -j ACCEPT\n"
    "-A INPUT -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT\n"
    "-A INPUT -i eth0 -j ACCEPT\n"
    "-A INPUT -i wwan0 -m policy --dir in --pol ipsec --proto esp -j ACCEPT\n"
    "-A INPUT -i wwan0 -p udp -m udp --dport 500 -j ACCEPT\n"
    "-A INPUT -i wwan0 -p udp -m udp --dport 4500 -j ACCEPT\n"
    "-A INPUT -p icmp -j ACCEPT\n"
    "-A INPUT -i wwan0 -j DROP\n";
const char* const kOpenRules = "-P INPUT ACCEPT\n-P FORWARD ACCEPT\n-P OUTPUT ACCEPT\n";

// The command lines of the firewall lists, as the command log shows them.
std::vector<std::string> firewall_lines(bool on) {
  std::vector<std::string> out;
  for (const auto& words : firewall_lists(on)) {
    std::vector<std::string> argv{"iptables"};
    argv.insert(argv.end(), words.begin(), words.end());
    out.push_back(cmdr_quote(argv));
  }
  return out;
}

class IpsecState : public ::testing::Test {
 protected:
  void SetUp() override {
    UNIT_REQUIRE_NETNS();
    if (!unit_test::have_tool("iptables")) GTEST_SKIP() << "iptables is not installed";
    vpn_test::VirtualClock::install();
    root.write("/management/.keep", "");
    root.write("/proc/sys/net/ipv4/ip_forward", "0\n");
    tools = std::make_unique<vpn_test::StubTools>(root);
    setenv("UNIT_CMD_REAL", "ipsec,iptables", 1);
    // A namespace with rules of its own to start from.
    vpn_test::run_real({"iptables", "-A", "INPUT", "-p", "tcp", "--dport", "22", "-j", "ACCEPT"});
  }
  void TearDown() override {
    vpn.reset();
    tools.reset();
    merid_set_clock(nullptr);
  }
  std::string rules() const { return vpn_test::run_real({"iptables", "-S"}); }
  std::vector<std::string> cmds() const { return tools->cmds(); }

  unit_test::TempRoot root;
  std::unique_ptr<vpn_test::StubTools> tools;
  std::unique_ptr<Vpn> vpn = std::make_unique<Vpn>(nullptr);
};

TEST_F(IpsecState, UpClosesTheFirewallAndStopOpensIt) {
  EXPECT_EQ(vpn->vpn_state.load(), VPN_STATE_DISABLE);
  EXPECT_EQ(Vpn::vpn_get_local_ip(nullptr), nullptr);
  tools->status(kUp);
  EXPECT_EQ(vpn->init_vpn(VPN_TYPE_IPSEC, "", "203.0.113.7"), 0);
  EXPECT_EQ(root.read("/proc/sys/net/ipv4/ip_forward"), "1\n");
  ASSERT_TRUE(wait_until([&] { return vpn->vpn_state.load() == VPN_STATE_CONNECTED; }));
  ASSERT_TRUE(wait_until([&] { return rules() == kClosedRules; })) << rules();
  std::string local, server;
  vpn->get_vpn_ips(local, server);
  EXPECT_EQ(local, "10.10.10.1");
  EXPECT_EQ(server, "203.0.113.7");
  ASSERT_NE(Vpn::vpn_get_local_ip(nullptr), nullptr);
  EXPECT_STREQ(Vpn::vpn_get_local_ip(nullptr), "10.10.10.1");
  // The start: the stop of anything running, then the restart; the closed
  // lists word for word after the first status, once only.
  auto c = cmds();
  ASSERT_GE(c.size(), 4u);
  EXPECT_EQ(c[0], "killall openvpn");
  EXPECT_EQ(c[1], "ipsec stop");
  EXPECT_EQ(c[2], "ipsec restart");
  EXPECT_EQ(c[3], "ipsec status");
  const auto closed = firewall_lines(true);
  ASSERT_GE(c.size(), 4 + closed.size());
  for (size_t i = 0; i < closed.size(); ++i) EXPECT_EQ(c[4 + i], closed[i]);
  EXPECT_EQ(closed[7], "iptables -A INPUT -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT");
  ASSERT_TRUE(wait_until([&] { return count_lines(cmds(), "ipsec status") >= 5; }));
  EXPECT_EQ(count_lines(cmds(), "iptables -P INPUT DROP"), 1u);

  EXPECT_EQ(vpn->stop_vpn(), 0);
  EXPECT_EQ(vpn->vpn_state.load(), VPN_STATE_DISABLE);
  EXPECT_EQ(rules(), kOpenRules);
  vpn->get_vpn_ips(local, server);
  EXPECT_EQ(local + server, "");
  EXPECT_EQ(Vpn::vpn_get_local_ip(nullptr), nullptr);
  EXPECT_EQ(unit_test::threads_named("vpn_ipsec"), 0);
  c = cmds();
  ASSERT_GE(c.size(), 2u);
  EXPECT_EQ(c[c.size() - 2], "killall openvpn");
  EXPECT_EQ(c[c.size() - 1], "ipsec stop");
  // The exit status of "ipsec stop".
  root.write("/bin/ipsec", "#!/bin/sh\nexit 3\n");
  EXPECT_EQ(vpn->stop_vpn(), 3);
}

// One status check per fixture, from a given state: the state, the result
// and the addresses it leaves.
TEST_F(IpsecState, StatusCheckTable) {
  const struct {
    const char* name;
    const char* status;
    int from;
    int want_state;
    int want_rc;
    const char* want_local;  // after the check; the check before set 10.9.9.9
  } rows[] = {
      {"no output", "", VPN_STATE_CONNECTED, VPN_STATE_FAILED, -1, ""},
      {"up", kUp, VPN_STATE_CONNECTING, VPN_STATE_CONNECTED, 0, "10.10.10.1"},
      {"up, no address line", kUpNoAddress, VPN_STATE_CONNECTED, VPN_STATE_CONNECTED, 0, "10.9.9.9"},
      {"connecting", kConnecting, VPN_STATE_FAILED, VPN_STATE_CONNECTING, 0, ""},
      {"still connecting", kConnecting, VPN_STATE_CONNECTING, VPN_STATE_CONNECTING, 0, ""},
      {"down", kDown, VPN_STATE_CONNECTED, VPN_STATE_FAILED, -1, ""},
      {"two up", kTwoUp, VPN_STATE_CONNECTED, VPN_STATE_FAILED, -1, ""},
      {"garbage", "ipsec: command not understood\n", VPN_STATE_CONNECTED, VPN_STATE_FAILED, -1, ""},
  };
  for (const auto& r : rows) {
    // The addresses a previous check found.
    tools->status("Security Associations (1 up, 0 connecting):\n x{1}: 10.9.9.9/32 === 0.0.0.0/0\n");
    std::string ip, subnet;
    ASSERT_EQ(vpn->status_ipsec_is_connect("203.0.113.7", ip, subnet), 0);
    ASSERT_EQ(ip, "10.9.9.9");
    tools->status(r.status);
    vpn->vpn_state = r.from;
    EXPECT_EQ(vpn->status_ipsec_is_connect("203.0.113.7", ip, subnet), r.want_rc) << r.name;
    EXPECT_EQ(vpn->vpn_state.load(), r.want_state) << r.name;
    std::string local, server;
    vpn->get_vpn_ips(local, server);
    EXPECT_EQ(local, r.want_local) << r.name;
    EXPECT_EQ(server, *r.want_local ? "203.0.113.7" : "") << r.name;
    if (std::string(r.name) == "up") {
      EXPECT_EQ(subnet, "0.0.0.0");
    }
    if (std::string(r.name) == "up, no address line") {
      EXPECT_EQ(ip + subnet, "");
    }
  }
  // A status command that cannot run counts as no output.
  ::unlink(root.at("/bin/ipsec").c_str());
  setenv("PATH", root.at("/bin").c_str(), 1);
  vpn->vpn_state = VPN_STATE_CONNECTED;
  std::string ip, subnet;
  EXPECT_EQ(vpn->status_ipsec_is_connect("s", ip, subnet), -1);
  EXPECT_EQ(vpn->vpn_state.load(), VPN_STATE_FAILED);
}

TEST_F(IpsecState, DroppedTunnelOpensTheFirewallAndRestartsInTheSamePass) {
  tools->status(kUp);
  vpn->init_vpn(VPN_TYPE_IPSEC, "", "203.0.113.7");
  ASSERT_TRUE(wait_until([&] { return rules() == kClosedRules; })) << rules();
  const size_t restarts = count_lines(cmds(), "ipsec restart");
  tools->status(kDown);
  ASSERT_TRUE(wait_until([&] { return count_lines(cmds(), "ipsec restart") > restarts; }));
  EXPECT_EQ(rules(), kOpenRules);
  // The pass: the status that saw the drop, the open lists, the restart.
  const auto c = cmds();
  size_t at = 0;
  for (size_t i = 0, seen = 0; i < c.size(); ++i)
    if (c[i] == "ipsec restart" && ++seen == restarts + 1) at = i;
  const auto open = firewall_lines(false);
  ASSERT_GT(at, open.size());
  for (size_t i = 0; i < open.size(); ++i) EXPECT_EQ(c[at - open.size() + i], open[i]) << i;
  EXPECT_EQ(c[at - open.size() - 1], "ipsec status");
  // Down stays failed; the tunnel coming back closes the firewall again.
  EXPECT_EQ(vpn->vpn_state.load(), VPN_STATE_FAILED);
  tools->status(kUp);
  ASSERT_TRUE(wait_until([&] { return rules() == kClosedRules; })) << rules();
  EXPECT_EQ(vpn->vpn_state.load(), VPN_STATE_CONNECTED);
}

// With the restart on and a period of 60 s, the first pass counts nothing and
// every later one 5 s: IPsec restarts at the start of the 14th pass, 65 s
// after the thread started, and every 13 passes (65 s) after that.
TEST_F(IpsecState, PeriodicRestartEvery65Seconds) {
  vpn->restart_enabled = 1;
  vpn->restart_period_ms = 60000;
  tools->status(kConnecting);
  const uint32_t t0 = vpn_test::VirtualClock::now.load();
  vpn->init_vpn(VPN_TYPE_IPSEC, "", "203.0.113.7");
  ASSERT_TRUE(wait_until([&] { return count_lines(cmds(), "ipsec restart") >= 4; }, 60000));
  vpn->stop_vpn();
  EXPECT_GE(vpn_test::VirtualClock::now.load() - t0, 3u * 65000u);
  std::vector<size_t> status_between;
  size_t n = 0;
  bool started = false;
  for (const auto& l : cmds()) {
    if (l == "ipsec restart") {
      if (started) status_between.push_back(n);
      started = true;
      n = 0;
    }
    if (l == "ipsec status") ++n;
  }
  ASSERT_GE(status_between.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(status_between[i], 13u) << i;
  // Off: no restart however long the tunnel runs.
  vpn->restart_enabled = 0;
  vpn->init_vpn(VPN_TYPE_IPSEC, "", "203.0.113.7");
  const size_t before = count_lines(cmds(), "ipsec restart");
  ASSERT_TRUE(wait_until([&] { return count_lines(cmds(), "ipsec status") >= n + 40; }, 60000));
  EXPECT_EQ(count_lines(cmds(), "ipsec restart"), before);
}

TEST_F(IpsecState, FailedStartLeavesTheStateToTheThread) {
  vpn_test::replace_file(root.at("/fake/restart_rc"), "1\n");
  tools->status(kConnecting);
  vpn->init_vpn(VPN_TYPE_IPSEC, "", "203.0.113.7");
  ASSERT_TRUE(wait_until([&] { return vpn->vpn_state.load() == VPN_STATE_CONNECTING; }));
  tools->status("");
  ASSERT_TRUE(wait_until([&] { return vpn->vpn_state.load() == VPN_STATE_FAILED; }));
}

TEST_F(IpsecState, DestructionStopsTheThreadAndTheCallbackAnswersNull) {
  tools->status(kUp);
  vpn->init_vpn(VPN_TYPE_IPSEC, "", "203.0.113.7");
  ASSERT_TRUE(wait_until([&] { return Vpn::vpn_get_local_ip(nullptr) != nullptr; }));
  const char* before = Vpn::vpn_get_local_ip(nullptr);
  vpn.reset();
  EXPECT_EQ(unit_test::threads_named("vpn_ipsec"), 0);
  EXPECT_EQ(Vpn::vpn_get_local_ip(nullptr), nullptr);
  EXPECT_EQ(rules(), kOpenRules);  // the thread opened the firewall on its way out
  EXPECT_STREQ(before, "10.10.10.1");  // a text handed out stays readable
}

}  // namespace
