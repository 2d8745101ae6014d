// Network utilities without network changes: rules, MAC files, the DHCP
// server configuration (checked by the real dhcpd), access daemons and text
// capture. Commands are only recorded (dry runner) except the dhcpd check.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cmd_runner.h"
#include "network.h"
#include "net_utils.h"
#include "services_test_util.h"
#include "unit_wait.h"

namespace {

using svc_test::CfgUnit;
using svc_test::CmdLog;
using svc_test::slurp;

networking_interface* net(int i) { return ex_qbrx_cfg->at<networking_interface>(SLOT_networking_interface + i); }

TEST(NetRules, AddressMaskAndMacChecks) {
  struct Ip {
    const char* text;
    bool lenient;  // the control protocol's check
    bool strict;   // safe for a command
  } ips[] = {
      {"10.0.0.1", true, true},          {"240.1.1.1", true, true},       {"192.168.0.30", true, true},
      {"0.1.2.3", false, true},          {"10.0.0.0", false, true},       {"10.255.0.1", false, true},
      {"224.0.0.1", false, true},        {"239.1.1.1", false, true},      {"", false, false},
      {"1.2.3.4 ; reboot", true, false}, {"1.2.3.4\nreboot", true, false}, {"1.2.3", true, false},
      {"1.2.3.4.5", false, false},       {"1.2.3.256", false, false},     {"01.2.3.4", true, true},
      {"0x0a.1.2.3", true, false},       {" 1.2.3.4", false, false},       {"1.2.3.4$(id)", false, false},
      {"1..2.3", false, false},          {"1234.1.1.1", false, false},
  };
  for (const auto& c : ips) {
    EXPECT_EQ(is_valid_ip(c.text), c.lenient) << "[" << c.text << "]";
    EXPECT_EQ(parse_ipv4_strict(c.text, nullptr), c.strict) << "[" << c.text << "]";
  }
  uint32_t a = 0;
  ASSERT_TRUE(parse_ipv4_strict("192.168.1.30", &a));
  EXPECT_EQ(a, 0xC0A8011Eu);
  char t[16];
  EXPECT_STREQ(ipv4_to_text(a, t), "192.168.1.30");

  struct Mask {
    const char* text;
    bool ok;
  } masks[] = {{"255.255.0.0", true},     {"255.255.255.254", true}, {"255.255.0.255", true},
               {"255.254.0.0", false},    {"255.255.255.255", false}, {"", false},
               {"255.255.255.0", true}};
  for (const auto& c : masks) EXPECT_EQ(is_valid_mask(c.text), c.ok) << c.text;

  struct Mac {
    const char* text;
    bool valid, strict;
  } macs[] = {
      {"00:00:00:00:00:00", false, true},   {"zz:zz:zz:zz:zz:zz", true, false},
      {"02:1a:2b:3c:4d:5e", true, true},    {"02:1A:2B:3C:4D:5E", true, true},
      {"02:1a:2b:3c:4d:5e\n", false, false}, {"02-1a-2b-3c-4d-5e", false, false},
      {"$(:re:bo:ot:;;:xx", true, false},   {"02:1a:2b:3c:4d:5", false, false},
  };
  for (const auto& c : macs) {
    EXPECT_EQ(is_valid_mac(c.text), c.valid) << c.text;
    EXPECT_EQ(is_strict_mac(c.text), c.strict) << c.text;
  }

  EXPECT_STREQ(get_default_ip(7), "192.168.0.30");
  EXPECT_STREQ(get_default_gw(4), "192.168.4.1");
  EXPECT_STREQ(get_default_ip(3), "192.168.3.30");
  EXPECT_STREQ(get_default_mask(2), "255.255.255.0");
  EXPECT_EQ(get_default_gw_i(1), 0xC0A80101u);
  for (int i : {0, 1, 3}) EXPECT_TRUE(is_valid_net_interface(i));
  for (int i : {2, 4, -1}) EXPECT_FALSE(is_valid_net_interface(i));
  for (int m : {0, 1, 2, 0x81, 0x80}) EXPECT_TRUE(is_valid_net_mode(m)) << m;
  for (int m : {3, 7, 0x83}) EXPECT_FALSE(is_valid_net_mode(m)) << m;
}

TEST(NetMac, FormattingAndScanning) {
  const unsigned char mac[6] = {0x02, 0xab, 0x00, 0x10, 0xfe, 0x09};
  char text[18];
  EXPECT_STREQ(mac2str(mac, text), "02:ab:00:10:fe:09");
  unsigned char back[6] = {};
  str2mac(text, back);
  EXPECT_EQ(std::memcmp(back, mac, 6), 0);
  unsigned char keep[6] = {1, 2, 3, 4, 5, 6};
  str2mac("02-ab-00-10-fe-09", keep);  // 17 characters without colons: not scanned
  const unsigned char same[6] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(std::memcmp(keep, same, 6), 0);
}

TEST(NetMac, AddressFromTheClockValue) {
  // Reference values worked out separately from the generation rule
  // (CRC-16/ARC table, most significant byte first; reflected CRC-32 of the
  // clock bytes seeded with the complemented high word).
  struct Case {
    uint64_t clock_us;
    const char* mac;
  } cases[] = {
      {0x0123456789ABCDEFull, "12:4f:7e:34:c0:03"},
      {0, "6a:df:22:65:00:00"},
      {1234567890123ull, "72:85:12:07:c1:50"},
  };
  for (const auto& c : cases) {
    unsigned char m[6];
    mac_from_clock(c.clock_us, m);
    char t[18];
    EXPECT_STREQ(mac2str(m, t), c.mac) << c.clock_us;
  }
}

TEST(NetMac, GeneratedAddressesAreLocalUnicast) {
  char first[18] = {};
  for (int i = 0; i < 20; ++i) {
    unsigned char m[6];
    testing::internal::CaptureStderr();
    new_mac_address(m);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(m[0] & 0x01, 0) << i;
    EXPECT_EQ(m[0] & 0x02, 0x02) << i;
    char t[18];
    mac2str(m, t);
    EXPECT_NE(err.find("mac["), std::string::npos);
    if (i == 0) std::strcpy(first, t);
    usleep(1000);
    if (i == 19) {
      EXPECT_STRNE(first, t);  // the clock moved, so did the address
    }
  }
}

TEST(NetMac, FileIsMadeOnceWithTheTextAndItsNul) {
  CfgUnit u;
  testing::internal::CaptureStderr();
  const std::string mac = mac_get(0);
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(is_strict_mac(mac.c_str())) << mac;
  const std::string file = u.root.read("/management/mac_addr1.cfg");
  ASSERT_EQ(file.size(), 18u);
  EXPECT_EQ(file, mac + std::string(1, '\0'));
  unsigned char b[6];
  str2mac(mac.c_str(), b);
  EXPECT_EQ(b[0] & 0x03, 0x02);
  EXPECT_EQ(net(0)->mac, mac);
  EXPECT_EQ(is_valid_mac_addr & 1u, 1u);

  // Loaded: answered from the record, the file is not consulted again.
  ASSERT_EQ(::unlink(u.root.at("/management/mac_addr1.cfg").c_str()), 0);
  EXPECT_EQ(std::string(mac_get(0)), mac);
  EXPECT_FALSE(u.root.exists("/management/mac_addr1.cfg"));

  // A fresh process start reads the file back.
  u.root.write("/management/mac_addr1.cfg", mac + std::string(1, '\0'));
  is_valid_mac_addr = 0;
  net(0)->mac.clear();
  EXPECT_EQ(std::string(mac_get(0)), mac);

  // Interface 2 keeps its address in file number 3.
  testing::internal::CaptureStderr();
  const std::string m2 = mac_get(2);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(u.root.read("/management/mac_addr3.cfg"), m2 + std::string(1, '\0'));
  EXPECT_STREQ(mac_get(9), "");
}

TEST(NetMac, DamagedFilesAreReplaced) {
  struct Case {
    const char* name;
    std::string content;
    bool kept;
  } cases[] = {
      {"valid", std::string("02:11:22:33:44:55") + '\0', true},
      {"valid, no nul", "02:11:22:33:44:55", true},
      {"editor newline", "02:11:22:33:44:55\n", false},
      {"all zero", std::string("00:00:00:00:00:00") + '\0', false},
      {"not hex", std::string("zz:zz:zz:zz:zz:zz") + '\0', false},
      {"shell text", std::string("$(:re:bo:ot:;;:xx") + '\0', false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    CfgUnit u;
    u.root.write("/management/mac_addr2.cfg", c.content);
    testing::internal::CaptureStderr();
    const std::string got = mac_get(1);
    testing::internal::GetCapturedStderr();
    const std::string file = u.root.read("/management/mac_addr2.cfg");
    if (c.kept) {
      EXPECT_EQ(got, "02:11:22:33:44:55") << c.name;
      EXPECT_EQ(file, c.content) << c.name;
    } else {
      EXPECT_TRUE(is_strict_mac(got.c_str())) << c.name << " " << got;
      EXPECT_EQ(file, got + std::string(1, '\0')) << c.name;
    }
  }
}

TEST(NetMac, UpdateWritesOnlyStrictTexts) {
  CfgUnit u;
  mac_update("02:de:ad:be:ef:01", 3);
  EXPECT_EQ(u.root.read("/management/mac_addr4.cfg"), std::string("02:de:ad:be:ef:01") + '\0');
  EXPECT_EQ(is_valid_mac_addr, 0u);  // neither the record nor the loaded set change
  for (const char* bad : {"zz:zz:zz:zz:zz:zz", "02:de:ad:be:ef:01\n", "00:00:00:00:00:00"}) {
    testing::internal::CaptureStderr();
    mac_update(bad, 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("ERROR: update worng mac"), std::string::npos) << bad;
    EXPECT_FALSE(u.root.exists("/management/mac_addr1.cfg")) << bad;
  }
}

constexpr const char* k_dhcp_cfg = R"(qbrx = { net_interface = {
  net_0 = { mode = 2; ip = "192.168.0.30"; mask = "255.255.255.0"; gateway = "192.168.0.1";
            subnet = "192.168.0.0"; range_min = "192.168.0.31"; range_max = "192.168.0.200"; };
  net_2 = { mode = 2; ip = "10.1.0.1"; mask = "255.255.0.0"; gateway = "10.1.0.1";
            subnet = "10.1.0.0"; range_min = "10.1.0.10"; range_max = "10.1.3.250"; };
}; };)";

