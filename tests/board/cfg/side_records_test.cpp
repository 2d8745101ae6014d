// Side-file records through a real holder: camera catalogue chosen by the
// board id, model catalogue, name tables, dynamic encoding tables.
#include "board_id.h"
#include "cfg_side_records.h"
#include "qbxr_cfg.h"
#include "unit_test_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

std::string be32(uint32_t v) {
  std::string s(4, '\0');
  s[0] = static_cast<char>(v >> 24);
  s[1] = static_cast<char>(v >> 16);
  s[2] = static_cast<char>(v >> 8);
  s[3] = static_cast<char>(v);
  return s;
}

const char* k_board_id = "/proc/device-tree/drova_board_info/board-id";

struct Unit {
  unit_test::TempRoot root;
  std::unique_ptr<qbxr_cfg> cfg;
  Unit() { root.write("/management/.keep", ""); }
  void start() {
    cfg = std::make_unique<qbxr_cfg>();
    cfg->read_cfg();
  }
  camera_config* cam() const { return cfg->at<camera_config>(SLOT_camera_config); }
  model_ai_config* models() const { return cfg->at<model_ai_config>(SLOT_model_ai_config); }
};

const char* k_catalogue = R"(
camera = {
  board1 = { board_name = "one"; board_id = 1;
    csi0 = { count = 1; cam1 = "imx"; };
    csi1 = { count = 0; }; };
  board12 = { board_name = "twelve"; board_id = 12;
    csi0 = { count = 2; cam1 = "imx"; cam2 = "ov"; };
    csi1 = { count = 1; cam1 = "imx"; }; };
  board13 = { csi0 = { count = 0; }; csi1 = { count = 1; cam1 = "ov"; }; };
  board14 = { csi0 = { count = 1; cam1 = "ov"; }; };
  board15 = { csi0 = { count = 3; cam1 = "ov"; cam3 = "imx"; }; csi1 = { count = 0; }; };
  board16 = { csi0 = { count = 2000000000; cam1 = "ov"; }; csi1 = { count = 0; }; };
  board17 = { csi0 = { count = 1; cam1 = "nosuch"; }; csi1 = { count = 0; }; };
  imx = { driver_name = "imx.ko"; type = 3; };
  ov = { driver_name = "ov.ko"; };
};
)";

}  // namespace

TEST(cfg_board_id, ReadsBigEndianFromTheDeviceTree) {
  unit_test::TempRoot root;
  int id = 77;
  testing::internal::CaptureStdout();
  EXPECT_EQ(get_board_id(id), -1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("not exit"), std::string::npos);
  EXPECT_EQ(id, 77);
  root.write(k_board_id, be32(0x0102030A));
  EXPECT_EQ(get_board_id(id), 0);
  EXPECT_EQ(id, 0x0102030A);
  root.write(k_board_id, std::string("\0\0", 2));  // short: opened, id unchanged
  EXPECT_EQ(get_board_id(id), 0);
  EXPECT_EQ(id, 0x0102030A);
}

TEST(cfg_camera_catalogue, BoardIdChoosesTheCameraLists) {
  struct Cam {
    const char* name;
    const char* driver;
    int type;
  };
  const struct {
    int board;  // -1: no device-tree entry
    int valid;
    std::vector<Cam> csi0, csi1;
  } cases[] = {
      {12, 1, {{"imx", "imx.ko", 3}, {"ov", "ov.ko", 0}}, {{"imx", "imx.ko", 3}}},
      {1, 1, {{"imx", "imx.ko", 3}}, {}},
      {13, 1, {}, {{"ov", "ov.ko", 0}}},
      {14, 0, {{"ov", "ov.ko", 0}}, {}},  // no csi1: port 0 read, not valid
      {15, 0, {}, {}},                    // cam2 missing: read fails, lists empty
      {16, 0, {}, {}},                    // absurd count: bounded, fails like a missing name
      {17, 0, {}, {}},                    // camera group missing
      {99, 0, {}, {}},                    // board group missing
      {-1, 0, {}, {}},                    // no board id: nothing read
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.board);
    Unit u;
    u.root.write("/camera2.cfg", k_catalogue);
    if (c.board >= 0) u.root.write(k_board_id, be32(static_cast<uint32_t>(c.board)));
    testing::internal::CaptureStderr();
    u.start();
    const std::string err = testing::internal::GetCapturedStderr();
    // A catalogue that names a missing group fails its read with the
    // read-pass message; the other outcomes are silent.
    const bool fails = c.board >= 15 && c.board != -1;
    EXPECT_EQ(err.find("Error read_cfg(): SettingNotFoundException") != std::string::npos, fails) << err;
    camera_config* cam = u.cam();
    ASSERT_NE(cam, nullptr);
    EXPECT_EQ(cam->valid, c.valid);
    const std::vector<Cam>* want[2] = {&c.csi0, &c.csi1};
    for (int k = 0; k < 2; ++k) {
      ASSERT_EQ(cam->cameras[k].size(), want[k]->size()) << "port " << k;
      for (size_t i = 0; i < want[k]->size(); ++i) {
        EXPECT_EQ(cam->cameras[k][i].name, (*want[k])[i].name);
        EXPECT_EQ(cam->cameras[k][i].driver_name, (*want[k])[i].driver);
        EXPECT_EQ(cam->cameras[k][i].type, (*want[k])[i].type);
      }
    }
    // Records after the catalogue in the main list are still read.
    EXPECT_EQ(u.models()->valid, 1);
  }
}

