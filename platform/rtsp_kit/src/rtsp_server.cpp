// RTSP 1.0 server: one reader thread per connection (requests, RTCP, time-out)
// and one sender thread per session (its bounded queue -> RTP).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <thread>

#include "kit_internal.h"
#include "rtsp_kit_request.h"
#include "systemlog.h"
#include "os_thread.h"

namespace rtsp_kit {
namespace {

constexpr int kDefaultPacket = 1400;
constexpr int kWriteTimeoutMs = 5000;
constexpr const char* kRealm = "vexa-unit";
constexpr const char* kMulticastBase = "239.255.42.";  // + channel number

// Settings of the server, from its optional settings file.
struct Settings {
  int session_timeout_s = 60;
  size_t queue_packets = 600;
  size_t queue_bytes = 8u << 20;
  int tcp_send_bytes = 0;  // 0: the system's own (self-tuning) send buffer
};
Settings g_settings;

enum TrackKind { kVideo = 0, kAudio = 1, kMeta = 2, kTracks = 3 };

struct Track {
  bool offered = false;
  bool setup = false;
  Transport tr;
  int pt = 96;
  int clock = 90000;
  uint32_t ts_offset = 0;
  std::unique_ptr<RtpPacketizer> pk;
  int rtp_fd = -1, rtcp_fd = -1;  // UDP sockets (unicast and multicast)
  int server_port = 0;
  sockaddr_in rtp_dst{}, rtcp_dst{};
  uint64_t last_sr_us = 0;
  std::shared_ptr<struct McGroup> mc;  // multicast: the channel's one sender
};

// One multicast stream per channel and track, shared by every session that
// asked for multicast: it is sent once, whatever the number of sessions.
struct McGroup {
  std::mutex mu;
  int rtp_fd = -1, rtcp_fd = -1;
  sockaddr_in rtp_dst{}, rtcp_dst{};
  std::string group;
  int port = 0, ttl = 16, clock = 90000;
  std::unique_ptr<RtpPacketizer> pk;
  uint32_t ts_offset = 0;
  uint64_t last_serial = 0, last_sr_us = 0;
  ~McGroup() {
    if (rtp_fd >= 0) ::close(rtp_fd);
    if (rtcp_fd >= 0) ::close(rtcp_fd);
  }
};

struct AudioFormat {
  const char* encoding;
  int pt;  // static payload type, or 97
  int clock;
};

AudioFormat audio_format(int codec, int rate) {
  switch (codec) {
    case RTSP_KIT_AUDIO_G711A: return {"PCMA", 8, 8000};
    case RTSP_KIT_AUDIO_G711U: return {"PCMU", 0, 8000};
    case RTSP_KIT_AUDIO_G722: return {"G722", 9, 8000};  // RTP clock of G.722 is 8000 by convention
    case RTSP_KIT_AUDIO_G726: return {"G726-32", 97, 8000};
    case RTSP_KIT_AUDIO_OPUS: return {"opus", 97, 48000};
    case RTSP_KIT_AUDIO_AAC: return {"MPEG4-GENERIC", 97, rate > 0 ? rate : 44100};
    default: return {nullptr, 0, 0};
  }
}

class Connection;

class Server {
 public:
  bool start(int port);
  void stop();
  bool running() const { return listen_fd_ >= 0; }
  Admission& admission() { return admission_; }

 private:
  void accept_loop(Acceptor& acceptor);
  void reap(bool all);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> run_{false};
  std::thread thread_;
  std::mutex mu_;
  std::list<std::unique_ptr<Connection>> conns_;
  Admission admission_;
};

class Connection {
 public:
  Connection(int fd, int port, uint32_t peer, Admission* admission)
      : fd_(fd), port_(port), peer_(peer), place_(admission, peer),
        queue_(g_settings.queue_bytes, g_settings.queue_packets) {
    live_.kit = this;
    live_.metadata_thread = 0;
  }
  ~Connection() {
    if (thread_.joinable()) thread_.join();
  }
  void start() { thread_ = OS_StartThread("rtsp_session", [this] { run(); }); }
  // Runs the connection on the calling thread until it ends.
  void serve() { run(); }
  // Ends the connection from another thread (its reader sees the end).
  void kick() {
    std::lock_guard<std::mutex> lk(kick_mu_);
    if (!closed_) ::shutdown(fd_, SHUT_RDWR);
  }
  bool done() const { return done_.load(); }
  Place& place() { return place_; }
  // Whether the client has hung up (the connection may still be ending).
  bool client_left() {
    std::lock_guard<std::mutex> lk(kick_mu_);
    return closed_ || client_hung_up(fd_);
  }

  // Delivery from the capture threads.
  void deliver(int kind, const uint8_t* data, int len, uint32_t ts);
  int metadata_tx(const uint8_t* data, int len, uint32_t ts);
  bool playing() const { return playing_.load(); }

 private:
  void run();
  void handle(const Request& rq);
  bool authorized(const Request& rq);
  void reply(const Request& rq, int code, const char* reason, const std::string& headers = {},
             const std::string& body = {});
  bool bind_live(const std::string& base);
  void release_live();
  std::string describe(const std::string& url_base);
  bool setup_track(int kind, const Transport& want, std::string* transport_reply);
  void start_play();
  void stop_play();
  bool send_video_shared(Track& t, const QueuedPacket& p);
  bool flush_pending_locked();
  void stream_out(iovec* iov, size_t count);

 public:
  // Sends what the queue holds without ever blocking; run by the send pool.
  void pump();
  // Send-pool bookkeeping, guarded by the pool's mutex.
  bool pool_ready_ = false, pool_again_ = false, pool_attached_ = false;
  int pool_busy_ = 0;

 private:
  void send_rtp(Track& t, const uint8_t* pkt, size_t n, std::string* tcp_batch);
  void send_reports();
  void poll_rtcp();
  std::string local_ip() const;
  std::string peer_ip() const;
  bool write_locked(const void* data, size_t n);
  bool interleaved_session() const;

  int fd_;
  [[maybe_unused]] int port_;  // the port the client connected to
  uint32_t peer_;
  Place place_;
  std::mutex kick_mu_;
  bool closed_ = false;  // fd_ is closed (its number may be another file's)
  int auth_failures_ = 0;
  std::thread thread_;
  std::atomic<bool> done_{false};

  std::mutex write_mu_;
  std::atomic<bool> write_failed_{false};

  rtsp_live_session live_{};
  std::string base_;  // bound path, e.g. "mux1"
  bool bound_ = false;
  LiveVideoSource* vsrc_ = nullptr;
  LiveAudioSource* asrc_ = nullptr;
  int video_index_ = -1, audio_index_ = -1;
  bool h265_ = false;
  std::string audio_fmtp_;
  AudioFormat afmt_{};

  std::string session_id_;
  std::string nonce_;
  Track tracks_[kTracks];
  std::mutex track_mu_;  // tracks_ between reader (setup/teardown) and sender

