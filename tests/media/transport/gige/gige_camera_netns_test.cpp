// GigE Vision cameras as live-channel sources, through the built
// libvexadvr.so as the board drives it, against aravis's fake cameras in the
// test's private network namespace (one on lo, more on veth addresses).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "fake_gige.h"
#include "live_harness.h"
#include "unit_test_support.h"
#include "vexa_control.h"

namespace fs = std::filesystem;
using unit_test::FakeGigeCamera;
using unit_test::wait_until;

namespace {

constexpr int kOutPort = 5600;
constexpr int kFirstGigeId = 15;
constexpr int32_t kMono8 = 0x01080001;
constexpr int32_t kYuyvPacked = 0x02100032;
const unsigned kStream = LIVE_VIDEO_SOURCE | LIVE_ENCODER | LIVE_STREAM;

class GigeCamera : public unit_test::LiveChannelTest {
 protected:
  void SetUp() override {
    if (!unit_test::in_private_netns()) GTEST_SKIP() << unit_test::netns_skip_reason();
    for (const char* t : {"arv-fake-gv-camera-0.8", "arv-tool-0.8", "ffprobe", "ffmpeg"})
      if (!unit_test::have_tool(t)) GTEST_SKIP() << t << " is not installed";
    const std::string lib = unit_test::vexadvr_path();
    if (!fs::exists(lib)) GTEST_SKIP() << "libvexadvr.so is not built next to this test (" << lib << ")";
    load_library();
    query_ = open_live(0);
    ASSERT_GE(query_, 0);
  }

  // Control 143 with `on`.
  void gige_enable(int id, int on) {
    ASSERT_EQ(api_->Control(id, LIVE_CTRL_GIGE, reinterpret_cast<void*>(uintptr_t(on))), 0);
  }
  // Control 135 for camera id `cam_id`.
  cam_info_t info(int cam_id) {
    cam_info_t c{};
    c.id = cam_id;
    api_->Control(query_, LIVE_CTRL_CAMERA_INFO, &c);
    return c;
  }
  // The GigE ids (15-18) whose slot holds `device`; -1 when none.
  int id_of(const std::string& device) {
    for (int i = kFirstGigeId; i < kFirstGigeId + 4; i++)
      if (info(i).name == device) return i;
    return -1;
  }
  bool wait_slot(const std::string& device, int ms = 30000) {
    return wait_until([&] { return id_of(device) >= 0; }, ms, 100);
  }
  // A channel on GigE camera `index` streaming H.264 TS of w x h to kOutPort.
  int open_gige_channel(int mux, int index, int w, int h) {
    const int id = open_live(mux);
    video_capture_params_t vc{};
    vc.source_kind = 3;
    vc.cam_word = index;
    vc.width = w;
    vc.height = h;
    vc.fps = 25;
    EXPECT_EQ(api_->Set(id, VEXA_REC_VIDEO_CAPTURE, &vc), 0);
    video_encoder_params_t ve = unit_test::h264_record(w, h, 25, 2000, 25, 30, 20, 40);
    EXPECT_EQ(api_->Set(id, VEXA_REC_VIDEO_ENCODER, &ve), 0);
    stream_params_t sp = unit_test::udp_stream_record(0x7F000001, kOutPort);
    EXPECT_EQ(api_->Set(id, VEXA_REC_STREAM, &sp), 0);
    return id;
  }
  static bool arv_control(const std::string& device, const std::vector<std::string>& settings) {
    std::vector<std::string> a = {"arv-tool-0.8", "-n", device, "control"};
    a.insert(a.end(), settings.begin(), settings.end());
    cmdr_opts q;
    q.flags = CMDR_QUIET;
    q.timeout_ms = 20000;
    return cmdr_run(a, q) == 0;
  }
  // Waits until arv-tool reaches the camera (the fake camera is up).
  static bool wait_reachable(const std::string& device) {
    return wait_until([&] { return arv_control(device, {"Width"}); }, unit_test::kPeerStartMs, 200);
  }
  snapshot_params_t snapshot_record(const std::string& path) {
    snapshot_params_t s{};
    std::snprintf(s.path, sizeof s.path, "%s", path.c_str());
    return s;
  }

