// The servers as the board program starts them through m_rtspserver, with
// real clients on ports 554 and 556: the board's callbacks are played by the
// test, and a channel's encoded access units are fed into the channel FIFO
// exactly as a live channel with protocol RTSP feeds it (recorded H.264/H.265
// made by ffmpeg, at real-time pace, from the start-mux callback to the
// stop-mux callback).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "block.h"
#include "liveimp.h"
#include "rtsp_binding.h"
#include "rtsp_clip.h"
#include "rtsp_test_board.h"
#include "unit_test_support.h"

monitor_counter_t mux_get_video_counter[VEXA_MUX_COUNT];

namespace {

using rtsp_test::Board;
using rtsp_test::Frames;
using rtsp_test::wait_for;

constexpr int kFps = 25;

// Feeds one channel's FIFO while the board has the channel started.
class Feeder {
 public:
  Feeder(int mux, const Frames* frames, int codec_id) : mux_(mux), frames_(frames), codec_id_(codec_id) {
    if (rtsp_mux_open(mux, &fifo_) != 0) return;
    run_ = true;
    thread_ = std::thread([this] { loop(); });
  }
  ~Feeder() {
    run_ = false;
    if (thread_.joinable()) thread_.join();
    rtsp_mux_close(mux_, fifo_);
  }
  int fed() const { return fed_.load(); }

 private:
  void loop() {
    auto next = std::chrono::steady_clock::now();
    int64_t pts = 0;
    for (size_t i = 0; run_.load(); i = (i + 1) % frames_->size()) {
      const std::vector<uint8_t>& f = (*frames_)[i];
      block_t* b = block_Alloc(static_cast<int>(f.size()));
      std::memcpy(b->p_buffer, f.data(), f.size());
      b->i_buffer = static_cast<int>(f.size());
      b->stream_id = 0;
      b->codec_id = codec_id_;
      b->flags = (i % kFps) == 0 ? 1 : 0;
      b->pts = pts;
      pts += 1000000 / kFps;
      block_FifoPut(fifo_, b);
      fed_++;
      next += std::chrono::microseconds(1000000 / kFps);
      std::this_thread::sleep_until(next);
    }
  }
  int mux_;
  const Frames* frames_;
  int codec_id_;
  block_fifo_t* fifo_ = nullptr;
  std::atomic<bool> run_{false};
  std::atomic<int> fed_{0};
  std::thread thread_;
};

struct ClipSet {
  Frames h264, h265;
  std::string why;
};

const ClipSet& clips() {
  static ClipSet* c = [] {
    auto* s = new ClipSet();
    char tmpl[] = "/tmp/rtsp_clip_XXXXXX";
    const char* dir = mkdtemp(tmpl);
    if (!dir) return s;
    s->h264 = rtsp_test::make_clip(dir, false, 640, 360, kFps, 2, &s->why);
    s->h265 = rtsp_test::make_clip(dir, true, 480, 272, kFps, 2, &s->why);
    std::string out;
    rtsp_test::run({"rm", "-rf", dir}, &out, 10000);
    return s;
  }();
  return *c;
}

class Servers : public ::testing::Test {
 protected:
  void SetUp() override {
    UNIT_REQUIRE_NETNS();
    const ClipSet& c = clips();
    ASSERT_FALSE(c.h264.empty()) << c.why;
    ASSERT_FALSE(c.h265.empty()) << c.why;
    for (int m = 0; m < 8; ++m) {
      board_.config[m].mux_e = 1;
      board_.config[m].video_e = 1;
      board_.config[m].video_codec = 1;
      board_.config[m].fps = kFps;
    }
    board_.config[1].video_codec = 4;  // mux2 is H.265
    board_.on_start = [this](int mux) {
      std::lock_guard<std::mutex> g(feed_mu_);
      const bool h265 = board_.config[mux].video_codec == 4;
      feeders_[mux] = std::make_unique<Feeder>(mux, h265 ? &clips().h265 : &clips().h264, h265 ? 173 : 27);
    };
    board_.on_stop = [this](int mux) {
      std::lock_guard<std::mutex> g(feed_mu_);
      feeders_[mux].reset();
    };
  }
  void TearDown() override {
    if (started_) m_rtspserver.rtsp_term();
    m_rtspserver.rtsp_set_auth_info(0, "", "");
    std::lock_guard<std::mutex> g(feed_mu_);
    for (auto& f : feeders_) f.reset();
  }
  void start(bool with_ip = false) {
    cfg_ = board_.configure(554, 556, with_ip);
    ASSERT_NE(m_rtspserver.rtsp_init(&cfg_), 0);
    started_ = true;
  }

