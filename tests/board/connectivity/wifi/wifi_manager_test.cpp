// The Wi-Fi manager's thread and requests on the fast unit clock, with stub
// lsusb and iw first on PATH (fixtures in the tools' formats) and every other
// command only recorded: adapter detection and driver loads, the first scan
// once "/sys/class/net/wlan0" exists, the posted actions, the scan's grace
// rule and the client start's limits.
#include <gtest/gtest.h>

#include <filesystem>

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

class WifiManager : public ::testing::Test {
 protected:
  void SetUp() override {
    ScaledUnitClock::install(20);
    install_stubs(root);
  }
  void TearDown() override {
    w.reset();
    remove_stubs_env();
    ScaledUnitClock::uninstall();
  }
  std::string cmds() const { return slurp(root.at("/cmd.log")); }
  void adapter(const char* lsusb) { root.write("/fake/lsusb", lsusb); }
  void no_adapter() { std::filesystem::remove(root.at("/fake/lsusb")); }
  void driver_ready() { root.write("/sys/class/net/wlan0/operstate", "down\n"); }

  unit_test::TempRoot root;
  std::unique_ptr<wifi> w = std::make_unique<wifi>();
};

TEST_F(WifiManager, AdapterDriverAndFirstScan) {
  root.write("/fake/iw_scan", wifi_fixtures::kScanMixed);
  adapter(kLsusbOther);
  w->enable();
  ASSERT_TRUE(wait_until([&] { return w->m_status.load() == WIFI_STATUS_NO_ADAPTER; }, kWaitMs));
  // Another device on the bus is no adapter; a Broadcom one is found later.
  ASSERT_TRUE(wait_until([&] { return count_of(cmds(), "lsusb") >= 3; }, kWaitMs));
  EXPECT_EQ(w->m_status.load(), WIFI_STATUS_NO_ADAPTER);
  adapter(kLsusbBroadcom);
  ASSERT_TRUE(wait_until([&] { return w->m_status.load() == WIFI_STATUS_IDLE; }, kWaitMs));
  ASSERT_TRUE(wait_until([&] { return count_of(cmds(), "ip link set wlan0 up") >= 1; }, kWaitMs));
  // Without the interface the thread waits in step 3: no scan.
  const std::string before = cmds();
  EXPECT_EQ(count_of(before, "modprobe brcmfmac"), 1u);
  EXPECT_LT(before.find("modprobe brcmfmac"), before.find("ip link set wlan0 up"));
  EXPECT_EQ(count_of(before, "iw dev wlan0 scan"), 0u);
  driver_ready();
  ASSERT_TRUE(wait_until([&] { return w->getScanWiFiNetworksCount() == 3; }, kWaitMs));
  std::vector<wifi_net_t> list;
  ASSERT_EQ(w->getWiFiNetworksList(list), 3);
  EXPECT_STREQ(list[0].ssid, "Office");
  EXPECT_EQ(list[0].secured, 1);
  EXPECT_EQ(list[0].quality, 2);
  EXPECT_EQ(list[1].index, 1);
  EXPECT_STREQ(list[1].ssid, "Cafe");
  EXPECT_EQ(list[1].quality, 0);
  EXPECT_STREQ(list[2].ssid, "Lab");
  EXPECT_EQ(list[2].quality, 3);

  // Removal: status 5; the other family loads its own driver, once.
  no_adapter();
  ASSERT_TRUE(wait_until([&] { return w->m_status.load() == WIFI_STATUS_NO_ADAPTER; }, kWaitMs));
  adapter(kLsusbRealtek);
  ASSERT_TRUE(wait_until([&] { return count_of(cmds(), "modprobe 8192eu") == 1; }, kWaitMs));
  ASSERT_TRUE(wait_until([&] { return w->m_status.load() == WIFI_STATUS_IDLE; }, kWaitMs));
  EXPECT_EQ(w->m_adapter_type.load(), WIFI_ADAPTER_REALTEK);
  EXPECT_EQ(count_of(cmds(), "modprobe brcmfmac"), 1u);

  w->disable();
  const auto lines = lines_of(cmds());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "ip link set wlan0 down");
}

TEST_F(WifiManager, RequestsAndTheLastPostedActionWins) {
  // Refused requests post nothing.
  EXPECT_EQ(w->start2(WIFI_MODE_CLIENT_DHCP, "", "", "", "", "pw", "", ""), -1);
  EXPECT_EQ(w->m_status.load(), WIFI_STATUS_IDLE);
  EXPECT_EQ(w->m_action.load(), 0);
  EXPECT_EQ(w->start2(7, "1.2.3.4", "255.255.255.0", "1.2.3.1", "X", "", "", ""), 0);
  EXPECT_EQ(w->m_action.load(), 0);
  EXPECT_EQ(w->m_mode.load(), 7);
  // A client start, then a stop, before the thread runs: only the stop is done.
  EXPECT_EQ(w->start2(WIFI_MODE_CLIENT_DHCP, "", "", "", "Office", "secret123", "", ""), 0);
  EXPECT_EQ(w->m_status.load(), WIFI_STATUS_REQUESTED);
  int status = -1;
  std::string ip = "x", ssid = "x";
  EXPECT_EQ(w->stop2(), 1);
  EXPECT_EQ(w->m_status.load(), WIFI_STATUS_STOPPING);
  root.write("/fake/iw_scan", wifi_fixtures::kScanMixed);
  adapter(kLsusbBroadcom);
  driver_ready();
  w->enable();
  ASSERT_TRUE(wait_until([&] { return w->m_action.load() == 0 && w->m_status.load() == WIFI_STATUS_IDLE; }, kWaitMs));
  ASSERT_TRUE(wait_until([&] { return count_of(cmds(), "killall hostapd") >= 1; }, kWaitMs));
  EXPECT_EQ(count_of(cmds(), "wpa_passphrase"), 0u);
  EXPECT_FALSE(root.exists("/etc/wpa_supplicant.conf"));
  w->getStatus(status, ip, ssid);
  EXPECT_EQ(status, WIFI_STATUS_IDLE);
  EXPECT_EQ(ip, "");
  EXPECT_EQ(ssid, "");
}