TEST(cfg_camera_catalogue, SecondReadPassDoesNotDuplicate) {
  Unit u;
  u.root.write("/camera2.cfg", k_catalogue);
  u.root.write(k_board_id, be32(12));
  u.start();
  u.cfg->read_cfg();
  u.cfg->read_cfg();
  EXPECT_EQ(u.cam()->cameras[0].size(), 2u);
  EXPECT_EQ(u.cam()->cameras[1].size(), 1u);
  EXPECT_EQ(u.cam()->valid, 1);

  // A board group without "csi0" reads nothing: the lists stay, not valid.
  u.cfg->docs[DOC_CAMERA].readString("camera = { board12 = { csi1 = { count = 0; }; }; };");
  u.cfg->read_cfg();
  EXPECT_EQ(u.cam()->valid, 0);
  EXPECT_EQ(u.cam()->cameras[0].size(), 2u);
  EXPECT_EQ(u.cam()->cameras[1].size(), 1u);
}

TEST(cfg_model_catalogue, ListsOnlyInstalledModelsInFileOrder) {
  Unit u;
  u.root.write("/models/a.hef", "x");
  u.root.write("/models/c.hef", "x");
  u.root.write("/models/r.hef", "x");
  u.root.write("/model_ai.cfg", R"(
ai_models = {
  model_7 = { model_file_path = "/models/c.hef"; model_name = "C"; class_number = 2;
              ai_class_mask1 = -1; ai_class_mask2 = 5; };
  model_0 = { model_file_path = "/models/a.hef"; model_name = "A"; model_description = "first";
              resolution = "640x640"; class_number = 80; };
  model_3 = { model_file_path = "/models/missing.hef"; model_name = "B"; };
  model_5 = { model_name = "no path"; };
  model_10 = { model_file_path = "/models/a.hef"; model_name = "ignored"; };
  model_x = { model_file_path = "/models/a.hef"; model_name = "ignored"; };
};
reid_models = { model_1 = { model_file_path = "/models/r.hef"; model_name = "R"; }; };
)");
  u.start();
  model_ai_config* m = u.models();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->valid, 1);
  ASSERT_EQ(m->ai_models.size(), 2u);
  EXPECT_EQ(m->ai_models[0].model_name, "A");
  EXPECT_EQ(m->ai_models[0].model_description, "first");
  EXPECT_EQ(m->ai_models[0].resolution, "640x640");
  EXPECT_EQ(m->ai_models[0].class_number, 80);
  EXPECT_EQ(m->ai_models[0].model_file_path, "/models/a.hef");
  EXPECT_EQ(m->ai_models[1].model_name, "C");
  EXPECT_EQ(m->ai_models[1].ai_class_mask1, -1);  // sign-extended to 64 bits
  EXPECT_EQ(m->ai_models[1].ai_class_mask2, 5);
  ASSERT_EQ(m->reid_models.size(), 1u);
  EXPECT_EQ(m->reid_models[0].model_name, "R");

  u.cfg->read_cfg();  // a second pass does not duplicate
  EXPECT_EQ(m->ai_models.size(), 2u);
  EXPECT_EQ(m->reid_models.size(), 1u);
}

TEST(cfg_model_catalogue, EmptyCatalogueIsValidAndEmpty) {
  Unit u;
  u.start();
  EXPECT_EQ(u.models()->valid, 1);
  EXPECT_TRUE(u.models()->ai_models.empty());
  EXPECT_TRUE(u.models()->reid_models.empty());
}

