// Display, overlay, audio and playback records: their group names, the
// players without a group, and the panorama arrays.
#include "records_fixture.h"

namespace {
using rec_test::member_names;
using rec_test::stderr_of;
using rec_test::Unit;

// Looks the record up on each call instead of keeping a pointer, so a check made after start()
// sees what the slot holds at that time.
panorama_setup* pano(Unit& u) { return u.at<panorama_setup>(SLOT_panorama_setup); }
}  // namespace

// Records with an index find their group through their slot. Most checks pair a filled record with
// a neighbour missing from the text, so an index that is off by one shows up as a value in the
// wrong record.
TEST(cfg_records_display, GroupNamesOfIndexedRecords) {
  Unit u(R"(qbrx = {
    display = { mode_index = 2; };
    display_setup = { fb_1 = { mode = 2; mode_name = "1080p60"; rotate = 180; }; };
    mux_6 = { user_overlay = { text_3 = { mode = 1; type = 1; text = "cam six"; }; }; };
    ch_1 = { audio_source = { codec = 2; sample_rate = 0; bits_per_sample = 8; }; };
    demux_3 = { playbak_setup = { auto_mode = 1; volume = 150; url = "rtsp://x/y"; }; };
    gps_osd = { coordinates_format = 2; };
  };)");
  EXPECT_EQ(u.at<display_params_cfg>(SLOT_display_params_cfg)->mode_index, 2);
  const display_setup* fb1 = u.at<display_setup>(SLOT_display_setup + 1);
  EXPECT_EQ(fb1->output_no, 1);
  EXPECT_EQ(fb1->mode_name, "1080p60");
  EXPECT_EQ(fb1->rotate, 180);
  EXPECT_EQ(u.at<display_setup>(SLOT_display_setup)->rotate, 0);

  // Overlay slots run four to a channel, channel first: 4 * 6 + 3 = 27 is item 3 of channel 6,
  // stored in mux_6 under text_3.
  const overlay_mode* o = u.at<overlay_mode>(SLOT_overlay_mode + 4 * 6 + 3);
  EXPECT_EQ(o->channel, 6);
  EXPECT_EQ(o->item, 3);
  EXPECT_EQ(o->text, "cam six");
  EXPECT_EQ(o->position, 2);  // default
  EXPECT_EQ(u.at<overlay_mode>(SLOT_overlay_mode + 4 * 6 + 2)->text, "");

  const audio_source* a1 = u.at<audio_source>(SLOT_audio_source + 1);
  EXPECT_EQ(a1->codec, 2);
  EXPECT_EQ(a1->bits_per_sample, 8);
  EXPECT_EQ(u.at<audio_source>(SLOT_audio_source)->codec, 7);

  const playback_demux* p3 = u.at<playback_demux>(SLOT_playback_demux + 3);
  // The volume is not clamped on reading, although 150 is above the default of 100.
  EXPECT_EQ(p3->volume, 150);  // stored as given
  EXPECT_EQ(p3->url, "rtsp://x/y");
  EXPECT_EQ(u.at<gps_osd>(SLOT_gps_osd)->coordinates_format, 2);

  // Writes land in the same groups.
  overlay_mode* o2 = u.at<overlay_mode>(SLOT_overlay_mode + 4 * 2 + 1);
  // Offset 4 * 2 + 1 = 9 is item 1 of channel 2. The text has no mux_2, so Write() has to create
  // the outer groups as well.
  o2->text = "hello";
  ASSERT_EQ(o2->Write(), 0);
  audio_source* a0 = u.at<audio_source>(SLOT_audio_source);
  // The text names only ch_1, so ch_0 is created here and its members show the order used by
  // Write().
  ASSERT_EQ(a0->Write(), 0);
  auto doc = u.read_back();
  EXPECT_EQ(std::string(doc->lookup("qbrx.mux_2.user_overlay.text_1.text").c_str()), "hello");
  EXPECT_EQ(member_names(doc->lookup("qbrx.ch_0.audio_source")),
            (std::vector<std::string>{"sterio_enable", "adc_gain", "cap_gain", "left_mixer_gain", "quality", "codec",
                                      "sample_rate", "bitrate", "channels", "bits_per_sample", "input"}));
}

// There are eight player records but groups for only the first four. The others still get their
// defaults in memory, and their Write() must fail without side effects.
TEST(cfg_records_display, PlayersFourToSevenHaveNoGroup) {
  Unit u(R"(qbrx = { demux_0 = { playbak_setup = { volume = 10; }; }; };)");
  for (int d = 0; d < 8; ++d) {
    playback_demux* p = u.at<playback_demux>(SLOT_playback_demux + d);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->demux, d);
    EXPECT_EQ(p->volume, d == 0 ? 10 : 100) << d;
    EXPECT_EQ(p->stream_enable_mask, 1);
    EXPECT_EQ(p->url, "udp://@:1235");
    // Each player gets its own volume, 30 for player 0 up to 37 for player 7, so a write landing
    // in another player's group is detected after the loop.
    p->volume = 30 + d;
    const std::string before = u.main_text();
    int rc = 0;
    // stderr_of returns the captured text, so the result of Write() leaves the lambda through the
    // captured rc.
    const std::string err = stderr_of([&] { rc = p->Write(); });
    if (d < 4) {
      EXPECT_EQ(rc, 0) << d;
    } else {
      EXPECT_EQ(rc, -1) << d;
      EXPECT_NE(err.find("Error write to config file."), std::string::npos) << d;
      // Comparing the full text shows that a failed Write() did not touch the file, not even its
      // layout.
      EXPECT_EQ(u.main_text(), before) << d;
    }
  }
  auto doc = u.read_back();
  for (int d = 0; d < 4; ++d)
    EXPECT_EQ(static_cast<int>(doc->lookup("qbrx.demux_" + std::to_string(d) + ".playbak_setup.volume")), 30 + d);
  // Checked after all eight writes, so a group left in the document by a failed write and stored
  // by a later one would also be found.
  for (const char* g : {"demux_4", "demux_5", "demux_6", "demux_7"}) EXPECT_FALSE(doc->exists(std::string("qbrx.") + g));
}

