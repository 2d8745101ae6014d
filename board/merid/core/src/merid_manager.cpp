#include "merid/merid_manager.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "board_id.h"
#include "board_storage.h"
#include "cmd_runner.h"
#include "merid/merid_components.h"
#include "merid/merid_imp.h"
#include "merid/merid_log.h"
#include "merid/merid_stm.h"
#include "merid_cfg/merid_cfg.h"
#include "merid_cfg/merid_cfg_groups.h"
#include "merid_helpers.h"
#include "merid_core_build.h"
#include "net_utils.h"
#include "oslite.h"
#include "os_thread.h"
#include "systemlog.h"
#include "unit_paths.h"

MeridManager* p_merid = nullptr;

namespace {

constexpr const char* kFirstStartMarker = "/hdmilow.cfg";
constexpr const char* kMarkerText = "hdmi0";  // only the file's existence is ever tested
constexpr int kEth1Interface = 3;
constexpr int kBoardStm9 = 9;
constexpr int kBoardStm10 = 10;
constexpr int kStorageMounted = 3;

int default_password_hook(const std::string& line) {
  cmdr_opts o;
  o.in = &line;  // the password never appears on a command line
  return cmdr_run({"chpasswd"}, o);
}

std::atomic<merid_device_info_fn> g_device_info{GetDeviceInfo};
std::atomic<void (*)()> g_reboot{nullptr};
std::atomic<int (*)(const std::string&)> g_password_hook{default_password_hook};
std::atomic<qbrx_imp*> g_board{nullptr};

// Components that live for the whole process: a restart reuses them.
MeridWiFi* g_wifi = nullptr;
MeridLogin* g_login = nullptr;
MeridFilesManager* g_files = nullptr;
bool g_process_components_made = false;

using merid_detail::group;
using merid_detail::make;

void eth1_down() {
  try {
    std::fprintf(stderr, "disable fec eth1 down \n\r");
    cmdr_run({"modprobe", "fec"});
    for (int i = 0; i < 6; ++i) {
      std::string out;
      cmdr_opts o;
      o.flags = CMDR_CAPTURE;
      o.out = &out;
      cmdr_run({"ip", "link", "show"}, o);
      if (out.find("eth1") != std::string::npos) break;
      OS_MSleep(200);
    }
    cmdr_run({"ifconfig", "eth1", "up"});
    OS_MSleep(200);
    cmdr_run({"ifconfig", "eth1", "down"});
  } catch (...) {
    std::fprintf(stderr, "%s.%d eth1 set-up ended by an exception\n\r", "eth1_down", __LINE__);
  }
}

bool has_line_break_or_colon(const std::string& s) { return s.find_first_of(":\r\n") != std::string::npos; }

}  // namespace

void merid_set_device_info(merid_device_info_fn fn) { g_device_info.store(fn ? fn : GetDeviceInfo); }
void merid_set_reboot(void (*fn)()) { g_reboot.store(fn); }
void merid_set_password_hook(int (*fn)(const std::string&)) {
  g_password_hook.store(fn ? fn : default_password_hook);
}
void merid_bind_board(qbrx_imp* board) { g_board.store(board); }
qbrx_imp* merid_board() { return g_board.load(); }

void merid_call_reboot() {
  if (auto fn = g_reboot.load()) {
    fn();
    return;
  }
  OS_Reboot();
}

void merid_release_process_components() {
  delete g_files;
  delete g_login;
  delete g_wifi;
  g_files = nullptr;
  g_login = nullptr;
  g_wifi = nullptr;
  g_process_components_made = false;
}

std::string convertDateToString(int date) {
  return std::to_string(date / 10000) + "." + std::to_string(date / 100 - (date / 10000) * 100) + "." +
         std::to_string(date % 100);
}

MeridManager::MeridManager() = default;

MeridManager::~MeridManager() {
  // stop() normally ran; make sure no thread outlives the object.
  stop_waker_.stop();
  m_storage_run.store(0);
  if (m_storage_thread.joinable()) m_storage_thread.join();
  if (m_reset_thread.joinable()) m_reset_thread.join();
  if (m_eth1_thread.joinable()) m_eth1_thread.join();
  join_sleep_threads();
}

