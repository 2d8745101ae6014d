// The facade's files, format, events-mode, log, factory-default and
// device-control operations: the recording catalogue's pages and file
// actions, the upload worker, the disk format thread, the recording folders
// of the medium, the size text, the log settings of the board configuration,
// the factory reset, the Pelco-D head and the NextVision camera.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app_id.h"
#include "board_storage.h"
#include "cfg_records.h"
#include "cfg_side_records.h"
#include "cmd_runner.h"
#include "devices/next_vision.h"
#include "merid/merid_imp.h"
#include "merid/merid_log.h"
#include "merid/merid_manager.h"
#include "merid_cfg/merid_cfg.h"
#include "merid_cfg/merid_cfg_groups.h"
#include "merid_devices/merid_pelco_d.h"
#include "merid_helpers.h"
#include "os_thread.h"
#include "qbrx_imp.h"
#include "qbxr_cfg.h"
#include "systemlog.h"
#include "unit_paths.h"

using merid_detail::get_group;
using merid_detail::group;
using merid_detail::set_group;

namespace {

constexpr const char* kFirstStartMarker = "/hdmilow.cfg";
constexpr const char* kEncryptionFiles = "/management/enryption_files";
// Size of the name buffer including the closing zero, so a device name has at most 9 usable
// characters.
constexpr int kDeviceNameSize = 10;

// Without a board object this returns -1, which formatThread() treats as a format that failed to
// start.
int board_format_start() {
  qbrx_imp* b = merid_board();
  return b ? b->format_device(0, STORAGE_FORMAT_EXFAT, 0, 0) : -1;
}
int board_format_status(int* active) {
  qbrx_imp* b = merid_board();
  // The comma expression clears *active before -1 is returned, so a caller does not go on with a
  // stale "still running" value.
  if (!b) return *active = 0, -1;
  return b->get_format_device_status(active);
}
int board_format_result() { return StorageFormatLastResult(); }

const merid_format_ops_t kBoardFormat = {board_format_start, board_format_status, board_format_result};
// Only the pointer is kept, so a table given to merid_set_format_ops() has to live as long as it
// may be used. It is atomic because the format thread reads it while another thread may replace
// it.
std::atomic<const merid_format_ops_t*> g_format{&kBoardFormat};

template <class F>
void guarded(const char* name, F&& f) {
  // An exception that leaves a thread's function ends the whole process through std::terminate, so
  // it is caught and reported here. Both worker threads below run inside this wrapper.
  try {
    f();
  } catch (...) {
    std::fprintf(stderr, "%s.%d thread ended by an exception\n\r", name, __LINE__);
  }
}

// Looks at the folder's own files, not at subfolders, and stops at the first match. If the folder
// cannot be opened, ec is set and the loop does not run, so false alone does not mean "empty": the
// caller has to test ec.
bool has_media_file(const std::filesystem::path& dir, std::error_code& ec) {
  static const char* const kExt[] = {".ts", ".gpx", ".jpg", ".jpeg"};
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::error_code ec2;
    if (!e.is_regular_file(ec2)) continue;
    const std::string ext = e.path().extension().string();
    // The comparison is case-sensitive: ".jpg" counts, ".JPG" does not.
    for (const char* x : kExt)
      if (ext == x) return true;
  }
  return false;
}

// The manager may hold either of two engines; m_events wins if it is set. The result can be null.
MeridEventEngine* edition_engine(MeridManager* m) {
  if (!m) return nullptr;
  if (m->m_events) return m->m_events;
  return m->m_events_new;
}

// Gives null when the record holder does not exist, so callers test the pointer before use.
template <class T>
T* board_record(int slot) {
  return ex_qbrx_cfg ? ex_qbrx_cfg->at<T>(slot) : nullptr;
}

}  // namespace

