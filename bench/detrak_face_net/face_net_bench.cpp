// The face detector network of the inference runtime stand-in against the
// frontal-face cascade, on the same pictures, through the runtime's streams.
//
// Pictures: 1920x1080 frames squeezed to the 640x640 RGB input as the
// plug-in's conversion does: the photograph of python3-skimage with its face
// filling a quarter to a third of the frame height (three placements), the
// simulated camera's pattern and noise.
// (1) Cost: frames per second per core and thread CPU milliseconds per frame
//     of each side (inference runs in the writing thread; OpenCV on one
//     thread), in alternating rounds over all pictures; the ratio network /
//     cascade as median with min and max beside the load average.
// (2) Boxes: on each photograph placement, the IoU of each side's best box
//     with the face marked by hand, and the ratio network / cascade.
// (3) Box stability: the photograph drifting 4 px right and 2 px down per
//     frame with fresh sensor noise each frame, 40 frames; per side the frames
//     where a box covers the face (IoU >= 0.5 with the marked face), the
//     other boxes, and, with the known drift taken out, the frame-to-frame
//     IoU of the face's box and the spread of its centre and width.
//
//   face_net_bench [frames per picture per round = 10] [rounds = 5, at least 5]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "../bench_load.h"
#include "airt/airt.h"
#include "v4l2sim.h"

namespace {

constexpr int kW = 1920, kH = 1080;
const std::string kFix = std::string(UNIT_FIXTURES_DIR) + "/detrak/";
const char* kPhoto = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";
// The face in the 512x512 photograph, marked by hand (brow to chin, ear to ear).
const cv::Rect2d kFace(175, 80, 100, 105);
constexpr uint32_t kNV12 = uint32_t('N') | uint32_t('V') << 8 | uint32_t('1') << 16 | uint32_t('2') << 24;

struct Placement {
  double k, tx, ty;
};
const Placement kPlacements[] = {{3.75, 0, 0}, {3.0, 300, -100}, {3.2, -200, -60}};

cv::Mat place(const cv::Mat& photo, const Placement& p) {
  const cv::Mat m = (cv::Mat_<double>(2, 3) << p.k, 0, p.tx, 0, p.k, p.ty);
  cv::Mat f;
  cv::warpAffine(photo, f, m, cv::Size(kW, kH));
  return f;
}

cv::Rect2d placed_face(const Placement& p) {
  return cv::Rect2d(kFace.x * p.k + p.tx, kFace.y * p.k + p.ty, kFace.width * p.k, kFace.height * p.k);
}

// The network input the plug-in makes of a BGR frame.
cv::Mat to_input(const cv::Mat& bgr, const airt::NetworkSpec& spec) {
  cv::Mat rgb, in;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  cv::resize(rgb, in, cv::Size(int(spec.width), int(spec.height)), 0, 0, cv::INTER_LINEAR);
  return in;
}

double iou(const cv::Rect2d& a, const cv::Rect2d& b) {
  const double inter = (a & b).area();
  const double uni = a.area() + b.area() - inter;
  return uni > 0 ? inter / uni : 0;
}

struct Side {
  const char* name;
  std::unique_ptr<airt::VDevice> dev;
  std::shared_ptr<airt::ConfiguredNetworkGroup> group;
  std::vector<airt::InputVStream> in;
  std::vector<airt::OutputVStream> out;
  airt::NetworkSpec spec;
  std::vector<float> result;

  bool open(const std::string& path) {
    auto hef = airt::Hef::create(path);
    if (!hef) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), airt::status_text(hef.status()));
      return false;
    }
    spec = hef.value().spec();
    airt::VDeviceParams vp;
    airt::init_vdevice_params(&vp);
    auto d = airt::VDevice::create(vp);
    if (!d) return false;
    dev = d.release();
    auto cp = dev->create_configure_params(hef.value());
    auto groups = dev->configure(hef.value(), cp.value());
    if (!groups) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), airt::status_text(groups.status()));
      return false;
    }
    group = groups.value()[0];
    auto ip = group->make_input_vstream_params(false, airt::FormatType::UINT8, 10000, 2, "");
    auto op = group->make_output_vstream_params(false, airt::FormatType::FLOAT32, 10000, 2, "");
    auto i = airt::VStreamsBuilder::create_input_vstreams(*group, ip.value());
    auto o = airt::VStreamsBuilder::create_output_vstreams(*group, op.value());
    if (!i || !o) return false;
    in = i.release();
    out = o.release();
    result.resize(out[0].get_frame_size() / sizeof(float));
    return true;
  }
  bool run(const cv::Mat& input) {
    return in[0].write(input.data, input.total() * input.elemSize()) == airt::AIRT_SUCCESS &&
           out[0].read(result.data(), result.size() * sizeof(float)) == airt::AIRT_SUCCESS;
  }
  // Class 1 boxes of the last result in frame pixels, best first.
  std::vector<cv::Rect2d> boxes() const {
    std::vector<cv::Rect2d> v;
    for (int i = 0; i < int(result[0]); ++i) {
      const float* r = &result[1 + 5 * size_t(i)];
      v.emplace_back(r[1] * kW, r[0] * kH, (r[3] - r[1]) * kW, (r[2] - r[0]) * kH);
    }
    return v;
  }
};