void MeridManager::checkSTMConnectivity() {
  if (m_board_id != kBoardStm9 && m_board_id != kBoardStm10) return;
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d", __FUNCTION__, __LINE__);
  m_stm = new MeridSTM(this);
  const uint32_t t0 = OS_GetKHClock();
  for (;;) {
    int version = 0;
    const uint32_t now = OS_GetKHClock();
    if (now - t0 > static_cast<uint32_t>(stm_answer_ms)) break;
    if (m_stm->getVersion(version) == 0) {
      const int ms = static_cast<int>(OS_GetKHClock() - t0);
      systemlog_print(SYSTEMLOG_MERID_INFO, "STM version(%d) ms(%d)", version, ms);
      std::fprintf(stderr, "%s.%d STM version(%d) ms(%d)\n\r", __FUNCTION__, __LINE__, version, ms);
      return;
    }
    OS_MSleep(stm_retry_ms);
  }
  std::fprintf(stderr, "%s.%d No STM\n\r", __FUNCTION__, __LINE__);
  delete m_stm;
  m_stm = nullptr;
}

void MeridManager::start() {
  auto& comp = merid_components();
  // 1. Settings.
  m_cfg = new MeridCFG();
  m_cfg->load();
  // 2-3. Access servers and the fourth network interface.
  if (m_cfg) {
    int acc = -1, net_enable = 1;
    bool have_net = false;
    {
      auto g = m_cfg->guard();
      if (auto* a = group<AccessBoardCfg>(m_cfg, "access_board")) acc = a->acc_board;
      if (auto* n = group<networkCfg>(m_cfg, "network_setup" + std::to_string(kEth1Interface))) {
        have_net = true;
        net_enable = n->net_enable;
      }
    }
    if (acc >= 0) enable_access_board_servers(acc);
    if (have_net && net_enable == 0) m_eth1_thread = OS_StartThread("merid_eth1", eth1_down);
  }
  // 4. Facade and log.
  m_imp = new MeridImp(this);
  m_log = new MeridLog();
  // 5. Versions and board.
  int stm_version = 0, date = 0;
  m_imp->getVersion(m_version, stm_version, date);
  get_board_id(m_board_id);
  std::string created = convertDateToString(date);
  if (created.empty()) created = "unknown";
  // 6-8. Microcontroller, clock, log.
  checkSTMConnectivity();
  m_imp->loadTime();
  m_log->init();
  // 9-10. Edition banner.
  m_imp->getCurrApplication(m_app_id);
  const char* edition = m_app_id == MERID_APP_ID_KOLVET ? "Kolvet" : (m_app_id == MERID_APP_ID_PYRRIN ? "Pyrrin" : nullptr);
  if (edition) {
    const std::string stars(63, '*');
    std::fprintf(stderr, "%s\n\r", stars.c_str());
    std::fprintf(stderr, "%s.%d Start %s version(%d) Created on[%s] \n\r", __FUNCTION__, __LINE__, edition, m_version,
                 created.c_str());
    std::fprintf(stderr, "%s\n\r", stars.c_str());
    m_log->write(merid_log::INFO, "Start %s version(%d) Created on[%s]", edition, m_version, created.c_str());
    systemlog_print(SYSTEMLOG_MERID_INFO, "Start %s version(%d) Created on[%s]", edition, m_version,
                    created.c_str());
  } else {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d Unknown application(%d)", __FUNCTION__, __LINE__, m_app_id);
  }
  // 11. Microcontroller state.
  if (!m_stm) {
    m_log->write(merid_log::ERROR, "No STM - reboot system");
    systemlog_print(SYSTEMLOG_MERID_ERROR, "No STM - reboot system");
  } else {
    int v = 0;
    if (m_stm->getVersion(v) == 0) m_log->write(merid_log::INFO, "STM version(%d)", v);
  }
  // 12-14. Components.
  m_modem = make(comp.modem, this);
  if (m_app_id == MERID_APP_ID_KOLVET)
    m_events_new = make(comp.events_new, this);
  else
    m_events = make(comp.events, this);
  if (!g_process_components_made) {
    g_process_components_made = true;
    g_wifi = make(comp.wifi, this);
    g_login = make(comp.login, this);
    g_files = make(comp.files, this);
  }
  m_wifi = g_wifi;
  m_login = g_login;
  m_files = g_files;
  if (m_files) m_files->attach(this);
  // 15. Facade and power rails.
  if (m_imp) {
    m_imp->init();
    if (m_app_id == MERID_APP_ID_KOLVET)
      m_imp->applyExternalPowerKolvat();
    else
      m_imp->applyExternalPowerPyrrin();
    m_imp->applyGPIOSetup(0);
    m_imp->applyGPIOSetup(1);
  }
  // 16-17. Network and storage watch.
  setNetwork();
  stop_waker_.reset();
  m_storage_run.store(1);
  m_storage_thread = OS_StartThread("merid_storage", [this] {
    try {
      manageStorageStatus();
    } catch (...) {
      std::fprintf(stderr, "%s.%d storage watch ended by an exception\n\r", "manageStorageStatus", __LINE__);
    }
  });
  // 18-19. Command server, then the facade.
  m_msg = make(comp.msg_manager, this);
  if (m_msg) m_msg->start();
  m_imp->start();
  // 20. First-start root password.
  struct stat st;
  if (::stat(unit_path(kFirstStartMarker).c_str(), &st) != 0) changeLogin("", "");
  // 21. Working mode.
  int working_mode = 0;
  bool have_event = false;
  {
    auto g = m_cfg->guard();
    if (auto* e = group<eventCfg>(m_cfg, "event")) {
      have_event = true;
      working_mode = e->working_mode;
    }
  }
  MeridEventEngine* engine = m_events ? static_cast<MeridEventEngine*>(m_events) : m_events_new;
  if (have_event && working_mode != 0) {
    if (engine) {
      engine->init();
      engine->start();
    }
  } else {
    m_log->write(merid_log::INFO, "Working mode: manual");
    if (m_stm) m_stm->updateEventsBits(1);
  }
  // 22. Periodic reset of the Pyrrin edition.
  if (m_app_id == MERID_APP_ID_PYRRIN)
    m_reset_thread = OS_StartThread("merid_reset", [this] {
      try {
        manageResetSystem();
      } catch (...) {
        std::fprintf(stderr, "%s.%d periodic reset ended by an exception\n\r", "manageResetSystem", __LINE__);
      }
    });
}

