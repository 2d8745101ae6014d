// The parsers of the module's answers and the libqmi tools' reports, and the
// APN and bands-file formats.
#include <gtest/gtest.h>

#include "cellular/modem_parse.h"
#include "cellular_fixtures.h"

using namespace cellular;
using namespace cellular_test;

TEST(CellularParse, OnlyPlainApnsAreAccepted) {
  for (const char* ok : {"internet", "a", "web.operator-1.com", "A1.B2"}) EXPECT_TRUE(apn_is_valid(ok)) << ok;
  for (const std::string bad : {"", "a$(id)", "a;b", "a'b", "a b", "a\nb", "a`b`", "a_b", "ü", "a\"b"})
    EXPECT_FALSE(apn_is_valid(bad)) << bad;
  EXPECT_TRUE(apn_is_valid(std::string(100, 'x')));
  EXPECT_FALSE(apn_is_valid(std::string(101, 'x')));
  EXPECT_EQ(qmi_network_profile("internet"), "APN=internet\nIP_TYPE=4\n");
}

TEST(CellularParse, CurrentSettingsNeedAddressAndGateway) {
  std::string a, g;
  ASSERT_TRUE(parse_wds_settings(wds_settings("10.64.1.2", "10.64.1.1"), a, g));
  EXPECT_EQ(a, "10.64.1.2");
  EXPECT_EQ(g, "10.64.1.1");
  a = g = "kept";
  EXPECT_FALSE(parse_wds_settings(wds_settings("10.64.1.2", ""), a, g));
  EXPECT_FALSE(parse_wds_settings("IPv4 address: 10.64.1.2;id\n", a, g));
  EXPECT_EQ(a, "kept");
  // Only digits and dots ever reach ifconfig.
  ASSERT_TRUE(parse_wds_settings("IPv4 address: 1.2.3.4$(x)\nIPv4 gateway address: 1.2.3.5\n", a, g));
  EXPECT_EQ(a, "1.2.3.4");
}

