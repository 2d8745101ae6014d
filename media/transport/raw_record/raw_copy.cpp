// Keeping and copying raw cyclic recordings: a kept cyclic file is turned
// into a linear file with its frames in the order they were taken, at once
// (online copy, paced against the running recorders) or later from a name
// that carries the wrap parameters and their SHA-256 check value.
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "raw_record/dma_ringbuf.h"
#include "oslite.h"
#include "raw_copy.h"
#include "systemlog.h"
#include "os_thread.h"

namespace fs = std::filesystem;

namespace {

// Guards using_files, the two busy counters, busy_copy_mux_bits and current_copy_file. It is not
// recursive, so code holding it must not call a function here that takes it again.
std::mutex g_globals_mutex;
// Held for one chunk at a time in copy_core, so copies running side by side take turns frame by
// frame. g_globals_mutex may be taken while this one is held; keep that order, since taking them
// the other way round could deadlock.
std::mutex g_copy_mutex;
// Keyed by path. Copies enter their destination here, not their source, and other code adds
// entries through raw_busy_add.
raw_busy_files_t using_files;
// Feeds the copy pause: the higher it is, the longer a paced copy sleeps.
int busy_write_count = 0;
int busy_bg_count = 0;
// Bit N stands for 0-based channel N, so a job with mux 2 sets 0x4.
uint32_t busy_copy_mux_bits = 0;
// Milliseconds of copy pause per busy writer; see dma_ringbuff_copy_pause_ms.
std::atomic<int> g_multi_player{60};
// Read in raw_keep_file at the moment a file is kept: non-zero copies at once, zero renames the
// file for a later offline copy.
std::atomic<int> g_online_copy_flag{0};
std::atomic<int> g_offline_copy_process{0};
// Progress of the offline scan, counted in top-level entries finished and not in bytes or frames.
std::atomic<int> g_percentage_copy{0};
std::string current_copy_file;

// Errors that point to a vanished device. The result picks the wording of the log line; the copy
// stops either way.
bool disk_gone(int e) { return e == EIO || e == ENXIO || e == ENODEV; }

// Every fmt must take a string and two ints in this order: function name, line, errno. The line is
// passed in so that the log shows the place of the failure and not this helper.
void report(const char* fmt, const char* fn, int line, int err) {
  std::printf(fmt, fn, line, err);
  systemlog_print(SYSTEMLOG_ERROR, fmt, fn, line, err);
}

// Runs one copy from the job's parameters; pacing: online copies sleep
// before each write and after each seek.
void copy_core(const raw_copy_job_t& job, bool paced, const char* who) {
  // Expects begin_copy to have run for the same job: the block at the end takes back the counter,
  // the channel bit and the busy entry made there, and is reached after open, read, write and seek
  // errors too.
  const auto t0 = std::chrono::steady_clock::now();
  const uint64_t F = job.file_bytes, S = job.span_bytes, P = job.span_start;
  const int64_t Z = job.frame_size;
  int fdin = -1, fdout = -1;
  // Z > 0 keeps the divisions below defined, and F >= Z makes F / Z at least 1, so the wrapped
  // case cannot underflow when it subtracts one frame.
  if (Z > 0 && F >= (uint64_t)Z) {
    const uint64_t n = S / (uint64_t)Z;
    // Offset just behind the last whole frame of the span; a partial frame at the end of S is
    // dropped by the integer division. It may exceed F, hence the modulo below.
    const uint64_t end = P + n * (uint64_t)Z;
    uint64_t frames, bytes, start;
    if (job.wrapped) {
      // In a wrapped file the oldest data lies just behind the newest. One frame slot is left out,
      // and the start is found by going back from the end. With Z=100, F=1000, P=200, S=350: n=3,
      // end=500, bytes=900, start=(500+1000-900)%1000=600. The copy then reads 600 to 1000 and 0
      // to 500, skipping the slot at 500.
      frames = F / (uint64_t)Z - 1;
      bytes = frames * (uint64_t)Z;
      // F is added before the subtraction because the values are unsigned and end % F may be
      // smaller than bytes % F.
      start = (end % F + F - bytes % F) % F;
    } else {
      // Without a wrap the data begins at offset 0 and the last whole frame is left out: S=350
      // with Z=100 gives n=3 and copies 2 frames. The test on n keeps a span shorter than one
      // frame from underflowing.
      frames = n >= 1 ? n - 1 : 0;
      bytes = frames * (uint64_t)Z;
      start = 0;
    }
    fdin = ::open(job.src.c_str(), O_RDWR);
    if (fdin < 0) {
      std::printf("%s.%d Error open file %s\n\r", who, __LINE__, job.src.c_str());
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d Error open src fn(%s)\n\r", who, __LINE__, job.src.c_str());
    } else {
      // Opened after the source, so a source that cannot be opened leaves no empty destination
      // behind. O_SYNC makes each write wait for the storage, so the pauses space out real disk
      // work.
      fdout = ::open(job.dst.c_str(), O_WRONLY | O_CREAT | O_SYNC, 0640);
      if (fdout < 0) {
        std::printf("%s.%d Error open file %s\n\r", who, __LINE__, job.dst.c_str());
        systemlog_print(SYSTEMLOG_ERROR, "%s.%d Error open dst fn(%s)\n\r", who, __LINE__, job.dst.c_str());
      }
    }
    if (fdin >= 0 && fdout >= 0) {
      {
        std::lock_guard<std::mutex> g(g_globals_mutex);
        current_copy_file = job.dst;
        using_files[job.dst].frames_total = (int32_t)frames;
      }
      std::vector<uint8_t> buf((size_t)Z * 2);
      // The writer count is read afresh at every pause, so the pace follows recorders that start
      // or stop during the copy. The lock is released before sleeping.
      const auto pause = [&] {
        if (!paced) return;
        int writers;
        {
          std::lock_guard<std::mutex> g(g_globals_mutex);
          writers = busy_write_count;
        }
        OS_MSleep((unsigned)dma_ringbuff_copy_pause_ms(g_multi_player.load(), writers));
      };
      uint64_t pos = start, copied = 0;
      bool seek_ok = ::lseek(fdin, (off_t)pos, SEEK_SET) >= 0;
      if (paced) std::printf("%s.%d frame_copy = (%d) \n\r", who, __LINE__, (int)frames);
      while (seek_ok && copied < bytes) {
        // Lives until the end of the loop pass, so the pauses fall inside it and hold back the
        // other copies as well.
        std::unique_lock<std::mutex> chunk(g_copy_mutex);
        // Stops at the end of the file, so a frame that straddles the wrap is copied in two
        // pieces. With F=1050, Z=100 and pos=1000 this reads 50 bytes, and the next pass continues
        // at offset 0. pos stays below F through the modulo, so the size is never zero inside the
        // loop.
        const size_t want = (size_t)std::min<uint64_t>({(uint64_t)Z, F - pos, bytes - copied});
        const ssize_t rd = ::read(fdin, buf.data(), want);
        // The file is shorter than file_bytes says; the copy ends with what it has.
        if (rd == 0) break;
        if (rd < 0) {
          const int e = errno;
          report(disk_gone(e) ? "%s.%d Read error: disk might have been removed. errno: %d\n"
                              : "%s.%d Unexpected read error: errno: %d\n",
                 who, __LINE__, e);
          break;
        }
        pause();
        const ssize_t wr = ::write(fdout, buf.data(), (size_t)rd);
        if (wr != rd) {
          // A short write sets no errno, so it is reported as a full disk.
          const int e = wr < 0 ? errno : ENOSPC;
          report(disk_gone(e) ? "%s.%d Write error: disk might have been removed. errno: %d\n"
                              : "%s.%d Unexpected write error: errno: %d\n",
                 who, __LINE__, e);
          break;
        }
        copied += (uint64_t)wr;
        {
          std::lock_guard<std::mutex> g(g_globals_mutex);
          // Counts whole frames, so a piece of a frame split at the wrap does not show until the
          // rest is written.
          using_files[job.dst].frames_done = (int32_t)(copied / (uint64_t)Z);
        }
        // Moves on by the bytes really written and returns to 0 at F. The explicit seek is what
        // carries the reading over the wrap; without it the next read would hit the end of the
        // file.
        pos = (pos + (uint64_t)wr) % F;
        if (::lseek(fdin, (off_t)pos, SEEK_SET) < 0) {
          const int e = errno;
          report(disk_gone(e) ? "%s.%d Seek error: disk might have been removed. errno: %d\n"
                              : "%s.%d Unexpected seek error: errno: %d\n",
                 who, __LINE__, e);
          break;
        }
        pause();
      }
    }
  } else {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d bad copy geometry F(%" PRIu64 ") Z(%d) src(%s)\n\r", who, __LINE__, F,
                    (int)Z, job.src.c_str());
  }
  if (fdout >= 0) ::close(fdout);
  if (fdin >= 0) ::close(fdin);
  // Copied under the lock so that the log line shows values that belong together and is written
  // without holding the mutex.
  int bg, wr;
  uint32_t bits;
  {
    std::lock_guard<std::mutex> g(g_globals_mutex);
    using_files.erase(job.dst);
    if (busy_bg_count > 0) busy_bg_count--;
    ::unlink(job.src.c_str());
    busy_copy_mux_bits &= ~(1u << (job.mux & 31));
    bg = busy_bg_count;
    wr = busy_write_count;
    bits = busy_copy_mux_bits;
  }
  const long ms =
      (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d mux(%d) thread end after %d ms muxsb(0x%x) busy_bg(%d) busy_write(%d)\n\r",
                  who, __LINE__, job.mux, (int)ms, bits, bg, wr);
  std::printf("%s.%d mux(%d) thread end after %d ms\n\r", who, __LINE__, job.mux, (int)ms);
}

