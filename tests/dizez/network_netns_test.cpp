// Network set-up: the command lines each interface configuration produces
// (recorded, not run), the DHCP server file, the bridge and refused texts.
// Runs in a private network namespace, so no interface of the machine answers.
#include "dizez/mac.h"
#include "dizez/mac_store.h"
#include "dizez/merid_settings.h"
#include "dizez/network.h"

#include "dizez/config.h"

#include "dizez_test_util.h"
#include "network.h"
#include "qbxr_cfg.h"
#include "unit_test_support.h"
#include "unit_wait.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

using unit_test::TempRoot;

namespace {

dz::net_entry entry(int mode, const std::string& ip, const std::string& gw, int enabled = 1) {
  dz::net_entry e;
  e.enabled = enabled;
  e.mode = mode;
  e.address = ip;
  e.netmask = "255.255.255.0";
  e.gateway = gw;
  return e;
}

// Runs the set-up and waits until `wait_for` interfaces have finished.
std::vector<std::string> run_setup(const dztest::DryCommands& cmds, const dz::net_params_t& p, int finished,
                                   int timeout_ms = 15000) {
  dz::mac_cache_reset();
  dz::init_network_with(p);
  int done = 0;
  EXPECT_TRUE(unit_test::wait_until(
      [&] {
        int i;
        while (dz::pop_enabled_interface(&i)) ++done;
        return done >= finished;
      },
      timeout_ms))
      << "set-up did not finish";
  dz::network_stop();
  auto lines = cmds.lines();
  // The made MAC addresses differ per run: show them as MACn.
  for (int i = 0; i < dz::NET_IF_COUNT; ++i) {
    std::ifstream in(mac_store::file_path(i), std::ios::binary);
    std::string mac;
    std::getline(in, mac, '\0');
    if (mac.empty()) continue;
    for (auto& l : lines)
      if (auto pos = l.find(mac); pos != std::string::npos) l.replace(pos, mac.size(), "MAC" + std::to_string(i));
  }
  return lines;
}

std::vector<std::string> with(const std::vector<std::string>& lines, const std::string& word) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.find(word) != std::string::npos) out.push_back(l);
  return out;
}

}  // namespace

