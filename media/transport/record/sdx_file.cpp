// Index and tag files of a recorded part and the registry shared by writers
// and players (see sdx_file.h).
#include "record/sdx_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "systemlog.h"
#include "unit_paths.h"

namespace {

// An empty path counts as missing, so an object whose constructor refused its base name reports no
// index file.
bool file_exists(const std::string& p) {
  struct stat st;
  return !p.empty() && ::stat(p.c_str(), &st) == 0;
}

// Reads a whole file; false when it cannot be opened.
bool read_all(const std::string& path, std::string* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->clear();
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out->append(buf, (size_t)n);
  }
  ::close(fd);
  return true;
}

// Registry of objects in use by writers and players (this library's own).
std::mutex g_lock_mutex;
std::vector<sdx_file*> sdx_list;

}  // namespace

// A null or too long base leaves all names empty. The constructor cannot return an error, so the
// refusal shows later: open_file() finds sdx_file_name empty and returns -1, and sdx_get() then
// deletes the object.
sdx_file::sdx_file(const char* base) {
  if (!base) {
    std::fprintf(stderr, "%s.%d base is EMPTR\n", __FUNCTION__, __LINE__);
    return;
  }
  // The limit is on the part's path as the unit names it: a root prefix of a
  // local run (UNIT_ROOT) in front of it does not count.
  if (unit_board_path(base).size() > (size_t)SDX_BASE_MAX) {
    std::fprintf(stderr, "ERROR !!!%s.%d\n", __FUNCTION__, __LINE__);
    return;
  }
  base_name = base;
  sdx_file_name = base_name + ".sdx";
  tag_file_name = base_name + ".tag";
}

sdx_file::~sdx_file() {
  // A descriptor of 0 means not opened yet and -1 a failed open; both are skipped here.
  if (index_fd > 0) ::close(index_fd);
  if (tag_fd > 0) ::close(tag_fd);
}

int sdx_file::is_sdx_file() { return file_exists(sdx_file_name) ? 1 : 0; }

int sdx_file::open_file(int type) {
  if (type < 0 || type > 2) return -1;
  {
    std::lock_guard<std::mutex> g(lock);
    if (sdx_file_name.empty()) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d type(%d) ERROR didn't find sdx_file_name [%s]\n\r", __FUNCTION__,
                      __LINE__, type, sdx_file_name.c_str());
      return -1;
    }
    // Counted under the lock, which must be released before update_index_file() takes the same
    // non-recursive mutex. A writer returns here without reading the disk, so its index_list
    // starts empty.
    open_count[type]++;
    if (type == SDX_WRITER) {
      write_count++;
      return 0;
    }
  }
  return update_index_file(type);
}

int sdx_file::update_index_file(int /*type*/) {
  std::string data;
  if (!read_all(sdx_file_name, &data)) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR open fail  sdx_file_name=%s\n\r", __FUNCTION__, __LINE__,
                    sdx_file_name.c_str());
    return -1;
  }
  // The division drops an incomplete record at the end of the file, such as one whose write was
  // cut short.
  std::vector<struct index> recs(data.size() / sizeof(struct index));
  if (!recs.empty()) std::memcpy(recs.data(), data.data(), recs.size() * sizeof(struct index));
  std::vector<uint32_t> tags;
  bool have_tags = read_all(tag_file_name, &data);
  if (have_tags) {
    tags.resize(data.size() / sizeof(uint32_t));
    if (!tags.empty()) std::memcpy(tags.data(), data.data(), tags.size() * sizeof(uint32_t));
  }
  // Files are read and parsed before the lock is taken, so other threads wait only for the moves.
  // When the tag file cannot be read, the present tag_list stays.
  std::lock_guard<std::mutex> g(lock);
  index_list = std::move(recs);
  if (!index_list.empty()) last_sec = index_list.back().sec;
  if (have_tags) tag_list = std::move(tags);
  return 0;
}

// Closing as writer closes both append descriptors and sets them to 0, so that a later write would
// open the files again. Lists in memory stay, which lets a player sharing the object go on using
// them.
int sdx_file::close_file(int type) {
  if (type < 0 || type > 2) return 0;
  std::lock_guard<std::mutex> g(lock);
  if (open_count[type] > 0) open_count[type]--;
  if (type == SDX_WRITER) {
    write_count = 0;
    if (index_fd > 0) ::close(index_fd);
    if (tag_fd > 0) ::close(tag_fd);
    index_fd = 0;
    tag_fd = 0;
  }
  return 0;
}

// Opens a companion file for appending on first use; a failed open is not
// retried for this object (the descriptor stays -1). Called under the lock.
int sdx_file::open_append(const std::string& name, int32_t* fd) {
  if (*fd == 0) {
    int f = name.empty() ? -1 : ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_SYNC | O_CLOEXEC, 0666);
    *fd = f < 0 ? -1 : f;
  }
  return *fd > 0 ? 0 : -1;
}

