/*
 * Keeps a list of recorded files for each mux folder and the GPS folder, mirrors each list in two
 * CRC-protected files, and uploads chosen files on a background thread that also publishes a
 * notice for each upload. loadFiles has to run first, because it sets the folder paths and matches
 * the saved lists to the directories. m_mutex guards lists, paths and the configuration and log
 * pointers; m_send_mutex guards the upload thread. Helpers that touch the lists without locking
 * expect the caller to hold m_mutex. Lists run newest first, and paging and deletion count on that
 * order.
 */
#include "merid_files/merid_files_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <regex>
#include <set>

#include "aux_utils.h"
#include "merid/merid_clock.h"
#include "merid/merid_log.h"
#include "merid/merid_manager.h"
#include "merid_cfg/merid_cfg.h"
#include "merid_cfg/merid_cfg_groups.h"
#include "merid_files/merid_time.h"
#include "os_thread.h"
#include "systemlog.h"
#include "unit_paths.h"

static_assert(std::endian::native == std::endian::little, "record files are stored as the CPU holds them");

namespace {

// Records go to disk as raw structs, so any change to file_data_t changes the file layout. The
// files carry no version: an old one would still pass its CRC and be cut into records at the wrong
// places.
constexpr int kRecordSize = static_cast<int>(sizeof(file_data_t));
constexpr int kCopyPauseMs = 20;

// Gives null when there is no configuration, the group is not found or it has another type.
// Callers hold cfg->guard() for as long as they use the pointer and copy out what they need later.
template <class T>
T* group(MeridCFG* cfg, const std::string& name) {
  if (!cfg) return nullptr;
  CfgItem* item = nullptr;
  if (cfg->getCFGGroupPTR(name, item) != 0) return nullptr;
  return dynamic_cast<T*>(item);
}

// The length is bounded by the array, so a name that fills it without a terminator is still read
// within the record.
std::string rec_name(const file_data_t& r) { return std::string(r.name, ::strnlen(r.name, sizeof r.name)); }

// A name that stays inside its folder: no '/', not "." or "..".
bool plain_name(const std::string& n) { return !n.empty() && n.find('/') == std::string::npos && n != "." && n != ".."; }

// Names of a request: count slots of 56 bytes, each at most 55 characters.
std::vector<std::string> slot_names(int count, const char* names) {
  // Slot i starts at byte i * 56, so the third name is read from byte 112. A slot without a
  // terminator is cut at 55 characters instead of running into the next one. A null pointer or a
  // count of zero or less gives an empty list.
  std::vector<std::string> out;
  if (!names || count <= 0) return out;
  out.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const char* s = names + static_cast<size_t>(i) * MERID_NAME_SLOT;
    out.emplace_back(s, ::strnlen(s, MERID_NAME_SLOT - 1));
  }
  return out;
}

// Waits on the program's own clock through a waker local to this call.
void pause_ms(int ms) {
  MeridWaker w;
  merid_clock().sleep(w, ms);
}

bool file_size(const std::string& path, uint64_t& size) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  size = static_cast<uint64_t>(st.st_size);
  return true;
}

// Indexes count from zero but folders from one: index 0 is mux1, index 2 is mux3.
std::string folder_name(int index) { return index == MERID_GPS_INDEX ? "gps" : "mux" + std::to_string(index + 1); }

}  // namespace

// ---- free functions ----

int getDirFilesList(const std::string& dir, std::vector<std::string>& out) {
  // A folder that cannot be opened counts as empty: the result is still 0 and out is left as it
  // was. Names found are sorted among themselves and then appended, so entries already in out stay
  // in front.
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  std::vector<std::string> found;
  while (struct dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    if (n.find(".ts") != std::string::npos || n.find(".gpx") != std::string::npos ||
        n.find(".jpeg") != std::string::npos || n.find(".jpg") != std::string::npos)
      found.push_back(n);
  }
  ::closedir(d);
  std::sort(found.begin(), found.end());
  out.insert(out.end(), found.begin(), found.end());
  return 0;
}

// Succeeds only when exactly size bytes arrive. read may deliver less than asked, so the loop goes
// on from done until the count is full; end of file or an error stops it and gives -1, with buf
// partly filled.
int read_data_file(const std::string& path, int size, void* buf) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0200);
  if (fd < 0) return -1;
  int done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, static_cast<char*>(buf) + done, static_cast<size_t>(size - done));
    if (n <= 0) break;
    done += static_cast<int>(n);
  }
  ::close(fd);
  return done == size ? 0 : -1;
}

// Overwrites the file in place, so a crash in the middle leaves it damaged; that is why
// saveMuxData keeps two copies. Success needs all three: every byte written, the data flushed to
// the medium, and a clean close, since a late write error may show up only in the last two.
int save_data_file(const std::string& path, int len, const void* data) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0200);
  if (fd < 0) return -1;
  int done = 0;
  while (done < len) {
    const ssize_t n = ::write(fd, static_cast<const char*>(data) + done, static_cast<size_t>(len - done));
    if (n <= 0) break;
    done += static_cast<int>(n);
  }
  const bool synced = ::fdatasync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  return done == len && synced && closed ? 0 : -1;
}

// The file is cut to zero length before it is unlinked. When it cannot be opened, as when it no
// longer exists, nothing is removed and the result is -1.
int delete_rec_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_TRUNC | O_CLOEXEC);
  if (fd < 0) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d Open file faild [%s]\n\r", __FUNCTION__, __LINE__, path.c_str());
    return -1;
  }
  ::close(fd);
  const int rc = ::remove(path.c_str());
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d delete [%s]\n\r", __FUNCTION__, __LINE__, path.c_str());
  return rc;
}

