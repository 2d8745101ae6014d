// The dispatcher and the system, network, serial and time commands, run in
// process on a unit root with a board core that only records.
#include <gtest/gtest.h>

#include <cstring>

#include "cfg_records.h"
#include "cfg_side_records.h"
#include "control_test_util.h"

using namespace ctl_test;

namespace {

const bytes kGuard = {0x4C, 0x7D, 0x1B, 0x3C};

class Commands : public ::testing::Test {
 protected:
  Unit unit;
};

TEST(Frame, ChecksumCountsEveryByteButItself) {
  const bytes f = frame(2, {});
  EXPECT_EQ(hex(f), "A5 02 A7 00");
  EXPECT_TRUE(ctl_frame_ok(f.data(), f.size()));
  bytes trailing = f;
  trailing.push_back(0x10);  // bytes after the payload count in the sum
  EXPECT_FALSE(ctl_frame_ok(trailing.data(), trailing.size()));
  trailing[2] = static_cast<uint8_t>(trailing[2] + 0x10);
  EXPECT_TRUE(ctl_frame_ok(trailing.data(), trailing.size()));
  for (int d : {-1, 1}) {
    bytes off = f;
    off[2] = static_cast<uint8_t>(off[2] + d);
    EXPECT_FALSE(ctl_frame_ok(off.data(), off.size()));
  }
  bytes badsync = f;
  badsync[0] = 0xA4;
  badsync[2] = ctl_checksum(badsync.data(), badsync.size());
  EXPECT_FALSE(ctl_frame_ok(badsync.data(), badsync.size()));
}

TEST_F(Commands, IdsWithoutHandlerAnswerFailure) {
  EXPECT_EQ(hex(call(2, {})), "A5 FF 75 03 CC 02 00");
  for (uint8_t id : {0, 4, 29, 43, 248, 249, 255}) EXPECT_EQ(call(id, {}), fail(id)) << int(id);
  EXPECT_EQ(call(3, {0x06, 0x01, 1}), fail(3));  // no extended command yet
}

TEST_F(Commands, GuardedCommandsActOnlyWithTheGuard) {
  struct row {
    uint8_t id;
    int board_log::*count;
  };
  for (row r : {row{1, &board_log::power_off}, row{12, &board_log::factory}, row{15, &board_log::reboot}}) {
    recorded() = board_log{};
    EXPECT_EQ(call(r.id, {}), fail(r.id));
    EXPECT_EQ(call(r.id, {0x4C, 0x7D, 0x1B}), fail(r.id));  // three of the four bytes
    EXPECT_EQ(call(r.id, {0x4C, 0x7D, 0x1B, 0x3D}), fail(r.id));
    EXPECT_EQ(recorded().*r.count, 0);
    EXPECT_EQ(call(r.id, kGuard), ok(r.id));
    EXPECT_EQ(recorded().*r.count, 1);
  }
}

TEST_F(Commands, GuardIsASetting) {
  unit.root.write("/management/control_guard", "01020304\n");
  control_load_guard();
  EXPECT_EQ(call(15, kGuard), fail(15));
  EXPECT_EQ(call(15, {1, 2, 3, 4}), ok(15));
  unit.root.write("/management/control_guard", "4C7D1B3C");
  control_load_guard();
  EXPECT_EQ(call(15, kGuard), ok(15));
}

TEST_F(Commands, SetDateTimeRunsArgumentVectors) {
  EXPECT_EQ(call(9, {13, 5, 0, 2, 3, 24}), ok(9));
  EXPECT_EQ(unit.cmd_log(), "date -s 2024.03.02-13:05:00\nhwclock -w\n");
  for (const bytes& bad : {bytes{24, 0, 0, 1, 1, 24}, bytes{1, 60, 0, 1, 1, 24}, bytes{1, 0, 0, 0, 1, 24},
                           bytes{1, 0, 0, 1, 13, 24}, bytes{1, 0, 0, 1, 1, 100}})
    EXPECT_EQ(call(9, bad), fail(9));
  EXPECT_EQ(unit.cmd_log(), "date -s 2024.03.02-13:05:00\nhwclock -w\n");
}

TEST_F(Commands, DataReplies) {
  EXPECT_EQ(hex(call(10, {})), hex(frame(10, {9, 5, 7, 3, 2, 126})));
  EXPECT_EQ(call(11, {}), frame(11, {0x6A, 0xC9, 0x01, 0x00}));  // 117098
  EXPECT_EQ(call(94, {}), frame(94, {2}));
  bytes hw(63, 0);
  hw[0] = 1, hw[1] = 301 & 0xFF, hw[2] = 7;
  std::memcpy(&hw[3], "psu", 3);
  EXPECT_EQ(call(95, {1}), frame(95, hw));
  EXPECT_EQ(call(95, {2}), fail(95));
  EXPECT_EQ(call(96, {}), fail(96));
  EXPECT_EQ(recorded().reset_hw, 1);
  EXPECT_EQ(call(110, {}), frame(110, {'4', '1', 0}));
  recorded().temperature = -1;
  EXPECT_EQ(call(110, {}), fail(110));
  EXPECT_EQ(call(181, {0}), fail(181));
  bytes name(26, 0);
  std::memcpy(&name[1], "APP_NAME_PANORAMA", 17);
  EXPECT_EQ(call(204, {9}), frame(204, name));
  EXPECT_EQ(call(204, {11}), fail(204));
  bytes cls(31, 0);
  std::memcpy(&cls[1], "SYSTEMLOG_MH_DYNAMIC_ENCODING", 29);
  cls[0] = 6;
  EXPECT_EQ(call(238, {6}), frame(238, cls));
  EXPECT_EQ(call(238, {24}), fail(238));
}

TEST_F(Commands, SystemInfoLayout) {
  const bytes r = call(113, {});
  ASSERT_EQ(r.size(), 149u + 4);
  const uint8_t* p = r.data() + 4;
  EXPECT_STREQ(reinterpret_cast<const char*>(p), "B2");
  EXPECT_STREQ(reinterpret_cast<const char*>(p + 20), "imx8");
  EXPECT_EQ(p[30], 4);
  EXPECT_EQ(p[31] | (p[32] << 8), 1800);
  EXPECT_STREQ(reinterpret_cast<const char*>(p + 33), "Jun 25 2026");
  EXPECT_EQ(p[73] | (p[74] << 8) | (p[75] << 16), 117098);
  EXPECT_STREQ(reinterpret_cast<const char*>(p + 78), "192.168.1.10");
  EXPECT_STREQ(reinterpret_cast<const char*>(p + 98), "02:00:00:00:00:01");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 119), 30), std::string("unit-under-test-name-of-31-char").substr(0, 30));
}

