// Tracker and detection benchmark of the AI plug-in.
//
// (a) Update time per frame of ByteTrack and BoT-SORT (without appearance),
//     called through the plug-in's glue, for 10, 50 and 100 objects of a
//     synthetic scene with ground truth (and, marked "*", BoT-SORT with a
//     Kalman step of one frame instead of the unit's 1 / frame rate, to
//     show what the step decides); the same detections go to the IoU
//     tracker node-moving-things-tracker (npm) run by Node.js when it is
//     installed (install_reference.sh), with its greedy matcher and with its
//     Hungarian one, each timed warm (median of passes after an untimed
//     one). MOTA and IDF1 of every tracker come
//     from mot_metrics.py (numpy/scipy), which checks itself first.
// (b) Detection frames per second on one core of the CPU inference stand-in
//     at 640 x 640 (the photograph of python3-skimage, squeezed as the 2D
//     engine does for a 1920 x 1080 frame): the cascade, HOG + cascade and
//     face detector network files.
//
// (c) Growth of ByteTrack's and BoT-SORT's thread CPU per frame with the
//     number of objects (50 .. 1000) on the same kind of scene: medians of
//     alternating rounds with min-max, the load average beside them, and
//     the exponent k of a least-squares fit cpu ~ objects^k.
//
//   tracker_bench [work dir] [--rounds N] [--tracking-only] [--growth-only [--objects N]]
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "../bench_load.h"
#include "airt/airt.h"
#include "block.h"
#include "context.h"

namespace {

const std::string kHere = BENCH_SOURCE_DIR;
const std::string kFix = std::string(UNIT_FIXTURES_DIR) + "/detrak/";

struct Box {
  int id;
  float x, y, w, h;
};
using Frames = std::vector<std::vector<Box>>;  // per frame

// Objects moving with constant velocity in the 640 x 640 network space,
// bouncing at the edges. Detections: jittered boxes, 5 % missed, about one
// false box every second frame.
void make_scene(int objects, int frames, uint32_t seed, Frames& truth, Frames& dets, std::vector<std::vector<float>>& scores) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> U(0.f, 1.f);
  std::normal_distribution<float> jitter(0.f, 1.0f);
  struct Obj {
    float x, y, vx, vy, w, h;
  };
  std::vector<Obj> obj(static_cast<size_t>(objects));
  for (auto& o : obj) {
    o.w = 16 + 30 * U(rng);
    o.h = 30 + 40 * U(rng);
    o.x = U(rng) * (640 - o.w);
    o.y = U(rng) * (640 - o.h);
    o.vx = (U(rng) - 0.5f) * 6;
    o.vy = (U(rng) - 0.5f) * 6;
  }
  truth.assign(size_t(frames), {});
  dets.assign(size_t(frames), {});
  scores.assign(size_t(frames), {});
  for (int f = 0; f < frames; ++f) {
    for (size_t i = 0; i < obj.size(); ++i) {
      Obj& o = obj[i];
      o.x += o.vx;
      o.y += o.vy;
      if (o.x < 0 || o.x + o.w > 640) o.vx = -o.vx, o.x = std::clamp(o.x, 0.f, 640 - o.w);
      if (o.y < 0 || o.y + o.h > 640) o.vy = -o.vy, o.y = std::clamp(o.y, 0.f, 640 - o.h);
      truth[size_t(f)].push_back({int(i) + 1, o.x, o.y, o.w, o.h});
      if (U(rng) < 0.05f) continue;
      dets[size_t(f)].push_back({-1, o.x + jitter(rng), o.y + jitter(rng), o.w + jitter(rng), o.h + jitter(rng)});
      scores[size_t(f)].push_back(0.65f + 0.3f * U(rng));
    }
    if (U(rng) < 0.5f) {
      dets[size_t(f)].push_back({-1, U(rng) * 600, U(rng) * 600, 20 + 20 * U(rng), 30 + 30 * U(rng)});
      scores[size_t(f)].push_back(0.55f + 0.2f * U(rng));
    }
  }
}