// Called before the copying itself starts, and in the online case before the thread exists, so a
// poll sees the copy as busy at once. Each call needs one matching release: the end of copy_core,
// or the catch block in raw_keep_file when no thread could be started.
void begin_copy(const raw_copy_job_t& job, const char* who) {
  std::lock_guard<std::mutex> g(g_globals_mutex);
  busy_copy_mux_bits |= 1u << (job.mux & 31);
  busy_bg_count++;
  using_files[job.dst] = FileData{};
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d mux(%d) src(%s),dst(%s)  dstpath(%s) \n\r", who, __LINE__, job.mux,
                  job.src.c_str(), job.dst.c_str(), fs::path(job.dst).parent_path().c_str());
}

// Body of the online copy thread, which owns the job. A directory that cannot be created is not
// reported here; it shows up as a failed open of the destination in copy_core.
void cyclic_copy(std::unique_ptr<raw_copy_job_t> job) {
  std::error_code ec;
  fs::create_directories(fs::path(job->dst).parent_path(), ec);
  std::printf("copy_cyclic_File.%d mux(%d) src(%s),dst(%s)  dstpath(%s) \n\r", __LINE__, job->mux, job->src.c_str(),
              job->dst.c_str(), fs::path(job->dst).parent_path().c_str());
  std::printf("copy_cyclic_File.%d block_byte_offset = (%" PRIu64 ") file_byte_size = (%" PRIu64 ") \n\r", __LINE__,
              job->span_bytes, job->file_bytes);
  copy_core(*job, true, "copy_cyclic_File");
}