  SessionQueue queue_;
  std::atomic<bool> playing_{false};
  std::string pending_;  // stream bytes the socket did not take yet
  uint64_t pending_since_us_ = 0;
  std::thread meta_thread_;
  bool counted_running_ = false;
  uint64_t last_activity_us_ = 0;
  size_t max_packet_ = kDefaultPacket;
  std::vector<uint8_t> headers_;
  std::vector<iovec> iov_;
  // --- write batching ---
  // One piece of a pump's stream write, located once every piece is made:
  // bytes in headers_, in the pump's text batch, or in a held frame.
  enum PieceFrom : uint8_t { kFromHeaders, kFromBatch, kFromFrame };
  struct OutPiece {
    PieceFrom from;
    size_t off;
    size_t len;
    const uint8_t* ptr;
  };
  std::vector<OutPiece> pieces_;
  std::vector<QueuedPacket> held_;  // packets whose bytes the pieces point into
  std::string out_batch_;
  std::vector<mmsghdr> mmsg_;  // one frame's datagrams, with their own
  std::vector<uint8_t> dgram_headers_;  // headers and vectors (pieces_ may
  std::vector<iovec> dgram_iov_;        // point into headers_ meanwhile)
  void flush_pieces();
};

void video_delivery(uint8_t* data, int length, void* context) {
  auto* s = static_cast<rtsp_live_session*>(context);
  if (!s || !data || length <= 0) return;
  static_cast<Connection*>(s->kit)->deliver(kVideo, data, length, 0);
}

void audio_delivery(uint8_t* data, int length, int /*samples*/, void* context) {
  auto* s = static_cast<rtsp_live_session*>(context);
  if (!s || !data || length <= 0) return;
  static_cast<Connection*>(s->kit)->deliver(kAudio, data, length, 0);
}

// ---------------------------------------------------------------- server

bool Server::start(int port) {
  if (listen_fd_ >= 0) return true;
  listen_fd_ = listen_tcp(port);
  if (listen_fd_ < 0) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d RTSP listen on %d failed: %s\n\r", __FUNCTION__, __LINE__, port,
                    std::strerror(errno));
    return false;
  }
  port_ = port;
  run_ = true;
  // The spare descriptor is taken now, while the process still has one to
  // give: a server that runs short later can still close waiting clients.
  auto acceptor = std::make_shared<Acceptor>();
  thread_ = OS_StartThread("rtsp_accept", [this, acceptor] { accept_loop(*acceptor); });
  systemlog_print(SYSTEMLOG_INFO, "%s.%d RTSP server on port %d\n\r", __FUNCTION__, __LINE__, port);
  return true;
}

void Server::stop() {
  if (listen_fd_ < 0) return;
  run_ = false;
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
  listen_fd_ = -1;
  reap(true);
}

void Server::reap(bool all) {
  std::list<std::unique_ptr<Connection>> gone;
  bool ended = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (all) (*it)->kick();
      if (all || (*it)->done()) {
        gone.push_back(std::move(*it));
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }
  ended = !gone.empty();
  gone.clear();  // joins outside the list lock
  // The connection threads' malloc arenas keep what they freed.
  trim_after_connections_ended(ended);
}

void Server::accept_loop(Acceptor& acceptor) {
  uint64_t refused = 0, cut = 0;  // counted for the log
  while (run_) {
    pollfd p{listen_fd_, POLLIN, 0};
    int r = ::poll(&p, 1, 500);
    reap(false);
    if (!run_) break;
    if (r <= 0) continue;
    int fd = -1;
    uint32_t peer = 0;
    if (!acceptor.accept_one(listen_fd_, &fd, &peer)) break;  // listening socket shut down
    if (fd < 0) continue;
    if (admit_newcomer(admission_, mu_, conns_, peer, "RTSP", &cut) != Admission::Result::kAdmitted) {
      // Over the connection caps: refused before any thread or memory is spent.
      refused++;
      if (refused == 1 || refused % 100 == 0)
        systemlog_print(SYSTEMLOG_INFO, "%s.%d RTSP connection refused: too many connections or no memory left (%llu)\n\r",
                        __FUNCTION__, __LINE__, static_cast<unsigned long long>(refused));
      ::close(fd);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    if (g_settings.tcp_send_bytes > 0)
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &g_settings.tcp_send_bytes, sizeof g_settings.tcp_send_bytes);
    auto c = std::make_unique<Connection>(fd, port_, peer, &admission_);
    try {
      c->start();
    } catch (const std::exception& e) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d RTSP connection refused: no thread (%s)\n\r", __FUNCTION__, __LINE__,
                      e.what());
      ::close(fd);
      c->place().leave();
      continue;
    }
    std::lock_guard<std::mutex> lk(mu_);
    conns_.push_back(std::move(c));
  }
}

// ------------------------------------------------------------ connection

// The threads that send for all sessions: a delivery marks its session
// ready, a free worker drains the session's queue with non-blocking writes.
// A few workers wake per delivery round instead of one thread per session.
class SendPool {
 public:
  void start() {
    std::lock_guard<std::mutex> lk(mu_);
    if (!workers_.empty()) return;
    run_ = true;
    // Writes never block, so two threads keep up with many sessions; more
    // would only wake more often.
    unsigned n = 2;
    for (unsigned i = 0; i < n; ++i) workers_.push_back(OS_StartThread("rtsp_worker", [this] { loop(); }));
  }
  void stop() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      run_ = false;
    }
    cv_.notify_all();
    for (auto& t : workers_) t.join();
    workers_.clear();
    ready_.clear();
  }
  void attach(Connection* c) {
    std::lock_guard<std::mutex> lk(mu_);
    c->pool_attached_ = true;
  }
  void schedule(Connection* c) {
    std::unique_lock<std::mutex> lk(mu_);
    if (!c->pool_attached_) return;
    if (c->pool_busy_) {
      c->pool_again_ = true;  // the worker that pumps it looks again
      return;
    }
    if (c->pool_ready_) return;
    c->pool_ready_ = true;
    ready_.push_back(c);
    lk.unlock();
    cv_.notify_one();
  }
  // After this no worker touches the connection.
  void detach(Connection* c) {
    std::unique_lock<std::mutex> lk(mu_);
    c->pool_attached_ = false;
    if (c->pool_ready_) {
      ready_.erase(std::find(ready_.begin(), ready_.end(), c));
      c->pool_ready_ = false;
    }
    done_cv_.wait(lk, [c] { return c->pool_busy_ == 0; });
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> lk(mu_);
    while (run_) {
      if (ready_.empty()) {
        // A delivery (schedule) or the stop wakes the worker; nothing else.
        cv_.wait(lk);
        continue;
      }
      Connection* c = ready_.front();
      ready_.pop_front();
      c->pool_ready_ = false;
      c->pool_busy_ = 1;
      do {
        c->pool_again_ = false;
        lk.unlock();
        try {
          c->pump();
        } catch (const std::exception& e) {
          systemlog_print(SYSTEMLOG_ERROR, "%s.%d RTSP send failed: %s\n\r", __FUNCTION__, __LINE__, e.what());
        }
        lk.lock();
      } while (c->pool_again_ && c->pool_attached_);
      c->pool_busy_ = 0;
      done_cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_, done_cv_;
  std::deque<Connection*> ready_;
  std::vector<std::thread> workers_;
  bool run_ = false;
};

SendPool g_pool;

std::string Connection::local_ip() const {
  rtsp_live_hooks_t h = hooks();
  if (h.get_system_local_ip) {
    const char* ip = h.get_system_local_ip();
    in_addr tmp{};
    if (ip && inet_pton(AF_INET, ip, &tmp) == 1) return ip;
  }
  sockaddr_in a{};
  socklen_t l = sizeof a;
  char buf[INET_ADDRSTRLEN] = "0.0.0.0";
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l) == 0) inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  return buf;
}

