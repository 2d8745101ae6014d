// DEF STAN 00-82 sender and receiver on a private network: our sender into
// our receiver (byte exact, unicast and multicast), the announcement byte
// for byte, ffmpeg reading our stream from the announced SDP, and ffmpeg's
// RFC 4175 sender with SAP into our receiver.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "block.h"
#include "cmd_runner.h"
#include "framemem.h"
#include "socket_layer.h"
#include "stan0082/rfc4175.h"
#include "stan0082/stan0082.h"
#include "unit_test_support.h"
#include "unit_wait.h"

namespace {

using unit_test::wait_until;

constexpr uint32_t kOwnIp = 0x0A090001u;  // 10.9.0.1 on eth0
const char* kOwnText = "10.9.0.1";

std::vector<uint8_t> pattern(int bytes, int seed) {
  std::vector<uint8_t> f(static_cast<size_t>(bytes));
  for (int i = 0; i < bytes; i++)
    f[static_cast<size_t>(i)] = static_cast<uint8_t>((i * 3 + seed * 29 + i / 509) & 0xFF);
  return f;
}

// A YUYV frame block over a copy of `bytes` (the sender releases it).
block_t* frame_block(const std::vector<uint8_t>& bytes, int w, int h, int64_t pts) {
  block_t* b = block_Alloc(static_cast<int>(bytes.size()));
  std::memcpy(b->p_buffer, bytes.data(), bytes.size());
  b->i_buffer = static_cast<int>(bytes.size());
  b->fourcc = stan::FCC_YUYV;
  b->width = w;
  b->height = h;
  b->pts = pts;
  return b;
}

std::vector<uint8_t> take_frame(block_fifo_t* f, int timeout_ms) {
  std::vector<uint8_t> out;
  wait_until([&] { return block_FifoCount(f) > 0; }, timeout_ms);
  if (block_t* b = block_FifoGetTimeout(f, 10)) {
    if (b->p_buffer && b->i_buffer > 0) out.assign(b->p_buffer, b->p_buffer + b->i_buffer);
    EXPECT_EQ(b->fourcc, stan::FCC_YUYV);
    block_Release(b);
  }
  return out;
}

class Stan0082Net : public ::testing::Test {
 protected:
  void SetUp() override {
    UNIT_REQUIRE_NETNS();
    ASSERT_EQ(unit_test::add_test_interface("eth0", "10.9.0.1/24", true), 0);
    in_ = block_FifoNew();
    out_ = block_FifoNew();
  }
  void TearDown() override {
    if (in_) block_FifoRelease(in_);
    if (out_) block_FifoRelease(out_);
    framemem_remove();
  }
  unit_test::TempRoot root_;
  block_fifo_t* in_ = nullptr;
  block_fifo_t* out_ = nullptr;
};

// Frames pushed one at a time come out of the receiver exactly, for a
// unicast and a multicast destination.
TEST_F(Stan0082Net, OurSenderIntoOurReceiverIsByteExact) {
  struct {
    const char* what;
    uint32_t dst;
    int w, h;
  } rows[] = {{"unicast", 0x7F000001u, 320, 240}, {"multicast", 0xEF010101u, 1280, 720}};
  int port = 5004;
  for (auto& r : rows) {
    SCOPED_TRACE(r.what);
    port += 2;
    stan0082_enc::net_params_t np{r.dst, static_cast<uint32_t>(port), 1, 1, 0, stan::SAP_GROUP, 1500};
    stan0082_enc enc(0, in_, np);
    stan0082_dec dec(0, (std::string(kOwnText) + "-mux1").c_str());
    dec.connect(out_);
    // A consumer still holding a frame is skipped, not queued.
    block_fifo_t* busy = block_FifoNew();
    block_FifoPut(busy, block_Alloc(16));
    dec.connect(busy);
    ASSERT_EQ(dec.start(), 0);
    EXPECT_EQ(dec.start(), -1);
    ASSERT_EQ(enc.start(), 0);
    const int bytes = r.w * r.h * 2;
    // Until the receiver learnt the stream from the announcement.
    const auto first = pattern(bytes, 0);
    ASSERT_TRUE(wait_until(
        [&] {
          if (block_FifoCount(in_) == 0) block_FifoPut(in_, frame_block(first, r.w, r.h, 0));
          return block_FifoCount(out_) > 0;
        },
        15000, 40));
    EXPECT_EQ(dec.width.load(), r.w);
    EXPECT_EQ(dec.height.load(), r.h);
    EXPECT_EQ(dec.src_port.load(), port);
    // Then one frame at a time, each sent again while it has not come out
    // (a loaded machine may drop datagrams on loopback, and a frame counts
    // as complete with its marker packet): each arrives byte for byte.
    for (int k = 1; k <= 6; k++) {
      const auto f = pattern(bytes, k);
      bool matched = false;
      wait_until(
          [&] {
            if (block_FifoCount(in_) == 0) block_FifoPut(in_, frame_block(f, r.w, r.h, k * 40000));
            const auto got = take_frame(out_, 500);
            matched = got == f;
            return matched;
          },
          30000, 1);
      EXPECT_TRUE(matched) << "frame " << k;
    }
    EXPECT_EQ(dec.packets_rejected(), 0u);
    EXPECT_EQ(block_FifoCount(busy), 1);
    enc.stop();
    dec.stop();
    block_FifoRelease(busy);
    while (block_t* b = block_FifoGetTimeout(out_, 0)) block_Release(b);
    while (block_t* b = block_FifoGetTimeout(in_, 0)) block_Release(b);
  }
}

// A reader of the announcement group: the first datagram within the time.
std::string read_sap(int timeout_ms) {
  const int s = Socket_MUDPServer(stan::SAP_GROUP, stan::SAP_PORT);
  if (s <= 0) return {};
  std::string out;
  if (Socket_IsRxPacketMS(s, timeout_ms) > 0) {
    char buf[8192];
    int n = Socket_ReceiveFrom(s, buf, sizeof buf, nullptr, nullptr);
    if (n > 0) out.assign(buf, static_cast<size_t>(n));
  }
  Socket_Close(s);
  return out;
}

std::string run(const std::vector<std::string>& argv, int timeout_ms) {
  std::string out;
  cmdr_opts o;
  o.flags = CMDR_CAPTURE | CMDR_MERGE_ERR;
  o.out = &out;
  o.timeout_ms = timeout_ms;
  cmdr_run(argv, o);
  return out;
}

// The announcement byte for byte, and ffmpeg, given its SDP, decodes the
// stream as uyvy422 frames equal to ours.
TEST_F(Stan0082Net, AnnouncementAndFfmpegReadsOurStream) {
  if (!unit_test::have_tool("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
  const int w = 320, h = 240, port = 5020;
  stan0082_enc::net_params_t np{0xEF020202u, port, 1, 1, 0, stan::SAP_GROUP, 1500};
  stan0082_enc enc(2, in_, np);
  ASSERT_EQ(enc.start(), 0);
  const auto frame = pattern(w * h * 2, 5);
  std::atomic<bool> feed{true};
  std::thread feeder([&] {
    for (int k = 0; feed.load(); k++) {
      if (block_FifoCount(in_) == 0) block_FifoPut(in_, frame_block(frame, w, h, k * 40000LL));
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
  });
  const std::string sap = read_sap(10000);
  ASSERT_GT(sap.size(), 24u);
  const auto* u = reinterpret_cast<const uint8_t*>(sap.data());
  const std::string sdp = sap.substr(24);
  unsigned ssrc = 0;
  ASSERT_EQ(std::sscanf(sdp.c_str(), "v=0\r\no=- %u", &ssrc), 1) << sdp;
  const uint8_t head[] = {0x20, 0, static_cast<uint8_t>(ssrc >> 8), static_cast<uint8_t>(ssrc), 10, 9, 0, 1};
  EXPECT_EQ(std::memcmp(u, head, 8), 0);
  EXPECT_EQ(std::memcmp(u + 8, "application/sdp\0", 16), 0);
  char want[1024];
  std::snprintf(want, sizeof want,
                "v=0\r\no=- %u %u IN IP4 239.2.2.2\r\ns=10.9.0.1-mux3\r\nc=IN IP4 239.2.2.2/15\r\nt=0 0\r\n"
                "m=video %d RTP/AVP 96\r\na=rtpmap:96 raw/90000\r\na=fmtp:96 sampling=YCbCr-4:2:2; width=%d; "
                "height=%d; depth=8; colorimetry=BT601-5; progressive;\r\na=framerate:25\r\n",
                ssrc, ssrc, port, w, h);
  EXPECT_EQ(sdp, want);

  const std::string sdp_file = root_.at("/stream.sdp"), raw = root_.at("/out.raw");
  root_.write("/stream.sdp", sdp);
  const std::string log = run({"ffmpeg", "-v", "error", "-y", "-protocol_whitelist", "file,udp,rtp", "-i", sdp_file,
                               "-frames:v", "3", "-f", "rawvideo", "-pix_fmt", "uyvy422", raw},
                              30000);
  feed = false;
  feeder.join();
  enc.stop();
  std::ifstream in(raw, std::ios::binary);
  std::vector<uint8_t> got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(got.size(), frame.size() * 3) << log;
  std::vector<uint8_t> uyvy = frame;
  for (size_t i = 0; i + 1 < uyvy.size(); i += 2) std::swap(uyvy[i], uyvy[i + 1]);
  // The last frame ffmpeg wrote is whole (the first may have been joined late).
  EXPECT_TRUE(std::equal(uyvy.begin(), uyvy.end(), got.begin() + static_cast<long>(2 * frame.size())));
  while (block_t* b = block_FifoGetTimeout(in_, 0)) block_Release(b);
}

// ffmpeg sends testsrc as RFC 4175 with SAP (title = the source name): the
// receiver that follows that name hands out frames equal to one of
// testsrc's; one that follows another name learns nothing.
TEST_F(Stan0082Net, FfmpegSenderIntoOurReceiver) {
  if (!unit_test::have_tool("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
  const int w = 160, h = 120, n_ref = 400;
  const std::string ref = root_.at("/ref.raw");
  run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-frames:v",
       std::to_string(n_ref), "-pix_fmt", "uyvy422", "-f", "rawvideo", ref},
      60000);
  std::ifstream in(ref, std::ios::binary);
  std::vector<uint8_t> refs((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t fb = static_cast<size_t>(w) * h * 2;
  ASSERT_EQ(refs.size(), fb * n_ref);
  for (size_t i = 0; i + 1 < refs.size(); i += 2) std::swap(refs[i], refs[i + 1]);  // as YUYV

  struct {
    const char* what;
    const char* url;
  } rows[] = {{"unicast", "sap://127.0.0.1:5030"}, {"multicast", "sap://239.3.3.3:5032?ttl=1"}};
  for (auto& r : rows) {
    SCOPED_TRACE(r.what);
    stan0082_dec dec(0, "camX");
    stan0082_dec other(1, "camY");
    dec.connect(out_);
    ASSERT_EQ(dec.start(), 0);
    ASSERT_EQ(other.start(), 0);
    std::thread sender([&] {
      run({"ffmpeg", "-v", "error", "-re", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-t", "12",
           "-pix_fmt", "uyvy422", "-c:v", "rawvideo", "-metadata", "title=camX", "-f", "sap", r.url},
          30000);
    });
    int matched = 0;
    for (int k = 0; k < 15 && matched < 3; k++) {
      const auto got = take_frame(out_, 10000);
      ASSERT_EQ(got.size(), fb);
      for (int i = 0; i < n_ref; i++)
        if (std::memcmp(got.data(), &refs[fb * static_cast<size_t>(i)], fb) == 0) {
          matched++;
          break;
        }
    }
    // A frame whose packets were not all in may mix two frames (a loaded
    // machine drops datagrams); whole ones equal testsrc's.
    EXPECT_GE(matched, 3);
    EXPECT_EQ(other.src_port.load(), 0);
    EXPECT_EQ(other.width.load(), 0);
    sender.join();
    dec.stop();
    other.stop();
    while (block_t* b = block_FifoGetTimeout(out_, 0)) block_Release(b);
  }
}

// Announcements the receiver must not follow: another session name changes
// nothing; 4:2:0 (not carried by RFC 4175) leaves it waiting without a
// sampling, so no packet socket and no frame.
TEST_F(Stan0082Net, AnnouncementsThatAreNotFollowed) {
  stan0082_dec dec(0, "camQ");
  dec.connect(out_);
  ASSERT_EQ(dec.start(), 0);
  const int s = Socket_UDPSocket();
  ASSERT_GT(s, 0);
  Socket_SetMulticast(s, 1, 1, 0, nullptr);
  auto announce = [&](const std::string& name, const char* sampling, int port) {
    const std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=" + name + "\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n" +
                            "m=video " + std::to_string(port) + " RTP/AVP 96\r\na=fmtp:96 sampling=" + sampling +
                            "; width=64; height=48; depth=8\r\n";
    const std::string d = stan::build_sap(1, 0x7F000001u, sdp);
    Socket_SendTo(s, d.data(), static_cast<int>(d.size()), stan::SAP_GROUP, stan::SAP_PORT);
  };
  // Another source's announcement: nothing learnt.
  for (int i = 0; i < 5; i++) {
    announce("camR", "YCbCr-4:2:2", 5070);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(dec.src_port.load(), 0);
  EXPECT_EQ(dec.width.load(), 0);
  // Ours, but 4:2:0: address, port and size are learnt, the sampling is not.
  ASSERT_TRUE(wait_until(
      [&] {
        announce("camQ", "YCbCr-4:2:0", 5072);
        // The receiver stores the port before the size: wait for the
        // last field it stores, not the first.
        return dec.src_port.load() == 5072 && dec.height.load() == 48;
      },
      10000, 50));
  EXPECT_EQ(dec.width.load(), 64);
  EXPECT_EQ(dec.sampling.load(), 0);
  EXPECT_FALSE(unit_test::udp_port_bound(5072));
  // Once it announces 4:2:2 the receiver follows.
  ASSERT_TRUE(wait_until(
      [&] {
        announce("camQ", "YCbCr-4:2:2", 5072);
        return unit_test::udp_port_bound(5072);
      },
      10000, 50));
  EXPECT_EQ(dec.sampling.load(), 1);
  Socket_Close(s);
  dec.stop();
}

}  // namespace