// Strict decimal parser: the digit check rejects signs and blanks, which strtoull would accept.
// Twenty digits is the length of the largest 64-bit value, and a 20-digit number above it is
// caught through errno. out is untouched on failure.
bool parse_u64(const std::string& s, uint64_t& out) {
  if (s.empty() || s.size() > 20) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(s.c_str(), &end, 10);
  if (errno != 0 || *end) return false;
  out = v;
  return true;
}

// Keeps empty pieces: "1__2" yields three, and an empty string yields one. A doubled separator in
// a kept name therefore changes the field count or leaves a field that parse_u64 rejects.
std::vector<std::string> split(const std::string& s, char c) {
  std::vector<std::string> v;
  size_t b = 0;
  for (;;) {
    size_t e = s.find(c, b);
    v.push_back(s.substr(b, e == std::string::npos ? std::string::npos : e - b));
    if (e == std::string::npos) break;
    b = e + 1;
  }
  return v;
}

// W_F_S_P_Z_H_video_muxN... -> the job, or false.
bool parse_kept_name(const std::string& path, raw_copy_job_t& job) {
  const std::string name = fs::path(path).filename().string();
  const size_t vm = name.find("video_mux");
  // The test for 0 must come before name[vm - 1], which would otherwise index in front of the
  // string.
  if (vm == std::string::npos || vm == 0 || name[vm - 1] != '_') return false;
  const std::vector<std::string> f = split(name.substr(0, vm - 1), '_');
  if (f.size() != 6) return false;
  uint64_t w, F, S, P, Z;
  // The field order must match raw_kept_file_name. The sixth field, the check value, is not
  // compared here; kept_file_valid does that before this is called. Z is capped because frame_size
  // is a signed 32-bit field.
  if (!parse_u64(f[0], w) || !parse_u64(f[1], F) || !parse_u64(f[2], S) || !parse_u64(f[3], P) ||
      !parse_u64(f[4], Z) || w > 1 || Z == 0 || Z > 0x7fffffff)
    return false;
  // "video_mux" has nine characters, so this is the channel digit behind it. Names carry 1 to 9,
  // the job 0 to 8.
  if (vm + 9 >= name.size() || name[vm + 9] < '1' || name[vm + 9] > '9') return false;
  job.src = path;
  // The linear file lands in the folder of the kept one, under the name without its fields:
  // "1_1000_350_200_100_<hash>_video_mux3.yuv" becomes "video_mux3.yuv" with mux 2.
  job.dst = (fs::path(path).parent_path() / name.substr(vm)).string();
  job.wrapped = (int)w;
  job.file_bytes = F;
  job.span_bytes = S;
  job.span_start = P;
  job.frame_size = (int32_t)Z;
  job.mux = name[vm + 9] - '1';
  return true;
}