std::string Connection::peer_ip() const {
  sockaddr_in a{};
  socklen_t l = sizeof a;
  char buf[INET_ADDRSTRLEN] = "0.0.0.0";
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &l) == 0) inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  return buf;
}

bool Connection::write_locked(const void* data, size_t n) {
  std::lock_guard<std::mutex> lk(write_mu_);
  if (write_failed_) return false;
  // Stream bytes still waiting go first, so no answer splits a packet.
  bool ok = pending_.empty() || write_all(fd_, pending_.data(), pending_.size(), kWriteTimeoutMs);
  pending_.clear();
  if (!ok || !write_all(fd_, data, n, kWriteTimeoutMs)) {
    write_failed_ = true;
    ::shutdown(fd_, SHUT_RDWR);  // the reader sees the end and cleans up
    return false;
  }
  return true;
}

void Connection::run() {
  try {
    std::string in;
    last_activity_us_ = now_us();
    // A whole request is owed from the accept on, and again from the first
    // byte after each whole one (an interleaved packet counts as one where a
    // track goes over TCP interleaved); a client that has sent whole
    // requests and then only listens owes nothing.
    const uint64_t owe_us = static_cast<uint64_t>(kOpeningWaitMs) * 1000;
    bool owed = true;
    uint64_t owed_since = last_activity_us_;
    char buf[4096];
    while (true) {
      std::vector<pollfd> pfds;
      pfds.push_back({fd_, POLLIN, 0});
      int wait_ms = 1000;
      if (owed) {
        uint64_t now = now_us();
        uint64_t left_ms = now - owed_since >= owe_us ? 0 : (owed_since + owe_us - now) / 1000 + 1;
        if (left_ms < static_cast<uint64_t>(wait_ms)) wait_ms = static_cast<int>(left_ms);
      }
      int r = ::poll(pfds.data(), pfds.size(), wait_ms);
      poll_rtcp();
      if (r < 0 && errno != EINTR) break;
      // Checked whether bytes came or not: a trickle that never makes a
      // request is cut as a silence is.
      if (owed && now_us() - owed_since >= owe_us) {
        systemlog_print(SYSTEMLOG_INFO, "%s.%d RTSP connection closed: no whole request in %d ms\n\r", __FUNCTION__,
                        __LINE__, kOpeningWaitMs);
        break;
      }
      if (now_us() - last_activity_us_ > static_cast<uint64_t>(g_settings.session_timeout_s) * 1000000) {
        // UDP sessions live on requests and RTCP; TCP ones on the connection,
        // but an idle connection without a playing session times out too.
        bool tcp_playing = playing_ && tracks_[kVideo].tr.tcp + tracks_[kAudio].tr.tcp > 0;
        if (!tcp_playing) {
          systemlog_print(SYSTEMLOG_INFO, "%s.%d RTSP session time-out\n\r", __FUNCTION__, __LINE__);
          break;
        }
      }
      if (r <= 0 || !(pfds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      const uint64_t got_us = now_us();
      if (!owed) {
        owed = true;
        owed_since = got_us;
      }
      in.append(buf, static_cast<size_t>(n));
      bool bad = false;
      bool whole = false;  // a request or packet was taken from `in`
      while (!in.empty()) {
        if (in[0] == '$') {  // interleaved RTCP from the client
          if (in.size() < 4) break;
          size_t l = (static_cast<uint8_t>(in[2]) << 8) | static_cast<uint8_t>(in[3]);
          if (in.size() < 4 + l) break;
          in.erase(0, 4 + l);
          // A player's receiver reports come this way only where a track
          // goes over TCP interleaved, and keep that session alive. Anywhere
          // else they are skipped and renew nothing: the connection still
          // owes its request and times out after its last one.
          if (interleaved_session()) {
            last_activity_us_ = now_us();
            whole = true;
          }
          continue;
        }
        Request rq;
        size_t used = 0;
        ParseResult pr = parse_request(in.data(), in.size(), &rq, &used);
        if (pr == ParseResult::kNeedMore) break;
        if (pr == ParseResult::kBad) {
          stats().bad_requests++;
          std::string resp = "RTSP/1.0 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
          write_locked(resp.data(), resp.size());
          bad = true;
          break;
        }
        in.erase(0, used);
        last_activity_us_ = now_us();
        whole = true;
        handle(rq);
        if (write_failed_) break;
      }
      if (bad || write_failed_) break;
      // What is left began with the bytes just read.
      if (whole) {
        if (in.empty()) owed = false;
        else owed_since = got_us;
      }
    }
  } catch (const std::exception& e) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d RTSP connection ended: %s\n\r", __FUNCTION__, __LINE__, e.what());
  }
  stop_play();
  release_live();
  {
    std::lock_guard<std::mutex> lk(kick_mu_);
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    closed_ = true;
  }
  place_.leave();
  done_ = true;
}

bool Connection::interleaved_session() const {
  for (const Track& t : tracks_)
    if (t.setup && t.tr.tcp) return true;
  return false;
}

void Connection::reply(const Request& rq, int code, const char* reason, const std::string& headers,
                       const std::string& body) {
  char head[256];
  std::snprintf(head, sizeof head, "RTSP/1.0 %d %s\r\nCSeq: %d\r\nServer: vexa-rtsp\r\n", code, reason, rq.cseq);
  std::string out = head;
  if (!session_id_.empty() && code < 400) out += "Session: " + session_id_ + ";timeout=" + std::to_string(g_settings.session_timeout_s) + "\r\n";
  out += headers;
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  write_locked(out.data(), out.size());
}

void split_track(const std::string& path, std::string* base, int* track);

// Whether the uri of a Digest answer names the resource of the request line
// (RFC 2617, 3.2.2.5): an answer made for one stream is no answer for
// another. The two may differ in form (an absolute URI or the path alone,
// another spelling of the host, a trailing slash), and a track's request
// may carry the answer made for its stream's own URI: live555 clients such
// as VLC answer every request with the URL they were given.
bool digest_uri_names_request(const std::string& digest_uri, const std::string& request_uri) {
  if (digest_uri == request_uri) return true;
  const std::string d = uri_path(digest_uri), r = uri_path(request_uri);
  if (d.empty() || r.empty()) return false;
  if (d == r) return true;
  std::string base;
  int track = -1;
  split_track(r, &base, &track);
  return track >= 0 && base == d;
}

bool Connection::authorized(const Request& rq) {
  Credentials c = credentials();
  if (!c.enabled) return true;
  const std::string* h = rq.header("Authorization");
  bool close_after = false;
  if (h) {
    // The brake checks the answer unless the peer's address has used up its
    // wrong answers of the minute; a wrong (or unchecked) answer gets the
    // next challenge later and later, and after a few the connection ends.
    // Right credentials never wait.
    AuthBrake::Verdict v = auth_brake().judge(peer_, &auth_failures_, [&] {
      DigestFields d;
      if (nonce_.empty() || !parse_digest(*h, &d) || d.realm != kRealm || !equal_secret(d.nonce, nonce_) ||
          !digest_uri_names_request(d.uri, rq.uri) || !(d.algorithm.empty() || d.algorithm == "MD5"))
        return false;
      std::string ha1 = md5_hex(c.user + ":" + kRealm + ":" + c.pass);
      std::string ha2 = md5_hex(rq.method + ":" + d.uri);
      std::string expect;
      if (d.qop.empty()) {
        expect = md5_hex(ha1 + ":" + d.nonce + ":" + ha2);
      } else if (d.qop == "auth") {
        expect = md5_hex(ha1 + ":" + d.nonce + ":" + d.nc + ":" + d.cnonce + ":auth:" + ha2);
      }
      return !expect.empty() && equal_secret(d.username, c.user) && equal_secret(d.response, expect);
    });
    if (v.right) return true;
    stats().auth_failures++;
    close_after = v.close_after;
    wait_or_shutdown(fd_, v.delay_ms);
  }
  // A fresh nonce for every challenge.
  nonce_ = random_hex(16);
  std::string hdr = std::string("WWW-Authenticate: Digest realm=\"") + kRealm + "\", nonce=\"" + nonce_ +
                    "\", algorithm=MD5\r\n";
  reply(rq, 401, "Unauthorized", hdr);
  if (close_after) {
    systemlog_print(SYSTEMLOG_INFO, "%s.%d RTSP connection closed after %d failed logins\n\r", __FUNCTION__,
                    __LINE__, auth_failures_);
    std::lock_guard<std::mutex> lk(write_mu_);
    write_failed_ = true;  // the reader ends the connection
    ::shutdown(fd_, SHUT_RD);
  }
  return false;
}

bool Connection::bind_live(const std::string& base) {
  if (bound_) return base == base_;
  rtsp_live_hooks_t h = hooks();
  if (!h.rtsp_parse_live_suffix) return false;
  rtsp_live_session tmp{};
  tmp.kit = this;
  if (h.rtsp_parse_live_suffix(&tmp, base.c_str()) != 1) return false;
  live_.rtp_size_limit = tmp.rtp_size_limit;
  live_.live_video = tmp.live_video;
  live_.video_codec = tmp.video_codec;
  live_.video_index = tmp.video_index;
  live_.video_fps = tmp.video_fps;
  live_.video_width = tmp.video_width;
  live_.video_height = tmp.video_height;
  live_.video_bitrate = tmp.video_bitrate;
  live_.live_audio = tmp.live_audio;
  live_.audio_codec = tmp.audio_codec;
  live_.audio_index = tmp.audio_index;
  live_.audio_samplerate = tmp.audio_samplerate;
  live_.audio_channels = tmp.audio_channels;
  live_.audio_bitrate = tmp.audio_bitrate;
  live_.live_metadata = tmp.live_metadata;
  live_.metadata_index = tmp.metadata_index;
  live_.data_type = tmp.data_type;

  int nums = h.stream_nums ? h.stream_nums() : 0;
  if (live_.live_video && live_.video_index >= 0 && live_.video_index < nums && h.get_video_instance) {
    int codec = live_.video_codec ? live_.video_codec : RTSP_KIT_VIDEO_H264;
    double fps = live_.video_fps > 0 ? live_.video_fps : 25.0;
    if (codec == RTSP_KIT_VIDEO_H264 || codec == RTSP_KIT_VIDEO_H265) {
      LiveVideoSource* v = h.get_video_instance(live_.video_index);
      if (v && !v->initCapture(codec, live_.video_width, live_.video_height, fps, live_.video_bitrate)) {
        systemlog_print(SYSTEMLOG_ERROR, "%s.%d video initCapture failed\n\r", __FUNCTION__, __LINE__);
        v->freeInstance(live_.video_index);
        v = nullptr;
      }
      if (v) {
        vsrc_ = v;
        video_index_ = live_.video_index;
        h265_ = codec == RTSP_KIT_VIDEO_H265;
        live_.video_codec = codec;
        live_.video_fps = fps;
        tracks_[kVideo].offered = true;
      }
    }
  }
  if (live_.live_audio && live_.audio_index >= 0 && live_.audio_index < nums && h.get_audio_instance) {
    int codec = live_.audio_codec ? live_.audio_codec : RTSP_KIT_AUDIO_G711U;
    int rate = live_.audio_samplerate ? live_.audio_samplerate : 8000;
    int ch = live_.audio_channels ? live_.audio_channels : 1;
    AudioFormat f = audio_format(codec, rate);
    if (f.encoding) {
      LiveAudioSource* a = h.get_audio_instance(live_.audio_index);
      if (a && !a->initCapture(codec, rate, ch, live_.audio_bitrate)) {
        systemlog_print(SYSTEMLOG_ERROR, "%s.%d audio initCapture failed\n\r", __FUNCTION__, __LINE__);
        a->freeInstance(live_.audio_index);
        a = nullptr;
      }
      if (a) {
        asrc_ = a;
        audio_index_ = live_.audio_index;
        live_.audio_codec = codec;
        live_.audio_samplerate = rate;
        live_.audio_channels = ch;
        afmt_ = f;
        tracks_[kAudio].offered = true;
        if (codec == RTSP_KIT_AUDIO_AAC) {
          char* line = a->getAuxSDPLine(f.pt);
          if (line) {
            audio_fmtp_ = line;
            delete[] line;
          }
        }
      }
    }
  }
  if (live_.live_metadata && live_.metadata_index >= 0 && live_.metadata_index < nums && h.metadata_thread)
    tracks_[kMeta].offered = true;
  if (!tracks_[kVideo].offered && !tracks_[kAudio].offered && !tracks_[kMeta].offered) {
    release_live();
    return false;
  }
  base_ = base;
  bound_ = true;
  session_id_ = random_hex(8);
  stats().sessions_opened++;
  for (int k = 0; k < kTracks; ++k) tracks_[k].ts_offset = random_u32();
  tracks_[kVideo].pt = 96;
  tracks_[kAudio].pt = afmt_.pt;
  tracks_[kAudio].clock = afmt_.clock;
  tracks_[kMeta].pt = 107;
  return true;
}

void Connection::release_live() {
  if (vsrc_) vsrc_->freeInstance(video_index_);
  if (asrc_) asrc_->freeInstance(audio_index_);
  vsrc_ = nullptr;
  asrc_ = nullptr;
  for (Track& t : tracks_) {
    if (t.rtp_fd >= 0) ::close(t.rtp_fd);
    if (t.rtcp_fd >= 0) ::close(t.rtcp_fd);
    t.rtp_fd = t.rtcp_fd = -1;
    t.setup = false;
    t.mc.reset();
  }
}

std::string Connection::describe(const std::string& url_base) {
  std::string ip = local_ip();
  std::string s = "v=0\r\n";
  s += "o=- " + std::to_string(random_u32()) + " 1 IN IP4 " + ip + "\r\n";
  s += "s=" + base_ + "\r\n";
  s += "c=IN IP4 0.0.0.0\r\nt=0 0\r\na=control:*\r\na=range:npt=0-\r\n";
  (void)url_base;
  if (tracks_[kVideo].offered) {
    ParamSets ps;
    bool have = channel_params_get(video_index_, h265_, &ps);
    s += "m=video 0 RTP/AVP 96\r\n";
    if (h265_) {
      s += "a=rtpmap:96 H265/90000\r\n";
      std::string f = h265_fmtp(have ? &ps : nullptr);
      if (!f.empty()) s += "a=fmtp:96 " + f + "\r\n";
    } else {
      s += "a=rtpmap:96 H264/90000\r\n";
      s += "a=fmtp:96 " + h264_fmtp(have ? &ps : nullptr) + "\r\n";
    }
    char fr[32];
    std::snprintf(fr, sizeof fr, "%.2f", live_.video_fps);
    s += std::string("a=framerate:") + fr + "\r\n";
    s += "a=control:trackID=0\r\n";
  }
  if (tracks_[kAudio].offered) {
    s += "m=audio 0 RTP/AVP " + std::to_string(afmt_.pt) + "\r\n";
    std::string rtpmap = "a=rtpmap:" + std::to_string(afmt_.pt) + " " + afmt_.encoding + "/" + std::to_string(afmt_.clock);
    if (live_.audio_codec == RTSP_KIT_AUDIO_OPUS) rtpmap += "/2";
    else if (live_.audio_codec == RTSP_KIT_AUDIO_AAC && live_.audio_channels > 1)
      rtpmap += "/" + std::to_string(live_.audio_channels);
    s += rtpmap + "\r\n";
    if (!audio_fmtp_.empty()) {
      std::string f = audio_fmtp_;
      while (!f.empty() && (f.back() == '\n' || f.back() == '\r')) f.pop_back();
      s += f + "\r\n";
    }
    s += "a=control:trackID=1\r\n";
  }
  if (tracks_[kMeta].offered) {
    s += "m=application 0 RTP/AVP 107\r\na=rtpmap:107 vnd.onvif.metadata/90000\r\na=control:trackID=2\r\n";
  }
  return s;
}

int open_udp_pair(int* rtp, int* rtcp) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    int port = 20000 + static_cast<int>(random_u32() % 20000) * 2;
    int a = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int b = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = a >= 0 && b >= 0 && ::bind(a, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    sa.sin_port = htons(static_cast<uint16_t>(port + 1));
    ok = ok && ::bind(b, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    if (ok) {
      int sz = 1 << 20;
      ::setsockopt(a, SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
      *rtp = a;
      *rtcp = b;
      return port;
    }
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
  }
  return -1;
}

std::mutex g_mc_mu;
std::map<std::pair<int, int>, std::weak_ptr<McGroup>> g_mc;

std::shared_ptr<McGroup> multicast_join(int index, int kind, int ttl, int pt, int clock) {
  std::lock_guard<std::mutex> lk(g_mc_mu);
  auto key = std::make_pair(index, kind);
  if (auto g = g_mc[key].lock()) return g;
  auto g = std::make_shared<McGroup>();
  g->group = kMulticastBase + std::to_string(index + 1);
  g->port = 40000 + index * 8 + kind * 2;
  g->ttl = ttl > 0 ? ttl : 16;
  g->clock = clock;
  if (open_udp_pair(&g->rtp_fd, &g->rtcp_fd) < 0) return nullptr;
  ::setsockopt(g->rtp_fd, IPPROTO_IP, IP_MULTICAST_TTL, &g->ttl, sizeof g->ttl);
  ::setsockopt(g->rtcp_fd, IPPROTO_IP, IP_MULTICAST_TTL, &g->ttl, sizeof g->ttl);
  g->rtp_dst.sin_family = AF_INET;
  inet_pton(AF_INET, g->group.c_str(), &g->rtp_dst.sin_addr);
  g->rtp_dst.sin_port = htons(static_cast<uint16_t>(g->port));
  g->rtcp_dst = g->rtp_dst;
  g->rtcp_dst.sin_port = htons(static_cast<uint16_t>(g->port + 1));
  g->pk = std::make_unique<RtpPacketizer>(static_cast<uint8_t>(pt), random_u32(), static_cast<uint16_t>(random_u32()),
                                          static_cast<size_t>(kDefaultPacket));
  g->ts_offset = random_u32();
  g_mc[key] = g;
  return g;
}

// Sends a frame on the group unless another session of the group already did.
void multicast_send(McGroup& g, const QueuedPacket& p, int kind, bool h265, bool aac) {
  std::lock_guard<std::mutex> lk(g.mu);
  if (p.frame->serial <= g.last_serial) return;
  g.last_serial = p.frame->serial;
  uint32_t ts = p.ts + g.ts_offset;
  auto emit = [&](const uint8_t* pkt, size_t n) {
    ::sendto(g.rtp_fd, pkt, n, MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&g.rtp_dst),
             sizeof g.rtp_dst);
  };
  if (kind == kVideo) {
    if (h265) g.pk->h265(p.bytes(), p.size(), ts, emit);
    else g.pk->h264(p.bytes(), p.size(), ts, emit);
  } else if (kind == kAudio && aac) {
    g.pk->aac(p.bytes(), p.size(), ts, emit);
  } else {
    g.pk->plain(p.bytes(), p.size(), ts, true, emit);
  }
  uint64_t now = now_us();
  if (now - g.last_sr_us >= 5000000) {
    g.last_sr_us = now;
    std::vector<uint8_t> sr = rtcp_sender_report(g.pk->ssrc(), wall_now_us(), rtsp_get_timestamp(g.clock) + g.ts_offset,
                                                 g.pk->packets(), g.pk->octets());
    ::sendto(g.rtcp_fd, sr.data(), sr.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
             reinterpret_cast<const sockaddr*>(&g.rtcp_dst), sizeof g.rtcp_dst);
  }
}

bool Connection::setup_track(int kind, const Transport& want, std::string* out) {
  Track& t = tracks_[kind];
  std::lock_guard<std::mutex> lk(track_mu_);
  t.mc.reset();
  if (t.rtp_fd >= 0) ::close(t.rtp_fd);
  if (t.rtcp_fd >= 0) ::close(t.rtcp_fd);
  t.rtp_fd = t.rtcp_fd = -1;
  t.tr = want;
  int mtu = live_.rtp_size_limit > 0 ? live_.rtp_size_limit : kDefaultPacket;
  if (mtu < 200) mtu = 200;
  if (mtu > 65000) mtu = 65000;
  max_packet_ = static_cast<size_t>(mtu);
  if (!t.pk) t.pk = std::make_unique<RtpPacketizer>(static_cast<uint8_t>(t.pt), random_u32(),
                                                      static_cast<uint16_t>(random_u32()), static_cast<size_t>(mtu));
  char ssrc[16];
  std::snprintf(ssrc, sizeof ssrc, "%08X", t.pk->ssrc());
  if (want.tcp) {
    *out = "RTP/AVP/TCP;unicast;interleaved=" + std::to_string(want.interleaved[0]) + "-" +
           std::to_string(want.interleaved[1]) + ";ssrc=" + ssrc;
  } else if (want.multicast) {
    int index = kind == kVideo ? video_index_ : kind == kAudio ? audio_index_ : live_.metadata_index;
    t.mc = multicast_join(index, kind, want.ttl, t.pt, t.clock);
    if (!t.mc) return false;
    char mssrc[16];
    std::snprintf(mssrc, sizeof mssrc, "%08X", t.mc->pk->ssrc());
    *out = "RTP/AVP;multicast;destination=" + t.mc->group + ";source=" + local_ip() + ";port=" +
           std::to_string(t.mc->port) + "-" + std::to_string(t.mc->port + 1) + ";ttl=" + std::to_string(t.mc->ttl) +
           ";ssrc=" + mssrc;
  } else {
    if (want.client_port[0] <= 0) return false;
    int sp = open_udp_pair(&t.rtp_fd, &t.rtcp_fd);
    if (sp < 0) return false;
    t.server_port = sp;
    // RTP goes to the address of the RTSP peer only: a client cannot aim the
    // stream at a third party.
    t.rtp_dst = {};
    t.rtp_dst.sin_family = AF_INET;
    inet_pton(AF_INET, peer_ip().c_str(), &t.rtp_dst.sin_addr);
    t.rtp_dst.sin_port = htons(static_cast<uint16_t>(want.client_port[0]));
    t.rtcp_dst = t.rtp_dst;
    t.rtcp_dst.sin_port = htons(static_cast<uint16_t>(want.client_port[1]));
    *out = "RTP/AVP;unicast;client_port=" + std::to_string(want.client_port[0]) + "-" +
           std::to_string(want.client_port[1]) + ";server_port=" + std::to_string(sp) + "-" +
           std::to_string(sp + 1) + ";source=" + local_ip() + ";ssrc=" + ssrc;
  }
  t.setup = true;
  return true;
}

void Connection::start_play() {
  if (playing_) return;
  if (!place_.begin_play()) return;  // cut for a newcomer: it ends now
  queue_.reopen();
  playing_ = true;
  g_pool.attach(this);
  if (vsrc_ && tracks_[kVideo].setup) {
    channel_params_running(video_index_, +1);
    counted_running_ = true;
    vsrc_->addCallback(video_delivery, &live_);
    vsrc_->startCapture();
  }
  if (asrc_ && tracks_[kAudio].setup) {
    asrc_->addCallback(audio_delivery, &live_);
    asrc_->startCapture();
  }
  rtsp_live_hooks_t h = hooks();
  if (tracks_[kMeta].setup && h.metadata_thread) {
    live_.metadata_thread = 1;
    meta_thread_ = OS_StartThread("rtsp_meta", [this, fn = h.metadata_thread] {
      try {
        fn(&live_);
      } catch (...) {
        systemlog_print(SYSTEMLOG_ERROR, "%s.%d metadata thread failed\n\r", __FUNCTION__, __LINE__);
      }
    });
  }
}

void Connection::stop_play() {
  if (!playing_) return;
  // Delivery stops first; delCallback waits for a delivery in progress.
  if (vsrc_ && tracks_[kVideo].setup) vsrc_->delCallback(video_delivery, &live_);
  if (asrc_ && tracks_[kAudio].setup) asrc_->delCallback(audio_delivery, &live_);
  if (counted_running_) {
    channel_params_running(video_index_, -1);
    counted_running_ = false;
  }
  playing_ = false;
  if (meta_thread_.joinable()) meta_thread_.join();
  g_pool.detach(this);
  queue_.close();
  place_.end_play();
}

void Connection::deliver(int kind, const uint8_t* data, int len, uint32_t ts) {
  if (!playing_) return;
  QueuedPacket p;
  p.kind = kind;
  if (kind == kVideo) {
    p.frame = channel_video_frame(video_index_, h265_, data, static_cast<size_t>(len));
    p.key = p.frame->key;
    p.ts = p.frame->ts;
  } else if (kind == kAudio) {
    p.frame = channel_frame(kAudio, audio_index_, false, data, static_cast<size_t>(len), rtsp_get_timestamp(afmt_.clock));
    p.ts = p.frame->ts;
  } else {
    p.frame = channel_frame(kMeta, live_.metadata_index, false, data, static_cast<size_t>(len), ts);
    p.ts = p.frame->ts;
  }
  queue_.push(std::move(p));
  // Scheduled even when the queue refused the packet: a session whose socket
  // was full retries its waiting bytes on every delivery.
  g_pool.schedule(this);
}

int Connection::metadata_tx(const uint8_t* data, int len, uint32_t ts) {
  if (!playing_ || !tracks_[kMeta].setup || !data || len <= 0) return -1;
  deliver(kMeta, data, len, ts);
  return 0;
}

void Connection::send_rtp(Track& t, const uint8_t* pkt, size_t n, std::string* tcp_batch) {
  if (t.tr.tcp) {
    char h[4] = {'$', static_cast<char>(t.tr.interleaved[0]), static_cast<char>(n >> 8), static_cast<char>(n & 0xff)};
    tcp_batch->append(h, 4);
    tcp_batch->append(reinterpret_cast<const char*>(pkt), n);
  } else if (t.rtp_fd >= 0) {
    ::sendto(t.rtp_fd, pkt, n, MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&t.rtp_dst),
             sizeof t.rtp_dst);
  }
}

