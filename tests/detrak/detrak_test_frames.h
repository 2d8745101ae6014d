// Frames in frame memory for the plug-in's tests: NV12 blocks whose own
// release operation frees the frame buffer and counts the release.
#pragma once

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "block.h"
#include "framemem.h"
#include "ipu.h"

namespace detrak_test {

inline std::atomic<int> g_frames_made{0};
inline std::atomic<int> g_frames_released{0};

inline void frame_release(block_t* b) {
  framemem_free(uint32_t(b->phys_addr));
  g_frames_released++;
  BlockRelease(b);
}

// An NV12 frame of the BGR picture (its size) in frame memory.
inline block_t* make_frame(int mux, const cv::Mat& bgr) {
  const int w = bgr.cols, h = bgr.rows;
  framemem_buf_t buf{};
  if (framemem_alloc(size_t(w) * h * 3 / 2, &buf) != 0) return nullptr;
  cv::Mat i420;
  cv::cvtColor(bgr, i420, cv::COLOR_BGR2YUV_I420);
  auto* dst = static_cast<uint8_t*>(buf.virt);
  std::memcpy(dst, i420.data, size_t(w) * h);
  const uint8_t* u = i420.data + size_t(w) * h;
  const uint8_t* v = u + size_t(w) * h / 4;
  uint8_t* uv = dst + size_t(w) * h;
  for (size_t i = 0; i < size_t(w) * h / 4; ++i) {
    uv[2 * i] = u[i];
    uv[2 * i + 1] = v[i];
  }
  block_t* b = block_Alloc(0);
  b->mux_id = mux;
  b->fourcc = ipu_fourcc('N', 'V', '1', '2');
  b->width = w;
  b->height = h;
  b->p_buffer = dst;
  b->phys_addr = buf.phys;
  b->i_buffer = w * h * 3 / 2;
  b->pf_release = frame_release;
  g_frames_made++;
  return b;
}

// A photograph from Debian's python3-skimage, letterboxed into 1920 x 1080;
// the face's box in frame pixels.
inline const char* kPhoto = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";
inline cv::Mat photo_frame(cv::Rect* face) {
  cv::Mat photo = cv::imread(kPhoto, cv::IMREAD_COLOR);
  cv::Mat frame(1080, 1920, CV_8UC3, cv::Scalar(0, 0, 0));
  if (photo.empty()) return frame;
  cv::Mat scaled;
  cv::resize(photo, scaled, cv::Size(1080, 1080));
  scaled.copyTo(frame(cv::Rect(420, 0, 1080, 1080)));
  const double k = 1080.0 / 512.0;
  *face = cv::Rect(420 + int(175 * k), int(80 * k), int(100 * k), int(105 * k));
  return frame;
}

inline double iou(const cv::Rect2d& a, const cv::Rect2d& b) {
  double inter = (a & b).area();
  return inter / (a.area() + b.area() - inter);
}

}  // namespace detrak_test
