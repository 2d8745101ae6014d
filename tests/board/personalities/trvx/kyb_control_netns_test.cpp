// The KYB receiver, status frames, settings file and video paths of the TRVX
// personality, driven by an independent python3 client on UDP 8999 inside a
// private network namespace. The DEF STAN 00-82 output is read by ffmpeg from
// the SDP that its SAP announcement carries.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd_runner.h"
#include "oslite.h"
#include "kyb_control.h"
#include "kyb_test_support.h"
#include "socket_layer.h"
#include "systemlog.h"
#include "unit_test_support.h"
#include "unit_wait.h"

namespace {

constexpr const char* kMac = "02:11:22:33:44:55";
using kyb_test::client;
using kyb_test::ffmpeg_luma;
using kyb_test::field;
using kyb_test::read_sdp;

// The log collector's port: every line the process logs.
class LogTap {
 public:
  LogTap() {
    s_ = Socket_UDPServer(SYSTEMLOG_PORT);
    run_ = true;
    t_ = std::thread([this] {
      char buf[8192];
      while (run_) {
        if (s_ <= 0 || Socket_IsRxPacketMS(s_, 50) <= 0) continue;
        const int n = Socket_ReceiveFrom(s_, buf, sizeof buf, nullptr, nullptr);
        if (n <= 15) continue;
        std::lock_guard<std::mutex> g(m_);
        lines_.emplace_back(buf + 15, static_cast<size_t>(n - 15));
      }
    });
  }
  ~LogTap() {
    run_ = false;
    t_.join();
    if (s_ > 0) Socket_Close(s_);
  }
  int count(const std::string& text) {
    std::lock_guard<std::mutex> g(m_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }
  // The lines come by UDP on the tap's own thread: waits (bounded) until
  // `text` has come at least `n` times, then gives the count, which an
  // extra line would make larger than `n`.
  int settled_count(const std::string& text, int n) {
    unit_test::wait_until([&] { return count(text) >= n; }, 5000);
    return count(text);
  }
  std::vector<std::string> matching(const std::string& text) {
    std::lock_guard<std::mutex> g(m_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
  }

 private:
  int s_ = 0;
  std::atomic<bool> run_{false};
  std::thread t_;
  std::mutex m_;
  std::vector<std::string> lines_;
};

class Kyb : public ::testing::Test {
 protected:
  void SetUp() override {
    UNIT_REQUIRE_NETNS();
    if (!unit_test::have_tool("python3")) GTEST_SKIP() << "python3 not installed";
    systemlog_set_mask(~0ull);
    ASSERT_EQ(unit_test::add_test_interface("eth0", "10.77.0.1/24", true), 0);
    cmdr_run({"ip", "link", "set", "eth0", "address", kMac});
    tap_ = std::make_unique<LogTap>();
  }
  void TearDown() override {
    if (k_) {
      k_->stop();
      k_.reset();
    }
    cmdr_run({"ip", "link", "del", "eth0"});
  }
  void start() {
    k_ = std::make_unique<KYBControl>(nullptr);
    k_->start();
    ASSERT_TRUE(unit_test::wait_until([] { return unit_test::udp_port_bound(KYB_PORT); }));
  }
  unit_test::TempRoot root_;
  std::unique_ptr<LogTap> tap_;
  std::unique_ptr<KYBControl> k_;
};

TEST_F(Kyb, StatusFramesFollowThePowerUp) {
  root_.write("/management/kyb_cfg_3.json", R"({"version": 7, "gige_rx_ip": "127.0.0.1"})");
  start();
  const auto frames = client({"status", "--unit", "3", "--frames", "3", "--port", "40000"});
  ASSERT_EQ(frames.size(), 3u);
  const long mac_crc = kyb_test::python_crc32(kMac);
  for (size_t i = 0; i < frames.size(); ++i) {
    const auto& f = frames[i];
    EXPECT_EQ(field(f, "len"), 34) << f;
    EXPECT_EQ(field(f, "sync"), 0xA5A5) << f;
    EXPECT_EQ(field(f, "op"), 0x21) << f;
    EXPECT_EQ(field(f, "length"), 34) << f;
    EXPECT_EQ(field(f, "seq"), static_cast<long>(i + 1)) << f;
    EXPECT_EQ(field(f, "unit"), 3) << f;
    EXPECT_EQ(field(f, "board_bcd"), 0x00117098) << f;
    EXPECT_EQ(field(f, "app_bcd"), 0x00001011) << f;
    EXPECT_EQ(field(f, "version"), 7) << f;
    EXPECT_EQ(field(f, "mac_crc"), mac_crc) << f;
    EXPECT_EQ(field(f, "temp"), 0xFF) << f;  // no board core: the temperature cannot be read
    EXPECT_EQ(field(f, "flags") & (KYB_ST_NO_CFG | KYB_ST_BAD_CFG | KYB_ST_HOT), 0) << f;
    EXPECT_EQ(field(f, "crc_ok"), 1) << f;
    EXPECT_EQ(field(f, "src_port"), KYB_PORT) << f;
    EXPECT_EQ(field(f, "r28") + field(f, "r29") + field(f, "r31"), 0) << f;
  }
  // A second power-up from another socket moves the frames; byte 7 keeps 3.
  const auto moved = client({"status", "--unit", "9", "--frames", "1", "--port", "40001"});
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(field(moved[0], "unit"), 3);
  EXPECT_GT(field(moved[0], "seq"), 3);
  EXPECT_EQ(client({"listen", "--frames", "1", "--timeout", "2.5", "--port", "40000"}).size(), 0u);
  EXPECT_EQ(tap_->settled_count("KYB power up", 1), 1);
}

TEST_F(Kyb, SettingsFileFlags) {
  struct Case {
    const char* content;  // null: no file
    uint8_t flags;
  };
  for (const Case& c : {Case{nullptr, KYB_ST_NO_CFG}, Case{"{", KYB_ST_BAD_CFG}, Case{"", KYB_ST_BAD_CFG},
                        Case{"[1,2]", KYB_ST_BAD_CFG}, Case{R"({"version": 2.5})", 0}}) {
    if (c.content) root_.write("/management/kyb_cfg_200.json", c.content);
    start();
    const auto f = client({"status", "--unit", "200", "--frames", "1"});
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(field(f[0], "flags") & (KYB_ST_NO_CFG | KYB_ST_BAD_CFG), c.flags) << (c.content ? c.content : "none");
    EXPECT_EQ(field(f[0], "version"), 0);
    EXPECT_EQ(k_->gige_rx_ip(), c.content && c.flags == 0 ? "" : "232.0.0.40");
    k_->stop();
    k_.reset();
    ASSERT_TRUE(unit_test::wait_until([] { return !unit_test::udp_port_bound(KYB_PORT); }));
  }
}

TEST_F(Kyb, InvalidFramesHaveNoEffect) {
  start();
  // A5A5 11 000A 0001 03 crc=771C is a valid power-up of unit 3.
  for (const char* hex : {"a5a511000a000103771d",      // bad CRC
                          "a5a611000a000103af9e",      // bad sync (CRC right for its bytes)
                          "a5a5110008",                // under 9 bytes
                          "",                          // empty
                          "a5a511270f000103a439",      // length field 9999
                          "a5a5110005000103a3f2",      // length field 5
                          "a5a530000a00010307b4"}) {   // valid opcode 0x30
    client({"raw", hex});
  }
  OS_MSleep(300);  // nothing may happen: a short look suffices
  EXPECT_FALSE(k_->powered());
  client({"raw", "a5a511000a000103771c"});
  EXPECT_TRUE(unit_test::wait_until([this] { return k_->powered(); }));
  EXPECT_EQ(k_->unit_id(), 3);
}

TEST_F(Kyb, OverlayCommandsWhileOneWaitsAreDropped) {
  start();
  // Before power-up nobody takes the overlay FIFO: the first command waits,
  // the next ones are counted as dropped.
  for (int i = 0; i < 4; ++i) client({"overlay", "--json", "[]", "--period-ms", "10"});
  ASSERT_TRUE(unit_test::wait_until([this] { return tap_->count("ovrelay speed to slow") == 3; }));
  const auto l = tap_->matching("ovrelay speed to slow");
  for (int i = 0; i < 3; ++i) EXPECT_NE(l[static_cast<size_t>(i)].find("count(" + std::to_string(i + 1) + ")"), std::string::npos);
}

TEST_F(Kyb, OverlayLinkFlags) {
  start();
  client({"status", "--unit", "3", "--frames", "1", "--port", "40000"});
  ASSERT_TRUE(unit_test::wait_until([this] { return (k_->status_flags() & KYB_ST_NO_OVERLAY) != 0; }));
  EXPECT_EQ(k_->link_flags() & KYB_LINK_OVERLAY, 0u);
  client({"overlay", "--json", R"([{"shape": 5, "line_x1": 10, "dest": 3}])", "--count", "5", "--period-ms", "100"});
  EXPECT_TRUE(unit_test::wait_until([this] { return k_->overlay_msgs() >= 1; }));
  const auto f = client({"listen", "--frames", "1", "--port", "40000"});
  ASSERT_EQ(f.size(), 1u);
  EXPECT_GE(field(f[0], "ov_count"), 1);
  EXPECT_TRUE(unit_test::wait_until([this] { return (k_->status_flags() & KYB_ST_NO_OVERLAY) != 0; }));
  EXPECT_EQ(k_->link_flags() & KYB_LINK_OVERLAY, 0u);
  EXPECT_EQ(tap_->settled_count("Start get overlay messages", 1), 1);
  EXPECT_EQ(tap_->settled_count("Overlay messages do not arrive", 1), 1);
  EXPECT_EQ(k_->overlay()->objects().size(), 1u);
}

TEST_F(Kyb, StopBeforePowerUpEndsTheReceiver) {
  start();
  k_->stop();
  EXPECT_TRUE(unit_test::wait_until([] { return !unit_test::udp_port_bound(KYB_PORT); }));
  for (int i = 0; i < KYB_POOLS; ++i) EXPECT_FALSE(k_->pool_present(i));
  EXPECT_EQ(tap_->settled_count("KYB power down", 1), 1);
}

int g_allocs = 0;
ipu_buff_t* fail_pool1(int size, int cashable) {
  const int n = g_allocs++;
  if (n == KYB_POOL_BUFS) return nullptr;  // the first buffer of pool 1
  return ipu_alloc(size, cashable);
}

TEST_F(Kyb, MissingHdPoolLeavesTheRestRunning) {
  g_allocs = 0;
  kyb_set_allocator(fail_pool1);
  start();
  const auto f = client({"status", "--unit", "3", "--frames", "2", "--port", "40000"});
  kyb_set_allocator(nullptr);
  ASSERT_EQ(f.size(), 2u);
  EXPECT_FALSE(k_->pool_present(KYB_OUT_HD));
  EXPECT_TRUE(k_->pool_present(KYB_OUT_STAN));
  EXPECT_GE(tap_->settled_count("not started", 2), 2);  // HD drawing and HD-SDI transmit
  EXPECT_TRUE(unit_test::wait_until([this] { return k_->input_frames() >= 2; }));
}

TEST_F(Kyb, VideoThroughTheDefStanOutput) {
  if (!unit_test::have_tool("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
  root_.write("/management/kyb_cfg_3.json",
              R"({"version": 1, "stan_ip": "127.0.0.1", "stan_port": 5004, "sap_ip": "127.0.0.1",
                  "gige_rx_ip": "127.0.0.1", "gige_rx_port": 12221})");
  start();
  client({"status", "--unit", "3", "--frames", "1", "--port", "40000"});
  // No source: grey frames of 640 x 480 and "no input video".
  ASSERT_TRUE(unit_test::wait_until([this] { return (k_->status_flags() & KYB_ST_NO_VIDEO) != 0; }, 5000));
  EXPECT_EQ(k_->link_flags() & KYB_LINK_VIDEO, 0u);
  const std::string sdp = read_sdp(10000);
  ASSERT_NE(sdp.find("width=640; height=480"), std::string::npos) << sdp;
  std::string log;
  auto grey = ffmpeg_luma(root_, sdp, 4, 640, 480, &log);
  ASSERT_EQ(grey.size(), 640u * 480u) << log;
  EXPECT_NEAR(grey[100 * 640 + 100], 126, 4);
  EXPECT_NEAR(grey[400 * 640 + 600], 126, 4);

  // Camera frames with text 52 for the DEF STAN output and a filled white
  // rectangle for the HD output only.
  client({"overlay", "--json",
          R"([{"shape": 1, "text_id": 52, "x": 320, "y": 100, "text_size": 40, "color": 1, "dest": 2},
              {"shape": 4, "x": 100, "y": 300, "rect_w": 200, "rect_h": 100, "fill": 100, "color": 1,
               "thickness": 2, "dest": 1}])"});
  std::jthread sender([] { client({"gige", "--dst", "127.0.0.1:12221", "--frames", "80", "--fps", "10"}, 60000); });
  ASSERT_TRUE(unit_test::wait_until([this] { return (k_->link_flags() & KYB_LINK_VIDEO) != 0; }, 10000));
  EXPECT_EQ(k_->status_flags() & KYB_ST_NO_VIDEO, 0);
  auto cam = ffmpeg_luma(root_, sdp, 6, 640, 480, &log);
  ASSERT_EQ(cam.size(), 640u * 480u) << log;
  EXPECT_LT(cam[200 * 640 + 50], 60);    // the dark left quarter of the camera picture
  EXPECT_NEAR(cam[200 * 640 + 400], 160, 8);
  EXPECT_GT(kyb_test::bright_luma(cam, 640, {200, 70, 240, 60}, 220), 100);  // the text's white pixels
  EXPECT_NEAR(cam[350 * 640 + 200], 160, 8);    // no rectangle on this output
  const auto f = client({"listen", "--frames", "2", "--port", "40000"});
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(field(f[0], "link") & 2, 2);
  EXPECT_NE(field(f[0], "in_count"), field(f[1], "in_count"));
  sender.join();
  // The source stopped: "no input video" again within about a second.
  EXPECT_TRUE(unit_test::wait_until([this] { return (k_->status_flags() & KYB_ST_NO_VIDEO) != 0; }, 5000));
}

}  // namespace

namespace {

// Without "gige_rx_ip" and "gige_rx_port" the input joins 232.0.0.40 port
// 12221; 1920 x 1080 frames arrive there; once they stop, "no input video"
// returns and the grey frames keep the last size (announced by SAP).
TEST_F(Kyb, DefaultGroupInputAndGreyFramesOfTheLastSize) {
  root_.write("/management/kyb_cfg_3.json", R"({"stan_ip": "127.0.0.1", "sap_ip": "127.0.0.1"})");
  start();
  client({"status", "--unit", "3", "--frames", "1", "--port", "40000"});
  EXPECT_EQ(k_->gige_rx_ip(), "");
  EXPECT_EQ(k_->gige_rx_port(), 0);
  std::jthread sender(
      [] { client({"gige", "--dst", "232.0.0.40:12221", "--width", "1920", "--height", "1080", "--frames", "15",
                   "--fps", "5"},
                  60000); });
  const bool video = unit_test::wait_until([this] { return (k_->link_flags() & KYB_LINK_VIDEO) != 0; }, 15000);
  sender.join();
  ASSERT_TRUE(video);
  ASSERT_TRUE(unit_test::wait_until([this] { return (k_->status_flags() & KYB_ST_NO_VIDEO) != 0; }, 5000));
  EXPECT_EQ(k_->link_flags() & KYB_LINK_VIDEO, 0u);
  // The announcements now describe the grey frames: the last camera size.
  bool grey_size = false;
  for (int i = 0; i < 5 && !grey_size; ++i)
    grey_size = read_sdp(3000).find("width=1920; height=1080") != std::string::npos;
  EXPECT_TRUE(grey_size);
  EXPECT_NE(k_->status_flags() & KYB_ST_NO_VIDEO, 0);
}

}  // namespace
