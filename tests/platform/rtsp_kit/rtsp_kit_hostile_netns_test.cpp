// The RTSP and RTMP servers against hostile clients, inside a private network
// namespace: peers that close or reset at the worst moment, unfinished RTMP
// messages, connection floods, running out of descriptors, password guessing
// and requests that name another client's session.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "kit_internal.h"
#include "live_test_source.h"
#include "rtsp_kit.h"
#include "rtmp_test_client.h"
#include "rtsp_test_client.h"
#include "unit_test_support.h"
#include "unit_wait.h"

extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));

using live_test::ChannelConfig;
using live_test::Frames;
using live_test::amf_num;
using live_test::amf_str;
using live_test::chunk_header0;
using live_test::connect_invoke;
using live_test::create_stream_invoke;
using live_test::delete_stream_invoke;
using live_test::invoke;
using live_test::play_invoke;
using live_test::RawRtsp;
using live_test::rtmp_c0c1;
using live_test::run;

namespace {

struct Fixtures {
  ~Fixtures() {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  std::string dir;
  Frames h264;
  std::string why;
};

Fixtures& fixtures() {
  static Fixtures x;
  static bool made = [] {
    char tmpl[] = "/tmp/rtsp_kit_hostile.XXXXXX";
    x.dir = mkdtemp(tmpl);
    x.h264 = live_test::make_video(x.dir, false, 320, 240, 25, 2.0, &x.why);
    return true;
  }();
  (void)made;
  return x;
}

bool wait_for(const std::function<bool()>& cond, int ms = 10000) { return unit_test::wait_until(cond, ms, 20); }

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int connect_from(int port, const char* source = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (source) {
    sockaddr_in s{};
    s.sin_family = AF_INET;
    inet_pton(AF_INET, source, &s.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&s), sizeof s);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const std::string& b) {
  return ::send(fd, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
}

// Reads until `want` bytes are there; false on time-out or close.
bool read_at_least(int fd, std::string* out, size_t want, int timeout_ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[8192];
  while (out->size() < want) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    end - std::chrono::steady_clock::now())
                                    .count());
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) return false;
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) return false;
    out->append(buf, static_cast<size_t>(r));
  }
  return true;
}

// Whether the peer closes within timeout_ms (any data before is skipped).
bool closed_within(int fd, int timeout_ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[8192];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
  }
  return false;
}

// ------------------------------------------------------------- RTMP bytes

bool rtmp_handshake(int fd) {
  if (!send_all(fd, rtmp_c0c1())) return false;
  std::string s;
  if (!read_at_least(fd, &s, 1 + 2 * 1536)) return false;
  return send_all(fd, s.substr(1, 1536));
}

std::string set_chunk_size(uint32_t v) {
  std::string b;
  for (int i = 3; i >= 0; --i) b += char((v >> (8 * i)) & 0xff);
  return chunk_header0(2, 4, 0x01) + b;
}

long resident_kb() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  long pages = 0, res = 0;
  if (f) {
    if (std::fscanf(f, "%ld %ld", &pages, &res) != 2) res = 0;
    std::fclose(f);
  }
  return res * (sysconf(_SC_PAGESIZE) / 1024);
}

// Largest step between the decoding times of consecutive video frames in
// ffmpeg's framecrc output (time base 1/1000 for FLV).
long largest_video_step(const std::string& framecrc, int* frames) {
  std::istringstream in(framecrc);
  std::string line;
  long prev = -1, worst = 0;
  *frames = 0;
  while (std::getline(in, line)) {
    if (line.rfind("0,", 0) != 0) continue;
    long dts = std::strtol(line.c_str() + 2, nullptr, 10);
    if (prev >= 0 && dts - prev > worst) worst = dts - prev;
    prev = dts;
    ++*frames;
  }
  return worst;
}

class Hostile : public ::testing::Test {
 protected:
  void SetUp() override {
    UNIT_REQUIRE_NETNS();
    if (fixtures().h264.empty()) GTEST_SKIP() << "no fixtures: " << fixtures().why;
    live_test::install();
    ChannelConfig c;
    c.video = fixtures().h264;
    live_test::configure(0, c);
    rtsp_set_auth_information(0, "", "");
  }
  void TearDown() override {
    if (rtsp_on_) rtsp_stop();
    if (rtmp_on_) rtmp_stop();
    rtsp_set_auth_information(0, "", "");
  }
  void start_rtsp(const std::string& settings = {}) {
    root_.write("/rtsp.xml", "<rtsp>" + settings + "</rtsp>\n");
    ASSERT_TRUE(rtsp_start("rtsp.xml", 554));
    rtsp_on_ = true;
  }
  void start_rtmp(const std::string& settings = {}) {
    root_.write("/rtmp.xml", "<rtmp>" + settings + "</rtmp>\n");
    ASSERT_TRUE(rtmp_start("rtmp.xml", 556));
    rtmp_on_ = true;
  }
  unit_test::TempRoot root_;
  bool rtsp_on_ = false, rtmp_on_ = false;
};

