// Capture element over simulated cameras: frames at rate, zero-copy bridge
// inputs, the generated picture, shared devices, open refusals.
#include <gtest/gtest.h>

#include <thread>

#include "capture_support.h"

using namespace capture_test;

namespace {

TEST_F(CaptureFixture, UsbCamera720pDeliversFramesAtRateWithIncreasingCounter) {
  ASSERT_EQ(v4l2sim_make_default_set(), 0);
  capture_video_open_t req = request(5, 2, 1280, 720, 30);
  video_capture_t* v = capture_open(&req);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(capture_channel_vframe(2), nullptr) << "a USB camera never sends the generated picture: none is drawn";
  block_fifo_t* f = block_FifoNew();
  v->capture_connect(v, f);
  ASSERT_EQ(v->capture_start(v), 0);
  EXPECT_EQ(v->capture_is_running(v), 1);
  std::vector<seen_t> frames = collect(f, 2000);
  // 30 frames per second for two seconds: never more than 90. A loaded machine
  // may deliver fewer in that time; the frames still come (bounded wait).
  EXPECT_LE(frames.size(), 90u);
  // The top-up asks only for what is short of 15: nine frames from the first two seconds make it
  // wait for six more. It returns as soon as it has them, so the 30 seconds are only a ceiling.
  if (frames.size() < 15u) {
    const std::vector<seen_t> more = collect(f, 30000, 15u - frames.size());
    frames.insert(frames.end(), more.begin(), more.end());
  }
  EXPECT_GE(frames.size(), 15u);
  uint32_t last = 0;
  int64_t last_pts = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    const seen_t& s = frames[i];
    EXPECT_EQ(s.width, 1280);
    EXPECT_EQ(s.height, 720);
    EXPECT_EQ(s.fourcc, YUYV);
    // YUYV takes two bytes per pixel, so a frame is 1280 * 720 * 2 = 1843200 bytes.
    EXPECT_EQ(s.i_buffer, 1280 * 720 * 2);
    EXPECT_EQ(s.mux_id, 2);
    // Single-planar frames are copied into 2D memory: their address resolves.
    EXPECT_TRUE(s.phys_matches);
    ASSERT_TRUE(s.has_counter) << "frame " << i;
    // The first frame has no predecessor. After it the counter must strictly rise, though gaps
    // from dropped frames are allowed, while two neighbours may carry the same time stamp.
    if (i > 0) {
      EXPECT_GT(s.counter, last);
      EXPECT_GE(s.pts, last_pts);
    }
    last = s.counter;
    last_pts = s.pts;
  }
  capture_counters_t c{};
  v->get_counters(v, &c);
  // The camera goes on after collect() returns, so the counters may already be ahead of the frames
  // taken here; hence lower bounds, not equality.
  EXPECT_GE(c.in_count, frames.size());
  EXPECT_GE(c.out_count, frames.size());
  EXPECT_EQ(c.out_fifo_count, 1u);
  // Disconnects the FIFO before closing, because a view with a connected FIFO stays open. The FIFO
  // is still the test's own and is released afterwards.
  close_view(v, f);
  EXPECT_EQ(v, nullptr);
  block_FifoRelease(f);
}

TEST_F(CaptureFixture, BridgeInputIsMultiPlanarZeroCopyAtTheBridgeSize) {
  ASSERT_EQ(v4l2sim_make_default_set(), 0);
  // The request asks for 720x576; the locked bridge reports 1280x720.
  capture_video_open_t req = request(3, 0, 720, 576, 25);
  video_capture_t* v = capture_open(&req);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->p_sys->buf_type, 9);
  // The size is settled by the open, before any streaming, and comes from the bridge rather than
  // from the request.
  EXPECT_EQ(v->p_sys->cap_width, 1280);
  EXPECT_EQ(v->p_sys->frame_height, 720);
  block_fifo_t* f = block_FifoNew();
  v->capture_connect(v, f);
  ASSERT_EQ(v->capture_start(v), 0);
  std::vector<seen_t> frames = collect(f, 1500);
  // Without a minimum the loop below would pass on an empty list.
  ASSERT_GE(frames.size(), 5u);
  EXPECT_EQ(v->p_sys->copy_mode, 0);
  // Starting from 0 without a first-frame exception means that the first frame, too, must carry a
  // counter above 0.
  uint32_t last = 0;
  for (const seen_t& s : frames) {
    EXPECT_EQ(s.width, 1280);
    EXPECT_EQ(s.height, 720);
    // The driver's physical address reaches the frame through frame memory.
    EXPECT_NE(s.phys, 0u);
    EXPECT_TRUE(s.phys_matches);
    ASSERT_TRUE(s.has_counter);
    EXPECT_GT(s.counter, last);
    last = s.counter;
  }
  close_view(v, f);
  block_FifoRelease(f);
}

