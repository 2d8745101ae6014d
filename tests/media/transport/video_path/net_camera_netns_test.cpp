// A network camera as a live channel's source, driven through the built
// libvexadvr.so as the board drives it: record 36 names an MPEG-TS URL that
// ffmpeg feeds; the channel streams to UDP where ffprobe reads it; Control
// 151 tells whether packets flow and Control 144 counts them. With the
// transcode word the decode server (vexa_codec.out -s aa) decodes the input
// and the channel encodes it with record 7. Stream stops racing recording
// starts never deadlock.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "cmd_runner.h"
#include "live_harness.h"
#include "test_peer.h"
#include "unit_test_support.h"
#include "unit_wait.h"
#include "unit_paths.h"

extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libx265.so\n";
}

namespace {

using unit_test::build_dir;
using unit_test::wait_until;

constexpr int kInPort = 6000;
constexpr int kOutPort = 5600;

std::string run(const std::vector<std::string>& argv, int timeout_ms) { return unit_test::run_output(argv, timeout_ms); }

// A camera as a peer of the test: ffmpeg sends `seconds` of a lavfi picture
// (testsrc unless told) as MPEG-TS to the camera port at its own rate. The
// picture is encoded beforehand into `clip` (30 s of it at most, sent again
// and again for a longer feed): a camera keeps its rate however busy the
// machine is, where an encoder in the feed made 7 pictures a second of 25.
class CameraFeed {
 public:
  CameraFeed(const std::string& clip, const char* encoder, int seconds,
             const std::string& picture = "testsrc=size=640x360:rate=25")
      : seconds_(seconds) {
    const int rc = cmdr_run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", picture, "-t",
                             std::to_string(std::min(seconds, 30)), "-c:v", encoder, "-g", "25", "-pix_fmt", "yuv420p",
                             "-f", "mpegts", clip},
                            cmdr_opts{.flags = CMDR_QUIET, .timeout_ms = 180000});
    if (rc != 0) ADD_FAILURE() << "encoding the camera's picture with " << encoder << " failed: " << rc;
    peer_ = unit_test::Peer({"ffmpeg", "-nostdin", "-v", "error", "-re", "-stream_loop", "-1", "-i", clip, "-t",
                             std::to_string(seconds), "-c", "copy", "-f", "mpegts",
                             "udp://127.0.0.1:" + std::to_string(kInPort) + "?pkt_size=1316"});
  }
  // Waits for the feed to end by itself (its length and a margin for a
  // loaded machine), else ends it.
  void join() {
    if (peer_.running() && peer_.wait((seconds_ + 30) * 1000) < 0) peer_.stop();
  }
  // Ends the feed now.
  void stop() { peer_.stop(); }

 private:
  int seconds_;
  unit_test::Peer peer_;
};

class NetCamera : public unit_test::LiveChannelTest {
 protected:
  void SetUp() override {
    UNIT_REQUIRE_NETNS();
    if (!unit_test::have_tool("ffmpeg") || !unit_test::have_tool("ffprobe")) GTEST_SKIP() << "ffmpeg not installed";
    load_library();
  }
  void TearDown() override {
    if (api_) api_->Term();
    codec_.reset();  // SIGTERM, SIGKILL after 3 s
    LiveChannelTest::TearDown();
  }

  int open_channel(int transcode, int codec, int w, int h) {
    int id = open_live(0);
    capture_device_params_t dev{};
    dev.is_net_camera = 1;
    dev.is_stan_camera = 0;
    dev.source = transcode;
    std::snprintf(dev.url, sizeof dev.url, "udp://127.0.0.1:%d", kInPort);
    EXPECT_EQ(api_->Set(id, VEXA_REC_CAPTURE_DEVICE, &dev), 0);
    video_encoder_params_t ve = unit_test::h264_record(w, h, 25, 2000, 25, 30, 10, 45);
    ve.codec = codec;
    EXPECT_EQ(api_->Set(id, VEXA_REC_VIDEO_ENCODER, &ve), 0);
    stream_params_t sp = unit_test::udp_stream_record(0x7F000001u, kOutPort);
    EXPECT_EQ(api_->Set(id, VEXA_REC_STREAM, &sp), 0);
    return id;
  }
  int camera_active(int id) {
    int32_t v = -1;
    api_->Control(id, LIVE_CTRL_NET_CAMERA_ACTIVE, &v);
    return v;
  }
  monitor_info_t monitor(int id) {
    monitor_info_t m{};
    api_->Control(id, LIVE_CTRL_MONITOR_INFO, &m);
    return m;
  }

  bool start_codec_server() {
    const std::string exe = build_dir() + "/codec_server/vexa_codec.out";
    if (::access(exe.c_str(), X_OK) != 0) return false;
    codec_ = std::make_unique<unit_test::Peer>(std::vector<std::string>{exe, "-s", "aa"});
    // Ready once its request queue exists.
    return codec_->running() && wait_until([] { return ::access(("/dev/shm/" + unit_shared_name("33333")).c_str(), F_OK) == 0; }, 10000);
  }

  // The decode server, a peer of the test: it dies with the test.
  std::unique_ptr<unit_test::Peer> codec_;
};

