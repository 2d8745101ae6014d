// Board operations of the board core that the commands reach: build-date
// version, personality switch, factory reset, date, temperature, the storage
// requests that wait for the storage code, and the status thread's stop.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "control_test_util.h"
#include "qbrx_imp.h"

using namespace ctl_test;

namespace {

TEST(BoardOps, DateVersion) {
  struct row {
    const char* date;
    int version;
  } rows[] = {{"Jun 25 2026", 250626}, {"Mar  1 2026", 10326}, {"Dec 31 1999", 311299},
              {"Xyz 5 2026", 50026},   {"Jun 25", 0},          {"", 0}};
  for (const row& r : rows) EXPECT_EQ(qbrx_date_version(r.date), r.version) << r.date;
}

TEST(BoardOps, SizeUnits) {
  struct row {
    double kb;
    double value;
    const char* unit;
  } rows[] = {{100, 100, "KB"}, {1536, 1.5, "MB"}, {3145728, 3.0, "GB"}, {1048575, 1048575.0 / 1024, "MB"}};
  for (const row& r : rows) {
    double v = r.kb;
    std::string u;
    getSizeValue(v, u);
    EXPECT_DOUBLE_EQ(v, r.value);
    EXPECT_EQ(u, r.unit);
  }
}

class Ops : public ::testing::Test {
 protected:
  Unit unit;
  qbrx_imp imp;
};

TEST_F(Ops, SetApplicationWritesTheRunFile) {
  EXPECT_EQ(imp.set_application(9), 0);
  EXPECT_EQ(unit.root.read("/management/APP_RUN"), "PANORAMA");
  EXPECT_EQ(imp.set_application(12), -1);
  EXPECT_EQ(unit.root.read("/management/APP_RUN"), "PANORAMA");
  EXPECT_EQ(imp.set_application(0), 0);
  EXPECT_FALSE(unit.root.exists("/management/APP_RUN"));
  unit.root.write("/management/APP_RUN/stale", "x");  // a directory of that name goes too
  EXPECT_EQ(imp.set_application(1), 0);
  EXPECT_EQ(unit.root.read("/management/APP_RUN"), "QUAD_DVR");
}

TEST_F(Ops, FactoryDefaultRemovesOnlyTheActiveMainFile) {
  unit.cfg->file_index = 1;
  testing::internal::CaptureStderr();
  unit.cfg->setup_cfg();
  testing::internal::GetCapturedStderr();
  for (int i = 0; i < 4; ++i) unit.root.write(qbxr_main_files[i], "qbrx = {};\n");
  unit.root.write("/uart.cfg", "side");
  EXPECT_EQ(imp.set_factory_default(), 0);
  EXPECT_TRUE(unit.root.exists("/management/qbrx_1.cfg"));
  EXPECT_FALSE(unit.root.exists("/management/qbrx_2.cfg"));
  EXPECT_TRUE(unit.root.exists("/management/qbrx_3.cfg"));
  EXPECT_TRUE(unit.root.exists("/uart.cfg"));
  EXPECT_NE(unit.cmd_log().find("sync"), std::string::npos);
  EXPECT_EQ(imp.set_factory_default(), 0);  // already gone
}

TEST_F(Ops, TimeRecordInThePinnedZone) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  setenv("TZ", "<+03>-3", 1);
  tzset();
  unsigned char rec[6] = {};
  time_t before, after;
  do {
    before = time(nullptr);
    imp.get_time_and_date(rec);
    after = time(nullptr);
  } while (before != after);
  struct tm g {};
  const time_t shifted = before + 3 * 3600;
  gmtime_r(&shifted, &g);
  EXPECT_EQ(rec[0], g.tm_hour);
  EXPECT_EQ(rec[1], g.tm_min);
  EXPECT_EQ(rec[2], g.tm_sec);
  EXPECT_EQ(rec[3], g.tm_mday);
  EXPECT_EQ(rec[4], g.tm_mon + 1);
  EXPECT_EQ(rec[5], g.tm_year);
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST_F(Ops, TemperatureFromTheThermalFile) {
  struct row {
    const char* text;
    int rc;
    int degrees;
  } rows[] = {{"41234\n", 0, 41}, {"-5500\n", 0, -5}, {"999", 0, 0}, {"", -1, 0}};
  for (const row& r : rows) {
    unit.root.write("/sys/class/thermal/thermal_zone0/temp", r.text);
    int d = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(imp.get_temperture(d), r.rc) << r.text;
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(d, r.degrees) << r.text;
  }
  std::remove(unit.root.at("/sys/class/thermal/thermal_zone0/temp").c_str());
  int d = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(imp.get_temperture(d), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to get temperature"), std::string::npos);
}

TEST_F(Ops, StorageRequestsFailUntilStorageExists) {
  int code = 7, active = 1;
  EXPECT_EQ(imp.get_current_device(&code), -1);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(imp.usb_to_disk(1), -1);
  EXPECT_EQ(unit.cmd_log().find("modprobe"), std::string::npos);  // nothing exported
  EXPECT_EQ(imp.format_device(0, 0, 0, 0), -1);
  EXPECT_EQ(imp.get_format_device_status(&active), 0);
  EXPECT_EQ(active, 0);
  info_of_disk_t disk;
  alignas(16) unsigned char part_room[512] = {};  // the partition record is the storage code's
  info_part_t& part = *reinterpret_cast<info_part_t*>(part_room);
  action_on_part_t req;
  req.action = 5;
  req.part_number = 7;
  EXPECT_EQ(imp.action_on_partition(req, disk, part), 2);  // no disk
  unit.root.write("/dev/sda", "");
  EXPECT_EQ(imp.action_on_partition(req, disk, part), 0);  // number above 4
}

TEST_F(Ops, HardwareErrorsAndStatusThread) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(imp.get_hw_error_count(), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(imp.start_status_log(), 0);
  const auto t0 = std::chrono::steady_clock::now();
  imp.stop_status_log();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  imp.stop_status_log();
}

}  // namespace