// Sorts in descending order. Recording names begin with a zero-padded date and time, so text order
// is time order and D2024_05_02... comes before D2024_05_01..., the newest first.
bool sortByName(const file_data_t& a, const file_data_t& b) {
  return std::strncmp(a.name, b.name, sizeof a.name) > 0;
}

namespace merid_files {

namespace {
// upload_state is a plain integer written by both the caller's thread and the upload thread, so
// each store goes through atomic_ref.
void set_state(int32_t& s, int32_t v) { std::atomic_ref<int32_t>(s).store(v); }
}  // namespace

// The S3 client exists for one application only. Elsewhere m_s3 stays null, which makes
// setupS3Params do nothing and sendFilesThread count each upload as failed.
MeridFilesManager::MeridFilesManager(void* manager) : m_manager(static_cast<MeridManager*>(manager)) {
  set_state(upload_state, MERID_BATCH_NONE);
  if (m_manager && m_manager->currApplication() == MERID_APP_ID_PYRRIN) m_s3 = std::make_unique<S3FileTransfer>();
}

// The stop flag is raised before the join, so a running batch ends after the file it is sending
// instead of working through the rest. A std::thread destroyed while joinable would terminate the
// process.
MeridFilesManager::~MeridFilesManager() {
  m_send_stop.store(true);
  std::lock_guard<std::mutex> lk(m_send_mutex);
  if (m_send_thread.joinable()) m_send_thread.join();
}

void MeridFilesManager::attach(MeridManager* manager) {
  if (!manager) {
    // The store and the log go with the manager: a batch ends first.
    m_send_stop.store(true);
    // The join comes before m_mutex is taken: the batch locks m_mutex itself, so waiting for it
    // with that lock held would never end. The flag is lowered afterwards, or batches started
    // later would send nothing.
    std::lock_guard<std::mutex> lk(m_send_mutex);
    if (m_send_thread.joinable()) m_send_thread.join();
    m_send_stop.store(false);
  }
  std::lock_guard<std::mutex> lk(m_mutex);
  m_manager = manager;
  if (!manager) {
    m_cfg = nullptr;
    m_log = nullptr;
  }
}

// Returns a copy, so the caller can use the path after the lock is released. It is empty for a bad
// index and before loadFiles has set the folders.
std::string MeridFilesManager::folderPath(int index) {
  if (!validIndex(index)) return {};
  std::lock_guard<std::mutex> lk(m_mutex);
  return m_folders[index];
}

// ---- catalogue ----

int MeridFilesManager::loadFiles() {
  // Builds the lists for the current medium. Configuration values are copied under the
  // configuration guard, which is released before m_mutex is taken, so the two locks are not
  // nested here. Without a manager or a device the result is -1.
  MeridManager* mgr;
  {
    std::lock_guard<std::mutex> lk(m_mutex);
    mgr = m_manager;
  }
  if (!mgr) return -1;
  MeridCFG* cfg = mgr->m_cfg;
  MeridLog* log = mgr->m_log;
  int enable_delete = 0, days = 0;
  if (cfg) {
    auto g = cfg->guard();
    if (auto* r = group<recordCfg>(cfg, "record")) {
      enable_delete = r->enable_to_delete_file;
      days = r->days_to_del_file;
    }
  }
  {
    // The pointers are stored before the device is looked up, so they are set even when no device
    // is found and the call fails.
    std::lock_guard<std::mutex> lk(m_mutex);
    m_cfg = cfg;
    m_log = log;
    m_mux_count = MERID_CHANNEL_FOLDERS;
    m_gps_index = MERID_GPS_INDEX;
  }
  char device[9] = {};
  if (mgr->getDeviceName(device) != 0) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d  No device was found\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  const int app = mgr->currApplication();
  {
    std::lock_guard<std::mutex> lk(m_mutex);
    systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d get_device_name[%s]\n\r", __FUNCTION__, __LINE__, device);
    m_root = unit_path(device);
    for (int i = 0; i < MERID_CATALOGUE_LISTS; ++i) m_folders[i] = m_root + "/" + folder_name(i) + "/";
    for (int i = 0; i < m_mux_count; ++i) {
      std::vector<std::string> names;
      getDirFilesList(m_folders[i], names);
      // The second copy is read only when the first is absent or damaged. If both fail the list is
      // empty, and synchronizeFilesList rebuilds it from the directory, without the old durations,
      // locks and upload states.
      if (loadMuxData(i, 0) != 0) loadMuxData(i, 1);
      synchronizeFilesList(i, names);
      saveMuxData(i);
    }
    std::vector<std::string> names;
    getDirFilesList(m_folders[m_gps_index], names);
    if (loadMuxData(m_gps_index, 0) != 0) loadMuxData(m_gps_index, 1);
    synchronizeFilesList(m_gps_index, names);
    if (enable_delete != 0 && days > 0) deleteOldFiles(days);
    saveMuxData(m_gps_index);
  }
  // Called after the lock is released, because collect and startBatch take m_mutex themselves and
  // a std::mutex must not be locked twice by one thread.
  if (app == MERID_APP_ID_PYRRIN) continueSendFiles();
  return 0;
}

// Empties the lists in memory only; recordings and saved catalogues stay on disk, and the next
// loadFiles reads them again.
int MeridFilesManager::clearFiles() {
  std::lock_guard<std::mutex> lk(m_mutex);
  for (auto& l : m_lists) l.clear();
  return 0;
}

// Fills one list from copy 0 (rec_data1.bin) or copy 1 (rec_data2.bin). The list is cleared first,
// so each failure leaves it empty rather than half filled. The caller holds m_mutex.
int MeridFilesManager::loadMuxData(int index, int copy) {
  if (index < 0) return -1;
  if (index >= MERID_GPS_INDEX) index = MERID_GPS_INDEX;
  auto& list = m_lists[index];
  list.clear();
  const std::string path = m_folders[index] + "rec_data" + (copy == 0 ? "1" : "2") + ".bin";
  uint64_t size64 = 0;
  if (m_folders[index].empty() || !file_size(path, size64)) return -1;
  // The smallest valid file is 4 bytes: no records, just the CRC. The upper limit exists because
  // read_data_file counts in int.
  if (size64 < 4 || size64 > static_cast<uint64_t>(INT32_MAX)) {
    std::fprintf(stderr, "%s.%d ERROR  file(%s) size(%d) \n\r", __FUNCTION__, __LINE__, path.c_str(),
                 static_cast<int>(size64));
    return -1;
  }
  const int size = static_cast<int>(size64);
  std::vector<uint8_t> buf;
  try {
    buf.resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    buf.clear();
  }
  if (buf.empty() || read_data_file(path, size, buf.data()) != 0) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d Failed to read data from file.\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  // The last 4 bytes are the CRC of everything before them. With a record size R, a file of 3 * R
  // + 4 bytes has data_len 3 * R, three records, and the stored CRC at offset 3 * R.
  const int data_len = size - 4;
  const int count = data_len / kRecordSize;
  const uint32_t calc = crc32(0, buf.data(), static_cast<size_t>(data_len));
  uint32_t stored = 0;
  std::memcpy(&stored, buf.data() + data_len, 4);
  if (calc != stored) {
    std::fprintf(stderr, "%s.%d error bad file[%s] data_size(%d) rec_count(%d) wrong crc32 file(0x%x) calck(0x%x) \n\r",
                 __FUNCTION__, __LINE__, path.c_str(), data_len, count, stored, calc);
    systemlog_print(SYSTEMLOG_MERID_ERROR,
                    "%s.%d error bad file[%s] data_size(%d) rec_count(%d) wrong crc32 file(0x%x) calck(0x%x) \n\r",
                    __FUNCTION__, __LINE__, path.c_str(), data_len, count, stored, calc);
    return -1;
  }
  list.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    file_data_t r;
    std::memcpy(&r, buf.data() + static_cast<size_t>(i) * kRecordSize, sizeof r);
    // The name ends at its terminator (the last byte at the latest).
    r.name[sizeof r.name - 1] = '\0';
    const size_t n = std::strlen(r.name);
    std::memset(r.name + n, 0, sizeof r.name - n);
    list.push_back(r);
  }
  return 0;
}