void Connection::send_reports() {
  uint64_t now = now_us();
  std::string batch;
  for (int k = 0; k < kTracks; ++k) {
    Track& t = tracks_[k];
    if (!t.setup || !t.pk || t.mc || t.pk->packets() == 0) continue;
    if (now - t.last_sr_us < 5000000) continue;
    t.last_sr_us = now;
    uint32_t rtp_now = rtsp_get_timestamp(t.clock) + t.ts_offset;
    std::vector<uint8_t> sr = rtcp_sender_report(t.pk->ssrc(), wall_now_us(), rtp_now, t.pk->packets(), t.pk->octets());
    if (t.tr.tcp) {
      char h[4] = {'$', static_cast<char>(t.tr.interleaved[1]), static_cast<char>(sr.size() >> 8),
                   static_cast<char>(sr.size() & 0xff)};
      batch.append(h, 4);
      batch.append(reinterpret_cast<const char*>(sr.data()), sr.size());
    } else if (t.rtcp_fd >= 0) {
      ::sendto(t.rtcp_fd, sr.data(), sr.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
               reinterpret_cast<const sockaddr*>(&t.rtcp_dst), sizeof t.rtcp_dst);
    }
  }
  if (!batch.empty()) {
    iovec v{batch.data(), batch.size()};
    stream_out(&v, 1);
  }
}