TEST(NetDhcpd, ConfigurationIsAcceptedByTheRealServer) {
  if (::access("/usr/sbin/dhcpd", X_OK) != 0) GTEST_SKIP() << "isc-dhcp-server is not installed";
  CfgUnit u(k_dhcp_cfg);
  u.root.write("/etc/dhcp/.keep", "");
  CmdLog log(u.root.path(), true);
  testing::internal::CaptureStderr();
  ASSERT_EQ(run_dhcpd(0), 0);
  ASSERT_EQ(run_dhcpd(2), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("bcast[192.168.0.255]"), std::string::npos) << err;

  const std::string eth0 = u.root.read("/etc/dhcp/dhcpd_eth0.conf");
  EXPECT_EQ(eth0,
            "ddns-update-style none;\ndefault-lease-time 600;\nmax-lease-time 7200;\nauthoritative;\n"
            "log-facility local7;\nsubnet 192.168.0.0 netmask 255.255.255.0 {\nrange 192.168.0.31 192.168.0.200;\n"
            "option broadcast-address 192.168.0.255;\noption routers 192.168.0.1;\n"
            "option domain-name \"local\";\ninterface eth0;\n}");
  const std::string wlan0 = u.root.read("/etc/dhcp/dhcpd_wlan0.conf");
  EXPECT_NE(wlan0.find("option broadcast-address 10.1.255.255;"), std::string::npos) << wlan0;
  EXPECT_NE(wlan0.find("interface wlan0;"), std::string::npos);

  const std::string leases = u.root.at("/var/lib/dhcp/dhcpd.leases");
  const std::vector<std::string> want = {
      "touch " + leases, "dhcpd -cf " + u.root.at("/etc/dhcp/dhcpd_eth0.conf"),
      "touch " + leases, "dhcpd -cf " + u.root.at("/etc/dhcp/dhcpd_wlan0.conf")};
  EXPECT_EQ(log.lines(), want);

  // The real server's syntax check (it only reads the file).
  for (const char* f : {"/etc/dhcp/dhcpd_eth0.conf", "/etc/dhcp/dhcpd_wlan0.conf"}) {
    std::string out;
    cmdr_opts o;
    o.flags = CMDR_CAPTURE | CMDR_MERGE_ERR;
    o.out = &out;
    o.timeout_ms = 20000;
    ::unsetenv("UNIT_CMD_DRY");
    EXPECT_EQ(cmdr_run({"/usr/sbin/dhcpd", "-t", "-q", "-cf", u.root.at(f)}, o), 0) << f << "\n" << out;
    ::setenv("UNIT_CMD_DRY", "1", 1);
  }
}

