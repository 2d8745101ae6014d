// Inference runtime stand-in: network files, streams and the CPU backends.
#include "airt/airt.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <thread>

#include <sys/stat.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "face_net.h"

namespace airt {

namespace {
// Turns a text description of a network into OpenCV detectors or an appearance descriptor and
// answers each frame with a flat float vector. Control runs from Hef::create, which parses and
// checks the text, through VDevice::configure, which builds a Pipeline and loads its models, to
// the input and output streams, which both work on that Pipeline. A write runs the inference on
// the caller's own thread and queues the result; a read takes the oldest one, so the two sides
// share the bounded queue and the abort flag. run_once infers on a Pipeline of its own, without
// streams.
constexpr int kReidDim = 512;
constexpr int kHueBins = 12, kSatBins = 4, kValBins = 8;  // 384 colour bins
constexpr int kGradCells = 4, kGradBins = 32;             // 128 gradient bins
// describe() writes both histograms into a vector of kReidDim floats without bounds checks, so the
// bin counts must add up: 12 * 4 * 8 + 4 * 32 = 512.
static_assert(kHueBins * kSatBins * kValBins + kGradCells * kGradBins == kReidDim);

// A path without a slash gives ".", and one directly under the root gives an empty string, which
// still works where the caller appends "/" and a file name.
std::string dir_of(const std::string& path) {
  auto p = path.rfind('/');
  return p == std::string::npos ? std::string(".") : path.substr(0, p);
}

// A word of a damaged file as a log line can show it: at most 32 characters,
// anything but printable ASCII as '?'.
std::string printable(const std::string& word) {
  std::string out = word.substr(0, 32);
  // Where char is signed, bytes from 0x80 up are negative and fall under the first test; where it
  // is unsigned, the second test catches them.
  for (char& c : out)
    if (c < 0x20 || c > 0x7E) c = '?';
  if (word.size() > 32) out += "...";
  return out;
}
}  // namespace

// The switch has no default label, so compilers can warn about a status without a text; a value
// outside the enumeration falls through to the last return.
const char* status_text(Status s) {
  switch (s) {
    case AIRT_SUCCESS: return "success";
    case AIRT_INVALID_ARGUMENT: return "invalid argument";
    case AIRT_OUT_OF_MEMORY: return "out of memory";
    case AIRT_OPEN_FILE_FAILURE: return "cannot open file";
    case AIRT_INVALID_NETWORK_FILE: return "invalid network file";
    case AIRT_TIMEOUT: return "timeout";
    case AIRT_INVALID_FRAME_SIZE: return "invalid frame size";
    case AIRT_STREAM_ABORTED: return "stream aborted";
    case AIRT_BACKEND_FAILURE: return "backend failure";
    case AIRT_NOT_SUPPORTED: return "not supported";
  }
  return "unknown status";
}

Status init_vdevice_params(VDeviceParams* params) {
  if (!params) return AIRT_INVALID_ARGUMENT;
  // VDevice::create accepts no other count than this one.
  params->device_count = 1;
  params->scheduling_algorithm = SchedulingAlgorithm::NONE;
  return AIRT_SUCCESS;
}

// ---------------------------------------------------------------------------
// Network file

Expected<Hef> Hef::create(const std::string& path) {
  auto bad = [&](const std::string& why) { return Expected<Hef>(AIRT_INVALID_NETWORK_FILE, path + ": " + why); };
  struct stat st{};
  // The file type is checked before opening because on Linux an ifstream can open a directory and
  // fail only when it reads.
  if (::stat(path.c_str(), &st) != 0)
    return Expected<Hef>(AIRT_OPEN_FILE_FAILURE, path + ": cannot be opened: " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return Expected<Hef>(AIRT_OPEN_FILE_FAILURE, path + ": not a regular file");
  std::ifstream in(path);
  if (!in) return Expected<Hef>(AIRT_OPEN_FILE_FAILURE, path + ": cannot be opened: " + std::strerror(errno));
  Hef hef;
  hef.path_ = path;
  NetworkSpec& s = hef.spec_;
  // The file name without its last extension serves as the name until a "name" line replaces it:
  // "/nets/people.v2.txt" gives "people.v2".
  s.name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  auto dot = s.name.rfind('.');
  if (dot != std::string::npos) s.name.resize(dot);
  bool have_kind = false, have_any = false;
  std::string line;
  // Keys may come in any order. A repeated key overwrites the earlier value, except "detector",
  // which adds one more entry each time.
  for (int n = 1; std::getline(in, line); ++n) {
    auto hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream ls(line);
    std::string key;
    if (!(ls >> key)) continue;
    have_any = true;
    const std::string at = "line " + std::to_string(n) + ": ";
    auto value_of = [&](const char* form) { return bad(at + "bad value of \"" + key + "\" (" + form + ")"); };
    if (key == "name") {
      if (!(ls >> s.name)) return value_of("a name");
    } else if (key == "kind") {
      std::string k;
      ls >> k;
      if (k == "detection") s.kind = NetworkKind::DETECTION;
      else if (k == "reid") s.kind = NetworkKind::REID;
      else return value_of("detection or reid");
      have_kind = true;
    } else if (key == "input") {
      if (!(ls >> s.height >> s.width >> s.features)) return value_of("height width 3");
    } else if (key == "classes") {
      if (!(ls >> s.classes)) return value_of("a count");
    } else if (key == "max_boxes") {
      if (!(ls >> s.max_boxes)) return value_of("a count");
    } else if (key == "aspect") {
      // Written as a negated range test, so a value that compares false with everything is refused
      // as well.
      if (!(ls >> s.aspect) || !(s.aspect > 0.1f && s.aspect < 10.f)) return value_of("a width/height ratio");
    } else if (key == "detector") {
      DetectorSpec d;
      if (!(ls >> d.class_id >> d.kind)) return value_of("class kind [file]");
      if (d.kind == "cascade" || d.kind == "onnx_face") {
        if (!(ls >> d.model)) return value_of("class kind file");
        // A relative model path counts from the directory of the network file, not from the
        // working directory: "face.onnx" named in /opt/nets/a.txt becomes /opt/nets/face.onnx. The
        // successful read above guarantees at least one character to look at.
        if (d.model[0] != '/') d.model = dir_of(path) + "/" + d.model;
      } else if (d.kind != "hog_people") {
        return value_of("cascade, hog_people or onnx_face");
      }
      s.detectors.push_back(d);
    } else {
      // Only an unknown key goes through printable(), since it can hold arbitrary bytes;
      // value_of() quotes keys that have already matched a known word.
      return bad(at + "unknown key \"" + printable(key) + "\"");
    }
  }
  if (!have_any) return bad("empty, no network described");
  if (!have_kind) return bad("no \"kind\" line");
  // These checks wait until the whole file is read because the order of its lines is free. They
  // also catch a missing "input" line if the size is still zero.
  if (s.height == 0 || s.width == 0 || s.features != 3 || s.height > 4096 || s.width > 4096)
    return bad("no usable \"input\" (height width 3, at most 4096)");
  if (s.kind == NetworkKind::DETECTION) {
    // Both limits bound the output buffer: at 1000 classes of 1000 boxes it is 1000 * (1 + 5000) =
    // 5,001,000 floats, about 20 MB per queued result.
    if (s.classes < 1 || s.classes > 1000 || s.max_boxes < 1 || s.max_boxes > 1000)
      return bad("\"classes\" and \"max_boxes\" must lie within 1..1000");
    for (const auto& d : s.detectors)
      if (d.class_id < 1 || d.class_id > s.classes)
        return bad("detector class " + std::to_string(d.class_id) + " outside 1.." + std::to_string(s.classes));
  }
  return hef;
}

// ---------------------------------------------------------------------------
// Backends and the stream pipeline of one configured network group

class Pipeline {
 public:
  // The delay is read once per Pipeline, so changing the variable later does not affect an
  // existing one. Text that atoi cannot parse gives 0, which means no delay.
  explicit Pipeline(NetworkSpec spec) : spec_(std::move(spec)) {
    // Test seam: AIRT_WRITE_RETURN_DELAY_MS makes each write return that much
    // later than its output is ready, as when the writer loses the processor
    // right after the device took its frame.
    if (const char* v = std::getenv("AIRT_WRITE_RETURN_DELAY_MS")) write_return_delay_ms_ = std::atoi(v);
  }

  // Loads every detector; on a failure `why` names the detector's file and
  // what is wrong with it.
  Status load(std::string& why) {
    // Each branch appends to both cascades_ and faces_, null where it does not apply, so index i
    // means the same detector in both and in spec_.detectors. detect() relies on this, and on two
    // nulls meaning HOG.
    for (const auto& d : spec_.detectors) {
      if (d.kind == "cascade") {
        auto c = std::make_unique<cv::CascadeClassifier>();
        bool loaded = false;
        // OpenCV reports a bad cascade either by returning false or by throwing, depending on what
        // is wrong; both end in the same error.
        try {
          loaded = c->load(d.model);
        } catch (const cv::Exception&) {
          loaded = false;
        }
        if (!loaded) {
          why = d.model + ": missing or not a cascade file OpenCV can load";
          return AIRT_OPEN_FILE_FAILURE;
        }
        cascades_.push_back(std::move(c));
        faces_.push_back(nullptr);
      } else if (d.kind == "onnx_face") {
        auto f = std::make_unique<FaceNet>();
        Status s = f->load(d.model, why);
        if (s != AIRT_SUCCESS) return s;
        cascades_.push_back(nullptr);
        faces_.push_back(std::move(f));
      } else {
        cascades_.push_back(nullptr);
        faces_.push_back(nullptr);
        // One HOG descriptor serves all "hog_people" entries, because they share the same built-in
        // people model.
        if (!hog_) {
          hog_ = std::make_unique<cv::HOGDescriptor>();
          hog_->setSVMDetector(cv::HOGDescriptor::getDefaultPeopleDetector());
        }
      }
    }
    return AIRT_SUCCESS;
  }

  const NetworkSpec& spec() const { return spec_; }
  size_t input_size() const { return size_t(spec_.height) * spec_.width * spec_.features; }
  // Largest possible result. Detection reserves a count and max_boxes boxes of five floats per
  // class: 2 classes of 100 boxes need 2 * (1 + 500) = 1002 floats.
  size_t output_floats() const {
    return spec_.kind == NetworkKind::REID ? size_t(kReidDim) : size_t(spec_.classes) * (1 + 5 * size_t(spec_.max_boxes));
  }

  // Trusts the caller for the buffer length: rgb must hold input_size() bytes, which write() and
  // run_once() check first. The lock serialises frames because the detectors and work_ are state
  // of the whole Pipeline.
  Status infer(const uint8_t* rgb, std::vector<float>& out) {
    std::lock_guard<std::mutex> lk(infer_mutex_);
    out.assign(output_floats(), 0.f);
    // Wraps the caller's pixels without copying them. The const_cast is needed by the Mat
    // constructor; describe() and detect() only read the picture.
    cv::Mat img(int(spec_.height), int(spec_.width), CV_8UC3, const_cast<uint8_t*>(rgb));
    try {
      if (spec_.kind == NetworkKind::REID) describe(img, out);
      else detect(img, out);
    } catch (const cv::Exception&) {
      return AIRT_BACKEND_FAILURE;
    }
    return AIRT_SUCCESS;
  }

  // Waits for room, infers without holding the queue lock so that a reader can drain results
  // meanwhile, then queues the output. The timeout covers only the wait, not the inference. A
  // failed inference queues nothing, so there is no result to read for that frame.
  Status write(const void* data, size_t size, uint32_t timeout_ms) {
    if (!data || size != input_size()) return AIRT_INVALID_FRAME_SIZE;
    {
      std::unique_lock<std::mutex> lk(q_mutex_);
      if (!q_cond_.wait_for(lk, std::chrono::milliseconds(timeout_ms),
                            [&] { return aborted_ || outputs_.size() < queue_size_; }))
        return AIRT_TIMEOUT;
      // An abort also ends the wait, so the flag must be tested again before the frame is
      // accepted.
      if (aborted_) return AIRT_STREAM_ABORTED;
    }
    std::vector<float> out;
    Status s = infer(static_cast<const uint8_t*>(data), out);
    if (s != AIRT_SUCCESS) return s;
    {
      std::lock_guard<std::mutex> lk(q_mutex_);
      outputs_.push_back(std::move(out));
      // Readers and writers wait on the same condition variable, so all are woken and each tests
      // its own predicate.
      q_cond_.notify_all();
    }
    // Sleeps after the lock is released, so a reader can already take this output and even finish
    // before write() returns.
    if (write_return_delay_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(write_return_delay_ms_));
    return AIRT_SUCCESS;
  }

  // Accepts a buffer larger than the result and leaves the excess untouched. An abort wins over
  // queued results, which are then no longer delivered.
  Status read(void* data, size_t size, uint32_t timeout_ms) {
    if (!data || size < output_floats() * sizeof(float)) return AIRT_INVALID_FRAME_SIZE;
    std::unique_lock<std::mutex> lk(q_mutex_);
    if (!q_cond_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return aborted_ || !outputs_.empty(); }))
      return AIRT_TIMEOUT;
    if (aborted_) return AIRT_STREAM_ABORTED;
    // Taking the vector out under the lock frees its place for a writer at once; the copy to the
    // caller can then run unlocked.
    std::vector<float> out = std::move(outputs_.front());
    outputs_.pop_front();
    q_cond_.notify_all();
    lk.unlock();
    std::copy(out.begin(), out.end(), static_cast<float*>(data));
    return AIRT_SUCCESS;
  }