// Accepts a kept file whose check value matches its fields.
bool kept_file_valid(const std::string& name) {
  const size_t vm = name.find("video_mux");
  if (vm == std::string::npos || vm == 0) return false;
  // Splits the name at its last underscore into the hashed text, such as "1_1000_350_200_100", and
  // the check value. The comparison is exact, so the digits must be lowercase as generateHash
  // writes them. It covers the fields in the name, not the content of the file.
  const std::string head = name.substr(0, vm - 1);  // without the "_" before video_mux
  const size_t last = head.rfind('_');
  if (last == std::string::npos) return false;
  return generateHash(head.substr(0, last)) == head.substr(last + 1);
}

// One kept file of an offline copy, parsed when the copy is accepted.
struct offline_item_t {
  size_t entry = 0;  // index of its top-level entry (for the progress)
  raw_copy_job_t job;
};
struct offline_plan_t {
  // Tells a path that could not be scanned from one that has nothing to convert.
  bool listed = false;
  size_t entries = 0;  // top-level entries of the scanned path
  // Ordered by rising entry index; run_offline_copy walks it with a single cursor and would skip
  // items in any other order.
  std::vector<offline_item_t> items;
};

// Unpaced variant. It creates no directory, since the destination lies beside the source.
void cyclic_offline_copy(const raw_copy_job_t& job) {
  begin_copy(job, "copy_offline_cyclic_File");
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG,
                  "%s.%d frame_count_round_bytes(%" PRIu64 ")  start_of_copy(%" PRIu64
                  ") is_rotate(%d),src_fn(%s),dst_fn(%s),file_byte_size(%" PRIu64 "), block_byte_offset(%" PRIu64
                  ") ,frame_size(%d)\n\r",
                  __FUNCTION__, __LINE__, job.span_bytes, job.span_start, job.wrapped, job.src.c_str(),
                  job.dst.c_str(), job.file_bytes, job.span_bytes, job.frame_size);
  copy_core(job, false, "copy_offline_cyclic_File");
}

