// Streaming, recording, player, storage, display, encoder, motion, overlay and
// AI commands, run in process on a unit root with a board core that only
// records; settings are read back from the file after each change.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cfg_records.h"
#include "cfg_side_records.h"
#include "control_test_util.h"
#include "json_codec.h"
#include "media_test_board.h"

using namespace ctl_test;

namespace {

class Media : public ::testing::Test {
 protected:
  Media() { install_recording_media(); }
  ~Media() override { control_set_media_ops(nullptr); }
  Unit unit;
  media_log& log = media_recorded();

  // The data reply payload of a command (empty when the reply is a status).
  bytes data(uint8_t id, const bytes& payload) {
    const bytes r = call(id, payload);
    if (r[1] == CTL_STATUS_ID) return {};
    return bytes(r.begin() + CTL_HEADER_SIZE, r.end());
  }
  // Runs a command with stdout and stderr captured.
  bytes quiet(uint8_t id, const bytes& payload) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    bytes r = call(id, payload);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    return r;
  }
};

bytes with_text(bytes head, const std::string& text, size_t field = 0) {
  head.insert(head.end(), text.begin(), text.end());
  while (head.size() < field) head.push_back(0);
  return head;
}

// ---- set/get pairs: what a set stores, its get answers, also after a re-read -----

struct pair_row {
  uint8_t set;
  bytes request;
  uint8_t get;
  bytes query;
  bytes answer;  // the get's data reply
};

