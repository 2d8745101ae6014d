// Factory default of the board configuration through the facade: after the
// configuration reset the main file, read back by libconfig, holds nothing
// but the application id, and the holder's records are back at their
// defaults, so a later store does not bring the old settings back.
#include <gtest/gtest.h>

#include <libconfig.h++>

#include <memory>
#include <string>

#include "cfg_records.h"
#include "merid/merid_imp.h"
#include "merid/merid_manager.h"
#include "qbrx_imp.h"
#include "qbxr_cfg.h"
#include "unit_test_support.h"

namespace {

class MeridFactory : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("UNIT_CMD_LOG", root.at("/cmd.log").c_str(), 1);
    setenv("UNIT_CMD_DRY", "1", 1);
    root.write("/management/.keep", "");
    root.write("/management/APP_RUN", "KOLVET");
    testing::internal::CaptureStderr();
    cfg = std::make_unique<qbxr_cfg>();
    cfg->read_cfg();
    testing::internal::GetCapturedStderr();
    ex_qbrx_cfg = cfg.get();
    merid_bind_board(&board);
  }
  void TearDown() override {
    delete mgr.m_imp;
    mgr.m_imp = nullptr;
    merid_bind_board(nullptr);
    ex_qbrx_cfg = nullptr;
    unsetenv("UNIT_CMD_LOG");
    unsetenv("UNIT_CMD_DRY");
  }
  void read_main(libconfig::Config& doc) { doc.readFile(root.at(cfg->file_path).c_str()); }

  unit_test::TempRoot root;
  std::unique_ptr<qbxr_cfg> cfg;
  qbrx_imp board;
  MeridManager mgr;
};

TEST_F(MeridFactory, ConfigurationResetLeavesDefaultsAndTheApplicationId) {
  auto* logp = cfg->at<log_params>(SLOT_log_params);
  auto* mux3 = cfg->at<streaming_channel>(SLOT_streaming_channel + 3);
  auto* app = cfg->at<app_in_board>(SLOT_app_in_board);
  ASSERT_TRUE(logp && mux3 && app);
  logp->send_log_flag = 1;
  logp->dest_ip = "192.0.2.7";
  logp->log_bits = 0x30;
  ASSERT_EQ(logp->Write(), 0);
  mux3->port = 9999;
  ASSERT_EQ(mux3->Write(), 0);
  app->app = 1;
  ASSERT_EQ(app->Write(), 0);
  {
    libconfig::Config before;
    ASSERT_NO_THROW(read_main(before));
    int port = 0;
    ASSERT_TRUE(before.lookupValue("qbrx.mux_3.mux_setup.port", port));
    EXPECT_EQ(port, 9999);
  }

  mgr.m_imp = new MeridImp(&mgr);
  EXPECT_EQ(mgr.m_imp->factoryDefault(1), 0);

  // The file: only the application id of the running edition.
  libconfig::Config after;
  ASSERT_NO_THROW(read_main(after));
  int id = -1;
  EXPECT_TRUE(after.lookupValue("qbrx.application.app", id));
  EXPECT_EQ(id, 8);
  EXPECT_FALSE(after.exists("qbrx.log_params"));
  EXPECT_FALSE(after.exists("qbrx.mux_3"));

  // The holder: defaults (per-channel ones too), the id read back.
  EXPECT_EQ(logp->send_log_flag, 0);
  EXPECT_EQ(logp->dest_ip, "192.168.0.30");
  EXPECT_EQ(logp->log_bits, 1u);
  EXPECT_EQ(mux3->port, 1235 + 3);
  EXPECT_EQ(app->app, 8);

  // A later store adds its own group and nothing of the old settings.
  logp->send_log_flag = 1;
  ASSERT_EQ(logp->Write(), 0);
  libconfig::Config later;
  ASSERT_NO_THROW(read_main(later));
  EXPECT_FALSE(later.exists("qbrx.mux_3"));
  std::string ip;
  EXPECT_TRUE(later.lookupValue("qbrx.log_params.dest_ip", ip));
  EXPECT_EQ(ip, "192.168.0.30");
}

}  // namespace
