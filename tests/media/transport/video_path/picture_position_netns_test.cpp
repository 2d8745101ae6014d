// Where the camera's picture lands in the channel's output: a simulated camera
// shows a still picture with white bars at known rows on black, or its moving
// pattern, the channel (the dlopen'ed libvexadvr.so, as the board program
// drives it) streams it as H.264 in UDP MPEG-TS, and a decoded frame shows the
// bars on the same rows and columns, the pattern on the rows of the frame its
// counter strip names.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "framemem.h"
#include "live_harness.h"
#include "unit_test_support.h"
#include "unit_wait.h"
#include "v4l2sim.h"
#include "vexaapi.h"

// libx265, loaded with the media library, keeps encoder allocations it never frees.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libx265.so\n";
}

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kYUYV = 0x56595559u;
constexpr uint32_t kStart = 0x1u | 0x4u | 0x10u;
constexpr int kPort = 5606;
constexpr int kFps = 25;

// A bright band: rows [top, top + rows) or columns [left, left + cols).
struct band {
  int first, count;
};

// A binary PPM of w x h: black with white horizontal bars over the middle
// half of the width and white vertical bars over the middle half of the
// height (the corners stay black, so a row scan and a column scan each see
// only their own bars).
void write_bars(const std::string& path, int w, int h, const std::vector<band>& rows, const std::vector<band>& cols) {
  std::vector<uint8_t> rgb(size_t(w) * size_t(h) * 3, 0);
  auto white = [&](int x, int y) {
    uint8_t* p = &rgb[(size_t(y) * size_t(w) + size_t(x)) * 3];
    p[0] = p[1] = p[2] = 255;
  };
  for (const band& b : rows)
    for (int y = b.first; y < b.first + b.count; ++y)
      for (int x = w / 4; x < 3 * w / 4; ++x) white(x, y);
  for (const band& b : cols)
    for (int y = h / 4; y < 3 * h / 4; ++y)
      for (int x = b.first; x < b.first + b.count; ++x) white(x, y);
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << w << " " << h << "\n255\n";
  out.write(reinterpret_cast<const char*>(rgb.data()), std::streamsize(rgb.size()));
}

// Runs of bright lines among lines [0, line_limit) of a gray frame w pixels
// wide: for rows, lines are rows and the mean is taken over columns [a, b);
// for columns the other way round.
std::vector<band> bright_runs(const std::string& y, int w, bool rows, int a, int b, int line_limit) {
  std::vector<band> out;
  int run_start = -1;
  for (int i = 0; i <= line_limit; ++i) {
    bool bright = false;
    if (i < line_limit) {
      long sum = 0;
      for (int k = a; k < b; ++k) sum += uint8_t(rows ? y[size_t(i) * size_t(w) + size_t(k)] : y[size_t(k) * size_t(w) + size_t(i)]);
      bright = sum / (b - a) > 128;
    }
    if (bright && run_start < 0) run_start = i;
    if (!bright && run_start >= 0) {
      out.push_back({run_start, i - run_start});
      run_start = -1;
    }
  }
  return out;
}

std::string describe(const std::vector<band>& v) {
  std::string s;
  for (const band& b : v) s += "[" + std::to_string(b.first) + "+" + std::to_string(b.count) + "] ";
  return s.empty() ? "none" : s;
}

class PicturePosition : public ::testing::Test {
 protected:
  void SetUp() override {
    UNIT_REQUIRE_NETNS();
    if (!unit_test::have_tool("ffmpeg") || !unit_test::have_tool("ffprobe")) GTEST_SKIP() << "ffmpeg is not installed";
    std::string why;
    api_ = unit_test::vexadvr_api(&why);
    ASSERT_NE(api_, nullptr) << why;
    api_->Term();
  }
  void TearDown() override {
    if (api_) api_->Term();
    framemem_remove();
  }

  // Streams the simulated camera on device 5 (the camera file already
  // written) at w x h and returns up to `count` decoded luma frames.
  std::vector<std::string> stream_frames(int w, int h, int count) {
    stream_open_params_t p{VEXA_STREAM_LIVE, 0};
    int id = -1;
    EXPECT_EQ(api_->StreamOpen(&p, &id), 0);
    if (id <= 0) return {};
    video_capture_params_t vc = unit_test::camera_record(5, w, h, kFps, kYUYV);
    EXPECT_EQ(api_->Set(id, VEXA_REC_VIDEO_CAPTURE, &vc), 0);
    video_encoder_params_t ve = unit_test::h264_record(w, h, kFps, 6000, kFps, 22, 10, 30);
    EXPECT_EQ(api_->Set(id, VEXA_REC_VIDEO_ENCODER, &ve), 0);
    stream_params_t sp{};
    sp.dest_ip = 0x7F000001u;
    sp.dest_port = kPort;
    sp.ttl = 1;
    EXPECT_EQ(api_->Set(id, VEXA_REC_STREAM, &sp), 0);
    // The reader listens before the start, so it sees the stream's first
    // access unit with its parameter sets. Its first datagram waits for the
    // start (capture set-up, encoder open at up to 1920x1080, first key
    // frame), which takes seconds on a loaded machine: the reader waits up to
    // 30 s for it, within the read's 60 s.
    std::vector<std::string> frames;
    std::thread reader([&] { frames = unit_test::decode_luma(kPort, w, h, count, 60000, 30000); });
    EXPECT_TRUE(unit_test::wait_until([] { return unit_test::udp_port_bound(kPort); }, unit_test::kPeerStartMs));
    EXPECT_EQ(api_->Control(id, LIVE_CTRL_START, reinterpret_cast<void*>(uintptr_t{kStart})), 0);
    reader.join();
    EXPECT_EQ(api_->Control(id, LIVE_CTRL_STOP, reinterpret_cast<void*>(uintptr_t{kStart})), 0);
    api_->StreamClose(id);
    return frames;
  }