// Lists what an offline copy of path converts: the entries directly under
// path (".", ".." and names beginning with "mux" left out) in alphabetical
// order, and in each folder entry every kept file whose check value matches
// its fields, in name order.
offline_plan_t plan_offline_copy(const std::string& path) {
  offline_plan_t plan;
  struct dirent** list = nullptr;
  const int n = ::scandir(
      path.c_str(), &list,
      [](const struct dirent* d) {
        // scandir keeps the entries for which this returns non-zero.
        return (int)(std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0 &&
                     std::strncmp(d->d_name, "mux", 3) != 0);
      },
      alphasort);
  if (n < 0) return plan;
  plan.listed = true;
  std::vector<std::string> names;
  for (int i = 0; i < n; i++) {
    names.push_back(list[i]->d_name);
    // scandir allocates each entry and the array separately; both must be freed.
    std::free(list[i]);
  }
  std::free(list);
  // Counts plain files and folders without kept files too, so the percentage also moves past
  // entries with nothing to copy.
  plan.entries = names.size();
  for (size_t i = 0; i < names.size(); i++) {
    const fs::path entry = fs::path(path) / names[i];
    std::error_code ec;
    // symlink_status looks at the link itself, so a symbolic link to a folder is skipped and not
    // followed.
    if (!fs::is_directory(fs::symlink_status(entry, ec))) continue;
    std::vector<std::string> files;
    for (auto it = fs::recursive_directory_iterator(entry, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      const std::string fname = it->path().filename().string();
      if (fname.find("video_mux") != std::string::npos && kept_file_valid(fname))
        files.push_back(it->path().string());
    }
    std::sort(files.begin(), files.end());
    for (const std::string& f : files) {
      offline_item_t item;
      item.entry = i;
      if (!parse_kept_name(f, item.job)) {
        std::printf("%s.%d ERROR worng file name mux(%d) fn(%s) \n\r", "cyclic_offline_copy", __LINE__, -1, f.c_str());
        systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR worng file name mux(%d) fn(%s) \n\r", "cyclic_offline_copy",
                        __LINE__, -1, f.c_str());
        continue;
      }
      plan.items.push_back(std::move(item));
    }
  }
  return plan;
}

// Converts the planned files one at a time, each on a thread of its own.
void run_offline_copy(const offline_plan_t& plan) {
  // Runs across all entries without being reset, relying on the order in which the plan was built.
  size_t next = 0;
  for (size_t e = 0; e < plan.entries; e++) {
    for (; next < plan.items.size() && plan.items[next].entry == e; next++) {
      const raw_copy_job_t& job = plan.items[next].job;
      // The reference to the job stays valid because the thread is joined before the loop moves
      // on. An exception has to be caught inside the thread, where it would otherwise end the
      // process.
      std::thread t = OS_StartThread("raw_copy", [&job] {
        try {
          cyclic_offline_copy(job);
        } catch (...) {
          systemlog_print(SYSTEMLOG_ERROR, "%s.%d exception copying %s\n\r", __FUNCTION__, __LINE__, job.src.c_str());
        }
      });
      t.join();
    }
    // With three entries the values are 33, 66 and 100. An empty plan never enters the loop, so
    // there is no division by zero.
    g_percentage_copy = (int)(100 * (e + 1) / plan.entries);
  }
}

// Drops the busy entries of planned files that will not be copied.
void release_plan(const offline_plan_t& plan, size_t from) {
  std::lock_guard<std::mutex> g(g_globals_mutex);
  // Erasing a path that is no longer listed does nothing, so files already copied do no harm here.
  for (size_t i = from; i < plan.items.size(); i++) using_files.erase(plan.items[i].job.dst);
}

}  // namespace

