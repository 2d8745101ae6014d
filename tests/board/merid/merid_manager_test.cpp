// The Merid manager with doubles of the components other modules build: the
// order of creation and stop, the microcontroller check against the python3
// emulator, settings that reach the access servers, modem and Wi-Fi, the
// working mode, the first-start root password, the eth1 commands, the storage
// watch over a real tmpfs, the entry points and repeated start and stop.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <filesystem>

#include "cfg_records.h"
#include "merid/merid_imp.h"
#include "merid/merid_log.h"
#include "merid/merid_manager.h"
#include "merid_edition/merid_edition.h"
#include "merid/merid_stm.h"
#include "merid_cfg/merid_cfg.h"
#include "merid_core_build.h"
#include "merid_doubles.h"
#include "merid_events/merid_events_imp.h"
#include "merid_events/merid_events_new_imp.h"
#include "merid_test_util.h"
#include "qbxr_cfg.h"
#include "live_harness.h"
#include "unit_test_support.h"

using namespace merid_test;
using pty_test::PyPeer;
using unit_test::thread_count;
using unit_test::wait_until;

namespace {

int g_app = 8;
int app_id() { return g_app; }

std::vector<std::string> g_passwords;
int g_password_rc = 0;
int password_hook(const std::string& line) {
  g_passwords.push_back(line);
  return g_password_rc;
}

class Manager : public ::testing::Test {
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
    set_app(8);
    merid_cfg_set_app_id_provider(app_id);
    merid_components() = doubles();
    Journal::get().clear();
    g_passwords.clear();
    g_password_rc = 0;
    merid_set_password_hook(password_hook);
  }
  void TearDown() override {
    if (p_merid) stop_merid_app();
    merid_release_process_components();
    merid_components() = merid_default_components();
    merid_set_password_hook(nullptr);
    merid_set_device_info(nullptr);
    merid_set_clock(nullptr);
    merid_set_reboot(nullptr);
    merid_cfg_set_app_id_provider(nullptr);
    ex_qbrx_cfg = nullptr;
    unsetenv("UNIT_CMD_LOG");
    unsetenv("UNIT_CMD_DRY");
  }
  void set_app(int app) {
    g_app = app;
    cfg->at<app_in_board>(SLOT_app_in_board)->app = app;
  }
  void set_board(int id) {
    const unsigned char b[4] = {0, 0, 0, static_cast<unsigned char>(id)};
    root.write("/proc/device-tree/drova_board_info/board-id", std::string(reinterpret_cast<const char*>(b), 4));
  }
  // Settings file of the edition with the given groups (JSON members).
  void settings(const std::string& members) {
    root.write(g_app == 8 ? "/management/kolvat1.cfg" : "/management/pyrrin1.cfg", "{" + members + "}");
  }
  std::string cmd_log() const { return read_file(root.at("/cmd.log")); }
  std::string user_log() const { return user_log_text(root.at("/management/log")); }
  unit_test::TempRoot root;
  std::unique_ptr<qbxr_cfg> cfg;
};

TEST_F(Manager, CreatesAndStopsItsComponentsInOrder) {
  start_merid_app();
  ASSERT_NE(p_merid, nullptr);
  EXPECT_EQ(p_merid->m_app_id, 8);
  EXPECT_EQ(p_merid->m_stm, nullptr);  // board id unknown: no microcontroller
  EXPECT_EQ(p_merid->m_events, nullptr);
  ASSERT_NE(p_merid->m_events_new, nullptr);
  EXPECT_EQ(p_merid->getTimeToPowerOff(), -1);
  const std::vector<std::string> created = {"modem new", "events_new new", "wifi new",  "login new",
                                            "files new", "video new",      "msg new",   "msg start",
                                            "video start"};
  EXPECT_EQ(Journal::get().events(), created);
  EXPECT_NE(user_log().find("[info] Start Kolvet version("), std::string::npos) << user_log();
  EXPECT_NE(user_log().find("[error] No STM - reboot system"), std::string::npos);
  EXPECT_NE(user_log().find("Working mode: manual"), std::string::npos);
  Journal::get().clear();
  stop_merid_app();
  EXPECT_EQ(p_merid, nullptr);
  // The modem goes before the engines and the facade it calls back.
  const std::vector<std::string> stopped = {"msg stop",     "msg delete",   "events_new shutdown",
                                            "video stopAll", "modem delete", "video delete",
                                            "events_new delete"};
  EXPECT_EQ(Journal::get().events(), stopped);
}

