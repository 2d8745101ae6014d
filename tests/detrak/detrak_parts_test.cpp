// The plug-in's parts: decoding and cleaning of detections, the detection
// datagrams, drawing, class names, runtime parameters, the write thread's
// frame choice, the tracker glue and the GPIO pulse.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "context.h"
#include "detrak_test_frames.h"
#include "unit_test_support.h"
#include "unit_wait.h"

using namespace detrak;
using namespace detrak_test;

namespace {

// Calls the plug-in's functions directly, mostly by filling the fixed arrays of a Dets, passing
// them in and checking the arrays and the returned count, since decoding, suppression, smoothing
// and tracking edit them in place. Several cases touch state that outlives a call: the
// stabilizer's history, classMap, and the settings and trackers inside hailo_imp_t. They therefore
// reset or fill that state before they rely on it. File-based cases work under a temporary root,
// and the frame memory set up for the process is removed once after the last test.
struct FrameMemEnv : ::testing::Environment {
  void TearDown() override { framemem_remove(); }
};
// Runs during static initialisation, before main starts the tests, so both variables are in place
// before a test makes a frame. The process id in the name keeps two runs at the same time apart.
// GoogleTest takes ownership of the environment object and deletes it.
const bool g_env = [] {
  setenv("UNIT_FRAMEMEM", ("detrak_parts_" + std::to_string(getpid())).c_str(), 1);
  setenv("UNIT_FRAMEMEM_MB", "512", 1);
  ::testing::AddGlobalTestEnvironment(new FrameMemEnv);
  return true;
}();

const std::string kFix = std::string(UNIT_FIXTURES_DIR) + "/detrak/";

using unit_test::wait_until;

// One set of detection arrays, zeroed at construction, so slots that were not filled read as class
// 0 with score 0. n counts the filled slots and is what the tests pass as the detection count;
// functions that return a new count do not update it.
struct Dets {
  detections_t d{};
  int n = 0;
  // The order is top, left, bottom, right, so y comes before x. There is no bounds check: the
  // caller must keep n below the array length.
  void add(float top, float left, float bottom, float right, uint32_t cls, float score) {
    d.boxes[n][0] = top;
    d.boxes[n][1] = left;
    d.boxes[n][2] = bottom;
    d.boxes[n][3] = right;
    d.class_ids[n] = cls;
    d.scores[n] = score;
    ++n;
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// Decoding

TEST(FillBoxes, ThresholdScalingAndClearing) {
  // class 1: two records, class 2: one record
  std::vector<float> out = {2, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f,     // exactly 0.5: dropped at level 5
                            /* */ 0.5f, 0.25f, 0.75f, 1.0f, 0.51f,  // kept
                            1, 0.0f, 0.0f, 0.5f, 0.5f, 0.9f};
  const size_t size = out.size();
  Dets t;
  // The buffer holds, class after class, a count followed by that many records of five floats:
  // four edges and a score. Here class 1 has its count at index 0 and records at 1 to 10, class 2
  // its count at 11 and its record at 12 to 16. The size is given in floats, 17, not in bytes.
  int n = fill_boxes(5.0f, out.data(), size, t.d.boxes, t.d.class_ids, t.d.scores, 2);
  ASSERT_EQ(n, 2);
  EXPECT_EQ(t.d.class_ids[0], 1u);
  // Edges arrive as fractions and leave in the 640 x 640 network space: 0.5 * 640 = 320, 0.25 *
  // 640 = 160, 0.75 * 640 = 480.
  EXPECT_FLOAT_EQ(t.d.boxes[0][0], 320.f);
  EXPECT_FLOAT_EQ(t.d.boxes[0][1], 160.f);
  EXPECT_FLOAT_EQ(t.d.boxes[0][2], 480.f);
  EXPECT_FLOAT_EQ(t.d.boxes[0][3], 640.f);
  EXPECT_FLOAT_EQ(t.d.scores[0], 0.51f);
  EXPECT_EQ(t.d.class_ids[1], 2u);
  for (float v : out) EXPECT_EQ(v, 0.f);  // buffer clean for the next output
}

// Counts come as floats out of the network buffer, so they must be limited before they are used as
// integers or loop bounds. In the truncated case the buffer has 8 floats: the count and the first
// record use 6, and the 2 left cannot make a second record, so the result is 1 although the count
// says 2.
TEST(FillBoxes, CountsBoundedByTheOutputFrameAndTheArrays) {
  struct Case {
    const char* what;
    std::vector<float> out;
    int classes;
    int want;
  } cases[] = {
      {"class count above the network's: walk stops at the frame end", {1, 0, 0, .5f, .5f, .9f}, 80, 1},
      {"count larger than the frame", {1e9f, 0, 0, .5f, .5f, .9f}, 1, 1},
      {"count beyond any integer", {1e30f, 0, 0, .5f, .5f, .9f}, 1, 1},
      {"negative count", {-3, 0, 0, .5f, .5f, .9f}, 1, 0},
      {"not a number", {std::nanf(""), 0, 0, .5f, .5f, .9f}, 1, 0},
      {"truncated record", {2, 0, 0, .5f, .5f, .9f, 0, 0}, 1, 1},
  };
  for (auto& c : cases) {
    // Exactly sized heap buffer: a read past it is caught by the sanitizer.
    std::unique_ptr<float[]> buf(new float[c.out.size()]);
    std::copy(c.out.begin(), c.out.end(), buf.get());
    Dets t;
    EXPECT_EQ(fill_boxes(5.0f, buf.get(), c.out.size(), t.d.boxes, t.d.class_ids, t.d.scores, c.classes), c.want)
        << c.what;
  }
  // More boxes above the threshold than the arrays hold.
  std::vector<float> big(1 + 5 * 1500);
  // One count and 1500 records make 7501 floats. The score is the fifth float of a record, so
  // record 0 has it at index 5. The edges stay zero because only the score decides here.
  big[0] = 1500;
  for (int i = 0; i < 1500; ++i) big[size_t(1 + 5 * i + 4)] = 0.9f;
  Dets t;
  // The result stops at kMaxDetections, not at the 1500 offered. The check has meaning only while
  // that limit is below 1500.
  EXPECT_EQ(fill_boxes(5.0f, big.data(), big.size(), t.d.boxes, t.d.class_ids, t.d.scores, 1), kMaxDetections);
}

TEST(Overlap, SameClassAboveOneTenthKeepsTheBetterScore) {
  // IoU of these two boxes is exactly 0.1 with inclusive edges (20 / 200).
  Dets t;
  // With inclusive edges this box covers 10 x 10 = 100 pixels and the next one 12 x 10 = 120. They
  // share columns 8 and 9, which is 20 pixels, so the union is 100 + 120 - 20 = 200.
  t.add(0, 0, 9, 9, 3, 0.6f);
  t.add(0, 8, 9, 19, 3, 0.9f);
  t.add(0, 8, 9, 19, 4, 0.7f);  // another class is never suppressed
  EXPECT_FLOAT_EQ(iou_calc_c(t.d.boxes[0], t.d.boxes[1]), 0.1f);
  // Suppression clears the loser's class and score in its own slot and does not close the gap, so
  // indexes and the count stay as they were. Later steps have to skip such slots. The limit is
  // inclusive: an overlap of exactly 0.1 already suppresses.
  fix_overlap_boxes(t.n, t.d.scores, t.d.boxes, t.d.class_ids);
  EXPECT_EQ(t.d.class_ids[0], 0u);
  EXPECT_EQ(t.d.scores[0], 0.f);
  EXPECT_EQ(t.d.class_ids[1], 3u);
  EXPECT_EQ(t.d.class_ids[2], 4u);
  // Just below 0.1: both stay.
  Dets u;
  u.add(0, 0, 9, 9, 3, 0.6f);
  // Columns 9 to 20 share only column 9 with the first box, so the ratio is 10 / 210, about 0.048.
  u.add(0, 9, 9, 20, 3, 0.9f);  // overlap 10, union 210
  fix_overlap_boxes(u.n, u.d.scores, u.d.boxes, u.d.class_ids);
  EXPECT_EQ(u.d.class_ids[0], 3u);
}

TEST(Stabilizer, CarriesVanishedDetectionsForMaxAgeFrames) {
  struct Case {
    int max_age;
    int frames_reported;
  } cases[] = {{5, 5}, {0, 0}, {1, 1}};
  for (auto c : cases) {
    // The history lives outside the arguments and survives from call to call, so every case has to
    // start from an empty one.
    stabilizer_reset();
    Dets t;
    t.add(10, 10, 50, 50, 1, 0.5f);  // exactly 0.5 at level 5 is kept
    // The score limit includes equality here, unlike in fill_boxes, which drops a score of exactly
    // 0.5 at level 5.
    ASSERT_EQ(stabilizer(t.n, c.max_age, t.d.class_ids, t.d.boxes, t.d.scores, 5, 0.5f, 0.3f, 0), 1);
    int reported = 0;
    for (int f = 0; f < 10; ++f) {
      Dets e;
      // No new detection is passed in, so whatever comes back was written into the empty arrays
      // from the history. Ten frames are more than the longest age of 5, so the loop also shows
      // that the carrying ends.
      int n = stabilizer(0, c.max_age, e.d.class_ids, e.d.boxes, e.d.scores, 5, 0.5f, 0.3f, 0);
      if (n == 1) {
        ++reported;
        EXPECT_FLOAT_EQ(e.d.boxes[0][2], 50.f);
      }
    }
    EXPECT_EQ(reported, c.frames_reported) << "max age " << c.max_age;
  }
  // A detection that stays is smoothed towards its history; other muxes are apart.
  stabilizer_reset();
  Dets a;
  a.add(0, 0, 100, 100, 1, 0.9f);
  stabilizer(a.n, 5, a.d.class_ids, a.d.boxes, a.d.scores, 5, 0.5f, 0.25f, 1);
  Dets b;
  b.add(0, 0, 100, 120, 1, 0.8f);
  ASSERT_EQ(stabilizer(b.n, 5, b.d.class_ids, b.d.boxes, b.d.scores, 5, 0.5f, 0.25f, 1), 1);
  // The weight of 0.25 belongs to the history and the rest to the new box: 120 * 0.75 + 100 * 0.25
  // = 115. The score is not blended; the newest one is reported.
  EXPECT_FLOAT_EQ(b.d.boxes[0][3], 120.f * 0.75f + 100.f * 0.25f);
  EXPECT_FLOAT_EQ(b.d.scores[0], 0.8f);
  Dets other;
  // Mux 1 has a live history at this point, so a result here would mean that the last argument
  // does not separate the histories.
  EXPECT_EQ(stabilizer(0, 5, other.d.class_ids, other.d.boxes, other.d.scores, 5, 0.5f, 0.25f, 2), 0);
  stabilizer_reset();
}

TEST(ResultList, FramePixelsClippingAndClassFold) {
  Dets t;
  t.add(64, 128, 320, 448, 65, 0.5f);     // class 65 -> 1; score 0.5 kept at level 5
  t.add(-10, -20, 700, 660, 2, 0.9f);     // clipped to the frame
  t.add(0, 0, 10, 10, 1, 0.49f);          // below the level
  // Network coordinates are scaled per axis, x by 1920 / 640 = 3 and y by 1080 / 640 = 1.6875. The
  // first box becomes 128 * 3 = 384, 64 * 1.6875 = 108, 448 * 3 = 1344 and 320 * 1.6875 = 540.
  auto r = fill_user_detact_regions(t.n, 1920, 1080, t.d.class_ids, t.d.boxes, t.d.scores, 5.0f);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].class_id, 1);
  EXPECT_EQ(r[0].x, 384);
  EXPECT_EQ(r[0].y, 108);
  EXPECT_EQ(r[0].w, 1344 - 384);
  EXPECT_EQ(r[0].h, 540 - 108);
  EXPECT_EQ(r[1].x, 0);
  EXPECT_EQ(r[1].y, 0);
  // Size is taken after clipping. The raw edges would be -60 and 1980, which clip to 0 and 1920.
  EXPECT_EQ(r[1].w, 1920);
  EXPECT_EQ(r[1].h, 1080);
  // Edges the network output may hold that no int can: kept inside the frame.
  const float inf = std::numeric_limits<float>::infinity();
  // Converting a float to an int that cannot hold it is undefined in C++, so the limits must be
  // applied while the value is still a float. NaN needs its own care because every ordered
  // comparison with it is false.
  Dets odd;
  odd.add(-inf, -inf, inf, inf, 1, 0.9f);
  odd.add(std::nanf(""), 1e30f, -1e30f, std::nanf(""), 1, 0.9f);
  odd.add(inf, inf, -inf, -inf, 1, 0.9f);
  auto o = fill_user_detact_regions(odd.n, 1920, 1080, odd.d.class_ids, odd.d.boxes, odd.d.scores, 5.0f);
  ASSERT_EQ(o.size(), 3u);
  for (const yolo_res_t& b : o) {
    EXPECT_TRUE(b.x >= 0 && b.x <= 1920 && b.y >= 0 && b.y <= 1080);
    EXPECT_TRUE(b.x + b.w >= 0 && b.x + b.w <= 1920 && b.y + b.h >= 0 && b.y + b.h <= 1080);
  }
  EXPECT_EQ(o[0].w, 1920);
  EXPECT_EQ(o[0].h, 1080);
  // Inverted boxes are kept in the list, not dropped. In the second one the left edge ends at
  // 1920, so no right edge inside the frame can give a positive width. Users of the list must
  // accept widths of zero or less.
  EXPECT_LE(o[1].w, 0);
  EXPECT_LE(o[2].w, 0);
}

TEST(Datagrams, DetectionListLayout) {
  std::vector<yolo_res_t> one = {{1, 0.9f, 0x1234, 0x0102, 300, 400}};
  // Header of 6 bytes: low byte of the frame id (0x1ff gives 0xff), low 32 bits of the time stamp
  // with the least significant byte first, and the number of boxes. Each box adds 9 bytes: x, y, w
  // and h as 16 bits, low byte first, and the class. So 300 = 0x012c is sent as 2c 01. The score
  // is not sent.
  auto d = build_detect_list(0x1ff, 0x1122334455667788LL, one);
  ASSERT_EQ(d.size(), 15u);
  const uint8_t want[15] = {0xff, 0x88, 0x77, 0x66, 0x55, 1, 0x34, 0x12, 0x02, 0x01, 0x2c, 0x01, 0x90, 0x01, 1};
  EXPECT_EQ(std::vector<uint8_t>(d.begin(), d.end()), std::vector<uint8_t>(want, want + 15));
  // An empty list still gives a datagram: the 6-byte header with no boxes.
  EXPECT_EQ(build_detect_list(7, 0, {}).size(), 6u);
}

// ---------------------------------------------------------------------------
// Drawing

TEST(Draw, BoxAndLabelOnNv12Luma) {
  // NV12 holds a full-size luma plane followed by half as many chroma bytes. Filling both with 128
  // makes any drawn black or white pixel stand out.
  std::vector<uint8_t> frame(1920 * 1080 * 3 / 2, 128);
  block_t b{};
  b.fourcc = ipu_fourcc('N', 'V', '1', '2');
  b.width = 1920;
  b.height = 1080;
  b.p_buffer = frame.data();
  // classMap is shared with loadClasses, so it is set here to keep the label independent of which
  // tests ran before.
  classMap = {{0, "background"}, {1, "face"}};
  Dets t;
  t.add(64, 128, 320, 448, 1, 0.9f);
  t.add(400, 400, 500, 500, 0, 0.0f);  // removed by the overlap suppression: not drawn
  draw_detact_objects(t.n, &b, t.d.class_ids, t.d.boxes, t.d.scores, 5.0f);
  auto Y = [&](int x, int y) { return frame[size_t(y) * 1920 + size_t(x)]; };
  // Corners and edges of (384,108)-(1344,540), thickness 4.
  EXPECT_EQ(Y(384, 108), 0);
  EXPECT_EQ(Y(1344, 540), 0);
  EXPECT_EQ(Y(384, 300), 0);
  EXPECT_EQ(Y(1344, 300), 0);
  EXPECT_EQ(Y(800, 108), 0);
  EXPECT_EQ(Y(800, 540), 0);
  EXPECT_EQ(Y(800, 300), 128);  // inside untouched
  EXPECT_EQ(Y(379, 300), 128);  // outside the line
  // White label text from (384, 508) up: some pixels in the band above the origin.
  int white = 0;
  for (int y = 485; y <= 508; ++y)
    for (int x = 384; x < 450; ++x) white += Y(x, y) == 255;
  // A loose lower bound proves that text is there without fixing the exact shape of its letters.
  EXPECT_GT(white, 20);
  EXPECT_EQ(Y(1500, 1000), 128);
  EXPECT_EQ(Y(1800, 900), 128);
  for (size_t i = 1920 * 1080; i < frame.size(); ++i) ASSERT_EQ(frame[i], 128) << "chroma untouched";
  // A class missing from the class names is labelled N/A; the track id labels.
  std::vector<uint8_t> f2(1920 * 1080 * 3 / 2, 128), f3(1920 * 1080 * 3 / 2, 128);
  b.p_buffer = f2.data();
  Dets m;
  m.add(64, 128, 320, 448, 9, 0.9f);
  draw_detact_objects(m.n, &b, m.d.class_ids, m.d.boxes, m.d.scores, 5.0f);
  b.p_buffer = f3.data();
  // The Mat wraps f3's memory without copying and covers just the 1080 luma rows, so the expected
  // picture is drawn straight into the buffer compared below. Where text and box line overlap the
  // later drawing wins, so the order of the two calls matters.
  cv::Mat na(1080, 1920, CV_8UC1, f3.data());
  cv::putText(na, "N/A", cv::Point(384, 508), cv::FONT_HERSHEY_SIMPLEX, 1.0, cv::Scalar(255), 2, cv::LINE_8);
  cv::rectangle(na, cv::Point(384, 108), cv::Point(1344, 540), cv::Scalar(0), 4, cv::LINE_8);
  EXPECT_EQ(f2, f3);
}

// ---------------------------------------------------------------------------
// Class names

TEST(ClassNames, FileRules) {
  unit_test::TempRoot root;
  root.write("/m/net.hef", "x");
  struct Case {
    const char* text;
    // The number leaves out the background entry: 2 classes need exactly the three ids 0, 1 and 2.
    int class_number;
    int want;
  } cases[] = {
      {"0 a\n1 b\n2 c d\n", 2, 0},
      {"0 a\r\n 1 b\t\n2 c\n", 2, 0},
      {"0 a\n1 b\n2 c\n\n", 2, -1},  // empty line after the last entry
      {"0 a\n\n1 b\n2 c\n", 2, -1},
      {"0 a\n1 b\n", 2, -1},         // too few
      {"0 a\n1 b\n1 c\n", 2, -1},    // repeated id: two entries only
      {"0 a\nx b\n2 c\n", 2, -1},
      {"0 a\n1\n2 c\n", 2, -1},
  };
  for (const auto& c : cases) {
    root.write("/m/net.txt", c.text);
    // The names are read from the .txt file beside the network file with the same base name.
    // Carriage returns, leading blanks and trailing tabs are tolerated, but an empty line is an
    // error wherever it stands.
    EXPECT_EQ(loadClasses(root.at("/m/net.hef"), c.class_number), c.want) << c.text;
  }
  root.write("/m/net.txt", "0 a\n1 b\n2 c d\n");
  ASSERT_EQ(loadClasses(root.at("/m/net.hef"), 2), 0);
  EXPECT_EQ(classMap[2], "c d");
  EXPECT_EQ(loadClasses(root.at("/m/none.hef"), 2), -1);
}

// ---------------------------------------------------------------------------
// Runtime parameters

TEST(RuntimeParams, OnlyTheLastPendingUpdateIsApplied) {
  auto p = std::make_unique<hailo_imp_t>();
  hailo_demo_t demo{};
  demo.p_sys = p.get();
  // The frame rates are set by hand because the update must leave them alone; the checks below
  // expect 30 again for mux 3.
  p->tracker_settings[1].frame_rate = 25;
  p->tracker_settings[3].frame_rate = 30;
  p->botsort_params[3].frame_rate = 30;
  p->byte_trackers[3] = std::make_shared<byte_track::BYTETracker>(30, 30, 0.5f, 0.6f, 0.8f);
  updateParams_t a{};
  a.tracker_enable = 1;
  a.draw_type = 1;
  updateParams_t u{};
  u.stabilizer_enable = 1;
  u.stabilizer_frames_until_givesup = 7;
  u.stabilizer_matching_accurary = 0.4f;
  u.stabilizer_prev_weight = 0.3f;
  u.tracker_enable = 1;
  u.tracker_type = 1;
  u.reserved6 = 12345;
  u.track_frames_until_give_up = 60;
  u.track_low_detection_conf = 0.2f;
  u.track_strong_detection_limit = 0.7f;
  u.track_matching_accuracy = 0.8f;
  u.botsort_reIdEnable = 1;
  u.botsort_newTrackThresh = 0.65f;
  u.botsort_minimumBoxOverlap = 0.45f;
  u.botsort_minimumVisualMatch = 0.3f;
  u.botsort_motionVsReIdWeight = 0.9f;
  u.botsort_displayAfterLost = 4;
  u.draw_type = 1;
  EXPECT_EQ(set_ai_parameters(&demo, &a, 1), 0);
  // There is one pending slot for all muxes, and muxUpdateParamsFlag holds the mux it belongs to,
  // or -1 when nothing waits. This call therefore overwrites the update for mux 1 before it was
  // applied.
  EXPECT_EQ(set_ai_parameters(&demo, &u, 3), 0);
  EXPECT_EQ(p->muxUpdateParamsFlag, 3);
  EXPECT_EQ(update_params(p.get(), p->byte_trackers[3]), -1);
  EXPECT_EQ(p->muxUpdateParamsFlag, -1);
  EXPECT_EQ(p->tracker_settings[1].tracker_enable, 0) << "mux 1's update was replaced";
  const auto& t = p->tracker_settings[3];
  EXPECT_EQ(t.tracker_enable, 1);
  EXPECT_EQ(t.tracker_type, 1);
  EXPECT_EQ(t.track_buffer, 60);
  EXPECT_FLOAT_EQ(t.match_thresh, 0.8f);
  EXPECT_EQ(t.frame_rate, 30);
  EXPECT_EQ(t.draw_type, 1);
  const auto& s = p->stabilizer_settings[3];
  EXPECT_EQ(s.enable, 1);
  EXPECT_EQ(s.max_age, 7);
  const auto& b = p->botsort_params[3];
  EXPECT_TRUE(b.enable_reid);
  // BoT-SORT gets the matching accuracy turned round, 1 - 0.8 = 0.2, while the ByteTrack settings
  // take 0.8 as it is. The subtraction rounds in float, hence the tolerance.
  EXPECT_NEAR(b.match_thresh, 0.2f, 1e-6);
  EXPECT_FLOAT_EQ(b.new_track_thresh, 0.65f);
  EXPECT_FLOAT_EQ(b.proximity_thresh, 0.45f);
  EXPECT_FLOAT_EQ(b.appearance_thresh, 0.3f);
  EXPECT_FLOAT_EQ(b.lambda, 0.9f);
  EXPECT_EQ(b.display_after_lost, 4);
  EXPECT_EQ(b.track_buffer, 60);
  EXPECT_EQ(b.frame_rate, 30);
  // The existing tracker is changed in place: it was built with a buffer of 30 and now keeps lost
  // tracks for 30 / 30 * 60 = 60 frames.
  EXPECT_EQ(p->byte_trackers[3]->maxTimeLost(), size_t(30.0 / 30.0 * 60));
  // An update of a mux without trackers only stores the settings.
  EXPECT_EQ(set_ai_parameters(&demo, &u, 5), 0);
  update_params(p.get(), nullptr);
  EXPECT_EQ(p->tracker_settings[5].track_buffer, 60);
  EXPECT_FALSE(p->botsort_trackers[5]);
}

// ---------------------------------------------------------------------------
// The write thread's frame choice

TEST(FrameChoice, NewestFramePriorityServesEveryMux) {
  // Per pass, mux i offers a frame when (pass % period[i]) == 0; a flooding
  // mux (period 1) must not starve the others.
  struct Case {
    std::vector<int> periods;
    // For periods 1 and 2, mux 1 offers 300 frames in 600 passes. If those contested passes are
    // split evenly, mux 1 gets 150 of 300 = 0.5 and mux 0 gets 450 of 600 = 0.75, both a little
    // above the limits.
    std::vector<double> min_share;  // of the passes in which the mux offered a frame
  } cases[] = {
      {{1, 1}, {0.5, 0.5}},
      {{1, 2}, {0.7, 0.45}},
      {{1, 1, 1}, {0.3, 0.3, 0.3}},
      {{1, 3}, {0.8, 0.3}},
      {{1, 1, 4}, {0.3, 0.3, 0.3}},
  };
  for (const auto& c : cases) {
    std::map<int, priority_block_t> table;
    for (int i = 0; i < 16; ++i) table[i] = {};
    std::vector<int> offered(c.periods.size()), served(c.periods.size());
    std::vector<block_t> blocks(c.periods.size() * 2);
    int released = 0;
    // pf_release is a plain function pointer, so its lambda cannot capture. It reaches the counter
    // of the current case through this static pointer, which is set again for every case.
    static int* rel_counter;
    rel_counter = &released;
    for (auto& b : blocks) b.pf_release = [](block_t*) { ++*rel_counter; };
    for (int pass = 0; pass < 600; ++pass) {
      bool any = false;
      for (size_t m = 0; m < c.periods.size(); ++m) {
        if (pass % c.periods[m] != 0) continue;
        block_t* b = &blocks[m * 2 + size_t(pass % 2)];
        b->mux_id = int(m);
        auto& e = table[int(m)];
        // A newer frame replaces one still waiting, which must be released first or it would be
        // lost from the count below.
        if (e.block) block_Release(e.block);
        e.block = b;
        offered[m]++;
        any = true;
      }
      if (!any) continue;
      // Each call serves one frame and empties the other slots too: losers are released and their
      // priority rises. With two flooding muxes, mux 0 wins the first tie, mux 1 goes to priority
      // 1 and wins the next pass.
      block_t* got = get_highest_priority(table);
      ASSERT_NE(got, nullptr);
      served[size_t(got->mux_id)]++;
    }
    for (size_t m = 0; m < c.periods.size(); ++m)
      EXPECT_GE(double(served[m]) / offered[m], c.min_share[m]) << "mux " << m << " of case " << c.periods.size();
    int total_served = 0;
    for (int s : served) total_served += s;
    int total_offered = 0;
    for (int o : offered) total_offered += o;
    // With two muxes of period 1, 1200 frames are offered in 600 passes: 600 are served and 600
    // released. A lost or doubly released frame would break the sum.
    EXPECT_EQ(total_served + released, total_offered) << "every frame is served or released";
  }
  // Equal priorities: the lower mux wins; the loser is next.
  std::map<int, priority_block_t> t;
  block_t a{}, b{};
  a.mux_id = 0;
  b.mux_id = 1;
  a.pf_release = b.pf_release = [](block_t*) {};
  t[1].block = &b;
  t[0].block = &a;
  EXPECT_EQ(get_highest_priority(t), &a);
  EXPECT_EQ(t[1].priority, 1);
  EXPECT_EQ(t[1].block, nullptr);
  EXPECT_EQ(get_highest_priority(t), nullptr);
}

// ---------------------------------------------------------------------------
// Tracker glue

TEST(TrackerGlue, ClassMasks) {
  // Bit n of m1 stands for class n up to 63, and m2 continues from 64, so class 70 is bit 6 of m2.
  // Class 0 fails even with all bits set. Class 128 falls on bit 0 of m2, the same bit as class
  // 64.
  struct Case {
    uint32_t cls;
    uint64_t m1, m2;
    bool pass;
  } cases[] = {
      {0, ~0ull, ~0ull, false}, {1, 1ull << 1, 0, true},   {1, 0, ~0ull, false},      {63, 1ull << 63, 0, true},
      {64, 0, 1ull, true},      {70, 0, 1ull << 6, true},  {70, ~0ull, 1ull << 5, false}, {70, 0, ~(1ull << 6), false},
      {128, 0, 1ull, true},     {127, 0, 1ull << 63, true},
  };
  for (auto c : cases) EXPECT_EQ(class_passes(c.cls, c.m1, c.m2), c.pass) << c.cls;
}

namespace {
// Objects moving on straight lines in network coordinates.
struct Mover {
  float x, y, vx, vy, w, h;
  uint32_t cls;
};
// The position is the start plus speed times frame number. The first mover of the ByteTrack case
// is at x = 20 + 4 * 10 = 60 and y = 20 + 10 = 30 in frame 10, so its box is 30, 60, 110, 100.
// Boxes are appended, so each frame needs a fresh Dets.
void scene_frame(const std::vector<Mover>& ms, int f, Dets& t) {
  for (const auto& m : ms) {
    float x = m.x + m.vx * float(f), y = m.y + m.vy * float(f);
    t.add(y, x, y + m.h, x + m.w, m.cls, 0.9f);
  }
}
// Which track id each object got in each frame (matched by nearest box centre).
std::vector<std::vector<uint32_t>> ids_per_frame;
}  // namespace

TEST(TrackerGlue, ByteTrackKeepsIdsOfMovingObjects) {
  std::vector<Mover> ms = {{20, 20, 4, 1, 40, 80, 1}, {500, 40, -3, 2, 40, 80, 1}, {200, 400, 1, -3, 60, 60, 2},
                           {300, 300, 0, 0, 30, 30, 70}};
  byte_track::BYTETracker tracker(30, 30, 0.5f, 0.6f, 0.8f);
  const uint64_t m1 = (1ull << 1) | (1ull << 2), m2 = 1ull << 6;
  std::map<size_t, uint32_t> first_id;
  for (int f = 0; f < 40; ++f) {
    Dets t;
    scene_frame(ms, f, t);
    t.add(100, 100, 120, 120, 3, 0.9f);  // class 3 is not in the mask
    // The arrays go in as detections and come back as tracks, with n as their number. The order of
    // the tracks is not relied on, so each object is looked up by its box centre.
    int n = run_tracking(tracker, t.n, t.d.track_ids, t.d.class_ids, t.d.boxes, t.d.scores, m1, m2, 5.0f);
    if (f == 0) continue;  // tracks are confirmed from the second frame
    ASSERT_EQ(n, int(ms.size())) << "frame " << f;
    for (size_t k = 0; k < ms.size(); ++k) {
      float cx = ms[k].x + ms[k].vx * float(f) + ms[k].w / 2, cy = ms[k].y + ms[k].vy * float(f) + ms[k].h / 2;
      int best = -1;
      for (int i = 0; i < n; ++i) {
        float bx = (t.d.boxes[i][1] + t.d.boxes[i][3]) / 2, by = (t.d.boxes[i][0] + t.d.boxes[i][2]) / 2;
        if (std::fabs(bx - cx) < 5 && std::fabs(by - cy) < 5) best = i;
      }
      ASSERT_GE(best, 0) << "object " << k << " frame " << f;
      EXPECT_EQ(t.d.class_ids[best], ms[k].cls);
      if (!first_id.count(k)) first_id[k] = t.d.track_ids[best];
      EXPECT_EQ(t.d.track_ids[best], first_id[k]) << "object " << k << " frame " << f;
    }
  }
  // Constant ids alone would also pass if two objects shared one, so the ids are counted as a set
  // as well.
  std::set<uint32_t> distinct;
  for (auto& [k, id] : first_id) distinct.insert(id);
  EXPECT_EQ(distinct.size(), ms.size());
  // Masks 0: the tracker still runs and ages its tracks.
  Dets t;
  scene_frame(ms, 40, t);
  int n = run_tracking(tracker, t.n, t.d.track_ids, t.d.class_ids, t.d.boxes, t.d.scores, 0, 0, 5.0f);
  EXPECT_EQ(n, 0);
}

namespace {
// Two differently coloured objects crossing in 640 x 640 NV12 frames in frame
// memory; BoT-SORT with appearance vectors from the re-identification stand-in.
struct CrossingScene {
  static constexpr int W = 640, H = 640;
  // The x positions meet where 100 + 16f = 540 - 16f, at f = 13.75. With a width of 60 the boxes
  // overlap in frames 12 to 15, and they share rows 250 to 320.
  cv::Rect box(int obj, int f) const {
    // object 0 moves right, object 1 left; they cross around frame 15, the
    // second one lower and drawn over the first.
    int x = obj == 0 ? 100 + 16 * f : 540 - 16 * f;
    int y = obj == 0 ? 170 : 250;
    return cv::Rect(x, y, 60, 150);
  }
  cv::Mat picture(int f) const {
    cv::Mat img(H, W, CV_8UC3, cv::Scalar(90, 90, 90));
    // the later-drawn object occludes the other while they cross
    cv::rectangle(img, box(0, f), cv::Scalar(30, 30, 220), cv::FILLED);  // red (BGR)
    cv::rectangle(img, box(1, f), cv::Scalar(220, 120, 30), cv::FILLED);  // blue
    return img;
  }
};
}  // namespace

TEST(TrackerGlue, BotSortWithAppearanceKeepsCrossingObjectsApart) {
  auto p = std::make_unique<hailo_imp_t>();
  auto dev = create_vdevice();
  ASSERT_TRUE(dev);
  p->vdevice = dev.release();
  // The order of the files fixes the order of the streams: the detection network is at index 0 and
  // the re-identification network at index 1.
  auto groups = configure_hefs(*p->vdevice, {kFix + "people_cpu.hef", kFix + "reid_cpu.hef"});
  // This test must come before the general assertion, otherwise a machine without the data files
  // would fail and not skip.
  if (!groups && groups.status() == airt::AIRT_OPEN_FILE_FAILURE) GTEST_SKIP() << "opencv-data is not installed";
  ASSERT_TRUE(groups) << airt::status_text(groups.status());
  p->network_groups = groups.release();
  auto streams = build_vstreams(p->network_groups);
  ASSERT_TRUE(streams);
  p->vstreams = streams.release();
  ASSERT_EQ(p->vstreams.size(), 2u);
  // Points into the vector, so p->vstreams must not grow or be replaced while this pointer is in
  // use.
  p->current_vstreams = &p->vstreams[0];
  const int mux = 2;
  TrackerParams tp;  // construction values: appearance on
  tp.frame_rate = 30;
  tp.track_buffer = 30;
  p->botsort_params[mux] = tp;
  BoTSORT tracker(mux, tp, ReIDParams{});

  void* ipu = ipu_open();
  ASSERT_NE(ipu, nullptr);
  ipu_buff_t* surf[kSurfaceCount];
  for (auto& s : surf) ASSERT_NE(s = ipu_alloc(kSurfaceBytes, 1), nullptr);
  int k = 0;
  // The crop borrows the engine handle, the surface array and the index k. All three have to
  // outlive every run_botsort call that gets it.
  reid_crop_t crop{ipu, reinterpret_cast<void**>(surf), &k};

  CrossingScene sc;
  std::map<int, int> id_of;  // object -> track id
  int swaps = 0;
  for (int f = 0; f < 28; ++f) {
    block_t* b = make_frame(mux, sc.picture(f));
    ASSERT_NE(b, nullptr);
    Dets t;
    for (int o = 0; o < 2; ++o) {
      cv::Rect r = sc.box(o, f);
      // The detections are the exact drawn boxes, so the case depends on tracking and appearance
      // and not on how well a detector works.
      t.add(float(r.y), float(r.x), float(r.y + r.height), float(r.x + r.width), 1, 0.9f);
    }
    int n = run_botsort(p.get(), &crop, b, tracker, t.n, t.d.track_ids, 5.0f, t.d.class_ids, t.d.boxes, t.d.scores,
                        ~0ull, 0, mux, 1);
    // Puts the first network back after each call, so the next frame starts from the same state
    // whatever the tracker selected.
    p->current_vstreams = &p->vstreams[0];
    for (int o = 0; o < 2; ++o) {
      cv::Rect r = sc.box(o, f);
      int best = -1;
      // Also the search radius: a track 12 pixels or more away does not count as this object. The
      // box centres are 80 rows apart, at 245 and 325, so the two cannot be mixed up even while
      // they cross.
      float best_d = 12.f;
      for (int i = 0; i < n; ++i) {
        float dx = (t.d.boxes[i][1] + t.d.boxes[i][3]) / 2 - float(r.x + r.width / 2);
        float dy = (t.d.boxes[i][0] + t.d.boxes[i][2]) / 2 - float(r.y + r.height / 2);
        float dist = std::sqrt(dx * dx + dy * dy);
        if (dist < best_d) best_d = dist, best = i;
      }
      // A frame in which the object has no track nearby is passed over, not counted as a swap.
      if (best < 0) continue;
      int id = int(t.d.track_ids[best]);
      if (!id_of.count(o)) id_of[o] = id;
      else if (id_of[o] != id) ++swaps, ADD_FAILURE() << "object " << o << " frame " << f << " id " << id;
    }
    block_Release(b);
  }
  // Without this check a run that matched no track at all would also report zero swaps.
  ASSERT_EQ(id_of.size(), 2u);
  EXPECT_NE(id_of[0], id_of[1]);
  EXPECT_EQ(swaps, 0);
  // The surfaces were allocated for use with this engine, so they are freed before its handle is
  // closed.
  for (auto& s : surf) ipu_free(s);
  ipu_close(ipu);
}

// ---------------------------------------------------------------------------
// GPIO

namespace {
// A missing file gives an empty string, just as an empty file does.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

TEST(Gpio, PulseWritesExportDirectionOneThenZero) {
  unit_test::TempRoot root;
  root.write("/sys/class/gpio/export", "");
  root.write("/sys/class/gpio/gpio120/direction", "");
  // The value file is a pipe: every write is seen in order.
  const std::string value = root.at("/sys/class/gpio/gpio120/value");
  // Opening a pipe for writing blocks until someone opens it for reading, so the reader thread has
  // to exist before activatePin runs.
  ASSERT_EQ(mkfifo(value.c_str(), 0600), 0);
  std::string seen;
  std::thread reader([&] {
    for (int i = 0; i < 2; ++i) {
      // The pipe is opened once per expected write, and each read ends when the writer closes its
      // side. The two values arrive as "1" and "0".
      std::ifstream in(value);
      std::string s;
      in >> s;
      seen += s;
    }
  });
  activatePin(30, 120);
  // The join must come before seen is read, since the other thread writes it.
  reader.join();
  EXPECT_EQ(seen, "10");
  EXPECT_EQ(slurp(root.at("/sys/class/gpio/export")), "120");
  EXPECT_EQ(slurp(root.at("/sys/class/gpio/gpio120/direction")), "out");
  // Missing files are reported as errors.
  EXPECT_EQ(configure_gpio(121, "out", 1, "write"), -1);
  root.write("/sys/class/gpio/gpio122/direction", "");
  root.write("/sys/class/gpio/gpio122/value", "1\n");
  EXPECT_EQ(configure_gpio(122, "in", 0, "read"), 1);
}

TEST(Gpio, TriggerHoldOff) {
  unit_test::TempRoot root;
  auto p = std::make_unique<hailo_imp_t>();
  p->ai_enable_gpio = 0;
  gpio_trigger(p.get());
  EXPECT_FALSE(root.exists("/sys/class/gpio/export")) << "disabled: no file touched";
  root.write("/sys/class/gpio/export", "");
  root.write("/sys/class/gpio/gpio7/direction", "");
  // A starting value that no pulse writes, so a later "0" proves that a whole pulse took place.
  root.write("/sys/class/gpio/gpio7/value", "x");
  p->ai_enable_gpio = 1;
  p->pin_number = 7;
  p->ai_gpio_on_period_ms = 0;
  p->ai_gpio_ignore_sec = 1;
  // Taken before the first trigger, so the time measured below cannot come out shorter than the
  // hold-off of 1 second.
  auto t0 = std::chrono::steady_clock::now();
  gpio_trigger(p.get());  // the first frame with detections only starts the hold-off
  gpio_trigger(p.get());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(slurp(root.at("/sys/class/gpio/export")), "") << "no pulse within the hold-off";
  ASSERT_TRUE(wait_until(
      [&] {
        // The hold-off is checked when a trigger arrives, so the call is repeated until one falls
        // after its end and gives the pulse.
        gpio_trigger(p.get());
        return slurp(root.at("/sys/class/gpio/gpio7/value")) == "0";
      },
      10000));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
  EXPECT_EQ(slurp(root.at("/sys/class/gpio/export")), "7");
}
