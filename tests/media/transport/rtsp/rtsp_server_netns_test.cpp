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
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "block.h"
#include "liveimp.h"
#include "rtsp/rtsp_binding.h"
#include "rtsp_clip.h"
#include "rtsp_test_board.h"
#include "unit_test_support.h"

monitor_counter_t mux_get_video_counter[VEXA_MUX_COUNT];

namespace {

using rtsp_test::Board;
using rtsp_test::Frames;
using rtsp_test::wait_for;

constexpr int kFps = 25;

// What a channel carries: video access units (looped at kFps), optionally
// AAC frames (looped at their own pace) and metadata payloads (one every
// 200 ms).
struct Media {
  const Frames* video = nullptr;
  int video_codec_id = 27;
  const Frames* audio = nullptr;
  int audio_rate = 44100;
  std::vector<std::string> metadata;
};

// Feeds one channel's FIFO, as the live channel's push thread does, while
// the board has the channel started.
class Feeder {
 public:
  Feeder(int mux, Media media) : mux_(mux), media_(std::move(media)) {
    if (rtsp_mux_open(mux, &fifo_) != 0) return;
    run_ = true;
    thread_ = std::thread([this] { loop(); });
  }
  ~Feeder() {
    run_ = false;
    if (thread_.joinable()) thread_.join();
    rtsp_mux_close(mux_, fifo_);
  }