TEST_F(CaptureFixture, BridgeWithoutLockSendsTheGeneratedPictureUntilTheWatchSeesLock) {
  ASSERT_EQ(v4l2sim_make_default_set(), 0);
  v4l2sim_bridge_desc_t nolock;  // all zeros, no lock: treated as 720x576 at 30
  // Must be written before the open, which takes its size and rate from the state of the bridge.
  ASSERT_EQ(v4l2sim_write_bridge(1, nolock), 0);
  capture_video_open_t req = request(4, 5, 720, 576, 30);
  video_capture_t* v = capture_open(&req);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->p_sys->cap_width, 720);
  EXPECT_EQ(v->p_sys->cap_height, 576);
  EXPECT_EQ(v->p_sys->fps, 30);
  // The picture is looked up by the request's mux id, 5, not by the device number 4.
  virtual_frame_t* vf = capture_channel_vframe(5);
  ASSERT_NE(vf, nullptr);
  block_fifo_t* f = block_FifoNew();
  v->capture_connect(v, f);
  ASSERT_EQ(v->capture_start(v), 0);
  std::vector<seen_t> frames = collect(f, 1000);
  ASSERT_GE(frames.size(), 5u);
  EXPECT_EQ(v->p_sys->vbmp_is_on, 1);
  for (const seen_t& s : frames) {
    // Every frame points at the one bitmap of the channel, so the same memory is sent again and
    // again instead of a fresh copy per frame.
    EXPECT_EQ(s.phys, vf->bitmap->buf_paddr);
    EXPECT_EQ(s.width, 720);
    EXPECT_EQ(s.height, 576);
  }
  // The bridge locks at 1280x720: the watch clears the picture mode and
  // restarts the device with the new size (after its pause).
  v4l2sim_bridge_desc_t lock;
  lock.width = lock.out_width = 1280;
  lock.height = lock.out_height = 720;
  lock.fps = 30;
  lock.lock = 1;
  ASSERT_EQ(v4l2sim_write_bridge(1, lock), 0);
  volatile int run = 1;
  // Runs the watch in the test's own thread, so the picture mode and the new size can be checked
  // right after it returns, with no polling.
  capture_info_pass(&run);
  EXPECT_EQ(v->p_sys->vbmp_is_on, 0);
  EXPECT_EQ(v->p_sys->cap_width, 1280);
  seen_t s;
  // Frames without a counter strip are released and passed over, so this waits for a real camera
  // frame even if other pictures are still queued from before the lock.
  ASSERT_TRUE(wait_camera_frame(f, 5000, &s));
  EXPECT_EQ(s.width, 1280);
  EXPECT_EQ(s.height, 720);
  close_view(v, f);
  block_FifoRelease(f);
}

TEST_F(CaptureFixture, OpenRefusesBadRequests) {
  ASSERT_EQ(v4l2sim_make_default_set(), 0);
  struct refusal {
    const char* what;
    int devid;
    int w;
    int h;
  };
  const refusal cases[] = {
      {"device 12", 12, 1280, 720},
      {"zero width", 5, 0, 720},
      {"negative height", 7, 1280, -1},
      {"no device file", 11, 1280, 720},
  };
  // Devices 5 and 7 open with valid sizes in other tests, so their rows are refused for the size
  // alone. The checks are not fatal, so one wrong row does not hide the next.
  for (const auto& c : cases) {
    capture_video_open_t req = request(c.devid, 0, c.w, c.h);
    EXPECT_EQ(capture_open(&req), nullptr) << c.what;
  }
  // The bridge query exists only for devices 3 and 4.
  v4l_bridge_info_t info{};
  // A marker value: if it is still 77 after the refused query, a failure leaves the caller's
  // struct untouched.
  info.width = 77;
  EXPECT_EQ(get_bridge_info(5, info), -1);
  EXPECT_EQ(info.width, 77);
  ASSERT_EQ(get_bridge_info(3, info), 0);
  EXPECT_EQ(info.width, 1280);
  EXPECT_EQ(info.lock, 1);
}

