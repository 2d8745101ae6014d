/*
 * Receives log datagrams on a loopback UDP socket and keeps them as text lines in a numbered,
 * size-limited set of files. logfile_init starts log_task and waits for its socket set-up; the
 * task then hands each datagram to a collector, which writes a line, closes or deletes the files,
 * or copies them to the SD directory. The collector lives on the task's stack and is touched by
 * that thread only, so it has no lock; caller and task share just the handle. logfile_term must
 * come last, as it frees the handle.
 */
#include "dizez/log_collector.h"

#include "dizez/config.h"
#include "dizez/utils.h"

#include "application.h"
#include "oslite.h"
#include "qbxr_cfg.h"
#include "systemlog.h"
#include "unit_paths.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>

namespace dz {

// Shared by the caller and log_task: cv with m reports the end of the set-up, while the two
// atomics are read without the lock.
struct log_handle_t {
  std::atomic<int> stop{0};
  std::atomic<int> ready{0};
  OS_TASK task = 0;
  // The task's socket set-up has ended, bound or not.
  std::mutex m;
  std::condition_variable cv;
  bool set_up = false;
};

namespace {

namespace fs = std::filesystem;

// Settings of the collector as the configuration holder gives them.
struct log_settings {
  bool have_cfg = false;
  int max_files_count = 0;
  int file_size_kb = 0;
  int send_log_flag = 0;
  std::string dest_ip;
  int dest_port = 0;
};

log_settings read_settings() {
  log_settings s;
  qbxr_cfg* cfg = config();
  if (!cfg) return s;
  s.have_cfg = true;
  if (auto* ls = cfg->at<log_setup>(SLOT_log_setup)) {
    s.max_files_count = ls->max_files_count;
    s.file_size_kb = ls->file_size_kb;
  }
  if (auto* lp = cfg->at<log_params>(SLOT_log_params)) {
    s.send_log_flag = lp->send_log_flag;
    s.dest_ip = lp->dest_ip;
    s.dest_port = lp->dest_port;
  }
  return s;
}

// The collector's own trouble goes to standard error: a line it logged to
// itself could fail the same way again.
#define COLLECTOR_ERR(...) std::fprintf(stderr, __VA_ARGS__)

class collector {
 public:
  ~collector() {
    close_file();
    if (fwd_sock_ >= 0) ::close(fwd_sock_);
  }

  // A datagram must start with 0xA5 and a kind byte; one that is shorter, or has another first
  // byte or an unknown kind, is dropped without a message.
  void handle(const uint8_t* d, int n) {
    if (n < 2 || d[0] != 0xA5) return;
    switch (d[1]) {
      case SYSTEMLOG_KIND_CLOSE: close_file(); break;
      case SYSTEMLOG_KIND_TEXT: write_line(d, n); break;
      case SYSTEMLOG_KIND_DELETE: delete_all(); break;
      case SYSTEMLOG_KIND_COPY:
        if (is_mounted(unit_path("/sd1"))) copy_logs(dir(), unit_path(LOG_SD_DIR), LOG_PREFIX);
        break;
      default: break;
    }
  }

 private:
  static std::string dir() { return unit_path(LOG_DIR); }
  std::string file(int n) const { return dir() + "/" + LOG_PREFIX + std::to_string(n); }

  // Leaves log_fd_ at -1, which makes the next write_line pick and open a file again.
  void close_file() {
    if (log_fd_ >= 0) ::close(log_fd_);
    log_fd_ = -1;
    file_bytes_ = 0;
  }

  void delete_all() {
    // Closed before the unlink, or later lines would go on into a file that no longer has a name.
    close_file();
    DIR* dp = ::opendir(dir().c_str());
    if (!dp) return;
    while (dirent* e = ::readdir(dp)) {
      if (std::strncmp(e->d_name, LOG_PREFIX, std::strlen(LOG_PREFIX)) != 0) continue;
      ::unlink((dir() + "/" + e->d_name).c_str());
    }
    ::closedir(dp);
    ::sync();
  }

  int open_file_for(const std::string& path, bool append_existing) {
    log_fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0755);
    if (log_fd_ < 0) {
      COLLECTOR_ERR("%s.%d open %s failed: %s\n\r", __FUNCTION__, __LINE__, path.c_str(), std::strerror(errno));
      return -1;
    }
    if (append_existing) {
      struct stat st;
      if (::fstat(log_fd_, &st) == 0) file_bytes_ = (uint32_t)st.st_size;
    }
    return 0;
  }