TEST(NetDhcpd, IndexesOutsideDoNothingAndBadTextIsRefused) {
  CfgUnit u(k_dhcp_cfg);
  u.root.write("/etc/dhcp/.keep", "");
  CmdLog log(u.root.path(), true);
  EXPECT_EQ(run_dhcpd(5), 0);
  EXPECT_EQ(run_dhcpd(-1), 0);
  EXPECT_TRUE(log.lines().empty());

  struct Case {
    std::string networking_interface::*field;
    const char* text;
  } cases[] = {
      {&networking_interface::subnet, "192.168.0.0; reboot"},
      {&networking_interface::range_max, "192.168.0.200;\n}\nsubnet 0.0.0.0 netmask 0.0.0.0 {"},
      {&networking_interface::mask, "255.255.255.0 {"},
      {&networking_interface::gateway, "$(reboot)"},
      {&networking_interface::range_min, ""},
  };
  for (const auto& c : cases) {
    CfgUnit v(k_dhcp_cfg);
    v.root.write("/etc/dhcp/.keep", "");
    CmdLog l(v.root.path(), true);
    net(0)->*c.field = c.text;
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_dhcpd(0), -1) << c.text;
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(v.root.exists("/etc/dhcp/dhcpd_eth0.conf")) << c.text;
    EXPECT_TRUE(l.lines().empty()) << c.text;
  }

  // A missing configuration directory: the file cannot be made.
  CfgUnit w(k_dhcp_cfg);
  CmdLog l(w.root.path(), true);
  testing::internal::CaptureStderr();
  EXPECT_EQ(run_dhcpd(0), -1);
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(l.lines().empty());
}

