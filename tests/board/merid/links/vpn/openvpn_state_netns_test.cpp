// The OpenVPN side of Vpn in a private network namespace: a stub
// "openvpn" records how it is started, the test writes the client's log, and
// a virtual "tun0" carries the tunnel address (real "ip route" output) and,
// while the server is "up", the server address that answers the pings.
#include <gtest/gtest.h>
#include <unistd.h>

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

const char* const kClientLog =
    "2026-12-15 10:00:01 OpenVPN 2.6.3 x86_64-pc-linux-gnu [SSL (OpenSSL)]\n"
    "2026-12-15 10:00:02 TCP/UDP: Preserving recently used remote address: [AF_INET]172.16.5.1:1194\n"
    "2026-12-15 10:00:03 PUSH: Received control message: 'PUSH_REPLY,route 10.8.0.1,topology net30,ping 10,"
    "ping-restart 120,ifconfig 10.8.0.6 10.8.0.5,peer-id 0,cipher AES-256-GCM'\n"
    "2026-12-15 10:00:03 net_iface_up: set tun0 up\n"
    "2026-12-15 10:00:03 Initialization Sequence Completed\n";

class OpenVpnState : public ::testing::Test {
 protected:
  void SetUp() override {
    UNIT_REQUIRE_NETNS();
    vpn_test::VirtualClock::install();
    // The tunnel interface (before the runner is made dry).
    if (::access("/sys/class/net/tun0", F_OK) != 0) {
      ASSERT_EQ(unit_test::add_test_interface("tun0", "10.8.0.6/24", false), 0);
    }
    root.write("/management/openvpn/client.conf", "client\n");
    tools = std::make_unique<vpn_test::StubTools>(root);
    setenv("UNIT_CMD_REAL", "openvpn,ip,ipsec,rm", 1);
    server_up(true);
  }
  void TearDown() override {
    vpn.reset();
    tools.reset();
    server_up(false);
    merid_set_clock(nullptr);
  }
  // The server address answers pings while it is a local address.
  static void server_up(bool up) {
    vpn_test::run_real({"ip", "addr", up ? "add" : "del", "10.8.0.1/32", "dev", "tun0"});
  }
  std::vector<std::string> cmds() const { return tools->cmds(); }

  unit_test::TempRoot root;
  std::unique_ptr<vpn_test::StubTools> tools;
  std::unique_ptr<Vpn> vpn = std::make_unique<Vpn>(nullptr);
};

TEST_F(OpenVpnState, ConnectsByPingAndFailsWhenTheServerStops) {
  root.write("/var/log/openvpn.log", kClientLog);
  EXPECT_EQ(vpn->init_vpn(VPN_TYPE_OPENVPN, "client.conf", ""), 0);
  ASSERT_TRUE(wait_until([&] { return !tools->openvpn_log().empty(); }));
  EXPECT_EQ(tools->openvpn_log(), "--config " + root.at("/management/openvpn/client.conf") + "\n");
  ASSERT_TRUE(wait_until([&] { return vpn->vpn_state.load() == VPN_STATE_CONNECTED; }));
  std::string local, server;
  vpn->get_vpn_ips(local, server);
  EXPECT_EQ(local, "10.8.0.6");
  EXPECT_EQ(server, "10.8.0.1");
  EXPECT_STREQ(Vpn::vpn_get_local_ip(nullptr), "10.8.0.6");
  EXPECT_STREQ(vpn->vpn_get_local_ip(), "10.8.0.6");
  // The program is started in the background, by itself (no shell).
  const auto c = cmds();
  EXPECT_EQ(count_lines(c, "openvpn --config " + root.at("/management/openvpn/client.conf") + " &"), 1u);
  server_up(false);
  ASSERT_TRUE(wait_until([&] { return vpn->vpn_state.load() == VPN_STATE_FAILED; }, 30000));
  server_up(true);
  ASSERT_TRUE(wait_until([&] { return vpn->vpn_state.load() == VPN_STATE_CONNECTED; }, 30000));

  // IPsec instead: the client is ended, the thread joined, IPsec started
  // with its own thread.
  tools->status("Security Associations (1 up, 0 connecting):\n imx8{1}: 10.10.10.1/32 === 0.0.0.0/0\n");
  const size_t before = cmds().size();
  vpn->init_vpn(VPN_TYPE_IPSEC, "", "203.0.113.7");
  EXPECT_EQ(unit_test::threads_named("vpn_ovpn"), 0);
  const auto after = cmds();
  ASSERT_GE(after.size(), before + 3);
  EXPECT_EQ(after[before], "killall openvpn");
  EXPECT_EQ(after[before + 1], "ipsec stop");
  EXPECT_EQ(after[before + 2], "ipsec restart");
  ASSERT_TRUE(wait_until([&] { return vpn->vpn_state.load() == VPN_STATE_CONNECTED; }));
  EXPECT_EQ(unit_test::threads_named("vpn_ipsec"), 1);
  ASSERT_TRUE(wait_until([&] { return std::string(vpn->vpn_get_local_ip() ? vpn->vpn_get_local_ip() : "") == "10.10.10.1"; }));
}

