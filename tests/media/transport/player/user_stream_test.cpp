// User stream (MPEG-TS re-multiplexing into a write callback) and the
// player's packet helpers, over inputs made by the ffmpeg command line; the
// muxed bytes are read back with ffprobe.
#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <chrono>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "../record/ts_fixture.h"
#include "player/player.h"
#include "unit_test_support.h"
#include "unit_wait.h"
#include "block.h"
#include "player/user_stream.h"

namespace {

using namespace rec_test;

struct Sink {
  std::mutex m;
  std::string bytes;
  int calls = 0;
};

void sink_write(void* ctx, unsigned char* data, int len) {
  auto* s = static_cast<Sink*>(ctx);
  std::lock_guard<std::mutex> g(s->m);
  s->bytes.append(reinterpret_cast<char*>(data), (size_t)len);
  s->calls++;
}

struct ProbeOut {
  std::vector<double> video_pts;
  int audio = 0;
};

ProbeOut probe(const std::string& file) {
  std::string out;
  cmdr_opts o;
  o.flags = CMDR_CAPTURE | CMDR_DISCARD_ERR;
  o.out = &out;
  cmdr_run({"ffprobe", "-v", "error", "-show_entries", "packet=codec_type,pts", "-of", "csv=p=0", file}, o);
  ProbeOut r;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("video,", 0) == 0) r.video_pts.push_back(std::stod(line.substr(6)));
    if (line.rfind("audio,", 0) == 0) r.audio++;
  }
  return r;
}

class UserStream : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new unit_test::TempRoot();
    cmdr_opts q;
    q.flags = CMDR_QUIET;
    made_ = have_tool("ffmpeg") && have_tool("ffprobe") &&
            cmdr_run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-f", "lavfi",
                      "-i", "sine=frequency=440:sample_rate=48000", "-t", "2", "-c:v", "libx264", "-preset",
                      "ultrafast", "-bf", "0", "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac", "-f", "mpegts",
                      root_->at("/in.ts")},
                     q) == 0;
  }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }
  void SetUp() override {
    if (!made_) GTEST_SKIP() << "ffmpeg/ffprobe missing or the input could not be made";
    ASSERT_EQ(avformat_open_input(&in_, root_->at("/in.ts").c_str(), nullptr, nullptr), 0);
    ASSERT_GE(avformat_find_stream_info(in_, nullptr), 0);
    ASSERT_EQ(in_->nb_streams, 2u);
    blocks_before_ = g_blocks_count;
  }
  void TearDown() override {
    if (in_) avformat_close_input(&in_);
  }
  // Puts `n` video packets (and the audio between them) with pts from `pts_of`.
  template <typename F>
  void put(void* us, int n_video, stream_speed_mode_t mode, F pts_of) {
    AVPacket* p = av_packet_alloc();
    int v = 0;
    while (v < n_video && av_read_frame(in_, p) >= 0) {
      bool video = in_->streams[p->stream_index]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
      p->pts = pts_of(video ? v : -1, p->pts);
      EXPECT_EQ(stream_puts(us, p, mode), 0);
      if (video) v++;
      av_packet_unref(p);
    }
    av_packet_free(&p);
  }
  std::string finish(void*& us, Sink& sink) {
    // The close releases what is still queued: the muxing thread takes
    // (and releases) every packet put before it.
    unit_test::wait_until([&] { return g_blocks_count == blocks_before_; }, 10000);
    stream_close(us);
    EXPECT_EQ(us, nullptr);
    std::string f = root_->at("/out.ts");
    write_file(f, sink.bytes);
    return f;
  }
  static unit_test::TempRoot* root_;
  static bool made_;
  AVFormatContext* in_ = nullptr;
  int blocks_before_ = 0;
};
unit_test::TempRoot* UserStream::root_ = nullptr;
bool UserStream::made_ = false;

// Real timing follows the packets' own steps; a jump of two seconds or a step
// back advances by one frame at 30 frames/s only.
TEST_F(UserStream, RealTimingClampsJumpsAndStepsBack) {
  Sink sink;
  void* us = stream_open(in_, sink_write, &sink, 0x3);
  ASSERT_NE(us, nullptr);
  // Video frames 40 ms apart, then a 2 s jump at frame 5, a step back at 10.
  put(us, 15, STREAM_SPEED_REAL, [](int v, int64_t pts) -> int64_t {
    if (v < 0) return pts;
    int64_t t = 900000 + (int64_t)v * 3600;
    if (v >= 5) t += 180000;
    if (v >= 10) t -= 400000;
    return t;
  });
  ProbeOut r = probe(finish(us, sink));
  ASSERT_EQ(r.video_pts.size(), 15u);
  EXPECT_GT(r.audio, 10) << "audio carried with real timing";
  for (size_t i = 1; i < r.video_pts.size(); i++) {
    double step = r.video_pts[i] - r.video_pts[i - 1];
    double want = (i == 5 || i == 10) ? 3000 : 3600;
    EXPECT_EQ(step, want) << "frame " << i;
  }
}

// Paced timing carries video only, 3000 apart whatever the packets say.
TEST_F(UserStream, PacedTimingDropsAudioAndStepsEvenly) {
  Sink sink;
  void* us = stream_open(in_, sink_write, &sink, 0x3);
  put(us, 12, STREAM_SPEED_PACED, [](int, int64_t pts) { return pts; });
  ProbeOut r = probe(finish(us, sink));
  ASSERT_EQ(r.video_pts.size(), 12u);
  EXPECT_EQ(r.audio, 0);
  for (size_t i = 1; i < r.video_pts.size(); i++) EXPECT_EQ(r.video_pts[i] - r.video_pts[i - 1], 3000) << i;
}

