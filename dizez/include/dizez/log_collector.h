// The log collector: receives the log datagrams of every program on
// 127.0.0.1 UDP 4100 and writes them to the rotated files
// "/management/log/qbrx_log<N>"; copies them to "/sd1/log" on request.
#pragma once

#include <cstdint>
#include <string>

namespace dz {

constexpr const char* LOG_DIR = "/management/log";
constexpr const char* LOG_PREFIX = "qbrx_log";
constexpr const char* LOG_SD_DIR = "/sd1/log";
constexpr int LOG_MAX_DATAGRAM = 4096;
constexpr int LOG_DEFAULT_FILES = 5;
constexpr int LOG_DEFAULT_SIZE_KB = 1000;

struct log_handle_t;

// Starts "log_task" and waits (at most 2 s) until its socket is bound or
// could not be; null when no task could be made.
log_handle_t* logfile_init();
// Stops the task, waits for it and frees the handle (null: logged, nothing else).
void logfile_term(log_handle_t* handle);
// True once the task's socket is bound (tests wait on it).
bool logfile_ready(const log_handle_t* handle);

// "%d/%m/%y-%H:%M:%S:%03d" in local time.
std::string log_time_text(uint64_t seconds, unsigned milliseconds);
// The level name shown for a class ("INFO", "START", "UNKNOWN", ...).
const char* log_type_name(int cls);
// Copies every regular file named prefix* from source into a fresh destination.
int copy_logs(const std::string& source, const std::string& destination, const std::string& prefix);

}  // namespace dz