  Board board_;
  rtsp_configure_t cfg_{};
  bool started_ = false;
  std::mutex feed_mu_;
  std::unique_ptr<Feeder> feeders_[8];
};

// Buffers that GStreamer's rtspsrc delivered to a fakesink within `buffers`
// (the sink ends the pipeline after that many); `extra` are rtspsrc properties.
int gst_buffers(const std::vector<std::string>& extra, int buffers, std::string* log) {
  std::vector<std::string> argv = {"gst-launch-1.0", "-v", "rtspsrc", "location=rtsp://127.0.0.1:554/mux1",
                                   "protocols=tcp"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.insert(argv.end(), {"!", "rtph264depay", "!", "h264parse", "!", "fakesink", "silent=false",
                           "num-buffers=" + std::to_string(buffers)});
  std::string out;
  rtsp_test::run(argv, &out, 60000);
  int n = 0;
  for (size_t p = out.find("last-message = chain"); p != std::string::npos; p = out.find("last-message = chain", p + 1))
    ++n;
  if (log) *log = out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
  return n;
}

std::string probe(const std::string& url, bool tcp, int* status = nullptr) {
  std::vector<std::string> argv = {"ffprobe", "-v", "error"};
  if (tcp) argv.insert(argv.end(), {"-rtsp_transport", "tcp"});
  argv.insert(argv.end(), {"-select_streams", "v:0", "-show_entries", "stream=codec_name,width,height", "-of",
                           "csv=p=0", url});
  std::string out;
  int r = rtsp_test::run(argv, &out, 30000);
  if (status) *status = r;
  return out;
}

TEST_F(Servers, FfprobeReportsTheChannelOverUdpAndTcp) {
  start();
  struct probe_case {
    const char* path;
    bool tcp;
    const char* want;
  };
  const probe_case cases[] = {{"mux1", false, "h264,640,360"},
                              {"mux1", true, "h264,640,360"},
                              {"mux2", false, "hevc,480,272"},
                              {"mux2.sdp", true, "hevc,480,272"}};
  for (const probe_case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.tcp ? " tcp" : " udp"));
    std::string out = probe(std::string("rtsp://127.0.0.1:554/") + c.path, c.tcp);
    EXPECT_NE(out.find(c.want), std::string::npos) << out;
  }
  // Paths that name no channel are refused.
  for (const char* bad : {"mux0", "mux9", "live"}) {
    int status = 0;
    probe(std::string("rtsp://127.0.0.1:554/") + bad, true, &status);
    EXPECT_NE(status, 0) << bad;
  }
}

TEST_F(Servers, FfmpegDecodesTenSecondsOverTcpWithoutErrors) {
  start();
  std::string out;
  int r = rtsp_test::run({"ffmpeg", "-v", "error", "-rtsp_transport", "tcp", "-i", "rtsp://127.0.0.1:554/mux1", "-t",
                          "10", "-f", "null", "-"},
                         &out, 60000);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(out, "") << "decode errors";
  // The board heard of every video packet the sessions got, with the server's codec number.
  std::vector<rtsp_test::PacketCall> calls = board_.packet_calls();
  EXPECT_GE(calls.size(), static_cast<size_t>(9 * kFps));
  for (const auto& c : calls) {
    ASSERT_EQ(c.mux, 0);
    ASSERT_EQ(c.codec, 1);
  }
  EXPECT_TRUE(wait_for([&] { return board_.stops[0] == 1; }, 3000));
  EXPECT_EQ(board_.starts[0].load(), 1);
}

TEST_F(Servers, GstreamerRtspsrcPlaysFiveSeconds) {
  start();
  std::string log;
  EXPECT_EQ(gst_buffers({}, 5 * kFps, &log), 5 * kFps) << log;
}

TEST_F(Servers, TwoClientsShareOneChannelStartAndStop) {
  start();
  auto reader = [](int* status) {
    std::string out;
    *status = rtsp_test::run({"ffmpeg", "-v", "error", "-rtsp_transport", "tcp", "-i", "rtsp://127.0.0.1:554/mux3",
                              "-t", "4", "-f", "null", "-"},
                             &out, 60000);
  };
  int s1 = -1, s2 = -1;
  std::thread a(reader, &s1);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::thread b(reader, &s2);
  a.join();
  b.join();
  EXPECT_EQ(s1, 0);
  EXPECT_EQ(s2, 0);
  EXPECT_TRUE(wait_for([&] { return board_.stops[2] == 1; }, 3000));
  EXPECT_EQ(board_.starts[2].load(), 1) << "one start for the channel, not one per client";
  EXPECT_EQ(board_.stops[2].load(), 1);
}

