// The AI plug-in in the live channel, driven as the board program drives it:
// the dlopen'ed libvexadvr.so loads the real libdetrak.so (on the stand-in
// runtime) from the root, a simulated camera shows a photograph with a face,
// and the channel's record 33 enables AI. The boxes are seen in the decoded
// UDP MPEG-TS, detection datagrams arrive, Control 150 and the confidence
// datagram on UDP 8989 reach the running plug-in, a stop closes it and a
// second start works; the AI-event recording writes event files only while
// the face is in view.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "cmd_runner.h"
#include "context.h"
#include "unit_test_support.h"
#include "unit_wait.h"
#include "v4l2sim.h"
#include "vexa_codes.h"
#include "live_harness.h"

#if defined(__SANITIZE_ADDRESS__)
// libx265, loaded with the media library, keeps encoder allocations it never frees.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libx265.so\n";
}
#endif

namespace fs = std::filesystem;
using unit_test::wait_until;

namespace {

constexpr uint32_t kYUYV = 0x56595559u;
constexpr int kW = 1280, kH = 720, kFps = 25;
constexpr int kTsPort = 5610;
constexpr int kDetPort = 5620;
constexpr int kConfPort = 8989;
constexpr uint32_t kStream = 0x1u | 0x4u | 0x10u;
constexpr uint32_t kRecord = 0x20u;
constexpr uint32_t kBound = 0x8000u;

const char* kCascade = "/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml";
const char* kPhoto = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";
const std::string kModel = std::string(UNIT_FIXTURES_DIR) + "/detrak/face_cpu.hef";

struct box_t {
  int x, y, w, h;
};

// One detection-list datagram: frame byte, 32-bit time, count, 9 bytes per box.
struct det_list_t {
  int count = -1;
  std::vector<box_t> boxes;
};

bool parse_det_list(const uint8_t* d, int n, det_list_t& out) {
  if (n < 6) return false;
  out.count = d[5];
  if (n != 6 + 9 * out.count) return false;
  out.boxes.clear();
  for (int i = 0; i < out.count; ++i) {
    const uint8_t* r = d + 6 + 9 * i;
    auto v = [&](int k) { return int(int16_t(uint16_t(r[2 * k] | (r[2 * k + 1] << 8)))); };
    out.boxes.push_back({v(0), v(1), v(2), v(3)});
  }
  return true;
}

double iou(const box_t& a, const cv::Rect& b) {
  cv::Rect r(a.x, a.y, a.w, a.h);
  const double inter = (r & b).area();
  return inter / (r.area() + b.area() - inter);
}

// A UDP listener on 127.0.0.1:port.
class Listener {
 public:
  explicit Listener(int port) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval tv{0, 200000};
    if (ok_) setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Listener() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }
  // The next datagram within ms; empty when none came.
  std::vector<uint8_t> next_raw(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    uint8_t buf[2048];
    while (std::chrono::steady_clock::now() < end) {
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n > 0) return std::vector<uint8_t>(buf, buf + n);
    }
    return {};
  }
  // The next detection list within ms; count -1 when none came.
  det_list_t next(int ms) {
    det_list_t out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      std::vector<uint8_t> d = next_raw(200);
      if (!d.empty() && parse_det_list(d.data(), int(d.size()), out)) return out;
    }
    out.count = -1;
    return out;
  }
  // Waits for `run` consecutive lists that all satisfy pred.
  template <class Pred>
  bool wait_run(Pred pred, int run, int ms) {
    int seen = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      det_list_t d = next(500);
      if (d.count < 0) continue;
      seen = pred(d) ? seen + 1 : 0;
      if (seen >= run) return true;
    }
    return false;
  }
  // Waits for exactly this datagram.
  bool wait_for(const std::vector<uint8_t>& want, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end)
      if (next_raw(200) == want) return true;
    return false;
  }
  // Drops what arrived; true when nothing more arrives within quiet_ms.
  bool quiet(int quiet_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end)
      if (next_raw(300).empty()) break;
    return next_raw(quiet_ms).empty();
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

void send_udp(int port, const std::vector<uint8_t>& bytes) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sendto(s, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  close(s);
}

using unit_test::run_output;

