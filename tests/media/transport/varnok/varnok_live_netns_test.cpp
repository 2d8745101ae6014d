// The thermal detection stage on a live channel, driven as the board program
// drives it through the dlopen'ed media library: a simulated "Y16 " camera
// with planted warm spots, record 39, Controls 155 and 156; a UDP listener
// reads the detection datagrams and ffmpeg the channel's MPEG-TS.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "cmd_runner.h"
#include "live_harness.h"
#include "unit_test_support.h"
#include "unit_wait.h"
#include "v4l2sim.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libx265.so\n";
}

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kY16 = 0x20363159u;
// A small sensor keeps detection well within the frame time under the sanitizers.
constexpr int kW = 160;
constexpr int kH = 128;
constexpr int kDev = 6;
constexpr int kTsPort = 5620;
constexpr int kDetPort = 6767;
constexpr uint32_t kStart = LIVE_VIDEO_SOURCE | LIVE_ENCODER | LIVE_STREAM;
constexpr int kBackground = 30000;
constexpr int kWarm = 30800;
const std::set<std::tuple<int, int, int, int>> kSpots = {{40, 40, 3, 3}, {120, 90, 4, 4}};

using unit_test::run_output;
using unit_test::thread_count;

uint32_t framemem_buffers() {
  framemem_info_t i{};
  framemem_info(&i);
  return i.buffers;
}

struct datagram {
  std::vector<uint8_t> bytes;
};

