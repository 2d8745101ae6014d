// Interface set-up and eth0 queries inside a private network namespace: a
// dummy interface named eth0 is configured for real and checked with `ip`;
// the DHCP-server and daemon commands are only recorded (dry runner).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd_runner.h"
#include "network.h"
#include "net_utils.h"
#include "services_test_util.h"
#include "sys_info.h"
#include "unit_wait.h"

namespace {

using svc_test::CfgUnit;
using svc_test::CmdLog;

networking_interface* net(int i) { return ex_qbrx_cfg->at<networking_interface>(SLOT_networking_interface + i); }

std::string run_out(const std::vector<std::string>& argv) {
  svc_test::EnvGuard g1("UNIT_CMD_DRY"), g2("UNIT_CMD_LOG");
  ::unsetenv("UNIT_CMD_DRY");
  ::unsetenv("UNIT_CMD_LOG");
  std::string out;
  cmdr_opts o;
  o.flags = CMDR_CAPTURE | CMDR_MERGE_ERR;
  o.out = &out;
  cmdr_run(argv, o);
  return out;
}

// A dummy interface (a veth end where the kernel has no dummy module), left down.
bool make_link(const std::string& name) {
  svc_test::EnvGuard g1("UNIT_CMD_DRY"), g2("UNIT_CMD_LOG");
  ::unsetenv("UNIT_CMD_DRY");
  ::unsetenv("UNIT_CMD_LOG");
  cmdr_opts q;
  q.flags = CMDR_QUIET;
  if (cmdr_run({"ip", "link", "add", name, "type", "dummy"}, q) == 0) return true;
  if (cmdr_run({"ip", "link", "add", name, "type", "veth", "peer", "name", name + "p"}, q) != 0) return false;
  return cmdr_run({"ip", "link", "set", name + "p", "up"}, q) == 0;
}

std::string quiet_mac(int index) {
  testing::internal::CaptureStderr();
  std::string m = mac_get(index);
  testing::internal::GetCapturedStderr();
  return m;
}

std::vector<std::string> local_routes(const char* name) {
  return {"route add -net 127.0.0.0 netmask 255.0.0.0 lo", std::string("route add -net 224.0.0.0/4 dev ") + name};
}

TEST(NetSetup, StaticModeConfiguresTheInterfaceForReal) {
  UNIT_REQUIRE_NETNS();
  CfgUnit u(R"(qbrx = { net_interface = { net_0 = { mode = 1; ip = "10.20.30.40"; mask = "255.255.255.0";
            gateway = "10.20.30.1"; }; }; };)");
  ASSERT_TRUE(make_link("eth0"));
  const std::string mac = quiet_mac(0);
  CmdLog log(u.root.path(), false);
  ASSERT_EQ(update_network_interface(0), 0);

  std::vector<std::string> want = {"ifconfig eth0 hw ether " + mac, "ifconfig eth0 10.20.30.40 netmask 255.255.255.0",
                                   "route add default gw 10.20.30.1 eth0"};
  for (const auto& l : local_routes("eth0")) want.push_back(l);
  EXPECT_EQ(log.lines(), want);

  const std::string addr = run_out({"ip", "-4", "addr", "show", "dev", "eth0"});
  EXPECT_NE(addr.find("inet 10.20.30.40/24"), std::string::npos) << addr;
  const std::string link = run_out({"ip", "link", "show", "dev", "eth0"});
  EXPECT_NE(link.find("link/ether " + mac), std::string::npos) << link;
  const std::string route = run_out({"ip", "route"});
  EXPECT_NE(route.find("default via 10.20.30.1 dev eth0"), std::string::npos) << route;
  EXPECT_NE(route.find("224.0.0.0/4 dev eth0"), std::string::npos) << route;

  EXPECT_TRUE(is_default_gw("eth0"));
  EXPECT_FALSE(is_default_gw("eth1"));
  EXPECT_FALSE(is_default_gw("eth"));
  EXPECT_EQ(is_net_interface_exist(0), 1);
  EXPECT_EQ(is_net_interface_exist(3), 0);

  system_info_t info{};
  ASSERT_EQ(get_system_info(info), 0);
  EXPECT_STREQ(info.ip_addr, "10.20.30.40");
  EXPECT_EQ(std::string(info.mac_addr), mac);

  // Run again: the MAC already matches, so no hw ether command.
  log.clear();
  ASSERT_EQ(update_network_interface(0), 0);
  ASSERT_FALSE(log.lines().empty());
  EXPECT_EQ(log.lines()[0], "ifconfig eth0 10.20.30.40 netmask 255.255.255.0");
}