TEST_F(Manager, PyrrinMakesItsOwnEngineAndWorkingModeOneStartsIt) {
  set_app(6);
  settings(R"("event": {"working_mode": 1}, "reset_timeout": {"reset_timeout_h": 0})");
  start_merid_app();
  EXPECT_EQ(p_merid->m_events_new, nullptr);
  ASSERT_NE(p_merid->m_events, nullptr);
  EXPECT_EQ(Journal::get().count("events new"), 1);
  const int init = Journal::get().at("events init"), start = Journal::get().at("events start");
  EXPECT_GE(init, 0);
  EXPECT_GT(start, init);
  EXPECT_EQ(user_log().find("Working mode: manual"), std::string::npos);
  EXPECT_NE(user_log().find("Start Pyrrin version("), std::string::npos);
}

// The real engines, made by application id: events mode starts their threads,
// manual mode ends them and deletes the resume file, the personality stop
// joins every thread (a running Kolvet event's too) and keeps the file.
TEST_F(Manager, RealEventEnginesFollowWorkingModeAndShutdown) {
  const auto real = merid_default_components();
  const uint8_t resume[] = {1, 0, 0, 0};
  for (int app : {6, 8}) {
    SCOPED_TRACE(app);
    set_app(app);
    merid_components().events = real.events;
    merid_components().events_new = real.events_new;
    settings(R"("event": {"working_mode": 1}, "reset_timeout": {"reset_timeout_h": 0})");
    if (app == 6) {
      event_params_t e{};
      e.id = 40;
      e.trigger_type = 1;
      e.duration_min = 10;
      e.end_time = -1;
      const auto bytes = encode_events_bin({e});
      root.write(merid_events::PYRRIN_EVENTS_FILE, std::string(bytes.begin(), bytes.end()));
      root.write(merid_events::RESUME_FILE, std::string(reinterpret_cast<const char*>(resume), 4));
    } else {
      event_params_new_t e;
      e.id = 6;
      e.state = 1;
      e.trigger_method = 1;
      action_delay_t d;
      d.duration_num = 10;
      d.duration_units = 1;
      e.actions = {d};
      root.write(merid_events::KOLVET_EVENTS_FILE, encode_events_cfg({e}));
      const uint8_t six[] = {6, 0, 0, 0};
      root.write(merid_events::RESUME_FILE, std::string(reinterpret_cast<const char*>(six), 4));
    }
    start_merid_app();
    ASSERT_NE(p_merid, nullptr);
    if (app == 6) {
      EXPECT_NE(dynamic_cast<merid_events::MeridEventsImp*>(p_merid->m_events), nullptr);
    } else {
      EXPECT_NE(dynamic_cast<merid_events::MeridEventsNewImp*>(p_merid->m_events_new), nullptr);
    }
    EXPECT_TRUE(wait_until([&] { return unit_test::threads_named("merid_ev_time") == 1; }, 5000));
    EXPECT_TRUE(wait_until([&] { return unit_test::threads_named("merid_ev_ai") == (app == 8 ? 1 : 0); }, 5000));
    // The event of the resume file runs again.
    if (app == 8) {
      EXPECT_TRUE(wait_until([&] { return unit_test::threads_named("merid_ev_run") == 1; }, 10000));
    } else {
      event_params_t a{};
      EXPECT_TRUE(wait_until([&] { return p_merid->m_events->getActiveEventInfo(0, a) == 0; }, 10000));
      EXPECT_EQ(+a.is_resume, 1);
      EXPECT_EQ(+a.id, 1);
    }
    EXPECT_TRUE(wait_until([&] { return root.read(merid_events::RESUME_FILE).size() == 4; }, 10000));
    EXPECT_EQ(p_merid->setWorkingMode(0), 0);
    EXPECT_EQ(unit_test::threads_named("merid_ev_time"), 0);
    EXPECT_FALSE(root.exists(merid_events::RESUME_FILE));
    EXPECT_EQ(p_merid->setWorkingMode(1), 0);
    EXPECT_TRUE(wait_until([&] { return unit_test::threads_named("merid_ev_time") == 1; }, 5000));
    // Personality stop: every thread joined, the resume file left for the next start.
    root.write(merid_events::RESUME_FILE, std::string(reinterpret_cast<const char*>(resume), 4));
    stop_merid_app();
    for (const char* t : {"merid_ev_time", "merid_ev_stm", "merid_ev_active", "merid_ev_ai", "merid_ev_run"})
      EXPECT_EQ(unit_test::threads_named(t), 0) << t;
    EXPECT_TRUE(root.exists(merid_events::RESUME_FILE));
    merid_release_process_components();
  }
}

