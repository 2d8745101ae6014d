// MeridWiFi: the hotspot name file, the start from the "wifi" settings group
// (refusals, hotspot addressing), the no-open-hotspot rule through the
// manager's thread, and the component list wiring it into MeridManager.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <random>

#include "merid/merid_components.h"
#include "merid_edition/merid_edition.h"
#include "merid/merid_manager.h"
#include "merid_cfg/merid_cfg.h"
#include "merid_cfg/merid_cfg_groups.h"
#include "scaled_clock.h"
#include "unit_test_support.h"
#include "unit_wait.h"
#include "merid_links/merid_wifi.h"
#include "../../../connectivity/wifi/wifi_fixtures.h"
#include "../../../connectivity/wifi/wifi_test_util.h"

using unit_test::ScaledUnitClock;
using unit_test::wait_until;
using namespace wifi_test;

namespace {

int kolvet_id() { return 8; }

class MeridWifiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ScaledUnitClock::install(20);
    install_stubs(root);
    merid_cfg_set_app_id_provider(kolvet_id);
    std::filesystem::create_directories(root.at("/etc/dhcp"));
    std::filesystem::create_directories(root.at("/var/lib/dhcp"));
    std::filesystem::create_directories(root.at("/var/run"));
  }
  void TearDown() override {
    mgr.m_wifi = nullptr;
    delete mgr.m_cfg;
    mgr.m_cfg = nullptr;
    merid_cfg_set_app_id_provider(nullptr);
    remove_stubs_env();
    ScaledUnitClock::uninstall();
  }
  void settings(const std::string& wifi_group) {
    root.write("/management/kolvat1.cfg", "{\"wifi\": " + wifi_group + "}");
    mgr.m_cfg = new MeridCFG();
    mgr.m_cfg->load();
  }
  std::string cmds() const { return slurp(root.at("/cmd.log")); }

  unit_test::TempRoot root;
  MeridManager mgr;
};

TEST_F(MeridWifiTest, HotspotNameIsMadeOnceAndKept) {
  EXPECT_EQ(MeridWiFiImp::ssid_from(1765000000 + 9500, 1000), "drova500");
  EXPECT_EQ(MeridWiFiImp::ssid_from(9500, 1000), "drova500");
  EXPECT_EQ(MeridWiFiImp::ssid_from(8999, 1001), "drova0");
  EXPECT_EQ(MeridWiFiImp::ssid_from(1234, 9999), "drova1233");
  settings("{}");
  MeridWiFiImp w(&mgr);
  const time_t t = 1765009500;
  ScaledUnitClock::set_wall(t);
  std::mt19937 gen(static_cast<uint32_t>(t));
  std::uniform_int_distribution<int> dist(1000, 9999);
  const std::string expected = MeridWiFiImp::ssid_from(t, dist(gen));
  EXPECT_EQ(w.getHotspotSSID(), expected);
  EXPECT_EQ(root.read("/management/hs_ssid.txt"), expected + "\n");
  ScaledUnitClock::set_wall(t + 1234);
  EXPECT_EQ(w.getHotspotSSID(), expected);
  EXPECT_EQ(w.setHotspotSSID("Field-7"), 0);
  EXPECT_EQ(root.read("/management/hs_ssid.txt"), "Field-7\n");
  EXPECT_EQ(w.getHotspotSSID(), "Field-7");
  root.write("/management/hs_ssid.txt", "\nsecond line\n");
  EXPECT_EQ(w.getHotspotSSID(), "drova");
}

TEST_F(MeridWifiTest, StartRefusals) {
  MeridWiFiImp none(nullptr);
  EXPECT_EQ(none.start(), -1);
  settings(R"({"enable": 0, "mode": 0, "ssid": "Office", "password": "secret123"})");
  MeridWiFiImp w(&mgr);
  EXPECT_EQ(w.start(), -1);
  EXPECT_EQ(w.handle()->m_action.load(), 0);
  delete mgr.m_cfg;
  settings(R"({"enable": 1, "mode": 0, "ssid": "", "password": "secret123"})");
  MeridWiFiImp w2(&mgr);
  EXPECT_EQ(w2.start(), -1);
  EXPECT_EQ(w2.handle()->m_action.load(), 0);
  delete mgr.m_cfg;
  settings(R"({"enable": 1, "mode": 1, "ssid": "Office", "password": "secret123", "ip": "10.1.2.3"})");
  MeridWiFiImp w3(&mgr);
  EXPECT_EQ(w3.start(), 0);
  EXPECT_EQ(w3.handle()->m_action.load(), 2);
  EXPECT_EQ(w3.handle()->m_mode.load(), WIFI_MODE_CLIENT_STATIC);
  EXPECT_EQ(w3.stop(), 1);
  EXPECT_EQ(w3.handle()->m_action.load(), 1);
}

