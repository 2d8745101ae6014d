// The monitor's restart path over a simulated camera that stops delivering
// or is unplugged (each case waits the monitor's ten seconds without frames).
#include <gtest/gtest.h>

#include <thread>

#include "capture_support.h"

using namespace capture_test;

namespace {

// Waits until the monitor has replaced the capture task (it clears the
// frame count of the new task) or `ms` pass.
bool wait_restart(capture_handle_t* p, int ms) {
  return unit_test::wait_until([p] { return p->frames_since_start == 0; }, ms, 50);
}

void drain(block_fifo_t* f) {
  for (block_t* b; (b = block_FifoGetTimeout(f, 0));) block_Release(b);
}

TEST_F(CaptureFixture, StoppedCameraIsRestartedByTheMonitorAndFramesFlowAgain) {
  ASSERT_EQ(v4l2sim_make_default_set(), 0);
  capture_video_open_t req = request(5, 1, 640, 480, 30);
  video_capture_t* v = capture_open(&req);
  ASSERT_NE(v, nullptr);
  block_fifo_t* f = block_FifoNew();
  v->capture_connect(v, f);
  ASSERT_EQ(v->capture_start(v), 0);
  seen_t before;
  ASSERT_TRUE(wait_camera_frame(f, 3000, &before));
  ASSERT_GT(v->p_sys->frames_since_start, 0);
  ASSERT_EQ(v4l2sim_set_stop(5, true), 0);
  // More than 50 waits of 200 ms without a frame, then the monitor's next look.
  ASSERT_TRUE(wait_restart(v->p_sys, 20000)) << "no restart";
  drain(f);
  ASSERT_EQ(v4l2sim_set_stop(5, false), 0);
  seen_t after;
  ASSERT_TRUE(wait_camera_frame(f, 5000, &after));
  // The frame number goes on across the restart of the stream.
  EXPECT_GT(after.counter, before.counter);
  EXPECT_GT(v->p_sys->frames_since_start, 0);
  close_view(v, f);
  block_FifoRelease(f);
}

TEST_F(CaptureFixture, UnpluggedCameraIsRestartedOnceAndStaysSilentUntilReopened) {
  ASSERT_EQ(v4l2sim_make_default_set(), 0);
  capture_video_open_t req = request(7, 2, 640, 480, 30);
  video_capture_t* v = capture_open(&req);
  ASSERT_NE(v, nullptr);
  block_fifo_t* f = block_FifoNew();
  v->capture_connect(v, f);
  ASSERT_EQ(v->capture_start(v), 0);
  ASSERT_TRUE(wait_camera_frame(f, 3000));
  ASSERT_EQ(v4l2sim_remove_camera(7), 0);
  ASSERT_TRUE(wait_restart(v->p_sys, 20000)) << "no restart";
  // The new task cannot open the device and ends; plugging the camera back
  // in does not bring frames without a new start.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(v->p_sys->fd, 0);
  ASSERT_EQ(v4l2sim_make_default_set(), 0);
  drain(f);
  EXPECT_FALSE(wait_camera_frame(f, 1500));
  EXPECT_EQ(v->p_sys->frames_since_start, 0);
  // Closing and opening again starts a working capture.
  close_view(v, f);
  v = capture_open(&req);
  ASSERT_NE(v, nullptr);
  v->capture_connect(v, f);
  ASSERT_EQ(v->capture_start(v), 0);
  EXPECT_TRUE(wait_camera_frame(f, 3000));
  close_view(v, f);
  block_FifoRelease(f);
}

}  // namespace