// Passing null puts the board's own functions back. A format already under way keeps the table it
// loaded at its start.
void merid_set_format_ops(const merid_format_ops_t* ops) { g_format.store(ops ? ops : &kBoardFormat); }

// ---- files ----

int MeridImp::getFilesByIDX(int mux, int first, int& total, std::vector<file_data_t>& files) {
  // The page length is fixed at MERID_FILES_PAGE; the caller pages by moving first and uses total
  // to know where to end.
  if (!m_files) return -1;
  return m_files->getFilesList(mux, first, MERID_FILES_PAGE, total, files);
}

int MeridImp::getFilesFolder(std::vector<std::string>& folders) {
  if (!m_files) return -1;
  return m_files->getFolderList(folders);
}

// Runs one action on files of one mux. The names lie back to back in slots, each in a field of
// MERID_FILE_SLOT bytes, so slots must hold count times that many bytes for actions 0 to 2. Action
// 3 ignores count and slots, and an unknown action returns 0 without doing anything.
int MeridImp::applyActionFiles(int action, int mux, int count, const char* slots) {
  if (!m_files) return -1;
  switch (action) {
    case 0: {
      int result = 0;
      for (int k = 0; k < count; ++k) {
        const char* slot = slots + static_cast<size_t>(k) * MERID_FILE_SLOT;
        // A name may fill its field with no closing zero; strnlen keeps the string from running
        // into the next field.
        const int r = m_files->removeFile(mux, std::string(slot, strnlen(slot, MERID_FILE_SLOT)));
        // One failure does not stop the rest. The last non-zero result is returned: results of 0,
        // -1, 0 give -1.
        if (r != 0) result = r;
      }
      return result;
    }
    case 1: return m_files->lockFiles(mux, count, slots);
    case 2: return m_files->sendFiles(mux, count, slots);
    case 3: return m_files->deleteAllFilesMux(mux);
    default: return 0;
  }
}

int MeridImp::getStatusActionFiles(int& state) {
  if (!m_files) return -1;
  // The field is a plain integer that another thread may change during an upload, so it is read
  // through an atomic reference.
  state = std::atomic_ref<int32_t>(m_files->upload_state).load();
  return 0;
}

// One worker uploads at a time; a request that arrives while it runs is
// merged into one more pass after the current one.
int MeridImp::unloadingFTP() {
  std::printf("%s.%d \n\r", __FUNCTION__, __LINE__);
  if (!m_files) return 0;
  std::lock_guard<std::mutex> lk(unload_mu_);
  // Several requests during one pass set the same flag and so lead to a single extra pass, not one
  // for each request.
  if (unload_busy_) {
    unload_again_ = true;
    return 0;
  }
  // The last worker has left its loop; it ends without the lock.
  if (m_unload_thread.joinable()) m_unload_thread.join();
  // Set under the lock and before the thread exists; a second caller then finds the worker busy
  // instead of starting another one.
  unload_busy_ = true;
  unload_again_ = false;
  m_unload_thread = OS_StartThread("merid_unload", [this] { guarded("unloadWorker", [this] { unloadWorker(); }); });
  return 0;
}

// The worker takes the lock at the end of each pass: it is joined outside it.
void MeridImp::joinUnload() {
  std::thread t;
  {
    // The handle is moved out under the lock, so of two callers only one gets a joinable thread;
    // the other finds an empty handle and returns.
    std::lock_guard<std::mutex> lk(unload_mu_);
    t = std::move(m_unload_thread);
  }
  if (t.joinable()) t.join();
}

void MeridImp::unloadWorker() {
  for (;;) {
    // The upload runs without the lock, so unloadingFTP() can register a further request without
    // waiting for the pass to end.
    m_files->sendUnsentFiles();
    std::lock_guard<std::mutex> lk(unload_mu_);
    // The test and the clearing of unload_busy_ share one lock. A request therefore either arrives
    // before it and gets another pass, or after it and starts a new worker; none falls in between.
    // Once m_stopped is set a pending request is dropped.
    if (!unload_again_ || m_stopped.load()) {
      unload_busy_ = false;
      unload_again_ = false;
      return;
    }
    unload_again_ = false;
  }
}

