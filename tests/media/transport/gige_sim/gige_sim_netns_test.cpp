// The GigE camera simulator output (stream protocol 8) through the built
// libvexadvr.so, on a simulated camera, in the test's private network
// namespace; checked with aravis's own tool, an independent GObject
// introspection reader and a plain UDP listener that parses GVSP.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "live_harness.h"
#include "unit_test_support.h"
#include "v4l2sim.h"
#include "vexa_codes.h"
#include "vexa_control.h"

namespace fs = std::filesystem;
using unit_test::wait_until;

namespace {

constexpr uint32_t kYUYV = 0x56595559u;
constexpr int kPort = 5700;
constexpr int64_t kUyvyPacked = 0x0210001F;
const std::string kReader = std::string(GIGE_SIM_TEST_DIR) + "/gige_reader.py";
// Debian's interpreter, the one python3-gi belongs to (a python3 earlier on
// PATH may lack it).
constexpr const char* kPython = "/usr/bin/python3";

// The value of "key": in a JSON line (numbers and plain strings only).
std::string field(const std::string& line, const std::string& key) {
  const size_t k = line.find("\"" + key + "\": ");
  if (k == std::string::npos) return "";
  size_t v = k + key.size() + 4;
  if (line[v] == '"') {
    const size_t e = line.find('"', v + 1);
    return line.substr(v + 1, e - v - 1);
  }
  const size_t e = line.find_first_of(",}", v);
  return line.substr(v, e - v);
}

std::vector<std::string> lines_with(const std::string& out, const std::string& key) {
  std::vector<std::string> r;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);)
    if (l.find("\"" + key + "\"") != std::string::npos) r.push_back(l);
  return r;
}

class GigeSim : public unit_test::LiveChannelTest {
 protected:
  void SetUp() override {
    if (!unit_test::in_private_netns()) GTEST_SKIP() << unit_test::netns_skip_reason();
    if (::access(kPython, X_OK) != 0) GTEST_SKIP() << kPython << " is not installed";
    for (const char* t : {"arv-tool-0.8"})
      if (!unit_test::have_tool(t)) GTEST_SKIP() << t << " is not installed";
    if (unit_test::run_output({kPython, "-c", "import gi; gi.require_version('Aravis', '0.8')"}, 20000, true) != "")
      GTEST_SKIP() << "python3-gi with gir1.2-aravis-0.8 is not installed";
    const std::string lib = unit_test::vexadvr_path();
    if (!fs::exists(lib)) GTEST_SKIP() << "libvexadvr.so is not built next to this test (" << lib << ")";
    ASSERT_EQ(v4l2sim_make_default_set(), 0);
    load_library();
  }
  // Mux 1 on simulated camera 5 (YUYV w x h) with stream protocol 8.
  int open_channel(int w, int h, const gige_sim_params_t* gs) {
    const int id = open_live(1);
    video_capture_params_t vc = unit_test::camera_record(5, w, h, 30, kYUYV);
    EXPECT_EQ(api_->Set(id, VEXA_REC_VIDEO_CAPTURE, &vc), 0);
    video_encoder_params_t ve = unit_test::h264_record(w, h, 30, 2000, 30, 30, 20, 40);
    EXPECT_EQ(api_->Set(id, VEXA_REC_VIDEO_ENCODER, &ve), 0);
    stream_params_t sp = unit_test::udp_stream_record(0x7F000001, kPort, VEXA_STREAM_GIGE_SIM);
    EXPECT_EQ(api_->Set(id, VEXA_REC_STREAM, &sp), 0);
    if (gs) {
      EXPECT_EQ(api_->Set(id, VEXA_REC_GIGE_SIM, gs), 0);
    }
    return id;
  }
  // The unit's camera as arv-tool lists it ("<id> (<address>)"), or "".
  static std::string listed() {
    std::string found;
    wait_until([&] {
      const std::string out = unit_test::run_output({"arv-tool-0.8"}, 20000);
      const size_t at = out.find("Drova Tech");
      if (at == std::string::npos) return false;
      found = out.substr(at, out.find('\n', at) - at);
      return true;
    }, unit_test::kPeerStartMs, 200);
    return found;
  }
  static std::string read_camera(int frames) {
    return unit_test::run_output({kPython, kReader, "camera", "Drova Tech", std::to_string(frames)}, 120000, true);
  }
  // Frames of the reader's output: width, height, format, bytes; frame ids increasing.
  static void expect_frames(const std::string& out, int frames, int w, int h) {
    const std::vector<std::string> f = lines_with(out, "frame");
    ASSERT_EQ(f.size(), static_cast<size_t>(frames)) << out;
    long last = -1;
    for (const std::string& l : f) {
      EXPECT_EQ(field(l, "width"), std::to_string(w)) << l;
      EXPECT_EQ(field(l, "height"), std::to_string(h)) << l;
      EXPECT_EQ(std::stoll(field(l, "format")), kUyvyPacked) << l;
      EXPECT_EQ(field(l, "bytes"), std::to_string(w * h * 2)) << l;
      const long id = std::stol(field(l, "frame"));
      EXPECT_GT(id, last) << l;
      last = id;
    }
  }
};