void write_mot(const std::string& path, const Frames& fr, double scale = 1.0) {
  std::ofstream out(path);
  for (size_t f = 0; f < fr.size(); ++f)
    for (const auto& b : fr[f])
      out << f + 1 << "," << b.id << "," << b.x * scale << "," << b.y * scale << "," << b.w * scale << "," << b.h * scale
          << "\n";
}

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

struct Result {
  double ms_per_frame = 0;      // wall clock
  double cpu_ms_per_frame = 0;  // CPU time of the calling thread
  Frames tracks;
};

template <class Step>
Result run_tracker(const Frames& dets, const std::vector<std::vector<float>>& scores, Step step) {
  Result r;
  auto det = std::make_unique<detrak::detections_t>();
  double total = 0, cpu = 0;
  for (size_t f = 0; f < dets.size(); ++f) {
    int n = 0;
    for (size_t i = 0; i < dets[f].size() && n < detrak::kMaxDetections; ++i, ++n) {
      const Box& b = dets[f][i];
      det->boxes[n][0] = b.y;
      det->boxes[n][1] = b.x;
      det->boxes[n][2] = b.y + b.h;
      det->boxes[n][3] = b.x + b.w;
      det->class_ids[n] = 1;
      det->scores[n] = scores[f][i];
    }
    const double c0 = thread_cpu_ms();
    auto t0 = std::chrono::steady_clock::now();
    int m = step(*det, n);
    total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    cpu += thread_cpu_ms() - c0;
    std::vector<Box> out;
    for (int i = 0; i < m; ++i)
      out.push_back({int(det->track_ids[i]), det->boxes[i][1], det->boxes[i][0], det->boxes[i][3] - det->boxes[i][1],
                     det->boxes[i][2] - det->boxes[i][0]});
    r.tracks.push_back(out);
  }
  r.ms_per_frame = total / double(dets.size());
  r.cpu_ms_per_frame = cpu / double(dets.size());
  return r;
}

