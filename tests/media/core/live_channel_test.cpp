// The calls through which stages reach the live channel's shared pipeline
// state: reference handling of the push thread's delivery, the output list,
// the use counts and the per-stage input FIFOs.
#include <gtest/gtest.h>

#include <vector>

#include "block.h"
#include "liveimp.h"

namespace {

// Drives the live channel's shared state through its free functions on a local liveimp, with no
// stage running. Blocks handed to delivery or left in a pipeline FIFO pass out of the test's
// ownership, while FIFOs registered as outputs or stage inputs stay with the test, which releases
// them after unregistering them.
TEST(LiveChannelCalls, DeliveryGivesEveryOutputItsOwnReference) {
  liveimp ch(1, 0);
  // No output: the caller's reference is released (ASan reports a leak otherwise).
  live_outputs_deliver(&ch, block_Alloc(16));

  std::vector<block_fifo_t*> fifos;
  // Only the addresses serve, as keys that identify each output; the values are not used.
  int handles[3];
  for (int n = 1; n <= 3; n++) {
    fifos.push_back(block_FifoNew());
    {
      // The output list is changed under its mutex; the inner scope gives the lock back before
      // delivery starts.
      std::lock_guard<std::mutex> g(live_outputs_mutex(&ch));
      live_output_add(&ch, &handles[n - 1], fifos.back());
    }
    block_t* b = block_Alloc(16);
    live_outputs_deliver(&ch, b);
    for (block_fifo_t* f : fifos) {
      // In round n the one block must arrive once in each of n FIFOs. It is the same pointer every
      // time, so it needs n references and n releases.
      ASSERT_EQ(block_FifoCount(f), 1) << n << " outputs";
      block_t* got = block_FifoGet(f);
      EXPECT_EQ(got, b);
      block_Release(got);  // the last release frees it
    }
  }

  std::lock_guard<std::mutex> g(live_outputs_mutex(&ch));
  block_fifo_t* removed = nullptr;
  EXPECT_FALSE(live_output_remove(&ch, &ch, &removed)) << "not registered";
  EXPECT_EQ(removed, nullptr);
  // Taking the middle one first shows that removal goes by key and not by position; each call
  // hands back the matching FIFO.
  for (int i : {1, 0, 2}) {
    EXPECT_TRUE(live_output_remove(&ch, &handles[i], &removed));
    EXPECT_EQ(removed, fifos[i]);
  }
  EXPECT_TRUE(live_outputs_empty(&ch));
  for (block_fifo_t* f : fifos) block_FifoRelease(f);
}

TEST(LiveChannelCalls, UseCountsNeverGoBelowZero) {
  liveimp ch(1, 0);
  struct Case {
    const char* what;
    int (*up)(liveimp*);
    int (*down)(liveimp*);
    int (*now)(const liveimp*);
  };
  const Case cases[] = {
      {"source", live_source_acquire, live_source_release, live_source_users},
      {"pipeline", live_pipeline_use, live_pipeline_unuse, live_pipeline_users},
  };
  for (const Case& c : cases) {
    // Releasing at zero must leave the count at 0; had it dropped to -1, the next acquire would
    // return 0 instead of 1.
    EXPECT_EQ(c.down(&ch), 0) << c.what;
    EXPECT_EQ(c.up(&ch), 1) << c.what;
    EXPECT_EQ(c.up(&ch), 2) << c.what;
    EXPECT_EQ(c.down(&ch), 1) << c.what;
    EXPECT_EQ(c.down(&ch), 0) << c.what;
    EXPECT_EQ(c.down(&ch), 0) << c.what;
    EXPECT_EQ(c.now(&ch), 0) << c.what;
  }
}

TEST(LiveChannelCalls, PipelineFifosAreMadeOnceAndDroppedWithTheirBlocks) {
  liveimp ch(1, 0);
  for (live_fifo_id id : {live_fifo_id::stream_input, live_fifo_id::video_source, live_fifo_id::audio_source}) {
    EXPECT_EQ(live_fifo(&ch, id), nullptr);
    block_fifo_t* f = live_fifo_make(&ch, id);
    ASSERT_NE(f, nullptr);
    // Making is idempotent: a second call must not replace a FIFO that another user already holds.
    EXPECT_EQ(live_fifo_make(&ch, id), f) << "a second user shares the FIFO";
    EXPECT_EQ(live_fifo(&ch, id), f);
    block_FifoPut(f, block_Alloc(8));  // goes with the FIFO (ASan: no leak)
    live_fifo_drop(&ch, id);
    EXPECT_EQ(live_fifo(&ch, id), nullptr);
    live_fifo_drop(&ch, id);  // dropping nothing is harmless
  }
}

TEST(LiveChannelCalls, StageInputsAndRunFlagsAreKeptApart) {
  liveimp ch(1, 0);
  block_fifo_t* data = block_FifoNew();
  live_set_stage_input(&ch, LIVE_STAGE_DATA_ENCODER, data);
  EXPECT_EQ(live_stage_input(&ch, LIVE_STAGE_DATA_ENCODER), data);
  EXPECT_EQ(live_stage_input(&ch, LIVE_STAGE_DISPLAY), nullptr);
  live_set_stage_input(&ch, LIVE_STAGE_COUNT, data);  // out of range: ignored
  EXPECT_EQ(live_stage_input(&ch, LIVE_STAGE_COUNT), nullptr);
  // The slot is emptied before the FIFO is released, so the channel never holds a pointer to a
  // freed FIFO.
  live_set_stage_input(&ch, LIVE_STAGE_DATA_ENCODER, nullptr);
  block_FifoRelease(data);

  live_run_set(&ch, live_run_id::record);
  EXPECT_TRUE(live_running(&ch, live_run_id::record));
  EXPECT_FALSE(live_running(&ch, live_run_id::stream));
  live_run_clear(&ch, live_run_id::record);
  EXPECT_FALSE(live_running(&ch, live_run_id::record));
}

}  // namespace
