// The streaming servers end to end through the built media library, played
// the way the board program plays them: libvexadvr.so is loaded, the servers
// start through m_rtspserver with the board's callbacks, and a client that
// opens muxN makes the board start mux N-1's live stream (simulated camera,
// encoder, stream output with protocol RTSP); the last client leaving makes
// it stop the stream again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../audio/audio_support.h"
#include "live_harness.h"
#include "rtsp_api.h"
#include "rtsp_clip.h"
#include "rtsp_test_board.h"
#include "unit_test_support.h"
#include "v4l2sim.h"

// libx265, loaded with the media library, keeps encoder allocations it never frees.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libx265.so\n";
}

namespace {

using rtsp_test::Board;
using rtsp_test::wait_for;

constexpr uint32_t kYUYV = 0x56595559u;
constexpr uint32_t kStart = 0x1u | 0x4u | 0x10u;
constexpr int kFps = 25;

// The board's mux-action task: every 100 ms it starts the streams that
// clients asked for and stops those nobody wants any more.
class BoardCore {
 public:
  explicit BoardCore(const vexaapi_t* api) : api_(api) {}
  ~BoardCore() { stop(); }

  void run() {
    run_ = true;
    task_ = std::thread([this] { loop(); });
  }
  void stop() {
    run_ = false;
    if (task_.joinable()) task_.join();
    for (int m = 0; m < 8; ++m) close_stream(m);
  }
  void want(int mux, bool on) {
    std::lock_guard<std::mutex> g(mu_);
    wanted_[mux] = on;
  }
  int codec = 1;       // record 7 of every stream this board opens
  bool audio = false;  // with the sound input encoded as AAC (records 2 and 3)
  std::atomic<int> opened{0}, closed{0}, start_failures{0};

