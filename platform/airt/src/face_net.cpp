// Face detector network: loading and checking the ONNX file, letterboxing the
// picture into the input, decoding the anchors, score threshold and NMS.
#include "face_net.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include <opencv2/imgproc.hpp>

namespace airt {

namespace {

// The anchor grids: cells per side and anchors per cell. Anchors of a cell
// share its centre; the first output pair covers the first grid.
struct Grid {
  int cells, per_cell;
};
constexpr Grid kGrids[2] = {{16, 2}, {8, 6}};
constexpr int kRegressors = 16;  // box centre x, y, width, height, then 6 key points

int anchors_of(const Grid& g) { return g.cells * g.cells * g.per_cell; }

bool is_shape(const cv::Mat& m, int rows, int cols) {
  return m.dims == 3 && m.size[0] == 1 && m.size[1] == rows && m.size[2] == cols && m.type() == CV_32F;
}

}  // namespace

Status FaceNet::load(const std::string& path, std::string& why) {
  auto bad = [&](const std::string& reason) {
    why = path + ": " + reason;
    return AIRT_INVALID_NETWORK_FILE;
  };
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return bad(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return bad("not a regular file");
  if (st.st_size == 0) return bad("empty");
  try {
    net_ = cv::dnn::readNetFromONNX(path);
  } catch (const cv::Exception&) {
    net_ = cv::dnn::Net();
  }
  if (net_.empty()) return bad("not an ONNX network OpenCV can read (damaged or cut short)");
  try {
    net_.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net_.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    out_names_ = net_.getUnconnectedOutLayersNames();
    if (out_names_.size() != 4) return bad("not the face detector network (it has not the four outputs)");
    // One run on a blank input tells the output shapes (and fails for a
    // network whose input is not 1x128x128x3).
    const int shape[4] = {1, kSide, kSide, 3};
    cv::Mat blank(4, shape, CV_32F, cv::Scalar(0));
    net_.setInput(blank);
    std::vector<cv::Mat> outs;
    net_.forward(outs, out_names_);
    if (outs.size() != 4) return bad("not the face detector network (it has not the four outputs)");
    for (int g = 0; g < 2; ++g) {
      scores_[g] = boxes_[g] = -1;
      for (int i = 0; i < 4; ++i) {
        if (is_shape(outs[size_t(i)], anchors_of(kGrids[g]), 1)) scores_[g] = i;
        if (is_shape(outs[size_t(i)], anchors_of(kGrids[g]), kRegressors)) boxes_[g] = i;
      }
      if (scores_[g] < 0 || boxes_[g] < 0) return bad("not the face detector network (its outputs have other shapes)");
    }
  } catch (const cv::Exception&) {
    return bad("not the face detector network (it does not run on a 1x128x128x3 input)");
  }
  anchors_.clear();
  for (const Grid& g : kGrids)
    for (int y = 0; y < g.cells; ++y)
      for (int x = 0; x < g.cells; ++x)
        for (int k = 0; k < g.per_cell; ++k)
          anchors_.emplace_back((float(x) + 0.5f) / float(g.cells), (float(y) + 0.5f) / float(g.cells));
  canvas_.create(kSide, kSide, CV_8UC3);
  return AIRT_SUCCESS;
}

void FaceNet::detect(const cv::Mat& rgb, float aspect, std::vector<DetBox>& out) {
  out.clear();
  // The picture at its own aspect, as large as fits, in the middle of the
  // square; the bands around it are black.
  int cw = kSide, ch = kSide;
  if (aspect >= 1.f) ch = std::clamp(int(std::lround(kSide / aspect)), 1, kSide);
  else cw = std::clamp(int(std::lround(kSide * aspect)), 1, kSide);
  const int ox = (kSide - cw) / 2, oy = (kSide - ch) / 2;
  canvas_.setTo(cv::Scalar::all(0));
  cv::Mat content = canvas_(cv::Rect(ox, oy, cw, ch));
  cv::resize(rgb, content, content.size(), 0, 0, cv::INTER_AREA);
  canvas_.convertTo(input_, CV_32F, 1.0 / 127.5, -1.0);
  const int shape[4] = {1, kSide, kSide, 3};
  net_.setInput(cv::Mat(4, shape, CV_32F, input_.ptr<float>()));
  std::vector<cv::Mat> outs;
  net_.forward(outs, out_names_);

  std::vector<cv::Rect2d> rects;
  std::vector<float> scores;
  size_t a = 0;
  for (int g = 0; g < 2; ++g) {
    const float* logit = outs[size_t(scores_[g])].ptr<float>();
    const float* reg = outs[size_t(boxes_[g])].ptr<float>();
    const int n = anchors_of(kGrids[g]);
    for (int i = 0; i < n; ++i, ++a) {
      const float z = std::clamp(logit[i], -100.f, 100.f);
      const float score = 1.f / (1.f + std::exp(-z));
      if (!(score >= kScoreMin)) continue;
      const float* r = reg + size_t(i) * kRegressors;
      // Centre = regressor / side + anchor, size = regressor / side, in input pixels.
      const double cx = r[0] + anchors_[a].x * kSide, cy = r[1] + anchors_[a].y * kSide;
      const double w = r[2], h = r[3];
      if (!(w > 0 && h > 0)) continue;
      rects.emplace_back(cx - w / 2, cy - h / 2, w, h);
      scores.push_back(score);
    }
  }
  std::vector<int> keep;
  cv::dnn::NMSBoxes(rects, scores, kScoreMin, kOverlapMax, keep);
  for (int k : keep) {
    const cv::Rect2d& r = rects[size_t(k)];
    DetBox b{std::clamp(float((r.y - oy) / ch), 0.f, 1.f), std::clamp(float((r.x - ox) / cw), 0.f, 1.f),
             std::clamp(float((r.y + r.height - oy) / ch), 0.f, 1.f),
             std::clamp(float((r.x + r.width - ox) / cw), 0.f, 1.f), scores[size_t(k)]};
    if (b.y1 > b.y0 && b.x1 > b.x0) out.push_back(b);
  }
  std::stable_sort(out.begin(), out.end(), [](const DetBox& x, const DetBox& y) { return x.score > y.score; });
}

}  // namespace airt