  // Wakes blocked readers and writers alike. Nothing clears the flag again, so the Pipeline
  // refuses further stream traffic from here on.
  void abort() {
    std::lock_guard<std::mutex> lk(q_mutex_);
    aborted_ = true;
    q_cond_.notify_all();
  }

  // With a bound of 0 the predicate in write() could not become true without an abort and each
  // write would time out, hence the minimum of 1.
  void set_queue_size(uint32_t n) { queue_size_ = std::max<uint32_t>(1, n); }

 private:
  using Box = DetBox;

  // The grey picture of the cascade and HOG detectors, made once per frame.
  const cv::Mat& grey_work(const cv::Mat& rgb) {
    // detect() releases work_ at the start of a frame, so a filled picture here belongs to the
    // current frame.
    if (!work_.empty()) return work_;
    cv::Mat gray;
    cv::cvtColor(rgb, gray, cv::COLOR_RGB2GRAY);
    // The detectors work on pictures of the aspect they were made for.
    work_ = gray;
    if (std::fabs(spec_.aspect - float(spec_.width) / float(spec_.height)) > 0.01f) {
      // Only the width changes. A 300x300 input with aspect 0.5 becomes 150x300, which undoes the
      // squeeze of a picture that was originally half as wide as high.
      int w = std::max(1, int(std::lround(double(spec_.height) * spec_.aspect)));
      cv::resize(gray, work_, cv::Size(w, int(spec_.height)), 0, 0, cv::INTER_LINEAR);
    }
    cv::equalizeHist(work_, work_);
    return work_;
  }

