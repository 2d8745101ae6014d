// Picture-in-picture composition element: quarters by channel number,
// scaling, output pacing and the two-block cap per output, on synthetic
// "YUYV" frames in frame memory.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "block.h"
#include "framemem.h"
#include "ipu.h"
#include "pip/pip_mux.h"
#include "unit_test_support.h"
#include "unit_wait.h"

namespace {

constexpr uint32_t kYUYV = 0x56595559u;

// Threads of this process that have not begun to exit. A thread whose join
// has returned can stay listed in /proc for a moment while the kernel
// finishes its exit; it carries PF_EXITING from the start of that exit on.
int live_thread_count() {
  constexpr unsigned long kExiting = 0x4;  // PF_EXITING
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/stat");
      std::string stat;
      std::getline(f, stat);
      const size_t name_end = stat.rfind(')');
      if (name_end == std::string::npos) continue;  // gone since the listing
      // After the name: state, ppid, pgrp, session, tty, tpgid, flags.
      std::istringstream rest(stat.substr(name_end + 1));
      std::string field;
      for (int i = 0; i < 6; ++i) rest >> field;
      unsigned long flags = 0;
      rest >> flags;
      n += (flags & kExiting) == 0;
    }
    closedir(d);
  }
  return n;
}

uint32_t framemem_buffers() {
  framemem_info_t i{};
  framemem_info(&i);
  return i.buffers;
}

// A frame of one luma value (chroma neutral) in its own frame-memory buffer.
struct Frame {
  ipu_buff_t* buf = nullptr;
  int w, h;
  Frame(int w_, int h_, uint8_t luma) : w(w_), h(h_) {
    buf = ipu_alloc(w * h * 2, 1);
    auto* p = static_cast<uint8_t*>(buf->buf_vaddr);
    for (int i = 0; i < w * h; ++i) {
      p[2 * i] = luma;
      p[2 * i + 1] = 128;
    }
  }
  ~Frame() { ipu_free(buf); }
  // A header block over the buffer, as capture hands frames on.
  block_t* block(int mux) const {
    block_t* b = block_Alloc(0);
    b->fourcc = kYUYV;
    b->width = w;
    b->height = h;
    b->mux_id = mux;
    b->phys_addr = buf->buf_paddr;
    b->p_buffer = static_cast<uint8_t*>(buf->buf_vaddr);
    b->i_buffer = w * h * 2;
    b->pts = 1234;
    return b;
  }
};

uint8_t luma_at(const block_t* b, int x, int y) { return b->p_buffer[(static_cast<size_t>(y) * b->width + x) * 2]; }