TEST(CellularParse, StatusAnswers) {
  struct {
    const char* answer;
    int detached;
  } cases[] = {
      {"System mode:   LTE   PS state:    Attached\r\nOK", 0},
      {"System mode:   NO SERVICE  PS state: Attached\r\nOK", 1},
      {"System mode:   LTE   PS state:    Detached\r\nOK", 1},
      {"System mode:   NO SRV   PS state:    Attached\r\nOK", 1},
      {"PS state:    Attached\r\nOK", 1},
      {"", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(isNetworkDisconnected(c.answer), c.detached) << c.answer;

  std::string type = "old", op = "old";
  EXPECT_EQ(extractCellNetworkType("AT+COPS?\r\n+COPS: 0,0,\"Partner IL\",7\r\n\r\nOK\r\n", type, op), 0);
  EXPECT_EQ(type, "E-UTRAN (4G LTE)");
  EXPECT_EQ(op, "Partner IL");
  EXPECT_EQ(extractCellNetworkType("+COPS: 0\r\n\r\nOK\r\n", type, op), -1) << "selection mode only";
  EXPECT_EQ(op, "Partner IL");
  EXPECT_EQ(extractCellNetworkType("+COPS: 0,0,\"X\",99999999999\r\nOK\r\n", type, op), -1);
  const char* texts[] = {"GSM (2G)", "GSM Compact (2G)", "UTRAN (3G)", "GSM with EGPRS (2G with EDGE)",
                         "UTRAN with HSDPA (3G with HSDPA)", "UTRAN with HSUPA (3G with HSUPA)",
                         "UTRAN with HSDPA & HSUPA (3G with HSPA)", "E-UTRAN (4G LTE)"};
  for (int i = 0; i < 8; ++i) EXPECT_STREQ(access_technology_text(i), texts[i]);
  EXPECT_STREQ(access_technology_text(8), "Unknown");
  EXPECT_STREQ(access_technology_text(-1), "Unknown");

  EXPECT_EQ(extractIMEI("AT+CGSN\r\n12345678901234\r\n356789012345678\r\nOK"), "356789012345678");
  EXPECT_EQ(extractIMSI("4250101234567890123\r\nOK"), "425010123456789");
  EXPECT_EQ(extractIMEI("ERROR"), "N/A");
}

TEST(CellularParse, NetworkScan) {
  std::vector<Network> list;
  ASSERT_EQ(initNetworkList(kNetworkScan, list), 3);
  ASSERT_EQ(list.size(), 3u);
  struct {
    int id;
    const char* name;
    int serving, preferred, generation;
  } want[] = {{0, "Partner 4G", 1, 1, 4}, {1, "Cellcom 3G", 0, 0, 3}, {2, "Pelephone 2G", 0, 1, 2}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(list[i].id, want[i].id);
    EXPECT_STREQ(list[i].name, want[i].name);
    EXPECT_EQ(list[i].current_serving, want[i].serving) << i;
    EXPECT_EQ(list[i].preferred, want[i].preferred) << i;
    EXPECT_EQ(list[i].generation, want[i].generation) << i;
  }
  EXPECT_EQ(initNetworkList("error: couldn't scan\nNetwork [0]:\n\tDescription: 'x'\n", list), -1);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(initNetworkList("[/dev/cdc-wdm0] Successfully scanned networks\n", list), 0);
  // A name is cut to 49 characters, the generation text too.
  const std::string long_name(60, 'n');
  ASSERT_EQ(initNetworkList("Successfully\nNetwork [0]:\nDescription: '" + long_name + "'\nRAT: 'lte'\n", list), 1);
  EXPECT_EQ(std::string(list[0].name), std::string(49, 'n'));
  // A RAT line for a network without a description is ignored.
  ASSERT_EQ(initNetworkList("Successfully\nNetwork [4]:\nRAT: 'lte'\n", list), 5);
  EXPECT_TRUE(list.empty());
}

TEST(CellularParse, TechnologyAndRadio) {
  struct {
    std::string info;
    int type, want;
  } cases[] = {
      {system_info("WCDMA:available"), 3, -1},         {system_info("WCDMA:available LTE:none"), 3, 0},
      {system_info("LTE:available"), 3, 1},            {system_info("LTE:limited-regional"), 3, 1},
      {system_info("WCDMA:available"), 2, 1},          {system_info("GSM:none"), 1, 0},
      {"GSM service:\n\tno colon here\n", 1, -1},      {system_info("LTE:available"), 7, -1},
      {system_info("LTE:available"), 0, -1},
  };
  for (const auto& c : cases) EXPECT_EQ(network_type_available(c.info, c.type), c.want) << c.type << c.info;

  EXPECT_EQ(parseCFUN("AT+CFUN?\r\n+CFUN: 1\r\n\r\nOK\r\n"), 1);
  EXPECT_EQ(parseCFUN("AT+CFUN?\r\n  +CFUN: 0  \r\nOK\r\n"), 0);
  EXPECT_EQ(parseCFUN("+CFUN:\r\n+CFUN: 4\r\nOK"), 4) << "a line without a value is passed over";
  EXPECT_EQ(parseCFUN("OK\r\n"), -1);
  EXPECT_EQ(parseCFUN("+CFUN: x\r\n"), 0) << "unreadable: 0";
}

TEST(CellularParse, BandTableAndMasks) {
  const std::string z(16, '0');
  const std::string table = "AT!BAND=?\r\n\r\nBands   " + z + " " + z + " " + z + "\r\n" +
                            std::string(8, ' ') + "0000000000400000 - WCDMA 2100\r\n" + std::string(25, ' ') +
                            "0000000000000004 - LTE B3\r\n" + std::string(42, ' ') + "0000000000000001 - TDS B34\r\n" +
                            "x       0000000000000080 - not a band\r\n\r\nOK\r\n";
  const auto bands = parse_band_table(table);
  ASSERT_EQ(bands.size(), 3u);
  EXPECT_EQ(bands[0].index, 0);
  EXPECT_EQ(bands[0].column, 0);
  EXPECT_EQ(bands[0].mask, 0x400000u);
  EXPECT_STREQ(bands[0].name, "WCDMA 2100");
  EXPECT_EQ(bands[1].column, 1);
  EXPECT_EQ(bands[1].mask, 4u);
  EXPECT_STREQ(bands[1].name, "LTE B3");
  EXPECT_EQ(bands[2].column, 2);
  EXPECT_EQ(bands[2].index, 2);
  int c[3];
  EXPECT_EQ(findBandsIndexes(std::string(32, '1') + " " + z + " ", c), 0) << "32 digits are two runs";
  EXPECT_EQ(c[1], 16);
  EXPECT_EQ(findBandsIndexes(z + " " + z + " " + z, c), -1) << "the 16th digit is the last character";
  EXPECT_EQ(findBandsIndexes(z + " " + z, c), -1);
  EXPECT_TRUE(parse_band_table("OK\r\n").empty());

  uint64_t gw = 1, lte = 1;
  ASSERT_EQ(parse_band_masks("AT!BAND?\r\nIndex, Name\r\n10, MyBands  0000000000400000 00000100030818DF 0000000000000000\r\nOK",
                             gw, lte),
            0);
  EXPECT_EQ(gw, 0x400000u);
  EXPECT_EQ(lte, 0x00000100030818DFu);
  EXPECT_EQ(parse_band_masks("ERROR", gw, lte), -1);
  EXPECT_EQ(band_profile_command(0x400000, 0x80004), "AT!BAND=10,\"MyBands\",0000000000400000,0000000000080004\n");
}

TEST(CellularParse, BandsFileLengthMustMatchItsCount) {
  const std::vector<int> list = {2, 5, -1};
  const std::string bytes = encode_bands_file(list);
  ASSERT_EQ(bytes.size(), 8u + 12u);
  EXPECT_EQ(bytes.substr(0, 8), std::string("\x03\0\0\0\0\0\0\0", 8));
  std::vector<int> back = {9};
  ASSERT_TRUE(decode_bands_file(bytes, back));
  EXPECT_EQ(back, list);
  ASSERT_TRUE(decode_bands_file(std::string(8, '\0'), back));
  EXPECT_TRUE(back.empty());
  back = {9};
  for (const std::string& bad : {std::string(), std::string(7, '\0'), bytes.substr(0, 19), bytes + "x",
                                 std::string("\xff\xff\xff\xff\xff\xff\xff\xff", 8) + "abcd",
                                 std::string("\x00\x00\x00\x00\x00\x00\x00\x40", 8)}) {
    EXPECT_FALSE(decode_bands_file(bad, back)) << bad.size();
    EXPECT_EQ(back, std::vector<int>{9});
  }
}

TEST(CellularParse, SmsStoresAndClock) {
  struct {
    const char* answer;
    bool has;
  } cases[] = {
      {"+CPMS: \"ME\",0,50,\"ME\",0,50,\"ME\",0,50\r\nOK", false},
      {"+CPMS: \"SM\",2,30,\"ME\",0,50,\"ME\",0,50\r\nOK", true},
      {"+CPMS: \"ME\",0,50,\"ME\",0,50,\"MT\",1,80\r\nOK", true},
      {"+CPMS: \"ME\",0,50\r\nOK", false},
      {"+CPMS: \"ME\",99999999999,50,\"ME\",0,50,\"ME\",0,50", false},
      {"ERROR", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hasMessagesInStorage(c.answer), c.has) << c.answer;

  int h = 0, mi = 0, s = 0, d = 0, mo = 0, y = 0;
  ASSERT_EQ(parse_cclk("AT+CCLK?\r\n+CCLK: \"24/05/13,10:20:30+08\"\r\n\r\nOK\r\n", h, mi, s, d, mo, y), 0);
  EXPECT_EQ(std::vector<int>({h, mi, s, d, mo, y}), std::vector<int>({10, 20, 30, 13, 5, 2024}));
  EXPECT_EQ(parse_cclk("+CCLK: \"24/05/13,10:20\"", h, mi, s, d, mo, y), -1);
  EXPECT_EQ(parse_cclk("+CCLK: 24/05/13,10:20:30", h, mi, s, d, mo, y), -1);
  EXPECT_EQ(parse_cclk("+CCLK: \"2147483647/1/1,1:1:1\"", h, mi, s, d, mo, y), -1);
}
