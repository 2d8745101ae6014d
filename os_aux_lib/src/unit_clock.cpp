/*
 * Supplies time and interruptible sleep through a replaceable table of functions. unit_clock()
 * returns the system table until unit_set_clock installs another, and the system sleep waits on
 * the caller's UnitWaker, whose stop() ends it early from another thread.
 */
#include "unit_clock.h"

#include <atomic>
#include <chrono>

#include "oslite.h"

bool UnitWaker::sleep_real(int ms) {
  std::unique_lock<std::mutex> lk(mu_);
  // The predicate ignores spurious wakeups and returns at once if stop() came first; the flag
  // holds until reset().
  cv_.wait_for(lk, std::chrono::milliseconds(ms < 0 ? 0 : ms), [this] { return stopped_; });
  return !stopped_;
}

void UnitWaker::stop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

void UnitWaker::reset() {
  std::lock_guard<std::mutex> lk(mu_);
  stopped_ = false;
}

bool UnitWaker::stopped() {
  std::lock_guard<std::mutex> lk(mu_);
  return stopped_;
}

namespace {

uint32_t system_mono_ms() { return static_cast<uint32_t>(OS_GetKHClock()); }
time_t system_wall() { return ::time(nullptr); }
bool system_sleep(UnitWaker& w, int ms) { return w.sleep_real(ms); }

const unit_clock_t kSystemClock = {system_mono_ms, system_wall, system_sleep, nullptr};
std::atomic<const unit_clock_t*> g_clock{&kSystemClock};

}  // namespace

const unit_clock_t& unit_clock() { return *g_clock.load(); }

// Only the pointer is kept, so the table must outlive its use; null restores the system clock.
void unit_set_clock(const unit_clock_t* clock) { g_clock.store(clock ? clock : &kSystemClock); }

int unit_real_wait_ms(int ms) {
  const unit_clock_t& c = unit_clock();
  return c.real_wait_ms ? c.real_wait_ms(ms) : ms;
}