// A client that sends C0+C1 and leaves before the answer, and one that
// resets right after createStream, make the server write to a dead socket:
// that must never end the process, and a reader that plays meanwhile sees
// no gap.
TEST_F(Hostile, RtmpPeersThatLeaveMidAnswerDoNotEndTheProcess) {
  ::signal(SIGPIPE, SIG_DFL);  // as a program that never touched it
  start_rtmp();
  rtsp_kit_stats_t st0{};
  rtsp_kit_get_stats(&st0);
  std::string out;
  int rc = -1;
  std::thread reader([&] {
    rc = run({"ffmpeg", "-nostdin", "-v", "error", "-i", "rtmp://127.0.0.1:556/live/mux1", "-t", "8", "-f",
              "framecrc", "-"},
             &out, 120000);
  });
  int gone = 0;
  for (int i = 0; i < 2000; ++i) {
    int fd = connect_from(556, "127.0.0.2");
    if (fd < 0) continue;
    gone += send_all(fd, rtmp_c0c1()) ? 1 : 0;
    ::close(fd);
  }
  int reset = 0;
  for (int i = 0; i < 100; ++i) {
    int fd = connect_from(556, "127.0.0.3");
    if (fd < 0) continue;
    if (rtmp_handshake(fd) && send_all(fd, connect_invoke()) &&
        send_all(fd, create_stream_invoke())) {
      linger lg{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      ++reset;
    }
    ::close(fd);  // with linger 0: a reset
  }
  reader.join();
  EXPECT_GT(gone, 1900);
  EXPECT_GT(reset, 90);
  ASSERT_EQ(rc, 0) << out.substr(0, 2000);
  int frames = 0;
  long step = largest_video_step(out, &frames);
  EXPECT_GE(frames, 150) << "8 s at 25 frames/s";
  // Nothing of the reader's was dropped; its time stamps follow the
  // delivery, which a loaded machine may bunch, so only a stall counts.
  rtsp_kit_stats_t st1{};
  rtsp_kit_get_stats(&st1);
  EXPECT_EQ(st1.packets_dropped, st0.packets_dropped) << "the reader lost packets";
  EXPECT_LE(step, 1500) << "a gap of " << step << " ms in the reader's video";
  int fd = connect_from(556);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(rtmp_handshake(fd)) << "the server still answers";
  ::close(fd);
}

// Unfinished chunked messages: a 3 MB message that never completes (the
// client leaves), and messages abandoned by a new header on the same chunk
// stream. Nothing stays allocated: no leak, no resident growth.
TEST_F(Hostile, RtmpUnfinishedMessagesLeaveNothingBehind) {
  start_rtmp();
  const uint32_t big = 3u << 20;
  // Made once: the sanitizer keeps freed memory resident for a while.
  const std::string first = chunk_header0(3, big, 0x14) + std::string(65536, 'x');
  const std::string next = std::string(1, '\xc3') + std::string(65536, 'x');
  auto leave_unfinished = [&](const char* source) {
    int fd = connect_from(556, source);
    if (fd < 0) return false;
    bool ok = rtmp_handshake(fd) && send_all(fd, set_chunk_size(65536));
    if (ok && send_all(fd, first)) {
      // All but the last chunk (the server may stop reading long before).
      for (uint32_t sent = 65536; sent + 65536 < big; sent += 65536)
        if (!send_all(fd, next)) break;
    }
    ::close(fd);
    return ok;
  };
  for (int i = 0; i < 5; ++i) leave_unfinished("127.0.0.4");  // warm-up
  long before = resident_kb();
  int done = 0;
  for (int i = 0; i < 100; ++i) done += leave_unfinished("127.0.0.4") ? 1 : 0;
  EXPECT_EQ(done, 100);

  // Abandoned by a new header: 20 kB messages of which two chunks arrive,
  // then the next message starts on the same chunk stream; finally a whole
  // connect that must still be answered.
  int fd = connect_from(556, "127.0.0.5");
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(rtmp_handshake(fd));
  for (int i = 0; i < 50; ++i) {
    std::string m = chunk_header0(3, 20000, 0x14) + std::string(128, 'a') + '\xc3' + std::string(128, 'b');
    ASSERT_TRUE(send_all(fd, m));
  }
  ASSERT_TRUE(send_all(fd, connect_invoke()));
  std::string reply;
  bool answered = false;
  while (!answered && read_at_least(fd, &reply, reply.size() + 1)) answered = reply.find("_result") != std::string::npos;
  EXPECT_TRUE(answered) << "the connect after abandoned messages is answered";
  ::close(fd);

  rtmp_stop();
  rtmp_on_ = false;
  long after = resident_kb();
  EXPECT_LT(after - before, 32 * 1024) << "resident " << before << " kB -> " << after << " kB";
  if (__lsan_do_recoverable_leak_check) { EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "leaks (see above)"; }
}

// Connection caps, total and per peer address, for both servers: the
// connections over an address's cap are closed at once, one over the total
// takes the place of the connection that has played nothing longest, a
// reader that plays is not disturbed, and a freed place is taken again.
TEST_F(Hostile, ConnectionsOverTheCapsAreRefusedWhileReadersPlay) {
  const std::string caps = "<max_connections>6</max_connections><max_connections_per_peer>4</max_connections_per_peer>";
  start_rtsp(caps);
  start_rtmp(caps);
  struct Server {
    const char* name;
    int port;
    std::function<bool(int)> served;
  } servers[] = {
      {"rtsp", 554,
       [](int fd) {
         std::string r;
         return send_all(fd, "OPTIONS rtsp://127.0.0.1/mux1 RTSP/1.0\r\nCSeq: 1\r\n\r\n") &&
                read_at_least(fd, &r, 12) && r.rfind("RTSP/1.0 200", 0) == 0;
       }},
      {"rtmp", 556, [](int fd) { return rtmp_handshake(fd); }},
  };
  // A reader plays mux1 over RTSP the whole time (one of the 127.0.0.1 places).
  RawRtsp reader;
  ASSERT_TRUE(reader.ok());
  std::string r = reader.request("DESCRIBE", "rtsp://127.0.0.1:554/mux1");
  ASSERT_EQ(r.rfind("RTSP/1.0 200", 0), 0u) << r;
  r = reader.request("SETUP", "rtsp://127.0.0.1:554/mux1/trackID=0", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
  std::string session = RawRtsp::header(r, "Session");
  session = session.substr(0, session.find(';'));
  r = reader.request("PLAY", "rtsp://127.0.0.1:554/mux1", "Session: " + session + "\r\n");
  ASSERT_EQ(r.rfind("RTSP/1.0 200", 0), 0u) << r;

  for (const Server& s : servers) {
    SCOPED_TRACE(s.name);
    int taken = s.port == 554 ? 1 : 0;  // the reader
    std::vector<int> held;
    auto open_one = [&](const char* src) {
      int fd = connect_from(s.port, src);
      EXPECT_GE(fd, 0);
      held.push_back(fd);
      return fd;
    };
    for (; taken < 4; ++taken) EXPECT_TRUE(s.served(open_one("127.0.0.1"))) << "place " << taken;
    EXPECT_TRUE(closed_within(open_one("127.0.0.1"))) << "fifth from one peer";
    EXPECT_TRUE(s.served(open_one("127.0.0.6")));
    EXPECT_TRUE(s.served(open_one("127.0.0.6")));
    EXPECT_TRUE(s.served(open_one("127.0.0.7"))) << "seventh in all";
    EXPECT_TRUE(closed_within(held[0])) << "the first connection, which plays nothing, kept its place";
    int ch = -1;
    std::string payload;
    EXPECT_TRUE(reader.read_packet(&ch, &payload) && reader.read_packet(&ch, &payload)) << "the reader still plays";
    // One leaves; its place is taken again once the server noticed.
    ::close(held[0]);
    held.erase(held.begin());
    EXPECT_TRUE(wait_for([&] {
      int fd = connect_from(s.port, "127.0.0.8");
      bool ok = fd >= 0 && s.served(fd);
      if (fd >= 0) ::close(fd);
      return ok;
    }));
    for (int fd : held) ::close(fd);
  }
  r = reader.request("TEARDOWN", "rtsp://127.0.0.1:554/mux1", "Session: " + session + "\r\n");
}

// With the process out of descriptors, waiting clients are closed at once
// and the accept loop does not spin; when descriptors free, it serves again.
TEST_F(Hostile, OutOfDescriptorsTheServerIdlesAndRecovers) {
  start_rtsp();
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit lim = old;
  lim.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  std::vector<int> filler;
  for (int i = 0; i < 512; ++i) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    filler.push_back(fd);
  }
  ASSERT_GE(filler.size(), 3u);
  // Room for exactly two client sockets: the server has none left.
  ::close(filler.back());
  filler.pop_back();
  ::close(filler.back());
  filler.pop_back();
  // Both sockets exist before the server sees the first client, so that the
  // descriptor it frees to take a client is not taken by the test.
  int a = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), b = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(554);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int* fd : {&a, &b}) {
    if (*fd >= 0 && ::connect(*fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(*fd);
      *fd = -1;
    }
  }
  bool a_closed = a >= 0 && closed_within(a);
  rusage u0{}, u1{};
  getrusage(RUSAGE_SELF, &u0);
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(2));  // measuring that nothing spins
  getrusage(RUSAGE_SELF, &u1);
  double wall = seconds_since(t0);
  double cpu = (u1.ru_utime.tv_sec - u0.ru_utime.tv_sec) + (u1.ru_stime.tv_sec - u0.ru_stime.tv_sec) +
               ((u1.ru_utime.tv_usec - u0.ru_utime.tv_usec) + (u1.ru_stime.tv_usec - u0.ru_stime.tv_usec)) / 1e6;
  bool b_closed = b >= 0 && closed_within(b);
  if (a >= 0) ::close(a);
  if (b >= 0) ::close(b);
  for (int fd : filler) ::close(fd);
  // Checked with descriptors free again (a failing check needs some).
  EXPECT_TRUE(a_closed && b_closed) << "waiting clients are closed, not left to time out";
  EXPECT_LT(cpu / wall, 0.25) << "cpu " << cpu << " s in " << wall << " s";
  EXPECT_TRUE(wait_for([] {
    RawRtsp c;
    return c.ok() && c.request("OPTIONS", "rtsp://127.0.0.1:554/mux1").rfind("RTSP/1.0 200", 0) == 0;
  })) << "served again";
  setrlimit(RLIMIT_NOFILE, &old);
}

std::string digest_header(const std::string& challenge, const std::string& user, const std::string& pass,
                          const std::string& method, const std::string& uri) {
  size_t n = challenge.find("nonce=\"");
  std::string nonce = challenge.substr(n + 7, challenge.find('"', n + 7) - n - 7);
  std::string ha1 = rtsp_kit::md5_hex(user + ":vexa-unit:" + pass);
  std::string ha2 = rtsp_kit::md5_hex(method + ":" + uri);
  std::string resp = rtsp_kit::md5_hex(ha1 + ":" + nonce + ":" + ha2);
  return "Authorization: Digest username=\"" + user + "\", realm=\"vexa-unit\", nonce=\"" + nonce + "\", uri=\"" +
         uri + "\", response=\"" + resp + "\"\r\n";
}

// Wrong Digest answers are answered later and later and the connection is
// cut after a few; the right answer from the same address is served at once.
TEST_F(Hostile, WrongDigestAnswersAreSlowedAndCutOff) {
  start_rtsp();
  rtsp_set_auth_information(1, "admin", "s3cret");
  const std::string uri = "rtsp://127.0.0.1:554/mux1";
  RawRtsp c(554, 0, "127.0.0.9");
  ASSERT_TRUE(c.ok());
  std::string r = c.request("DESCRIBE", uri);
  ASSERT_EQ(r.rfind("RTSP/1.0 401", 0), 0u) << r;
  auto t0 = std::chrono::steady_clock::now();
  int answered = 0;
  for (int i = 0; i < 10; ++i) {
    r = c.request("DESCRIBE", uri, digest_header(RawRtsp::header(r, "WWW-Authenticate"), "admin", "guess", "DESCRIBE", uri));
    if (r.empty()) break;
    EXPECT_EQ(r.rfind("RTSP/1.0 401", 0), 0u) << r;
    ++answered;
    if (answered == 3) { EXPECT_GE(seconds_since(t0), 2.0) << "three wrong answers came back too fast"; }
  }
  EXPECT_LE(answered, 5) << "the connection goes on after many wrong answers";
  EXPECT_TRUE(c.closed_by_server());

  // The right credentials from the same address: no delay.
  RawRtsp ok(554, 0, "127.0.0.9");
  ASSERT_TRUE(ok.ok());
  r = ok.request("DESCRIBE", uri);
  ASSERT_EQ(r.rfind("RTSP/1.0 401", 0), 0u) << r;
  auto t1 = std::chrono::steady_clock::now();
  r = ok.request("DESCRIBE", uri, digest_header(RawRtsp::header(r, "WWW-Authenticate"), "admin", "s3cret", "DESCRIBE", uri));
  EXPECT_EQ(r.rfind("RTSP/1.0 200", 0), 0u) << r;
  EXPECT_LT(seconds_since(t1), 1.5) << "the right answer was held back";
  rtsp_kit_stats_t st{};
  rtsp_kit_get_stats(&st);
  EXPECT_GE(st.auth_failures, static_cast<uint64_t>(answered));
}