const unsigned kStream = LIVE_VIDEO_SOURCE | LIVE_ENCODER | LIVE_STREAM;
// The reader gives up after 10 s without a datagram.
const std::string kOutUrl = "udp://127.0.0.1:" + std::to_string(kOutPort) + "?timeout=10000000";

// Without transcoding the input's packets go out unchanged: the output has
// the input's size whatever record 7 says. (Record 7's codec matches the
// input: the streaming output falls back to it when the first packet is
// late on a loaded machine.)
TEST_F(NetCamera, CompressedInputStreamsUnchangedAndIsMonitored) {
  struct {
    const char* encoder;
    const char* codec;
    int record7_codec;
  } rows[] = {{"libx264", "h264", 1}, {"libx265", "hevc", 4}};
  for (auto& r : rows) {
    SCOPED_TRACE(r.codec);
    const int id = open_channel(0, r.record7_codec, 1280, 720);
    ASSERT_GT(id, 0);
    CameraFeed feed(root_.at("/feed.ts"), r.encoder, 12);
    ASSERT_EQ(api_->Control(id, LIVE_CTRL_START, reinterpret_cast<void*>(uintptr_t{kStream})), 0);
    EXPECT_EQ(active(id) & kStream, kStream);
    EXPECT_TRUE(wait_until([&] { return camera_active(id) == 1; }, 10000));
    const std::string info = run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                  "stream=codec_name,width,height", "-of", "csv=p=0", kOutUrl},
                                 20000);
    EXPECT_NE(info.find(std::string(r.codec) + ",640,360"), std::string::npos) << info;
    const uint32_t c0 = monitor(id).v_capture_cnt.c[0];
    EXPECT_GT(c0, 0u);
    EXPECT_TRUE(wait_until([&] { return monitor(id).v_capture_cnt.c[0] > c0; }, 5000));
    feed.join();
    // Packets stopped: the input reports itself inactive.
    EXPECT_TRUE(wait_until([&] { return camera_active(id) == 0; }, 10000));
    ASSERT_EQ(api_->Control(id, LIVE_CTRL_STOP, reinterpret_cast<void*>(uintptr_t{kStream})), 0);
    EXPECT_TRUE(wait_until([&] { return (active(id) & kStream) == 0; }, 5000)) << std::hex << active(id);
    EXPECT_EQ(camera_active(id), 0);
    EXPECT_EQ(monitor(id).v_capture_cnt.c[0], 0u);  // the input is gone
    api_->StreamClose(id);
  }
}

// With the transcode word the decode server decodes the input and the
// channel's encoder makes record 7's codec and size; a snapshot opens.
TEST_F(NetCamera, TranscodedInputTakesRecord7) {
  // A queue left by a killed server would be taken for the new one's.
  ::unlink(("/dev/shm/" + unit_shared_name("33333")).c_str());
  ::unlink(("/dev/shm/" + unit_shared_name("33334")).c_str());
  if (!start_codec_server()) GTEST_SKIP() << "vexa_codec.out is not built next to this test";
  const int id = open_channel(1, 4, 640, 360);
  ASSERT_GT(id, 0);
  // The input runs until the test ends it. On a loaded machine the decode
  // server and the encoder start slowly and then encode a few pictures a
  // second, so a key frame comes every few seconds: the reader's probe
  // takes tens of seconds.
  CameraFeed feed(root_.at("/feed.ts"), "libx264", 300);
  ASSERT_EQ(api_->Control(id, LIVE_CTRL_START, reinterpret_cast<void*>(uintptr_t{kStream})), 0);
  // The reader starts once the channel's encoder hands out packets of the
  // decoded input.
  EXPECT_TRUE(wait_until([&] { return monitor(id).v_encoder_cnt.c[1] > 0; }, 60000, 50));
  const std::string info = unit_test::run_output({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                                  "stream=codec_name,width,height", "-of", "csv=p=0", kOutUrl},
                                                 60000, true);
  EXPECT_NE(info.find("hevc,640,360"), std::string::npos) << info;
  // A snapshot of the decoded input opens as a 640x360 JPEG.
  snapshot_params_t snap{};
  const std::string jpeg = root_.at("/snap.jpeg");
  std::snprintf(snap.path, sizeof snap.path, "%s", jpeg.c_str());
  ASSERT_EQ(api_->Set(id, VEXA_REC_SNAPSHOT, &snap), 0);
  ASSERT_EQ(api_->Control(id, LIVE_CTRL_START, reinterpret_cast<void*>(uintptr_t{LIVE_SNAPSHOT})), 0);
  EXPECT_TRUE(wait_until([&] { return ::access(jpeg.c_str(), R_OK) == 0 && (active(id) & LIVE_SNAPSHOT) == 0; }, 15000));
  const std::string snap_info = run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height",
                                     "-of", "csv=p=0", jpeg},
                                    20000);
  EXPECT_NE(snap_info.find("mjpeg,640,360"), std::string::npos) << snap_info;
  ASSERT_EQ(api_->Control(id, LIVE_CTRL_STOP, reinterpret_cast<void*>(uintptr_t{kStream})), 0);
  EXPECT_TRUE(wait_until([&] { return (active(id) & kStream) == 0; }, 5000)) << std::hex << active(id);
  feed.stop();
  api_->StreamClose(id);
}