void Connection::poll_rtcp() {
  // Receiver reports keep a UDP session alive; their content is not needed.
  char buf[1500];
  for (Track& t : tracks_) {
    if (t.rtcp_fd < 0) continue;
    while (::recv(t.rtcp_fd, buf, sizeof buf, MSG_DONTWAIT) > 0) last_activity_us_ = now_us();
  }
}

bool Connection::send_video_shared(Track& t, const QueuedPacket& p) {
  const uint8_t* base = nullptr;
  const std::vector<SharedFrame::Payload>* list = p.frame->payloads(max_packet_, h265_, &base);
  if (!list) return false;
  uint32_t ts = p.ts + t.ts_offset;
  const size_t n = list->size();
  if (t.tr.tcp) {
    // Headers go to headers_, payloads stay in the frame (held by the pump);
    // the pump writes the pieces of all its packets at once.
    const size_t first = headers_.size();
    headers_.resize(first + n * 16);
    for (size_t i = 0; i < n; ++i) {
      const SharedFrame::Payload& pl = (*list)[i];
      uint8_t* h = &headers_[first + i * 16];
      size_t total = 12 + pl.len;
      h[0] = '$';
      h[1] = static_cast<uint8_t>(t.tr.interleaved[0]);
      h[2] = static_cast<uint8_t>(total >> 8);
      h[3] = static_cast<uint8_t>(total);
      t.pk->header(ts, pl.marker, pl.len, h + 4);
      pieces_.push_back({kFromHeaders, first + i * 16, 16, nullptr});
      pieces_.push_back({kFromFrame, 0, pl.len, base + pl.off});
    }
    return true;
  }
  dgram_headers_.resize(n * 16);
  dgram_iov_.resize(n * 2);
  mmsg_.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const SharedFrame::Payload& pl = (*list)[i];
    uint8_t* h = &dgram_headers_[i * 16];
    t.pk->header(ts, pl.marker, pl.len, h);
    dgram_iov_[2 * i] = {h, 12};
    dgram_iov_[2 * i + 1] = {const_cast<uint8_t*>(base + pl.off), pl.len};
    msghdr& m = mmsg_[i].msg_hdr;
    m = msghdr{};
    m.msg_name = &t.rtp_dst;
    m.msg_namelen = sizeof t.rtp_dst;
    m.msg_iov = &dgram_iov_[2 * i];
    m.msg_iovlen = 2;
    mmsg_[i].msg_len = 0;
  }
  if (t.rtp_fd < 0) return true;
  // The frame's datagrams in as few calls as the socket allows; a datagram
  // the socket refuses is dropped, as a single send would drop it.
  size_t sent = 0;
  while (sent < n) {
    int r = ::sendmmsg(t.rtp_fd, &mmsg_[sent], static_cast<unsigned>(std::min<size_t>(n - sent, 1024)),
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      ++sent;  // skip the one refused
      continue;
    }
    sent += static_cast<size_t>(r);
  }
  return true;
}