TEST(NetSetup, ShellTextInStoredAddressesNeverReachesACommand) {
  UNIT_REQUIRE_NETNS();
  CfgUnit u;
  const std::string marker = u.root.at("/pwned");
  net(0)->mode = 1;
  net(0)->ip = "10.20.30.41 ; touch " + marker;
  net(0)->mask = "255.255.255.0 && touch " + marker;
  net(0)->gateway = "10.20.30.1`touch " + marker + "`";
  ASSERT_TRUE(make_link("eth0"));
  const std::string mac = quiet_mac(0);
  CmdLog log(u.root.path(), false);
  ASSERT_EQ(update_network_interface(0), 0);

  std::vector<std::string> want = {"ifconfig eth0 hw ether " + mac, "ifconfig eth0 192.168.0.30 netmask 255.255.255.0",
                                   "route add default gw 192.168.0.1 eth0"};
  for (const auto& l : local_routes("eth0")) want.push_back(l);
  EXPECT_EQ(log.lines(), want);
  // The defaults replace the stored texts in memory.
  EXPECT_EQ(net(0)->ip, "192.168.0.30");
  EXPECT_EQ(net(0)->mask, "255.255.255.0");
  EXPECT_EQ(net(0)->gateway, "192.168.0.1");
  EXPECT_FALSE(u.root.exists("/pwned"));
  const std::string addr = run_out({"ip", "-4", "addr", "show", "dev", "eth0"});
  EXPECT_NE(addr.find("inet 192.168.0.30/24"), std::string::npos) << addr;
}

