// The RTSP server against real clients, inside a private network namespace
// (it binds the unit's port 554).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "kit_internal.h"
#include "live_test_source.h"
#include "rtsp_kit.h"
#include "rtsp_test_client.h"
#include "unit_test_support.h"
#include "unit_wait.h"

using live_test::ChannelConfig;
using live_test::Frames;
using live_test::RawRtsp;
using live_test::run;

namespace {

struct Fixtures {
  ~Fixtures() {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  std::string dir;
  Frames h264, h265, h264_vga, aac;
  std::string why;
};

Fixtures& fixtures() {
  static Fixtures x;
  static bool made = [] {
    char tmpl[] = "/tmp/rtsp_kit_fixtures.XXXXXX";
    x.dir = mkdtemp(tmpl);
    x.h264 = live_test::make_video(x.dir, false, 320, 240, 25, 2.0, &x.why);
    x.h265 = live_test::make_video(x.dir, true, 320, 240, 25, 2.0, &x.why);
    std::filesystem::create_directories(x.dir + "/vga");
    x.h264_vga = live_test::make_video(x.dir + "/vga", false, 640, 480, 25, 2.0, &x.why, true);
    x.aac = live_test::make_aac(x.dir, 44100, 1, 2.0, &x.why);
    return true;
  }();
  (void)made;
  return x;
}

bool wait_for(const std::function<bool()>& cond, int ms = 5000) { return unit_test::wait_until(cond, ms, 20); }

class RtspKitServer : public ::testing::Test {
 protected:
  void SetUp() override {
    UNIT_REQUIRE_NETNS();
    Fixtures& f = fixtures();
    if (f.h264.empty() || f.h265.empty() || f.aac.empty()) GTEST_SKIP() << "no fixtures: " << f.why;
    live_test::install();
    rtsp_set_auth_information(0, "", "");
    ASSERT_EQ(network_init(), 0);
    ASSERT_TRUE(rtsp_start("rtsp.xml", 554));
    started_ = true;
  }
  void TearDown() override {
    if (started_) rtsp_stop();
    rtsp_set_auth_information(0, "", "");
  }
  static ChannelConfig h264_channel() {
    ChannelConfig c;
    c.video = fixtures().h264;
    return c;
  }
  bool started_ = false;
};

std::string probe(const std::string& url, const std::vector<std::string>& extra, std::string* out) {
  std::vector<std::string> argv = {"ffprobe", "-v", "error"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.insert(argv.end(), {"-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0", url});
  int rc = run(argv, out, 30000);
  return rc == 0 ? *out : std::string();
}

TEST_F(RtspKitServer, ProbeReportsCodecAndSizeOverEachTransport) {
  ChannelConfig c264 = h264_channel();
  ChannelConfig c265;
  c265.video_codec = RTSP_KIT_VIDEO_H265;
  c265.video = fixtures().h265;
  ChannelConfig small_mtu = h264_channel();
  small_mtu.mtu = 400;  // many FU-A fragments per picture
  live_test::configure(0, c264);
  live_test::configure(1, c265);
  live_test::configure(2, small_mtu);
  struct Case {
    const char* path;
    const char* transport;
    const char* expect;
  } cases[] = {
      {"mux1", "udp", "h264,320,240"},    {"mux1", "tcp", "h264,320,240"},
      {"mux2", "udp", "hevc,320,240"},    {"mux2", "tcp", "hevc,320,240"},
      {"mux3.sdp", "tcp", "h264,320,240"}, {"mux3", "udp", "h264,320,240"},
  };
  for (const Case& k : cases) {
    std::string out;
    std::string got = probe(std::string("rtsp://127.0.0.1:554/") + k.path, {"-rtsp_transport", k.transport}, &out);
    EXPECT_EQ(got.substr(0, got.find('\n')), std::string(k.expect))
        << k.path << " over " << k.transport << ": " << out;
  }
}

TEST_F(RtspKitServer, FfmpegDecodesOverTcpWithoutErrorsAndTheFeedStartsAndStopsOnce) {
  live_test::configure(0, h264_channel());
  std::string out;
  int rc = run({"ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i", "rtsp://127.0.0.1:554/mux1",
                "-t", "10", "-f", "framecrc", "-"},
               &out, 60000);
  ASSERT_EQ(rc, 0) << out;
  int frames = 0;
  size_t pos = 0;
  while ((pos = out.find("\n0,", pos)) != std::string::npos) ++frames, ++pos;
  EXPECT_GE(frames, 200) << "10 s at 25 fps";
  EXPECT_EQ(out.find("rror"), std::string::npos) << out.substr(0, 2000);
  // The session is gone: source released, feed stopped exactly once.
  EXPECT_TRUE(wait_for([] { return live_test::counters(0).video_instances == 0; }));
  live_test::Counters c = live_test::counters(0);
  EXPECT_EQ(c.start_mux, 1);
  EXPECT_EQ(c.stop_mux, 1);
  EXPECT_GE(c.packets, 250);
}

// GStreamer's RTSP source plays five seconds of the stream, over TCP and over
// UDP: H.264 pictures of the channel's size that came, from the first to the
// last, at no less than 3/5 of the channel's 25 a second, so a server that
// stalls, drops pictures or sends behind its source fails. Each picture goes
// to a file of its own, written when the client had it, and identity ends
// the stream after five seconds' worth; the bound is for the client's start
// (seconds on a loaded machine), which the rate does not count.
TEST_F(RtspKitServer, GstreamerPlaysFiveSeconds) {
  if (run({"gst-inspect-1.0", "rtspsrc"}, nullptr) != 0) GTEST_SKIP() << "GStreamer rtspsrc not installed";
  live_test::configure(0, h264_channel());
  constexpr int kPictures = 125;  // five seconds at 25 a second
  const int bound_s = unit_test::kPeerStartMs / 1000 + 5;
  const std::string dir = fixtures().dir + "/gst";
  for (const char* proto : {"tcp", "udp"}) {
    SCOPED_TRACE(proto);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::string out;
    // identity passes kPictures and ends the stream at the next one; the
    // interrupt at the bound ends it too (-e). The exit status is not looked
    // at: rtspsrc can fail its own PAUSE as it shuts down after the end.
    int rc = run({"timeout", "-s", "INT", "-k", "10", std::to_string(bound_s), "gst-launch-1.0", "-q", "-e",
                  "rtspsrc", "location=rtsp://127.0.0.1:554/mux1", std::string("protocols=") + proto, "!",
                  "rtph264depay", "!", "h264parse", "!", "video/x-h264,stream-format=byte-stream,alignment=au", "!",
                  "identity", "eos-after=" + std::to_string(kPictures + 1), "!", "multifilesink",
                  "location=" + dir + "/%05d.h264"},
                 &out, (bound_s + 20) * 1000);
    std::vector<std::filesystem::path> pictures;
    for (const auto& e : std::filesystem::directory_iterator(dir)) pictures.push_back(e.path());
    ASSERT_GE(pictures.size(), static_cast<size_t>(kPictures))
        << "pictures within " << bound_s << " s; exit status " << rc << ": " << out;
    std::sort(pictures.begin(), pictures.end());
    pictures.resize(kPictures);
    {
      std::ofstream all(dir + ".h264", std::ios::binary);
      for (const auto& p : pictures) all << std::ifstream(p, std::ios::binary).rdbuf();
    }
    std::string count;
    run({"ffprobe", "-v", "error", "-count_packets", "-select_streams", "v", "-show_entries",
         "stream=nb_read_packets,width", "-of", "csv=p=0", dir + ".h264"},
        &count, 30000);
    int width = 0, packets = 0;
    std::sscanf(count.c_str(), "%d,%d", &width, &packets);
    EXPECT_EQ(width, 320) << count;
    EXPECT_EQ(packets, kPictures) << count;
    const double span = std::chrono::duration<double>(std::filesystem::last_write_time(pictures.back()) -
                                                      std::filesystem::last_write_time(pictures.front()))
                            .count();
    // 124 gaps of 40 ms are 4.96 s; at 3/5 of the rate they take 8.3 s.
    EXPECT_LE(span, (kPictures - 1) / 25.0 * 5 / 3) << (kPictures - 1) / span << " pictures a second";
  }
}

// The Digest answer of admin/s3cret to `challenge`, made for `uri`.
std::string digest_answer(const std::string& challenge, const std::string& method, const std::string& uri) {
  size_t n = challenge.find("nonce=\"");
  std::string nonce = challenge.substr(n + 7, challenge.find('"', n + 7) - n - 7);
  std::string ha1 = rtsp_kit::md5_hex("admin:vexa-unit:s3cret");
  std::string resp = rtsp_kit::md5_hex(ha1 + ":" + nonce + ":" + rtsp_kit::md5_hex(method + ":" + uri));
  return "Authorization: Digest username=\"admin\", realm=\"vexa-unit\", nonce=\"" + nonce + "\", uri=\"" + uri +
         "\", response=\"" + resp + "\"\r\n";
}

TEST_F(RtspKitServer, DigestAuthenticationRefusesWithoutAndAcceptsWithCredentials) {
  live_test::configure(0, h264_channel());
  live_test::configure(1, h264_channel());
  rtsp_set_auth_information(1, "admin", "s3cret");
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"rtsp://127.0.0.1:554/mux1", false},
      {"rtsp://admin:wrong@127.0.0.1:554/mux1", false},
      {"rtsp://guest:s3cret@127.0.0.1:554/mux1", false},
      {"rtsp://admin:s3cret@127.0.0.1:554/mux1", true},
  };
  for (const Case& k : cases) {
    for (const char* tr : {"tcp", "udp"}) {
      std::string out;
      std::string got = probe(k.url, {"-rtsp_transport", tr}, &out);
      if (k.ok)
        EXPECT_EQ(got.substr(0, got.find('\n')), "h264,320,240") << k.url << " " << tr << ": " << out;
      else
        EXPECT_TRUE(got.empty() && out.find("401") != std::string::npos) << k.url << " " << tr << ": " << out;
    }
  }
  // Every request is checked, not just the first: a SETUP without
  // credentials after an authorised DESCRIBE is refused too.
  RawRtsp c;
  ASSERT_TRUE(c.ok());
  std::string r = c.request("OPTIONS", "rtsp://127.0.0.1:554/mux1");
  EXPECT_EQ(r.rfind("RTSP/1.0 401", 0), 0u) << r;
  r = c.request("DESCRIBE", "rtsp://127.0.0.1:554/mux1");
  EXPECT_EQ(r.rfind("RTSP/1.0 401", 0), 0u) << r;
  EXPECT_EQ(r.find("m=video"), std::string::npos) << "nothing but the refusal";
  std::string challenge = RawRtsp::header(r, "WWW-Authenticate");
  EXPECT_NE(challenge.find("Digest"), std::string::npos);
  r = c.request("SETUP", "rtsp://127.0.0.1:554/mux1/trackID=0", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
  EXPECT_EQ(r.rfind("RTSP/1.0 401", 0), 0u) << r;
  EXPECT_EQ(r.find("Session:"), std::string::npos);
  // A fresh nonce for each challenge.
  EXPECT_NE(RawRtsp::header(r, "WWW-Authenticate"), challenge);

  // Right answers, but made for the URI in `answered` (it is the answer's
  // uri): an answer made for one stream does not open another. The form may
  // differ, and a track's SETUP may carry the answer made for its stream, as
  // live555 clients (VLC) send it.
  const std::string base = "rtsp://127.0.0.1:554/";
  const std::string transport = "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n";
  struct Answer {
    const char* method;
    std::string request, answered;
    const char* code;
  } answers[] = {
      {"DESCRIBE", base + "mux1", base + "mux1", "200"},
      {"DESCRIBE", base + "mux2", base + "mux1", "401"},
      {"DESCRIBE", base + "mux1", "/mux1", "200"},
      {"DESCRIBE", base + "mux1", base + "mux1/trackID=0", "401"},
      {"SETUP", base + "mux1/trackID=0", base + "mux1/trackID=0", "200"},
      {"SETUP", base + "mux1/trackID=0", base + "mux1", "200"},
      {"SETUP", base + "mux1/trackID=0", base + "mux1/", "200"},
      {"SETUP", base + "mux1/trackID=0", base + "mux2", "401"},
      {"SETUP", base + "mux1/trackID=0", base + "mux", "401"},
  };
  for (const Answer& a : answers) {
    RawRtsp c;
    ASSERT_TRUE(c.ok());
    const std::string extra = std::string(a.method) == "SETUP" ? transport : "";
    r = c.request(a.method, a.request, extra);
    ASSERT_EQ(r.rfind("RTSP/1.0 401", 0), 0u) << r;
    r = c.request(a.method, a.request,
                  extra + digest_answer(RawRtsp::header(r, "WWW-Authenticate"), a.method, a.answered));
    EXPECT_EQ(r.substr(0, 12), std::string("RTSP/1.0 ") + a.code)
        << a.method << " " << a.request << " answered for " << a.answered << ": " << r;
  }

  if (run({"gst-inspect-1.0", "rtspsrc"}, nullptr) == 0) {
    for (bool with : {false, true}) {
      std::string out;
      std::vector<std::string> argv = {"timeout", "-s", "INT", "3", "gst-launch-1.0", "-q", "-e", "rtspsrc",
                                       "location=rtsp://127.0.0.1:554/mux1", "protocols=tcp"};
      if (with) argv.insert(argv.end(), {"user-id=admin", "user-pw=s3cret"});
      argv.insert(argv.end(), {"!", "rtph264depay", "!", "fakesink"});
      int rc = run(argv, &out, 30000);
      if (with)
        EXPECT_TRUE(rc == 0 || rc == 124) << out;
      else
        EXPECT_TRUE(rc != 0 && rc != 124) << "plays without credentials: " << out;
    }
  }
}

TEST_F(RtspKitServer, MalformedRequestsGet400AndTheServerGoesOn) {
  live_test::configure(0, h264_channel());
  const std::string huge_line(5000, 'A');
  const std::string many_headers = [] {
    std::string s = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n";
    for (int i = 0; i < 100; ++i) s += "X-H" + std::to_string(i) + ": v\r\n";
    return s + "\r\n";
  }();
  const std::string cases[] = {
      "GARBAGE\r\n\r\n",
      "OPTIONS rtsp://x/ HTTP/1.1\r\nCSeq: 1\r\n\r\n",
      "OPTIONS rtsp://x/ RTSP/1.0\r\n\r\n",                        // no CSeq
      "OPTIONS rtsp://x/ RTSP/1.0\r\nCSeq: -4\r\n\r\n",
      "OPTIONS rtsp://x/ RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 99999999\r\n\r\n",
      "OPTIONS rtsp://x/ RTSP/1.0\r\nCSeq: 1\r\nno colon here\r\n\r\n",
      "options rtsp://x/ RTSP/1.0\r\nCSeq: 1\r\n\r\n",
      std::string("OPTIONS rtsp://x/\x01 RTSP/1.0\r\nCSeq: 1\r\n\r\n"),
      "OPTIONS " + huge_line + " RTSP/1.0\r\nCSeq: 1\r\n\r\n",
      many_headers,
      std::string(9000, 'x'),
  };
  for (const std::string& req : cases) {
    RawRtsp c;
    ASSERT_TRUE(c.ok());
    c.send_raw(req);
    std::string r = c.read_response();
    EXPECT_EQ(r.rfind("RTSP/1.0 400", 0), 0u) << "request: " << req.substr(0, 60) << " -> " << r;
  }
  RawRtsp c;
  std::string r = c.request("OPTIONS", "rtsp://127.0.0.1:554/mux1");
  EXPECT_EQ(r.rfind("RTSP/1.0 200", 0), 0u) << r;
  EXPECT_NE(r.find("DESCRIBE"), std::string::npos);
  // Requests that parse but name nothing we serve.
  for (const char* path : {"mux5", "nothing"}) {
    r = c.request("DESCRIBE", std::string("rtsp://127.0.0.1:554/") + path);
    EXPECT_EQ(r.rfind("RTSP/1.0 404", 0), 0u) << path << ": " << r;
  }
  EXPECT_EQ(c.request("PLAY", "rtsp://127.0.0.1:554/mux1").rfind("RTSP/1.0 455", 0), 0u);
  EXPECT_EQ(c.request("SETUP", "rtsp://127.0.0.1:554/mux1/trackID=0", "Transport: RTP/SAVP\r\n").rfind("RTSP/1.0 461", 0),
            0u);
}

// Starts a session on channel 1 over TCP interleaved; returns the session id.
std::string play_tcp(RawRtsp& c, const std::string& path, int track, int channel) {
  std::string r = c.request("DESCRIBE", "rtsp://127.0.0.1:554/" + path);
  if (r.rfind("RTSP/1.0 200", 0) != 0) return {};
  r = c.request("SETUP", "rtsp://127.0.0.1:554/" + path + "/trackID=" + std::to_string(track),
                "Transport: RTP/AVP/TCP;unicast;interleaved=" + std::to_string(channel) + "-" +
                    std::to_string(channel + 1) + "\r\n");
  std::string sess = RawRtsp::header(r, "Session");
  sess = sess.substr(0, sess.find(';'));
  if (sess.empty()) return {};
  // The PLAY answer comes before any packet of the session.
  c.send_raw("PLAY rtsp://127.0.0.1:554/" + path + "/ RTSP/1.0\r\nCSeq: 99\r\nSession: " + sess + "\r\n\r\n");
  char first = 0;
  pollfd pfd{c.fd(), POLLIN, 0};
  if (::poll(&pfd, 1, 5000) != 1 || ::recv(c.fd(), &first, 1, MSG_PEEK) != 1 || first != 'R') return {};
  r = c.read_response();
  if (r.rfind("RTSP/1.0 200", 0) != 0) return {};
  return sess;
}

TEST_F(RtspKitServer, SlowReaderDropsItsOwnPacketsAndNeverStallsOthers) {
  // A small queue per session so the slow reader overflows quickly.
  unit_test::TempRoot root;
  root.write("/rtsp.xml",
             "<rtsp><queue_packets>16</queue_packets><tcp_send_kbytes>128</tcp_send_kbytes></rtsp>\n");
  rtsp_stop();
  ASSERT_TRUE(rtsp_start("rtsp.xml", 554));
  ChannelConfig c = h264_channel();
  c.video = fixtures().h264_vga;
  live_test::configure(0, c);

  rtsp_kit_stats_t before{};
  rtsp_kit_get_stats(&before);
  RawRtsp slow(554, 4096);
  ASSERT_TRUE(slow.ok());
  ASSERT_FALSE(play_tcp(slow, "mux1", 0, 0).empty());
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    char b[4096];
    while (!stop) {
      ::recv(slow.fd(), b, sizeof b, MSG_DONTWAIT);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::string out;
  int rc = run({"ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i", "rtsp://127.0.0.1:554/mux1",
                "-t", "6", "-f", "framecrc", "-"},
               &out, 60000);
  stop = true;
  trickle.join();
  ASSERT_EQ(rc, 0) << out.substr(0, 2000);
  int frames = 0;
  size_t pos = 0;
  while ((pos = out.find("\n0,", pos)) != std::string::npos) ++frames, ++pos;
  EXPECT_GE(frames, 120) << "the fast reader got every picture of 6 s at 25 fps";
  rtsp_kit_stats_t after{};
  rtsp_kit_get_stats(&after);
  EXPECT_GT(after.packets_dropped, before.packets_dropped) << "the slow reader's queue overflowed";
}

TEST_F(RtspKitServer, ReaderThatTakesNothingIsDisconnected) {
  unit_test::TempRoot root;
  root.write("/rtsp.xml", "<rtsp><tcp_send_kbytes>64</tcp_send_kbytes></rtsp>\n");
  rtsp_stop();
  ASSERT_TRUE(rtsp_start("rtsp.xml", 554));
  ChannelConfig c = h264_channel();
  c.video = fixtures().h264_vga;
  live_test::configure(0, c);
  RawRtsp stalled(554, 4096);
  ASSERT_FALSE(play_tcp(stalled, "mux1", 0, 0).empty());
  EXPECT_EQ(live_test::counters(0).video_refs, 1);
  // Its session ends within the write time-out and releases the source.
  EXPECT_TRUE(wait_for([] { return live_test::counters(0).video_instances == 0; }, 20000));
  EXPECT_EQ(live_test::counters(0).stop_mux, 1);
}

TEST_F(RtspKitServer, TwoClientsShareOneSourceAndBothReceive) {
  live_test::configure(0, h264_channel());
  RawRtsp a, b;
  std::string sa = play_tcp(a, "mux1", 0, 0);
  std::string sb = play_tcp(b, "mux1.sdp", 0, 0);
  ASSERT_FALSE(sa.empty());
  ASSERT_FALSE(sb.empty());
  // Session ids are random and at least 64 bits.
  EXPECT_NE(sa, sb);
  EXPECT_GE(sa.size(), 16u);
  // Delivery starts right after the PLAY answer.
  EXPECT_TRUE(wait_for([] { return live_test::counters(0).video_callbacks == 2; }));
  live_test::Counters c = live_test::counters(0);
  EXPECT_EQ(c.video_instances, 1);
  EXPECT_EQ(c.video_refs, 2);
  for (RawRtsp* r : {&a, &b}) {
    int ch = -1;
    std::string p;
    int video = 0;
    for (int i = 0; i < 200 && video < 20; ++i) {
      ASSERT_TRUE(r->read_packet(&ch, &p));
      if (ch == 0 && p.size() > 12 && (static_cast<uint8_t>(p[1]) & 0x7f) == 96) ++video;
    }
    EXPECT_GE(video, 20);
  }
  EXPECT_EQ(a.request("TEARDOWN", "rtsp://127.0.0.1:554/mux1/", "Session: " + sa + "\r\n").rfind("RTSP/1.0 200", 0), 0u);
  c = live_test::counters(0);
  EXPECT_EQ(c.video_refs, 1);
  EXPECT_EQ(c.video_callbacks, 1);
  EXPECT_EQ(c.stop_mux, 0) << "the other session still plays";
  EXPECT_EQ(b.request("TEARDOWN", "rtsp://127.0.0.1:554/mux1/", "Session: " + sb + "\r\n").rfind("RTSP/1.0 200", 0), 0u);
  EXPECT_EQ(live_test::counters(0).video_instances, 0);
  EXPECT_EQ(live_test::counters(0).stop_mux, 1);
}

TEST_F(RtspKitServer, ParameterSetsAreAnnouncedOnlyWhileTheChannelRuns) {
  live_test::configure(0, h264_channel());
  RawRtsp first;
  std::string r = first.request("DESCRIBE", "rtsp://127.0.0.1:554/mux1");
  EXPECT_EQ(r.find("sprop-parameter-sets"), std::string::npos) << r;
  RawRtsp player;
  ASSERT_FALSE(play_tcp(player, "mux1", 0, 0).empty());
  int ch;
  std::string p;
  ASSERT_TRUE(player.read_packet(&ch, &p));
  // Once a key frame went by, a new description carries the parameter sets.
  unit_test::wait_until(
      [&] {
        RawRtsp second;
        r = second.request("DESCRIBE", "rtsp://127.0.0.1:554/mux1");
        return r.find("sprop-parameter-sets=") != std::string::npos;
      },
      10000, 200);
  size_t at = r.find("sprop-parameter-sets=");
  ASSERT_NE(at, std::string::npos) << r;
  EXPECT_NE(r.find("profile-level-id="), std::string::npos);
  // The announced SPS is the one of the stream (base64 of 0x67 begins "Z").
  EXPECT_EQ(r[at + 21], 'Z') << r;
}

TEST_F(RtspKitServer, AudioTracksAreDescribedAndAacPlays) {
  struct Case {
    int codec, rate, channels;
    const char* rtpmap;
  } cases[] = {
      {RTSP_KIT_AUDIO_AAC, 44100, 1, "a=rtpmap:97 MPEG4-GENERIC/44100"},
      {RTSP_KIT_AUDIO_G711A, 8000, 1, "a=rtpmap:8 PCMA/8000"},
      {RTSP_KIT_AUDIO_G711U, 8000, 1, "a=rtpmap:0 PCMU/8000"},
      {RTSP_KIT_AUDIO_G722, 16000, 1, "a=rtpmap:9 G722/8000"},
      {RTSP_KIT_AUDIO_G726, 8000, 1, "a=rtpmap:97 G726-32/8000"},
      {RTSP_KIT_AUDIO_OPUS, 48000, 2, "a=rtpmap:97 opus/48000/2"},
  };
  for (const Case& k : cases) {
    ChannelConfig c = h264_channel();
    c.audio_e = 1;
    c.audio_codec = k.codec;
    c.srate = k.rate;
    c.channels = k.channels;
    live_test::configure(0, c);
    RawRtsp cl;
    std::string r = cl.request("DESCRIBE", "rtsp://127.0.0.1:554/mux1");
    EXPECT_NE(r.find(k.rtpmap), std::string::npos) << r;
    EXPECT_NE(r.find("m=audio"), std::string::npos);
    if (k.codec == RTSP_KIT_AUDIO_AAC) {
      EXPECT_NE(r.find("config=1208"), std::string::npos) << r;
    }
  }
  ChannelConfig c = h264_channel();
  c.audio_e = 1;
  c.audio_codec = RTSP_KIT_AUDIO_AAC;
  c.srate = 44100;
  c.channels = 1;
  c.audio = fixtures().aac;
  live_test::configure(0, c);
  std::string out;
  int rc = run({"ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i", "rtsp://127.0.0.1:554/mux1",
                "-t", "4", "-map", "0:a", "-f", "framecrc", "-"},
               &out, 60000);
  ASSERT_EQ(rc, 0) << out;
  int frames = 0;
  size_t pos = 0;
  while ((pos = out.find("\n0,", pos)) != std::string::npos) ++frames, ++pos;
  EXPECT_GE(frames, 100) << "4 s of 1024-sample frames at 44.1 kHz are about 172";
}

TEST_F(RtspKitServer, G711AndG722PlayInFfmpeg) {
  struct Case {
    int codec, rate, samples;
    std::vector<std::string> args;
    const char* name;
  } cases[] = {
      {RTSP_KIT_AUDIO_G711U, 8000, 160, {"-c:a", "pcm_mulaw", "-f", "mulaw"}, "pcm_mulaw"},
      {RTSP_KIT_AUDIO_G711A, 8000, 160, {"-c:a", "pcm_alaw", "-f", "alaw"}, "pcm_alaw"},
      {RTSP_KIT_AUDIO_G722, 16000, 320, {"-c:a", "g722", "-f", "g722"}, "adpcm_g722"},
  };
  for (const Case& k : cases) {
    std::string why;
    std::filesystem::create_directories(fixtures().dir + "/a");
    Frames audio = live_test::make_raw_audio(fixtures().dir + "/a", k.rate, k.args, 160, &why);
    ASSERT_FALSE(audio.empty()) << why;
    ChannelConfig c = h264_channel();
    c.audio_e = 1;
    c.audio_codec = k.codec;
    c.srate = k.rate;
    c.channels = 1;
    c.audio = audio;
    c.audio_samples = k.samples;
    live_test::configure(0, c);
    std::string out;
    std::string got = probe("rtsp://127.0.0.1:554/mux1", {"-rtsp_transport", "tcp", "-select_streams", "a"}, &out);
    EXPECT_EQ(got.substr(0, got.find('\n')), k.name) << out;
    int rc = run({"ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i", "rtsp://127.0.0.1:554/mux1",
                  "-t", "3", "-map", "0:a", "-f", "framecrc", "-"},
                 &out, 60000);
    ASSERT_EQ(rc, 0) << k.name << ": " << out;
    int frames = 0;
    size_t pos = 0;
    while ((pos = out.find("\n0,", pos)) != std::string::npos) ++frames, ++pos;
    EXPECT_GE(frames, 100) << k.name << ": 3 s of 20 ms packets are 150";
  }
}

TEST_F(RtspKitServer, MetadataTrackCarriesThePayloads) {
  ChannelConfig c = h264_channel();
  c.data_e = 1;
  c.metadata = {{'<', 'm', '1', '/', '>'}, {'<', 'm', '2', '/', '>'}};
  live_test::configure(0, c);
  RawRtsp cl;
  std::string r = cl.request("DESCRIBE", "rtsp://127.0.0.1:554/mux1");
  ASSERT_NE(r.find("m=application 0 RTP/AVP 107"), std::string::npos) << r;
  ASSERT_NE(r.find("vnd.onvif.metadata/90000"), std::string::npos) << r;
  r = cl.request("SETUP", "rtsp://127.0.0.1:554/mux1/trackID=2", "Transport: RTP/AVP/TCP;unicast;interleaved=4-5\r\n");
  std::string sess = RawRtsp::header(r, "Session");
  sess = sess.substr(0, sess.find(';'));
  ASSERT_FALSE(sess.empty()) << r;
  r = cl.request("PLAY", "rtsp://127.0.0.1:554/mux1/", "Session: " + sess + "\r\n");
  ASSERT_EQ(r.rfind("RTSP/1.0 200", 0), 0u) << r;
  std::set<std::string> seen;
  int ch;
  std::string p;
  for (int i = 0; i < 50 && seen.size() < 2; ++i) {
    ASSERT_TRUE(cl.read_packet(&ch, &p));
    if (ch != 4) continue;
    ASSERT_GT(p.size(), 12u);
    EXPECT_EQ(static_cast<uint8_t>(p[1]), 0x80 | 107) << "marker set, payload type 107";
    seen.insert(p.substr(12));
  }
  EXPECT_EQ(seen, (std::set<std::string>{"<m1/>", "<m2/>"}));
  // No video was set up, so no video source was started for this session.
  EXPECT_EQ(live_test::counters(0).video_callbacks, 0);
  EXPECT_EQ(cl.request("TEARDOWN", "rtsp://127.0.0.1:554/mux1/", "Session: " + sess + "\r\n").rfind("RTSP/1.0 200", 0), 0u);
}

TEST_F(RtspKitServer, MulticastSessionSendsToTheGroup) {
  if (unit_test::add_test_interface("mc0", "10.77.0.1/24", true) != 0) GTEST_SKIP() << "no dummy interface";
  live_test::configure(0, h264_channel());
  std::string out;
  std::string got = probe("rtsp://127.0.0.1:554/mux1", {"-rtsp_transport", "udp_multicast"}, &out);
  EXPECT_EQ(got.substr(0, got.find('\n')), "h264,320,240") << out;

  // Two multicast sessions: the group carries one stream, not two.
  int rx = ::socket(AF_INET, SOCK_DGRAM, 0);
  int one = 1;
  ::setsockopt(rx, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(40000);  // channel 0, video track
  ASSERT_EQ(::bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ip_mreq mreq{};
  inet_pton(AF_INET, "239.255.42.1", &mreq.imr_multiaddr);
  inet_pton(AF_INET, "10.77.0.1", &mreq.imr_interface);
  ASSERT_EQ(::setsockopt(rx, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq), 0);
  RawRtsp s1, s2;
  std::vector<std::string> ssrcs;
  for (RawRtsp* c : {&s1, &s2}) {
    ASSERT_EQ(c->request("DESCRIBE", "rtsp://127.0.0.1:554/mux1").rfind("RTSP/1.0 200", 0), 0u);
    std::string r = c->request("SETUP", "rtsp://127.0.0.1:554/mux1/trackID=0", "Transport: RTP/AVP;multicast\r\n");
    std::string tr = RawRtsp::header(r, "Transport");
    EXPECT_NE(tr.find("destination=239.255.42.1;"), std::string::npos) << r;
    EXPECT_NE(tr.find("port=40000-40001"), std::string::npos) << r;
    ssrcs.push_back(tr.substr(tr.find("ssrc=")));
    std::string sess = RawRtsp::header(r, "Session");
    sess = sess.substr(0, sess.find(';'));
    ASSERT_EQ(c->request("PLAY", "rtsp://127.0.0.1:554/mux1/", "Session: " + sess + "\r\n").rfind("RTSP/1.0 200", 0), 0u);
  }
  EXPECT_EQ(ssrcs[0], ssrcs[1]) << "both sessions name the one stream";
  std::set<uint32_t> seen_ssrc;
  std::multiset<int> seqs;
  timeval tv{0, 200000};
  ::setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (std::chrono::steady_clock::now() < end) {
    uint8_t b[2048];
    ssize_t n = ::recv(rx, b, sizeof b, 0);
    if (n < 12) continue;
    seen_ssrc.insert(uint32_t(b[8]) << 24 | b[9] << 16 | b[10] << 8 | b[11]);
    seqs.insert(b[2] << 8 | b[3]);
  }
  ::close(rx);
  EXPECT_EQ(seen_ssrc.size(), 1u);
  EXPECT_GT(seqs.size(), 20u);
  std::set<int> unique(seqs.begin(), seqs.end());
  EXPECT_EQ(unique.size(), seqs.size()) << "no packet sent twice";
}

const char* announced_ip() { return "10.9.8.7"; }

TEST_F(RtspKitServer, SessionStateReportsAndTimeOut) {
  unit_test::TempRoot root;
  root.write("/rtsp.xml", "<rtsp><session_timeout>5</session_timeout></rtsp>\n");
  rtsp_stop();
  ASSERT_TRUE(rtsp_start("rtsp.xml", 554));
  live_test::configure(0, h264_channel());

  // PAUSE stops delivery, PLAY resumes it; sender reports arrive on the
  // RTCP channel over TCP.
  RawRtsp a;
  std::string sa = play_tcp(a, "mux1", 0, 0);
  ASSERT_FALSE(sa.empty());
  EXPECT_EQ(a.request("PAUSE", "rtsp://127.0.0.1:554/mux1/", "Session: " + sa + "\r\n").rfind("RTSP/1.0 200", 0), 0u);
  EXPECT_EQ(live_test::counters(0).video_callbacks, 0);
  EXPECT_EQ(a.request("PLAY", "rtsp://127.0.0.1:554/mux1/", "Session: " + sa + "\r\n").rfind("RTSP/1.0 200", 0), 0u);
  EXPECT_TRUE(wait_for([] { return live_test::counters(0).video_callbacks == 1; }));
  EXPECT_EQ(a.request("GET_PARAMETER", "rtsp://127.0.0.1:554/mux1/", "Session: wrong\r\n").rfind("RTSP/1.0 454", 0), 0u);
  bool sr = false;
  int rtp_after_resume = 0;
  for (int i = 0; i < 2000 && !sr; ++i) {
    int ch;
    std::string p;
    ASSERT_TRUE(a.read_packet(&ch, &p, 8000));
    if (ch == 0) ++rtp_after_resume;
    if (ch == 1 && p.size() >= 28 && static_cast<uint8_t>(p[1]) == 200) sr = true;
  }
  EXPECT_TRUE(sr);
  EXPECT_GT(rtp_after_resume, 0);

  // A UDP session whose client goes quiet (no requests, no RTCP) ends.
  RawRtsp b;
  ASSERT_EQ(b.request("DESCRIBE", "rtsp://127.0.0.1:554/mux1").rfind("RTSP/1.0 200", 0), 0u);
  std::string r = b.request("SETUP", "rtsp://127.0.0.1:554/mux1/trackID=0",
                            "Transport: RTP/AVP;unicast;client_port=41000-41001\r\n");
  EXPECT_NE(r.find("server_port="), std::string::npos) << r;
  std::string sb = RawRtsp::header(r, "Session");
  EXPECT_NE(sb.find("timeout=5"), std::string::npos) << r;
  sb = sb.substr(0, sb.find(';'));
  ASSERT_EQ(b.request("PLAY", "rtsp://127.0.0.1:554/mux1/", "Session: " + sb + "\r\n").rfind("RTSP/1.0 200", 0), 0u);
  EXPECT_EQ(live_test::counters(0).video_refs, 2);
  EXPECT_TRUE(wait_for([] { return live_test::counters(0).video_refs == 1; }, 12000)) << "UDP session timed out";
  EXPECT_EQ(a.request("TEARDOWN", "rtsp://127.0.0.1:554/mux1/", "Session: " + sa + "\r\n").rfind("RTSP/1.0 200", 0), 0u);
  EXPECT_EQ(live_test::counters(0).video_instances, 0);
}

TEST_F(RtspKitServer, AnnouncedAddressComesFromTheLibraryWhenGiven) {
  live_test::configure(0, h264_channel());
  {
    RawRtsp c;
    std::string r = c.request("DESCRIBE", "rtsp://127.0.0.1:554/mux1");
    EXPECT_NE(r.find(" IN IP4 127.0.0.1\r\n"), std::string::npos) << "own address: " << r;
  }
  rtsp_live_hooks_t h = live_test::hooks();
  h.get_system_local_ip = announced_ip;
  rtsp_kit_set_live_hooks(&h);
  RawRtsp c;
  std::string r = c.request("DESCRIBE", "rtsp://127.0.0.1:554/mux1");
  EXPECT_NE(r.find("o=- "), std::string::npos);
  EXPECT_NE(r.find(" IN IP4 10.9.8.7\r\n"), std::string::npos) << r;
  r = c.request("SETUP", "rtsp://127.0.0.1:554/mux1/trackID=0", "Transport: RTP/AVP;unicast;client_port=41002-41003\r\n");
  EXPECT_NE(r.find("source=10.9.8.7"), std::string::npos) << r;
}

TEST_F(RtspKitServer, StopEndsPlayingSessionsAndReleasesSources) {
  live_test::configure(0, h264_channel());
  RawRtsp a;
  ASSERT_FALSE(play_tcp(a, "mux1", 0, 0).empty());
  EXPECT_EQ(live_test::counters(0).video_refs, 1);
  rtsp_stop();
  EXPECT_EQ(live_test::counters(0).video_instances, 0);
  int ch;
  std::string p;
  while (a.read_packet(&ch, &p, 2000)) {
  }
  // Started again, it serves again.
  ASSERT_TRUE(rtsp_start("rtsp.xml", 554));
  std::string out;
  EXPECT_EQ(probe("rtsp://127.0.0.1:554/mux1", {"-rtsp_transport", "tcp"}, &out).substr(0, 12), "h264,320,240")
      << out;
}

}  // namespace
