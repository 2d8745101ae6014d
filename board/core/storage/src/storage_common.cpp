/*
 * Gives the storage code sleeps that can be cut short, plus thin wrappers for commands, paths and
 * thread names. A sleeping thread leaves wait_ms at its deadline, or earlier when its run flag is
 * cleared and wake_all is called, in that order.
 */
#include "storage_internal.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>

#include "board_storage.h"
#include "cmd_runner.h"
#include "unit_paths.h"

namespace storage_detail {

std::mutex dev_mutex;

namespace {
std::atomic<unsigned> g_divisor{1};
std::mutex g_wait_mutex;
std::condition_variable g_wait_cv;
}  // namespace

bool wait_ms(unsigned ms, const std::atomic<int>* run) {
  const unsigned d = g_divisor.load();
  // The deadline is fixed once, so wake-ups meant for other threads do not lengthen the sleep.
  // With divisor 10, 3000 ms become 300.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms / (d ? d : 1));
  std::unique_lock<std::mutex> lk(g_wait_mutex);
  for (;;) {
    if (run && run->load() == 0) return false;
    if (g_wait_cv.wait_until(lk, until) == std::cv_status::timeout) return !(run && run->load() == 0);
  }
}

void wake_all() {
  // Holding the mutex keeps the notification from falling between a waiter's flag check and its
  // sleep.
  std::lock_guard<std::mutex> lk(g_wait_mutex);
  g_wait_cv.notify_all();
}

int run(const std::vector<std::string>& argv) {
  cmdr_opts o;
  o.flags = CMDR_QUIET;
  return cmdr_run(argv, o);
}

int run_capture(const std::vector<std::string>& argv, std::string& out) {
  cmdr_opts o;
  o.flags = CMDR_CAPTURE | CMDR_DISCARD_ERR;
  o.out = &out;
  return cmdr_run(argv, o);
}

std::string real(const std::string& unit) { return unit_path(unit); }

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace storage_detail

void Storage_SetTimeDivisor(unsigned divisor) { storage_detail::g_divisor.store(divisor ? divisor : 1); }