class AiBind : public unit_test::LiveChannelTest {
 protected:
  void SetUp() override {
    UNIT_REQUIRE_NETNS();
    if (access(DETRAK_LIB, R_OK) != 0) GTEST_SKIP() << "libdetrak.so is not built";
    if (access(kCascade, R_OK) != 0) GTEST_SKIP() << "opencv-data is not installed";
    if (access(kPhoto, R_OK) != 0) GTEST_SKIP() << "python3-skimage is not installed";
    if (!unit_test::have_tool("ffmpeg") || !unit_test::have_tool("ffprobe")) GTEST_SKIP() << "ffmpeg is not installed";
    // The media library loads the plug-in from the root, as on the board.
    ASSERT_EQ(symlink(DETRAK_LIB, root_.at("/libdetrak.so").c_str()), 0);
    make_pictures();
    v4l2sim_camera_desc_t cam;
    cam.modes = {{kYUYV, kW, kH, kFps}};
    cam.picture = "/pics/face.ppm";
    ASSERT_EQ(v4l2sim_write_camera(5, cam), 0);
    load_library();
  }

  // The photograph letterboxed into the frame (face box in frame pixels) and
  // an empty grey scene.
  void make_pictures() {
    cv::Mat photo = cv::imread(kPhoto, cv::IMREAD_COLOR);
    ASSERT_FALSE(photo.empty());
    cv::Mat frame(kH, kW, CV_8UC3, cv::Scalar(0, 0, 0));
    cv::Mat scaled;
    cv::resize(photo, scaled, cv::Size(kH, kH));
    const int left = (kW - kH) / 2;
    scaled.copyTo(frame(cv::Rect(left, 0, kH, kH)));
    const double k = double(kH) / 512.0;
    face_ = cv::Rect(left + int(175 * k), int(80 * k), int(100 * k), int(105 * k));
    fs::create_directories(root_.at("/pics"));
    ASSERT_TRUE(cv::imwrite(root_.at("/pics/face.ppm"), frame));
    // Luma as the camera makes it (studio range).
    face_luma_ = cv::Mat(kH, kW, CV_8UC1);
    for (int yy = 0; yy < kH; ++yy)
      for (int x = 0; x < kW; ++x) {
        const cv::Vec3b p = frame.at<cv::Vec3b>(yy, x);
        face_luma_.at<uint8_t>(yy, x) = uint8_t(std::clamp((66 * p[2] + 129 * p[1] + 25 * p[0] + 128) / 256 + 16, 0, 255));
      }
    ASSERT_TRUE(cv::imwrite(root_.at("/pics/empty.ppm"), cv::Mat(kH, kW, CV_8UC3, cv::Scalar(110, 110, 110))));
  }

  void show(const char* picture) {
    v4l2sim_camera_desc_t cam;
    cam.modes = {{kYUYV, kW, kH, kFps}};
    cam.picture = picture;
    ASSERT_EQ(v4l2sim_write_camera(5, cam), 0);
  }

  int open_mux0(bool ai) {
    const int id = open_live(0);
    video_capture_params_t vc = unit_test::camera_record(5, kW, kH, kFps, kYUYV);
    EXPECT_EQ(api_->Set(id, VEXA_REC_VIDEO_CAPTURE, &vc), 0);
    video_encoder_params_t ve = unit_test::h264_record(kW, kH, kFps, 6000, kFps, 25, 10, 35);
    EXPECT_EQ(api_->Set(id, VEXA_REC_VIDEO_ENCODER, &ve), 0);
    stream_params_t sp = unit_test::udp_stream_record(0x7F000001u, kTsPort);
    EXPECT_EQ(api_->Set(id, VEXA_REC_STREAM, &sp), 0);
    if (ai) set_record33(id, 1);
    return id;
  }

  // Record 33: AI on for mux 0 with the face model; msg_type 1 sends a
  // detection list per frame, 0 detection-state changes (and runs the
  // plug-in's confidence listener).
  void set_record33(int id, int msg_type) {
    hailo_ai_param_t ha{};
    ha.enable = 1;
    ha.level = 5.0f;
    ha.send_msg = 1;
    ha.ai_ip = 0x7F000001u;
    ha.ai_port = kDetPort;
    ha.msg_type = msg_type;
    ha.draw_rec = 1;
    ha.class_number = 1;
    ha.ai_class_mask1 = ~0ull;
    ha.track_frames_until_give_up = 30;
    ha.track_low_detection_conf = 0.5f;
    ha.track_strong_detection_limit = 0.6f;
    ha.track_matching_accuracy = 0.8f;
    std::snprintf(ha.model_path, sizeof ha.model_path, "%s", kModel.c_str());
    EXPECT_EQ(api_->Set(id, VEXA_REC_HAILO_AI, &ha), 0);
  }