// Writes the whole list as records followed by their CRC. The caller holds m_mutex, also through
// the pause between the copies. An empty folder path means nothing has been loaded, and the save
// is refused.
int MeridFilesManager::saveMuxData(int index) {
  if (!validIndex(index) || m_folders[index].empty()) return -1;
  const auto& list = m_lists[index];
  const size_t n = list.size();
  // One record more than needed is allocated to leave room for the CRC, and it keeps the buffer
  // non-empty when the list is. Only n records plus 4 bytes are written.
  std::vector<uint8_t> buf((n + 1) * kRecordSize, 0);
  for (size_t i = 0; i < n; ++i) {
    // Works on a copy, so lock values are brought to 0 or 1 in the file while the list in memory
    // stays as it is.
    file_data_t r = list[i];
    r.locked = r.locked != 0 ? 1 : 0;
    r.reserved = 0;
    std::memcpy(buf.data() + i * kRecordSize, &r, sizeof r);
  }
  const uint32_t crc = crc32(0, buf.data(), n * kRecordSize);
  std::memcpy(buf.data() + n * kRecordSize, &crc, 4);
  const int len = static_cast<int>(n * kRecordSize + 4);
  // The copies are written one after the other, never together: while one is being overwritten the
  // other is complete, and loadMuxData can fall back on it. The result is that of the second copy.
  save_data_file(m_folders[index] + "rec_data1.bin", len, buf.data());
  pause_ms(kCopyPauseMs);
  return save_data_file(m_folders[index] + "rec_data2.bin", len, buf.data());
}

// Makes the list agree with the folder in three steps: drop repeated records and those whose file
// is gone, add files that have no record, then sort newest first. Records that survive keep
// duration, lock and upload state. The caller holds m_mutex.
void MeridFilesManager::synchronizeFilesList(int index, const std::vector<std::string>& names) {
  if (!validIndex(index)) return;
  auto& list = m_lists[index];
  const std::string& folder = m_folders[index];
  std::set<std::string> listed;
  for (auto it = list.begin(); it != list.end();) {
    const std::string name = rec_name(*it);
    if (listed.count(name)) {
      // A file recorded twice by an older catalogue is listed once; a lock
      // on either record stays.
      std::fprintf(stderr, "%s.%d listed twice [%s]\n\r", __FUNCTION__, __LINE__, name.c_str());
      // The lock is carried over before the erase, which invalidates the iterator. findLocked
      // gives the earlier record, because the name is already in listed and the search starts at
      // the front.
      const int first = findLocked(index, name);
      if (first >= 0 && it->locked != 0) list[static_cast<size_t>(first)].locked = it->locked;
      it = list.erase(it);
      continue;
    }
    uint64_t size = 0;
    // A record naming something outside its folder is treated as gone.
    if (!plain_name(name) || !file_size(folder + name, size)) {
      std::fprintf(stderr, "%s.%d delete file[%s]\n\r", __FUNCTION__, __LINE__, (folder + name).c_str());
      it = list.erase(it);
      continue;
    }
    // A size of 0 stands for not yet measured, so it is worked out now from the file.
    if (it->size == 0) it->size = static_cast<uint64_t>(calcFileBytesSize(folder + name));
    listed.insert(name);
    ++it;
  }
  for (const std::string& name : names) {
    if (listed.count(name)) continue;
    if (name.size() > static_cast<size_t>(MERID_RECORD_NAME_MAX)) {
      std::fprintf(stderr, "%s.%d name too long, not listed [%s]\n\r", __FUNCTION__, __LINE__, name.c_str());
      systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d name too long, not listed [%s]\n\r", __FUNCTION__, __LINE__,
                      name.c_str());
      continue;
    }
    // A file found without a record gets duration 0, no lock and a zero upload state. The name
    // limit checked above keeps the copy within r.name, and the zeroed record supplies the
    // terminator.
    file_data_t r{};
    r.mux = index;
    std::memcpy(r.name, name.data(), name.size());
    uint64_t size = 0;
    if (file_size(folder + name, size)) r.size = size;
    list.push_back(r);
    listed.insert(name);
  }
  std::stable_sort(list.begin(), list.end(), sortByName);
}

