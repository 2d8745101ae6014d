// The state machine on a fast Merid clock (20 or 60 times real speed) with
// the module played by fixtures (USB vendor file, QMI network device), fake
// libqmi tools and the python3 AT emulator on "/dev/ttyUSB3": detection,
// driver reload, AT port, SIM check, module initialisation, enable and
// disable, and the turn watchdog.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "merid_links/merid_modem.h"
#include "cfg_records.h"
#include "cellular_build.h"
#include "cellular_test_util.h"
#include "merid/merid_imp.h"
#include "merid/merid_log.h"
#include "merid/merid_components.h"
#include "merid_edition/merid_edition.h"
#include "merid/merid_manager.h"
#include "merid_cfg/merid_cfg.h"
#include "modem_at_peer.h"
#include "module_emulator.h"
#include "qbxr_cfg.h"
#include "unit_test_support.h"
#include "unit_wait.h"

using namespace cellular;
using namespace cellular_test;
using modem_test::received_lines;
using pty_test::PyPeer;
using unit_test::wait_until;

namespace {

// One driver reload in the order the tests expect it: the three unloads first, then the three
// loads in reverse. A reload therefore adds six lines to the command log, and the tests compare
// line i with entry i % 6.
const char* const kModprobes[] = {"modprobe -r qcserial", "modprobe -r qmi_wwan.ko", "modprobe -r cdc-acm",
                                  "modprobe cdc-acm",     "modprobe qmi_wwan.ko",    "modprobe qcserial"};

// Each test gets its own file tree, fake tools, configuration and manager. A test first lays out
// the hardware it wants with the helpers below, then calls make_modem() and setEnable(1), and from
// there watches the state machine through its status fields, the logs and the tools' records.
class StateMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    ScaledClock::install(20);
    // Standard error is captured only around read_cfg(), so that what it prints stays out of the
    // test output.
    testing::internal::CaptureStderr();
    cfg = std::make_unique<qbxr_cfg>();
    cfg->read_cfg();
    testing::internal::GetCapturedStderr();
    ex_qbrx_cfg = cfg.get();
    app(8);
    mgr.m_log = new MeridLog();
    mgr.m_log->init();
    mgr.m_imp = new MeridImp(&mgr);
    // Board 9: the supply on the expander register file.
    const unsigned char b[4] = {0, 0, 0, 9};
    // The board id is four bytes with the most significant first, so 0, 0, 0, 9 reads as 9. It is
    // written with an explicit length because the text contains zero bytes.
    root.write("/proc/device-tree/drova_board_info/board-id", std::string(reinterpret_cast<const char*>(b), 4));
    root.write("/dev/i2c-3", std::string(4, '\0'));
  }
  void TearDown() override {
    // The modem goes first: it holds a pointer to mgr and its watchdog action increments a member
    // of this fixture. The global configuration pointer is cleared here too, before the cfg member
    // it points to is destroyed.
    modem.reset();
    mgr.stop();
    ex_qbrx_cfg = nullptr;
    merid_set_clock(nullptr);
  }
  void app(int id) { cfg->at<app_in_board>(SLOT_app_in_board)->app = id; }
  void module_on_usb() { root.write("/sys/bus/usb/devices/1-1/idVendor", "1199\n"); }
  // An empty directory is enough. Its presence decides whether the machine goes on to the module
  // or reloads the drivers.
  void qmi_device() { std::filesystem::create_directories(root.at("/sys/class/net/wwan0/qmi")); }
  void at_port() {
    peer = std::make_unique<PyPeer>(root, "/dev/ttyUSB3", modem_test::module_body(CELLULAR_AT_UNLOCK_PASSWORD));
    ASSERT_TRUE(peer->ready());
  }
  void make_modem() {
    modem = std::make_unique<MeridModemImp>(&mgr);
    // A watchdog hit only raises the counter, so a test can check both that it fired and how
    // often.
    modem->watchdog_action = [this] { ++fired; };
  }
  // The supply is bit 0x20 of the byte at offset 1 in the expander file. SetUp writes four zero
  // bytes, so the supply starts as off; at() throws if the file is shorter than two bytes.
  bool supply_on() const { return (static_cast<uint8_t>(root.read("/dev/i2c-3").at(1)) & 0x20) != 0; }
  std::string user_log() const {
    std::string all;
    // With the error code a missing log directory gives an empty range instead of an exception, so
    // before the first log line the result is an empty string. The order of the files is
    // unspecified, which is why the tests only search and count.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root.at("/management/log"), ec))
      all += slurp(e.path().string());
    return all;
  }
  // The modprobe lines of the command log, in order.
  std::vector<std::string> modprobes() const {
    std::vector<std::string> out;
    std::istringstream in(tools.cmds());
    std::string l;
    while (std::getline(in, l))
      if (l.rfind("modprobe", 0) == 0) out.push_back(l);
    return out;
  }
  size_t card_queries() const { return count_of(tools.qmicli_log(), "--uim-get-card-status"); }

  // The tree is declared before the tools and the peer that are built on it, so it is also
  // destroyed after them.
  unit_test::TempRoot root;
  FakeQmiTools tools{root};
  std::unique_ptr<qbxr_cfg> cfg;
  MeridManager mgr;
  std::unique_ptr<PyPeer> peer;
  std::unique_ptr<MeridModemImp> modem;
  // Atomic because the test polls it while the machine runs in the background.
  std::atomic<int> fired{0};
};

