// CPU cost per RTSP-over-TCP reader: our streaming-server kit against
// GStreamer's gst-rtsp-server, both fed the same recorded 1080p H.264 access
// units at real-time pace (no capture, no encoding).
//
// Each measurement runs in a fresh private network namespace (both servers
// use port 554): the server is a child process, the readers are threads of
// the measuring process that only count bytes and RTP sequence gaps. The
// server's CPU time (user + system, all threads) over the measuring window is
// divided by reader-seconds.
//
// A reader counts as playing only if it received at least 90 % of the
// stream's bit rate over the measured window; a run where any reader of
// either server fell short is invalid and left out of the ratio.
//
// Usage: rtsp_server_bench [seconds per run (10)] [reader counts (1,10,50,100)] [rounds (5, at least 5)]
#include <arpa/inet.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <glib-unix.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../bench_load.h"
#include "cmd_runner.h"
#include "rtsp_kit.h"

namespace {

using Frames = std::vector<std::vector<uint8_t>>;
// The ffmpeg command in make_fixture spells out the same 25, so both have to change together:
// pacing, the bit-rate sum in main and the kit's video_fps take the rate from here.
constexpr int kFps = 25;
// The URL in reader_main has 554 written out, so a different port has to be changed there as well.
constexpr int kPort = 554;

// Filled once by make_fixture before the first fork; the server processes inherit it, so both
// servers send identical bytes.
Frames g_aus;
// Server settings of the kit: every reader comes from 127.0.0.1, so the
// per-peer connection cap (24 by default) is raised for the benchmark.
std::string g_kit_settings;

// ------------------------------------------------------------- fixture

Frames split_access_units(const std::vector<uint8_t>& s) {
  // A unit runs from one access unit delimiter to the next, the last one to the end of the data.
  // Bytes ahead of the first delimiter are dropped, and a stream without delimiters gives an empty
  // result.
  Frames out;
  std::vector<size_t> cuts;
  // The bound keeps s[i + 3], the NAL header byte, readable.
  for (size_t i = 0; i + 4 <= s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      // NAL type 9 is the access unit delimiter. A zero before the three-byte start code belongs
      // to its four-byte form and goes to the new unit: for 00 00 00 01 09 at offset 0 the match
      // is at i = 1 and the cut at 0.
      if ((s[i + 3] & 0x1f) == 9) cuts.push_back(i > 0 && s[i - 1] == 0 ? i - 1 : i);
      i += 2;
    }
  }
  for (size_t k = 0; k < cuts.size(); ++k) {
    size_t e = k + 1 < cuts.size() ? cuts[k + 1] : s.size();
    out.emplace_back(s.begin() + static_cast<long>(cuts[k]), s.begin() + static_cast<long>(e));
  }
  return out;
}

bool make_fixture(const std::string& dir) {
  std::string path = dir + "/bench1080.h264";
  // aud=1 is essential, because split_access_units cuts at the delimiters it makes x264 write.
  // Eight seconds at 25 fps give about 200 units, with a key frame at least once a second and no
  // B-frames.
  int rc = cmdr_run({"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25", "-t",
                     "8", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "veryfast", "-b:v", "4M", "-g", "25",
                     "-bf", "0", "-x264-params", "aud=1", "-f", "h264", path});
  if (rc != 0) return false;
  std::ifstream f(path, std::ios::binary);
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(f)), {});
  g_aus = split_access_units(data);
  return !g_aus.empty();
}

// Paces the recorded access units at the frame rate and hands each to `fn`.
template <typename Fn>
void feed(std::atomic<bool>& run, Fn fn) {
  // The deadline moves on by a fixed 40 ms from the previous deadline, not from the current time,
  // so time spent in `fn` does not add up to drift. After a late frame sleep_until returns at once
  // until the schedule is caught up.
  auto next = std::chrono::steady_clock::now();
  size_t i = 0;
  while (run) {
    // The index wraps round to the first unit, so the recording loops without end. g_aus must not
    // be empty here, or the modulo divides by zero.
    fn(g_aus[i++ % g_aus.size()]);
    next += std::chrono::microseconds(1000000 / kFps);
    std::this_thread::sleep_until(next);
  }
}

