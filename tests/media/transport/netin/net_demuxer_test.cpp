// Network input element over a TS file source: which sources a connection
// creates, start counting, closing at the last stop and starting again.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/packet.h>
}

#include <chrono>
#include <thread>

#include "../record/ts_fixture.h"
#include "netin/net_demuxer.h"
#include "unit_test_support.h"
#include "unit_wait.h"

namespace {

using namespace rec_test;

class NetDemuxer : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new unit_test::TempRoot();
    made_ = have_tool("ffmpeg") && make_ts(root_->at("/cam.ts"), 2, 25, 25);
  }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }
  void SetUp() override {
    if (!made_) GTEST_SKIP() << "ffmpeg is missing or could not make the source";
    a_ = block_FifoNew();
    b_ = block_FifoNew();
  }
  void TearDown() override {
    if (a_) block_FifoRelease(a_);
    if (b_) block_FifoRelease(b_);
  }
  net_demuxer_t* open(int kind) {
    net_demuxer_params_t p{4, root_->at("/cam.ts"), kind};
    return net_demuxer_open(&p);
  }
  static net_demuxer_sources_t sources(net_demuxer_t* d) {
    net_demuxer_sources_t s{};
    net_demuxer_sources(d, &s);
    return s;
  }
  static unit_test::TempRoot* root_;
  static bool made_;
  block_fifo_t* a_ = nullptr;
  block_fifo_t* b_ = nullptr;
};
unit_test::TempRoot* NetDemuxer::root_ = nullptr;
bool NetDemuxer::made_ = false;

// Which connections make which source: compressed streams the demultiplexer,
// decoded video the decode server's frame queue; a DEF STAN 00-82 source
// only the receiver, whatever the stream type.
TEST_F(NetDemuxer, ConnectionChoosesTheSource) {
  struct Conn {
    int type;
    int decode;
  };
  struct Case {
    const char* what;
    int kind;
    std::vector<Conn> conns;
    bool demuxer;
    uint32_t outputs;
    bool queue;
    uint32_t queue_outputs;
  } cases[] = {
      {"receiver source, every type", 1, {{0, 0}, {1, 0}, {2, 0}, {0, 1}}, false, 0, false, 0},
      {"compressed video", 0, {{0, 0}}, true, 1, false, 0},
      {"video and data", 0, {{0, 0}, {2, 0}}, true, 2, false, 0},
      {"decoded video", 0, {{0, 1}}, false, 0, true, 1},
      {"decoded video twice", 0, {{0, 1}, {0, 1}}, false, 0, true, 2},
      {"decoded and compressed video", 0, {{0, 1}, {0, 0}}, true, 1, true, 1},
      {"audio without decoding", 0, {{1, 0}}, true, 1, false, 0},
  };
  for (const Case& c : cases) {
    net_demuxer_t* d = open(c.kind);
    ASSERT_NE(d, nullptr);
    block_fifo_t* fifos[] = {a_, b_, a_, b_};
    for (size_t i = 0; i < c.conns.size(); i++) EXPECT_EQ(d->connect(d, c.conns[i].type, c.conns[i].decode, fifos[i]), 0);
    net_demuxer_sources_t s = sources(d);
    EXPECT_EQ(s.demuxer, c.demuxer) << c.what;
    EXPECT_EQ(s.frame_queue, c.queue) << c.what;
    EXPECT_EQ(s.receiver, c.kind == 1) << c.what;
    net_demuxer_counters_t k{};
    d->get_counters(d, &k);
    EXPECT_EQ(k.demux.n_outputs, c.outputs) << c.what;
    EXPECT_EQ(k.queue_words[2], c.queue_outputs) << c.what;
    net_demux_status_t st{};
    EXPECT_EQ(d->status(d, st), 0);
    d->close(d);
    EXPECT_EQ(d, nullptr) << c.what;
  }
}

// The demultiplexer is made once per element, whatever number of connections.
TEST_F(NetDemuxer, OneDemultiplexerPerElement) {
  net_demuxer_t* d = open(0);
  d->connect(d, 0, 0, a_);
  ffdemux_t* first = net_demuxer_ffdemux(d);
  ASSERT_NE(first, nullptr);
  d->connect(d, 2, 0, b_);
  d->connect(d, 0, 0, a_);
  EXPECT_EQ(net_demuxer_ffdemux(d), first);
  net_demuxer_counters_t k{};
  d->get_counters(d, &k);
  EXPECT_EQ(k.demux.n_outputs, 2u);
  d->disconnect(d, b_);
  d->get_counters(d, &k);
  EXPECT_EQ(k.demux.n_outputs, 1u);
  d->close(d);
}

// Two starts and one stop keep the source running; the second stop closes
// it. The element can then be connected and started again.
TEST_F(NetDemuxer, StartsAreCountedAndTheLastStopCloses) {
  net_demuxer_t* d = open(0);
  d->connect(d, 0, 0, a_);
  EXPECT_EQ(d->is_capture(d), 0);
  d->start(d);
  d->start(d);
  EXPECT_EQ(sources(d).use_count, 2);
  // Packets of the file flow, video from a key frame.
  ASSERT_TRUE(unit_test::wait_until([&] { return block_FifoCount(a_) > 0; }, 5000));
  block_t* b = block_FifoGet(a_);
  EXPECT_TRUE(b->flags & AV_PKT_FLAG_KEY);
  EXPECT_EQ(b->mux_id, 4);
  block_Release(b);
  d->stop(d);
  ffdemux_t* dm = net_demuxer_ffdemux(d);
  ASSERT_NE(dm, nullptr);
  EXPECT_EQ(dm->is_running(dm), 1) << "one start is left";
  d->stop(d);
  EXPECT_FALSE(sources(d).demuxer);
  EXPECT_EQ(sources(d).use_count, 0);
  block_FifoEmpty(a_);
  d->stop(d);  // an extra stop does nothing harmful
  // Again from the start.
  d->connect(d, 0, 0, a_);
  d->start(d);
  EXPECT_TRUE(unit_test::wait_until([&] { return block_FifoCount(a_) > 0; }, 5000));
  block_FifoEmpty(a_);
  d->close(d);
  EXPECT_EQ(d, nullptr);
}

}  // namespace
