// Boxes and labels drawn into the frame's own memory.
#include <cmath>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "block.h"
#include "context.h"
#include "ipu.h"

namespace detrak {

void Draw(block_t* b, const std::string& label, const float* box) {
  if (!b || !b->p_buffer || b->width <= 0 || b->height <= 0) return;
  const bool nv12 = b->fourcc == ipu_fourcc('N', 'V', '1', '2');
  cv::Mat img(b->height, b->width, nv12 ? CV_8UC1 : CV_8UC2, b->p_buffer);
  const double sx = double(b->width) / kNetSize, sy = double(b->height) / kNetSize;
  // nearest integer, ties to even (default rounding mode)
  const int left = int(std::nearbyint(box[1] * sx));
  const int top = int(std::nearbyint(box[0] * sy));
  const int right = int(std::nearbyint(box[3] * sx));
  const int bottom = int(std::nearbyint(box[2] * sy));
  cv::rectangle(img, cv::Point(left, top), cv::Point(right, bottom), cv::Scalar(0, 255), 4, cv::LINE_8);
  cv::putText(img, label, cv::Point(left, bottom - 32), cv::FONT_HERSHEY_SIMPLEX, 1.0, cv::Scalar(255, 0), 2,
              cv::LINE_8);
}

void draw_track_id(int n, block_t* b, const uint32_t* class_ids, const uint32_t* track_ids, float boxes[][4],
                   const float* scores, float level) {
  const double thresh = double(level) / 10.0;
  for (int i = 0; i < n; ++i) {
    if (double(scores[i]) < thresh || class_ids[i] == 0) continue;
    Draw(b, std::to_string(track_ids[i]), boxes[i]);
  }
}

void draw_detact_objects(int n, block_t* b, const uint32_t* class_ids, float boxes[][4], const float* scores,
                         float level) {
  const double thresh = double(level) / 10.0;
  for (int i = 0; i < n; ++i) {
    if (double(scores[i]) < thresh || class_ids[i] == 0) continue;
    auto it = classMap.find(int(class_ids[i]));
    Draw(b, it != classMap.end() ? it->second : std::string("N/A"), boxes[i]);
  }
}

}  // namespace detrak