  int control(int id, int code, uintptr_t arg) { return api_->Control(id, code, reinterpret_cast<void*>(arg)); }

  // The camera's luma over `crop` (rows outside the frame are black).
  cv::Mat source_luma(const cv::Rect& crop) const {
    cv::Mat out(crop.size(), CV_8UC1, cv::Scalar(16));
    const cv::Rect in = crop & cv::Rect(0, 0, kW, kH);
    face_luma_(in).copyTo(out(in - crop.tl()));
    return out;
  }

  // The part of the frame around the face.
  cv::Rect around_face() const {
    const int m = 60;
    return cv::Rect(face_.x - m, std::max(0, face_.y - m), face_.width + 2 * m, face_.height + 2 * m) &
           cv::Rect(0, 0, kW, kH);
  }

  // A detection list whose box is the face.
  bool sees_face(const det_list_t& d) {
    for (const box_t& b : d.boxes)
      if (iou(b, face_) >= 0.4) return true;
    return false;
  }

  cv::Rect face_;
  cv::Mat face_luma_;
};

// Reads the channel's UDP MPEG-TS from the channel's start, keeping the luma
// of `crop` of every frame in a file, one frame after the other. With
// `seconds` ffmpeg ends by itself after that much of the stream; without, it
// reads until end(). The crop is taken of the gray picture: on the decoded
// 4:2:0 picture ffmpeg rounds an odd crop height down to even, and frames one
// row shorter than the reader counts would make each kept frame appear one
// more row higher up. ffmpeg's errors go to the test's output.
class StreamReader {
 public:
  StreamReader(const std::string& file, const cv::Rect& crop, int seconds = 0)
      : file_(file), crop_(crop), seconds_(seconds) {
    const std::string url = "udp://127.0.0.1:" + std::to_string(kTsPort) + "?timeout=60000000";
    const std::string vf = "format=gray,crop=" + std::to_string(crop.width) + ":" + std::to_string(crop.height) + ":" +
                           std::to_string(crop.x) + ":" + std::to_string(crop.y);
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y", "-i", url};
    if (seconds > 0) argv.insert(argv.end(), {"-t", std::to_string(seconds)});
    argv.insert(argv.end(), {"-vf", vf, "-vsync", "vfr", "-f", "rawvideo", "-pix_fmt", "gray", file_});
    cmdr_opts o;
    o.flags = CMDR_BACKGROUND | CMDR_DISCARD_OUT;
    o.pid = &pid_;
    if (cmdr_run(argv, o) == 0 && pid_ > 0)
      listening_ =
          unit_test::wait_until([] { return unit_test::udp_port_bound(kTsPort); }, unit_test::kPeerStartMs, 20);
  }
  ~StreamReader() { end(); }
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  // Ends ffmpeg (it writes what it has decoded on SIGTERM).
  void end() {
    if (pid_ > 0) cmdr_end_child(pid_, 5000);
    pid_ = 0;
  }
  // Whole frames in the file so far (ffmpeg writes them in order).
  size_t frames() const {
    std::error_code ec;
    const uintmax_t size = fs::file_size(file_, ec);
    return ec ? 0 : size_t(size / frame_bytes());
  }
  // Frame i of the file (empty when it is not there).
  cv::Mat frame(size_t i) const {
    const size_t one = frame_bytes();
    std::vector<uint8_t> bytes(one);
    FILE* f = std::fopen(file_.c_str(), "rb");
    if (!f) return {};
    const bool read = std::fseek(f, long(i * one), SEEK_SET) == 0 && std::fread(bytes.data(), 1, one, f) == one;
    std::fclose(f);
    return read ? cv::Mat(crop_.height, crop_.width, CV_8UC1, bytes.data()).clone() : cv::Mat();
  }
  // Waits for a reader of `seconds` to end by itself (ending it after
  // `seconds` + 90 s); its last frame, empty (why() says why) when there is
  // none or the file holds no whole number of frames of the crop's size.
  cv::Mat last_frame() {
    const bool ended = unit_test::wait_until([&] { return exited(); }, (seconds_ + 90) * 1000, 50);
    end();
    std::error_code ec;
    const uintmax_t size = fs::file_size(file_, ec);
    const size_t one = frame_bytes();
    if (!ended) why_ = "ffmpeg did not end by itself; ";
    if (ec || size < one) {
      why_ += "no whole frame in the frame file";
      return {};
    }
    // Frames of another size than the crop's are not read as if they were.
    if (size % one != 0) {
      why_ += "frame file of " + std::to_string(size) + " bytes is no whole number of " + std::to_string(one) +
              "-byte frames";
      return {};
    }
    return frame(size_t(size / one) - 1);
  }
  const std::string& why() const { return why_; }
  // Whether ffmpeg listened before the test went on.
  bool listening() const { return listening_; }