TEST_F(CaptureFixture, TwoViewsShareOneDeviceAndCloseOnlyWithoutFifos) {
  ASSERT_EQ(v4l2sim_make_default_set(), 0);
  capture_video_open_t ra = request(7, 3, 640, 480, 30);
  capture_video_open_t rb = request(7, 4, 640, 480, 30);
  video_capture_t* a = capture_open(&ra);
  video_capture_t* b = capture_open(&rb);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // Both requests name device 7, so the views share one capture state and differ in their mux ids
  // and FIFOs.
  EXPECT_EQ(a->p_sys, b->p_sys);
  block_fifo_t* fa = block_FifoNew();
  block_fifo_t* fb = block_FifoNew();
  a->capture_connect(a, fa);
  a->capture_connect(a, fa);  // connected once only
  EXPECT_EQ(a->out_fifos.size(), 1u);
  b->capture_connect(b, fb);
  ASSERT_EQ(a->capture_start(a), 0);
  ASSERT_EQ(b->capture_start(b), 0);
  // Two views: each FIFO may hold two frames.
  EXPECT_TRUE(unit_test::wait_until([&] { return block_FifoCount(fa) >= 2; }, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // and no more come
  // Nobody reads fa during the pause, so a third frame would show here if the limit were not kept.
  EXPECT_EQ(block_FifoCount(fa), 2);
  ASSERT_TRUE(wait_camera_frame(fa, 2000));
  ASSERT_TRUE(wait_camera_frame(fb, 2000));
  for (block_t* x; (x = block_FifoGetTimeout(fb, 0));) block_Release(x);
  // Stopping and closing one view keeps the other's frames flowing.
  a->capture_stop(a);
  // Closing clears the caller's pointer but does not free the view, so a second pointer is needed
  // for the delete below. The first close is refused and must leave the pointer as it was.
  video_capture_t* keep = a;
  a->capture_close(a);
  EXPECT_EQ(a, keep) << "a view with a connected FIFO stays open";
  a->capture_disconnect(a, fa);
  a->capture_close(a);
  EXPECT_EQ(a, nullptr);
  delete keep;
  // Empties fb once more after the first view has closed. Otherwise a frame queued earlier could
  // satisfy the wait below without the device still delivering.
  for (block_t* x; (x = block_FifoGetTimeout(fb, 0));) block_Release(x);
  seen_t s;
  EXPECT_TRUE(wait_camera_frame(fb, 2000, &s));
  EXPECT_EQ(s.mux_id, 4);
  EXPECT_EQ(b->capture_is_running(b), 1);
  close_view(b, fb);
  block_FifoRelease(fa);
  block_FifoRelease(fb);
}

TEST_F(CaptureFixture, FastParamsChangeIntervalAndOutputSize) {
  ASSERT_EQ(v4l2sim_make_default_set(), 0);
  capture_video_open_t req = request(5, 6, 640, 480);
  video_capture_t* v = capture_open(&req);
  ASSERT_NE(v, nullptr);
  struct fast_case {
    int mask, interval, w, h;
    int want_interval, want_w, want_h, want_fit;
  };
  // Bit 0 of the mask applies the interval, bit 1 the size. The rows run in order on one view and
  // build on each other: row one ignores 999x999, row two keeps the 40 set before it, and row
  // three stores a width of 0, which turns fit off. Reordering them changes the expected values.
  const fast_case cases[] = {
      {1, 40, 999, 999, 40, 0, 0, 0},
      {2, 0, 1280, 720, 40, 1280, 720, 1},
      {2, 0, 0, 720, 40, 0, 720, 0},
      {3, 100, 320, 240, 100, 320, 240, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(v->set_fast_params(v, c.mask, c.interval, c.w, c.h), 0);
    EXPECT_EQ(v->interval_ms, c.want_interval);
    EXPECT_EQ(v->out_width, c.want_w);
    EXPECT_EQ(v->out_height, c.want_h);
    EXPECT_EQ(v->fit, c.want_fit);
  }
  EXPECT_EQ(v->reserved_slot, nullptr);
  // No FIFO was connected, so there is nothing to disconnect before the close.
  close_view(v);
}

}  // namespace