TEST_F(StateMachine, NoModuleIsReportedAfter30sAndFoundWhenItAppears) {
  make_modem();
  // Taken before the start, so the difference below covers the whole detection wait. It is in
  // scaled milliseconds: 29000 of them take about 1.45 s of real time at factor 20.
  const uint32_t t0 = ScaledClock::mono_ms();
  modem->setEnable(1);
  // Read without waiting: setEnable(1) has set the status and switched the supply on by the time
  // it returns.
  EXPECT_EQ(modem->m_status.load(), MODEM_STATUS_STARTING);
  EXPECT_TRUE(supply_on());
  ASSERT_TRUE(wait_until([&] { return modem->m_status.load() == MODEM_STATUS_NOT_DETECTED; }, 30000));
  EXPECT_GE(ScaledClock::mono_ms() - t0, 29000u);
  EXPECT_EQ(modem->m_state.load(), WIRELESS_STATE_DETECT_MODEM);
  // The QMI device must exist before the module shows up on USB. In the other order the machine
  // could see a module without it and run modprobe, which the check below forbids.
  qmi_device();
  module_on_usb();
  ASSERT_TRUE(wait_until([&] { return modem->m_status.load() == MODEM_STATUS_STARTING; }, 30000));
  EXPECT_TRUE(modprobes().empty()) << "the QMI device exists: no reload";
  EXPECT_EQ(fired.load(), 0);
}

TEST_F(StateMachine, FromDetectionToModuleInitialisation) {
  // The module's initialisation is one turn of many AT exchanges in real
  // time: at 10 times real speed it stays far inside the turn watchdog.
  ScaledClock::install(10);
  // The QMI device is left out on purpose, so that the machine stays in the driver reload until
  // the test creates it.
  module_on_usb();
  at_port();
  tools.card_status(card_report("present", "ready", "disabled"));
  make_modem();
  modem->setEnable(1);
  // Without the QMI device the drivers are reloaded (and reloaded again each turn).
  ASSERT_TRUE(wait_until([&] { return modprobes().size() >= 12; }, 30000));
  const auto lines = modprobes();
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(lines[i], kModprobes[i % 6]) << i;
  EXPECT_EQ(modem->m_state.load(), WIRELESS_STATE_LOAD_DRIVERS);
  EXPECT_EQ(card_queries(), 0u);
  qmi_device();
  // State 2 opens both handles; state 3 finds the SIM; state 4 initialises the
  // module: stored SMS deleted, indications off, unlock, GPS, the band list.
  ASSERT_TRUE(wait_until([&] { return received_lines(*peer).size() >= 10; }, 30000));
  EXPECT_EQ(unit_test::open_count(peer->tty()), 2);
  // A lower bound, because the machine keeps running and may already be past the SIM check when
  // the state is read.
  EXPECT_GE(modem->m_state.load(), WIRELESS_STATE_DETECT_SIM);
  const auto at = received_lines(*peer);
  const std::string unlock = std::string("AT!ENTERCND=\"") + CELLULAR_AT_UNLOCK_PASSWORD + "\"";
  // The expected order for app 8. The delete command comes twice, once for each SMS store selected
  // before it, and the unlock comes twice, before the GPS commands and before the band query.
  const std::vector<std::string> kolvet = {
      "AT+CPMS=\"SM\",\"SM\",\"SM\"", "AT+CMGD=1,4", "AT+CPMS=\"ME\",\"ME\",\"ME\"", "AT+CMGD=1,4",
      "AT+CNMI=0,0,0,0,0", unlock, "AT!CUSTOM=\"GPSENABLE\",1", "AT!GPSAUTOSTART=1", unlock, "AT!BAND=?"};
  // Only the first ten lines are compared, since further commands may already have arrived.
  EXPECT_EQ(std::vector<std::string>(at.begin(), at.begin() + 10), kolvet);
  EXPECT_EQ(peer->lines("unlock").front(), "ok");
  // The data connection is tried from state 4 (qmi-network is only recorded
  // here, so it never comes up; 30 s later the module is reset).
  ASSERT_TRUE(wait_until([&] { return count_of(tools.cmds(), "qmi-network") >= 1; }, 30000));
  EXPECT_EQ(modem->m_state.load(), WIRELESS_STATE_INIT_NETWORK);
  EXPECT_EQ(modem->m_status.load(), MODEM_STATUS_STARTING);
  EXPECT_EQ(fired.load(), 0);
}