// A connection without a session of its own that names another client's
// session gets 454; the other session plays on.
TEST_F(Hostile, RequestsNamingAnotherConnectionsSessionGet454) {
  start_rtsp();
  const std::string uri = "rtsp://127.0.0.1:554/mux1";
  RawRtsp owner;
  ASSERT_TRUE(owner.ok());
  std::string r = owner.request("SETUP", uri + "/trackID=0", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
  if (r.rfind("RTSP/1.0 200", 0) != 0) {  // a DESCRIBE first binds the channel
    owner.request("DESCRIBE", uri);
    r = owner.request("SETUP", uri + "/trackID=0", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
  }
  ASSERT_EQ(r.rfind("RTSP/1.0 200", 0), 0u) << r;
  std::string session = RawRtsp::header(r, "Session");
  session = session.substr(0, session.find(';'));
  ASSERT_FALSE(session.empty());
  struct Case {
    const char* method;
    std::string uri, extra;
  } cases[] = {
      {"SETUP", uri + "/trackID=0", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"},
      {"GET_PARAMETER", uri, ""},
      {"PLAY", uri, ""},
      {"TEARDOWN", uri, ""},
  };
  RawRtsp other;
  ASSERT_TRUE(other.ok());
  for (const Case& k : cases) {
    r = other.request(k.method, k.uri, k.extra + "Session: " + session + "\r\n");
    EXPECT_EQ(r.rfind("RTSP/1.0 454", 0), 0u) << k.method << ": " << r;
  }
  r = owner.request("PLAY", uri, "Session: " + session + "\r\n");
  EXPECT_EQ(r.rfind("RTSP/1.0 200", 0), 0u) << r;
  int ch = -1;
  std::string payload;
  EXPECT_TRUE(owner.read_packet(&ch, &payload)) << "the owner's session plays";
  owner.request("TEARDOWN", uri, "Session: " + session + "\r\n");
}

// --- thread start and per-address login limit ---
// While it is set, every new thread of the process asks for a stack that no
// address space can hold, so its start fails as it does when memory or
// descriptors run out; the destructor restores the default.
class ThreadStartsFail {
 public:
  ThreadStartsFail() {
    pthread_attr_t a;
    pthread_getattr_default_np(&a);
    pthread_attr_getstacksize(&a, &old_);
    pthread_attr_setstacksize(&a, size_t(1) << 62);
    ok_ = pthread_setattr_default_np(&a) == 0;
    pthread_attr_destroy(&a);
  }
  ~ThreadStartsFail() {
    pthread_attr_t a;
    pthread_getattr_default_np(&a);
    pthread_attr_setstacksize(&a, old_);
    pthread_setattr_default_np(&a);
    pthread_attr_destroy(&a);
  }
  bool ok() const { return ok_; }

 private:
  size_t old_ = 0;
  bool ok_ = false;
};

// A connection whose thread cannot start is closed at once; the servers go
// on and serve the next client once threads can start again.
TEST_F(Hostile, ConnectionWhoseThreadCannotStartIsClosedAndTheServerGoesOn) {
  start_rtsp();
  start_rtmp();
  {
    ThreadStartsFail fail;
    ASSERT_TRUE(fail.ok());
    bool thread_failed = false;
    try {
      std::thread([] {}).join();
    } catch (const std::system_error&) {
      thread_failed = true;
    }
    ASSERT_TRUE(thread_failed) << "this machine starts threads with any stack size";
    for (int round = 0; round < 3; ++round) {
      int r = connect_from(554);
      ASSERT_GE(r, 0);
      EXPECT_TRUE(send_all(r, "OPTIONS rtsp://127.0.0.1:554/mux1 RTSP/1.0\r\nCSeq: 1\r\n\r\n"));
      EXPECT_TRUE(closed_within(r)) << "RTSP connection without a thread left open";
      ::close(r);
      int m = connect_from(556);
      ASSERT_GE(m, 0);
      EXPECT_TRUE(closed_within(m)) << "RTMP connection without a thread left open";
      ::close(m);
    }
  }
  RawRtsp c;
  ASSERT_TRUE(c.ok());
  std::string r = c.request("OPTIONS", "rtsp://127.0.0.1:554/mux1");
  EXPECT_EQ(r.rfind("RTSP/1.0 200", 0), 0u) << r;
  int m = connect_from(556);
  ASSERT_GE(m, 0);
  EXPECT_TRUE(rtmp_handshake(m)) << "RTMP server no longer answers";
  ::close(m);
}

// Wrong answers from one address are counted across its connections: once
// it has used up its failures of the minute, its answers are no longer
// checked (even the right one is refused, after the longest delay, and the
// connection closes) until the minute has passed; another address is not
// touched, and its right answer plays without delay.
TEST_F(Hostile, WrongDigestAnswersOfOneAddressAreLimitedPerMinute) {
  start_rtsp();
  rtsp_set_auth_information(1, "admin", "s3cret");
  const std::string uri = "rtsp://127.0.0.1:554/mux1";
  const char* limited = "127.0.0.21";
  const char* other = "127.0.0.22";
  // One wrong answer on each of as many connections as the minute allows,
  // side by side: each is answered 401 and the connection stays usable.
  std::vector<std::thread> clients;
  std::atomic<int> kept_open{0};
  for (int i = 0; i < rtsp_kit::AuthBrake::kPerPeerMinute; ++i) {
    clients.emplace_back([&] {
      RawRtsp c(554, 0, limited);
      if (!c.ok()) return;
      std::string r = c.request("DESCRIBE", uri);
      r = c.request("DESCRIBE", uri, digest_header(RawRtsp::header(r, "WWW-Authenticate"), "admin", "guess",
                                                   "DESCRIBE", uri));
      if (r.rfind("RTSP/1.0 401", 0) != 0) return;
      // Still served: the next request is answered (with a new challenge).
      r = c.request("DESCRIBE", uri);
      if (r.rfind("RTSP/1.0 401", 0) == 0) kept_open++;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(kept_open.load(), rtsp_kit::AuthBrake::kPerPeerMinute);

  // The next answer of each address, right or wrong: whether it plays and
  // whether the connection is closed after the 401.
  auto answer = [&](const char* source, const char* pass, bool* closed) {
    RawRtsp c(554, 0, source);
    EXPECT_TRUE(c.ok());
    std::string r = c.request("DESCRIBE", uri);
    r = c.request("DESCRIBE", uri,
                  digest_header(RawRtsp::header(r, "WWW-Authenticate"), "admin", pass, "DESCRIBE", uri));
    *closed = r.rfind("RTSP/1.0 401", 0) == 0 && c.closed_by_server(3000);
    return r.substr(0, 12);
  };
  bool closed = false;
  EXPECT_EQ(answer(limited, "guess", &closed), "RTSP/1.0 401");
  EXPECT_TRUE(closed) << "a wrong answer over the address's limit left the connection open";
  EXPECT_EQ(answer(limited, "s3cret", &closed), "RTSP/1.0 401") << "a locked-out address was checked";
  EXPECT_TRUE(closed);
  EXPECT_EQ(answer(other, "guess", &closed), "RTSP/1.0 401");
  EXPECT_FALSE(closed) << "another address was limited too";
  EXPECT_EQ(rtsp_kit::auth_brake().failures(ntohl(inet_addr(limited))), rtsp_kit::AuthBrake::kPerPeerMinute)
      << "answers past the limit were checked";

  RawRtsp ok(554, 0, other);
  ASSERT_TRUE(ok.ok());
  std::string r = ok.request("DESCRIBE", uri);
  ASSERT_EQ(r.rfind("RTSP/1.0 401", 0), 0u) << r;
  auto t1 = std::chrono::steady_clock::now();
  r = ok.request("DESCRIBE", uri, digest_header(RawRtsp::header(r, "WWW-Authenticate"), "admin", "s3cret", "DESCRIBE", uri));
  EXPECT_EQ(r.rfind("RTSP/1.0 200", 0), 0u) << r;
  EXPECT_LT(seconds_since(t1), 1.5) << "the right answer was held back";
}

// 24 connections of one address guessing Digest answers side by side for a
// while: no more than the minute's limit of answers are checked.
TEST_F(Hostile, ParallelDigestGuessersOfOneAddressGetTheLimitChecked) {
  start_rtsp();
  rtsp_set_auth_information(1, "admin", "s3cret");
  const std::string uri = "rtsp://127.0.0.1:554/mux1";
  const char* guesser = "127.0.0.33";
  std::atomic<int> answered{0};
  std::atomic<bool> run{true};
  std::vector<std::thread> clients;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 24; ++i) {
    clients.emplace_back([&] {
      while (run) {
        RawRtsp c(554, 0, guesser);
        if (!c.ok()) continue;
        std::string r = c.request("DESCRIBE", uri);
        while (run && r.rfind("RTSP/1.0 401", 0) == 0) {
          r = c.request("DESCRIBE", uri, digest_header(RawRtsp::header(r, "WWW-Authenticate"), "admin", "guess",
                                                       "DESCRIBE", uri));
          if (r.rfind("RTSP/1.0 401", 0) == 0) answered++;
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(6));  // the guessing goes on for a while
  run = false;
  for (auto& t : clients) t.join();
  const double secs = seconds_since(t0);
  const int checked = rtsp_kit::auth_brake().failures(ntohl(inet_addr(guesser)));
  std::printf("digest guessing: %d refused answers in %.1f s, %d of them checked\n", answered.load(), secs, checked);
  EXPECT_LE(checked, rtsp_kit::AuthBrake::kPerPeerMinute);
  EXPECT_GT(answered.load(), 0);
}

// ---------------------------------------------------------------- RTMP play

// One RTMP play of mux1 with the given query from `source`: 1 when the play
// started, 0 when it was refused (the server says so and closes), -1 when
// the connection ended otherwise. `answer_s` is how long the answer took.
int rtmp_play(const char* source, const std::string& query, double* answer_s = nullptr) {
  int fd = connect_from(556, source);
  if (fd < 0) return -1;
  int started = -1;
  if (rtmp_handshake(fd) && send_all(fd, connect_invoke() + create_stream_invoke())) {
    std::string got;
    auto t0 = std::chrono::steady_clock::now();
    if (send_all(fd, play_invoke("mux1" + query))) {
      char buf[8192];
      for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 8000) <= 0) break;
        ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r <= 0) break;
        got.append(buf, static_cast<size_t>(r));
        if (got.find("NetStream.Play.Start") != std::string::npos) {
          started = 1;
          break;
        }
        if (got.find("NetStream.Play.StreamNotFound") != std::string::npos) {
          started = 0;
          break;
        }
      }
    }
    if (answer_s) *answer_s = seconds_since(t0);
  }
  ::close(fd);
  return started;
}

// Wrong RTMP credentials go through the same brake as Digest answers: one
// address with 24 clients gets few refusals a second, the right credentials
// from another address play at once, and failures on one server count on
// the other.
TEST_F(Hostile, WrongRtmpCredentialsAreSlowedLikeDigestAnswers) {
  start_rtsp();
  start_rtmp();
  rtsp_set_auth_information(1, "admin", "s3cret");
  const char* guesser = "127.0.0.31";
  std::atomic<int> refused{0};
  std::atomic<bool> run{true};
  std::vector<std::thread> clients;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 24; ++i) {
    clients.emplace_back([&, i] {
      for (int n = 0; run; ++n)
        if (rtmp_play(guesser, "?user=admin&pass=guess" + std::to_string(i) + "_" + std::to_string(n)) == 0) refused++;
    });
  }
  // Meanwhile the right credentials from another address play at once.
  double answer_s = 0;
  EXPECT_EQ(rtmp_play("127.0.0.32", "?user=admin&pass=s3cret", &answer_s), 1);
  EXPECT_LT(answer_s, 1.5) << "the right credentials were held back";
  std::this_thread::sleep_for(std::chrono::seconds(8));  // the guessing goes on for a while
  run = false;
  for (auto& t : clients) t.join();
  const double secs = seconds_since(t0);
  const double rate = refused.load() / secs;
  std::printf("rtmp guessing: %d refused plays in %.1f s (%.1f/s), %d checked\n", refused.load(), secs, rate,
              rtsp_kit::auth_brake().failures(ntohl(inet_addr(guesser))));
  EXPECT_LT(rate, 20.0);
  EXPECT_GT(refused.load(), 0);
  EXPECT_LE(rtsp_kit::auth_brake().failures(ntohl(inet_addr(guesser))), rtsp_kit::AuthBrake::kPerPeerMinute);

  // A guesser that switches servers: its wrong Digest answers and its wrong
  // RTMP play count as one, and once the minute's failures are used up on
  // either server, the other does not check its answers either.
  const char* switcher = "127.0.0.34";
  const std::string uri = "rtsp://127.0.0.1:554/mux1";
  clients.clear();
  for (int i = 0; i < rtsp_kit::AuthBrake::kPerPeerMinute - 1; ++i) {
    clients.emplace_back([&] {
      RawRtsp c(554, 0, switcher);
      std::string r = c.request("DESCRIBE", uri);
      c.request("DESCRIBE", uri, digest_header(RawRtsp::header(r, "WWW-Authenticate"), "admin", "guess", "DESCRIBE", uri));
    });
  }
  for (auto& t : clients) t.join();
  const uint32_t sw = ntohl(inet_addr(switcher));
  EXPECT_EQ(rtsp_kit::auth_brake().failures(sw), rtsp_kit::AuthBrake::kPerPeerMinute - 1);
  EXPECT_EQ(rtmp_play(switcher, "?user=admin&pass=guess"), 0);
  EXPECT_EQ(rtsp_kit::auth_brake().failures(sw), rtsp_kit::AuthBrake::kPerPeerMinute) << "RTMP failure not counted";
  EXPECT_EQ(rtmp_play(switcher, "?user=admin&pass=s3cret"), 0) << "RTMP checked a locked-out address";
  RawRtsp c(554, 0, switcher);
  std::string r = c.request("DESCRIBE", uri);
  r = c.request("DESCRIBE", uri, digest_header(RawRtsp::header(r, "WWW-Authenticate"), "admin", "s3cret", "DESCRIBE", uri));
  EXPECT_EQ(r.rfind("RTSP/1.0 401", 0), 0u) << "RTSP checked a locked-out address: " << r;
  EXPECT_EQ(rtsp_kit::auth_brake().failures(sw), rtsp_kit::AuthBrake::kPerPeerMinute);
}
// --- end thread start and per-address login limit ---

}  // namespace

namespace {

long vm_size_kb() {
  std::ifstream in("/proc/self/status");
  for (std::string l; std::getline(in, l);)
    if (l.rfind("VmSize:", 0) == 0) return std::stol(l.substr(7));
  return 0;
}

// A flood of 600 connections with the caps raised far above what the
// address space holds (a board has about 3 GB): the server refuses what it
// cannot hold, the reader that plays keeps its data, and once the flood is
// gone new clients are served again.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

TEST_F(Hostile, FloodWithRaisedCapsInABoardSizedAddressSpace) {
  if (kAddressSanitizer) GTEST_SKIP() << "the sanitizer's shadow memory does not fit a board-sized address space";
  const std::string caps = "<max_connections>4096</max_connections><max_connections_per_peer>4096</max_connections_per_peer>";
  start_rtsp(caps);
  RawRtsp reader;
  ASSERT_TRUE(reader.ok());
  std::string r = reader.request("DESCRIBE", "rtsp://127.0.0.1:554/mux1");
  ASSERT_EQ(r.rfind("RTSP/1.0 200", 0), 0u) << r;
  r = reader.request("SETUP", "rtsp://127.0.0.1:554/mux1/trackID=0", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
  std::string session = RawRtsp::header(r, "Session");
  session = session.substr(0, session.find(';'));
  r = reader.request("PLAY", "rtsp://127.0.0.1:554/mux1", "Session: " + session + "\r\n");
  ASSERT_EQ(r.rfind("RTSP/1.0 200", 0), 0u) << r;
  int ch = -1;
  std::string payload;
  ASSERT_TRUE(reader.read_packet(&ch, &payload));

  // The address space of a board: 3 GB, of which this process uses part already.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &old), 0);
  rlimit lim = old;
  const long used_kb = vm_size_kb();
  lim.rlim_cur = std::max<rlim_t>(3000000ull * 1024, static_cast<rlim_t>(used_kb) * 1024 + (1ull << 30));
  ASSERT_EQ(setrlimit(RLIMIT_AS, &lim), 0);
  std::printf("address space: %ld MB used of %llu MB\n", used_kb / 1024, (unsigned long long)(lim.rlim_cur >> 20));

  // The reader drains its stream the whole time; the gap between its packets is noted.
  std::atomic<bool> flooding{true};
  std::atomic<int> reader_packets{0};
  std::atomic<double> longest_gap{0};
  std::thread drain([&] {
    auto last = std::chrono::steady_clock::now();
    int c = -1;
    std::string p;
    while (flooding) {
      if (!reader.read_packet(&c, &p, 1000)) continue;
      auto now = std::chrono::steady_clock::now();
      longest_gap = std::max(longest_gap.load(), std::chrono::duration<double>(now - last).count());
      last = now;
      reader_packets++;
    }
  });
  std::vector<int> flood;
  int served = 0, refused = 0;
  for (int i = 0; i < 600; ++i) {
    const std::string from = "127.0." + std::to_string(40 + i / 200) + "." + std::to_string(1 + i % 200);
    int fd = connect_from(554, from.c_str());
    if (fd < 0) {
      ++refused;
      continue;
    }
    std::string resp;
    if (send_all(fd, "OPTIONS rtsp://127.0.0.1/mux1 RTSP/1.0\r\nCSeq: 1\r\n\r\n") && read_at_least(fd, &resp, 12, 3000) &&
        resp.rfind("RTSP/1.0 200", 0) == 0)
      ++served;
    else
      ++refused;
    flood.push_back(fd);
  }
  const int during = reader_packets.load();
  for (int fd : flood) ::close(fd);
  const int before_after = reader_packets.load();
  // After the flood: new clients are served, the reader still plays.
  const bool new_served = wait_for([] {
    RawRtsp c;
    return c.ok() && c.request("OPTIONS", "rtsp://127.0.0.1:554/mux1").rfind("RTSP/1.0 200", 0) == 0;
  }, 15000);
  const bool reader_goes_on = wait_for([&] { return reader_packets.load() > before_after + 25; }, 10000);
  flooding = false;
  drain.join();
  setrlimit(RLIMIT_AS, &old);
  std::printf("flood: %d served, %d refused; reader %d packets during it, longest gap %.2f s\n", served, refused,
              during, longest_gap.load());
  EXPECT_GT(served, 0);
  EXPECT_GT(during, 0) << "the reader got nothing during the flood";
  EXPECT_TRUE(reader_goes_on) << "the reader's data stopped";
  EXPECT_TRUE(new_served) << "new clients are not served after the flood";
  reader.request("TEARDOWN", "rtsp://127.0.0.1:554/mux1", "Session: " + session + "\r\n");
}

}  // namespace

// --- unfinished openings ---
namespace {

// A reader that plays one stream and then only listens, on its own thread:
// it never sends another byte (an RTSP-over-TCP viewer sends little while it
// plays). Counts what arrives, the longest wait for it, and notes when the
// server ends the connection.
class QuietReader {
 public:
  // RTSP over TCP (interleaved), over UDP or RTMP; false when the stream
  // did not start.
  bool start_rtsp(const char* source, bool udp = false) {
    rtsp_ = std::make_unique<RawRtsp>(554, 0, source);
    const std::string uri = "rtsp://127.0.0.1:554/mux1";
    if (!rtsp_->ok() || rtsp_->request("DESCRIBE", uri).rfind("RTSP/1.0 200", 0) != 0) return false;
    std::string transport = "RTP/AVP/TCP;unicast;interleaved=0-1";
    if (udp) {
      udp_fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      socklen_t l = sizeof a;
      if (udp_fd_ < 0 || ::bind(udp_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
          ::getsockname(udp_fd_, reinterpret_cast<sockaddr*>(&a), &l) != 0)
        return false;
      const int port = ntohs(a.sin_port);
      transport = "RTP/AVP;unicast;client_port=" + std::to_string(port) + "-" + std::to_string(port + 1);
    }
    std::string r = rtsp_->request("SETUP", uri + "/trackID=0", "Transport: " + transport + "\r\n");
    std::string session = RawRtsp::header(r, "Session");
    session = session.substr(0, session.find(';'));
    if (rtsp_->request("PLAY", uri, "Session: " + session + "\r\n").rfind("RTSP/1.0 200", 0) != 0) return false;
    return drain(udp ? udp_fd_ : rtsp_->fd(), rtsp_->fd());
  }
  bool start_rtmp(const char* source) {
    rtmp_fd_ = connect_from(556, source);
    if (rtmp_fd_ < 0 || !rtmp_handshake(rtmp_fd_) ||
        !send_all(rtmp_fd_, connect_invoke() + create_stream_invoke() + play_invoke("mux1")))
      return false;
    std::string got;
    while (got.find("NetStream.Play.Start") == std::string::npos)
      if (!read_at_least(rtmp_fd_, &got, got.size() + 1)) return false;
    return drain(rtmp_fd_, rtmp_fd_);
  }
  ~QuietReader() {
    run_ = false;
    if (thread_.joinable()) thread_.join();
    if (rtmp_fd_ >= 0) ::close(rtmp_fd_);
    if (udp_fd_ >= 0) ::close(udp_fd_);
  }
  long bytes() const { return bytes_.load(); }
  bool closed() const { return closed_.load(); }
  // The longest time without data since the stream started, up to now.
  double longest_gap_s() const {
    const long now = now_ms();
    return std::max(longest_gap_ms_.load(), now - last_ms_.load()) / 1000.0;
  }

 private:
  static long now_ms() {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count());
  }
  // Data comes on `data`; the server ending `control` ends the reader.
  bool drain(int data, int control) {
    last_ms_ = now_ms();
    thread_ = std::thread([this, data, control] {
      char buf[65536];
      while (run_) {
        pollfd p[2] = {{data, POLLIN, 0}, {control, POLLIN, 0}};
        if (::poll(p, data == control ? 1 : 2, 200) <= 0) continue;
        if (data != control && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
          char c;
          if (::recv(control, &c, 1, MSG_DONTWAIT) <= 0) {
            closed_ = true;
            return;
          }
        }
        if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(data, buf, sizeof buf, 0);
        if (n <= 0) {
          closed_ = true;
          return;
        }
        const long now = now_ms();
        longest_gap_ms_ = std::max(longest_gap_ms_.load(), now - last_ms_.load());
        last_ms_ = now;
        bytes_ += n;
      }
    });
    return true;
  }
  std::unique_ptr<RawRtsp> rtsp_;
  int rtmp_fd_ = -1, udp_fd_ = -1;
  std::thread thread_;
  std::atomic<bool> run_{true}, closed_{false};
  std::atomic<long> bytes_{0}, last_ms_{0}, longest_gap_ms_{0};
};

// Whether the server has ended a connection of ours (what it sent before,
// such as RTMP's S0+S1, is read away).
bool ended_by_server(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
}

int still_held(const std::vector<int>& fds) {
  int n = 0;
  for (int fd : fds) n += ended_by_server(fd) ? 0 : 1;
  return n;
}

// A place taken by a client that begins its opening and never finishes it:
// it sends `first` at once and then one more byte every 2 s.
struct Opener {
  const char* server;
  int port;
  std::string first;
  char trickle;
  // Whether a new client is served now (a place was free): it plays mux1.
  std::function<bool()> served;
};

std::vector<Opener> openers() {
  return {
      {"rtsp", 554, "OPTIONS rtsp://127.0.0.1:554/mux1 RTSP/1.0\r\nCSeq: 1\r\nX-Never: ", 'a',
       [] {
         RawRtsp c;
         return c.ok() && c.request("DESCRIBE", "rtsp://127.0.0.1:554/mux1").rfind("RTSP/1.0 200", 0) == 0;
       }},
      // C0, then C1 at one byte every 2 s (1536 bytes: about 50 minutes).
      {"rtmp", 556, std::string(1, '\x03'), '\0', [] { return rtmp_play("127.0.0.1", "") == 1; }},
  };
}

// Every place of both servers (64, at most 24 from one address) is taken by
// clients from three addresses whose openings never end: a never-ending RTSP
// header, an RTMP handshake trickled one byte every 2 s. A viewer from a
// fourth address is served in the place of the oldest opening, and each
// such connection is closed 10 s after its accept; the viewers that play
// meanwhile, sending nothing, are never cut.
TEST_F(Hostile, OpeningsThatNeverFinishLoseTheirPlacesAndPlayersStay) {
  start_rtsp();
  start_rtmp();
  QuietReader rtsp_reader, rtmp_reader;
  ASSERT_TRUE(rtsp_reader.start_rtsp("127.0.0.1"));
  ASSERT_TRUE(rtmp_reader.start_rtmp("127.0.0.1"));
  const std::vector<Opener> ops = openers();
  const char* from[] = {"127.0.0.51", "127.0.0.52", "127.0.0.53"};
  std::vector<std::vector<int>> held(ops.size());
  for (size_t s = 0; s < ops.size(); ++s) {
    for (const char* src : from) {
      for (int i = 0; i < rtsp_kit::Admission::kDefaultPerPeer; ++i) {
        int fd = connect_from(ops[s].port, src);
        if (fd < 0) continue;
        send_all(fd, ops[s].first);
        held[s].push_back(fd);
      }
    }
  }
  const auto stopped = std::chrono::steady_clock::now();  // no more openings from here on
  std::atomic<bool> trickling{true};
  std::thread trickler([&] {
    while (trickling) {
      for (size_t s = 0; s < ops.size(); ++s)
        for (int fd : held[s]) ::send(fd, &ops[s].trickle, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      for (int i = 0; i < 20 && trickling; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::vector<int> held_at_start(ops.size()), held_when_served(ops.size());
  std::vector<double> served_after(ops.size(), -1);
  for (size_t s = 0; s < ops.size(); ++s) {
    SCOPED_TRACE(ops[s].server);
    // The openers got every place but the reader's; the connections over a
    // cap were closed at once.
    EXPECT_TRUE(wait_for([&] { return still_held(held[s]) == rtsp_kit::Admission::kDefaultTotal - 1; }, 5000))
        << still_held(held[s]) << " places held";
    held_at_start[s] = still_held(held[s]);
  }
  // A viewer from a fourth address, from the moment the openings stopped.
  for (size_t s = 0; s < ops.size(); ++s) {
    SCOPED_TRACE(ops[s].server);
    const bool served = wait_for(ops[s].served, 12000 - static_cast<int>(seconds_since(stopped) * 1000));
    served_after[s] = seconds_since(stopped);
    held_when_served[s] = still_held(held[s]);
    EXPECT_TRUE(served) << "no place for a viewer " << served_after[s] << " s after the openings stopped";
  }
  // Every unfinished opening loses its place, 10 s after its accept.
  for (size_t s = 0; s < ops.size(); ++s)
    EXPECT_TRUE(wait_for([&] { return still_held(held[s]) == 0; }, 15000 - static_cast<int>(seconds_since(stopped) * 1000)))
        << ops[s].server << ": " << still_held(held[s]) << " unfinished openings still held";
  for (size_t s = 0; s < ops.size(); ++s)
    std::printf("%s: places held by unfinished openings %d at the start, %d when a viewer was served %.1f s after "
                "the openings stopped, %d at the end\n",
                ops[s].server, held_at_start[s], held_when_served[s], served_after[s], still_held(held[s]));
  trickling = false;
  trickler.join();
  for (auto& fds : held)
    for (int fd : fds) ::close(fd);
  // Real clients are served too.
  std::string out;
  for (const char* url : {"rtsp://127.0.0.1:554/mux1", "rtmp://127.0.0.1:556/live/mux1"}) {
    EXPECT_EQ(run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", url}, &out,
                  60000),
              0)
        << url << ": " << out;
    EXPECT_EQ(out.substr(0, 4), "h264") << url << ": " << out;
  }
  // The quiet readers played throughout, and still do.
  for (const QuietReader* r : {&rtsp_reader, &rtmp_reader}) {
    const long before = r->bytes();
    EXPECT_TRUE(wait_for([&] { return r->bytes() > before; }, 5000) && !r->closed())
        << (r == &rtsp_reader ? "rtsp" : "rtmp") << " reader cut (" << r->bytes() << " bytes)";
  }
}

// What a connection owes after its opening: an RTSP request begun later is
// owed whole within 10 s of its first byte, while a connection that has sent
// whole requests may then stay quiet; an RTMP connection owes its handshake
// and `connect` from its accept on, and nothing after `connect`.
TEST_F(Hostile, ARequestOnceBegunIsOwedWholeAndAQuietConnectionKeepsItsPlace) {
  start_rtsp();
  start_rtmp();
  struct Row {
    const char* name;
    int port;
    std::function<bool(int)> open;  // done at once; false: not served
    bool quiet;                     // then 11 s without a byte: the connection stays
    std::string trickled;           // then these bytes, one every 2 s: cut 10 s after the first
                                    // (RTSP) or after the accept (RTMP)
    std::function<bool(int)> then;  // without a trickle: the connection still serves
  };
  const std::string options = "OPTIONS rtsp://127.0.0.1:554/mux1 RTSP/1.0\r\nCSeq: 1\r\n\r\n";
  auto rtsp_answered = [](int fd) {
    std::string r;
    return read_at_least(fd, &r, 12) && r.rfind("RTSP/1.0 200", 0) == 0;
  };
  auto rtmp_answered = [](int fd, const char* what) {
    std::string r;
    while (r.find(what) == std::string::npos)
      if (!read_at_least(fd, &r, r.size() + 1)) return false;
    return true;
  };
  const Row rows[] = {
      {"rtsp: quiet after a whole request, then a request trickled", 554,
       [&](int fd) { return send_all(fd, options) && rtsp_answered(fd); }, true,
       "DESCRIBE rtsp://127.0.0.1:554/mux1 RTSP/1.0\r\nCSeq: 2\r\n\r\n", nullptr},
      {"rtmp: handshake at once, connect trickled", 556, [](int fd) { return rtmp_handshake(fd); }, false,
       connect_invoke(), nullptr},
      {"rtmp: quiet after connect, then play", 556,
       [&](int fd) { return rtmp_handshake(fd) && send_all(fd, connect_invoke()) && rtmp_answered(fd, "_result"); },
       true, "",
       [&](int fd) {
         return send_all(fd, create_stream_invoke() + play_invoke("mux1")) &&
                rtmp_answered(fd, "NetStream.Play.Start");
       }},
  };
  std::vector<std::thread> threads;
  for (const Row& row : rows) {
    threads.emplace_back([&row] {
      SCOPED_TRACE(row.name);
      int fd = connect_from(row.port, "127.0.0.61");
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(row.open(fd));
      if (row.quiet) {
        EXPECT_FALSE(closed_within(fd, 11000)) << "a quiet connection was cut";
      }
      if (!row.trickled.empty()) {
        // One byte every 2 s; true when the server ends the connection.
        size_t sent = 0;
        auto trickle_until_closed = [&](int timeout_ms) {
          auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
          while (std::chrono::steady_clock::now() < end) {
            if (sent < row.trickled.size()) ::send(fd, &row.trickled[sent++], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (closed_within(fd, 2000)) return true;
          }
          return false;
        };
        // Not before the time is up, and soon after it.
        EXPECT_FALSE(trickle_until_closed(5000)) << "cut too early";
        EXPECT_TRUE(trickle_until_closed(10000)) << "not cut";
        EXPECT_LT(sent, row.trickled.size()) << "the trickle came whole";
      } else {
        EXPECT_TRUE(row.then(fd)) << "the connection no longer serves";
      }
      ::close(fd);
    });
  }
  for (auto& t : threads) t.join();
}


// --- places held by hostile clients ---
// Three addresses can hold every place of a server (24 each, 64 in all).
// Each way below is one that a deadline alone does not end: what each
// connection sends at once, what it sends again every 2 s, and whether a
// connection that the server ends is opened again at once.
struct Hold {
  const char* name;
  int port;
  std::function<bool(int)> open;  // right after the connect; false: not served
  std::string again;              // every 2 s
  bool reopen;
};

// Names the test case by the way of holding.
void PrintTo(const Hold& h, std::ostream* os) { *os << h.name; }

const char* const kHolders[] = {"127.0.0.11", "127.0.0.12", "127.0.0.13"};

// Holds every place it can get from kHolders with one Hold, on its own
// thread, until it is destroyed. A connection the server ends is opened
// again at once (at most one try a slot every 50 ms) when the Hold says so.
class Holder {
 public:
  explicit Holder(const Hold& h) : h_(h) {
    for (const char* from : kHolders)
      for (int i = 0; i < rtsp_kit::Admission::kDefaultPerPeer; ++i) slots_.push_back({from, -1, {}});
    for (Slot& s : slots_) open(s);
    held_ = count();
    thread_ = std::thread([this] { loop(); });
  }
  ~Holder() {
    run_ = false;
    thread_.join();
    for (Slot& s : slots_)
      if (s.fd >= 0) ::close(s.fd);
  }
  int held() const { return held_.load(); }
  long reopened() const { return reopened_.load(); }

 private:
  struct Slot {
    const char* from;
    int fd;
    std::chrono::steady_clock::time_point opened;
  };
  void open(Slot& s) {
    s.opened = std::chrono::steady_clock::now();
    s.fd = connect_from(h_.port, s.from);
    if (s.fd >= 0 && !h_.open(s.fd)) {
      ::close(s.fd);
      s.fd = -1;
    }
  }
  int count() const {
    int n = 0;
    for (const Slot& s : slots_) n += s.fd >= 0 ? 1 : 0;
    return n;
  }
  void loop() {
    auto next_again = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (run_) {
      std::vector<pollfd> p;
      for (const Slot& s : slots_)
        if (s.fd >= 0) p.push_back({s.fd, POLLIN | POLLRDHUP, 0});
      ::poll(p.data(), p.size(), 10);
      const auto now = std::chrono::steady_clock::now();
      for (Slot& s : slots_) {
        if (s.fd >= 0 && ended_by_server(s.fd)) {
          ::close(s.fd);
          s.fd = -1;
        }
        if (s.fd < 0 && h_.reopen && now - s.opened >= std::chrono::milliseconds(50)) {
          open(s);
          reopened_++;
        }
      }
      if (now >= next_again && !h_.again.empty()) {
        next_again = now + std::chrono::seconds(2);
        for (const Slot& s : slots_)
          if (s.fd >= 0) ::send(s.fd, h_.again.data(), h_.again.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      held_ = count();
    }
  }
  const Hold& h_;
  std::vector<Slot> slots_;
  std::thread thread_;
  std::atomic<bool> run_{true};
  std::atomic<int> held_{0};
  std::atomic<long> reopened_{0};
};

std::vector<Hold> holds() {
  const std::string empty_packet("$\0\0\0", 4);
  const std::string opening = "OPTIONS rtsp://127.0.0.1:554/mux1 RTSP/1.0\r\nCSeq: 1\r\nX-Never: ";
  return {
      // An empty interleaved packet at once and again and again, never a
      // request.
      {"rtsp_interleaved_only", 554, [=](int fd) { return send_all(fd, empty_packet); }, empty_packet, false},
      // A quick handshake and `connect`, then a message of 1000 bytes begun
      // and fed one byte every 2 s.
      {"rtmp_message_begun_after_connect", 556,
       [](int fd) {
         std::string r;
         if (!rtmp_handshake(fd) || !send_all(fd, connect_invoke())) return false;
         while (r.find("_result") == std::string::npos)
           if (!read_at_least(fd, &r, r.size() + 1)) return false;
         return send_all(fd, chunk_header0(3, 1000, 0x14) + "\x02");
       },
       std::string(1, '\0'), false},
      // Openings trickled a byte every 2 s, each opened again at once when
      // the server ends it.
      {"rtsp_openings_reopened", 554, [=](int fd) { return send_all(fd, opening); }, "a", true},
      {"rtmp_openings_reopened", 556, [](int fd) { return send_all(fd, std::string(1, '\x03')); },
       std::string(1, '\0'), true},
  };
}

class Held : public Hostile, public ::testing::WithParamInterface<Hold> {};

// Whichever way three addresses hold every place, a viewer from a fourth
// address is served within 15 s of the holding's start, and the viewers that
// play meanwhile (RTSP over TCP, RTMP) get their data the whole time. A
// holder that does not re-open loses every place to the deadlines (10 s from
// a request's or a message's first byte).
TEST_P(Held, AViewerFromAnotherAddressIsServedAndPlayersStay) {
  const Hold& h = GetParam();
  start_rtsp();
  start_rtmp();
  QuietReader rtsp_player, rtmp_player;
  ASSERT_TRUE(rtsp_player.start_rtsp("127.0.0.2"));
  ASSERT_TRUE(rtmp_player.start_rtmp("127.0.0.2"));
  Holder holder(h);
  // Every place but the player's on that server.
  const int all = rtsp_kit::Admission::kDefaultTotal - 1;
  EXPECT_TRUE(wait_for([&] { return holder.held() == all; }, 5000)) << holder.held() << " places held";
  const int held_at_start = holder.held();
  const auto start = std::chrono::steady_clock::now();
  const char* url = h.port == 554 ? "rtsp://127.0.0.1:554/mux1" : "rtmp://127.0.0.1:556/live/mux1";
  std::string out;
  int tries = 0;
  bool served = false;
  while (!served && seconds_since(start) < 15) {
    ++tries;
    const int left_ms = static_cast<int>((15 - seconds_since(start)) * 1000) + 1;
    served = run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", url}, &out,
                 std::min(left_ms, 10000)) == 0 &&
             out.substr(0, 4) == "h264";
  }
  const double served_after = seconds_since(start);
  const int held_when_served = holder.held();
  EXPECT_TRUE(served) << "no viewer served in " << tries << " tries over " << served_after << " s: " << out;
  if (!h.reopen) {
    EXPECT_TRUE(wait_for([&] { return holder.held() == 0; }, 20000 - static_cast<int>(seconds_since(start) * 1000)))
        << holder.held() << " places still held " << seconds_since(start) << " s after the holding started";
  }
  std::printf("%s: places held %d at the start, %d when a viewer was served (try %d) %.1f s after it, %d %.1f s "
              "after it (%ld re-opened); players' longest wait for data %.1f s (RTSP), %.1f s (RTMP)\n",
              h.name, held_at_start, held_when_served, tries, served_after, holder.held(), seconds_since(start),
              holder.reopened(), rtsp_player.longest_gap_s(), rtmp_player.longest_gap_s());
  for (const QuietReader* r : {&rtsp_player, &rtmp_player}) {
    const char* which = r == &rtsp_player ? "rtsp" : "rtmp";
    EXPECT_FALSE(r->closed()) << which << " player cut";
    EXPECT_LT(r->longest_gap_s(), 5.0) << which << " player went without data";
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, Held, ::testing::ValuesIn(holds()),
                         [](const ::testing::TestParamInfo<Hold>& i) { return std::string(i.param.name); });

// A test client of either server: it opens (RTSP: OPTIONS answered; RTMP:
// handshake and `connect` answered), plays mux1 and stops playing (RTSP
// PAUSE, RTMP deleteStream); each returns once the server has done it.
class Client {
 public:
  virtual ~Client() = default;
  virtual bool open() = 0;
  virtual bool play() = 0;
  virtual bool stop() = 0;
  virtual int fd() const = 0;
};

class RtspClient : public Client {
 public:
  explicit RtspClient(const char* source) : c_(554, 0, source) {}
  bool open() override { return c_.ok() && c_.request("OPTIONS", kUri).rfind("RTSP/1.0 200", 0) == 0; }
  bool play() override {
    if (c_.request("DESCRIBE", kUri).rfind("RTSP/1.0 200", 0) != 0) return false;
    std::string r = c_.request("SETUP", kUri + "/trackID=0", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
    session_ = RawRtsp::header(r, "Session");
    session_ = session_.substr(0, session_.find(';'));
    return c_.request("PLAY", kUri, "Session: " + session_ + "\r\n").rfind("RTSP/1.0 200", 0) == 0;
  }
  bool stop() override {
    return c_.request("PAUSE", kUri, "Session: " + session_ + "\r\n").rfind("RTSP/1.0 200", 0) == 0;
  }
  int fd() const override { return c_.fd(); }

 private:
  const std::string kUri = "rtsp://127.0.0.1:554/mux1";
  RawRtsp c_;
  std::string session_;
};

class RtmpClient : public Client {
 public:
  explicit RtmpClient(const char* source) : fd_(connect_from(556, source)) {}
  ~RtmpClient() override {
    if (fd_ >= 0) ::close(fd_);
  }
  bool open() override {
    return fd_ >= 0 && rtmp_handshake(fd_) && send_all(fd_, connect_invoke()) && answered("_result");
  }
  bool play() override {
    return send_all(fd_, create_stream_invoke() + play_invoke("mux1")) && answered("NetStream.Play.Start");
  }
  // The server answers nothing to deleteStream: the createStream behind it
  // is answered once the play has stopped (one message after the other).
  bool stop() override {
    return send_all(fd_, delete_stream_invoke() + create_stream_invoke()) &&
           answered("_result");
  }
  int fd() const override { return fd_; }

 private:
  bool answered(const char* what) {
    std::string r;
    while (r.find(what) == std::string::npos)
      if (!read_at_least(fd_, &r, r.size() + 1)) return false;
    return true;
  }
  int fd_;
};

// With every place taken, a newcomer is admitted in the place of the
// connection that has played nothing for longest (an opening, a control
// connection that never played or stopped playing), which is cut; a playing
// session never is (RTSP over TCP and UDP, RTMP), and when every connection
// plays the newcomer is refused. An address that has just lost a connection
// this way cuts none: a client cannot get its place back by cutting the next.
TEST_F(Hostile, AFullServerCutsWhatHasPlayedNothingLongestButNeverAPlayer) {
  const std::string caps = "<max_connections>4</max_connections>";
  start_rtsp(caps);
  start_rtmp(caps);
  for (const bool rtsp : {true, false}) {
    SCOPED_TRACE(rtsp ? "rtsp" : "rtmp");
    auto make = [rtsp](const char* source) -> std::unique_ptr<Client> {
      if (rtsp) return std::make_unique<RtspClient>(source);
      return std::make_unique<RtmpClient>(source);
    };
    QuietReader p1, p2;
    ASSERT_TRUE(rtsp ? p1.start_rtsp("127.0.0.2") : p1.start_rtmp("127.0.0.2"));
    ASSERT_TRUE(rtsp ? p2.start_rtsp("127.0.0.3", true) : p2.start_rtmp("127.0.0.3"));
    auto a = make("127.0.0.4");
    ASSERT_TRUE(a->open());
    auto b = make("127.0.0.5");
    ASSERT_TRUE(b->open());
    // Full: the oldest of the two that play nothing makes room.
    auto n1 = make("127.0.0.6");
    EXPECT_TRUE(n1->open()) << "newcomer refused";
    EXPECT_TRUE(closed_within(a->fd())) << "the connection that played nothing longest was not cut";
    EXPECT_FALSE(ended_by_server(b->fd())) << "a younger connection was cut";
    auto back = make("127.0.0.4");
    EXPECT_TRUE(closed_within(back->fd())) << "the address that lost its place cut another";
    EXPECT_FALSE(ended_by_server(b->fd()) || ended_by_server(n1->fd()));
    auto n2 = make("127.0.0.7");
    EXPECT_TRUE(n2->open()) << "newcomer refused";
    EXPECT_TRUE(closed_within(b->fd())) << "the connection that played nothing longest was not cut";
    // Every connection plays: a newcomer is refused and nobody is cut.
    EXPECT_TRUE(n1->play());
    EXPECT_TRUE(n2->play());
    auto n3 = make("127.0.0.8");
    EXPECT_TRUE(closed_within(n3->fd())) << "a newcomer got in while every connection played";
    // A play that stopped counts as playing nothing from then on.
    EXPECT_TRUE(n1->stop()) << "a player was cut";
    std::unique_ptr<Client> n4;
    EXPECT_TRUE(wait_for([&] {
      n4 = make("127.0.0.9");
      return n4->open();
    })) << "no newcomer got the place of the stopped play";
    EXPECT_TRUE(closed_within(n1->fd())) << "the stopped play was not cut";
    EXPECT_FALSE(ended_by_server(n2->fd())) << "a player was cut";
    for (const QuietReader* r : {&p1, &p2}) {
      EXPECT_FALSE(r->closed()) << "player cut";
      EXPECT_LT(r->longest_gap_s(), 5.0) << "a player went without data";
    }
  }
}

// A viewer that has just left (ffprobe: its play ends, the connection
// closes at once) may still hold its place while its connection ends its
// play, which takes a while on a unit (its channel stops). When holders
// then fill the server, the newcomer that gets that place has cut nothing
// of the viewer's address: a newcomer from there is admitted as from any
// address that has lost nothing, while an address whose connection was cut
// for a newcomer still cuts none.
TEST_F(Hostile, AViewerThatLeftLosesNothingWhenItsEndingConnectionIsCut) {
  ChannelConfig slow;
  slow.video = fixtures().h264;
  slow.stop_ms = 4000;
  live_test::configure(0, slow);
  start_rtsp();
  start_rtmp();
  // Openings that hold their places until the 10 s deadline, never again.
  const Hold holds[] = {
      {"rtsp", 554, [](int fd) { return send_all(fd, std::string("$\0\0\0", 4)); }, "", false},
      {"rtmp", 556, [](int fd) { return send_all(fd, std::string(1, '\x03')); }, "", false},
  };
  for (const Hold& h : holds) {
    SCOPED_TRACE(h.name);
    const bool rtsp = h.port == 554;
    ASSERT_TRUE(wait_for([] { return !live_test::feed_stopping(0); }, 15000)) << "the last round's feed still stops";
    std::string out;
    const std::string url = rtsp ? "rtsp://127.0.0.1:554/mux1" : "rtmp://127.0.0.1:556/live/mux1";
    std::vector<std::string> probe = {"ffprobe", "-v",       "error", "-show_entries", "stream=codec_name",
                                      "-of",     "csv=p=0", url};
    if (rtsp) probe.insert(probe.begin() + 3, {"-rtsp_transport", "tcp"});
    ASSERT_EQ(run(probe, &out, 30000), 0) << out;
    ASSERT_EQ(out.substr(0, 4), "h264") << out;
    // Its play has ended and its channel is stopping: the connection holds
    // its place, playing nothing, until the stop is over.
    ASSERT_TRUE(wait_for([] { return live_test::feed_stopping(0); })) << "the viewer's play did not end";
    Holder holder(h);
    ASSERT_TRUE(live_test::feed_stopping(0)) << "the viewer's connection ended before the holders came";
    auto make = [rtsp](const char* source) -> std::unique_ptr<Client> {
      if (rtsp) return std::make_unique<RtspClient>(source);
      return std::make_unique<RtmpClient>(source);
    };
    auto viewer = make("127.0.0.1");
    EXPECT_TRUE(viewer->open()) << "the address of the viewer that left was refused";
    auto loser = make(kHolders[0]);
    EXPECT_TRUE(closed_within(loser->fd())) << "an address whose connection was cut for a newcomer cut another";
  }
}

// What a cut for a newcomer leaves in the server's accounting, on small caps.
// Every case runs on servers started afresh with its caps, from addresses
// of its own (127.0.<n>.<host>): an address's loss counts for 10 s.
TEST_F(Hostile, ACutForANewcomerKeepsTheCountsOfBothAddresses) {
  using Make = std::function<std::unique_ptr<Client>(int host)>;
  using Player = std::function<std::unique_ptr<QuietReader>(int host)>;  // plays, and is never cut
  struct Case {
    const char* name;
    int total, per_peer;
    std::function<void(const Make& make, const Player& player)> run;
  };
  const Case cases[] = {
      {"an address at its own cap cuts nobody", 4, 2,
       [](const Make& make, const Player& player) {
         auto p = player(1);
         auto x1 = make(2), x2 = make(2), y = make(3);
         ASSERT_TRUE(x1->open() && x2->open() && y->open());
         auto again = make(2);
         EXPECT_TRUE(closed_within(again->fd())) << "an address at its cap got a place";
         EXPECT_FALSE(ended_by_server(y->fd())) << "another address's connection was cut for it";
         EXPECT_FALSE(ended_by_server(x1->fd()) || ended_by_server(x2->fd())) << "its own connection was cut for it";
         EXPECT_FALSE(p->closed());
       }},
      {"the handed place is the newcomer's", 4, 2,
       [](const Make& make, const Player& player) {
         auto p1 = player(1), p2 = player(5);
         auto x1 = make(2), x2 = make(2);
         ASSERT_TRUE(x1->open() && x2->open());
         auto n1 = make(3);
         EXPECT_TRUE(n1->open()) << "newcomer refused";
         EXPECT_TRUE(closed_within(x1->fd())) << "nothing was cut for the newcomer";
         auto n2 = make(3);
         EXPECT_TRUE(n2->open()) << "newcomer refused";
         EXPECT_TRUE(closed_within(x2->fd())) << "the second newcomer got in without a cut: the server counts too few";
         auto n3 = make(3);
         EXPECT_TRUE(closed_within(n3->fd())) << "the handed places did not count for the newcomers' address";
         // Every connection plays and n1 leaves: no connection can be cut,
         // so the next newcomer gets in only in the place n1 gave back.
         ASSERT_TRUE(n1->play() && n2->play());
         n1.reset();
         std::unique_ptr<Client> m;
         EXPECT_TRUE(wait_for([&] {
           m = make(4);
           return m->open();
         })) << "the newcomer's place was lost for good";
         // Full again, and no more than that: the next newcomer cuts m.
         auto q = make(6);
         EXPECT_TRUE(q->open()) << "newcomer refused";
         EXPECT_TRUE(closed_within(m->fd())) << "a newcomer got in without a cut: the server counts too few";
         EXPECT_FALSE(p1->closed() || p2->closed() || ended_by_server(n2->fd())) << "a player was cut";
       }},
      // X played nothing since its accept, Y since the end of its play,
      // which comes after X's accept; Y itself was accepted before X in one
      // row (counting Y from its accept would cut Y) and after it in the other.
      {"a stopped play counts from its end (accepted first)", 3, 2,
       [](const Make& make, const Player& player) {
         auto p = player(1);
         auto y = make(2);
         ASSERT_TRUE(y->open() && y->play());
         auto x = make(3);
         ASSERT_TRUE(x->open() && y->stop());
         auto n = make(4);
         EXPECT_TRUE(n->open()) << "newcomer refused";
         EXPECT_TRUE(closed_within(x->fd())) << "the connection that never played was not cut";
         EXPECT_FALSE(ended_by_server(y->fd())) << "the play that stopped later was cut";
         EXPECT_FALSE(p->closed());
       }},
      {"a stopped play counts from its end (accepted last)", 3, 2,
       [](const Make& make, const Player& player) {
         auto p = player(1);
         auto x = make(3);
         ASSERT_TRUE(x->open());
         auto y = make(2);
         ASSERT_TRUE(y->open() && y->play() && y->stop());
         auto n = make(4);
         EXPECT_TRUE(n->open()) << "newcomer refused";
         EXPECT_TRUE(closed_within(x->fd())) << "the connection that never played was not cut";
         EXPECT_FALSE(ended_by_server(y->fd())) << "the play that stopped later was cut";
         EXPECT_FALSE(p->closed());
       }},
  };
  int net = 10;
  for (const Case& k : cases) {
    for (const bool rtsp : {true, false}) {
      SCOPED_TRACE(std::string(k.name) + (rtsp ? " (rtsp)" : " (rtmp)"));
      const std::string prefix = "127.0." + std::to_string(net++) + ".";
      if (rtsp_on_) rtsp_stop();
      if (rtmp_on_) rtmp_stop();
      rtsp_on_ = rtmp_on_ = false;
      const std::string caps = "<max_connections>" + std::to_string(k.total) + "</max_connections>" +
                               "<max_connections_per_peer>" + std::to_string(k.per_peer) +
                               "</max_connections_per_peer>";
      start_rtsp(caps);
      start_rtmp(caps);
      k.run(
          [&](int host) -> std::unique_ptr<Client> {
            const std::string from = prefix + std::to_string(host);
            if (rtsp) return std::make_unique<RtspClient>(from.c_str());
            return std::make_unique<RtmpClient>(from.c_str());
          },
          [&](int host) {
            auto r = std::make_unique<QuietReader>();
            const std::string from = prefix + std::to_string(host);
            EXPECT_TRUE(rtsp ? r->start_rtsp(from.c_str()) : r->start_rtmp(from.c_str()))
                << "player " << from << " did not start";
            return r;
          });
    }
  }
}
// --- end places held by hostile clients ---
}  // namespace
// --- end unfinished openings ---
