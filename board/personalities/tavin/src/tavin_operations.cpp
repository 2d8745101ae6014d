// Export, delete, directory search, format, clock, version, free space and
// camera presence.
#include "tavin/tavin_operations.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "board_storage.h"
#include "cfg_records.h"
#include "cmd_runner.h"
#include "os_thread.h"
#include "oslite.h"
#include "qbrx_imp.h"
#include "qbxr_cfg.h"
#include "systemlog.h"
#include "tavin/tavin_app.h"
#include "tavin/tavin_reply.h"
#include "unit_paths.h"
#include "vexa_control.h"

#ifndef TAVIN_FTP_USER
#define TAVIN_FTP_USER "record"
#endif
#ifndef TAVIN_FTP_PASSWORD
#define TAVIN_FTP_PASSWORD "record"
#endif

namespace tavin {

namespace {

constexpr int kFormatStartMs = 3000;
constexpr int kFormatPollMs = 50;
constexpr int kClockWaitMs = 200;
constexpr int kSecondGenFolders = 10;
constexpr int kFirstGenFolders = 6;
constexpr int kSecondGenDataFolder = 10;
constexpr int kFirstGenDataFolder = 6;
constexpr int kFirstGenDataNumber = 5;
constexpr int kWipeKind = 100;
constexpr const char* kMaskedPassword = "********";

std::atomic<qbrx_imp*> g_imp{nullptr};
std::atomic<int> g_jobs{0};

// The statuses that export threads may still write: a client's status is
// forgotten before its handle goes, and a thread then writes nothing.
std::mutex g_status_mu;
std::map<system_status_t*, int> g_status_users;

void set_exporting(system_status_t* st, uint8_t value) {
  std::lock_guard<std::mutex> g(g_status_mu);
  if (g_status_users.count(st)) st->IsExporting = value;
}

template <class T>
T* rec(int slot) {
  return ex_qbrx_cfg ? ex_qbrx_cfg->at<T>(slot) : nullptr;
}

bool first_generation() {
  auto* qs = rec<quad_setup>(SLOT_quad_setup);
  return qs && qs->new_tavin == 0;
}

std::string cut_at_dot(const std::string& name) {
  const size_t p = name.find('.');
  return p == std::string::npos ? name : name.substr(0, p);
}

bool exists(const std::string& unit) {
  struct stat st;
  return ::stat(unit_path(unit).c_str(), &st) == 0;
}

// Removes every file of a folder whose name begins with prefix ("" = all).
void remove_files(const std::string& unit_dir, const std::string& prefix) {
  const std::string dir = unit_path(unit_dir);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> doomed;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (name.compare(0, prefix.size(), prefix) == 0) doomed.push_back(name);
  }
  ::closedir(d);
  for (const auto& n : doomed) ::unlink((dir + "/" + n).c_str());
  cmdr_run({"sync"});
}

struct export_job_t {
  uint32_t mask;
  std::string host, user, password, dst_dir;
  system_status_t* status;
  std::string base, mount;
  int record_id;
};

std::string target_name(const export_job_t& j, int number, const char* ext) {
  char buf[200];
  if (!j.dst_dir.empty())
    std::snprintf(buf, sizeof buf, "%d_%s/%s_%d.%s", j.record_id, j.dst_dir.c_str(), j.base.c_str(), number, ext);
  else
    std::snprintf(buf, sizeof buf, "%d_%s_%d.%s", j.record_id, j.base.c_str(), number, ext);
  return buf;
}

// One transfer; its exit status is checked and a failure logged.
void ftp_send(const export_job_t& j, const std::string& target, const std::string& source, bool log_before) {
  const std::string shown = "ftpput -u" + j.user + " -p" + kMaskedPassword + " " + j.host + " " + target + " " + source;
  if (log_before) systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "%s.%d [%s]\n\r", "export_task", __LINE__, shown.c_str());
  cmdr_opts o;
  o.flags = CMDR_SECRET;
  const int st = cmdr_run({"ftpput", "-u" + j.user, "-p" + j.password, j.host, target, unit_path(source)}, o);
  systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "%s.%d [%s]\n\r", "export_task", __LINE__, shown.c_str());
  if (st != 0)
    systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d ERROR: export to %s, file %s failed, status(%d) \n\r",
                    "export_task", __LINE__, j.host.c_str(), target.c_str(), st);
}