// ---- format ----

int MeridImp::formatDisk() {
  std::printf("%s.%d: format\n\r", __FUNCTION__, __LINE__);
  std::lock_guard<std::mutex> lk(format_mu_);
  // A second call waits here for a format that is still running, with format_mu_ held. That cannot
  // lock up, because formatThread() does not take this mutex.
  if (m_format_thread.joinable()) m_format_thread.join();
  // Set before the thread starts, so whoever asks right after this call already sees the format as
  // active. The return value 0 says only that the thread was started, not how the format ended.
  m_format_active.store(1);
  // A wake-up left from an earlier format would end the new thread's first wait at once; it is
  // cleared after the old thread is gone and before the new one starts.
  format_waker_.reset();
  m_format_thread = OS_StartThread("merid_format", [this] { guarded("formatThread", [this] { formatThread(); }); });
  return 0;
}

void MeridImp::formatThread() {
  std::printf("%s.%d: start format\n\r", __FUNCTION__, __LINE__);
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d start format disk\n\r", __FUNCTION__, __LINE__);
  if (m_log) m_log->write(merid_log::INFO, "Format disk");
  // Video and GPS recording are stopped before the format starts, since both write to the disk
  // that is about to be erased.
  if (m_video) m_video->stopAll();
  if (m_gps) m_gps->stopRecord();
  // Loaded once, so start, status and result of one format come from the same table even if it is
  // replaced meanwhile.
  const merid_format_ops_t* ops = g_format.load();
  bool failed = ops->start() != 0;
  if (!failed) {
    int active = 1;
    // Polls until the status is no longer 1. When the wait is cut short the loop is left with
    // active still 1; the result is then not read and no failure is logged, as the format may not
    // have ended.
    while (ops->status(&active) == 0 && active == 1)
      if (!merid_clock().sleep(format_waker_, MERID_FORMAT_POLL_MS)) break;
    if (active == 0) {
      systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d Format ended \n\r", __FUNCTION__, __LINE__);
      failed = ops->last_result() != 0;
    }
  }
  // A failed format gives the disk back as it is: recordings are allowed
  // again and the catalogue shows what is there.
  if (failed) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d format disk failed\n\r", __FUNCTION__, __LINE__);
    std::printf("%s.%d format failed\n\r", __FUNCTION__, __LINE__);
    if (m_log) m_log->write(merid_log::ERROR, "Format disk failed");
  }
  // The old list describes files from before the format, so the catalogue is read again whatever
  // the outcome.
  if (m_files) m_files->loadFiles();
  // Cleared last: a caller that sees the format as inactive finds the catalogue already reloaded.
  m_format_active.store(0);
}

// ---- recording folders and sizes ----

int MeridImp::getExistRecFoldersList(std::vector<std::string>& folders) {
  char name[kDeviceNameSize] = {};
  if (m_manager) m_manager->getDeviceName(name);
  // Closes the string even if the name filled the whole buffer. A missing manager leaves the
  // buffer all zero, which the next test turns into -1.
  name[kDeviceNameSize - 1] = 0;
  if (name[0] == 0) return -1;
  const std::filesystem::path root = unit_path(name);
  std::error_code ec;
  if (!std::filesystem::is_directory(root, ec)) return -1;
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::directory_iterator(root, ec)) {
    std::error_code ec2;
    if (!e.is_directory(ec2)) continue;
    const std::string path = e.path().string();
    const std::string rel = std::string(name) + "/" + e.path().filename().string();
    if (rel.find("mux") == std::string::npos && rel.find("gps") == std::string::npos) continue;
    // A folder that cannot be read is reported and skipped; the others are still listed.
    std::error_code ec3;
    const bool has = has_media_file(e.path(), ec3);
    if (ec3) {
      std::fprintf(stderr, "%s.%d: Failed to iterate directory [%s]: %s\n", __FUNCTION__, __LINE__, path.c_str(),
                   ec3.message().c_str());
      continue;
    }
    if (has) found.push_back(e.path().filename().string());
  }
  std::sort(found.begin(), found.end());
  // In sorted order "gps" comes before "mux", but the mux folders are to come first. One rotation
  // moves the first entry to the end: gps, mux1, mux2 becomes mux1, mux2, gps. Only one entry is
  // moved.
  if (!found.empty() && found.front().find("mux") == std::string::npos)
    std::rotate(found.begin(), found.begin() + 1, found.end());
  // Appends to what the caller passed in and does not clear it. With no media found nothing is
  // added and the result is still 0.
  folders.insert(folders.end(), found.begin(), found.end());
  return 0;
}

