// The picture-in-picture master through the built libvexadvr.so, driven as
// the board program drives it: two source channels stream their own
// simulated cameras; a master channel whose record 1 names them composes
// them into its record-1 size. ffmpeg decodes the master's MPEG-TS and each
// quarter is read back with the camera's frame counter.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstdint>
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
constexpr int kMasterPort = 5620;
constexpr int kW = 1920, kH = 1080;

class PipLive : public unit_test::LiveChannelTest {
 protected:
  void SetUp() override {
    UNIT_REQUIRE_NETNS();
    if (!unit_test::have_tool("ffmpeg") || !unit_test::have_tool("ffprobe")) GTEST_SKIP() << "needs ffmpeg and ffprobe";
    ASSERT_EQ(v4l2sim_make_default_set(), 0);
    load_library();
  }

  // A channel; a camera device above 0 gives it a 1280x720 capture; the
  // encoder and the MPEG-TS output have the given size and port.
  int open_channel(int mux, int devid, int w, int h, int port, bool master, int32_t mask) {
    const int id = open_live(mux);
    if (devid > 0) {
      video_capture_params_t vc = unit_test::camera_record(devid, 1280, 720, 30, kYUYV);
      EXPECT_EQ(api_->Set(id, VEXA_REC_VIDEO_CAPTURE, &vc), 0);
    }
    video_encoder_params_t ve = unit_test::h264_record(w, h, 30, 6000, 15, 26, 10, 40);
    EXPECT_EQ(api_->Set(id, VEXA_REC_VIDEO_ENCODER, &ve), 0);
    stream_params_t sp = unit_test::udp_stream_record(0x7F000001u, port);
    sp.pip_master = master ? 1 : 0;
    sp.pip_mux_mask = mask;
    sp.pip_width = kW;
    sp.pip_height = kH;
    EXPECT_EQ(api_->Set(id, VEXA_REC_STREAM, &sp), 0);
    return id;
  }
  void control(int id, int code, unsigned mask) {
    ASSERT_EQ(api_->Control(id, code, reinterpret_cast<void*>(uintptr_t{mask})), 0);
  }
  // FIFOs connected to a channel's capture (0 when it has none).
  uint32_t capture_fifos(int id) {
    monitor_info_t m{};
    api_->Control(id, LIVE_CTRL_MONITOR_INFO, &m);
    return m.v_capture_cnt.c[2];
  }

  // MPEG-TS chunks a channel's stream task sent.
  uint32_t stream_chunks(int id) {
    monitor_info_t m{};
    api_->Control(id, LIVE_CTRL_MONITOR_INFO, &m);
    return m.stream_cnt.c[0];
  }
};

// Counter of the camera picture scaled into the quarter at (x, y).
bool quarter_counter(const std::string& luma, int x, int y, uint32_t* c) {
  const auto* p = reinterpret_cast<const uint8_t*>(luma.data()) + static_cast<size_t>(y) * kW + x;
  return v4l2sim_read_counter(p, kW / 2, kH / 2, 1, kW, c);
}

double mean_luma(const std::string& luma, int x0, int y0, int w, int h) {
  double s = 0;
  for (int y = y0; y < y0 + h; ++y)
    for (int x = x0; x < x0 + w; ++x) s += static_cast<uint8_t>(luma[static_cast<size_t>(y) * kW + x]);
  return s / (w * h);
}

