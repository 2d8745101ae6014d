// The personality's start-up and stop in process, without a server port and
// without a medium (the stop request ends the medium wait at once).
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "cfg_records.h"
#include "qbxr_cfg.h"
#include "tavin/tavin_app.h"
#include "tavin/tavin_control.h"
#include "unit_test_support.h"

namespace {

TEST(TavinApp, FirstGenerationDefaultsInMemoryOnly) {
  unit_test::TempRoot root;
  setenv("UNIT_CMD_LOG", root.at("/cmd.log").c_str(), 1);
  setenv("UNIT_CMD_DRY", "1", 1);
  root.write("/management/qbrx_1.cfg", "");
  testing::internal::CaptureStderr();
  auto cfg = std::make_unique<qbxr_cfg>();
  cfg->read_cfg();
  ex_qbrx_cfg = cfg.get();
  auto* qs = cfg->at<quad_setup>(SLOT_quad_setup);
  qs->new_tavin = 0;
  qs->TCP_server_port = 0;  // no server, no bridge
  qs->UDP_server_port = 0;
  ASSERT_EQ(qs->Write(), 0);
  auto* cam = cfg->at<camera_setup>(SLOT_camera_setup);
  cam->csi1 = 0;
  cam->csi2 = 0;
  ASSERT_EQ(cam->Write(), 0);
  const std::string main_file = root.read("/management/qbrx_1.cfg");
  ASSERT_NE(main_file.find("new_tavin"), std::string::npos);

  quad_dvr_app_stop_requested();
  start_quad_dvr_app();
  for (int m = 0; m < 8; ++m) {
    SCOPED_TRACE(m);
    auto* sc = cfg->at<streaming_channel>(SLOT_streaming_channel + m);
    if (m <= 4) {
      EXPECT_EQ(sc->video_uuid, m);
    }
    EXPECT_EQ(sc->audio_src, -1);
    EXPECT_EQ(sc->data_src, -1);
    EXPECT_EQ(cfg->at<record_mode>(SLOT_record_mode + m)->index_mode, 1);
    auto* q = cfg->at<video_encoding_quality>(SLOT_video_encoding_quality + m);
    EXPECT_EQ(q->qFrame, 26);
    EXPECT_EQ(q->PBQpMax, 50);
    EXPECT_EQ(q->IfreshCyclic, 30);
    EXPECT_EQ(cfg->at<camera_lose>(SLOT_camera_lose + m)->action, 2);
  }
  EXPECT_EQ(cfg->at<audio_source>(SLOT_audio_source + 1)->sample_rate, 44100);
  // Nothing of it was written, and the cameras were not touched (both ports 0).
  EXPECT_EQ(root.read("/management/qbrx_1.cfg"), main_file);
  stop_quad_dvr_app();
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(root.exists("/management/tavin_mtbs_sec.txt"));
  const std::string log = root.exists("/cmd.log") ? root.read("/cmd.log") : "";
  EXPECT_EQ(log.find("socat UDP4-LISTEN"), std::string::npos);  // no bridge without ports
  EXPECT_EQ(tavin::control_task_count(), 0);
  ex_qbrx_cfg = nullptr;
  unsetenv("UNIT_CMD_LOG");
  unsetenv("UNIT_CMD_DRY");
}

}  // namespace