  int query_ = -1;
};

// Mean step of the luma along the middle row over `span` pixels (mod 256):
// aravis's fake Mono8 picture is a ramp of one level per pixel.
double ramp_step(const std::string& luma, int w, int h, int span) {
  const size_t row = static_cast<size_t>(h / 2) * static_cast<size_t>(w);
  std::map<int, int> votes;
  for (int x = 16; x + span < w - 16; x += span) {
    const int a = static_cast<unsigned char>(luma[row + static_cast<size_t>(x)]);
    const int b = static_cast<unsigned char>(luma[row + static_cast<size_t>(x + span)]);
    votes[((b - a) % 256 + 256) % 256]++;
  }
  int best = -1, n = 0;
  for (auto& [d, c] : votes)
    if (c > n) best = d, n = c;
  return best;
}

// Control 143 then 135 for ids 15-18: four cameras (one on lo, three on veth
// addresses) each report their aravis id, pixel format and size; a fifth on
// the network gets no slot until a slot's camera goes away.
TEST_F(GigeCamera, FourSlotsReportTheirCamerasAndAFifthWaits) {
  ASSERT_TRUE(unit_test::add_veth_pair("vg0", "10.77.0.1/24", "10.77.0.2/24"));
  cmdr_opts q;
  q.flags = CMDR_QUIET;
  for (const char* a : {"10.77.0.3/24", "10.77.0.4/24", "10.77.0.5/24"})
    ASSERT_EQ(cmdr_run({"ip", "addr", "add", a, "dev", "vg0p"}, q), 0);
  const char* where[] = {"lo", "10.77.0.2", "10.77.0.3", "10.77.0.4", "10.77.0.5"};
  FakeGigeCamera cams[5];
  std::set<std::string> devices;
  for (int i = 0; i < 4; i++) {
    ASSERT_TRUE(cams[i].start(where[i], "S" + std::to_string(i)));
    ASSERT_TRUE(wait_reachable(cams[i].device_id()));
    devices.insert(cams[i].device_id());
  }
  // Before Control 143 the service is not there: no camera is reported.
  EXPECT_NE(api_->Control(query_, LIVE_CTRL_CAMERA_INFO, nullptr), 0);
  cam_info_t none = info(kFirstGigeId);
  EXPECT_EQ(none.kind, 3);
  EXPECT_EQ(none.present, 0);
  EXPECT_EQ(none.name, "");

  gige_enable(query_, 1);
  ASSERT_TRUE(wait_until([&] {
    for (const std::string& d : devices)
      if (id_of(d) < 0) return false;
    return true;
  }, 60000, 200));
  // The fifth comes while all four slots are held.
  ASSERT_TRUE(cams[4].start(where[4], "S4"));
  ASSERT_TRUE(wait_reachable(cams[4].device_id()));
  for (int id = kFirstGigeId; id < kFirstGigeId + 4; id++) {
    SCOPED_TRACE(id);
    const cam_info_t c = info(id);
    EXPECT_EQ(c.kind, 3);
    EXPECT_EQ(c.sensor_group, id - kFirstGigeId);
    EXPECT_EQ(c.present, 1);
    EXPECT_EQ(devices.count(c.name), 1u) << c.name;
    EXPECT_EQ(c.fps_or_format, kMono8);
    EXPECT_EQ(c.width, 512);
    EXPECT_EQ(c.height, 512);
    EXPECT_EQ(c.width2, 512);
    EXPECT_EQ(c.height2, 512);
  }
  // Two refresh rounds later the fifth still has none.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(id_of(cams[4].device_id()), -1);
  // A found camera that goes away frees its slot; the fifth takes it.
  const int freed = id_of(cams[1].device_id());
  cams[1].kill_now();
  EXPECT_TRUE(wait_until([&] { return id_of(cams[4].device_id()) == freed; }, 30000, 100))
      << "slot " << freed << " holds " << info(freed).name;
  EXPECT_EQ(id_of(cams[1].device_id()), -1);
}

// A record-5 type-3 channel on a Mono8 camera: GREY frames, the TS decodes at
// the camera's size with the camera's ramp as luma; a killed streaming camera
// frees its slot after about 5 s without frames.
TEST_F(GigeCamera, Mono8CameraStreamsGreyAtItsSizeAndFreesItsSlotWhenKilled) {
  FakeGigeCamera cam;
  ASSERT_TRUE(cam.start("lo", "MONO"));
  ASSERT_TRUE(wait_reachable(cam.device_id()));
  ASSERT_TRUE(arv_control(cam.device_id(), {"Width=640", "Height=480"}));
  gige_enable(query_, 1);
  ASSERT_TRUE(wait_slot(cam.device_id()));
  const int gid = id_of(cam.device_id());
  const cam_info_t c = info(gid);
  EXPECT_EQ(c.fps_or_format, kMono8);
  EXPECT_EQ(c.width, 640);
  EXPECT_EQ(c.height, 480);

  const int id = open_gige_channel(1, gid - kFirstGigeId, 640, 480);
  ASSERT_GT(id, 0);
  ASSERT_EQ(start(id, kStream), 0);
  EXPECT_EQ(active(id) & kStream, kStream);
  EXPECT_EQ(unit_test::probe_size(kOutPort).rfind("640,480\n", 0), 0u);
  const std::vector<std::string> frames = unit_test::decode_luma(kOutPort, 640, 480, 3);
  ASSERT_FALSE(frames.empty());
  // Read as luma, one level per pixel (as 4:2:2 it would climb two per pixel).
  EXPECT_NEAR(ramp_step(frames.back(), 640, 480, 8), 8, 2);

  cam.kill_now();
  // Still held a moment later (the read thread waits 5 s for frames).
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(info(gid).name, cam.device_id());
  EXPECT_TRUE(wait_until([&] { return info(gid).present == 0; }, 20000, 100)) << info(gid).name;
  ASSERT_EQ(stop(id, kStream), 0);
  EXPECT_TRUE(wait_active(id, kStream, false, 10000)) << std::hex << active(id);
  api_->StreamClose(id);
}

// A camera whose GenICam description offers YUV422_YUYV_Packed is switched to
// it: Control 135 reports that format, the stream decodes at its size and a
// snapshot of its frames opens.
TEST_F(GigeCamera, YuyvOfferingCameraIsSwitchedAndSnapshotOpens) {
  // aravis's own description with one more pixel format entry.
  FakeGigeCamera plain;
  ASSERT_TRUE(plain.start("lo", "XML"));
  ASSERT_TRUE(wait_reachable(plain.device_id()));
  std::string xml = unit_test::run_output({"arv-tool-0.8", "-n", plain.device_id(), "genicam"}, 20000);
  plain.kill_now();
  const std::string anchor = "<EnumEntry Name=\"Mono8\"";
  const size_t at = xml.find(anchor);
  ASSERT_NE(at, std::string::npos) << xml.substr(0, 200);
  xml.insert(at, "<EnumEntry Name=\"YUV422_YUYV_Packed\" NameSpace=\"Standard\"><Value>" +
                     std::to_string(kYuyvPacked) + "</Value></EnumEntry>\n\t\t");
  const std::string path = root_.at("/yuyv_camera.xml");
  std::ofstream(path) << xml;

  FakeGigeCamera cam;
  ASSERT_TRUE(cam.start("lo", "YUYV", path));
  ASSERT_TRUE(wait_reachable(cam.device_id()));
  ASSERT_TRUE(arv_control(cam.device_id(), {"Width=320", "Height=240"}));
  gige_enable(query_, 1);
  ASSERT_TRUE(wait_slot(cam.device_id()));
  const int gid = id_of(cam.device_id());
  EXPECT_EQ(info(gid).fps_or_format, kYuyvPacked);
  EXPECT_EQ(unit_test::run_output({"arv-tool-0.8", "-n", cam.device_id(), "control", "PixelFormat"}, 20000),
            "PixelFormat = YUV422_YUYV_Packed\n");

  const int id = open_gige_channel(2, gid - kFirstGigeId, 320, 240);
  ASSERT_EQ(start(id, kStream), 0);
  EXPECT_EQ(unit_test::probe_size(kOutPort).rfind("320,240\n", 0), 0u);
  const std::string jpeg = root_.at("/gige_snap.jpeg");
  snapshot_params_t snap = snapshot_record(jpeg);
  ASSERT_EQ(api_->Set(id, VEXA_REC_SNAPSHOT, &snap), 0);
  ASSERT_EQ(start(id, LIVE_SNAPSHOT), 0);
  EXPECT_TRUE(wait_until([&] { return fs::exists(jpeg) && (active(id) & LIVE_SNAPSHOT) == 0; }, 20000));
  EXPECT_EQ(unit_test::run_output({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height", "-of",
                                   "csv=p=0", jpeg},
                                  20000),
            "mjpeg,320,240\n");
  ASSERT_EQ(stop(id, kStream), 0);
  EXPECT_TRUE(wait_active(id, kStream, false, 10000));
  api_->StreamClose(id);
}

// Display and stream of one channel share its GigE camera: each takes one
// use and gives it back, so stopping either leaves the other fed, and the
// source goes only with the last.
TEST_F(GigeCamera, DisplayAndStreamShareTheCamera) {
  root_.write("/dev/dri/card1", "connected = 1\nmode = 640x480 60\noutput = /var/run/display/card1.png\nwrite_ms = 0\n");
  api_->SetDisplayIndex(0);
  FakeGigeCamera cam;
  ASSERT_TRUE(cam.start("lo", "SHARE"));
  ASSERT_TRUE(wait_reachable(cam.device_id()));
  ASSERT_TRUE(arv_control(cam.device_id(), {"Width=320", "Height=240"}));
  gige_enable(query_, 1);
  ASSERT_TRUE(wait_slot(cam.device_id()));
  const int id = open_gige_channel(3, id_of(cam.device_id()) - kFirstGigeId, 320, 240);
  display_params_t dp{};
  dp.word20 = 255;
  dp.word24 = 1;
  dp.width = 640;
  dp.height = 480;
  ASSERT_EQ(api_->Set(id, VEXA_REC_DISPLAY, &dp), 0);
  auto displayed = [&] {
    monitor_info_t m{};
    api_->Control(id, LIVE_CTRL_MONITOR_INFO, &m);
    return m.display_cnt.c[0];
  };

  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    ASSERT_EQ(start(id, kStream | LIVE_DISPLAY), 0);
    ASSERT_EQ(active(id) & (kStream | LIVE_DISPLAY), kStream | LIVE_DISPLAY);
    const uint32_t d0 = displayed();
    EXPECT_TRUE(wait_until([&] { return displayed() > d0 + 5; }, 20000));
    if (round == 0) {
      // The stream goes; the display goes on being fed.
      ASSERT_EQ(stop(id, kStream), 0);
      EXPECT_TRUE(wait_active(id, LIVE_STREAM | LIVE_ENCODER, false, 10000));
      EXPECT_TRUE(active(id) & LIVE_VIDEO_SOURCE);
      const uint32_t d1 = displayed();
      EXPECT_TRUE(wait_until([&] { return displayed() > d1 + 10; }, 20000)) << displayed();
      ASSERT_EQ(stop(id, LIVE_DISPLAY), 0);
    } else {
      // The display goes; the stream goes on.
      ASSERT_EQ(stop(id, LIVE_DISPLAY), 0);
      EXPECT_TRUE(active(id) & LIVE_VIDEO_SOURCE);
      EXPECT_EQ(unit_test::decode_luma(kOutPort, 320, 240, 10).size(), 10u);
      ASSERT_EQ(stop(id, kStream), 0);
    }
    // The last consumer took the source with it.
    EXPECT_TRUE(wait_active(id, kStream | LIVE_DISPLAY, false, 10000)) << std::hex << active(id);
  }
  // Control 143 with 0 on a channel without a GigE source changes nothing.
  gige_enable(id, 0);
  EXPECT_EQ(info(id_of(cam.device_id())).present, 1);
  api_->StreamClose(id);
}

}  // namespace