void Connection::flush_pieces() {
  if (pieces_.empty()) return;
  iov_.resize(pieces_.size());
  for (size_t i = 0; i < pieces_.size(); ++i) {
    const OutPiece& pc = pieces_[i];
    const uint8_t* at = pc.from == kFromHeaders ? headers_.data() + pc.off
                        : pc.from == kFromBatch ? reinterpret_cast<const uint8_t*>(out_batch_.data()) + pc.off
                                                : pc.ptr;
    iov_[i] = {const_cast<uint8_t*>(at), pc.len};
  }
  stream_out(iov_.data(), iov_.size());
  pieces_.clear();
}

bool Connection::flush_pending_locked() {
  while (!pending_.empty()) {
    ssize_t n = ::send(fd_, pending_.data(), pending_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      pending_.erase(0, static_cast<size_t>(n));
      pending_since_us_ = now_us();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      write_failed_ = true;
      ::shutdown(fd_, SHUT_RDWR);
      return false;
    }
    // A reader that takes nothing for this long is gone.
    if (now_us() - pending_since_us_ > static_cast<uint64_t>(kWriteTimeoutMs) * 1000) {
      write_failed_ = true;
      ::shutdown(fd_, SHUT_RDWR);
    }
    return false;
  }
  return true;
}

void Connection::stream_out(iovec* iov, size_t count) {
  std::lock_guard<std::mutex> lk(write_mu_);
  if (write_failed_) return;
  if (pending_.empty()) {
    while (count > 0) {
      msghdr m{};
      m.msg_iov = iov;
      m.msg_iovlen = count < 1024 ? count : 1024;
      ssize_t n = ::sendmsg(fd_, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        write_failed_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        return;
      }
      if (n <= 0) break;
      size_t left = static_cast<size_t>(n);
      while (count > 0 && left >= iov->iov_len) {
        left -= iov->iov_len;
        ++iov;
        --count;
      }
      if (count > 0 && left > 0) {
        iov->iov_base = static_cast<char*>(iov->iov_base) + left;
        iov->iov_len -= left;
      }
    }
    if (count == 0) return;
    pending_since_us_ = now_us();
  }
  // What the socket did not take waits, in order, for the next turn.
  for (size_t i = 0; i < count; ++i) pending_.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
}

