// The plug-in's stand-alone hot-spot detector beside the accelerator path:
// raw frames in hundredths of a kelvin, temperatures in degrees Celsius.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

// Boxes of the spots warmer than their ring by more than min_peak_contrast
// degrees (hotspot::detect with the kelvin offset). The frame is not changed.
std::vector<cv::Rect> detect(cv::Mat frame, float min_peak_contrast);