TEST(NetAccessDaemons, EachBitStartsOrStopsItsService) {
  unit_test::TempRoot root;
  CmdLog log(root.path(), true);
  struct Case {
    int bits;
    std::vector<std::string> want;
  } cases[] = {
      {0,
       {"killall telnetd", "killall tcpsvd", "/etc/init.d/sshd stop", "killall smbd", "killall nmbd"}},
      {15, {"telnetd", "tcpsvd -vE 0.0.0.0 21 ftpd -w / &", "/etc/init.d/sshd restart", "nmbd", "smbd"}},
      {5, {"telnetd", "killall tcpsvd", "/etc/init.d/sshd restart", "killall smbd", "killall nmbd"}},
  };
  for (const auto& c : cases) {
    log.clear();
    EXPECT_EQ(enable_access_board_servers(c.bits), 0);
    EXPECT_EQ(log.lines(), c.want) << c.bits;
  }
}

TEST(NetCapture, OutputIsCopiedLineByLineWithinTheBuffer) {
  struct Case {
    const char* cmd;
    int size;
    int rc;
    const char* out;
  } cases[] = {
      {"printf 'a\\nbb\\n'", 64, 0, "a\nbb"},       // one final newline removed
      {"printf 'a\\n\\n'", 64, 0, "a\n"},           // only one
      {"printf 'abc'", 4, 0, "abc"},                 // exactly fits with its NUL
      {"printf 'abcd'", 4, -1, ""},                  // no room for the NUL
      {"printf 'ab\\ncdef\\n'", 6, -1, "ab\n"},      // the line that does not fit is not copied
      {"true", 8, 0, ""},
      {"exit 3", 8, 0, ""},                          // exit status not examined
  };
  for (const auto& c : cases) {
    char out[64];
    std::memset(out, 'X', sizeof out);
    EXPECT_EQ(set_system_cmd(c.cmd, out, c.size), c.rc) << c.cmd;
    EXPECT_STREQ(out, c.out) << c.cmd;
  }
  char out[64];
  EXPECT_EQ(set_system_cmd(std::vector<std::string>{"echo", "x; touch /tmp/never", "$(id)"}, out, sizeof out), 0);
  EXPECT_STREQ(out, "x; touch /tmp/never $(id)");
}