TEST_F(Servers, CredentialsRefuseClientsWithoutThemAndAdmitClientsWithThem) {
  m_rtspserver.rtsp_set_auth_info(1, "viewer", "pa55word");
  start();
  int status = 0;
  probe("rtsp://127.0.0.1:554/mux1", true, &status);
  EXPECT_NE(status, 0) << "no credentials";
  probe("rtsp://viewer:wrong@127.0.0.1:554/mux1", true, &status);
  EXPECT_NE(status, 0) << "wrong password";
  EXPECT_NE(probe("rtsp://viewer:pa55word@127.0.0.1:554/mux1", true).find("h264,640,360"), std::string::npos);

  std::string log;
  EXPECT_EQ(gst_buffers({}, 10, &log), 0) << log;
  EXPECT_EQ(gst_buffers({"user-id=viewer", "user-pw=pa55word"}, 10, &log), 10) << log;

  std::string out;
  // RTMP takes the credentials in the stream name's query.
  EXPECT_NE(rtsp_test::run({"ffmpeg", "-v", "error", "-i", "rtmp://127.0.0.1:556/live/mux1", "-t", "2", "-f", "null",
                            "-"},
                           &out, 30000),
            0);
  out.clear();
  EXPECT_EQ(rtsp_test::run({"ffmpeg", "-v", "error", "-i", "rtmp://127.0.0.1:556/live/mux1?user=viewer&pass=pa55word",
                            "-t", "2", "-f", "null", "-"},
                           &out, 30000),
            0)
      << out;
}

TEST_F(Servers, RtmpPlaysTheChannelAndRefusesH265) {
  start();
  std::string out;
  EXPECT_EQ(rtsp_test::run({"ffmpeg", "-v", "error", "-i", "rtmp://127.0.0.1:556/live/mux1", "-t", "5", "-f", "null",
                            "-"},
                           &out, 60000),
            0);
  EXPECT_EQ(out, "") << "decode errors";
  std::string info;
  rtsp_test::run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0",
                  "rtmp://127.0.0.1:556/any/mux1"},
                 &info, 30000);
  EXPECT_NE(info.find("h264,640,360"), std::string::npos) << info;
  // Names of five characters or for an H.265 channel do not play.
  for (const char* bad : {"rtmp://127.0.0.1:556/live/mux10", "rtmp://127.0.0.1:556/live/mux2"}) {
    EXPECT_NE(rtsp_test::run({"ffmpeg", "-v", "error", "-rw_timeout", "5000000", "-i", bad, "-t", "1", "-f", "null",
                              "-"},
                             &out, 30000),
              0)
        << bad;
  }
}

// One DESCRIBE on a plain socket; the whole answer.
std::string describe(const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(554);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "";
  }
  std::string rq = "DESCRIBE rtsp://127.0.0.1:554/" + path + " RTSP/1.0\r\nCSeq: 2\r\nAccept: application/sdp\r\n\r\n";
  (void)!::write(fd, rq.data(), rq.size());
  timeval tv{3, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.find("\r\n\r\n") != std::string::npos && out.find("m=video") != std::string::npos) break;
  }
  ::close(fd);
  return out;
}

TEST_F(Servers, DescriptionAnnouncesTheBoardsAddressOrTheServersOwn) {
  board_.local_ip = "10.9.8.7";
  start(true);
  EXPECT_NE(describe("mux1").find("IN IP4 10.9.8.7"), std::string::npos);
  // Without an answer from the board the server names its own address.
  board_.local_ip = nullptr;
  EXPECT_NE(describe("mux1").find("IN IP4 127.0.0.1"), std::string::npos);
}

TEST_F(Servers, StartFailsWhenARequestedServerCannotListen) {
  // Another listener holds the RTSP port; the RTMP server alone would start.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(554);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  struct start_case {
    uint32_t rtsp, rtmp;
    int ok;
  };
  const start_case cases[] = {{554, 556, 0}, {0, 0, 0}, {0, 556, 1}};
  for (const start_case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rtsp) + "/" + std::to_string(c.rtmp));
    rtsp_configure_t cfg = board_.configure(c.rtsp, c.rtmp);
    const auto t0 = std::chrono::steady_clock::now();
    const int r = m_rtspserver.rtsp_init(&cfg);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    EXPECT_EQ(r != 0, c.ok != 0);
    // A failure is retried once after a pause; a success is not.
    if (!c.ok) {
      EXPECT_GE(ms.count(), 4900);
    }
    // The channel FIFOs exist whichever server runs.
    EXPECT_EQ(rtsp_fifo_list_size(), 8);
    m_rtspserver.rtsp_term();
    EXPECT_EQ(rtsp_fifo_list_size(), 0);
  }
  ::close(fd);
}

}  // namespace