// The mask selects what is carried: audio only, or nothing at all (the
// header cannot be written, nothing reaches the callback, packets are
// refused and the stream still closes).
TEST_F(UserStream, MaskSelectsStreams) {
  {
    Sink sink;
    void* us = stream_open(in_, sink_write, &sink, 0x2);
    put(us, 10, STREAM_SPEED_REAL, [](int, int64_t pts) { return pts; });
    ProbeOut r = probe(finish(us, sink));
    EXPECT_EQ(r.video_pts.size(), 0u);
    EXPECT_GT(r.audio, 10);
  }
  {
    Sink sink;
    void* us = stream_open(in_, sink_write, &sink, 0x0);
    ASSERT_NE(us, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    AVPacket* p = av_packet_alloc();
    ASSERT_GE(av_read_frame(in_, p), 0);
    EXPECT_EQ(stream_puts(us, p, STREAM_SPEED_REAL), -1);
    av_packet_free(&p);
    stream_close(us);
    EXPECT_EQ(sink.calls, 0);
  }
}

// Length-prefixed NAL units become start codes in place; key frames are
// marked with flags 2; the player keeps one video packet queued.
TEST(PlayerPackets, NalLengthsBecomeStartCodes) {
  struct Case {
    const char* what;
    std::vector<uint8_t> in;
    std::vector<uint8_t> out;
  } cases[] = {
      {"two units", {0, 0, 0, 5, 0x65, 1, 2, 3, 4, 0, 0, 0, 8, 0x41, 9, 9, 9, 9, 9, 9, 9},
       {0, 0, 0, 1, 0x65, 1, 2, 3, 4, 0, 0, 0, 1, 0x41, 9, 9, 9, 9, 9, 9, 9}},
      {"unit within 8 bytes of the end kept", {0, 0, 0, 5, 0x65, 1, 2, 3, 4, 0, 0, 0, 4, 0x41, 9, 9, 9},
       {0, 0, 0, 1, 0x65, 1, 2, 3, 4, 0, 0, 0, 4, 0x41, 9, 9, 9}},
      {"length below 4 stops", {0, 0, 0, 2, 0x65, 1, 2, 3, 4, 5, 6, 7}, {0, 0, 0, 2, 0x65, 1, 2, 3, 4, 5, 6, 7}},
      {"short packet untouched", {0, 0, 0, 4, 1, 2, 3, 4}, {0, 0, 0, 4, 1, 2, 3, 4}},
  };
  AVFormatContext* fc = avformat_alloc_context();
  AVStream* st = avformat_new_stream(fc, nullptr);
  st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
  st->codecpar->codec_id = AV_CODEC_ID_H264;
  for (const Case& c : cases) {
    player_sys_t* rec = player_sys_new();
    ASSERT_NE(rec, nullptr);
    init_player_sys(rec);
    AVPacket* p = av_packet_alloc();
    ASSERT_EQ(av_new_packet(p, (int)c.in.size()), 0);
    std::memcpy(p->data, c.in.data(), c.in.size());
    p->flags = AV_PKT_FLAG_KEY;
    p->pts = 1234;
    ASSERT_EQ(set_new_packet(rec, fc, p, 0, 0), 0) << c.what;
    block_t* b = block_FifoGet(rec->streams[0].fifo);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(b->p_buffer, b->p_buffer + b->i_buffer), c.out) << c.what;
    EXPECT_EQ(b->flags, 2u);
    EXPECT_EQ(b->pts, 1234);
    block_Release(b);
    av_packet_free(&p);
    player_sys_free(rec);
    EXPECT_EQ(rec, nullptr);
  }
  // Stream indexes above 4 are refused.
  player_sys_t* rec = player_sys_new();
  AVPacket* p = av_packet_alloc();
  for (int i = 0; i < 6; i++) avformat_new_stream(fc, nullptr);
  p->stream_index = 5;
  EXPECT_EQ(set_new_packet(rec, fc, p, 1, 0), -1);
  av_packet_free(&p);
  player_sys_free(rec);
  avformat_free_context(fc);
}

// A full video queue holds the player until the record is no longer active.
TEST(PlayerPackets, FullVideoQueueWaitsUntilInactive) {
  AVFormatContext* fc = avformat_alloc_context();
  AVStream* st = avformat_new_stream(fc, nullptr);
  st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
  st->codecpar->codec_id = AV_CODEC_ID_H264;
  player_sys_t* rec = player_sys_new();
  init_player_sys(rec);
  AVPacket* p = av_packet_alloc();
  ASSERT_EQ(av_new_packet(p, 16), 0);
  ASSERT_EQ(set_new_packet(rec, fc, p, 0, 0), 0);
  std::atomic<bool> returned{false};
  std::thread t([&] {
    set_new_packet(rec, fc, p, 0, 0);
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(returned.load()) << "one video packet queued at most";
  rec->active.store(0);
  t.join();
  EXPECT_TRUE(returned.load());
  av_packet_free(&p);
  player_sys_free(rec);
  avformat_free_context(fc);
}

// How a recording's path becomes the base name of its index.
TEST(PlayerNames, StrRemove) {
  struct Case {
    const char* in;
    const char* pattern;
    const char* out;
  } cases[] = {
      {"/sd1/mux1/D2024_01_01T00_00_00_0000", "_0000", "/sd1/mux1/D2024_01_01T00_00_00"},
      {"a_0000b_0000", "_0000", "ab"},
      {"none", "_0000", "none"},
      {"_0000", "_0000", ""},
  };
  for (const Case& c : cases) {
    char buf[80];
    std::snprintf(buf, sizeof buf, "%s", c.in);
    EXPECT_STREQ(strremove(buf, c.pattern), c.out) << c.in;
  }
}

}  // namespace
