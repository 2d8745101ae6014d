// Splitter: fan-out to every output without copying, the reference each
// header holds on its input block, and the use count that keeps the thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "splitter/spliter.h"
#include "unit_wait.h"

namespace {

using unit_test::wait_until;

// Input blocks with an outside payload (like a camera buffer) whose end the
// test can see: the payload is freed when the last reference goes.
std::atomic<int> g_freed{0};

struct cam_block_t {
  block_t b;
  uint8_t payload[64];
};

void cam_release(block_t* b) {
  if (std::atomic_ref<int32_t>(b->i_refcount).fetch_sub(1) != 1) return;
  g_freed++;
  std::free(b);
}

block_t* cam_block(int n) {
  auto* c = static_cast<cam_block_t*>(std::calloc(1, sizeof(cam_block_t)));
  block_t* b = &c->b;
  b->i_refcount = 1;
  b->pf_release = cam_release;
  b->pf_useinc = BlockUseInc;
  b->p_buffer = c->payload;
  b->i_buffer = (int)sizeof c->payload;
  b->phys_addr = 0x50000000u + (uint64_t)n * 0x1000;
  b->fourcc = 0x56595559;  // YUYV
  b->width = 8;
  b->height = 4;
  b->pts = 1000 + n;
  b->user_e = n;
  b->user_k = 7;
  b->stream_id = 0;
  b->mux_id = 3;
  for (uint8_t& v : c->payload) v = (uint8_t)n;
  return b;
}

class Spliter : public ::testing::Test {
 protected:
  void SetUp() override {
    g_freed = 0;
    in_ = block_FifoNew();
    spliter_open_params_t p{in_};
    s_ = spliter_open(&p);
    ASSERT_NE(s_, nullptr);
    EXPECT_EQ(s_->get_input_fifo(s_), in_);
  }
  void TearDown() override {
    while (s_ && spliter_use_count(s_) > 0) s_->stop(s_);
    if (s_) s_->close(s_);
    EXPECT_EQ(s_, nullptr);
    for (block_fifo_t* f : outs_) {
      while (block_t* b = block_FifoGetTimeout(f, 0)) block_Release(b);
      block_FifoRelease(f);
    }
    while (block_t* b = block_FifoGetTimeout(in_, 0)) block_Release(b);
    block_FifoRelease(in_);
  }
  block_fifo_t* out() {
    outs_.push_back(block_FifoNew());
    return outs_.back();
  }

  block_fifo_t* in_ = nullptr;
  spliter_t* s_ = nullptr;
  std::vector<block_fifo_t*> outs_;
};

TEST_F(Spliter, EveryOutputGetsAHeaderOnTheSamePayload) {
  block_fifo_t* o[3] = {out(), out(), out()};
  for (block_fifo_t* f : o) s_->connect(s_, f);
  ASSERT_EQ(s_->start(s_), 0);
  constexpr int kFrames = 4;
  for (int n = 0; n < kFrames; n++) block_FifoPut(in_, cam_block(n));
  ASSERT_TRUE(wait_until([&] {
    for (block_fifo_t* f : o)
      if (block_FifoCount(f) < kFrames) return false;
    return true;
  }));
  s_->stop(s_);
  EXPECT_EQ(g_freed, 0);  // every input is still referenced by its headers
  std::vector<block_t*> h[3];
  for (int i = 0; i < 3; i++)
    for (int n = 0; n < kFrames; n++) h[i].push_back(block_FifoGetTimeout(o[i], 0));
  for (int n = 0; n < kFrames; n++) {
    SCOPED_TRACE(n);
    for (int i = 0; i < 3; i++) {
      block_t* b = h[i][n];
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(b->p_buffer, h[0][n]->p_buffer);
      EXPECT_EQ(b->phys_addr, 0x50000000u + (uint64_t)n * 0x1000);
      EXPECT_EQ(b->user_e, n);
      EXPECT_EQ(b->pts, 1000 + n);
      EXPECT_EQ(b->capture_time, 1000 + n);
      EXPECT_EQ(b->i_buffer, 64);
      EXPECT_EQ(b->width, 8);
      EXPECT_EQ(b->height, 4);
      EXPECT_EQ(b->fourcc, 0x56595559u);
      EXPECT_EQ(b->user_k, 7);
      EXPECT_EQ(b->mux_id, 3);
      EXPECT_EQ(b->p_buffer[63], n);
    }
  }
  // The payload goes with the last header of its frame, not before.
  for (int n = 0; n < kFrames; n++) {
    block_Release(h[0][n]);
    block_Release(h[1][n]);
    EXPECT_EQ(g_freed, n);
    EXPECT_EQ(h[2][n]->p_buffer[0], n);
    block_Release(h[2][n]);
    EXPECT_EQ(g_freed, n + 1);
  }
}

TEST_F(Spliter, WithoutOutputsInputIsTakenAndReleased) {
  ASSERT_EQ(s_->start(s_), 0);
  for (int n = 0; n < 3; n++) block_FifoPut(in_, cam_block(n));
  EXPECT_TRUE(wait_until([&] { return g_freed == 3; }));
  EXPECT_EQ(block_FifoCount(in_), 0);
}

TEST_F(Spliter, DisconnectRemovesEveryEntryOfAFifo) {
  block_fifo_t* a = out();
  block_fifo_t* b = out();
  s_->connect(s_, a);
  s_->connect(s_, a);  // no duplicate check: two headers per frame
  s_->connect(s_, b);
  ASSERT_EQ(s_->start(s_), 0);
  block_FifoPut(in_, cam_block(1));
  ASSERT_TRUE(wait_until([&] { return block_FifoCount(a) == 2 && block_FifoCount(b) == 1; }));
  s_->disconnect(s_, a);
  block_FifoPut(in_, cam_block(2));
  ASSERT_TRUE(wait_until([&] { return block_FifoCount(b) == 2; }));
  EXPECT_EQ(block_FifoCount(a), 2);
}

TEST_F(Spliter, UseCountKeepsTheThreadUntilTheLastUserStops) {
  block_fifo_t* o = out();
  s_->connect(s_, o);
  s_->start(s_);
  s_->start(s_);
  s_->stop(s_);
  EXPECT_EQ(spliter_use_count(s_), 1);
  block_FifoPut(in_, cam_block(1));
  ASSERT_TRUE(wait_until([&] { return block_FifoCount(o) == 1; }));

  // A close by one user while another still uses it keeps the splitter.
  s_->start(s_);
  spliter_t* alias = s_;
  alias->close(alias);
  EXPECT_EQ(alias, s_);
  EXPECT_EQ(spliter_use_count(s_), 1);

  s_->stop(s_);
  s_->stop(s_);  // never below zero
  EXPECT_EQ(spliter_use_count(s_), 0);
  // The thread has ended: a frame now stays in the input.
  block_FifoPut(in_, cam_block(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(block_FifoCount(in_), 1);
  EXPECT_EQ(block_FifoCount(o), 1);

  // Started again, it carries on with what waited.
  s_->start(s_);
  EXPECT_TRUE(wait_until([&] { return block_FifoCount(o) == 2; }));
}

}  // namespace