class UdpListener {
 public:
  explicit UdpListener(int port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~UdpListener() { ::close(fd_); }
  bool ok() const { return ok_; }
  // Datagrams of the next `ms` milliseconds.
  std::vector<std::vector<uint8_t>> collect(int ms) {
    std::vector<std::vector<uint8_t>> out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      const int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      if (left <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, left) <= 0) continue;
      std::vector<uint8_t> d(65536);
      const ssize_t n = ::recv(fd_, d.data(), d.size(), 0);
      if (n < 0) break;
      d.resize(static_cast<size_t>(n));
      out.push_back(std::move(d));
    }
    return out;
  }
  // Whether `n` datagrams arrive within `ms` (taken as they come).
  bool receives(size_t n, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char b[2048];
    for (size_t got = 0; got < n;) {
      const int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, left) > 0 && ::recv(fd_, b, sizeof b, MSG_DONTWAIT) > 0) ++got;
    }
    return true;
  }
  // Drops what is queued.
  void drain() {
    char b[2048];
    while (::recv(fd_, b, sizeof b, MSG_DONTWAIT) > 0) {
    }
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

std::set<std::tuple<int, int, int, int>> boxes_of(const std::vector<uint8_t>& d) {
  std::set<std::tuple<int, int, int, int>> out;
  const int n = d[5];
  for (int i = 0; i < n; ++i) {
    const uint8_t* b = d.data() + 6 + 9 * i;
    out.insert({b[0] | b[1] << 8, b[2] | b[3] << 8, b[4] | b[5] << 8, b[6] | b[7] << 8});
  }
  return out;
}

// Median gap, in milliseconds, between the datagrams' frame times.
double median_gap_ms(const std::vector<std::vector<uint8_t>>& ds) {
  std::vector<double> gaps;
  for (size_t i = 1; i < ds.size(); ++i) {
    uint32_t a, b;
    std::memcpy(&a, &ds[i - 1][1], 4);
    std::memcpy(&b, &ds[i][1], 4);
    gaps.push_back(static_cast<double>(b - a) / 1000.0);
  }
  if (gaps.empty()) return 0;
  std::sort(gaps.begin(), gaps.end());
  return gaps[gaps.size() / 2];
}

class ThermalLive : public unit_test::LiveChannelTest {
 protected:
  void SetUp() override {
    UNIT_REQUIRE_NETNS();
    if (!fs::exists(unit_test::vexadvr_path())) GTEST_SKIP() << "libvexadvr.so is not built next to this test";
    v4l2sim_camera_desc_t cam;
    cam.card = "Thermal Camera";
    cam.bus = "usb-sim-6";
    cam.modes = {{kY16, kW, kH, 30}};
    cam.background = kBackground;
    for (const auto& [x, y, w, h] : kSpots) cam.spots.push_back({x, y, w, h, kWarm});
    ASSERT_EQ(v4l2sim_write_camera(kDev, cam), 0);
    load_library();
  }

  int open_channel(const varnok_params_t& vk) {
    const int id = open_live(0);
    video_capture_params_t vc = unit_test::camera_record(kDev, kW, kH, 30, kY16);
    EXPECT_EQ(api_->Set(id, VEXA_REC_VIDEO_CAPTURE, &vc), 0);
    video_encoder_params_t ve = unit_test::h264_record(kW, kH, 30, 4000, 15, 25, 10, 35);
    EXPECT_EQ(api_->Set(id, VEXA_REC_VIDEO_ENCODER, &ve), 0);
    stream_params_t sp = unit_test::udp_stream_record(0x7F000001u, kTsPort);
    EXPECT_EQ(api_->Set(id, VEXA_REC_STREAM, &sp), 0);
    varnok_params_t v = vk;
    EXPECT_EQ(api_->Set(id, VEXA_REC_VARNOK, &v), 0);
    return id;
  }

  static varnok_params_t thermal(int send, int draw, const char* path) {
    varnok_params_t v{};
    v.enable = 1;
    v.send_rect_list_flag = send;
    v.draw_rec_flag = draw;
    v.enable_detect = 1;
    v.port = kDetPort;
    v.ip = 0x7F000001u;
    v.fps = 0;
    v.r = 255;
    v.thickness = 2;
    std::snprintf(v.path, sizeof v.path, "%s", path);
    return v;
  }

  void start(int id) { ASSERT_EQ(LiveChannelTest::start(id, kStart), 0); }
  void stop(int id) {
    ASSERT_EQ(LiveChannelTest::stop(id, kStart), 0);
    EXPECT_TRUE(wait_active(id, kStart, false, 5000));
  }
};

TEST_F(ThermalLive, DatagramsMatchTheSpotsAndControlsTuneRateAndDetection) {
  UdpListener rx(kDetPort);
  ASSERT_TRUE(rx.ok());
  const int id = open_channel(thermal(1, 1, ""));
  ASSERT_GT(id, 0);
  start(id);
  ASSERT_EQ(active(id) & kStart, kStart);

  // Every processed frame reports both spots in a 9 n + 15 = 33-byte datagram.
  auto ds = rx.collect(2000);
  ASSERT_GE(ds.size(), 20u);
  for (size_t i = 1; i < ds.size(); ++i) {  // the first may be the empty list of the socket's first frame
    ASSERT_EQ(ds[i].size(), 33u) << i;
    EXPECT_EQ(boxes_of(ds[i]), kSpots) << i;
    EXPECT_EQ(std::vector<uint8_t>(ds[i].end() - 9, ds[i].end()), std::vector<uint8_t>(9, 0));
  }
  EXPECT_NEAR(median_gap_ms(ds), 33.3, 8.0) << "every camera frame at fps 0";

  // The TS shows the gray picture: black background, white spots, red frames.
  const std::string raw = run_output({"ffmpeg", "-v", "error", "-i", "udp://127.0.0.1:" + std::to_string(kTsPort) +
                                                              "?timeout=5000000",
                               "-frames:v", "1", "-pix_fmt", "gray", "-f", "rawvideo", "-"},
                              20000);
  ASSERT_EQ(raw.size(), static_cast<size_t>(kW * kH));
  auto luma = [&](int x, int y) { return static_cast<int>(static_cast<uint8_t>(raw[static_cast<size_t>(y * kW + x)])); };
  EXPECT_LT(luma(20, 110), 40);
  EXPECT_GT(luma(121, 91), 170);
  EXPECT_NEAR(luma(118, 91), 82, 30) << "the left bar of the second spot's frame";

  // Control 156 = 10: every third frame of the 30 fps camera.
  ASSERT_EQ(api_->Control(id, LIVE_CTRL_VARNOK_FPS, reinterpret_cast<void*>(intptr_t{10})), 0);
  // What queued up while ffmpeg read the stream is drained first: a 50 ms
  // window without a datagram comes only once the backlog is gone and the
  // slower rate holds (every 33 ms before).
  EXPECT_TRUE(unit_test::wait_until([&] { return rx.collect(50).empty(); }, 20000, 1));
  ds = rx.collect(2000);
  ASSERT_GE(ds.size(), 10u);
  EXPECT_NEAR(median_gap_ms(ds), 100.0, 12.0);
  EXPECT_NEAR(static_cast<double>(ds.size()), 20.0, 5.0);

  // Control 155 = 0: no more datagrams.
  ASSERT_EQ(api_->Control(id, LIVE_CTRL_VARNOK_DETECT, reinterpret_cast<void*>(intptr_t{0})), 0);
  EXPECT_TRUE(unit_test::wait_until([&] { return rx.collect(600).empty(); }, 10000, 1));
  EXPECT_TRUE(rx.collect(1000).empty());
  // ... and 155 = 1 brings them back.
  ASSERT_EQ(api_->Control(id, LIVE_CTRL_VARNOK_DETECT, reinterpret_cast<void*>(intptr_t{1})), 0);
  EXPECT_FALSE(rx.collect(2000).empty());
  stop(id);
  api_->StreamClose(id);
}

TEST_F(ThermalLive, RawFileOnExt4HoldsOneFramePerSecond) {
  unit_test::LoopImage img(64);
  if (!img.ok()) GTEST_SKIP() << img.why();
  ASSERT_EQ(::symlink(img.mountpoint().c_str(), root_.at("/rec").c_str()), 0);
  const int id = open_channel(thermal(0, 0, "/rec/clip.ts"));
  ASSERT_GT(id, 0);
  start(id);
  const auto t0 = std::chrono::steady_clock::now();
  // A file appears with the first detection.
  auto yuv_files = [&] {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(img.mountpoint()))
      if (e.path().extension() == ".yuv") out.push_back(e.path());
    return out;
  };
  ASSERT_TRUE(unit_test::wait_until([&] { return !yuv_files().empty(); }, 10000));
  // One frame a second: three are written before the stop.
  const size_t frame_bytes = static_cast<size_t>(kW * kH * 2);
  unit_test::wait_until(
      [&] {
        const auto f = yuv_files();
        std::error_code ec;
        return f.size() == 1 && fs::file_size(f[0], ec) >= 3 * frame_bytes;
      },
      20000, 50);
  stop(id);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  api_->StreamClose(id);
  const auto files = yuv_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(files[0].filename().string().find("_mux1.yuv"), std::string::npos) << files[0];
  const auto size = fs::file_size(files[0]);
  const size_t frame = static_cast<size_t>(kW * kH * 2);
  ASSERT_EQ(size % frame, 0u);
  const double frames = static_cast<double>(size / frame);
  EXPECT_GE(frames, 3.0);
  EXPECT_LE(frames, secs + 1.0) << "at most one frame per second";
  // The first frame is the processed picture: white spots on black, no frames drawn.
  std::vector<uint8_t> pic(frame);
  FILE* f = std::fopen(files[0].c_str(), "rb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fread(pic.data(), 1, frame, f), frame);
  std::fclose(f);
  EXPECT_EQ(pic[(41 * kW + 41) * 2 + 1], 255);
  EXPECT_EQ(pic[(110 * kW + 20) * 2 + 1], 0);
  EXPECT_EQ(pic[(110 * kW + 20) * 2], 0x80);
}

TEST_F(ThermalLive, WithoutACameraTheStartFailsAndLeavesNothingRunning) {
  UdpListener rx(kDetPort);
  ASSERT_TRUE(rx.ok());
  ASSERT_EQ(v4l2sim_remove_camera(kDev), 0);
  const int id = open_channel(thermal(1, 1, ""));
  ASSERT_GT(id, 0);
  const int threads = thread_count();
  ASSERT_EQ(api_->Control(id, LIVE_CTRL_START, reinterpret_cast<void*>(uintptr_t{kStart})), 0);
  EXPECT_TRUE(unit_test::wait_until([&] { return (active(id) & kStart) == 0; }, 5000)) << std::hex << active(id);
  EXPECT_TRUE(rx.collect(1000).empty());
  EXPECT_TRUE(unit_test::wait_until([&] { return thread_count() <= threads; }, 5000));
  api_->StreamClose(id);
#if defined(__SANITIZE_ADDRESS__)
  api_->Term();
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "the failed start lost memory";
#endif
}

TEST_F(ThermalLive, RepeatedStartStopLeavesNoThreadOrFrameBuffer) {
  UdpListener rx(kDetPort);
  ASSERT_TRUE(rx.ok());
  const int id = open_channel(thermal(1, 1, ""));
  ASSERT_GT(id, 0);
  // Each cycle runs until the stage has sent some datagrams (frames went
  // through it): on a loaded machine a start (camera, encoder, the first
  // frames through the stage) can take longer than any fixed window.
  constexpr size_t kDatagrams = 10;
  constexpr int kRunMs = 30000;
  // One cycle first: process-wide tasks that start on first use stay.
  start(id);
  ASSERT_TRUE(rx.receives(kDatagrams, kRunMs));
  stop(id);
  // A task of the first cycle may still be ending here: later counts must not exceed this one.
  const int threads = thread_count();
  const uint32_t buffers = framemem_buffers();
  for (int cycle = 0; cycle < 3; ++cycle) {
    SCOPED_TRACE(cycle);
    rx.drain();
    start(id);
    EXPECT_TRUE(rx.receives(kDatagrams, kRunMs));
    stop(id);
    EXPECT_TRUE(unit_test::wait_until([&] { return thread_count() <= threads; }, 5000))
        << thread_count() << " threads, " << threads << " before";
    EXPECT_EQ(framemem_buffers(), buffers);
  }
  api_->StreamClose(id);
#if defined(__SANITIZE_ADDRESS__)
  api_->Term();
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "memory (FIFOs, frames, the stage) lost by the cycles";
#endif
}

}  // namespace
