// The records list: load, save, reconcile with the medium, lookups, the
// directory page and the auto-delete thread.
#include "tavin/tavin_records.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "aux_utils.h"
#include "board_storage.h"
#include "cfg_records.h"
#include "media_binding.h"
#include "oslite.h"
#include "qbxr_cfg.h"
#include "record/sdx_file.h"
#include "systemlog.h"
#include "tavin/tavin_operations.h"
#include "tavin/tavin_reply.h"
#include "unit_paths.h"

namespace tavin {

namespace {

// Guards g_id_list and the records list that callers pass in, so the two change together. It is
// not recursive: get_free_id, save_rec_file and list_synchronization touch that data without
// locking, and whoever calls them must already hold it.
std::mutex g_list_mutex;
// The front is the highest id in use, from which the next id is made, and the back is the lowest,
// where the search for the oldest recording starts.
std::vector<int32_t> g_id_list;  // largest first
const char fileName[80] = "quad_recordings";

constexpr int kAutoDeleteMs = 60000;
// The wait between passes is cut into slices of this length, so that a cleared run flag is noticed
// within about 200 ms rather than after a whole minute.
constexpr int kAutoDeleteStepMs = 200;
constexpr int kDefaultThresholdGb = 20;
// These two are atomic because the auto-delete loop reads them without taking the list mutex. A
// null g_free_mb means the real free-space reading is used.
std::atomic<int> g_auto_period_ms{kAutoDeleteMs};
std::atomic<free_mb_fn> g_free_mb{nullptr};

// With mount "/sd1" and copy 2 this gives "/sd1/quad_recordings_2.bin". The result still has to go
// through unit_path before a system call.
std::string list_path(const std::string& mount, int copy) {
  return mount + "/" + fileName + "_" + std::to_string(copy) + ".bin";
}

// Adding 7 to {9, 5, 2} finds 5, the first element smaller than 7, and inserts before it: {9, 7,
// 5, 2}. Duplicates are not rejected here, so the caller must pass an id that is not yet listed.
void insert_id(int32_t id) {
  // Upper bound under a greater-than order: the list stays descending.
  auto it = std::upper_bound(g_id_list.begin(), g_id_list.end(), id, std::greater<int32_t>());
  g_id_list.insert(it, id);
}

void remove_id(int32_t id) {
  auto it = std::find(g_id_list.begin(), g_id_list.end(), id);
  if (it != g_id_list.end()) g_id_list.erase(it);
}

bool file_exists(const std::string& unit) {
  struct stat st;
  return ::stat(unit_path(unit).c_str(), &st) == 0;
}

// The pointer refers into list.recs, so it is good only until the next insertion or erase and only
// while the list mutex is held.
recording_data_t* find(records_list_t& list, int id) {
  for (auto& r : list.recs)
    if (r.id == id) return &r;
  return nullptr;
}

bool ends_with(const std::string& s, const char* tail) {
  const size_t n = std::strlen(tail);
  // The size test comes first because s.size() - n would wrap around for a string shorter than the
  // tail.
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

}  // namespace

std::mutex& list_mutex() { return g_list_mutex; }

// Gives the file name in a form that can be joined to a mux folder path, or an empty string if it
// could lead out of that folder. The length is bounded because a name that fills the field has no
// terminator.
std::string safe_server_name(const recording_data_t& r) {
  std::string name(r.server_rec_name, strnlen(r.server_rec_name, sizeof r.server_rec_name));
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return {};
  return name;
}

// Returns a copy, so the caller can walk the ids without holding the mutex.
std::vector<int32_t> id_list_snapshot() {
  std::lock_guard<std::mutex> g(g_list_mutex);
  return g_id_list;
}

// Drops the ids only and leaves the records alone; the next get_free_id starts again at 1.
void reset_id_list() {
  std::lock_guard<std::mutex> g(g_list_mutex);
  g_id_list.clear();
}

// A period of zero or less restores the default, and a null function restores the real reading.
// The auto-delete loop picks up the function at its next measurement and the period at its next
// wait.
void tavin_set_auto_delete_seam(int period_ms, free_mb_fn free_mb) {
  g_auto_period_ms.store(period_ms > 0 ? period_ms : kAutoDeleteMs);
  g_free_mb.store(free_mb);
}

// Here n counts from zero over the /sd1 and /sda1 entries alone, in mount list order. Each output
// pointer may be null, and outputs are reset first so that an early failure leaves zeros and an
// empty mount. Returns 0 on success.
int quad_get_deviced_info(int n, int* total_mb, int* used_mb, int* fs_type, std::string* mount) {
  if (total_mb) *total_mb = 0;
  if (used_mb) *used_mb = 0;
  if (fs_type) *fs_type = 0;
  if (mount) mount->clear();
  if (!is_mountpoint_active("/sd1") && !is_mountpoint_active("/sda1")) return -1;
  MountList_t* pm = nullptr;
  Storage_GetMountList(&pm);
  // The count covers all mounts, not just the two of interest, so this is only a first bound. An n
  // that passes here but has no matching entry still ends with -1, the initial result.
  if (!pm || pm->count == 0 || n >= (int)pm->count) {
    systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d ERROR pm(0x%x) dev(%d) count(%d)\n\r", __FUNCTION__, __LINE__,
                    pm ? 1u : 0u, n, pm ? (int)pm->count : 0);
    if (pm) Storage_FreeMountList(pm);
    return -1;
  }
  int result = -1;
  int seen = 0;
  for (MountEntry_t* e = pm->head; e; e = e->next) {
    if (std::strcmp(e->mount_point, "/sd1") != 0 && std::strcmp(e->mount_point, "/sda1") != 0) continue;
    // For n = 1 the first match compares 0 with 1 and is skipped, while the second compares 1 with
    // 1 and is taken.
    if (seen++ != n) continue;
    int kind = 0;
    switch (e->fs_kind) {
      case STORAGE_FS_FAT: kind = 1; break;
      case STORAGE_FS_EXT: kind = 2; break;
      case STORAGE_FS_EXFAT: kind = 3; break;
      case STORAGE_FS_NTFS: kind = STORAGE_FS_CODE_NTFS; break;
      default: kind = 0;
    }
    // Set before the media query, so the file system kind is reported even when the sizes cannot
    // be read.
    if (fs_type) *fs_type = kind;
    MediaInfo_t info{};
    result = Storage_GetMediaInfo(e->mount_point, &info);
    if (result == 0) {
      // Kilobytes to megabytes, rounded down: 2047 KB gives 1.
      if (total_mb) *total_mb = (int)(info.total_kb >> 10);
      if (used_mb) *used_mb = (int)(info.used_kb >> 10);
      if (mount) *mount = e->mount_point;
    }
    break;
  }
  Storage_FreeMountList(pm);
  return result;
}

// An empty string is the signal for no usable medium, and callers test for it before building a
// path.
std::string tavin_medium() {
  std::string mount;
  if (quad_get_deviced_info(0, nullptr, nullptr, nullptr, &mount) != 0) return {};
  return mount;
}

// The list mutex must be held. The new id is one above the highest: {7, 3} gives 8, so gaps are
// not filled. The id is listed at once, before the caller has added its record.
int get_free_id() {
  const int id = g_id_list.empty() ? 1 : g_id_list.front() + 1;
  insert_id(id);
  systemlog_print(SYSTEMLOG_QUAD_DVR_DEBUG, "%s.%d create record id(%d) id_list_size(%d) \n\r", __FUNCTION__,
                  __LINE__, id, (int)g_id_list.size());
  return id;
}

// Writes the raw records followed by a 4-byte CRC over them, the layout open_rec_file expects. An
// empty list is still written, as a file holding just the CRC. The caller holds the list mutex.
int save_rec_file(records_list_t& list) {
  const size_t data = list.recs.size() * sizeof(recording_data_t);
  std::vector<uint8_t> buf(data + 4);
  if (data) std::memcpy(buf.data(), list.recs.data(), data);
  const std::string mount = tavin_medium();
  if (mount.empty()) {
    systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d storage device not found \n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  const uint32_t crc = crc32(0, buf.data(), data);
  std::memcpy(buf.data() + data, &crc, 4);
  int result = -1;
  // O_TRUNC empties a copy before it is rewritten, so the copies are done one after the other,
  // with the first flushed before the second is opened. An interruption during one leaves the
  // other in place for open_rec_file to fall back on.
  for (int copy = 1; copy <= 2; ++copy) {
    const std::string path = list_path(mount, copy);
    const int fd = ::open(unit_path(path).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "Open file faild (%s) \n\r", path.c_str());
      result = -1;
      continue;
    }
    const ssize_t w = ::write(fd, buf.data(), buf.size());
    ::fdatasync(fd);
    ::close(fd);
    // A short write counts as a failure, since the CRC at the end would be cut off.
    result = w == (ssize_t)buf.size() ? 0 : -1;
  }
  return result;
}

// Appends bare file names without their folder. A recording present in several mux folders
// therefore appears several times, which list_synchronization has to cope with.
void get_file_list(std::vector<std::string>& names) {
  const std::string mount = tavin_medium();
  if (mount.empty()) {
    systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d  No device was found\n\r", __FUNCTION__, __LINE__);
    return;
  }
  for (int n = 1; n <= kMuxFolders; ++n) {
    const std::string dir = unit_path(mount + "/mux" + std::to_string(n));
    dirent** entries = nullptr;
    // A folder that cannot be read gives -1 and leaves entries null, so the loop is skipped and
    // freeing the array does nothing.
    const int count = ::scandir(dir.c_str(), &entries, nullptr, alphasort);
    for (int i = 0; i < count; ++i) {
      // The name is copied out before its entry is freed.
      const std::string name = entries[i]->d_name;
      std::free(entries[i]);
      // Index files and files marked .BAD are not recordings of their own. The test matches
      // anywhere in the name, not just at the end.
      if (name == "." || name == ".." || name.find(".sdx") != std::string::npos ||
          name.find(".BAD") != std::string::npos)
        continue;
      names.push_back(name);
    }
    std::free(entries);
  }
}

// Reads the date after the last 'D' in the name: "D2024_03_05T14_07_09" gives local time 5 March
// 2024, 14:07:09. The optional text receives day, month, year and time without separators, here
// "05032024140709". On failure the result is -1 and text is left untouched.
int64_t get_record_date_from_file_name(const char* path, char* text) {
  const char* d = path ? std::strrchr(path, 'D') : nullptr;
  // "D%04d_%02d_%02dT%02d_%02d_%02d": the fields up to the seconds must be there.
  if (!d || std::strlen(d) < 20) {
    systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d failed, invalid file name \n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  // strtol stops at the first character that is not a digit, so the underscores and the 'T' end
  // each field without cutting the string.
  auto num = [d](int pos) { return (int)std::strtol(d + pos, nullptr, 10); };
  struct tm t{};
  t.tm_year = num(1) - 1900;
  t.tm_mon = num(6) - 1;
  t.tm_mday = num(9);
  t.tm_hour = num(12);
  t.tm_min = num(15);
  t.tm_sec = num(18);
  // Lets mktime work out whether daylight saving time applies on that date.
  t.tm_isdst = -1;
  // The text is made before mktime runs, because mktime rewrites fields that are out of range.
  if (text)
    std::sprintf(text, "%02d%02d%d%02d%02d%02d", t.tm_mday, t.tm_mon + 1, t.tm_year + 1900, t.tm_hour, t.tm_min,
                 t.tm_sec);
  systemlog_print(SYSTEMLOG_QUAD_DVR_STATUS, "%s.%d: %d/%d/%d,%d:%d:%d \n\r", __FUNCTION__, __LINE__, t.tm_mday,
                  t.tm_mon + 1, t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  return (int64_t)std::mktime(&t);
}

// Takes the media path without its extension and returns whole seconds, or -1 if the index cannot
// be opened or read.
int get_record_len_from_sdx(const std::string& unit_base) {
  if (!g_board_media.sdx_get || !g_board_media.sdx_remove) return -1;
  const std::string real = unit_path(unit_base);
  sdx_file* obj = g_board_media.sdx_get(real.c_str(), SDX_QUERY);
  if (!obj) {
    systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d f_sdx_get failed, fn[%s] \n\r", __FUNCTION__, __LINE__,
                    unit_base.c_str());
    return -1;
  }
  // A failed query is folded into -1 instead of returning at once, so that the object is released
  // on both outcomes, with the same SDX_QUERY mode it was obtained with.
  int sec = -1;
  if (obj->get_total_sec(&sec) != 0) sec = -1;
  g_board_media.sdx_remove(obj, SDX_QUERY);
  if (sec < 0) {
    systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d indexs get total seconds fail, fn[%s]\n\r", __FUNCTION__,
                    __LINE__, unit_base.c_str());
    return -1;
  }
  return sec;
}

// Removes the media extension to get the base name for the index: "/sd1/mux1/A.ts" becomes
// "/sd1/mux1/A". A path with neither extension is passed on unchanged.
int get_sdx_rec_length(const std::string& path) {
  std::string base = path;
  size_t p;
  if (base.find("ts") != std::string::npos) {
    if ((p = base.find(".ts")) != std::string::npos) base.erase(p, 3);
  } else if (base.find("REC") != std::string::npos) {
    if ((p = base.find(".REC")) != std::string::npos) base.erase(p, 4);
  }
  return get_record_len_from_sdx(base);
}

// Brings the list in line with the medium in two passes: records whose files are gone are dropped,
// then files without a record are added. Changes stay in memory until the caller saves. The list
// mutex must be held, since ids and records both change.
void list_synchronization(records_list_t& list) {
  std::vector<std::string> names;
  get_file_list(names);
  std::fprintf(stderr, "%s.%d files on SD = %d, files on local list = %d \n\r", __FUNCTION__, __LINE__,
               (int)names.size(), (int)list.recs.size());
  systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "%s.%d files on SD = %d, files on local list = %d \n\r", __FUNCTION__,
                  __LINE__, (int)names.size(), (int)list.recs.size());
  if (g_board_media.api && g_board_media.api->EnableFixIndexFile) g_board_media.api->EnableFixIndexFile(1);
  if (names.empty() && list.recs.empty()) return;
  const std::string mount = tavin_medium();
  // Without a mount every file would look missing and the whole list would be thrown away, so
  // nothing is changed in that case.
  if (!mount.empty()) {
    int gone = 0;
    for (auto& r : list.recs) {
      const std::string name = safe_server_name(r);
      uint32_t confirmed = 0;
      for (int n = 0; n < kMuxFolders; ++n) {
        // Bit n of the mask stands for folder mux n + 1, so bit 2 is looked up in mux3.
        if (!(r.record_channels_mask & (1u << n))) continue;
        const std::string path = mount + "/mux" + std::to_string(n + 1) + "/" + name;
        if (name.empty() || !file_exists(path)) {
          r.record_channels_mask &= ~(1u << n);
          systemlog_print(SYSTEMLOG_ERROR, "%s.%d file not exist for channel(%d) - mux(%d)\n\r", __FUNCTION__,
                          __LINE__, n, n + 1);
          continue;
        }
        const int sec = get_sdx_rec_length(path);
        if (sec < 0) {
          // A file whose index gives no length loses its channel bit, but the file itself stays on
          // the medium.
          r.record_channels_mask &= ~(1u << n);
          systemlog_print(SYSTEMLOG_ERROR, "%s.%d file(%s) is incorrect, removed from the recording list\n\r",
                          __FUNCTION__, __LINE__, path.c_str());
          continue;
        }
        // Kept apart from the mask because add_rec_list also stores audio and data flags there,
        // which do not prove that a file exists.
        confirmed |= 1u << n;
        // A positive stored length is kept; otherwise the index supplies it, with 90 seconds
        // stored as 90000 ms.
        if (r.rec_length <= 0) r.rec_length = sec * 1000;
      }
      if (!confirmed) {
        // A zero mask marks the record for removal. Erasing it here would invalidate the running
        // loop, so that is left to the loop below.
        r.record_channels_mask = 0;
        systemlog_print(SYSTEMLOG_QUAD_DVR_INFO,
                        "%s.%d The file '%s' does not exist on the card, file removed from management list !!! \n\r",
                        __FUNCTION__, __LINE__, name.c_str());
        ++gone;
      }
    }
    // Each round erases the first marked record and its id, and the search restarts because the
    // erase shifts the elements.
    for (int i = 0; i < gone; ++i) {
      auto it = std::find_if(list.recs.begin(), list.recs.end(),
                             [](const recording_data_t& r) { return r.record_channels_mask == 0; });
      if (it == list.recs.end()) break;
      remove_id(it->id);
      list.recs.erase(it);
      if (list.recs.empty()) g_id_list.clear();
    }
    for (const std::string& name : names) {
      bool known = false;
      // Records added earlier in this loop are searched too, so a name listed once per folder
      // yields a single record.
      for (const auto& r : list.recs)
        if (safe_server_name(r) == name) known = true;
      // The name must be shorter than the field, so that the zeroed record keeps a terminator
      // after the copy.
      if (known || name.size() >= kServerNameSize) continue;
      recording_data_t r{};
      // One record covers the same name in all folders. Readable files in mux1 and mux2 give two
      // recorded channels and mask 0x3.
      for (int n = 0; n < kMuxFolders; ++n) {
        const std::string path = mount + "/mux" + std::to_string(n + 1) + "/" + name;
        if (!file_exists(path) || !ends_with(name, "ts")) continue;
        const int sec = get_sdx_rec_length(path);
        if (sec < 0) {
          std::fprintf(stderr, "%s.%d get seconds failed. file: %s \n\r", __FUNCTION__, __LINE__, path.c_str());
          systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d get seconds failed. file: %s \n\r", __FUNCTION__, __LINE__,
                          path.c_str());
          continue;
        }
        r.rec_length = sec * 1000;
        r.recorded_channels += 1;
        r.record_channels_mask |= 1u << n;
      }
      // Checked before get_free_id, so that no id is used up for a file that will not be listed.
      if (r.recorded_channels == 0) continue;
      std::memcpy(r.server_rec_name, name.data(), name.size());
      r.id = get_free_id();
      char text[64] = "";
      // If the name holds no date, rec_date becomes -1 and text stays empty, so the display name
      // is just "Record_".
      r.rec_date = get_record_date_from_file_name(name.c_str(), text);
      std::snprintf(r.rec_name, sizeof r.rec_name, "Record_%s", text);
      r.rec_name_len = kRecNameMax;
      std::fprintf(stderr, "%s.%d The file '%s' does not exist on management list, file added to list. \n\r",
                   __FUNCTION__, __LINE__, name.c_str());
      systemlog_print(SYSTEMLOG_QUAD_DVR_INFO,
                      "%s.%d The file '%s' does not exist on management list, file added to list. \n\r", __FUNCTION__,
                      __LINE__, name.c_str());
      list.recs.push_back(r);
    }
  }
  std::fprintf(stderr, "%s.%d success files in list (%d)\n\r", __FUNCTION__, __LINE__, (int)list.recs.size());
  systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "%s.%d Exit List Sync list_size(%d) \n\r", __FUNCTION__, __LINE__,
                  (int)list.recs.size());
}