struct Cost {
  double cpu_ms = -1, fps = -1;
};

// One round of a side over every picture: thread CPU ms per frame and frames
// per second of wall time (one thread: per core).
Cost round_of(Side& s, const std::vector<cv::Mat>& inputs, int frames) {
  for (const auto& in : inputs)
    if (!s.run(in)) return {};
  const double c0 = bench_thread_cpu();
  const auto t0 = std::chrono::steady_clock::now();
  int n = 0;
  for (const auto& in : inputs)
    for (int i = 0; i < frames; ++i, ++n)
      if (!s.run(in)) return {};
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return {(bench_thread_cpu() - c0) * 1000.0 / n, n / wall};
}

struct Stability {
  int found = 0, extra = 0, frames = 0;
  std::vector<double> step_iou, truth_iou, cx, cy, w;
};

// Per frame the box that overlaps the face most counts as the face (IoU with
// the face marked by hand at least 0.5); every other box is an extra one.
void stability(Side& s, const cv::Mat& photo, int frames, Stability* st) {
  cv::RNG rng(3);
  cv::Rect2d prev;
  bool have_prev = false;
  for (int i = 0; i < frames; ++i) {
    const Placement p{3.2, -200.0 + 4 * i, -60.0 + 2 * i};
    cv::Mat f = place(photo, p), grain(f.size(), CV_16SC3), noisy;
    rng.fill(grain, cv::RNG::NORMAL, 0, 4);
    f.convertTo(noisy, CV_16SC3);
    noisy += grain;
    noisy.convertTo(f, CV_8UC3);
    st->frames++;
    if (!s.run(to_input(f, s.spec))) continue;
    const cv::Rect2d truth = placed_face(p);
    auto boxes = s.boxes();
    double best = 0;
    cv::Rect2d face;
    for (const auto& b : boxes)
      if (iou(b, truth) > best) {
        best = iou(b, truth);
        face = b;
      }
    if (best < 0.5) {
      st->extra += int(boxes.size());
      have_prev = false;
      continue;
    }
    st->found++;
    st->extra += int(boxes.size()) - 1;
    st->truth_iou.push_back(best);
    // The box with the known drift taken out.
    const cv::Rect2d r(face.x - 4 * i, face.y - 2 * i, face.width, face.height);
    if (have_prev) st->step_iou.push_back(iou(prev, r));
    st->cx.push_back(r.x + r.width / 2);
    st->cy.push_back(r.y + r.height / 2);
    st->w.push_back(r.width);
    prev = r;
    have_prev = true;
  }
}

