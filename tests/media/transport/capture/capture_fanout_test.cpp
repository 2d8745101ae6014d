// Fan-out to the views (queue limits, pacing, conversion, motion tap), the
// multi-channel line demultiplexer, the colour fill, and the device watch.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "capture_support.h"

using namespace capture_test;

namespace {

// A device handle with views but no device: frames are fed by hand.
struct FakeDevice {
  // The handle is value-initialised, so a test sets just the fields its case needs. FakeDevice
  // owns it and deletes it last, after everything that refers to it.
  capture_handle_t* p = new capture_handle_t();
  std::vector<video_capture_t*> views;
  std::vector<block_fifo_t*> fifos;

  // Each view gets a FIFO of its own and is entered both in the handle's list and in the fixture's
  // lists. The indices run together: d.fifos[i] belongs to the i-th view added.
  video_capture_t* add_view(int mch = 0, int mux = 0) {
    auto* v = new video_capture_t();
    v->p_sys = p;
    v->mch_id = mch;
    v->mux_id = mux;
    block_fifo_t* f = block_FifoNew();
    v->out_fifos.push_back(f);
    p->views.push_back(v);
    views.push_back(v);
    fifos.push_back(f);
    return v;
  }
  // A view that fits every frame into a canvas of w x h, on a device of two
  // driver buffers.
  video_capture_t* add_fit_view(int w, int h) {
    // Two buffers are enough to show the pool turning over: the third conversion would reuse the
    // first one's memory.
    p->buf_count = 2;
    video_capture_t* v = add_view();
    v->fit = 1;
    v->out_width = w;
    v->out_height = h;
    return v;
  }
  // The conversion pool hangs off the handle, so it is freed while p is still alive. Frames a test
  // has taken from a FIFO must be released before this runs.
  ~FakeDevice() {
    free_buff_pool(p);
    for (auto* v : views) delete v;
    for (auto* f : fifos) block_FifoRelease(f);
    delete p;
  }
};

// A header-only frame over a 2D buffer.
block_t* frame_over(ipu_buff_t* buf, uint32_t fourcc, int w, int h) {
  // The block starts without a payload and is then pointed at buf's memory. Releasing the block
  // does not replace ipu_free: each test frees buf itself, and can wrap the same buffer in many
  // frames.
  block_t* b = block_Alloc(0);
  b->fourcc = fourcc;
  b->width = w;
  b->height = h;
  b->phys_addr = buf->buf_paddr;
  b->p_buffer = static_cast<uint8_t*>(buf->buf_vaddr);
  b->i_buffer = static_cast<int>(ipu_frame_bytes(fourcc, w, h));
  // Arbitrary marks that tests look for in the delivered frame: pts comes back as capture_time,
  // user_e unchanged.
  b->pts = 1234;
  b->user_e = 7;
  return b;
}

// Packed YUYV takes two bytes per pixel, luma first. Chroma fixed at 128 makes the picture grey,
// so a check needs to look at luma only.
void fill_yuyv(uint8_t* p, int w, int h, uint8_t y) {
  for (int i = 0; i < w * h; ++i) {
    p[i * 2] = y;
    p[i * 2 + 1] = 128;
  }
}

class Fanout : public CaptureFixture {};

// A positive depth wins over the view count, as in {4, 1} giving 4; zero or a negative depth falls
// back to it. Up to three views the limit equals the count, four give 5, and five or eight give
// two more than the count.
TEST(FanoutLimit, QueueLimitFollowsDepthOrViewCount) {
  struct limit_case {
    int depth, views, want;
  };
  const limit_case cases[] = {{0, 1, 1}, {0, 2, 2}, {0, 3, 3}, {0, 4, 5}, {0, 5, 7}, {0, 8, 10}, {4, 1, 4}, {-1, 2, 2}};
  for (const auto& c : cases) EXPECT_EQ(capture_queue_limit(c.depth, c.views), c.want) << c.depth << "/" << c.views;
}

TEST_F(Fanout, FullFifoGetsNoFurtherFrameAndOnlyMatchingChannelsTakeIt) {
  FakeDevice d;
  d.add_view(0, 3);
  d.add_view(1, 4);  // another channel of a multi-channel input
  ipu_buff_t* buf = ipu_alloc(64 * 64 * 2, 0);
  ASSERT_NE(buf, nullptr);
  // Two views: limit 2. The third frame is not given to the full FIFO.
  for (int i = 0; i < 3; ++i) {
    block_t* b = frame_over(buf, YUYV, 64, 64);
    transmit_copy(d.p, 0, b);
    // transmit_copy takes over the caller's block and clears the pointer, also for the third
    // frame, which no FIFO accepts. The caller must not release it again.
    EXPECT_EQ(b, nullptr);
  }
  EXPECT_EQ(block_FifoCount(d.fifos[0]), 2);
  EXPECT_EQ(block_FifoCount(d.fifos[1]), 0);
  block_t* got = block_FifoGet(d.fifos[0]);
  EXPECT_EQ(got->mux_id, 3);
  // The same physical address shows that the pixels were not copied: an unconverted frame travels
  // as a new header over the driver's buffer.
  EXPECT_EQ(got->phys_addr, buf->buf_paddr);
  EXPECT_EQ(got->capture_time, 1234);
  EXPECT_EQ(got->user_e, 7);
  block_Release(got);
  // A deeper queue when the open asked for one.
  d.p->fifo_depth = 4;
  // One frame is still queued from the first round, so three of these five fit before the FIFO
  // reaches 4.
  for (int i = 0; i < 5; ++i) {
    block_t* b = frame_over(buf, YUYV, 64, 64);
    transmit_copy(d.p, 0, b);
  }
  EXPECT_EQ(block_FifoCount(d.fifos[0]), 4);
  ipu_free(buf);
}

TEST_F(Fanout, PacingTakesFramesByInterval) {
  ipu_buff_t* buf = ipu_alloc(64 * 64 * 2, 0);
  ASSERT_NE(buf, nullptr);
  struct pace_case {
    int interval;
    int lo, hi;  // delivered of 10 frames at 40 ms spacing (exact: 5 and 9)
  };
  for (const pace_case& c : {pace_case{80, 4, 6}, pace_case{40, 8, 9}}) {
    // A fresh device per case, so no pacing state or queued frame carries over from the previous
    // interval.
    FakeDevice d;
    video_capture_t* v = d.add_view();
    // Deep enough that the queue limit, which would be 1 for a single view, drops nothing; the
    // interval alone decides what is delivered.
    d.p->fifo_depth = 100;
    v->interval_ms = c.interval;
    auto t = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) {
      // Sleeping until absolute times keeps the spacing at 40 ms on average; relative sleeps would
      // add up their delays and let more frames through.
      std::this_thread::sleep_until(t + std::chrono::milliseconds(40 * i));
      block_t* b = frame_over(buf, YUYV, 64, 64);
      transmit_copy(d.p, 0, b);
    }
    const int n = block_FifoCount(d.fifos[0]);
    EXPECT_GE(n, c.lo) << "interval " << c.interval;
    EXPECT_LE(n, c.hi) << "interval " << c.interval;
  }
  ipu_free(buf);
}