// Set by the SIGTERM handler installed in measure and polled by run_kit_server.
volatile sig_atomic_t g_term = 0;

// ------------------------------------------------------- our kit's server

class BenchSource : public LiveVideoSource {
 public:
  // Nothing to free: the one instance stays in g_source as long as the server process lives.
  void freeInstance(int) override {}
  bool initCapture(int, int, int, double, int) override { return true; }
  bool startCapture() override {
    std::lock_guard<std::mutex> lk(mu_);
    // The joinable check under mu_ makes repeated calls harmless: a second start finds the thread
    // running and shares it instead of pacing the recording twice.
    if (!thread_.joinable()) {
      run_ = true;
      thread_ = std::thread([this] { captureThread(); });
    }
    return true;
  }
  void addCallback(live_video_cb_t fn, void* ctx) override {
    std::lock_guard<std::mutex> lk(cb_mu_);
    cbs_.emplace_back(fn, ctx);
  }
  void delCallback(live_video_cb_t fn, void* ctx) override {
    std::lock_guard<std::mutex> lk(cb_mu_);
    // A registration is the pair of function and context, so readers sharing a function stay apart
    // by context. One call removes one entry; a pair added twice needs two calls.
    for (auto it = cbs_.begin(); it != cbs_.end(); ++it)
      if (it->first == fn && it->second == ctx) {
        cbs_.erase(it);
        break;
      }
  }
  char* getAuxSDPLine(int) override { return nullptr; }
  void captureThread() override {
    feed(run_, [this](std::vector<uint8_t>& au) {
      // The lock is held while the callbacks run, so once delCallback has returned its context is
      // no longer in use by this thread. For the same reason a callback must not call addCallback
      // or delCallback, which would deadlock on cb_mu_.
      std::lock_guard<std::mutex> lk(cb_mu_);
      for (auto& c : cbs_) c.first(au.data(), static_cast<int>(au.size()), c.second);
    });
  }
  void stopCapture() override {
    // Cleared before the join, since feed ends its loop only on this flag; the join then takes
    // about one frame interval at most, plus the callbacks' time.
    run_ = false;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mu_, cb_mu_;
  std::atomic<bool> run_{false};
  std::thread thread_;
  std::vector<std::pair<live_video_cb_t, void*>> cbs_;
};

BenchSource* g_source = nullptr;

int kit_parse(rtsp_live_session* s, const char* suffix) {
  // Compares the first four characters only, so a suffix with more after it, such as "mux1/track",
  // is accepted too. Other suffixes return 0 with the session untouched.
  if (std::strncmp(suffix, "mux1", 4) != 0) return 0;
  s->live_video = 1;
  s->video_codec = RTSP_KIT_VIDEO_H264;
  s->video_index = 0;
  s->video_fps = kFps;
  return 1;
}

int kit_nums() { return 1; }
LiveVideoSource* kit_video(int) { return g_source; }

void run_kit_server(int stats_fd) {
  g_source = new BenchSource;
  rtsp_live_hooks_t h{};
  h.rtsp_parse_live_suffix = kit_parse;
  h.stream_nums = kit_nums;
  h.get_video_instance = kit_video;
  // The source and the hooks are in place before rtsp_start, so a connection arriving right after
  // the start already finds them.
  rtsp_kit_set_live_hooks(&h);
  network_init();
  if (!rtsp_start(g_kit_settings.c_str(), kPort)) _exit(2);
  while (!g_term) usleep(50000);
  rtsp_kit_stats_t st{};
  rtsp_kit_get_stats(&st);
  uint64_t dropped = st.packets_dropped;
  if (write(stats_fd, &dropped, sizeof dropped) < 0) {
  }
  rtsp_stop();
  g_source->stopCapture();
  _exit(0);
}

// ------------------------------------------------------ gst-rtsp-server

std::mutex g_src_mu;
// Filled by on_media_configure and walked by the feeder thread, both under g_src_mu. Each entry
// keeps the reference that the lookup by name returned, so the pointer stays valid for the feeder
// even after the media lets go of the element.
std::vector<GstElement*> g_appsrcs;

void on_media_configure(GstRTSPMediaFactory*, GstRTSPMedia* media, gpointer) {
  GstElement* bin = gst_rtsp_media_get_element(media);
  // "src" is the name given to appsrc in the launch line of run_gst_server; the two must match, or
  // no frames reach the pipeline.
  GstElement* src = gst_bin_get_by_name_recurse_up(GST_BIN(bin), "src");
  gst_object_unref(bin);
  if (!src) return;
  std::lock_guard<std::mutex> lk(g_src_mu);
  g_appsrcs.push_back(src);
}

gboolean on_term(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

void run_gst_server(int stats_fd) {
  gst_init(nullptr, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  GstRTSPServer* server = gst_rtsp_server_new();
  gst_rtsp_server_set_service(server, std::to_string(kPort).c_str());
  GstRTSPMediaFactory* f = gst_rtsp_media_factory_new();
  // The feeder sets no timestamps, so do-timestamp lets appsrc stamp buffers as they arrive.
  // alignment=au matches what split_access_units produces, and config-interval=-1 repeats SPS and
  // PPS with each IDR frame, so a reader that joins late can decode.
  gst_rtsp_media_factory_set_launch(
      f,
      "( appsrc name=src is-live=true do-timestamp=true format=time "
      "caps=video/x-h264,stream-format=byte-stream,alignment=au ! rtph264pay name=pay0 pt=96 config-interval=-1 )");
  // One shared pipeline serves the readers, as the kit's one BenchSource does; without it each
  // reader would get its own appsrc and payloader and the comparison would measure something else.
  gst_rtsp_media_factory_set_shared(f, TRUE);
  g_signal_connect(f, "media-configure", G_CALLBACK(on_media_configure), nullptr);
  GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server);
  gst_rtsp_mount_points_add_factory(mounts, "/mux1", f);
  g_object_unref(mounts);
  if (gst_rtsp_server_attach(server, nullptr) == 0) _exit(2);
  // Takes SIGTERM over from the handler set in measure, so here the signal ends the main loop and
  // g_term plays no part.
  g_unix_signal_add(SIGTERM, on_term, loop);
  std::atomic<bool> run{true};
  // Starts before any reader has connected; until a media is configured g_appsrcs is empty and the
  // frames go nowhere.
  std::thread feeder([&] {
    feed(run, [](std::vector<uint8_t>& au) {
      std::lock_guard<std::mutex> lk(g_src_mu);
      for (GstElement* s : g_appsrcs) {
        // gst_app_src_push_buffer takes ownership of the buffer, so each appsrc gets its own copy
        // and nothing is released here.
        GstBuffer* b = gst_buffer_new_memdup(au.data(), au.size());
        gst_app_src_push_buffer(GST_APP_SRC(s), b);
      }
    });
  });
  g_main_loop_run(loop);
  // The feeder uses `run` by reference, so it has to be stopped and joined while this function's
  // locals still exist.
  run = false;
  feeder.join();
  uint64_t dropped = 0;  // losses show as RTP sequence gaps at the readers
  if (write(stats_fd, &dropped, sizeof dropped) < 0) {
  }
  _exit(0);
}

// ---------------------------------------------------------------- readers

struct Reader {
  std::atomic<bool> playing{false};
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> gaps{0};
  int fd = -1;
};

// Sends one request and blocks until its whole answer, body included, has arrived. Returns false
// on a short send, a closed connection or a status other than 200. Bytes after the answer go to
// `leftover`; after PLAY these can be the first media frames, which reader_main goes on to parse.
bool request(int fd, const std::string& text, std::string* resp, std::string* leftover) {
  if (send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) return false;
  std::string buf;
  char b[8192];
  while (true) {
    // Interleaved data ahead of the answer (some servers send it) is skipped.
    while (buf.size() >= 4 && buf[0] == '$') {
      // An interleaved frame is '$', a channel byte and a 16-bit big-endian length, then the
      // payload. Length bytes 05 78 mean 1400, so 1404 bytes are removed.
      size_t l = (static_cast<uint8_t>(buf[2]) << 8) | static_cast<uint8_t>(buf[3]);
      if (buf.size() < 4 + l) break;
      buf.erase(0, 4 + l);
    }
    // While an incomplete frame is at the front, the end of the headers is not searched for,
    // because binary payload may contain the same four bytes.
    size_t end = buf.empty() || buf[0] == '$' ? std::string::npos : buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t cl = 0;
      size_t p = buf.find("Content-Length:");
      if (p == std::string::npos) p = buf.find("Content-length:");
      // 15 is the length of "Content-Length:", and stoul skips the blank after it. The test
      // against `end` keeps a match inside the body from being taken for a header.
      if (p != std::string::npos && p < end) cl = std::stoul(buf.substr(p + 15));
      if (buf.size() >= end + 4 + cl) {
        *resp = buf.substr(0, end + 4 + cl);
        *leftover = buf.substr(end + 4 + cl);
        bool ok = resp->rfind("RTSP/1.0 200", 0) == 0;
        if (!ok) std::fprintf(stderr, "reader: %s -> %s\n", text.substr(0, text.find('\r')).c_str(),
                              resp->substr(0, resp->find('\r')).c_str());
        return ok;
      }
    }
    ssize_t n = recv(fd, b, sizeof b, 0);
    if (n <= 0) return false;
    buf.append(b, static_cast<size_t>(n));
  }
}

std::string header(const std::string& r, const std::string& name) {
  // The leading line break ties the match to the start of a line, so the name is not found inside
  // another header. The match is case-sensitive, and a missing header gives an empty string.
  size_t p = r.find("\r\n" + name + ":");
  if (p == std::string::npos) return {};
  // Three more than the name: the two line-break characters and the colon.
  p += name.size() + 3;
  while (p < r.size() && r[p] == ' ') ++p;
  return r.substr(p, r.find("\r\n", p) - p);
}

void reader_main(Reader* rd, std::atomic<bool>* run) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Published before connecting so that measure can shut the socket down to wake a blocked recv.
  // This function never closes it; measure does so after the join. A return on any failed step
  // leaves `playing` false.
  rd->fd = fd;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
  std::string resp, left;
  const std::string url = "rtsp://127.0.0.1:554/mux1";
  if (!request(fd, "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n", &resp, &left))
    return;
  // Control URL of the video track.
  std::string base = header(resp, "Content-Base");
  if (base.empty()) base = url + "/";
  if (base.back() != '/') base += '/';
  size_t m = resp.find("m=video");
  size_t c = resp.find("a=control:", m);
  if (m == std::string::npos || c == std::string::npos) return;
  std::string ctl = resp.substr(c + 10, resp.find("\r\n", c) - c - 10);
  std::string track = ctl.rfind("rtsp://", 0) == 0 ? ctl : base + ctl;
  // Asks for RTP on channel 0 and RTCP on channel 1, which is why the sequence check below looks
  // at channel 0 alone.
  if (!request(fd, "SETUP " + track + " RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n",
               &resp, &left))
    return;
  std::string sess = header(resp, "Session");
  // The header may carry parameters, as in "1234;timeout=60"; PLAY must send back the identifier
  // alone.
  sess = sess.substr(0, sess.find(';'));
  if (!request(fd, "PLAY " + url + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + sess + "\r\nRange: npt=0.000-\r\n\r\n", &resp,
               &left))
    return;
  rd->playing = true;
  // Interleaved frames: count bytes, follow RTP sequence numbers on channel 0.
  std::string buf = left;
  std::vector<char> b(1 << 16);
  // Negative until the first RTP packet, because a stream may start at any sequence number.
  int expect = -1;
  while (*run) {
    // Frames are consumed by moving `pos`, and the used part is erased once after the loop, which
    // avoids shifting the buffer for each frame. An incomplete frame stays for the next recv.
    size_t pos = 0;
    while (buf.size() - pos >= 4) {
      if (buf[pos] != '$') {  // an RTSP message in between (none expected)
        size_t e = buf.find('$', pos);
        pos = e == std::string::npos ? buf.size() : e;
        continue;
      }
      size_t l = (static_cast<uint8_t>(buf[pos + 2]) << 8) | static_cast<uint8_t>(buf[pos + 3]);
      if (buf.size() - pos < 4 + l) break;
      if (buf[pos + 1] == 0 && l >= 12) {
        // The sequence number is in bytes 2 and 3 of the RTP header, after the 4 framing bytes.
        // The test for 12 makes sure the fixed RTP header is there.
        int seq = (static_cast<uint8_t>(buf[pos + 6]) << 8) | static_cast<uint8_t>(buf[pos + 7]);
        // The 16-bit cast counts the missing packets across the wrap: with 65534 expected and 1
        // received it gives 3, for 65534, 65535 and 0.
        if (expect >= 0 && seq != expect) rd->gaps += static_cast<uint16_t>(seq - expect);
        expect = (seq + 1) & 0xffff;
      }
      pos += 4 + l;
    }
    buf.erase(0, pos);
    ssize_t n = recv(fd, b.data(), b.size(), 0);
    if (n <= 0) break;
    // Counts raw TCP payload, so framing, RTP headers and RTCP are included and the rate comes out
    // slightly above that of the bare H.264.
    rd->bytes += static_cast<uint64_t>(n);
    buf.append(b.data(), static_cast<size_t>(n));
  }
}

