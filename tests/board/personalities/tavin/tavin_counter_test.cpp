// The operating-time counter over the tavin clock seam.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "tavin/tavin_counter.h"
#include "tavin/tavin_msg.h"
#include "unit_test_support.h"
#include "unit_wait.h"

namespace {

using namespace tavin;

std::atomic<uint32_t> g_now{1000};
uint32_t fake_clock() { return g_now.load(); }

class TavinCounter : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now = 1000;
    tavin_set_clock(fake_clock);
  }
  void TearDown() override { tavin_set_clock(nullptr); }
  unit_test::TempRoot root_;
};

TEST_F(TavinCounter, AddsOneMinutePerSeamedMinute) {
  struct row {
    std::string before, after;
  } rows[] = {
      {std::string("3600\0", 5), std::string("3660\0", 5)},
      {"", std::string("60\0", 3)},  // an empty file starts at 0
      {std::string("99\0garbage", 10), std::string("159\0arbage", 10)},  // read up to the zero byte
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.before);
    root_.write(kOperatingTimeFile, r.before);
    g_now = 1000;
    operating_counter c;
    ASSERT_TRUE(c.start());
    g_now = 1000 + kCounterPeriodMs;
    EXPECT_TRUE(unit_test::wait_until([&] { return root_.read(kOperatingTimeFile).substr(0, r.after.size()) == r.after; }, 5000));
    c.stop();
    EXPECT_EQ(root_.read(kOperatingTimeFile).substr(0, r.after.size()), r.after);
  }
}

TEST_F(TavinCounter, MissingFileIsCreatedAndStopMidSleepAddsNothing) {
  root_.write("/management/other.txt", "");  // the folder exists on the unit
  operating_counter c;
  ASSERT_TRUE(c.start());
  EXPECT_TRUE(unit_test::wait_until([&] { return root_.exists(kOperatingTimeFile); }, 5000));
  g_now = 1000 + kCounterPeriodMs - 1;  // one millisecond short of a minute
  auto t0 = std::chrono::steady_clock::now();
  c.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
  EXPECT_EQ(root_.read(kOperatingTimeFile), "");
}

}  // namespace