// Stores the record in memory first and then appends it to the index file. On -1 the memory list
// still has the record. Microseconds are cut to whole seconds: 2500000 becomes 2.
int sdx_file::write_index(long offset, long time_us) {
  struct index r{};
  r.offset = offset;
  r.sec = (int32_t)(time_us / 1000000);
  r.reserved = 0;
  std::lock_guard<std::mutex> g(lock);
  index_list.push_back(r);
  last_sec = r.sec;
  if (open_append(sdx_file_name, &index_fd) != 0) return -1;
  return ::write(index_fd, &r, sizeof r) == (ssize_t)sizeof r ? 0 : -1;
}

// Clears the reserved field in the caller's own array, then appends the whole batch with a single
// write. Records must be in time order, since the last one sets last_sec and
// get_offset_by_second() searches by halves.
int sdx_file::write_index(struct index* records, int count) {
  if (!records || count <= 0) return -1;
  for (int i = 0; i < count; i++) records[i].reserved = 0;
  std::lock_guard<std::mutex> g(lock);
  index_list.insert(index_list.end(), records, records + count);
  last_sec = records[count - 1].sec;
  if (open_append(sdx_file_name, &index_fd) != 0) return -1;
  size_t n = (size_t)count * sizeof(struct index);
  return ::write(index_fd, records, n) == (ssize_t)n ? 0 : -1;
}

int sdx_file::write_tag(unsigned sec) {
  std::lock_guard<std::mutex> g(lock);
  tag_list.push_back(sec);
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d  sec(%d)\n\r", __FUNCTION__, __LINE__, (int)sec);
  if (open_append(tag_file_name, &tag_fd) != 0) return -1;
  uint32_t v = sec;
  return ::write(tag_fd, &v, sizeof v) == (ssize_t)sizeof v ? 0 : -1;
}

// Tags the second of the newest index record. The lock is held only for the copy, because
// write_tag(unsigned) locks the same mutex and would otherwise deadlock.
int sdx_file::write_tag() {
  unsigned s;
  {
    std::lock_guard<std::mutex> g(lock);
    s = (unsigned)last_sec;
  }
  return write_tag(s);
}

// The total is the second of the last record, so it does not cover what was recorded after that
// record. With no records it returns -1 and leaves the output untouched.
int sdx_file::get_total_sec(int* out) {
  std::lock_guard<std::mutex> g(lock);
  if (index_list.empty()) return -1;
  if (out) *out = index_list.back().sec;
  return 0;
}

// Finds the index record for a second and gives its offset and the .ts name. Both outputs are
// filled before the file is checked, so they are set even when a missing .ts makes the result -1.
int sdx_file::get_offset_by_second(int sec, char* name, long* offset) {
  std::lock_guard<std::mutex> g(lock);
  int count = (int)index_list.size();
  if (count == 0) {
    std::fprintf(stderr, "No iframe_count %s.%d \n", __FUNCTION__, __LINE__);
    return -1;
  }
  int pick;
  if (sec == 0 || count == 1) {
    pick = 0;
  } else if (sec >= index_list[count - 1].sec) {
    pick = count - 1;
  } else {
    // Without an exact match the last probed record is taken, which may lie on either side. With
    // seconds 0, 2, 4, 6, a request for 3 probes 2, then 4, and picks 4; a request for 1 probes 2,
    // then 0, and picks 0.
    int lo = 0, hi = count - 1, mid = 0;
    while (lo <= hi) {
      mid = (lo + hi) / 2;
      if (index_list[mid].sec == sec) break;
      if (sec < index_list[mid].sec)
        hi = mid - 1;
      else
        lo = mid + 1;
    }
    pick = mid;
  }
  if (offset) *offset = (long)index_list[pick].offset;
  std::string ts = base_name + ".ts";
  if (name) std::snprintf(name, SDX_NAME_MAX, "%s", ts.c_str());
  if (!file_exists(ts)) {
    std::fprintf(stderr, "!!! %s.%d ret(%d) middle(%d) BC(%d) [%s]\n", __FUNCTION__, __LINE__, -1, pick, count,
                 ts.c_str());
    return -1;
  }
  return 0;
}

int sdx_file::get_current_file_name(char* out) {
  if (!out || base_name.empty()) return -1;
  std::string ts = base_name + ".ts";
  if (!file_exists(ts)) {
    std::fprintf(stderr, "%s.%d ERROR current_played_split=%d tmp_file_name=[%s], base_name =%s\n\r", __FUNCTION__,
                 __LINE__, current_played_split, ts.c_str(), base_name.c_str());
    return -1;
  }
  std::snprintf(out, SDX_NAME_MAX, "%s", ts.c_str());
  return 0;
}