std::string run_cmd(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

bool exists(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}


// Least-squares slope of log(y) over log(x).
double fitted_exponent(const std::vector<double>& x, const std::vector<double>& y) {
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  const double n = double(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    const double lx = std::log(x[i]), ly = std::log(y[i]);
    sx += lx, sy += ly, sxx += lx * lx, sxy += lx * ly;
  }
  return (n * sxy - sx * sy) / (n * sxx - sx * sx);
}

// (c): thread CPU per frame of both trackers (through the glue, as in (a))
// at growing object counts, rounds alternating between the trackers.
int growth(int rounds, int only_objects) {
  std::vector<int> kCounts = {50, 100, 200, 500, 1000};
  if (only_objects > 0) kCounts = {only_objects};
  const int frames = 150;
  std::printf("\n(c) thread CPU ms per frame against objects, %d frames, median [min-max] of %d alternating rounds\n",
              frames, rounds);
  std::printf("%-8s %-28s %-28s %-20s  %s\n", "objects", "ByteTrack", "BoT-SORT (no ReID)", "BoT/Byte per round",
              "load average");
  std::vector<double> xs, byte_med, bot_med;
  char headline[256] = "";
  for (int objects : kCounts) {
    Frames truth, dets;
    std::vector<std::vector<float>> scores;
    make_scene(objects, frames, 42u + uint32_t(objects), truth, dets, scores);
    std::vector<double> cpu[2], ratio;
    for (int round = 0; round < rounds; ++round) {
      double this_round[2] = {0, 0};
      for (int k = 0; k < 2; ++k) {
        // Alternate which tracker goes first.
        const int which = (round + k) % 2;
        Result r;
        if (which == 0) {
          byte_track::BYTETracker bt(30, 30, 0.5f, 0.6f, 0.8f);
          r = run_tracker(dets, scores, [&](detrak::detections_t& d, int n) {
            return detrak::run_tracking(bt, n, d.track_ids, d.class_ids, d.boxes, d.scores, ~0ull, ~0ull, 5.0f);
          });
        } else {
          TrackerParams tp;
          tp.enable_reid = false;
          tp.track_buffer = 30;
          std::fflush(stdout);
          const int saved = ::dup(1);
          const int null_fd = ::open("/dev/null", O_WRONLY);
          if (null_fd >= 0) ::dup2(null_fd, 1);
          BoTSORT bs(0, tp, ReIDParams{});
          std::fflush(stdout);
          if (saved >= 0) ::dup2(saved, 1), ::close(saved);
          if (null_fd >= 0) ::close(null_fd);
          block_t frame{};
          frame.width = 1920;
          frame.height = 1080;
          auto imp = std::make_unique<detrak::hailo_imp_t>();
          imp->botsort_params[0] = tp;
          r = run_tracker(dets, scores, [&](detrak::detections_t& d, int n) {
            return detrak::run_botsort(imp.get(), nullptr, &frame, bs, n, d.track_ids, 5.0f, d.class_ids, d.boxes,
                                       d.scores, ~0ull, ~0ull, 0, 0);
          });
        }
        cpu[which].push_back(r.cpu_ms_per_frame);
        this_round[which] = r.cpu_ms_per_frame;
      }
      ratio.push_back(this_round[1] / this_round[0]);
    }
    auto cell = [](const std::vector<double>& v, int digits) {
      char t[64];
      std::snprintf(t, sizeof t, "%.*f [%.*f-%.*f]", digits, median(v), digits, *std::min_element(v.begin(), v.end()),
                    digits, *std::max_element(v.begin(), v.end()));
      return std::string(t);
    };
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("%-8d %-28s %-28s %-20s  %.2f %.2f %.2f\n", objects, cell(cpu[0], 4).c_str(), cell(cpu[1], 4).c_str(),
                cell(ratio, 2).c_str(), load[0], load[1], load[2]);
    if (objects == 500) {
        std::snprintf(headline, sizeof headline,
                      "500 objects, thread CPU ms per frame, median [min-max] of %d alternating rounds: ByteTrack %s, "
                      "BoT-SORT %s (load average %.2f %.2f %.2f)\n",
                      rounds, cell(cpu[0], 3).c_str(), cell(cpu[1], 3).c_str(), load[0], load[1], load[2]);
    }
    xs.push_back(objects);
    byte_med.push_back(median(cpu[0]));
    bot_med.push_back(median(cpu[1]));
  }
  // The fit over all counts, and without the last count (at 1000 objects
  // the boxes cover the 640 x 640 frame almost four times over, and the
  // crowd becomes one large assignment problem).
  for (size_t used = xs.size(); used > 1 && used + 2 > xs.size(); --used) {
    const std::vector<double> x(xs.begin(), xs.begin() + long(used)), by(byte_med.begin(), byte_med.begin() + long(used)),
        bo(bot_med.begin(), bot_med.begin() + long(used));
    std::printf("growth exponent (fit over %d..%d objects): ByteTrack %.2f, BoT-SORT %.2f\n", kCounts[0],
                kCounts[used - 1], fitted_exponent(x, by), fitted_exponent(x, bo));
  }
  if (headline[0] != 0) std::printf("%s", headline);
  bench_print_load("after growth");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = "/tmp/detrak_tracker_bench";
  int rounds = 7;
  bool detection = true;
  bool growth_only = false;
  int only_objects = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--tracking-only") {
      detection = false;
    } else if (a == "--objects" && i + 1 < argc) {
      only_objects = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--growth-only") {
      growth_only = true;
    } else {
      dir = a;
    }
  }
  bench_print_load("before");
  if (growth_only) return growth(std::max(rounds, 5), only_objects);
  ::mkdir(dir.c_str(), 0755);
  const std::string py = exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  const std::string metrics = py + " " + kHere + "/mot_metrics.py";
  std::string self = run_cmd(metrics + " --selftest 2>&1");
  std::printf("metric script self-test: %s\n", self.c_str());
  const bool have_metrics = self == "selftest ok";
  const std::string ref_dir = kHere + "/node_modules/node-moving-things-tracker";
  const bool have_ref = exists(ref_dir) && !run_cmd("command -v node").empty();
  if (!have_ref) std::printf("reference tracker: not installed (run %s/install_reference.sh)\n", kHere.c_str());

  std::printf("\n(a) tracker update per frame, synthetic scene of 300 frames, median of %d rounds\n", rounds);
  std::printf("%-8s %-22s %12s %12s %8s %8s\n", "objects", "tracker", "ms/frame", "cpu ms/frame", "MOTA", "IDF1");
  for (int objects : {10, 50, 100}) {
    Frames truth, dets;
    std::vector<std::vector<float>> scores;
    make_scene(objects, 300, 42u + uint32_t(objects), truth, dets, scores);
    const std::string gt = dir + "/gt_" + std::to_string(objects) + ".txt";
    write_mot(gt, truth);
    Frames dets_out = dets;
    write_mot(dir + "/det_" + std::to_string(objects) + ".txt", dets_out);

    // Rounds of the trackers alternate, each round with fresh trackers; the
    // figure is the median of the rounds.
    //
    // Besides the unit's BoT-SORT (Kalman time step 1 / frame rate, 30 fps
    // here) the same tracker runs with a time step of one frame: built at
    // frame rate 1 (time step 1), then given frame rate 30 and buffer 30
    // through update_runtime_frame_rate, which keeps the filter's time step,
    // so every other value equals the unit's run. It is not a configuration
    // of the unit; it shows how much of BoT-SORT's identity keeping the
    // filter's time step decides (its velocity noise is weighted per step,
    // so with steps of 1/30 s the velocity is hardly learnt and the
    // prediction trails a moving object).
    enum { kByte, kBot, kBotStep1, kRuns };
    Result res[kRuns];
    std::vector<double> wall[kRuns], cpu[kRuns];
    auto run_botsort = [&](int construct_rate) {
      TrackerParams tp;
      tp.enable_reid = false;
      tp.track_buffer = 30;
      tp.frame_rate = construct_rate;
      // The tracker announces itself on standard output at construction;
      // that line is kept out of the table.
      std::fflush(stdout);
      const int saved = ::dup(1);
      const int null_fd = ::open("/dev/null", O_WRONLY);
      if (null_fd >= 0) ::dup2(null_fd, 1);
      BoTSORT bs(0, tp, ReIDParams{});
      std::fflush(stdout);
      if (saved >= 0) ::dup2(saved, 1);
      if (saved >= 0) ::close(saved);
      if (null_fd >= 0) ::close(null_fd);
      if (construct_rate != 30) bs.update_runtime_frame_rate(30, 30);
      block_t frame{};
      frame.width = 1920;
      frame.height = 1080;
      auto imp = std::make_unique<detrak::hailo_imp_t>();
      imp->botsort_params[0] = tp;
      return run_tracker(dets, scores, [&](detrak::detections_t& d, int n) {
        return detrak::run_botsort(imp.get(), nullptr, &frame, bs, n, d.track_ids, 5.0f, d.class_ids, d.boxes,
                                   d.scores, ~0ull, ~0ull, 0, 0);
      });
    };
    for (int round = 0; round < rounds; ++round) {
      for (int k = 0; k < kRuns; ++k) {
        Result r;
        if (k == kByte) {
          byte_track::BYTETracker bt(30, 30, 0.5f, 0.6f, 0.8f);
          r = run_tracker(dets, scores, [&](detrak::detections_t& d, int n) {
            return detrak::run_tracking(bt, n, d.track_ids, d.class_ids, d.boxes, d.scores, ~0ull, ~0ull, 5.0f);
          });
        } else {
          r = run_botsort(k == kBot ? 30 : 1);
        }
        wall[k].push_back(r.ms_per_frame);
        cpu[k].push_back(r.cpu_ms_per_frame);
        if (round == 0) res[k] = std::move(r);
      }
    }
    struct Row {
      const char* name;
      double ms;
      double cpu_ms;
      std::string file;
    };
    static const char* const kNames[kRuns] = {"ByteTrack", "BoT-SORT (no ReID)", "BoT-SORT 1-frame step*"};
    static const char* const kFiles[kRuns] = {"bytetrack_", "botsort_", "botsort_step1_"};
    std::vector<Row> rows;
    for (int k = 0; k < kRuns; ++k) {
      rows.push_back({kNames[k], median(wall[k]), median(cpu[k]), dir + "/" + kFiles[k] + std::to_string(objects) + ".txt"});
      write_mot(rows.back().file, res[k].tracks);
    }
    if (have_ref) {
      // The reference with each of its matchers, timed warm (median of
      // passes after an untimed one).
      static const struct {
        const char* matcher;
        const char* name;
      } kRefs[] = {{"kdTree", "moving-things greedy"}, {"munkres", "moving-things Hungar."}};
      for (const auto& ref : kRefs) {
        const std::string out = dir + "/reference_" + ref.matcher + "_" + std::to_string(objects) + ".txt";
        std::string ms = run_cmd("node " + kHere + "/iou_reference.js " + dir + "/det_" + std::to_string(objects) +
                                 ".txt " + out + " " + ref.matcher + " " + std::to_string(std::max(rounds, 3)) +
                                 " 2>&1");
        // Node.js gives the wall time of the updates only.
        rows.push_back({ref.name, std::atof(ms.c_str()), -1.0, out});
      }
    }
    for (const auto& r : rows) {
      std::string acc = have_metrics ? run_cmd(metrics + " " + gt + " " + r.file + " 2>&1") : "- -";
      double mota = 0, idf1 = 0;
      std::sscanf(acc.c_str(), "%lf %lf", &mota, &idf1);
      char cpu_text[32] = "-";
      if (r.cpu_ms >= 0) std::snprintf(cpu_text, sizeof cpu_text, "%.4f", r.cpu_ms);
      std::printf("%-8d %-22s %12.4f %12s %8.3f %8.3f\n", objects, r.name, r.ms, cpu_text, mota, idf1);
    }
  }

  std::printf("* not the unit's BoT-SORT: its Kalman filter steps one frame instead of 1 / frame rate\n");
  bench_print_load("after tracking");
  growth(std::max(rounds, 5), 0);
  if (!detection) return 0;
  std::printf("\n(b) detection on one core, 640 x 640 input\n");
  cv::setNumThreads(1);
  cv::Mat photo = cv::imread("/usr/lib/python3/dist-packages/skimage/data/astronaut.png", cv::IMREAD_COLOR);
  cv::Mat frame(1080, 1920, CV_8UC3, cv::Scalar(0, 0, 0));
  if (!photo.empty()) {
    cv::Mat scaled;
    cv::resize(photo, scaled, cv::Size(1080, 1080));
    scaled.copyTo(frame(cv::Rect(420, 0, 1080, 1080)));
  }
  cv::Mat rgb, in;
  cv::cvtColor(frame, rgb, cv::COLOR_BGR2RGB);
  cv::resize(rgb, in, cv::Size(640, 640));
  for (const char* net : {"face_cpu.hef", "people_cpu.hef", "face_net.hef"}) {
    auto hef = airt::Hef::create(kFix + net);
    if (!hef) {
      std::printf("%-16s %s\n", net, airt::status_text(hef.status()));
      continue;
    }
    airt::VDeviceParams vp;
    airt::init_vdevice_params(&vp);
    auto dev = airt::VDevice::create(vp);
    auto cp = dev.value()->create_configure_params(hef.value());
    auto groups = dev.value()->configure(hef.value(), cp.value());
    if (!groups) {
      std::printf("%-16s %s\n", net, airt::status_text(groups.status()));
      continue;
    }
    auto& g = *groups.value()[0];
    auto inputs = airt::VStreamsBuilder::create_input_vstreams(
        g, g.make_input_vstream_params(false, airt::FormatType::UINT8, 10000, 2, "").value());
    auto outputs = airt::VStreamsBuilder::create_output_vstreams(
        g, g.make_output_vstream_params(false, airt::FormatType::FLOAT32, 10000, 2, "").value());
    auto& vin = inputs.value()[0];
    auto& vout = outputs.value()[0];
    std::vector<float> out(vout.get_frame_size() / sizeof(float));
    // one warm-up, then timed frames
    vin.write(in.data, in.total() * 3);
    vout.read(out.data(), out.size() * sizeof(float));
    const int runs = 30;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < runs; ++i) {
      vin.write(in.data, in.total() * 3);
      vout.read(out.data(), out.size() * sizeof(float));
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%-16s %8.2f frames/s per core (%d boxes of class 1)\n", net, runs / s, int(out[0]));
  }
  return 0;
}
