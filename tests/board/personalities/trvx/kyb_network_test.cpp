// The network check of the TRVX personality: a bridge in place is kept; one
// missing is written to the configuration file and the unit reboots (the
// command runner in dry mode records "sync" and "reboot"). Also the status
// flag for a hot board, from the board core's temperature reading.
#include <gtest/gtest.h>

#include <signal.h>
#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

#include <libconfig.h++>

#include "cfg_records.h"
#include "kyb_control.h"
#include "qbrx_imp.h"
#include "qbxr_cfg.h"
#include "unit_test_support.h"
#include "unit_wait.h"

namespace {

class Network : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("UNIT_CMD_LOG", root_.at("/cmd.log").c_str(), 1);
    ::setenv("UNIT_CMD_DRY", "1", 1);
    root_.write("/management/qbrx_1.cfg", "");
    cfg_ = std::make_unique<qbxr_cfg>();
    cfg_->read_cfg();
    ex_qbrx_cfg = cfg_.get();
  }
  void TearDown() override {
    ex_qbrx_cfg = nullptr;
    cfg_.reset();
    ::unsetenv("UNIT_CMD_LOG");
    ::unsetenv("UNIT_CMD_DRY");
  }
  networking_interface* net(int i) { return cfg_->at<networking_interface>(SLOT_networking_interface + i); }
  std::string log() { return root_.exists("/cmd.log") ? root_.read("/cmd.log") : ""; }
  unit_test::TempRoot root_;
  std::unique_ptr<qbxr_cfg> cfg_;
};

TEST_F(Network, BridgeInPlaceIsKept) {
  // Interface 0 itself disabled: a rewrite would enable it.
  net(0)->mode = 129;
  net(0)->is_enabled = 0;
  net(3)->is_enabled = 1;
  ASSERT_EQ(net(0)->Write(), 0);
  ASSERT_EQ(net(3)->Write(), 0);
  const std::string before = root_.read("/management/qbrx_1.cfg");
  KYBControl k(nullptr);
  k.setNetwork();  // returns: nothing to change
  EXPECT_EQ(root_.read("/management/qbrx_1.cfg"), before) << "the configuration file was rewritten";
  EXPECT_EQ(net(0)->is_enabled, 0);
  EXPECT_EQ(net(0)->mode, 129);
  EXPECT_EQ(net(3)->is_enabled, 1);
  EXPECT_EQ(log(), "") << "no command (no sync, no reboot)";
}

TEST_F(Network, MissingBridgeIsWrittenAndTheUnitReboots) {
  net(0)->mode = 0;
  net(0)->is_enabled = 0;
  net(3)->is_enabled = 0;
  ASSERT_EQ(net(0)->Write(), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    KYBControl k(nullptr);
    k.setNetwork();  // never returns: the reboot waits for the end
    ::_exit(3);
  }
  const bool rebooted = unit_test::wait_until([this] { return log().find("reboot") != std::string::npos; }, 20000);
  ::kill(pid, SIGKILL);
  int st = 0;
  ::waitpid(pid, &st, 0);
  ASSERT_TRUE(rebooted) << log();
  EXPECT_NE(log().find("sync"), std::string::npos);
  EXPECT_LT(log().find("sync"), log().find("reboot"));
  // The main configuration file, read back with libconfig.
  std::string main = "/management/qbrx_1.cfg";
  libconfig::Config c;
  ASSERT_NO_THROW(c.readFile(root_.at(main).c_str()));
  int e0 = 0, m0 = 0, e1 = 0;
  ASSERT_TRUE(c.lookupValue("qbrx.net_interface.net_0.is_enabled", e0));
  ASSERT_TRUE(c.lookupValue("qbrx.net_interface.net_0.mode", m0));
  ASSERT_TRUE(c.lookupValue("qbrx.net_interface.net_3.is_enabled", e1));
  EXPECT_EQ(e0, 1);
  EXPECT_EQ(m0, 129);
  EXPECT_EQ(e1, 1);
}

// Status flag bit 0 from 80 degrees on (whole degrees from the thermal
// zone's millidegrees), cleared again below it and when nothing can be read.
TEST(KybTemperature, HotFlagFromEightyDegrees) {
  unit_test::TempRoot root;
  qbrx_imp core;
  KYBControl k(&core);
  const struct {
    const char* millidegrees;  // null: no thermal zone file
    bool hot;
  } cases[] = {
      {"79999\n", false}, {"80000\n", true}, {"79000\n", false}, {"80999\n", true},
      {"125000\n", true}, {"-5000\n", false}, {nullptr, false},
  };
  const std::string zone = "/sys/class/thermal/thermal_zone0/temp";
  for (const auto& c : cases) {
    if (c.millidegrees)
      root.write(zone, c.millidegrees);
    else
      std::remove(root.at(zone).c_str());
    k.updateTemperature();
    EXPECT_EQ((k.status_flags() & KYB_ST_HOT) != 0, c.hot) << (c.millidegrees ? c.millidegrees : "no file");
  }
}

}  // namespace
