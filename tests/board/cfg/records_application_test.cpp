// Application and logging records: the log class mask read through a zero
// temporary and widened to 64 bits, the AI encoder's Write() order, the
// tracking defaults and plain board-wide groups.
#include "records_fixture.h"

namespace {
using rec_test::member_names;
using rec_test::Unit;
}  // namespace

// Each row holds the text of a whole main file, and the same key gives different results depending
// on what is absent. Without the group the record keeps its default of 1, but once the group
// exists a missing or non-integer log_bits overwrites that default with 0.
TEST(cfg_records_application, LogMaskRules) {
  struct Case {
    const char* file;
    uint64_t want;
  };
  // Negative integers are sign-extended on the way to 64 bits. So -1 sets all 64 bits, and
  // 0x80000000, whose bit 31 is the sign bit of a 32-bit int, becomes 0xFFFFFFFF80000000 and not
  // 0x0000000080000000.
  const Case cases[] = {
      {"qbrx = { };", 1},                                              // no group: default
      {"qbrx = { log_params = { dest_port = 9; }; };", 0},             // group without the key: 0
      {"qbrx = { log_params = { log_bits = 4096; }; };", 4096},
      {"qbrx = { log_params = { log_bits = -1; }; };", ~0ull},         // every class
      {"qbrx = { log_params = { log_bits = \"7\"; }; };", 0},          // not an int: 0
      {"qbrx = { log_params = { log_bits = 0x80000000; }; };", 0xFFFFFFFF80000000ull},
  };
  for (const Case& k : cases) {
    // A new Unit for each row keeps a mask read in one case from passing as the default of the
    // next.
    Unit u(k.file);
    EXPECT_EQ(u.at<log_params>(SLOT_log_params)->log_bits, k.want) << k.file;
  }
}

TEST(cfg_records_application, LogMaskIsStoredAsA32BitInt) {
  struct Case {
    uint64_t mask;
    int stored;
  };
  // Only the low 32 bits reach the file. 0x1FFFFFFFF loses bit 32 and leaves 0xFFFFFFFF, which is
  // -1 as an int, and 0x100000002 leaves 2.
  const Case cases[] = {{1, 1}, {0x12345678, 0x12345678}, {0x1FFFFFFFFull, -1}, {0x100000002ull, 2}};
  for (const Case& k : cases) {
    Unit u;
    log_params* l = u.at<log_params>(SLOT_log_params);
    l->log_bits = k.mask;
    l->dest_ip = "10.0.0.2";
    ASSERT_EQ(l->Write(), 0);
    auto doc = u.read_back();
    const libconfig::Setting& g = doc->lookup("qbrx.log_params");
    EXPECT_EQ(g["log_bits"].getType(), libconfig::Setting::TypeInt);
    EXPECT_EQ(static_cast<int>(g["log_bits"]), k.stored);
    // The vector comparison is exact, so an added, dropped or moved key fails here.
    EXPECT_EQ(member_names(g), (std::vector<std::string>{"log_bits", "send_log_flag", "dest_ip", "dest_port"}));
    // After start() the record is fetched again from its slot instead of through l, so the address
    // compared is the one the new read pass produced.
    u.start();
    EXPECT_EQ(u.at<log_params>(SLOT_log_params)->dest_ip, "10.0.0.2");
  }
}

// The expected list puts fg_bitrate and bg_bitrate ahead of both frame rates. libconfig keeps the
// members of a group in the order they were added, so the list reflects the order of the steps in
// Write().
TEST(cfg_records_application, AiEncoderStoresBitRatesBeforeFrameRates) {
  Unit u;
  ai_encode_config* a = u.at<ai_encode_config>(SLOT_ai_encode_config);
  a->model_name = "people";
  ASSERT_EQ(a->Write(), 0);
  auto doc = u.read_back();
  EXPECT_EQ(member_names(doc->lookup("qbrx.ai_encode")),
            (std::vector<std::string>{"bg_mode", "bg_quality", "bg_start", "fg_quality", "fg_bitrate", "bg_bitrate",
                                      "fg_frame_rate", "bg_frame_rate", "model_name", "mux", "model_index",
                                      "track_fps", "send_bg_duration_seconds", "send_bg_each_minute",
                                      "record_to_disk", "enable_jitter_buffer", "jitter_buffer_bitrate",
                                      "jitter_buffer_delay"}));
  // Wrapping the value in std::string makes this compare text; two char pointers would be compared
  // by address.
  EXPECT_EQ(std::string(doc->lookup("qbrx.ai_encode.model_name").c_str()), "people");
}

TEST(cfg_records_application, BoardWideGroupsAndDefaults) {
  Unit u(R"(qbrx = { tracking = { }; application = { app = 8; }; qmrb_param = { vmd_mode = 2; };
                     quorril = { multy_player = 10; }; mount = { mount_internal_mem = 0; };
                     quad_setup = { deletion_threshold = 64; telemetry_ip = "224.1.2.3"; };
                     test = { disp_fn = "/d.bmp"; }; log_setup = { file_size_kb = 1000; };
                     stream_file_path = { file_path = "/sd1/a.ts"; }; disk_limit = { auto_delete = 1; };
                     cfg_permission = { permission = 1; }; usb_to_disk = { mode = 1; }; };)");
  // The tracking group is present but empty, so these four values must all be defaults.
  const tracking_setup* t = u.at<tracking_setup>(SLOT_tracking_setup);
  EXPECT_EQ(t->data_topic, "tracking/data");
  EXPECT_EQ(t->cmd_topic, "tracking/cmd");
  EXPECT_EQ(t->port, 1883);
  EXPECT_EQ(t->objs_color, 5);
  EXPECT_EQ(u.at<app_in_board>(SLOT_app_in_board)->app, 8);
  // The class is zarn_param, but its group in the file is qmrb_param; the two names have to be
  // kept apart when either is edited.
  EXPECT_EQ(u.at<zarn_param>(SLOT_zarn_param)->vmd_mode, 2);
  EXPECT_EQ(u.at<quorril_params>(SLOT_quorril_params)->multy_player, 10);
  EXPECT_EQ(u.at<mount_disc>(SLOT_mount_disc)->mount_internal_mem, 0);
  const quad_setup* q = u.at<quad_setup>(SLOT_quad_setup);
  EXPECT_EQ(q->deletion_threshold, 64);
  EXPECT_EQ(q->telemetry_ip, "224.1.2.3");
  // Defaults apply key by key: quad_setup names only two keys, so audio_ip and new_tavin keep
  // theirs although the group was read.
  EXPECT_EQ(q->audio_ip, "224.100.3.8");
  EXPECT_EQ(q->new_tavin, 1);
  EXPECT_EQ(u.at<test_mode>(SLOT_test_mode)->disp_fn, "/d.bmp");
  EXPECT_EQ(u.at<test_mode>(SLOT_test_mode)->stream_fn, "/stream.bmp");
  EXPECT_EQ(u.at<log_setup>(SLOT_log_setup)->file_size_kb, 1000);
  EXPECT_EQ(u.at<log_setup>(SLOT_log_setup)->max_files_count, 5);
  EXPECT_EQ(u.at<stream_file_path>(SLOT_stream_file_path)->file_path, "/sd1/a.ts");
  EXPECT_EQ(u.at<disk_limit>(SLOT_disk_limit)->auto_delete, 1);
  EXPECT_EQ(u.at<cfg_permission>(SLOT_cfg_permission)->permission, 1);
  EXPECT_EQ(u.at<usb_to_disk>(SLOT_usb_to_disk)->mode, 1);
}
