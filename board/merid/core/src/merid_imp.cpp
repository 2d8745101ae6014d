/*
 * Runs the unit's services behind one facade. init() borrows the manager's parts and makes others
 * from factories, start() reads the settings and launches the services in a fixed order, and
 * stop() ends the threads before term() deletes parts made here. The status thread gathers
 * storage, temperature, GPS and cellular readings, from which the fault bits and the log summary
 * are derived. Two more threads follow web clients through alive files whose names carry the
 * client's address. init() has to come before start(), which skips parts that are null.
 */
#include "merid/merid_imp.h"

#include <arpa/inet.h>
#include <dirent.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "cfg_records.h"
#include "merid/merid_components.h"
#include "merid/merid_log.h"
#include "merid/merid_manager.h"
#include "merid/merid_stm.h"
#include "merid_cfg/merid_cfg.h"
#include "merid_cfg/merid_cfg_groups.h"
#include "merid_devices/merid_pelco_d.h"
#include "merid_helpers.h"
#include "os_thread.h"
#include "qbrx_imp.h"
#include "qbxr_cfg.h"
#include "systemlog.h"
#include "unit_paths.h"

// The extra slot gives the count value its own text. Position is what ties a text to its code: a
// surplus entry does not compile, while a lacking one leaves a null pointer at the end.
const char* const ErrTxt[ERROR_TYPE_COUNT + 1] = {
    "ERROR_TYPE_OK",
    "ERROR_TYPE_INIT_FAILED",
    "ERROR_TYPE_LOAD_LIB_FAILED",
    "ERROR_TYPE_SET_PARAMS_FAILED",
    "ERROR_TYPE_CREATE_FILE_NAME_FAILED",
    "ERROR_TYPE_START_FAILED",
    "ERROR_TYPE_START_LOW_RECORD_FAILED",
    "ERROR_TYPE_DISK_ERROR",
    "ERROR_TYPE_NO_DISK",
    "ERROR_TYPE_DISK_NOT_FORMATTED",
    "ERROR_TYPE_DISK_IS_CURRENTLY_FORMATTED",
    "ERROR_TYPE_CFG_ERROR",
    "ERROR_TYPE_INVALID_IP_ADDRESS",
    "ERROR_TYPE_DISK_FULL",
    "ERROR_TYPE_LOCKED_FILE",
    "ERROR_RTSP_MODE",
    "ERROR_TYPE_SENDING_FILE",
    "ERROR_TYPE_UNKNOWN",
    "ERROR_TYPE_COUNT",
};

