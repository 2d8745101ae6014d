// The client and hotspot bring-up in the namespace sandbox (own network,
// mount and PID namespaces): wlan0 and eth0 are veth ends, so addresses,
// routes, flags and DHCP are real; lsusb, iw, wpa_supplicant, hostapd and
// dhclient are stubs (dhclient runs busybox udhcpc); dhcpd, killall, ip,
// ifconfig and wpa_passphrase run for real, and the real hostapd parses the
// generated file (its driver start fails here: no nl80211). A peer namespace
// behind wlan0 runs the access point's DHCP server (client tests) or busybox
// udhcpc (hotspot tests).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <filesystem>

#include "aux_utils.h"
#include "cmd_runner.h"
#include "scaled_clock.h"
#include "unit_test_support.h"
#include "unit_wait.h"
#include "wifi/wifi.h"
#include "wifi_fixtures.h"
#include "wifi_test_util.h"

using unit_test::ScaledUnitClock;
using unit_test::wait_until;
using namespace wifi_test;

namespace {

constexpr int kWaitMs = 30000;

// Fixed shell text of the test (no outside values); true on exit status 0.
bool sh(const std::string& text) { return std::system(text.c_str()) == 0; }

std::string capture(const std::vector<std::string>& argv) {
  std::string out;
  cmdr_opts o;
  o.flags = CMDR_CAPTURE | CMDR_DISCARD_ERR;
  o.out = &out;
  cmdr_run(argv, o);
  return out;
}

// Runs body in a sandbox with its own PID namespace; the test fails with the
// child's failures. "" when it ran, else why no sandbox could be made.
std::string sandboxed(const std::function<void()>& body) {
  std::string why;
  unit_test::SandboxOptions o;
  o.own_pid = true;
  const int rc = unit_test::run_in_sandbox(
      [&]() -> int {
        body();
        return ::testing::Test::HasFailure() ? 1 : 0;
      },
      o, &why);
  if (rc == -1) return why.empty() ? std::string("no sandbox") : why;
  EXPECT_EQ(rc, 0) << "failures in the sandbox (above)";
  return {};
}
#define IN_SANDBOX(...)                                  \
  do {                                                   \
    const std::string why_ = sandboxed([&] __VA_ARGS__); \
    if (!why_.empty()) GTEST_SKIP() << why_;             \
  } while (0)

class WifiBringup : public ::testing::Test {
 protected:
  void SetUp() override {
    // Four times real time: the 90 s client and 60 s hotspot limits still
    // leave the real tools (dhcpd start, DHCP exchange) seconds on a loaded machine.
    ScaledUnitClock::install(4);
    install_stubs(root, "ip,ifconfig,dhcpd,killall,wpa_passphrase");
    root.write("/sys/class/net/wlan0/operstate", "up\n");
    root.write("/fake/iw_scan", "BSS 00:11:22:33:44:0a(on wlan0)\n\tsignal: -45.00 dBm\n\tSSID: Cafe\n"
                                "BSS 00:11:22:33:44:0b(on wlan0)\n\tsignal: -52.00 dBm\n\tSSID: Home\n\tRSN:\n");
    std::filesystem::create_directories(root.at("/var/lib/dhcp"));
    std::filesystem::create_directories(root.at("/var/run"));
    std::filesystem::create_directories(root.at("/etc/dhcp"));
    std::filesystem::create_directories(root.at("/management"));
  }
  void TearDown() override {
    remove_stubs_env();
    ScaledUnitClock::uninstall();
  }
  // Inside the sandbox: wlan0 towards the peer namespace "peer" (its end
  // "wlanp" up), and eth0 up.
  static bool make_links() {
    return sh("ip netns add peer && ip link add wlan0 type veth peer name wlanp netns peer &&"
              "ip netns exec peer ip link set lo up && ip netns exec peer ip link set wlanp up &&"
              "ip link add eth0 type veth peer name eth0p && ip link set eth0p up && ip link set eth0 up");
  }
  static long carrier_changes(const char* name) {
    return std::atol(slurp(std::string("/sys/class/net/") + name + "/carrier_changes").c_str());
  }
  std::string cmds() const { return slurp(root.at("/cmd.log")); }
  static mode_t mode_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
  }

