// Display and motion detection of a live channel through the built
// libvexadvr.so, driven as the board program drives them: records 5, 8 and
// 30, Control 101/102/125. The display's picture is read back from the
// simulated card's image file and compared with the simulated camera's own
// pattern.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <thread>
#include <vector>

#include "block.h"
#include "live_harness.h"
#include "unit_test_support.h"
#include "unit_wait.h"
#include "v4l2sim.h"

// libx265, loaded with the media library, keeps encoder allocations it never frees.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  // LeakSanitizer reads this text as one "type:pattern" rule per line and drops a leak when its
  // allocation stack matches, so leaks from other code are still reported.
  return "leak:libx265.so\n";
}

namespace {

namespace fs = std::filesystem;
// The four characters of the code lie lowest byte first: 0x59 'Y', 0x55 'U', 0x59 'Y', 0x56 'V'.
constexpr uint32_t kYUYV = 0x56595559u;
// The card file gets this path as it stands, while the test reads the picture through root_, so
// the two must name the same place under the test's root.
const char* kImage = "/var/run/display/card1.png";

using unit_test::wait_until;

// Collects detector callbacks for a test. The lock lets the test poll count() while on_trigger
// appends, and the object has to outlive the detector that holds it as cb_ctx.
struct Triggers {
  std::mutex m;
  std::vector<std::pair<int, int>> calls;  // mux, event
  size_t count() {
    std::lock_guard<std::mutex> g(m);
    return calls.size();
  }
};

// ctx is the pointer stored in the record's cb_ctx, so it has to be a Triggers.
int on_trigger(void* ctx, int mux, int event) {
  auto* t = static_cast<Triggers*>(ctx);
  std::lock_guard<std::mutex> g(t->m);
  t->calls.emplace_back(mux, event);
  return 0;
}

// Fixture for one or two live channels on simulated cameras and one simulated card. Tests start
// and stop stages by bit mask, then judge the outcome by the activity bits, the monitor counters
// and the card's picture.
class LiveDisplay : public unit_test::LiveChannelTest {
 protected:
  void SetUp() override {
    const std::string lib = unit_test::vexadvr_path();
    if (!fs::exists(lib)) GTEST_SKIP() << "libvexadvr.so is not built next to this test (" << lib << ")";
    ASSERT_EQ(v4l2sim_make_default_set(), 0);
    // The order of the modes matters: the mode list is expected in this order, and the screen
    // comes up in the first, 960x720, although the display record asks for 1920x1080.
    root_.write("/dev/dri/card1", std::string("connected = 1\nmode = 960x720 60\nmode = 640x480 60\noutput = ") +
                                      kImage + "\nwrite_ms = 0\n");
    load_library();
    api_->SetDisplayIndex(0);
  }

