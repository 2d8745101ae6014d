// The live channel's video path end to end, driven as the board program
// drives it: records for mux 0 with a simulated 1280x720 camera, Control 101
// with source, encoder and stream output; ffprobe and ffmpeg read the UDP
// MPEG-TS; Control 102 stops everything.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd_runner.h"
#include "live_harness.h"
#include "unit_test_support.h"
#include "unit_wait.h"
#include "v4l2sim.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define VP_LEAK_CHECK 1
#endif

// libx265, loaded with the media library, keeps encoder allocations it never frees.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libx265.so\n";
}

namespace {

constexpr uint32_t kYUYV = 0x56595559u;
constexpr uint32_t kStart = 0x1u | 0x4u | 0x10u;
constexpr int kPort = 5600;

struct channel_setup {
  int codec;  // record 7: 4 H.265, other H.264
  int gop;
  int fps;
  int jitter_mode;
  uint32_t dest_ip = 0x7F000001u;
  int protocol = 0;  // 2 RTP, other MPEG-TS over UDP
  int port = kPort;
};

class VideoPath : public unit_test::LiveChannelTest {
 protected:
  void SetUp() override {
    UNIT_REQUIRE_NETNS();
    ASSERT_EQ(v4l2sim_make_default_set(), 0);
    load_library();
  }

  int open_mux0(const channel_setup& c) {
    int id = open_live(0);
    video_capture_params_t vc = unit_test::camera_record(5, 1280, 720, c.fps, kYUYV);
    EXPECT_EQ(api_->Set(id, VEXA_REC_VIDEO_CAPTURE, &vc), 0);
    video_encoder_params_t ve = unit_test::h264_record(1280, 720, c.fps, 3000, c.gop, 30, 10, 45);
    ve.codec = c.codec;
    EXPECT_EQ(api_->Set(id, VEXA_REC_VIDEO_ENCODER, &ve), 0);
    stream_params_t sp = unit_test::udp_stream_record(c.dest_ip, c.port, c.protocol, true);
    sp.jitter_mode = c.jitter_mode;
    sp.jitter_delay_ms = 300;
    sp.jitter_kbps = 6000;
    EXPECT_EQ(api_->Set(id, VEXA_REC_STREAM, &sp), 0);
    return id;
  }