TEST_F(OpenVpnState, AddressesThatCannotBeFoundFail) {
  // No log: five reads, then failed; the thread ends by itself.
  vpn->init_vpn(VPN_TYPE_OPENVPN, "client.conf", "");
  ASSERT_TRUE(wait_until([&] { return vpn->vpn_state.load() == VPN_STATE_FAILED; }));
  ASSERT_TRUE(wait_until([&] { return unit_test::threads_named("vpn_ovpn") == 0; }));
  std::string local, server;
  vpn->get_vpn_ips(local, server);
  EXPECT_EQ(local + server, "");
  // A log without the route: the same.
  root.write("/var/log/openvpn.log", "2026-12-15 10:00:01 OpenVPN 2.6.3\nroute add 10.8.0.1\n");
  vpn->init_vpn(VPN_TYPE_OPENVPN, "client.conf", "");
  EXPECT_EQ(vpn->vpn_state.load(), VPN_STATE_DISABLE);  // until the thread reports
  ASSERT_TRUE(wait_until([&] { return vpn->vpn_state.load() == VPN_STATE_FAILED; }));
  // The server is known but no tunnel route carries a source address.
  root.write("/var/log/openvpn.log", kClientLog);
  vpn_test::run_real({"ip", "link", "set", "tun0", "down"});
  vpn->init_vpn(VPN_TYPE_OPENVPN, "client.conf", "");
  ASSERT_TRUE(wait_until([&] { return vpn->vpn_state.load() == VPN_STATE_FAILED; }));
  ASSERT_TRUE(wait_until([&] { return unit_test::threads_named("vpn_ovpn") == 0; }));
  vpn->get_vpn_ips(local, server);
  EXPECT_EQ(local, "");
  EXPECT_EQ(server, "10.8.0.1");
  vpn_test::run_real({"ip", "link", "set", "tun0", "up"});
  EXPECT_EQ(Vpn::vpn_get_local_ip(nullptr), nullptr);
}

TEST_F(OpenVpnState, RefusedNamesStartNothing) {
  const std::string refused[] = {"", ".", "..", "../../etc/passwd", "a/b", "/management/openvpn/client.conf",
                                 std::string("client\0.conf", 12), std::string(250, 'c')};
  for (const auto& name : refused) {
    vpn->init_vpn(VPN_TYPE_OPENVPN, name, "");
    EXPECT_EQ(vpn->vpn_state.load(), VPN_STATE_FAILED) << name;
    EXPECT_EQ(unit_test::threads_named("vpn_ovpn"), 0) << name;
  }
  for (const auto& l : cmds()) EXPECT_EQ(l.rfind("openvpn", 0), std::string::npos) << l;
  EXPECT_EQ(tools->openvpn_log(), "");
  // A name with blanks and shell characters is one argument, as it is.
  vpn->init_vpn(VPN_TYPE_OPENVPN, "my vpn;$(reboot).conf", "");
  ASSERT_TRUE(wait_until([&] { return !tools->openvpn_log().empty(); }));
  EXPECT_EQ(tools->openvpn_log(), "--config " + root.at("/management/openvpn/my vpn;$(reboot).conf") + "\n");
}