  // Mux 1 on simulated camera 5, YUYV 640x480 at 30 frames per second.
  int open_mux1(int source_kind = 0) {
    // A failed Set is recorded but the id is still returned, so callers check the id themselves
    // before going on.
    const int id = open_live(1);
    video_capture_params_t vc = unit_test::camera_record(5, 640, 480, 30, kYUYV);
    vc.source_kind = source_kind;
    EXPECT_EQ(api_->Set(id, VEXA_REC_VIDEO_CAPTURE, &vc), 0);
    display_params_t dp{};
    dp.word20 = 255;
    dp.word24 = 1;
    dp.width = 1920;
    dp.height = 1080;
    EXPECT_EQ(api_->Set(id, VEXA_REC_DISPLAY, &dp), 0);
    return id;
  }
  bool wait_bit(int id, unsigned bit, bool on, int ms) { return wait_active(id, bit, on, ms); }
  void control(int id, int code, unsigned mask) {
    // The mask travels as the pointer value itself, not as the address of a variable. A failing
    // ASSERT leaves only this helper; the calling test carries on with the failure recorded.
    ASSERT_EQ(api_->Control(id, code, reinterpret_cast<void*>(uintptr_t{mask})), 0);
  }
  monitor_counter_t display_counters(int id) {
    // Zeroed first, and the result of Control is not checked: if nothing is filled in, the
    // counters read 0 and a polling caller simply tries again.
    monitor_info_t m{};
    api_->Control(id, LIVE_CTRL_MONITOR_INFO, &m);
    return m.display_cnt;
  }
  // Asks the card for a picture by creating the request file, and takes its disappearance as the
  // sign that the image is written. imread returns an empty Mat when it can't read the file, hence
  // the callers' checks for empty().
  cv::Mat snapshot() {
    const std::string req = std::string(kImage) + ".req";
    root_.write(req, "");
    wait_until([&] { return !root_.exists(req); }, 3000);
    return cv::imread(root_.at(kImage), cv::IMREAD_COLOR);
  }
};

TEST_F(LiveDisplay, CameraPictureFillsTheScreen) {
  const int id = open_mux1();
  ASSERT_GT(id, 0);
  control(id, LIVE_CTRL_START, LIVE_DISPLAY);
  ASSERT_TRUE(wait_bit(id, LIVE_DISPLAY, true, 2000));
  EXPECT_TRUE(active(id) & LIVE_VIDEO_SOURCE);
  // The result of the wait is dropped because the next line reads the counter again and reports a
  // shortfall with its own message.
  wait_until([&] { return display_counters(id).c[0] >= 10; }, 5000, 50);
  ASSERT_GE(display_counters(id).c[0], 10u) << "the display drew no frames";

  cv::Mat img = snapshot();
  ASSERT_FALSE(img.empty());
  ASSERT_EQ(img.cols, 960);
  ASSERT_EQ(img.rows, 720);
  // The shown frame carries its number in the camera's strip; the camera's
  // own picture of that number, scaled the same way, must match it.
  // (The strip is read at the camera's own size.)
  cv::Mat gray, small;
  // 960x720 shrinks by 1.5 in both directions to the camera's 640x480, which puts the strip back
  // at the coordinates the reader expects.
  cv::resize(img, small, cv::Size(640, 480), 0, 0, cv::INTER_AREA);
  cv::cvtColor(small, gray, cv::COLOR_BGR2GRAY);
  uint32_t counter = 0;
  ASSERT_TRUE(v4l2sim_read_counter(gray.data, gray.cols, gray.rows, 1, static_cast<int>(gray.step), &counter));
  SCOPED_TRACE(testing::Message() << "frame " << counter);
  v4l2sim_pattern pat(kYUYV, 640, 480);
  std::vector<uint8_t> yuyv(pat.bytes());
  pat.draw(yuyv.data(), counter);
  // This Mat only wraps the yuyv buffer (two bytes per pixel), so the vector must stay alive and
  // unchanged until the conversion is done.
  cv::Mat src(480, 640, CV_8UC2, yuyv.data()), bgr, expect;
  cv::cvtColor(src, bgr, cv::COLOR_YUV2BGR_YUYV);
  cv::resize(bgr, expect, img.size(), 0, 0, cv::INTER_LINEAR);
  // Region by region (a 6 x 6 grid, the screen's edges included).
  for (int gy = 0; gy < 6; ++gy)
    for (int gx = 0; gx < 6; ++gx) {
      // 960 / 6 = 160 and 720 / 6 = 120, so the last region starts at 800,600 and ends exactly at
      // the screen's corner.
      const cv::Rect r(gx * 160, gy * 120, 160, 120);
      const cv::Scalar a = cv::mean(img(r)), b = cv::mean(expect(r));
      // Means over 160 x 120 pixels are compared, with 14 levels of tolerance, because the two
      // pictures are scaled and converted by different code.
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(a[c], b[c], 14) << "region " << gx << "," << gy << " channel " << c;
    }

  control(id, LIVE_CTRL_STOP, LIVE_DISPLAY);
  EXPECT_TRUE(wait_bit(id, LIVE_DISPLAY, false, 2000));
  EXPECT_FALSE(active(id) & LIVE_VIDEO_SOURCE) << "the capture stayed open for nobody";
  // The display can be opened again after its stop.
  control(id, LIVE_CTRL_START, LIVE_DISPLAY);
  EXPECT_TRUE(wait_bit(id, LIVE_DISPLAY, true, 2000));
  control(id, LIVE_CTRL_STOP, LIVE_DISPLAY);
  api_->StreamClose(id);
}

TEST_F(LiveDisplay, ExternalCameraOpensTheDisplayAndFeedsNothing) {
  // With source kind 5 the display opens without starting the capture; the 200 ms below give a
  // wrongly fed frame time to show up.
  const int id = open_mux1(5);
  ASSERT_GT(id, 0);
  control(id, LIVE_CTRL_START, LIVE_DISPLAY);
  ASSERT_TRUE(wait_bit(id, LIVE_DISPLAY, true, 2000));
  EXPECT_FALSE(active(id) & LIVE_VIDEO_SOURCE);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  cv::Mat img = snapshot();
  ASSERT_FALSE(img.empty());
  // countNonZero takes single-channel input only, so the three colours are laid out as one
  // channel; 0 means a fully black screen.
  EXPECT_EQ(cv::countNonZero(img.reshape(1)), 0);
  EXPECT_EQ(display_counters(id).c[0], 0u);

  // Frames the board pushes with Control 113 are shown.
  std::vector<uint8_t> px(320 * 240 * 2);
  // In YUYV the even bytes are luma and the odd ones chroma; chroma 128 is neutral, which makes a
  // plain light grey.
  for (size_t i = 0; i < px.size(); i += 2) {
    px[i] = 180;
    px[i + 1] = 128;
  }
  wait_until(
      [&] {
        // Each poll pushes one fresh block until the counter shows that a frame was drawn. The
        // test does not touch a block after handing it to Control.
        if (display_counters(id).c[0] > 0) return true;
        block_t* b = block_Alloc(static_cast<int>(px.size()));
        std::memcpy(b->p_buffer, px.data(), px.size());
        b->fourcc = kYUYV;
        b->width = 320;
        b->height = 240;
        api_->Control(id, LIVE_CTRL_DISPLAY_FRAME, b);
        return false;
      },
      3000, 20);
  ASSERT_GT(display_counters(id).c[0], 0u);
  img = snapshot();
  const cv::Scalar m = cv::mean(img);
  EXPECT_GT(m[0], 150);
  // Grey has equal blue and red, so a gap between them would reveal swapped or misread chroma.
  EXPECT_NEAR(m[0], m[2], 6);
  control(id, LIVE_CTRL_STOP, LIVE_DISPLAY);
  EXPECT_TRUE(wait_bit(id, LIVE_DISPLAY, false, 2000));
  api_->StreamClose(id);
}

TEST_F(LiveDisplay, SecondDisplayOfAnotherChannelFails) {
  const int a = open_mux1();
  const int b = open_live(2);
  ASSERT_GT(b, 0);
  video_capture_params_t vc = unit_test::camera_record(7, 640, 480, 30, kYUYV);
  ASSERT_EQ(api_->Set(b, VEXA_REC_VIDEO_CAPTURE, &vc), 0);
  control(a, LIVE_CTRL_START, LIVE_DISPLAY);
  ASSERT_TRUE(wait_bit(a, LIVE_DISPLAY, true, 2000));
  // Control must return 0 even for this start; the refusal shows only in the activity bits, which
  // also prove that no capture was left open for it.
  control(b, LIVE_CTRL_START, LIVE_DISPLAY);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(active(b) & LIVE_DISPLAY);
  EXPECT_FALSE(active(b) & LIVE_VIDEO_SOURCE);
  control(a, LIVE_CTRL_STOP, LIVE_DISPLAY);
  // The same start works once the first channel has let go of the display. This channel is then
  // closed with its display still running.
  control(b, LIVE_CTRL_START, LIVE_DISPLAY);
  EXPECT_TRUE(wait_bit(b, LIVE_DISPLAY, true, 2000));
  api_->StreamClose(b);
  api_->StreamClose(a);
}

TEST_F(LiveDisplay, ModeListThroughTheEntryTable) {
  display_list_t* list = api_->GetDisplayList();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->count, 2);
  EXPECT_STREQ(list->names[0], "960x720 @ 60 Hz");
  EXPECT_STREQ(list->names[1], "640x480 @ 60 Hz");
  // The caller owns the list: each name, then the array of names, then the list itself is released
  // with free, in that order, since the outer blocks hold the pointers to the inner ones.
  for (int i = 0; i < list->count; ++i) std::free(list->names[i]);
  std::free(list->names);
  std::free(list);
}

