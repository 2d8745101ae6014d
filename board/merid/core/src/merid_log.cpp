/*
 * Keeps a time-stamped log file for the running program and packs the log folder into an archive
 * on request. init() clears out old files and opens a new one, write() appends to it, and
 * deleteLog() removes the files and starts afresh. createZipLogFiles() packs on a background
 * thread while getZippedStatus() is polled for the result. mu_ guards the logger, zip_mu_ guards
 * the packing thread's handle, and zip_busy_ is read without a lock. Until init() has opened a
 * file, write() only reports an error on stderr.
 */
#include "merid/merid_log.h"

#include <dirent.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "cmd_runner.h"
#include "merid/merid_clock.h"
#include "os_thread.h"
#include "systemlog.h"
#include "unit_paths.h"

namespace {

constexpr const char* kPattern = "[%Y-%m-%d %H:%M:%S.%e] [%l] %v";
// Log folders are readable by all but writable by root only: root later
// deletes and packs what lies in them.
constexpr mode_t kDirMode = 0755;

// Local time in a fixed 19-character layout, which cleanup_old_files() later parses back out of
// the file name.
std::string stamp_now() {
  const time_t now = merid_clock().wall();
  struct tm tmv;
  localtime_r(&now, &tmv);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d_%H-%M-%S", &tmv);
  return buf;
}

bool ends_with(const std::string& s, const std::string& tail) {
  // The size test comes first because the subtraction would wrap around for an s shorter than
  // tail.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

void make_log_dir(const char* fn, const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return;
  if (fn) std::printf("%s.%d create logpath(%s)\n\r", fn, __LINE__, dir.c_str());
  std::error_code ec;
  // Creation applies the umask, so the mode is set explicitly afterwards. That reaches only the
  // last folder of the path, not parents created along with it.
  std::filesystem::create_directories(dir, ec);
  ::chmod(dir.c_str(), kDirMode);
}

// Removes every entry of dir (as "rm -r dir/*": hidden names stay).
int empty_dir(const std::string& dir) {
  std::error_code ec;
  int rc = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.path().filename().string().front() == '.') continue;
    // With an error code of its own, an entry that cannot be removed does not stop the loop; it
    // only turns the result into 1.
    std::error_code ec2;
    std::filesystem::remove_all(e.path(), ec2);
    if (ec2) rc = 1;
  }
  return ec ? 1 : rc;
}

}  // namespace

std::string merid_log::printable(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // As a signed char, a byte from 0x80 up would be negative and pass for a control character;
    // unsigned, it is copied unchanged, which keeps UTF-8 text whole. Byte 0x1b comes out as \x1b:
    // the high half is 1, the low half 11, which is digit b.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      // Doubled so that a backslash in the text cannot be mistaken for the start of an escape.
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  return out;
}

MeridLog::MeridLog() = default;

MeridLog::~MeridLog() {
  {
    // The packing thread uses this object, so it is joined before anything is torn down.
    std::lock_guard<std::mutex> lk(zip_mu_);
    if (zip_thread_.joinable()) zip_thread_.join();
  }
  std::lock_guard<std::mutex> lk(mu_);
  if (logger_) {
    logger_->flush();
    spdlog::drop(merid_log::LOGGER_NAME);
    logger_.reset();
  }
}

std::string MeridLog::make_startup_log_path() {
  const std::string dir = unit_path(merid_log::LOG_DIR);
  make_log_dir("make_startup_log_path", dir);
  return dir + "/" + merid_log::FILE_PREFIX + "_" + stamp_now() + ".log";
}