TEST_F(OpenVpnState, ResetRemovesTheFolder) {
  root.write("/var/log/openvpn.log", kClientLog);
  vpn->init_vpn(VPN_TYPE_OPENVPN, "client.conf", "");
  ASSERT_TRUE(wait_until([&] { return vpn->vpn_state.load() == VPN_STATE_CONNECTED; }));
  EXPECT_EQ(vpn->reset(), 0);
  EXPECT_EQ(vpn->vpn_state.load(), VPN_STATE_DISABLE);
  EXPECT_EQ(unit_test::threads_named("vpn_ovpn"), 0);
  EXPECT_FALSE(root.exists("/management/openvpn"));
  // The tunnel programs are not stopped by a reset.
  EXPECT_EQ(count_lines(cmds(), "killall openvpn"), 1u);  // the one of init_vpn
  // Without the folder (and without a thread): only the removal, which fails.
  EXPECT_NE(vpn->reset(), 0);
  EXPECT_EQ(cmds().back(), "rm -r " + root.at("/management/openvpn"));
}

TEST_F(OpenVpnState, OtherTypesOnlyReportConnecting) {
  EXPECT_EQ(vpn->init_vpn(7, "client.conf", "x"), 0);
  EXPECT_EQ(vpn->vpn_state.load(), VPN_STATE_CONNECTING);
  EXPECT_TRUE(cmds().empty());
  EXPECT_EQ(vpn->stop(), 0);
  EXPECT_EQ(vpn->vpn_state.load(), VPN_STATE_DISABLE);
}

TEST_F(OpenVpnState, RouteHelperRoutesTheSubnetAndNatsItsGateway) {
  if (!unit_test::have_tool("iptables")) GTEST_SKIP() << "iptables is not installed";
  setenv("UNIT_CMD_REAL", "ip,iptables", 1);
  ASSERT_EQ(unit_test::add_test_interface("eth9", "172.16.9.2/24", false), 0);
  EXPECT_EQ(vpn->set_route_vpn_route("172.16.9.10", "10.8.0.6", "10.77.0.0"), 0);
  EXPECT_NE(vpn_test::run_real({"ip", "route"}).find("10.77.0.0/24 dev eth9"), std::string::npos);
  EXPECT_NE(vpn_test::run_real({"iptables", "-t", "nat", "-S"})
                .find("-A POSTROUTING -d 10.77.0.1/32 -o eth9 -j SNAT --to-source 10.8.0.6"),
            std::string::npos);
  // Done twice, the rule is there once.
  EXPECT_EQ(vpn->set_route_vpn_route("172.16.9.10", "10.8.0.6", "10.77.0.0"), 0);
  const std::string nat = vpn_test::run_real({"iptables", "-t", "nat", "-S"});
  EXPECT_EQ(nat.find("SNAT"), nat.rfind("SNAT"));
  // No route to the server; values that are not addresses.
  EXPECT_EQ(vpn->set_route_vpn_route("192.0.2.1", "10.8.0.6", "10.77.0.0"), -1);
  EXPECT_EQ(vpn->set_route_vpn_route("172.16.9.10", "10.8.0.6;reboot", "10.77.0.0"), -1);
  EXPECT_EQ(vpn->set_route_vpn_route("172.16.9.10", "10.8.0.6", "10.77.0.0/33"), -1);
  vpn_test::run_real({"iptables", "-t", "nat", "-F"});
  vpn_test::run_real({"ip", "link", "del", "eth9"});
}

}  // namespace