namespace {

using merid_detail::group;
using merid_detail::make;

// Expects network byte order, as inet_pton stores it and as the client map uses for its keys.
std::string dotted(uint32_t ip_net) {
  char buf[INET_ADDRSTRLEN] = {};
  struct in_addr a;
  a.s_addr = ip_net;
  ::inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

// An exception ends the loop running inside, and nothing restarts it until the next start().
template <class F>
void guarded(const char* name, F&& f) {
  try {
    f();
  } catch (...) {
    std::fprintf(stderr, "%s.%d thread ended by an exception\n\r", name, __LINE__);
  }
}

}  // namespace

MeridImp::MeridImp(MeridManager* manager) : m_manager(manager) {}

// stop() returns at once if it has run before, so threads begun since then are joined separately,
// before term() deletes parts they may use.
MeridImp::~MeridImp() {
  stop();
  // A format or upload asked for after the stop is joined here.
  format_waker_.stop();
  {
    // The join happens with format_mu_ held, so the format thread must be able to finish without
    // taking that lock.
    std::lock_guard<std::mutex> lk(format_mu_);
    if (m_format_thread.joinable()) m_format_thread.join();
  }
  joinUnload();
  term();
}

// Pointers copied from the manager are borrowed and never deleted by term().
void MeridImp::init() {
  if (m_manager) {
    m_cfg = m_manager->m_cfg;
    m_wifi = m_manager->m_wifi;
    m_log = m_manager->m_log;
    m_modem = m_manager->m_modem;
    m_stm = m_manager->m_stm;
    m_files = m_manager->m_files;
    m_login = m_manager->m_login;
  }
  auto& comp = merid_components();
  // make() gives null for a missing factory or one that throws, which is why later uses test the
  // pointer first.
  m_video = make(comp.video, m_manager);
  m_gps = make(comp.gps, m_manager);
  m_vpn = make(comp.vpn, m_manager);
  if (m_cfg) m_pelcoD = new MeridPelcoD(*m_cfg);
  m_led = make(comp.led, m_manager);
  m_ai_event_setup = make(comp.ai_event_setup, m_manager);
  m_gps_status = gps_status_t{};
  m_status = merid_status_t{};
  std::lock_guard<std::mutex> lk(m_status_mutex);
  m_cell_status = cell_status_t{};
}

// Settings are copied in one block and the store's guard is released before any service starts,
// since later steps such as getAccelerometerParams() take it again.
void MeridImp::start() {
  // Rearms stop(), which does nothing while this flag is set.
  m_stopped.store(false);
  // These defaults hold when the store or a group is missing: -1 leaves the LEDs alone, and 0
  // keeps GPS, modem time, pan-tilt head and port forwarding off.
  int led_mode = -1, gps_state = 0, time_src = 0, pelco_enabled = 0, cam_mode = 0, cam_port = 0, board_port = 0;
  std::string cam_ip;
  if (m_cfg) {
    auto g = m_cfg->guard();
    if (auto* l = group<ledCfg>(m_cfg, "led")) led_mode = l->mode;
    if (auto* p = group<gpsCfg>(m_cfg, "gps")) gps_state = p->state;
    if (auto* t = group<timeCfg>(m_cfg, "time")) time_src = t->src;
    if (auto* p = group<pelcoDCfg>(m_cfg, "pelcodsetup")) pelco_enabled = p->enabled_flag;
    if (auto* c = group<cameraIpCfg>(m_cfg, "camera_ip")) {
      cam_mode = c->mode;
      cam_ip = c->ip_camera;
      cam_port = c->camera_port;
      board_port = c->board_port;
    }
  }
  // 1. LEDs and GPS.
  if (led_mode >= 0) setLed(led_mode);
  if (gps_state == 1 && m_gps) m_gps->start();
  // 2-4. Web server, web clients, video.
  startWebServer();
  trackWebClients();
  if (m_video) m_video->start();
  // 5. Status refresher.
  waker_.reset();
  // Lets updateInfo() log one GPS line again after each start.
  gps_logged_ = false;
  // Must be set before the thread exists, because its loop tests the flag first.
  m_running.store(1);
  m_update_info_thread = OS_StartThread("merid_status", [this] { guarded("updateInfo", [this] { updateInfo(); }); });
  // 6. Network time from the modem.
  if (time_src == 1 && m_modem) m_modem->m_update_time_flag = 1;
  // 7. Automatic video.
  m_auto_start_thread = OS_StartThread("merid_autostart", [this] { guarded("startAutoVideo", [this] { startAutoVideo(); }); });
  // 8. Accelerometer.
  if (m_stm) {
    // A failed read leaves both values 0, and those zeros are then sent to the microcontroller.
    int full_scale = 0, threshold = 0;
    getAccelerometerParams(full_scale, threshold);
    m_stm->setAccelerometer(full_scale, threshold);
  }
  // 9. Pan-tilt head.
  if (m_pelcoD && pelco_enabled == 1) m_pelcoD->start();
  // 10. Modem callbacks.
  if (m_modem) {
    // The lambdas hold a bare this, so the modem must not call them once this object is deleted.
    m_modem->on_ready = [this] { onCellularReady(); };
    m_modem->on_time = [this](int h, int mi, int s, int d, int mo, int y) { onCellularTimeReady(h, mi, s, d, mo, y); };
  }
  // 11. Camera port forwarding.
  if (cam_mode != 0) enableCameraPortForwarding(cam_ip, board_port, cam_port);
}

void MeridImp::stop() {
  // The manager stops the facade before it deletes the modem; the destructor's
  // call then finds nothing left to stop.
  if (m_stopped.exchange(true)) return;
  // Flag and waker come first, so the status thread is already winding down while video and GPS
  // stop. Nothing is deleted here: threads still being joined find their parts intact.
  m_running.store(0);
  waker_.stop();
  if (m_video) {
    systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d  call m_video->stopAll\n\r", __FUNCTION__, __LINE__);
    m_video->stopAll();
  }
  if (m_gps) {
    systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d  call m_gps->stop\n\r", __FUNCTION__, __LINE__);
    m_gps->stop();
  }
  if (m_pelcoD) {
    systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d  call m_pelcoD->stop_pelcoD\n\r", __FUNCTION__, __LINE__);
    m_pelcoD->stop();
  }
  if (m_update_info_thread.joinable()) {
    systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d  call m_update_info_thread.join()\n\r", __FUNCTION__, __LINE__);
    m_update_info_thread.join();
  }
  if (m_auto_start_thread.joinable()) m_auto_start_thread.join();
  m_web_tracking.store(0);
  // Both web threads sleep on this one waker, so a single stop ends both waits.
  web_waker_.stop();
  if (m_web_connected_thread.joinable()) m_web_connected_thread.join();
  if (m_web_disconnected_thread.joinable()) m_web_disconnected_thread.join();
  format_waker_.stop();
  {
    std::lock_guard<std::mutex> lk(format_mu_);
    if (m_format_thread.joinable()) m_format_thread.join();
  }
  joinUnload();
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d  exit stop \n\r", __FUNCTION__, __LINE__);
}

int MeridImp::stopAllVideo() { return m_video ? m_video->stopAll() : -1; }

// Call only after the threads are joined. Nulling each pointer makes a second call harmless.
void MeridImp::term() {
  delete m_video;
  m_video = nullptr;
  delete m_gps;
  m_gps = nullptr;
  delete m_vpn;
  m_vpn = nullptr;
  delete m_pelcoD;
  m_pelcoD = nullptr;
  delete m_ai_event_setup;
  m_ai_event_setup = nullptr;
}

// The lock is for the cellular part, which the modem fills in place under the same mutex.
int MeridImp::getStatus(gps_status_t& gps, merid_status_t& status, cell_status_t& cell) {
  gps = m_gps_status;
  status = m_status;
  std::lock_guard<std::mutex> lk(m_status_mutex);
  cell = m_cell_status;
  return 0;
}

void MeridImp::getUpdateSystemFaults(int& faults) { faults = static_cast<int>(m_system_faults.load()); }

// The bits are collected in a local and stored once, so a reader never sees a half-built set.
// Storage states 0 to 2 each have their own bit, 3 is tested for free space, and others such as -1
// set none.
void MeridImp::updateSystemFaults() {
  uint32_t f = 0;
  const merid_status_t s = m_status;
  switch (s.storage_state) {
    case 0: f |= MERID_FAULT_NO_DEVICE; break;
    case 1: f |= MERID_FAULT_NO_PARTITION; break;
    case 2: f |= MERID_FAULT_NOT_MOUNTED; break;
    case 3:
      // An unknown or zero size never counts as full. The subtraction is done in 64 bits so it
      // cannot overflow.
      if (s.total_size > 0 && (s.used_size >= s.total_size ||
                               static_cast<int64_t>(s.total_size) - s.used_size <= MERID_DISK_FULL_FREE_KB))
        f |= MERID_FAULT_DISK_FULL;
      break;
    default: break;
  }
  // 1 means the receiver runs without a fix; 0 means GPS is off, which is no fault.
  if (m_gps_status.fix == 1) f |= MERID_FAULT_GPS_NO_FIX;
  if (s.temperature > MERID_TEMPERATURE_LIMIT) f |= MERID_FAULT_TEMPERATURE;
  m_system_faults.store(f);
}

void MeridImp::updateLogStatus() {
  if (!m_log) return;
  int gps_state = 0;
  if (m_cfg) {
    auto g = m_cfg->guard();
    if (auto* p = group<gpsCfg>(m_cfg, "gps")) gps_state = p->state;
  }
  const gps_status_t gps = m_gps_status;
  const merid_status_t s = m_status;
  if (gps_state == 1) {
    if (gps.fix != 0)
      m_log->write(merid_log::INFO, "GPS Data: Lon(%f) Lat(%f) Alt(%f) speed(%f) satellites(%d)", gps.longitude,
                   gps.latitude, gps.altitude, gps.speed, gps.satellites);
    else
      m_log->write(merid_log::INFO, "GPS Data: invalid data");
  }
  // Covers both 0 for no storage and -1 for not mounted, and keeps the division below away from
  // zero.
  if (s.total_size <= 0) {
    m_log->write(merid_log::INFO, "Disk status: not exist");
  } else {
    double total = s.total_size, used = s.used_size;
    // Worked out while both numbers share a unit: 250 of 1000 gives 25.0. The printed units are
    // chosen separately for each number.
    const double pct = used / total * 100;
    std::string tu, uu;
    getSizeValue(total, tu);
    getSizeValue(used, uu);
    m_log->write(merid_log::INFO, "Disk status: Total size(%.1f)%s Uses(%.1f)%s disk full(%.1f%%)", total, tu.c_str(),
                 used, uu.c_str(), pct);
  }
  m_log->write(merid_log::INFO, "Temperatue: %d", s.temperature);
  m_log->write(merid_log::INFO, "Battery: %d", static_cast<int>(s.battery));
  cell_status_t cell;
  {
    // Copied first, so the log is written without holding up the modem's updates.
    std::lock_guard<std::mutex> lk(m_status_mutex);
    cell = m_cell_status;
  }
  // A quality above 100 is no percentage and gets no line. The band text is bounded by its array
  // size in case it has no terminating zero.
  if (cell.quality <= 100)
    m_log->write(merid_log::INFO, "Cellular quality_percent(%d) band[%s]", cell.quality,
                 merid_log::printable({cell.band, strnlen(cell.band, sizeof cell.band)}).c_str());
}

// version and date stay untouched without a board. The microcontroller is asked only while the
// cached version is still 0, meaning not yet known.
int MeridImp::getVersion(int& version, int& stm_version, int& date) {
  if (qbrx_imp* b = merid_board()) {
    b->get_version(&version);
    b->get_date_version(date);
  }
  if (m_stm_version.load() == 0 && m_stm) cacheStmVersion();
  stm_version = m_stm_version.load();
  return 0;
}

// The first non-zero answer stays; an answer that arrives later (a request of
// another thread that was already under way) does not replace it.
void MeridImp::cacheStmVersion() {
  // Callers check m_stm beforehand. The exchange at the end succeeds only while the cache still
  // holds 0.
  int v = 0;
  if (m_stm->getVersion(v) != 0 || v == 0) return;
  int32_t none = 0;
  m_stm_version.compare_exchange_strong(none, v);
}

int MeridImp::getCurrentMount(int& device) {
  qbrx_imp* b = merid_board();
  return b ? b->get_current_device(&device) : -1;
}

// Returns -1 and leaves app untouched when the board settings or their slot are missing.
int MeridImp::getCurrApplication(int& app) {
  if (!ex_qbrx_cfg) return -1;
  auto* a = ex_qbrx_cfg->at<app_in_board>(SLOT_app_in_board);
  if (!a) return -1;
  app = a->app;
  return 0;
}

// Readings are stored first, so the summary and the fault bits at the end of a turn work from that
// turn's values.
void MeridImp::updateInfo() {
  const merid_clock_t& clock = merid_clock();
  bool first = true;
  uint32_t last_summary = clock.mono_ms();
  while (m_running.load()) {
    // 1. Microcontroller version, until it answers.
    if (m_stm_version.load() == 0 && m_stm) cacheStmVersion();
    // 2. Storage, as the manager's watch last read it.
    if (m_manager) {
      const int st = m_manager->m_storage_status.load();
      m_status.storage_state = st;
      // No storage gives size 0, not mounted gives -1. used_size and fs_type keep their old values
      // in both cases, so readers must check that total_size is positive before using them.
      if (st == 0 || st == -1) {
        m_status.total_size = 0;
      } else if (st == 2) {
        m_status.total_size = -1;
      } else {
        m_status.total_size = static_cast<int32_t>(m_manager->m_device_size.load());
        m_status.used_size = static_cast<int32_t>(m_manager->m_used_space.load());
        m_status.fs_type = static_cast<uint32_t>(m_manager->m_fs_kind.load());
      }
    }
    // 3. Temperature: a failed read keeps the last value (one line per run of failures).
    int degrees = 0;
    qbrx_imp* b = merid_board();
    if (b && b->get_temperture(degrees) == 0) {
      m_status.temperature = degrees;
      temp_fail_run_ = 0;
    } else if (temp_fail_run_++ == 0) {
      systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d  cannot get temperture\n\r", __FUNCTION__, __LINE__);
    }
    // 4. GPS.
    if (m_gps && m_gps->isActive()) {
      // Starting from the current values keeps fields that getStatus() does not fill.
      gps_status_t g = m_gps_status;
      std::string t;
      int fix = 0;
      m_gps->getStatus(g.longitude, g.latitude, g.altitude, g.speed, g.satellites, fix, t);
      g.fix = fix;
      std::snprintf(g.time, sizeof g.time, "%s", t.c_str());
      m_gps_status = g;
      if (fix != 0 && !gps_logged_ && m_log) {
        gps_logged_ = true;
        m_log->write(merid_log::INFO, "GPS Data: Lon(%f) Lat(%f) Alt(%f) Speed(%f) Satellites(%d)", g.longitude,
                     g.latitude, g.altitude, g.speed, g.satellites);
      }
    } else {
      // Only the fix is cleared; the last position stays in the status.
      m_gps_status.fix = 0;
    }
    // 5. Cellular.
    if (m_modem) {
      std::lock_guard<std::mutex> lk(m_status_mutex);
      m_modem->getInfo(m_cell_status);
    }
    // 6. Summary on the first turn, then every half hour.
    const uint32_t now = clock.mono_ms();
    // Unsigned subtraction survives the wrap of the 32-bit millisecond counter after about 49.7
    // days: now 0x100 with a last summary at 0xFFFFFF00 gives 512 ms.
    if (first || now - last_summary > summary_period_ms) {
      first = false;
      last_summary = now;
      updateLogStatus();
    }
    // 7. Fault bits.
    updateSystemFaults();
    if (!clock.sleep(waker_, update_period_ms)) break;
  }
}

// Leftover alive files are removed before the threads start, so clients of an earlier run are not
// reported as connected.
void MeridImp::trackWebClients() {
  // As "rm /tmp/web_alive_*".
  const std::string dir = unit_path(merid_web::ALIVE_DIR);
  const std::string prefix = merid_web::ALIVE_PREFIX;
  std::error_code ec;
  // With the error code, a missing folder yields an empty range and no exception.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::error_code ec2;
    if (e.path().filename().string().compare(0, prefix.size(), prefix) == 0) std::filesystem::remove(e.path(), ec2);
  }
  web_waker_.reset();
  m_web_tracking.store(1);
  m_web_connected_thread = OS_StartThread("merid_webconn", [this] {
    guarded("webConnected", [this] {
      while (m_web_tracking.load()) {
        scanWebClients();
        if (!merid_clock().sleep(web_waker_, web_connected_ms)) break;
      }
    });
  });
  m_web_disconnected_thread = OS_StartThread("merid_webdisc", [this] {
    guarded("webDisconnected", [this] {
      while (m_web_tracking.load()) {
        // Sleeps before its first check, unlike the connect thread, which scans at once and fills
        // the map.
        if (!merid_clock().sleep(web_waker_, web_disconnected_ms)) break;
        dropSilentWebClients();
      }
    });
  });
}

