// Stand-alone hot-spot detector of the plug-in (see hotspot_kelvin.h).
#include "hotspot_kelvin.h"

#include "hotspot/hotspot_detect.h"

std::vector<cv::Rect> detect(cv::Mat frame, float min_peak_contrast) {
  return hotspot::detect(frame, min_peak_contrast, hotspot::kKelvinOffset);
}