TEST_F(StateMachine, ThePyrrinEditionSwitchesTheModuleGpsOff) {
  // Replaces the app id 8 from SetUp before the modem is created.
  app(6);
  module_on_usb();
  qmi_device();
  at_port();
  tools.card_status(card_report("present", "ready", "enabled-verified"));
  make_modem();
  modem->setEnable(1);
  ASSERT_TRUE(wait_until([&] { return received_lines(*peer).size() >= 9; }, 30000));
  // Index 6 follows the five SMS and indication commands (0 to 4) and the first unlock (5).
  EXPECT_EQ(received_lines(*peer)[6], "AT!CUSTOM=\"GPSENABLE\",0");
  // Index 7 is the second unlock. With an autostart command, as for app 8, the band query would be
  // at index 9.
  EXPECT_EQ(received_lines(*peer)[8], "AT!BAND=?") << "one GPS command only";
}

TEST_F(StateMachine, WithoutASimTheModuleIsPowerCycledFourTimesThenLeftAlone) {
  module_on_usb();
  qmi_device();
  at_port();
  tools.card_status(card_report("absent", "", ""));
  make_modem();
  modem->setEnable(1);
  ASSERT_TRUE(wait_until([&] { return modem->m_status.load() == MODEM_STATUS_NO_SIM; }, 60000));
  EXPECT_EQ(count_of(user_log(), "critical error - reset modem"), 4u);
  EXPECT_EQ(count_of(user_log(), "SIM card not Detect"), 1u);
  // The count is taken once the final status is reached; the pause below must leave it unchanged.
  const size_t queries = card_queries();
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // 12 s of unit time: nothing more happens
  EXPECT_EQ(card_queries(), queries);
  EXPECT_EQ(count_of(user_log(), "critical error - reset modem"), 4u);
  EXPECT_EQ(modem->m_state.load(), WIRELESS_STATE_DETECT_SIM);
  EXPECT_EQ(fired.load(), 0);
}

TEST_F(StateMachine, SimReportsThatAreNotReadyKeepTheMachineInTheSimCheck) {
  module_on_usb();
  qmi_device();
  at_port();
  for (const std::string& report : {card_report("present", "ready", "enabled-not-verified"), std::string()}) {
    tools.card_status(report);
    make_modem();
    modem->setEnable(1);
    ASSERT_TRUE(wait_until([&] { return count_of(user_log(), "critical error - reset modem") >= 1; }, 30000));
    // Destroying the modem stops its machine, so the next one starts with the port and the tools
    // to itself.
    modem.reset();
  }
  // The tool missing: its output counts as empty.
  std::filesystem::remove(root.at("/fake/card_status"));
  // The log still holds the resets of the earlier runs, so this run has to raise the count above
  // this value.
  const size_t resets = count_of(user_log(), "critical error - reset modem");
  make_modem();
  modem->setEnable(1);
  ASSERT_TRUE(wait_until([&] { return count_of(user_log(), "critical error - reset modem") > resets; }, 30000));
  modem.reset();
  // AT+CNMI belongs to the module initialisation, so its absence shows that no run got past the
  // SIM check.
  for (const std::string& l : received_lines(*peer)) EXPECT_EQ(l.find("AT+CNMI"), std::string::npos) << "never initialised";
  EXPECT_GE(card_queries(), 3u);
  EXPECT_EQ(fired.load(), 0);
}