TEST_F(LiveDisplay, MotionOfTheCameraPictureTriggersOnce) {
  const int id = open_mux1();
  ASSERT_GT(id, 0);
  Triggers trig;
  vmd_params_t vp{};
  vp.width = 640;
  vp.height = 480;
  vp.analysis_width = 256;
  vp.size_sensitivity = 10;
  vp.motion_sensitivity = 15;
  vp.frame_distance = 5;
  vp.start_action_ms = 30;
  // 60 s is far longer than the test, so the episode can't end and begin again while triggers are
  // counted.
  vp.stop_action_sec = 60;
  vp.event_flags = 2;
  vp.show_rect = 1;
  vp.trigger_cb = on_trigger;
  vp.cb_ctx = &trig;
  vp.mux = 1;
  ASSERT_EQ(api_->Set(id, VEXA_REC_VMD, &vp), 0);
  control(id, LIVE_CTRL_START, LIVE_VMD);
  ASSERT_TRUE(wait_bit(id, LIVE_VMD, true, 2000));
  EXPECT_TRUE(active(id) & LIVE_VIDEO_SOURCE);
  wait_until([&] { return trig.count() > 0; }, 5000, 20);
  ASSERT_EQ(trig.count(), 1u) << "the scrolling picture did not trigger";
  {
    std::lock_guard<std::mutex> g(trig.m);
    // The first 1 is the mux set in the record, the second the event.
    EXPECT_EQ(trig.calls[0], std::make_pair(1, 1));
  }
  // The picture keeps moving: one episode, one trigger.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(trig.count(), 1u);

  // A second start leaves the running detector alone.
  testing::internal::CaptureStderr();
  // The refused second start still returns 0 from Control, so the message on stderr is what tells
  // it apart from a real start.
  control(id, LIVE_CTRL_START, LIVE_VMD);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Cannot start vmd"), std::string::npos) << err;
  EXPECT_TRUE(active(id) & LIVE_VMD);

  // Control 125 takes new settings at run time.
  vp.event_flags = 0;
  vp.motion_sensitivity = 0;
  EXPECT_EQ(api_->Control(id, LIVE_CTRL_UPDATE_VMD, &vp), 0);

  control(id, LIVE_CTRL_STOP, LIVE_VMD);
  EXPECT_TRUE(wait_bit(id, LIVE_VMD, false, 2000));
  EXPECT_FALSE(active(id) & LIVE_VIDEO_SOURCE);
  api_->StreamClose(id);
}

