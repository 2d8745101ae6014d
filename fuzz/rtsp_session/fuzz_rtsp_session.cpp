// One RTSP client connection per input, driving the server's connection state
// machine: sessions, transports (UDP, TCP interleaved, multicast), PLAY,
// PAUSE, TEARDOWN and Digest authentication. The first input byte switches
// authentication on (bit 0); the rest is the client's byte stream, sent
// request by request (pieces end at an empty line). A line
// "Authorization: @" is replaced by the right Digest answer to the last
// challenge for that request's method and URI, so that the fuzzer reaches
// the states behind the login; any other Authorization header is sent as
// it is (the brake on wrong answers counts and closes as always, but its
// delay is switched off here). "Session: @" names the session of the last
// answer that gave one.
// Channels "mux1" (H.264, AAC, metadata) and "mux2" (H.265, G.711)
// exist without media. The connection is served by one long-lived thread of
// the harness over a socket pair per input (the server's connection code,
// as its connection thread runs it), so no listening socket, accept and
// thread start are paid per input.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "kit_internal.h"
#include "rtsp_kit.h"
#include "rtsp_kit_request.h"

namespace {

constexpr uint32_t kPeer = 0x7f000001;
constexpr int kPort = 554;

class NoVideo : public LiveVideoSource {
 public:
  void freeInstance(int) override {}
  bool initCapture(int, int, int, double, int) override { return true; }
  bool startCapture() override { return true; }
  void addCallback(live_video_cb_t, void*) override {}
  void delCallback(live_video_cb_t, void*) override {}
  char* getAuxSDPLine(int) override { return nullptr; }
  void captureThread() override {}
  void stopCapture() override {}
};

class NoAudio : public LiveAudioSource {
 public:
  void freeInstance(int) override {}
  bool initCapture(int, int, int, int) override { return true; }
  bool startCapture() override { return true; }
  char* getAuxSDPLine(int) override { return nullptr; }
  void addCallback(live_audio_cb_t, void*) override {}
  void delCallback(live_audio_cb_t, void*) override {}
  void captureThread() override {}
  void stopCapture() override {}
};

NoVideo g_video;
NoAudio g_audio;

int parse_suffix(rtsp_live_session* s, const char* suffix) {
  if (std::strcmp(suffix, "mux1") == 0) {
    s->live_video = 1;
    s->video_codec = RTSP_KIT_VIDEO_H264;
    s->video_index = 0;
    s->live_audio = 1;
    s->audio_codec = RTSP_KIT_AUDIO_AAC;
    s->audio_index = 0;
    s->audio_samplerate = 16000;
    s->audio_channels = 1;
    s->live_metadata = 1;
    s->metadata_index = 0;
    return 1;
  }
  if (std::strcmp(suffix, "mux2") == 0) {
    s->live_video = 1;
    s->video_codec = RTSP_KIT_VIDEO_H265;
    s->video_index = 1;
    s->live_audio = 1;
    s->audio_codec = RTSP_KIT_AUDIO_G711A;
    s->audio_index = 1;
    s->rtp_size_limit = 500;
    return 1;
  }
  return 0;
}
int two_streams() { return 2; }
LiveVideoSource* video(int) { return &g_video; }
LiveAudioSource* audio(int) { return &g_audio; }

bool write_all(int fd, const std::string& b) {
  const char* c = b.data();
  size_t n = b.size();
  while (n > 0) {
    ssize_t w = ::send(fd, c, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    c += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Reads until one whole response (head and body) is in `in`, skipping
// interleaved packets; false when the server closed or did not answer.
bool read_response(int fd, std::string* in, std::string* head) {
  char buf[8192];
  for (;;) {
    while (!in->empty() && (*in)[0] == '$' && in->size() >= 4) {
      size_t l = (static_cast<uint8_t>((*in)[2]) << 8) | static_cast<uint8_t>((*in)[3]);
      if (in->size() < 4 + l) break;
      in->erase(0, 4 + l);
    }
    size_t end = in->find("\r\n\r\n");
    if (!in->empty() && (*in)[0] != '$' && end != std::string::npos) {
      size_t cl = 0;
      size_t p = in->find("Content-Length: ");
      if (p != std::string::npos && p < end) cl = std::strtoul(in->c_str() + p + 16, nullptr, 10);
      if (in->size() >= end + 4 + cl) {
        *head = in->substr(0, end + 4);
        in->erase(0, end + 4 + cl);
        return true;
      }
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) return false;
    in->append(buf, static_cast<size_t>(r));
  }
}

// Fills a placeholder Authorization line with the right answer to `nonce`
// (drops it before any challenge).
void answer_challenge(std::string* piece, const std::string& nonce) {
  const std::string mark = "Authorization: @\r\n";
  size_t at = piece->find(mark);
  if (at == std::string::npos) return;
  if (nonce.empty()) {
    piece->erase(at, mark.size());
    return;
  }
  size_t sp1 = piece->find(' ');
  size_t sp2 = sp1 == std::string::npos ? sp1 : piece->find(' ', sp1 + 1);
  size_t eol = piece->find("\r\n");
  if (sp2 == std::string::npos || sp2 > eol) return;
  std::string method = piece->substr(0, sp1), uri = piece->substr(sp1 + 1, sp2 - sp1 - 1);
  std::string ha1 = rtsp_kit::md5_hex("admin:vexa-unit:secret");
  std::string ha2 = rtsp_kit::md5_hex(method + ":" + uri);
  std::string resp = rtsp_kit::md5_hex(ha1 + ":" + nonce + ":" + ha2);
  piece->replace(at, mark.size(),
                 "Authorization: Digest username=\"admin\", realm=\"vexa-unit\", nonce=\"" + nonce + "\", uri=\"" +
                     uri + "\", response=\"" + resp + "\"\r\n");
}

// Serves one connection at a time on a thread that lives as long as the
// harness.
class ServingThread {
 public:
  ServingThread() : thread_([this] { loop(); }) { pthread_setname_np(thread_.native_handle(), "rtsp_serve"); }
  void serve(int fd) {
    std::lock_guard<std::mutex> lk(mu_);
    fd_ = fd;
    cv_.notify_all();
  }
  void wait_idle() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [this] { return fd_ < 0; });
  }

 private:
  void loop() {
    for (;;) {
      int fd;
      {
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait(lk, [this] { return fd_ >= 0; });
        fd = fd_;
      }
      rtsp_kit::rtsp_serve_connection(fd, kPeer, kPort);  // closes fd at the end
      std::lock_guard<std::mutex> lk(mu_);
      fd_ = -1;
      cv_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  int fd_ = -1;
  std::thread thread_;
};
ServingThread* g_server = nullptr;  // never ends: the process exits around it

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static rtsp_live_hooks_t hooks{};
  hooks.rtsp_parse_live_suffix = parse_suffix;
  hooks.stream_nums = two_streams;
  hooks.get_video_instance = video;
  hooks.get_audio_instance = audio;
  rtsp_kit_set_live_hooks(&hooks);
  if (network_init() != 0) std::abort();
  // Wrong answers are delayed up to 2 s each on purpose: that would stall the
  // fuzzer, not test anything more.
  rtsp_kit::auth_brake().set_delay_enabled(false);
  g_server = new ServingThread();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  rtsp_set_auth_information(data[0] & 1, "admin", "secret");
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);

  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  const int fd = sv[0];
  g_server->serve(sv[1]);

  std::string nonce, session, in, pending;
  bool open = true;
  size_t pos = 0;
  while (open && pos < input.size()) {
    size_t end = input.find("\r\n\r\n", pos);
    std::string piece = input.substr(pos, end == std::string::npos ? std::string::npos : end + 4 - pos);
    pos = end == std::string::npos ? input.size() : end + 4;
    answer_challenge(&piece, nonce);
    for (size_t at; (at = piece.find("Session: @")) != std::string::npos;) piece.replace(at, 10, "Session: " + session);
    if (!write_all(fd, piece)) break;
    // Answers are awaited only for what the server's own parser takes as
    // whole requests (one answer each; a bad one is answered and closed).
    pending += piece;
    for (;;) {
      while (!pending.empty() && pending[0] == '$') {  // interleaved data from the client
        if (pending.size() < 4) break;
        size_t l = (static_cast<uint8_t>(pending[2]) << 8) | static_cast<uint8_t>(pending[3]);
        if (pending.size() < 4 + l) break;
        pending.erase(0, 4 + l);
      }
      if (pending.empty() || pending[0] == '$') break;
      rtsp_kit::Request rq;
      size_t used = 0;
      rtsp_kit::ParseResult pr = rtsp_kit::parse_request(pending.data(), pending.size(), &rq, &used);
      if (pr == rtsp_kit::ParseResult::kNeedMore) break;
      std::string head;
      if (!read_response(fd, &in, &head)) {
        open = false;  // closed after a refusal or too many failed logins
        break;
      }
      size_t n = head.find("nonce=\"");
      if (n != std::string::npos) nonce = head.substr(n + 7, head.find('"', n + 7) - n - 7);
      size_t sid = head.find("\r\nSession: ");
      if (sid != std::string::npos) session = head.substr(sid + 11, head.find_first_of(";\r", sid + 11) - sid - 11);
      if (pr == rtsp_kit::ParseResult::kBad) {
        open = false;
        break;
      }
      pending.erase(0, used);
    }
  }
  ::shutdown(fd, SHUT_WR);
  // The server must close the connection once the client has gone.
  char buf[8192];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) __builtin_trap();
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) break;
  }
  g_server->wait_idle();  // the connection's end has run before the next input
  ::close(fd);
  return 0;
}