double spread(const std::vector<double>& v) {
  if (v.size() < 2) return 0;
  double m = 0, ss = 0;
  for (double x : v) m += x;
  m /= double(v.size());
  for (double x : v) ss += (x - m) * (x - m);
  return std::sqrt(ss / double(v.size() - 1));
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const int rounds = argc > 2 ? std::max(kBenchMinRounds, std::atoi(argv[2])) : kBenchMinRounds;
  const cv::Mat photo = cv::imread(kPhoto, cv::IMREAD_COLOR);
  if (photo.empty()) {
    std::fprintf(stderr, "%s missing (python3-skimage)\n", kPhoto);
    return 1;
  }
  cv::setNumThreads(1);
  Side net{"network"}, cascade{"cascade"};
  if (!net.open(kFix + "face_net.hef")) {
    std::fprintf(stderr, "the face network did not configure (platform/airt/models installed? scripts/install-deps.sh)\n");
    return 1;
  }
  if (!cascade.open(kFix + "face_cpu.hef")) return 1;

  std::vector<cv::Mat> frames_bgr;
  for (const auto& p : kPlacements) frames_bgr.push_back(place(photo, p));
  v4l2sim_pattern pattern(kNV12, kW, kH);
  std::vector<uint8_t> nv12(pattern.bytes());
  pattern.draw(nv12.data(), 17);
  cv::Mat camera, noise(kH, kW, CV_8UC3);
  cv::cvtColor(cv::Mat(kH * 3 / 2, kW, CV_8UC1, nv12.data()), camera, cv::COLOR_YUV2BGR_NV12);
  cv::RNG(5).fill(noise, cv::RNG::UNIFORM, 0, 256);
  frames_bgr.push_back(camera);
  frames_bgr.push_back(noise);
  std::vector<cv::Mat> inputs;
  for (const auto& f : frames_bgr) inputs.push_back(to_input(f, net.spec));

  std::printf("face network (%s) vs frontal-face cascade (%s): %zu pictures (3 photograph placements, the simulated "
              "camera's pattern, noise) of %dx%d squeezed to %ux%u, %d frames each per round, %d rounds, one thread\n",
              net.spec.name.c_str(), cascade.spec.name.c_str(), inputs.size(), kW, kH, net.spec.width, net.spec.height,
              frames, rounds);
  bench_print_load("before");
  std::vector<double> net_cpu, cas_cpu, net_fps, cas_fps, ratio;
  for (int r = 0; r < rounds; ++r) {
    Cost a, b;
    for (int k = 0; k < 2; ++k) {
      if ((r + k) % 2 == 0) a = round_of(net, inputs, frames);
      else b = round_of(cascade, inputs, frames);
    }
    if (a.cpu_ms <= 0 || b.cpu_ms <= 0) {
      std::printf("round %d FAILED (an inference failed)\n", r);
      continue;
    }
    net_cpu.push_back(a.cpu_ms);
    cas_cpu.push_back(b.cpu_ms);
    net_fps.push_back(a.fps);
    cas_fps.push_back(b.fps);
    ratio.push_back(a.cpu_ms / b.cpu_ms);
  }
  const bench_spread nc = bench_summarize(net_cpu), cc = bench_summarize(cas_cpu);
  std::printf("(1) network: %.2f frames/s per core, %.3f ms thread CPU per frame (min %.3f - max %.3f)\n",
              bench_median(net_fps), nc.median, nc.min, nc.max);
  std::printf("    cascade: %.2f frames/s per core, %.3f ms thread CPU per frame (min %.3f - max %.3f)\n",
              bench_median(cas_fps), cc.median, cc.min, cc.max);
  bench_print_ratio("    ratio network / cascade thread CPU per frame", ratio);

  std::printf("(2) boxes against the face marked by hand (IoU of the best box; boxes found)\n");
  std::vector<double> iou_ratio;
  for (size_t i = 0; i < std::size(kPlacements); ++i) {
    const cv::Rect2d truth = placed_face(kPlacements[i]);
    double best[2] = {0, 0};
    size_t found[2] = {0, 0};
    Side* sides[2] = {&net, &cascade};
    for (int s = 0; s < 2; ++s) {
      sides[s]->run(inputs[i]);
      auto b = sides[s]->boxes();
      found[s] = b.size();
      for (const auto& r : b) best[s] = std::max(best[s], iou(r, truth));
    }
    std::printf("    photograph x%.2f at (%.0f, %.0f): network %.3f (%zu), cascade %.3f (%zu), ratio %.3f\n",
                kPlacements[i].k, kPlacements[i].tx, kPlacements[i].ty, best[0], found[0], best[1], found[1],
                best[1] > 0 ? best[0] / best[1] : 0.0);
    if (best[1] > 0) iou_ratio.push_back(best[0] / best[1]);
  }
  for (size_t i = std::size(kPlacements); i < inputs.size(); ++i) {
    net.run(inputs[i]);
    cascade.run(inputs[i]);
    std::printf("    %s: network %zu boxes, cascade %zu boxes\n", i == std::size(kPlacements) ? "pattern" : "noise",
                net.boxes().size(), cascade.boxes().size());
  }
  const bench_spread ir = bench_summarize(iou_ratio);
  std::printf("    IoU ratio network / cascade: median %.3f (min %.3f - max %.3f)\n", ir.median, ir.min, ir.max);

  std::printf("(3) box stability: the photograph drifting (4, 2) px per frame, sensor noise, 40 frames\n");
  for (Side* s : {&net, &cascade}) {
    Stability st;
    stability(*s, photo, 40, &st);
    const bench_spread si = bench_summarize(st.step_iou), ti = bench_summarize(st.truth_iou);
    std::printf("    %-8s face found in %d of %d frames (IoU with the marked face median %.3f), %d extra boxes; "
                "frame-to-frame IoU median %.3f (min %.3f); spread (sd) of centre x %.2f px, y %.2f px, width "
                "%.2f px\n",
                s->name, st.found, st.frames, ti.median, st.extra, si.median, si.min, spread(st.cx), spread(st.cy),
                spread(st.w));
  }
  bench_print_load("after");
  return 0;
}