TEST_F(LiveDisplay, DisplayAndMotionShareTheCapture) {
  const int id = open_mux1();
  ASSERT_GT(id, 0);
  Triggers trig;
  vmd_params_t vp{};
  vp.width = 640;
  vp.height = 480;
  vp.analysis_width = 256;
  vp.size_sensitivity = 10;
  vp.motion_sensitivity = 15;
  vp.frame_distance = 3;
  vp.start_action_ms = 30;
  vp.stop_action_sec = 60;
  vp.event_flags = 2;
  vp.show_rect = 1;
  vp.trigger_cb = on_trigger;
  vp.cb_ctx = &trig;
  vp.mux = 1;
  ASSERT_EQ(api_->Set(id, VEXA_REC_VMD, &vp), 0);
  control(id, LIVE_CTRL_START, LIVE_DISPLAY | LIVE_VMD);
  ASSERT_TRUE(wait_bit(id, LIVE_DISPLAY | LIVE_VMD, true, 2000));
  // Both consumers must have made progress before one is stopped, otherwise the later checks would
  // not show that they shared the capture.
  wait_until([&] { return trig.count() > 0 && display_counters(id).c[0] >= 5; }, 5000, 20);
  EXPECT_EQ(trig.count(), 1u);
  EXPECT_GE(display_counters(id).c[0], 5u);
  // Stopping motion detection keeps the display fed.
  control(id, LIVE_CTRL_STOP, LIVE_VMD);
  EXPECT_TRUE(wait_bit(id, LIVE_VMD, false, 2000));
  EXPECT_TRUE(active(id) & LIVE_VIDEO_SOURCE);
  // Read after motion detection has stopped, so a higher count can only come from frames drawn
  // since then.
  const uint32_t drawn = display_counters(id).c[0];
  EXPECT_TRUE(wait_until([&] { return display_counters(id).c[0] > drawn; }, 5000)) << "the display is no longer fed";
  control(id, LIVE_CTRL_STOP, LIVE_DISPLAY);
  EXPECT_TRUE(wait_bit(id, LIVE_DISPLAY, false, 2000));
  // With the last consumer gone the capture has to close too.
  EXPECT_FALSE(active(id) & LIVE_VIDEO_SOURCE);
  api_->StreamClose(id);
}

// Pixels of the motion rectangle's colour (luma 0, chroma 255: a strong
// purple that the camera's pattern does not contain).
int rect_pixels(const cv::Mat& img) {
  int n = 0;
  for (int y = 0; y < img.rows; ++y)
    for (int x = 0; x < img.cols; ++x) {
      const cv::Vec3b p = img.at<cv::Vec3b>(y, x);
      // OpenCV stores blue, green, red. Luma 0 with both chroma at 255 gives, in full-range
      // BT.601, blue 1.772 * 127 = 225, red 1.402 * 127 = 178 and green clamped to 0; the
      // difference of 47 passes the last test, while a magenta with equal blue and red does not.
      if (p[0] > 200 && p[1] < 40 && p[2] > 140 && p[2] < 225 && p[0] - p[2] > 30) ++n;
    }
  return n;
}

