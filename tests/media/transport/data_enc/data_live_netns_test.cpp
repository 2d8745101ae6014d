// The data encoder on a live channel through the dlopen'ed media library:
// Control 112 payloads reach the MPEG-TS data stream (read back with
// ffmpeg -map 0:d -c copy -f data) and the side file on an ext4 image.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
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
#endif

extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libx265.so\n";
}

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kYUYV = 0x56595559u;
constexpr int kPort = 5630;
constexpr uint32_t kStart = LIVE_VIDEO_SOURCE | LIVE_ENCODER | LIVE_STREAM | LIVE_DATA;
const std::string kUrl = "udp://127.0.0.1:" + std::to_string(kPort) + "?timeout=5000000";

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

using unit_test::thread_count;

// Distinct payloads of varying length (binary bytes included).
std::string payload(int i) {
  std::string p = "<" + std::to_string(i) + ":";
  for (int k = 0; k < 20 + (i * 53) % 300; ++k) p.push_back(static_cast<char>((i * 7 + k) & 0xFF));
  return p + ">";
}

class DataLive : public unit_test::LiveChannelTest {
 protected:
  void SetUp() override {
    UNIT_REQUIRE_NETNS();
    if (!fs::exists(unit_test::vexadvr_path())) GTEST_SKIP() << "libvexadvr.so is not built next to this test";
    ASSERT_EQ(v4l2sim_make_default_set(), 0);
    load_library();
  }

  int open_channel(uint8_t mode, const char* path) {
    const int id = open_live(0);
    video_capture_params_t vc = unit_test::camera_record(5, 640, 480, 30, kYUYV);
    EXPECT_EQ(api_->Set(id, VEXA_REC_VIDEO_CAPTURE, &vc), 0);
    video_encoder_params_t ve = unit_test::h264_record(640, 480, 30, 1500, 15, 30, 10, 45);
    EXPECT_EQ(api_->Set(id, VEXA_REC_VIDEO_ENCODER, &ve), 0);
    stream_params_t sp = unit_test::udp_stream_record(0x7F000001u, kPort);
    EXPECT_EQ(api_->Set(id, VEXA_REC_STREAM, &sp), 0);
    data_params_t dp{};
    dp.codec = 20;
    dp.rate = 1000;
    dp.mode = mode;
    std::snprintf(dp.path, sizeof dp.path, "%s", path);
    EXPECT_EQ(api_->Set(id, VEXA_REC_DATA, &dp), 0);
    return id;
  }

  uint32_t data_blocks_in(int id) {
    monitor_info_t m{};
    api_->Control(id, LIVE_CTRL_MONITOR_INFO, &m);
    return m.d_encoder_cnt.c[0];
  }
  // Control 112 takes a burst only while the previous one has been taken.
  void push(int id, const std::string& p) {
    const uint32_t before = data_blocks_in(id);
    user_data_t ud{};
    ud.size = static_cast<int32_t>(p.size());
    ud.data = p.data();
    ud.stream_id = 2;
    ASSERT_EQ(api_->Control(id, LIVE_CTRL_USER_DATA, &ud), 0);
    ASSERT_TRUE(unit_test::wait_until([&] { return data_blocks_in(id) == before + 1; }, 5000)) << "payload not taken";
  }
  void start(int id) { ASSERT_EQ(LiveChannelTest::start(id, kStart), 0); }
  void stop(int id) {
    ASSERT_EQ(LiveChannelTest::stop(id, kStart), 0);
    EXPECT_TRUE(wait_active(id, kStart, false, 5000));
  }
};