 private:
  size_t frame_bytes() const { return size_t(crop_.width) * size_t(crop_.height); }
  bool exited() {
    int st = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = 0;
      return true;
    }
    return false;
  }

  std::string file_;
  cv::Rect crop_;
  int seconds_;
  int pid_ = 0;
  bool listening_ = false;
  std::string why_;
};

// Where the camera's picture lies in a decoded crop: the shift (decoded
// position minus camera position) with the least difference, within 8 rows
// and 8 columns; the channel keeps the picture where the camera drew it.
cv::Point picture_shift(const cv::Mat& decoded, const cv::Mat& full_source, const cv::Rect& crop) {
  cv::Point best(0, 0);
  double best_sad = 1e18;
  for (int dy = -8; dy <= 8; ++dy)
    for (int dx = -8; dx <= 8; ++dx) {
      // Mean absolute difference over the points both pictures have (a sum
      // would favour the shifts that leave the most points out).
      double sad = 0;
      int n = 0;
      for (int yy = 44; yy < crop.height - 44; yy += 3)
        for (int x = 14; x < crop.width - 14; x += 3) {
          const int sy = crop.y + yy - dy, sx = crop.x + x - dx;
          if (sy < 0 || sy >= full_source.rows || sx < 0 || sx >= full_source.cols) continue;
          sad += std::abs(int(decoded.at<uint8_t>(yy, x)) - int(full_source.at<uint8_t>(sy, sx)));
          ++n;
        }
      if (n == 0) continue;
      sad /= n;
      if (sad < best_sad) {
        best_sad = sad;
        best = cv::Point(dx, dy);
      }
    }
  return best;
}

// Share of the points along a box's outline, among those not dark in the
// camera's picture, that are black in the decoded frame (within 6 pixels:
// the drawn box may come from a neighbouring frame's detection).
double drawn_outline(const cv::Mat& y, const cv::Mat& source, const cv::Rect& b) {
  int dark = 0, all = 0;
  auto darkest = [](const cv::Mat& m, int x, int yy) {
    int v = 255;
    for (int dy = -6; dy <= 6; ++dy)
      for (int dx = -6; dx <= 6; ++dx)
        v = std::min(v, int(m.at<uint8_t>(std::clamp(yy + dy, 0, m.rows - 1), std::clamp(x + dx, 0, m.cols - 1))));
    return v;
  };
  for (int i = 0; i < 20; ++i) {
    const int x = b.x + b.width * i / 20, yy = b.y + b.height * i / 20;
    for (auto [px, py] : {std::pair{x, b.y}, {x, b.y + b.height}, {b.x, yy}, {b.x + b.width, yy}}) {
      if (darkest(source, px, py) < 60) continue;
      all++;
      dark += darkest(y, px, py) < 40 ? 1 : 0;
    }
  }
  return all ? double(dark) / all : 0.0;
}

