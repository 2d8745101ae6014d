// The user log of the Merid editions: one text file per start in
// "/management/log" (spdlog, one file sink), packed on request into
// "/management/logzip/log_<time>.tar.bz2" for download, or deleted.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace spdlog {
class logger;
}

namespace merid_log {
constexpr const char* LOG_DIR = "/management/log";
constexpr const char* ZIP_DIR = "/management/logzip";
constexpr const char* FILE_PREFIX = "merid";
constexpr const char* LOGGER_NAME = "pyrrin_logger";
constexpr int MAX_TEXT = 511;              // longer messages are cut
constexpr long KEEP_SECONDS = 2592000;     // files older than 30 days go at init
enum type : int { DEBUG = 0, INFO = 1, WARNING = 2, ERROR = 3 };

// A text that came from outside (a command, a peer, a device) as it may appear
// inside one log line, of the user log or the system log: control characters
// and the backslash become escapes (\n, \r, \t, \\, \xHH), so the text can
// neither end the line nor fake another; everything else, UTF-8 included,
// stays as it is.
std::string printable(std::string_view text);
}  // namespace merid_log

class MeridLog {
 public:
  MeridLog();
  ~MeridLog();
  MeridLog(const MeridLog&) = delete;
  MeridLog& operator=(const MeridLog&) = delete;

  // Prepares the folder, removes files older than 30 days, empties the
  // archive folder and opens a new file.
  void init();
  // printf-style; type 0 debug (not kept), 1 info, 2 warning, 3 error.
  void write(int type, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // 0 done, -1 no logger, -2 the new file could not be opened.
  int deleteLog();
  // Starts packing the log folder in the background; 0.
  int createZipLogFiles();
  // ready 1 and the archive's path once packed; 0 while packing or without one.
  int getZippedStatus(int& ready, std::string& path);
  int delZipFile();
  // 0 and dir/<name> of the first "*.tar.bz2" regular file (8 characters or
  // more), -1 when there is none.
  int findZipFileInDir(const std::string& dir, std::string& path);
  // "/management/log/merid_<time>.log" (unit path), creating the folder.
  std::string make_startup_log_path();

 private:
  void createZip();
  void cleanup_old_files(const std::string& dir);
  bool open_logger(const std::string& path, const char* fail_text);

  std::mutex mu_;
  std::atomic<uint32_t> zip_busy_{0};
  std::shared_ptr<spdlog::logger> logger_;
  std::mutex zip_mu_;  // one packing request at a time
  std::thread zip_thread_;
};
