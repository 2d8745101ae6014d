// The Merid facade's lifecycle and status: fault bits, the log summary, the
// microcontroller version cache (python3 emulator), the temperature through
// the board core's thermal file, web-client tracking and a destroy right
// after the start.
#include <gtest/gtest.h>

#include <filesystem>

#include "cfg_records.h"
#include "merid/merid_imp.h"
#include "merid/merid_log.h"
#include "merid/merid_manager.h"
#include "merid_edition/merid_edition.h"
#include "merid/merid_stm.h"
#include "merid_cfg/merid_cfg.h"
#include "merid_cfg/merid_cfg_groups.h"
#include "merid_doubles.h"
#include "merid_test_util.h"
#include "qbrx_imp.h"
#include "qbxr_cfg.h"
#include "live_harness.h"
#include "unit_test_support.h"

using namespace merid_test;
using pty_test::PyPeer;
using unit_test::thread_count;
using unit_test::wait_until;

namespace {

class Facade : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("UNIT_CMD_LOG", root.at("/cmd.log").c_str(), 1);
    setenv("UNIT_CMD_DRY", "1", 1);
    root.write("/management/.keep", "");
    testing::internal::CaptureStderr();
    cfg = std::make_unique<qbxr_cfg>();
    cfg->read_cfg();
    testing::internal::GetCapturedStderr();
    ex_qbrx_cfg = cfg.get();
    Journal::get().clear();
  }
  void TearDown() override {
    merid_bind_board(nullptr);
    merid_components() = merid_default_components();
    merid_set_clock(nullptr);
    ex_qbrx_cfg = nullptr;
    unsetenv("UNIT_CMD_LOG");
    unsetenv("UNIT_CMD_DRY");
  }
  std::vector<std::string> user_lines() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root.at("/management/log"), ec))
      for (auto& l : lines_of(read_file(e.path().string()))) out.push_back(l.substr(l.find("] [") + 2));
    return out;
  }
  int count_lines(const std::string& text) const {
    int n = 0;
    for (const auto& l : user_lines()) n += l.find(text) != std::string::npos;
    return n;
  }
  unit_test::TempRoot root;
  std::unique_ptr<qbxr_cfg> cfg;
};

TEST_F(Facade, FaultBits) {
  struct row {
    int state, total, used, temperature, gps_fix;
    uint32_t bits;
  } rows[] = {
      {3, 1000000, 795201, 40, 0, MERID_FAULT_DISK_FULL},  // 204799 KB free
      {3, 1000000, 795200, 40, 0, 0},                      // 204800 KB free
      {3, 1000000, 1000001, 40, 0, MERID_FAULT_DISK_FULL},
      {3, 0, 0, 40, 0, 0},
      {0, 0, 0, 80, 0, MERID_FAULT_NO_DEVICE},
      {1, 0, 0, 81, 0, MERID_FAULT_NO_PARTITION | MERID_FAULT_TEMPERATURE},
      {2, -1, 0, 40, 1, MERID_FAULT_NOT_MOUNTED | MERID_FAULT_GPS_NO_FIX},
      {-1, 0, 0, 40, 2, 0},
  };
  MeridImp imp(nullptr);
  for (const row& r : rows) {
    imp.m_status.storage_state = r.state;
    imp.m_status.total_size = r.total;
    imp.m_status.used_size = r.used;
    imp.m_status.temperature = r.temperature;
    imp.m_gps_status.fix = r.gps_fix;
    imp.updateSystemFaults();
    int faults = -1;
    imp.getUpdateSystemFaults(faults);
    EXPECT_EQ(static_cast<uint32_t>(faults), r.bits) << r.state << " " << r.used << " " << r.temperature;
  }
}

TEST_F(Facade, LogSummary) {
  MeridLog log;
  log.init();
  MeridCFG store;
  store.load();
  CfgItem* item = nullptr;
  ASSERT_EQ(store.getCFGGroupPTR("gps", item), 0);
  dynamic_cast<gpsCfg*>(item)->state = 1;
  MeridImp imp(nullptr);
  imp.updateLogStatus();  // without a log: nothing
  imp.m_log = &log;
  imp.m_cfg = &store;
  imp.m_status = merid_status_t{3, 1000000, 795201, 0, 0, 45};
  imp.m_cell_status.quality = 101;
  imp.updateLogStatus();
  imp.m_status = merid_status_t{2, -1, 795201, 0, 0, 46};
  imp.m_cell_status.quality = 100;
  // The band is the modem's text: a line feed in it stays inside the line.
  std::snprintf(imp.m_cell_status.band, sizeof imp.m_cell_status.band, "B20\nX");
  imp.updateLogStatus();
  const std::vector<std::string> want = {
      "[info] GPS Data: invalid data",
      "[info] Disk status: Total size(976.6)MB Uses(776.6)MB disk full(79.5%)",
      "[info] Temperatue: 45",
      "[info] Battery: 0",
      "[info] GPS Data: invalid data",
      "[info] Disk status: not exist",
      "[info] Temperatue: 46",
      "[info] Battery: 0",
      "[info] Cellular quality_percent(100) band[B20\\nX]",
  };
  EXPECT_EQ(user_lines(), want);
}