TEST_F(AiBind, PluginDrawsBoxesInTheStreamTakesSettingsWhileRunningAndRestarts) {
  Listener det(kDetPort);
  ASSERT_TRUE(det.ok());
  int id = open_mux0(true);
  ASSERT_GT(id, 0);
  const cv::Rect crop = around_face();
  StreamReader reader(root_.at("/frames.y"), crop);
  ASSERT_TRUE(reader.listening()) << "ffmpeg did not listen";
  ASSERT_EQ(control(id, LIVE_CTRL_START, kStream), 0);
  EXPECT_EQ(active(id) & (kStream | kBound), kStream | kBound) << std::hex << active(id);
  // Detection lists carry the face in frame pixels.
  det_list_t d;
  ASSERT_TRUE(det.wait_run(
      [&](const det_list_t& l) {
        d = l;
        return sees_face(l);
      },
      3, 60000));
  {
    // The decoded stream shows the box drawn black along its edges.
    box_t b = [&] {
      for (const box_t& x : d.boxes)
        if (iou(x, face_) >= 0.4) return x;
      return d.boxes.front();
    }();
    const int mx = b.x + b.w / 2 - crop.x, my = b.y + b.h / 2 - crop.y;
    b.x -= crop.x;
    b.y -= crop.y;
    // The newest decoded frame is looked at as frames come, until one shows
    // the box: the reader's first frames are from before any detection, and
    // on a loaded machine it decodes well behind the channel (seconds of
    // stream can take a minute and more), so no fixed stretch of the stream
    // is sure to reach the boxed frames in time.
    size_t seen = 0;
    cv::Point estimate(0, 0), at(0, 0);
    double best = 0;
    int face_luma = 0;
    const bool drawn = wait_until(
        [&] {
          const size_t n = reader.frames();
          if (n == seen) return false;
          seen = n;
          const cv::Mat y = reader.frame(n - 1);
          if (y.empty()) return false;
          // The decoded picture lies where the camera drew it (within a pixel
          // or two of coding); the box is looked for at those shifts.
          estimate = picture_shift(y, face_luma_, crop);
          best = 0;
          for (int dy = -2; dy <= 2; ++dy)
            for (int dx = -2; dx <= 2; ++dx) {
              const cv::Point shift(dx, dy);
              const double o = drawn_outline(y, source_luma(crop - shift), cv::Rect(b.x, b.y, b.w, b.h) + shift);
              if (o > best) best = o, at = shift;
            }
          face_luma = int(y.at<uint8_t>(my, mx));
          return std::abs(estimate.x) <= 1 && std::abs(estimate.y) <= 1 && best >= 0.7 && face_luma > 60;
        },
        120000, 100);
    reader.end();
    ASSERT_GT(seen, 0u) << "no frame decoded from the stream";
    EXPECT_TRUE(drawn) << seen << " frames decoded, the newest judged";
    EXPECT_LE(std::abs(estimate.y), 1) << "picture shift " << estimate;
    EXPECT_LE(std::abs(estimate.x), 1) << "picture shift " << estimate;
    EXPECT_GE(best, 0.7) << "picture shift " << at;
    EXPECT_GT(face_luma, 60) << "the face itself is not painted over";
  }
  {
    // Control 150 reaches the running plug-in with its tenths divided by 10:
    // the plug-in's per-mux settings are read through a second mux opened in
    // the library the media library loaded.
    updateHailoParams_t up{};
    up.mux = 0;
    const float tenths[17] = {0, 0, 6, 3, 0, 0, 0, 4, 7, 8, 0, 5, 2, 9, 1, 0, 0};
    for (int i = 0; i < 17; ++i) up.values[i].f = tenths[i];
    up.values[0].i = 1;   // stabiliser on
    up.values[1].i = 7;   // frames until it gives up
    up.values[4].i = 0;   // tracker off
    up.values[5].i = 0;
    up.values[6].i = 45;  // track buffer
    up.values[10].i = 0;
    up.values[15].i = 0;
    up.values[16].i = 0;
    ASSERT_EQ(api_->Control(id, LIVE_CTRL_AI_PARAMS, &up), 0);
    void* lib = dlopen(root_.at("/libdetrak.so").c_str(), RTLD_LAZY | RTLD_LOCAL | RTLD_NOLOAD);
    ASSERT_NE(lib, nullptr) << "the media library did not load the plug-in from the root";
    auto open = reinterpret_cast<hailo_demo_open_t>(dlsym(lib, HAILO_DEMO_OPEN_SYM));
    ASSERT_NE(open, nullptr);
    hailo_demo_open_params_t op{};
    op.mux = 7;
    op.ai_confidence = 5.0f;
    op.frame_rate = kFps;
    op.class_number = 1;
    op.model_path = kModel;
    hailo_demo_t* peek = open(&op);
    ASSERT_NE(peek, nullptr);
    auto* ctx = static_cast<detrak::hailo_imp_t*>(peek->p_sys);
    EXPECT_TRUE(wait_until(
        [&] {
          const auto& s = ctx->stabilizer_settings[0];
          const auto& t = ctx->tracker_settings[0];
          return s.enable == 1 && s.max_age == 7 && std::abs(s.match_iou - 0.6f) < 1e-5f &&
                 std::abs(s.prev_weight - 0.3f) < 1e-5f && t.track_buffer == 45 &&
                 std::abs(t.track_thresh - 0.4f) < 1e-5f && std::abs(t.high_thresh - 0.7f) < 1e-5f &&
                 std::abs(t.match_thresh - 0.8f) < 1e-5f;
        },
        20000))
        << "stabiliser " << ctx->stabilizer_settings[0].match_iou << " tracker " << ctx->tracker_settings[0].track_thresh;
    EXPECT_NEAR(ctx->botsort_params[0].new_track_thresh, 0.5f, 1e-5f);
    EXPECT_NEAR(ctx->botsort_params[0].lambda, 0.1f, 1e-5f);
    peek->hailo_close(peek, 7);
    dlclose(lib);
  }
  // A stop closes the plug-in: no detections follow.
  ASSERT_EQ(control(id, LIVE_CTRL_STOP, kStream), 0);
  EXPECT_TRUE(wait_until([&] { return (active(id) & (kStream | kBound)) == 0; }, 10000)) << std::hex << active(id);
  EXPECT_TRUE(det.quiet(1500)) << "detections after the stop";

  // A second start, now with detection-state datagrams, under which the
  // plug-in runs its confidence listener on UDP 8989.
  set_record33(id, 0);
  ASSERT_EQ(control(id, LIVE_CTRL_START, kStream), 0);
  EXPECT_EQ(active(id) & (kStream | kBound), kStream | kBound) << std::hex << active(id);
  const std::vector<uint8_t> raised{0xA5, 0x12, 0x00, 0x01, 0x00}, cleared{0xA5, 0x12, 0x00, 0x00, 0x00};
  ASSERT_TRUE(det.wait_for(raised, 60000)) << "no detection raised after the second start";
  ASSERT_TRUE(wait_until([] { return unit_test::udp_port_bound(kConfPort); }, 10000));
  // Level 10 lets no detection through; 5 brings the face back.
  send_udp(kConfPort, {0xA5, 0x12, 0x00, 10});
  EXPECT_TRUE(det.wait_for(cleared, 30000));
  send_udp(kConfPort, {0xA5, 0x12, 0x00, 5});
  EXPECT_TRUE(det.wait_for(raised, 30000));
  ASSERT_EQ(control(id, LIVE_CTRL_STOP, kStream), 0);
  EXPECT_TRUE(wait_until([&] { return (active(id) & (kStream | kBound)) == 0; }, 10000)) << std::hex << active(id);
  // The last close stops the plug-in's threads: its listener goes.
  EXPECT_TRUE(wait_until([] { return !unit_test::udp_port_bound(kConfPort); }, 10000));
  EXPECT_TRUE(det.quiet(1500));
  api_->StreamClose(id);
}