// Loads the list from the first copy that passes its checks, reconciles it and writes it back.
// With no medium it returns before changing anything. If neither copy is usable it still returns
// 0, and the list is built up from the files found.
int open_rec_file(records_list_t& list) {
  systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "%s.%d Start Fill List \n\r", __FUNCTION__, __LINE__);
  const std::string mount = tavin_medium();
  if (mount.empty()) {
    systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d storage device not found \n\r", __FUNCTION__, __LINE__);
    return TAVIN_NO_MEDIUM;
  }
  // Held through loading, reconciling and saving, so other threads that lock do not see a
  // half-filled list.
  std::lock_guard<std::mutex> g(g_list_mutex);
  for (int copy = 1; copy <= 2; ++copy) {
    const std::string path = list_path(mount, copy);
    struct stat st;
    if (::stat(unit_path(path).c_str(), &st) != 0) {
      systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d file(%s) not exist\n\r", __FUNCTION__, __LINE__, path.c_str());
      continue;
    }
    if (st.st_size == 0)
      systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d file(%s) is empty\n\r", __FUNCTION__, __LINE__, path.c_str());
    const int fd = ::open(unit_path(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d file(%s) open fail\n\r", __FUNCTION__, __LINE__, fileName);
      continue;
    }
    std::vector<uint8_t> buf((size_t)st.st_size);
    size_t got = 0;
    // One read may return less than asked for, so it is repeated until the buffer is full. An
    // early end or an error leaves got short, and the copy is rejected below.
    while (got < buf.size()) {
      const ssize_t r = ::read(fd, buf.data() + got, buf.size() - got);
      if (r <= 0) break;
      got += (size_t)r;
    }
    ::close(fd);
    if (got != buf.size()) {
      systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d file(%s) read fail ret(%d), size(%d) \n\r", __FUNCTION__,
                      __LINE__, fileName, (int)got, (int)buf.size());
      continue;
    }
    if (buf.size() < 4) {  // shorter than its CRC: damaged
      systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR,
                      "%s.%d file(%s) data_size(%d) rec_count(%d) wrong crc32 file(0x%x) calck(0x%x) \n\r",
                      __FUNCTION__, __LINE__, fileName, (int)buf.size() - 4, 0, 0u, 0u);
      continue;
    }
    const size_t data = buf.size() - 4;
    uint32_t stored;
    std::memcpy(&stored, buf.data() + data, 4);
    const uint32_t calc = crc32(0, buf.data(), data);
    // Whole records only; leftover bytes are ignored. A file with nothing but a matching CRC is a
    // valid empty list, and the second copy is then not tried.
    const int count = (int)(data / kRecordSize);
    systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "%s.%d file(%s) data_size(%d) rec_count(%d) crc32 file(0x%x) calck(0x%x) \n\r",
                    __FUNCTION__, __LINE__, fileName, (int)data, count, stored, calc);
    if (stored != calc) {
      systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR,
                      "%s.%d file(%s) data_size(%d) rec_count(%d) wrong crc32 file(0x%x) calck(0x%x) \n\r",
                      __FUNCTION__, __LINE__, fileName, (int)data, count, stored, calc);
      continue;
    }
    for (int i = 0; i < count; ++i) {
      recording_data_t r;
      // Copied out bytewise, because the byte buffer gives no alignment guarantee for the record
      // type.
      std::memcpy(&r, buf.data() + (size_t)i * kRecordSize, kRecordSize);
      // Ids are unique and positive: a copy that breaks that adds nothing twice.
      if (r.id <= 0 || find(list, r.id)) continue;
      list.recs.push_back(r);
      insert_id(r.id);
    }
    break;
  }
  // Must follow the load: the ids already read decide which numbers new records receive, and files
  // already listed must not be added again.
  list_synchronization(list);
  // Rewrites both copies, which also replaces one that was missing or failed its CRC.
  save_rec_file(list);
  systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "%s.%d Exit Fill List \n\r", __FUNCTION__, __LINE__);
  return 0;
}