// Works on packed YUYV only, with rows of exactly width * 2 bytes. Pixel (4, 4) of a 1280 wide
// picture is byte (4 * 1280 + 4) * 2 = 10248.
uint8_t luma_at(const block_t* b, int x, int y) { return b->p_buffer[(y * b->width + x) * 2]; }

TEST_F(Fanout, ConvertsNv12AndFitsIntoTheCanvas) {
  // Sized for the largest case and reused by all; the NV12 case fills just the first 640 * 480 * 3
  // / 2 bytes.
  ipu_buff_t* src = ipu_alloc(1920 * 1080 * 2, 0);
  ASSERT_NE(src, nullptr);
  struct conv_case {
    const char* what;
    uint32_t fourcc;
    int w, h;
    int fit, out_w, out_h;
    int want_w, want_h;
    bool inside_at_corner;  // picture content at (4,4) of the result
  };
  const conv_case cases[] = {
      {"nv12 same size", NV12, 640, 480, 0, 0, 0, 640, 480, true},
      {"small input centred", YUYV, 640, 480, 1, 1280, 720, 1280, 720, false},
      {"large input scaled to canvas", YUYV, 1920, 1080, 1, 1280, 720, 1280, 720, true},
  };
  for (const auto& c : cases) {
    FakeDevice d;
    d.p->buf_count = 2;
    video_capture_t* v = d.add_view();
    v->fit = c.fit;
    v->out_width = c.out_w;
    v->out_height = c.out_h;
    // A bright picture (luma 200).
    if (c.fourcc == NV12) {
      std::memset(src->buf_vaddr, 200, static_cast<size_t>(c.w * c.h));
      // The interleaved chroma plane follows the luma plane and is half its size; 128 is neutral,
      // as in the YUYV cases.
      std::memset(static_cast<uint8_t*>(src->buf_vaddr) + c.w * c.h, 128, static_cast<size_t>(c.w * c.h / 2));
    } else {
      fill_yuyv(static_cast<uint8_t*>(src->buf_vaddr), c.w, c.h, 200);
    }
    block_t* b = frame_over(src, c.fourcc, c.w, c.h);
    transmit_copy(d.p, 0, b);
    block_t* out = block_FifoGetTimeout(d.fifos[0], 0);
    ASSERT_NE(out, nullptr) << c.what;
    EXPECT_EQ(out->fourcc, YUYV) << c.what;
    EXPECT_EQ(out->width, c.want_w) << c.what;
    EXPECT_EQ(out->height, c.want_h) << c.what;
    EXPECT_EQ(out->i_buffer, c.want_w * c.want_h * 2) << c.what;
    // A different address proves the result lies in a pool buffer and not in the source.
    EXPECT_NE(out->phys_addr, src->buf_paddr) << c.what;
    EXPECT_NEAR(luma_at(out, c.want_w / 2, c.want_h / 2), 200, 4) << c.what;
    if (c.inside_at_corner) {
      EXPECT_NEAR(luma_at(out, 4, 4), 200, 4) << c.what;
    } else {
      // Centred at (320, 120): black border, picture from there on.
      EXPECT_EQ(luma_at(out, 4, 4), 0) << c.what;
      EXPECT_EQ(luma_at(out, 319, 119), 0) << c.what;
      EXPECT_NEAR(luma_at(out, 322, 122), 200, 4) << c.what;
      // The offsets are (1280 - 640) / 2 = 320 and (720 - 480) / 2 = 120, so the picture ends at
      // (959, 599). This looks at (957, 597), just inside, and the next check at (962, 602), just
      // outside. Staying a few pixels off the edge leaves room for blending there.
      EXPECT_NEAR(luma_at(out, 320 + 637, 120 + 477), 200, 4) << c.what;
      EXPECT_EQ(luma_at(out, 320 + 642, 120 + 482), 0) << c.what;
    }
    block_Release(out);
    // One conversion on a new device moves the pool on by exactly one buffer.
    EXPECT_EQ(d.p->pool_index, 1) << c.what;
  }
  // fit on a frame that already has the canvas size passes the frame itself.
  FakeDevice d;
  d.add_fit_view(640, 480);
  block_t* b = frame_over(src, YUYV, 640, 480);
  transmit_copy(d.p, 0, b);
  block_t* out = block_FifoGetTimeout(d.fifos[0], 0);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->phys_addr, src->buf_paddr);
  block_Release(out);
  ipu_free(src);
}

