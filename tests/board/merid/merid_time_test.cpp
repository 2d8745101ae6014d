// Date, time and size functions: the calendar round trip on a UTC system, the
// interval and duration unit tables, and the wait for a file's size.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "merid_files/merid_time.h"
#include "unit_test_support.h"

namespace {

class MeridTime : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};

TEST_F(MeridTime, CalendarRoundTripAsUtc) {
  struct Row {
    int h, mi, s, d, mo, y;
    long expect;
  } rows[] = {
      {12, 30, 0, 15, 6, 24, 1718454600},  // 2024-06-15 12:30:00
      {0, 0, 0, 1, 1, 0, 946684800},       // 2000-01-01
      {23, 59, 59, 31, 12, 37, 2145916799},
      {0, 0, 0, 30, 11, 99, 4099680000},   // 2099-11-30: beyond 32 bits stays right in time_t
  };
  for (const Row& r : rows) {
    const time_t t = convertTimeToSeconds(r.h, r.mi, r.s, r.d, r.mo, r.y);
    EXPECT_EQ(static_cast<long>(t), r.expect) << r.y << "-" << r.mo << "-" << r.d;
    if (r.expect > 0x7fffffff) continue;
    uint8_t h, mi, s, d, mo, y;
    convertSecondsToTime(static_cast<int>(t), h, mi, s, d, mo, y);
    EXPECT_EQ((std::vector<int>{h, mi, s, d, mo, y}), (std::vector<int>{r.h, r.mi, r.s, r.d, r.mo, r.y}));
  }
  // Out-of-range fields are normalised; all zeros is 30 November 1999.
  EXPECT_EQ(convertTimeToSeconds(10, 60, 0, 15, 6, 24), convertTimeToSeconds(11, 0, 0, 15, 6, 24));
  EXPECT_EQ(static_cast<long>(convertTimeToSeconds(0, 0, 0, 0, 0, 0)), 943920000L);
  const long now = get_current_time_sec();
  EXPECT_LE(std::labs(now - static_cast<long>(::time(nullptr))), 1);
  // The fields are read as local time: two hours east of UTC is two hours earlier.
  ::setenv("TZ", "XST-2", 1);
  ::tzset();
  EXPECT_EQ(static_cast<long>(convertTimeToSeconds(12, 30, 0, 15, 6, 24)), 1718454600L - 7200);
  ::setenv("TZ", "UTC", 1);
  ::tzset();
}

TEST_F(MeridTime, IntervalAndDurationUnits) {
  struct Row {
    uint8_t units, count;
    uint32_t interval_s;
    uint64_t duration_ms;
  } rows[] = {
      {0, 30, 1800, 30000},
      {1, 2, 7200, 120000},
      {2, 1, 86400, 3600000},
      {3, 1, 604800, 86400000},
      {4, 1, 1, 604800000},
      {9, 45, 45, 45},
      {7, 250, 250, 250},
      {0, 0, 0, 0},
      {4, 8, 8, 4838400000ull},     // 8 weeks: beyond 32 bits, no wrap
      {4, 255, 255, 154224000000ull},
      {static_cast<uint8_t>(300), static_cast<uint8_t>(300), 44, 44},  // low 8 bits: 300 acts as 44
  };
  for (const Row& r : rows) {
    EXPECT_EQ(calculate_interval_in_sec(r.units, r.count), r.interval_s) << int(r.units) << "," << int(r.count);
    EXPECT_EQ(calculate_duration_ms(r.units, r.count), r.duration_ms) << int(r.units) << "," << int(r.count);
  }
}

TEST_F(MeridTime, FileSizeWaitsForTheFile) {
  unit_test::TempRoot root;
  const std::string path = root.at("/late.ts");
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Written whole under another name first: the wait must not catch it empty.
    std::ofstream(path + ".part") << std::string(1234, 'x');
    std::filesystem::rename(path + ".part", path);
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(calcFileBytesSize(path), 1234);
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  writer.join();
  EXPECT_GE(waited.count(), 250);
  const auto t1 = std::chrono::steady_clock::now();
  EXPECT_EQ(calcFileBytesSize(root.at("/never.ts")), 0);
  const auto gave_up = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t1);
  EXPECT_GE(gave_up.count(), 4900);
}

}  // namespace