  // Runs the detectors in file order, gathers their boxes by class and packs them into out. Boxes
  // of several detectors for one class are merged without suppressing overlaps between them.
  void detect(const cv::Mat& rgb, std::vector<float>& out) {
    work_.release();
    // Class ids start at 1, so entry 0 stays empty.
    std::vector<std::vector<Box>> per_class(size_t(spec_.classes) + 1);
    for (size_t i = 0; i < spec_.detectors.size(); ++i) {
      const DetectorSpec& d = spec_.detectors[i];
      if (faces_[i]) {
        std::vector<Box> boxes;
        // FaceNet gets the colour picture and restores the aspect itself. Its boxes are already
        // fractions of the picture and need no further scaling.
        faces_[i]->detect(rgb, spec_.aspect, boxes);
        auto& dst = per_class[size_t(d.class_id)];
        dst.insert(dst.end(), boxes.begin(), boxes.end());
        continue;
      }
      const cv::Mat& work = grey_work(rgb);
      const float fw = float(work.cols), fh = float(work.rows);
      std::vector<cv::Rect> rects;
      std::vector<double> scores;
      if (cascades_[i]) {
        std::vector<int> hits;
        cascades_[i]->detectMultiScale(work, rects, hits, 1.1, 3, 0, cv::Size(24, 24));
        for (size_t k = 0; k < rects.size(); ++k) {
          // The neighbour count stands in for a confidence: 3 gives 3 / 5 = 0.6, 10 gives 10 / 12
          // = 0.83, and the cap of 0.99 takes over from 198 on.
          double n = k < hits.size() ? hits[k] : 3;
          scores.push_back(std::min(0.99, n / (n + 2.0)));  // 3 neighbours -> 0.6
        }
      } else {
        std::vector<double> weights;
        hog_->detectMultiScale(work, rects, weights, 0, cv::Size(8, 8), cv::Size(), 1.05, 2.0);
        for (size_t k = 0; k < rects.size(); ++k) {
          double w = k < weights.size() ? weights[k] : 0.0;
          // A logistic curve brings the SVM weight into 0..1: weight 0 gives 0.5 and weight 1
          // gives about 0.88.
          scores.push_back(1.0 / (1.0 + std::exp(-2.0 * w)));
        }
      }
      for (size_t k = 0; k < rects.size(); ++k) {
        const cv::Rect& r = rects[k];
        // Dividing by the size of the working picture makes the boxes independent of the resize in
        // grey_work(). Clamping handles rectangles that reach over the edge.
        Box b{std::clamp(r.y / fh, 0.f, 1.f), std::clamp(r.x / fw, 0.f, 1.f), std::clamp((r.y + r.height) / fh, 0.f, 1.f),
              std::clamp((r.x + r.width) / fw, 0.f, 1.f), float(scores[k])};
        per_class[size_t(d.class_id)].push_back(b);
      }
    }
    // Classes are packed one after another without gaps, so a reader must walk the counts. If
    // class 1 has 3 boxes, the count of class 2 stands at index 1 + 5 * 3 = 16, not at a fixed
    // offset. Floats behind the last box stay zero.
    size_t pos = 0;
    for (int c = 1; c <= spec_.classes; ++c) {
      auto& boxes = per_class[size_t(c)];
      // Sorting comes before the cut to max_boxes so that the weakest boxes are dropped; equal
      // scores keep detector order.
      std::stable_sort(boxes.begin(), boxes.end(), [](const Box& a, const Box& b) { return a.score > b.score; });
      if (boxes.size() > size_t(spec_.max_boxes)) boxes.resize(size_t(spec_.max_boxes));
      out[pos] = float(boxes.size());
      for (size_t k = 0; k < boxes.size(); ++k) {
        float* r = &out[pos + 1 + 5 * k];
        r[0] = boxes[k].y0;
        r[1] = boxes[k].x0;
        r[2] = boxes[k].y1;
        r[3] = boxes[k].x1;
        r[4] = boxes[k].score;
      }
      pos += 1 + 5 * boxes.size();
    }
  }

