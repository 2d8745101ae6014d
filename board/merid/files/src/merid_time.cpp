/*
 * Converts between calendar fields and seconds, turns unit and count settings into intervals, and
 * reads a file's size. Years pass through as two digits counted from 2000 and months as 1 to 12,
 * so get_current_time_sec() shifts the gmtime_r fields before it hands them to
 * convertTimeToSeconds().
 */
#include "merid_files/merid_time.h"

#include <sys/stat.h>

#include "merid/merid_clock.h"

time_t convertTimeToSeconds(int hour, int minute, int second, int day, int month, int year) {
  struct tm t {};
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_mday = day;
  t.tm_mon = month - 1;
  // struct tm counts years from 1900: year 24 becomes 124, which is 2024.
  t.tm_year = year + 100;
  t.tm_isdst = 0;
  return ::mktime(&t);
}

void convertSecondsToTime(int seconds, uint8_t& hour, uint8_t& minute, uint8_t& second, uint8_t& day,
                          uint8_t& month, uint8_t& year) {
  const time_t s = seconds;
  struct tm t {};
  ::gmtime_r(&s, &t);
  hour = static_cast<uint8_t>(t.tm_hour);
  minute = static_cast<uint8_t>(t.tm_min);
  second = static_cast<uint8_t>(t.tm_sec);
  day = static_cast<uint8_t>(t.tm_mday);
  month = static_cast<uint8_t>(t.tm_mon + 1);
  year = static_cast<uint8_t>(t.tm_year % 100);
}

long get_current_time_sec() {
  const time_t now = ::time(nullptr);
  struct tm t {};
  ::gmtime_r(&now, &t);
  return static_cast<long>(
      convertTimeToSeconds(t.tm_hour, t.tm_min, t.tm_sec, t.tm_mday, t.tm_mon + 1, t.tm_year - 100));
}

uint32_t calculate_interval_in_sec(uint8_t units, uint8_t count) {
  switch (units) {
    case 0: return count * 60u;
    case 1: return count * 3600u;
    case 2: return count * 86400u;
    case 3: return count * 604800u;
    default: return count;
  }
}

// The unit codes sit one step lower than in calculate_interval_in_sec(): units 1 with count 5 is 5
// minutes here (300000 ms) but 5 hours there (18000 s).
uint64_t calculate_duration_ms(uint8_t units, uint8_t count) {
  // Widened first because 8 weeks, 4838400000 ms, no longer fit in 32 bits.
  const uint64_t n = count;
  switch (units) {
    case 0: return n * 1000u;
    case 1: return n * 60000u;
    case 2: return n * 3600000u;
    case 3: return n * 86400000u;
    case 4: return n * 604800000u;
    default: return n;
  }
}

long calcFileBytesSize(const std::string& path) {
  const merid_clock_t& clock = merid_clock();
  MeridWaker waker;
  const uint32_t start = clock.mono_ms();
  for (;;) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return static_cast<long>(st.st_size);
    // A missing file is polled for about 5 s; the 0 that follows looks the same as an empty file.
    if (clock.mono_ms() - start >= 5000) return 0;
    clock.sleep(waker, 100);
  }
}
