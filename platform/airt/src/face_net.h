// Face detector network of the runtime stand-in: a BlazeFace-style ONNX file
// (input 1x128x128x3 RGB scaled to [-1, 1]; per anchor a score logit and a
// 16-value box regressor, over a 16x16 grid with 2 anchors per cell and an
// 8x8 grid with 6) run with OpenCV's DNN module.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include "airt/airt.h"

namespace airt {

// One detection, fractions of the picture.
struct DetBox {
  float y0, x0, y1, x1, score;
};

class FaceNet {
 public:
  static constexpr int kSide = 128;          // input side in pixels
  static constexpr float kScoreMin = 0.5f;   // after the sigmoid
  static constexpr float kOverlapMax = 0.3f; // NMS: IoU above which the lower score goes

  // Reads the ONNX file and runs it once on a blank input to check its
  // tensors. AIRT_INVALID_NETWORK_FILE when the file is missing, unreadable,
  // not a network OpenCV can run or its outputs are not the four expected;
  // `why` then names the file and the reason.
  Status load(const std::string& path, std::string& why);

  // Detects faces on an RGB picture that was squeezed to its size from a
  // picture of width/height `aspect`: the picture is brought back to that
  // aspect and letterboxed into the square input. Boxes scoring at least
  // kScoreMin, after NMS, best first. Throws cv::Exception on a backend fault.
  void detect(const cv::Mat& rgb, float aspect, std::vector<DetBox>& out);

 private:
  cv::dnn::Net net_;
  std::vector<std::string> out_names_;
  int scores_[2] = {-1, -1}, boxes_[2] = {-1, -1};  // output index per grid
  std::vector<cv::Point2f> anchors_;                // centres, fractions of the input
  cv::Mat canvas_, input_;
};

}  // namespace airt
