// Per-channel records: group names and key spellings as the files carry
// them, per-channel defaults, the records whose Write() order differs, and
// the record classes that the holder never creates.
#include "records_fixture.h"

#include <functional>

namespace {

using rec_test::member_names;
using rec_test::Unit;

// A main file written by hand from the documented group and key names.
constexpr const char* k_channel_file = R"(
qbrx = {
  mux_0 = {
    mux_setup = { auto_activ = 7; ip = "10.1.2.3"; port = 5000; display = 2; ttl = 9; };
    net_streaming = { convert = 0; url = "rtsp://cam/1"; };
    src_stan_cam = { src_cam_name = "stan-A"; };
    stan_params = { tx_sap_ip = "239.1.1.1"; };
    gige_camera = { no_control = 1; packet_size = 8000; net_interface = 3; };
    fake_Klv = { fake_klv_mode = 2; };
    jitter_buffer = { mode = 2; bitrate = 900; buff_size_ms = 55; };
    delay_buffer = { delay = 120; };
    web_rtc_per_mux = { mode = 1; };
  };
  mux_1 = {
    video_encode_quality = { qFrame = 30; ForceIOnGop = 0; hrdCpbSize = 7; PBQpMax = 45; IfreshCyclic = 11; };
    video_codec_ext = { codec = 1; ts_flush = 0; rotate = 90; };
    video_frame_rate = { frame_rate = 1; time_laps = 7; };
    video_deinterlaced = { level = 3; };
    roi = { mode = 1; dist_width = 1000; dist_height = 600; };
  };
  mux_2 = {
    record_mode = { index_mode = 0; protocol = 2; before_event = 12; space_between_event = 33; delete_auto = 1; };
    snapshot_quality = { quality = 80; };
    cap2mem = { dest_w = 320; wait_return_ms = 5; };
    camera_lose = { action = 3; };
    virtual_video = { resolution = 4; fps = 25; };
  };
  mux_7 = {
    ai_params = { enable = 1; Detect_info_flag = 1; stabilizer_matching_accurary = 9;
                  botsort_reIDModel = 2; botsort_displayAfterLost = 8; ai_ip = "10.0.0.255"; };
    vmd_params = { events_flag = 1; show_rect = 1; };
    varnok_algo = { enable_detect = 1; r = 1; ip = "10.0.0.9"; };
    pip = { mode = 1; pip_mux_mask = 129; };
    split_setup = { w_count = 4; net_protocol = 1; };
  };
};
)";

// One row of the read table: a label for the failure message, a getter and the expected number.
struct ReadCase {
  const char* what;
  // The getters reach into different record classes, so std::function gives them one type.
  // Returning long long lets integer fields of different widths share a single comparison.
  std::function<long long(const qbxr_cfg&)> got;
  long long want;
};

// Fetches the record of class T in a slot as a reference, so the getters can name a field
// directly. The reference points into the configuration and must not be used after the Unit is
// gone.
template <class T>
const T& rec(const qbxr_cfg& c, int slot) {
  const T* r = c.at<T>(slot);
  // Throwing avoids a null dereference inside a getter. GoogleTest by default reports the
  // exception as a failure of the running test and goes on to the next one.
  if (r == nullptr) throw std::runtime_error("empty slot");
  return *r;
}

}  // namespace