TEST(cfg_records_display, PanoramaArraysAreCutToTheirSizes) {
  // The expected arrays hold the values in memory after reading, which are also the values Write()
  // must store.
  struct Case {
    const char* group;  // body of qbrx.panorama_setup
    std::vector<int> positions;
    std::vector<int> muxes;
    int active;
    bool writes = true;  // false: a key of another type makes Write() fail
  };
  // Extra elements are dropped and missing ones keep their defaults, so [9] gives 9, 100, 1240,
  // 100. Numbers too large for an element wrap: 40000 becomes -25536 in 16 bits and 300 becomes 44
  // in 8 bits. A string in active reads as 0, but that key then makes Write() fail.
  const Case cases[] = {
      {"", {640, 100, 1240, 100}, {1, 2, 3}, 1},
      {"cameras_position = [1, 2, 3, 4, 5, 6]; muxes = [7, 6, 5, 4];", {1, 2, 3, 4}, {7, 6, 5}, 1},
      {"cameras_position = [9]; active = 0;", {9, 100, 1240, 100}, {1, 2, 3}, 0},
      {"cameras_position = [40000, -5]; muxes = [300];", {40000 - 65536, -5, 1240, 100}, {300 - 256, 2, 3}, 1},
      {"active = \"yes\";", {640, 100, 1240, 100}, {1, 2, 3}, 0, false},
      {"bg_width = 3840; bg_hight = 720; sub_roi_y = 0;", {640, 100, 1240, 100}, {1, 2, 3}, 1},
  };
  for (const Case& k : cases) {
    Unit u(std::string("qbrx = { panorama_setup = { ") + k.group + " }; };");
    panorama_setup* p = pano(u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(p->cameras_position[i], k.positions[i]) << k.group << " #" << i;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(p->muxes[i], k.muxes[i]) << k.group << " #" << i;
    EXPECT_EQ(p->active, k.active) << k.group;

    // Write leaves exactly four and three int elements holding the memory values.
    if (!k.writes) {
      int rc = 0;
      const std::string err = rec_test::stderr_of([&] { rc = p->Write(); });
      EXPECT_EQ(rc, -1) << k.group;
      EXPECT_NE(err.find("Error write to config file."), std::string::npos) << k.group;
      // Nothing was stored for this row, so the read-back checks below do not apply.
      continue;
    }
    ASSERT_EQ(p->Write(), 0) << k.group;
    auto doc = u.read_back();
    const libconfig::Setting& g = doc->lookup("qbrx.panorama_setup");
    // Only the empty body shows the order of Write(); in the other rows, keys already in the file
    // come first.
    if (k.group[0] == '\0') {  // a new group takes the documented order
      EXPECT_EQ(member_names(g), (std::vector<std::string>{"bg_width", "bg_hight", "bg_color", "sub_roi_x",
                                                           "sub_roi_y", "cameras_position", "muxes", "active"}));
    }
    ASSERT_TRUE(g["cameras_position"].isArray());
    // The stored length is fixed whatever the file held: six positions shrink to four, and a
    // single one grows to four.
    ASSERT_EQ(g["cameras_position"].getLength(), 4) << k.group;
    ASSERT_EQ(g["muxes"].getLength(), 3) << k.group;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(static_cast<int>(g["cameras_position"][i]), k.positions[i]) << k.group;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(static_cast<int>(g["muxes"][i]), k.muxes[i]) << k.group;
    EXPECT_EQ(static_cast<int>(g["active"]), k.active);

    // Reading the stored file again must change nothing: a wrapped -25536 fits its element and
    // comes back as it is.
    u.start();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(pano(u)->cameras_position[i], k.positions[i]) << k.group;
  }
}

// The strings in muxes make the read of this record fail. The good values beside them, bg_width =
// 1000 and positions 1 and 2, must not be kept either, so no half-read record remains.
TEST(cfg_records_display, PanoramaElementOfAnotherTypeLeavesTheRecordAsItWas) {
  Unit u(R"(qbrx = { panorama_setup = { bg_width = 1000; cameras_position = [1, 2]; muxes = ["a", "b"]; };
                     display = { mode_index = 4; }; };)");
  // The read pass went on past the failing record ...
  EXPECT_EQ(u.at<display_params_cfg>(SLOT_display_params_cfg)->mode_index, 4);
  EXPECT_NE(u.err.find("Error read_cfg()"), std::string::npos) << u.err;
  // ... which kept its defaults whole.
  panorama_setup* p = pano(u);
  EXPECT_EQ(p->bg_width, 1920);
  EXPECT_EQ(p->cameras_position[0], 640);
  EXPECT_EQ(p->muxes[0], 1);

  // Its Write() replaces the array that does not hold ints.
  p->muxes[0] = 4;
  // The write succeeds here, unlike the row above with a string in active: an array with elements
  // of another type is replaced, while a single key of another type is refused.
  ASSERT_EQ(p->Write(), 0);
  auto doc = u.read_back();
  const libconfig::Setting& m = doc->lookup("qbrx.panorama_setup.muxes");
  ASSERT_EQ(m.getLength(), 3);
  EXPECT_EQ(static_cast<int>(m[0]), 4);
  // The last element was not assigned, so 3 is the default that survived the failed read.
  EXPECT_EQ(static_cast<int>(m[2]), 3);
}
