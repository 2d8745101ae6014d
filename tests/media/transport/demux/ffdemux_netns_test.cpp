// Network input demultiplexer on UDP MPEG-TS sources in a private network
// namespace: the ffmpeg command line as a live sender, and a paced sender of
// our own (chunks of a TS made by ffmpeg) where the test needs gaps, a late
// start inside a group of pictures or a stall.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavcodec/packet.h>
}

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../record/ts_fixture.h"
#include "cmd_runner.h"
#include "demux/ffdemux.h"
#include "unit_test_support.h"
#include "unit_wait.h"

namespace {

using namespace rec_test;
using clk = std::chrono::steady_clock;

constexpr int kPort = 5600;
const std::string kUrl = "udp://127.0.0.1:5600";

// What a consumer saw of one block (slots are reused, so copy at once).
struct Seen {
  int32_t stream_id;
  int32_t codec_id;
  uint32_t flags;
  int64_t pts;
  int32_t sample_rate;
  int32_t size;
  clk::time_point at;
};

// Takes blocks from one FIFO until told to stop.
class Taker {
 public:
  explicit Taker(block_fifo_t* f) : f_(f), t_([this] { run(); }) {}
  ~Taker() { stop(); }
  void stop() {
    run_ = false;
    if (t_.joinable()) t_.join();
  }
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> g(m_);
    return v_;
  }
  size_t count() {
    std::lock_guard<std::mutex> g(m_);
    return v_.size();
  }

 private:
  void run() {
    while (run_) {
      block_t* b = block_FifoGetTimeout(f_, 20);
      if (!b) continue;
      Seen s{b->stream_id, b->codec_id, b->flags, b->pts, b->audio_w[2], b->i_buffer, clk::now()};
      block_Release(b);
      std::lock_guard<std::mutex> g(m_);
      v_.push_back(s);
    }
  }
  block_fifo_t* f_;
  std::atomic<bool> run_{true};
  std::mutex m_;
  std::vector<Seen> v_;
  std::thread t_;
};

struct Demux {
  explicit Demux(const std::string& url) {
    ffdemux_open_t o{3, 0, url.c_str()};
    d = ffdemux_open(&o);
  }
  ~Demux() {
    if (d) d->close(d);
  }
  ffdemux_t* d = nullptr;
};

// Sends TS chunks to the demultiplexer's port at their own pace.
class PacedSender {
 public:
  PacedSender() : s_(::socket(AF_INET, SOCK_DGRAM, 0)) {}
  ~PacedSender() { ::close(s_); }
  // Sends chunks [from, to) paced by their time stamps; a pause of gap_ms
  // before chunk gap_at (when inside the range).
  void send(const std::vector<Chunk>& c, size_t from, size_t to, size_t gap_at = SIZE_MAX, int gap_ms = 0) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    a.sin_addr.s_addr = inet_addr("127.0.0.1");
    auto start = clk::now();
    int64_t base = c[from].time_us;
    auto shift = std::chrono::microseconds(0);
    for (size_t i = from; i < to && i < c.size(); i++) {
      if (i == gap_at) {
        std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
        shift += std::chrono::milliseconds(gap_ms);
      }
      std::this_thread::sleep_until(start + shift + std::chrono::microseconds(c[i].time_us - base));
      ::sendto(s_, c[i].bytes.data(), c[i].bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
  }

 private:
  int s_;
};

class FfDemuxNet : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new unit_test::TempRoot();
    cmdr_opts q;
    q.flags = CMDR_QUIET;
    ts_ok_ = have_tool("ffmpeg") &&
             cmdr_run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-f", "lavfi",
                       "-i", "sine=frequency=440:sample_rate=48000", "-t", "8", "-c:v", "libx264", "-preset",
                       "ultrafast", "-bf", "0", "-g", "25", "-sc_threshold", "0", "-pix_fmt", "yuv420p", "-c:a", "aac",
                       "-f", "mpegts", dir_->at("/src.ts")},
                      q) == 0;
    if (ts_ok_) chunks_ = cut_chunks(read_file(dir_->at("/src.ts")));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    UNIT_REQUIRE_NETNS();
    if (!ts_ok_) GTEST_SKIP() << "ffmpeg is missing or could not make the test stream";
  }
  // Index of the n-th chunk where a key frame begins.
  static size_t key_chunk(int n) {
    for (size_t i = 0; i < chunks_.size(); i++) {
      if (chunks_[i].flags && n-- == 0) return i;
    }
    return chunks_.size();
  }
  static unit_test::TempRoot* dir_;
  static bool ts_ok_;
  static std::vector<Chunk> chunks_;
};
unit_test::TempRoot* FfDemuxNet::dir_ = nullptr;
bool FfDemuxNet::ts_ok_ = false;
std::vector<Chunk> FfDemuxNet::chunks_;