TEST_F(Media, SetGetPairsSurviveAReread) {
  const pair_row rows[] = {
      {41, {3, 0x0D, 255, 2, 255, 1, 4, 1, 10, 1, 2, 3, 0x88, 0x13, 2, 1}, 42, {3},
       {3, 0x0D, 255, 2, 255, 1, 4, 1, 10, 1, 2, 3, 0x88, 0x13, 2, 1}},
      {97, {5, 17}, 98, {5}, {5, 17}},
      {87, {2, 1, 1, 2, 0xFF, 0xFF, 0xFF, 0xFF, 1, 3, 0xE8, 0x03, 1, 0x10, 0x0E, 0, 0, 5, 6, 7, 1}, 88, {2},
       {2, 1, 1, 2, 0xFF, 0xFF, 0xFF, 0xFF, 1, 3, 0xE8, 0x03, 1, 0x10, 0x0E, 0, 0, 5, 6, 7, 1, 0}},
      {30, {1, 0x00, 0x10, 0, 0, 7}, 31, {}, {1, 0x00, 0x10, 0, 0, 7}},
      {145, {1}, 146, {}, {1}},
      {119, {4}, 120, {}, {4}},
      {172, {1, 2, 1, 3}, 173, {1}, {1, 2, 1, 3}},
      {66, {6, 3}, 67, {6}, {6, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {68, {1, 2, 0x10, 0x27, 0xC8, 0x00}, 69, {1}, {1, 2, 0x10, 0x27, 0xC8, 0x00}},
      {82, {0, 7, 1, 2, 3, 4}, 83, {0}, {0, 3, 1, 2, 3, 4}},
      {82, {1, 1, 0, 0, 0, 0}, 83, {1}, {1, 1, 0, 0, 0, 0}},
      {127, {7, 90}, 128, {7}, {7, 90}},
      {64, {2, 1, 0x0F, 0, 0, 0, 0x80, 0x02, 0, 0, 0x68, 0x01, 0, 0, 25}, 65, {2},
       {2, 1, 0x0F, 0, 0, 0, 0x80, 0x02, 0, 0, 0x68, 0x01, 0, 0, 25}},
      {195, {3, 2, 15}, 196, {3}, {3, 2, 15}},
      {49, {4, 1, 12, 1}, 50, {4}, {4, 1, 12, 1}},
      {51, {5, 1, 240, 135, 1, 2, 80, 45}, 52, {5}, {5, 1, 240, 135, 1, 2, 80, 45}},
      {78, {1, 1, 2, 3, 1, 1, 0x90, 0x1F, 192, 168, 1, 9, 2, 1, 1, 12, 0xE8, 0x03, 0, 0, 4}, 79, {1},
       {1, 1, 2, 3, 1, 1, 0x90, 0x1F, 192, 168, 1, 9, 2, 1, 1, 12, 0xE8, 0x03, 0, 0, 4}},
      {32, {6, 1, 0x2C, 0x01, 0, 0, 7, 8, 1, 0x58, 0x02, 11, 12, 13, 1, 1, 2, 3, 4, 5, 6, 7, 1}, 33, {6},
       {6, 1, 0x2C, 0x01, 0, 0, 7, 8, 1, 0x58, 0x02, 11, 12, 13, 1, 1, 2, 3, 4, 5, 6, 7, 1}},
  };
  for (const pair_row& r : rows) {
    SCOPED_TRACE(testing::Message() << "set " << int(r.set));
    EXPECT_EQ(quiet(r.set, r.request), ok(r.set));
    EXPECT_EQ(hex(data(r.get, r.query)), hex(r.answer));
  }
  unit.reread();
  for (const pair_row& r : rows) {
    if (r.set == 82 && r.query[0] == 0) continue;  // channel 0 was set twice in the table
    SCOPED_TRACE(testing::Message() << "after re-read, get " << int(r.get));
    EXPECT_EQ(hex(data(r.get, r.query)), hex(r.answer));
  }
}

TEST_F(Media, ChannelAboveSevenChangesNothing) {
  const uint8_t per_channel_sets[] = {41, 97, 87, 66, 68, 82, 127, 64, 195, 49, 51, 47, 89, 205, 78, 32, 53};
  const std::string before = unit.root.read(unit.cfg->file_path);
  for (uint8_t id : per_channel_sets) EXPECT_EQ(quiet(id, {8, 1, 1, 1, 1, 1, 1, 1}), fail(id)) << int(id);
  const uint8_t per_channel_gets[] = {42, 98, 88, 67, 69, 83, 128, 65, 196, 50, 52, 48, 90, 206, 79, 33, 54};
  for (uint8_t id : per_channel_gets) EXPECT_EQ(quiet(id, {8, 0}), fail(id)) << int(id);
  for (uint8_t id : {43, 58, 60, 129, 134, 38, 39}) EXPECT_EQ(quiet(id, {8, 1}), fail(id)) << int(id);
  for (uint8_t id : {172, 173, 122}) EXPECT_EQ(quiet(id, {2, 1}), fail(id)) << int(id);
  EXPECT_EQ(quiet(53, {0, 4, 1}), fail(53));  // overlay item above 3
  EXPECT_EQ(quiet(54, {0, 4}), fail(54));
  EXPECT_EQ(quiet(145, {2}), fail(145));
  EXPECT_EQ(unit.root.read(unit.cfg->file_path), before);
  EXPECT_TRUE(log.calls.empty()) << log.only("");
}

// ---- stream set-up and stream control ------------------------------------------------

TEST_F(Media, StreamSetupEnablesMotionAndNamesTheAiChannel) {
  auto* onvif = unit.cfg->at<onvif_setup>(SLOT_onvif_setup);
  onvif->enable = 1;
  EXPECT_EQ(call(41, {3, 0x0D, 255, 255, 255, 0, 5, 0, 127, 0, 0, 1, 0x88, 0x13, 0, 0}), ok(41));
  EXPECT_EQ(log.only(""), "vmd_mux_enable 3 1; onvif_set_params; onvif_update");
  unit.reread();
  EXPECT_EQ(unit.cfg->at<ai_encode_config>(SLOT_ai_encode_config)->mux, 3);
  auto* sc = unit.cfg->at<streaming_channel>(SLOT_streaming_channel + 3);
  EXPECT_EQ(sc->auto_activ, 5);
  EXPECT_EQ(sc->start_mode, 1);
  EXPECT_EQ(sc->video_uuid, -1);
  EXPECT_EQ(sc->ip, "127.0.0.1");
  EXPECT_EQ(sc->port, 5000);
  log.calls.clear();
  EXPECT_EQ(call(41, {3, 0x05, 0, 0, 0, 0, 1, 0, 127, 0, 0, 1, 0x88, 0x13, 0, 0}), ok(41));
  EXPECT_EQ(log.only("vmd"), "vmd_mux_enable 3 0");
}

TEST_F(Media, StreamStartReportsTheBoardCoreAndTheRadio) {
  EXPECT_EQ(call(43, {2, 1}), ok(43));
  log.stream_result = -1;
  EXPECT_EQ(call(43, {2, 1}), fail(43));
  EXPECT_EQ(call(43, {2, 0}), ok(43));
  EXPECT_EQ(log.only(""), "start_streaming 2; start_streaming 2; stop_streaming 2");
  // The radio's channel: its result counts when it has a radio object.
  log = media_log{};
  unit.cfg->at<microhard_lan>(SLOT_microhard_lan)->mux = 4;
  log.stream_result = -1;
  EXPECT_EQ(call(43, {4, 1}), fail(43));  // no radio object: the board core's -1
  log.radio_result = 0;
  EXPECT_EQ(call(43, {4, 1}), ok(43));
  EXPECT_EQ(call(43, {4, 0}), ok(43));
  EXPECT_EQ(log.only("microhard"), "microhard_start_streaming 4; microhard_start_streaming 4; microhard_stop_streaming 4");
}

TEST_F(Media, MuxStatusAndStreamUnderTheMeridPersonality) {
  EXPECT_EQ(hex(data(59, {})), "01 03 00 08 40 00 00 02");
  unit.cfg->at<app_in_board>(SLOT_app_in_board)->app = 8;
  EXPECT_EQ(hex(data(59, {})), "10 11 12");
  EXPECT_EQ(call(43, {1, 1}), ok(43));
  EXPECT_EQ(call(43, {1, 0}), ok(43));
  EXPECT_EQ(log.only("merid_streaming_operation"), "merid_streaming_operation 1 1; merid_streaming_operation 1 0");
  EXPECT_EQ(log.only("start_streaming"), "");
}

TEST_F(Media, RecordOperations) {
  struct row {
    uint8_t op;
    int result;
    bytes reply;
    const char* calls;
  } rows[] = {
      {1, 0, ok(58), "start_record 1"},
      {2, 0, ok(58), "start_record_ts 1"},
      {0, 0, ok(58), "stop_record 1; stop_record_ts 1"},
      {3, -1, ok(58), ""},
      {1, -1, fail(58), "start_record 1"},
      {0, -1, fail(58), "stop_record 1; stop_record_ts 1"},
  };
  for (const row& r : rows) {
    log = media_log{};
    log.result = r.result;
    EXPECT_EQ(call(58, {1, r.op}), r.reply) << int(r.op);
    EXPECT_EQ(log.only(""), r.calls) << int(r.op);
  }
  log = media_log{};
  EXPECT_EQ(call(60, {1, 2}), ok(60));
  log.result = -1;
  EXPECT_EQ(call(60, {1, 2}), fail(60));  // nothing else happened
}

TEST_F(Media, SnapshotNameComesFromTheLengthByte) {
  EXPECT_EQ(call(129, {2}), ok(129));
  EXPECT_EQ(call(129, {2, 'a', '.', 'j', 'p', 'g'}), ok(129));
  EXPECT_EQ(log.only(""), "start_jpeg 2 (none); start_jpeg 2 a.jpg");
}

// ---- audio input -----------------------------------------------------------------

TEST_F(Media, AudioParametersThroughTheCodecTable) {
  EXPECT_EQ(call(45, {10, 1, 3, 2, 0x00, 0x7D, 0, 0, 16, 1, 2, 1, 30, 40}), ok(45));
  EXPECT_EQ(call(45, {10, 1, 9, 2, 0, 0, 0, 0, 16, 0, 2, 1, 30, 40}), ok(45));
  EXPECT_EQ(log.only(""),
            "set_audio_params ch1 st1 adc10 cap30 left40 codec4 rate2 br32000 bits16 chans2 in2; "
            "set_audio_params ch1 st1 adc10 cap30 left40 codec7 rate2 br0 bits16 chans1 in2");
  EXPECT_EQ(quiet(45, {10, 2}), fail(45));
  log.result = -1;
  EXPECT_EQ(call(45, {10, 1}), fail(45));
  log.result = 0;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const bytes r = data(46, {5});  // channel above 1 answers for channel 0
  testing::internal::GetCapturedStdout();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("undefined ch(5)"), std::string::npos);
  EXPECT_EQ(hex(r), "14 00 01 01 00 7D 00 00 08 00 03 01 1E 28");
}

TEST_F(Media, CodecNamesOnlyOfPresentEntries) {
  auto* a = unit.cfg->at<audio_codec_config>(SLOT_audio_codec_config + 2);
  a->valid = 1;
  a->codec_name = "g711-a-law-with-a-long-name";
  EXPECT_EQ(hex(data(61, {2})), hex(with_text({0}, "g711-a-law-with-a-l", 21)));
  EXPECT_EQ(call(61, {3}), fail(61));
  EXPECT_EQ(call(61, {10}), fail(61));
  auto* v = unit.cfg->at<video_codec_config>(SLOT_video_codec_config + 0);
  v->valid = 1;
  v->codec_name = "h265";
  EXPECT_EQ(hex(data(81, {0})), hex(with_text({0}, "h265", 21)));
}

// ---- players and playback set-up -------------------------------------------------

TEST_F(Media, PlayersReportTheBoardCore) {
  EXPECT_EQ(call(70, {3, 1}), ok(70));
  EXPECT_EQ(call(70, {3, 2}), ok(70));
  log.result = -1;
  EXPECT_EQ(call(70, {3, 1}), fail(70));
  EXPECT_EQ(call(70, {8, 1}), fail(70));
  EXPECT_EQ(log.only(""), "start_stream_player 3; stop_stream_player 3; start_stream_player 3");
  log.result = 0;
  EXPECT_EQ(hex(data(72, {})), "05");
  log.result = -1;
  EXPECT_EQ(call(72, {}), fail(72));
}

TEST_F(Media, PlaybackUrlsAreCheckedAndMasked) {
  struct row {
    std::string url;
    bool accepted;
  } rows[] = {
      {"udp://@:1235", true},
      {"rtsp://user:secret@10.0.0.5:554/mux1", true},
      {"https://cam.example/live.m3u8", true},
      {"srt://10.0.0.1:9000?mode=caller", true},
      {"", true},
      {"file:/etc/passwd", false},
      {"concat:a.ts|b.ts", false},
      {"subfile:,,start,0,end,0,,:/etc/shadow", false},
      {"pipe:0", false},
      {"/sd1/mux1/x.ts", false},
      {"ftp://host/x", false},
      {"udp://", false},
      {"rtsp://host/a\nb", false},
      {std::string("udp://") + std::string(194, 'a'), false},  // 200 bytes
  };
  std::string stored = unit.cfg->at<playback_demux>(SLOT_playback_demux + 1)->url;
  for (const row& r : rows) {
    SCOPED_TRACE(r.url);
    bytes req = {1, 1, 3, 80, static_cast<uint8_t>(r.url.size() > 255 ? 255 : r.url.size())};
    const bytes payload = with_text(req, r.url);
    testing::internal::CaptureStdout();
    const bytes reply = call(74, payload);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(reply, r.accepted ? ok(74) : fail(74));
    EXPECT_EQ(out.find("secret"), std::string::npos) << out;
    unit.reread();
    if (r.accepted) stored = r.url;
    EXPECT_EQ(unit.cfg->at<playback_demux>(SLOT_playback_demux + 1)->url, stored);
  }
  // user-info masked in the echo
  testing::internal::CaptureStdout();
  call(74, with_text({1, 0, 0, 0, 36}, "rtsp://user:secret@10.0.0.5:554/mux1"));
  EXPECT_NE(testing::internal::GetCapturedStdout().find("rtsp://***@10.0.0.5:554/mux1"), std::string::npos);
  EXPECT_EQ(quiet(74, {8, 0, 0, 0, 0}), fail(74));
}

TEST_F(Media, PlaybackAnswersTheStoredUrl) {
  const std::string url = "udp://239.1.1.1:5000?pkt=13160";  // 30 characters
  ASSERT_EQ(url.size(), 30u);
  EXPECT_EQ(call(74, with_text({2, 1, 7, 60, 30}, url)), ok(74));
  EXPECT_EQ(log.only(""), "set_audio_output 2");
  const bytes r = data(75, {2});
  EXPECT_EQ(r.size(), 35u);
  EXPECT_EQ(hex(r), hex(with_text({2, 1, 7, 60, 30}, url)));
  EXPECT_EQ(quiet(75, {9}), fail(75));
}

TEST_F(Media, StreamFilePathRefusesWaysOut) {
  struct row {
    std::string path;
    const char* stored;  // nullptr: refused
  } rows[] = {
      {"/sd1/streams/a.ts", "/sd1/streams/a.ts"},
      {"x..y/z", "x..y/z"},
      {std::string(45, 'p'), nullptr},  // cut to 39 below
      {"/sd1/../etc/passwd", nullptr},
      {"..", nullptr},
      {"a/..", nullptr},
      {"a\tb", nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.path);
    bytes p(r.path.begin(), r.path.end());
    p.resize(40, 0);
    const bool cut = r.path.size() > 39;
    const bool refused = !r.stored && !cut;
    EXPECT_EQ(quiet(37, p), refused ? fail(37) : ok(37));
    unit.reread();
    const std::string now = unit.cfg->at<stream_file_path>(SLOT_stream_file_path)->file_path;
    if (cut) {
      EXPECT_EQ(now, std::string(39, 'p'));
    } else if (r.stored) {
      EXPECT_EQ(now, r.stored);
    } else {
      EXPECT_NE(now, r.path);
    }
  }
}

// ---- streaming server -----------------------------------------------------------------

TEST_F(Media, RtspSetupStoresAndRestartsTheServer) {
  bytes req(70, 0);
  req[0] = 1;
  req[1] = 0x2A, req[2] = 0x02;  // 554
  req[3] = 1;
  std::memcpy(&req[4], "operator", 8);
  std::memcpy(&req[36], std::string(32, 'k').data(), 32);  // no terminator within the field
  req[68] = 0x2C, req[69] = 0x02;                           // 556
  EXPECT_EQ(call(111, req), ok(111));
  unit.reread();
  const bytes r = data(112, {});
  ASSERT_EQ(r.size(), 70u);
  EXPECT_EQ(hex(bytes(r.begin(), r.begin() + 4)), "01 2A 02 01");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r[4])), "operator");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r[36])), std::string(31, 'k'));
  EXPECT_EQ(hex(bytes(r.begin() + 68, r.end())), "2C 02");
  req[0] = 0;
  EXPECT_EQ(call(111, req), ok(111));
  const std::string pw(32, 'k');
  EXPECT_EQ(log.only(""), "rtsp_set_auth_info 1 operator " + pw + "; init_rtspserver; rtsp_set_auth_info 1 operator " +
                              pw + "; term_rtspserver");
}