  unit_test::TempRoot root;
};

TEST_F(WifiBringup, ClientOpenNetworkStaticAddress) {
  IN_SANDBOX({
    ASSERT_TRUE(make_links());
    const long eth0_before = carrier_changes("eth0");
    wifi w;
    ASSERT_EQ(w.scanNetworks(), 0);
    ASSERT_EQ(w.start2(WIFI_MODE_CLIENT_STATIC, "192.168.7.20", "255.255.255.0", "192.168.7.1", "Cafe", "", "", ""),
              0);
    ASSERT_EQ(w.startWiFiClient(), 0);
    EXPECT_EQ(slurp(root.at("/etc/wpa_supplicant.conf")), "network={\nssid=\"Cafe\"\nkey_mgmt=NONE\n}\n");
    EXPECT_EQ(mode_of(root.at("/etc/wpa_supplicant.conf")), 0600u);
    EXPECT_EQ(slurp(root.at("/fake/wpa_supplicant.log")), "-B -i wlan0 -c " + root.at("/etc/wpa_supplicant.conf") + "\n");
    EXPECT_NE(capture({"ip", "-4", "addr", "show", "wlan0"}).find("inet 192.168.7.20/24"), std::string::npos);
    EXPECT_NE(capture({"ip", "route"}).find("default via 192.168.7.1 dev wlan0 metric 200"), std::string::npos);
    EXPECT_GT(carrier_changes("eth0"), eth0_before);  // eth0 went down and up
    EXPECT_EQ(w.getIPAddress(), "192.168.7.20");
    EXPECT_FALSE(std::filesystem::exists(root.at("/fake/dhclient.log")));
  });
}

// Inside the sandbox: the access point's DHCP server in the peer namespace
// (192.168.9.0/24, router 192.168.9.1).
void start_access_point(const unit_test::TempRoot& root) {
  root.write("/ap/dhcpd.conf",
             "subnet 192.168.9.0 netmask 255.255.255.0 {\n  range 192.168.9.100 192.168.9.120;\n"
             "  option routers 192.168.9.1;\n}\n");
  root.write("/ap/leases", "");
  ASSERT_TRUE(sh("ip netns exec peer ifconfig wlanp 192.168.9.1 netmask 255.255.255.0 up && "
                 "ip netns exec peer dhcpd -q -cf " + root.at("/ap/dhcpd.conf") + " -lf " + root.at("/ap/leases") +
                 " -pf " + root.at("/ap/pid") + " wlanp"));
}

TEST_F(WifiBringup, ClientDhcpAddsTheMetric200Route) {
  IN_SANDBOX({
    ASSERT_TRUE(make_links());
    start_access_point(root);
    const long eth0_before = carrier_changes("eth0");
    wifi w;
    ASSERT_EQ(w.scanNetworks(), 0);
    w.start2(WIFI_MODE_CLIENT_DHCP, "", "", "", "Cafe", "", "", "");
    ASSERT_EQ(w.startWiFiClient(), 0);
    EXPECT_EQ(w.getIPAddress().rfind("192.168.9.1", 0), 0u) << w.getIPAddress();  // 192.168.9.1xx
    const std::string routes = capture({"ip", "route"});
    EXPECT_NE(routes.find("default via 192.168.9.1 dev wlan0 metric 200"), std::string::npos) << routes;
    EXPECT_GT(carrier_changes("eth0"), eth0_before);
    EXPECT_NE(slurp(root.at("/fake/dhclient.log")).find("wlan0"), std::string::npos);
  });
}

TEST_F(WifiBringup, ClientDhcpWithoutDefaultRouteAddsNone) {
  root.write("/fake/no_route", "");
  IN_SANDBOX({
    ASSERT_TRUE(make_links());
    start_access_point(root);
    const long eth0_before = carrier_changes("eth0");
    wifi w;
    ASSERT_EQ(w.scanNetworks(), 0);
    w.start2(WIFI_MODE_CLIENT_DHCP, "", "", "", "Cafe", "", "", "");
    ASSERT_EQ(w.startWiFiClient(), 0);
    EXPECT_FALSE(w.getIPAddress().empty());
    const std::string routes = capture({"ip", "route"});
    EXPECT_EQ(routes.find("default"), std::string::npos) << routes;
    EXPECT_EQ(carrier_changes("eth0"), eth0_before);
  });
}

