// Power services of the Merid manager: the sleep sequence (with the python3
// microcontroller emulator and without a link), the periodic reset on a clock
// the test drives, and the battery gauge from a register file.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "merid/merid_imp.h"
#include "merid/merid_log.h"
#include "merid/merid_manager.h"
#include "merid/merid_stm.h"
#include "merid_cfg/merid_cfg.h"
#include "merid_cfg/merid_cfg_groups.h"
#include "merid_doubles.h"
#include "merid_test_util.h"
#include "syslog_collector.h"
#include "unit_test_support.h"

using namespace merid_test;
using pty_test::PyPeer;
using unit_test::wait_until;

namespace {

// Runs the manager's power tasks with their dangerous ends replaced: a reboot only counts, outside
// commands are only logged, and time and the gauge's registers come from the test. Tests build a
// manager on the stack, start a task on it, wait for its trace in the journal, logs or counters,
// and call stop() to end its threads. The reboot counters and the clock are global, so the Power
// fixture resets them around each test.
std::atomic<int> g_reboots{0};
std::atomic<uint32_t> g_reboot_at{0};
// Takes the place of the real reboot. fetch_add returns the old count, so only the first call
// records the simulated time.
void count_reboot() {
  if (g_reboots.fetch_add(1) == 0) g_reboot_at = FastClock::mono.load();
}

class Power : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before a test creates its manager, so that commands such as sync go to the log file and
    // are not run.
    setenv("UNIT_CMD_LOG", root.at("/cmd.log").c_str(), 1);
    setenv("UNIT_CMD_DRY", "1", 1);
    Journal::get().clear();
    g_reboots = 0;
    g_reboot_at = 0;
    merid_set_reboot(count_reboot);
  }
  void TearDown() override {
    merid_set_reboot(nullptr);
    // Only some derived tests install a clock, but clearing it here covers them too and leaves no
    // test clock for the next test.
    merid_set_clock(nullptr);
    unsetenv("UNIT_CMD_LOG");
    unsetenv("UNIT_CMD_DRY");
  }
  // A manager with a log, a facade with a video double, both engines and a modem.
  void assemble(MeridManager& m) {
    m.m_log = new MeridLog();
    m.m_log->init();
    m.m_imp = new MeridImp(&m);
    m.m_imp->m_video = new VideoDouble;
    m.m_events = new EngineDouble<MeridEvents>("events");
    m.m_events_new = new EngineDouble<MeridEventsNew>("events_new");
    auto* modem = new ModemDouble;
    // Records how many requests the emulator had received at the moment the modem went off, which
    // lets a test prove what came first. Without a peer it records 0.
    modem->on_power_off = [this] { requests_at_power_off = peer ? peer->lines("req").size() : 0; };
    m.m_modem = modem;
    // Drops whatever building the parts may have noted, so the journal holds only the sequence
    // under test.
    Journal::get().clear();
  }
  std::string user_log() const { return user_log_text(root.at("/management/log")); }
  unit_test::TempRoot root;
  std::unique_ptr<PyPeer> peer;
  // 99 matches no expected count, so a power-off that never happened cannot pass for one at zero
  // requests.
  size_t requests_at_power_off = 99;
};

TEST_F(Power, SleepHandsTheBoardToTheMicrocontrollerLast) {
  peer = std::make_unique<PyPeer>(root, "/dev/ttymxc2", stm_body(kEchoHandle));
  ASSERT_TRUE(peer->ready());
  for (int mode : {0, 1}) {
    Journal::get().clear();
    // One emulator serves both passes, so its requests are counted from where the previous pass
    // ended.
    const size_t before = peer->lines("req").size();
    MeridManager m;
    assemble(m);
    m.m_stm = new MeridSTM(&m);
    m.goToSleep(mode);
    const char* id = mode ? "D9" : "D7";
    // goToSleep() leaves the work to a thread, so the test waits for exactly one new request
    // before it looks at the journal.
    ASSERT_TRUE(wait_until([&] { return peer->lines("req").size() == before + 1; }, 15000)) << peer->log();
    // The two hex characters after the first four are the command id: D7 for mode 0, D9 for mode
    // 1.
    EXPECT_EQ(peer->lines("req").back().substr(4, 2), id);
    const std::vector<std::string> order = {"video stopAll", "events stop", "events_new stop", "modem powerOff"};
    EXPECT_EQ(Journal::get().events(), order);
    EXPECT_EQ(requests_at_power_off, before) << "the modem powers off before the shutdown request";
    m.stop();  // joins the sleep thread
    const std::string log = read_file(root.at("/cmd.log"));
    EXPECT_NE(log.find("sync"), std::string::npos);
    EXPECT_NE(user_log().find(mode ? "system go to deep sleep" : "] system go to sleep"), std::string::npos);
  }
}