TEST_F(Commands, SetGetPairsRoundTripAndReachTheFile) {
  // 19/20
  const bytes log = {0x0F, 0, 0, 0, 1, 10, 1, 2, 3, 0x34, 0x12};
  EXPECT_EQ(call(19, log), ok(19));
  EXPECT_EQ(call(20, {}), frame(20, log));
  EXPECT_EQ(unit.cfg_value("qbrx.log_params.dest_ip"), "10.1.2.3");
  EXPECT_EQ(unit.cfg_value("qbrx.log_params.dest_port"), "4660");
  // 23/24: code 9 stores 115200 and reads back as code 6
  EXPECT_EQ(call(23, {1, 1, 9, 0, 2, 8}), ok(23));
  EXPECT_EQ(call(24, {1}), frame(24, {1, 1, 6, 0, 2, 8, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(unit.cfg_value("qbrx.uart_1.speed"), "115200");
  EXPECT_EQ(call(23, {1, 1, 2, 0, 0, 8}), ok(23));
  EXPECT_EQ(call(24, {1}), frame(24, {1, 1, 2, 0, 0, 8, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(call(23, {10, 1, 2, 0, 0, 8}), fail(23));
  EXPECT_EQ(call(24, {10}), fail(24));
  // 141/142: offsets 13..255 are negative
  EXPECT_EQ(call(141, {1, 250}), ok(141));
  EXPECT_EQ(unit.cfg_value("qbrx.time_source.offset"), "-6");
  EXPECT_EQ(call(142, {}), frame(142, {1, 250}));
  EXPECT_EQ(call(141, {0, 12}), ok(141));
  EXPECT_EQ(unit.cfg_value("qbrx.time_source.offset"), "12");
  // 106/107
  const bytes ds = {2, 1, 192, 168, 5, 6, 0x90, 0x1F, 1, 3, 4, 1, 1};
  EXPECT_EQ(call(106, ds), ok(106));
  EXPECT_EQ(call(107, {2}), frame(107, ds));
  EXPECT_EQ(call(106, {4}), fail(106));
  // 168/169
  EXPECT_EQ(call(168, {9}), frame(168, {9}));
  EXPECT_EQ(call(169, {}), frame(169, {9}));
  EXPECT_EQ(recorded().apps, std::vector<int>{9});
  EXPECT_EQ(call(168, {12}), fail(168));
  EXPECT_EQ(call(169, {}), frame(169, {9}));
  EXPECT_NE(unit.cmd_log().find("sync\n"), std::string::npos);
  // 13/14 and 254
  EXPECT_EQ(call(14, {}), frame(14, {0}));
  EXPECT_EQ(call(13, {4}), fail(13));
}

TEST_F(Commands, UartBridgeForms) {
  // 16-byte form (data size 8), then the speed code 16 and data-size code 2 keep the old values.
  const bytes set = {3, 1, 6, 0, 5, 1, 2, 1, 0, 1, 0x10, 0x27, 10, 0, 0, 7};
  EXPECT_EQ(call(102, set), ok(102));
  EXPECT_EQ(recorded().bridges_on, std::vector<int>{3});
  auto* present = unit.cfg->at<uart_config>(SLOT_uart_config + 3);
  ASSERT_NE(present, nullptr);
  present->valid = 1;
  EXPECT_EQ(call(103, {3}), frame(103, {3, 1, 6, 0, 5, 1, 2, 1, 0, 1, 0x10, 0x27, 10, 0, 0, 7}));
  EXPECT_EQ(call(102, {3, 0, 16, 0, 5, 2, 2, 1, 0, 1, 0x10, 0x27, 10, 0, 0, 7}), ok(102));
  EXPECT_EQ(recorded().bridges_off, std::vector<int>{3});
  EXPECT_EQ(unit.cfg_value("qbrx.uart_to_eth.uart_3.baud_rate"), "115200");
  // 15-byte form: a data size other than 7 or 8 leaves the byte out
  unit.cfg->at<uart_to_eth>(SLOT_uart_to_eth + 3)->data_size = 6;
  EXPECT_EQ(call(103, {3}), frame(103, {3, 0, 6, 0, 5, 2, 1, 0, 1, 0x10, 0x27, 10, 0, 0, 7}));
  present->valid = 0;
  EXPECT_EQ(call(103, {3}), fail(103));
  EXPECT_EQ(call(101, {3}), fail(101));
  EXPECT_EQ(call(102, {10}), fail(102));
}

TEST_F(Commands, NetInterfaceRules) {
  // address 10.1.2.3 mask 255.255.0.0: subnet 10.1.0.0; interface 0 always enabled
  EXPECT_EQ(call(27, {0, 0, 0, 1, 10, 1, 2, 3, 255, 255, 0, 0, 10, 1, 0, 1, 0, 0, 0, 0, 10, 1, 0, 10, 10, 1, 0, 20}),
            ok(27));
  EXPECT_EQ(unit.cfg_value("qbrx.net_interface.net_0.subnet"), "10.1.0.0");
  EXPECT_EQ(unit.cfg_value("qbrx.net_interface.net_0.is_enabled"), "1");
  EXPECT_EQ(call(28, {0}), frame(28, {0, 0, 1, 1, 10, 1, 2, 3, 255, 255, 0, 0, 10, 1, 0, 1, 10, 1, 0, 0, 10, 1, 0, 10,
                                      10, 1, 0, 20}));
  // an invalid interface is refused, not applied to interface 0
  EXPECT_EQ(call(27, {2, 0, 1, 1, 10, 9, 9, 9, 255, 255, 0, 0}), fail(27));
  EXPECT_EQ(unit.cfg_value("qbrx.net_interface.net_0.ip"), "10.1.2.3");
  EXPECT_EQ(call(28, {5}), fail(28));
}

TEST_F(Commands, SupervisorCommandsLocalPart) {
  auto* net0 = unit.cfg->at<networking_interface>(SLOT_networking_interface + 0);
  auto* net1 = unit.cfg->at<networking_interface>(SLOT_networking_interface + 1);
  net0->mode = 1;
  net1->mode = 1;
  // short form (length 14): interface from payload 13, addresses from 1
  bytes s(14, 0);
  s[1] = 10, s[2] = 7, s[3] = 7, s[4] = 7, s[5] = 255, s[6] = 255, s[7] = 255, s[8] = 0, s[9] = 10, s[10] = 7,
  s[11] = 7, s[12] = 1, s[13] = 1;
  EXPECT_EQ(call(247, s), fail(247));
  EXPECT_EQ(net1->ip, "10.7.7.7");
  EXPECT_EQ(net1->gateway, "10.7.7.1");
  // long form (length 24): MAC 0-5, addresses from 6, interface 19
  bytes l(24, 0);
  const bytes mac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  std::copy(mac.begin(), mac.end(), l.begin());
  l[6] = 10, l[7] = 8, l[8] = 8, l[9] = 8, l[10] = 255, l[11] = 255, l[12] = 0, l[13] = 0, l[19] = 3;
  EXPECT_EQ(call(247, l), fail(247));
  auto* net3 = unit.cfg->at<networking_interface>(SLOT_networking_interface + 3);
  EXPECT_EQ(net3->mac, "02:11:22:33:44:55");
  EXPECT_EQ(net3->ip, "10.8.8.8");
  EXPECT_EQ(net3->mask, "255.255.0.0");
  // a non-static interface keeps its addresses
  net0->mode = 2;
  const std::string before = net0->ip;
  bytes m(19, 0);
  m[7] = 10, m[8] = 3, m[9] = 3, m[10] = 3;
  EXPECT_EQ(call(252, m), fail(252));
  EXPECT_EQ(net0->ip, before);
  EXPECT_EQ(call(246, {0, 0x02, 1, 2, 3, 4, 5}), fail(246));
  EXPECT_EQ(net0->mac, "02:01:02:03:04:05");
  EXPECT_EQ(call(250, {}), fail(250));
  EXPECT_EQ(recorded().reboot, 1);
  EXPECT_EQ(call(253, {}), frame(253, {0}));
}

TEST_F(Commands, CfgCrcIsAbsoluteSignedValue) {
  unit.cfg->file_crc = 0xFFFFFFFEu;
  EXPECT_EQ(call(254, {}), frame(254, {2, 0, 0, 0}));
  unit.cfg->file_crc = 0x80000000u;
  EXPECT_EQ(call(254, {}), frame(254, {0, 0, 0, 0x80}));
}

TEST_F(Commands, WebLoginThroughTheCommands) {
  unit.root.write("/management/.keep", "");
  unit.root.write("/etc/lighttpd/conf.d/.keep", "");
  const bytes admin = {'a', 'd', 'm', 'i', 'n', 0, '6', '8', '3', '9', 0};
  const bytes op = {'o', 'p', 0, 's', '3', 'c', 0};
  EXPECT_EQ(call(35, {}), frame(35, {0}));  // no include yet: off
  EXPECT_EQ(call(34, {1}), ok(34));
  EXPECT_EQ(call(35, {}), frame(35, {1}));
  EXPECT_EQ(call(44, admin), frame(44, {1}));
  EXPECT_EQ(call(36, op), frame(36, {1}));
  EXPECT_EQ(call(44, admin), frame(44, {0}));
  EXPECT_EQ(call(44, op), frame(44, {1}));
  EXPECT_EQ(call(36, {'a', ':', 'b', 0, 'x', 0}), frame(36, {0}));
  EXPECT_EQ(call(44, op), frame(44, {1}));
  EXPECT_EQ(call(34, {0}), ok(34));
  EXPECT_EQ(call(35, {}), frame(35, {0}));
  const std::string cmds = unit.root.read("/cmd.log");
  EXPECT_NE(cmds.find("killall lighttpd"), std::string::npos);
  EXPECT_EQ(cmds.find("6839"), std::string::npos);
  EXPECT_EQ(cmds.find("s3c"), std::string::npos);
}

TEST_F(Commands, NoBoardMeansFailure) {
  control_set_board_ops(nullptr);
  for (uint8_t id : {10, 11, 94, 110, 113}) EXPECT_EQ(call(id, {}), fail(id)) << int(id);
  EXPECT_EQ(call(15, kGuard), fail(15));
}

TEST(SmallOperations, HexAndDrovaFrame) {
  char t[16];
  const uint8_t b[3] = {0x0A, 0xFF, 0x10};
  EXPECT_STREQ(hex_to_str(b, 3, t), "0aff10");
  uint8_t out[64];
  int n = 0;
  const bytes f = frame(2, {});
  EXPECT_EQ(set_drova_api_cmd(f.data(), out, &n), 0);
  EXPECT_EQ(hex(bytes(out, out + n)), "A5 FF 75 03 CC 02 00");
  bytes bad = f;
  bad[2]++;
  EXPECT_EQ(cli_ctl(bad.data(), static_cast<int>(bad.size())), -1);
  EXPECT_EQ(cli_ctl(f.data(), static_cast<int>(f.size())), 0);
}

}  // namespace
