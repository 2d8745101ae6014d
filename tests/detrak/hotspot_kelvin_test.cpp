// The plug-in's stand-alone detector reads raw values as hundredths of a
// kelvin: the same spot is judged on degrees Celsius, so a scene a few
// degrees above 0 C on the thermal stage's scale lies below 0 C here and its
// surround counts as negative.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "hotspot/hotspot_detect.h"
#include "hotspot_kelvin.h"

namespace {

cv::Mat scene(uint16_t background) {
  cv::Mat m(256, 320, CV_16UC1, cv::Scalar(background));
  m(cv::Rect(150, 100, 3, 3)).setTo(cv::Scalar(background + 500));
  return m;
}

TEST(HotspotKelvin, UsesTheKelvinOffset) {
  // 300.00 K = 27 C: found by both scales.
  EXPECT_EQ(detect(scene(30000), 1.0f), (std::vector<cv::Rect>{cv::Rect(150, 100, 3, 3)}));
  // 265.00 K = -8 C, but +9 on the thermal stage's scale.
  const cv::Mat cold = scene(26500);
  EXPECT_TRUE(detect(cold, 1.0f).empty());
  EXPECT_EQ(hotspot::detect(cold, 1.0f, hotspot::kThermalStageOffset).size(), 1u);
  // The threshold argument is the peak contrast in degrees.
  EXPECT_TRUE(detect(scene(30000), 5.5f).empty());
}

}  // namespace