// Adds a finished file to the front of its list. Names with a slash are refused because they are
// later joined to the folder path for deletion and upload.
int MeridFilesManager::appendFile(int mux, const std::string& name, uint32_t seconds, uint64_t size) {
  if (!validIndex(mux)) return -1;
  if (name.empty()) {
    std::fprintf(stderr, "%s.%d No file name\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  if (name.size() > static_cast<size_t>(MERID_RECORD_NAME_MAX) || !plain_name(name)) {
    std::fprintf(stderr, "%s.%d file name refused [%s]\n\r", __FUNCTION__, __LINE__, name.c_str());
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d file name refused [%s]\n\r", __FUNCTION__, __LINE__, name.c_str());
    return -1;
  }
  const std::string folder = folderPath(mux);
  if (folder.empty()) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d no medium loaded, file[%s] not listed\n\r", __FUNCTION__, __LINE__,
                    name.c_str());
    return -1;
  }
  // The file may be listed already: an unsplit recording is handed over by
  // its stop and again by the recorder's close event, in either order.
  {
    std::lock_guard<std::mutex> lk(m_mutex);
    if (mergeLocked(mux, name, seconds, size)) return 0;
  }
  file_data_t r{};
  r.mux = mux;
  r.duration = seconds;
  std::memcpy(r.name, name.data(), name.size());
  r.size = size;
  if (size == 0) {
    // Measured without m_mutex, so a slow file does not hold up other callers. That gap is why the
    // list is checked again before the insert. A size that still comes out as 0 refuses the file.
    r.size = static_cast<uint64_t>(calcFileBytesSize(folder + name));
    if (r.size == 0) {
      std::fprintf(stderr, "%s.%d calculate file size failed file[%s]\n\r", __FUNCTION__, __LINE__, name.c_str());
      systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d calculate file size failed file[%s]\n\r", __FUNCTION__, __LINE__,
                      name.c_str());
      return -1;
    }
  }
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d ret(%d) file[%s] sec(%d)\n\r", __FUNCTION__, __LINE__, 0, name.c_str(),
                  static_cast<int>(seconds));
  std::lock_guard<std::mutex> lk(m_mutex);
  // The other hand-off may have come while the size was measured.
  if (mergeLocked(mux, name, seconds, size)) return 0;
  // The new file goes in front as the newest, without a sort; the next loadFiles puts the list in
  // strict name order.
  m_lists[mux].insert(m_lists[mux].begin(), r);
  saveMuxData(mux);
  return 0;
}

// Returns true when the file is already listed, and the caller must then not insert it. The caller
// holds m_mutex. If a record has 58 seconds and the hand-off says 60 with a known size, both
// values are replaced and the list is saved.
bool MeridFilesManager::mergeLocked(int mux, const std::string& name, uint32_t seconds, uint64_t size) {
  const int pos = findLocked(mux, name);
  if (pos < 0) return false;
  // One record per file: it keeps its place, lock and upload state. A
  // hand-off with a known size comes from the recorder, whose size and
  // seconds are the file's own; a hand-off without one changes nothing.
  file_data_t& r = m_lists[mux][static_cast<size_t>(pos)];
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d file[%s] listed already sec(%d) size(%llu)\n\r", __FUNCTION__, __LINE__,
                  name.c_str(), static_cast<int>(seconds), static_cast<unsigned long long>(size));
  if (size == 0 || (r.size == size && r.duration == seconds)) return true;
  r.size = size;
  r.duration = seconds;
  saveMuxData(mux);
  return true;
}

// Returns one page, with first clamped to 0 and count to what is left. In a list of 25, first 10
// and count 20 give records 10 to 24 and total 25. When first is past the end, out is empty and
// total is not written, so the caller must set it beforehand.
int MeridFilesManager::getFilesList(int mux, int first, int count, int& total, std::vector<file_data_t>& out) {
  if (!validIndex(mux)) {
    out.clear();
    return -1;
  }
  if (first < 0) first = 0;
  std::lock_guard<std::mutex> lk(m_mutex);
  const auto& list = m_lists[mux];
  const size_t n = list.size();
  if (static_cast<size_t>(first) < n) {
    const size_t end = std::min(n, static_cast<size_t>(first) + static_cast<size_t>(std::max(count, 0)));
    out.assign(list.begin() + first, list.begin() + static_cast<std::ptrdiff_t>(end));
    total = static_cast<int>(n);
  } else {
    out.clear();
  }
  return 0;
}

int MeridFilesManager::getFolderList(std::vector<std::string>&) { return 0; }

