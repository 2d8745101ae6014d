// Local-contrast hot-spot detector (see hotspot_detect.h).
#include "hotspot/hotspot_detect.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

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

}  // namespace

std::vector<cv::Rect> detect(const cv::Mat& frame, float min_peak_contrast, float offset) {
  std::vector<cv::Rect> out;
  if (frame.empty() || frame.channels() != 1) return out;
  const cv::Rect whole(0, 0, frame.cols, frame.rows);

  // Temperatures, local mean and deviation.
  cv::Mat t;
  frame.convertTo(t, CV_32F, 0.01, offset);
  const cv::Size win(kMeanWindow, kMeanWindow);
  cv::Mat mean, sq, mean_sq;
  cv::boxFilter(t, mean, CV_32F, win, cv::Point(-1, -1), true, cv::BORDER_REFLECT_101);
  cv::multiply(t, t, sq);
  cv::boxFilter(sq, mean_sq, CV_32F, win, cv::Point(-1, -1), true, cv::BORDER_REFLECT_101);
  cv::Mat var;
  cv::multiply(mean, mean, var);
  cv::subtract(mean_sq, var, var);
  cv::Mat dev = cv::abs(var);
  cv::sqrt(dev, dev);

  // Excess over the local mean and z-score.
  cv::Mat excess;
  cv::subtract(t, mean, excess);
  excess = cv::max(excess, 0.0f);
  cv::Mat z;
  cv::add(dev, cv::Scalar(1e-7), dev);
  cv::divide(excess, dev, z);

  cv::Mat excess8, z8, score;
  cv::normalize(excess, excess8, 0, 127, cv::NORM_MINMAX, CV_8U);
  cv::normalize(z, z8, 0, 127, cv::NORM_MINMAX, CV_8U);
  cv::add(excess8, z8, score);  // saturating 8-bit

  const uint8_t thr = score_threshold(score);
  cv::Mat mask;
  cv::compare(score, cv::Scalar(thr), mask, cv::CMP_GT);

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