TEST_F(PipLive, MasterComposesTheMaskedChannelsAndLeavesTheirOutputsRunning) {
  // Sources 1 and 2 stream their own cameras; channel 3 is open but not in
  // the mask. Only channels of stream ids above 1 are listed for a master:
  // the master takes the first id.
  const int master = open_channel(0, 0, kW, kH, kMasterPort, true, (1 << 1) | (1 << 2));
  const int src1 = open_channel(1, 5, 1280, 720, 5621, false, 0);
  const int src2 = open_channel(2, 7, 1280, 720, 5622, false, 0);
  const int other = open_channel(3, 9, 1280, 720, 5623, false, 0);
  ASSERT_GT(master, 0);
  ASSERT_GT(src1, 1);
  ASSERT_GT(src2, 1);
  ASSERT_GT(other, 1);
  control(src1, LIVE_CTRL_START, kStart);
  control(src2, LIVE_CTRL_START, kStart);
  // The counts before are taken once the sources' encoders run (they set
  // up their threads and buffers at their first frame).
  ASSERT_TRUE(unit_test::wait_until([&] { return stream_chunks(src1) > 30 && stream_chunks(src2) > 30; }, 30000));
  ASSERT_EQ(capture_fifos(src1), 1u);
  ASSERT_EQ(capture_fifos(src2), 1u);
  const int threads = unit_test::thread_count();
  const uint32_t buffers = unit_test::framemem_buffer_count();

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    control(master, LIVE_CTRL_START, kStart);
    EXPECT_EQ(capture_fifos(src1), 2u) << "the source's encoder and the composition";
    EXPECT_EQ(capture_fifos(src2), 2u);
    EXPECT_EQ(capture_fifos(other), 0u) << "a channel outside the mask is not captured";
    if (round == 0) {
      EXPECT_NE(unit_test::probe_size(kMasterPort).find("1920,1080"), std::string::npos);
      const std::vector<std::string> frames = unit_test::decode_luma(kMasterPort, kW, kH, 12);
      ASSERT_GE(frames.size(), 10u);
      // A quarter shows its camera's newest frame at the time its buffer was
      // composed; the ten composition buffers are reused in turn, so under
      // load a quarter can show an older frame than the output before it.
      // Over the run each quarter moves on.
      uint32_t first1 = 0, first2 = 0, last1 = 0, last2 = 0;
      for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        uint32_t c1 = 0, c2 = 0;
        ASSERT_TRUE(quarter_counter(frames[i], kW / 2, 0, &c1)) << "channel 1 in the top-right quarter";
        ASSERT_TRUE(quarter_counter(frames[i], 0, kH / 2, &c2)) << "channel 2 in the bottom-left quarter";
        if (i == 0) {
          first1 = c1;
          first2 = c2;
        }
        last1 = std::max(last1, c1);
        last2 = std::max(last2, c2);
        // The master's own quarter and channel 3's stay as the buffers were filled.
        EXPECT_NEAR(mean_luma(frames[i], 100, 100, 200, 200), 128, 8);
        EXPECT_NEAR(mean_luma(frames[i], kW / 2 + 100, kH / 2 + 100, 200, 200), 128, 8);
      }
      EXPECT_GT(last1, first1) << "the top-right quarter follows its camera";
      EXPECT_GT(last2, first2) << "the bottom-left quarter follows its camera";
    }
    control(master, LIVE_CTRL_STOP, kStart);
    EXPECT_TRUE(unit_test::wait_until([&] { return (active(master) & kStart) == 0; }));
    // The sources' captures hold only their own encoders' FIFOs again.
    EXPECT_EQ(capture_fifos(src1), 1u);
    EXPECT_EQ(capture_fifos(src2), 1u);
    EXPECT_TRUE(unit_test::wait_until([&] { return unit_test::thread_count() == threads; }))
        << unit_test::thread_count() << " threads, " << threads << " before";
    // The composition's buffers are gone. A source's capture keeps the copy
    // buffers its pool grew to while the composition held frames (at most its
    // driver's eight), for its next consumer, until the source closes.
    EXPECT_LE(unit_test::framemem_buffer_count(), buffers + 2u * 8u);
  }
  // The sources' own outputs still run.
  for (int port : {5621, 5622}) {
    SCOPED_TRACE(port);
    const std::vector<std::string> frames = unit_test::decode_luma(port, 1280, 720, 5);
    ASSERT_EQ(frames.size(), 5u);
    uint32_t c = 0;
    EXPECT_TRUE(v4l2sim_read_counter(reinterpret_cast<const uint8_t*>(frames[4].data()), 1280, 720, 1, 1280, &c));
  }
  control(src1, LIVE_CTRL_STOP, kStart);
  control(src2, LIVE_CTRL_STOP, kStart);
  for (int id : {src1, src2, other, master}) api_->StreamClose(id);
}

}  // namespace