TEST_F(WifiBringup, ClientRefusesBadValuesAndMissingPassphrase) {
  IN_SANDBOX({
    ASSERT_TRUE(make_links());
    wifi w;
    ASSERT_EQ(w.scanNetworks(), 0);
    struct Case {
      int mode;
      const char* ip;
      const char* ssid;
      const char* pass;
    } cases[] = {
        {WIFI_MODE_CLIENT_DHCP, "", "Home", ""},                        // secured, no passphrase
        {WIFI_MODE_CLIENT_DHCP, "", "Home", "short"},                   // not 8..63
        {WIFI_MODE_CLIENT_DHCP, "", "Home", "line\nbreak1"},            // control character
        {WIFI_MODE_CLIENT_DHCP, "", "Cafe\nnetwork={", ""},             // SSID with a line break
        {WIFI_MODE_CLIENT_STATIC, "192.168.7.20;reboot", "Cafe", ""},  // no address
        {WIFI_MODE_CLIENT_STATIC, "192.168.7", "Cafe", ""},
    };
    for (const Case& c : cases) {
      w.start2(c.mode, c.ip, "255.255.255.0", "192.168.7.1", c.ssid, c.pass, "", "");
      EXPECT_EQ(w.startWiFiClient(), -1) << c.ssid << " " << c.ip;
      EXPECT_FALSE(std::filesystem::exists(root.at("/etc/wpa_supplicant.conf"))) << c.ssid;
    }
    EXPECT_EQ(count_of(cmds(), "ifconfig"), 0u);
    EXPECT_EQ(count_of(cmds(), "wpa_passphrase"), 0u);
  });
}

// The key as the standard derives it (PBKDF2-SHA1, 4096 rounds, 32 bytes),
// computed independently by python3; the texts reach it in its environment.
std::string standard_psk(const std::string& ssid, const std::string& pass) {
  ::setenv("WIFI_TEST_SSID", ssid.c_str(), 1);
  ::setenv("WIFI_TEST_PASS", pass.c_str(), 1);
  std::string key;
  if (FILE* p = ::popen("python3 -c \"import hashlib,os;print(hashlib.pbkdf2_hmac('sha1', "
                        "os.environb[b'WIFI_TEST_PASS'], os.environb[b'WIFI_TEST_SSID'], 4096, 32).hex())\"",
                        "r")) {
    char buf[128] = {};
    if (std::fgets(buf, sizeof buf, p)) key = buf;
    ::pclose(p);
  }
  ::unsetenv("WIFI_TEST_SSID");
  ::unsetenv("WIFI_TEST_PASS");
  while (!key.empty() && key.back() == '\n') key.pop_back();
  return key;
}

TEST_F(WifiBringup, ClientSecuredNetworkUsesWpaPassphrase) {
  if (!unit_test::have_tool("wpa_passphrase")) GTEST_SKIP() << "wpa_passphrase (wpasupplicant) is not installed";
  if (!unit_test::have_tool("python3")) GTEST_SKIP() << "python3 is not installed";
  struct Case {
    std::string ssid, pass;
  };
  // A plain network, and the longest texts the unit accepts with blanks,
  // quotes and other signs that a shell or a quoting fault would change.
  const Case cases[] = {
      {"Home", "secret123"},
      {"Cafe Lobby 2.4GHz guests only!!!", "p#ss \"word\" = with spaces; $(no) `shell` & ~symbols! 0123456789"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ssid);
    ASSERT_TRUE(c.ssid.size() <= 32 && c.pass.size() <= 63);
    const std::string expected = standard_psk(c.ssid, c.pass);
    ASSERT_EQ(expected.size(), 64u);
    root.write("/fake/iw_scan", "BSS 00:11:22:33:44:0b(on wlan0)\n\tsignal: -52.00 dBm\n\tSSID: " + c.ssid +
                                    "\n\tRSN:\n");
    std::filesystem::remove(root.at("/cmd.log"));
    IN_SANDBOX({
      ASSERT_TRUE(make_links());
      wifi w;
      ASSERT_EQ(w.scanNetworks(), 0);
      w.start2(WIFI_MODE_CLIENT_STATIC, "192.168.7.20", "255.255.255.0", "192.168.7.1", c.ssid, c.pass, "", "");
      ASSERT_EQ(w.startWiFiClient(), 0);
      const std::string conf = slurp(root.at("/etc/wpa_supplicant.conf"));
      EXPECT_NE(conf.find("\tssid=\"" + c.ssid + "\"\n"), std::string::npos) << conf;
      EXPECT_NE(conf.find("\tpsk=" + expected + "\n"), std::string::npos) << conf;
      EXPECT_EQ(mode_of(root.at("/etc/wpa_supplicant.conf")), 0600u);
      // The passphrase never reaches the command log.
      EXPECT_EQ(cmds().find(c.pass), std::string::npos);
      EXPECT_NE(cmds().find("wpa_passphrase '***' '***'"), std::string::npos);
    });
  }
}