TEST_F(Power, SleepWithoutALinkReportsFailure) {
  // No MeridSTM is created here. The video and the modem are still shut down before the failure is
  // reported.
  MeridManager m;
  assemble(m);
  m.goToSleep(1);
  ASSERT_TRUE(wait_until([&] { return user_log().find("system failed go to sleep") != std::string::npos; }, 15000));
  EXPECT_NE(user_log().find("[error] system failed go to sleep"), std::string::npos);
  EXPECT_EQ(Journal::get().count("modem powerOff"), 1);
  EXPECT_EQ(Journal::get().count("video stopAll"), 1);
  m.stop();
}

TEST_F(Power, RebootStopsTheFacadeThenCallsTheSeam) {
  MeridManager m;
  assemble(m);
  m.reboot();
  // Checked without waiting: reboot() does its work on the calling thread.
  EXPECT_EQ(g_reboots.load(), 1);
  EXPECT_EQ(Journal::get().count("video stopAll"), 1);
  const std::string log = user_log();
  // The bracket in "] reboot" keeps the search from matching the last word of the first message.
  EXPECT_LT(log.find("Preparing the system for reboot"), log.find("] reboot"));
  m.stop();
}

class PeriodicReset : public Power {
 protected:
  void run(MeridManager& m, int hours, uint32_t jump_ms = 0) {
    m.m_imp = new MeridImp(&m);
    m.m_cfg = new MeridCFG();
    m.m_cfg->load();
    CfgItem* item = nullptr;
    ASSERT_EQ(m.m_cfg->getCFGGroupPTR("reset_timeout", item), 0);
    // Changed in the loaded group and before the thread starts, so the task reads the test's hours
    // and not the stored default.
    dynamic_cast<rebootTimeoutCfg*>(item)->reset_timeout_h = hours;
    FastClock::mono = 1000;
    FastClock::pending_jump = jump_ms;
    merid_set_clock(FastClock::clock());
    // Kept in the manager's own member so that stop() can end and join it. The lambda holds a
    // reference, so the manager must outlive the thread.
    m.m_reset_thread = std::thread([&m] { m.manageResetSystem(); });
  }
};

TEST_F(PeriodicReset, RebootsAfterAnHourOfRunningTime) {
  MeridManager m;
  run(m, 1);
  ASSERT_TRUE(wait_until([] { return g_reboots.load() >= 1; }, 60000));
  // 3600 one-second steps, then 2 s and 2 s of waits.
  EXPECT_EQ(g_reboot_at.load() - 1000, 3600000u + 4000u);
  m.stop();
}

TEST_F(PeriodicReset, AClockJumpCountsOneSecond) {
  MeridManager m;
  run(m, 1, 5u * 3600000u);  // the first step jumps five hours
  ASSERT_TRUE(wait_until([] { return g_reboots.load() >= 1; }, 60000));
  // The jump adds to the clock but not to the hour being counted: 18,000,000 + 3,600,000 + 4,000
  // ms pass before the reboot.
  EXPECT_EQ(g_reboot_at.load() - 1000, 5u * 3600000u + 3600000u + 4000u);
  m.stop();
}

TEST_F(PeriodicReset, ZeroHoursNeverRebootsAndSaysNothing) {
  MeridManager m;
  testing::internal::CaptureStdout();
  run(m, 0);
  // Joining without stop() proves that the task returned on its own; a task still waiting would
  // hang here.
  m.m_reset_thread.join();  // ends by itself
  EXPECT_EQ(testing::internal::GetCapturedStdout().find("ERROR config"), std::string::npos);
  EXPECT_EQ(g_reboots.load(), 0);
  m.stop();
}

// Without the store, and with a store that lacks the group: both error lines,
// then the task ends without a reboot.
TEST_F(PeriodicReset, AMissingStoreOrGroupLogsAndEnds) {
  UNIT_REQUIRE_NETNS();
  unit_test::SyslogCollector syslog;
  ASSERT_TRUE(syslog.ok());
  for (bool store : {false, true}) {
    SCOPED_TRACE(store ? "store without the group" : "no store");
    MeridManager m;
    if (store) m.m_cfg = new MeridCFG();  // not loaded: no groups
    // Both passes log the same message, so the search starts after the text already collected;
    // otherwise the first pass would satisfy the second.
    const size_t before = syslog.text().size();
    testing::internal::CaptureStdout();
    // Called directly on the test's thread: its return is the proof that the task ends.
    m.manageResetSystem();
    EXPECT_NE(testing::internal::GetCapturedStdout().find("ERROR config ****"), std::string::npos);
    EXPECT_TRUE(wait_until([&] {
      return syslog.text().find("read reset system time from cfg failed", before) != std::string::npos;
    }, 5000));
    EXPECT_EQ(g_reboots.load(), 0);
    m.stop();
  }
}