// A live ffmpeg sender: video and audio come out on their own FIFOs with the
// stream's words, video starting at a key frame, time stamps in microseconds.
TEST_F(FfDemuxNet, FfmpegSenderStreamsKeyFramesAndTimes) {
  Demux dm(kUrl);
  ASSERT_NE(dm.d, nullptr);
  block_fifo_t* vf = block_FifoNew();
  block_fifo_t* af = block_FifoNew();
  dm.d->connect(dm.d, FFDEMUX_VIDEO, vf);
  dm.d->connect(dm.d, FFDEMUX_AUDIO, af);
  Taker vt(vf), at(af);
  ASSERT_EQ(dm.d->start(dm.d), 0);
  EXPECT_EQ(dm.d->is_running(dm.d), 1);
  std::thread sender([] {
    cmdr_opts q;
    q.flags = CMDR_QUIET;
    cmdr_run({"ffmpeg", "-v", "error", "-re", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-f", "lavfi", "-i",
              "sine=frequency=440:sample_rate=48000", "-t", "4", "-c:v", "libx264", "-preset", "ultrafast", "-bf", "0",
              "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac", "-f", "mpegts", kUrl + "?pkt_size=1316"},
             q);
  });
  EXPECT_TRUE(unit_test::wait_until([&] { return vt.count() >= 50; }, 10000));
  EXPECT_TRUE(unit_test::wait_until([&] { return dm.d->is_capture(dm.d) == 1; }, 2000));
  sender.join();
  dm.d->stop(dm.d);
  EXPECT_EQ(dm.d->is_running(dm.d), 0);
  vt.stop();
  at.stop();
  std::vector<Seen> v = vt.seen(), a = at.seen();
  ASSERT_GE(v.size(), 50u);
  EXPECT_TRUE(v[0].flags & AV_PKT_FLAG_KEY) << "video starts at a key frame";
  int keys = 0, whole = 0;
  for (size_t i = 0; i < v.size(); i++) {
    EXPECT_EQ(v[i].stream_id, 0);
    EXPECT_EQ(v[i].codec_id, AV_CODEC_ID_H264);
    if (v[i].flags & AV_PKT_FLAG_KEY) keys++;
    // 25 frames/s in microseconds; the burst read while the input is probed
    // may skip frames at a full FIFO, never reorder or garble them.
    if (i > 0) {
      int64_t step = v[i].pts - v[i - 1].pts;
      EXPECT_GT(step, 0) << "frame " << i;
      EXPECT_EQ(step % 40000, 0) << "frame " << i << " step " << step;
      if (step == 40000) whole++;
    }
  }
  EXPECT_GT(whole, (int)v.size() / 2);
  EXPECT_GE(keys, 2);
  ASSERT_FALSE(a.empty());
  for (const Seen& s : a) {
    EXPECT_EQ(s.stream_id, 1);
    EXPECT_EQ(s.codec_id, AV_CODEC_ID_AAC);
    EXPECT_EQ(s.sample_rate, 48000);
  }
  ffdemux_counters_t c{};
  dm.d->get_counters(dm.d, &c);
  EXPECT_GE(c.packets, (uint32_t)(v.size() + a.size()));
  EXPECT_EQ(c.n_outputs, 2u);
  EXPECT_EQ(c.reserved, 0u);
  block_FifoRelease(vf);
  block_FifoRelease(af);
}