  unit_test::TempRoot root_;
  const vexaapi_t* api_ = nullptr;
};

TEST_F(PicturePosition, BarsOfAStillPictureKeepTheirRowsAndColumnsInTheStream) {
  struct size_case {
    int w, h;
  };
  for (const size_case c : {size_case{1280, 720}, size_case{1920, 1080}, size_case{720, 576}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    // Bars near the top, in the middle and near the bottom (above the
    // camera's counter strip), so a shift and a scale both show.
    const std::vector<band> rows = {{100, 10}, {c.h / 2, 10}, {c.h - c.h / 16 - 40, 10}};
    const std::vector<band> cols = {{64, 10}, {c.w / 2, 10}, {c.w - 80, 10}};
    fs::create_directories(root_.at("/pics"));
    write_bars(root_.at("/pics/bars.ppm"), c.w, c.h, rows, cols);
    v4l2sim_camera_desc_t cam;
    cam.modes = {{kYUYV, c.w, c.h, kFps}};
    cam.picture = "/pics/bars.ppm";
    ASSERT_EQ(v4l2sim_write_camera(5, cam), 0);

    const std::vector<std::string> frames = stream_frames(c.w, c.h, 10);
    ASSERT_FALSE(frames.empty()) << "no frame decoded from the stream";

    const std::string& y = frames.back();
    // Rows scanned above the counter strip at the bottom of the picture.
    const std::vector<band> seen_rows = bright_runs(y, c.w, true, c.w / 4 + 16, 3 * c.w / 4 - 16, c.h - c.h / 16 - 4);
    const std::vector<band> seen_cols = bright_runs(y, c.w, false, c.h / 4 + 16, 3 * c.h / 4 - 16, c.w);
    ASSERT_EQ(seen_rows.size(), rows.size()) << "rows seen: " << describe(seen_rows);
    ASSERT_EQ(seen_cols.size(), cols.size()) << "columns seen: " << describe(seen_cols);
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_NEAR(seen_rows[i].first, rows[i].first, 1) << "rows seen: " << describe(seen_rows);
      EXPECT_NEAR(seen_rows[i].count, rows[i].count, 2) << "rows seen: " << describe(seen_rows);
    }
    for (size_t i = 0; i < cols.size(); ++i) {
      EXPECT_NEAR(seen_cols[i].first, cols[i].first, 1) << "columns seen: " << describe(seen_cols);
      EXPECT_NEAR(seen_cols[i].count, cols[i].count, 2) << "columns seen: " << describe(seen_cols);
    }
  }
}

TEST_F(PicturePosition, MovingPatternLiesOnTheRowsOfTheFrameItsCounterNames) {
  struct size_case {
    int w, h;
  };
  for (const size_case c : {size_case{1280, 720}, size_case{720, 576}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    v4l2sim_camera_desc_t cam;
    cam.modes = {{kYUYV, c.w, c.h, kFps}};
    ASSERT_EQ(v4l2sim_write_camera(5, cam), 0);
    const std::vector<std::string> frames = stream_frames(c.w, c.h, 10);
    ASSERT_FALSE(frames.empty()) << "no frame decoded from the stream";
    const std::string& y = frames.back();
    uint32_t counter = 0;
    ASSERT_TRUE(v4l2sim_read_counter(reinterpret_cast<const uint8_t*>(y.data()), c.w, c.h, 1, c.w, &counter));

    // The camera's frame of that counter, its luma widened to full range as
    // the decoder's gray output is.
    v4l2sim_pattern pattern(kYUYV, c.w, c.h);
    ASSERT_TRUE(pattern.ok());
    std::vector<uint8_t> drawn(pattern.bytes());
    pattern.draw(drawn.data(), counter);
    std::vector<int> luma(size_t(c.w) * size_t(c.h));
    for (size_t i = 0; i < luma.size(); ++i) luma[i] = std::clamp((int(drawn[2 * i]) - 16) * 255 / 219, 0, 255);

    // Mean difference of the decoded frame against the camera's frame moved
    // down by dy rows, over the rows between the digits and the strip.
    auto difference = [&](int dy) {
      long sum = 0, n = 0;
      for (int row = c.h / 8; row < c.h - c.h / 8; row += 2) {
        const int src = row - dy;
        for (int x = 0; x < c.w; x += 4, ++n)
          sum += std::abs(int(uint8_t(y[size_t(row) * size_t(c.w) + size_t(x)])) - luma[size_t(src) * size_t(c.w) + size_t(x)]);
      }
      return double(sum) / double(n);
    };
    int best = 0;
    for (int dy = -40; dy <= 40; ++dy)
      if (difference(dy) < difference(best)) best = dy;
    EXPECT_EQ(best, 0) << "counter " << counter << " difference " << difference(best) << " there, "
                       << difference(0) << " in place";
    EXPECT_LT(difference(0), 6.0) << "counter " << counter;
  }
}

}  // namespace
