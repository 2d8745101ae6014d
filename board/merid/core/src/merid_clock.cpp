#include "merid/merid_clock.h"

#include <atomic>
#include <chrono>

#include "oslite.h"

bool MeridWaker::sleep_real(int ms) {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait_for(lk, std::chrono::milliseconds(ms < 0 ? 0 : ms), [this] { return stopped_; });
  return !stopped_;
}

void MeridWaker::stop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

void MeridWaker::reset() {
  std::lock_guard<std::mutex> lk(mu_);
  stopped_ = false;
}

bool MeridWaker::stopped() {
  std::lock_guard<std::mutex> lk(mu_);
  return stopped_;
}

namespace {

uint32_t system_mono_ms() { return static_cast<uint32_t>(OS_GetKHClock()); }
time_t system_wall() { return ::time(nullptr); }
bool system_sleep(MeridWaker& w, int ms) { return w.sleep_real(ms); }

const merid_clock_t kSystemClock = {system_mono_ms, system_wall, system_sleep, nullptr};
std::atomic<const merid_clock_t*> g_clock{&kSystemClock};

}  // namespace

const merid_clock_t& merid_clock() { return *g_clock.load(); }

void merid_set_clock(const merid_clock_t* clock) { g_clock.store(clock ? clock : &kSystemClock); }

int merid_real_wait_ms(int ms) {
  const merid_clock_t& c = merid_clock();
  return c.real_wait_ms ? c.real_wait_ms(ms) : ms;
}