// Returns the position of the first match or -1. The caller holds m_mutex and has checked the
// index; the position is good only until the list changes or the lock is released.
int MeridFilesManager::findLocked(int index, const std::string& name) {
  const auto& list = m_lists[index];
  for (size_t i = 0; i < list.size(); ++i)
    if (rec_name(list[i]) == name) return static_cast<int>(i);
  return -1;
}

void MeridFilesManager::saveLogged(int index, const std::string& what) {
  if (saveMuxData(index) == 0) return;
  std::fprintf(stderr, "%s.%d ERROR: save file failed !!! \n\r", __FUNCTION__, __LINE__);
  systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d save file[%s] failed !!!\n\r", __FUNCTION__, __LINE__, what.c_str());
}

// Deletes one file and its record under a single lock. A locked file is left alone and reported as
// MERID_FILE_LOCKED, which is distinct from -1 for an unknown name.
int MeridFilesManager::removeFile(int mux, const std::string& name) {
  if (!validIndex(mux)) return -1;
  std::lock_guard<std::mutex> lk(m_mutex);
  const std::string path = m_folders[mux] + name;
  const int pos = findLocked(mux, name);
  if (pos < 0) {
    std::fprintf(stderr, "%s.%d delete file[%s] failed\n\r", __FUNCTION__, __LINE__, path.c_str());
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d delete file[%s] failed\n\r", __FUNCTION__, __LINE__, path.c_str());
    return -1;
  }
  auto& list = m_lists[mux];
  if (list[static_cast<size_t>(pos)].locked != 0) return MERID_FILE_LOCKED;
  // The outcome is not checked: a file that has already vanished must still lose its record. One
  // that is still there is listed again by the next loadFiles.
  delete_rec_file(path);
  const uint64_t size = list[static_cast<size_t>(pos)].size;
  list.erase(list.begin() + pos);
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d delete file[%s] size(0x%x) left files(%d)\n\r", __FUNCTION__, __LINE__,
                  path.c_str(), static_cast<unsigned>(size), static_cast<int>(list.size()));
  const int rc = saveMuxData(mux);
  if (rc != 0) {
    std::fprintf(stderr, "%s.%d ERROR: save file failed !!! \n\r", __FUNCTION__, __LINE__);
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d save file[%s] failed !!!\n\r", __FUNCTION__, __LINE__, path.c_str());
  }
  return rc;
}

// pos counts the files that had to stay. After a deletion the next record slides into the same
// place, so pos does not move. With A, B locked and C: A goes, B moves pos to 1, C goes, and the
// result is MERID_FILE_LOCKED. m_mutex is released between files so other callers can get in.
int MeridFilesManager::deleteAllFilesMux(int mux) {
  if (!validIndex(mux)) return -1;
  int result = 0;
  size_t pos = 0;
  for (;;) {
    std::string name;
    {
      std::lock_guard<std::mutex> lk(m_mutex);
      if (pos >= m_lists[mux].size()) break;
      name = rec_name(m_lists[mux][pos]);
    }
    const int rc = removeFile(mux, name);
    if (rc == 0) continue;
    result = rc;
    ++pos;
  }
  return result;
}

// Changes the record in memory only; lockFiles saves the list once after its last name. An unknown
// name is logged and the result is still 0.
int MeridFilesManager::lockFile(int mux, const std::string& name, int value) {
  if (!validIndex(mux)) return 0;
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d  file[%s] locked(%d)\n\r", __FUNCTION__, __LINE__, name.c_str(), value);
  std::lock_guard<std::mutex> lk(m_mutex);
  const int pos = findLocked(mux, name);
  if (pos < 0) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d ERROR:try lock/unlock file[%s] - not exist !!!\n\r", __FUNCTION__,
                    __LINE__, name.c_str());
    return 0;
  }
  m_lists[mux][static_cast<size_t>(pos)].locked = value;
  return 0;
}

// Works as a toggle for the whole selection: it unlocks only when each name is locked already,
// otherwise it locks them all. Three names with two locked give value 1; with three locked, value
// 0. A name not in the list counts as unlocked.
int MeridFilesManager::lockFiles(int mux, int count, const char* names) {
  if (!validIndex(mux)) return 0;
  const std::vector<std::string> list = slot_names(count, names);
  int locked = 0;
  {
    std::lock_guard<std::mutex> lk(m_mutex);
    for (const auto& n : list) {
      const int pos = findLocked(mux, n);
      if (pos >= 0 && m_lists[mux][static_cast<size_t>(pos)].locked != 0) ++locked;
    }
  }
  const int value = locked == static_cast<int>(list.size()) ? 0 : 1;
  for (const auto& n : list) lockFile(mux, n, value);
  std::lock_guard<std::mutex> lk(m_mutex);
  if (saveMuxData(mux) != 0) std::fprintf(stderr, "%s.%d ERROR: save file failed !!! \n\r", __FUNCTION__, __LINE__);
  return 0;
}

// ---- deletion policies ----

