// Camera records: the two CSI ports' selection, the generic camera whose
// "csi" key names its group, and the remembered capture modes whose Read()
// adds a missing entry group.
#include "records_fixture.h"

namespace {
using rec_test::stderr_of;
using rec_test::Unit;
}  // namespace

TEST(cfg_records_camera, NoCameraSetupGroupMeansNoCameraOnEitherPort) {
  Unit u("qbrx = { fpga_setup = { mode = 2; }; };");
  EXPECT_EQ(u.at<camera_setup>(SLOT_camera_setup)->csi1, -1);
  EXPECT_EQ(u.at<camera_setup>(SLOT_camera_setup)->csi2, -1);
  EXPECT_EQ(u.at<fpga_setup>(SLOT_fpga_setup)->mode, 2);
}

TEST(cfg_records_camera, GenericCameraPortFollowsTheStoredCsiKey) {
  struct Case {
    const char* file;
    int slot;       // record read
    int want_csi;   // its port afterwards
    int want_width; // from the group it read
    const char* write_group;  // where its next Write() stores
  };
  const Case cases[] = {
      // Each record reads its own group.
      {"qbrx = { generic_camera = { csi1 = { csi = 1; width = 800; }; }; };", SLOT_generic_camera + 1, 1, 800,
       "qbrx.generic_camera.csi1"},
      // A stored port of 1 in "csi0" moves record 0 to the group of port 1.
      {"qbrx = { generic_camera = { csi0 = { csi = 1; width = 640; }; }; };", SLOT_generic_camera, 1, 640,
       "qbrx.generic_camera.csi1"},
      // A port outside the two names is not taken: the record keeps its port.
      {"qbrx = { generic_camera = { csi0 = { csi = 7; width = 320; }; }; };", SLOT_generic_camera, 0, 320,
       "qbrx.generic_camera.csi0"},
      {"qbrx = { generic_camera = { csi1 = { csi = -1; width = 330; }; }; };", SLOT_generic_camera + 1, 1, 330,
       "qbrx.generic_camera.csi1"},
  };
  for (const Case& k : cases) {
    Unit u(k.file);
    generic_camera* g = u.at<generic_camera>(k.slot);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->csi, k.want_csi) << k.file;
    EXPECT_EQ(g->width, k.want_width) << k.file;
    EXPECT_EQ(g->cap_width, 1920) << k.file;  // capture size is its own key
    g->fps = 15;
    ASSERT_EQ(g->Write(), 0) << k.file;
    auto doc = u.read_back();
    ASSERT_TRUE(doc->exists(std::string(k.write_group) + ".fps")) << k.file;
    EXPECT_EQ(static_cast<int>(doc->lookup(std::string(k.write_group) + ".fps")), 15);
    EXPECT_EQ(static_cast<int>(doc->lookup(std::string(k.write_group) + ".csi")), k.want_csi);
  }
}

TEST(cfg_records_camera, GenericCameraDefaultsPerPort) {
  Unit u;
  for (int p = 0; p < 2; ++p) {
    const generic_camera* g = u.at<generic_camera>(SLOT_generic_camera + p);
    EXPECT_EQ(g->csi, p);
    EXPECT_EQ(g->width, 1920);
    EXPECT_EQ(g->height, 1080);
    EXPECT_EQ(g->fps, 60);
    EXPECT_EQ(g->lanes, 4);
    EXPECT_EQ(g->interface, 1);
    EXPECT_EQ(g->toshiba_reg4, 0x143);
  }
}

TEST(cfg_records_camera, ReadAddsTheMissingEntryGroupThatTheNextWriteStores) {
  Unit u(R"(qbrx = { cam_mode = { camdev0 = { video_uuid = 77; mode_no = 2; }; camdev5 = { camera_no = 8; fps = 24; }; };
                     sony_params = { external_control = 1; }; };)");
  sensor_mode_setup* e0 = u.at<sensor_mode_setup>(SLOT_sensor_mode_setup);
  EXPECT_EQ(e0->video_uuid, 77);
  EXPECT_EQ(e0->mode_no, 2);
  EXPECT_EQ(e0->touched, 1);
  // Entry 5's stored number moves it to "camdev8".
  sensor_mode_setup* e5 = u.at<sensor_mode_setup>(SLOT_sensor_mode_setup + 5);
  EXPECT_EQ(e5->camera_no, 8);
  EXPECT_EQ(e5->fps, 24);

  // Every other entry's group now exists, empty, in the document ...
  const libconfig::Setting& modes = u.cfg->doc(DOC_MAIN).lookup("qbrx.cam_mode");
  for (int i : {1, 2, 3, 4, 6, 7, 9}) {
    const std::string name = "camdev" + std::to_string(i);
    ASSERT_TRUE(modes.exists(name)) << name;
    EXPECT_EQ(modes[name.c_str()].getLength(), 0) << name;
  }
  EXPECT_EQ(u.main_text().find("camdev3"), std::string::npos);  // ... but not yet in the file
  // ... and reaches it with the next Write() of any record.
  ASSERT_EQ(u.at<sony_params>(SLOT_sony_params)->Write(), 0);
  auto doc = u.read_back();
  EXPECT_TRUE(doc->exists("qbrx.cam_mode.camdev3"));
  EXPECT_EQ(static_cast<int>(doc->lookup("qbrx.cam_mode.camdev0.video_uuid")), 77);

  e5->video_uuid = 5;
  ASSERT_EQ(e5->Write(), 0);
  doc = u.read_back();
  EXPECT_EQ(static_cast<int>(doc->lookup("qbrx.cam_mode.camdev8.video_uuid")), 5);
  EXPECT_EQ(static_cast<int>(doc->lookup("qbrx.cam_mode.camdev8.camera_no")), 8);
}

TEST(cfg_records_camera, WithoutCamModeOrRootNothingIsRead) {
  struct Case {
    const char* file;
    bool has_cam_mode_after;
  };
  const Case cases[] = {
      {"", false},                                     // empty main file: no "qbrx" root
      {"qbrx = { gige_capture = { mode = 1; }; };", true},  // "qbrx" without "cam_mode"
  };
  for (const Case& k : cases) {
    Unit u(k.file);
    const sensor_mode_setup* e = u.at<sensor_mode_setup>(SLOT_sensor_mode_setup + 4);
    EXPECT_EQ(e->camera_no, 4);
    EXPECT_EQ(e->video_uuid, 0);
    EXPECT_EQ(u.cfg->doc(DOC_MAIN).exists("qbrx.cam_mode.camdev4"), k.has_cam_mode_after) << k.file;
  }
}
