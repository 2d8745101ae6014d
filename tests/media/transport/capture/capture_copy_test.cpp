// Copy buffers of single-planar cameras: a frame that a consumer holds is
// never written over, the buffers grow only with what is held and shrink back
// once a burst is over, and every delivered frame is the one the driver gave
// (never a later lap of its buffer).
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "capture_support.h"

using namespace capture_test;

namespace {

uint32_t counter_of(const block_t* b) {
  uint32_t c = 0;
  EXPECT_TRUE(v4l2sim_read_counter(b->p_buffer, b->width, b->height, 2, b->width * 2, &c));
  return c;
}

struct held_frame {
  block_t* b;
  uint32_t counter;  // read when it was taken
};

// A started view with one FIFO over camera 5, closed (with any frames still
// held released first) when the test ends, also after a failed assertion.
struct running_view {
  video_capture_t* v = nullptr;
  block_fifo_t* f = block_FifoNew();
  std::vector<held_frame> held;
  explicit running_view(int fps) {
    capture_video_open_t req = request(5, 1, 640, 480, fps);
    v = capture_open(&req);
    if (!v) return;
    v->capture_connect(v, f);
    EXPECT_EQ(v->capture_start(v), 0);
  }
  ~running_view() {
    for (auto& h : held) block_Release(h.b);
    close_view(v, f);
    block_FifoRelease(f);
  }
};

TEST_F(CaptureFixture, HeldFramesStayPutAndTheBuffersGrowOnlyWithWhatIsHeld) {
  write_uvc(5, "Copy Camera", {{YUYV, 640, 480, 60}});
  running_view r(60);
  ASSERT_NE(r.v, nullptr);
  video_capture_t* v = r.v;
  block_fifo_t* f = r.f;
  std::vector<held_frame>& held = r.held;

  // Hold every frame that comes until no more come: the copy buffers run out
  // and later frames are dropped instead of written over the held ones.
  for (;;) {
    block_t* b = block_FifoGetTimeout(f, held.empty() ? 20000 : 1500);
    if (!b) break;
    held.push_back({b, counter_of(b)});
    ASSERT_LE(held.size(), 8u) << "more frames held than the driver has buffers";
  }
  ASSERT_GE(held.size(), 2u);
  const uint32_t in_before = v->p_sys->in_count;
  EXPECT_TRUE(unit_test::wait_until([&] { return v->p_sys->in_count >= in_before + 24; }, 20000))
      << "the camera goes on while frames are held";
  EXPECT_LE(capture_copy_pool_size(v->p_sys->copy_pool), 8);
  for (size_t i = 0; i < held.size(); ++i) {
    EXPECT_EQ(counter_of(held[i].b), held[i].counter) << "held frame " << i << " was written over";
    if (i > 0) {
      EXPECT_GT(held[i].counter, held[i - 1].counter);
    }
  }

  // Released, the buffers serve new frames again.
  for (auto& h : held) block_Release(h.b);
  const uint32_t last = held.back().counter;
  held.clear();
  seen_t s;
  ASSERT_TRUE(wait_camera_frame(f, 20000, &s));
  EXPECT_GT(s.counter, last);
}

TEST_F(CaptureFixture, FramesHeldWhileTheCameraRunsOnKeepTheirPicture) {
  write_uvc(5, "Copy Camera", {{YUYV, 640, 480, 60}});
  running_view r(60);
  ASSERT_NE(r.v, nullptr);
  video_capture_t* v = r.v;
  block_fifo_t* f = r.f;
  std::vector<held_frame>& held = r.held;
  // Three frames held while three laps of the driver's eight buffers pass and
  // frames keep flowing to the consumer.
  while (held.size() < 3) {
    block_t* b = block_FifoGetTimeout(f, 20000);
    ASSERT_NE(b, nullptr);
    held.push_back({b, counter_of(b)});
  }
  const uint32_t in_before = v->p_sys->in_count;
  uint32_t last = held.back().counter;
  int flowing = 0;
  ASSERT_TRUE(unit_test::wait_until(
      [&] {
        block_t* b = block_FifoGetTimeout(f, 0);
        if (b) {
          const uint32_t c = counter_of(b);
          EXPECT_GT(c, last);
          last = c;
          ++flowing;
          block_Release(b);
        }
        return v->p_sys->in_count >= in_before + 24 && flowing >= 3;
      },
      30000));
  for (size_t i = 0; i < held.size(); ++i)
    EXPECT_EQ(counter_of(held[i].b), held[i].counter) << "held frame " << i << " was written over";
  EXPECT_LE(capture_copy_pool_size(v->p_sys->copy_pool), 8);
}

int framemem_buffers() {
  framemem_info_t fi{};
  EXPECT_EQ(framemem_info(&fi), 0);
  return static_cast<int>(fi.buffers);
}

bool filled_with(const block_t* b, uint8_t v) {
  for (int i = 0; i < b->i_buffer; ++i)
    if (b->p_buffer[i] != v) return false;
  return true;
}

// The pool on its own: a burst of held frames grows it up to the cap, a
// released buffer serves the next frame while the held ones stay untouched,
// and once the burst is over the buffers nobody takes any more are freed in
// frame memory, never one a consumer still holds.
TEST_F(CaptureFixture, CopyPoolGrowsWithABurstAndGivesIdleBuffersBack) {
  constexpr int kBytes = 64 * 1024;
  constexpr int kCap = 3;
  capture_copy_pool_t* pool = capture_copy_pool_new(kBytes);
  ASSERT_NE(pool, nullptr);
  const int base = framemem_buffers();
  std::vector<block_t*> held;
  for (int i = 0; i < kCap; ++i) {
    block_t* b = capture_copy_pool_block(pool, kCap);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(b->i_buffer, kBytes);
    std::memset(b->p_buffer, 0x10 + i, kBytes);
    held.push_back(b);
  }
  EXPECT_EQ(capture_copy_pool_size(pool), kCap);
  EXPECT_EQ(framemem_buffers(), base + kCap - 1);
  EXPECT_EQ(capture_copy_pool_block(pool, kCap), nullptr) << "all buffers held at the cap: the frame is dropped";

  uint8_t* middle = held[1]->p_buffer;
  block_Release(held[1]);
  held[1] = capture_copy_pool_block(pool, kCap);
  ASSERT_NE(held[1], nullptr);
  EXPECT_EQ(held[1]->p_buffer, middle) << "the released buffer serves the next frame";
  EXPECT_TRUE(filled_with(held[0], 0x10));
  EXPECT_TRUE(filled_with(held[2], 0x12));

  // The burst is over; a slow consumer keeps the first frame throughout while
  // the stream goes on one frame at a time.
  block_Release(held[1]);
  block_Release(held[2]);
  const uint8_t* still_held = held[0]->p_buffer;  // until released below
  auto one_frame = [&] {
    block_t* b = capture_copy_pool_block(pool, kCap);
    if (!b) return false;
    EXPECT_NE(b->p_buffer, still_held) << "a held buffer was handed out again";
    std::memset(b->p_buffer, 0x77, kBytes);
    block_Release(b);
    return true;
  };
  EXPECT_TRUE(unit_test::wait_until([&] { return one_frame() && capture_copy_pool_size(pool) == 2; }, 20000, 50))
      << "buffers left: " << capture_copy_pool_size(pool);
  EXPECT_EQ(framemem_buffers(), base + 1);
  EXPECT_TRUE(filled_with(held[0], 0x10)) << "the held frame was written over or freed";

  block_Release(held[0]);
  still_held = nullptr;
  EXPECT_TRUE(unit_test::wait_until([&] { return one_frame() && capture_copy_pool_size(pool) == 1; }, 20000, 50))
      << "buffers left: " << capture_copy_pool_size(pool);
  EXPECT_EQ(framemem_buffers(), base);
  capture_copy_pool_close(pool);
  EXPECT_EQ(framemem_buffers(), base - 1);
}

// A consumer that stops reading: its FIFO is full, so the frames that follow
// are dropped by the fan-out, counted by the view's counter, and take no more
// than the one copy buffer the element works on; the queued frame stays as it
// was and the camera runs on.
TEST_F(CaptureFixture, FramesNobodyCanTakeAreCountedAndHoldNoExtraBuffers) {
  write_uvc(5, "Copy Camera", {{YUYV, 640, 480, 60}});
  running_view r(60);
  ASSERT_NE(r.v, nullptr);
  capture_handle_t* p = r.v->p_sys;
  ASSERT_TRUE(unit_test::wait_until([&] { return block_FifoCount(r.f) == 1; }, 20000));
  capture_counters_t before{}, after{};
  r.v->get_counters(r.v, &before);
  ASSERT_TRUE(unit_test::wait_until([&] { return p->in_count >= before.in_count + 20; }, 20000))
      << "the camera goes on while the consumer does not read";
  r.v->get_counters(r.v, &after);
  // Frames that reach the fan-out are counted though the FIFO is full (one
  // arriving while the previous copy is still in flight is dropped before,
  // uncounted, as it always was: on a busy machine that can be every other).
  EXPECT_GT(after.out_count - before.out_count, 0u) << "frames offered to the stalled view were not counted";
  EXPECT_EQ(block_FifoCount(r.f), 1);
  EXPECT_LE(capture_copy_pool_size(p->copy_pool), 2) << "the queued frame's buffer and the one being copied";
  block_t* queued = block_FifoGetTimeout(r.f, 0);
  ASSERT_NE(queued, nullptr);
  const uint32_t first = counter_of(queued);
  block_Release(queued);
  seen_t s;
  ASSERT_TRUE(wait_camera_frame(r.f, 20000, &s));
  EXPECT_GT(s.counter, first + 10) << "the frame after the stall is a fresh one";
}

// A camera much faster than the capture task can always follow: when the task
// falls behind, the driver's other buffers are already filled and a buffer
// queued back is written next. Each delivered frame must still be the one the
// driver gave, so the counters only go up.
TEST_F(CaptureFixture, FastCameraFramesNeverGoBack) {
  write_uvc(5, "Fast Camera", {{YUYV, 640, 480, 400}});
  running_view r(400);
  ASSERT_NE(r.v, nullptr);
  block_fifo_t* f = r.f;
  std::vector<seen_t> frames = collect(f, 3000);
  if (frames.size() < 20u) {
    const std::vector<seen_t> more = collect(f, 30000, 20u - frames.size());
    frames.insert(frames.end(), more.begin(), more.end());
  }
  ASSERT_GE(frames.size(), 20u);
  for (size_t i = 1; i < frames.size(); ++i) {
    EXPECT_TRUE(frames[i].has_counter) << "frame " << i << " is torn";
    EXPECT_GT(frames[i].counter, frames[i - 1].counter) << "frame " << i;
  }
}

}  // namespace