int MeridFilesManager::getFileToDelete(std::string& name, int& mux) {
  // Picks the oldest unlocked file over all mux lists. Each list is searched from its end, where
  // the oldest records are, and the smallest name wins. With [D3, D2, D1 locked] and [D5, D4], the
  // candidates are D2 and D4, and D2 is chosen.
  name.clear();
  {
    std::lock_guard<std::mutex> lk(m_mutex);
    for (int i = 0; i < m_mux_count; ++i) {
      const auto& list = m_lists[i];
      if (list.empty()) continue;
      int cand = -1;
      for (int k = static_cast<int>(list.size()) - 1; k >= 0; --k)
        if (list[static_cast<size_t>(k)].locked == 0) {
          cand = k;
          break;
        }
      if (cand < 0) {
        std::fprintf(stderr, "%s.%d all files are locked mux(%d)\n\r", __FUNCTION__, __LINE__, i);
        systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d all files are locked mux(%d)\n\r", __FUNCTION__, __LINE__, i);
        continue;
      }
      const std::string cname = rec_name(list[static_cast<size_t>(cand)]);
      if (!name.empty() && !(cname < name)) continue;
      // Position 0 is the newest record. When it is the only unlocked one, it is spared and the
      // search goes on with the other lists.
      if (cand == 0) {
        std::fprintf(stderr, "%s.%d Dont delete the newest file mux(%d)\n\r", __FUNCTION__, __LINE__, i);
        systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d Dont delete the newest file mux(%d)\n\r", __FUNCTION__, __LINE__,
                        i);
        continue;
      }
      name = cname;
      mux = i;
    }
  }
  if (name.empty()) {
    std::fprintf(stderr, "%s.%d No files to delete\n\r", __FUNCTION__, __LINE__);
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d No files to delete\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  return 0;
}

// Frees space by deleting one file per call; the caller repeats it if more is needed.
int MeridFilesManager::cyclicFileDeletion() {
  std::string name;
  int mux = -1;
  if (getFileToDelete(name, mux) != 0) {
    std::fprintf(stderr, "%s.%d Cyclic deletion failed - no files to delete\n\r", __FUNCTION__, __LINE__);
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d Cyclic deletion failed - no files to delete\n\r", __FUNCTION__,
                    __LINE__);
    return -1;
  }
  std::lock_guard<std::mutex> lk(m_mutex);
  const std::string path = m_folders[mux] + name;
  delete_rec_file(path);
  auto& list = m_lists[mux];
  // The lock was released after the choice, so positions may have shifted; the record is therefore
  // erased by name.
  list.erase(std::remove_if(list.begin(), list.end(), [&](const file_data_t& r) { return rec_name(r) == name; }),
             list.end());
  saveLogged(mux, path);
  return 0;
}

// Deletes unlocked files whose name gives a time before now minus days. Age comes from the name,
// not from the file's own timestamps. The caller holds m_mutex and saves the lists.
void MeridFilesManager::deleteOldFiles(int days) {
  const int64_t kNs = 1000000000;
  // days is widened to 64 bits before it is multiplied, since nanoseconds would overflow an int: 2
  // days are 172800 seconds, or 172800000000000 ns.
  const int64_t cutoff = static_cast<int64_t>(merid_clock().wall()) * kNs - static_cast<int64_t>(days) * 24 * 3600 * kNs;
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d Check for files older than %d days that need to be deleted\n",
                  __FUNCTION__, __LINE__, days);
  // The whole name has to match, with the six date and time fields as captures. Names of any other
  // form are kept. Being static, the patterns are compiled only once.
  static const std::regex kRecording(R"(D(\d{4})_(\d{2})_(\d{2})T(\d{2})_(\d{2})_(\d{2})_mux\d+.*\.(ts|jpeg))",
                                     std::regex::ECMAScript);
  static const std::regex kGps(R"(D(\d{4})_(\d{2})_(\d{2})T(\d{2})_(\d{2})_(\d{2})\.gpx)", std::regex::ECMAScript);
  bool first = true;
  for (int i = 0; i < MERID_CATALOGUE_LISTS; ++i) {
    const std::regex& re = i == m_gps_index ? kGps : kRecording;
    const std::string& folder = m_folders[i];
    // This predicate deletes files as a side effect. That works because remove_if calls it exactly
    // once per record; true means the record leaves the list.
    auto old = [&](const file_data_t& r) -> bool {
      if (r.locked != 0) return false;
      const std::string name = rec_name(r);
      std::smatch m;
      if (!std::regex_match(name, m, re)) return false;
      struct tm t {};
      try {
        t.tm_year = std::stoi(m[1].str()) - 1900;
        t.tm_mon = std::stoi(m[2].str()) - 1;
        t.tm_mday = std::stoi(m[3].str());
        t.tm_hour = std::stoi(m[4].str());
        t.tm_min = std::stoi(m[5].str());
        t.tm_sec = std::stoi(m[6].str());
      } catch (...) {
        std::fprintf(stderr, "%s.%d throw excption *********** \n\r", __FUNCTION__, __LINE__);
        pause_ms(100);
        return false;
      }
      t.tm_isdst = 0;
      // mktime reads the fields as local time and also normalises them, so the year is checked
      // afterwards: month 13 of 2019 becomes January 2020 and passes. Files dated 2019 or earlier
      // are kept.
      const time_t when = ::mktime(&t);
      if (t.tm_year + 1900 <= 2019) {
        std::fprintf(stderr, "%s.%d year is bad(%d)\n\r", __FUNCTION__, __LINE__, t.tm_year + 1900);
        return false;
      }
      if (static_cast<int64_t>(when) * kNs >= cutoff) return false;
      const std::string path = folder + name;
      if (::remove(path.c_str()) != 0) {
        systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d Failed to delete file: %s. Error: %s\n\r", __FUNCTION__,
                        __LINE__, path.c_str(), std::strerror(errno));
        return true;
      }
      if (m_log) {
        // The heading goes to the log once, before the first deletion over all lists, and not at
        // all when nothing is deleted.
        if (first) m_log->write(merid_log::INFO, "Delete old files older than %d days", days);
        m_log->write(merid_log::INFO, "Deleted old file: %s", path.c_str());
      }
      first = false;
      systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d Deleted old file: %s\n\r", __FUNCTION__, __LINE__, path.c_str());
      return true;
    };
    auto& list = m_lists[i];
    list.erase(std::remove_if(list.begin(), list.end(), old), list.end());
  }
}