// Adds a record for a recording that is starting and returns its id. The change is in memory only
// and reaches the medium with the next save, for instance the one in set_rec_length.
int add_rec_list(records_list_t& list, const cmd_start_record_t& cmd, const char* server_rec_name,
                 const system_status_t& status) {
  std::lock_guard<std::mutex> g(g_list_mutex);
  recording_data_t r{};
  r.id = get_free_id();
  r.rec_name_len = cmd.rec_name_len;
  std::memcpy(r.rec_name, cmd.rec_name, sizeof r.rec_name);
  // The name arrives as a fixed-size block that may lack a terminator, so the last byte is forced
  // to zero.
  r.rec_name[kRecNameMax - 1] = '\0';
  r.is_rec_erasable = cmd.is_rec_erasable;
  r.recorded_channels = status.ChannelsNo;
  for (const auto& e : status.channels) {
    if (e.ChannelId == kFreeChannel) continue;
    // The remainder keeps the shift below the 32 bits of the mask; ChannelId 3 sets 0x8.
    if (e.ChannelState & kStateRecording) r.record_channels_mask |= 1u << (e.ChannelId % 32);
    if (e.ChannelState & kStateAudio) r.record_channels_mask |= kMaskAudio;
    if (e.ChannelState & kStateData) r.record_channels_mask |= kMaskData;
  }
  // While this value stands, the directory search and auto-delete both pass over the record.
  // set_rec_length replaces it.
  r.rec_length = kLengthRunning;
  if (server_rec_name)  // bound 80: an 80-character name keeps no terminator
    std::memcpy(r.server_rec_name, server_rec_name, strnlen(server_rec_name, sizeof r.server_rec_name));
  systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "%s.%d server_rec_name: %s \n\r", __FUNCTION__, __LINE__,
                  safe_server_name(r).c_str());
  if (server_rec_name && *server_rec_name) r.rec_date = get_record_date_from_file_name(server_rec_name, nullptr);
  list.recs.push_back(r);
  return r.id;
}