TEST(DizezNetwork, InterfaceCommandLines) {
  UNIT_REQUIRE_NETNS();
  struct Case {
    const char* name;
    int index;
    dz::net_entry e;
    int mtu_enable, mtu;
    const char* filter;  // lines shown: those holding this word ("" = all)
    std::vector<std::string> want;
  };
  dz::net_entry dhcp_srv = entry(2, "192.168.3.30", "192.168.3.1");
  dhcp_srv.subnet = "192.168.3.0";
  dhcp_srv.range_min = "192.168.3.31";
  dhcp_srv.range_max = "192.168.3.200";
  dz::net_entry usb = entry(1, "192.168.1.30", "192.168.1.1");
  usb.type = 1;
  const std::vector<Case> cases = {
      {"eth0 static with MTU 1400", 0, entry(1, "192.168.0.30", "192.168.0.1"), 1, 1400, "",
       {"ifconfig eth0 hw ether MAC0", "ifconfig eth0 192.168.0.30 netmask 255.255.255.0 mtu 1400",
        "route add default gw 192.168.0.1 eth0", "ifconfig lo 127.0.0.1",
        "route add -net 127.0.0.0 netmask 255.0.0.0 lo", "route add -net 224.0.0.0/4 dev eth0",
        "tcpsvd -vE 0.0.0.0 21 ftpd -w / &"}},
      {"eth0 MTU out of range", 0, entry(1, "192.168.0.30", "192.168.0.1"), 1, 9000, "netmask",
       {"ifconfig eth0 192.168.0.30 netmask 255.255.255.0", "route add -net 127.0.0.0 netmask 255.0.0.0 lo"}},
      {"usb0 static: no default route", 1, usb, 0, 0, "usb0",
       {"ifconfig usb0 hw ether MAC1", "ifconfig usb0 192.168.1.30 netmask 255.255.255.0",
        "route add -net 224.0.0.0/4 dev usb0"}},
      {"eth1 DHCP server", 3, dhcp_srv, 0, 0, "eth1",
       {"ifconfig eth1 hw ether MAC3", "ip address flush dev eth1", "ifconfig eth1 down",
        "ifconfig eth1 192.168.3.30 netmask 255.255.255.0", "route add default gw 192.168.3.1 eth1",
        "dhcpd -cf ROOT/etc/dhcp/dhcpd_eth1.conf -lf ROOT/var/lib/dhcp/dhcpd.leases -pf ROOT/var/run/dhcpd.pid",
        "route add -net 224.0.0.0/4 dev eth1"}},
      {"address with a command tail", 0, entry(1, "192.168.0.30;reboot", "192.168.0.1"), 0, 0, "eth0",
       {"ifconfig eth0 hw ether MAC0", "route add -net 224.0.0.0/4 dev eth0"}},
      {"address with a second word", 0, entry(1, "1.2.3.4 x", "1.2.3.1"), 0, 0, "eth0",
       {"ifconfig eth0 hw ether MAC0", "route add -net 224.0.0.0/4 dev eth0"}},
      {"gateway with a command tail", 0, entry(1, "192.168.0.30", "192.168.0.1;reboot"), 0, 0, "eth0",
       {"ifconfig eth0 hw ether MAC0", "ifconfig eth0 192.168.0.30 netmask 255.255.255.0",
        "route add -net 224.0.0.0/4 dev eth0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    root.write("/sys/class/net/usb0/address", "");
    dztest::DryCommands cmds(root);
    dz::net_params_t p;
    p.e[0] = entry(1, "192.168.0.30", "192.168.0.1");
    p.e[c.index] = c.e;
    p.mtu_enable = c.mtu_enable;
    p.mtu_val = c.mtu;
    const auto lines = run_setup(cmds, p, c.index == 0 ? 1 : 2);
    EXPECT_EQ(*c.filter ? with(lines, c.filter) : lines, c.want) << dztest::join(lines);
    EXPECT_TRUE(with(lines, "reboot").empty());
    EXPECT_TRUE(with(lines, " x").empty());
    if (c.index == 3) {
      EXPECT_EQ(root.read("/etc/dhcp/dhcpd_eth1.conf"),
                "ddns-update-style none;\ndefault-lease-time 600;\nmax-lease-time 7200;\nauthoritative;\n"
                "log-facility local7;\nsubnet 192.168.3.0 netmask 255.255.255.0 {\nrange 192.168.3.31 "
                "192.168.3.200;\noption broadcast-address 192.168.3.255;\noption routers 192.168.3.1;\n"
                "option domain-name \"local\";\ninterface eth1;\n}");
      EXPECT_TRUE(root.exists("/var/lib/dhcp/dhcpd.leases"));
    }
  }
}

TEST(DizezNetwork, DhcpServerSettingsThatAreNotAddressesWriteNothing) {
  UNIT_REQUIRE_NETNS();
  TempRoot root;
  dztest::DryCommands cmds(root);
  dz::net_entry e = entry(2, "192.168.3.30", "192.168.3.1");
  e.subnet = "192.168.3.0";
  e.range_min = "192.168.3.31\ninterface evil";
  e.range_max = "192.168.3.200";
  EXPECT_EQ(dz::start_dhcp_server("eth1", e), -1);
  EXPECT_FALSE(root.exists("/etc/dhcp/dhcpd_eth1.conf"));
  EXPECT_TRUE(with(cmds.lines(), "dhcpd").empty());
}

TEST(DizezNetwork, BridgeModeBuildsOnlyTheBridge) {
  UNIT_REQUIRE_NETNS();
  TempRoot root;
  dztest::DryCommands cmds(root);
  dz::net_params_t p;
  p.e[0] = entry(129, "192.168.0.30", "192.168.0.1");
  p.e[3] = entry(1, "192.168.3.30", "192.168.3.1");
  dz::init_network_with(p);  // the bridge is built on the calling thread
  dz::network_stop();
  const std::vector<std::string> want = {
      "modprobe fec", "ip link show br0", "ip addr flush dev br0",
      "ip addr flush dev eth0", "ip link set eth0 down", "ip link set eth0 master br0", "ip link set eth0 up",
      "ip addr flush dev eth1", "ip link set eth1 down", "ip link set eth1 master br0", "ip link set eth1 up",
      "ip link set br0 up", "ip addr replace 192.168.0.30/24 dev br0", "ip addr replace 127.0.0.1/8 dev lo",
      "ip link set lo up", "ip route replace 224.0.0.0/4 dev br0"};
  EXPECT_EQ(cmds.lines(), want) << dztest::join(cmds.lines());
  int i;
  EXPECT_FALSE(dz::pop_enabled_interface(&i)) << "no interface is offered in bridge mode";
}

TEST(DizezNetwork, BridgeAddressTakesAPrefixOrRefuses) {
  UNIT_REQUIRE_NETNS();
  struct Case {
    const char* address;
    const char* want;  // nullptr: no address command
  } cases[] = {{"10.1.2.3/16", "ip addr replace 10.1.2.3/16 dev br0"},
               {"10.1.2.3/33", nullptr},
               {"10.1.2.3/8;reboot", nullptr},
               {"10.1.2.3 /8", nullptr}};
  for (const auto& c : cases) {
    TempRoot root;
    dztest::DryCommands cmds(root);
    dz::net_params_t p;
    p.e[0] = entry(129, c.address, "");
    dz::init_network_with(p);
    dz::network_stop();
    const auto lines = with(cmds.lines(), "dev br0");
    const auto addr = with(lines, "addr replace");
    if (c.want)
      EXPECT_EQ(addr, std::vector<std::string>{c.want}) << c.address;
    else
      EXPECT_TRUE(addr.empty()) << c.address << "\n" << dztest::join(addr);
  }
}

TEST(DizezNetwork, MeridEditionsStartNoFtp) {
  UNIT_REQUIRE_NETNS();
  TempRoot root;
  root.write("/management/APP_RUN", "KOLVET");
  dztest::DryCommands cmds(root);
  dz::net_params_t p;
  p.e[0] = entry(1, "192.168.0.30", "192.168.0.1");
  const auto lines = run_setup(cmds, p, 1);
  EXPECT_TRUE(with(lines, "tcpsvd").empty()) << dztest::join(lines);
  EXPECT_FALSE(with(lines, "ifconfig eth0 192.168.0.30").empty());
}

TEST(DizezNetwork, DhcpClientWithoutServerFallsBackToStatic) {
  UNIT_REQUIRE_NETNS();
  TempRoot root;
  dztest::DryCommands cmds(root);
  dz::net_params_t p;
  p.e[0] = entry(0, "192.168.0.30", "192.168.0.1");
  const auto lines = with(run_setup(cmds, p, 1, 20000), "eth0");
  const std::vector<std::string> want = {"ifconfig eth0 hw ether MAC0", "udhcpc -b -i eth0 &",
                                         "ifconfig eth0 192.168.0.30 netmask 255.255.255.0",
                                         "route add default gw 192.168.0.1 eth0", "route add -net 224.0.0.0/4 dev eth0"};
  EXPECT_EQ(lines, want) << dztest::join(lines);
}

TEST(DizezNetwork, StopEndsTheDhcpWait) {
  UNIT_REQUIRE_NETNS();
  TempRoot root;
  dztest::DryCommands cmds(root);
  dz::net_params_t p;
  p.e[0] = entry(0, "192.168.0.30", "192.168.0.1");
  dz::mac_cache_reset();
  dz::init_network_with(p);
  ASSERT_TRUE(unit_test::wait_until([&] { return !with(cmds.lines(), "udhcpc").empty(); }));
  const auto t0 = std::chrono::steady_clock::now();
  dz::network_stop();  // joins the set-up thread
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_TRUE(with(cmds.lines(), "netmask").empty()) << "a stopped set-up applies nothing more";
}

// The control commands re-apply one interface from its configuration record.
TEST(DizezNetwork, UpdateInterfaceFromItsRecord) {
  UNIT_REQUIRE_NETNS();
  TempRoot root;
  dztest::write_main_cfg(root, R"(net_interface : {
    net_0 : { mode = 7; ip = "192.168.0.40"; mask = "255.255.255.0"; gateway = "192.168.0.1"; };
    net_1 : { mode = 0; };
    net_3 : { mode = 2; ip = "192.168.3.30;reboot"; mask = "255.255.255.255"; gateway = "x";
              subnet = "192.168.3.0"; range_min = "192.168.3.31"; range_max = "192.168.3.200"; };
  };)");
  auto cfg = std::make_unique<qbxr_cfg>();
  cfg->read_cfg();
  dz::publish_config(cfg.get());
  dztest::DryCommands cmds(root);
  dz::mac_cache_reset();
  const std::string mac0 = dz::mac_get(0), mac1 = dz::mac_get(1), mac3 = dz::mac_get(3);
  cmds.clear();

  EXPECT_EQ(dz::update_network_interface(0), 0);
  EXPECT_EQ(cfg->at<networking_interface>(SLOT_networking_interface)->mode, 1) << "invalid mode stored back as static";
  EXPECT_EQ(dz::update_network_interface(1), 0);
  EXPECT_EQ(dz::update_network_interface(3), 0);
  std::vector<std::string> want = {
      "ifconfig eth0 hw ether " + mac0, "ifconfig eth0 192.168.0.40 netmask 255.255.255.0",
      "route add default gw 192.168.0.1 eth0", "route add -net 127.0.0.0 netmask 255.0.0.0 lo",
      "route add -net 224.0.0.0/4 dev eth0",
      "ifconfig usb0 hw ether " + mac1, "udhcpc -b -i usb0 &", "route add -net 127.0.0.0 netmask 255.0.0.0 lo",
      "route add -net 224.0.0.0/4 dev usb0",
      // Mode 2 with texts that are no addresses: the interface's defaults; the DHCP
      // server is refused because its gateway is not an address.
      "ifconfig eth1 hw ether " + mac3, "ip address flush dev eth1", "ifconfig eth1 down",
      "ifconfig eth1 192.168.3.30 netmask 255.255.255.0", "route add default gw 192.168.3.1 eth1",
      "route add -net 127.0.0.0 netmask 255.0.0.0 lo", "route add -net 224.0.0.0/4 dev eth1"};
  EXPECT_EQ(cmds.lines(), want) << dztest::join(cmds.lines());
  EXPECT_FALSE(root.exists("/etc/dhcp/dhcpd_eth1.conf"));
  dz::publish_config(nullptr);
  dz::mac_cache_reset();
}