// --- mem ---
TEST_F(Fanout, ConversionPoolIsSizedByThePicturesAndGrowsWithoutFreeingDeliveredOnes) {
  ipu_buff_t* src = ipu_alloc(1280 * 720 * 2, 0);
  ASSERT_NE(src, nullptr);
  fill_yuyv(static_cast<uint8_t*>(src->buf_vaddr), 1280, 720, 200);
  FakeDevice d;
  video_capture_t* v = d.add_fit_view(640, 360);
  // Taken before the first frame because the pool is not allocated until a conversion needs it.
  framemem_info_t before{};
  ASSERT_EQ(framemem_info(&before), 0);
  block_t* b = frame_over(src, YUYV, 1280, 720);
  transmit_copy(d.p, 0, b);
  block_t* small = block_FifoGetTimeout(d.fifos[0], 0);
  ASSERT_NE(small, nullptr);
  framemem_info_t after{};
  ASSERT_EQ(framemem_info(&after), 0);
  // Two buffers of the 640x360 picture, not of the largest picture.
  EXPECT_EQ(d.p->pool_buf_size, 640 * 360 * 2);
  // Allows 4096 bytes of overhead per buffer: 2 * (460800 + 4096) = 929792. A single 1280x720
  // buffer takes 1843200 bytes and would already break the bound.
  EXPECT_LE(after.pool_used - before.pool_used, 2u * (640 * 360 * 2 + 4096));
  // A larger canvas makes a larger pool; the frame delivered from the smaller
  // one stays readable until the device closes.
  v->out_width = 1280;
  v->out_height = 720;
  // The incoming frame already has the new canvas size, which with fit alone would be passed
  // through, as the previous test shows. With resize set it still goes through the pool, which the
  // address check below relies on.
  v->resize = 1;
  b = frame_over(src, YUYV, 1280, 720);
  transmit_copy(d.p, 0, b);
  EXPECT_EQ(d.p->pool_buf_size, 1280 * 720 * 2);
  block_t* big = block_FifoGetTimeout(d.fifos[0], 0);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->width, 1280);
  EXPECT_NE(big->phys_addr, src->buf_paddr);
  EXPECT_NEAR(luma_at(big, 640, 360), 200, 4);
  // The lookup gives an address only for live frame memory, so this checks that the smaller buffer
  // was not freed when the pool grew. The luma check after it shows that it was not written over
  // either.
  EXPECT_NE(framemem_phys_to_virt(static_cast<uint32_t>(small->phys_addr), 640 * 360 * 2), nullptr);
  EXPECT_NEAR(luma_at(small, 320, 180), 200, 4);
  block_Release(small);
  block_Release(big);
  ipu_free(src);
}
// --- end mem ---

