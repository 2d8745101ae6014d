// Motion detection on synthetic pictures: geometry of the gray copies, the
// history of compared copies, the changed-area decision, the debounce, the
// trigger task and the rectangle drawn into frames.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "block.h"
#include "framemem.h"
#include "ipu.h"
#include "unit_test_support.h"
#include "unit_wait.h"
#include "vmd/vmd.h"

namespace {

constexpr uint32_t kYUYV = ipu_fourcc('Y', 'U', 'Y', 'V');
constexpr uint32_t kGREY = ipu_fourcc('G', 'R', 'E', 'Y');
// 1080p scaled to analysis width 256 gives 256 * 1080 / 1920 = 144 rows. Pictures passed straight
// to process() carry no size of their own, so they must be exactly AW * AH bytes.
constexpr int AW = 256, AH = 144;

// Filled by trigger_cb on another thread while the test polls it, hence the lock in count(). The
// tests declare it before the detector, so it is destroyed after it and cb_ctx stays valid.
struct Calls {
  std::mutex m;
  std::vector<int> events;
  std::vector<int> muxes;
  std::vector<std::thread::id> threads;
  void* ctx = nullptr;
  size_t count() {
    std::lock_guard<std::mutex> g(m);
    return events.size();
  }
};

// ctx is the cb_ctx set in params(). The thread id is kept so that a test can show the call did
// not come from the thread that runs process().
int trigger_cb(void* ctx, int mux, int event) {
  auto* c = static_cast<Calls*>(ctx);
  std::lock_guard<std::mutex> g(c->m);
  c->events.push_back(event);
  c->muxes.push_back(mux);
  c->threads.push_back(std::this_thread::get_id());
  c->ctx = ctx;
  return 0;
}

int permission_cb(void*, int, int) {
  ADD_FAILURE() << "the permission callback is not for the detector";
  return 0;
}

// Succeeds on n or more calls, so it cannot detect a surplus one. Tests that need an exact number
// compare the count again after stop().
bool wait_calls(Calls& c, size_t n, int ms = 2000) {
  return unit_test::wait_until([&] { return c.count() >= n; }, ms);
}

// A gray analysis picture: background 100, a block of 200 at (x, y).
std::vector<uint8_t> scene(int bx, int by, int bw = 40, int bh = 40) {
  std::vector<uint8_t> g(AW * AH, 100);
  // Parts of the block beyond the picture are cut off: with bx 240 and bw 40 only columns 240 to
  // 255 are set.
  for (int y = by; y < by + bh && y < AH; ++y)
    for (int x = bx; x < bx + bw && x < AW; ++x)
      if (x >= 0 && y >= 0) g[y * AW + x] = 200;
  return g;
}

// A 1080p detector with a low threshold. Of the event flags, value 2 lets the callback run, while
// 1 and 4 do not. Mux 3 is only a recognisable number to find again in the callback.
vmd_open_t params(Calls* calls, int flags = 2) {
  vmd_open_t p{};
  p.width = 1920;
  p.height = 1080;
  p.analysis_width = AW;
  p.frame_distance = 5;
  p.motion_sensitivity = 15;
  p.min_area = 1000;
  p.stop_action_sec = 1;
  p.start_action_ms = 30;
  p.show_rect = 1;
  p.event_flags = flags;
  p.trigger_cb = trigger_cb;
  p.permission_cb = permission_cb;
  p.cb_ctx = calls;
  p.mux = 3;
  return p;
}

class Vmd : public ::testing::Test {
 protected:
  // Detectors are locals of the test bodies and are gone by now. The root member is destroyed
  // after this body, so it still exists while the frame memory is removed.
  ~Vmd() override { framemem_remove(); }
  unit_test::TempRoot root;
};

// The height follows the frame's aspect ratio and is then cut to a multiple of 8. The vertical
// factor uses the cut height: 100x20 gives 51, then 48, so h_mul is 20 / 48 and differs from
// w_mul.
TEST_F(Vmd, AnalysisGeometry) {
  struct Case {
    int w, h, aw;
    int ah;
    double w_mul, h_mul;
  } cases[] = {
      {1920, 1080, 256, 144, 7.5, 7.5},
      {1280, 720, 256, 144, 5.0, 5.0},
      {640, 480, 256, 192, 2.5, 2.5},
      {100, 20, 256, 48, 100.0 / 256, 20.0 / 48},  // 51 rounded down to a multiple of 8
      {1920, 1080, 0, 0, 0, 0},                      // no analysis size: no scale factors
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " aw " << c.aw);
    vmd d;
    vmd_open_t p{};
    p.width = c.w;
    p.height = c.h;
    p.analysis_width = c.aw;
    ASSERT_EQ(d.open(&p), 0);
    EXPECT_EQ(d.analysis_height(), c.ah);
    EXPECT_DOUBLE_EQ(d.width_scale(), c.w_mul);
    EXPECT_DOUBLE_EQ(d.height_scale(), c.h_mul);
  }
}