// Each client has one file: the name is the prefix plus its IPv4 address, the content the time it
// was last seen, in seconds. New addresses are logged and added, known ones only get the new time.
void MeridImp::scanWebClients() {
  const std::string dir = unit_path(merid_web::ALIVE_DIR);
  const std::string prefix = merid_web::ALIVE_PREFIX;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (struct dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    struct in_addr a;
    // Names whose rest is not an IPv4 address are passed over.
    if (::inet_pton(AF_INET, name.c_str() + prefix.size(), &a) != 1) continue;
    FILE* f = std::fopen((dir + "/" + name).c_str(), "r");
    if (!f) continue;
    long t = 0;
    const int got = std::fscanf(f, "%ld", &t);
    std::fclose(f);
    // A file without a number is skipped until the next scan, and a known client keeps its earlier
    // time.
    if (got != 1) continue;
    // Taken only after the file is read, so the other thread does not wait on file access.
    std::lock_guard<std::mutex> lk(web_mutex_);
    auto it = m_web_clients.find(a.s_addr);
    if (it == m_web_clients.end()) {
      const std::string ip = dotted(a.s_addr);
      systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d Web client connected (IP=%s)", __FUNCTION__, __LINE__, ip.c_str());
      if (m_log) m_log->write(merid_log::INFO, "Web client connected (IP=%s)", ip.c_str());
      m_web_clients[a.s_addr] = WebClient{a.s_addr, t};
    } else {
      it->second.last_seen = t;
    }
  }
  ::closedir(d);
}

