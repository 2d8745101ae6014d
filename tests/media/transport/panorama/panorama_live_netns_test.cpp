// The panorama merge through the built libvexadvr.so, driven as the board
// program drives it: three simulated 720x576 cameras on channels 0, 1 and 2,
// a panorama channel whose record 38 switches the merge on, Control 152 for
// a new layout. ffmpeg decodes the channel's MPEG-TS; each camera is told
// apart by the colour bars of the upper half of its picture (light first
// bar, dark last two), so a bar's column shows where a camera's picture
// starts on the canvas.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

constexpr uint32_t kYUYV = 0x56595559u;
constexpr unsigned kStart = LIVE_VIDEO_SOURCE | LIVE_ENCODER | LIVE_STREAM;
constexpr int kPort = 5630;
constexpr int kW = 1920, kH = 576;
constexpr int kCamDev = 13;  // cameras on devices 13, 14, 15

panorama_params_t layout(int x1, int x2) {
  panorama_params_t p{};
  p.bg_width = kW;
  p.bg_hight = kH;
  p.x1 = static_cast<int16_t>(x1);
  p.x2 = static_cast<int16_t>(x2);
  p.muxes[0] = 0;
  p.muxes[1] = 1;
  p.muxes[2] = 2;
  p.active = 1;
  return p;
}

class PanoramaLive : public unit_test::LiveChannelTest {
 protected:
  void SetUp() override {
    UNIT_REQUIRE_NETNS();
    if (!unit_test::have_tool("ffmpeg") || !unit_test::have_tool("ffprobe")) GTEST_SKIP() << "needs ffmpeg and ffprobe";
    for (int i = 0; i < 3; ++i) {
      v4l2sim_camera_desc_t cam;
      cam.bus = "usb-sim-" + std::to_string(kCamDev + i);
      cam.modes = {{kYUYV, 720, 576, 25}};
      ASSERT_EQ(v4l2sim_write_camera(kCamDev + i, cam), 0);
    }
    load_library();
    mask_ = static_cast<uint32_t*>(unit_test::vexadvr_symbol("panorama_active_mask"));
    ASSERT_NE(mask_, nullptr);
  }

  // The panorama channel (mux 3) first: channels of stream id 1 are not listed for it.
  int open_panorama() {
    const int id = open_live(3);
    video_encoder_params_t ve = unit_test::h264_record(kW, kH, 25, 6000, 10, 26, 10, 40);
    EXPECT_EQ(api_->Set(id, VEXA_REC_VIDEO_ENCODER, &ve), 0);
    stream_params_t sp = unit_test::udp_stream_record(0x7F000001u, kPort);
    EXPECT_EQ(api_->Set(id, VEXA_REC_STREAM, &sp), 0);
    panorama_setup_params_t rec = layout(600, 1200);
    EXPECT_EQ(api_->Set(id, VEXA_REC_PANORAMA, &rec), 0);
    return id;
  }
  int open_camera_channel(int mux) {
    const int id = open_live(mux);
    video_capture_params_t vc = unit_test::camera_record(kCamDev + mux, 720, 576, 25, kYUYV);
    EXPECT_EQ(api_->Set(id, VEXA_REC_VIDEO_CAPTURE, &vc), 0);
    return id;
  }
  void control(int id, int code, unsigned mask) {
    ASSERT_EQ(api_->Control(id, code, reinterpret_cast<void*>(uintptr_t{mask})), 0);
  }
  uint32_t capture_fifos(int id) {
    monitor_info_t m{};
    api_->Control(id, LIVE_CTRL_MONITOR_INFO, &m);
    return m.v_capture_cnt.c[2];
  }

  uint32_t* mask_ = nullptr;
};

// What a canvas column shows in the rows above the cameras' counter strips.
enum class shade { light, dark };
struct column {
  int x;
  shade s;
};

// Rows of column x with luma above 168 (the first bar; nothing else of the
// picture is that light) or below 50 (the last two bars, black canvas).
bool column_is(const std::string& luma, int x, shade s) {
  int light = 0, dark = 0;
  for (int y = 0; y < kH - 40; ++y) {
    const int v = static_cast<uint8_t>(luma[static_cast<size_t>(y) * kW + x]);
    light += v > 168;
    dark += v < 50;
  }
  return s == shade::light ? light >= 100 : (dark >= 100 && light < 60);
}

std::string describe(const std::string& luma, std::initializer_list<column> cols) {
  std::ostringstream o;
  for (const column& c : cols)
    o << c.x << (c.s == shade::light ? " light" : " dark") << (column_is(luma, c.x, c.s) ? " ok; " : " WRONG; ");
  return o.str();
}

bool columns_are(const std::string& luma, std::initializer_list<column> cols) {
  for (const column& c : cols)
    if (!column_is(luma, c.x, c.s)) return false;
  return true;
}