void export_task(export_job_t j) {
  set_exporting(j.status, 1);
  const bool first = first_generation();
  if (!j.base.empty()) {
    for (int n = 0; n < kMuxFolders; ++n) {
      if (!(j.mask & (1u << n))) continue;
      const std::string source = j.mount + "/mux" + std::to_string(n + 1) + "/" + j.base + ".ts";
      const std::string target = target_name(j, n + 1, "ts");
      std::fprintf(stderr, "%s.%d dst path: %s \n\r", __FUNCTION__, __LINE__, target.c_str());
      ftp_send(j, target, source, true);
      if (!first && (j.mask & kMaskData)) {
        const std::string data = j.mount + "/mux" + std::to_string(n + 1) + "/" + j.base + ".dat";
        if (exists(data)) ftp_send(j, target_name(j, n + 1, "dat"), data, true);
      }
    }
    if (first && (j.mask & kMaskData)) {
      const std::string data = j.mount + "/mux" + std::to_string(kFirstGenDataFolder) + "/" + j.base + ".dat";
      ftp_send(j, target_name(j, kFirstGenDataNumber, "dat"), data, false);
    }
  }
  set_exporting(j.status, 0);
  {
    std::lock_guard<std::mutex> g(g_status_mu);
    auto it = g_status_users.find(j.status);
    if (it != g_status_users.end() && --it->second == 0) g_status_users.erase(it);
  }
}

struct format_job_t {
  uint8_t type;
  std::string mount;
  std::atomic<int32_t>* flag;
};

void format_task(format_job_t j) {
  j.flag->store(1);
  OS_MSleep(kFormatStartMs);
  qbrx_imp* imp = g_imp.load();
  const uint32_t t0 = OS_GetKHClock();
  if (j.type == 2 || j.type == 3) {
    const bool wipe = j.type == 3;
    if (wipe) std::printf("%s.%d wipe device \n\r", __FUNCTION__, __LINE__);
    systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, wipe ? "%s.%d wipe device \n\r" : "%s.%d format device \n\r",
                    __FUNCTION__, __LINE__);
    if (imp && imp->format_device(0, wipe ? kWipeKind : STORAGE_FORMAT_EXT4, 0, 0) == 0) wait_end_format();
    const int took = (int)(OS_GetKHClock() - t0);
    if (wipe) std::printf("%s.%d Wipe device ended, (%d ms)\n\r", __FUNCTION__, __LINE__, took);
    systemlog_print(SYSTEMLOG_QUAD_DVR_INFO,
                    wipe ? "%s.%d Wipe device ended, (%d ms)\n\r" : "%s.%d Format device ended, (%d ms)\n\r",
                    __FUNCTION__, __LINE__, took);
  } else if (j.type == 1) {
    systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "%s.%d delete all records \n\r", __FUNCTION__, __LINE__);
    const int last = first_generation() ? kFirstGenFolders : kSecondGenFolders;
    for (int n = 1; n <= last; ++n) remove_files(j.mount + "/mux" + std::to_string(n), "");
    systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "%s.%d All files deleted \n\r", __FUNCTION__, __LINE__);
  }
  j.flag->store(0);
}

// Runs a job on a detached, named thread; the job count covers its life.
template <class F>
void detach_job(const char* name, F&& f) {
  g_jobs.fetch_add(1);
  OS_StartThread(name, [fn = std::forward<F>(f), n = std::string(name)]() mutable {
    try {
      fn();
    } catch (...) {
      systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d %s failed \n\r", "detach_job", __LINE__, n.c_str());
    }
    g_jobs.fetch_sub(1);
  }).detach();
}

}  // namespace

const char* tavin_ftp_user() { return TAVIN_FTP_USER; }
const char* tavin_ftp_password() { return TAVIN_FTP_PASSWORD; }