  // Appearance vector: an HSV colour histogram and a gradient-orientation
  // histogram over four horizontal bands, each L2-normalised, together of
  // unit length.
  static void describe(const cv::Mat& rgb, std::vector<float>& out) {
    cv::Mat hsv;
    cv::cvtColor(rgb, hsv, cv::COLOR_RGB2HSV);  // H 0..179
    float* colour = out.data();
    for (int y = 0; y < hsv.rows; ++y) {
      const cv::Vec3b* row = hsv.ptr<cv::Vec3b>(y);
      for (int x = 0; x < hsv.cols; ++x) {
        int h = std::min(kHueBins - 1, row[x][0] * kHueBins / 180);
        int s = std::min(kSatBins - 1, row[x][1] * kSatBins / 256);
        int v = std::min(kValBins - 1, row[x][2] * kValBins / 256);
        // Value varies fastest, then saturation, then hue. The last bin is (11 * 4 + 3) * 8 + 7 =
        // 383, just before the gradient part.
        colour[(h * kSatBins + s) * kValBins + v] += 1.f;
      }
    }
    cv::Mat gray, gx, gy;
    cv::cvtColor(rgb, gray, cv::COLOR_RGB2GRAY);
    // Float output keeps negative slopes, which an 8-bit result would cut to zero and so lose half
    // of the directions.
    cv::Sobel(gray, gx, CV_32F, 1, 0);
    cv::Sobel(gray, gy, CV_32F, 0, 1);
    float* grad = out.data() + kHueBins * kSatBins * kValBins;
    for (int y = 0; y < gray.rows; ++y) {
      // In a picture of 100 rows, rows 0..24 fall into band 0 and rows 75..99 into band 3.
      int band = std::min(kGradCells - 1, y * kGradCells / std::max(1, gray.rows));
      for (int x = 0; x < gray.cols; ++x) {
        float dx = gx.at<float>(y, x), dy = gy.at<float>(y, x);
        float mag = std::sqrt(dx * dx + dy * dy);
        float ang = std::atan2(dy, dx);  // -pi..pi
        // Maps the full circle to 32 bins: angle 0 lands in bin 16, and an angle of exactly pi
        // would give 32, which the minimum brings back to 31.
        int bin = std::min(kGradBins - 1, int((ang + float(CV_PI)) / (2.f * float(CV_PI)) * kGradBins));
        grad[band * kGradBins + bin] += mag;
      }
    }
    auto normalise = [](float* v, int n) {
      double ss = 0;
      for (int i = 0; i < n; ++i) ss += double(v[i]) * v[i];
      // A picture of one flat colour has no gradients; its gradient part stays zero instead of
      // being divided by zero.
      if (ss <= 0) return;
      // The factor 2 gives each part a squared length of 1/2, so colour and gradients weigh
      // equally and the two together reach length 1.
      float k = float(1.0 / std::sqrt(2.0 * ss));
      for (int i = 0; i < n; ++i) v[i] *= k;
    };
    normalise(colour, kHueBins * kSatBins * kValBins);
    normalise(grad, kGradCells * kGradBins);
  }

