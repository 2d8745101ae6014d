// Audio capture element over the real-time sound-card stand-in: one reader
// for every handle, a copy of each chunk per FIFO, the reader's life by
// start/stop use counts and by the last close.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "audio/audio_capture.h"
#include "audio_support.h"
#include "block.h"
#include "oslite.h"
#include "unit_wait.h"

namespace {

using audio_test::SoundCard;

// A timeout of 0 takes what is queued now and ends at the first null. The blocks then belong to
// the caller, who gives them back with release_all.
std::vector<block_t*> drain(block_fifo_t* f) {
  std::vector<block_t*> v;
  while (block_t* b = block_FifoGetTimeout(f, 0)) v.push_back(b);
  return v;
}

// Clearing the vector drops the released pointers, so the same vector can be filled again.
void release_all(std::vector<block_t*>& v) {
  for (block_t* b : v) block_Release(b);
  v.clear();
}

size_t bytes_of(const std::vector<block_t*>& v) {
  size_t n = 0;
  for (block_t* b : v) n += static_cast<size_t>(b->i_buffer);
  return n;
}

// Holds for 16-bit capture only: i_buffer counts bytes, so half of it is the number of samples,
// with the channels interleaved.
std::vector<int16_t> samples_of(const std::vector<block_t*>& v) {
  std::vector<int16_t> s;
  for (block_t* b : v) {
    const int16_t* p = reinterpret_cast<const int16_t*>(b->p_buffer);
    s.insert(s.end(), p, p + b->i_buffer / 2);
  }
  return s;
}

class AudioCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(audio_test::make_tone(tone_root_.at("/tone.raw"), 1000, 48000, 2, 3.0));
    card_ = std::make_unique<SoundCard>(tone_root_.at("/tone.raw"));
  }
  capture_audio_open_t request(int channels, int rate, int bits = 16) {
    return capture_audio_open_t{0, channels, rate, bits, "hw:0,0"};
  }
  // Declared before card_ and so destroyed after it: the tone file's directory outlives the card
  // that plays from it.
  unit_test::TempRoot tone_root_;
  std::unique_ptr<SoundCard> card_;
};

TEST_F(AudioCapture, TwoChannelsShareOneReaderAndEachFifoGetsItsOwnCopy) {
  capture_audio_open_t r1 = request(2, 48000);
  capture_audio_open_t r2 = request(1, 8000);  // a later open keeps the first request
  audio_capture_t* a = acapture_open(r1);
  audio_capture_t* b = acapture_open(r2);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  block_fifo_t* fa = block_FifoNew();
  block_fifo_t* fb = block_FifoNew();
  a->connect(a, fa);
  b->connect(b, fb);
  const uint64_t t0 = OS_GetMHClock();
  a->start(a);
  b->start(b);
  OS_MSleep(1000);
  // Stopping a leaves the shared reader running for b, and a's FIFO stays connected. Both FIFOs
  // are therefore filled up to b's stop, which is why their counts can be compared exactly below.
  a->stop(a);
  b->stop(b);
  const double secs = static_cast<double>(OS_GetMHClock() - t0) / 1e6;
  EXPECT_EQ(a->is_running(a), 0);
  std::vector<block_t*> va = drain(fa), vb = drain(fb);
  ASSERT_FALSE(va.empty());
  ASSERT_EQ(va.size(), vb.size());
  for (size_t i = 0; i < va.size(); i++) {
    // Each FIFO must get a block of its own, because each consumer releases what it takes; a
    // shared block would be released twice.
    EXPECT_NE(va[i], vb[i]);
    ASSERT_EQ(va[i]->i_buffer, vb[i]->i_buffer);
    EXPECT_EQ(va[i]->pts, vb[i]->pts);
    EXPECT_EQ(0, std::memcmp(va[i]->p_buffer, vb[i]->p_buffer, static_cast<size_t>(va[i]->i_buffer)));
    EXPECT_LE(va[i]->i_buffer, 192000);
    if (i) {
      EXPECT_GE(va[i]->pts, va[i - 1]->pts);
    }
  }
  // 48000 Hz stereo 16-bit: about 192000 bytes a second, not the second open's 16000.
  const double rate = static_cast<double>(bytes_of(va)) / secs;
  // The band runs from 115200 to 268800 bytes a second, wide enough for a loaded machine and still
  // far above 16000.
  EXPECT_GT(rate, 192000 * 0.6);
  EXPECT_LT(rate, 192000 * 1.4);
  // The chunks carry the device's tone.
  std::vector<int16_t> s = samples_of(va);
  EXPECT_GT(audio_test::tone_share(s, 2, 48000, 1000), 0.9);
  audio_capture_counters_t n{};
  a->get_counters(a, &n);
  EXPECT_EQ(n.reads, va.size());
  EXPECT_EQ(n.reads_out, va.size());
  // The FIFO count is that of handle a alone; b's FIFO is not in it although the same reader fills
  // both.
  EXPECT_EQ(n.fifo_count, 1);
  release_all(va);
  release_all(vb);
  a->close(a);
  EXPECT_EQ(a, nullptr);
  b->close(b);
  EXPECT_EQ(b, nullptr);
  // The FIFOs belong to the test and are released after both handles are closed, when no reader
  // can put a block into them any more.
  block_FifoRelease(fa);
  block_FifoRelease(fb);
}

