// Panorama merge: the layout geometry as a table, and the merge thread on
// synthetic "YUYV" frames in frame memory.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/interprocess/ipc/message_queue.hpp>

#include "block.h"
#include "fqueue/fqueue.h"
#include "framemem.h"
#include "ipu.h"
#include "panorama/panorama.h"
#include "unit_test_support.h"
#include "unit_wait.h"

namespace {

constexpr uint32_t kYUYV = 0x56595559u;

// The kernel lists one directory per thread here. Names starting with a dot are the "." and ".."
// entries and are not counted; if the directory cannot be opened the result is 0.
int thread_count() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// Taken before and after a merge to show that its buffers were given back.
uint32_t framemem_buffers() {
  framemem_info_t i{};
  framemem_info(&i);
  return i.buffers;
}

// The left camera sits at the canvas origin, (x1, y1) places the middle one and (x2, y2) the right
// one. One margin serves both directions. The coordinates are cut to 16 bits.
panorama_params_t layout(int x1, int y1, int x2, int y2, int margin, int cw = 1920, int ch = 576) {
  panorama_params_t p{};
  p.bg_width = cw;
  p.bg_hight = ch;
  p.sub_roi_x = margin;
  p.sub_roi_y = margin;
  p.x1 = static_cast<int16_t>(x1);
  p.y1 = static_cast<int16_t>(y1);
  p.x2 = static_cast<int16_t>(x2);
  p.y2 = static_cast<int16_t>(y2);
  p.muxes[0] = 0;
  p.muxes[1] = 1;
  p.muxes[2] = 2;
  return p;
}

// One row of the geometry table. With band_ok false, src and dst_x are left empty and not looked
// at.
struct geometry_case {
  const char* name;
  panorama_params_t p;
  bool band_ok;
  panorama::Rect band;
  // Per camera (left, middle, right): source crop x, y, w, h and destination x.
  int src[3][4];
  int dst_x[3];
};

// The band holds the rows that all three cameras cover. With the middle at y 20 and the right at
// -10, they cover rows 20 to 595 and -10 to 565, so the band starts at 20 and is 566 - 20 = 546
// high; the crops start at 20, 0 and 20 + 10 = 30. A margin of 8 trims each side, 600 - 16 = 584,
// and the destinations close up to 0, 584 and 1168. A right camera at 1100 ends at 1820, which
// narrows the band.
TEST(PanoramaGeometry, BandAndRegionsOfEachLayout) {
  const geometry_case cases[] = {
      {"side by side", layout(600, 0, 1200, 0, 0), true, {0, 0, 1920, 576},
       {{0, 0, 600, 576}, {0, 0, 600, 576}, {0, 0, 720, 576}}, {0, 600, 1200}},
      {"middle lower, right higher", layout(600, 20, 1200, -10, 0), true, {0, 20, 1920, 546},
       {{0, 20, 600, 546}, {0, 0, 600, 546}, {0, 30, 720, 546}}, {0, 600, 1200}},
      {"margins of 8", layout(600, 0, 1200, 0, 8), true, {0, 0, 1920, 576},
       {{8, 8, 584, 560}, {8, 8, 584, 560}, {8, 8, 704, 560}}, {0, 584, 1168}},
      {"right camera past the canvas", layout(500, 0, 1100, 0, 0), true, {0, 0, 1820, 576},
       {{0, 0, 500, 576}, {0, 0, 600, 576}, {0, 0, 720, 576}}, {0, 500, 1100}},
      {"middle camera below the canvas", layout(600, 576, 1200, 0, 0), false, {0, 0, 0, 0}, {}, {}},
      {"no canvas", layout(600, 0, 1200, 0, 0, 0, 576), false, {0, 0, 0, 0}, {}, {}},
  };
  for (const geometry_case& c : cases) {
    SCOPED_TRACE(c.name);
    panorama pano(3, 2);
    pano.setCanvasParams(c.p.bg_width, c.p.bg_hight, 0);
    pano.setNewParams(c.p);
    // Needs the canvas and the layout set above. It returns the band's height, or 0 when the
    // layout leaves no band.
    const int band_h = pano.applyLayout(720, 576, kYUYV);
    panorama::Rect r{};
    EXPECT_EQ(pano.computeOverlapRect(r), c.band_ok);
    if (!c.band_ok) {
      EXPECT_EQ(band_h, 0);
      for (int m = 0; m < 3; ++m) EXPECT_EQ(pano.region(m), nullptr) << "no region from an invalid layout";
      continue;
    }
    EXPECT_EQ(band_h, c.band.height);
    EXPECT_EQ(r.x, c.band.x);
    EXPECT_EQ(r.y, c.band.y);
    EXPECT_EQ(r.width, c.band.width);
    EXPECT_EQ(r.height, c.band.height);
    for (int m = 0; m < 3; ++m) {
      SCOPED_TRACE(m);
      const panorama::muxRegions* g = pano.region(m);
      ASSERT_NE(g, nullptr);
      EXPECT_EQ(static_cast<int>(g->src.crop_x), c.src[m][0]);
      EXPECT_EQ(static_cast<int>(g->src.crop_y), c.src[m][1]);
      EXPECT_EQ(static_cast<int>(g->src.crop_w), c.src[m][2]);
      EXPECT_EQ(static_cast<int>(g->src.crop_h), c.src[m][3]);
      // The full picture width stays beside the narrower crop, as rows in memory are still 720
      // pixels apart.
      EXPECT_EQ(g->src.width, 720u);
      EXPECT_EQ(static_cast<int>(g->dst.crop_x), c.dst_x[m]);
      // The output starts at the band's first row, so a band at y 20 is still written from row 0.
      EXPECT_EQ(g->dst.crop_y, 0u);
      // Source and destination sizes are equal: the merge copies without scaling.
      EXPECT_EQ(g->dst.crop_w, g->src.crop_w);
      EXPECT_EQ(g->dst.crop_h, g->src.crop_h);
      EXPECT_EQ(static_cast<int>(g->dst.width), c.p.bg_width);
    }
  }
}

// Each camera is visible up to where the next begins: 600 - 0, 1300 - 600 = 700, and 1920 - 1300 =
// 620 for the last. A mux outside the layout gives -1.
TEST(PanoramaGeometry, VisibleWidthOfEachCameraAndOfAnUnknownMux) {
  panorama pano(3, 2);
  pano.setCanvasParams(1920, 576, 0);
  pano.setNewParams(layout(600, 0, 1300, 0, 0));
  // Makes the pending layout the current one. comparePoints() is true while the two agree, and
  // false again once setNewParams() brings another x1.
  pano.updateParams();
  EXPECT_EQ(pano.getWidth(1920, 0), 600);
  EXPECT_EQ(pano.getWidth(1920, 1), 700);
  EXPECT_EQ(pano.getWidth(1920, 2), 620);
  EXPECT_EQ(pano.getWidth(1920, 9), -1);
  EXPECT_TRUE(pano.comparePoints());
  pano.setNewParams(layout(500, 0, 1300, 0, 0));
  EXPECT_FALSE(pano.comparePoints());
}

// Camera pictures of 720x576 whose luma tells the camera and its half:
// base + 20 on the right half.
struct Cam {
  // Owned by this object. The blocks made from it only point into it, so the tests declare their
  // cameras before the merge and destroy them after it.
  ipu_buff_t* buf;
  explicit Cam(uint8_t base) {
    buf = ipu_alloc(720 * 576 * 2, 1);
    auto* p = static_cast<uint8_t*>(buf->buf_vaddr);
    for (int y = 0; y < 576; ++y)
      for (int x = 0; x < 720; ++x) {
        // base + 20 has to fit in a byte; the brightest camera used here reaches 180.
        p[(y * 720 + x) * 2] = static_cast<uint8_t>(x < 360 ? base : base + 20);
        p[(y * 720 + x) * 2 + 1] = 128;
      }
  }
  ~Cam() { ipu_free(buf); }
  // Allocates a block without payload and points it at the camera's picture, so one picture can be
  // queued many times without copying.
  block_t* block(int mux) const {
    block_t* b = block_Alloc(0);
    b->fourcc = kYUYV;
    b->width = 720;
    b->height = 576;
    b->mux_id = mux;
    b->phys_addr = buf->buf_paddr;
    b->p_buffer = static_cast<uint8_t*>(buf->buf_vaddr);
    b->i_buffer = 720 * 576 * 2;
    // This value and the pts below are marks that the merged canvas is expected to carry on.
    b->user_e = 7;
    b->pts = 99;
    return b;
  }
};

// Frame memory is removed in TearDown, which runs after the test body's cameras and merge have
// been destroyed and have given their buffers back.
class PanoramaMerge : public ::testing::Test {
 protected:
  void SetUp() override {
    in_ = block_FifoNew();
    out_ = block_FifoNew();
  }
  void TearDown() override {
    block_FifoRelease(in_);
    block_FifoRelease(out_);
    framemem_remove();
  }
  unit_test::TempRoot root_;
  block_fifo_t* in_ = nullptr;
  block_fifo_t* out_ = nullptr;
};

// Uses the block's own width as the row length, two bytes per pixel with luma first.
uint8_t luma_at(const block_t* b, int x, int y) { return b->p_buffer[(static_cast<size_t>(y) * b->width + x) * 2]; }

struct column {
  int x;
  int luma;
};

// Checks a row near the top and the very last one, so a band that is not filled to its bottom is
// noticed.
void expect_columns(const block_t* o, std::initializer_list<column> cols) {
  for (const column& c : cols) {
    SCOPED_TRACE(c.x);
    EXPECT_NEAR(luma_at(o, c.x, 10), c.luma, 2);
    EXPECT_NEAR(luma_at(o, c.x, o->height - 1), c.luma, 2);
  }
}

TEST_F(PanoramaMerge, JoinsThreeCamerasOnlyOnceAllContributedAndFollowsALayoutChange) {
  // The record partition's mount point exists on the unit.
  ASSERT_EQ(mkdir(root_.at("/record").c_str(), 0755), 0);
  const int threads = thread_count();
  Cam left(40), middle(100), right(160);
  // Counted after the cameras have allocated theirs, so later differences belong to the merge
  // alone.
  const uint32_t buffers = framemem_buffers();
  {
    panorama pano(3, 2);
    pano.setInputFifo(in_);
    pano.setOutputFifo(out_);
    const panorama_params_t p = layout(600, 0, 1200, 0, 0);
    pano.setNewParams(p);
    pano.setCanvasParams(p.bg_width, p.bg_hight, 0);
    // FIFOs, layout and canvas are all in place and the layout is made current before the thread
    // starts.
    pano.updateParams();
    ASSERT_EQ(pano.start(), 0);
    // Two of three cameras, and a camera outside the layout: nothing out.
    for (int i = 0; i < 3; ++i) {
      block_FifoPut(in_, left.block(0));
      block_FifoPut(in_, middle.block(1));
      block_FifoPut(in_, middle.block(7));
    }
    // Nine frames taken in proves that the thread has been at work; without this wait the empty
    // output below would prove nothing.
    ASSERT_TRUE(unit_test::wait_until([&] {
      panorama::counters_t k{};
      pano.get_counters(&k);
      return k.in_frames == 9;
    }));
    EXPECT_EQ(block_FifoCount(out_), 0);
    // Only the right camera was missing. The earlier left and middle pictures still count, so this
    // single frame completes the first canvas.
    block_FifoPut(in_, right.block(2));
    ASSERT_TRUE(unit_test::wait_until([&] { return block_FifoCount(out_) == 1; }));
    block_t* o = block_FifoGet(out_);
    EXPECT_EQ(o->width, 1920);
    EXPECT_EQ(o->height, 576);
    EXPECT_EQ(o->i_buffer, 1920 * 576 * 2);
    EXPECT_EQ(o->mux_id, 0);
    EXPECT_EQ(o->fourcc, kYUYV);
    EXPECT_EQ(o->user_e, 7);
    EXPECT_EQ(o->pts, 99);
    // Left shows its columns 0..599, middle 0..599 from x 600, right 0..719 from x 1200.
    expect_columns(o, {{10, 40}, {359, 40}, {360, 60}, {599, 60}, {600, 100}, {959, 100}, {960, 120},
                       {1199, 120}, {1200, 160}, {1559, 160}, {1560, 180}, {1919, 180}});
    block_Release(o);
    panorama::counters_t k{};
    pano.get_counters(&k);
    EXPECT_EQ(k.dropped, 3u) << "the frames of mux 7";

    // The control path's layout change takes effect at the next frame; the
    // canvas is cleared to black, so columns past the right camera are black.
    pano.setNewParams(layout(500, 0, 1100, 0, 0));
    for (int m = 0; m < 3; ++m) block_FifoPut(in_, (m == 0 ? left : m == 1 ? middle : right).block(m));
    ASSERT_TRUE(unit_test::wait_until([&] { return block_FifoCount(out_) == 1; }));
    o = block_FifoGet(out_);
    EXPECT_EQ(o->width, 1920);
    // The left camera now ends at 499, within its lighter half. The middle one fills 600 columns
    // from 500, and the right one ends at 1100 + 720 = 1820, from where the luma is 16.
    expect_columns(o, {{499, 60}, {500, 100}, {1099, 120}, {1100, 160}, {1819, 180}, {1820, 16}, {1919, 16}});
    block_Release(o);
    // The merge holds a fixed number of buffers: two canvases and a change of layout have not
    // added any.
    EXPECT_EQ(framemem_buffers(), buffers + PANORAMA_BUFFERS);
    pano.stop();
  }
  // A joined thread can still be listed for a moment while the kernel
  // finishes its exit; a thread left running stays listed.
  EXPECT_TRUE(unit_test::wait_until([&] { return thread_count() == threads; }, 2000)) << thread_count();
  EXPECT_EQ(framemem_buffers(), buffers);
  struct stat sb {};
  ASSERT_EQ(stat(root_.at("/record/panorama").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0755u);
}

TEST_F(PanoramaMerge, AnInvalidLayoutKeepsTheOldOneAndAFullOutputFifoGetsNoMore) {
  Cam left(40), middle(100), right(160);
  panorama pano(3, 2);
  pano.setInputFifo(in_);
  pano.setOutputFifo(out_);
  const panorama_params_t p = layout(600, 0, 1200, 0, 0);
  pano.setNewParams(p);
  pano.setCanvasParams(p.bg_width, p.bg_hight, 0);
  pano.updateParams();
  ASSERT_EQ(pano.start(), 0);
  // One frame from each camera, enough for one new canvas if the output has room.
  auto round = [&] {
    block_FifoPut(in_, left.block(0));
    block_FifoPut(in_, middle.block(1));
    block_FifoPut(in_, right.block(2));
  };
  round();
  ASSERT_TRUE(unit_test::wait_until([&] { return block_FifoCount(out_) == 1; }));
  block_Release(block_FifoGet(out_));
  // The middle camera below the canvas: no band; the old regions stay.
  pano.setNewParams(layout(600, 600, 1200, 0, 0));
  round();
  ASSERT_TRUE(unit_test::wait_until([&] { return block_FifoCount(out_) == 1; }));
  block_t* o = block_FifoGet(out_);
  EXPECT_EQ(o->height, 576);
  expect_columns(o, {{10, 40}, {600, 100}, {1200, 160}});
  block_Release(o);
  // Four more rounds: two outputs, then the canvas is only updated.
  for (int i = 0; i < 4; ++i) round();
  ASSERT_TRUE(unit_test::wait_until([&] {
    panorama::counters_t k{};
    pano.get_counters(&k);
    return k.in_frames == 18 && block_FifoCount(out_) == PANORAMA_MAX_QUEUED;
  }));
  // The frame counter can reach its value before the last frame is fully handled; the pause gives
  // a surplus canvas time to appear.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(block_FifoCount(out_), PANORAMA_MAX_QUEUED);
  pano.stop();
}

}  // namespace

namespace {

// The stage stops the merge, releases its FIFO, then deletes the merge.
// With record 40 asking for a plain copy, every merged canvas also reaches the
// outside process: its message names the canvas's size and format, and the
// frame area holds the canvas's bytes.
TEST_F(PanoramaMerge, MergedCanvasAlsoGoesToTheOutsideProcess) {
  namespace bip = boost::interprocess;
  namespace bpt = boost::posix_time;
  ASSERT_EQ(mkdir(root_.at("/record").c_str(), 0755), 0);
  const std::string name = fq_queue_name(3, 0);
  // Message queues outlive the process that made them. One left by a run that ended early would
  // make create_only throw.
  bip::message_queue::remove(name.c_str());
  // The queue exists before the merge starts, and the test takes the part of the outside process
  // as its reader.
  bip::message_queue peer(bip::create_only, name.c_str(), 10, sizeof(fq_msg_t));
  Cam left(40), middle(100), right(160);
  {
    panorama pano(3, 2);
    pano.setInputFifo(in_);
    pano.setOutputFifo(out_);
    const panorama_params_t p = layout(600, 0, 1200, 0, 0);
    pano.setNewParams(p);
    pano.setCanvasParams(p.bg_width, p.bg_hight, 0);
    pano.updateParams();
    // Asks for the canvas's own size and format, so the copy can be compared byte for byte.
    pano.setCaptureExt(capture_ext_params_t{1, 1920, 576, FQ_FMT_YUYV, 0, 0});
    ASSERT_EQ(pano.start(), 0);
    for (int m = 0; m < 3; ++m) block_FifoPut(in_, (m == 0 ? left : m == 1 ? middle : right).block(m));
    fq_msg_t msg{};
    bip::message_queue::size_type got = 0;
    unsigned prio = 0;
    // The deadline is an absolute UTC time ten seconds ahead; on expiry the call returns false.
    // The buffer must hold the queue's largest message, which is one fq_msg_t.
    ASSERT_TRUE(peer.timed_receive(&msg, sizeof msg, got, prio,
                                   bpt::microsec_clock::universal_time() + bpt::milliseconds(10000)));
    ASSERT_TRUE(unit_test::wait_until([&] { return block_FifoCount(out_) == 1; }));
    block_t* o = block_FifoGet(out_);
    EXPECT_EQ(msg.width, 1920);
    EXPECT_EQ(msg.height, 576);
    // Asserted rather than expected, because the size also bounds the mapping and the comparison
    // below.
    ASSERT_EQ(msg.size, 1920u * 576u * 2u);
    // The message carries an offset within the frame area, not an address, so the area's base is
    // added before translating it.
    const auto* copy = static_cast<const uint8_t*>(framemem_phys_to_virt(FQ_AREA_BASE + msg.offset, msg.size));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(std::memcmp(copy, o->p_buffer, msg.size), 0);
    block_Release(o);
    pano.stop();
  }
  bip::message_queue::remove(name.c_str());
}

TEST(PanoramaLifetime, AStoppedMergeOutlivesItsFifos) {
  unit_test::TempRoot root;
  block_fifo_t* in = block_FifoNew();
  // On the heap, so that its destruction can be placed after the release of the FIFO it still
  // points to.
  auto* pano = new panorama(3, 2);
  pano->setInputFifo(in);
  pano->setCanvasParams(1920, 576, 0);
  ASSERT_EQ(pano->start(), 0);
  pano->stop();
  block_FifoRelease(in);
  delete pano;  // stops again: must not wake the released FIFO
  framemem_remove();
}

}  // namespace
