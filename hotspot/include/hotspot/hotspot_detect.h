// Local-contrast hot-spot detector: finds small spots that are warmer than
// their surroundings in one single-channel raw temperature frame.
//
// The raw values become temperatures T = raw * 0.01 + offset (the thermal
// stage passes -256.0, the plug-in's detector -273.0, i.e. hundredths of a
// kelvin to degrees Celsius); each pixel is scored by its excess over the
// 30 x 30 local mean and by its local z-score, the top 3 % of scores become
// candidate blobs, and a blob is accepted when it is small (contour area
// strictly between 2 and 700), compact (aspect below 4), clearly warmer than
// the ring around it and unique in its 100 x 100 neighbourhood.
//
// Near the left and top edges the surround and the uniqueness window are
// clamped to the frame; the object's own box is cleared where it lies in the
// clamped rectangle, so spots at an edge are judged like any other.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

namespace hotspot {

// The accepted boxes in frame pixels, in contour-search order. `frame` is any
// single-channel matrix (CV_16U from a thermal camera); it is not changed.
// min_peak_contrast: how much warmer than the hottest surround pixel the
// spot's peak must be. An empty or multi-channel frame gives no boxes.
std::vector<cv::Rect> detect(const cv::Mat& frame, float min_peak_contrast, float offset);

// Offsets of the two callers.
constexpr float kThermalStageOffset = -256.0f;
constexpr float kKelvinOffset = -273.0f;

}  // namespace hotspot