// "enable" 1 in hotspot mode with the default empty "hotspot_password": the
// manager starts Wi-Fi, the start fails with status 4, no open network file is
// written and the settings stay as they were.
TEST_F(MeridWifiTest, NoOpenHotspotThroughTheManager) {
  settings(R"({"enable": 1, "mode": 2, "hotspot_password": ""})");
  const std::string stored = root.read("/management/kolvat1.cfg");
  root.write("/fake/lsusb", kLsusbBroadcom);
  root.write("/fake/iw_scan", wifi_fixtures::kScanMixed);
  root.write("/sys/class/net/wlan0/operstate", "down\n");
  MeridWiFi* made = merid_default_components().wifi(&mgr);
  std::unique_ptr<MeridWiFiImp> w(dynamic_cast<MeridWiFiImp*>(made));
  ASSERT_NE(w, nullptr);
  mgr.m_wifi = w.get();
  mgr.setNetwork();
  ASSERT_TRUE(wait_until([&] { return w->handle()->m_status.load() == WIFI_STATUS_FAILED; }, 30000));
  EXPECT_FALSE(root.exists("/etc/hostapd.conf"));
  EXPECT_EQ(count_of(cmds(), "hostapd"), 1u);  // only "killall hostapd"
  EXPECT_EQ(root.read("/management/kolvat1.cfg"), stored);
  EXPECT_TRUE(root.exists("/management/hs_ssid.txt"));
  int status = 0;
  std::string ip, ssid;
  EXPECT_EQ(w->getStatus(status, ip, ssid), 0);
  EXPECT_EQ(status, WIFI_STATUS_FAILED);
  w->enable(0);
  mgr.m_wifi = nullptr;
}

// After a start with a passphrase, a start with an empty one keeps it. Run in
// a PID sandbox: the DHCP server restart looks for running "dhcpd" processes.
TEST_F(MeridWifiTest, EmptyPassphraseKeepsThePreviousOne) {
  std::string why;
  unit_test::SandboxOptions o;
  o.own_pid = true;
  const int rc = unit_test::run_in_sandbox(
      [&]() -> int {
        [&] {
          settings(R"({"enable": 1, "mode": 2, "hotspot_password": ""})");
          root.write("/management/hs_ssid.txt", "drova500\n");
          auto set_password = [&](const char* pass) {
            auto lock = mgr.m_cfg->guard();
            CfgItem* item = nullptr;
            ASSERT_EQ(mgr.m_cfg->getCFGGroupPTR("wifi", item), 0);
            dynamic_cast<wifiCfg*>(item)->hotspot_password = pass;
          };
          // A wifi object without a previous passphrase: nothing is written.
          MeridWiFiImp fresh(&mgr);
          ASSERT_EQ(fresh.start(), 0);
          fresh.handle()->m_is_active = 0;  // end the address wait at once
          EXPECT_EQ(fresh.handle()->startHotspot(), -1);
          EXPECT_FALSE(root.exists("/etc/hostapd.conf"));
          // With "secret123" first, then empty: the passphrase stays.
          MeridWiFiImp w(&mgr);
          set_password("secret123");
          ASSERT_EQ(w.start(), 0);
          w.handle()->m_is_active = 0;
          EXPECT_EQ(w.handle()->startHotspot(), -1);
          EXPECT_NE(root.read("/etc/hostapd.conf").find("\nssid=drova500\n"), std::string::npos);
          std::filesystem::remove(root.at("/etc/hostapd.conf"));
          set_password("");
          ASSERT_EQ(w.start(), 0);
          w.handle()->m_is_active = 0;
          EXPECT_EQ(w.handle()->startHotspot(), -1);
          const std::string conf = root.read("/etc/hostapd.conf");
          EXPECT_NE(conf.find("\nwpa=2\nwpa_passphrase=secret123\n"), std::string::npos) << conf;
          EXPECT_EQ(conf.find("wpa=0"), std::string::npos);
          EXPECT_NE(slurp(root.at("/etc/dhcp/dhcpd_wlan.conf")).find("option routers 192.168.3.1;"),
                    std::string::npos);
        }();
        return ::testing::Test::HasFailure() ? 1 : 0;
      },
      o, &why);
  if (rc == -1) GTEST_SKIP() << why;
  EXPECT_EQ(rc, 0);
}

}  // namespace