// Hands out the mutex behind the raw_busy functions; a caller holding it must release it before
// calling one of them.
std::mutex& raw_globals_mutex() { return g_globals_mutex; }

void raw_busy_add(const std::string& path, const FileData& d) {
  std::lock_guard<std::mutex> g(g_globals_mutex);
  using_files[path] = d;
}
void raw_busy_remove(const std::string& path) {
  std::lock_guard<std::mutex> g(g_globals_mutex);
  using_files.erase(path);
}
// Gives the caller a snapshot to walk through without holding the lock.
void raw_busy_copy(raw_busy_files_t& out) {
  std::lock_guard<std::mutex> g(g_globals_mutex);
  out = using_files;
}
int raw_busy_write_count() {
  std::lock_guard<std::mutex> g(g_globals_mutex);
  return busy_write_count;
}
void raw_busy_write_add(int delta) {
  std::lock_guard<std::mutex> g(g_globals_mutex);
  // Never falls below zero, so a surplus decrement cannot turn the copy pause negative.
  busy_write_count = std::max(0, busy_write_count + delta);
}

void raw_set_multi_player(int value) {
  // A negative value restores the default of 60; anything above 70 is cut to 70, and 0 switches
  // the pause off.
  if (value < 0) value = 60;
  if (value > 70) value = 70;
  g_multi_player = value;
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d g_multi_player(%d)  \n\r", __FUNCTION__, __LINE__, value);
}
void raw_set_online_copy_flag(int value) {
  g_online_copy_flag = value;
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d g_online_copy_flag(%d)  \n\r", __FUNCTION__, __LINE__, value);
}

int dma_ringbuff_multi_player() { return g_multi_player.load(); }
int dma_ringbuff_online_copy_flag() { return g_online_copy_flag.load(); }
int dma_ringbuff_bg_count() {
  std::lock_guard<std::mutex> g(g_globals_mutex);
  return busy_bg_count;
}
int dma_ringbuff_offline_copy_running() { return g_offline_copy_process.load(); }
int dma_ringbuff_get_copy_busy() {
  std::lock_guard<std::mutex> g(g_globals_mutex);
  return (int)busy_copy_mux_bits;
}
int dma_ringbuff_copy_pause_ms(int multi_player, int busy_writers) {
  // With the default 60, two writers give 120 ms and ten give 600, cut to 500; without writers
  // there is no pause. A negative product, possible when called with other arguments than the
  // stored ones, falls back to 50.
  long d = (long)multi_player * busy_writers;
  if (d < 0) d = 50;
  return (int)std::min<long>(d, 500);
}