// ---- storage ------------------------------------------------------------------------

TEST_F(Media, StorageQueries) {
  EXPECT_EQ(hex(data(86, {})), "02");
  log.result = -1;
  EXPECT_EQ(hex(data(86, {})), "FF");
  log.result = 0;
  EXPECT_EQ(call(100, {0}), fail(100));  // not listed in the storage side file
  unit.cfg->at<storage_config>(SLOT_storage_config + 0)->valid = 1;
  EXPECT_EQ(hex(data(100, {0})),
            "00 6D 6D 63 62 6C 6B 31 00 00 00 01 02 04 03 02 01 E8 03 00 00 90 01 00 00 58 02 00 00");
  log.result = -1;
  EXPECT_EQ(call(100, {0}), fail(100));
  EXPECT_EQ(call(100, {10}), fail(100));
}

TEST_F(Media, UsbToDiskAndFormatReportRefusals) {
  EXPECT_EQ(call(145, {1}), ok(145));
  log.result = -1;
  EXPECT_EQ(call(145, {0}), fail(145));  // refused (busy medium); the setting is kept
  unit.reread();
  EXPECT_EQ(hex(data(146, {})), "00");
  EXPECT_EQ(quiet(164, {0, 1, 0, 0}), fail(164));
  log.result = 0;
  EXPECT_EQ(quiet(164, {0, 1, 1, 0}), ok(164));
  EXPECT_EQ(hex(data(165, {})), "01");
  EXPECT_EQ(log.only("format_device"), "format_device 0 1 0 0; format_device 0 1 1 0");
}