// Feeds the state machine hand-made times. A step fires only when it enters TRIGGERED. The hold
// counts from the first copy without motion: one at 100 with a 60 s hold ends it at 60100, not at
// 60099. Across the clock wrap, 0x10 - 0xFFFFFFF0 is 32 ms in unsigned arithmetic, which reaches
// the 30 ms limit.
TEST(VmdDebounce, OneTriggerPerEpisode) {
  struct Step {
    bool motion;
    uint32_t t;
    bool fires;
    vmd_debounce::state_t after;
  };
  struct Case {
    const char* name;
    int start_ms;
    int stop_sec;
    std::vector<Step> steps;
  } cases[] = {
      {"20 ms of motion is too short",
       30,
       60,
       {{true, 1000, false, vmd_debounce::STARTED},
        {true, 1020, false, vmd_debounce::STARTED},
        {false, 1040, false, vmd_debounce::IDLE},
        {true, 1060, false, vmd_debounce::STARTED}}},
      {"start_action_ms reached exactly triggers",
       30,
       60,
       {{true, 0, false, vmd_debounce::STARTED},
        {true, 29, false, vmd_debounce::STARTED},
        {true, 30, true, vmd_debounce::TRIGGERED},
        {true, 90, false, vmd_debounce::TRIGGERED}}},
      {"motion during hold does not prolong it",
       30,
       60,
       {{true, 0, false, vmd_debounce::STARTED},
        {true, 40, true, vmd_debounce::TRIGGERED},
        {false, 100, false, vmd_debounce::HOLD},
        {true, 10100, false, vmd_debounce::HOLD},
        {true, 70000, false, vmd_debounce::HOLD},  // motion never ends the hold
        {false, 60099, false, vmd_debounce::HOLD},
        {false, 60100, false, vmd_debounce::IDLE},
        {true, 60200, false, vmd_debounce::STARTED},
        {true, 60230, true, vmd_debounce::TRIGGERED}}},
      {"clock wrap inside an episode",
       30,
       1,
       {{true, 0xFFFFFFF0u, false, vmd_debounce::STARTED},
        {true, 0x00000010u, true, vmd_debounce::TRIGGERED},
        {false, 0x00000020u, false, vmd_debounce::HOLD},
        {false, 0x00000020u + 1000, false, vmd_debounce::IDLE}}},
      {"start_action_ms 0 triggers on the second copy",
       0,
       0,
       {{true, 5, false, vmd_debounce::STARTED},
        {true, 5, true, vmd_debounce::TRIGGERED},
        {false, 6, false, vmd_debounce::HOLD},
        {false, 6, false, vmd_debounce::IDLE}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One state machine per case. The steps of a case build on each other, so their order matters.
    vmd_debounce d;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& s = c.steps[i];
      EXPECT_EQ(d.step(s.motion, s.t, c.start_ms, c.stop_sec), s.fires);
      EXPECT_EQ(d.state(), s.after);
    }
  }
}

TEST_F(Vmd, CopiesAreComparedFrameDistanceMinusOneApart) {
  Calls calls;
  vmd d;
  vmd_open_t p = params(&calls, 0);
  ASSERT_EQ(d.open(&p), 0);
  // The blocks cover columns 20 to 59 and 150 to 189. They do not overlap, so comparing a with b
  // shows a change and b with b shows none.
  const auto a = scene(20, 20), b = scene(150, 60);
  // Copy 1 differs from copies 2..5. The first four only fill the queue;
  // the fifth is compared with the first, the sixth with the second.
  uint32_t t = 0;
  EXPECT_FALSE(d.process(a.data(), t += 40));
  EXPECT_EQ(d.history_size(), 1u);
  for (int i = 2; i <= 4; ++i) {
    d.process(b.data(), t += 40);
    EXPECT_FALSE(d.motion()) << "copy " << i << " must not be compared yet";
    EXPECT_EQ(d.history_size(), static_cast<size_t>(i));
  }
  d.process(b.data(), t += 40);
  EXPECT_TRUE(d.motion()) << "copy 5 is compared with copy 1";
  // The fifth copy makes five pictures. The oldest is dropped once it has been compared, which
  // leaves four.
  EXPECT_EQ(d.history_size(), 4u);
  d.process(b.data(), t += 40);
  EXPECT_FALSE(d.motion()) << "copy 6 is compared with copy 2";

  // A smaller distance: the queue shrinks by one per copy, then holds
  // distance - 1 pictures between copies.
  vmd_realtime_update_t u{15, 1000, 2, 1, 30, 0, 1};
  // The third value is the new frame distance, 2. The pictures already queued are kept and worked
  // off by the following copies.
  d.update(&u);
  std::vector<size_t> sizes;
  for (int i = 0; i < 5; ++i) {
    d.process(b.data(), t += 40);
    sizes.push_back(d.history_size());
  }
  // Each copy adds one picture and at most two leave: 4 + 1 - 2 = 3, then 2, then 1. From there
  // one comes and one goes.
  EXPECT_EQ(sizes, (std::vector<size_t>{3, 2, 1, 1, 1}));
}

struct MotionCase {
  const char* name;
  bool moving_block;
  int min_area;
  int sensitivity;
  bool expect_motion;
};

// The block moves 8 pixels per copy and compared copies are 4 apart, so it has shifted by 32. That
// changes a 32x40 strip on either side, 1280 pixels each before any blurring, above the minimum of
// 1000. The failing cases use a minimum as large as the whole picture, or a threshold of 120
// against a difference of 100.
TEST_F(Vmd, ChangedAreaDecidesMotion) {
  const MotionCase cases[] = {
      {"moving block", true, 1000, 15, true},
      {"static scene", false, 1000, 15, false},
      {"block smaller than the minimum area", true, AW * AH, 15, false},
      {"difference below the threshold", true, 1000, 120, false},
  };
  for (const MotionCase& c : cases) {
    SCOPED_TRACE(c.name);
    Calls calls;
    vmd d;
    vmd_open_t p = params(&calls);
    p.min_area = c.min_area;
    p.motion_sensitivity = c.sensitivity;
    ASSERT_EQ(d.open(&p), 0);
    bool any = false;
    uint32_t t = 1000;
    for (int i = 0; i < 20; ++i) {
      const auto g = c.moving_block ? scene(10 + i * 8, 50) : scene(10, 50);
      d.process(g.data(), t += 40);
      // motion() tells only about the latest copy, so the results are gathered over the whole run.
      any = any || d.motion();
    }
    EXPECT_EQ(any, c.expect_motion);
    if (!c.expect_motion) {
      EXPECT_EQ(d.triggers(), 0u);
      const vmd_rect_t r = d.rect();
      EXPECT_EQ(r.width, 0);
      EXPECT_EQ(r.height, 0);
      continue;
    }
    // The rectangle is in frame pixels, in multiples of 8, and covers the
    // block's latest position (block at x = 10 + 19 * 8, 40 wide, y = 50).
    const vmd_rect_t r = d.rect();
    for (int v : {r.x, r.y, r.width, r.height}) EXPECT_EQ(v % 8, 0);
    const int bx = 10 + 19 * 8;
    // The block's last columns 162 to 202 become 1215 to 1515 in the frame, and its lower edge 90
    // becomes 675. The extra 8 on the right and lower sides allows for rounding down to a multiple
    // of 8.
    EXPECT_LE(r.x, static_cast<int>(bx * 7.5));
    EXPECT_GE(r.x + r.width + 8, static_cast<int>((bx + 40) * 7.5));
    EXPECT_LE(r.y, 50 * 7.5);
    EXPECT_GE(r.y + r.height + 8, static_cast<int>(90 * 7.5));
    EXPECT_LE(r.x + r.width, 1920);
    EXPECT_LE(r.y + r.height, 1080);
  }
}

// Motion that never pauses is a single episode, so 30 copies give one trigger. The flags decide
// only whether the callback is run for it.
TEST_F(Vmd, TriggerRunsOnItsOwnTaskOncePerEpisode) {
  struct Case {
    const char* name;
    int flags;
    size_t calls;
  } cases[] = {{"events on", 2, 1}, {"events off", 0, 0}, {"other bits only", 1 | 4, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Calls calls;
    vmd d;
    vmd_open_t p = params(&calls, c.flags);
    ASSERT_EQ(d.open(&p), 0);
    uint32_t t = 5000;
    for (int i = 0; i < 30; ++i) {
      const auto g = scene(i * 6, 40);
      d.process(g.data(), t += 40);
    }
    // The state machine ran either way.
    EXPECT_EQ(d.triggers(), 1u);
    EXPECT_EQ(d.debounce_state(), vmd_debounce::TRIGGERED);
    if (c.calls) {
      ASSERT_TRUE(wait_calls(calls, c.calls));
    } else {
      // There is nothing to wait for here, so a wrongly sent event gets some time to show up.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    d.stop();  // joins the trigger tasks
    std::lock_guard<std::mutex> g(calls.m);
    // After stop() no trigger task can add to the list, so an exact comparison also catches a
    // second call that wait_calls would let through.
    ASSERT_EQ(calls.events.size(), c.calls);
    for (size_t i = 0; i < calls.events.size(); ++i) {
      EXPECT_EQ(calls.events[i], 1);
      EXPECT_EQ(calls.muxes[i], 3);
      EXPECT_EQ(calls.ctx, &calls);
      EXPECT_NE(calls.threads[i], std::this_thread::get_id());
    }
  }
}

// Copy 5 (t 200) is the first with motion and copy 6 (t 240) triggers. The still scene starts at t
// 840, but its first four copies are compared with moving ones, so the hold begins at t 1000.
// Motion in between does not extend it, and the copy at t 2000 ends it.
TEST_F(Vmd, NextEpisodeAfterTheHold) {
  Calls calls;
  vmd d;
  vmd_open_t p = params(&calls);
  p.stop_action_sec = 1;
  ASSERT_EQ(d.open(&p), 0);
  uint32_t t = 0;
  // Time and the detector's history carry over from one run to the next, so the first four copies
  // of a run are compared with the end of the previous one.
  auto run = [&](bool moving, int n) {
    for (int i = 0; i < n; ++i) {
      const auto g = moving ? scene((i * 8) % 200, 40) : scene(0, 100);
      d.process(g.data(), t += 40);
    }
  };
  run(true, 20);
  ASSERT_TRUE(wait_calls(calls, 1));
  run(false, 10);
  EXPECT_EQ(d.debounce_state(), vmd_debounce::HOLD);
  run(true, 10);  // within the hold: no new trigger
  run(false, 30);  // 1.2 s without motion ends the hold
  EXPECT_EQ(d.debounce_state(), vmd_debounce::IDLE);
  run(true, 20);
  ASSERT_TRUE(wait_calls(calls, 2));
  d.stop();
  EXPECT_EQ(calls.count(), 2u);
}

TEST_F(Vmd, UpdateKeepsUnsetValuesAndSwitchesTheDrawing) {
  Calls calls;
  vmd d;
  vmd_open_t p = params(&calls);
  p.motion_sensitivity = 150;  // the block (200 on 100) stays below after blurring
  ASSERT_EQ(d.open(&p), 0);
  uint32_t t = 0;
  auto moving = [&](int n) {
    bool any = false;
    for (int i = 0; i < n; ++i) {
      const auto g = scene((i * 8) % 200, 40);
      d.process(g.data(), t += 40);
      any = any || d.motion();
    }
    return any;
  };
  EXPECT_FALSE(moving(12));
  // The first value is the sensitivity and the last switches the drawing. If the 0 were taken
  // literally, any difference would count and the next run would report motion.
  vmd_realtime_update_t keep{0, 0, 0, 1, 30, 0, 1};
  d.update(&keep);
  EXPECT_FALSE(moving(12)) << "a sensitivity of 0 must keep the previous one";
  vmd_realtime_update_t low{15, 0, 0, 1, 30, 0, 1};
  d.update(&low);
  // This run also leaves behind the rectangle that is drawn below, so it has to come before the
  // drawing checks.
  EXPECT_TRUE(moving(12));

  // The rectangle goes into a YUYV frame as luma 0 / chroma 255 lines.
  const int W = 1920, H = 1080;
  std::vector<uint8_t> frame(W * H * 2, 128);
  // A block of size 0 supplies only the header. The picture stays owned by the vector, which must
  // outlive the block.
  block_t* b = block_Alloc(0);
  b->fourcc = kYUYV;
  b->width = W;
  b->height = H;
  b->p_buffer = frame.data();
  b->i_buffer = W * H * 2;
  const vmd_rect_t r = d.rect();
  ASSERT_GT(r.width, 0);
  d.draw_rect(b);
  // The middle of the upper edge. YUYV has two bytes per pixel, luma first, hence the factor 2 and
  // the chroma value in px[1].
  const uint8_t* px = &frame[(static_cast<size_t>(r.y) * W + r.x + r.width / 2) * 2];
  EXPECT_EQ(px[0], 0);
  EXPECT_EQ(px[1], 255);
  EXPECT_EQ(frame[(static_cast<size_t>(r.y + r.height / 2) * W + r.x + r.width / 2) * 2], 128) << "inside untouched";

  // Wipes the lines just drawn, so that a single changed byte afterwards would prove that drawing
  // is still on.
  std::fill(frame.begin(), frame.end(), 128);
  vmd_realtime_update_t off{15, 0, 0, 1, 30, 0, 0};
  d.update(&off);
  d.draw_rect(b);
  EXPECT_EQ(std::count(frame.begin(), frame.end(), 128), static_cast<long>(frame.size()));
  block_Release(b);
}

TEST_F(Vmd, GrayCopyOfAFrameInFrameMemory) {
  Calls calls;
  vmd d;
  vmd_open_t p = params(&calls);
  p.width = 640;
  p.height = 480;
  ASSERT_EQ(d.open(&p), 0);
  ASSERT_EQ(d.analysis_height(), 192);
  // YUYV 640x480: left half luma 50, right half luma 200, neutral chroma.
  ipu_buff_t* buf = ipu_alloc(640 * 480 * 2, 1);
  ASSERT_NE(buf, nullptr);
  auto* px = static_cast<uint8_t*>(buf->buf_vaddr);
  for (int y = 0; y < 480; ++y)
    for (int x = 0; x < 640; ++x) {
      // Even bytes are luma and odd bytes chroma. The step at column 320 lands on column 128 of
      // the 256 wide copy.
      px[(y * 640 + x) * 2] = x < 320 ? 50 : 200;
      px[(y * 640 + x) * 2 + 1] = 128;
    }
  block_t* f = block_Alloc(0);
  f->fourcc = kYUYV;
  f->width = 640;
  f->height = 480;
  f->phys_addr = buf->buf_paddr;
  f->p_buffer = px;
  f->i_buffer = 640 * 480 * 2;
  block_t* g = d.resize_buf(f);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->fourcc, kGREY);
  EXPECT_EQ(g->width, 256);
  EXPECT_EQ(g->height, 192);
  ASSERT_NE(g->p_buffer, nullptr);
  // The 2D engine expands video-range luma to the full gray range.
  auto full = [](int y) { return (y - 16) * 255 / 219; };
  // Row 96 is halfway down, and columns 40 and 220 lie well inside the left and right halves.
  // full(50) is 34 * 255 / 219 = 39 and full(200) is 214; the tolerance of 2 covers rounding in
  // the conversion.
  EXPECT_NEAR(g->p_buffer[96 * 256 + 40], full(50), 2);
  EXPECT_NEAR(g->p_buffer[96 * 256 + 220], full(200), 2);
  // Every copy points at the same buffer.
  block_t* g2 = d.resize_buf(f);
  ASSERT_NE(g2, nullptr);
  // Two live blocks share one picture, so a copy's pixels hold only until the next resize_buf().
  // Each block is still released on its own.
  EXPECT_EQ(g2->phys_addr, g->phys_addr);
  block_Release(g);
  block_Release(g2);

  // A frame outside frame memory is converted through a copy.
  std::vector<uint8_t> heap(px, px + 640 * 480 * 2);
  // With no physical address the picture can be reached only through p_buffer, which selects the
  // copying path.
  f->phys_addr = 0;
  f->p_buffer = heap.data();
  g = d.resize_buf(f);
  ASSERT_NE(g, nullptr);
  EXPECT_NEAR(g->p_buffer[96 * 256 + 220], full(200), 2);
  block_Release(g);
  // A frame without a picture yields no copy.
  f->p_buffer = nullptr;
  EXPECT_EQ(d.resize_buf(f), nullptr);
  // The block goes before the frame memory it was first set up over, which the test frees itself.
  block_Release(f);
  ipu_free(buf);
}

TEST_F(Vmd, ThreadsDetectFromTheFifoAndDrainTheSecond) {
  Calls calls;
  vmd d;
  // Both FIFOs have to be in the parameters before open(), since start() takes none.
  vmd_open_t p = params(&calls);
  p.input = block_FifoNew();
  p.drain = block_FifoNew();
  ASSERT_EQ(d.open(&p), 0);
  ASSERT_EQ(d.start(), 0);
  for (int i = 0; i < 10; ++i) block_FifoPut(p.drain, block_Alloc(64));
  // Stops feeding at the first trigger, or after 40 pictures, about 0.8 s.
  for (int i = 0; i < 40 && calls.count() == 0; ++i) {
    const auto g = scene((i * 8) % 200, 40);
    block_t* b = block_Alloc(AW * AH);
    // g lasts for one pass only, so the block needs its own copy. Once put, the block belongs to
    // the FIFO and is not touched here again.
    std::memcpy(b->p_buffer, g.data(), g.size());
    b->fourcc = kGREY;
    b->width = AW;
    b->height = AH;
    block_FifoPut(p.input, b);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(wait_calls(calls, 1));
  unit_test::wait_until([&] { return block_FifoCount(p.drain) == 0; }, 2000);
  EXPECT_EQ(block_FifoCount(p.drain), 0);
  d.stop();
}

TEST_F(Vmd, AreaOfExactlyTheMinimumIsNoMotion) {
  // The changed area of one comparison, measured once, then used as the
  // minimum: equal is no motion, one less is.
  auto compare = [](int min_area, double* area) {
    Calls calls;
    vmd d;
    vmd_open_t p = params(&calls, 0);
    // With distance 2 the second copy is already compared with the first, so two calls give
    // exactly one comparison.
    p.frame_distance = 2;
    p.min_area = min_area;
    EXPECT_EQ(d.open(&p), 0);
    // The blocks touch: columns 60 to 83 and 84 to 107. The change is therefore one joined region
    // and not two separate ones.
    const auto a = scene(60, 40, 24, 24), b = scene(84, 40, 24, 24);
    d.process(a.data(), 0);
    d.process(b.data(), 40);
    if (area) *area = d.last_area();
    return d.motion();
  };
  double area = 0;
  // A minimum of 1 lets the change count as motion while its area is being measured.
  EXPECT_TRUE(compare(1, &area));
  ASSERT_GT(area, 100.0);
  const int exact = static_cast<int>(area);
  ASSERT_EQ(static_cast<double>(exact), area) << "contour areas of a block are whole numbers";
  // Motion needs an area strictly greater than the minimum.
  EXPECT_FALSE(compare(exact, nullptr));
  EXPECT_TRUE(compare(exact - 1, nullptr));
}

}  // namespace