  bool wait_active_clear(int id, int ms) { return wait_active(id, kStart, false, ms); }
};

using unit_test::run_output;


// A reader gives up after 20 s without a datagram: a probe right after a start
// waits for the encoder's open (H.265's takes seconds on a loaded machine).
const std::string kUrl = "udp://127.0.0.1:" + std::to_string(kPort) + "?timeout=20000000";

TEST_F(VideoPath, TsOverUdpCarriesH264AndH265AtTheConfiguredRateAndGop) {
  struct codec_case {
    int codec;
    const char* name;
  };
  for (const codec_case& cc : {codec_case{1, "h264"}, codec_case{4, "hevc"}}) {
    SCOPED_TRACE(cc.name);
    const channel_setup setup{cc.codec, 15, 30, 0};
    int id = open_mux0(setup);
    ASSERT_GT(id, 0);
    ASSERT_EQ(api_->Control(id, LIVE_CTRL_START, reinterpret_cast<void*>(uintptr_t{kStart})), 0);
    EXPECT_EQ(active(id) & kStart, kStart);
    std::string info = run_output({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                            "stream=codec_name,width,height,r_frame_rate", "-of", "csv=p=0", kUrl},
                           60000);
    EXPECT_NE(info.find(std::string(cc.name) + ",1280,720,30/1"), std::string::npos) << info;
    // Key frames at the configured GOP (the first distance may be one shorter).
    std::string frames = run_output({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "frame=key_frame",
                              "-of", "csv=p=0", "-read_intervals", "%+#90", kUrl},
                             60000);
    std::vector<int> keys;
    std::istringstream in(frames);
    std::string line;
    // One line per frame beginning "0" or "1"; other lines (side data) are not frames.
    for (int i = 0; std::getline(in, line);) {
      if (line.empty() || (line[0] != '0' && line[0] != '1')) continue;
      if (line[0] == '1') keys.push_back(i);
      ++i;
    }
    ASSERT_GE(keys.size(), 3u) << frames;
    for (size_t k = 2; k < keys.size(); ++k) EXPECT_EQ(keys[k] - keys[k - 1], setup.gop);
    EXPECT_GE(keys[1] - keys[0], setup.gop - 1);
    // Control 102 stops everything and the active word clears.
    ASSERT_EQ(api_->Control(id, LIVE_CTRL_STOP, reinterpret_cast<void*>(uintptr_t{kStart})), 0);
    EXPECT_TRUE(wait_active_clear(id, 3000)) << std::hex << active(id);
    api_->StreamClose(id);
  }
}

using unit_test::udp_port_bound;

TEST_F(VideoPath, DecodesWithoutErrorsAndTheCameraCounterOnlyIncreases) {
  int id = open_mux0({1, 30, 30, 0});
  ASSERT_GT(id, 0);
  // The reader listens before the channel starts, so it sees the stream from
  // its first key frame (a reader joining later logs errors for the frames
  // before the next key frame, which says nothing about the stream).
  std::string errors;
  std::thread reader([&] {
    cmdr_opts o;
    o.flags = CMDR_CAPTURE | CMDR_MERGE_ERR;
    o.out = &errors;
    o.timeout_ms = 40000;
    // Frames that land on one output tick are dropped, never duplicated.
    cmdr_run({"ffmpeg", "-v", "error", "-i", kUrl, "-t", "10", "-vsync", "vfr", "-f", "null", "-"}, o);
  });
  EXPECT_TRUE(unit_test::wait_until([] { return udp_port_bound(kPort); }, unit_test::kPeerStartMs)) << "ffmpeg did not listen";
  ASSERT_EQ(api_->Control(id, LIVE_CTRL_START, reinterpret_cast<void*>(uintptr_t{kStart})), 0);
  reader.join();
  EXPECT_EQ(errors, "") << "decode errors";
  const int w = 1280, h = 720;
  std::string raw = run_output({"ffmpeg", "-v", "error", "-i", kUrl, "-frames:v", "45", "-vsync", "vfr", "-pix_fmt",
                         "gray", "-f", "rawvideo", "-"},
                        30000);
  const size_t n = raw.size() / static_cast<size_t>(w * h);
  ASSERT_GE(n, 30u);
  uint32_t last = 0;
  int dropped = 0;
  for (size_t i = 0; i < n; ++i) {
    uint32_t c = 0;
    ASSERT_TRUE(v4l2sim_read_counter(reinterpret_cast<const uint8_t*>(raw.data()) + i * static_cast<size_t>(w * h), w,
                                     h, 1, w, &c))
        << "frame " << i;
    if (i > 0) {
      EXPECT_GT(c, last) << "frame " << i;
      if (c > last + 1) dropped += static_cast<int>(c - last - 1);
    }
    last = c;
  }
  std::printf("camera frames not in the stream over %zu decoded frames: %d\n", n, dropped);
  ASSERT_EQ(api_->Control(id, LIVE_CTRL_STOP, reinterpret_cast<void*>(uintptr_t{kStart})), 0);
  EXPECT_TRUE(wait_active_clear(id, 3000));
  // Starting again works.
  ASSERT_EQ(api_->Control(id, LIVE_CTRL_START, reinterpret_cast<void*>(uintptr_t{kStart})), 0);
  std::string info = run_output({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=codec_name",
                          "-of", "csv=p=0", kUrl},
                         60000);
  EXPECT_NE(info.find("h264"), std::string::npos) << info;
  ASSERT_EQ(api_->Control(id, LIVE_CTRL_STOP, reinterpret_cast<void*>(uintptr_t{kStart})), 0);
  EXPECT_TRUE(wait_active_clear(id, 3000));
  api_->StreamClose(id);
}

// Decodes `frames` frames of 1280x720 from `url` (extra ffmpeg input
// options first) and checks the camera counter in each.
void expect_counting_frames(const std::vector<std::string>& input, size_t frames) {
  std::string raw = unit_test::decode_gray(input, static_cast<int>(frames));
  const size_t fb = 1280u * 720u;
  ASSERT_EQ(raw.size() / fb, frames);
  uint32_t last = 0;
  for (size_t i = 0; i < frames; ++i) {
    uint32_t c = 0;
    ASSERT_TRUE(v4l2sim_read_counter(reinterpret_cast<const uint8_t*>(raw.data()) + i * fb, 1280, 720, 1, 1280, &c));
    if (i > 0) {
      EXPECT_GT(c, last);
    }
    last = c;
  }
}

TEST_F(VideoPath, CountersAndSensorQueriesReachCaptureAndEncoder) {
  ASSERT_EQ(api_->InitVexaApi(1), 0);
  int id = open_mux0({1, 15, 30, 0});
  ASSERT_GT(id, 0);
  ASSERT_EQ(api_->Control(id, LIVE_CTRL_START, reinterpret_cast<void*>(uintptr_t{kStart})), 0);
  monitor_info_t m = wait_counters(id, [](const monitor_info_t& k) {
    return k.v_capture_cnt.c[0] > 10u && k.v_capture_cnt.c[1] > 10u && k.v_encoder_cnt.c[0] > 10u &&
           k.stream_cnt.c[0] > 10u && k.stream_cnt.c[1] == k.stream_cnt.c[0];
  });
  EXPECT_GT(m.v_capture_cnt.c[0], 10u);  // frames taken from the camera
  EXPECT_GT(m.v_capture_cnt.c[1], 10u);  // frames handed to the channel
  EXPECT_EQ(m.v_capture_cnt.c[2], 1u);   // the encoder's FIFO
  EXPECT_GT(m.v_encoder_cnt.c[0], 10u);
  EXPECT_GT(m.stream_cnt.c[0], 10u);     // TS chunks taken by the stream task
  EXPECT_EQ(m.stream_cnt.c[1], m.stream_cnt.c[0]) << "every chunk went out whole";
  // Sensor 2 is the camera on device 5 that feeds the channel.
  sensor_info_t si;
  int count = 0;
  unit_test::wait_until([&] {
    count = api_->Control(id, LIVE_CTRL_SENSOR_COUNT, nullptr);
    return count >= 5;
  }, 5000, 50);
  EXPECT_EQ(count, 5);
  si.index = 2;
  ASSERT_EQ(api_->Control(id, LIVE_CTRL_SENSOR_INFO, &si), 0);
  EXPECT_EQ(si.devid, 5);
  EXPECT_EQ(si.valid, 1);
  ASSERT_EQ(api_->Control(id, LIVE_CTRL_STOP, reinterpret_cast<void*>(uintptr_t{kStart})), 0);
  EXPECT_TRUE(wait_active_clear(id, 3000));
  api_->StreamClose(id);
  api_->InitVexaApi(0);
}

TEST_F(VideoPath, JitterModesPaceTheStreamAndItStillDecodes) {
  for (int mode : {1, 2}) {
    SCOPED_TRACE(mode);
    int id = open_mux0({1, 15, 30, mode});
    ASSERT_GT(id, 0);
    ASSERT_EQ(api_->Control(id, LIVE_CTRL_START, reinterpret_cast<void*>(uintptr_t{kStart})), 0);
    expect_counting_frames({"-i", kUrl}, 20);
    ASSERT_EQ(api_->Control(id, LIVE_CTRL_STOP, reinterpret_cast<void*>(uintptr_t{kStart})), 0);
    EXPECT_TRUE(wait_active_clear(id, 3000));
    api_->StreamClose(id);
  }
}

TEST_F(VideoPath, RtpDecodesFromAnSdpAndTsReachesAMulticastGroup) {
  // RTP: payload type 96 on the base port, described by an SDP of our own.
  channel_setup rtp{1, 15, 30, 0};
  rtp.protocol = 2;
  rtp.port = 5000;
  int id = open_mux0(rtp);
  ASSERT_GT(id, 0);
  const std::string sdp = root_.at("/stream.sdp");
  root_.write("/stream.sdp",
              "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=mux0\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
              "m=video 5000 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\n");
  ASSERT_EQ(api_->Control(id, LIVE_CTRL_START, reinterpret_cast<void*>(uintptr_t{kStart})), 0);
  expect_counting_frames({"-protocol_whitelist", "file,udp,rtp", "-i", sdp}, 20);
  ASSERT_EQ(api_->Control(id, LIVE_CTRL_STOP, reinterpret_cast<void*>(uintptr_t{kStart})), 0);
  EXPECT_TRUE(wait_active_clear(id, 3000));
  api_->StreamClose(id);

  // MPEG-TS to a multicast group, looped back to a local member.
  ASSERT_EQ(unit_test::add_test_interface("vp0", "10.77.0.1/24", true), 0);
  channel_setup mc{1, 15, 30, 0};
  mc.dest_ip = 0xEF010101u;  // 239.1.1.1
  id = open_mux0(mc);
  ASSERT_GT(id, 0);
  ASSERT_EQ(api_->Control(id, LIVE_CTRL_START, reinterpret_cast<void*>(uintptr_t{kStart})), 0);
  expect_counting_frames({"-i", "udp://239.1.1.1:" + std::to_string(kPort) + "?timeout=5000000"}, 20);
  ASSERT_EQ(api_->Control(id, LIVE_CTRL_STOP, reinterpret_cast<void*>(uintptr_t{kStart})), 0);
  EXPECT_TRUE(wait_active_clear(id, 3000));
  api_->StreamClose(id);
}

}  // namespace

