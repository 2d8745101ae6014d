// The open record the binding hands the plug-in, filled from record 33 word
// by word: every word of the record carries its own offset, so a member fed
// from the wrong word shows which one it took.
#include <gtest/gtest.h>

#include <cstring>

#include "ai_bind/hailo_bind.h"

namespace {

// Two tables drive the check: a loop writes a known value into each word of the record by byte
// offset, and the cases list pairs each member of the filled open parameters with the offset it
// must come from. Adding or moving a member means changing its row, and a new float word must also
// join float_offsets.
TEST(HailoBind, OpenRecordTakesEachRecord33WordItsOwnMember) {
  hailo_ai_param_t ha{};
  auto* words = reinterpret_cast<uint8_t*>(&ha);
  // Integer words hold 1000 + offset, float words offset + 0.5.
  const int float_offsets[] = {8, 68, 72, 188, 192, 196, 200, 216, 220, 224};
  for (int off = 0; off < 248; off += 4) {
    // Bytes 88 to 187 hold text, so they keep the zeros of the value initialisation until the
    // snprintf below writes the path.
    if (off >= 88 && off < 188) continue;  // the re-identification model path
    bool is_float = false;
    for (int f : float_offsets) is_float = is_float || f == off;
    if (is_float) {
      // An offset plus one half is exact in a float (68 gives 68.5), which lets the comparison
      // below be exact too.
      const float v = float(off) + 0.5f;
      std::memcpy(words + off, &v, 4);
    } else {
      // Integers start at 1000 while the float values end at 224.5, so a member reading a word of
      // the other kind cannot match by chance.
      const int32_t v = 1000 + off;
      std::memcpy(words + off, &v, 4);
    }
  }
  std::snprintf(ha.botsort_reIDModel_path, sizeof ha.botsort_reIDModel_path, "/models/reid.hef");
  // A path filling its whole field (no terminator) is cut at the field's end.
  std::memset(ha.model_path, 'm', sizeof ha.model_path);

  hailo_demo_open_params_t op;
  // The arguments 25 and 3 come back as frame_rate and mux. Neither value occurs in the record's
  // words, so a member wrongly taken from the record would show.
  hailo_bind_fill_open(ha, 25, 3, op);
  auto i = [](int off) { return 1000 + off; };
  auto f = [](int off) { return float(off) + 0.5f; };
  // A double holds every 32-bit integer and every float without loss, so one table can serve both
  // kinds with exact equality.
  const struct {
    const char* member;
    double got;
    double want;
  } cases[] = {
      {"mux", double(op.mux), 3},
      {"ai_confidence", op.ai_confidence, f(8)},
      {"send_msg", double(op.send_msg), i(12)},
      {"ai_ip", double(op.ai_ip), i(16)},
      {"ai_port", double(op.ai_port), i(20)},
      {"msg_type", double(op.msg_type), i(24)},
      {"Detect_info_flag", double(op.Detect_info_flag), i(28)},
      {"draw_rec", double(op.draw_rec), i(32)},
      {"ai_event_enable (member 9 from offset 40)", double(op.ai_event_enable), i(40)},
      {"draw_type (member 10 from offset 36)", double(op.draw_type), i(36)},
      {"ai_enable_gpio", double(op.ai_enable_gpio), i(44)},
      {"pin_number", double(op.pin_number), i(48)},
      {"ai_gpio_on_period_ms", double(op.ai_gpio_on_period_ms), i(52)},
      {"tracker_enable", double(op.tracker_enable), i(76)},
      {"tracker_type", double(op.tracker_type), i(80)},
      {"frame_rate (record 5)", double(op.frame_rate), 25},
      {"track_frames_until_give_up", double(op.track_frames_until_give_up), i(212)},
      {"track_low_detection_conf", op.track_low_detection_conf, f(216)},
      {"track_strong_detection_limit", op.track_strong_detection_limit, f(220)},
      {"track_matching_accuracy", op.track_matching_accuracy, f(224)},
      {"botsort_reIdEnable", double(op.botsort_reIdEnable), i(84)},
      {"botsort_newTrackThresh", op.botsort_newTrackThresh, f(188)},
      {"botsort_minimumBoxOverlap", op.botsort_minimumBoxOverlap, f(192)},
      {"botsort_minimumVisualMatch", op.botsort_minimumVisualMatch, f(196)},
      {"botsort_motionVsReIdWeight", op.botsort_motionVsReIdWeight, f(200)},
      {"botsort_displayAfterLost", double(op.botsort_displayAfterLost), i(204)},
      {"ai_gpio_ignore_sec (member 28 from offset 56)", double(op.ai_gpio_ignore_sec), i(56)},
      {"class_number", double(op.class_number), i(228)},
      {"attach_results", double(op.attach_results), 0},
      {"stabilizer_enable", double(op.stabilizer_enable), i(60)},
      {"stabilizer_frames_until_givesup", double(op.stabilizer_frames_until_givesup), i(64)},
      {"stabilizer_matching_accurary", op.stabilizer_matching_accurary, f(68)},
      {"stabilizer_prev_weight", op.stabilizer_prev_weight, f(72)},
      {"app", double(op.app), i(208)},
  };
  // A mismatch does not stop the loop, so one run names every misplaced member.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.member;
  // The 16 bytes at 232 are copied as they are.
  EXPECT_EQ(std::memcmp(&op.ai_class_mask1, words + 232, 8), 0);
  // Words 240 and 244, holding 1240 and 1244, are compared as raw bytes, whatever type the mask
  // has.
  EXPECT_EQ(std::memcmp(&op.ai_class_mask2, words + 240, 8), 0);
  EXPECT_EQ(op.botsort_reIDModel_path, "/models/reid.hef");
  // The expected string is exactly as long as the field, so reading past its end would add
  // characters and fail.
  EXPECT_EQ(op.model_path, std::string(sizeof ha.model_path, 'm'));
}

}  // namespace