void MeridImp::dropSilentWebClients() {
  const int64_t now = merid_clock().wall();
  std::lock_guard<std::mutex> lk(web_mutex_);
  for (auto it = m_web_clients.begin(); it != m_web_clients.end();) {
    // The limit itself still counts as alive: with a silence of 30 s at time 1000, a client last
    // seen at 970 stays and one at 969 is dropped. The files must therefore carry wall-clock time.
    if (it->second.last_seen < now - merid_web::SILENCE_S) {
      const std::string ip = dotted(it->first);
      systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d Web client disconnected (IP=%s)", __FUNCTION__, __LINE__,
                      ip.c_str());
      if (m_log) m_log->write(merid_log::INFO, "Web client disconnected (IP=%s)", ip.c_str());
      std::error_code ec;
      // If the file stayed, the next scan would report the client as connected again.
      std::filesystem::remove(unit_path(std::string(merid_web::ALIVE_DIR) + "/" + merid_web::ALIVE_PREFIX + ip), ec);
      // erase() returns the next entry; stepping on from the erased iterator would be invalid.
      it = m_web_clients.erase(it);
    } else {
      ++it;
    }
  }
}

// ---- operations used by the start and the power services ----

int MeridImp::getAccelerometerParams(int& full_scale, int& am_treshold) {
  // Cleared first, so a caller that ignores the result, as start() does, still gets defined
  // values.
  full_scale = 0;
  am_treshold = 0;
  if (!m_cfg) return -1;
  auto g = m_cfg->guard();
  auto* a = group<accelerometerCfg>(m_cfg, "acc_setup");
  if (!a) return -1;
  full_scale = a->full_scale;
  am_treshold = a->am_treshold;
  return 0;
}

void MeridImp::reboot() {
  std::fprintf(stderr, "%s.%d reboot\n\r", __FUNCTION__, __LINE__);
  // The restart goes through the manager; without one, only the line above is printed.
  if (m_manager) m_manager->reboot();
}