TEST_F(Facade, MicrocontrollerVersionIsReadUntilItAnswersThenKept) {
  const std::string flag = root.at("/answer");
  PyPeer peer(root, "/dev/ttymxc2", stm_body(R"PY(
def handle(cid, data):
    if cid == 0xD8:
        if not os.path.exists(')PY" + flag + R"PY('):
            return b''
        return frame(cid, [int(open(')PY" + flag + R"PY(').read())])
    return frame(cid, [cid])
)PY"));
  ASSERT_TRUE(peer.ready());
  MeridManager m;
  m.m_log = new MeridLog();
  m.m_log->init();
  m.m_stm = new MeridSTM(&m);
  m.m_stm->rx_timeout_ms = 200;
  m.m_imp = new MeridImp(&m);
  m.m_imp->init();
  m.m_imp->update_period_ms = 50;
  m.m_imp->start();
  int v = -1, stm_v = -1, date = -1;
  m.m_imp->getVersion(v, stm_v, date);
  EXPECT_EQ(stm_v, 0);
  root.write("/answer", "5");
  ASSERT_TRUE(wait_until([&] {
    m.m_imp->getVersion(v, stm_v, date);
    return stm_v == 5;
  }, 20000));
  root.write("/answer", "9");
  auto d8 = [&] {
    int n = 0;
    for (const auto& r : peer.lines("req")) n += r.substr(4, 2) == "D8";
    return n;
  };
  std::this_thread::sleep_for(std::chrono::milliseconds(800));  // a request under way ends
  const int asked = d8();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // several refresher turns
  m.m_imp->getVersion(v, stm_v, date);
  EXPECT_EQ(stm_v, 5);
  EXPECT_EQ(d8(), asked);
  m.stop();
}

TEST_F(Facade, TemperatureFailureDoesNotFreezeTheStatus) {
  qbrx_imp board;
  merid_bind_board(&board);
  const char* thermal = "/sys/class/thermal/thermal_zone0/temp";
  root.write(thermal, "45000\n");
  MeridManager m;
  m.m_imp = new MeridImp(&m);
  m.m_imp->init();
  m.m_imp->update_period_ms = 20;
  m.m_imp->start();
  gps_status_t g;
  merid_status_t s;
  cell_status_t c;
  auto temperature = [&] {
    m.m_imp->getStatus(g, s, c);
    return s.temperature;
  };
  ASSERT_TRUE(wait_until([&] { return temperature() == 45; }));
  std::filesystem::remove(root.at(thermal));
  m.m_storage_status = 0;  // the status goes on: the storage state follows
  ASSERT_TRUE(wait_until([&] {
    m.m_imp->getStatus(g, s, c);
    return s.storage_state == 0;
  }));
  EXPECT_EQ(temperature(), 45);  // last value kept
  root.write(thermal, "81000\n");
  ASSERT_TRUE(wait_until([&] { return temperature() == 81; }));
  ASSERT_TRUE(wait_until([&] {
    int f = 0;
    m.m_imp->getUpdateSystemFaults(f);
    return (f & MERID_FAULT_TEMPERATURE) != 0;
  }));
  m.stop();
}

TEST_F(Facade, WebClients) {
  MeridManager m;
  m.m_log = new MeridLog();
  m.m_log->init();
  m.m_imp = new MeridImp(&m);
  m.m_imp->init();
  m.m_imp->web_connected_ms = 100;
  m.m_imp->web_disconnected_ms = 300;
  root.write("/tmp/web_alive_10.0.0.9", "1");  // left from before: removed at start
  m.m_imp->start();
  EXPECT_FALSE(root.exists("/tmp/web_alive_10.0.0.9"));
  const long now = static_cast<long>(::time(nullptr));
  root.write("/tmp/web_alive_10.0.0.7", std::to_string(now - 61));
  root.write("/tmp/web_alive_foo", std::to_string(now));
  root.write("/tmp/web_alive_10.0.0.8", std::to_string(now));
  ASSERT_TRUE(wait_until([&] { return count_lines("Web client connected (IP=10.0.0.7)") == 1; }));
  ASSERT_TRUE(wait_until([&] { return count_lines("Web client disconnected (IP=10.0.0.7)") == 1; }));
  // The line is written before the file goes.
  EXPECT_TRUE(wait_until([&] { return !root.exists("/tmp/web_alive_10.0.0.7"); }, 2000));
  EXPECT_TRUE(root.exists("/tmp/web_alive_foo"));
  EXPECT_EQ(count_lines("(IP=foo)"), 0);
  // A client whose back end keeps the file fresh is connected once and stays.
  for (int i = 0; i < 10; ++i) {
    root.write("/tmp/web_alive_10.0.0.8", std::to_string(::time(nullptr)));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(count_lines("Web client connected (IP=10.0.0.8)"), 1);
  EXPECT_EQ(count_lines("Web client disconnected (IP=10.0.0.8)"), 0);
  EXPECT_EQ(m.m_imp->m_web_clients.size(), 1u);
  m.stop();
}

TEST_F(Facade, DestroyRightAfterStartEndsEveryThread) {
  merid_components() = doubles();
  const int before = thread_count();
  for (int i = 0; i < 3; ++i) {
    MeridManager m;
    m.m_imp = new MeridImp(&m);
    m.m_imp->init();
    m.m_imp->start();
    delete m.m_imp;
    m.m_imp = nullptr;
  }
  EXPECT_EQ(thread_count(), before);
  EXPECT_EQ(Journal::get().count("video start"), 3);
  EXPECT_EQ(Journal::get().count("video delete"), 3);
}

}  // namespace