std::string generateHash(const std::string& text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Callers get an empty string when the digest fails.
  if (EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr) != 1) return "";
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; i++) {
    // High half of the byte first, so 0xa7 becomes "a7".
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

std::string raw_kept_file_name(const raw_copy_job_t& job) {
  // Text that is both hashed and written into the name. Changing its order or separator means
  // changing parse_kept_name and kept_file_valid too, and files kept earlier would no longer be
  // recognised.
  const std::string fields = std::to_string(job.wrapped) + "_" + std::to_string(job.file_bytes) + "_" +
                             std::to_string(job.span_bytes) + "_" + std::to_string(job.span_start) + "_" +
                             std::to_string(job.frame_size);
  const fs::path dst(job.dst);
  return (dst.parent_path() / (fields + "_" + generateHash(fields) + "_" + dst.filename().string())).string();
}

void raw_keep_file(const raw_copy_job_t& job) {
  if (g_online_copy_flag.load()) {
    // A copy of its own, since the detached thread may outlive the caller's job.
    auto j = std::make_unique<raw_copy_job_t>(job);
    // The copy reads the file under a name of its own: a new cyclic file
    // started within the same second gets the same name, and the copy
    // deletes its source when it ends.
    const std::string moved = job.src + ".copy";
    // If the rename fails, the copy reads the file under its old name.
    if (::rename(job.src.c_str(), moved.c_str()) == 0) j->src = moved;
    begin_copy(*j, "copy_cyclic_File");
    try {
      OS_StartThread("raw_copy", [jj = std::move(j)]() mutable {
        try {
          cyclic_copy(std::move(jj));
        } catch (...) {
          systemlog_print(SYSTEMLOG_ERROR, "%s.%d exception in online copy\n\r", __FUNCTION__, __LINE__);
        }
      }).detach();
    } catch (...) {
      // No thread will reach the end of copy_core, so the marks set by begin_copy are taken back
      // here. This uses job because j may already have been moved from; dst and mux are the same
      // in both.
      std::lock_guard<std::mutex> g(g_globals_mutex);
      using_files.erase(job.dst);
      if (busy_bg_count > 0) busy_bg_count--;
      busy_copy_mux_bits &= ~(1u << (job.mux & 31));
    }
    return;
  }
  const std::string kept = raw_kept_file_name(job);
  std::error_code ec;
  fs::create_directories(fs::path(kept).parent_path(), ec);
  // Separates a missing source from a failed move in the log. rename cannot cross file systems; in
  // that case the recording stays under its old name.
  if (::access(job.src.c_str(), F_OK) != 0) {
    systemlog_print(SYSTEMLOG_ERROR, "move_file.%d Source file (%s) does not exist.\n", __LINE__, job.src.c_str());
  } else if (::rename(job.src.c_str(), kept.c_str()) != 0) {
    systemlog_print(SYSTEMLOG_ERROR, "move_file.%d Error moving file (%s) to (%s).\n", __LINE__, job.src.c_str(),
                    kept.c_str());
  } else {
    systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "move_file.%d File moved successfully.\n\r", __LINE__);
  }
}

void raw_start_offline_copy(const std::string& path) {
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d start copy in offline mode \n\r", __FUNCTION__, __LINE__);
  // Raised before the scan runs, so a quick scan cannot finish before the flag is set.
  g_offline_copy_process = 1;
  g_percentage_copy = 0;
  // The files to convert are listed now and count as busy from this moment:
  // a folder that waits for its turn must not be deleted under the copy.
  auto plan = std::make_shared<offline_plan_t>(plan_offline_copy(path));
  {
    std::lock_guard<std::mutex> g(g_globals_mutex);
    for (const offline_item_t& item : plan->items) using_files[item.job.dst] = FileData{};
    // Gives status polls a file name before the first copy has opened its files.
    current_copy_file = plan->items.empty() ? std::string() : plan->items.front().job.dst;
  }
  try {
    OS_StartThread("raw_copy", [plan] {
      try {
        if (!plan->listed)
          systemlog_print(SYSTEMLOG_ERROR, "%s.%d Failed to scan directory\n", "scan_dirs", __LINE__);
        else
          run_offline_copy(*plan);
      } catch (...) {
        release_plan(*plan, 0);
        systemlog_print(SYSTEMLOG_ERROR, "%s.%d exception in offline copy scan\n\r", __FUNCTION__, __LINE__);
      }
      // Last step on the thread, reached after a failed listing and after an exception too, so
      // polls do not see the scan as running forever.
      g_offline_copy_process = 0;
    }).detach();
  } catch (...) {
    // Without a thread nobody else would drop the busy entries or lower the flag.
    release_plan(*plan, 0);
    g_offline_copy_process = 0;
  }
}

void raw_get_copy_status(qrl_copy_status_t& st) {
  // Leaves st untouched when no offline scan runs, so the caller must pass in an initialised
  // struct.
  if (g_offline_copy_process.load() == 0) return;
  {
    std::lock_guard<std::mutex> g(g_globals_mutex);
    st.file = current_copy_file;
  }
  st.in_progress = g_offline_copy_process.load();
  st.percentage = g_percentage_copy.load();
}