// A converted frame that its consumer holds stays put while later frames find
// the view's FIFO full: those are dropped before they are converted, so the
// pool does not turn over the held one.
TEST_F(Fanout, FramesDroppedAtAFullFifoDoNotTurnTheConversionPool) {
  ipu_buff_t* src = ipu_alloc(1280 * 720 * 2, 0);
  ASSERT_NE(src, nullptr);
  FakeDevice d;
  d.add_fit_view(640, 360);
  // Every call repaints the one source buffer, so a frame keeps its own luma only if it was
  // converted into a separate buffer.
  auto send = [&](int luma) {
    fill_yuyv(static_cast<uint8_t*>(src->buf_vaddr), 1280, 720, luma);
    block_t* b = frame_over(src, YUYV, 1280, 720);
    transmit_copy(d.p, 0, b);
  };
  send(200);
  block_t* held = block_FifoGetTimeout(d.fifos[0], 0);
  ASSERT_NE(held, nullptr);
  send(100);  // queued: the FIFO is full now
  // The held and the queued frame occupy both pool buffers. Had even two of these frames been
  // converted, luma 50 would show up in both checks below.
  for (int i = 0; i < 5; ++i) send(50);
  EXPECT_NEAR(luma_at(held, 320, 180), 200, 4) << "the held frame was written over";
  block_t* queued = block_FifoGetTimeout(d.fifos[0], 0);
  ASSERT_NE(queued, nullptr);
  EXPECT_NEAR(luma_at(queued, 320, 180), 100, 4);
  // One view without a set depth has a limit of 1, so nothing may follow the queued frame.
  EXPECT_EQ(block_FifoGetTimeout(d.fifos[0], 0), nullptr);
  block_Release(queued);
  block_Release(held);
  ipu_free(src);
}

// Counts the callbacks. It is reached through the ctx pointer, since lambdas used as plain
// function pointers cannot capture it.
struct vmd_probe {
  int resized = 0;
  int drawn = 0;
};

TEST_F(Fanout, MotionTapGetsAReducedCopyAndDrawsIntoTheDeliveredFrame) {
  FakeDevice d;
  video_capture_t* v = d.add_view();
  // The motion tap has its own FIFO beside the view's. FakeDevice does not know of it, so the test
  // releases it.
  block_fifo_t* vmd_fifo = block_FifoNew();
  vmd_probe probe;
  capture_vmd_ops_t ops{&probe,
                        [](void* ctx, block_t*) -> block_t* {
                          static_cast<vmd_probe*>(ctx)->resized++;
                          // The content does not matter here; the tap only needs a block to queue,
                          // which the count of 1 below accounts for.
                          return block_Alloc(16);
                        },
                        [](void* ctx, block_t*) { static_cast<vmd_probe*>(ctx)->drawn++; }};
  v->vmd_on = 1;
  v->vmd_draw = 1;
  v->vmd_fifo = vmd_fifo;
  v->vmd = &ops;
  ipu_buff_t* buf = ipu_alloc(64 * 64 * 2, 0);
  block_t* b = frame_over(buf, YUYV, 64, 64);
  transmit_copy(d.p, 0, b);
  EXPECT_EQ(probe.resized, 1);
  EXPECT_EQ(probe.drawn, 1);
  EXPECT_EQ(block_FifoCount(vmd_fifo), 1);
  block_FifoRelease(vmd_fifo);
  ipu_free(buf);
}

