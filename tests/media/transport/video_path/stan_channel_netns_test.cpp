// DEF STAN 00-82 on a live channel through the built libvexadvr.so: a
// protocol-6 output of a simulated 1280x720 camera (its announcement byte
// for byte, ffmpeg decoding the announced stream to the camera's frames),
// and a channel whose camera is a DEF STAN source (record 36 {1, 1}) fed by
// ffmpeg's RFC 4175 sender with SAP, streamed as MPEG-TS.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "cmd_runner.h"
#include "live_harness.h"
#include "socket_layer.h"
#include "unit_test_support.h"
#include "unit_wait.h"
#include "v4l2sim.h"

// LeakSanitizer looks this function up by name at run time, so it needs C linkage and default
// visibility. Leaks whose stack passes through libx265.so are ignored; other leaks still fail the
// program.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libx265.so\n";
}

namespace {

using unit_test::wait_until;

// FourCC codes are read from the lowest byte up: 0x56595559 is the bytes 59 55 59 56, the letters
// YUYV.
constexpr uint32_t kYUYV = 0x56595559u;
constexpr uint32_t kUYVY = 0x59565955u;
constexpr uint32_t kSapGroup = 0xE0027FFEu;

// Output and errors of a command.
std::string run(const std::vector<std::string>& argv, int timeout_ms) {
  return unit_test::run_output(argv, timeout_ms, true);
}

// A file that cannot be opened gives an empty vector, so callers check the size before they index
// into the result.
std::vector<uint8_t> read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class StanChannel : public unit_test::LiveChannelTest {
 protected:
  void SetUp() override {
    UNIT_REQUIRE_NETNS();
    if (!unit_test::have_tool("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
    // One namespace per test under CTest; a direct run of the program shares one.
    if (!Socket_hasIPAddress("eth0")) {
      // The announcement check below expects this address both as the SAP origin and in the
      // session name, so the two must change together.
      ASSERT_EQ(unit_test::add_test_interface("eth0", "10.9.0.1/24", true), 0);
    }
    ASSERT_EQ(v4l2sim_make_default_set(), 0);
    load_library();
  }
};

TEST_F(StanChannel, Protocol6SendsTheCameraAsAnnouncedRfc4175) {
  const int id = open_live(0);
  ASSERT_GT(id, 0);
  video_capture_params_t vc = unit_test::camera_record(5, 1280, 720, 25, kYUYV);
  ASSERT_EQ(api_->Set(id, VEXA_REC_VIDEO_CAPTURE, &vc), 0);
  stream_params_t sp = unit_test::udp_stream_record(0xEF040404u, 5040, 6, true);  // 239.4.4.4, DEF STAN 00-82
  sp.sap_ip = kSapGroup;
  ASSERT_EQ(api_->Set(id, VEXA_REC_STREAM, &sp), 0);
  // The socket joins the group before the channel starts, so the first announcement cannot go out
  // unheard.
  const int sap_sock = Socket_MUDPServer(kSapGroup, 9875);
  ASSERT_GT(sap_sock, 0);
  // No encoder bit here: the camera's pictures go out uncompressed.
  const unsigned mask = LIVE_VIDEO_SOURCE | LIVE_STREAM;
  ASSERT_EQ(api_->Control(id, LIVE_CTRL_START, reinterpret_cast<void*>(uintptr_t{mask})), 0);
  EXPECT_EQ(active(id) & LIVE_STREAM, LIVE_STREAM);

  // The announcement, byte for byte.
  std::string sap;
  ASSERT_GT(Socket_IsRxPacketMS(sap_sock, 15000), 0);
  {
    char buf[8192];
    const int n = Socket_ReceiveFrom(sap_sock, buf, sizeof buf, nullptr, nullptr);
    // 24 bytes are the 8-byte SAP header plus the 16-byte payload type; the SDP text follows, so a
    // shorter packet would leave nothing to parse.
    ASSERT_GT(n, 24);
    sap.assign(buf, static_cast<size_t>(n));
  }
  Socket_Close(sap_sock);
  const std::string sdp = sap.substr(24);
  unsigned ssrc = 0;
  // The session number differs between runs, so it is read from the origin line and then put into
  // the expected header and text.
  ASSERT_EQ(std::sscanf(sdp.c_str(), "v=0\r\no=- %u", &ssrc), 1) << sdp;
  // 0x20 is SAP version 1, an IPv4 announcement; the next 0 means no authentication data. The
  // message hash is the low 16 bits of the session number, high byte first: 0x12345678 gives 0x56,
  // 0x78. The last four bytes are the sender's address.
  const uint8_t head[] = {0x20, 0, static_cast<uint8_t>(ssrc >> 8), static_cast<uint8_t>(ssrc), 10, 9, 0, 1};
  EXPECT_EQ(std::memcmp(sap.data(), head, 8), 0);
  // The 16 bytes compared are the 15 letters and their terminating zero, which SAP requires after
  // the payload type.
  EXPECT_EQ(std::memcmp(sap.data() + 8, "application/sdp\0", 16), 0);
  char want[1024];
  std::snprintf(want, sizeof want,
                "v=0\r\no=- %u %u IN IP4 239.4.4.4\r\ns=10.9.0.1-mux1\r\nc=IN IP4 239.4.4.4/15\r\nt=0 0\r\n"
                "m=video 5040 RTP/AVP 96\r\na=rtpmap:96 raw/90000\r\na=fmtp:96 sampling=YCbCr-4:2:2; width=1280; "
                "height=720; depth=8; colorimetry=BT601-5; progressive;\r\na=framerate:25\r\n",
                ssrc, ssrc);
  EXPECT_EQ(sdp, want);

  // ffmpeg decodes the announced stream; a whole frame is the camera's
  // frame of the counter it shows (on a loaded machine ffmpeg's socket may
  // overflow during a 1.8 MB frame burst, so not every frame is whole).
  root_.write("/s.sdp", sdp);
  const std::string raw = root_.at("/out.raw");
  // A whole 1280x720 frame arrives at once: a receive buffer for a few.
  const std::string log = run({"ffmpeg", "-v", "error", "-y", "-protocol_whitelist", "file,udp,rtp", "-buffer_size",
                               "4000000", "-i",
                               root_.at("/s.sdp"), "-frames:v", "12", "-f", "rawvideo", "-pix_fmt", "uyvy422", raw},
                              40000);
  const auto got = read_all(raw);
  // UYVY takes two bytes a pixel: 1280 * 720 * 2 = 1843200 bytes a frame.
  const size_t fb = 1280u * 720u * 2u;
  ASSERT_EQ(got.size(), fb * 12) << log;
  v4l2sim_pattern pat(kUYVY, 1280, 720);
  ASSERT_TRUE(pat.ok());
  std::vector<uint8_t> ref(pat.bytes());
  int matched = 0;
  // Frame 0 is not compared: the stream was already running when ffmpeg joined, so it may be
  // partial.
  for (int f = 1; f < 12; f++) {
    const uint8_t* fr = got.data() + fb * static_cast<size_t>(f);
    uint32_t counter = 0;
    // In UYVY the luma sits on the odd bytes, hence the start at fr + 1, a step of 2 between
    // pixels and a row of 2560 bytes. A frame with an unreadable counter is passed over, not
    // failed.
    if (!v4l2sim_read_counter(fr + 1, 1280, 720, 2, 1280 * 2, &counter)) continue;
    pat.draw(ref.data(), counter);
    // Nothing on this path is lossy, so a whole frame must equal the redrawn pattern in every
    // byte, although the camera delivers YUYV and the comparison is in UYVY.
    if (std::memcmp(ref.data(), fr, fb) == 0) matched++;
  }
  EXPECT_GE(matched, 2) << log;

  ASSERT_EQ(api_->Control(id, LIVE_CTRL_STOP, reinterpret_cast<void*>(uintptr_t{mask})), 0);
  EXPECT_TRUE(wait_until([&] { return (active(id) & mask) == 0; }, 5000)) << std::hex << active(id);
  api_->StreamClose(id);
}

// Luma PSNR of two equally sized grey pictures.
double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  double se = 0;
  for (size_t i = 0; i < a.size(); i++) {
    const double d = static_cast<double>(a[i]) - b[i];
    se += d * d;
  }
  const double mse = se / static_cast<double>(a.size());
  // Equal pictures would divide by zero, so they score 99. A uniform error of 8 grey levels gives
  // mse 64 and about 30.1 dB, just above the limit used below.
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

TEST_F(StanChannel, DefStanCameraStreamsAsTs) {
  const int w = 320, h = 240;
  const std::string ref_path = root_.at("/ref.gray");
  // The bars do not move, so this one frame serves as reference for whichever frame is decoded
  // later.
  run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "smptebars=size=320x240:rate=25", "-frames:v", "1",
       "-pix_fmt", "gray", "-f", "rawvideo", ref_path},
      30000);
  const auto ref = read_all(ref_path);
  ASSERT_EQ(ref.size(), static_cast<size_t>(w * h));

  struct {
    const char* what;
    const char* url;
  } rows[] = {{"unicast", "sap://127.0.0.1:5050"}, {"multicast", "sap://239.5.5.5:5052?ttl=1"}};
  for (auto& r : rows) {
    SCOPED_TRACE(r.what);
    const int id = open_live(0);
    ASSERT_GT(id, 0);
    capture_device_params_t dev{};
    dev.is_net_camera = 1;
    dev.is_stan_camera = 1;
    // The source is named by its session title, the one the sender sets below, not by an address;
    // the same record therefore serves both the unicast and the multicast row.
    std::snprintf(dev.url, sizeof dev.url, "camX");
    ASSERT_EQ(api_->Set(id, VEXA_REC_CAPTURE_DEVICE, &dev), 0);
    video_encoder_params_t ve = unit_test::h264_record(w, h, 25, 2000, 25, 25, 10, 40);
    ASSERT_EQ(api_->Set(id, VEXA_REC_VIDEO_ENCODER, &ve), 0);
    stream_params_t sp = unit_test::udp_stream_record(0x7F000001u, 5600);
    ASSERT_EQ(api_->Set(id, VEXA_REC_STREAM, &sp), 0);
    // cmdr_run blocks until ffmpeg ends, about 15 s at the -re rate, so the sender needs its own
    // thread while the channel is started and read.
    std::thread sender([&] {
      cmdr_opts o;
      o.flags = CMDR_QUIET;
      o.timeout_ms = 60000;
      cmdr_run({"ffmpeg", "-v", "error", "-re", "-f", "lavfi", "-i", "smptebars=size=320x240:rate=25", "-t", "15",
                "-pix_fmt", "uyvy422", "-c:v", "rawvideo", "-metadata", "title=camX", "-f", "sap", r.url},
               o);
    });
    const unsigned mask = LIVE_VIDEO_SOURCE | LIVE_ENCODER | LIVE_STREAM;
    ASSERT_EQ(api_->Control(id, LIVE_CTRL_START, reinterpret_cast<void*>(uintptr_t{mask})), 0);
    const std::string out = root_.at("/ts.gray");
    const std::string log =
        run({"ffmpeg", "-v", "error", "-y", "-i", "udp://127.0.0.1:5600?timeout=8000000", "-frames:v", "3", "-pix_fmt",
             "gray", "-f", "rawvideo", out},
            40000);
    const auto got = read_all(out);
    ASSERT_EQ(got.size(), ref.size() * 3) << log;
    // H.264 is lossy, so the last of the three frames is judged by PSNR instead of byte equality.
    const std::vector<uint8_t> last(got.end() - static_cast<long>(ref.size()), got.end());
    EXPECT_GT(psnr(last, ref), 30.0);
    ASSERT_EQ(api_->Control(id, LIVE_CTRL_STOP, reinterpret_cast<void*>(uintptr_t{mask})), 0);
    EXPECT_TRUE(wait_until([&] { return (active(id) & mask) == 0; }, 5000)) << std::hex << active(id);
    api_->StreamClose(id);
    // Waiting for the sender here keeps one row's feed from overlapping the next row's, which
    // announces the same title.
    sender.join();
  }
}

}  // namespace