// Steps to the next numbered part: with current_played_split at 0 and base "rec" it looks for
// "rec_0001.ts". The counter moves only when that file exists, so a player can ask again until the
// writer has created it.
int sdx_file::next_play_file(char* out) {
  std::lock_guard<std::mutex> g(lock);
  char num[16];
  std::snprintf(num, sizeof num, "_%04d.ts", current_played_split + 1);
  std::string name = base_name + num;
  if (base_name.empty() || name.size() >= (size_t)SDX_NAME_MAX || !file_exists(name)) return -1;
  current_played_split++;
  if (out) std::memcpy(out, name.c_str(), name.size() + 1);
  return 0;
}

int sdx_file::get_tagin_count() {
  std::lock_guard<std::mutex> g(lock);
  return (int)tag_list.size();
}

int sdx_file::get_tag_by_i(int i, int* out) {
  std::lock_guard<std::mutex> g(lock);
  if (i < 0 || i >= (int)tag_list.size()) return -1;
  if (out) *out = (int)tag_list[(size_t)i];
  return 0;
}

int sdx_file::set_split(int n) {
  split = n;
  return 0;
}

// Reads the last four characters as a decimal number: "rec_0012" gives 12. The name must therefore
// come without an extension.
int sdx_file::get_file_number(char* name) {
  if (!name || std::strlen(name) < 5) {
    std::printf("%s.%d The string is too short \n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  size_t n = std::strlen(name);
  return std::atoi(name + n - 4);
}

// Replaces a four-digit part suffix or adds one: "rec_0003" with 4 loses its last five characters
// and becomes "rec_0004", while "rec" becomes "rec_0004" directly.
std::string sdx_file::fix_sdx_file(std::string name, int n) {
  size_t len = name.size();
  if (len >= 5 && std::all_of(name.end() - 4, name.end(), [](char c) { return c >= '0' && c <= '9'; }))
    name.erase(len - 5);
  char tail[16];
  std::snprintf(tail, sizeof tail, "_%04d", n);
  return name + tail;
}

// Returns a copy made under the lock, so the caller can walk it while a writer appends.
std::vector<struct index> sdx_file::records() {
  std::lock_guard<std::mutex> g(lock);
  return index_list;
}

// Players and queries share a listed object with the same base name, including a writer's, and so
// see records not yet read from disk. A writer gets a new object. Each successful call needs one
// sdx_remove() with the same type. Lock order is g_lock_mutex first, then the object's lock.
extern "C" sdx_file* sdx_get(const char* base_name, int type) {
  assert(base_name != 0 && "base_name!=0");
  if (!base_name) return nullptr;
  std::lock_guard<std::mutex> g(g_lock_mutex);
  if (type == SDX_PLAYER || type == SDX_QUERY) {
    for (sdx_file* o : sdx_list) {
      if (o->base_name == base_name) {
        std::lock_guard<std::mutex> og(o->lock);
        if (type == SDX_PLAYER) o->open_count[SDX_PLAYER]++;
        o->use_count++;
        return o;
      }
    }
    auto* o = new sdx_file(base_name);
    if (!o->is_sdx_file() || o->open_file(type) != 0) {
      delete o;
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR\n\r", __FUNCTION__, __LINE__);
      return nullptr;
    }
    // An object created for a query is not listed, so it stays private to its caller and goes away
    // with that caller's sdx_remove().
    if (type == SDX_PLAYER) sdx_list.push_back(o);
    o->use_count++;
    return o;
  }
  auto* o = new sdx_file(base_name);
  if (o->open_file(type) != 0) {
    delete o;
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR\n\r", __FUNCTION__, __LINE__);
    return nullptr;
  }
  sdx_list.push_back(o);
  o->use_count++;
  return o;
}

extern "C" int sdx_remove(sdx_file* obj, int type) {
  if (!obj) return 0;
  std::lock_guard<std::mutex> g(g_lock_mutex);
  int left;
  {
    // The inner scope frees the object's lock before close_file() takes it again.
    std::lock_guard<std::mutex> og(obj->lock);
    left = --obj->use_count;
  }
  obj->close_file(type);
  // Still under g_lock_mutex, so sdx_get() cannot hand out the object between its last release and
  // its removal from the list.
  if (left < 1) {
    auto it = std::find(sdx_list.begin(), sdx_list.end(), obj);
    if (it != sdx_list.end()) sdx_list.erase(it);
    delete obj;
  }
  return 0;
}

// Compares the full base name, without extension. An object counts as in use when its query count
// is zero.
extern "C" int sdx_is_use_file(const char* fileName) {
  assert(fileName != 0 && "fileName != 0");
  if (!fileName) return 0;
  std::lock_guard<std::mutex> g(g_lock_mutex);
  for (sdx_file* o : sdx_list) {
    if (o->base_name == fileName) {
      std::lock_guard<std::mutex> og(o->lock);
      if (o->open_count[SDX_QUERY] == 0) return 1;
    }
  }
  return 0;
}