  // Picks the file to write. The number of files with the prefix is taken as the newest file's
  // number, so the names must run from 1 without gaps. The newest is continued while it is below
  // the limit, then the next number is begun, and at the maximum the files shift down by one.
  int open_log_file() {
    file_bytes_ = 0;
    std::error_code ec;
    if (!fs::exists(dir(), ec)) {
      std::printf("%s.%d create logpath(%s)\n\r", __FUNCTION__, __LINE__, dir().c_str());
      fs::create_directories(dir(), ec);
      ::chmod(dir().c_str(), 0777);
    }
    DIR* dp = ::opendir(dir().c_str());
    if (!dp) {
      COLLECTOR_ERR("Error opening log directory: %s\n", std::strerror(errno));
      return -1;
    }
    int count = 0;
    while (dirent* e = ::readdir(dp))
      if (std::strncmp(e->d_name, LOG_PREFIX, std::strlen(LOG_PREFIX)) == 0) ++count;
    ::closedir(dp);
    const int n = count < 1 ? 1 : count;
    const uint64_t limit = (uint64_t)file_size_kb_ * 1024;
    struct stat st;
    if (::stat(file(n).c_str(), &st) != 0) return open_file_for(file(n), false);
    if ((uint64_t)st.st_size < limit) return open_file_for(file(n), true);
    if (n < max_files_count_) return open_file_for(file(n + 1), false);
    // The newest file is full and the count is reached: drop the oldest.
    if (::unlink(file(1).c_str()) != 0 && errno != ENOENT) return -1;
    // With a maximum of 3, file 1 is gone, 2 becomes 1, 3 becomes 2, and a new file 3 is opened
    // below. A missing number is passed over through ENOENT.
    for (int i = 2; i <= max_files_count_; ++i) {
      if (::rename(file(i).c_str(), file(i - 1).c_str()) != 0 && errno != ENOENT) return -1;
    }
    return open_file_for(file(max_files_count_), false);
  }

  void write_line(const uint8_t* d, int n) {
    // Length and time are little-endian: the bytes 0x2C, 0x01 give 300. The length is cut below to
    // what really arrived after the header.
    uint16_t len = (uint16_t)(d[3] | (d[4] << 8));
    uint64_t secs = 0;
    uint16_t ms = 0;
    if (n >= SYSTEMLOG_HEADER_SIZE) {
      for (int i = 0; i < 8; ++i) secs |= (uint64_t)d[5 + i] << (8 * i);
      ms = (uint16_t)(d[13] | (d[14] << 8));
    }
    const int avail = n > SYSTEMLOG_HEADER_SIZE ? n - SYSTEMLOG_HEADER_SIZE : 0;
    if (len > avail) len = (uint16_t)avail;
    std::string text((const char*)d + SYSTEMLOG_HEADER_SIZE, len);
    text = text.c_str();  // up to the first NUL
    char line[LOG_MAX_DATAGRAM];
    int ll = std::snprintf(line, sizeof line, "%s | %s: %s\n", log_time_text(secs, ms).c_str(), log_type_name(d[2]),
                           text.c_str());
    if (ll < 0) return;
    // snprintf returns the length it wanted, not what it stored; a cut line is sent and written at
    // its stored length and still ends in a newline.
    if (ll >= (int)sizeof line) {
      ll = (int)sizeof line - 1;
      line[ll - 1] = '\n';
    }

    const log_settings s = read_settings();
    if (s.have_cfg && fwd_sock_ < 0 && s.send_log_flag) fwd_sock_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The two limits are taken once and then kept for the collector's life, while the forwarding
    // address is read again for each line.
    if (max_files_count_ == 0) max_files_count_ = (s.have_cfg && s.max_files_count > 0) ? s.max_files_count : LOG_DEFAULT_FILES;
    if (file_size_kb_ == 0) file_size_kb_ = (s.have_cfg && s.file_size_kb > 0) ? s.file_size_kb : LOG_DEFAULT_SIZE_KB;

    if (log_fd_ < 0 && open_log_file() != 0) return;
    // The choice of file goes by its size on disk, so one that is still below the limit takes this
    // line too and may end one line over it; the line after that moves on to the next file.
    if ((uint64_t)file_bytes_ + (uint64_t)ll > (uint64_t)file_size_kb_ * 1024) {
      close_file();
      if (open_log_file() != 0) return;
    }
    uint32_t addr = 0;
    if (fwd_sock_ >= 0 && parse_ipv4(s.dest_ip, &addr) && is_valid_ip_i(addr) && s.dest_port > 0 &&
        s.dest_port <= 65535) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons((uint16_t)s.dest_port);
      to.sin_addr.s_addr = htonl(addr);
      ::sendto(fwd_sock_, line, (size_t)ll, MSG_DONTWAIT, (const sockaddr*)&to, sizeof to);
    }
    ssize_t w = ::write(log_fd_, line, (size_t)ll);
    ::fdatasync(log_fd_);
    if (w > 0) file_bytes_ += (uint32_t)w;
  }

  int log_fd_ = -1;
  uint32_t file_bytes_ = 0;
  int file_size_kb_ = 0;
  int max_files_count_ = 0;
  int fwd_sock_ = -1;
};