// Joining a stream in the middle of a group of pictures: nothing until the
// next key frame. A 700 ms gap followed by a P-frame: video dropped until the
// next key frame, while audio keeps flowing.
TEST_F(FfDemuxNet, KeyFrameGateAtStartAndAfterAGap) {
  size_t k1 = key_chunk(1), k2 = key_chunk(2), k4 = key_chunk(4);
  ASSERT_LT(k4, chunks_.size());
  size_t mid1 = k1 + (k2 - k1) / 2;  // inside the second group of pictures
  size_t mid3 = key_chunk(3) + (k4 - key_chunk(3)) / 2;
  Demux dm(kUrl);
  block_fifo_t* vf = block_FifoNew();
  dm.d->connect(dm.d, FFDEMUX_VIDEO, vf);
  Taker vt(vf);
  dm.d->start(dm.d);
  // The input listens before the first datagram is sent.
  ASSERT_TRUE(unit_test::wait_until([] { return unit_test::udp_port_bound(5600); }, 5000));
  PacedSender tx;
  // Start half-way through a group (tables first, so the input opens).
  tx.send(chunks_, 0, 1);
  tx.send(chunks_, mid1, chunks_.size(), mid3, 700);
  // The first packet after the gap (by arrival) is a key frame.
  auto first_after_gap = [](const std::vector<Seen>& v) {
    size_t after = 0;
    for (size_t i = 1; i < v.size(); i++) {
      if (v[i].at - v[i - 1].at > std::chrono::milliseconds(600)) after = i;
    }
    return after;
  };
  unit_test::wait_until([&] {
    std::vector<Seen> v = vt.seen();
    return v.size() > 20u && first_after_gap(v) > 0;
  }, 5000);
  dm.d->stop(dm.d);
  vt.stop();
  std::vector<Seen> v = vt.seen();
  ASSERT_GT(v.size(), 20u);
  EXPECT_TRUE(v[0].flags & AV_PKT_FLAG_KEY) << "first video handed out is a key frame";
  size_t after = first_after_gap(v);
  ASSERT_GT(after, 0u) << "the gap is visible to the consumer";
  EXPECT_TRUE(v[after].flags & AV_PKT_FLAG_KEY);
  // Frames of half a group were dropped: the time stamps jump by more than
  // the 700 ms pause alone would explain.
  EXPECT_GT(v[after].pts - v[after - 1].pts, 400000);
  block_FifoRelease(vf);
}

// A FIFO that nobody empties holds at most ten blocks; once one is taken,
// the next packet goes in again. Connecting a FIFO twice keeps one output.
TEST_F(FfDemuxNet, FullOutputIsSkippedAndOutputsAreUnique) {
  Demux dm(kUrl);
  block_fifo_t* vf = block_FifoNew();
  dm.d->connect(dm.d, FFDEMUX_VIDEO, vf);
  dm.d->connect(dm.d, FFDEMUX_VIDEO, vf);
  dm.d->connect(dm.d, 7, vf);  // unknown type becomes video; still the same FIFO
  ffdemux_counters_t c{};
  dm.d->get_counters(dm.d, &c);
  EXPECT_EQ(c.n_outputs, 1u);
  dm.d->start(dm.d);
  std::thread sender([&] {
    PacedSender tx;
    tx.send(chunks_, 0, chunks_.size());
  });
  EXPECT_TRUE(unit_test::wait_until([&] { return block_FifoCount(vf) == FFDEMUX_FIFO_LIMIT; }, 8000));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(block_FifoCount(vf), FFDEMUX_FIFO_LIMIT) << "a full FIFO gets nothing more";
  uint32_t before = 0;
  dm.d->get_counters(dm.d, &c);
  before = c.packets;
  EXPECT_GT(before, (uint32_t)FFDEMUX_FIFO_LIMIT) << "skipped packets are still counted";
  block_Release(block_FifoGet(vf));
  EXPECT_TRUE(unit_test::wait_until([&] { return block_FifoCount(vf) == FFDEMUX_FIFO_LIMIT; }, 2000)) << "refilled after a take";
  dm.d->disconnect(dm.d, vf);
  dm.d->get_counters(dm.d, &c);
  EXPECT_EQ(c.n_outputs, 0u);
  sender.join();
  dm.d->stop(dm.d);
  block_FifoRelease(vf);
}