TEST_F(StateMachine, AFailedFirmwareFileIsTriedOncePerStart) {
  module_on_usb();
  at_port();
  tools.fw_rc(1);
  root.write("/management/RC76xx_Release_9.cwe", "image");
  make_modem();
  modem->setEnable(1);
  // Flash, fail, reset, reload: the same file is not flashed again in this start.
  ASSERT_TRUE(wait_until([&] { return modprobes().size() >= 6 + 3 + 6 + 6; }, 30000));
  // The updater log gets one line per run, so a single newline means one flash although the
  // drivers were reloaded several times since.
  EXPECT_EQ(count_of(tools.fwu_log(), "\n"), 1u);
  // A failed image stays on disk, which is what lets the next start try it again. After a
  // successful update the file is removed.
  EXPECT_TRUE(root.exists("/management/RC76xx_Release_9.cwe"));
  EXPECT_NE(user_log().find("update cellular firmware finished"), std::string::npos);
  EXPECT_EQ(count_of(user_log(), "critical error - reset modem"), 1u);
  qmi_device();
  ASSERT_TRUE(wait_until([&] { return modem->m_state.load() >= WIRELESS_STATE_INIT_AT_COMMUNICATION; }, 30000));
  // The next start tries the file again.
  modem->setEnable(0);
  ASSERT_TRUE(wait_until([&] { return modem->m_status.load() == MODEM_STATUS_STOPPED; }, 30000));
  // Removed only after the stop, so the new start meets the same condition as the first one: a
  // module on USB without a QMI device.
  std::filesystem::remove_all(root.at("/sys/class/net/wwan0"));
  modem->setEnable(1);
  ASSERT_TRUE(wait_until([&] { return count_of(tools.fwu_log(), "\n") == 2; }, 30000));
  EXPECT_EQ(fired.load(), 0);
}

TEST_F(StateMachine, DisableReturnsAtOnceAndTheNextEnableWaitsForTheStop) {
  module_on_usb();
  qmi_device();
  at_port();
  tools.card_status(card_report("absent", "", ""));
  tools.hang("--uim-get-card-status", 0.5);  // a long turn (10 s of unit time)
  make_modem();
  modem->setEnable(1);
  // Waits for the first card query, so that the disable below arrives while the turn is held up in
  // the slow tool.
  ASSERT_TRUE(wait_until([&] { return card_queries() >= 1; }, 30000));
  // Real time, not the scaled clock: the 300 ms limit is compared with a tool delay of 0.5 real
  // seconds.
  const auto t0 = std::chrono::steady_clock::now();
  modem->setEnable(0);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(modem->m_status.load(), MODEM_STATUS_DISCONNECTING);
  EXPECT_LT(took, std::chrono::milliseconds(300)) << "the caller does not wait for the turn";
  ASSERT_TRUE(wait_until([&] { return modem->m_status.load() == MODEM_STATUS_STOPPED; }, 30000));
  EXPECT_FALSE(supply_on());
  EXPECT_EQ(unit_test::open_count(peer->tty()), 0) << "the AT port is closed";
  // Three unloads and no load: the QMI device was there from the start, so no reload took place.
  EXPECT_EQ(modprobes().size(), 3u) << "the drivers are unloaded at the end";
  // Off and at once on again: the start joins the stop (with its power-off) first.
  modem->setEnable(1);
  // The query log is cumulative, so this total includes the queries of the first run.
  ASSERT_TRUE(wait_until([&] { return card_queries() >= 3; }, 30000));
  modem->setEnable(0);
  modem->setEnable(1);
  EXPECT_EQ(modem->m_is_running.load(), 1);
  // Checked right after the return. If the power-off of the old run came after the new start, it
  // would cut the supply of the running machine.
  EXPECT_TRUE(supply_on());
  ASSERT_TRUE(wait_until([&] { return modem->m_status.load() == MODEM_STATUS_STARTING; }, 30000));
  tools.no_hang();
  EXPECT_EQ(fired.load(), 0);
}