void* log_task(void* arg) {
  auto* h = static_cast<log_handle_t*>(arg);
  name_this_thread("log_task");
  // Local senders only: a remote peer must not be able to fill or delete the logs.
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int one = 1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(SYSTEMLOG_PORT);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s >= 0) {
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int rcv = 2 * 1024 * 1024;
    ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
  }
  const bool bound = s >= 0 && ::bind(s, (const sockaddr*)&a, sizeof a) == 0;
  if (bound) h->ready = 1;
  {
    // set_up is set under the lock whether or not the bind worked, so that logfile_init stops
    // waiting in both cases.
    std::lock_guard<std::mutex> lk(h->m);
    h->set_up = true;
  }
  h->cv.notify_all();
  if (!bound) {
    COLLECTOR_ERR("%s.%d socket_open failed ret=%d\n\r", __FUNCTION__, __LINE__, s < 0 ? s : 0);
    if (s >= 0) ::close(s);
    return nullptr;
  }
  {
    collector c;
    uint8_t buf[LOG_MAX_DATAGRAM];
    while (!h->stop) {
      pollfd p{s, POLLIN, 0};
      // The timeout lets the loop look at stop about once a second when no datagrams come.
      int r = ::poll(&p, 1, 1000);
      if (r <= 0) continue;
      ssize_t n = ::recv(s, buf, sizeof buf, 0);
      if (n < 0) {
        if (errno != EINTR) COLLECTOR_ERR("%s.%d socket_Receive failed ret=%zd\n\r", __FUNCTION__, __LINE__, n);
        continue;
      }
      c.handle(buf, (int)n);
    }
    std::fprintf(stderr, "%s.%d exit1 \n\r", __FUNCTION__, __LINE__);
  }
  ::close(s);
  std::fprintf(stderr, "%s.%d exit log \n\r", __FUNCTION__, __LINE__);
  return nullptr;
}

}  // namespace

// Gives local time; 7 milliseconds make the ending ":007", and a value of 1000 or more is reduced
// to its last three digits.
std::string log_time_text(uint64_t seconds, unsigned milliseconds) {
  time_t t = (time_t)seconds;
  struct tm tmv{};
  localtime_r(&t, &tmv);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%d/%m/%y-%H:%M:%S", &tmv);
  std::snprintf(buf + n, sizeof buf - n, ":%03u", milliseconds % 1000);
  return buf;
}

const char* log_type_name(int cls) {
  if (cls == 255) return "START";
  // Drops the first ten characters of the table's name, so each entry must be at least ten long.
  if (cls >= 0 && cls < SYSTEMLOG_COUNT) return systemlog_class_names[cls] + 10;
  return "UNKNOWN";
}

// Replaces the destination with the matching regular files of the source, top level only; an error
// ends the copy with -1 and leaves the files copied so far.
int copy_logs(const std::string& source, const std::string& destination, const std::string& prefix) {
  try {
    // symlink_status does not follow a link, so a dangling one is found and removed too.
    if (fs::exists(fs::symlink_status(destination))) fs::remove_all(destination);
    fs::create_directories(destination);
    for (const auto& e : fs::directory_iterator(source)) {
      if (!e.is_regular_file()) continue;
      const std::string name = e.path().filename().string();
      if (name.compare(0, prefix.size(), prefix) != 0) continue;
      const fs::path to = fs::path(destination) / name;
      fs::copy_file(e.path(), to, fs::copy_options::overwrite_existing);
      std::printf("%s.%d Copied: %s to %s \n\r", __FUNCTION__, __LINE__, e.path().c_str(), to.c_str());
    }
  } catch (const fs::filesystem_error& e) {
    std::fprintf(stderr, "%s.%d Filesystem error: %s \n\r", __FUNCTION__, __LINE__, e.what());
    return -1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s.%d General error: %s \n\r", __FUNCTION__, __LINE__, e.what());
    return -1;
  }
  return 0;
}

log_handle_t* logfile_init() {
  auto* h = new log_handle_t;
  h->task = OS_TaskCreate(4096, "log_task", log_task, 1, h);
  if (!h->task) {
    delete h;
    return nullptr;
  }
  // The lines that follow at start-up (settings files read, programs
  // started) go to a bound socket, not to nobody.
  std::unique_lock<std::mutex> lk(h->m);
  // The predicate covers a task that finished first. A timeout or failed bind still yields a
  // handle, so logfile_ready is what tells whether the socket is bound.
  h->cv.wait_for(lk, std::chrono::seconds(2), [h] { return h->set_up; });
  return h;
}

bool logfile_ready(const log_handle_t* handle) { return handle && handle->ready; }

void logfile_term(log_handle_t* handle) {
  if (!handle) {
    std::fprintf(stderr, "%s.%d worng Handle************** \n\r", __FUNCTION__, __LINE__);
    return;
  }
  // The task reads the handle until its loop ends, so the handle must not be freed before that.
  handle->stop = 1;
  std::fprintf(stderr, "%s.%d ************** term!!!\n\r", __FUNCTION__, __LINE__);
  OS_TaskDelete(handle->task);
  delete handle;
}

}  // namespace dz