// Recorded only: what each mode and record runs.
TEST(NetSetup, CommandsOfEachModeAndRecord) {
  UNIT_REQUIRE_NETNS();
  struct Case {
    const char* name;
    int index;
    int mode;
    const char* ip;
    const char* mask;
    const char* gw;
    int want_mode;         // record's mode afterwards
    const char* want_ip;   // record's ip afterwards
    std::vector<std::string> cmds;  // after the hw ether line
  } cases[] = {
      {"static", 0, 1, "10.0.0.5", "255.255.0.0", "10.0.0.1", 1, "10.0.0.5",
       {"ifconfig eth0 10.0.0.5 netmask 255.255.0.0", "route add default gw 10.0.0.1 eth0"}},
      {"bit 7 ignored", 0, 0x81, "10.0.0.5", "255.255.0.0", "10.0.0.1", 0x81, "10.0.0.5",
       {"ifconfig eth0 10.0.0.5 netmask 255.255.0.0", "route add default gw 10.0.0.1 eth0"}},
      {"bad mode", 0, 7, "10.0.0.5", "255.255.0.0", "10.0.0.1", 1, "10.0.0.5",
       {"ifconfig eth0 10.0.0.5 netmask 255.255.0.0", "route add default gw 10.0.0.1 eth0"}},
      {"address ends in 0", 0, 1, "1.2.3.0", "255.255.255.0", "1.2.3.1", 1, "192.168.0.30",
       {"ifconfig eth0 192.168.0.30 netmask 255.255.255.0", "route add default gw 1.2.3.1 eth0"}},
      {"usb0 defaults", 1, 1, "", "255.0.0.0", "300.1.1.1", 1, "192.168.1.30",
       {"ifconfig usb0 192.168.1.30 netmask 255.255.255.0", "route add default gw 192.168.1.1 usb0"}},
      {"eth1", 3, 1, "172.16.3.30", "255.255.255.0", "172.16.3.1", 1, "172.16.3.30",
       {"ifconfig eth1 172.16.3.30 netmask 255.255.255.0", "route add default gw 172.16.3.1 eth1"}},
      {"dhcp client", 0, 0, "10.0.0.5", "255.255.0.0", "10.0.0.1", 0, "10.0.0.5", {"udhcpc -b -i eth0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CfgUnit u;
    networking_interface* r = net(c.index);
    r->mode = c.mode;
    r->ip = c.ip;
    r->mask = c.mask;
    r->gateway = c.gw;
    const char* name = net_interface_name(c.index);
    const std::string mac = quiet_mac(c.index);
    CmdLog log(u.root.path(), true);
    testing::internal::CaptureStderr();
    ASSERT_EQ(update_network_interface(c.index), 0);
    testing::internal::GetCapturedStderr();
    std::vector<std::string> want = {std::string("ifconfig ") + name + " hw ether " + mac};
    for (const auto& l : c.cmds) want.push_back(l);
    for (const auto& l : local_routes(name)) want.push_back(l);
    EXPECT_EQ(log.lines(), want);
    EXPECT_EQ(r->mode, c.want_mode);
    EXPECT_EQ(r->ip, c.want_ip);
  }
}

TEST(NetSetup, DhcpServerModeUsesDefaultsForCommandsOnly) {
  UNIT_REQUIRE_NETNS();
  CfgUnit u(R"(qbrx = { net_interface = { net_0 = { mode = 2; ip = "192.168.0.30"; mask = "255.255.255.0 ; reboot";
            gateway = "192.168.0.1"; subnet = "192.168.0.0"; range_min = "192.168.0.31"; range_max = "192.168.0.200"; }; }; };)");
  u.root.write("/etc/dhcp/.keep", "");
  const std::string mac = quiet_mac(0);
  net(0)->mask = "255.255.255.0 ; reboot";
  CmdLog log(u.root.path(), true);
  testing::internal::CaptureStderr();
  ASSERT_EQ(update_network_interface(0), 0);
  testing::internal::GetCapturedStderr();
  // The DHCP server refuses the damaged mask; the interface still gets its address.
  std::vector<std::string> want = {"ifconfig eth0 hw ether " + mac,
                                   "ip address flush dev eth0",
                                   "ifconfig eth0 down",
                                   "ifconfig eth0 192.168.0.30 netmask 255.255.255.0",
                                   "route add default gw 192.168.0.1 eth0"};
  for (const auto& l : local_routes("eth0")) want.push_back(l);
  EXPECT_EQ(log.lines(), want);
  EXPECT_EQ(net(0)->mask, "255.255.255.0 ; reboot");  // record unchanged
  EXPECT_FALSE(u.root.exists("/etc/dhcp/dhcpd_eth0.conf"));

  net(0)->mask = "255.255.255.0";
  log.clear();
  testing::internal::CaptureStderr();
  ASSERT_EQ(update_network_interface(0), 0);
  testing::internal::GetCapturedStderr();
  std::vector<std::string> want2 = {"ifconfig eth0 hw ether " + mac,
                                    "ip address flush dev eth0",
                                    "ifconfig eth0 down",
                                    "ifconfig eth0 192.168.0.30 netmask 255.255.255.0",
                                    "route add default gw 192.168.0.1 eth0",
                                    "touch " + u.root.at("/var/lib/dhcp/dhcpd.leases"),
                                    "dhcpd -cf " + u.root.at("/etc/dhcp/dhcpd_eth0.conf")};
  for (const auto& l : local_routes("eth0")) want2.push_back(l);
  EXPECT_EQ(log.lines(), want2);
  EXPECT_TRUE(u.root.exists("/etc/dhcp/dhcpd_eth0.conf"));
}

TEST(NetSetup, RefusalsRunNothing) {
  UNIT_REQUIRE_NETNS();
  {
    CfgUnit u;
    u.root.write("/proc/cmdline", "root=/dev/nfs nfsroot=10.0.0.1:/srv\n");
    CmdLog log(u.root.path(), true);
    testing::internal::CaptureStderr();
    EXPECT_EQ(update_network_interface(0), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("NFS mode can't set network"), std::string::npos);
    EXPECT_TRUE(log.lines().empty());
  }
  {
    CfgUnit u;
    CmdLog log(u.root.path(), true);
    EXPECT_EQ(update_network_interface(2), -1);
    EXPECT_EQ(update_network_interface(4), -1);
    EXPECT_TRUE(log.lines().empty());
  }
  {
    // A MAC text that is not six hexadecimal bytes is never handed to ifconfig.
    CfgUnit u;
    net(0)->mac = "aa:bb:cc:dd:ee:f;";
    is_valid_mac_addr |= 1;
    net(0)->mode = 1;
    net(0)->ip = "10.0.0.5";
    net(0)->gateway = "10.0.0.1";
    CmdLog log(u.root.path(), true);
    EXPECT_EQ(update_network_interface(0), 0);
    const auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "ifconfig eth0 10.0.0.5 netmask 255.255.255.0");
  }
}