TEST_F(PeriodicReset, StopEndsTheWaitAtOnce) {
  MeridManager m;
  m.m_cfg = new MeridCFG();
  m.m_cfg->load();
  CfgItem* item = nullptr;
  ASSERT_EQ(m.m_cfg->getCFGGroupPTR("reset_timeout", item), 0);
  dynamic_cast<rebootTimeoutCfg*>(item)->reset_timeout_h = 24;
  // Each one-second step lasts a minute of real time unless a stop ends it.
  static const merid_clock_t slow = {FastClock::mono_ms, FastClock::wall_now,
                                     [](MeridWaker& w, int) { return w.sleep_real(60000); }};
  // The clock is handed over by address and cleared only in TearDown, after this body has ended,
  // which is why it is static.
  merid_set_clock(&slow);
  m.m_reset_thread = std::thread([&m] { m.manageResetSystem(); });
  // Gives the thread time to enter its first one-minute wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto t0 = std::chrono::steady_clock::now();
  m.stop();
  // Half the length of a step: a stop that had to sit out the wait would take nearly 60 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  EXPECT_EQ(g_reboots.load(), 0);
}

// ---- battery gauge: a register file at "/dev/i2c-0" ----

class Battery : public Power {
 protected:
  // Registers 0..31; ACR in 3..6, voltage 15..16, current 25..26.
  void chip(uint32_t acr, uint16_t volt, uint16_t cur, size_t size = 32) {
    std::string r(size, '\0');
    // Writes beyond the end are dropped, so a smaller size gives a chip whose last registers are
    // missing.
    auto put = [&](size_t at, uint8_t v) {
      if (at < r.size()) r[at] = static_cast<char>(v);
    };
    put(1, 0x3C);
    // Highest byte first: 0x01020304 puts 1, 2, 3 and 4 into registers 3 to 6.
    put(3, acr >> 24), put(4, acr >> 16), put(5, acr >> 8), put(6, acr);
    put(15, volt >> 8), put(16, volt);
    put(25, cur >> 8), put(26, cur);
    root.write("/dev/i2c-0", r);
  }
  uint8_t reg(size_t n) { return static_cast<uint8_t>(root.read("/dev/i2c-0").at(n)); }
  MeridManager m;
};

TEST_F(Battery, ChargeVoltageAndCurrent) {
  const int capacity = 3000;
  const unsigned full = 20000000;
  // For 3000 this is about 13,958,724 counts, so with full at 20,000,000 the empty mark lies at
  // 6,041,275.
  const double counts = capacity * 1000000.0 / 214.91935483870967;  // a full battery's counts
  const unsigned empty = static_cast<unsigned>(full - counts);
  // The rows cover full, above full (held at 100), below empty (held at 0) and halfway.
  struct row {
    uint32_t acr;
    uint16_t cur;
    double percent;
  } rows[] = {{full, 0x0100, 100}, {full + 5000, 0x0100, 100}, {empty - 100, 0x8000, 0},
              {empty + static_cast<uint32_t>(counts / 2), 0xFF00, 50}};
  for (const row& r : rows) {
    chip(r.acr, 4000, r.cur);
    double percent = -1, voltage = -1, current = -1;
    ASSERT_EQ(m.getBatteryStatus(percent, voltage, current, capacity, full), 0);
    EXPECT_NEAR(percent, r.percent, 0.05) << r.acr;
    EXPECT_NEAR(voltage, 4000 * 0.000955, 1e-9);
    EXPECT_GT(current, 0) << "the magnitude is reported";
    // 0xFF00 is -256 as a signed value and gives the same 6.14 as 0x0100. 0x8000 is -32768, whose
    // magnitude does not fit in 16 bits, so the sign must go after widening.
    EXPECT_NEAR(current, std::fabs(static_cast<int16_t>(r.cur) * 2.975e-06 / 0.124 * 1000), 1e-9);
    // The low five bits survive and the top three become 110: 0x3C turns into 0xDC.
    EXPECT_EQ(reg(1), (0x3C & 0x1F) | 0xC0);  // mode bits written back
  }
}

TEST_F(Battery, FailuresLeaveTheOutputsAlone) {
  // 7 is a marker: after three failed calls it must still be in each output.
  double p = 7, v = 7, c = 7;
  EXPECT_EQ(m.getBatteryStatus(p, v, c, 3000, 40000), -1);  // no device
  // Twenty bytes hold the charge and the voltage but not registers 25 and 26, so a late failure
  // must not leave a partial result either.
  chip(40000, 4000, 0x100, 20);                                // the current registers are missing
  EXPECT_EQ(m.getBatteryStatus(p, v, c, 3000, 40000), -1);
  chip(40000, 4000, 0x100);
  EXPECT_EQ(m.getBatteryStatus(p, v, c, 0, 40000), -1);  // no capacity set
  EXPECT_EQ(p, 7);
  EXPECT_EQ(v, 7);
  EXPECT_EQ(c, 7);
}

TEST_F(Battery, AccumulatedChargeRegister) {
  chip(0x01020304, 0, 0);
  unsigned value = 0;
  EXPECT_EQ(m.getBatteryACRReg(value), 0);
  EXPECT_EQ(value, 0x01020304u);
  // Only bit 1 is added, giving 0x3E; the other bits stay.
  EXPECT_EQ(reg(1), 0x3C | 0x02);
  // Five bytes end at register 4, so half of the charge value is missing.
  chip(0x01020304, 0, 0, 5);
  EXPECT_EQ(m.getBatteryACRReg(value), -1);
}

}  // namespace