TEST(cfg_name_tables, EntriesPresentAreValidOthersKeepDefaults) {
  Unit u;
  u.root.write("/uart.cfg",
               "uart = { uart_0 = { uart_name = \"COM1\"; device_name = \"/dev/ttymxc0\"; };"
               " uart_3 = { uart_name = \"COM4\"; }; uart_10 = { uart_name = \"no\"; }; };");
  u.root.write("/codec.cfg", "audio_codec = { codec_1 = { codec_name = \"AAC\"; }; };");
  u.root.write("/vcodec.cfg", "video_codec = { codec_0 = { codec_name = \"H264\"; }; codec_9 = { codec_name = 5; }; };");
  u.root.write("/storage.cfg", "storage = { storage_2 = { storage_name = \"sda1\"; }; };");
  u.root.write("/wifi.cfg", "wifi = { wifi_0 = { driver_name = \"d\"; wifi_name = \"w\"; }; };");
  u.start();

  struct Row {
    int slot;
    int valid;
    std::string name;
  };
  const Row uart[] = {{SLOT_uart_config + 0, 1, "COM1"}, {SLOT_uart_config + 3, 1, "COM4"},
                      {SLOT_uart_config + 1, 0, ""}, {SLOT_uart_config + 9, 0, ""}};
  for (const Row& r : uart) {
    auto* rec = u.cfg->at<uart_config>(r.slot);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->valid, r.valid) << r.slot;
    EXPECT_EQ(rec->uart_name, r.name) << r.slot;
  }
  EXPECT_EQ(u.cfg->at<uart_config>(SLOT_uart_config)->device_name, "/dev/ttymxc0");
  EXPECT_EQ(u.cfg->at<uart_config>(SLOT_uart_config + 3)->device_name, "");  // key missing

  EXPECT_EQ(u.cfg->at<audio_codec_config>(SLOT_audio_codec_config + 1)->codec_name, "AAC");
  EXPECT_EQ(u.cfg->at<audio_codec_config>(SLOT_audio_codec_config + 1)->valid, 1);
  EXPECT_EQ(u.cfg->at<audio_codec_config>(SLOT_audio_codec_config + 0)->valid, 0);
  EXPECT_EQ(u.cfg->at<video_codec_config>(SLOT_video_codec_config + 0)->codec_name, "H264");
  EXPECT_EQ(u.cfg->at<video_codec_config>(SLOT_video_codec_config + 9)->valid, 1);  // group found, name of wrong type
  EXPECT_EQ(u.cfg->at<video_codec_config>(SLOT_video_codec_config + 9)->codec_name, "");
  EXPECT_EQ(u.cfg->at<storage_config>(SLOT_storage_config + 2)->storage_name, "sda1");

  // The wifi list is never read.
  for (int i = 0; i < 2; ++i) {
    auto* w = u.cfg->at<wifi_config>(SLOT_wifi_config + i);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->valid, 0);
    EXPECT_EQ(w->driver_name, "");
  }
  // Read-only: Write() refuses and the side file is untouched.
  EXPECT_EQ(u.cfg->at<uart_config>(SLOT_uart_config)->Write(), -1);
}

TEST(cfg_name_tables, EntryThatDisappearsKeepsItsValues) {
  Unit u;
  u.root.write("/uart.cfg", "uart = { uart_2 = { uart_name = \"COM3\"; }; };");
  u.start();
  auto* rec = u.cfg->at<uart_config>(SLOT_uart_config + 2);
  ASSERT_EQ(rec->valid, 1);
  u.cfg->docs[DOC_UART].readString("uart = { };");
  u.cfg->read_cfg();
  EXPECT_EQ(rec->valid, 1);
  EXPECT_EQ(rec->uart_name, "COM3");
}

TEST(cfg_encoding_tables, RowsOfBothTables) {
  Unit u;
  u.root.write("/encoding_quality_8mh.cfg", R"(
dyn_enc_tbl = {
  id_0 = { value = 10; bitrate = 500; fps = 10; res_div = 2; snr = 5; tx_rate = 1; bandwidth = 8; };
  id_1 = { res_div = 1.5; };
  id_2 = { res_div = 0.5; };
  id_3 = { res_div = "3"; };
  id_6 = { value = 66; };
};)");
  u.root.write("/encoding_quality_4mh.cfg", "dyn_enc_tbl = { id_5 = { bandwidth = 4; bitrate = 900; }; };");
  u.start();
  const struct {
    int slot, row, value, bitrate, fps;
    double res_div;
    int snr, tx_rate, bandwidth;
  } rows[] = {
      {318, 0, 10, 500, 10, 2.0, 5, 1, 8},   {319, 1, 1, 3000, 30, 1.5, 30, 5, 8},
      {320, 2, 2, 3000, 30, 0.5, 30, 5, 8},  {321, 3, 3, 3000, 30, 1.0, 30, 5, 8},
      {323, 5, 5, 3000, 30, 1.0, 30, 5, 8},  {324, 0, 0, 3000, 30, 1.0, 30, 5, 8},
      {329, 5, 5, 900, 30, 1.0, 30, 5, 4},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.slot);
    auto* q = u.cfg->at<mh_encoding_quality>(r.slot);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->row, r.row);
    EXPECT_EQ(q->value, r.value);
    EXPECT_EQ(q->bitrate, r.bitrate);
    EXPECT_EQ(q->fps, r.fps);
    EXPECT_DOUBLE_EQ(q->res_div, r.res_div);
    EXPECT_EQ(q->snr, r.snr);
    EXPECT_EQ(q->tx_rate, r.tx_rate);
    EXPECT_EQ(q->bandwidth, r.bandwidth);
  }
  // The encoding rows are in no read list.
  for (int l = 0; l < LIST_NONE; ++l)
    for (cfg_list* r : u.cfg->lists[l]) EXPECT_EQ(dynamic_cast<mh_encoding_quality*>(r), nullptr);
}
