// The facade's time, power and device operations and the LED service: clock
// commands in the runner's dry log, the microcontroller through the python3
// emulator on "/dev/ttymxc2", GPIO pins in a sysfs tree under the unit root,
// fw_setenv as a program first on PATH, the battery gauge as a register file.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "cfg_records.h"
#include "merid/merid_imp.h"
#include "merid/merid_led.h"
#include "merid/merid_log.h"
#include "merid/merid_manager.h"
#include "merid_edition/merid_edition.h"
#include "merid/merid_stm.h"
#include "merid_cfg/merid_cfg.h"
#include "merid_cfg/merid_cfg_groups.h"
#include "merid_doubles.h"
#include "merid_test_util.h"
#include "qbxr_cfg.h"
#include "live_harness.h"
#include "unit_test_support.h"

using namespace merid_test;
using pty_test::PyPeer;
using unit_test::thread_count;
using unit_test::wait_until;

namespace {

// Counts the reboots asked for, in place of real ones. SetUp zeroes it before each test, so a test
// can compare it with absolute numbers.
std::atomic<int> g_reboots{0};
void count_reboot() { g_reboots.fetch_add(1); }

// A modem whose state the test sets.
struct StateModem : MeridModem {
  // Reports the state last stored in st and leaves changed at 0. The state is atomic because the
  // LED test stores new values while the LED service is running.
  int getStatus(int& state, int& changed) override {
    state = st.load();
    changed = 0;
    return 0;
  }
  // The comma operator runs note, which returns nothing, and then yields 0 as the result, so the
  // call is journaled and succeeds.
  int setEnable(int on) override { return note("modem enable " + std::to_string(on)), 0; }
  int setNetworkTech(int t) override { return note("modem tech " + std::to_string(t)), 0; }
  std::atomic<int> st{0};
};

// The microcontroller: D4 sets its clock (unless the file "refuse" exists),
// D5 answers it, everything else echoes its id.
std::string clock_body(const std::string& refuse) {
  // The refuse path is spliced into a quoted Python string, so it must not contain a single quote.
  // The clock list runs day, month, year, hour, minute, second, and its starting year 24 is one
  // the facade rejects, which the start-up test depends on. A refused D4 returns no bytes and
  // leaves the clock as it was.
  return stm_body(R"PY(
_clock = [15, 6, 24, 10, 20, 30]
def handle(cid, data):
    global _clock
    if cid == 0xD4:
        if os.path.exists(')PY" + refuse + R"PY('):
            return b''
        _clock = list(data)
        return frame(cid, [cid])
    if cid == 0xD5:
        return frame(cid, _clock)
    return frame(cid, [cid])
)PY");
}

// The python emulator's own frame of a request, as its log shows it.
std::string request_hex(int id, const std::vector<int>& data) {
  // The second byte is the low byte of the sum of the start byte, id, length and data. For id 0xDE
  // with data 2, 1, 3 the sum is 0xA5 + 0xDE + 3 + 6 = 0x18C, so the text is "A58CDE03020103". The
  // id therefore sits at characters 4 and 5 and the first data byte at 8 and 9, where the tests
  // cut it out with substr.
  int sum = 0xA5 + id + static_cast<int>(data.size());
  for (int d : data) sum += d;
  char b[8];
  std::string out;
  auto put = [&](int v) {
    // The mask keeps each value at two digits, which also cuts the sum down to its low byte.
    std::snprintf(b, sizeof b, "%02X", v & 0xFF);
    out += b;
  };
  put(0xA5), put(sum), put(id), put(static_cast<int>(data.size()));
  for (int d : data) put(d);
  return out;
}

// Builds a manager by hand around a real configuration, log and facade, with a StateModem for the
// modem. No microcontroller link exists until a test calls link(), so tests that skip it exercise
// the facade without one.
class Device : public ::testing::Test {
 protected:
  void SetUp() override {
    // The runner reads these from the environment: commands go to this log, and with the dry
    // setting they are recorded and not run.
    setenv("UNIT_CMD_LOG", root.at("/cmd.log").c_str(), 1);
    setenv("UNIT_CMD_DRY", "1", 1);
    root.write("/management/.keep", "");
    root.write("/cmd.log", "");
    // What the configuration reader prints is captured and dropped, so it does not clutter the
    // test output.
    testing::internal::CaptureStderr();
    qcfg = std::make_unique<qbxr_cfg>();
    qcfg->read_cfg();
    testing::internal::GetCapturedStderr();
    // The global only borrows the object that qcfg owns, so TearDown sets it back to null before
    // the fixture's members are destroyed.
    ex_qbrx_cfg = qcfg.get();
    // The component table and the journal are shared by the whole process. Both are emptied here
    // so that nothing left by an earlier test takes part, and TearDown puts the default table
    // back.
    merid_components() = merid_components_t{};
    Journal::get().clear();
    g_reboots = 0;
    merid_set_reboot(count_reboot);
    // The configuration, log and modem are in place before the facade is created and initialised
    // on the manager. They are plain pointers handed to the manager, whose stop() frees them in
    // TearDown.
    m.m_cfg = new MeridCFG();
    m.m_cfg->load();
    m.m_log = new MeridLog();
    m.m_log->init();
    modem = new StateModem;
    m.m_modem = modem;
    m.m_imp = new MeridImp(&m);
    m.m_imp->init();
    imp = m.m_imp;
  }
  void TearDown() override {
    m.stop();  // joins its threads and frees the components it owns
    // The hooks, table, global pointer and environment variables outlive the fixture, so each is
    // reset here or it would leak into the next test. The clock is reset even though only the
    // start-up test replaces it.
    merid_set_reboot(nullptr);
    merid_set_clock(nullptr);
    merid_components() = merid_default_components();
    ex_qbrx_cfg = nullptr;
    unsetenv("UNIT_CMD_LOG");
    unsetenv("UNIT_CMD_DRY");
  }
  // The commands run, without the store's "sync".
  std::vector<std::string> commands() {
    std::vector<std::string> out;
    for (auto& l : lines_of(root.read("/cmd.log")))
      if (l != "sync") out.push_back(l);
    return out;
  }
  void clear_commands() { root.write("/cmd.log", ""); }
  void link(const std::string& body) {
    // The emulator must be up before the link object is made. The short reply timeout and retry
    // pause keep the refused and unanswered requests from slowing the tests, and the facade gets
    // the same link pointer as the manager.
    peer = std::make_unique<PyPeer>(root, "/dev/ttymxc2", body);
    ASSERT_TRUE(peer->ready());
    m.m_stm = new MeridSTM(&m);
    m.m_stm->rx_timeout_ms = 300;
    m.m_stm->rtc_retry_ms = 10;
    imp->m_stm = m.m_stm;
  }
  // Gives the emulator's log of received requests from the start of the test, or an empty list
  // when link() was never called. The log is not cleared between steps, so tests count from an
  // earlier size.
  std::vector<std::string> requests() { return peer ? peer->lines("req") : std::vector<std::string>{}; }
  template <class T>
  T* grp(const std::string& name) {
    // Returns a pointer into the live configuration, so a field written through it is seen by the
    // facade's next call. The result is null if the group is missing or is of another type than T.
    CfgItem* it = nullptr;
    if (m.m_cfg->getCFGGroupPTR(name, it) != 0) return nullptr;
    return dynamic_cast<T*>(it);
  }
  // Pins in a sysfs tree under the root; value files start as "x".
  void pins(std::initializer_list<int> list) {
    // The starting "x" is neither level, so a test can tell a pin that was never written from one
    // driven to "0" or "1". Calling this again resets the listed pins.
    root.write("/sys/class/gpio/export", "");
    root.write("/sys/class/gpio/unexport", "");
    for (int p : list) {
      root.write("/sys/class/gpio/gpio" + std::to_string(p) + "/value", "x");
      root.write("/sys/class/gpio/gpio" + std::to_string(p) + "/direction", "");
    }
  }
  std::string pin(int p) {
    // Trailing newlines and spaces are dropped, so a value written as "0" or as "0" with a newline
    // compares the same.
    std::string v = root.read("/sys/class/gpio/gpio" + std::to_string(p) + "/value");
    while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.pop_back();
    return v;
  }