// Removes the record and its id but not the recording's files. If saving then fails, the entry is
// already gone from memory and the save error is returned.
int remove_record_from_list(records_list_t& list, int id) {
  std::lock_guard<std::mutex> g(g_list_mutex);
  auto it = std::find_if(list.recs.begin(), list.recs.end(), [id](const recording_data_t& r) { return r.id == id; });
  if (it == list.recs.end()) {
    systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d ERROR: record (%d) not exist !!! \n\r", __FUNCTION__, __LINE__,
                    id);
    return TAVIN_INVALID;
  }
  remove_id(id);
  systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "delete record(%d) \n", id);
  list.recs.erase(it);
  // With no records left, numbering starts again at 1.
  if (list.recs.empty()) g_id_list.clear();
  const int r = save_rec_file(list);
  if (r != 0) {
    systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d ERROR: save file failed !!! \n\r", __FUNCTION__, __LINE__);
    return r;
  }
  return 0;
}

// Empties the list in memory and on the medium. A failed save is only logged and the result is
// still 0. No recording files are touched, so those still present are listed again by the next
// open_rec_file.
int clear_records_list(records_list_t& list) {
  std::lock_guard<std::mutex> g(g_list_mutex);
  list.recs.clear();
  g_id_list.clear();
  if (save_rec_file(list) != 0)
    systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d ERROR: save file failed !!! \n\r", __FUNCTION__, __LINE__);
  return 0;
}