// Sizes under 1024 are printed as whole bytes: 1023 gives "1023 bytes". From 1024 on the value is
// divided once, so 1536 reaches getSizeValue() as 1.5, and that call supplies the unit for the
// text with two decimals.
int MeridImp::convertSizeToString(uint64_t bytes, std::string& text) {
  char buf[64];
  if (bytes < 1024) {
    std::snprintf(buf, sizeof buf, "%llu bytes", static_cast<unsigned long long>(bytes));
  } else {
    double value = static_cast<double>(bytes) / 1024.0;
    std::string unit;
    getSizeValue(value, unit);
    std::snprintf(buf, sizeof buf, "%.2f %s", value, unit.c_str());
  }
  text = buf;
  return 0;
}

// ---- events mode ----

int MeridImp::setEventsMode(int working_mode, int wait_time) {
  bool changed = false;
  const int r = set_group<eventCfg>(m_cfg, "event", [&](eventCfg& g) {
    // The comparison has to come before the assignment, or the change would go unseen. A new wait
    // time alone is stored but does not call setWorkingMode().
    changed = g.working_mode != working_mode;
    g.working_mode = working_mode;
    g.wait_time = wait_time;
  });
  if (r != 0) return r;
  if (changed && m_manager) m_manager->setWorkingMode(working_mode);
  return 0;
}

// ---- logs ----

int MeridImp::deleteLog() {
  // Without the log object the system log is left alone too, so the two logs are deleted together
  // or not at all.
  if (!m_log) return -1;
  systemlog_delete();
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d Create new log file after delete all log files\n\r", __FUNCTION__,
                  __LINE__);
  return m_log->deleteLog();
}

int MeridImp::createZipLogFiles() { return m_log ? m_log->createZipLogFiles() : -1; }

int MeridImp::getZipStatus(int& state, std::string& path) { return m_log ? m_log->getZippedStatus(state, path) : -1; }

// These settings live in the board's own records, not in m_cfg, so they need the explicit Write()
// to be stored.
int MeridImp::setLogParams(int send_log_flag, const std::string& dest_ip) {
  auto* p = board_record<log_params>(SLOT_log_params);
  if (!p) return -1;
  p->send_log_flag = send_log_flag;
  p->dest_ip = dest_ip;
  p->Write();
  return 0;
}

int MeridImp::getLogParams(int& send_log_flag, std::string& dest_ip) {
  auto* p = board_record<log_params>(SLOT_log_params);
  if (!p) return -1;
  send_log_flag = p->send_log_flag;
  dest_ip = p->dest_ip;
  return 0;
}

// ---- factory default ----