TEST_F(WifiBringup, HotspotServesAddressesThroughTheManager) {
  IN_SANDBOX({
    ASSERT_TRUE(make_links());
    root.write("/fake/lsusb", kLsusbBroadcom);
    root.write("/peer/lease.sh", "#!/bin/sh\n[ \"$1\" = bound ] && echo \"ip=$ip router=$router\" > " +
                                     root.at("/peer/lease") + "\nexit 0\n");
    ::chmod(root.at("/peer/lease.sh").c_str(), 0755);
    wifi w;
    w.enable();
    ASSERT_EQ(w.start2(WIFI_MODE_HOTSPOT, "192.168.3.30", "255.255.255.0", "192.168.3.1", "drova500", "secret123",
                       "192.168.3.100", "192.168.3.200"),
              0);
    ASSERT_TRUE(wait_until([&] { return w.m_status.load() == WIFI_STATUS_ACTIVE; }, kWaitMs))
        << "status " << w.m_status.load();
    int status = 0;
    std::string ip, ssid = "x";
    w.getStatus(status, ip, ssid);
    EXPECT_EQ(status, WIFI_STATUS_ACTIVE);
    EXPECT_EQ(ip, "192.168.3.30");
    EXPECT_EQ(ssid, "");
    EXPECT_EQ(slurp(root.at("/etc/hostapd.conf")),
              "interface=wlan0\ndriver=nl80211\nssid=drova500\nhw_mode=g\nchannel=6\nwmm_enabled=1\n"
              "macaddr_acl=0\nauth_algs=1\nignore_broadcast_ssid=0\nwpa=2\nwpa_passphrase=secret123\n"
              "wpa_key_mgmt=WPA-PSK\nwpa_pairwise=TKIP\nrsn_pairwise=CCMP\n");
    EXPECT_EQ(mode_of(root.at("/etc/hostapd.conf")), 0600u);
    EXPECT_EQ(slurp(root.at("/fake/hostapd.log")), "-B " + root.at("/etc/hostapd.conf") + "\n");
    EXPECT_TRUE(std::filesystem::exists(root.at("/var/lib/dhcp/dhcpd.leases")));
    EXPECT_GE(proc_find("dhcpd"), 0);
    // A station behind the hotspot gets its address from the real dhcpd.
    ASSERT_TRUE(sh("ip netns exec peer busybox udhcpc -i wlanp -n -q -t 10 -T 1 -s " + root.at("/peer/lease.sh") +
                   " >/dev/null 2>&1"));
    EXPECT_EQ(slurp(root.at("/peer/lease")), "ip=192.168.3.100 router=192.168.3.1\n");
    // The stop ends the server for real.
    w.disable();
    EXPECT_TRUE(wait_until([] { return proc_find("dhcpd") < 0; }, kWaitMs));
    EXPECT_EQ(w.m_status.load(), WIFI_STATUS_IDLE);
  });
}