// Stores the length in milliseconds and saves at once, so the result also reports a failed save.
int set_rec_length(int id, records_list_t& list, int length_ms) {
  std::lock_guard<std::mutex> g(g_list_mutex);
  recording_data_t* r = find(list, id);
  if (!r) {
    systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d record(%d) not found in list \n\r", __FUNCTION__, __LINE__, id);
    return -1;
  }
  r->rec_length = length_ms;
  return save_rec_file(list);
}

// An unknown id leaves dst as it was. A known record with an unusable name returns 0 with dst
// empty, so callers need to check both.
int get_record_file_name(records_list_t& list, int id, std::string& dst) {
  std::lock_guard<std::mutex> g(g_list_mutex);
  recording_data_t* r = find(list, id);
  if (!r) {
    systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d Error: record(%d) not exist\n\r", __FUNCTION__, __LINE__, id);
    return TAVIN_INVALID;
  }
  dst = safe_server_name(*r);
  return 0;
}

uint32_t get_record_channels(records_list_t& list, int id) {
  std::lock_guard<std::mutex> g(g_list_mutex);
  recording_data_t* r = find(list, id);
  if (!r) {
    systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d Error: record(%d) not exist\n\r", __FUNCTION__, __LINE__, id);
    // All bits set means that the record was not found. Compare with this value before testing
    // single channel bits.
    return (uint32_t)-1;
  }
  return r->record_channels_mask;
}

