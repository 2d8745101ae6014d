// Local-contrast hot-spot detector (see hotspot_detect.h).
#include "hotspot/hotspot_detect.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cfloat>
#include <cstdint>
#include <limits>

#include <opencv2/imgproc.hpp>

namespace hotspot {

namespace {

constexpr int kMeanWindow = 30;
constexpr int kTopPercent = 97;
constexpr double kMinArea = 2.0;
constexpr double kMaxArea = 700.0;
constexpr float kMaxAspect = 4.0f;
constexpr double kMaxNegativeShare = 0.7;
constexpr float kMinRingExcess = 1.0f;
constexpr int kMinStrongPixels = 3;
constexpr int kUniqueWindow = 100;
constexpr float kUniqueBand = 0.1f;
constexpr int kMaxTwins = 49;

// The value at index (N * 97) / 100 of the ascending sorted 8-bit scores,
// taken from their histogram (the same value a full sort gives).
uint8_t score_threshold(const cv::Mat& score) {
  std::array<size_t, 256> hist{};
  for (int y = 0; y < score.rows; ++y) {
    const uint8_t* row = score.ptr<uint8_t>(y);
    for (int x = 0; x < score.cols; ++x) hist[row[x]]++;
  }
  const size_t n = score.total();
  const size_t idx = n * kTopPercent / 100;
  size_t seen = 0;
  for (int v = 0; v < 256; ++v) {
    seen += hist[static_cast<size_t>(v)];
    if (seen > idx) return static_cast<uint8_t>(v);
  }
  return 255;
}

// A copy of T over `area` with the object's box cleared where it lies inside.
cv::Mat without_box(const cv::Mat& t, const cv::Rect& area, const cv::Rect& box) {
  cv::Mat c = t(area).clone();
  const cv::Rect inside = cv::Rect(box.x - area.x, box.y - area.y, box.width, box.height) & cv::Rect(0, 0, area.width, area.height);
  if (inside.area() > 0) c(inside).setTo(0.0f);
  return c;
}

// Per-thread working images, kept between frames: a frame of the same size
// allocates nothing (fresh full-frame images cost page faults and clearing).
struct Workspace {
  cv::Mat t, sq, mean, mean_sq, excess, z, excess8, z8, score, mask;
};

// Minimum and maximum as cv::minMaxIdx reports them, for cv::normalize's
// NORM_MINMAX scaling below.
struct Range {
  float lo = std::numeric_limits<float>::max();
  float hi = std::numeric_limits<float>::lowest();
};

// cv::normalize(src, dst, 0, 127, NORM_MINMAX, CV_8U) with the range already
// known: the same scale and shift, the same conversion.
void normalize_to_127(const cv::Mat& src, const Range& r, cv::Mat& dst) {
  const double smin = r.lo, smax = r.hi;
  const double scale = 127.0 * (smax - smin > DBL_EPSILON ? 1.0 / (smax - smin) : 0.0);
  const double shift = 0.0 - smin * scale;
  src.convertTo(dst, CV_8U, scale, shift);
}

}  // namespace

std::vector<cv::Rect> detect(const cv::Mat& frame, float min_peak_contrast, float offset) {
  std::vector<cv::Rect> out;
  if (frame.empty() || frame.channels() != 1) return out;
  const cv::Rect whole(0, 0, frame.cols, frame.rows);
  thread_local Workspace ws;

  // Temperatures, local mean and deviation.
  cv::Mat& t = ws.t;
  frame.convertTo(t, CV_32F, 0.01, offset);
  const cv::Size win(kMeanWindow, kMeanWindow);
  cv::multiply(t, t, ws.sq);
  cv::boxFilter(t, ws.mean, CV_32F, win, cv::Point(-1, -1), true, cv::BORDER_REFLECT_101);
  cv::boxFilter(ws.sq, ws.mean_sq, CV_32F, win, cv::Point(-1, -1), true, cv::BORDER_REFLECT_101);

  // Excess over the local mean and z-score in one pass, each operation as the
  // whole-image form computes it: dev = sqrt(|mean_sq - mean^2|) + 1e-7,
  // excess = max(t - mean, 0), z = excess / dev.
  ws.excess.create(t.size(), CV_32F);
  ws.z.create(t.size(), CV_32F);
  Range re, rz;
  for (int y = 0; y < t.rows; ++y) {
    const float* tr = t.ptr<float>(y);
    const float* mr = ws.mean.ptr<float>(y);
    const float* qr = ws.mean_sq.ptr<float>(y);
    float* er = ws.excess.ptr<float>(y);
    float* zr = ws.z.ptr<float>(y);
    for (int x = 0; x < t.cols; ++x) {
      const float m2 = mr[x] * mr[x];
      const float var = qr[x] - m2;
      const float dev = std::sqrt(std::fabs(var)) + 1e-7f;
      const float d = tr[x] - mr[x];
      const float e = std::max(d, 0.0f);
      const float zv = e / dev;
      er[x] = e;
      zr[x] = zv;
      re.lo = std::min(re.lo, e);
      re.hi = std::max(re.hi, e);
      rz.lo = std::min(rz.lo, zv);
      rz.hi = std::max(rz.hi, zv);
    }
  }
  const cv::Mat& excess = ws.excess;
  const cv::Mat& z = ws.z;

  normalize_to_127(excess, re, ws.excess8);
  normalize_to_127(z, rz, ws.z8);
  cv::add(ws.excess8, ws.z8, ws.score);  // saturating 8-bit

  const uint8_t thr = score_threshold(ws.score);
  cv::Mat& mask = ws.mask;
  cv::compare(ws.score, cv::Scalar(thr), mask, cv::CMP_GT);

  std::vector<std::vector<cv::Point>> contours;
  std::vector<cv::Vec4i> hierarchy;
  cv::findContours(mask, contours, hierarchy, cv::RETR_TREE, cv::CHAIN_APPROX_SIMPLE);

  for (const auto& contour : contours) {
    const cv::Rect box = cv::boundingRect(contour);
    const double area = std::fabs(cv::contourArea(contour));
    if (!(area > kMinArea && area < kMaxArea)) continue;
    const float aspect = static_cast<float>(std::max(box.width, box.height)) /
                         static_cast<float>(std::min(box.width, box.height));
    if (!(aspect < kMaxAspect)) continue;

    const cv::Mat t_box = t(box);
    const float mean_in = static_cast<float>(cv::mean(t_box)[0]);
    const cv::Rect surround =
        cv::Rect(box.x - box.width, box.y - box.height, 3 * box.width, 3 * box.height) & whole;
    const float mean_outer = static_cast<float>(cv::mean(t(surround))[0]);
    const cv::Mat ring = without_box(t, surround, box);
    const int negative = cv::countNonZero(ring < 0.0f);
    if (static_cast<double>(negative) > kMaxNegativeShare * static_cast<double>(ring.total())) continue;

    double max_in = 0, max_ring = 0;
    cv::minMaxLoc(t_box, nullptr, &max_in);
    cv::minMaxLoc(ring, nullptr, &max_ring);
    const float ring_mean = (9.0f * mean_outer - mean_in) / 8.0f;
    if (!(static_cast<float>(max_in) - ring_mean > kMinRingExcess)) continue;

    const int strong_excess = cv::countNonZero(excess(box) > 1.0f);
    const int strong_z = cv::countNonZero(z(box) > 1.0f);
    if (strong_excess < kMinStrongPixels && strong_z < kMinStrongPixels) continue;
    if (!(static_cast<float>(max_in - max_ring) > min_peak_contrast)) continue;

    // Uniqueness in the 100 x 100 neighbourhood.
    const cv::Rect window = cv::Rect(box.x + box.width / 2 - kUniqueWindow / 2, box.y + box.height / 2 - kUniqueWindow / 2,
                                     kUniqueWindow, kUniqueWindow) &
                            whole;
    int twins = 0;
    if (window.area() > 0) {
      const cv::Mat near = without_box(t, window, box);
      const float peak = static_cast<float>(max_in);
      cv::Mat in_band = (near >= peak - kUniqueBand) & (near <= peak + kUniqueBand);
      twins = cv::countNonZero(in_band);
    }
    if (twins > kMaxTwins) continue;
    out.push_back(box);
  }
  return out;
}

}  // namespace hotspot