// The facade's event operations reach the edition's engine; -1 without it.
TEST_F(Manager, FacadeEventOperationsReachTheEngine) {
  const auto real = merid_default_components();
  merid_components().events = real.events;
  merid_components().events_new = real.events_new;
  set_app(6);
  start_merid_app();
  ASSERT_NE(p_merid, nullptr);
  MeridImp* imp = p_merid->m_imp;
  event_params_t e{};
  e.id = 44;
  e.trigger_type = 1;
  e.end_time = -1;
  EXPECT_EQ(imp->addEvent(&e), 0);
  EXPECT_EQ(imp->getEventsCount(), 1);
  event_params_t back{};
  EXPECT_EQ(imp->getEventInfo(0, back), 0);
  EXPECT_EQ(+back.id, 44);
  event_params_t other = e;
  other.id = 45;
  EXPECT_EQ(imp->editEvent(&other), -1);
  EXPECT_EQ(imp->deleteEvent(45), -1);
  EXPECT_EQ(imp->getActiveEventInfo(0, back), -1);
  EXPECT_EQ(imp->deleteEvent(44), 0);
  event_params_new_t k;
  EXPECT_EQ(imp->setEventNew(0, &k), -1);  // no Kolvet engine in this edition
  EXPECT_EQ(imp->getEventsCountNew(), -1);
  stop_merid_app();
  merid_release_process_components();

  set_app(8);
  start_merid_app();
  ASSERT_NE(p_merid, nullptr);
  imp = p_merid->m_imp;
  k.state = 1;
  k.trigger_method = 2;
  EXPECT_EQ(imp->setEventNew(0, &k), 0);
  EXPECT_EQ(k.id, 6);
  EXPECT_EQ(imp->getEventsCountNew(), 1);
  event_params_new_t kb;
  EXPECT_EQ(imp->getEventInfoNew(0, kb), 0);
  EXPECT_EQ(kb.trigger_method, 2);
  k.trigger_method = 3;
  EXPECT_EQ(imp->setEventNew(1, &k), 0);
  k.id = 9;
  EXPECT_EQ(imp->setEventNew(1, &k), -1);
  EXPECT_EQ(imp->deleteEventNew(9), -1);
  std::list<events_status_t> st;
  EXPECT_EQ(imp->getActiveEventStatus(st), 0);
  EXPECT_TRUE(st.empty());
  EXPECT_EQ(imp->deleteEventNew(6), 0);
  EXPECT_EQ(imp->addEvent(&e), -1);  // no Pyrrin engine in this edition
}

TEST_F(Manager, WorkingModeSwitchAndAutoShutdownCancel) {
  start_merid_app();
  Journal::get().clear();
  EXPECT_EQ(p_merid->setWorkingMode(1), 0);
  EXPECT_EQ(p_merid->setWorkingMode(0), 0);
  EXPECT_EQ(Journal::get().events(), std::vector<std::string>({"events_new start", "events_new stop"}));
  EXPECT_NE(user_log().find("Start operation in manual mode"), std::string::npos);
  p_merid->m_pending_power_off = 1;
  p_merid->m_pending_power_off_sec = 30;
  EXPECT_EQ(p_merid->cancelAutoShutdown(), 0);
  EXPECT_EQ(p_merid->m_pending_power_off, 0);
  EXPECT_EQ(p_merid->m_pending_power_off_sec, -1);
  EXPECT_EQ(p_merid->currApplication(), 8);
  EXPECT_EQ(convertDateToString(260615), "26.6.15");
  EXPECT_EQ(convertDateToString(150626), "15.6.26");
}

TEST_F(Manager, SettingsReachAccessServersModemAndWiFi) {
  settings(R"("access_board": {"acc_board": 9}, "cellular": {"enable": 1}, "wifi": {"enable": 1},
              "network_setup3": {"net_enable": 1})");
  start_merid_app();
  const std::string log = cmd_log();
  EXPECT_NE(log.find("telnetd\n"), std::string::npos) << log;   // bit 1
  EXPECT_NE(log.find("killall tcpsvd"), std::string::npos);      // bit 2 clear
  EXPECT_NE(log.find("nmbd"), std::string::npos);                // bit 8
  EXPECT_EQ(log.find("modprobe fec"), std::string::npos);        // eth1 enabled: left alone
  EXPECT_EQ(Journal::get().count("modem enable 1"), 1);
  EXPECT_LT(Journal::get().at("wifi enable 1"), Journal::get().at("wifi start"));
}