TEST_F(DataLive, PayloadsComeOutOfTheTsAndTheSideFileByteForByte) {
  unit_test::LoopImage img(32);
  if (!img.ok()) GTEST_SKIP() << img.why();
  ASSERT_EQ(::symlink(img.mountpoint().c_str(), root_.at("/data").c_str()), 0);
  const int id = open_channel(3, "/data/rec/clip.dat");
  ASSERT_GT(id, 0);
  const std::string out = root_.at("/out.bin");
  std::thread reader([&] {
    cmdr_opts o;
    o.flags = CMDR_DISCARD_ERR;
    o.timeout_ms = 30000;
    // The input ends 5 s after the channel stops sending; ffmpeg then closes its output.
    cmdr_run({"ffmpeg", "-v", "error", "-i", kUrl, "-map", "0:d", "-c", "copy", "-f", "data", "-y", out}, o);
  });
  ASSERT_TRUE(unit_test::wait_until([] { return unit_test::udp_port_bound(kPort); }, unit_test::kPeerStartMs))
      << "ffmpeg did not listen";
  start(id);
  ASSERT_EQ(active(id) & kStart, kStart);
  // Payloads for about four seconds while the reader runs.
  std::string all;
  const int n = 40;
  for (int i = 0; i < n; ++i) {
    push(id, payload(i));
    all += payload(i);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  stop(id);
  reader.join();
  api_->StreamClose(id);

  // The reader joined while the stream ran: what it got is a whole run of payloads.
  const std::string got = read_all(out);
  ASSERT_FALSE(got.empty()) << "no data stream in the TS";
  int first = -1;
  for (int i = 0; i < n && first < 0; ++i)
    if (got.compare(0, payload(i).size(), payload(i)) == 0) first = i;
  ASSERT_GE(first, 0) << "the output does not begin with a payload";
  std::string expect;
  int last = first;
  while (last < n && expect.size() + payload(last).size() <= got.size()) expect += payload(last++);
  EXPECT_EQ(got, expect);
  EXPECT_GE(last - first, 20) << "payloads " << first << ".." << last;

  // The side file: every payload, then zeros to a multiple of 512.
  const std::string side = read_all(img.mountpoint() + "/rec/clip.dat");
  ASSERT_EQ(side.size() % 512, 0u);
  ASSERT_GE(side.size(), all.size());
  EXPECT_EQ(side.substr(0, all.size()), all);
  EXPECT_EQ(side.find_first_not_of('\0', all.size()), std::string::npos);
  EXPECT_LT(side.size() - all.size(), 512u);
}

TEST_F(DataLive, ModesWithoutAStreamCountAndDropAndRepeatedCyclesLeaveNoThread) {
  struct mode_case {
    uint8_t mode;
    const char* path;
  };
  int threads = -1;
  for (const mode_case c : {mode_case{0, "/data/m0.dat"}, mode_case{2, ""}, mode_case{0, ""}, mode_case{2, ""}}) {
    SCOPED_TRACE(std::to_string(c.mode) + " '" + c.path + "'");
    const int id = open_channel(c.mode, c.path);
    ASSERT_GT(id, 0);
    start(id);
    ASSERT_EQ(active(id) & kStart, kStart);
    // Mode 2 without a path: the writer queue fills at 10, later blocks are
    // still taken and counted.
    for (int i = 0; i < 14; ++i) push(id, payload(i));
    const std::string streams = [&] {
      std::string s;
      cmdr_opts o;
      o.flags = CMDR_CAPTURE | CMDR_DISCARD_ERR;
      o.out = &s;
      o.timeout_ms = 20000;
      cmdr_run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", kUrl}, o);
      return s;
    }();
    EXPECT_NE(streams.find("video"), std::string::npos) << streams;
    EXPECT_EQ(streams.find("data"), std::string::npos) << "no data stream without mode bit 0: " << streams;
    stop(id);
    api_->StreamClose(id);
    EXPECT_FALSE(fs::exists(root_.at("/data"))) << "nothing written";
    if (threads < 0) {
      // A task of the first cycle may still be ending here: later counts must not exceed this one.
      threads = thread_count();
    } else {
      EXPECT_TRUE(unit_test::wait_until([&] { return thread_count() <= threads; }, 5000))
          << thread_count() << " threads, " << threads << " after the first cycle";
    }
  }
#if defined(__SANITIZE_ADDRESS__)
  api_->Term();
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "memory (FIFOs, blocks, the element) lost by the cycles";
#endif
}

}  // namespace