  // Members are destroyed in reverse order, so the tree declared first goes last, after the
  // emulator, manager and configuration that use paths in it.
  unit_test::TempRoot root;
  PinnedZone zone;
  std::unique_ptr<qbxr_cfg> qcfg;
  MeridManager m;
  MeridImp* imp = nullptr;
  // A borrowed pointer to the object in m.m_modem, kept with its own type so that tests can set st
  // and read the flag.
  StateModem* modem = nullptr;
  std::unique_ptr<PyPeer> peer;
};

// ---- time ----

TEST(MeridLocalTime, RollsDaysMonthsAndYears) {
  // Each row holds an hour offset, a date and the date wanted. In the first, 22 + 3 = 25 becomes
  // hour 1 of the next day, which rolls 31 December 2024 into 1 January 2025. In the second, 1 - 2
  // = -1 becomes 23 on the day before 1 March, which is the 29th because 2024 is a leap year.
  struct row {
    int offset, hour, day, month, year;
    int w_hour, w_day, w_month, w_year;
  } rows[] = {
      {3, 22, 31, 12, 2024, 1, 1, 1, 2025},
      {-2, 1, 1, 3, 2024, 23, 29, 2, 2024},
      {-2, 1, 1, 3, 2023, 23, 28, 2, 2023},
      {-2, 1, 1, 1, 2025, 23, 31, 12, 2024},
      {2, 23, 30, 4, 2025, 1, 1, 5, 2025},
      {2, 23, 28, 2, 2024, 1, 29, 2, 2024},
      {0, 12, 31, 12, 2030, 12, 31, 12, 2030},
  };
  for (const row& r : rows) {
    // The conversion changes its arguments in place, so it works on copies and the row stays
    // intact for the failure message.
    int h = r.hour, d = r.day, mo = r.month, y = r.year;
    calculateLocalTime(r.offset, h, d, mo, y);
    EXPECT_EQ(std::vector<int>({h, d, mo, y}), std::vector<int>({r.w_hour, r.w_day, r.w_month, r.w_year}))
        << r.offset << " " << r.hour << " " << r.day << "/" << r.month << "/" << r.year;
  }
}

TEST_F(Device, BoardClockCommands) {
  // Arguments are hour, minute, second, day, month and two-digit year, with the month counted from
  // 0: month 0 gives "01" in the command. The years 41 and 24 below are refused with -1 before a
  // command is run.
  EXPECT_EQ(imp->updateIMX8Time(3, 4, 5, 2, 0, 25), 0);
  EXPECT_EQ(commands(), (std::vector<std::string>{"date -s 2025.01.02-03:04:05", "hwclock -w"}));
  clear_commands();
  EXPECT_EQ(imp->updateIMX8Time(3, 4, 5, 2, 6, 41), -1);
  EXPECT_EQ(imp->updateIMX8Time(3, 4, 5, 2, 6, 24), -1);
  EXPECT_TRUE(commands().empty());
}

TEST_F(Device, UserTimeWithoutALinkSetsTheBoardClockAndFails) {
  // Here the month counts from 1, so 6 gives "06". Without a link the board clock is still set,
  // and the -1 only tells the caller that the microcontroller was not.
  EXPECT_EQ(imp->setRTCTime(10, 20, 30, 15, 6, 26), -1);
  EXPECT_EQ(commands(), (std::vector<std::string>{"date -s 2026.06.15-10:20:30", "hwclock -w"}));
}

TEST_F(Device, UserTime) {
  const std::string refuse = root.at("/refuse");
  link(clock_body(refuse));
  // Network time wanted: only the request flag.
  grp<timeCfg>("time")->src = 1;
  EXPECT_EQ(imp->setRTCTime(10, 20, 30, 15, 6, 26), 0);
  // The modem object carries the request: the flag asks for network time, and the user's own time
  // is dropped without touching either clock.
  EXPECT_EQ(modem->m_update_time_flag.load(), 1);
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(commands().empty());
  // A bad year: nothing, and the flag is cleared.
  grp<timeCfg>("time")->src = 0;
  // Year 24 is out of range, yet the call returns 0, so callers cannot learn of the rejection from
  // the result.
  EXPECT_EQ(imp->setRTCTime(10, 20, 30, 15, 6, 24), 0);
  EXPECT_EQ(modem->m_update_time_flag.load(), 0);
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(commands().empty());
  // The microcontroller first, then the board.
  EXPECT_EQ(imp->setRTCTime(10, 20, 30, 15, 6, 26), 0);
  ASSERT_FALSE(requests().empty());
  // The calls above sent nothing, so this is the first entry in the log. The data goes out as day,
  // month, year, hour, minute, second, unlike the argument order.
  EXPECT_EQ(requests()[0], request_hex(0xD4, {15, 6, 26, 10, 20, 30}) + " ok");
  EXPECT_EQ(commands(), (std::vector<std::string>{"date -s 2026.06.15-10:20:30", "hwclock -w"}));
  // Refused by the microcontroller: the board clock stays.
  clear_commands();
  // Creating this file makes the emulator stop answering D4. The call still returns 0, and the
  // empty command list is what shows the refusal.
  root.write("/refuse", "");
  EXPECT_EQ(imp->setRTCTime(11, 0, 0, 16, 6, 26), 0);
  EXPECT_TRUE(commands().empty());
}

TEST_F(Device, NetworkTime) {
  link(clock_body(root.at("/refuse")));
  // Network time comes with a full year, and both 2041 and 2023 are ignored before either clock is
  // touched.
  imp->onCellularTimeReady(22, 30, 10, 31, 12, 2041);
  imp->onCellularTimeReady(22, 30, 10, 31, 12, 2023);
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(commands().empty());
  grp<timeCfg>("time")->offset = 3;
  // The offset of 3 hours is applied before anything is sent: 22:30:10 on 31 December 2024 becomes
  // 01:30:10 on 1 January 2025, so the year byte is 25.
  imp->onCellularTimeReady(22, 30, 10, 31, 12, 2024);
  ASSERT_FALSE(requests().empty());
  EXPECT_EQ(requests()[0], request_hex(0xD4, {1, 1, 25, 1, 30, 10}) + " ok");
  EXPECT_EQ(commands(), (std::vector<std::string>{"date -s 2025.01.01-01:30:10", "hwclock -w"}));
}

TEST_F(Device, StartUpTimeRetriesEveryHalfSecondForFiveSeconds) {
  merid_set_clock(FastClock::clock());
  link(clock_body(root.at("/refuse")));  // its clock holds year 24: refused
  // Built after link(), so the manager already holds the microcontroller link that loadTime will
  // need.
  MeridImp fresh(&m);
  EXPECT_EQ(fresh.loadTime(), -1);
  int d5 = 0;
  // The id is cut from characters 4 and 5 of each logged frame, so other requests would not be
  // counted.
  for (const auto& r : requests()) d5 += r.substr(4, 2) == "D5";
  EXPECT_EQ(d5, 11);  // at 0, 500, ..., 5000 ms
  EXPECT_TRUE(commands().empty());
  // A good clock is taken at once.
  grp<timeCfg>("time")->src = 0;
  // Stores a date with year 26 in the emulator, which loadTime can then accept. Its own board
  // commands are cleared so that only those of loadTime remain to be checked.
  imp->setRTCTime(10, 20, 30, 15, 6, 26);
  clear_commands();
  const size_t before = requests().size();
  EXPECT_EQ(fresh.loadTime(), 0);
  EXPECT_EQ(requests().size(), before + 1);
  EXPECT_EQ(commands(), (std::vector<std::string>{"date -s 2026.06.15-10:20:30", "hwclock -w"}));
}

// ---- power ----

TEST_F(Device, PowerOffModes) {
  // Mode 1 is chosen when cellular is disabled or the modem state is 6. An enabled modem in state
  // 0 or 3 gives mode 0. The mode is visible only in the log text on stderr, hence the capture.
  struct row {
    int enable, state, mode;
  } rows[] = {{0, 3, 1}, {1, 3, 0}, {1, 6, 1}, {1, 0, 0}};
  for (const row& r : rows) {
    grp<cellularCfg>("cellular")->enable = r.enable;
    modem->st = r.state;
    testing::internal::CaptureStderr();
    EXPECT_EQ(imp->powerOff(), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("goToSleep mode(" + std::to_string(r.mode) + ")"), std::string::npos) << err;
  }
  // With no manager there is no configuration or modem to consult, and the call fails with -1.
  MeridImp bare(nullptr);
  EXPECT_EQ(bare.powerOff(), -1);
}

TEST_F(Device, LowPowerBootSettingThenReboot) {
  // fw_setenv runs for real here: a program first on PATH keeps the variables in a file.
  unsetenv("UNIT_CMD_DRY");
  const std::string bin = root.at("/bin");
  root.write("/bin/fw_setenv",
             "#!/bin/sh\n[ -e " + root.at("/fw_fail") + " ] && exit 1\necho \"$1=$2\" >> " + root.at("/fw_env") + "\n");
  ::chmod(root.at("/bin/fw_setenv").c_str(), 0755);
  // PATH belongs to the whole process, so the old value is kept and put back at the end of the
  // test.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", (bin + ":" + old_path).c_str(), 1);
  EXPECT_EQ(imp->setSystemPower(1), 0);
  EXPECT_EQ(commands(), (std::vector<std::string>{"fw_setenv is_dtb_low_power 1"}));
  EXPECT_EQ(root.read("/fw_env"), "is_dtb_low_power=1\n");
  EXPECT_EQ(g_reboots.load(), 1);
  root.write("/fw_fail", "");
  // A failed fw_setenv must be reported and must not reboot, so the counter stays at the 1 left by
  // the successful call.
  EXPECT_NE(imp->setSystemPower(0), 0);
  EXPECT_EQ(g_reboots.load(), 1);
  setenv("PATH", old_path.c_str(), 1);
}

// The real fw_setenv (libubootenv, with mkenvimage of u-boot-tools) on an
// environment image: a program first on PATH adds "-c <config>". Everything
// runs in a sandbox child whose /run (the tool's lock directory) and /sys
// are private tmpfs mounts, so neither the machine's lock files nor its sysfs
// (the Kolvet rails' USB controller line) are touched.
class BootLoaderEnv : public Device {
 protected:
  void SetUp() override {
    // The base set-up runs first because it prepares the fixture and the configuration used by the
    // tests.
    Device::SetUp();
    if (!unit_test::have_tool("mkenvimage") || !std::filesystem::exists("/usr/bin/fw_setenv") ||
        !unit_test::have_tool("fw_printenv"))
      GTEST_SKIP() << "u-boot-tools (mkenvimage, fw_setenv, fw_printenv) is not installed";
    root.write("/env.txt", "bootdelay=1\n");
    // The size 0x4000 must match the one in the configuration file below, since the checksum of a
    // U-Boot environment covers the whole area. The image starts with bootdelay, which later shows
    // that other variables survive a write.
    ASSERT_EQ(std::system(("mkenvimage -s 0x4000 -o " + root.at("/uboot.env") + " " + root.at("/env.txt")).c_str()), 0);
    root.write("/fw_env.config", root.at("/uboot.env") + " 0x0 0x4000\n");
    root.write("/missing.config", root.at("/no-such.env") + " 0x0 0x4000\n");
    use_config("/fw_env.config");
    ::chmod(root.at("/bin/fw_setenv").c_str(), 0755);
  }
  void use_config(const std::string& conf) {
    // The quoted "$@" passes the runner's arguments on unchanged after the added option.
    root.write("/bin/fw_setenv", "#!/bin/sh\nexec /usr/bin/fw_setenv -c " + root.at(conf) + " \"$@\"\n");
  }
  // Runs body in the sandbox with fw_setenv run for real (the runner is not dry).
  void sandboxed(const std::function<void()>& body) {
    std::string why;
    const int rc = unit_test::run_in_sandbox(
        [&] {
          ::mkdir("/run/lock", 01777);
          // /var/lock is often a link to /run/lock, so the directory is made before this mount. A
          // failed mount ends the child with 1, and the body is not run.
          if (::mount("tmpfs", "/var/lock", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0 ||
              ::mount("tmpfs", "/sys", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
            ADD_FAILURE() << "private /var/lock or /sys: " << std::strerror(errno);
            return 1;
          }
          // These changes are made in the child's environment only, so nothing has to be restored.
          // Counters and configuration changed by the body stay in the child too, which is why the
          // checks belong inside it.
          unsetenv("UNIT_CMD_DRY");
          const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
          setenv("PATH", (root.at("/bin") + ":" + old_path).c_str(), 1);
          body();
          // The parent cannot see failures recorded in the child, so they are carried over as the
          // exit status.
          return ::testing::Test::HasFailure() ? 1 : 0;
        },
        {}, &why);
    // A result of -1 means that the sandbox could not be set up, which skips the test with the
    // reason given.
    if (rc == -1) GTEST_SKIP() << why;
    EXPECT_EQ(rc, 0) << "see the sandbox's failures above";
  }
  // fw_printenv's value of a variable in the image ("" when unset).
  std::string env_value(const std::string& name) {
    // Reads through the good configuration even when fw_setenv has been pointed at the missing
    // one, so the image can be checked after a failed write. The printed value keeps its newline,
    // so a stored 1 reads as "1" plus a newline.
    FILE* p = popen(("/usr/bin/fw_printenv -c " + root.at("/fw_env.config") + " -n " + name + " 2>/dev/null").c_str(), "r");
    if (!p) return "popen failed";
    char buf[64] = {};
    const size_t n = std::fread(buf, 1, sizeof buf - 1, p);
    pclose(p);
    return std::string(buf, n);
  }
};

TEST_F(BootLoaderEnv, LowPowerSettingThenReboot) {
  sandboxed([&] {
    // The last row shows that 7 is stored as 1, and it leaves the image at 1 for the failure check
    // below.
    struct row {
      int low;
      const char *line, *value;
    } rows[] = {{1, "fw_setenv is_dtb_low_power 1", "1\n"}, {0, "fw_setenv is_dtb_low_power 0", "0\n"},
                {7, "fw_setenv is_dtb_low_power 1", "1\n"}};
    int reboots = 0;
    for (const row& r : rows) {
      clear_commands();
      EXPECT_EQ(imp->setSystemPower(r.low), 0) << r.low;
      EXPECT_EQ(commands(), (std::vector<std::string>{r.line}));
      EXPECT_EQ(env_value("is_dtb_low_power"), r.value) << r.low;
      EXPECT_EQ(env_value("bootdelay"), "1\n") << "the rest of the environment stays";
      // The expected count goes up inside the comparison, so each row must add exactly one.
      EXPECT_EQ(g_reboots.load(), ++reboots) << "one reboot per success";
    }
    // The tool fails (its configuration names no image): no reboot, the failure returned.
    use_config("/missing.config");
    EXPECT_NE(imp->setSystemPower(0), 0);
    EXPECT_EQ(g_reboots.load(), reboots);
    EXPECT_EQ(env_value("is_dtb_low_power"), "1\n");
  });
}

TEST_F(BootLoaderEnv, KolvetRailsKeepTheirVariables) {
  pins({1, 11, 114, 123});
  sandboxed([&] {
    // No microcontroller link is attached in this test, and the call still succeeds and stores
    // both variables.
    EXPECT_EQ(imp->setExternalPowerKolvat(2, 1, 1, 3, 1, 0), 0);
    EXPECT_EQ(env_value("kolvat_vmezz"), "1\n");
    EXPECT_EQ(env_value("kolvat_hailo_pon"), "1\n");
    EXPECT_EQ(pin(114), "x");
    EXPECT_EQ(imp->setExternalPowerKolvat(0, 0, 0, 0, 0, 1), 0);
    EXPECT_EQ(env_value("kolvat_vmezz"), "0\n");
    EXPECT_EQ(env_value("kolvat_hailo_pon"), "0\n");
    EXPECT_EQ(pin(114), "0");
    EXPECT_EQ(env_value("bootdelay"), "1\n");
    EXPECT_EQ(g_reboots.load(), 0);
  });
}

TEST_F(Device, PyrrinRails) {
  pins({7, 10, 14, 15, 119, 123, 125});
  qcfg->at<app_in_board>(SLOT_app_in_board)->app = MERID_APP_ID_PYRRIN;
  // For values 1 to 4, the camera value less one is put on two pins: 15 (low) and 14 (high) for
  // the first camera, 119 and 125 for the second. So cam1 = 3 gives 2, binary 10: pin 14 is "1"
  // and pin 15 is "0". Pins 10 and 123 switch the cameras on for a nonzero value. Values 0 and 9
  // leave the select pins at "x", though 9 still switches its camera on.
  struct row {
    int cam1, cam2;
    const char *p15, *p14, *p10, *p119, *p125, *p123;
  } rows[] = {
      {1, 1, "0", "0", "1", "0", "0", "1"}, {2, 2, "1", "0", "1", "1", "0", "1"},
      {3, 3, "0", "1", "1", "0", "1", "1"}, {4, 4, "1", "1", "1", "1", "1", "1"},
      {3, 0, "0", "1", "1", "x", "x", "0"}, {0, 9, "x", "x", "0", "x", "x", "1"},
  };
  for (const row& r : rows) {
    // Pins go back to "x" for each row, or a level left by the previous row could pass for a new
    // write.
    pins({7, 10, 14, 15, 119, 123, 125});
    clear_commands();
    EXPECT_EQ(imp->setExternalPowerPyrrin(r.cam1, r.cam2, 1, 0), 0);
    EXPECT_EQ(std::vector<std::string>({pin(15), pin(14), pin(10), pin(119), pin(125), pin(123), pin(7)}),
              std::vector<std::string>({r.p15, r.p14, r.p10, r.p119, r.p125, r.p123, "0"}))
        << r.cam1 << " " << r.cam2;
    EXPECT_EQ(commands(), (std::vector<std::string>{"echo \"1-0050\" > /sys/bus/i2c/drivers/tcpci/bind"}));
  }
  EXPECT_EQ(grp<powerCfg>("power")->cam2_val, 9);
  // The Kolvet edition refuses and stores nothing.
  qcfg->at<app_in_board>(SLOT_app_in_board)->app = MERID_APP_ID_KOLVET;
  pins({7, 10, 14, 15, 119, 123, 125});
  EXPECT_EQ(imp->setExternalPowerPyrrin(2, 2, 0, 1), -1);
  // The 0 comes from the last row of the table, so it shows that the refused call's 2 was not
  // saved.
  EXPECT_EQ(grp<powerCfg>("power")->cam1_val, 0);
  EXPECT_EQ(pin(10), "x");
}

TEST_F(Device, KolvetRails) {
  link(stm_body(kEchoHandle));
  pins({1, 11, 114, 123});
  // Pins 1 and 11 get real levels because the facade reads them as inputs here. With this pair the
  // first call leaves pin 114 alone.
  root.write("/sys/class/gpio/gpio1/value", "1");
  root.write("/sys/class/gpio/gpio11/value", "0");
  EXPECT_EQ(imp->setExternalPowerKolvat(2, 1, 1, 3, 1, 0), 0);
  EXPECT_EQ(pin(114), "x");
  EXPECT_EQ(pin(123), "1");
  EXPECT_EQ(root.read("/sys/class/gpio/gpio1/direction"), "in");
  EXPECT_EQ(commands(), (std::vector<std::string>{"fw_setenv kolvat_vmezz 1", "fw_setenv kolvat_hailo_pon 1",
                                                  "echo \"1-0050\" > /sys/bus/i2c/drivers/tcpci/unbind"}));
  ASSERT_EQ(requests().size(), 1u);
  // Of the six arguments only three values travel to the microcontroller, in a single request.
  EXPECT_EQ(requests()[0], request_hex(0xDE, {2, 1, 3}) + " ok");
  clear_commands();
  EXPECT_EQ(imp->setExternalPowerKolvat(0, 0, 0, 0, 0, 1), 0);
  EXPECT_EQ(pin(114), "0");
  EXPECT_EQ(pin(123), "0");
  EXPECT_EQ(commands(), (std::vector<std::string>{"fw_setenv kolvat_vmezz 0", "fw_setenv kolvat_hailo_pon 0",
                                                  "echo \"1-0050\" > /sys/bus/i2c/drivers/tcpci/bind"}));
}

TEST_F(Device, AccelerometerAndMicrocontrollerGpio) {
  link(stm_body(kEchoHandle));
  EXPECT_EQ(imp->setAccelerometerParams(4, 17), 0);
  EXPECT_EQ(grp<accelerometerCfg>("acc_setup")->am_treshold, 17);
  // The first argument picks the pin and the other four are its settings, which getGPIOParams
  // hands back in the same order below. The rejected group 7 sends no request, so two are expected
  // in all.
  EXPECT_EQ(imp->setGPIOParams(1, 1, 2, 1, 0), 0);
  EXPECT_EQ(imp->applyGPIOSetup(7), -1);  // no such group
  const auto r = requests();
  ASSERT_EQ(r.size(), 2u);
  // The link's own encoding of the values (its tests check the bytes).
  EXPECT_EQ(r[0].substr(4, 2), "E0");
  EXPECT_EQ(r[1].substr(4, 2), "E4");
  EXPECT_EQ(r[1].substr(8, 2), "01");  // gpio 1
  for (const auto& l : r) EXPECT_EQ(l.substr(l.size() - 2), "ok");
  // The last output starts at -1 because its wanted value is 0, and an output left unset would
  // otherwise go unnoticed.
  int d = 0, p = 0, i = 0, t = -1;
  EXPECT_EQ(imp->getGPIOParams(1, d, p, i, t), 0);
  EXPECT_EQ(std::vector<int>({d, p, i, t}), std::vector<int>({1, 2, 1, 0}));
}

TEST_F(Device, Battery) {
  double pc = 7, v = 7, c = 7;
  auto* b = grp<BatteryCfg>("Battery");
  // Both the capacity and the full-charge reading must be nonzero, so each is zeroed in turn while
  // the other holds a usable value.
  b->battery_capacity = 0;
  b->acr_register_full = 40000;
  EXPECT_EQ(imp->getBatteryStatus(pc, v, c), -1);
  b->battery_capacity = 3000;
  b->acr_register_full = 0;
  EXPECT_EQ(imp->getBatteryStatus(pc, v, c), -1);
  EXPECT_EQ(imp->setBatteryCalibFull(), -1);  // no gauge
  std::string regs(32, '\0');
  // The four bytes from register 3 are read with the highest first, giving 0x01020304. The
  // distinct values would show a wrong order or start.
  regs[3] = 0x01, regs[4] = 0x02, regs[5] = 0x03, regs[6] = 0x04;
  root.write("/dev/i2c-0", regs);
  EXPECT_EQ(imp->setBatteryCalibFull(), 0);
  EXPECT_EQ(grp<BatteryCfg>("Battery")->acr_register_full, 0x01020304u);
  // A second configuration object loads from storage, which proves that the calibration was saved
  // and not only changed in memory.
  MeridCFG reread;
  reread.load();
  CfgItem* it = nullptr;
  ASSERT_EQ(reread.getCFGGroupPTR("Battery", it), 0);
  EXPECT_EQ(dynamic_cast<BatteryCfg*>(it)->acr_register_full, 0x01020304u);
}

// ---- LEDs ----

TEST_F(Device, LedsFollowTheModemAndTheFaultWord) {
  pins({80, 89});
  // Both levels seen on a pin within the bound (the blink half-period is 500 ms).
  auto blinks = [&](int p) {
    // The pins are active low: "0" is lit and "1" is dark. Both flags stay set across polls, so
    // the two levels need not be seen in any particular order.
    bool on = false, off = false;
    wait_until([&] {
      const std::string v = pin(p);
      on |= v == "0";
      off |= v == "1";
      return on && off;
    }, 3000, 5);
    return on && off;
  };
  auto steady = [&](int p, const char* v) {
    // The service needs time to notice a change, so the level is first waited for and then looked
    // at again.
    if (!wait_until([&] { return pin(p) == v; }, 3000)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // no blink follows
    return pin(p) == v;
  };
  // Taken before the service exists, so that equality after a stop proves its threads have ended.
  const int before = thread_count();
  merid_led::MeridLed led(&m);
  modem->st = 0;
  imp->m_system_faults = 0;
  led.start();
  // Pin 89 follows the modem: dark in state 0, blinking in 2 and 5, lit in 3. Pin 80 is lit while
  // the fault word is 0 and blinks for a full disk.
  EXPECT_TRUE(steady(89, "1"));
  EXPECT_TRUE(steady(80, "0"));
  modem->st = 2;
  EXPECT_TRUE(blinks(89));
  modem->st = 3;
  EXPECT_TRUE(steady(89, "0"));
  modem->st = 0;
  EXPECT_TRUE(steady(89, "1"));
  imp->m_system_faults = MERID_FAULT_DISK_FULL;
  EXPECT_TRUE(blinks(80));
  imp->m_system_faults = 0;
  EXPECT_TRUE(steady(80, "0"));
  // A stop while blinking leaves the LED off and no thread.
  modem->st = 5;
  EXPECT_TRUE(blinks(89));
  led.stop();
  EXPECT_EQ(pin(89), "1");
  EXPECT_EQ(thread_count(), before);
  // Started again (and a second start is ignored), it follows again.
  modem->st = 3;
  EXPECT_EQ(imp->setLedParams(1), 0);
  imp->m_led = &led;
  EXPECT_EQ(imp->setLed(1), 0);
  EXPECT_EQ(imp->setLed(1), 0);
  EXPECT_TRUE(steady(89, "0"));
  EXPECT_EQ(imp->setLed(0), 0);
  // The service is a local object, so the facade must drop its pointer before the object goes out
  // of scope and TearDown runs.
  imp->m_led = nullptr;
  EXPECT_EQ(thread_count(), before);
}

}  // namespace
