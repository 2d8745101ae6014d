// hotspot::detect per 640 x 512 frame against the same steps written
// directly in OpenCV with a full sort of the scores (the literal recipe), and
// against python3-opencv running the same steps (the threshold from the same
// histogram of the scores) when cv2 is importable. Rounds alternate between
// the sides; each side's figure is its thread CPU per frame after an untimed
// pass, and the ratios are medians of the rounds with min and max.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "../bench_load.h"
#include "hotspot/hotspot_detect.h"

namespace {

constexpr int kW = 640, kH = 512, kFrames = 20, kRounds = 7;

std::vector<cv::Mat> make_frames() {
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 8.0f);
  std::vector<cv::Mat> out;
  for (int f = 0; f < kFrames; ++f) {
    cv::Mat m(kH, kW, CV_16UC1);
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x)
        m.at<uint16_t>(y, x) = static_cast<uint16_t>(30000 + x + y / 2 + static_cast<int>(noise(rng)));
    for (int s = 0; s < 6; ++s) m(cv::Rect(40 + s * 95, 60 + (s * 77 + f * 5) % 380, 3 + s % 3, 3)).setTo(31000);
    out.push_back(m);
  }
  return out;
}

// The same steps with a full sort of the score image.
size_t detect_sorted(const cv::Mat& frame) {
  cv::Mat t, mean, sq, mean_sq, var, excess, z, e8, z8, score;
  frame.convertTo(t, CV_32F, 0.01, -256.0);
  cv::boxFilter(t, mean, CV_32F, cv::Size(30, 30), cv::Point(-1, -1), true, cv::BORDER_REFLECT_101);
  cv::multiply(t, t, sq);
  cv::boxFilter(sq, mean_sq, CV_32F, cv::Size(30, 30), cv::Point(-1, -1), true, cv::BORDER_REFLECT_101);
  cv::multiply(mean, mean, var);
  cv::Mat dev = cv::abs(mean_sq - var);
  cv::sqrt(dev, dev);
  excess = cv::max(t - mean, 0.0f);
  cv::divide(excess, dev + 1e-7, z);
  cv::normalize(excess, e8, 0, 127, cv::NORM_MINMAX, CV_8U);
  cv::normalize(z, z8, 0, 127, cv::NORM_MINMAX, CV_8U);
  cv::add(e8, z8, score);
  cv::Mat flat = score.reshape(1, 1).clone();
  cv::sort(flat, flat, cv::SORT_ASCENDING);
  const uint8_t thr = flat.at<uint8_t>(0, static_cast<int>(score.total() * 97 / 100));
  cv::Mat mask = score > thr;
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(mask, contours, cv::RETR_TREE, cv::CHAIN_APPROX_SIMPLE);
  return contours.size();
}

// Thread CPU milliseconds per frame.
template <class F>
double ms_per_frame(const std::vector<cv::Mat>& frames, F f) {
  const double t0 = bench_thread_cpu();
  size_t sink = 0;
  for (const cv::Mat& m : frames) sink += f(m);
  const double ms = (bench_thread_cpu() - t0) * 1000.0;
  if (sink == 12345678) std::puts("");
  return ms / static_cast<double>(frames.size());
}

// One round of the python3-opencv peer (its own untimed pass first); 0 on failure.
double python_round(const std::string& py) {
  const std::string cmd = py + " " + HOTSPOT_REF_PY + " 1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return 0;
  double ms = 0;
  if (std::fscanf(p, "%lf", &ms) != 1) ms = 0;
  if (pclose(p) != 0) ms = 0;
  return ms;
}

}  // namespace

int main() {
  cv::setNumThreads(1);
  bench_print_load("before");
  const std::vector<cv::Mat> frames = make_frames();
  // Debian's python3 carries python3-opencv; a python3 earlier on PATH may not.
  const std::string py = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  const bool have_py = std::system((py + " -c 'import cv2, numpy' >/dev/null 2>&1").c_str()) == 0;
  auto ours_frame = [](const cv::Mat& m) { return hotspot::detect(m, 1.0f, hotspot::kThermalStageOffset).size(); };
  ms_per_frame(frames, ours_frame);  // untimed pass, as the peer has
  ms_per_frame(frames, detect_sorted);
  std::vector<double> ours, sorted, python, r_sorted, r_python;
  bool py_failed = false;
  for (int r = 0; r < kRounds; ++r) {
    // The order of the sides turns every round.
    double o = 0, s = 0, p = 0;
    for (int k = 0; k < 3; ++k) {
      switch ((r + k) % 3) {
        case 0: o = ms_per_frame(frames, ours_frame); break;
        case 1: s = ms_per_frame(frames, detect_sorted); break;
        default:
          if (have_py) p = python_round(py);
          break;
      }
    }
    ours.push_back(o);
    sorted.push_back(s);
    if (o > 0) r_sorted.push_back(s / o);
    if (have_py && p > 0 && o > 0) {
      python.push_back(p);
      r_python.push_back(p / o);
    } else if (have_py) {
      py_failed = true;
    }
  }
  std::printf("detect, 640x512 frame, one thread: %.3f ms thread CPU per frame (%zu spots in the last frame)\n",
              bench_median(ours), ours_frame(frames.back()));
  std::printf("same steps with a full sort of the scores: %.3f ms per frame\n", bench_median(sorted));
  bench_print_ratio("ratio full sort / ours", r_sorted);
  if (!have_py) {
    std::printf("python3-opencv: cv2 (or numpy) is not importable here; peer not measured\n");
  } else {
    if (py_failed) std::printf("python3-opencv: the reference script failed in some rounds (left out)\n");
    std::printf("python3-opencv, same steps and the same histogram threshold: %.3f ms thread CPU per frame\n",
                bench_median(python));
    bench_print_ratio("ratio python3-opencv / ours", r_python);
  }
  bench_print_load("after");
  return 0;
}