  NetworkSpec spec_;
  std::vector<std::unique_ptr<cv::CascadeClassifier>> cascades_;  // per detector, or null
  std::vector<std::unique_ptr<FaceNet>> faces_;                    // per detector, or null
  cv::Mat work_;                                                   // grey_work() of the current frame
  std::unique_ptr<cv::HOGDescriptor> hog_;
  // Guards inference, while q_mutex_ guards the queue and the abort flag. write() takes them one
  // after the other, never nested.
  std::mutex infer_mutex_;
  std::mutex q_mutex_;
  std::condition_variable q_cond_;
  std::deque<std::vector<float>> outputs_;
  uint32_t queue_size_ = 2;
  bool aborted_ = false;
  int write_return_delay_ms_ = 0;
};

// ---------------------------------------------------------------------------
// Device, groups and streams

Expected<std::unique_ptr<VDevice>> VDevice::create(const VDeviceParams& params) {
  if (params.device_count != 1) return AIRT_INVALID_ARGUMENT;
  auto dev = std::make_unique<VDevice>();
  dev->params_ = params;
  return Expected<std::unique_ptr<VDevice>>(std::move(dev));
}

Expected<std::vector<std::pair<std::string, ConfigureParams>>> VDevice::create_configure_params(Hef& hef) const {
  ConfigureParams p;
  p.network_group_name = hef.spec().name;
  // The key must stay equal to the network name, because configure() compares it with the Hef it
  // is given.
  return std::vector<std::pair<std::string, ConfigureParams>>{{hef.spec().name, p}};
}