 private:
  void put(int stream_id, const void* data, size_t n, int64_t pts, uint32_t flags, int samples) {
    block_t* b = block_Alloc(static_cast<int>(n));
    std::memcpy(b->p_buffer, data, n);
    b->i_buffer = static_cast<int>(n);
    b->stream_id = stream_id;
    b->codec_id = stream_id == 0 ? media_.video_codec_id : 0;
    b->flags = flags;
    b->pts = pts;
    b->audio_w[1] = samples;
    block_FifoPut(fifo_, b);
  }
  void loop() {
    const auto t0 = std::chrono::steady_clock::now();
    int64_t next_video = 0, next_audio = 0, next_meta = 0;  // microseconds from t0
    size_t vi = 0, ai = 0, mi = 0;
    while (run_.load()) {
      const int64_t now =
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
      if (media_.video && now >= next_video) {
        const std::vector<uint8_t>& f = (*media_.video)[vi];
        put(0, f.data(), f.size(), next_video, (vi % kFps) == 0 ? 1 : 0, 0);
        vi = (vi + 1) % media_.video->size();
        next_video += 1000000 / kFps;
      }
      if (media_.audio && now >= next_audio) {
        const std::vector<uint8_t>& f = (*media_.audio)[ai];
        put(1, f.data(), f.size(), next_audio, 0, 1024);
        ai = (ai + 1) % media_.audio->size();
        next_audio += 1024 * 1000000LL / media_.audio_rate;
      }
      if (!media_.metadata.empty() && now >= next_meta) {
        const std::string& m = media_.metadata[mi];
        put(2, m.data(), m.size(), next_meta, 0, 0);
        mi = (mi + 1) % media_.metadata.size();
        next_meta += 200000;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  int mux_;
  Media media_;
  block_fifo_t* fifo_ = nullptr;
  std::atomic<bool> run_{false};
  std::thread thread_;
};

// Splits an ADTS stream into its frames (header included).
Frames split_adts(const std::vector<uint8_t>& s) {
  Frames out;
  for (size_t i = 0; i + 7 <= s.size();) {
    if (s[i] != 0xFF || (s[i + 1] & 0xF0) != 0xF0) break;
    const size_t len = (static_cast<size_t>(s[i + 3] & 0x03) << 11) | (static_cast<size_t>(s[i + 4]) << 3) |
                       (static_cast<size_t>(s[i + 5]) >> 5);
    if (len < 7 || i + len > s.size()) break;
    out.emplace_back(s.begin() + static_cast<long>(i), s.begin() + static_cast<long>(i + len));
    i += len;
  }
  return out;
}

struct ClipSet {
  Frames h264, h265, aac;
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
    const std::string aac = std::string(dir) + "/tone.aac";
    std::string out;
    if (rtsp_test::run({"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100",
                        "-t", "2", "-ac", "1", "-c:a", "aac", "-f", "adts", aac},
                       &out, 60000) == 0) {
      std::ifstream in(aac, std::ios::binary);
      s->aac = split_adts(std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    } else {
      s->why = "ffmpeg (aac) failed: " + out;
    }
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
      Media m;
      const bool h265 = board_.config[mux].video_codec == 4;
      m.video = h265 ? &clips().h265 : &clips().h264;
      m.video_codec_id = h265 ? 173 : 27;
      if (board_.config[mux].audio_e) m.audio = &clips().aac;
      if (board_.config[mux].data_e) m.metadata = metadata_;
      feeders_[mux] = std::make_unique<Feeder>(mux, std::move(m));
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
  std::vector<std::string> metadata_;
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

// The servers stamp each access unit as it arrives, so two that arrive back to
// back may share one output tick of the null sink: "-vsync vfr" drops such a
// frame instead of reporting a timestamp error; decode errors still show.
TEST_F(Servers, FfmpegDecodesTenSecondsOverTcpWithoutErrors) {
  start();
  std::string out;
  int r = rtsp_test::run({"ffmpeg", "-v", "error", "-rtsp_transport", "tcp", "-i", "rtsp://127.0.0.1:554/mux1", "-t",
                          "10", "-vsync", "vfr", "-f", "null", "-"},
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
  auto reader = [](int* status, int seconds) {
    std::string out;
    *status = rtsp_test::run({"ffmpeg", "-v", "error", "-rtsp_transport", "tcp", "-i", "rtsp://127.0.0.1:554/mux3",
                              "-t", std::to_string(seconds), "-vsync", "vfr", "-f", "null", "-"},
                             &out, 60000);
  };
  int s1 = -1, s2 = -1;
  // The second client comes while the first one plays: the first plays long
  // enough for the second to connect on a loaded machine.
  std::thread a(reader, &s1, 12);
  EXPECT_TRUE(wait_for([&] { return board_.starts[2] == 1; }, 20000));
  std::thread b(reader, &s2, 4);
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
  EXPECT_EQ(rtsp_test::run({"ffmpeg", "-v", "error", "-i", "rtmp://127.0.0.1:556/live/mux1", "-t", "5", "-vsync", "vfr",
                            "-f", "null", "-"},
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

// A minimal RTSP conversation on one TCP connection.
class RtspConn {
 public:
  RtspConn() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(554);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval tv{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RtspConn() { ::close(fd_); }
  // Sends one request and returns the answer's head (and its body, if any).
  std::string request(const std::string& method, const std::string& url, const std::string& headers) {
    std::string rq = method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq_) + "\r\n" + headers + "\r\n";
    if (!ok_ || ::write(fd_, rq.data(), rq.size()) != static_cast<ssize_t>(rq.size())) return "";
    std::string out;
    for (int i = 0; i < 5; ++i) {
      size_t head = out.find("\r\n\r\n");
      if (head != std::string::npos) {
        size_t cl = out.find("Content-Length: ");
        size_t len = cl != std::string::npos && cl < head ? std::stoul(out.substr(cl + 16)) : 0;
        if (out.size() >= head + 4 + len) return out;
      }
      char buf[4096];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) continue;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // Everything the server sends within `ms`.
  std::string read_for(int ms) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      char buf[8192];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n > 0) out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  int cseq_ = 0;
};

std::string session_of(const std::string& answer) {
  size_t p = answer.find("Session: ");
  if (p == std::string::npos) return "";
  size_t e = answer.find_first_of(";\r", p + 9);
  return answer.substr(p + 9, e - p - 9);
}

TEST_F(Servers, AudioAndMetadataTracksAreCarried) {
  ASSERT_FALSE(clips().aac.empty()) << clips().why;
  mux_config_s& m = board_.config[4];
  m.audio_e = 1;
  m.audio_codec = 7;
  m.srate = 44100;
  m.channels = 1;
  m.data_e = 1;
  m.data_type = 1;
  metadata_ = {"<tt:MetadataStream>frame-one</tt:MetadataStream>", "<tt:MetadataStream>frame-two</tt:MetadataStream>"};
  start();
  std::string out;
  rtsp_test::run({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                  "stream=codec_name,sample_rate,channels", "-of", "csv=p=0", "rtsp://127.0.0.1:554/mux5"},
                 &out, 30000);
  EXPECT_NE(out.find("aac,44100,1"), std::string::npos) << out;
  EXPECT_NE(out.find("h264"), std::string::npos) << out;

  // The metadata track: described, set up over TCP and fed by the
  // session's metadata thread from the channel's data blocks.
  RtspConn c;
  const std::string url = "rtsp://127.0.0.1:554/mux5";
  std::string sdp = c.request("DESCRIBE", url, "Accept: application/sdp\r\n");
  EXPECT_NE(sdp.find("config=1208"), std::string::npos) << sdp;
  EXPECT_NE(sdp.find("m=application"), std::string::npos) << sdp;
  std::string setup = c.request("SETUP", url + "/trackID=0", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
  ASSERT_NE(setup.find("200 OK"), std::string::npos) << setup;
  const std::string session = session_of(setup);
  ASSERT_FALSE(session.empty());
  setup = c.request("SETUP", url + "/trackID=2",
                    "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\nSession: " + session + "\r\n");
  ASSERT_NE(setup.find("200 OK"), std::string::npos) << setup;
  std::string play = c.request("PLAY", url, "Session: " + session + "\r\n");
  ASSERT_NE(play.find("200 OK"), std::string::npos) << play;
  std::string stream = c.read_for(2500);
  EXPECT_NE(stream.find("frame-one"), std::string::npos);
  EXPECT_NE(stream.find("frame-two"), std::string::npos);
  c.request("TEARDOWN", url, "Session: " + session + "\r\n");
  // The channel stops after its last client, whichever session that was.
  EXPECT_TRUE(wait_for([&] { return board_.stops[4] == board_.starts[4]; }, 5000));
  EXPECT_GE(board_.starts[4].load(), 1);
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