// Packets taken from the queue for one stream write.
constexpr int kPumpBatch = 8;

void Connection::pump() {
  {
    std::lock_guard<std::mutex> lk(write_mu_);
    if (write_failed_ || !flush_pending_locked()) return;
  }
  QueuedPacket p;
  for (;;) {
    // Up to kPumpBatch packets are made into pieces and written with one
    // call; their frames are held until then.
    held_.clear();
    headers_.clear();
    out_batch_.clear();
    pieces_.clear();
    int taken = 0;
    while (!write_failed_ && taken < kPumpBatch && queue_.pop(&p, 0)) {
      ++taken;
      Track& t = tracks_[p.kind];
      if (t.setup && t.mc) {
        multicast_send(*t.mc, p, p.kind, h265_, live_.audio_codec == RTSP_KIT_AUDIO_AAC);
      } else if (t.setup && t.pk) {
        const size_t batch_start = out_batch_.size();
        uint32_t ts = p.ts + t.ts_offset;
        auto emit = [&](const uint8_t* pkt, size_t n) { send_rtp(t, pkt, n, &out_batch_); };
        if (p.kind == kVideo) {
          if (!send_video_shared(t, p)) {
            if (h265_) t.pk->h265(p.bytes(), p.size(), ts, emit);
            else t.pk->h264(p.bytes(), p.size(), ts, emit);
          }
        } else if (p.kind == kAudio) {
          if (live_.audio_codec == RTSP_KIT_AUDIO_AAC) t.pk->aac(p.bytes(), p.size(), ts, emit);
          else t.pk->plain(p.bytes(), p.size(), ts, true, emit);
        } else {
          t.pk->plain(p.bytes(), p.size(), ts, true, emit);
        }
        if (out_batch_.size() > batch_start)
          pieces_.push_back({kFromBatch, batch_start, out_batch_.size() - batch_start, nullptr});
      }
      held_.push_back(std::move(p));
    }
    flush_pieces();
    held_.clear();
    if (taken < kPumpBatch || write_failed_) break;
    std::lock_guard<std::mutex> lk(write_mu_);
    if (!pending_.empty()) break;  // the socket is full: the rest waits in the queue
  }
  send_reports();
}