TEST_F(Manager, DisabledEth1IsTakenDown) {
  settings(R"("network_setup3": {"net_enable": 0})");
  start_merid_app();
  stop_merid_app();  // joins the set-up thread
  const std::string log = cmd_log();
  const size_t a = log.find("modprobe fec"), b = log.find("ip link show"), c = log.find("ifconfig eth1 up"),
               d = log.find("ifconfig eth1 down");
  ASSERT_NE(a, std::string::npos) << log;
  ASSERT_NE(d, std::string::npos);
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_LT(c, d);
}

TEST_F(Manager, FirstStartRootPassword) {
  start_merid_app();
  ASSERT_EQ(g_passwords.size(), 1u);
  EXPECT_EQ(g_passwords[0], std::string("root:") + MERID_ROOT_FIRST_PASSWORD);
  EXPECT_TRUE(root.exists("/hdmilow.cfg"));
  stop_merid_app();
  // The marker keeps the password as it is.
  start_merid_app();
  stop_merid_app();
  EXPECT_EQ(g_passwords.size(), 1u);
  // A failed set leaves no marker, so the next start tries again.
  std::filesystem::remove(root.at("/hdmilow.cfg"));
  g_password_rc = 1;
  start_merid_app();
  stop_merid_app();
  EXPECT_EQ(g_passwords.size(), 2u);
  EXPECT_FALSE(root.exists("/hdmilow.cfg"));
  // The runner's hook: a bare chpasswd, the password only on its input.
  merid_set_password_hook(nullptr);
  start_merid_app();
  stop_merid_app();
  const std::string log = cmd_log();
  EXPECT_NE(log.find("chpasswd\n"), std::string::npos) << log;
  EXPECT_EQ(log.find(MERID_ROOT_FIRST_PASSWORD), std::string::npos);
  EXPECT_EQ(user_log().find(MERID_ROOT_FIRST_PASSWORD), std::string::npos);
}

TEST_F(Manager, LoginRefusesSeparatorsAndLineBreaks) {
  MeridManager m;
  for (const char* bad : {"a:b", "a\nb", "a\rb"}) {
    EXPECT_EQ(m.changeLogin(bad, "pw"), -1) << bad;
    EXPECT_EQ(m.changeLogin("user", bad), -1) << bad;
  }
  EXPECT_TRUE(g_passwords.empty());
  EXPECT_EQ(m.changeLogin("user", "pw"), 0);
  EXPECT_EQ(g_passwords, std::vector<std::string>({"user:pw"}));
}

TEST_F(Manager, EntryPointsAnswerOnlyWhileThePersonalityRuns) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(merid_streaming_status(0), -1);
  EXPECT_EQ(merid_streaming_operation(0, 1), -1);
  EXPECT_EQ(set_ai_enc_params(0), -1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("p_merid is null"), std::string::npos);
  start_merid_app();
  EXPECT_EQ(merid_streaming_status(0), 0);
  EXPECT_EQ(set_ai_enc_params(0), 0);
  stop_merid_app();
  EXPECT_EQ(merid_streaming_status(0), -1);
  // A test hook starts the personality; without a microcontroller it refuses.
  testing::internal::CaptureStderr();
  EXPECT_EQ(merid_send_cmd_stm(214), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("err no stm"), std::string::npos);
  EXPECT_NE(p_merid, nullptr);
}

TEST_F(Manager, RepeatedStartAndStopLeaveNoThread) {
  settings(R"("network_setup3": {"net_enable": 0})");
  const int before = thread_count();
  for (int i = 0; i < 3; ++i) {
    start_merid_app();
    stop_merid_app();
  }
  EXPECT_TRUE(wait_until([&] { return thread_count() == before; }, 5000)) << thread_count() << " vs " << before;
}

// ---- with the microcontroller emulator ----

class ManagerWithStm : public Manager {
 protected:
  void start_peer(const std::string& handle) {
    peer = std::make_unique<PyPeer>(root, "/dev/ttymxc2", stm_body(handle));
    ASSERT_TRUE(peer->ready()) << peer->log();
  }
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const auto& r : peer->lines("req")) {
      const std::string hex = r.substr(0, r.find(' '));
      out.push_back(hex.substr(4, 2) + (hex.size() > 8 ? hex.substr(8, 2) : ""));
    }
    return out;
  }
  std::unique_ptr<PyPeer> peer;
};

