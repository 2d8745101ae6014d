// Streaming output element on the network, in a private namespace: the TS
// chunks sent over UDP and read by ffprobe; RTP read by ffmpeg through an
// SDP file, with the stream-description datagram on port 5004.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "clip.h"
#include "stream_out/ff_stream.h"
#include "unit_test_support.h"
#include "unit_wait.h"

namespace {

constexpr uint32_t kLoopback = 0x7F000001;

int udp_socket(int bind_port) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (bind_port > 0) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(bind_port));
    a.sin_addr.s_addr = htonl(kLoopback);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(s);
      return -1;
    }
    timeval tv{3, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  return s;
}

struct Sender {
  std::atomic<bool> run{true};
  std::thread t;
  int sent = 0;
  Sender(block_fifo_t* f, int port) {
    t = std::thread([this, f, port] {
      int s = udp_socket(0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(kLoopback);
      while (run) {
        block_t* b = block_FifoGetTimeout(f, 50);
        if (!b) continue;
        sendto(s, b->p_buffer, static_cast<size_t>(b->i_buffer), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
        sent++;
        block_Release(b);
      }
      close(s);
    });
  }
  ~Sender() {
    run = false;
    t.join();
  }
};

struct Background {
  std::thread t;
  std::string out;
  explicit Background(std::vector<std::string> argv, int timeout_ms) {
    t = std::thread([this, argv, timeout_ms] { out = clip::run(argv, timeout_ms); });
  }
  std::string wait() {
    t.join();
    return out;
  }
};

void feed(block_fifo_t* in, const std::vector<clip::AU>& au, int codec, int w, int h, int pace_ms) {
  for (const clip::AU& a : au) {
    block_FifoPut(in, clip::block_of(a, codec, w, h));
    OS_MSleep(static_cast<unsigned>(pace_ms));
  }
}

class FfStreamNet : public ::testing::Test {
 protected:
  void SetUp() override { UNIT_REQUIRE_NETNS(); }
  void TearDown() override { framemem_remove(); }
  unit_test::TempRoot root;
};

TEST_F(FfStreamNet, TransportStreamOverUdpReadByFfprobe) {
  struct Case {
    int codec;
    const char* name;
  };
  const int w = 320, h = 240, port = 5600;
  for (const Case& c : {Case{1, "h264"}, Case{4, "hevc"}}) {
    SCOPED_TRACE(c.name);
    std::vector<clip::AU> au = clip::encode(c.codec, w, h, 50, 25);
    ASSERT_EQ(au.size(), 51u);
    block_fifo_t* in = block_FifoNew();
    block_fifo_t* out = block_FifoNew();
    ff_stream_open_t op{};
    op.use_block_pts = 1;
    op.protocol = FF_PROTOCOL_MPEGTS;
    op.fifo_in = in;
    op.streams = {ff_stream_info_t{0, 0, w, h, c.codec, 0, 0, 0, 0, 0}};
    ff_stream_t* s = ff_stream_open(&op);
    ASSERT_NE(s, nullptr);
    s->connect(s, out);
    s->start(s);
    Background probe({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                      "stream=codec_name,width,height,r_frame_rate:frame=key_frame", "-of", "csv=p=0",
                      "udp://127.0.0.1:" + std::to_string(port) + "?timeout=3000000"},
                     30000);
    // ffprobe listens before the first packet is sent.
    ASSERT_TRUE(unit_test::wait_until([&] { return unit_test::udp_port_bound(port); }, 30000));
    {
      Sender snd(out, port);
      feed(in, au, c.codec, w, h, 5);
      OS_MSleep(500);
    }
    std::istringstream is(probe.wait());
    std::vector<int> keys;
    std::string stream;
    for (std::string l; std::getline(is, l);) {
      if (l.find(',') != std::string::npos && l.find("/") != std::string::npos)
        stream = l;
      else if (!l.empty() && (l[0] == '0' || l[0] == '1'))
        keys.push_back(l[0] - '0');
    }
    EXPECT_EQ(stream, std::string(c.name) + ",320,240,25/1");
    ASSERT_GE(keys.size(), 45u);
    // key frames: first picture, then every 25th call (the header call counted)
    std::vector<int> want;
    for (int i = 0; i < 50; i++) want.push_back(i == 0 || i % 25 == 24 ? 1 : 0);
    want.resize(keys.size());
    EXPECT_EQ(keys, want);
    s->close(s);
    block_FifoRelease(in);
    block_FifoRelease(out);
  }
}

TEST_F(FfStreamNet, RtpReadThroughSdpAndStreamDescription) {
  const int w = 320, h = 240, base = 5000;
  std::vector<clip::AU> au = clip::encode(1, w, h, 60, 30);
  ASSERT_EQ(au.size(), 61u);
  int desc = udp_socket(FF_STREAM_DESC_PORT);
  ASSERT_GE(desc, 0);
  const std::string sdp = root.at("/video.sdp");
  std::ofstream(sdp) << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=unit\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                     << "m=video " << base << " RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                     << "a=fmtp:96 packetization-mode=1\r\n";
  const std::string file = root.at("/rtp.h264");
  Background rx({"ffmpeg", "-v", "error", "-protocol_whitelist", "file,udp,rtp", "-i", sdp, "-map", "0:v", "-c", "copy",
                 "-frames:v", "40", "-y", file},
                30000);
  // ffmpeg listens on the RTP port before the first packet is sent.
  ASSERT_TRUE(unit_test::wait_until([&] { return unit_test::udp_port_bound(base); }, 30000));
  block_fifo_t* in = block_FifoNew();
  ff_stream_open_t op{};
  op.use_block_pts = 1;
  op.protocol = FF_PROTOCOL_RTP;
  op.fifo_in = in;
  op.streams = {ff_stream_info_t{0, 0, w, h, 1, 0, 0, 0, 0, 0}};
  op.address = kLoopback;
  op.port = base;
  ff_stream_t* s = ff_stream_open(&op);
  ASSERT_NE(s, nullptr);
  s->start(s);
  feed(in, au, 1, w, h, 10);
  uint8_t d[64] = {};
  ssize_t n = recv(desc, d, sizeof d, 0);
  rx.wait();
  s->close(s);
  EXPECT_EQ(s, nullptr);
  block_FifoRelease(in);
  close(desc);

  ASSERT_EQ(n, 14);
  EXPECT_EQ(d[0], 0x01);  // video only
  EXPECT_EQ(d[1] | d[2] << 8, 0x0001);  // H.264
  EXPECT_EQ(d[12] | d[13] << 8, base);
  std::string s2 = clip::run({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                              "stream=codec_name,width,height,nb_read_frames", "-of", "csv=p=0", file});
  EXPECT_EQ(s2, "h264,320,240,40\n");
}

}  // namespace

namespace {

// Decoder diagnostics of an ffmpeg reader of udp://127.0.0.1:port that
// starts listening after `join_at` access units went out, then gets the rest.
std::string join_and_decode(int codec, int w, int h, const std::vector<clip::AU>& au, size_t join_at, int port) {
  block_fifo_t* in = block_FifoNew();
  block_fifo_t* out = block_FifoNew();
  ff_stream_open_t op{};
  op.use_block_pts = 1;
  op.protocol = FF_PROTOCOL_MPEGTS;
  op.fifo_in = in;
  op.streams = {ff_stream_info_t{0, 0, w, h, codec, 0, 0, 0, 0, 0}};
  ff_stream_t* s = ff_stream_open(&op);
  if (!s) return "ff_stream_open failed";
  s->connect(s, out);
  s->start(s);
  std::string diag;
  {
    Sender snd(out, port);
    const std::vector<clip::AU> before(au.begin(), au.begin() + static_cast<long>(join_at));
    const std::vector<clip::AU> after(au.begin() + static_cast<long>(join_at), au.end());
    feed(in, before, codec, w, h, 5);
    // What went out before the reader listens is lost to it, as to a
    // reader that tunes in late.
    unit_test::wait_until([&] { return block_FifoCount(out) == 0 && block_FifoCount(in) == 0; }, 10000);
    OS_MSleep(200);
    std::thread reader([&] {
      cmdr_opts o;
      o.flags = CMDR_CAPTURE | CMDR_MERGE_ERR;
      o.out = &diag;
      o.timeout_ms = 60000;
      cmdr_run({"ffmpeg", "-nostdin", "-v", "error", "-i", "udp://127.0.0.1:" + std::to_string(port) + "?timeout=2000000",
                "-map", "0:v", "-f", "null", "-"},
               o);
    });
    unit_test::wait_until([&] { return unit_test::udp_port_bound(port); }, 30000);
    feed(in, after, codec, w, h, 8);
    reader.join();
  }
  s->close(s);
  block_FifoRelease(in);
  block_FifoRelease(out);
  // The reader ends on its input's time-out, which it reports as an input
  // error; every other line is the demuxer's or the decoder's.
  std::istringstream lines(diag);
  std::string kept;
  for (std::string l; std::getline(lines, l);) {
    if (l.find("Input/output error") != std::string::npos || l.find("Last message repeated") != std::string::npos)
      continue;
    kept += l + "\n";
  }
  return kept;
}

}  // namespace

// A reader that tunes in between two key frames parses and decodes from the
// first picture it gets: every picture carries the parameter sets.
TEST_F(FfStreamNet, ReaderJoiningMidStreamDecodesWithoutErrors) {
  if (!unit_test::have_tool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  const int w = 320, h = 240, port = 5602;
  // H.264: not one diagnostic line, wherever in the picture group the reader joins.
  const std::vector<clip::AU> au = clip::encode(1, w, h, 120, 25);
  ASSERT_EQ(au.size(), 121u);
  for (size_t join_at : {size_t{8}, size_t{40}, size_t{71}}) {
    SCOPED_TRACE(join_at);
    const std::string diag = join_and_decode(1, w, h, au, join_at, port);
    EXPECT_EQ(diag, "") << diag;
  }
  // H.265: the parameter sets are always there; what a late reader may still
  // report is the reference picture it missed, never a missing parameter set.
  const std::vector<clip::AU> hevc = clip::encode(4, w, h, 120, 25);
  const std::string diag = join_and_decode(4, w, h, hevc, 40, port);
  for (const char* bad : {"PPS", "SPS", "VPS", "no frame"}) EXPECT_EQ(diag.find(bad), std::string::npos) << diag;
}
