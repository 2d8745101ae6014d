// Board operations of the board core: build-date version, personality switch,
// factory reset, date and temperature, storage requests, hardware errors,
// monitor counters and the hourly status report.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board_storage.h"
#include "cmd_runner.h"
#include "imp_internal.h"
#include "app_id.h"
#include "minor_services.h"
#include "os_thread.h"
#include "qbrx_imp.h"
#include "unit_paths.h"
#include "vexa_control.h"

using imp::api;

namespace {

constexpr const char* kAppRunFile = "/management/APP_RUN";
constexpr const char* kThermalFile = "/sys/class/thermal/thermal_zone0/temp";
constexpr unsigned kStatusPeriodS = 3600;
// A USB export configured for start-up waits this long for the mount thread
// to list the medium.
constexpr int kUsbExportWaitMs = 10000;
constexpr int kUsbExportPollMs = 200;

// ---- storage ---------------------------------------------------------------------
// The board operations reach the media list, the mount thread, formatting and
// user partitions of the storage library through these few calls.
int storage_first_medium(int* kind, std::string* device) {
  MountList_t* list = nullptr;
  const int n = Storage_GetMountList(&list);
  int rc = -1;
  if (n > 0 && list && list->head) {
    if (kind) *kind = list->head->device_kind;
    if (device) *device = list->head->device;
    rc = 0;
  }
  Storage_FreeMountList(list);
  return rc;
}
int storage_stop_mount_thread() {
  Stop_Mount_Task();
  return 0;
}
int storage_start_mount_thread() { return Start_Mount_Task(nullptr) == 0 ? 0 : -1; }
// Unmounts every mount of the device; -1 while one of them stays (busy).
int storage_umount_all(const std::string& device) {
  umount_all(device);
  MountList_t* list = nullptr;
  Storage_GetMountList_2(&list);
  bool left = false;
  for (MountEntry_t* e = list ? list->head : nullptr; e; e = e->next) left = left || device == e->device;
  Storage_FreeMountList(list);
  return left ? -1 : 0;
}
int storage_re_mount_all(const std::string& device) {
  re_mount_all(device);
  return 0;
}
// Starts the format task for a device of the device table; the look-up's
// result (0 also when the device is too small to be formatted).
int storage_format(int device, int fs_kind, int init_disk, int wipe_flag, bool* started) {
  char name[80] = {}, part_name[80] = {}, mount_point[80] = {};
  uint32_t size_kb = 0;
  int present_kind = 0;
  const int ret = GetDeviceInfoToFormat(device, name, part_name, mount_point, &size_kb, &present_kind);
  const char* line = "%s.%d ret(%d) dev(%d) name(%s) part_name(%s) dev_size(%d)";
  systemlog_print(SYSTEMLOG_DEBUG, line, "format_device", __LINE__, ret, device, name, part_name,
                  static_cast<int>(size_kb));
  *started = false;
  if (ret == 0 && size_kb > 999) {
    systemlog_print(SYSTEMLOG_DEBUG, line, "format_device", __LINE__, 0, device, name, part_name,
                    static_cast<int>(size_kb));
    StorageFormatDevice(name, part_name, mount_point, size_kb < 4097 ? 64 : 128, fs_kind != 0 ? fs_kind : present_kind,
                        init_disk, wipe_flag);
    *started = true;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return ret;
}
int storage_format_active() { return StorageFormatIsActive(); }
int storage_partition(const action_on_part_t& request, const std::string& disk_path, info_of_disk_t& disk,
                      info_part_t& part) {
  switch (request.action) {
    case 0: return add_partition(static_cast<uint64_t>(request.size_gb), request.name, disk_path);
    case 1: return delete_partiton(request.name, disk_path);
    case 2: return delete_all_partiton(disk_path);
    case 3: return format_partiton(request.name, disk_path);
    case 4: return rename_partiton(request.name, request.new_name, disk_path);
    case 5: return get_info_part(request.part_number, &part);
    case 6: {
      get_info_response_t r{};
      get_disk_info(&r, disk_path);
      disk.disk_size = r.disk_size_gb;
      disk.free_size = r.free_total_gb;
      disk.max_free_range = r.free_max_gb;
      return 0;
    }
    default: return 0;
  }
}
int storage_device_report(int index, std::string& name, double& size_kb, double& used_kb) {
  char text[8] = {};
  int status = 0, fs_kind = 0;
  uint32_t size = 0, total = 0, used = 0, free_kb = 0;
  if (GetDeviceInfo(index, text, &status, &fs_kind, &size, &total, &used, &free_kb) != 0 || status == 0) return -1;
  name.assign(text, strnlen(text, sizeof text));
  size_kb = size;
  used_kb = used;
  return 0;
}
// ---- end of storage ---------------------------------------------------------------

bool write_file_synced(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace

int qbrx_date_version(const char* build_date) {
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::istringstream in(build_date ? build_date : "");
  std::string mon, day, year;
  in >> mon >> day >> year;
  if (mon.empty() || day.empty() || year.empty()) return 0;
  int m = 0;
  for (int i = 0; i < 12; ++i)
    if (mon == months[i]) m = i + 1;
  char text[32];
  snprintf(text, sizeof text, "%d%02d%02d", std::atoi(day.c_str()), m, std::atoi(year.c_str()) % 100);
  return std::atoi(text);
}

void getSizeValue(double& value, std::string& unit) {
  const uint32_t kb = static_cast<uint32_t>(value);
  if (kb < 1024) {
    unit = "KB";
  } else if (kb < 1048576) {
    unit = "MB";
    value = value / 1024;
  } else {
    unit = "GB";
    value = value / 1048576;
  }
}

int qbrx_imp::get_date_version(int& version) {
  version = qbrx_date_version(__DATE__);
  return 0;
}

int qbrx_imp::set_application(int id) {
  if (id < 0 || id >= APP_NAMES_COUNT) {
    systemlog_print(SYSTEMLOG_WARNING, "%s.%d application id %d refused\n\r", __FUNCTION__, __LINE__, id);
    return -1;
  }
  const std::string path = unit_path(kAppRunFile);
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (id == 0) return 0;
  const std::string word = AppNames[id] + 9;  // without "APP_NAME_"
  const bool ok = write_file_synced(path, word);
  printf("%s.%d ret(%d) = %s\n\r", __FUNCTION__, __LINE__, ok ? static_cast<int>(word.size()) : -1, word.c_str());
  return 0;
}

int qbrx_imp::get_time_and_date(unsigned char* record) {
  const time_t now = time(nullptr);
  struct tm t {};
  localtime_r(&now, &t);
  record[0] = static_cast<unsigned char>(t.tm_hour);
  record[1] = static_cast<unsigned char>(t.tm_min);
  record[2] = static_cast<unsigned char>(t.tm_sec);
  record[3] = static_cast<unsigned char>(t.tm_mday);
  record[4] = static_cast<unsigned char>(t.tm_mon + 1);
  record[5] = static_cast<unsigned char>(t.tm_year);
  return 0;
}

int qbrx_imp::get_temperture(int& degrees) {
  FILE* f = std::fopen(unit_path(kThermalFile).c_str(), "r");
  if (!f) {
    fprintf(stderr, "%s.%d Failed to get temperature\n", __FUNCTION__, __LINE__);
    return -1;
  }
  char line[49] = {};
  const bool got = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  if (!got) {
    fprintf(stderr, "%s.%d No temperature\n\n", __FUNCTION__, __LINE__);
    return -1;
  }
  degrees = static_cast<int>(std::strtol(line, nullptr, 10) / 1000);
  return 0;
}

int qbrx_imp::get_current_device(int* code) {
  *code = 0;
  int kind = -1;
  if (storage_first_medium(&kind, nullptr) != 0) return -1;
  switch (kind) {
    case 0:
    case 1: *code = 1; return 0;
    case 2: *code = 2; return 0;
    case 3: *code = 3; return 0;
    default: return -1;
  }
}

// Exports the medium in use to a USB host only while the board has it
// unmounted: two writers on one file system corrupt it.
int qbrx_imp::usb_to_disk(int mode) {
  static std::mutex exported_mu;
  static std::string exported;  // the device handed to the USB host
  std::lock_guard<std::mutex> lk(exported_mu);
  std::string device;
  if (mode != 0) {
    if (storage_first_medium(nullptr, &device) != 0 || device.empty()) return -1;
    if (device.size() > 199) return -1;
    if (storage_stop_mount_thread() != 0) return -1;
    if (storage_umount_all(device) != 0) {
      storage_start_mount_thread();
      return -1;  // busy: nothing exported
    }
    std::vector<std::string> argv = {"modprobe", "g_mass_storage.ko", "file=" + device, "stall=0", "removable=1"};
    printf("[%s]\n\r", cmdr_quote(argv).c_str());
    exported = device;
    return cmdr_run(argv, {CMDR_QUIET}) == 0 ? 0 : -1;
  }
  const int rc = cmdr_run({"rmmod", "g_mass_storage.ko"}, {CMDR_QUIET});
  if (!exported.empty()) storage_re_mount_all(exported);
  exported.clear();
  storage_start_mount_thread();
  return rc == 0 ? 0 : -1;
}

void qbrx_imp::usb_to_disk_at_start(int mode) {
  auto apply = [this, mode] {
    if (usb_to_disk(mode) != 0)
      systemlog_event(SYSTEMLOG_ERROR, "%s.%d usb_to_disk mode %d failed\n\r", "usb_to_disk_at_start", __LINE__, mode);
  };
  // The mount thread started a moment ago; its first pass may be under way.
  if (storage_first_medium(nullptr, nullptr) == 0 || usb_export_.joinable()) {
    apply();
    return;
  }
  usb_export_ = OS_StartThread("usb_export", [this, apply] {
    try {
      for (int waited = 0; waited < kUsbExportWaitMs; waited += kUsbExportPollMs) {
        if (!later_wait(kUsbExportPollMs)) return;
        if (storage_first_medium(nullptr, nullptr) == 0) break;
      }
      apply();
    } catch (const std::exception& e) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d %s\n\r", "usb_export", __LINE__, e.what());
    } catch (...) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d unknown exception\n\r", "usb_export", __LINE__);
    }
  });
}

int qbrx_imp::format_device(int device, int fs_kind, int init_disk, int wipe_flag) {
  // Nothing started is a failure, whatever the reason.
  bool started = false;
  const int ret = storage_format(device, fs_kind, init_disk, wipe_flag, &started);
  return ret == 0 && started ? 0 : -1;
}

int qbrx_imp::get_format_device_status(int* active) {
  *active = storage_format_active();
  return 0;
}

int qbrx_imp::action_on_partition(action_on_part_t request, info_of_disk_t& disk, info_part_t& part) {
  const char* disk_path = nullptr;
  if (access(unit_path("/dev/sda").c_str(), F_OK) == 0)
    disk_path = "/dev/sda";
  else if (access(unit_path("/dev/mmcblk1").c_str(), F_OK) == 0)
    disk_path = "/dev/mmcblk1";
  if (!disk_path) return 2;
  if (request.action == 5 && request.part_number > 4) return 0;
  if (request.action < 0 || request.action > 6) return 0;
  return storage_partition(request, disk_path, disk, part);
}

int qbrx_imp::get_hw_error_count() {
  const int n = hwutils_get_errors_count();
  fprintf(stderr, "%s.%d count(%d) \n\r", __FUNCTION__, __LINE__, n);
  return n;
}

int qbrx_imp::get_hw_error_info(int index, int& a, int& b, char* text) { return hwutils_get_error(index, a, b, text); }

int qbrx_imp::reset_hw_errors() { return hwutils_reset_errors(); }

int qbrx_imp::get_monitor_info(int mux, monitor_info_t* info) {
  if (mux < 0 || mux >= QBRX_MUX_COUNT || !info) return 0;
  const int id = m_mux[mux].load();
  if (id != 0 && api() && api()->Control) api()->Control(id, LIVE_CTRL_MONITOR_INFO, info);
  return 0;
}

int qbrx_imp::set_sensor_poll_mode(int) {
  std::lock_guard<std::mutex> lock(auto_task_sem);
  return 0;
}

int qbrx_imp::get_display_mode(char*, int&, int&) { return 0; }
int qbrx_imp::get_current_display_mode(int&, char*) { return 0; }

int qbrx_imp::update_log_status() {
  while (status_log_run_.load()) {
    int deg = 0;
    if (get_temperture(deg) == 0)
      systemlog_print(SYSTEMLOG_INFO, "%s.%d Temperatue: %d \n\r", __FUNCTION__, __LINE__, deg);
    bool first = true;
    for (int i = 0; i < 10; ++i) {
      std::string name, size_unit, used_unit;
      double size = 0, used = 0;
      if (storage_device_report(i, name, size, used) != 0 || name.empty() || size <= 0) continue;
      const double pct = used / size * 100;
      getSizeValue(size, size_unit);
      getSizeValue(used, used_unit);
      if (first) systemlog_print(SYSTEMLOG_INFO, "%s.%d Storage info:\n\r", __FUNCTION__, __LINE__);
      first = false;
      systemlog_print(SYSTEMLOG_INFO, "%s.%d Storage: %s, Total size:(%.1f)%s, Uses(%.1f)%s ,Disk full(%.1f%%)\n\r",
                      __FUNCTION__, __LINE__, name.c_str(), size, size_unit.c_str(), used, used_unit.c_str(), pct);
    }
    first = true;
    for (int mux = 0; mux < QBRX_MUX_COUNT; ++mux) {
      const uint32_t bits = get_active_mux_action(mux);
      if (!bits) continue;
      if (first) systemlog_print(SYSTEMLOG_INFO, "%s.%d Muxes status:\n\r", __FUNCTION__, __LINE__);
      first = false;
      systemlog_print(SYSTEMLOG_INFO, "%s.%d mux%d: (%d)\n\r", __FUNCTION__, __LINE__, mux, static_cast<int>(bits));
    }
    std::unique_lock<std::mutex> lock(status_log_mu_);
    status_log_cv_.wait_for(lock, std::chrono::seconds(kStatusPeriodS), [this] { return !status_log_run_.load(); });
  }
  return 0;
}

void* qbrx_imp::status_log_task(void* self) {
  pthread_setname_np(pthread_self(), "status_log");
  try {
    static_cast<qbrx_imp*>(self)->update_log_status();
  } catch (...) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d status report ended by an exception\n\r", __FUNCTION__, __LINE__);
  }
  return nullptr;
}

int qbrx_imp::start_status_log() {
  if (status_log_run_.exchange(1)) return 0;
  status_log_task_ = OS_TaskCreate(64 * 1024, "status_log", status_log_task, 10, this);
  if (!status_log_task_) {
    status_log_run_ = 0;
    return -1;
  }
  return 0;
}

void qbrx_imp::stop_status_log() {
  {
    std::lock_guard<std::mutex> lock(status_log_mu_);
    if (!status_log_run_.exchange(0)) return;
  }
  status_log_cv_.notify_all();
  if (status_log_task_) OS_TaskDelete(status_log_task_);  // joins
  status_log_task_ = 0;
}
