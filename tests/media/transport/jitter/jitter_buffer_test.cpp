// Jitter buffer: sizes, paced output in order, level reports driving a
// throw flag, blocks around the ring's free space and larger than the ring,
// settings that give no chunk.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "jitter/jitter_buffer.h"
#include "oslite.h"
#include "unit_wait.h"

namespace {

TEST(JitterSizes, DelayAndChunk) {
  struct Case {
    int32_t delay_ms, bitrate, enc_kbps, fps;
    int32_t delay_size, chunk;
  };
  const Case cases[] = {
      {200, 4000000, 4000, 25, 100000, 1200},  // 160000 / 26 > 1199
      {200, 4000000, 1000, 30, 100000, 1200},  // 125000 / 31 = 4032
      {200, 4000000, 8, 25, 100000, 40},       // 1000 / 26 = 38 -> 1000 / 25
      {1, 400000, 8, 25, 50, 35},              // limited by 0.7 x delay_size
      {0, 4000000, 4000, 25, 0, 0},            // no delay
      {200, 0, 4000, 25, 0, 0},                // no bit rate
      {200, 4000000, 8, 0, 100000, 0},         // no frame rate, low encoder rate
      {200, 4000000, 8, -1, 100000, 0},        // fps + 1 == 0 must not divide by zero
      {200, 4000000, 4000, 0, 100000, 1200},   // no frame rate, but the first rule applies
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.delay_ms << " ms " << c.bitrate << " bit/s " << c.enc_kbps << " kbit/s " << c.fps
                                    << " fps");
    EXPECT_EQ(jitter_delay_size(c.delay_ms, c.bitrate), c.delay_size);
    EXPECT_EQ(jitter_chunk_size(c.enc_kbps, c.fps, c.delay_size), c.chunk);
  }
}

TEST(JitterOpen, RefusesSettingsWithoutAChunk) {
  block_fifo_t* in = block_FifoNew();
  jitter_buffer_open_params_t p{0, 4000000, 4000, 25, in, nullptr, nullptr};
  EXPECT_EQ(jitter_buffer_open(&p), nullptr);
  p = {200, 0, 4000, 25, in, nullptr, nullptr};
  EXPECT_EQ(jitter_buffer_open(&p), nullptr);
  p = {200, 4000000, 8, 0, in, nullptr, nullptr};
  EXPECT_EQ(jitter_buffer_open(&p), nullptr);
  p = {200, 4000000, 4000, 25, nullptr, nullptr, nullptr};
  EXPECT_EQ(jitter_buffer_open(&p), nullptr);
  EXPECT_EQ(jitter_buffer_open(nullptr), nullptr);
  // update to settings without a chunk: start refuses
  p = {200, 4000000, 4000, 25, in, nullptr, nullptr};
  jitter_buffer_t* j = jitter_buffer_open(&p);
  ASSERT_NE(j, nullptr);
  j->update(j, 1, 0, 0);
  EXPECT_EQ(j->start(j), -1);
  j->update(j, 3, 100, 800000);
  EXPECT_EQ(j->start(j), 0);
  j->close(j);
  EXPECT_EQ(j, nullptr);
  block_FifoRelease(in);
}

// The level callback wired as the encoder's throw switch.
struct Levels {
  std::mutex m;
  std::vector<std::pair<int32_t, int32_t>> seen;
  std::atomic<int32_t> throw_mode{0};
  static void cb(void* ctx, int32_t kind, int32_t bytes) {
    auto* l = static_cast<Levels*>(ctx);
    l->throw_mode = kind;
    std::lock_guard<std::mutex> g(l->m);
    l->seen.push_back({kind, bytes});
  }
};

block_t* ts_block(int n, int size) {
  block_t* b = block_Alloc(size);
  for (int i = 0; i < size; i++) b->p_buffer[i] = static_cast<uint8_t>((n * 131 + i) & 0xFF);
  b->i_buffer = size;
  return b;
}

TEST(JitterBuffer, PacedChunksInOrderAndLevels) {
  block_fifo_t* in = block_FifoNew();
  Levels lv;
  // delay 100 ms at 800 kbit/s: 10000 bytes; chunk 1200 bytes every 12 ms
  jitter_buffer_open_params_t p{100, 800000, 4000, 25, in, Levels::cb, &lv};
  jitter_buffer_t* j = jitter_buffer_open(&p);
  ASSERT_NE(j, nullptr);
  ASSERT_EQ(j->start(j), 0);
  std::vector<uint8_t> sent;
  for (int n = 0; n < 60; n++) {
    block_t* b = ts_block(n, 1316);
    sent.insert(sent.end(), b->p_buffer, b->p_buffer + 1316);
    block_FifoPut(in, b);
  }
  const size_t want = sent.size() / 1200;  // 65 whole chunks
  std::vector<uint8_t> got;
  size_t chunks = 0;
  const uint64_t t0 = OS_GetMHClock();
  uint64_t t_last = t0;
  while (chunks < want) {
    block_t* b = block_FifoGetTimeout(j->get_outp_fifo(j), 3000);
    ASSERT_NE(b, nullptr) << "after " << chunks << " chunks";
    EXPECT_EQ(b->i_buffer, 1200);
    got.insert(got.end(), b->p_buffer, b->p_buffer + b->i_buffer);
    block_Release(b);
    chunks++;
    t_last = OS_GetMHClock();
  }
  EXPECT_TRUE(std::equal(got.begin(), got.end(), sent.begin())) << "bytes leave in the order they came";
  // 64 periods of 12 ms must have passed between the first and the last chunk
  // (a generous lower bound: the schedule only ever waits longer).
  EXPECT_GE(t_last - t0, 64u * 12000u * 8 / 10);
  EXPECT_EQ(block_FifoGetTimeout(j->get_outp_fifo(j), 200), nullptr) << "a partial chunk stays";
  {
    std::lock_guard<std::mutex> g(lv.m);
    bool full = false, low = false;
    for (auto& s : lv.seen) {
      if (s.first == 1 && s.second > 0) full = true;
      if (s.first == 0) {
        low = true;
        EXPECT_LT(s.second, 10000);
      }
    }
    EXPECT_TRUE(full);
    EXPECT_TRUE(low);
  }
  EXPECT_EQ(lv.throw_mode.load(), 0) << "the ring drained below the delay: throwing ends";
  j->stop(j);
  // a second start works with a fresh ring
  ASSERT_EQ(j->start(j), 0);
  for (int n = 0; n < 2; n++) block_FifoPut(in, ts_block(n, 1316));
  block_t* b = block_FifoGetTimeout(j->get_outp_fifo(j), 3000);
  ASSERT_NE(b, nullptr);
  block_Release(b);
  j->close(j);
  block_FifoRelease(in);
}