qbrx_imp* tavin_board() { return g_imp.load(); }
int tavin_jobs_running() { return g_jobs.load(); }

void tavin_forget_status(system_status_t* status) {
  std::lock_guard<std::mutex> g(g_status_mu);
  g_status_users.erase(status);
}

int export_record(const std::string& dest_ip, const std::string& dst_dir, const std::string& username,
                  const std::string& password, records_list_t& list, uint32_t mask, int record_id,
                  system_status_t& status, uint32_t& exported_mask) {
  exported_mask = 0;
  const std::string mount = tavin_medium();
  if (mount.empty()) {
    systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d  No device was found\n\r", __FUNCTION__, __LINE__);
    return TAVIN_EXPORT_FAILED;
  }
  std::string name;
  if (get_record_file_name(list, record_id, name) != 0) return TAVIN_EXPORT_FAILED;
  systemlog_print(SYSTEMLOG_QUAD_DVR_DEBUG, "%s.%d file: %s \n\r", __FUNCTION__, __LINE__, name.c_str());
  // A name that cannot form a path (empty, or with a '/') exports nothing.
  if (name.empty()) return TAVIN_EXPORT_FAILED;
  name = cut_at_dot(name);
  const uint32_t channels = get_record_channels(list, record_id);
  if (channels == 0 || channels == (uint32_t)-1) {
    systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d ERROR: record %d channels mask(0x%x) \n\r", __FUNCTION__,
                    __LINE__, record_id, channels);
    return TAVIN_EXPORT_FAILED;
  }
  exported_mask = mask & channels;
  systemlog_print(SYSTEMLOG_QUAD_DVR_DEBUG,
                  "%s.%d mask(0x%x) host(%s) user(%s) dst_dir(%s) file(%s) mount(%s) record(%d) \n\r", __FUNCTION__,
                  __LINE__, exported_mask, dest_ip.c_str(), username.c_str(), dst_dir.c_str(), name.c_str(),
                  mount.c_str(), record_id);
  export_job_t job{exported_mask, dest_ip, username, password, dst_dir, &status, name, mount, record_id};
  {
    std::lock_guard<std::mutex> g(g_status_mu);
    ++g_status_users[&status];
  }
  detach_job("tavin_export", [job]() mutable { export_task(std::move(job)); });
  return 0;
}

int delete_record(records_list_t& list, int record_id, system_status_t& status) {
  const std::string mount = tavin_medium();
  if (mount.empty()) {
    systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d Error: No device was found \n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  std::string name;
  const int r = get_record_file_name(list, record_id, name);
  if (r != 0) {
    systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d: ERROR: record %d not exist \n\r", __FUNCTION__, __LINE__,
                    record_id);
    return r;
  }
  const std::string base = cut_at_dot(name);
  const uint32_t mask = get_record_channels(list, record_id);
  if (mask == (uint32_t)-1) return -1;
  systemlog_print(SYSTEMLOG_QUAD_DVR_DEBUG, "%s.%d record_channels_mask = %d\n\r", __FUNCTION__, __LINE__, (int)mask);
  const int removed = remove_record_from_list(list, record_id);
  if (removed != 0) return removed;
  // An empty base name would match every file of the folder: only the record goes.
  if (!base.empty()) {
    for (int n = 0; n < kMuxFolders; ++n) {
      if (!(mask & (1u << n))) continue;
      const std::string dir = mount + "/mux" + std::to_string(n + 1);
      std::printf("%s.%d file_path: %s \n\r", __FUNCTION__, __LINE__, (dir + "/" + base).c_str());
      remove_files(dir, base);
    }
    if (mask & kMaskData)
      remove_files(mount + "/mux" + std::to_string(first_generation() ? kFirstGenDataFolder : kSecondGenDataFolder),
                   base);
  }
  status.NumberOfRecords -= 1;
  return 0;
}

int search_records(records_list_t& list, const cmd_dir_t& request, cmd_dir_response_t* response) {
  return search_rec_by_date(list, request.max_fetch, request.start_index, request.from, request.to, response);
}