int MeridImp::factoryDefault(int bits) {
  std::fprintf(stderr, "%s.%d reset_bits(0x%x)\n\r", __FUNCTION__, __LINE__, static_cast<unsigned>(bits));
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d set factory default bits(%d)\n\r", __FUNCTION__, __LINE__, bits);
  // The bits are independent and may be combined: 5 resets the configuration and the APN, and
  // leaves events and encryption. Parts whose object is missing are passed over, and the result is
  // 0 in every case.
  if (bits & 1) {
    if (m_log) m_log->write(merid_log::INFO, "set factory default - config");
    if (m_cfg) m_cfg->setFactoryDefault();
    if (qbrx_imp* b = merid_board()) b->set_factory_default();
    if (auto* a = board_record<app_in_board>(SLOT_app_in_board)) {
      // The record's Write() stores the holder's whole main document: take
      // it from the file just removed first, or the old settings come back.
      ex_qbrx_cfg->reload_main();
      // The application id is put back into the fresh document, so the reset does not lose which
      // application the board runs. read_cfg() then brings the records in memory in line with the
      // stored file.
      a->app = get_app_id();
      a->Write();
      ex_qbrx_cfg->read_cfg();
    }
    cmdr_run({"rm", unit_path(kFirstStartMarker)});
  }
  if (bits & 2) {
    if (m_log) m_log->write(merid_log::INFO, "set factory default - events");
    if (MeridEventEngine* e = edition_engine(m_manager)) e->deleteAllEvents();
  }
  if (bits & 4) {
    if (m_log) m_log->write(merid_log::INFO, "set factory default - apn");
    if (m_modem) m_modem->resetAPN();
  }
  if (bits & 8) {
    if (m_log) m_log->write(merid_log::INFO, "set factory default - encryption");
    if (m_vpn) m_vpn->reset();
    cmdr_run({"rm", "-r", unit_path(kEncryptionFiles)});
  }
  return 0;
}

// ---- Pelco-D ----

int MeridImp::setPelcoDPamams(int enable, int speed, int address) {
  if (!m_cfg || !m_pelcoD) return -1;
  // The empty callback only tests that the group is there, before the running worker is stopped.
  if (get_group<pelcoDCfg>(m_cfg, "pelcodsetup", [](pelcoDCfg&) {}) != 0) return -1;
  if (enable != 0) {
    // The worker is stopped and given a pause before speed and address change, and it is started
    // only after that, so it does not see them change while it works. With enable 0 both arguments
    // are ignored.
    m_pelcoD->stop();
    MeridWaker pause;
    merid_clock().sleep(pause, MERID_PELCOD_RESTART_MS);
    get_group<pelcoDCfg>(m_cfg, "pelcodsetup", [&](pelcoDCfg& g) {
      g.baud_rate = speed;
      g.address = address;
    });
    if (m_log) m_log->write(merid_log::INFO, "start Pelco-D speed(%d) address(%d)", speed, address);
    m_pelcoD->start();
  } else {
    std::printf("%s.%d pelcoD not enabled \n\r ", __FUNCTION__, __LINE__);
  }
  // The flag is stored in both cases, and this store decides the return value.
  return set_group<pelcoDCfg>(m_cfg, "pelcodsetup", [&](pelcoDCfg& g) { g.enabled_flag = enable; });
}

int MeridImp::getPelcoDPamams(int& enabled_flag, int& baud_rate, int& address) {
  return get_group<pelcoDCfg>(m_cfg, "pelcodsetup", [&](pelcoDCfg& g) {
    enabled_flag = g.enabled_flag;
    baud_rate = g.baud_rate;
    address = g.address;
  });
}

int MeridImp::getStatusPelcoD(int& state) {
  if (!m_pelcoD) return -1;
  state = m_pelcoD->state.load();
  return 0;
}

int MeridImp::controlPelcoD(int action, int direction) {
  if (!m_pelcoD) return -1;
  m_pelcoD->control(action, direction);
  return 0;
}

// ---- NextVision ----