class PipMux : public ::testing::Test {
 protected:
  void SetUp() override {
    in_ = block_FifoNew();
    out_ = block_FifoNew();
  }
  void TearDown() override {
    if (pip_) pip_->close(pip_);
    block_FifoRelease(in_);
    block_FifoRelease(out_);
    framemem_remove();
  }
  pip_mux_t* open(int w, int h) {
    fed_ = 0;
    pip_mux_open_t op{in_, 0x6, w, h, 3, 30};
    pip_ = pip_mux_open(&op);
    return pip_;
  }
  void feed(block_t* b) {
    ++fed_;
    block_FifoPut(in_, b);
  }
  // Feeds a frame once the element took every frame before it and its 30 ms
  // output clock has surely run out since.
  void feed_after_tick(block_t* b) {
    EXPECT_TRUE(unit_test::wait_until([&] {
      pip_mux_counters_t k{};
      pip_->get_counters(pip_, &k);
      return k.in_frames == fed_;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(PIP_MUX_OUTPUT_MS + 15));
    feed(b);
  }

  unit_test::TempRoot root_;
  block_fifo_t* in_ = nullptr;
  block_fifo_t* out_ = nullptr;
  pip_mux_t* pip_ = nullptr;
  uint32_t fed_ = 0;  // frames put into the element's input
};

TEST(PipQuarter, ChannelNumberModuloFourSelectsTheQuarter) {
  struct row {
    int mux, x, y;
  };
  for (const row& r : {row{0, 0, 0}, row{1, 960, 0}, row{2, 0, 540}, row{3, 960, 540}, row{5, 960, 0},
                       row{6, 0, 540}, row{15, 960, 540}}) {
    SCOPED_TRACE(r.mux);
    const pip_quarter_t q = pip_mux_quarter(r.mux, 1920, 1080);
    EXPECT_EQ(q.x, r.x);
    EXPECT_EQ(q.y, r.y);
    EXPECT_EQ(q.w, 960);
    EXPECT_EQ(q.h, 540);
  }
}

TEST_F(PipMux, RefusesSizesWithoutWholeQuartersAndAMissingInput) {
  struct row {
    int w, h;
    bool input;
  };
  for (const row& r : {row{0, 1080, true}, row{1920, 0, true}, row{1922, 1080, true}, row{1920, 1081, true},
                       row{-1920, 1080, true}, row{1920, 1080, false}}) {
    SCOPED_TRACE(testing::Message() << r.w << "x" << r.h << " input " << r.input);
    pip_mux_open_t op{r.input ? in_ : nullptr, 0, r.w, r.h, 0, 30};
    pip_mux_t* p = pip_mux_open(&op);
    EXPECT_EQ(p, nullptr);
    if (p) p->close(p);
  }
}

TEST_F(PipMux, ScalesEachFrameIntoItsQuarterAndHandsTheBufferOn) {
  ASSERT_NE(open(1920, 1080), nullptr);
  EXPECT_EQ(pip_->get_mux_mask(pip_), 0x6);
  pip_->connect(pip_, out_);
  ASSERT_EQ(pip_->start(pip_), 0);
  Frame a(1280, 720, 200), b(640, 480, 60), c(720, 576, 90);
  // After each output tick a frame of channel 1 (it goes out with what was
  // drawn since the last output), then one of channel 2 (drawn into the next
  // buffer): from the second round on a composition holds both.
  block_t* o = nullptr;
  feed(a.block(1));  // starts the output clock
  for (int i = 0; i < 20 && !o; ++i) {
    feed_after_tick(a.block(1));
    feed(b.block(2));
    ASSERT_TRUE(unit_test::wait_until([&] { return block_FifoCount(out_) >= 1; }));
    block_t* x = block_FifoGet(out_);
    if (luma_at(x, 1440, 270) == 200 && luma_at(x, 480, 810) == 60) {
      o = x;
    } else {
      block_Release(x);
    }
  }
  ASSERT_NE(o, nullptr) << "no composition with both channels";
  EXPECT_EQ(o->width, 1920);
  EXPECT_EQ(o->height, 1080);
  EXPECT_EQ(o->i_buffer, 4147200);
  EXPECT_EQ(o->mux_id, 3);
  EXPECT_EQ(o->stream_id, 0);
  EXPECT_EQ(o->fourcc, kYUYV);
  EXPECT_EQ(o->pts, 1234);
  EXPECT_NE(o->phys_addr, 0u);
  struct spot {
    int x, y, luma;
  };
  // Quarters: top right channel 1, bottom left channel 2, the others as filled.
  for (const spot& sp : {spot{1440, 270, 200}, spot{961, 1, 200}, spot{1918, 538, 200}, spot{480, 810, 60},
                         spot{1, 541, 60}, spot{480, 270, 128}, spot{1440, 810, 128}}) {
    SCOPED_TRACE(testing::Message() << sp.x << "," << sp.y);
    EXPECT_NEAR(luma_at(o, sp.x, sp.y), sp.luma, 2);
  }
  block_Release(o);
  // Channel 5 lands where channel 1 does (an output of the frame before
  // may still be on its way: the first composition holding channel 5 counts).
  bool five = false;
  for (int i = 0; i < 5 && !five; ++i) {
    feed_after_tick(c.block(5));
    ASSERT_TRUE(unit_test::wait_until([&] { return block_FifoCount(out_) >= 1; }));
    while (block_t* x = block_FifoGetTimeout(out_, 0)) {
      if (luma_at(x, 1440, 270) == 90) {
        five = true;
        EXPECT_NEAR(luma_at(x, 480, 270), 128, 2) << "nothing was drawn into the top-left quarter";
      }
      block_Release(x);
    }
  }
  EXPECT_TRUE(five) << "no composition with channel 5 in the top-right quarter";
  pip_mux_counters_t k{};
  EXPECT_TRUE(unit_test::wait_until([&] {
    pip_->get_counters(pip_, &k);
    return k.drawn == fed_;
  }));
  EXPECT_EQ(k.in_frames, fed_);
  EXPECT_EQ(k.dropped, 0u);
  EXPECT_GE(k.outputs, 2u);
}

TEST_F(PipMux, AnOutputHoldingTwoBlocksIsSkippedAndNoInputMeansNoOutput) {
  ASSERT_NE(open(640, 480), nullptr);
  block_fifo_t* slow = block_FifoNew();
  pip_->connect(pip_, out_);
  pip_->connect(pip_, slow);
  ASSERT_EQ(pip_->start(pip_), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(block_FifoCount(out_), 0) << "no frame, no composition";
  Frame f(320, 240, 100);
  feed(f.block(0));
  int taken = 0;
  for (int i = 0; i < 4; ++i) {
    feed_after_tick(f.block(0));
    ASSERT_TRUE(unit_test::wait_until([&] { return block_FifoCount(out_) >= 1; }));
    block_Release(block_FifoGet(out_));
    ++taken;
  }
  EXPECT_EQ(taken, 4);
  EXPECT_EQ(block_FifoCount(slow), PIP_MUX_MAX_QUEUED);
  // Disconnected, the slow FIFO gets nothing more even when drained.
  pip_->disconnect(pip_, slow);
  block_FifoEmpty(slow);
  feed_after_tick(f.block(0));
  ASSERT_TRUE(unit_test::wait_until([&] { return block_FifoCount(out_) >= 1; }));
  EXPECT_EQ(block_FifoCount(slow), 0);
  pip_->close(pip_);
  block_FifoRelease(slow);
}

TEST_F(PipMux, RepeatedStartStopCyclesLeaveNoThreadOrBuffer) {
  const int threads = live_thread_count();
  Frame f(320, 240, 100);
  const uint32_t buffers = framemem_buffers();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_NE(open(1280, 720), nullptr);
    pip_->connect(pip_, out_);
    ASSERT_EQ(pip_->start(pip_), 0);
    feed(f.block(round));
    feed_after_tick(f.block(round));
    // An output, and both frames taken: when the first frame's draw outlasts
    // the output clock (a loaded machine), that frame makes the output on its
    // own, and a second frame still in the input at the stop would go to the
    // next round's element.
    pip_mux_counters_t k{};
    ASSERT_TRUE(unit_test::wait_until([&] {
      pip_->get_counters(pip_, &k);
      return block_FifoCount(out_) >= 1 && k.in_frames == fed_;
    })) << "outputs " << block_FifoCount(out_) << ", frames taken " << k.in_frames << " of " << fed_;
    EXPECT_EQ(framemem_buffers(), buffers + PIP_MUX_BUFFERS);
    pip_->stop(pip_);
    ASSERT_EQ(pip_->start(pip_), 0) << "a stopped element starts again";
    pip_->close(pip_);
    EXPECT_EQ(pip_, nullptr);
    block_FifoEmpty(out_);
    EXPECT_EQ(live_thread_count(), threads);
    EXPECT_EQ(framemem_buffers(), buffers);
  }
}

TEST_F(PipMux, AStoppedElementClosesAfterItsInputIsGone) {
  ASSERT_NE(open(640, 480), nullptr);
  ASSERT_EQ(pip_->start(pip_), 0);
  pip_->stop(pip_);
  block_FifoRelease(in_);
  in_ = nullptr;
  pip_->close(pip_);  // stops again: must not wake the released FIFO
  EXPECT_EQ(pip_, nullptr);
}

}  // namespace