int format_device(uint8_t format_type, records_list_t& list, std::atomic<int32_t>& format_flag) {
  const std::string mount = tavin_medium();
  if (mount.empty()) {
    systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d Error: No device was found \n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  clear_records_list(list);
  // The flag is up before the reply goes out: requests that follow are refused.
  format_flag.store(1);
  format_job_t job{format_type, mount, &format_flag};
  detach_job("tavin_format", [job] { format_task(job); });
  return 0;
}

void wait_end_format() {
  qbrx_imp* imp = g_imp.load();
  for (;;) {
    int active = 0;
    if (!imp || imp->get_format_device_status(&active) != 0 || !active) break;
    OS_MSleep(kFormatPollMs);
  }
  systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "%s.%d Format ended \n\r", __FUNCTION__, __LINE__);
  std::printf("%s.%d Format ended\n\r", __FUNCTION__, __LINE__);
}

int set_server_time(int year, int month, int day, int hour, int minute, int second) {
  detach_job("set_server_time", [=] {
    char text[64];
    std::snprintf(text, sizeof text, "%04d.%02d.%02d-%02d:%02d:%02d", year, month, day, hour, minute, second);
    systemlog_print(SYSTEMLOG_QUAD_DVR_INFO,
                    "set_server_time.%d IN date[date -s %s] year(%d),month(%d),day(%d),hour(%d),minute(%d),second(%d)\n\r",
                    __LINE__, text, year, month, day, hour, minute, second);
    OS_MSleep(kClockWaitMs);
    cmdr_run({"date", "-s", text});
    systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "set_server_time.%d  exit system OK\n\r", __LINE__);
    OS_MSleep(kClockWaitMs);
  });
  return 0;
}

int get_version(cmd_version_response_t* resp) {
  int v = QBRX_BRD_VERSION;
  if (qbrx_imp* imp = g_imp.load()) imp->get_version(&v);
  resp->version = (uint32_t)v;
  return 0;
}

uint64_t get_sizeof_free_memory() {
  int total = 0, used = 0;
  if (quad_get_deviced_info(0, &total, &used, nullptr, nullptr) != 0) return 0;
  return total > used ? (uint64_t)(total - used) : 0;
}

int get_memory_status(int64_t& total_mb, int64_t& free_mb) {
  total_mb = 0;
  free_mb = 0;
  int total = 0, used = 0;
  if (quad_get_deviced_info(0, &total, &used, nullptr, nullptr) != 0) {
    systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d Error: No device was found \n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  total_mb = total;
  free_mb = total - used > 0 ? total - used : 0;
  return 0;
}

namespace {
bool camera_present(int camera) {
  qbrx_imp* imp = g_imp.load();
  cam_info_t info;
  return imp && camera >= 0 && imp->get_cam_info(camera, &info) == 0 && info.present;
}
}  // namespace

void get_mux_camera_status(system_status_t& status) {
  for (auto& e : status.channels) {
    if (e.ChannelId > 7) continue;
    auto* sc = rec<streaming_channel>(SLOT_streaming_channel + e.ChannelId);
    if (sc && camera_present(sc->video_uuid))
      e.ChannelState |= kStateSignal;
    else
      e.ChannelState &= (uint8_t)~kStateSignal;
  }
}

void get_active_cameras(generation_t gen, uint8_t& count, camera_status_t* entries) {
  static std::mutex mu;
  static int last_logged = -1;
  const bool first = gen == generation_t::first;
  count = first ? 5 : 8;
  int present = 0;
  for (int i = 0; i < count; ++i) {
    const int id = first ? kFirstGenMuxBase + i : i;
    entries[i] = camera_status_t{(uint8_t)id, (uint8_t)(camera_present(id) ? 1 : 0)};
    present += entries[i].status;
  }
  std::lock_guard<std::mutex> g(mu);
  if (present != last_logged) {
    last_logged = present;
    for (int i = 0; i < count; ++i)
      systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "%s.%d cam_id(%d), status(%d) \n\r", __FUNCTION__, __LINE__,
                      entries[i].cam_id, entries[i].status);
  }
}

}  // namespace tavin

void tavin_bind_board(qbrx_imp* imp) { tavin::g_imp.store(imp); }