int MeridImp::setNextVisionParams(int enable, const int (&v)[MERID_NV_VALUES]) {
  // The pointer is taken anew on each call and may be null; for this setter null means the camera
  // is off and counts as success.
  m_next_vision = next_vision_enable(enable);
  if (!m_next_vision) {
    std::printf("%s.%d stop !\n\r", __FUNCTION__, __LINE__);
    return 0;
  }
  // The braces zero the whole command first, so a field not set below goes out as 0. The positions
  // in v are a contract with the caller: reordering them here changes the meaning of its values.
  next_vision_cam::user_command_t u{};
  u.mode_select = v[0];
  u.unused0 = 0;
  // The cast keeps the low 8 bits: 300 would arrive as 44. The range is not checked here.
  u.zoom_code = static_cast<uint8_t>(v[1]);
  u.command_code = static_cast<uint8_t>(v[2]);
  u.tilt_x = v[3];
  u.tilt_y = v[4];
  u.unused1 = v[5];
  u.flags_byte = static_cast<uint8_t>(v[6]);
  u.tilt_mode = v[7];
  u.high_flag = static_cast<uint8_t>(v[8]);
  u.toggle_flag = static_cast<uint8_t>(v[9]);
  // The value acts as a switch: any non-zero v[10] sends the same MERID_NV_SWITCH, not the number
  // itself.
  u.mode_value = v[10] != 0 ? MERID_NV_SWITCH : 0;
  u.range_code = static_cast<uint8_t>(v[11]);
  u.clear_bit6 = static_cast<uint8_t>(v[12]);
  u.clear_bit5 = static_cast<uint8_t>(v[13]);
  u.clear_bit2 = v[14];
  u.unused2 = v[15];
  m_next_vision->building_user_struct(u);
  return 0;
}

int MeridImp::getNextVisionParams(int enable, int& mode, int& flag, double (&v)[8]) {
  // This read also passes enable on and replaces m_next_vision, so it is not free of side effects.
  // Unlike in the setter, a null camera is an error here, as there is nothing to report.
  m_next_vision = next_vision_enable(enable);
  if (!m_next_vision) {
    std::printf("%s.%d nv_func ==0\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  next_vision_cam::nv_responce_t r{};
  m_next_vision->ret_info_nv_cam(r);
  mode = r.mode;
  flag = r.flag;
  // The order of the eight values is what the caller relies on; angles and differences are
  // interleaved, not grouped.
  const double values[8] = {r.first_angle,       r.first_difference, r.second_angle,    r.third_angle,
                            r.second_difference, r.fourth_angle,     r.horizontal_view, r.vertical_view};
  std::copy(std::begin(values), std::end(values), std::begin(v));
  return 0;
}

// Group and port are checked before the camera is enabled, so a bad index changes nothing. The
// index is stored last, after the device has been set.
int MeridImp::setNVisionCfgParams(int index) {
  std::string uart;
  if (get_group<NextVisionCfg>(m_cfg, "nVisionParams", [](NextVisionCfg&) {}) != 0 ||
      getListUartControl(index, uart) != 0) {
    std::printf("%s.%d ++++++++++\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  m_next_vision = next_vision_enable(1);
  if (!m_next_vision) {
    std::printf("%s.%d nv_func ==0\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  m_next_vision->set_device("/dev/" + uart);
  return set_group<NextVisionCfg>(m_cfg, "nVisionParams", [&](NextVisionCfg& g) { g.dev_index = index; });
}

int MeridImp::getNVisionCfgParams(int& index) {
  return get_group<NextVisionCfg>(m_cfg, "nVisionParams", [&](NextVisionCfg& g) { index = g.dev_index; });
}

int MeridImp::getListUartControl(int index, std::string& name) {
  // The bound protects the slot sum below: an index past the last port would reach a slot that
  // belongs to another record. A port that is not marked valid also gives -1, and name is then
  // left as it was.
  if (index < 0 || index >= MERID_UART_PORTS) return -1;
  auto* u = board_record<uart_config>(SLOT_uart_config + index);
  if (!u || !u->valid) return -1;
  name = u->uart_name;
  return 0;
}
