// The operating-time counter.
#include "tavin/tavin_counter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "os_thread.h"
#include "oslite.h"
#include "systemlog.h"
#include "tavin/tavin_msg.h"
#include "unit_paths.h"

namespace tavin {

namespace {

constexpr int kReadMax = 20;

// Sleeps until one period of the tavin clock passed since `start`, looking
// at `flag` every step; false when the flag was cleared.
bool sleep_period(const std::atomic<int32_t>& flag, uint32_t start) {
  while (flag.load()) {
    if (tavin_clock_ms() - start >= kCounterPeriodMs) return true;
    OS_MSleep(kCounterStepMs);
  }
  return false;
}

}  // namespace

bool operating_counter::start() {
  if (thread_.joinable()) return false;
  active_.store(1);
  period_start_ = tavin_clock_ms();
  thread_ = OS_StartThread("Timer_task", [this] {
    try {
      run();
    } catch (...) {
      systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d counter failed \n\r", "Timer_task", __LINE__);
    }
  });
  return true;
}

void operating_counter::stop() {
  active_.store(0);
  if (thread_.joinable()) thread_.join();
}

void operating_counter::run() {
  const std::string path = unit_path(kOperatingTimeFile);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d open file 'mnts.txt' failed \n\r", __FUNCTION__, __LINE__);
    return;
  }
  char text[kReadMax + 1] = {};
  ssize_t n = ::pread(fd, text, kReadMax, 0);
  int32_t total = 0;
  if (n < 0) {
    systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "Timer_task.%d read tavin_mtbs_sec.txt, ret = -1\n\r", __LINE__);
    ::close(fd);
    return;
  }
  if (n == 0) {
    systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "Timer_task.%d EOF,  TotalSecs = %d \n\r", __LINE__, total);
  } else {
    total = (int32_t)std::strtol(text, nullptr, 10);
    systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "Timer_task.%d TotalSecs = %d \n\r", __LINE__, total);
  }
  while (active_.load()) {
    if (!sleep_period(active_, period_start_)) break;  // the partial minute is not counted
    period_start_ += kCounterPeriodMs;
    total += (int32_t)(kCounterPeriodMs / 1000);
    char out[16];
    int len = std::snprintf(out, sizeof out, "%d", total) + 1;  // with its zero byte
    if (::pwrite(fd, out, (size_t)len, 0) != len || ::fdatasync(fd) != 0) {
      systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "Timer_task.%d write ret -1\n\r", __LINE__);
      break;
    }
  }
  ::close(fd);
}

}  // namespace tavin
