// Frame queues to an outside process through the built libvexadvr.so, driven
// as the board program drives it: a simulated 640x480 camera on channel 0,
// record 40 set, Control 101 with source, encoder and stream output. The
// outside process is the separate program fq_peer.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/interprocess/ipc/message_queue.hpp>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cmd_runner.h"
#include "framemem.h"
#include "live_harness.h"
#include "unit_test_support.h"
#include "unit_wait.h"
#include "v4l2sim.h"
#include "unit_paths.h"

extern char** environ;

// libx265, loaded with the media library, keeps encoder allocations it never frees.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libx265.so\n";
}

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kYUYV = 0x56595559u;
constexpr uint32_t kStart = 0x1u | 0x4u | 0x10u;
constexpr int kPort = 5640;
constexpr int kW = 640, kH = 480;

// The process's threads: name by thread id.
std::map<int, std::string> threads_now() {
  std::map<int, std::string> out;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(in, name);
      out[std::atoi(e->d_name)] = name;
    }
    closedir(d);
  }
  return out;
}

// The threads of `now` that `before` did not have, as "name(id) ...".
std::string threads_added(const std::map<int, std::string>& before, const std::map<int, std::string>& now) {
  std::string out;
  for (const auto& [id, name] : now)
    if (!before.count(id)) out += name + "(" + std::to_string(id) + ") ";
  return out;
}

// Frame queues of this test's unit: other units on the machine (tests running
// beside this one) make and remove queues of their own root's tag.
int qfrm_count() {
  const std::string tag = unit_shared_name("");
  int n = 0;
  if (DIR* d = opendir("/dev/shm")) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.rfind("qfrm_", 0) == 0 && name.size() > tag.size() &&
          name.compare(name.size() - tag.size(), tag.size(), tag) == 0)
        ++n;
    }
    closedir(d);
  }
  return n;
}