TEST(NetCapture, FileContent) {
  unit_test::TempRoot root;
  root.write("/info/text", "line1\nline2\n");
  root.write("/info/empty", "");
  root.write("/info/dt", std::string("imx8mp-board") + '\0');
  char out[64];
  EXPECT_EQ(set_info_cmd(root.at("/info/text").c_str(), out, sizeof out), 0);
  EXPECT_STREQ(out, "line1\nline2");
  EXPECT_EQ(set_info_cmd(root.at("/info/dt").c_str(), out, sizeof out), 0);
  EXPECT_STREQ(out, "imx8mp-board");
  EXPECT_EQ(set_info_cmd(root.at("/info/empty").c_str(), out, sizeof out), -1);
  EXPECT_EQ(set_info_cmd(root.at("/info/text").c_str(), out, 8), -1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(set_info_cmd(root.at("/info/none").c_str(), out, sizeof out), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("System cmd failed"), std::string::npos);
}

TEST(NetProbes, SysfsCountersCarrierAndNfs) {
  unit_test::TempRoot root;
  root.write("/sys/class/net/wwan0/statistics/tx_bytes", "123456789012\n");
  root.write("/sys/class/net/wwan0/statistics/rx_bytes", "42\n");
  root.write("/sys/class/net/eth0/carrier", "1\n");
  root.write("/sys/class/net/eth1/carrier", "0\n");
  unsigned long long v = 7;
  EXPECT_TRUE(read_tx_bytes("wwan0", v));
  EXPECT_EQ(v, 123456789012ull);
  EXPECT_TRUE(read_rx_bytes("wwan0", v));
  EXPECT_EQ(v, 42ull);
  EXPECT_FALSE(read_rx_bytes("usb0", v));
  EXPECT_TRUE(isEthernetCableConnected("eth0"));
  EXPECT_FALSE(isEthernetCableConnected("eth1"));
  EXPECT_FALSE(isEthernetCableConnected("usb0"));

  EXPECT_FALSE(is_nfs());
  root.write("/proc/cmdline", "console=ttymxc1 root=/dev/nfs nfsroot=10.0.0.1:/srv ip=dhcp\n");
  EXPECT_TRUE(is_nfs());
  root.write("/proc/cmdline", "console=ttymxc1 root=/dev/mmcblk2p2 rootwait\n");
  EXPECT_FALSE(is_nfs());
  EXPECT_TRUE(interface_exists("lo"));
  EXPECT_FALSE(interface_exists("no-such-if0"));
}

TEST(NetProbes, RunCmdAndProcessLookUp) {
  EXPECT_TRUE(run_cmd({"true"}));
  EXPECT_FALSE(run_cmd({"false"}));
  EXPECT_FALSE(run_cmd({}));
  EXPECT_FALSE(run_cmd({"no-such-program-here"}));
  EXPECT_FALSE(run_cmd({"sh", "-c", "kill -9 $$"}));

  // A child of our own with a distinctive command line, found and then ended.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execlp("sleep", "sleep", "31.4159", (char*)nullptr);
    ::_exit(127);
  }
  int found = -1;
  unit_test::wait_until([&] {
    const char* words[] = {"31.4159"};
    found = proc_find("sleep", words, 1);
    return found == pid;
  }, 2000);
  EXPECT_EQ(found, pid);
  const char* other[] = {"31.4159", "no-such-word"};
  EXPECT_NE(proc_find("sleep", other, 2), pid);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace
