// The scan parser on outputs in iw's format, the one-entry-per-name rule, the
// quality scale and the SSID field; the value checks and the generated texts
// (the DHCP server's file checked by the real dhcpd).
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "cmd_runner.h"
#include "unit_test_support.h"
#include "wifi/wifi_scan.h"
#include "wifi/wifi_texts.h"
#include "wifi_fixtures.h"

using wifi_scan::Net;

namespace {

Net net(const std::string& ssid, int signal, bool secured, const std::string& bssid = "") {
  Net n;
  n.ssid = ssid;
  n.signal = signal;
  n.secured = secured;
  n.bssid = bssid;
  return n;
}

TEST(WifiScan, ParsesEveryNetworkOfAScan) {
  std::vector<Net> nets;
  int err = 5;
  ASSERT_EQ(wifi_scan::parse_iw_scan(wifi_fixtures::kScanMixed, nets, err), 6);
  EXPECT_EQ(err, 0);
  ASSERT_EQ(nets.size(), 6u);
  EXPECT_EQ(nets[0].bssid, "00:11:22:33:44:01");
  EXPECT_EQ(nets[0].ssid, "Office");
  EXPECT_EQ(nets[0].signal, -70);
  EXPECT_EQ(nets[0].freq, 2412);
  EXPECT_FALSE(nets[0].secured);  // "Privacy" of the capability line is not "privacy"
  EXPECT_EQ(nets[1].bssid, "00:11:22:33:44:02");
  EXPECT_TRUE(nets[1].secured);
  EXPECT_EQ(nets[1].signal, -55);
  EXPECT_EQ(nets[2].ssid, "Cafe");
  EXPECT_EQ(nets[2].signal, -100);  // no signal line
  EXPECT_EQ(nets[3].ssid, "");
  EXPECT_TRUE(nets[5].secured);  // WPA:
  EXPECT_EQ(nets[5].freq, 5180);
}

TEST(WifiScan, ErrorLinesAndBadValues) {
  struct Case {
    const char* text;
    int result, err;
  } cases[] = {
      {wifi_fixtures::kScanDown, -1, -100},
      {"command failed: Device or resource busy (-16)\n", -1, -16},
      {"command failed: no number ()\n", -1, -1},
      {"command failed: garbage (x1)\n", -1, -1},
      {"", -1, 0},
      {"nl80211 not found.\n", -1, 0},
      // A bad signal or frequency keeps the previous value and the scan goes on.
      {"BSS aa:bb(on wlan0)\n\tsignal: strong\n\tfreq: x\n\tSSID: A\n", 1, 0},
      // Lines before the first "BSS " belong to no network.
      {"\tSSID: Lost\nBSS aa:bb\n\tSSID: B\n", 1, 0},
  };
  for (const Case& c : cases) {
    std::vector<Net> nets;
    int err = 7;
    EXPECT_EQ(wifi_scan::parse_iw_scan(c.text, nets, err), c.result) << c.text;
    EXPECT_EQ(err, c.err) << c.text;
  }
  std::vector<Net> nets;
  int err = 0;
  ASSERT_EQ(wifi_scan::parse_iw_scan("BSS aa:bb(on wlan0)\n\tsignal: strong\n\tSSID: A\r\n", nets, err), 1);
  EXPECT_EQ(nets[0].signal, -100);
  EXPECT_EQ(nets[0].ssid, "A");
  EXPECT_EQ(nets[0].bssid, "aa:bb");
  ASSERT_EQ(wifi_scan::parse_iw_scan("\tSSID: Lost\nBSS aa:bb\n\tSSID: B\n", nets, err), 1);
  EXPECT_EQ(nets[0].ssid, "B");
}

TEST(WifiScan, DedupeKeepsTheBestOfEachName) {
  // The mixed scan: one "Office" (the secured -55 dBm one), no hidden ones.
  std::vector<Net> nets;
  int err = 0;
  ASSERT_GT(wifi_scan::parse_iw_scan(wifi_fixtures::kScanMixed, nets, err), 0);
  wifi_scan::dedupe_by_ssid_keep_best(nets);
  ASSERT_EQ(nets.size(), 3u);
  EXPECT_EQ(nets[0].ssid, "Office");
  EXPECT_TRUE(nets[0].secured);
  EXPECT_EQ(nets[0].bssid, "00:11:22:33:44:02");
  EXPECT_EQ(wifi_scan::get_wifi_quality(nets[0].signal), 2);
  EXPECT_EQ(nets[1].ssid, "Cafe");
  EXPECT_EQ(wifi_scan::get_wifi_quality(nets[1].signal), 0);
  EXPECT_EQ(nets[2].ssid, "Lab");

  struct Case {
    std::vector<Net> in;
    std::string kept_bssid;
  } cases[] = {
      {{net("N", -60, true, "a"), net("N", -60, false, "b")}, "a"},  // equal: the secured one stays
      {{net("N", -60, false, "a"), net("N", -60, true, "b")}, "b"},  // equal: the secured one replaces
      {{net("N", -60, true, "a"), net("N", -59, false, "b")}, "b"},  // stronger wins
      {{net("N", -50, false, "a"), net("N", -60, true, "b")}, "a"},  // weaker loses, even secured
      {{net("N", -60, false, "a"), net("N", -60, false, "b")}, "a"},  // a tie keeps the first
  };
  for (Case& c : cases) {
    wifi_scan::dedupe_by_ssid_keep_best(c.in);
    ASSERT_EQ(c.in.size(), 1u);
    EXPECT_EQ(c.in[0].bssid, c.kept_bssid);
  }
  // First-seen order of the names stays.
  std::vector<Net> order = {net("B", -80, false), net("A", -40, false), net("B", -30, false)};
  wifi_scan::dedupe_by_ssid_keep_best(order);
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0].ssid, "B");
  EXPECT_EQ(order[0].signal, -30);
}

TEST(WifiScan, QualityScale) {
  const std::pair<int, int> cases[] = {{-20, 3}, {-50, 3}, {-51, 2}, {-60, 2}, {-61, 1},
                                       {-70, 1}, {-71, 0}, {-100, 0}};
  for (auto [dbm, q] : cases) EXPECT_EQ(wifi_scan::get_wifi_quality(dbm), q) << dbm;
}

TEST(WifiScan, LongNamesAreCutAtACharacterBoundary) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"short", "short"},
      {std::string(27, 'a'), std::string(27, 'a')},
      {std::string(32, 'b'), std::string(27, 'b')},
      // 26 ASCII bytes and a two-byte letter: the letter does not fit whole.
      {std::string(26, 'c') + "\xc3\xa9" + "x", std::string(26, 'c')},
      // 25 ASCII bytes and a two-byte letter: exactly 27 bytes.
      {std::string(25, 'd') + "\xc3\xa9" + "xyz", std::string(25, 'd') + "\xc3\xa9"},
      // 24 ASCII bytes and a four-byte character.
      {std::string(24, 'e') + "\xf0\x9f\x93\xb6", std::string(24, 'e')},
      // Stray continuation bytes (no UTF-8): cut where the field ends.
      {"ab" + std::string(30, '\x80'), "ab" + std::string(25, '\x80')},
  };
  for (const Case& c : cases) {
    char field[28];
    std::memset(field, 'Z', sizeof field);
    wifi_scan::copy_ssid_field(field, c.in);
    EXPECT_EQ(field[27], '\0');
    EXPECT_EQ(std::string(field), c.out);
  }
}

TEST(WifiTexts, ValueChecks) {
  EXPECT_TRUE(wifi_texts::ssid_ok("Office"));
  EXPECT_TRUE(wifi_texts::ssid_ok(std::string(32, 's')));
  EXPECT_TRUE(wifi_texts::ssid_ok("caf\xc3\xa9 net"));
  for (const std::string& bad : {std::string(), std::string(33, 's'), std::string("a\nwpa=0"),
                                std::string("a\"b"), std::string("a\rb"), std::string("a\x7f"),
                                std::string("a\0b", 3)})
    EXPECT_FALSE(wifi_texts::ssid_ok(bad)) << bad;
  EXPECT_TRUE(wifi_texts::passphrase_ok("secret12"));
  EXPECT_TRUE(wifi_texts::passphrase_ok(std::string(63, 'p')));
  EXPECT_TRUE(wifi_texts::passphrase_ok("with space \"q\" #!"));
  for (const std::string& bad : {std::string("short"), std::string(64, 'p'), std::string("secret12\n"),
                                std::string("s\xc3\xa9" "cret12"), std::string("secret\t12")})
    EXPECT_FALSE(wifi_texts::passphrase_ok(bad)) << bad;
  std::string out;
  EXPECT_TRUE(wifi_texts::ipv4_canonical("192.168.3.30", out));
  EXPECT_EQ(out, "192.168.3.30");
  for (const char* bad : {"", "192.168.3", "192.168.3.300", "1.2.3.4 ", "1.2.3.4;reboot", "a.b.c.d",
                          "1.2.3.4\n", "-1.2.3.4"})
    EXPECT_FALSE(wifi_texts::ipv4_canonical(bad, out)) << bad;
}

TEST(WifiTexts, GeneratedFiles) {
  EXPECT_EQ(wifi_texts::hostapd_conf("drova500", "secret123"),
            "interface=wlan0\ndriver=nl80211\nssid=drova500\nhw_mode=g\nchannel=6\nwmm_enabled=1\n"
            "macaddr_acl=0\nauth_algs=1\nignore_broadcast_ssid=0\nwpa=2\nwpa_passphrase=secret123\n"
            "wpa_key_mgmt=WPA-PSK\nwpa_pairwise=TKIP\nrsn_pairwise=CCMP\n");
  EXPECT_EQ(wifi_texts::open_network_conf("Cafe"), "network={\nssid=\"Cafe\"\nkey_mgmt=NONE\n}\n");
  const std::string dhcp =
      wifi_texts::dhcpd_conf("192.168.3.0", "255.255.255.0", "192.168.3.100", "192.168.3.200", "192.168.3.1");
  EXPECT_EQ(dhcp,
            "subnet 192.168.3.0 netmask 255.255.255.0 {\n"
            "    range 192.168.3.100 192.168.3.200;\n"
            "    option domain-name-servers 8.8.8.8, 8.8.4.4;\n"
            "    option routers 192.168.3.1;\n"
            "    option broadcast-address 192.168.3.255;\n"
            "    default-lease-time 600;\n"
            "    max-lease-time 7200;\n"
            "}\n");
  // The real DHCP server accepts the file.
  if (!unit_test::have_tool("dhcpd")) GTEST_SKIP() << "dhcpd (isc-dhcp-server) is not installed";
  unit_test::TempRoot root;
  root.write("/dhcpd_wlan.conf", dhcp);
  cmdr_opts o;
  o.flags = CMDR_QUIET;
  EXPECT_EQ(cmdr_run({"dhcpd", "-t", "-cf", root.at("/dhcpd_wlan.conf")}, o), 0);
  root.write("/broken.conf", dhcp.substr(0, dhcp.size() - 2));
  EXPECT_NE(cmdr_run({"dhcpd", "-t", "-cf", root.at("/broken.conf")}, o), 0);
}

}  // namespace
