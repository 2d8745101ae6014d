// The machine's load average, printed beside a benchmark's figures so that a
// reader can judge how busy the machine was while they were taken.
#pragma once

#include <stdlib.h>

#include <cstdio>

inline void bench_print_load(const char* when) {
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) == 3) std::printf("load average %s: %.2f %.2f %.2f\n", when, load[0], load[1], load[2]);
}