// Model files are opened here rather than in Hef::create, so a missing or damaged one shows up at
// this step, with its reason in the returned message.
Expected<std::vector<std::shared_ptr<ConfiguredNetworkGroup>>> VDevice::configure(
    Hef& hef, const std::vector<std::pair<std::string, ConfigureParams>>& params) {
  if (params.size() != 1 || params[0].first != hef.spec().name) return AIRT_INVALID_ARGUMENT;
  auto pipe = std::make_shared<Pipeline>(hef.spec());
  std::string why;
  Status s = pipe->load(why);
  if (s != AIRT_SUCCESS) return {s, why};
  return std::vector<std::shared_ptr<ConfiguredNetworkGroup>>{std::make_shared<ConfiguredNetworkGroup>(pipe)};
}

const std::string& ConfiguredNetworkGroup::name() const { return pipe_->spec().name; }
// True from two detectors on; a network with one or none counts as single context.
bool ConfiguredNetworkGroup::is_multi_context() const { return pipe_->spec().detectors.size() > 1; }

namespace {
// Shared by both directions. An empty network_name means the group's own network, and a zero
// timeout or queue size is refused. A network "people" yields a single entry such as
// "people/input_layer1".
Expected<std::vector<std::pair<std::string, VStreamParams>>> make_params(const Pipeline& p, const char* suffix,
                                                                          bool quantized, FormatType format,
                                                                          uint32_t timeout_ms, uint32_t queue_size,
                                                                          const std::string& network_name) {
  if (!network_name.empty() && network_name != p.spec().name) return AIRT_INVALID_ARGUMENT;
  if (queue_size == 0 || timeout_ms == 0) return AIRT_INVALID_ARGUMENT;
  VStreamParams v{format, quantized, timeout_ms, queue_size};
  return std::vector<std::pair<std::string, VStreamParams>>{{p.spec().name + suffix, v}};
}
}  // namespace

