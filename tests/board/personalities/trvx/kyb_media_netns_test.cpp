// The TRVX outputs over the built libvexadvr.so: the analog output's records
// and the HD-SDI output on the simulated display card, fed by the python
// GigE sender through the whole video path with an overlay for output 1.
#include "imp_fixture.h"

#include <opencv2/imgcodecs.hpp>

#include "kyb_control.h"
#include "kyb_test_support.h"
#include "vexa_journal.h"
#include "vexa_records.h"

namespace {

const std::string kClient = KYB_CLIENT_PATH;
using kyb_test::bright;

class Trvx : public imp_test::Imp {
 protected:
  void SetUp() override {
    imp_test::Imp::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The bridge the personality demands is in place (no reboot).
    at<networking_interface>(SLOT_networking_interface + 0)->mode = 129;
    at<networking_interface>(SLOT_networking_interface + 3)->is_enabled = 1;
  }
  void TearDown() override {
    if (k_) {
      k_->stop();
      k_.reset();
    }
    unit_test::VexaJournal::get().uninstall();  // when a test installed it
    imp_test::Imp::TearDown();
  }
  std::unique_ptr<KYBControl> k_;
};

TEST_F(Trvx, AnalogOutputRecords) {
  root_.write("/management/kyb_cfg_0.json", R"({"eth2analog_ip": "127.0.0.1", "eth2analog_port": 2400})");
  unit_test::VexaJournal::get().install();
  k_ = std::make_unique<KYBControl>(nullptr);
  k_->loadCFGFile();
  ASSERT_EQ(k_->startEth2Analog(imp_test::kYUYV, 640, 480, 30), 0);
  const int id = k_->stream_id_analog();
  ASSERT_NE(id, 0);
  video_capture_params_t vc{};
  ASSERT_EQ(api_->Get(id, VEXA_REC_VIDEO_CAPTURE, &vc), 0);
  EXPECT_EQ(vc.source_kind, 5);
  EXPECT_EQ(vc.fourcc, imp_test::kYUYV);
  EXPECT_EQ(vc.width, 640);
  EXPECT_EQ(vc.fps, 30);
  video_encoder_params_t ve{};
  ASSERT_EQ(api_->Get(id, VEXA_REC_VIDEO_ENCODER, &ve), 0);
  EXPECT_EQ(ve.codec, 1);
  EXPECT_EQ(ve.frame_rate, 30);
  EXPECT_EQ(ve.bitrate, 5000);
  EXPECT_EQ(ve.width, 640);
  stream_params_t sp{};
  ASSERT_EQ(api_->Get(id, VEXA_REC_STREAM, &sp), 0);
  EXPECT_EQ(sp.dest_ip, 0x7F000001u);
  EXPECT_EQ(sp.dest_port & 0xFFFF, 2400u);
  EXPECT_EQ(sp.protocol, 1);
  // Started with the mask 21 (Control 101), as the library was called.
  const auto starts = unit_test::VexaJournal::get().find(unit_test::vexa_call_t::CONTROL, LIVE_CTRL_START, id);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].arg, 21u);
  api_->Control(id, LIVE_CTRL_STOP, reinterpret_cast<void*>(static_cast<uintptr_t>(0xFFFFFFFFu)));
}

TEST_F(Trvx, HdSdiShowsTheOverlayOfOutputOne) {
  if (!imp_test::have_tool("python3")) GTEST_SKIP() << "python3 not installed";
  root_.write("/management/kyb_cfg_3.json",
              R"({"gige_rx_ip": "127.0.0.1", "gige_rx_port": 12221, "stan_ip": "127.0.0.1", "sap_ip": "127.0.0.1"})");
  k_ = std::make_unique<KYBControl>(nullptr);
  k_->start();
  ASSERT_TRUE(imp_test::wait_for([] { return unit_test::udp_port_bound(KYB_PORT); }, 10000));
  ASSERT_EQ(imp_test::run_peer({kyb_test::kPython, kClient, "status", "--unit", "3", "--frames", "1"}), 0);
  ASSERT_EQ(imp_test::run_peer({kyb_test::kPython, kClient, "overlay", "--json",
                                R"([{"shape": 4, "x": 100, "y": 300, "rect_w": 200, "rect_h": 100, "fill": 100,
                                     "color": 1, "thickness": 2, "dest": 1},
                                    {"shape": 1, "text_id": 52, "x": 320, "y": 100, "text_size": 40, "color": 1,
                                     "dest": 2}])"}),
            0);
  std::jthread sender([] {
    imp_test::run_peer({kyb_test::kPython, kClient, "gige", "--dst", "127.0.0.1:12221", "--frames", "60", "--fps", "10"});
  });
  ASSERT_TRUE(imp_test::wait_for([this] { return (k_->link_flags() & KYB_LINK_VIDEO) != 0; }, 10000));
  ASSERT_TRUE(imp_test::wait_for([this] { return k_->stream_id_hd() != 0; }, 10000));
  // Ask the display card for its picture until it shows a camera frame.
  cv::Mat img;
  const bool shown = imp_test::wait_for(
      [&] {
        root_.write(std::string(imp_test::kImage) + ".req", "");
        img = cv::imread(root_.at(imp_test::kImage), cv::IMREAD_COLOR);
        // A late camera frame makes the relay show its grey no-input picture
        // (with the overlay): wait for one that carries the camera's picture.
        return !img.empty() && img.cols == 640 && img.rows == 480 && bright(img, {150, 330, 100, 60}, 230) > 5000 &&
               img.at<cv::Vec3b>(200, 50)[1] < 70 && img.at<cv::Vec3b>(200, 400)[1] > 120;
      },
      20000);
  sender.join();
  ASSERT_TRUE(shown) << "display picture " << img.cols << "x" << img.rows;
  EXPECT_EQ(bright(img, {150, 330, 100, 60}, 230), 6000);  // the filled rectangle, white
  EXPECT_LT(bright(img, {200, 70, 240, 60}, 230), 50);     // text 52 is for the other output
  const auto left = img.at<cv::Vec3b>(200, 50), mid = img.at<cv::Vec3b>(200, 400);
  EXPECT_LT(left[1], 70);                                  // the camera's dark left quarter
  EXPECT_GT(mid[1], 120);
}

}  // namespace
