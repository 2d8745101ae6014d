// A unit clock (unit_clock.h) that runs K times faster than real time: the
// monotonic clock advances K ms per real ms and every sleep lasts 1/K of its
// length. Threads that count time (Wi-Fi waits, Merid passes) then cover
// minutes of unit time in seconds. install(k) installs it, uninstall()
// restores the system clock. The wall clock is the real one unless set_wall()
// fixed it.
#pragma once

#include <atomic>
#include <chrono>
#include <ctime>

#include "unit_clock.h"

namespace unit_test {

struct ScaledUnitClock {
  static inline std::atomic<int> K{20};
  static inline std::atomic<long long> fixed_wall{-1};
  static inline const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  static uint32_t mono_ms() {
    const auto real = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return 1000u + static_cast<uint32_t>(real.count() * K.load());
  }
  static time_t wall() {
    const long long w = fixed_wall.load();
    return w >= 0 ? static_cast<time_t>(w) : ::time(nullptr);
  }
  static bool sleep(UnitWaker& w, int ms) { return w.sleep_real(ms / K.load()); }
  static int real_wait(int ms) { return ms / K.load() + 1; }
  static void install(int k) {
    K = k;
    static const unit_clock_t c = {mono_ms, wall, sleep, real_wait};
    unit_set_clock(&c);
  }
  static void set_wall(long long seconds) { fixed_wall = seconds; }
  static void uninstall() {
    fixed_wall = -1;
    unit_set_clock(nullptr);
  }
};

}  // namespace unit_test