TEST_F(ManagerWithStm, ALateAnswerKeepsTheLink) {
  set_board(9);
  start_peer(R"PY(
first = []
def handle(cid, data):
    if cid == 0xD8:
        if not first:
            first.append(now_ms())
        if now_ms() - first[0] < 3000:
            return b''
    return frame(cid, [0x01, 0x02] if cid == 0xD8 else [cid])
)PY");
  testing::internal::CaptureStderr();
  start_merid_app();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_NE(p_merid->m_stm, nullptr);
  const size_t at = err.find("STM version(258) ms(");
  ASSERT_NE(at, std::string::npos) << err;
  EXPECT_GE(std::atoi(err.c_str() + at + 20), 3000);  // answered 3 s after the first request
  EXPECT_NE(user_log().find("[info] STM version(258)"), std::string::npos);
  // Manual working mode tells the microcontroller the enabled event bits 1.
  const auto sent = ids();
  EXPECT_NE(std::find(sent.begin(), sent.end(), "DC01"), sent.end());
  // The test hook asks for the wake-up reason; other numbers send nothing.
  // (The facade's status refresher may ask for the version meanwhile.)
  const size_t n = peer->lines("req").size();
  EXPECT_EQ(merid_send_cmd_stm(215), -1);
  EXPECT_EQ(merid_send_cmd_stm(214), 0);
  const auto all = ids();
  std::vector<std::string> hook(all.begin() + static_cast<long>(n), all.end());
  hook.erase(std::remove(hook.begin(), hook.end(), "D8"), hook.end());
  EXPECT_EQ(hook, std::vector<std::string>({"D6"}));
}

TEST_F(ManagerWithStm, OtherBoardsNeverOpenThePort) {
  set_board(5);
  start_peer(kEchoHandle);
  start_merid_app();
  EXPECT_EQ(p_merid->m_stm, nullptr);
  EXPECT_EQ(pty_test::open_count(peer->tty()), 0);
  stop_merid_app();
  EXPECT_TRUE(peer->lines("rx").empty());
}

TEST_F(ManagerWithStm, SilenceFreesTheLink) {
  set_board(10);
  start_peer(R"PY(
def handle(cid, data):
    return b''
)PY");
  MeridManager m;
  p_merid = &m;
  m.stm_answer_ms = 1500;
  testing::internal::CaptureStderr();
  m.start();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(m.m_stm, nullptr);
  EXPECT_NE(err.find("No STM"), std::string::npos);
  EXPECT_EQ(pty_test::open_count(peer->tty()), 0);
  m.stop();
  p_merid = nullptr;
}

// ---- storage watch on a real tmpfs ----

TEST_F(Manager, StorageWatchLoadsAndClearsTheCatalogueOnce) {
  if (!unit_test::is_root()) GTEST_SKIP() << "mounting a tmpfs needs root";
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "no private mount namespace";
  root.write("/dev/mmcblk1", "");
  root.write("/dev/mmcblk1p1", "");
  std::filesystem::create_directories(root.at("/sd1"));
  start_merid_app();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // no disk yet: nothing may happen
  EXPECT_EQ(Journal::get().count("files load"), 0);
  ASSERT_EQ(mount("tmpfs", root.at("/sd1").c_str(), "tmpfs", 0, "size=4m"), 0);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until([] { return Journal::get().count("files load") == 1; }, 5000));
  const auto load_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  EXPECT_EQ(p_merid->m_storage_status.load(), 3);
  char mounted[8] = {};
  EXPECT_EQ(p_merid->getDeviceName(mounted), 0);
  EXPECT_STREQ(mounted, "/sd1");
  ASSERT_EQ(umount(root.at("/sd1").c_str()), 0);
  t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until([] { return Journal::get().count("files clear") == 1; }, 5000));
  const auto clear_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // and only once each
  EXPECT_EQ(Journal::get().count("files load"), 1);
  EXPECT_EQ(Journal::get().count("files clear"), 1);
  RecordProperty("load_ms", static_cast<int>(load_ms.count()));
  RecordProperty("clear_ms", static_cast<int>(clear_ms.count()));
  EXPECT_NE(user_log().find("Detect Disk"), std::string::npos);
  EXPECT_NE(user_log().find("No Disk"), std::string::npos);
  char name[8] = {};
  EXPECT_EQ(p_merid->getDeviceName(name), -1);
}

}  // namespace
