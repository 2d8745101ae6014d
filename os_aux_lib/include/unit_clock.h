// One clock for the unit's threads that count time (Merid passes, Wi-Fi waits,
// periodic resets): the monotonic millisecond clock, the wall clock and a sleep
// that a stop ends at once. Tests install their own clock to run hours of unit
// time in a moment. The Merid editions reach it as merid_clock()
// (merid/merid_clock.h); modules that the board core also uses (the Wi-Fi
// manager) include this header and need no Merid code.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>

// A stop point for sleeping threads: sleep() returns early once stop() ran.
class UnitWaker {
 public:
  // Sleeps up to ms milliseconds of real time; false once stopped.
  bool sleep_real(int ms);
  void stop();
  void reset();
  bool stopped();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

struct unit_clock_t {
  uint32_t (*mono_ms)();                // monotonic milliseconds (OS_GetKHClock)
  time_t (*wall)();                     // seconds since the epoch
  bool (*sleep)(UnitWaker& w, int ms);  // false when the waker stopped
  // Real milliseconds that a timed wait of ms clock milliseconds lasts (a
  // condition wait with a deadline); null: ms.
  int (*real_wait_ms)(int ms);
};

// The real duration of a timed wait of ms on the clock in use.
int unit_real_wait_ms(int ms);

// The clock in use (the system's unless a test installed another).
const unit_clock_t& unit_clock();
// Installs a clock (null restores the system's).
void unit_set_clock(const unit_clock_t* clock);