TEST_F(StateMachine, WithEnableOffStartStartsNothing) {
  mgr.m_cfg = nullptr;
  make_modem();
  // Calls start() directly, without setEnable(1) before it.
  modem->start();
  EXPECT_EQ(modem->m_is_running.load(), 0);
  EXPECT_EQ(modem->m_status.load(), MODEM_STATUS_STOPPED);
  EXPECT_FALSE(supply_on());
  // Disabling a modem that is not running leaves it stopped; it does not pass to the disconnecting
  // status.
  modem->setEnable(0);
  EXPECT_EQ(modem->m_status.load(), MODEM_STATUS_STOPPED);
}

int kolvet_id() { return 8; }

TEST_F(StateMachine, TheManagerEnablesTheModemOfTheComponentList) {
  // The provider is global, so it is set back at the end of the test to keep it from reaching
  // later ones.
  merid_cfg_set_app_id_provider(kolvet_id);
  root.write("/management/kolvat1.cfg",
             R"({"cellular": {"enable": 1, "select_cel_net": 3, "is_disable_eth": 0, "is_select_bands": 1}})");
  mgr.m_cfg = new MeridCFG();
  mgr.m_cfg->load();
  MeridModem* made = merid_default_components().modem(&mgr);
  // The component list returns the base type; the checks below need the fields of the
  // implementation.
  auto* m = dynamic_cast<MeridModemImp*>(made);
  ASSERT_NE(m, nullptr);
  mgr.m_modem = m;
  m->watchdog_action = [this] { ++fired; };
  mgr.setNetwork();  // "enable" 1: the modem starts and reads the group
  EXPECT_EQ(m->m_is_running.load(), 1);
  EXPECT_EQ(m->m_type.load(), 3);
  EXPECT_EQ(m->m_is_disable_eth.load(), 0);
  EXPECT_EQ(m->m_is_select_bands.load(), 1);
  EXPECT_TRUE(supply_on());
  EXPECT_NE(user_log().find("Starting cellular modem"), std::string::npos);
  // Detached before the delete, so that mgr.stop() in TearDown does not find a dangling pointer.
  mgr.m_modem = nullptr;
  delete m;  // stops the machine and switches the supply off
  EXPECT_FALSE(supply_on());
  merid_cfg_set_app_id_provider(nullptr);
  EXPECT_EQ(fired.load(), 0);
}

class Watchdog : public StateMachine {
 protected:
  void SetUp() override {
    StateMachine::SetUp();
    // Replaces the factor 20 of the base fixture before any modem exists. The 60 s limit of the
    // watchdog then passes in one real second.
    ScaledClock::install(60);
  }
};

TEST_F(Watchdog, AHungTurnRebootsOnce) {
  module_on_usb();
  qmi_device();
  at_port();
  tools.card_status(card_report("present", "ready", "disabled"));
  tools.hang("--uim-get-card-status", 3);  // 180 s of unit time
  make_modem();
  modem->setEnable(1);
  ASSERT_TRUE(wait_until([&] { return fired.load() == 1; }, 30000));
  // The turn ends, the machine goes on, and the watchdog fired only once.
  ASSERT_TRUE(wait_until([&] { return received_lines(*peer).size() >= 1; }, 30000));
  // Checked again after the turn has ended: 180 s is three times the limit, yet one hung turn
  // counts once.
  EXPECT_EQ(fired.load(), 1);
  EXPECT_NE(user_log().find("QMI or Cellular dade lock reboot exceeded (60) secs"), std::string::npos);
  tools.no_hang();
}

TEST_F(Watchdog, NotDuringTheFirmwareCheck) {
  module_on_usb();
  at_port();
  root.write("/management/RC76xx_Release_1.cwe", "image");
  // As long as the hang in the test above, 180 s of unit time against a limit of 60 s, but here it
  // falls into the firmware update, where the watchdog must stay quiet.
  tools.hang("--dms-set-operating-mode=offline", 3);
  make_modem();
  modem->setEnable(1);
  ASSERT_TRUE(wait_until([&] { return count_of(tools.fwu_log(), "\n") == 1; }, 30000));
  // The image disappears once the update has succeeded, so this also waits for the slow step to
  // end before the counter is checked.
  ASSERT_TRUE(wait_until([&] { return !root.exists("/management/RC76xx_Release_1.cwe"); }, 30000));
  EXPECT_EQ(fired.load(), 0);
  tools.no_hang();
}

}  // namespace