void MeridLog::cleanup_old_files(const std::string& dir) {
  const std::string head = std::string(merid_log::FILE_PREFIX) + "_";
  const std::string tail = ".log";
  const time_t now = merid_clock().wall();
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (struct dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.empty() || name[0] == '.') continue;
    // Also guarantees a non-empty middle part, so the length computed for substr() below cannot
    // wrap around.
    if (name.size() <= head.size() + tail.size() || name.compare(0, head.size(), head) != 0 || !ends_with(name, tail))
      continue;
    const std::string mid = name.substr(head.size(), name.size() - head.size() - tail.size());
    int y = 0, mo = 0, da = 0, h = 0, mi = 0, s = 0;
    char extra = 0;
    // The final %c detects leftover text: a full stamp yields 6, one with a suffix yields 7 and is
    // refused. A name holding only the date yields 3 in the second attempt and counts as midnight.
    if (std::sscanf(mid.c_str(), "%d-%d-%d_%d-%d-%d%c", &y, &mo, &da, &h, &mi, &s, &extra) != 6) {
      h = mi = s = 0;
      if (std::sscanf(mid.c_str(), "%d-%d-%d%c", &y, &mo, &da, &extra) != 3) continue;
    }
    if (y < 1970 || mo < 1 || mo > 12 || da < 1 || da > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 ||
        s > 59)
      continue;
    struct tm tmv {};
    tmv.tm_year = y - 1900;
    tmv.tm_mon = mo - 1;
    tmv.tm_mday = da;
    tmv.tm_hour = h;
    tmv.tm_min = mi;
    tmv.tm_sec = s;
    // Lets mktime() work out daylight saving itself, since the stamp holds local time without that
    // mark. mktime() also moves day 31 of a 30-day month to the 1st of the next.
    tmv.tm_isdst = -1;
    const time_t t = ::mktime(&tmv);
    // Age comes from the name, not from the file's own times. A file exactly KEEP_SECONDS old
    // stays.
    if (t == static_cast<time_t>(-1) || t >= now - merid_log::KEEP_SECONDS) continue;
    const std::string path = dir + "/" + name;
    if (::unlink(path.c_str()) != 0) std::perror(("cleanup(" + name + "): unlink failed: " + path).c_str());
  }
  ::closedir(d);
}

bool MeridLog::open_logger(const std::string& path, const char* fail_text) {
  try {
    // spdlog refuses a second logger under a registered name, so the old one is dropped first.
    // Callers hold mu_, as logger_ is replaced here.
    spdlog::drop(merid_log::LOGGER_NAME);
    auto lg = spdlog::basic_logger_mt(merid_log::LOGGER_NAME, path, false);
    for (auto& sink : lg->sinks())
      sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(kPattern, spdlog::pattern_time_type::local));
    logger_ = lg;
    return true;
  } catch (const std::exception& e) {
    std::printf("%s.%d %s: %s\n\r", __FUNCTION__, __LINE__, fail_text, e.what());
    logger_.reset();
    return false;
  }
}

void MeridLog::init() {
  const std::string dir = unit_path(merid_log::LOG_DIR);
  make_log_dir("init", dir);
  cleanup_old_files(dir);
  // An archive left from an earlier run goes too, so getZippedStatus() does not offer it.
  delZipFile();
  const std::string path = make_startup_log_path();
  std::fprintf(stderr, "%s.%d SPDLOG fn[%s]\n\r", __FUNCTION__, __LINE__, path.c_str());
  std::lock_guard<std::mutex> lk(mu_);
  open_logger(path, "Log initialization failed");
}

void MeridLog::write(int type, const char* format, ...) {
  char text[merid_log::MAX_TEXT + 1];
  va_list ap;
  va_start(ap, format);
  // Longer messages are cut to MAX_TEXT characters; the extra byte of the buffer holds the
  // terminator.
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  std::lock_guard<std::mutex> lk(mu_);
  if (!logger_) {
    std::fprintf(stderr, "%s.%d error write to log\n\r", "write", __LINE__);
    return;
  }
  try {
    switch (type) {
      // The text goes in as an argument, so braces in it are not read as spdlog format fields.
      case merid_log::DEBUG: logger_->debug("{}", text); break;
      case merid_log::INFO: logger_->info("{}", text); break;
      case merid_log::WARNING: logger_->warn("{}", text); break;
      case merid_log::ERROR: logger_->error("{}", text); break;
      default: return;
    }
    // Flushing after each message hands it to the system, so it outlives a crash of the process.
    logger_->flush();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s.%d log write failed: %s\n\r", "write", __LINE__, e.what());
  }
}

