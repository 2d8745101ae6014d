// The relay receiver's frame buffers: a buffer a consumer still holds is never
// refilled, and frames outlive the receiver that made them.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "gige_relay/gige_unmanage.h"
#include "unit_test_support.h"

namespace {

std::vector<uint8_t> packet(uint8_t format, uint32_t id, std::vector<uint8_t> body) {
  std::vector<uint8_t> p = {0, 0, 0, 1, format, (uint8_t)(id >> 16), (uint8_t)(id >> 8), (uint8_t)id};
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

std::vector<uint8_t> be32(uint32_t v) { return {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v}; }

// One YUYV 8x2 frame (32 bytes) filled with `fill`, in one payload packet.
void feed_frame(gige_unmanage& rx, uint8_t fill) {
  std::vector<uint8_t> lead(36, 0);
  lead[3] = 1;  // payload type
  auto put = [&](size_t at, uint32_t v) {
    auto b = be32(v);
    std::memcpy(&lead[at], b.data(), 4);
  };
  put(12, GIGE_PIX_YUYV);
  put(16, 8);
  put(20, 2);
  auto l = packet(GIGE_FMT_LEADER, 0, lead);
  rx.rx_packet(l.data(), (int)l.size());
  auto p = packet(GIGE_FMT_PAYLOAD, 1, std::vector<uint8_t>(32, fill));
  rx.rx_packet(p.data(), (int)p.size());
  std::vector<uint8_t> tail = {0, 1};
  auto sz = be32(32);
  tail.insert(tail.end(), sz.begin(), sz.end());
  auto t = packet(GIGE_FMT_TRAILER, 2, tail);
  rx.rx_packet(t.data(), (int)t.size());
}

TEST(RelayPool, HeldBuffersAreNotRefilledAndOutliveTheReceiver) {
  unit_test::TempRoot root;
  block_fifo_t* fifo = block_FifoNew();
  std::vector<block_t*> held;
  {
    gige_unmanage rx;
    rx.add_output(fifo);
    ASSERT_EQ(rx.alloc_buff_pool(GIGE_POOL_COUNT), 0);
    for (int i = 0; i < GIGE_POOL_COUNT; i++) {
      feed_frame(rx, (uint8_t)(0x10 + i));
      block_t* b = block_FifoGetTimeout(fifo, 0);
      ASSERT_NE(b, nullptr);
      held.push_back(b);
    }
    // Every buffer is held: the next frame has nowhere to go.
    feed_frame(rx, 0xEE);
    EXPECT_EQ(block_FifoCount(fifo), 0);
    EXPECT_EQ(rx.rx_count.pool_busy, 1);
    for (int i = 0; i < GIGE_POOL_COUNT; i++) EXPECT_EQ(held[i]->p_buffer[31], 0x10 + i) << i;
    // A released buffer is taken again.
    const uint64_t freed_phys = held[3]->phys_addr;
    block_Release(held[3]);
    held.erase(held.begin() + 3);
    feed_frame(rx, 0x77);
    block_t* b = block_FifoGetTimeout(fifo, 0);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->phys_addr, freed_phys);
    EXPECT_EQ(b->p_buffer[0], 0x77);
    // A second holder of the same frame keeps it too.
    b->pf_useinc(b);
    held.push_back(b);
    held.push_back(b);
    rx.free_buff_pool();
  }
  // The receiver and its pool reference are gone; the frames are still readable.
  for (size_t i = 0; i + 2 < held.size(); i++) EXPECT_EQ(held[i]->p_buffer[0], held[i]->p_buffer[31]);
  EXPECT_EQ(held.back()->p_buffer[31], 0x77);
  for (block_t* b : held) block_Release(b);
  block_FifoRelease(fifo);
}

}  // namespace