// The board stops a channel in the order record, stream, display, motion
// detection: the stream stage goes while motion detection still holds the
// camera. The pipeline's capture-to-encoder FIFO, with the frames queued in it,
// must go with the stream stage; nothing else ever frees it.
TEST_F(VideoPath, StreamStopWhileMotionDetectionHoldsTheCameraFreesThePipeline) {
#ifndef VP_LEAK_CHECK
  GTEST_SKIP() << "needs the sanitizer build (LeakSanitizer)";
#else
  int id = open_mux0({1, 15, 30, 0});
  ASSERT_GT(id, 0);
  vmd_params_t vp{};
  vp.width = 640;
  vp.height = 480;
  vp.analysis_width = 256;
  vp.size_sensitivity = 10;
  vp.motion_sensitivity = 15;
  vp.frame_distance = 5;
  vp.start_action_ms = 30;
  vp.stop_action_sec = 60;
  ASSERT_EQ(api_->Set(id, VEXA_REC_VMD, &vp), 0);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(api_->Control(id, LIVE_CTRL_START, reinterpret_cast<void*>(uintptr_t{LIVE_VMD})), 0);
    ASSERT_EQ(api_->Control(id, LIVE_CTRL_START, reinterpret_cast<void*>(uintptr_t{kStart})), 0);
    // Frames flow through the capture-to-encoder FIFO and out of the stream.
    monitor_info_t m = wait_counters(id, [](const monitor_info_t& k) { return k.stream_cnt.c[0] >= 5u; });
    ASSERT_GE(m.stream_cnt.c[0], 5u);
    ASSERT_EQ(api_->Control(id, LIVE_CTRL_STOP, reinterpret_cast<void*>(uintptr_t{LIVE_STREAM})), 0);
    wait_active(id, LIVE_STREAM | LIVE_ENCODER, false, 3000);
    EXPECT_EQ(active(id) & (LIVE_STREAM | LIVE_ENCODER), 0u);
    EXPECT_TRUE(active(id) & LIVE_VIDEO_SOURCE) << "motion detection still holds the camera";
    ASSERT_EQ(api_->Control(id, LIVE_CTRL_STOP, reinterpret_cast<void*>(uintptr_t{LIVE_VMD})), 0);
    EXPECT_TRUE(wait_active_clear(id, 3000));
  }
  api_->StreamClose(id);
  api_->Term();
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "memory lost by the stop order stream, motion detection";
#endif
}