double cpu_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  // The process name in parentheses may itself contain blanks or brackets, so fields are counted
  // from the last ')'. The text after it starts at field 3; fields 14 and 15 are user and system
  // time in clock ticks, covering all threads. At 100 ticks per second, 250 ticks give 2.5 s.
  size_t p = s.rfind(')');
  if (p == std::string::npos) return 0;
  std::istringstream in(s.substr(p + 2));
  std::string field;
  unsigned long long ut = 0, st = 0;
  for (int i = 3; i <= 15; ++i) {
    in >> field;
    if (i == 14) ut = std::stoull(field);
    if (i == 15) st = std::stoull(field);
  }
  return static_cast<double>(ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

bool loopback_up() {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq r{};
  std::strcpy(r.ifr_name, "lo");
  // A new network namespace starts with its loopback interface down. The flags are read first so
  // that IFF_UP is added to those already set.
  bool ok = ioctl(s, SIOCGIFFLAGS, &r) == 0;
  r.ifr_flags |= IFF_UP;
  ok = ok && ioctl(s, SIOCSIFFLAGS, &r) == 0;
  close(s);
  return ok;
}

// Travels through a pipe as raw bytes, so it must stay trivially copyable: a string or vector
// member would arrive as pointers into another process.
struct Result {
  // Set to 1 at the end of a completed measurement; a child that leaves early yields a default
  // Result, which main treats as invalid.
  int ok = 0;
  int playing = 0;  // readers that got at least the required rate
  double min_mbit = 0;  // the slowest reader's rate
  double cpu_s = 0;
  double reader_s = 0;
  double mbit_per_reader = 0;
  uint64_t gaps = 0;
  uint64_t server_dropped = 0;
};

Result measure(bool kit, int readers, int seconds, double need_bps) {
  int res_pipe[2];
  if (pipe(res_pipe) != 0) return {};
  pid_t c = fork();
  if (c == 0) {
    Result r;
    int stats_pipe[2];
    // Runs in the child so that the benchmark's own process keeps its network namespace. The
    // server is forked afterwards and inherits the new one, as do the reader threads.
    if (unshare(CLONE_NEWNET) != 0 || !loopback_up() || pipe(stats_pipe) != 0) _exit(3);
    pid_t s = fork();
    if (s == 0) {
      signal(SIGTERM, [](int) { g_term = 1; });
      if (kit) run_kit_server(stats_pipe[1]);
      else run_gst_server(stats_pipe[1]);
      _exit(0);
    }
    // Wait for the server to listen.
    for (int i = 0; i < 100; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(kPort);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool up = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      // A fresh socket for each attempt, 50 ms apart, for about 5 s. If the server never listens
      // the run goes on, and the readers fail to connect and do not count as playing.
      close(fd);
      if (up) break;
      usleep(50000);
    }
    // Sized once and never resized, because the threads hold pointers to its elements.
    std::vector<Reader> rds(static_cast<size_t>(readers));
    std::atomic<bool> run{true};
    std::vector<std::thread> th;
    for (auto& rd : rds) {
      th.emplace_back(reader_main, &rd, &run);
      usleep(20000);
    }
    // Every reader receiving the stream (up to 10 s), then past its first key frame.
    for (int i = 0; i < 100; ++i) {
      int playing = 0;
      for (auto& rd : rds) playing += rd.playing && rd.bytes > 0 ? 1 : 0;
      if (playing == readers) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    uint64_t b0 = 0, g0 = 0;
    std::vector<uint64_t> start(rds.size());
    // Baselines per reader and in total, so that set-up traffic and gaps before the window are
    // left out of the results.
    for (size_t i = 0; i < rds.size(); ++i) start[i] = rds[i].bytes, b0 += start[i], g0 += rds[i].gaps;
    double cpu0 = cpu_seconds(s);
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    double cpu1 = cpu_seconds(s);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // A reader plays only if the stream reached it at (nearly) its full rate
    // during the measured time: a session that answered PLAY but got a
    // trickle is not served.
    uint64_t b1 = 0, g1 = 0;
    // Negative means no reader looked at yet; with no readers it is turned into 0 after the loop.
    r.min_mbit = -1;
    for (size_t i = 0; i < rds.size(); ++i) {
      const uint64_t b = rds[i].bytes;
      b1 += b, g1 += rds[i].gaps;
      const double bps = static_cast<double>(b - start[i]) * 8 / wall;
      if (r.min_mbit < 0 || bps / 1e6 < r.min_mbit) r.min_mbit = bps / 1e6;
      r.playing += rds[i].playing && bps >= need_bps ? 1 : 0;
    }
    if (r.min_mbit < 0) r.min_mbit = 0;
    // The order matters: the flag stops the loop, shutdown wakes threads blocked in recv, and the
    // descriptors are closed only after the joins, so no thread works on a closed or reused
    // number. The CPU reading is already taken, so the teardown does not count.
    run = false;
    for (auto& rd : rds)
      if (rd.fd >= 0) shutdown(rd.fd, SHUT_RDWR);
    for (auto& t : th) t.join();
    for (auto& rd : rds)
      if (rd.fd >= 0) close(rd.fd);
    kill(s, SIGTERM);
    uint64_t dropped = 0;
    if (read(stats_pipe[0], &dropped, sizeof dropped) != sizeof dropped) dropped = 0;
    waitpid(s, nullptr, 0);
    r.ok = 1;
    r.cpu_s = cpu1 - cpu0;
    // Readers below the required rate add no reader-seconds: 50 playing readers over 10 s make
    // 500.
    r.reader_s = wall * r.playing;
    r.mbit_per_reader = readers ? static_cast<double>(b1 - b0) * 8 / 1e6 / wall / readers : 0;
    r.gaps = g1 - g0;
    r.server_dropped = dropped;
    if (write(res_pipe[1], &r, sizeof r) < 0) {
    }
    // _exit skips flushing stdio, so text still buffered from the parent when it forked is not
    // printed a second time.
    _exit(0);
  }
  // With the parent's write end closed, a child that exits before writing its result makes the
  // read return 0 instead of blocking.
  close(res_pipe[1]);
  Result r;
  if (read(res_pipe[0], &r, sizeof r) != sizeof r) r = Result{};
  close(res_pipe[0]);
  waitpid(c, nullptr, 0);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  std::vector<int> counts = {1, 10, 50, 100};
  if (argc > 2) {
    counts.clear();
    std::stringstream ss(argv[2]);
    std::string item;
    while (std::getline(ss, item, ',')) counts.push_back(std::atoi(item.c_str()));
  }
  char tmpl[] = "/tmp/rtsp_server_bench.XXXXXX";
  std::string dir = mkdtemp(tmpl);
  g_kit_settings = dir + "/rtsp_settings.xml";
  {
    // The inner scope closes the file, and so flushes it, before a server reads it.
    std::ofstream f(g_kit_settings);
    f << "<max_connections>4096</max_connections>\n<max_connections_per_peer>4096</max_connections_per_peer>\n";
  }
  if (!make_fixture(dir)) {
    std::fprintf(stderr, "could not make the 1080p fixture with ffmpeg\n");
    return 1;
  }
  // A smaller or unreadable argument is raised to kBenchMinRounds.
  const int rounds = argc > 3 ? std::max(kBenchMinRounds, std::atoi(argv[3])) : kBenchMinRounds;
  size_t total = 0;
  for (auto& a : g_aus) total += a.size();
  // Total bits divided by the playing time of the recording: 200 units with 4,000,000 bytes in
  // total last 8 s and give 4 Mbit/s, so a reader needs 3.6 Mbit/s.
  const double stream_bps = static_cast<double>(total) * 8 * kFps / static_cast<double>(g_aus.size());
  const double need_bps = 0.9 * stream_bps;
  std::printf("fixture: %zu access units of 1080p H.264, %.2f Mbit/s at %d fps; %d s per run, %d rounds per reader count\n",
              g_aus.size(), stream_bps / 1e6, kFps, seconds, rounds);
  std::printf("a reader plays if it receives >= %.2f Mbit/s (90 %% of the stream); a run counts only if every reader "
              "of both servers plays\n",
              need_bps / 1e6);
  bench_print_load("before");
  bool kit_first = true;
  for (int n : counts) {
    std::printf("%d readers:\n", n);
    std::printf("  %5s | %-36s | %-36s | %s\n", "round", "kit: CPU ms/reader-s loss play min", "gst: CPU ms/reader-s loss play min",
                "kit/gst");
    std::vector<double> ratios;
    for (int round = 0; round < rounds; ++round) {
      // The two servers take turns at running first, so that neither always
      // meets the machine in the state the other left.
      Result k, g;
      if (kit_first) {
        k = measure(true, n, seconds, need_bps);
        g = measure(false, n, seconds, need_bps);
      } else {
        g = measure(false, n, seconds, need_bps);
        k = measure(true, n, seconds, need_bps);
      }
      const bool valid = k.ok && g.ok && k.playing == n && g.playing == n;
      // CPU milliseconds per reader-second: 1.5 s of CPU over 500 reader-seconds gives 3. The
      // guard covers a run in which no reader played.
      const double kc = k.reader_s > 0 ? k.cpu_s * 1000 / k.reader_s : 0;
      const double gc = g.reader_s > 0 ? g.cpu_s * 1000 / g.reader_s : 0;
      char ratio[64];
      if (valid && gc > 0) {
        ratios.push_back(kc / gc);
        std::snprintf(ratio, sizeof ratio, "%.2f", kc / gc);
      } else {
        std::snprintf(ratio, sizeof ratio, "INVALID (a reader below 90 %% of the rate)");
      }
      std::printf("  %5d | %8.3f %7llu+%-6llu %3d/%-3d %5.2f | %8.3f %7llu %6s %3d/%-3d %5.2f | %s  (%s first; mean %.2f / %.2f "
                  "Mbit/s per reader)\n",
                  round + 1, kc, static_cast<unsigned long long>(k.gaps),
                  static_cast<unsigned long long>(k.server_dropped), k.playing, n, k.min_mbit, gc,
                  static_cast<unsigned long long>(g.gaps), "", g.playing, n, g.min_mbit, ratio,
                  kit_first ? "kit" : "gst", k.mbit_per_reader, g.mbit_per_reader);
      // Not reset for the next reader count, so after an odd number of rounds the other server
      // opens that series.
      kit_first = !kit_first;
      std::fflush(stdout);
    }
    const std::string label = "  ratio kit/gst CPU per reader-second, " + std::to_string(n) + " readers";
    bench_print_ratio(label.c_str(), ratios);
    if (static_cast<int>(ratios.size()) < rounds)
      std::printf("  %d of %d rounds invalid and left out\n", rounds - static_cast<int>(ratios.size()), rounds);
    std::fflush(stdout);
  }
  bench_print_load("after");
  std::printf("loss: RTP sequence gaps seen by the readers (+ packets the kit's session queues dropped); play: readers at "
              ">= 90 %% of the rate; min: the slowest reader's Mbit/s\n");
  cmdr_run({"rm", "-rf", dir});
  return 0;
}