int get_rec_length(records_list_t& list, int id) {
  std::lock_guard<std::mutex> g(g_list_mutex);
  recording_data_t* r = find(list, id);
  if (!r) {
    systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d record(%d) not found in list \n\r", __FUNCTION__, __LINE__, id);
    return -1;
  }
  return r->rec_length;
}

int records_count(records_list_t& list) {
  std::lock_guard<std::mutex> g(g_list_mutex);
  return (int)list.recs.size();
}

// Fills one page with finished recordings from the period and counts all matches in total, so the
// requester can tell how many more there are. start_index counts from 1. If either date cannot be
// converted, it returns -1 with total and number_on_page not set here.
int search_rec_by_date(records_list_t& list, int max_fetch, int start_index, const date_t& start, const date_t& end,
                       cmd_dir_response_t* response) {
  std::memset(response->entries, 0, sizeof response->entries);
  auto to_time = [](const date_t& d) {
    struct tm t{};
    t.tm_year = d.year - 1900;
    t.tm_mon = d.month - 1;
    t.tm_mday = d.day;
    t.tm_hour = d.hour;
    t.tm_min = d.minute;
    t.tm_sec = d.second;
    t.tm_isdst = 0;
    return (int64_t)std::mktime(&t);
  };
  const int64_t from = to_time(start);
  systemlog_print(SYSTEMLOG_QUAD_DVR_DEBUG, "Start search : %d/%d/%d  %d:%d:%d\n", start.day, start.month, start.year,
                  start.hour, start.minute, start.second);
  const int64_t to = to_time(end);
  if (from == -1 || to == -1) {
    systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d Error: start_search(%d), end_search(%d) \n", __FUNCTION__,
                    __LINE__, (int)from, (int)to);
    return -1;
  }
  systemlog_print(SYSTEMLOG_QUAD_DVR_DEBUG, "End search : %d/%d/%d  %d:%d:%d\n", end.day, end.month, end.year,
                  end.hour, end.minute, end.second);
  response->total = 0;
  response->number_on_page = 0;
  std::lock_guard<std::mutex> g(g_list_mutex);
  systemlog_print(SYSTEMLOG_QUAD_DVR_DEBUG, "start_index(%d),number_on_page(%d),max_fetch(%d),PER_PAGE(%d)\n",
                  start_index, 0, max_fetch, kDirPerPage);
  // One scan in list order: a rebuilt list or a clock set back is not sorted.
  for (size_t i = 0; i < list.recs.size(); ++i) {
    const recording_data_t& r = list.recs[i];
    // The start is exclusive and the end inclusive: a recording dated exactly at the start time is
    // left out.
    if (!(r.rec_date > from && r.rec_date <= to)) continue;
    // A running recording has no final length yet, so it counts neither in total nor on the page.
    if (r.rec_length == kLengthRunning) {
      systemlog_print(SYSTEMLOG_QUAD_DVR_DEBUG, "ERROR: Worng Time table_I(%d) name[%s](%d) \n", (int)i,
                      std::string(r.rec_name, strnlen(r.rec_name, sizeof r.rec_name)).c_str(), r.id);
      continue;
    }
    const int before = response->total;
    response->total += 1;
    // With five matches, start_index 3 and max_fetch 2, the first two are only counted, the third
    // and fourth fill entries 0 and 1, and the fifth is counted again: total 5, two on the page.
    // The scan goes on after the page is full to complete the total.
    if (before >= start_index - 1 && response->number_on_page < kDirPerPage &&
        response->number_on_page < max_fetch) {
      dir_entry_t& e = response->entries[response->number_on_page];
      e.record_id = r.id;
      e.length_ms = r.rec_length;
      e.rec_name_len = r.rec_name_len;
      std::memcpy(e.rec_name, r.rec_name, sizeof e.rec_name);
      systemlog_print(SYSTEMLOG_QUAD_DVR_DEBUG, "total(%d) add index(%d) Table_I(%d) name[%s](%d) \n",
                      response->total, response->number_on_page, (int)i,
                      std::string(r.rec_name, strnlen(r.rec_name, sizeof r.rec_name)).c_str(), r.id);
      response->number_on_page += 1;
    }
  }
  systemlog_print(SYSTEMLOG_QUAD_DVR_DEBUG, "%s.%d End DIR func  Total Files(%d) \n", __FUNCTION__, __LINE__,
                  response->total);
  return 0;
}