// An input silent for 3 s is reopened when the blocked read returns; video
// then starts again at a key frame.
TEST_F(FfDemuxNet, StalledInputIsReopened) {
  Demux dm(kUrl);
  block_fifo_t* vf = block_FifoNew();
  dm.d->connect(dm.d, FFDEMUX_VIDEO, vf);
  Taker vt(vf);
  dm.d->start(dm.d);
  PacedSender tx;
  size_t k2 = key_chunk(2);
  tx.send(chunks_, 0, k2);
  EXPECT_TRUE(unit_test::wait_until([&] { return vt.count() > 0; }, 3000));
  EXPECT_EQ(ffdemux_open_count(dm.d), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));  // the input stays silent for 3 s
  EXPECT_TRUE(unit_test::wait_until([&] { return dm.d->is_capture(dm.d) == 0; }, 5000)) << "no data for more than 500 ms";
  EXPECT_EQ(ffdemux_open_count(dm.d), 1) << "the reopen waits for the read to return";
  size_t before = vt.count();
  std::thread more([&] { tx.send(chunks_, 0, chunks_.size()); });
  EXPECT_TRUE(unit_test::wait_until([&] { return ffdemux_open_count(dm.d) == 2; }, 5000));
  EXPECT_TRUE(unit_test::wait_until([&] { return vt.count() > before + 10; }, 8000));
  more.join();
  dm.d->stop(dm.d);
  vt.stop();
  std::vector<Seen> v = vt.seen();
  ASSERT_GT(v.size(), before);
  EXPECT_TRUE(v[before].flags & AV_PKT_FLAG_KEY);
  block_FifoRelease(vf);
}

// A source that stays silent for 3 s before its first packet keeps the open
// waiting that long; that is not a stall: no reopen follows.
TEST_F(FfDemuxNet, SlowOpenIsNotAStall) {
  Demux dm(kUrl);
  block_fifo_t* vf = block_FifoNew();
  dm.d->connect(dm.d, FFDEMUX_VIDEO, vf);
  Taker vt(vf);
  dm.d->start(dm.d);
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  PacedSender tx;
  tx.send(chunks_, 0, key_chunk(3));
  EXPECT_TRUE(unit_test::wait_until([&] { return vt.count() > 20; }, 3000));
  EXPECT_EQ(ffdemux_open_count(dm.d), 1);
  dm.d->stop(dm.d);
  vt.stop();
  block_FifoRelease(vf);
}

// A stop ends a read that blocks on a silent input, and start works again.
TEST_F(FfDemuxNet, StopEndsABlockedOpenAndStartRepeats) {
  Demux dm(kUrl);
  block_fifo_t* vf = block_FifoNew();
  dm.d->connect(dm.d, FFDEMUX_VIDEO, vf);
  for (int round = 0; round < 2; round++) {
    dm.d->start(dm.d);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto t0 = clk::now();
    dm.d->stop(dm.d);
    EXPECT_LT(clk::now() - t0, std::chrono::seconds(5)) << "round " << round;
    EXPECT_EQ(dm.d->is_running(dm.d), 0);
  }
  block_FifoRelease(vf);
}

}  // namespace