// A block that does not fit the ring is dropped; the buffer keeps working.
TEST(JitterBuffer, BlockLargerThanTheRingIsDropped) {
  block_fifo_t* in = block_FifoNew();
  jitter_buffer_open_params_t p{100, 8000000, 4000, 25, in, nullptr, nullptr};
  jitter_buffer_t* j = jitter_buffer_open(&p);
  ASSERT_NE(j, nullptr);
  j->start(j);
  block_FifoPut(in, ts_block(0, 1316));
  block_FifoPut(in, ts_block(1, JITTER_RING_SIZE));
  block_FifoPut(in, ts_block(2, 1316));
  std::vector<uint8_t> got;
  for (int i = 0; i < 2; i++) {
    block_t* b = block_FifoGetTimeout(j->get_outp_fifo(j), 3000);
    ASSERT_NE(b, nullptr);
    got.insert(got.end(), b->p_buffer, b->p_buffer + b->i_buffer);
    block_Release(b);
  }
  block_t* a = ts_block(0, 1316);
  block_t* c = ts_block(2, 1316);
  std::vector<uint8_t> want(a->p_buffer, a->p_buffer + 1316);
  want.insert(want.end(), c->p_buffer, c->p_buffer + 1316);
  block_Release(a);
  block_Release(c);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin()));
  j->close(j);
  block_FifoRelease(in);
}

// A block fits the ring only when it is smaller than the free space: one as
// large as the free space would bring the write index round to the read
// index, and the ring would read as empty, losing the bytes it held. The
// ring holds 1000 bytes (less than a chunk, so nothing leaves meanwhile)
// when the block comes; the level reports after each write show what it
// holds.
TEST(JitterBuffer, BlockAsLargeAsTheFreeSpaceIsDropped) {
  constexpr int kHeld = 1000;
  constexpr int kFree = JITTER_RING_SIZE - kHeld;
  struct Case {
    const char* name;
    int size;
    bool kept;
  };
  const Case cases[] = {
      {"one byte less than the free space", kFree - 1, true},
      {"exactly the free space", kFree, false},
      {"one byte more than the free space", kFree + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    block_fifo_t* in = block_FifoNew();
    Levels lv;
    // chunk 1200 bytes, one every 1.2 ms
    jitter_buffer_open_params_t p{100, 8000000, 4000, 25, in, Levels::cb, &lv};
    jitter_buffer_t* j = jitter_buffer_open(&p);
    ASSERT_NE(j, nullptr);
    ASSERT_EQ(j->start(j), 0);
    block_t* a = ts_block(0, kHeld);
    block_t* b = ts_block(1, c.size);
    block_t* after = ts_block(2, 1200 - kHeld);
    // The first chunk: the bytes held, then the block's when it was kept,
    // else those of the block after it.
    std::vector<uint8_t> want(a->p_buffer, a->p_buffer + kHeld);
    const block_t* next = c.kept ? b : after;
    want.insert(want.end(), next->p_buffer, next->p_buffer + (1200 - kHeld));
    std::vector<int32_t> want_held = {kHeld, c.kept ? JITTER_RING_SIZE - 1 : kHeld};
    block_FifoPut(in, a);
    block_FifoPut(in, b);
    if (c.kept) {
      block_Release(after);
    } else {
      block_FifoPut(in, after);
      want_held.push_back(1200);
    }
    auto held_after_writes = [&] {
      std::vector<int32_t> held;
      std::lock_guard<std::mutex> g(lv.m);
      for (auto& s : lv.seen)
        if (s.first == 1) held.push_back(s.second);
      return held;
    };
    unit_test::wait_until([&] { return held_after_writes().size() >= want_held.size(); }, 10000, 5);
    const std::vector<int32_t> held = held_after_writes();
    EXPECT_EQ(held, want_held) << "bytes held after each write";
    if (held == want_held) {
      block_t* chunk = block_FifoGetTimeout(j->get_outp_fifo(j), 10000);
      ASSERT_NE(chunk, nullptr);
      EXPECT_TRUE(chunk->i_buffer == 1200 && std::equal(want.begin(), want.end(), chunk->p_buffer))
          << "the first chunk carries the bytes held, then the next block's";
      block_Release(chunk);
    }
    j->close(j);
    block_FifoRelease(in);
  }
}

}  // namespace