Expected<std::vector<std::pair<std::string, VStreamParams>>> ConfiguredNetworkGroup::make_input_vstream_params(
    bool quantized, FormatType format, uint32_t timeout_ms, uint32_t queue_size, const std::string& network_name) {
  if (format != FormatType::UINT8 && format != FormatType::AUTO) return AIRT_NOT_SUPPORTED;
  return make_params(*pipe_, "/input_layer1", quantized, format, timeout_ms, queue_size, network_name);
}

Expected<std::vector<std::pair<std::string, VStreamParams>>> ConfiguredNetworkGroup::make_output_vstream_params(
    bool quantized, FormatType format, uint32_t timeout_ms, uint32_t queue_size, const std::string& network_name) {
  if (format != FormatType::FLOAT32 && format != FormatType::AUTO) return AIRT_NOT_SUPPORTED;
  return make_params(*pipe_, "/output_layer1", quantized, format, timeout_ms, queue_size, network_name);
}

Expected<std::vector<InputVStream>> VStreamsBuilder::create_input_vstreams(
    ConfiguredNetworkGroup& group, const std::vector<std::pair<std::string, VStreamParams>>& params) {
  if (params.size() != 1) return AIRT_INVALID_ARGUMENT;
  return std::vector<InputVStream>{InputVStream(group.pipeline(), params[0].second)};
}

Expected<std::vector<OutputVStream>> VStreamsBuilder::create_output_vstreams(
    ConfiguredNetworkGroup& group, const std::vector<std::pair<std::string, VStreamParams>>& params) {
  if (params.size() != 1) return AIRT_INVALID_ARGUMENT;
  // The queue bound comes from the output side; create_input_vstreams does not set it.
  group.pipeline()->set_queue_size(params[0].second.queue_size);
  return std::vector<OutputVStream>{OutputVStream(group.pipeline(), params[0].second)};
}

Status InputVStream::write(const void* data, size_t size) { return pipe_->write(data, size, params_.timeout_ms); }
size_t InputVStream::get_frame_size() const { return pipe_->input_size(); }
VStreamInfo InputVStream::get_info() const {
  const auto& s = pipe_->spec();
  return {s.name + "/input_layer1", {s.height, s.width, s.features}, FormatType::UINT8};
}

Status OutputVStream::read(void* data, size_t size) { return pipe_->read(data, size, params_.timeout_ms); }
// Size of the largest result in bytes, for reid 512 * 4 = 2048. A detection frame usually fills
// only the front part.
size_t OutputVStream::get_frame_size() const { return pipe_->output_floats() * sizeof(float); }
VStreamInfo OutputVStream::get_info() const {
  const auto& s = pipe_->spec();
  uint32_t n = uint32_t(pipe_->output_floats());
  return {s.name + "/output_layer1", {1, n, 1}, FormatType::FLOAT32};
}
// Acts on the shared Pipeline, so a writer blocked on the input stream is released too.
void OutputVStream::abort() { pipe_->abort(); }

// Loads the models anew on each call, and before the size check, so a model error is reported
// ahead of a wrong buffer size.
Expected<std::vector<float>> run_once(const Hef& hef, const uint8_t* rgb, size_t size) {
  Pipeline p(hef.spec());
  std::string why;
  Status s = p.load(why);
  if (s != AIRT_SUCCESS) return {s, why};
  if (size != p.input_size()) return AIRT_INVALID_FRAME_SIZE;
  std::vector<float> out;
  s = p.infer(rgb, out);
  if (s != AIRT_SUCCESS) return s;
  return out;
}

}  // namespace airt
