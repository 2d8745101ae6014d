// Helpers of the capture tests: open requests, frame collection.
#pragma once

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <chrono>
#include <string>
#include <vector>

#include "block.h"
#include "capture/capture.h"
#include "framemem.h"
#include "unit_test_support.h"
#include "unit_wait.h"
#include "v4l2sim.h"

namespace capture_test {

constexpr uint32_t YUYV = v4l2_fourcc('Y', 'U', 'Y', 'V');
constexpr uint32_t NV12 = v4l2_fourcc('N', 'V', '1', '2');

inline capture_video_open_t request(int devid, int mux, int w, int h, int fps = 30) {
  capture_video_open_t r{};
  r.devid = devid;
  r.mux_id = mux;
  r.buf_count = 8;
  r.width = w;
  r.height = h;
  r.fps = fps;
  r.fourcc = YUYV;
  r.vf_text_color = 0x000000;
  r.vf_back_color = 0x80;
  r.vf_text = "No Input Video";
  return r;
}

// What a consumer saw of one frame, read while the frame was valid.
struct seen_t {
  int width = 0;
  int height = 0;
  uint32_t fourcc = 0;
  uint64_t phys = 0;
  uint8_t* virt = nullptr;
  int i_buffer = 0;
  int mux_id = -1;
  int64_t pts = 0;
  bool has_counter = false;
  uint32_t counter = 0;
  bool phys_matches = false;  // the physical address reaches the same bytes
};

inline seen_t inspect(const block_t* b) {
  seen_t s;
  s.width = b->width;
  s.height = b->height;
  s.fourcc = b->fourcc;
  s.phys = b->phys_addr;
  s.virt = b->p_buffer;
  s.i_buffer = b->i_buffer;
  s.mux_id = b->mux_id;
  s.pts = b->pts;
  if (b->p_buffer && b->fourcc == YUYV)
    s.has_counter = v4l2sim_read_counter(b->p_buffer, b->width, b->height, 2, b->width * 2, &s.counter);
  if (b->phys_addr && b->i_buffer > 0)
    s.phys_matches = framemem_phys_to_virt(static_cast<uint32_t>(b->phys_addr), static_cast<size_t>(b->i_buffer)) ==
                     static_cast<void*>(b->p_buffer);
  return s;
}

// Takes frames from the FIFO for `ms` milliseconds (or until `max` frames).
inline std::vector<seen_t> collect(block_fifo_t* f, int ms, size_t max = 100000) {
  std::vector<seen_t> out;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end && out.size() < max) {
    block_t* b = block_FifoGetTimeout(f, 50);
    if (!b) continue;
    out.push_back(inspect(b));
    block_Release(b);
  }
  return out;
}

// Waits up to `ms` for a frame that carries a counter strip.
inline bool wait_camera_frame(block_fifo_t* f, int ms, seen_t* got = nullptr) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    block_t* b = block_FifoGetTimeout(f, 50);
    if (!b) continue;
    seen_t s = inspect(b);
    block_Release(b);
    if (s.has_counter) {
      if (got) *got = s;
      return true;
    }
  }
  return false;
}

inline void write_uvc(int devid, const std::string& card, std::vector<v4l2sim_mode_t> modes) {
  v4l2sim_camera_desc_t d;
  d.driver = "uvcvideo";
  d.card = card;
  d.bus = "usb-test-" + std::to_string(devid);
  d.modes = std::move(modes);
  ASSERT_EQ(v4l2sim_write_camera(devid, d), 0);
}

// Closes a view with nothing connected and frees it.
inline void close_view(video_capture_t*& v, block_fifo_t* f = nullptr) {
  if (!v) return;
  if (f) v->capture_disconnect(v, f);
  video_capture_t* keep = v;
  v->capture_close(v);
  if (!v) delete keep;
}

class CaptureFixture : public ::testing::Test {
 protected:
  ~CaptureFixture() override { framemem_remove(); }
  unit_test::TempRoot root;
};

}  // namespace capture_test