TEST_F(WifiManager, ScanGraceAndErrors) {
  root.write("/fake/iw_scan", wifi_fixtures::kScanMixed);
  EXPECT_EQ(w->getScanWiFiNetworksCount(), 0);
  std::vector<wifi_net_t> list;
  EXPECT_EQ(w->getWiFiNetworksList(list), 0);
  // Read before the scan: the success is stamped later, inside it.
  const uint32_t success = unit_clock().mono_ms();
  ASSERT_EQ(w->scanNetworks(), 0);
  EXPECT_EQ(w->getScanWiFiNetworksCount(), 3);
  // The network down: "ip link set wlan0 up"; the list stays for 6 s.
  root.write("/fake/iw_fail", wifi_fixtures::kScanDown);
  EXPECT_EQ(w->scanNetworks(), -1);
  EXPECT_EQ(count_of(cmds(), "ip link set wlan0 up"), 1u);
  uint32_t emptied = 0;
  ASSERT_TRUE(wait_until(
      [&] {
        w->scanNetworks();
        if (w->getScanWiFiNetworksCount() != 0) return false;
        emptied = unit_clock().mono_ms();
        return true;
      },
      kWaitMs));
  EXPECT_GE(emptied - success, 6000u);
  EXPECT_EQ(w->m_scan_status.load(), -1);
  // A scan without any network fails too; a good one sets the status back.
  std::filesystem::remove(root.at("/fake/iw_fail"));
  root.write("/fake/iw_scan", "");
  EXPECT_EQ(w->scanNetworks(), -1);
  root.write("/fake/iw_scan", wifi_fixtures::kScanMixed);
  EXPECT_EQ(w->scanNetworks(), 0);
  EXPECT_EQ(w->m_scan_status.load(), 0);
  // The client network's entry carries the manager's status.
  w->start2(WIFI_MODE_CLIENT_DHCP, "", "", "", "Cafe", "", "", "");
  ASSERT_EQ(w->getWiFiNetworksList(list), 3);
  EXPECT_EQ(list[0].status, 0);
  EXPECT_EQ(list[1].status, WIFI_STATUS_REQUESTED);
}

TEST_F(WifiManager, ClientStartGivesUpAfter90sOrOnStop) {
  root.write("/fake/iw_scan", wifi_fixtures::kScanMixed);
  adapter(kLsusbBroadcom);
  driver_ready();
  w->enable();
  ASSERT_TRUE(wait_until([&] { return w->getScanWiFiNetworksCount() == 3; }, kWaitMs));
  // A network that is not there: status 4 after 90 s.
  const uint32_t t0 = unit_clock().mono_ms();
  w->start2(WIFI_MODE_CLIENT_DHCP, "", "", "", "Elsewhere", "secret123", "", "");
  ASSERT_TRUE(wait_until([&] { return w->m_status.load() == WIFI_STATUS_FAILED; }, 60000));
  EXPECT_GE(unit_clock().mono_ms() - t0, 90000u);
  int status = 0;
  std::string ip, ssid;
  w->getStatus(status, ip, ssid);
  EXPECT_EQ(status, WIFI_STATUS_FAILED);
  EXPECT_EQ(ssid, "Elsewhere");
  EXPECT_EQ(ip, "");
  // A stop during the start ends it at once.
  w->start2(WIFI_MODE_CLIENT_DHCP, "", "", "", "Elsewhere", "secret123", "", "");
  ASSERT_TRUE(wait_until([&] { return w->m_action.load() == 0; }, kWaitMs));
  const uint32_t t1 = unit_clock().mono_ms();
  w->stop();
  // The thread is free again (it takes the next request) long before 90 s.
  w->stop2();
  ASSERT_TRUE(wait_until([&] { return w->m_action.load() == 0 && w->m_status.load() == WIFI_STATUS_IDLE; }, kWaitMs));
  EXPECT_LT(unit_clock().mono_ms() - t1, 30000u);
}

TEST_F(WifiManager, KillRunsItsFiveCommandsInOrder) {
  EXPECT_EQ(w->killWiFi(), 0);
  EXPECT_EQ(lines_of(cmds()), (std::vector<std::string>{"killall wpa_supplicant", "dhclient -r wlan0",
                                                         "ifconfig wlan0 down", "killall dhcpd",
                                                         "killall hostapd"}));
}

}  // namespace