TEST_F(WifiBringup, HotspotNeedsAPassphraseAndAStoppableServer) {
  IN_SANDBOX({
    ASSERT_TRUE(make_links());
    wifi w;
    // No passphrase yet: nothing is written, nothing started.
    w.start2(WIFI_MODE_HOTSPOT, "192.168.3.30", "255.255.255.0", "192.168.3.1", "drova500", "", "192.168.3.100",
             "192.168.3.200");
    EXPECT_EQ(w.startHotspot(), -1);
    EXPECT_FALSE(std::filesystem::exists(root.at("/etc/hostapd.conf")));
    EXPECT_EQ(count_of(cmds(), "ifconfig"), 0u);
    // Refused texts.
    for (const char* ssid : {"two\nlines", "quote\"d", ""}) {
      w.start2(WIFI_MODE_HOTSPOT, "192.168.3.30", "255.255.255.0", "192.168.3.1", ssid, "secret123",
               "192.168.3.100", "192.168.3.200");
      EXPECT_EQ(w.startHotspot(), -1) << ssid;
    }
    w.start2(WIFI_MODE_HOTSPOT, "192.168.3.30", "255.255.255.0", "192.168.3.1", "drova500", "secret123",
             "192.168.3.x", "192.168.3.200");
    EXPECT_EQ(w.startHotspot(), -1);
    EXPECT_FALSE(std::filesystem::exists(root.at("/etc/hostapd.conf")));
    EXPECT_FALSE(std::filesystem::exists(root.at("/etc/dhcp/dhcpd_wlan.conf")));
    // A dhcpd that survives killall for 5 s fails the server restart.
    ASSERT_TRUE(sh("bash -c 'exec -a dhcpd sleep 600' >/dev/null 2>&1 &"));
    ASSERT_TRUE(wait_until([] { return proc_find("dhcpd") >= 0; }, kWaitMs));
    w.start2(WIFI_MODE_HOTSPOT, "192.168.3.30", "255.255.255.0", "192.168.3.1", "drova500", "secret123",
             "192.168.3.100", "192.168.3.200");
    const uint32_t t0 = unit_clock().mono_ms();
    EXPECT_EQ(w.run_dhcpd(), -1);
    EXPECT_GE(unit_clock().mono_ms() - t0, 5000u);
    EXPECT_NE(cmds().find("killall dhcpd"), std::string::npos);
  });
}

TEST_F(WifiBringup, HostapdParsesTheGeneratedFile) {
  const std::string hostapd = real_tool(root, "hostapd");
  if (hostapd.empty()) GTEST_SKIP() << "hostapd is not installed";
  struct Case {
    std::string ssid, pass;
  };
  // The usual hotspot, and the edges of what the unit accepts: 32 bytes of
  // name with blanks, 63 printable characters of passphrase, the shortest
  // passphrase with a UTF-8 name.
  const Case cases[] = {
      {"drova500", "secret123"},
      {"Cafe Lobby 2.4GHz guests only!!!", "p#ss \"word\" = with spaces; $(no) `shell` & ~symbols! 0123456789"},
      {"Caf\xc3\xa9 \xe2\x98\x95", "12345678"},
  };
  IN_SANDBOX({
    ASSERT_TRUE(make_links());
    for (const Case& c : cases) {
      SCOPED_TRACE(c.ssid);
      wifi w;
      ASSERT_EQ(w.createOrUpdateHostapdConfig(c.ssid, c.pass), 0);
      // The file is parsed before the driver start fails (no nl80211 here).
      std::string out;
      cmdr_opts o;
      o.flags = CMDR_CAPTURE | CMDR_MERGE_ERR;
      o.out = &out;
      o.timeout_ms = 20000;
      cmdr_run({hostapd, "-d", root.at("/etc/hostapd.conf")}, o);
      EXPECT_NE(out.find("Configuration file: "), std::string::npos) << out;
      EXPECT_EQ(out.find("errors found in configuration file"), std::string::npos) << out;
      EXPECT_EQ(out.find("unknown configuration item"), std::string::npos) << out;
      EXPECT_EQ(out.find("Could not open configuration file"), std::string::npos) << out;
    }
    EXPECT_LT(proc_find("hostapd"), 0);
  });
}

}  // namespace