// The outside process, started as its own program.
class PeerProcess {
 public:
  PeerProcess(int channel, int frames, const std::string& dir, bool ret, bool hostile) {
    std::vector<std::string> args = {FQ_PEER_PATH, framemem_name(), std::to_string(channel), std::to_string(frames), dir};
    if (ret) args.push_back("return");
    if (hostile) args.push_back("hostile");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, FQ_PEER_PATH, nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~PeerProcess() {
    if (pid_ > 0 && !done_) {
      kill(pid_, SIGTERM);
      int st = 0;
      waitpid(pid_, &st, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  // Waits for the exit; true with exit status 0.
  bool finished_ok(int ms) {
    unit_test::wait_until([&] {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        done_ = true;
        status_ = st;
      }
      return done_;
    }, ms, 20);
    return done_ && WIFEXITED(status_) && WEXITSTATUS(status_) == 0;
  }

 private:
  pid_t pid_ = -1;
  bool done_ = false;
  int status_ = 0;
};

struct msg_line {
  uint32_t offset, size;
  int width, height;
  uint32_t format;
  int channel;
};

std::vector<msg_line> read_msgs(const std::string& dir) {
  std::vector<msg_line> v;
  std::ifstream in(dir + "/msgs.txt");
  msg_line m{};
  while (in >> m.offset >> m.size >> m.width >> m.height >> m.format >> m.channel) v.push_back(m);
  return v;
}

std::string read_file(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string run(const std::vector<std::string>& argv, int timeout_ms) {
  std::string out;
  cmdr_opts o;
  o.flags = CMDR_CAPTURE | CMDR_DISCARD_ERR;
  o.out = &out;
  o.timeout_ms = timeout_ms;
  cmdr_run(argv, o);
  return out;
}

// Counters of `frames` decoded 640x480 frames of the channel's TS.
std::vector<uint32_t> ts_counters(size_t frames) {
  const std::string url = "udp://127.0.0.1:" + std::to_string(kPort) + "?timeout=5000000";
  std::string raw = run({"ffmpeg", "-v", "error", "-i", url, "-frames:v", std::to_string(frames), "-vsync", "vfr",
                         "-pix_fmt", "gray", "-f", "rawvideo", "-"},
                        40000);
  std::vector<uint32_t> out;
  const size_t fb = static_cast<size_t>(kW) * kH;
  for (size_t i = 0; i + fb <= raw.size(); i += fb) {
    uint32_t c = 0;
    if (v4l2sim_read_counter(reinterpret_cast<const uint8_t*>(raw.data()) + i, kW, kH, 1, kW, &c)) out.push_back(c);
  }
  return out;
}

class FrameQueueLive : public unit_test::LiveChannelTest {
 protected:
  void SetUp() override {
    UNIT_REQUIRE_NETNS();
    if (!unit_test::have_tool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    v4l2sim_camera_desc_t cam;
    cam.bus = "usb-sim-5";
    cam.modes = {{kYUYV, kW, kH, 30}};
    ASSERT_EQ(v4l2sim_write_camera(5, cam), 0);
    load_library();
    ASSERT_EQ(framemem_open(), 0);
    dir_ = root_.at("/peer");
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (api_) api_->Term();
    boost::interprocess::message_queue::remove(unit_shared_name("qfrm_b2u_0").c_str());
    boost::interprocess::message_queue::remove(unit_shared_name("qfrm_u2b_0").c_str());
    LiveChannelTest::TearDown();
  }

  int open_mux0(const capture_ext_params_t& ext) {
    const int id = open_live(0);
    video_capture_params_t vc = unit_test::camera_record(5, kW, kH, 30, kYUYV);
    EXPECT_EQ(api_->Set(id, VEXA_REC_VIDEO_CAPTURE, &vc), 0);
    video_encoder_params_t ve = unit_test::h264_record(kW, kH, 30, 2000, 15, 30, 10, 40);
    EXPECT_EQ(api_->Set(id, VEXA_REC_VIDEO_ENCODER, &ve), 0);
    stream_params_t sp = unit_test::udp_stream_record(0x7F000001u, kPort);
    EXPECT_EQ(api_->Set(id, VEXA_REC_STREAM, &sp), 0);
    EXPECT_EQ(api_->Set(id, VEXA_REC_CAPTURE_EXT, const_cast<capture_ext_params_t*>(&ext)), 0);
    return id;
  }
  void start(int id) {
    ASSERT_EQ(LiveChannelTest::start(id, kStart), 0);
    ASSERT_TRUE(unit_test::wait_until([&] { return (active(id) & 0x1u) != 0; }, 10000));
  }
  void stop_close(int id) {
    api_->Control(id, LIVE_CTRL_STOP, reinterpret_cast<void*>(uintptr_t{kStart}));
    EXPECT_TRUE(unit_test::wait_until([&] { return (active(id) & kStart) == 0; }, 10000));
    api_->StreamClose(id);
  }

  std::string dir_;
};

// Luma of a 640x480 picture at x0 inside a W-wide frame of the given layout.
bool counter_in(const std::string& frame, int W, int H, int x0, int step, int off, uint32_t* c) {
  if (frame.size() < static_cast<size_t>(W) * H * step) return false;
  std::vector<uint8_t> luma(static_cast<size_t>(W - 2 * x0) * H);
  const int pw = W - 2 * x0;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < pw; ++x)
      luma[static_cast<size_t>(y) * pw + x] =
          static_cast<uint8_t>(frame[(static_cast<size_t>(y) * W + x0 + x) * step + off]);
  return v4l2sim_read_counter(luma.data(), pw, H, 1, pw, c);
}

TEST_F(FrameQueueLive, EveryModeHandsTheCameraFramesToTheOutsideProcess) {
  struct {
    int mode, fmt, w, h;
    int want_w, want_h;
    uint32_t want_size;
  } cases[] = {
      // Mode 1: the camera's own format and size, copied as it is.
      {1, 3, kW, kH, kW, kH, 614400},
      // Modes 2 and 3: scaled into every destination format.
      {2, 1, 1280, 720, 1280, 720, 2764800}, {2, 2, 1280, 720, 1280, 720, 2764800},
      {2, 3, 1280, 720, 1280, 720, 1843200}, {2, 4, 1280, 720, 1280, 720, 1843200},
      {2, 5, 1280, 720, 1280, 720, 1382400}, {2, 6, 1280, 720, 1280, 720, 921600},
      {2, 7, 1280, 720, 1280, 720, 1843200}, {3, 3, 1280, 720, 1280, 720, 1843200},
      {3, 6, 1280, 720, 1280, 720, 921600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + " format " + std::to_string(c.fmt));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    PeerProcess peer(0, 3, dir_, false, false);
    ASSERT_TRUE(peer.started());
    const int id = open_mux0({c.mode, c.w, c.h, c.fmt, 0, 0});
    ASSERT_GT(id, 0);
    start(id);
    EXPECT_TRUE(peer.finished_ok(30000));
    stop_close(id);
    std::vector<msg_line> msgs = read_msgs(dir_);
    ASSERT_EQ(msgs.size(), 3u);
    for (const msg_line& m : msgs) {
      EXPECT_EQ(m.width, c.want_w);
      EXPECT_EQ(m.height, c.want_h);
      EXPECT_EQ(m.size, c.want_size);
      EXPECT_EQ(m.format, static_cast<uint32_t>(c.fmt));
      EXPECT_EQ(m.channel, 0);
      EXPECT_LE(static_cast<uint64_t>(m.offset) + m.size, 0x7FFF000u);
    }
    const std::string f0 = read_file(dir_ + "/frame_0.bin");
    ASSERT_EQ(f0.size(), c.want_size);
    uint32_t ctr = 0;
    if (c.mode == 1) {
      EXPECT_TRUE(counter_in(f0, kW, kH, 0, 2, 0, &ctr));
    } else if (c.mode == 3) {
      // 640x480 lands as 960x720 at x0 = 160 in 1280x720; the borders are zero.
      const int bpp = c.fmt == 6 ? 1 : 2;
      for (int y = 0; y < 720; y += 31)
        for (int x = 0; x < 160 * bpp; ++x) {
          ASSERT_EQ(f0[static_cast<size_t>(y) * 1280 * bpp + x], 0) << "row " << y;
          ASSERT_EQ(f0[static_cast<size_t>(y) * 1280 * bpp + 1280 * bpp - 1 - x], 0) << "row " << y;
        }
      // Sampled back at the camera's grid (the scale is 1.5).
      std::string back(static_cast<size_t>(kW) * kH, '\0');
      for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
          auto v = static_cast<uint8_t>(f0[(static_cast<size_t>(y * 3 / 2) * 1280 + 160 + x * 3 / 2) * bpp]);
          if (c.fmt == 6) v = static_cast<uint8_t>(16 + v * 219 / 255);
          back[static_cast<size_t>(y) * kW + x] = static_cast<char>(v);
        }
      EXPECT_TRUE(counter_in(back, kW, kH, 0, 1, 0, &ctr));
    }
  }
}

TEST_F(FrameQueueLive, ReturnedFramesReplaceTheCameraPictureAndHostileOnesAreDropped) {
  PeerProcess peer(0, 100000, dir_, true, true);
  ASSERT_TRUE(peer.started());
  const int id = open_mux0({1, kW, kH, 3, 1, 0});
  ASSERT_GT(id, 0);
  start(id);
  // The peer's pictures (counters from 900000) are what the stream shows.
  ASSERT_TRUE(unit_test::wait_until([&] { return read_msgs(dir_).size() >= 5; }, 20000));
  std::vector<uint32_t> c = ts_counters(20);
  ASSERT_GE(c.size(), 15u) << "the channel stopped streaming";
  size_t returned = 0;
  for (uint32_t v : c)
    if (v >= 900000u && v < 1000000u) ++returned;
  EXPECT_GE(returned, c.size() / 2) << "returned " << returned << " of " << c.size();
  EXPECT_NE(active(id) & 0x10u, 0u);
  stop_close(id);
}

TEST_F(FrameQueueLive, WithoutThePeerCaptureGoesOnAndStartStopLeavesNothingBehind) {
  // The threads before any channel: every thread the channels start must be
  // gone after their close (a closed channel's last thread may still be
  // leaving when the close returns: waited for below). Kept by id, so that a
  // thread still on its way out here, after a channel another test of this
  // process closed just before, is not counted against this test's channels.
  const std::map<int, std::string> threads = threads_now();
  {
    const int id = open_mux0({3, 1280, 720, 5, 1, 0});
    ASSERT_GT(id, 0);
    start(id);
    std::vector<uint32_t> c = ts_counters(10);
    ASSERT_GE(c.size(), 8u);
    // Frames never go back; under load a decoded frame can repeat.
    for (size_t i = 1; i < c.size(); ++i) EXPECT_GE(c[i], c[i - 1]);
    EXPECT_GT(c.back(), c.front()) << "capture goes on";
    stop_close(id);
  }
  framemem_info_t before{};
  ASSERT_EQ(framemem_info(&before), 0);
  const int queues = qfrm_count();
  for (int cycle = 0; cycle < 3; ++cycle) {
    const int id = open_mux0({cycle + 1, 1280, 720, 3, 1, 0});
    ASSERT_GT(id, 0);
    start(id);
    ASSERT_TRUE(unit_test::wait_until([&] { return qfrm_count() > queues; }, 10000)) << "no return queue";
    stop_close(id);
  }
  std::string left;
  EXPECT_TRUE(unit_test::wait_until([&] { return (left = threads_added(threads, threads_now())).empty(); }, 10000))
      << "threads the channels left: " << left;
  EXPECT_EQ(qfrm_count(), queues);
  framemem_info_t after{};
  ASSERT_EQ(framemem_info(&after), 0);
  EXPECT_EQ(after.buffers, before.buffers);
  EXPECT_EQ(after.pool_used, before.pool_used);
}

}  // namespace
