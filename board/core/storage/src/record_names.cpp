// Recording names on the medium in use and the network-TS recording request.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "board_storage.h"
#include "cfg_records.h"
#include "qbxr_cfg.h"
#include "storage_internal.h"
#include "systemlog.h"
#include "unit_paths.h"
#include "vexaapi.h"

using namespace storage_detail;
namespace fs = std::filesystem;

namespace {

constexpr int MUX_COUNT = 8;

const disk_limit* limits(const qbxr_cfg* cfg) { return cfg ? cfg->at<disk_limit>(SLOT_disk_limit) : nullptr; }

// The copy goes through memcpy, so the byte offset needs no particular alignment, and the value is
// stored in the machine's own byte order.
void put32(record_ts_params_t& r, int off, int32_t v) { std::memcpy(r.bytes + off, &v, 4); }

}  // namespace

// Uses local time with zero-padded fields, as in D2024_03_05T14_07_09, so names of equal prefix
// sort by time.
std::string getCurrentTimeFormatted() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "D%Y_%m_%dT%H_%M_%S", &tm);
  return buf;
}

// Skips the first character, whatever it is, and reads the run of digits after it: "N0012_D2024"
// gives 12. Returns -1 when the second character is no digit and -2 when the number is too large.
long storage_name_number(const std::string& name) {
  if (name.size() < 2 || !std::isdigit((unsigned char)name[1])) return -1;
  size_t i = 1;
  long v = 0;
  while (i < name.size() && std::isdigit((unsigned char)name[i])) {
    v = v * 10 + (name[i] - '0');
    // INT_MAX - 1 is the largest number accepted, so that the "+ 1" in create_new_file_number
    // still fits an int.
    if (v > INT_MAX - 1) return -2;
    ++i;
  }
  return v;
}

// The next number is the highest one found plus 1, not the file count, so gaps stay unused: N0001
// and N0007 give 8. A missing or empty directory gives 1, and so does one whose files all lack a
// number, since those count as 0.
int create_new_file_number(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  if (fs::is_directory(dir, ec)) {
    // The error_code forms do not throw; a read error ends the loop, and the names gathered so far
    // are used.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code e2;
      if (fs::is_regular_file(it->path(), e2)) names.push_back(it->path().filename().string());
    }
  }
  if (names.empty()) {
    std::fprintf(stderr, "%s.%d No files found in the directory. \n\r", "create_new_file_name", __LINE__);
    return 1;
  }
  long best = -1;
  std::string last;
  for (const std::string& n : names) {
    long v = storage_name_number(n);
    if (v == -1) {
      std::fprintf(stderr, "Invalid input: not a number\n");
      v = 0;
    } else if (v == -2) {
      std::fprintf(stderr, "Number out of range\n");
      v = 0;
    }
    // Starting from -1 lets a file numbered 0 win too. The tie-break by name only settles which
    // file the log line shows.
    if (v > best || (v == best && n > last)) {
      best = v;
      last = n;
    }
  }
  std::fprintf(stderr, "%s.%d The last file is: %s\n\r", "create_new_file_name", __LINE__, last.c_str());
  return (int)best + 1;
}