// Layout x1 = 600, x2 = 1200: the left camera's columns 0..599 at 0, the
// middle camera's 0..599 at 600, the right camera's 0..719 at 1200.
const std::initializer_list<column> kFirst = {{45, shade::light},    {570, shade::dark},   {645, shade::light},
                                              {1170, shade::dark},   {1245, shade::light}, {1875, shade::dark}};
// Layout x1 = 500, x2 = 1100: middle from 500, right from 1100 to 1820, black after.
const std::initializer_list<column> kMoved = {{45, shade::light},   {545, shade::light}, {1075, shade::dark},
                                              {1145, shade::light}, {1870, shade::dark}};

TEST_F(PanoramaLive, CamerasLandWhereTheLayoutPutsThemAndControl152MovesThem) {
  const int pano = open_panorama();
  const int cams[3] = {open_camera_channel(0), open_camera_channel(1), open_camera_channel(2)};
  for (int id : cams) ASSERT_GT(id, 1);
  const int threads = unit_test::thread_count();
  // A channel's capture keeps its no-signal picture in frame memory for the
  // life of the process from its first open: the frame-memory count of the
  // first stop is the one that every later cycle must come back to.
  uint32_t buffers = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    control(pano, LIVE_CTRL_START, kStart);
    EXPECT_EQ(*mask_, 0x7u);
    for (int id : cams) EXPECT_EQ(capture_fifos(id), 1u) << "the merge's FIFO";
    if (round == 0) {
      EXPECT_NE(unit_test::probe_size(kPort).find("1920,576"), std::string::npos);
      std::vector<std::string> f = unit_test::decode_luma(kPort, kW, kH, 4);
      ASSERT_EQ(f.size(), 4u);
      EXPECT_TRUE(columns_are(f.back(), kFirst)) << describe(f.back(), kFirst);
      panorama_params_t moved = layout(500, 1100);
      ASSERT_EQ(api_->Control(pano, LIVE_CTRL_PANORAMA, &moved), 0);
      // The new layout applies from the merge's next frame; frames already
      // encoded may still show the old one.
      std::string last;
      EXPECT_TRUE(unit_test::wait_until(
          [&] {
            f = unit_test::decode_luma(kPort, kW, kH, 2);
            if (!f.empty()) last = f.back();
            return !last.empty() && columns_are(last, kMoved);
          },
          30000, 100))
          << (last.empty() ? std::string("no frame") : describe(last, kMoved));
    }
    control(pano, LIVE_CTRL_STOP, kStart);
    EXPECT_TRUE(unit_test::wait_until([&] { return (active(pano) & kStart) == 0; }));
    for (int id : cams) {
      EXPECT_EQ(capture_fifos(id), 0u);
      EXPECT_EQ(active(id) & LIVE_VIDEO_SOURCE, 0u) << "the source's capture is closed";
    }
    EXPECT_TRUE(unit_test::wait_until([&] { return unit_test::thread_count() == threads; }))
        << unit_test::thread_count() << " threads, " << threads << " before";
    if (round == 0) buffers = unit_test::framemem_buffer_count();
    EXPECT_EQ(unit_test::framemem_buffer_count(), buffers);
  }
  // Control 152 without a running merge changes nothing and reports 0.
  panorama_params_t p = layout(100, 200);
  EXPECT_EQ(api_->Control(pano, LIVE_CTRL_PANORAMA, &p), 0);
  api_->StreamClose(pano);
  for (int id : cams) api_->StreamClose(id);
}

// Standard output of the process while `fn` runs.
template <class Fn>
std::string capture_stdout(const std::string& file, Fn fn) {
  std::fflush(stdout);
  const int saved = dup(1);
  const int fd = open(file.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  dup2(fd, 1);
  close(fd);
  fn();
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(PanoramaLive, ASourceChannelThatIsNotOpenEndsTheWaitAfter101Passes) {
  const int pano = open_panorama();
  const int left = open_camera_channel(0), middle = open_camera_channel(1);
  ASSERT_GT(left, 1);
  ASSERT_GT(middle, 1);
  const std::string out =
      capture_stdout(root_.at("/stdout.txt"), [&] { control(pano, LIVE_CTRL_START, kStart); });
  EXPECT_NE(out.find("wait_count : 101"), std::string::npos) << out;
  EXPECT_EQ(*mask_, 0x3u);
  EXPECT_EQ(capture_fifos(left), 1u);
  EXPECT_EQ(capture_fifos(middle), 1u);
  control(pano, LIVE_CTRL_STOP, kStart);
  EXPECT_TRUE(unit_test::wait_until([&] { return (active(pano) & kStart) == 0; }));
  EXPECT_EQ(capture_fifos(left), 0u);
  EXPECT_EQ(capture_fifos(middle), 0u);
  api_->StreamClose(pano);
  api_->StreamClose(left);
  api_->StreamClose(middle);
}

}  // namespace
