// The machine's load average, printed beside a benchmark's figures so that a
// reader can judge how busy the machine was while they were taken, and the
// summary of alternating rounds (median, min, max) every bench prints its
// ratios with.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <vector>

// Rounds of ours against the peer alternate; at least this many are run.
constexpr int kBenchMinRounds = 5;

inline void bench_print_load(const char* when) {
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) == 3) std::printf("load average %s: %.2f %.2f %.2f\n", when, load[0], load[1], load[2]);
}

// Median, smallest and largest of the per-round figures.
struct bench_spread {
  double median = 0, min = 0, max = 0;
  size_t n = 0;
};

inline bench_spread bench_summarize(std::vector<double> v) {
  bench_spread s;
  s.n = v.size();
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  s.median = v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
  s.min = v.front();
  s.max = v.back();
  return s;
}

inline double bench_median(const std::vector<double>& v) { return bench_summarize(v).median; }

// One line: "<label>: <median> (min <min> - max <max>, N rounds; load average a b c)".
inline void bench_print_ratio(const char* label, const std::vector<double>& rounds) {
  const bench_spread s = bench_summarize(rounds);
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) != 3) load[0] = load[1] = load[2] = -1;
  if (s.n == 0) {
    std::printf("%s: no valid round (load average %.2f %.2f %.2f)\n", label, load[0], load[1], load[2]);
    return;
  }
  std::printf("%s: %.3f (min %.3f - max %.3f, median of %zu alternating rounds; load average %.2f %.2f %.2f)\n", label,
              s.median, s.min, s.max, s.n, load[0], load[1], load[2]);
}

// CPU seconds used so far by the calling thread / the whole process.
inline double bench_thread_cpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

inline double bench_process_cpu() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