// Checks that group and key spellings match the text above exactly. libconfig compares names
// case-sensitively, so odd spellings such as auto_activ, fake_Klv and stabilizer_matching_accurary
// are part of the file format, and correcting one would stop existing files from being read.
TEST(cfg_records_channel, ReadsTheDocumentedGroupsAndKeys) {
  Unit u(k_channel_file);
  const qbxr_cfg& c = *u.cfg;
  // A record's slot is the base of its class plus the channel number, so SLOT_zoom + 1 reads mux_1
  // and SLOT_pip_setup + 7 reads mux_7. The streaming records start at slot 0, which is why their
  // rows pass a plain 0. Some classes have another name than their group: zoom reads "roi",
  // deinterlaced reads "video_deinterlaced" and capture2mem reads "cap2mem".
  const ReadCase cases[] = {
      {"mux_setup.auto_activ", [](auto& c) { return rec<streaming_channel>(c, 0).auto_activ; }, 7},
      {"mux_setup.port", [](auto& c) { return rec<streaming_channel>(c, 0).port; }, 5000},
      {"mux_setup.display", [](auto& c) { return rec<streaming_channel>(c, 0).display; }, 2},
      {"mux_setup.ttl", [](auto& c) { return rec<streaming_channel>(c, 0).ttl; }, 9},
      {"net_streaming.convert", [](auto& c) { return rec<net_streaming>(c, SLOT_net_streaming).convert; }, 0},
      {"gige_camera.packet_size", [](auto& c) { return rec<gige_camera>(c, SLOT_gige_camera).packet_size; }, 8000},
      {"gige_camera.net_interface", [](auto& c) { return rec<gige_camera>(c, SLOT_gige_camera).net_interface; }, 3},
      {"fake_Klv.fake_klv_mode", [](auto& c) { return rec<fake_Klv>(c, SLOT_fake_Klv).fake_klv_mode; }, 2},
      {"jitter_buffer.buff_size_ms", [](auto& c) { return rec<jitter_buffer>(c, SLOT_jitter_buffer).buff_size_ms; }, 55},
      {"delay_buffer.delay", [](auto& c) { return rec<delay_buffer>(c, SLOT_delay_buffer).delay; }, 120},
      {"web_rtc_per_mux.mode", [](auto& c) { return rec<web_rtc_per_mux>(c, SLOT_web_rtc_per_mux).mode; }, 1},
      {"video_encode_quality.qFrame", [](auto& c) { return rec<video_encoding_quality>(c, SLOT_video_encoding_quality + 1).qFrame; }, 30},
      {"video_encode_quality.ForceIOnGop", [](auto& c) { return rec<video_encoding_quality>(c, SLOT_video_encoding_quality + 1).ForceIOnGop; }, 0},
      {"video_encode_quality.hrdCpbSize", [](auto& c) { return rec<video_encoding_quality>(c, SLOT_video_encoding_quality + 1).hrdCpbSize; }, 7},
      {"video_encode_quality.PBQpMax", [](auto& c) { return rec<video_encoding_quality>(c, SLOT_video_encoding_quality + 1).PBQpMax; }, 45},
      {"video_encode_quality.IfreshCyclic", [](auto& c) { return rec<video_encoding_quality>(c, SLOT_video_encoding_quality + 1).IfreshCyclic; }, 11},
      {"video_codec_ext.codec", [](auto& c) { return rec<video_extended_codec>(c, SLOT_video_extended_codec + 1).codec; }, 1},
      {"video_codec_ext.rotate", [](auto& c) { return rec<video_extended_codec>(c, SLOT_video_extended_codec + 1).rotate; }, 90},
      {"video_frame_rate.time_laps", [](auto& c) { return rec<video_frame_rate>(c, SLOT_video_frame_rate + 1).time_laps; }, 7},
      {"video_deinterlaced.level", [](auto& c) { return rec<deinterlaced>(c, SLOT_deinterlaced + 1).level; }, 3},
      {"roi.dist_width", [](auto& c) { return rec<zoom>(c, SLOT_zoom + 1).dist_width; }, 1000},
      {"record_mode.protocol", [](auto& c) { return rec<record_mode>(c, SLOT_record_mode + 2).protocol; }, 2},
      {"record_mode.space_between_event", [](auto& c) { return rec<record_mode>(c, SLOT_record_mode + 2).space_between_event; }, 33},
      {"record_mode.delete_auto", [](auto& c) { return rec<record_mode>(c, SLOT_record_mode + 2).delete_auto; }, 1},
      {"snapshot_quality.quality", [](auto& c) { return rec<snapshot_params>(c, SLOT_snapshot_params + 2).quality; }, 80},
      {"cap2mem.dest_w", [](auto& c) { return rec<capture2mem>(c, SLOT_capture2mem + 2).dest_w; }, 320},
      {"cap2mem.wait_return_ms", [](auto& c) { return rec<capture2mem>(c, SLOT_capture2mem + 2).wait_return_ms; }, 5},
      {"camera_lose.action", [](auto& c) { return rec<camera_lose>(c, SLOT_camera_lose + 2).action; }, 3},
      {"virtual_video.fps", [](auto& c) { return rec<virtual_video>(c, SLOT_virtual_video + 2).fps; }, 25},
      {"ai_params.Detect_info_flag", [](auto& c) { return rec<ai_mux_params>(c, SLOT_ai_mux_params + 7).Detect_info_flag; }, 1},
      {"ai_params.stabilizer_matching_accurary", [](auto& c) { return rec<ai_mux_params>(c, SLOT_ai_mux_params + 7).stabilizer_matching_accurary; }, 9},
      {"ai_params.botsort_reIDModel", [](auto& c) { return rec<ai_mux_params>(c, SLOT_ai_mux_params + 7).botsort_reIDModel; }, 2},
      {"ai_params.botsort_displayAfterLost", [](auto& c) { return rec<ai_mux_params>(c, SLOT_ai_mux_params + 7).botsort_displayAfterLost; }, 8},
      {"vmd_params.events_flag", [](auto& c) { return rec<vmd_params>(c, SLOT_vmd_params + 7).events_flag; }, 1},
      {"varnok_algo.enable_detect", [](auto& c) { return rec<varnok_algo>(c, SLOT_varnok_algo + 7).enable_detect; }, 1},
      {"varnok_algo.r", [](auto& c) { return rec<varnok_algo>(c, SLOT_varnok_algo + 7).r; }, 1},
      {"pip.pip_mux_mask", [](auto& c) { return rec<pip_setup>(c, SLOT_pip_setup + 7).pip_mux_mask; }, 129},
      {"split_setup.net_protocol", [](auto& c) { return rec<split_setup>(c, SLOT_split_setup + 7).net_protocol; }, 1},
  };
  // The label is streamed into the message because the lambda itself would not show which key
  // failed.
  for (const ReadCase& k : cases) EXPECT_EQ(k.got(c), k.want) << k.what;

  // Text fields are checked outside the table, since its getters return numbers.
  EXPECT_EQ(rec<streaming_channel>(c, 0).ip, "10.1.2.3");
  EXPECT_EQ(rec<net_streaming>(c, SLOT_net_streaming).url, "rtsp://cam/1");
  EXPECT_EQ(rec<src_stan_cam>(c, SLOT_src_stan_cam).src_cam_name, "stan-A");
  EXPECT_EQ(rec<stan_params>(c, SLOT_stan_params).tx_sap_ip, "239.1.1.1");
  EXPECT_EQ(rec<ai_mux_params>(c, SLOT_ai_mux_params + 7).ai_ip, "10.0.0.255");
  EXPECT_EQ(rec<varnok_algo>(c, SLOT_varnok_algo + 7).ip, "10.0.0.9");
  // Keys the file does not name keep their defaults.
  EXPECT_EQ(rec<record_mode>(c, SLOT_record_mode + 2).after_event, 5);
  // The ai_params group of mux_7 was read, yet it has no such key, so 45 is the default and not a
  // leftover of a skipped group.
  EXPECT_EQ(rec<ai_mux_params>(c, SLOT_ai_mux_params + 7).track_frames_until_give_up, 45);
}