TEST_F(LiveDisplay, MotionRectangleIsDrawnUntilSwitchedOff) {
  const int id = open_mux1();
  ASSERT_GT(id, 0);
  Triggers trig;
  vmd_params_t vp{};
  vp.width = 640;
  vp.height = 480;
  vp.analysis_width = 256;
  vp.size_sensitivity = 10;
  vp.motion_sensitivity = 15;
  vp.frame_distance = 3;
  vp.start_action_ms = 30;
  vp.stop_action_sec = 60;
  // Events are off but show_rect is on: the rectangle must appear without a single callback.
  vp.event_flags = 0;
  vp.show_rect = 1;
  vp.trigger_cb = on_trigger;
  vp.cb_ctx = &trig;
  vp.mux = 1;
  ASSERT_EQ(api_->Set(id, VEXA_REC_VMD, &vp), 0);
  control(id, LIVE_CTRL_START, LIVE_DISPLAY | LIVE_VMD);
  ASSERT_TRUE(wait_bit(id, LIVE_DISPLAY | LIVE_VMD, true, 2000));
  int on = 0;
  // The assignment inside the condition keeps the last measured count for the checks below. An
  // empty snapshot counts as 0 pixels and is retried.
  wait_until([&] { return (on = rect_pixels(snapshot())) >= 200; }, 5000, 100);
  EXPECT_GE(on, 200) << "no motion rectangle on the screen";
  EXPECT_EQ(trig.count(), 0u) << "events are off";
  vp.show_rect = 0;
  EXPECT_EQ(api_->Control(id, LIVE_CTRL_UPDATE_VMD, &vp), 0);
  // Starts at the old count, so the check can't pass without a new measurement. The limit is
  // relative: 200 pixels before allow fewer than 20 after.
  int off = on;
  wait_until([&] { return (off = rect_pixels(snapshot())) < on / 10; }, 5000, 100);
  EXPECT_LT(off, on / 10) << "the rectangle is still drawn";
  control(id, LIVE_CTRL_STOP, LIVE_DISPLAY | LIVE_VMD);
  EXPECT_TRUE(wait_bit(id, LIVE_DISPLAY | LIVE_VMD, false, 2000));
  api_->StreamClose(id);
}

TEST_F(LiveDisplay, QueriesAndUpdatesDuringStartsAndStops) {
  const int id = open_mux1();
  ASSERT_GT(id, 0);
  vmd_params_t vp{};
  vp.width = 640;
  vp.height = 480;
  vp.analysis_width = 256;
  vp.size_sensitivity = 10;
  vp.motion_sensitivity = 15;
  vp.frame_distance = 3;
  vp.start_action_ms = 30;
  vp.stop_action_sec = 60;
  vp.show_rect = 1;
  vp.mux = 1;
  ASSERT_EQ(api_->Set(id, VEXA_REC_VMD, &vp), 0);
  // Control 125 and the monitor query come from other threads than the
  // starts and stops; they may not reach a stage that is going away.
  std::atomic<bool> run{true};
  std::thread other([&] {
    // A copy of its own lets this thread flip show_rect without sharing vp.
    vmd_params_t u = vp;
    int n = 0;
    while (run) {
      u.show_rect = n++ & 1;
      // The result is ignored, since the update may arrive while the detector is stopped.
      api_->Control(id, LIVE_CTRL_UPDATE_VMD, &u);
    }
  });
  std::thread monitor([&] {
    while (run) {
      monitor_info_t m{};
      api_->Control(id, LIVE_CTRL_MONITOR_INFO, &m);
    }
  });
  // Six short rounds, so that queries and updates fall into starts, running stages and stops
  // alike.
  for (int i = 0; i < 6; ++i) {
    control(id, LIVE_CTRL_START, LIVE_DISPLAY | LIVE_VMD);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    control(id, LIVE_CTRL_STOP, LIVE_DISPLAY | LIVE_VMD);
  }
  run = false;
  // Both threads use the channel id, so they are joined before StreamClose.
  other.join();
  monitor.join();
  // Read once without waiting: after the last stop no stage may still be active, and the capture
  // must be closed as well.
  EXPECT_EQ(active(id) & (LIVE_DISPLAY | LIVE_VMD | LIVE_VIDEO_SOURCE), 0u);
  api_->StreamClose(id);
}

}  // namespace