 private:
  void loop() {
    while (run_.load()) {
      for (int m = 0; m < 8; ++m) {
        bool w;
        {
          std::lock_guard<std::mutex> g(mu_);
          w = wanted_[m];
        }
        if (w && id_[m] == 0) open_stream(m);
        if (!w && id_[m] != 0) close_stream(m);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  void open_stream(int mux) {
    stream_open_params_t p{VEXA_STREAM_LIVE, mux};
    int id = -1;
    if (api_->StreamOpen(&p, &id) != 0) return;
    video_capture_params_t vc = unit_test::camera_record(5, 1280, 720, kFps, kYUYV);
    api_->Set(id, VEXA_REC_VIDEO_CAPTURE, &vc);
    video_encoder_params_t ve = unit_test::h264_record(1280, 720, kFps, 3000, kFps, 30, 10, 45);
    ve.codec = codec;
    api_->Set(id, VEXA_REC_VIDEO_ENCODER, &ve);
    stream_params_t sp{};
    sp.protocol = 3;
    api_->Set(id, VEXA_REC_STREAM, &sp);
    uint32_t mask = kStart;
    if (audio) {
      audio_capture_params_t ac{};
      ac.sample_rate = 44100;
      ac.channels = 2;
      ac.bits = 16;
      std::snprintf(ac.device, sizeof ac.device, "hw:0,0");
      api_->Set(id, VEXA_REC_AUDIO_CAPTURE, &ac);
      audio_encoder_params_t ae{};
      ae.channels = 2;
      ae.bitrate = 128000;
      ae.sample_rate = 48000;
      ae.bits = 16;
      ae.codec = 7;
      api_->Set(id, VEXA_REC_AUDIO_ENCODER, &ae);
      mask |= 0x2u;
    }
    api_->Control(id, LIVE_CTRL_START, reinterpret_cast<void*>(uintptr_t{mask}));
    uint32_t active = 0;
    api_->Control(id, LIVE_CTRL_GET_ACTIVE, &active);
    if ((active & 0x10u) == 0) start_failures++;
    id_[mux] = id;
    opened++;
  }
  void close_stream(int mux) {
    if (id_[mux] == 0) return;
    api_->Control(id_[mux], LIVE_CTRL_STOP, reinterpret_cast<void*>(uintptr_t{kStart | 0x2u}));
    api_->StreamClose(id_[mux]);
    id_[mux] = 0;
    closed++;
  }

  const vexaapi_t* api_;
  std::mutex mu_;
  bool wanted_[8] = {};
  int id_[8] = {};
  std::atomic<bool> run_{false};
  std::thread task_;
};

class LiveServers : public unit_test::LiveChannelTest {
 protected:
  void SetUp() override {
    UNIT_REQUIRE_NETNS();
    ASSERT_EQ(v4l2sim_make_default_set(), 0);
    load_library();
    srv_ = static_cast<const rtspserver_api_t*>(unit_test::vexadvr_symbol("m_rtspserver"));
    ASSERT_NE(srv_, nullptr);
    core_ = std::make_unique<BoardCore>(api_);
    board_.on_start = [this](int mux) { core_->want(mux, true); };
    board_.on_stop = [this](int mux) { core_->want(mux, false); };
  }
  void TearDown() override {
    if (started_) srv_->rtsp_term();
    if (core_) core_->stop();
    LiveChannelTest::TearDown();
  }
  // Channel mux1 announced with `codec` (1 H.264, 4 H.265).
  void start(int codec) {
    core_->codec = codec;
    board_.config[0].mux_e = 1;
    board_.config[0].video_e = 1;
    board_.config[0].video_codec = codec;
    board_.config[0].fps = kFps;
    core_->run();
    cfg_ = board_.configure(554, 556);
    ASSERT_NE(srv_->rtsp_init(&cfg_), 0);
    started_ = true;
  }
  // Waits until the board stopped the channel after its last client.
  void expect_channel_stopped(int starts) {
    EXPECT_TRUE(wait_for([&] { return board_.stops[0] == starts; }, 5000));
    EXPECT_TRUE(wait_for([&] { return core_->closed == starts; }, 5000));
    EXPECT_EQ(board_.starts[0].load(), starts);
    EXPECT_EQ(core_->start_failures.load(), 0);
  }

  const rtspserver_api_t* srv_ = nullptr;
  Board board_;
  rtsp_configure_t cfg_{};
  std::unique_ptr<BoardCore> core_;
  bool started_ = false;
};

std::string probe(bool tcp) {
  std::vector<std::string> argv = {"ffprobe", "-v", "error"};
  if (tcp) argv.insert(argv.end(), {"-rtsp_transport", "tcp"});
  argv.insert(argv.end(), {"-select_streams", "v:0", "-show_entries", "stream=codec_name,width,height", "-of",
                           "csv=p=0", "rtsp://127.0.0.1:554/mux1"});
  std::string out;
  rtsp_test::run(argv, &out, 30000);
  return out;
}

TEST_F(LiveServers, FfprobeSeesTheCameraChannelOverUdpAndTcp) {
  struct codec_case {
    int codec;
    const char* want;
  };
  for (const codec_case& c : {codec_case{1, "h264,1280,720"}, codec_case{4, "hevc,1280,720"}}) {
    SCOPED_TRACE(c.want);
    board_.stops[0] = 0;
    board_.starts[0] = 0;
    core_->closed = 0;
    start(c.codec);
    EXPECT_NE(probe(false).find(c.want), std::string::npos);
    expect_channel_stopped(1);
    EXPECT_NE(probe(true).find(c.want), std::string::npos);
    expect_channel_stopped(2);
    srv_->rtsp_term();
    started_ = false;
    core_->stop();
  }
}

TEST_F(LiveServers, ClientsDecodeTheLiveStreamAndTheBoardHearsEveryPacket) {
  start(1);
  std::string out;
  // The servers stamp each access unit as it arrives from the encoder, so two
  // that leave the encoder back to back can share one output tick: such a
  // frame is dropped by the sink, never counted as an error.
  EXPECT_EQ(rtsp_test::run({"ffmpeg", "-v", "error", "-rtsp_transport", "tcp", "-i", "rtsp://127.0.0.1:554/mux1",
                            "-t", "10", "-vsync", "vfr", "-f", "null", "-"},
                           &out, 60000),
            0);
  EXPECT_EQ(out, "") << "decode errors";
  expect_channel_stopped(1);
  std::vector<rtsp_test::PacketCall> calls = board_.packet_calls();
  EXPECT_GE(calls.size(), static_cast<size_t>(9 * kFps));
  for (const auto& c : calls) {
    ASSERT_EQ(c.mux, 0);
    ASSERT_EQ(c.codec, 1);
  }
  // The packet counter of the channel moved once per packet callback.
  auto* counters = static_cast<const uint32_t*>(unit_test::vexadvr_symbol("mux_get_video_counter"));
  ASSERT_NE(counters, nullptr);
  EXPECT_EQ(counters[1], calls.size());

  out.clear();
  int r = rtsp_test::run({"gst-launch-1.0", "-v", "rtspsrc", "location=rtsp://127.0.0.1:554/mux1", "protocols=tcp",
                          "!", "rtph264depay", "!", "h264parse", "!", "fakesink", "silent=false",
                          "num-buffers=" + std::to_string(5 * kFps)},
                         &out, 60000);
  int buffers = 0;
  for (size_t p = out.find("last-message = chain"); p != std::string::npos; p = out.find("last-message = chain", p + 1))
    ++buffers;
  EXPECT_EQ(buffers, 5 * kFps) << r << out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
  expect_channel_stopped(2);

  out.clear();
  EXPECT_EQ(rtsp_test::run({"ffmpeg", "-v", "error", "-i", "rtmp://127.0.0.1:556/live/mux1", "-t", "5", "-vsync", "vfr",
                            "-f", "null", "-"},
                           &out, 60000),
            0);
  EXPECT_EQ(out, "") << "decode errors";
  expect_channel_stopped(3);
}

TEST_F(LiveServers, SoundInputPlaysAsTheChannelsAacTrack) {
  unit_test::TempRoot tone;
  ASSERT_TRUE(audio_test::make_tone(tone.at("/tone.raw"), 1000, 44100, 2, 30.0));
  audio_test::SoundCard card(tone.at("/tone.raw"));
  // The sound card's root is the unit root now: the cameras go there too.
  ASSERT_EQ(v4l2sim_make_default_set(), 0);
  core_->audio = true;
  board_.config[0].audio_e = 1;
  board_.config[0].audio_codec = 7;
  board_.config[0].srate = 48000;
  board_.config[0].channels = 2;
  start(1);
  std::string info;
  rtsp_test::run({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-select_streams", "a:0", "-show_entries",
                  "stream=codec_name,sample_rate,channels", "-of", "csv=p=0", "rtsp://127.0.0.1:554/mux1"},
                 &info, 30000);
  EXPECT_NE(info.find("aac,48000,2"), std::string::npos) << info;
  expect_channel_stopped(1);
  // Three seconds of the track carry the tone of the sound input.
  std::string raw;
  cmdr_opts o;
  o.flags = CMDR_CAPTURE | CMDR_DISCARD_ERR;
  o.out = &raw;
  o.timeout_ms = 30000;
  cmdr_run({"ffmpeg", "-v", "error", "-rtsp_transport", "tcp", "-i", "rtsp://127.0.0.1:554/mux1", "-map", "0:a:0",
            "-t", "3", "-ac", "1", "-ar", "48000", "-f", "s16le", "-"},
           o);
  std::vector<int16_t> s(raw.size() / 2);
  std::memcpy(s.data(), raw.data(), s.size() * 2);
  ASSERT_GT(s.size(), 48000u);
  std::vector<int16_t> mid(s.begin() + 24000, s.end());
  EXPECT_GT(audio_test::tone_share(mid, 1, 48000, 1000), 0.8);
  expect_channel_stopped(2);
}

}  // namespace