// Covers two ways of lacking settings: channels 3 to 6 have no mux group, while 1, 2 and 7 have
// one that holds no mux_setup or net_streaming. Both must end in the same defaults.
TEST(cfg_records_channel, ChannelWithoutGroupKeepsItsOwnDefaults) {
  Unit u(k_channel_file);  // no mux_3 .. mux_6
  for (int ch = 0; ch < 8; ++ch) {
    const streaming_channel* s = u.at<streaming_channel>(SLOT_streaming_channel + ch);
    ASSERT_NE(s, nullptr);
    // Channel 0 takes its address, port and URL from the file, so the default checks below would
    // fail for it; only its slot is checked.
    if (ch == 0) continue;  // read from the file
    EXPECT_EQ(s->channel, ch);
    // The default port depends on the channel: channel 3 gets 1238 and channel 7 gets 1242.
    EXPECT_EQ(s->port, 1235 + ch) << ch;
    EXPECT_EQ(s->protocol, 1);
    EXPECT_EQ(s->audio_src, -1);
    EXPECT_EQ(s->data_src, -1);
    EXPECT_EQ(s->ip, "192.168.0.1");
    // Unlike the port above, the default URL does not follow the channel; it names 1235 for each
    // of them.
    EXPECT_EQ(u.at<net_streaming>(SLOT_net_streaming + ch)->url, "udp://@:1235") << ch;
  }
}

