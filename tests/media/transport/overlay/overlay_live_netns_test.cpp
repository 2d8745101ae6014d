// The overlay drawer as the video source of a channel's stream, through the
// built libvexadvr.so: record 16 with the date, a frame counter and fixed
// texts, start mask 0x215. ffmpeg decodes the MPEG-TS; white text pixels
// (nothing of the camera's pattern is that light where the items are) show
// which items were drawn.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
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
constexpr int kPort = 5640;
constexpr int kW = 1280, kH = 720;

// Item boxes in frame pixels: left edge from x percent, rows around the baseline.
struct box {
  int x0, y0, x1, y1;
};

struct item_spec {
  int type;
  int x_pct, y_pct;
  double scale;
  const char* text;
};

// 20 items: the date, the counter, then 18 single letters on a 6 x 3 grid.
std::vector<item_spec> item_specs() {
  std::vector<item_spec> v = {{1, 12, 22, 0.6, ""}, {3, 60, 22, 1.0, ""}};
  for (int row : {40, 58, 76})
    for (int col : {12, 26, 40, 54, 68, 82}) v.push_back({0, col, row, 1.0, "W"});
  return v;
}

box box_of(const item_spec& s) {
  const int x = kW * s.x_pct / 100, y = s.y_pct * kH / 100;
  const int w = s.type == 1 ? 540 : s.type == 3 ? 150 : 80;
  return {x - 4, y - 32, x + w, y + 8};
}

int white_pixels(const std::string& luma, const box& b) {
  int n = 0;
  for (int y = b.y0; y < b.y1; ++y)
    for (int x = b.x0; x < b.x1; ++x) n += static_cast<uint8_t>(luma[static_cast<size_t>(y) * kW + x]) > 220;
  return n;
}

std::vector<bool> white_mask(const std::string& luma, const box& b) {
  std::vector<bool> m;
  for (int y = b.y0; y < b.y1; ++y)
    for (int x = b.x0; x < b.x1; ++x) m.push_back(static_cast<uint8_t>(luma[static_cast<size_t>(y) * kW + x]) > 220);
  return m;
}

class OverlayLive : public unit_test::LiveChannelTest {
 protected:
  void SetUp() override {
    UNIT_REQUIRE_NETNS();
    if (!unit_test::have_tool("ffmpeg")) GTEST_SKIP() << "needs ffmpeg";
    ASSERT_EQ(v4l2sim_make_default_set(), 0);
    load_library();
  }
  int open_channel() {
    const int id = open_live(0);
    video_capture_params_t vc = unit_test::camera_record(5, kW, kH, 30, kYUYV);
    EXPECT_EQ(api_->Set(id, VEXA_REC_VIDEO_CAPTURE, &vc), 0);
    video_encoder_params_t ve = unit_test::h264_record(kW, kH, 30, 6000, 15, 24, 10, 36);
    EXPECT_EQ(api_->Set(id, VEXA_REC_VIDEO_ENCODER, &ve), 0);
    stream_params_t sp = unit_test::udp_stream_record(0x7F000001u, kPort);
    EXPECT_EQ(api_->Set(id, VEXA_REC_STREAM, &sp), 0);
    for (const item_spec& s : specs_) {
      overlay_item_t it{};
      it.x_pct = s.x_pct;
      it.y_pct = s.y_pct;
      it.type = s.type;
      it.color = 0xFFFFFF;
      std::strncpy(it.text, s.text, sizeof(it.text) - 1);
      it.font_scale = s.scale;
      items_.push_back(it);
    }
    overlay_params_t op{};
    op.font_face = 0;
    op.thickness = 2;
    op.count = static_cast<int32_t>(items_.size());
    op.items = items_.data();
    EXPECT_EQ(api_->Set(id, VEXA_REC_OVERLAY, &op), 0);
    return id;
  }
  void control(int id, int code, unsigned mask) {
    ASSERT_EQ(api_->Control(id, code, reinterpret_cast<void*>(uintptr_t{mask})), 0);
  }
  void stop(int id, unsigned mask) {
    control(id, LIVE_CTRL_STOP, mask);
    EXPECT_TRUE(wait_active(id, kStart | LIVE_OVERLAY, false, 10000)) << std::hex << active(id);
  }

  const std::vector<item_spec> specs_ = item_specs();
  std::vector<overlay_item_t> items_;  // the board's array, read at each start
};

TEST_F(OverlayLive, FourteenOfTwentyItemsAreDrawnAndTheCounterChangesEveryFrame) {
  const int threads = unit_test::thread_count();
  const int id = open_channel();
  ASSERT_GT(id, 0);
  // Without 0x200 the same regions hold no text.
  control(id, LIVE_CTRL_START, kStart);
  std::vector<std::string> plain = unit_test::decode_luma(kPort, kW, kH, 3);
  ASSERT_EQ(plain.size(), 3u);
  for (size_t i = 0; i < specs_.size(); ++i)
    EXPECT_LT(white_pixels(plain.back(), box_of(specs_[i])), 3) << "item " << i << " without the drawer";
  stop(id, kStart);
  EXPECT_TRUE(unit_test::wait_until([&] { return unit_test::thread_count() == threads; }));

  uint32_t buffers = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    control(id, LIVE_CTRL_START, kStart | LIVE_OVERLAY);
    EXPECT_EQ(active(id) & LIVE_OVERLAY, LIVE_OVERLAY);
    if (round == 0) {
      std::vector<std::string> f = unit_test::decode_luma(kPort, kW, kH, 8);
      ASSERT_EQ(f.size(), 8u);
      for (size_t i = 0; i < specs_.size(); ++i) {
        const int n = white_pixels(f.back(), box_of(specs_[i]));
        if (i < 14) {
          EXPECT_GE(n, 15) << "item " << i << " is drawn";
        } else {
          EXPECT_LT(n, 3) << "item " << i << " is past the 14 the drawer takes";
        }
      }
      const box counter = box_of(specs_[1]);
      for (size_t k = 1; k < f.size(); ++k) {
        const std::vector<bool> a = white_mask(f[k - 1], counter), b = white_mask(f[k], counter);
        int differ = 0;
        for (size_t j = 0; j < a.size(); ++j) differ += a[j] != b[j];
        EXPECT_GE(differ, 10) << "the counter of frame " << k << " equals the one before";
      }
    }
    stop(id, kStart | LIVE_OVERLAY);
    EXPECT_TRUE(unit_test::wait_until([&] { return unit_test::thread_count() == threads; }))
        << unit_test::thread_count() << " threads, " << threads << " before";
    if (round == 0) buffers = unit_test::framemem_buffer_count();
    EXPECT_EQ(unit_test::framemem_buffer_count(), buffers);
  }
  api_->StreamClose(id);
}

}  // namespace