// Returns -1 when no logger is open and -2 when the new file cannot be opened; in the second case
// the old logs are already gone and the archive is left in place.
int MeridLog::deleteLog() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!logger_) {
      std::fprintf(stderr, "%s.%d error delete log\n\r", "deleteLog", __LINE__);
      return -1;
    }
    logger_->flush();
    // The logger lets go of its file before the deletion, because on Linux a removed file keeps
    // its disk space while it is open.
    spdlog::drop(merid_log::LOGGER_NAME);
    logger_.reset();
    // As "rm /management/log/merid_*", without a shell.
    const std::string dir = unit_path(merid_log::LOG_DIR);
    const std::string head = std::string(merid_log::FILE_PREFIX) + "_";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      const std::string name = e.path().filename().string();
      std::error_code ec2;
      // Matches the prefix alone, so it takes in files that cleanup_old_files() skips for their
      // stamp or ending. Directories stay.
      if (name.compare(0, head.size(), head) == 0 && !e.is_directory(ec2)) std::filesystem::remove(e.path(), ec2);
    }
    cmdr_run({"sync"});
    const std::string path = make_startup_log_path();
    std::fprintf(stderr, "%s.%d SPDLOG fn[%s]\n\r", __FUNCTION__, __LINE__, path.c_str());
    if (!open_logger(path, "Log re-init failed")) return -2;
    logger_->flush();
  }
  delZipFile();
  // Must stay outside the block above: write() locks mu_ itself, and locking a std::mutex twice in
  // one thread deadlocks.
  write(merid_log::INFO, "Create new log file after delete all log files");
  return 0;
}

int MeridLog::delZipFile() { return empty_dir(unit_path(merid_log::ZIP_DIR)); }

// Takes the first match in directory order, without sorting. On -1, path keeps its old value.
int MeridLog::findZipFileInDir(const std::string& dir, std::string& path) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return -1;
  int rc = -1;
  while (struct dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.empty() || name[0] == '.') continue;
    if (name.size() < 8 || !ends_with(name, ".tar.bz2")) continue;
    const std::string full = dir + (ends_with(dir, "/") ? "" : "/") + name;
    struct stat st;
    if (::stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    path = full;
    systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d found: %s\n\r", "findZipFileInDir", __LINE__, name.c_str());
    rc = 0;
    break;
  }
  ::closedir(d);
  return rc;
}

int MeridLog::getZippedStatus(int& ready, std::string& path) {
  // tar writes straight to the final name, so an archive still being packed is reported as not
  // ready. The answer is in ready; the return value is 0 either way.
  if (zip_busy_.load()) {
    ready = 0;
    return 0;
  }
  std::string found;
  if (findZipFileInDir(unit_path(merid_log::ZIP_DIR), found) == 0) {
    ready = 1;
    path = found;
  } else {
    ready = 0;
  }
  return 0;
}

int MeridLog::createZipLogFiles() {
  // Written and flushed before packing starts, so with an open logger this entry is in the archive
  // as well.
  write(merid_log::INFO, "create zip log files for download\n");
  std::lock_guard<std::mutex> lk(zip_mu_);
  // The earlier packing ends first: it clears the busy flag as it ends, which
  // must not clear the flag of this one.
  if (zip_thread_.joinable()) zip_thread_.join();
  // Set before the thread starts, so a poll right after this call does not report the previous
  // archive.
  zip_busy_.store(1);
  zip_thread_ = OS_StartThread("merid_logzip", [this] {
    try {
      createZip();
    } catch (...) {
      std::fprintf(stderr, "%s.%d packing ended by an exception\n\r", "createZip", __LINE__);
    }
    // Placed after the catch so that a failed packing clears the flag too; otherwise the status
    // would stay at not ready.
    zip_busy_.store(0);
  });
  return 0;
}

void MeridLog::createZip() {
  const std::string zip_dir = unit_path(merid_log::ZIP_DIR);
  make_log_dir(nullptr, zip_dir);
  // Emptying the folder first leaves the new archive as the only one findZipFileInDir() can pick.
  delZipFile();
  // With -C and "." the archive holds paths relative to the log folder.
  const std::vector<std::string> argv{"tar", "-cjf", zip_dir + "/log_" + stamp_now() + ".tar.bz2", "-C",
                                      unit_path(merid_log::LOG_DIR), "."};
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d cmd[%s]\n\r", "createZip", __LINE__, cmdr_quote(argv).c_str());
  cmdr_run(argv);
}