// One 1448-byte row record.
void put_row(std::vector<uint8_t>& in, int channel, int line, int field, uint8_t fill) {
  uint64_t h = static_cast<uint64_t>(field & 1);
  h |= static_cast<uint64_t>((line >> 4) & 0xF) << 16;
  h |= static_cast<uint64_t>((line >> 8) & 0xF) << 24;
  h |= static_cast<uint64_t>(channel & 0xF) << 32;
  h |= static_cast<uint64_t>(line & 0xF) << 40;
  size_t at = in.size();
  // The whole record is filled first and the header then written over its first 8 bytes. The
  // position is kept as an index because resize may move the vector's storage.
  in.resize(at + MCH_ROW_BYTES, fill);
  for (int i = 0; i < 8; ++i) in[at + static_cast<size_t>(i)] = static_cast<uint8_t>(h >> (8 * i));
}

TEST_F(Fanout, DemultiplexerSplitsLinesIntoChannelPictures) {
  FakeDevice d;
  // A row's 1440 data bytes, 1448 less the header, are 720 YUYV pixels. The height of 8 is four
  // lines from each of two fields.
  d.p->frame_width = 720;
  d.p->frame_height = 8;
  d.p->channel_mask = 0x5;  // channels 0 and 2
  d.p->fifo_depth = 10;
  d.p->p_vframe = create_virtual_frame(YUYV, VIDEOBMP_TEXT, 720, 576, 25, 0x80, 0, "no signal");
  ASSERT_NE(d.p->p_vframe, nullptr);
  // Views are added in channel order, so d.fifos[c] receives channel c.
  for (int c = 0; c < 3; ++c) d.add_view(c);
  // Picture of 4 lines x 2 fields for channels 0, 1, 2 and rows of channel 5.
  std::vector<uint8_t> rows;
  for (int line = 1; line <= 4; ++line)
    for (int field = 0; field < 2; ++field)
      for (int c : {0, 1, 2, 5}) put_row(rows, c, line, field, static_cast<uint8_t>(c * 50 + line * 10 + field));
  // The next picture's first rows finish the pictures above.
  for (int c : {0, 1, 2}) put_row(rows, c, 1, 0, 1);
  // 4 lines * 2 fields * 4 channels plus the 3 closing rows make 35.
  const int nrows = static_cast<int>(rows.size() / MCH_ROW_BYTES);
  d.p->cap_height = nrows * 2;
  ipu_buff_t* in_buf = ipu_alloc(static_cast<int>(rows.size()), 0);
  std::memcpy(in_buf->buf_vaddr, rows.data(), rows.size());
  block_fifo_t* in = block_FifoNew();
  block_t* b = block_Alloc(0);
  b->fourcc = YUYV;
  b->p_buffer = static_cast<uint8_t*>(in_buf->buf_vaddr);
  b->phys_addr = in_buf->buf_paddr;
  b->i_buffer = static_cast<int>(rows.size());
  b->pts = 99;
  // Queued before the thread starts, so the input is waiting on its first pass.
  block_FifoPut(in, b);
  volatile int run = 1;
  std::thread t([&] { mch_demux_thread(&run, d.p, in); });
  auto wait_for = [&](block_fifo_t* f) { return block_FifoGetTimeout(f, 2000); };
  // Channel 0: the eight rows interleaved by field.
  block_t* p0 = wait_for(d.fifos[0]);
  ASSERT_NE(p0, nullptr);
  EXPECT_EQ(p0->width, 720);
  EXPECT_EQ(p0->height, 8);
  EXPECT_EQ(p0->user_k, 0);
  EXPECT_EQ(p0->pts, 99);
  for (int line = 1; line <= 4; ++line)
    for (int field = 0; field < 2; ++field)
      EXPECT_EQ(p0->p_buffer[((line - 1) * 2 + field) * MCH_ROW_DATA + 100], line * 10 + field) << line << "/" << field;
  // Channel 1 is outside the mask: its views get the generated picture.
  block_t* p1 = wait_for(d.fifos[1]);
  ASSERT_NE(p1, nullptr);
  // The generated picture's own bitmap is delivered, not a copy, so p1 has to be released before
  // the virtual frame is freed.
  EXPECT_EQ(p1->phys_addr, d.p->p_vframe->bitmap->buf_paddr);
  block_t* p2 = wait_for(d.fifos[2]);
  ASSERT_NE(p2, nullptr);
  EXPECT_EQ(p2->p_buffer[MCH_ROW_DATA * 3 + 5], 100 + 20 + 1);
  EXPECT_NE(p2->phys_addr, p0->phys_addr);
  // The thread must have ended before the input FIFO, the row buffer and the virtual frame it uses
  // are freed.
  run = 0;
  t.join();
  block_Release(p0);
  block_Release(p1);
  block_Release(p2);
  // The closing row of the next picture is not a full picture and must not be delivered as one.
  EXPECT_EQ(block_FifoCount(d.fifos[0]), 0);
  block_FifoRelease(in);
  ipu_free(in_buf);
  free_virtual_frame(d.p->p_vframe);
}