// Record 37 never written: the managed camera. arv-tool lists it with its
// identity and features; an aravis reader takes UYVY frames of the channel's
// size with an increasing frame counter; an on-the-fly size change publishes
// a camera of the new size.
TEST_F(GigeSim, ManagedCameraIsListedStreamsUyvyAndRepublishesOnSizeChange) {
  const int id = open_channel(640, 480, nullptr);
  ASSERT_EQ(start(id, LIVE_STREAM), 0);
  EXPECT_TRUE(active(id) & LIVE_STREAM);
  const std::string line = listed();
  ASSERT_NE(line, "");
  const std::string device = line.substr(0, line.find(" ("));
  EXPECT_EQ(device, "Drova Tech-Gige Camera-0") << line;
  const std::string values = unit_test::run_output(
      {"arv-tool-0.8", "-n", device, "control", "DeviceVendorName", "DeviceModelName", "DeviceVersion", "DeviceID",
       "Width", "Height", "PixelFormat", "FrameInterval"},
      20000);
  for (const char* want : {"DeviceVendorName = Drova Tech", "DeviceModelName = Gige Camera", "DeviceVersion = 2.0",
                           "DeviceID = 0", "Width = 640 min:320 max:1920", "Height = 480 min:240 max:1080",
                           "PixelFormat = YUV422_8_UYVY", "FrameInterval = 33"})
    EXPECT_NE(values.find(want), std::string::npos) << want << "\n" << values;
  const std::string features = unit_test::run_output({"arv-tool-0.8", "-n", device, "features"}, 20000);
  for (const char* want : {"SampleCategory", "FrameInterval", "YUV422_8_UYVY", "Mono8", "Mono16", "RGB8", "BGR8"})
    EXPECT_NE(features.find(want), std::string::npos) << want << "\n" << features;

  const std::string out = read_camera(10);
  const std::vector<std::string> ident = lines_with(out, "identity");
  ASSERT_EQ(ident.size(), 1u) << out;
  EXPECT_EQ(field(ident[0], "WidthInc"), "16") << ident[0];
  EXPECT_NE(ident[0].find("\"PixelFormats\": [\"YUV422_8_UYVY\", \"Mono8\", \"Mono16\", \"RGB8\", \"BGR8\"]"),
            std::string::npos)
      << ident[0];
  EXPECT_NE(ident[0].find("\"FrameIntervalBounds\": [1.0, 10000.0]"), std::string::npos) << ident[0];
  expect_frames(out, 10, 640, 480);

  // The capture's size changes on the fly: a camera of the new size is published.
  enc_fast_params_t f{4, 0, 0, 320, 240};
  ASSERT_EQ(api_->Control(id, LIVE_CTRL_SET_FAST_ENC, &f), 0);
  std::string again;
  ASSERT_TRUE(wait_until([&] {
    again = read_camera(5);
    return field(lines_with(again, "identity").empty() ? "" : lines_with(again, "identity")[0], "Width") == "320";
  }, 60000, 500)) << again;
  expect_frames(again, 5, 320, 240);
  ASSERT_EQ(stop(id, LIVE_STREAM), 0);
  EXPECT_TRUE(wait_active(id, LIVE_STREAM | LIVE_VIDEO_SOURCE, false, 10000)) << std::hex << active(id);
}

// Without a controller: no-control mode (record 37 word 4 = 2; a packet size
// below 100 is 1500) streams GVSP to record 1's destination, and word 4 = 1
// runs the raw unmanaged sender instead (the channel's YUYV frames as they
// are). A plain UDP listener parses whole frames of the channel's size, each
// frame once (at the camera's rate, not the simulator's polling rate).
TEST_F(GigeSim, WithoutControllerFramesReachAPlainListener) {
  struct {
    gige_sim_params_t gs;
    int64_t format;
    int max_data;  // largest data bytes per packet
  } rows[] = {
      // GVSP: the packet size less the IP, UDP and GVSP headers (36 bytes).
      {{0, 2, 1400}, kUyvyPacked, 1400 - 36},
      {{0, 2, 64}, kUyvyPacked, 1500 - 36},
      // The raw sender: the packet size is the data per packet.
      {{0, 1, 1400}, 0x02100018, 1400},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.gs.no_managment * 10000 + r.gs.packet_size);
    const int id = open_channel(640, 480, &r.gs);
    std::string out;
    std::thread listener([&] {
      out = unit_test::run_output({kPython, kReader, "gvsp", std::to_string(kPort), "20"}, 120000, true);
    });
    ASSERT_TRUE(wait_until([] { return unit_test::udp_port_bound(kPort); }, unit_test::kPeerStartMs));
    ASSERT_EQ(start(id, LIVE_STREAM), 0);
    listener.join();
    const std::vector<std::string> frames = lines_with(out, "block");
    ASSERT_EQ(frames.size(), 20u) << out;
    long last = -1;
    for (const std::string& l : frames) {
      EXPECT_EQ(std::stoll(field(l, "format")), r.format) << l;
      EXPECT_EQ(field(l, "width"), "640") << l;
      EXPECT_EQ(field(l, "height"), "480") << l;
      EXPECT_EQ(field(l, "bytes"), std::to_string(640 * 480 * 2)) << l;
      // No packet beyond the packet size.
      EXPECT_GE(std::stoi(field(l, "packets")), 640 * 480 * 2 / r.max_data) << l;
      const long b = std::stol(field(l, "block"));
      EXPECT_GT(b, last) << l;
      last = b;
    }
    const double span = std::stod(field(frames.back(), "t")) - std::stod(field(frames.front(), "t"));
    EXPECT_LT(19 / span, 45.0) << "frames went out more than once";
    ASSERT_EQ(stop(id, LIVE_STREAM), 0);
    EXPECT_TRUE(wait_active(id, LIVE_STREAM | LIVE_VIDEO_SOURCE, false, 10000)) << std::hex << active(id);
    api_->StreamClose(id);
  }
}

}  // namespace