TEST_F(AudioCapture, ReaderRunsUntilTheLastStop) {
  capture_audio_open_t r = request(1, 16000);
  audio_capture_t* a = acapture_open(r);
  audio_capture_t* b = acapture_open(r);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  block_fifo_t* fb = block_FifoNew();
  b->connect(b, fb);
  a->start(a);
  b->start(b);
  a->stop(a);
  EXPECT_EQ(b->is_running(b), 1);
  // a has been stopped, yet it reports running: the answer is about the shared reader and not
  // about the handle.
  EXPECT_EQ(a->is_running(a), 1);
  EXPECT_TRUE(unit_test::wait_until([&] { return block_FifoCount(fb) > 0; }));
  std::vector<block_t*> v = drain(fb);
  EXPECT_FALSE(v.empty());
  release_all(v);
  b->stop(b);
  EXPECT_EQ(b->is_running(b), 0);
  // Takes the chunks that arrived between the first drain and the stop, so that anything found
  // after the 200 ms would have been delivered by a reader that still runs.
  v = drain(fb);
  release_all(v);
  OS_MSleep(200);
  EXPECT_EQ(block_FifoCount(fb), 0);
  // Started again, the same reader delivers again.
  b->start(b);
  EXPECT_TRUE(unit_test::wait_until([&] { return block_FifoCount(fb) > 0; }));
  a->close(a);  // one stop too many: the use count goes to 0 and the reader stops
  // Two handles were open but only b's start was still counted, so a's close took that one away
  // and b's reader stopped with it.
  EXPECT_EQ(b->is_running(b), 0);
  b->close(b);
  block_FifoRelease(fb);
}

TEST_F(AudioCapture, ConnectingAFifoTwiceListsItOnce) {
  capture_audio_open_t r = request(2, 48000);
  audio_capture_t* a = acapture_open(r);
  ASSERT_NE(a, nullptr);
  block_fifo_t* f1 = block_FifoNew();
  block_fifo_t* f2 = block_FifoNew();
  a->connect(a, f1);
  a->connect(a, f2);
  a->connect(a, f1);
  audio_capture_counters_t n{};
  a->get_counters(a, &n);
  EXPECT_EQ(n.fifo_count, 2);
  EXPECT_EQ(a->buff_count(a), 0);
  a->start(a);
  EXPECT_TRUE(unit_test::wait_until([&] { return block_FifoCount(f1) > 0; }));
  a->stop(a);
  // Compared after the stop, since a running reader could add a chunk to one FIFO between the two
  // counts. An f1 listed twice would hold twice as many as f2.
  EXPECT_EQ(block_FifoCount(f1), block_FifoCount(f2));
  EXPECT_GT(block_FifoCount(f1), 0);
  a->disconnect(a, f1);
  a->get_counters(a, &n);
  EXPECT_EQ(n.fifo_count, 1);
  a->close(a);
  block_FifoRelease(f1);
  block_FifoRelease(f2);
}

TEST_F(AudioCapture, OpenedButNotStartedHandleGetsChunksWhileAnotherRuns) {
  capture_audio_open_t r = request(2, 48000);
  audio_capture_t* a = acapture_open(r);
  audio_capture_t* idle = acapture_open(r);
  block_fifo_t* f = block_FifoNew();
  idle->connect(idle, f);
  // Being connected is enough to receive: idle is never started, and its FIFO fills as soon as a's
  // start sets the reader going.
  a->start(a);
  EXPECT_TRUE(unit_test::wait_until([&] { return block_FifoCount(f) > 0; }));
  a->stop(a);
  EXPECT_GT(block_FifoCount(f), 0);
  a->close(a);
  idle->close(idle);
  block_FifoRelease(f);
}

TEST(AudioCaptureOpen, AlsaFailureGivesNullAndALaterOpenMakesANewReader) {
  unit_test::TempRoot tmp;
  {
    SoundCard broken(tmp.at("/absent.raw"));
    capture_audio_open_t r{0, 2, 48000, 16, ""};
    EXPECT_EQ(acapture_open(r), nullptr);
  }
  ASSERT_TRUE(audio_test::make_tone(tmp.at("/tone.raw"), 500, 8000, 1, 1.0, "u8"));
  SoundCard card(tmp.at("/tone.raw"));
  // Nothing of the failed stereo request may remain: this open must get 8-bit mono, or the bytes
  // compared below would differ.
  capture_audio_open_t r{0, 1, 8000, 8, ""};
  audio_capture_t* a = acapture_open(r);
  ASSERT_NE(a, nullptr);
  block_fifo_t* f = block_FifoNew();
  a->connect(a, f);
  a->start(a);
  EXPECT_TRUE(unit_test::wait_until([&] { return block_FifoCount(f) > 0; }));
  // Closing the last handle without a stop ends the reader too, so the drain that follows sees the
  // final content of the FIFO.
  a->close(a);
  std::vector<block_t*> v = drain(f);
  ASSERT_FALSE(v.empty());
  // Unsigned 8-bit samples, as the file holds them.
  const std::vector<uint8_t> ref = audio_test::read_file(tmp.at("/tone.raw"));
  // The first chunk must match the start of the file, so no samples are lost between the start and
  // the first read.
  EXPECT_EQ(0, std::memcmp(v[0]->p_buffer, ref.data(), static_cast<size_t>(v[0]->i_buffer)));
  release_all(v);
  block_FifoRelease(f);
}

}  // namespace