TEST(FillColor, WritesYuyvGroupsOfTheColour) {
  struct colour_case {
    uint32_t rgb;
    uint8_t y, u, v;
  };
  // Colours are 0xRRGGBB and the results full-range BT.601: red has luma 0.299 * 255 = 76.2,
  // stored as 76, and black has 0 rather than 16.
  const colour_case cases[] = {{0x000000, 0, 128, 128}, {0xFF0000, 76, 84, 255}, {0x0000FF, 29, 255, 107}};
  for (const auto& c : cases) {
    uint8_t buf[20];
    std::memset(buf, 0xAA, sizeof(buf));
    fill_color(buf, c.rgb, 20);  // 16 bytes: whole groups only
    // The unit is eight bytes, four pixels. A fifth 4-byte group would fit into 20 bytes, yet
    // buf[16] must keep its 0xAA marker.
    const uint8_t want[8] = {c.y, c.u, c.y, c.v, c.y, c.u, c.y, c.v};
    EXPECT_EQ(std::memcmp(buf, want, 8), 0) << std::hex << c.rgb;
    EXPECT_EQ(std::memcmp(buf + 8, want, 8), 0) << std::hex << c.rgb;
    EXPECT_EQ(buf[16], 0xAA);
  }
}

class Watch : public CaptureFixture {};

TEST_F(Watch, SensorQueriesMapIndicesToDevices) {
  ASSERT_EQ(v4l2sim_make_default_set(), 0);
  sensor_info_t info;
  // No watch running: answered with a cleared record.
  info.index = 42;
  EXPECT_EQ(capture_get_sensor_info(2, info), 0);
  EXPECT_EQ(info.index, 0);
  ASSERT_EQ(start_vcapture_info_task(), 0);
  // Only one watch can run at a time; a second start is refused and leaves the first one working.
  EXPECT_EQ(start_vcapture_info_task(), -1);
  int count = 0;
  unit_test::wait_until([&] {
    capture_get_sensor_count(count);
    return count >= 5;
  }, 5000, 50);
  ASSERT_EQ(count, 5);
  struct sensor_case {
    int index, devid, kind, out_w;
    uint32_t mask;
  };
  // Indices map to devices 3, 4, 5, 7 and 9. Kind 0 entries report an output width and a channel
  // mask, kind 1 entries report 0 for both.
  const sensor_case cases[] = {{0, 3, 0, 1280, 1}, {1, 4, 0, 1280, 1}, {2, 5, 1, 0, 0}, {3, 7, 1, 0, 0}, {4, 9, 1, 0, 0}};
  for (const auto& c : cases) {
    ASSERT_EQ(capture_get_sensor_info(c.index, info), 0) << c.index;
    EXPECT_EQ(info.devid, c.devid);
    EXPECT_EQ(info.kind, c.kind);
    EXPECT_EQ(info.valid, 1);
    EXPECT_EQ(info.out_width, c.out_w);
    EXPECT_EQ(info.channel_mask, c.mask);
    EXPECT_NE(info.uid, 0u);
    ASSERT_FALSE(info.modes.empty());
    EXPECT_EQ(info.modes[0].width, 1280u);
    // The key packs width from bit 32, height from bit 16, frame rate from bit 8 and a format code
    // in the low byte, so modes can be compared as one number.
    EXPECT_EQ(info.modes[0].key, (uint64_t{1280} << 32) | (uint64_t{720} << 16) | (30u << 8) | 0u);
  }
  // Set again as a marker, to tell a record left alone from one that was cleared, as happened
  // before the watch started.
  info.index = 42;
  EXPECT_EQ(capture_get_sensor_info(14, info), 0);
  EXPECT_EQ(info.index, 42) << "index 14 leaves the record untouched";
  EXPECT_EQ(capture_get_sensor_info(5, info), -1);  // device 11 does not exist
  // An unplugged camera leaves the list at the next pass.
  ASSERT_EQ(v4l2sim_remove_camera(9), 0);
  unit_test::wait_until([&] {
    capture_get_sensor_count(count);
    return count == 4;
  }, 5000, 50);
  EXPECT_EQ(count, 4);
  // The list has shrunk to indices 0 to 3, so the last index that worked before now fails.
  EXPECT_EQ(capture_get_sensor_info(4, info), -1);
  stop_vcapture_info_task();
  capture_get_sensor_count(count);
  EXPECT_EQ(count, 0);
}