// Builds a unit path for a zero-based mux, while directory checks and numbering use the real path.
// With mux 0 and number 8 the result is <mount point>/mux1/N0008_<time>_mux1.<extension>. The
// extension comes without its dot, and path is left untouched when -1 is returned.
int create_record_file_name(const qbxr_cfg* cfg, int mux, std::string& path, const std::string& extension) {
  if (mux < 0 || mux >= MUX_COUNT) return -1;
  int total = 0, used = 0, code = 0;
  char mount_point[80] = {};
  if (get_deviced_info(0, &total, &used, &code, mount_point) != 0) {
    std::fprintf(stderr, "%s.%d Failed to get device info\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  const std::string dir = std::string(mount_point) + "/mux" + std::to_string(mux + 1);
  const std::string real_dir = real(dir);
  std::error_code ec;
  if (!fs::exists(real_dir, ec)) {
    fs::create_directories(real_dir, ec);
    // Success is judged by the directory being there, not by ec, so one that somebody else made in
    // the meantime is accepted.
    if (!fs::is_directory(real_dir, ec)) {
      std::fprintf(stderr, "%s.%d Failed to create path: %s\n\r", __FUNCTION__, __LINE__, dir.c_str());
      return -1;
    }
  }
  const disk_limit* lim = limits(cfg);
  std::string name;
  if (lim && lim->prefix_num != 0) {
    const int number = create_new_file_number(real_dir);
    char num[16];
    // Four digits is a minimum width; the longest result, N2147483647, still fits the buffer.
    std::snprintf(num, sizeof num, "N%04d", number);
    name = std::string(num) + "_" + getCurrentTimeFormatted() + "_mux" + std::to_string(mux + 1);
    std::fprintf(stderr, "%s.%d The new filename will be: %s \n\r", "create_new_file_name", __LINE__, name.c_str());
  } else {
    name = getCurrentTimeFormatted() + "_mux" + std::to_string(mux + 1);
  }
  path = dir + "/" + name + "." + extension;
  return 0;
}

int is_record_ts(const storage_streams_t& s, int mux) {
  if (!s.api || !s.m_mux || mux < 0 || mux >= MUX_COUNT || s.m_mux[mux] == 0) return 0;
  // Starts at 0, so a query that leaves it unwritten reads as not recording.
  uint32_t active = 0;
  s.api->Control(s.m_mux[mux], LIVE_CTRL_GET_ACTIVE, &active);
  return (active & LIVE_NET_TS) ? 1 : 0;
}

// Refuses a bad mux, a running recording or a missing source before a stream is opened, then fills
// the request by byte offset and starts it. A return of 0 means the request was issued.
int start_record_ts(const qbxr_cfg* cfg, storage_streams_t& s, int mux, int source_port) {
  record_ts_params_t rec;
  // Fields that are not written below stay 0, and the path gets its terminating zero from here.
  std::memset(&rec, 0, sizeof rec);
  if (!s.api || !s.m_mux || mux < 0 || mux >= MUX_COUNT) return -1;
  if (is_record_ts(s, mux) == 1) {
    std::fprintf(stderr, "%s.%d recording is activly \n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  // A request without a source never opens a stream.
  if (source_port == 0) {
    std::fprintf(stderr, "%s.%d record ts mux(%d) no src port\n\r", __FUNCTION__, __LINE__, mux);
    return -1;
  }
  if (s.m_mux[mux] == 0) {
    stream_open_params_t p{VEXA_STREAM_LIVE, mux};
    int id = 0;
    if (s.api->StreamOpen(&p, &id) != 0 || id <= 0) {
      std::fprintf(stderr, "%s.%d: mux(%d) Open Live Fail \n\r", __FUNCTION__, __LINE__, mux);
      return -1;
    }
    // The stream stays open even if a later step returns -1; the next call finds the id and reuses
    // it.
    s.m_mux[mux] = id;
  }
  // The muxes have consecutive slots, so mux 2 reads SLOT_record_mode + 2.
  const record_mode* rm = cfg ? cfg->at<record_mode>(SLOT_record_mode + mux) : nullptr;
  put32(rec, 4, source_port);
  if (rm) {
    put32(rec, 8, rm->split_time_min);
    put32(rec, 12, rm->split_mode);
    put32(rec, 16, rm->split_naming);
    put32(rec, 100, rm->index_mode);
    put32(rec, 104, rm->encryption_mode);
    put32(rec, 112, rm->disc_sync);
    put32(rec, 116, rm->sync_cycle_ms);
  }
  put32(rec, 120, s.record_end_sync);
  int total = 0, used = 0, code = 0;
  char mount_point[80] = {};
  if (get_deviced_info(0, &total, &used, &code, mount_point) != 0) {
    std::fprintf(stderr, "%s.%d No device was fined \n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  const mount_disc* md = cfg ? cfg->at<mount_disc>(SLOT_mount_disc) : nullptr;
  // Only the "/record" mount point is subject to this switch; without a mount_disc record the
  // recording goes ahead.
  if (std::strcmp(mount_point, "/record") == 0 && md && md->mount_internal_mem == 0) {
    systemlog_event(SYSTEMLOG_ERROR, "%s.%d cannot start record, internal storage disabled \n\r", __FUNCTION__,
                    __LINE__);
    return -1;
  }
  char name[80] = "rec_mux";
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  // This name uses UTC, unlike getCurrentTimeFormatted; "rec_mux" remains if the conversion fails.
  if (::gmtime_r(&now, &tm))
    std::snprintf(name, sizeof name, "D%04d_%02d_%02dT%02d_%02d_%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
  char path[128];
  std::snprintf(path, sizeof path, "%s/mux%d/%s_mux%d.ts", mount_point, mux + 1, name, mux + 1);
  // The media library opens what it is given: the file under the root prefix.
  const std::string file = real(path);
  // The path occupies bytes 20 to 99, just before the index mode at 100. Of those 80 bytes one is
  // kept for the terminating zero, which leaves 79 characters.
  if (file.size() > 79) {
    std::fprintf(stderr, "%s.%d record path too long (%zu) \n\r", __FUNCTION__, __LINE__, file.size());
    return -1;
  }
  std::memcpy(rec.bytes + 20, file.data(), file.size());
  char dir[100];
  std::snprintf(dir, sizeof dir, "%s/mux%d", mount_point, mux + 1);
  // mkdir creates a single level, so the mount point itself must already exist.
  if (!fs::exists(real(dir))) ::mkdir(real(dir).c_str(), 0777);
  // The parameters are handed over before the start command, so that the start applies to this
  // request.
  s.api->Set(s.m_mux[mux], VEXA_REC_RECORD_TS, &rec);
  s.api->Control(s.m_mux[mux], LIVE_CTRL_START, reinterpret_cast<void*>((uintptr_t)LIVE_NET_TS));
  return 0;
}

// Returns -1 only when there is no stream to address; stopping an idle one is a success. The
// stream itself stays open in m_mux.
int stop_record_ts(const storage_streams_t& s, int mux) {
  if (!s.api || !s.m_mux || mux < 0 || mux >= MUX_COUNT || s.m_mux[mux] == 0) return -1;
  if (is_record_ts(s, mux) == 1) s.api->Control(s.m_mux[mux], LIVE_CTRL_STOP, reinterpret_cast<void*>((uintptr_t)LIVE_NET_TS));
  return 0;
}
