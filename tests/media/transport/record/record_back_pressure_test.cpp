// The recording's back-pressure on the encoder: frame dropping switches on
// once when the recording FIFO holds more than 1 MiB and off once when it is
// back at or below it, whatever the encoder was told in between.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "block.h"
#include "record/record_stage.h"
#include "encoder/vpu_encode.h"

namespace {

// An encoder table that only remembers its frame-dropping switch.
struct FakeEncoder {
  vpu_encode_t ops{};
  int throwing = 0;
  std::vector<std::pair<int, int>> calls;  // (mode, value) of each set_throw_frame

  FakeEncoder() {
    ops.set_throw_frame = [](vpu_encode_t* e, int32_t mode, int32_t value) {
      auto* f = reinterpret_cast<FakeEncoder*>(e);
      f->calls.emplace_back(mode, value);
      f->throwing = mode;
    };
    ops.is_throw_frame = [](vpu_encode_t* e) -> int32_t { return reinterpret_cast<FakeEncoder*>(e)->throwing; };
  }
};

// Sets the FIFO's queued bytes to `bytes` with blocks of at most 64 KiB.
void fill_to(block_fifo_t* f, int bytes) {
  block_FifoEmpty(f);
  while (bytes > 0) {
    const int n = bytes > 65536 ? 65536 : bytes;
    block_t* b = block_Alloc(n);
    ASSERT_NE(b, nullptr);
    b->i_buffer = n;
    block_FifoPut(f, b);
    bytes -= n;
  }
}

TEST(RecordBackPressure, SwitchesOnceAcrossTheThreshold) {
  struct Step {
    int queued;
    int throwing_before;  // -1: as the previous step left it
    int calls;            // set_throw_frame calls this step makes
    int throwing_after;
  };
  const int T = RECORD_BACK_PRESSURE_BYTES;
  const Step steps[] = {
      {0, -1, 0, 0},          // empty queue, not dropping: nothing to do
      {T, -1, 0, 0},          // at the threshold: still nothing
      {T + 1, -1, 1, 1},      // above it: dropping on
      {2 * T, -1, 0, 1},      // still above: not switched again
      {T + 1, -1, 0, 1},
      {T, -1, 1, 0},          // back at the threshold: dropping off
      {0, -1, 0, 0},          // below it and off: not switched again
      {0, 1, 1, 0},           // dropping switched on elsewhere, queue empty: off
      {3 * T, 1, 0, 1},       // already dropping above the threshold: left alone
  };
  FakeEncoder enc;
  block_fifo_t* f = block_FifoNew();
  for (size_t i = 0; i < sizeof steps / sizeof steps[0]; i++) {
    const Step& s = steps[i];
    SCOPED_TRACE(testing::Message() << "step " << i << " queued " << s.queued);
    fill_to(f, s.queued);
    ASSERT_EQ(block_FifoSize(f), s.queued);
    if (s.throwing_before >= 0) enc.throwing = s.throwing_before;
    enc.calls.clear();
    record_back_pressure(&enc.ops, f);
    EXPECT_EQ((int)enc.calls.size(), s.calls);
    for (const auto& c : enc.calls) EXPECT_EQ(c.second, 0);
    EXPECT_EQ(enc.throwing, s.throwing_after);
  }
  // Without an encoder (the recording shares a pipeline that has none) nothing happens.
  record_back_pressure(nullptr, f);
  block_FifoRelease(f);
}

}  // namespace