// ---- upload batches ----

int MeridFilesManager::sendFiles(int mux, int count, const char* names) {
  return startBatch(mux, slot_names(count, names));
}

// Starts one background batch. A previous batch is joined first, so only one runs at a time and
// the caller may wait here for it. The result is 0 even for a refused index; the outcome is read
// from upload_state.
int MeridFilesManager::startBatch(int mux, std::vector<std::string> names) {
  MeridLog* log;
  {
    std::lock_guard<std::mutex> lk(m_mutex);
    log = m_log;
  }
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d  send files\n\r", __FUNCTION__, __LINE__);
  if (log) log->write(merid_log::INFO, "send files");
  std::lock_guard<std::mutex> lk(m_send_mutex);
  if (m_send_thread.joinable()) m_send_thread.join();
  if (!validIndex(mux)) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d folder index %d refused\n\r", __FUNCTION__, __LINE__, mux);
    set_state(upload_state, MERID_BATCH_FILE_FAILED);
    return 0;
  }
  // Set before the thread starts, so that a caller polling the state does not take the last
  // batch's result for this one.
  set_state(upload_state, MERID_BATCH_RUNNING);
  const int count = static_cast<int>(names.size());
  // The names are moved into the thread, which therefore owns them; count is taken before that. An
  // exception leaving the thread function would end the process, so it is caught and turned into a
  // failed batch.
  m_send_thread = OS_StartThread("merid_upload", [this, mux, count, list = std::move(names)] {
    try {
      sendFilesThread(mux, count, list);
    } catch (...) {
      std::fprintf(stderr, "%s.%d upload batch ended by an exception\n\r", "sendFilesThread", __LINE__);
      set_state(upload_state, MERID_BATCH_FILE_FAILED);
    }
  });
  return 0;
}

// Blocks until the current batch is over. m_send_mutex stays held meanwhile, so no new batch can
// start.
void MeridFilesManager::waitBatch() {
  std::lock_guard<std::mutex> lk(m_send_mutex);
  if (m_send_thread.joinable()) m_send_thread.join();
}

// Starts a batch for each mux list that has records in the given state. startBatch waits for the
// batch before it, so the call returns while only the last one is still running. Names are copied
// out under the lock because startBatch takes it again.
int MeridFilesManager::collect(int32_t state) {
  int result = 0;
  for (int i = 0; i < m_mux_count; ++i) {
    std::vector<std::string> names;
    try {
      std::lock_guard<std::mutex> lk(m_mutex);
      for (const auto& r : m_lists[i])
        if (r.upload_state == state) names.push_back(rec_name(r));
    } catch (const std::bad_alloc&) {
      systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d Memory allocation failed\n\r", __FUNCTION__, __LINE__);
      return -1;
    }
    if (!names.empty()) result = startBatch(i, std::move(names));
  }
  return result;
}

int MeridFilesManager::sendUnsentFiles() { return collect(MERID_UPLOAD_NONE); }

// Picks up files left as STARTED. sendFilesThread saves that state before it sends, so after a
// restart loadFiles finds the files of a batch that was cut off.
int MeridFilesManager::continueSendFiles() { return collect(MERID_UPLOAD_STARTED); }

int MeridFilesManager::setupS3Params(const std::string& url, const std::string& access_key,
                                     const std::string& secret_key, const std::string& bucket) {
  if (!m_s3) return 0;
  return m_s3->initFileTransfer(url, access_key, secret_key, bucket);
}