void MeridManager::stop() {
  // Command server first: no command runs into what follows.
  if (m_msg) {
    m_msg->stop();
    delete m_msg;
    m_msg = nullptr;
  }
  // Own threads: storage watch, periodic reset, eth1 set-up, sleep requests.
  stop_waker_.stop();
  m_storage_run.store(0);
  if (m_storage_thread.joinable()) m_storage_thread.join();
  if (m_reset_thread.joinable()) m_reset_thread.join();
  if (m_eth1_thread.joinable()) m_eth1_thread.join();
  join_sleep_threads();
  // Event engines end their threads (their resume lists stay for the next start).
  if (m_events) m_events->shutdown();
  if (m_events_new) m_events_new->shutdown();
  MeridLed* led = m_imp ? m_imp->m_led : nullptr;
  // The LED managers ask the facade: they end before it goes.
  if (led) led->stop();
  // The facade's threads ask the modem, and the modem's thread calls the
  // engines (text messages) and the facade (ready and time callbacks): the
  // facade stops, then the modem goes before either of them is deleted.
  if (m_imp) m_imp->stop();
  // The catalogue outlives this manager: it lets go of its store and log.
  if (m_files) m_files->attach(nullptr);
  std::fprintf(stderr, "%s.%d \n\r", __FUNCTION__, __LINE__);
  delete m_modem;
  m_modem = nullptr;
  if (m_imp) m_imp->m_modem = nullptr;
  delete m_events;
  m_events = nullptr;
  delete m_imp;
  m_imp = nullptr;
  delete led;
  delete m_events_new;
  m_events_new = nullptr;
  delete m_cfg;
  m_cfg = nullptr;
  delete m_log;
  m_log = nullptr;
  delete m_stm;
  m_stm = nullptr;
  m_wifi = nullptr;
  m_login = nullptr;
  m_files = nullptr;
}

void MeridManager::setNetwork() {
  if (!m_cfg) return;
  int cell_enable = 0, wifi_enable = 0;
  {
    auto g = m_cfg->guard();
    if (auto* c = group<cellularCfg>(m_cfg, "cellular")) cell_enable = c->enable;
    if (auto* w = group<wifiCfg>(m_cfg, "wifi")) wifi_enable = w->enable;
  }
  if (m_modem && cell_enable != 0) {
    std::fprintf(stderr, "%s.%d Activating cellular\n\r", __FUNCTION__, __LINE__);
    m_modem->setEnable(1);
  }
  if (m_wifi && wifi_enable != 0) {
    std::fprintf(stderr, "%s.%d start wifi\n\r", __FUNCTION__, __LINE__);
    m_wifi->enable(1);
    m_wifi->start();
  }
}

int MeridManager::setWorkingMode(int mode) {
  MeridEventEngine* engine = m_events ? static_cast<MeridEventEngine*>(m_events) : m_events_new;
  if (mode != 0) {
    if (engine) engine->start();
    return 0;
  }
  if (engine) engine->stop();
  if (m_log) m_log->write(merid_log::INFO, "Start operation in manual mode");
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d Start operation in manual mode\n\r", __FUNCTION__, __LINE__);
  std::fprintf(stderr, "%s.%d Start manual working mode\n\r", __FUNCTION__, __LINE__);
  return 0;
}