TEST_F(Watch, UidFollowsNamesAndModeListsFollowTheKind) {
  write_uvc(5, "Same Cam", {{YUYV, 640, 480, 30}});
  write_uvc(7, "Same Cam", {{YUYV, 1280, 720, 30}});
  write_uvc(9, "Other Cam", {{YUYV, 640, 480, 30}});
  EXPECT_NE(videodev_uid(5), 0u);
  // The uid comes from the camera's name, not its device number or modes: two cameras of the same
  // name cannot be told apart by it. A device that does not exist gives 0.
  EXPECT_EQ(videodev_uid(5), videodev_uid(7));
  EXPECT_NE(videodev_uid(5), videodev_uid(9));
  EXPECT_EQ(videodev_uid(11), 0u);
  // Same geometry in two formats, and a size above 1920 that is dropped.
  write_uvc(13, "Modes", {{YUYV, 720, 576, 25}, {YUYV, 2560, 1440, 30}, {NV12, 720, 576, 25}, {NV12, 640, 480, 30}});
  int fd = vdev_open("/dev/video13", O_RDWR);
  ASSERT_GT(fd, 0);
  capture_info_t usb, bridge;
  fill_plane_list(1, fd, usb);
  fill_plane_list(0, fd, bridge);
  vdev_close(fd);
  // Of the four modes only 2560x1440 is dropped. A USB camera keeps both 720x576 entries because
  // their formats differ; for a bridge the second is a repeat, which leaves two modes with the
  // YUYV one first.
  ASSERT_EQ(usb.modes.size(), 3u);
  EXPECT_EQ(usb.modes[0].fourcc, YUYV);
  EXPECT_EQ(usb.modes[1].fourcc, NV12);
  EXPECT_EQ(usb.modes[1].key, (uint64_t{720} << 32) | (uint64_t{576} << 16) | (25u << 8) | 2u);
  ASSERT_EQ(bridge.modes.size(), 2u) << "consecutive equal geometry is kept once for a bridge input";
  EXPECT_EQ(bridge.modes[0].fourcc, YUYV);
  EXPECT_EQ(bridge.modes[1].width, 640u);
}

TEST(PageMap, VirtToPhysReadsTheProcessPageMap) {
  unsigned long phys = 0;
  // No process can have this id, being above the largest pid Linux allows, so the lookup must fail
  // with 1.
  EXPECT_EQ(virt_to_phys_user(&phys, 999999999, 0x1000), 1);
  static int probe = 1;
  EXPECT_EQ(virt_to_phys_user(&phys, getpid(), reinterpret_cast<unsigned long>(&probe)), 0);
  // Without the privilege to see frame numbers, only the offset in the page remains.
  const unsigned long page = static_cast<unsigned long>(sysconf(_SC_PAGE_SIZE));
  EXPECT_EQ(phys % page, reinterpret_cast<unsigned long>(&probe) % page);
}

}  // namespace