TEST_F(AiBind, WithoutRecord33OrLibraryTheChannelStreamsWithoutAi) {
  struct ai_case {
    const char* name;
    bool record33;
    bool library;
  };
  for (const ai_case c : {ai_case{"record 33 never written", false, true}, ai_case{"no libdetrak.so", true, false}}) {
    SCOPED_TRACE(c.name);
    if (!c.library) {
      ASSERT_EQ(unlink(root_.at("/libdetrak.so").c_str()), 0);
    }
    Listener det(kDetPort);
    int id = open_mux0(c.record33);
    ASSERT_GT(id, 0);
    const cv::Rect crop = around_face();
    StreamReader reader(root_.at("/frames.y"), crop, 4);
    ASSERT_TRUE(reader.listening()) << "ffmpeg did not listen";
    ASSERT_EQ(control(id, LIVE_CTRL_START, kStream), 0);
    EXPECT_EQ(active(id) & (kStream | kBound), kStream) << std::hex << active(id);
    // Frames reach the stream straight from capture: the face is not boxed.
    cv::Mat y = reader.last_frame();
    ASSERT_FALSE(y.empty()) << reader.why();
    const cv::Point shift = picture_shift(y, face_luma_, crop);
    EXPECT_LE(std::abs(shift.y), 1) << "picture shift " << shift;
    EXPECT_LE(std::abs(shift.x), 1) << "picture shift " << shift;
    EXPECT_LT(drawn_outline(y, source_luma(crop - shift), face_ - crop.tl() + shift), 0.4) << "picture shift " << shift;
    EXPECT_LT(det.next(500).count, 0);
    ASSERT_EQ(control(id, LIVE_CTRL_STOP, kStream), 0);
    EXPECT_TRUE(wait_until([&] { return (active(id) & kStream) == 0; }, 10000));
    api_->StreamClose(id);
  }
}

