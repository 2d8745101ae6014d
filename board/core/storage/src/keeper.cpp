// The free-space keeper: while the medium in use is fuller than the limit,
// deletes the oldest numbered recording of each channel, one per pass.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "board_storage.h"
#include "cfg_records.h"
#include "qbxr_cfg.h"
#include "storage_internal.h"
#include "systemlog.h"
#include "vexaapi.h"
#include "os_thread.h"

using namespace storage_detail;
namespace fs = std::filesystem;

namespace {

constexpr int MUX_COUNT = 8;

std::atomic<int> activ_check_memory{0};
std::mutex keeper_mutex;  // guards keeper_thread
std::thread keeper_thread;

struct keeper_arg {
  char mount_point[100];
  int32_t limit_mb;
  storage_streams_t streams;
};

bool is_candidate_name(const std::string& n) {
  if (n.size() < 5 || n[0] != 'N') return false;
  for (int i = 1; i <= 4; ++i)
    if (!std::isdigit((unsigned char)n[i])) return false;
  return true;
}

std::string stem_of(const std::string& path) { return fs::path(path).stem().string(); }

// Running number of the file the mux records into (-1: none).
long recording_number(const storage_streams_t& s, int mux) {
  if (!s.api || !s.m_mux || s.m_mux[mux] == 0) return -1;
  if (s.is_recording && !s.is_recording(mux)) return -1;
  record_params_t rec;
  std::memset(&rec, 0, sizeof rec);
  s.api->Get(s.m_mux[mux], VEXA_REC_RECORD, &rec);
  rec.path[sizeof rec.path - 1] = 0;
  const std::string name = fs::path(rec.path).filename().string();
  if (!is_candidate_name(name)) return -1;
  return storage_name_number(name);
}

void check_free_memory_task(keeper_arg* arg) {
  name_thread("check_memory");
  systemlog_print(SYSTEMLOG_INFO, "%s.%d Start \n\r", "check_free_memory_task", __LINE__);
  const std::string mp = arg->mount_point;
  while (activ_check_memory.load() != 0) {
    bool deleted = false;
    try {
      uint64_t t = 0, u = 0, a = 0;
      if (Storage_GetMediaBytes(mp.c_str(), &t, &u, &a) != 0) {
        systemlog_event(SYSTEMLOG_ERROR, "%s.%d error get info dev[%s]\n\r", "check_free_memory_task", __LINE__,
                        mp.c_str());
      } else {
        const int64_t free_mb = (int64_t)(a >> 20);
        systemlog_print(SYSTEMLOG_DEBUG, "%s.%d free-size M(%lld) Limit M(%d)\n\r", "check_free_memory_task",
                        __LINE__, (long long)free_mb, arg->limit_mb);
        if ((int64_t)arg->limit_mb > free_mb) deleted = storage_keeper_pass(mp, arg->streams) > 0;
      }
    } catch (const std::exception& e) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d %s\n\r", "check_free_memory_task", __LINE__, e.what());
    }
    if (deleted) {
      wait_ms(100, &activ_check_memory);
      continue;
    }
    wait_ms(60000, &activ_check_memory);
  }
  delete arg;
}

}  // namespace

bool compareFiles(const FileEntry& a, const FileEntry& b) {
  const long na = storage_name_number(a.name), nb = storage_name_number(b.name);
  if (na != nb) return na < nb;
  return a.name < b.name;
}

std::string get_oldest_file(const std::vector<FileEntry>& files) { return files.empty() ? "" : files.front().path; }

void deleteOldestFile(std::vector<FileEntry>& files) {
  if (files.empty()) return;
  const std::string s = stem_of(files.front().path);
  bool first = true;
  while (!files.empty() && stem_of(files.front().path) == s) {
    const std::string& p = files.front().path;
    if (first) std::printf("%s.%d Deleting file: %s\n\r", __FUNCTION__, __LINE__, p.c_str());
    systemlog_print(SYSTEMLOG_INFO, "%s.%d Deleting file: %s\n\r", __FUNCTION__, __LINE__, p.c_str());
    std::error_code ec;
    fs::remove(p, ec);
    files.erase(files.begin());
    first = false;
  }
}

std::vector<FileEntry> storage_keeper_candidates(const std::string& dir) {
  std::vector<FileEntry> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    const std::string name = it->path().filename().string();
    if (!is_candidate_name(name)) continue;
    if (!fs::is_regular_file(it->path(), e2)) continue;
    const auto size = fs::file_size(it->path(), e2);
    if (e2 || size == 0) continue;
    out.push_back({it->path().string(), name});
  }
  std::sort(out.begin(), out.end(), compareFiles);
  return out;
}

int storage_keeper_pass(const std::string& mount_point, const storage_streams_t& s) {
  int deleted = 0;
  for (int mux = 0; mux < MUX_COUNT; ++mux) {
    const std::string dir = real(mount_point + "/mux" + std::to_string(mux + 1));
    std::error_code ec;
    if (!fs::exists(dir, ec)) {
      wait_ms(100);
      continue;
    }
    std::vector<FileEntry> files = storage_keeper_candidates(dir);
    if (files.empty()) continue;
    // The recording being written (all its parts and companions) stays.
    const long cur = recording_number(s, mux);
    if (cur >= 0 && storage_name_number(files.front().name) == cur) {
      systemlog_print(SYSTEMLOG_DEBUG, "%s.%d skip file  mux(%d) cur-rec[N%04ld] oldest(%s)\n\r",
                      "check_free_memory_task", __LINE__, mux, cur, get_oldest_file(files).c_str());
      continue;
    }
    deleteOldestFile(files);
    ++deleted;
    wait_ms(100);
  }
  return deleted;
}

long check_memory(const qbxr_cfg* cfg, const char* mount_point, const storage_streams_t* s) {
  std::lock_guard<std::mutex> lk(keeper_mutex);
  if (activ_check_memory.load() != 0) return activ_check_memory.load();
  if (keeper_thread.joinable()) keeper_thread.join();
  keeper_arg* arg = new keeper_arg{};
  std::snprintf(arg->mount_point, sizeof arg->mount_point, "%s", mount_point ? mount_point : "");
  const disk_limit* lim = cfg ? cfg->at<disk_limit>(SLOT_disk_limit) : nullptr;
  arg->limit_mb = lim ? lim->limit_size : 0;
  if (s) arg->streams = *s;
  activ_check_memory.store(1);
  try {
    keeper_thread = OS_StartThread("keeper", check_free_memory_task, arg);
  } catch (const std::exception&) {
    activ_check_memory.store(0);
    delete arg;
    return 0;
  }
  return (long)keeper_thread.native_handle();
}

void storage_keeper_stop() {
  std::lock_guard<std::mutex> lk(keeper_mutex);
  activ_check_memory.store(0);
  wake_all();
  if (keeper_thread.joinable()) keeper_thread.join();
}

bool storage_keeper_running() { return activ_check_memory.load() != 0; }