// Runs on the upload thread: marks the files as started and saves, uploads them one by one,
// publishes a notice for each, saves again and settles upload_state. m_mutex is held only around
// list access, not during network work.
int MeridFilesManager::sendFilesThread(int mux, int count, const std::vector<std::string>& names) {
  MeridCFG* cfg;
  MeridLog* log;
  std::string root;
  {
    std::lock_guard<std::mutex> lk(m_mutex);
    cfg = m_cfg;
    log = m_log;
    root = m_root;
  }
  bool have_group = false;
  std::string bucket;
  if (cfg) {
    auto g = cfg->guard();
    if (auto* s = group<s3SetupCfg>(cfg, "s3setup")) {
      have_group = true;
      bucket = s->bucket_name;
    }
  }
  if (!have_group) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d ERROR:Unable to load s3setup configuration\n\r", __FUNCTION__,
                    __LINE__);
    set_state(upload_state, MERID_BATCH_FILE_FAILED);
    return -1;
  }
  const bool gps = mux == MERID_GPS_INDEX;
  const std::string folder = folder_name(mux);
  const int kind = gps ? 1 : 0;
  // The smaller of the two counts is used, so a count larger than the list cannot read past its
  // end.
  const size_t n = std::min(names.size(), static_cast<size_t>(std::max(count, 0)));
  auto missing = [&](const std::string& name) {
    set_state(upload_state, MERID_BATCH_FILE_FAILED);
    std::fprintf(stderr, "%s.%d ERROR: record[%s] not exist !!!\n", __FUNCTION__, __LINE__, name.c_str());
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d ERROR:try sending file[%s] - not exist !!!\n", __FUNCTION__, __LINE__,
                    name.c_str());
  };
  bool failed = false;
  {
    std::lock_guard<std::mutex> lk(m_mutex);
    for (size_t i = 0; i < n; ++i) {
      const std::string& name = names[i];
      const int pos = plain_name(name) ? findLocked(mux, name) : -1;
      if (pos >= 0) {
        m_lists[mux][static_cast<size_t>(pos)].upload_state = MERID_UPLOAD_STARTED;
        std::printf("%s.%d [%s] is sending\n\r", __FUNCTION__, __LINE__, name.c_str());
      } else {
        missing(name);
      }
    }
    if (saveMuxData(mux) != 0) {
      systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d  ERROR: save file failed !!!\n\r", __FUNCTION__, __LINE__);
      failed = true;
    }
  }
  // The stop flag is looked at between files only; an upload already under way is finished first.
  for (size_t i = 0; i < n && !m_send_stop.load(); ++i) {
    const std::string& name = names[i];
    // Never a path out of the folder: such a name went to the missing-file lines.
    if (!plain_name(name)) continue;
    const std::string path = root + "/" + folder + "/" + name;
    if (m_s3 && m_s3->sendFile(path, bucket, name) == 0) {
      {
        std::lock_guard<std::mutex> lk(m_mutex);
        // The record is searched again by name, since it may have moved or been deleted while the
        // upload ran without the lock.
        const int pos = findLocked(mux, name);
        if (pos >= 0) {
          m_lists[mux][static_cast<size_t>(pos)].upload_state = MERID_UPLOAD_DONE;
        } else {
          set_state(upload_state, MERID_BATCH_FILE_FAILED);
          std::fprintf(stderr, "%s.%d ERROR: record[%s] not exist !!!\n\r", __FUNCTION__, __LINE__, name.c_str());
          systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d ERROR:try sending file[%s] - not exist !!!\n\r", __FUNCTION__,
                          __LINE__, name.c_str());
          failed = true;
        }
      }
      // A failed notice does not undo the upload: the record stays DONE and only the batch state
      // tells of it.
      if (sendToRabbitMQ(name, bucket, kind) < 0) {
        systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d sending message to rabbitmq failed.\n\r", __FUNCTION__, __LINE__);
        set_state(upload_state, MERID_BATCH_NOTICE_FAILED);
      }
    } else {
      set_state(upload_state, MERID_BATCH_FILE_FAILED);
      systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d file [%s] upload failed.\n\r", __FUNCTION__, __LINE__,
                      name.c_str());
      if (log) log->write(merid_log::INFO, "file [%s] upload failed.", name.c_str());
    }
  }
  if (!failed) {
    std::lock_guard<std::mutex> lk(m_mutex);
    // Until the DONE states are saved, here or by another save of this list, a reload finds these
    // files as STARTED and sends them again.
    if (saveMuxData(mux) != 0)
      systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d  ERROR: save file failed !!!\n\r", __FUNCTION__, __LINE__);
  }
  // The connection is opened by the first notice of a batch, shared by the later ones and closed
  // here.
  if (m_amqp) {
    rabbitmq_disconnect(m_amqp);
    m_amqp = nullptr;
  }
  int32_t running = MERID_BATCH_RUNNING;
  // Success is stored only if the state is still RUNNING, so an error set on the way stays. If the
  // second of three files fails, the batch ends as MERID_BATCH_FILE_FAILED although the third went
  // through.
  std::atomic_ref<int32_t>(upload_state).compare_exchange_strong(running, MERID_BATCH_OK);
  return 0;
}

// Publishes the notice for one uploaded file. The settings are copied out so that the
// configuration guard is not held while connecting and sending. A negative result means failure,
// and a failed connection is tried again with the next file.
int MeridFilesManager::sendToRabbitMQ(const std::string& object_key, const std::string& bucket, int kind) {
  MeridCFG* cfg;
  MeridLog* log;
  {
    std::lock_guard<std::mutex> lk(m_mutex);
    cfg = m_cfg;
    log = m_log;
  }
  bool have = false;
  std::string ip, vhost, user, password, notif_ex, data_ex, ex_type, vid_rk, loc_notif_rk, loc_rk;
  int port = 0;
  if (cfg) {
    auto g = cfg->guard();
    if (auto* s = group<s3SetupCfg>(cfg, "s3setup")) {
      have = true;
      ip = s->ip;
      port = s->port;
      vhost = s->vhost;
      user = s->user_name;
      password = s->password;
      notif_ex = s->notif_ex_name;
      data_ex = s->data_ex_name;
      ex_type = s->exchange_type;
      vid_rk = s->vid_notif_route_key;
      loc_notif_rk = s->loc_notif_route_key;
      loc_rk = s->loc_route_key;
    }
  }
  if (!have) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d ERROR:Unable to load s3setup configuration\n\r", __FUNCTION__,
                    __LINE__);
    return -1;
  }
  if (!m_amqp) {
    m_amqp = rabbitmq_connect(ip, port, vhost, user, password);
    if (!m_amqp) {
      systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d  connection to rabbitMQ failed\n\r", __FUNCTION__, __LINE__);
      if (log) log->write(merid_log::INFO, "connection to rabbitMQ failed");
      return -1;
    }
  }
  const std::string* exchange;
  const std::string* key;
  // kind chooses exchange and routing key: 0 for a recording, 1 for a GPS file, both on the
  // notification exchange, and 2 for the data exchange. Any other value sends nothing and returns
  // 0.
  switch (kind) {
    case 0: exchange = &notif_ex, key = &vid_rk; break;
    case 1: exchange = &notif_ex, key = &loc_notif_rk; break;
    case 2: exchange = &data_ex, key = &loc_rk; break;
    default: return 0;
  }
  return rabbitmq_send_video(m_amqp, *exchange, ex_type, *key, bucket, object_key);
}

}  // namespace merid_files

::MeridFilesManager* merid_new_files(MeridManager* manager) { return new merid_files::MeridFilesManager(manager); }