// Event files below folder, with their sizes.
std::map<std::string, uintmax_t> event_files(const std::string& folder) {
  std::map<std::string, uintmax_t> out;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(folder, ec))
    if (e.path().extension() == ".ts") out[e.path().string()] = fs::file_size(e.path(), ec);
  return out;
}

TEST_F(AiBind, AiEventRecordingWritesEventFilesOnlyWhileAnObjectIsInView) {
  show("/pics/empty.ppm");
  int id = open_mux0(true);
  ASSERT_GT(id, 0);
  const std::string folder = root_.at("/rec/");
  fs::create_directories(folder + "mux1");
  record_params_t rp{};
  std::snprintf(rp.path, sizeof rp.path, "%s", folder.c_str());
  rp.protocol = VEXA_RECORD_AI_EVENT;
  rp.ai_pre_sec = 2;
  rp.ai_post_sec = 2;
  ASSERT_EQ(api_->Set(id, VEXA_REC_RECORD, &rp), 0);
  Listener det(kDetPort);
  ASSERT_EQ(control(id, LIVE_CTRL_START, kRecord), 0);
  // The record's own task starts source, encoder and plug-in (its model
  // loaded) after the start returned: seconds each on a loaded machine.
  EXPECT_TRUE(wait_until([&] { return (active(id) & (kRecord | kBound | 0x5u)) == (kRecord | kBound | 0x5u); }, 60000))
      << std::hex << active(id);
  // An empty scene: frames are processed (empty lists arrive) and no event is saved.
  ASSERT_TRUE(det.wait_run([](const det_list_t& l) { return l.count == 0; }, 10, 60000));
  std::this_thread::sleep_for(std::chrono::seconds(5));
  EXPECT_TRUE(event_files(folder).empty());

  // The face comes into view and stays for a while.
  show("/pics/face.ppm");
  ASSERT_TRUE(det.wait_run([&](const det_list_t& l) { return sees_face(l); }, 1, 30000));
  const auto in_view = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until([&] { return !event_files(folder).empty(); }, 30000));
  std::this_thread::sleep_for(std::chrono::seconds(5) - (std::chrono::steady_clock::now() - in_view));
  const double seconds_in_view =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - in_view).count();
  show("/pics/empty.ppm");
  ASSERT_TRUE(det.wait_run([](const det_list_t& l) { return l.count == 0; }, 5, 30000));
  // Pending writes end; then the set of files stays as it is.
  std::map<std::string, uintmax_t> files;
  ASSERT_TRUE(wait_until(
      [&] {
        auto now = event_files(folder);
        bool same = now == files;
        files = now;
        return same && !files.empty();
      },
      40000, 3000));
  std::this_thread::sleep_for(std::chrono::seconds(4));
  EXPECT_EQ(event_files(folder), files) << "an event was saved without an object in view";

  // Back-to-back files, not one per frame.
  EXPECT_GE(files.size(), 2u);
  EXPECT_LE(double(files.size()), seconds_in_view / 2.0 + 2.0);
  for (const auto& [path, size] : files) {
    SCOPED_TRACE(path);
    EXPECT_GT(size, 0u);
    EXPECT_EQ(size % 512, 0u) << "padded as the writer pads";
    std::string first = run_output({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                             "frame=key_frame", "-of", "csv=p=0", "-read_intervals", "%+#1", path},
                            20000);
    EXPECT_EQ(first.substr(0, 1), "1") << first;
    // The event memory holds frame rate x (pre + post) frames; a file holds
    // at most that (fewer when the plug-in passes fewer frames than the
    // camera makes, as under a sanitizer), from its first key frame on.
    std::string packets = run_output({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_packets", "-show_entries",
                               "stream=nb_read_packets", "-of", "csv=p=0", path},
                              20000);
    const int n = std::atoi(packets.c_str());
    EXPECT_GE(n, 10) << packets;
    EXPECT_LE(n, kFps * (rp.ai_pre_sec + rp.ai_post_sec)) << packets;
  }
  ASSERT_EQ(control(id, LIVE_CTRL_STOP, kRecord), 0);
  EXPECT_TRUE(wait_until([&] { return (active(id) & (kRecord | kBound | 0x5u)) == 0; }, 15000)) << std::hex << active(id);
  api_->StreamClose(id);
}

}  // namespace