// The display of a transcoded network camera shows the decoded pictures:
// the simulated card's image is the sender's red, not black; the display's
// stop gives the input back.
TEST_F(NetCamera, TranscodedInputFeedsTheDisplay) {
  ::unlink(("/dev/shm/" + unit_shared_name("33333")).c_str());
  ::unlink(("/dev/shm/" + unit_shared_name("33334")).c_str());
  if (!start_codec_server()) GTEST_SKIP() << "vexa_codec.out is not built next to this test";
  const char* image = "/var/run/display/card1.png";
  root_.write("/dev/dri/card1", std::string("connected = 1\nmode = 960x720 60\noutput = ") + image + "\nwrite_ms = 0\n");
  api_->SetDisplayIndex(0);
  const int id = open_channel(1, 1, 640, 360);
  ASSERT_GT(id, 0);
  display_params_t dp{};
  dp.word20 = 255;
  dp.word24 = 1;
  dp.width = 960;
  dp.height = 720;
  ASSERT_EQ(api_->Set(id, VEXA_REC_DISPLAY, &dp), 0);
  CameraFeed feed(root_.at("/feed.ts"), "libx264", 15, "color=c=red:size=640x360:rate=25");
  ASSERT_EQ(api_->Control(id, LIVE_CTRL_START, reinterpret_cast<void*>(uintptr_t{LIVE_DISPLAY})), 0);
  EXPECT_TRUE(active(id) & LIVE_VIDEO_SOURCE) << "the display took no input";
  // The centre of the screen, as the card writes it on request.
  cv::Scalar centre;
  auto red_shown = [&] {
    const std::string req = std::string(image) + ".req";
    root_.write(req, "");
    if (!wait_until([&] { return !root_.exists(req); }, 3000)) return false;
    const cv::Mat img = cv::imread(root_.at(image), cv::IMREAD_COLOR);
    if (img.empty()) return false;
    centre = cv::mean(img(cv::Rect(img.cols / 2 - 50, img.rows / 2 - 50, 100, 100)));
    return centre[2] > 150 && centre[1] < 80 && centre[0] < 80;
  };
  EXPECT_TRUE(wait_until(red_shown, 30000, 200)) << "centre BGR " << centre;
  ASSERT_EQ(api_->Control(id, LIVE_CTRL_STOP, reinterpret_cast<void*>(uintptr_t{LIVE_DISPLAY})), 0);
  EXPECT_TRUE(wait_until([&] { return (active(id) & (LIVE_DISPLAY | LIVE_VIDEO_SOURCE)) == 0; }, 5000))
      << std::hex << active(id);
  api_->StreamClose(id);
  feed.join();
}

// The stream's teardown (on its task) and a recording's pipeline start take
// the network-camera mutex and the output list in one order: repeated
// stops and starts on two threads all complete.
TEST_F(NetCamera, StreamStopsRacingRecordingStartsComplete) {
  unit_test::LoopImage img(32);
  if (!img.ok()) GTEST_SKIP() << img.why();
  const int id = open_channel(0, 1, 640, 360);
  ASSERT_GT(id, 0);
  record_params_t rp{};
  std::snprintf(rp.path, sizeof rp.path, "%s/r.ts", img.mountpoint().c_str());
  ASSERT_EQ(api_->Set(id, VEXA_REC_RECORD, &rp), 0);
  CameraFeed feed(root_.at("/feed.ts"), "libx264", 25);
  std::atomic<int> done{0};
  std::thread streams([&] {
    for (int i = 0; i < 8; i++) {
      api_->Control(id, LIVE_CTRL_START, reinterpret_cast<void*>(uintptr_t{kStream}));
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      api_->Control(id, LIVE_CTRL_STOP, reinterpret_cast<void*>(uintptr_t{LIVE_STREAM}));
    }
    done++;
  });
  std::thread records([&] {
    const unsigned rec = LIVE_VIDEO_SOURCE | LIVE_ENCODER | LIVE_RECORD;
    for (int i = 0; i < 8; i++) {
      api_->Control(id, LIVE_CTRL_START, reinterpret_cast<void*>(uintptr_t{rec}));
      std::this_thread::sleep_for(std::chrono::milliseconds(110));
      api_->Control(id, LIVE_CTRL_STOP, reinterpret_cast<void*>(uintptr_t{LIVE_RECORD}));
    }
    done++;
  });
  const bool finished = wait_until([&] { return done.load() == 2; }, 120000, 50);
  if (!finished) {
    ADD_FAILURE() << "stream and recording starts and stops did not complete (deadlock)";
    std::abort();
  }
  streams.join();
  records.join();
  EXPECT_TRUE(wait_until([&] { return (active(id) & (LIVE_STREAM | LIVE_RECORD)) == 0; }, 10000))
      << std::hex << active(id);
  feed.join();
  api_->StreamClose(id);
}

}  // namespace
