// Power of the module (the expander on board 9 as a register file, the
// microcontroller on board 10 as the python3 emulator of the Merid tests),
// the low-power commands, and the firmware update with fake libqmi tools.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "../../merid_test_util.h"
#include "merid_links/merid_modem.h"
#include "cellular/modem_power.h"
#include "cellular_build.h"
#include "cellular_test_util.h"
#include "merid/merid_manager.h"
#include "merid/merid_stm.h"
#include "modem_at_peer.h"
#include "unit_test_support.h"
#include "unit_wait.h"

using namespace cellular;
using namespace cellular_test;
using pty_test::PyPeer;
using unit_test::wait_until;

namespace {

class Power : public ::testing::Test {
 protected:
  void TearDown() override { merid_set_clock(nullptr); }
  void board(int id) {
    const unsigned char b[4] = {0, 0, 0, static_cast<unsigned char>(id)};
    root.write("/proc/device-tree/drova_board_info/board-id", std::string(reinterpret_cast<const char*>(b), 4));
  }
  // The expander as a register file: input port, output, polarity, configuration.
  void chip(uint8_t input, uint8_t config) {
    root.write("/dev/i2c-3", std::string({static_cast<char>(input), 0, 0, static_cast<char>(config)}));
  }
  uint8_t reg(int n) const { return static_cast<uint8_t>(root.read("/dev/i2c-3").at(n)); }
  // Requests of the microcontroller emulator with the modem-supply id (0xDF), as "DF01".
  static std::vector<std::string> supply_requests(const PyPeer& p) {
    std::vector<std::string> out;
    for (const std::string& r : p.lines("req"))
      if (r.substr(4, 2) == "DF") out.push_back(r.substr(4, 2) + r.substr(8, 2));
    return out;
  }
  unit_test::TempRoot root;
};

TEST_F(Power, Board9SwitchesTheExpanderPins) {
  board(9);
  const struct {
    uint8_t input, config;
  } starts[] = {{0x00, 0xFF}, {0xFF, 0xFF}, {0x5A, 0x0F}, {0x21, 0x00}};
  for (const auto& s : starts) {
    chip(s.input, s.config);
    MeridModemImp m(nullptr);
    EXPECT_EQ(m.powerModem(1), 0);
    // Both pins became outputs; pin 5 high, the other outputs as read from
    // register 0 (each pin change reads the levels anew).
    EXPECT_EQ(reg(1), s.input | 0x20) << int(s.input);
    EXPECT_EQ(reg(3), s.config & ~0x21) << int(s.config);
    EXPECT_EQ(reg(0), s.input) << "the input port is only read";
    chip(s.input, s.config);
    EXPECT_EQ(m.powerModem(0), 0);
    EXPECT_EQ(reg(1), s.input & ~0x20);
    EXPECT_EQ(reg(3), s.config & ~0x20) << "only pin 5 is touched when switching off";
  }
  // No expander: logged, and powerModem still answers 0.
  std::filesystem::remove(root.at("/dev/i2c-3"));
  EXPECT_EQ(tca6408a_gpio(5, 1), -1);
  MeridModemImp m(nullptr);
  EXPECT_EQ(m.powerModem(1), 0);
}

TEST_F(Power, Board10AsksTheMicrocontroller) {
  board(10);
  PyPeer stm(root, "/dev/ttymxc2", merid_test::stm_body(merid_test::kEchoHandle));
  ASSERT_TRUE(stm.ready());
  MeridManager mgr;
  {
    MeridModemImp m(&mgr);
    EXPECT_EQ(m.powerModem(1), -1) << "no microcontroller link";
  }
  mgr.m_stm = new MeridSTM(&mgr);
  MeridModemImp m(&mgr);
  EXPECT_EQ(m.powerModem(1), 0);
  EXPECT_EQ(m.powerModem(0), 0);
  ASSERT_TRUE(wait_until([&] { return supply_requests(stm).size() == 2; }));
  const std::vector<std::string> expect = {"DF01", "DF00"};
  EXPECT_EQ(supply_requests(stm), expect);
  // A reset keeps the module off for 2 s.
  const size_t before = stm.lines("rx").size();
  EXPECT_EQ(m.modem_hw_reset(), 0);
  ASSERT_TRUE(wait_until([&] { return supply_requests(stm).size() == 4; }));
  std::vector<long> at;
  const auto rx = stm.lines("rx");
  for (size_t i = before; i < rx.size(); ++i) at.push_back(std::stol(rx[i].substr(0, rx[i].find(' '))));
  ASSERT_GE(at.size(), 2u);
  EXPECT_GE(at.back() - at.front(), 1900) << "off, 2 s, on";
  EXPECT_EQ(supply_requests(stm)[2], "DF00");
  EXPECT_EQ(supply_requests(stm)[3], "DF01");
  mgr.stop();
}

TEST_F(Power, OtherBoardsDoNothing) {
  for (int id : {0, 8, 11}) {
    board(id);
    chip(0x00, 0xFF);
    MeridModemImp m(nullptr);
    EXPECT_EQ(m.powerModem(1), 0);
    EXPECT_EQ(reg(1), 0);
    EXPECT_EQ(reg(3), 0xFF);
  }
}

TEST_F(Power, PowerOffSendsTheLowPowerCommandsInOrder) {
  PyPeer peer(root, "/dev/ttyUSB3", modem_test::modem_at_body(CELLULAR_AT_UNLOCK_PASSWORD));
  ASSERT_TRUE(peer.ready());
  MeridModemImp m(nullptr);
  EXPECT_EQ(m.powerOff(), 0) << "without a port the commands fail and are ignored";
  m.m_at_port = 3;
  ASSERT_EQ(m.openAT(), 0);
  EXPECT_EQ(m.powerOff(), 0);
  const std::vector<std::string> expect = {"AT!POWERMODE=1", "AT+CPSMS=0", "AT+CEDRXS=1,4,\"1001\""};
  EXPECT_EQ(modem_test::received_lines(peer), expect);
}

class Firmware : public Power {
 protected:
  void SetUp() override { ScaledClock::install(60); }
  FakeQmiTools tools{root};
};

TEST_F(Firmware, AFileIsFlashedThenRemoved) {
  EXPECT_EQ(check_and_update_rc7620_firmware(), 0) << "no file";
  EXPECT_TRUE(tools.cmds().empty());
  const std::string name = "/management/RC76xx_Release 9 'a\"b;$(x).spk";
  root.write(name, "image");
  EXPECT_EQ(check_and_update_rc7620_firmware(), 1);
  EXPECT_FALSE(root.exists(name));
  // offline, the update with the file as one argument, reset: in order.
  const std::string dev = root.at("/dev/cdc-wdm0");
  const std::string log = tools.qmicli_log();
  EXPECT_EQ(log, "[<-d><" + dev + "><--dms-set-operating-mode=offline>]\n[<-d><" + dev +
                     "><--dms-set-operating-mode=reset>]\n");
  EXPECT_EQ(tools.fwu_log(), "[<--update><--cdc-wdm><" + dev + "><" + root.at("/management") +
                                 "/RC76xx_Release 9 'a\"b;$(x).spk>]\n");
  const std::string cmds = tools.cmds();
  const size_t off = cmds.find("offline"), upd = cmds.find("qmi-firmware-update"), rst = cmds.find("=reset");
  ASSERT_NE(upd, std::string::npos);
  EXPECT_LT(off, upd);
  EXPECT_LT(upd, rst);
}

TEST_F(Firmware, AFailedFileStaysAndIsTriedOncePerStart) {
  tools.fw_rc(1);
  root.write("/management/RC76xx_Release_B.cwe", "b");
  root.write("/management/RC76xx_Release_A.cwe", "a");
  std::set<std::string> tried;
  EXPECT_EQ(check_and_update_rc7620_firmware(&tried), -1);
  EXPECT_TRUE(root.exists("/management/RC76xx_Release_A.cwe"));
  EXPECT_NE(tools.fwu_log().find("RC76xx_Release_A.cwe"), std::string::npos) << "the first in glob order";
  EXPECT_EQ(tools.fwu_log().find("RC76xx_Release_B.cwe"), std::string::npos);
  EXPECT_NE(tools.qmicli_log().find("=reset"), std::string::npos) << "the module is reset after a failure too";
  // The same start: the file counts as none.
  EXPECT_EQ(check_and_update_rc7620_firmware(&tried), 0);
  EXPECT_EQ(count_of(tools.fwu_log(), "\n"), 1u);
  // A tool that cannot start: the update fails. (PATH holds only the fakes
  // here, so an installed libqmi-utils qmicli never runs in its place.)
  std::filesystem::remove(root.at("/bin/qmicli"));
  const std::string path = std::getenv("PATH");
  setenv("PATH", root.at("/bin").c_str(), 1);
  EXPECT_FALSE(run_firmware_update("/management/RC76xx_Release_A.cwe"));
  setenv("PATH", path.c_str(), 1);
}

}  // namespace