TEST_F(Media, PartitionActionReplies) {
  bytes req(54, 0);
  req[0] = 5, req[1] = 2, req[2] = 0x10, req[3] = 0;
  std::memcpy(&req[4], "data", 4);
  std::memcpy(&req[29], std::string(25, 'n').data(), 25);  // no terminator: cut at 25
  bytes want(32, 0);
  want[7] = 0x02, want[8] = 0x01;
  const std::string name23 = "a-partition-name-longer";
  std::memcpy(&want[9], name23.data(), 23);
  EXPECT_EQ(hex(data(235, req)), hex(want));
  EXPECT_EQ(log.only(""), "action_on_partition 5 2 16 [data] [" + std::string(25, 'n') + "]");
  req[0] = 6;
  EXPECT_EQ(hex(data(235, req)), "00 F4 01 2C 01 34 12 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
  log.partition_result = 2;  // no disk
  bytes none(32, 0);
  none[0] = 2;
  EXPECT_EQ(hex(data(235, req)), hex(none));
  log.partition_result = 1;  // a name the storage code refuses
  req[0] = 0;
  EXPECT_EQ(data(235, req)[0], 1);
}

// ---- displays ----------------------------------------------------------------------

TEST_F(Media, DisplayCommands) {
  EXPECT_EQ(call(134, {2, 1}), ok(134));
  EXPECT_EQ(call(134, {2, 0}), ok(134));
  EXPECT_EQ(hex(data(118, {0})), hex(with_text({0}, "1920x1080@60", 32)));
  EXPECT_EQ(call(118, {1}), fail(118));
  const bytes mode_name = data(121, {1, 4});
  EXPECT_EQ(hex(mode_name), hex(with_text({1, 4}, "mode text", 93)));
  auto* ds = unit.cfg->at<display_setup>(SLOT_display_setup + 1);
  ds->mode = 2;
  EXPECT_EQ(hex(data(122, {1})), hex(with_text({1, 2}, "current", 92)));
  ds->mode = 1;
  EXPECT_EQ(hex(data(122, {1})), hex(with_text({1, 1}, "", 92)));
  EXPECT_EQ(log.only(""),
            "start_display 2; stop_display 2; get_display_by_i 0; get_display_by_i 1; get_display_mode 1 4; "
            "get_current_display_mode 1");
}

// ---- encoder -------------------------------------------------------------------------

TEST_F(Media, FastEncoderParameters) {
  EXPECT_EQ(call(38, {0, 1, 40, 0, 80, 45}), ok(38));
  EXPECT_EQ(log.only(""), "set_fast_enc_params 0 {1,4000,0,640,360}");
  log.result = -1;
  EXPECT_EQ(call(38, {0, 1, 40, 0, 80, 45}), fail(38));  // applying was its whole effect
  log.result = 0;
  EXPECT_EQ(hex(data(39, {6})), "06 01 28 19 50 2D");
}

TEST_F(Media, EncoderSettingsAreApplied) {
  auto* q = unit.cfg->at<video_encoding_quality>(SLOT_video_encoding_quality + 2);
  q->bitrate = 0x00030000 | 0x1111;
  EXPECT_EQ(call(47, {2, 1, 0x40, 0x1F, 30, 1}), ok(47));
  EXPECT_EQ(call(49, {2, 0, 15, 0}), ok(49));  // frame rate 0: 0 whatever the time lapse
  EXPECT_EQ(call(49, {2, 1, 15, 0}), ok(49));
  EXPECT_EQ(call(51, {2, 0, 10, 10, 0, 0, 80, 45}), ok(51));  // mode 0: sizes stored, 0 x 0 applied
  EXPECT_EQ(call(51, {2, 1, 10, 10, 0, 0, 80, 45}), ok(51));
  EXPECT_EQ(log.only(""),
            "set_fast_enc_params 2 {1,204608,0,0,0}; set_fast_enc_params 2 {2,0,0,0,0}; "
            "set_fast_enc_params 2 {2,0,15,0,0}; set_fast_enc_params 2 {4,0,0,0,0}; "
            "set_fast_enc_params 2 {4,0,0,640,360}");
  unit.reread();
  q = unit.cfg->at<video_encoding_quality>(SLOT_video_encoding_quality + 2);
  EXPECT_EQ(q->bitrate, 0x00031F40);
  EXPECT_EQ(q->qFrame, 26);
  EXPECT_EQ(q->PBQpMax, 50);
  EXPECT_EQ(q->PBQpMin, 10);
  EXPECT_EQ(q->RcIntraQp, 26);
  EXPECT_EQ(q->IfreshCyclic, 30);
  EXPECT_EQ(hex(data(48, {2})), "02 01 40 1F 1E 01");
  auto* z = unit.cfg->at<zoom>(SLOT_zoom + 2);
  EXPECT_EQ(z->dist_width, 640);
  EXPECT_EQ(z->source_width, 80);
}

TEST_F(Media, SplitPanoramaAndMotionAnswerFailureButKeepTheChange) {
  EXPECT_EQ(call(89, {1, 2, 3, 4, 5, 1}), fail(89));
  bytes pano = {0x80, 0x07, 0, 0, 0x38, 0x04, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFB, 0xFF, 0x64, 0, 0xD8, 0x04, 0x64, 0,
                1, 2, 3, 1};
  EXPECT_EQ(call(174, pano), fail(174));
  EXPECT_EQ(quiet(205, {3, 10, 20, 2, 0xF4, 0x01, 5, 1, 1}), fail(205));
  EXPECT_EQ(log.only(""), "update_panorama_params 1920 1080 -1 {-5,100,1240,100} {1,2,3} 1; update_vmd 3");
  unit.reread();
  EXPECT_EQ(hex(data(90, {1})), "01 02 03 04 05 01");
  EXPECT_EQ(hex(data(175, {})), hex(pano));
  EXPECT_EQ(hex(data(206, {3})), "03 0A 14 02 F4 01 05 01 01");
}

TEST_F(Media, OverlayOrderFollowsThePosition) {
  auto item = [&](int i) { return unit.cfg->at<overlay_mode>(SLOT_overlay_mode + 4 * 1 + i); };
  item(0)->position = 5;
  item(3)->position = 5;
  item(1)->position = 2;
  item(0)->order_by = item(1)->order_by = item(3)->order_by = 0;
  EXPECT_EQ(call(53, with_text({1, 2, 1, 5, 2, 3, 24, 10, 20, 7, 0}, "speed")), ok(53));
  EXPECT_EQ(item(0)->order_by, 7);
  EXPECT_EQ(item(3)->order_by, 7);
  EXPECT_EQ(item(1)->order_by, 0);
  unit.reread();  // only item 2 was written
  EXPECT_EQ(item(0)->order_by, 0);
  EXPECT_EQ(hex(data(54, {1, 2})), hex(with_text({1, 2, 1, 5, 2, 3, 24, 10, 20, 7}, "speed", 90)));
  EXPECT_EQ(call(53, with_text({1, 2, 1, 5, 2, 3, 24, 10, 20, 7, 0}, std::string(120, 't'))), ok(53));
  unit.reread();
  EXPECT_EQ(item(2)->text, std::string(99, 't'));
  EXPECT_EQ(hex(data(54, {1, 2})), hex(with_text({1, 2, 1, 5, 2, 3, 24, 10, 20, 7}, std::string(79, 't'), 90)));
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(call(54, {1, 4}), fail(54));
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
}

TEST_F(Media, AiTrackingUpdatesTheChannelOrTheAiChannel) {
  bytes req(23, 1);
  req[0] = 4;
  EXPECT_EQ(call(32, req), ok(32));
  unit.cfg->at<app_in_board>(SLOT_app_in_board)->app = 8;
  unit.cfg->at<ai_encode_config>(SLOT_ai_encode_config)->mux = 6;
  EXPECT_EQ(call(32, req), ok(32));
  EXPECT_EQ(log.only(""), "update_hailo_params 4; update_hailo_params 6");
  EXPECT_EQ(quiet(33, {8}), fail(33));
}

TEST_F(Media, ModelNamesFromTheCatalogue) {
  auto* cat = unit.cfg->at<model_ai_config>(SLOT_model_ai_config);
  cat->ai_models.clear();
  cat->reid_models.clear();
  cat->ai_models.resize(2);
  cat->ai_models[0].model_name = "yolo";
  cat->ai_models[1].model_name = "person-vehicle";
  cat->reid_models.resize(1);
  cat->reid_models[0].model_name = "osnet";
  EXPECT_EQ(hex(data(80, {0})), "00 79 6F 6C 6F 00 00");
  EXPECT_EQ(data(80, {1}).size(), 17u);
  EXPECT_EQ(call(80, {2}), fail(80));
  EXPECT_EQ(call(80, {10}), fail(80));
  EXPECT_EQ(hex(data(71, {0})), "00 6F 73 6E 65 74 00 00");
  EXPECT_EQ(call(71, {1}), fail(71));
}

TEST_F(Media, WithoutABoardCoreTheActionsFail) {
  control_set_media_ops(nullptr);
  for (uint8_t id : {43, 58, 59, 60, 70, 72, 129, 134, 38, 39, 86, 164, 165, 235})
    EXPECT_EQ(quiet(id, {0, 1, 0, 0}), fail(id)) << int(id);
  EXPECT_EQ(quiet(41, {0, 1, 0, 0, 0, 0, 1}), ok(41));  // stores; there is nothing to apply
}

// ---- the JSON forms of the same commands (as the 3030 server runs them) ----------------

std::string json_call(const std::string& text) {
  std::vector<unsigned char> t(text.begin(), text.end());
  t.push_back(0);
  cmdmsg_t req{};
  std::vector<uint8_t> reply(CTL_REPLY_ROOM), rec_buf(CTL_JSON_REPLY_RECORD, 0);
  int len = 0, id = 0;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  if (decode_msg(&req, t.data()) == 0)
    callFunc(reinterpret_cast<const uint8_t*>(&req), reply.data(), &len, &id);
  else
    ctl_status_reply(CTL_STATUS_FAIL, req.id, reply.data(), &len, &id);
  auto* rec = reinterpret_cast<cmdmsg_t*>(rec_buf.data());
  rec->id = static_cast<uint8_t>(id);
  rec->length = static_cast<uint8_t>(len);
  std::memcpy(rec_buf.data() + CTL_HEADER_SIZE, reply.data(), static_cast<size_t>(len));
  std::string out(CTL_JSON_OUT_SIZE, '\0');
  encode_msg(rec, out.data());
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  return out.c_str();
}

TEST_F(Media, JsonSetGetRoundTrips) {
  struct row {
    const char* set;
    const char* get;
    const char* answer;
  } rows[] = {
      {R"({"id": 41, "len": 16, "data": [2, 13, 255, 1, 255, 0, 1, 0, "127.0.0.1", 5000, 0, 1]})",
       R"({"id": 42, "len": 1, "data": [2]})",
       R"({"id": 42, "len": 12, "data": [2, 13, 255, 1, 255, 0, 1, 0, "127.0.0.1", 5000, 0, 1]})"},
      {R"({"id": 87, "len": 21, "data": [1, 1, 0, 1, 30, 0, 0, 1000, 1, 3600, 2, 3, 4, 1]})",
       R"({"id": 88, "len": 1, "data": [1]})",
       R"({"id": 88, "len": 14, "data": [1, 1, 0, 1, 30, 0, 0, 1000, 1, 3600, 2, 3, 4, 1]})"},
      {R"({"id": 111, "len": 70, "data": [1, 554, 1, "viewer", "pw", 556]})", R"({"id": 112, "len": 0})",
       R"({"id": 112, "len": 6, "data": [1, 554, 1, "viewer", "pw", 556]})"},
      {R"({"id": 68, "len": 6, "data": [3, 1, 4000, 200]})", R"({"id": 69, "len": 1, "data": [3]})",
       R"({"id": 69, "len": 4, "data": [3, 1, 4000, 200]})"},
      {R"({"id": 205, "len": 9, "data": [2, 10, 20, 3, 500, 5, 1, 1]})", R"({"id": 206, "len": 1, "data": [2]})",
       R"({"id": 206, "len": 8, "data": [2, 10, 20, 3, 500, 5, 1, 1]})"},
      {R"({"id": 3, "len": 18, "data": [291, 1, 1, 1, 0, 1, 8000, "10.0.0.7", 15, 255, 128, 0, 3]})",
       R"({"id": 3, "len": 3, "data": [290, 1]})",
       R"({"id": 3, "len": 13, "data": [290, 1, 1, 1, 0, 1, 8000, "10.0.0.7", 15, 255, 128, 0, 3]})"},
      {R"({"id": 3, "len": 5, "data": [270, 1, 1400]})", R"({"id": 3, "len": 2, "data": [271]})",
       R"({"id": 3, "len": 3, "data": [271, 1, 1400]})"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.set);
    const std::string set_reply = json_call(r.set);
    const bool fails_by_design = std::string(r.set).find(R"("id": 205)") != std::string::npos;
    EXPECT_NE(set_reply.find(fails_by_design ? R"("data": [204,)" : R"("data": [187,)"), std::string::npos)
        << set_reply;
    EXPECT_EQ(json_call(r.get), r.answer);
  }
  // a command without a JSON form answers the failure status
  EXPECT_EQ(json_call(R"({"id": 39, "len": 1, "data": [0]})"), R"({"id": 255, "len": 3, "data": [204, 39, 0]})");
}

}  // namespace