// Splits "mux1/trackID=0" into the base path and the track number (-1: none).
void split_track(const std::string& path, std::string* base, int* track) {
  *track = -1;
  *base = path;
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return;
  std::string last = path.substr(slash + 1);
  if (last.rfind("trackID=", 0) == 0 && last.size() == 9 && last[8] >= '0' && last[8] <= '2') {
    *track = last[8] - '0';
    *base = path.substr(0, slash);
  }
}

void Connection::handle(const Request& rq) {
  const std::string& m = rq.method;
  if (!authorized(rq)) return;
  if (m == "OPTIONS") {
    reply(rq, 200, "OK", "Public: OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE, GET_PARAMETER\r\n");
    return;
  }
  std::string path = uri_path(rq.uri);
  const std::string* sess = rq.header("Session");
  if (sess) {
    // A session id that is not this connection's own (also when it has
    // none yet) names another client's session.
    std::string id = sess->substr(0, sess->find(';'));
    if (session_id_.empty() || id != session_id_) {
      reply(rq, 454, "Session Not Found");
      return;
    }
  }
  if (m == "DESCRIBE") {
    std::string base;
    int track;
    split_track(path, &base, &track);
    if (path.empty() || !bind_live(base)) {
      reply(rq, 404, "Not Found");
      return;
    }
    std::string url = rq.uri;
    if (url.empty() || url.back() != '/') url += '/';
    std::string body = describe(url);
    reply(rq, 200, "OK", "Content-Base: " + url + "\r\nContent-Type: application/sdp\r\n", body);
  } else if (m == "SETUP") {
    std::string base;
    int track;
    split_track(path, &base, &track);
    if (path.empty() || !bind_live(base)) {
      reply(rq, 404, "Not Found");
      return;
    }
    if (track < 0) {  // aggregate SETUP of a one-track stream
      for (int k = 0; k < kTracks && track < 0; ++k)
        if (tracks_[k].offered) track = k;
    }
    if (track < 0 || !tracks_[track].offered) {
      reply(rq, 404, "Not Found");
      return;
    }
    const std::string* tv = rq.header("Transport");
    Transport tr;
    if (!tv || !parse_transport(*tv, &tr)) {
      reply(rq, 461, "Unsupported Transport");
      return;
    }
    if (playing_) {
      reply(rq, 455, "Method Not Valid in This State");
      return;
    }
    std::string answer;
    if (!setup_track(track, tr, &answer)) {
      reply(rq, 461, "Unsupported Transport");
      return;
    }
    reply(rq, 200, "OK", "Transport: " + answer + "\r\n");
  } else if (m == "PLAY") {
    bool any = false;
    for (const Track& t : tracks_) any = any || t.setup;
    if (!bound_ || !any || !sess) {
      reply(rq, 455, "Method Not Valid in This State");
      return;
    }
    // The answer goes out before the first packet: a client skips
    // interleaved data that comes ahead of its PLAY answer, and with it the
    // key frame it needs. The session counts as playing before the answer,
    // so that a newcomer to a full server cannot cut it once it is told.
    if (!place_.begin_play()) return;  // cut for a newcomer: it ends now
    std::string hdr = "Range: npt=0.000-\r\n";
    if (!playing_) {  // the sender does not run yet: its counters are still
      std::string info;
      std::string url = rq.uri;
      if (!url.empty() && url.back() != '/') url += '/';
      for (int k = 0; k < kTracks; ++k) {
        const Track& t = tracks_[k];
        if (!t.setup || t.mc) continue;  // a multicast stream is already under way
        if (!info.empty()) info += ",";
        info += "url=" + url + "trackID=" + std::to_string(k) + ";seq=" + std::to_string(t.pk->next_seq());
      }
      if (!info.empty()) hdr += "RTP-Info: " + info + "\r\n";
    }
    reply(rq, 200, "OK", hdr);
    start_play();
  } else if (m == "PAUSE") {
    if (!bound_ || !sess) {
      reply(rq, 455, "Method Not Valid in This State");
      return;
    }
    stop_play();
    reply(rq, 200, "OK");
  } else if (m == "TEARDOWN") {
    stop_play();
    release_live();
    reply(rq, 200, "OK");
    session_id_.clear();
    bound_ = false;
    base_.clear();
    for (Track& t : tracks_) {
      t.offered = false;
      t.pk.reset();
    }
  } else if (m == "GET_PARAMETER") {
    reply(rq, 200, "OK");
  } else {
    reply(rq, 501, "Not Implemented");
  }
}

std::mutex g_server_mu;
Server g_rtsp;

}  // namespace

// --- connection on the calling thread ---
void rtsp_serve_connection(int fd, uint32_t peer, int port) {
  Admission admission;
  if (admission.admit(peer) != Admission::Result::kAdmitted) {
    ::close(fd);
    return;
  }
  Connection c(fd, port, peer, &admission);
  c.serve();
}
// --- end connection on the calling thread ---
}  // namespace rtsp_kit

using namespace rtsp_kit;

bool rtsp_start(const char* settings_file, int port) {
  std::lock_guard<std::mutex> lk(g_server_mu);
  if (port <= 0 || port > 65535) return false;
  if (!g_rtsp.running()) {
    Settings s;
    g_rtsp.admission().configure(std::map<std::string, long>{});
    if (settings_file && *settings_file) {
      std::map<std::string, long> v = read_settings(settings_file);
      g_rtsp.admission().configure(v);
      if (v.count("session_timeout") && v["session_timeout"] >= 5 && v["session_timeout"] <= 3600)
        s.session_timeout_s = static_cast<int>(v["session_timeout"]);
      if (v.count("queue_packets") && v["queue_packets"] >= 4 && v["queue_packets"] <= 100000)
        s.queue_packets = static_cast<size_t>(v["queue_packets"]);
      if (v.count("queue_kbytes") && v["queue_kbytes"] >= 64 && v["queue_kbytes"] <= 1024 * 1024)
        s.queue_bytes = static_cast<size_t>(v["queue_kbytes"]) * 1024;
      if (v.count("tcp_send_kbytes") && v["tcp_send_kbytes"] >= 4 && v["tcp_send_kbytes"] <= 65536)
        s.tcp_send_bytes = static_cast<int>(v["tcp_send_kbytes"]) * 1024;
    }
    g_settings = s;
  }
  ignore_sigpipe();
  g_pool.start();
  return g_rtsp.start(port);
}

void rtsp_stop() {
  std::lock_guard<std::mutex> lk(g_server_mu);
  g_rtsp.stop();
  g_pool.stop();
}

void rtsp_setup_metadata(rtsp_live_session* session) {
  if (session) session->live_metadata = 1;
}

int rtp_metadata_tx(rtsp_live_session* session, const uint8_t* data, int length, uint32_t timestamp) {
  if (!session || !session->kit) return -1;
  return static_cast<Connection*>(session->kit)->metadata_tx(data, length, timestamp);
}

bool rtsp_session_playing(const rtsp_live_session* session) {
  if (!session || !session->kit) return false;
  return static_cast<const Connection*>(session->kit)->playing();
}