// Processes of our own namespace whose command line starts with these words.
std::vector<int> own_processes(const std::vector<std::string>& words) {
  std::vector<int> out;
  char self_ns[256] = {};
  if (::readlink("/proc/self/ns/net", self_ns, sizeof self_ns - 1) <= 0) return out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos) continue;
    // Plain reads: a process that ends between the open and the read fails the
    // read with ESRCH, which a stream buffer turns into an exception.
    std::string cl;
    const int fd = ::open(("/proc/" + n + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[512];
    for (ssize_t got; (got = ::read(fd, buf, sizeof buf)) > 0;) cl.append(buf, static_cast<size_t>(got));
    ::close(fd);
    std::string want;
    for (const auto& w : words) want += w + '\0';
    if (cl.compare(0, want.size(), want) != 0) continue;
    char ns[256] = {};
    if (::readlink(("/proc/" + n + "/ns/net").c_str(), ns, sizeof ns - 1) <= 0) continue;
    if (std::strcmp(ns, self_ns) == 0) out.push_back(std::stoi(n));
  }
  ::closedir(d);
  return out;
}

TEST(NetSetup, DhcpClientModeStartsUdhcpcWhichTheTestStops) {
  UNIT_REQUIRE_NETNS();
  if (::access("/usr/sbin/udhcpc", X_OK) != 0 && ::access("/sbin/udhcpc", X_OK) != 0)
    GTEST_SKIP() << "udhcpc is not installed";
  CfgUnit u(R"(qbrx = { net_interface = { net_0 = { mode = 0; }; }; };)");
  ASSERT_TRUE(make_link("eth0"));
  quiet_mac(0);
  CmdLog log(u.root.path(), false);
  ASSERT_EQ(update_network_interface(0), 0);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "udhcpc -b -i eth0");

  // No server answers, so udhcpc went on in the background: find and stop it.
  std::vector<int> pids = own_processes({"udhcpc", "-b", "-i", "eth0"});
  EXPECT_FALSE(pids.empty());
  for (int pid : pids) ::kill(pid, SIGTERM);
  unit_test::wait_until([] { return own_processes({"udhcpc", "-b", "-i", "eth0"}).empty(); }, 10000, 50);
  for (int pid : own_processes({"udhcpc", "-b", "-i", "eth0"})) ::kill(pid, SIGKILL);
  EXPECT_TRUE(own_processes({"udhcpc", "-b", "-i", "eth0"}).empty());
}

TEST(NetQueries, Eth0AbsentDownAndAddressed) {
  UNIT_REQUIRE_NETNS();
  unit_test::TempRoot root;
  reset_system_info();
  system_info_t info{};
  ASSERT_EQ(get_system_info(info), 0);
  EXPECT_STREQ(info.ip_addr, "0.0.0.0");
  EXPECT_STREQ(info.mac_addr, "00:00:00:00:00:00");
  EXPECT_EQ(is_net_interface_exist(0), 0);
  EXPECT_EQ(is_net_interface_exist(4), -1);
  const int before = get_interface_count();
  EXPECT_GE(before, 0);

  ASSERT_TRUE(make_link("eth0"));
  char mac[32] = {};
  ASSERT_EQ(get_mac_interface(0, mac), 0);
  EXPECT_TRUE(is_strict_mac(mac)) << mac;
  char keep[32] = "untouched";
  EXPECT_EQ(get_mac_interface(4, keep), -1);
  EXPECT_STREQ(keep, "untouched");

  // Present but without an address: its MAC and an empty address.
  ASSERT_EQ(get_system_info(info), 0);
  EXPECT_STREQ(info.ip_addr, "");
  EXPECT_STREQ(info.mac_addr, mac);

  ASSERT_EQ(unit_test::add_test_interface("eth1", "10.9.8.7/16", false), 0);
  char ip[32] = "x";
  EXPECT_EQ(get_ip_interface(3, ip), 0);
  EXPECT_STREQ(ip, "10.9.8.7");
  EXPECT_EQ(get_ip_interface(4, ip), 0);
  EXPECT_STREQ(ip, "");
  EXPECT_GT(get_interface_count(), before);
}

}  // namespace
