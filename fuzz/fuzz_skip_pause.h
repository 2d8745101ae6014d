// For harnesses whose code under test pauses on purpose (a fixed wait for an
// interface to settle, for example): while the fuzzing thread runs an input
// (a `fuzz_skip_pause::in_input` guard is alive), a relative sleep on the
// monotonic clock returns at once. Every other sleep, and every sleep of
// another thread, goes to the C library. Include it in one file per target.
#pragma once

#include <dlfcn.h>
#include <time.h>

#include <cstdlib>

namespace fuzz_skip_pause {

inline thread_local bool t_in_input = false;

struct in_input {
  in_input() { t_in_input = true; }
  ~in_input() { t_in_input = false; }
  in_input(const in_input&) = delete;
  in_input& operator=(const in_input&) = delete;
};

}  // namespace fuzz_skip_pause

extern "C" int clock_nanosleep(clockid_t clock, int flags, const struct timespec* req, struct timespec* rem) {
  if (fuzz_skip_pause::t_in_input && clock == CLOCK_MONOTONIC && flags == 0) return 0;
  using fn_t = int (*)(clockid_t, int, const struct timespec*, struct timespec*);
  static const fn_t real = reinterpret_cast<fn_t>(::dlsym(RTLD_NEXT, "clock_nanosleep"));
  if (real == nullptr) std::abort();
  return real(clock, flags, req, rem);
}