int MeridManager::getDeviceName(char* name) {
  int status = -1, fs = 0;
  uint32_t size = 0, total = 0, used = 0, fre = 0;
  char mount[8] = {};
  const int rc = g_device_info.load()(0, mount, &status, &fs, &size, &total, &used, &fre);
  if (rc >= 0 && status == kStorageMounted) {
    if (name) std::memcpy(name, mount, sizeof mount);
    return 0;
  }
  systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d ERROR: Storage device not exists \n\r", __FUNCTION__, __LINE__);
  std::printf("%s.%d Storage device not exists \n\r", __FUNCTION__, __LINE__);
  return -1;
}

int MeridManager::currApplication() {
  int app = -1;
  if (m_imp && m_imp->getCurrApplication(app) == 0) return app;
  return -1;
}

int MeridManager::getTimeToPowerOff() { return m_events ? m_events->getTimeToPowerOff() : -1; }

int MeridManager::cancelAutoShutdown() {
  std::fprintf(stderr, "%s.%d cancel auto power off\n\r", __FUNCTION__, __LINE__);
  if (m_log) m_log->write(merid_log::INFO, "Cancel auto power off");
  m_pending_power_off = 0;
  m_pending_power_off_sec = -1;
  return 0;
}

int MeridManager::changeLogin(std::string user, std::string password) {
  if (user.empty()) user = "root";
  if (password.empty()) password = MERID_ROOT_FIRST_PASSWORD;
  if (has_line_break_or_colon(user) || has_line_break_or_colon(password)) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d user or password refused (':' or line break)\n\r", __FUNCTION__,
                    __LINE__);
    return -1;
  }
  const int rc = g_password_hook.load()(user + ":" + password);
  if (rc != 0) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d password of %s not set (%d)\n\r", __FUNCTION__, __LINE__,
                    user.c_str(), rc);
    return 0;
  }
  // Written only once the password is set, so a failed set is tried again next start.
  const std::string marker = unit_path(kFirstStartMarker);
  std::ofstream(marker) << kMarkerText;
  return 0;
}

int MeridManager::writeToCellularUART(std::string) { return 0; }

void MeridManager::manageStorageStatus() {
  bool had_disk = false;
  while (m_storage_run.load()) {
    if (!merid_clock().sleep(stop_waker_, 1000)) break;
    if (!m_storage_run.load()) break;
    int status = -1, fs = 0;
    uint32_t size = 0, total = 0, used = 0, fre = 0;
    char name[8] = {};
    g_device_info.load()(0, name, &status, &fs, &size, &total, &used, &fre);
    // The sizes go out before the state: whoever sees a mounted medium (a
    // start's free-space check, the status answer) sees its size with it.
    if (status == kStorageMounted) {
      m_device_size.store(size);
      m_used_space.store(used);
    }
    m_fs_kind.store(fs);
    m_storage_status.store(status);
    if (status == kStorageMounted) {
      if (!had_disk) {
        std::fprintf(stderr, "%s.%d Detect Disk\n\r", __FUNCTION__, __LINE__);
        systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d Detect Disk", __FUNCTION__, __LINE__);
        if (m_log) m_log->write(merid_log::INFO, "Detect Disk");
        if (m_files) m_files->loadFiles();
      }
      had_disk = true;
    } else {
      if (had_disk) {
        std::fprintf(stderr, "%s.%d No Disk\n\r", __FUNCTION__, __LINE__);
        systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d No Disk", __FUNCTION__, __LINE__);
        if (m_log) m_log->write(merid_log::INFO, "No Disk");
        if (m_files) m_files->clearFiles();
      }
      had_disk = false;
    }
  }
}

void MeridManager::join_sleep_threads() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lk(sleep_mu_);
    threads.swap(sleep_threads_);
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

// ---- free functions ----

void start_merid_app() {
  std::fprintf(stderr, "%s.%d *****start!!!!!!*****\n\r", __FUNCTION__, __LINE__);
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d *************** Start MERID APPLICATION  ************** \n\r",
                  __FUNCTION__, __LINE__);
  p_merid = new MeridManager();
  p_merid->start();
}

void stop_merid_app() {
  std::fprintf(stderr, "%s.%d *****stop!!!!!!*****\n\r", __FUNCTION__, __LINE__);
  if (!p_merid) return;
  MeridManager* m = p_merid;
  m->stop();
  p_merid = nullptr;
  delete m;
}