// Runs until run is cleared. Each pass deletes recordings one at a time, measuring free space
// again before each, until there is enough; then it waits for the next period. The list must
// outlive the thread.
void auto_delete_task(records_list_t& list, const std::atomic<int32_t>& run) {
  systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "%s.%d Start Task Auto_Delete\n\r", __FUNCTION__, __LINE__);
  system_status_t scratch{};
  while (run.load()) {
    // Looked up again for each pass, so a changed threshold takes effect without a restart of the
    // thread.
    const qbxr_cfg* cfg = ex_qbrx_cfg;
    auto* qs = cfg ? cfg->at<quad_setup>(SLOT_quad_setup) : nullptr;
    // The setting is in gigabytes and the reading in megabytes: the default of 20 becomes 20480.
    const uint64_t threshold_mb = (uint64_t)(qs ? qs->deletion_threshold : kDefaultThresholdGb) * 1024u;
    while (run.load()) {
      const free_mb_fn seam = g_free_mb.load();
      const uint64_t free_mb = seam ? seam() : get_sizeof_free_memory();
      // A reading of zero ends the pass without deleting anything. Free space exactly at the
      // threshold still leads to a deletion.
      if (free_mb == 0 || free_mb > threshold_mb) break;
      // Ids are positive, so zero means nothing was found. The walk goes from the lowest id up:
      // with {9, 7, 4} and 4 still running, 7 is picked.
      int id = 0;
      {
        // The lock covers only the choice and is released before delete_record, because
        // remove_record_from_list takes the same non-recursive mutex.
        std::lock_guard<std::mutex> g(g_list_mutex);
        // The oldest recording that is not running.
        for (auto it = g_id_list.rbegin(); it != g_id_list.rend() && id == 0; ++it) {
          recording_data_t* r = find(list, *it);
          if (r && r->rec_length != kLengthRunning) id = *it;
        }
      }
      // Only running recordings are left, or none at all, so no further space can be gained in
      // this pass.
      if (id == 0) break;
      systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "%s.%d memory is full, delete record(%d)\n\r", __FUNCTION__, __LINE__,
                      id);
      // A pick that cannot be deleted ends the pass until the next period.
      if (delete_record(list, id, scratch) != 0) break;
    }
    // Read once per wait, so a new period applies from the next wait on. A period of 500 ms is
    // slept as 200, 200 and 100.
    const int period = g_auto_period_ms.load();
    for (int waited = 0; waited < period && run.load(); waited += kAutoDeleteStepMs)
      OS_MSleep(std::min(kAutoDeleteStepMs, period - waited));
  }
}

}  // namespace tavin