// Records whose Write() order differs from their Read() order: the keys of a
// freshly written group appear in the file in the documented order.
TEST(cfg_records_channel, WriteStoresKeysInTheDocumentedOrder) {
  // The slot selects the record to write, and path is the group where its keys must appear.
  struct Case {
    int slot;
    const char* path;
    std::vector<std::string> order;
  };
  // Each row uses a different channel, so its group is new when written. In a group that already
  // held keys, those would keep their places and hide the order in which Write() adds the rest.
  const Case cases[] = {
      {SLOT_record_mode + 4, "qbrx.mux_4.record_mode",
       {"index_mode", "encryption_mode", "split_mode", "split_time_min", "split_naming", "disc_sync", "sync_cycle_ms",
        "cycle_mode", "cycle_sec", "before_event", "after_event", "protocol", "space_between_event", "delete_auto"}},
      {SLOT_ai_mux_params + 5, "qbrx.mux_5.ai_params",
       {"enable", "level", "ai_model", "draw_rec", "draw_type", "send_msg", "ai_port", "ai_ip", "msg_type",
        "Detect_info_flag", "ai_enable_gpio", "pin_number", "ai_gpio_on_period_ms", "ai_gpio_ignore_sec",
        "stabilizer_enable", "stabilizer_matching_accurary", "stabilizer_prev_weight",
        "stabilizer_frames_until_givesup", "tracker_enable", "track_frames_until_give_up", "track_low_detection_conf",
        "track_strong_detection_limit", "track_matching_accuracy", "tracker_type", "botsort_reIdEnable",
        "botsort_reIDModel", "botsort_newTrackThresh", "botsort_minimumBoxOverlap", "botsort_minimumVisualMatch",
        "botsort_motionVsReIdWeight", "botsort_displayAfterLost"}},
      {SLOT_varnok_algo + 6, "qbrx.mux_6.varnok_algo",
       {"enable", "enable_detect", "draw_rec_flag", "send_rect_list_flag", "port", "ip", "fps", "r", "g", "b",
        "thickness"}},
      {SLOT_streaming_channel + 1, "qbrx.mux_1.mux_setup",
       {"auto_activ", "start_mode", "video_uuid", "audio_src", "data_src", "interface", "netmode", "protocol", "ip",
        "port", "uart_no", "pretend_auto", "display", "ttl"}},
  };
  // One Unit serves all rows. The groups pile up in the same document, which is harmless because
  // no two rows share a path.
  Unit u;
  for (const Case& k : cases) {
    // The cast to the common base lets one loop write records of unrelated classes. It gives null
    // for an empty slot too, which the next line turns into a failure before Write() is called.
    auto* r = dynamic_cast<cfg_record*>(u.cfg->slots[k.slot]);
    ASSERT_NE(r, nullptr) << k.path;
    ASSERT_EQ(r->Write(), 0) << k.path;
    auto doc = u.read_back();
    // lookup() throws when a path is missing, so existence is asserted first to get a plain
    // failure that names the path.
    ASSERT_TRUE(doc->exists(k.path)) << k.path;
    EXPECT_EQ(member_names(doc->lookup(k.path)), k.order) << k.path;
  }
}

// Groups that belong to classes without a record in the holder must pass through a rewrite of the
// file with their values intact.
TEST(cfg_records_channel, ClassesWithoutInstancesAreNeverTouched) {
  // The values differ from the class defaults where those are checked below: enable is 5 while the
  // default for channel 0 is 1, and user_gamma is 1 while the default is 75. A record that wrote
  // its defaults here would therefore be noticed.
  const char* text = R"(qbrx = { mux_0 = { quality = { enable = 5; }; encryption = { encryption_mode = 1; };
                        encoder_tune_setup = { user_gamma = 1; }; }; };)";
  Unit u(text);
  // Writing one unrelated record stores the whole document, so the three groups above are written
  // out again along with it.
  ASSERT_EQ(u.at<camera_lose>(SLOT_camera_lose)->Write(), 0);
  auto doc = u.read_back();
  EXPECT_EQ(static_cast<int>(doc->lookup("qbrx.mux_0.quality.enable")), 5);
  EXPECT_EQ(static_cast<int>(doc->lookup("qbrx.mux_0.encryption.encryption_mode")), 1);
  EXPECT_EQ(static_cast<int>(doc->lookup("qbrx.mux_0.encoder_tune_setup.user_gamma")), 1);
  // The opposite check: groups that were not in the file must not appear because of the write.
  for (const char* g : {"automatic_mode", "video_stabilizer"})
    EXPECT_FALSE(doc->exists(std::string("qbrx.mux_0.") + g)) << g;
  // Walks the whole slot array instead of a known range, so creating one of these classes in an
  // unexpected place is also caught. The cast gives null both for an empty slot and for a record
  // of another class.
  for (int s = 0; s < QBXR_SLOT_COUNT; ++s) {
    EXPECT_EQ(dynamic_cast<quality_mux*>(u.cfg->slots[s]), nullptr);
    EXPECT_EQ(dynamic_cast<encoder_tune_setup*>(u.cfg->slots[s]), nullptr);
  }

  // Constructed directly they carry their own defaults and rules.
  libconfig::Config d;
  // The default depends on the channel: 1 for channel 0 and 0 for channels 1 to 7.
  for (int ch = 0; ch < 8; ++ch) EXPECT_EQ(quality_mux(&d, ch).enable, ch == 0 ? 1 : 0) << ch;
  // The record is given the address of d, so d is declared first and outlives it.
  encoder_tune_setup t(&d, 3);
  t.user_gamma = 1;
  t.slice_size_mode = 9;
  t.me_search_range = 0;
  // Three fields were moved off their defaults beforehand, so the checks show that Reset()
  // restores them: 1 back to 75, 9 back to 1 and 0 back to 3.
  t.Reset();
  // Reset() restores settings but keeps the channel passed to the constructor; otherwise the
  // record would lose track of which channel it belongs to.
  EXPECT_EQ(t.channel, 3);
  EXPECT_EQ(t.user_gamma, 75);
  EXPECT_EQ(t.slice_size_mode, 1);
  EXPECT_EQ(t.me_search_range, 3);
  EXPECT_EQ(t.chroma_qp_offset, 10);
  EXPECT_EQ(stabilizer(&d, 0).center, 60);
}
