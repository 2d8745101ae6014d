// State shared by the RTSP and RTMP servers of the kit.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rtp_packetizer.h"
#include "rtsp_kit.h"

namespace rtsp_kit {

rtsp_live_hooks_t hooks();

struct Credentials {
  bool enabled = false;
  std::string user, pass;
};
Credentials credentials();

// Random bytes from the system's generator; lower-case hex of `bytes` bytes.
std::string random_hex(size_t bytes);
uint32_t random_u32();
std::string md5_hex(const std::string& s);
// Compares without leaking the position of the first difference.
bool equal_secret(const std::string& a, const std::string& b);

struct Stats {
  std::atomic<uint64_t> sessions_opened{0}, packets_queued{0}, packets_dropped{0}, auth_failures{0},
      bad_requests{0};
};
Stats& stats();

uint64_t now_us();        // monotonic, microseconds
uint64_t wall_now_us();   // real time, microseconds since 1970

// Last parameter sets of a channel's video, learnt while the channel runs.
void channel_params_update(int index, const uint8_t* au, size_t len, bool h265);
bool channel_params_get(int index, bool h265, ParamSets* out);
void channel_params_running(int index, int delta);  // sessions that play the channel

// One packet as it arrived from a source, shared by every session of the
// channel that takes it (video frames are copied and scanned once per
// channel, and cut into RTP payloads once per channel).
struct SharedFrame {
  std::vector<uint8_t> data;
  uint32_t ts = 0;  // kit clock at arrival
  bool key = false;
  uint64_t made_us = 0;
  uint64_t serial = 0;  // increases with every frame the kit takes in

  struct Payload {
    uint32_t off, len;
    bool marker;
  };
  // RTP payloads of this video frame for packets of at most `max_packet`
  // bytes; null when they were already made for another size.
  const std::vector<Payload>* payloads(size_t max_packet, bool h265, const uint8_t** base) const;

 private:
  mutable std::mutex mu_;
  mutable size_t made_for_ = 0;
  mutable std::vector<uint8_t> bytes_;
  mutable std::vector<Payload> list_;
};

// The channel's shared copy of a frame (kind 0 video, 1 audio, 2 metadata):
// the first session that gets the frame makes it, the other sessions of the
// same delivery round reuse it. A new frame takes `ts` as its timestamp.
std::shared_ptr<const SharedFrame> channel_frame(int kind, int index, bool h265, const uint8_t* data, size_t len,
                                                 uint32_t ts);
// A video frame stamped with the kit's 90 kHz clock.
inline std::shared_ptr<const SharedFrame> channel_video_frame(int index, bool h265, const uint8_t* data, size_t len) {
  return channel_frame(0, index, h265, data, len, rtsp_get_timestamp(90000));
}

// A packet waiting in a session's queue.
struct QueuedPacket {
  int kind = 0;  // 0 video, 1 audio, 2 metadata
  uint32_t ts = 0;
  bool key = false;
  std::shared_ptr<const SharedFrame> frame;
  const uint8_t* bytes() const { return frame->data.data(); }
  size_t size() const { return frame ? frame->data.size() : 0; }
};

// The bounded queue between the capture threads and one session's sender.
// A full queue refuses the packet (counted); after a lost video packet the
// queue waits for the next key frame so the reader never decodes a
// corrupted picture.
class SessionQueue {
 public:
  explicit SessionQueue(size_t max_bytes = 8u << 20, size_t max_packets = 600)
      : max_bytes_(max_bytes), max_packets_(max_packets) {}
  bool push(QueuedPacket&& p);
  // Waits up to timeout_ms; false when nothing came or the queue closed.
  bool pop(QueuedPacket* out, int timeout_ms);
  void close();
  void reopen();
  uint64_t dropped() const { return dropped_.load(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<QueuedPacket> q_;
  size_t bytes_ = 0;
  size_t max_bytes_, max_packets_;
  bool closed_ = false;
  bool video_need_key_ = false;     // after a loss (counted)
  bool video_wait_start_ = false;   // a fresh start waits for a key frame (not a loss)
  std::atomic<uint64_t> dropped_{0};
};

// Writes all of `len` bytes to a stream socket, waiting at most timeout_ms
// in total. False on error or time-out.
bool write_all(int fd, const void* data, size_t len, int timeout_ms);
// The same for a gather list (modified while it is written).
bool writev_all(int fd, struct iovec* iov, size_t count, int timeout_ms);

// Numeric settings "<name>value</name>" of a server's settings file. A
// relative name is looked up at the unit's root; a missing file gives none.
std::map<std::string, long> read_settings(const std::string& name);

// Opens a TCP listening socket on all addresses; -1 on failure.
int listen_tcp(int port);

// A peer must never end the process: SIGPIPE is ignored from the moment a
// server starts (librtmp's own sends do not pass MSG_NOSIGNAL). A handler the
// program installed itself is left in place.
void ignore_sigpipe();

// Connection caps of one server, in total and per peer address. A
// connection that is admitted is left exactly once (through its `Place`).
class Admission {
 public:
  enum class Result {
    kAdmitted,
    kRefused,  // over the peer address's own cap, or the address space is nearly used up
    kFull,     // the total cap is reached: the server may cut a connection that plays nothing
  };
  // An address that lost a connection to a newcomer gets no place by
  // cutting another for this long (as long as an opening may take):
  // otherwise a client that re-opens what was cut at once would cut the
  // next connection, and so on around every place, without end, and a
  // viewer's opening would be cut before it could play.
  static constexpr uint64_t kNoCutAfterLossUs = 10000000;
  static constexpr int kDefaultTotal = 64;
  static constexpr int kDefaultPerPeer = 24;
  // Address space kept free under a limit on it (ulimit -v): a new
  // connection (its thread's stack alone reserves 8 MB) is refused while less
  // than this would be left, so the sessions already served keep theirs.
  static constexpr unsigned long long kAddressSpaceReserve = 256ull << 20;
  void configure(int total, int per_peer);
  // Reads "<max_connections>" and "<max_connections_per_peer>" of a settings
  // file; absent or out-of-range values keep the defaults.
  void configure(const std::map<std::string, long>& settings);
  // kFull only for an address under its own cap that has not lost a place
  // to a newcomer in the last kNoCutAfterLossUs (kRefused then).
  Result admit(uint32_t peer);
  void leave(uint32_t peer);
  // One place of `from` becomes `to`'s: a connection cut for a newcomer.
  // `lost`: its client was still there, so `from` has lost a place; a
  // connection whose client had already hung up costs its address nothing.
  void hand_over(uint32_t from, uint32_t to, bool lost);
  int count();

 private:
  std::mutex mu_;
  int max_total_ = kDefaultTotal, max_peer_ = kDefaultPerPeer;
  int total_ = 0;
  std::map<uint32_t, int> per_peer_;
  std::map<uint32_t, uint64_t> lost_at_;  // when an address last lost a place to a newcomer
};

// The place one connection holds in its server's admission, and whether the
// connection plays. The place is given back once: by the connection at its
// end, or, while the connection plays nothing, handed to a newcomer that
// found the server full (the connection is then cut).
class Place {
 public:
  Place(Admission* admission, uint32_t peer) : admission_(admission), peer_(peer), idle_since_us_(now_us()) {}
  // The connection starts to play; false when its place was handed over.
  bool begin_play();
  void end_play();
  // Since when the connection has played nothing (its accept, or the end of
  // its last play); UINT64_MAX while it plays or once its place is gone.
  uint64_t idle_since_us();
  // Hands the place to a newcomer from `peer` (`lost`: see
  // Admission::hand_over); false while the connection plays or once its
  // place is gone.
  bool hand_to(uint32_t peer, bool lost);
  // The connection ends: its place is given back unless it was handed over.
  void leave();

 private:
  std::mutex mu_;
  Admission* admission_;
  uint32_t peer_;
  bool held_ = true;
  bool playing_ = false;
  uint64_t idle_since_us_;
};

// Whether the client of a connection socket has hung up (its end of stream
// or a reset has come, read or not), or the socket is already closed (-1).
bool client_hung_up(int fd);

// For a newcomer from `peer` that found the server full: cuts the
// connection of `conns` (the server's list, under its lock) that has gone
// longest without playing and gives its place to the newcomer. False when
// every connection plays. A connection type has `place()`, `kick()` and
// `client_left()`. Only a connection whose client is still there counts as
// a loss of its address: a viewer that has just left (its connection still
// ending its play, which may take a while) loses nothing.
template <class Conns>
bool cut_for_newcomer(Conns& conns, uint32_t peer, uint64_t* idle_ms) {
  for (size_t tries = 0; tries <= conns.size(); ++tries) {
    decltype(conns.front().get()) oldest = nullptr;
    uint64_t since = UINT64_MAX;
    for (auto& c : conns) {
      const uint64_t s = c->place().idle_since_us();
      if (s < since) {
        since = s;
        oldest = c.get();
      }
    }
    if (oldest == nullptr) return false;
    // It may have started to play since it was looked at: then look again.
    if (oldest->place().hand_to(peer, !oldest->client_left())) {
      const uint64_t now = now_us();
      *idle_ms = now > since ? (now - since) / 1000 : 0;
      oldest->kick();
      return true;
    }
  }
  return false;
}

// Logs a connection cut for a newcomer (the first and every 100th of a
// server; `cuts` counts them).
void log_cut_for_newcomer(const char* server, uint64_t idle_ms, uint64_t* cuts);

// Admits a newcomer from `peer` to a server whose connection list `conns` is
// guarded by `mu`: when the server is full, in the place of the connection
// that has gone longest without playing, which is cut; a playing session is
// never cut.
template <class Conns>
Admission::Result admit_newcomer(Admission& admission, std::mutex& mu, Conns& conns, uint32_t peer,
                                 const char* server, uint64_t* cuts) {
  const Admission::Result a = admission.admit(peer);
  if (a != Admission::Result::kFull) return a;
  uint64_t idle_ms = 0;
  std::lock_guard<std::mutex> lk(mu);
  if (!cut_for_newcomer(conns, peer, &idle_ms)) return a;
  log_cut_for_newcomer(server, idle_ms, cuts);
  return Admission::Result::kAdmitted;
}

// What a new connection owes, from its accept on: the RTSP server a whole
// request (and each later request once its first byte came), the RTMP server
// the handshake and `connect` (and each later message once its first byte
// came). A connection that does not deliver in time is closed and its place
// freed; one that has delivered and then only listens (a playing viewer)
// owes nothing.
constexpr int kOpeningWaitMs = 10000;

// Accepts one connection of a listening socket. Returns the descriptor (or
// -1 when there was none to take, or it was refused), the peer's IPv4
// address in host order, and false only when the listening socket is shut
// down. When descriptors run out, the waiting client is taken with a spare
// descriptor and closed at once, so the loop never spins on a full queue;
// when even that fails, it backs off.
class Acceptor {
 public:
  Acceptor();
  ~Acceptor();
  bool accept_one(int listen_fd, int* fd, uint32_t* peer);
  uint64_t refused_no_fd() const { return refused_no_fd_; }

 private:
  int spare_ = -1;
  uint64_t refused_no_fd_ = 0;
  uint64_t last_log_us_ = 0;
};

// Hands back glibc's free per-thread arena memory to the system after
// connections ended (at most every 2 s). The accept loops call it on every
// turn: connections that end within 2 s of the last hand-back are handed
// back on a later turn, not left until the next connection ends.
void trim_after_connections_ended(bool some_ended);

// Brute-force brake of the password checks, shared by every connection of
// both servers (RTSP Digest answers and RTMP play credentials count alike, so
// a guesser gains nothing by switching protocols). Failures of a peer address
// are kept for a minute. A wrong answer is answered later and later and the
// connection ends after a few; once an address has used up its failures of
// the minute, its answers are no longer checked at all until the minute has
// passed: each is refused after the longest delay and its connection ends.
// Right credentials from an address that is not locked out never wait.
class AuthBrake {
 public:
  static constexpr int kPerConnection = 5;     // failures, then the connection is closed
  static constexpr int kPerPeerMinute = 20;    // answers a peer address may get wrong in a minute
  static constexpr int kStepMs = 400;          // delay of the answer per failure on a connection
  static constexpr int kMaxDelayMs = 2000;
  static constexpr uint64_t kWindowUs = 60000000;  // how long a failure counts

  // What becomes of one answer.
  struct Verdict {
    bool checked = false;  // false: the address is locked out, the answer was not looked at
    bool right = false;
    int delay_ms = 0;      // before the refusal goes out (0 for a right answer)
    bool close_after = false;
  };
  // Checks one answer of `peer` with `check` (called only when the address
  // is not locked out; at most the limit's count of wrong answers of an
  // address are checked in a minute, however many connections it runs side
  // by side). `conn_failures` counts the connection's failures and is raised
  // by a refusal.
  template <class Check>
  Verdict judge(uint32_t peer, int* conn_failures, Check&& check) {
    Verdict v;
    if (!begin_check(peer)) {
      ++*conn_failures;
      v.delay_ms = delay_on_ ? kMaxDelayMs : 0;
      v.close_after = true;
      return v;
    }
    v.checked = true;
    v.right = check();
    if (v.right) {
      end_check(peer, true, *conn_failures, &v.close_after);
      return v;
    }
    v.delay_ms = end_check(peer, false, ++*conn_failures, &v.close_after);
    return v;
  }
  // Wrong answers of `peer` counted in the last minute (tests, logs).
  int failures(uint32_t peer);

  // --- brake delay switch ---
  // Off: failures are still counted and connections still closed, but the
  // answer is not delayed (for harnesses that run many logins a second).
  void set_delay_enabled(bool on) { delay_on_ = on; }
  // --- end brake delay switch ---

 private:
  // Reserves a check for `peer`; false while its failures of the minute and
  // the checks under way reach the limit.
  bool begin_check(uint32_t peer);
  // Ends a reserved check: a wrong answer is counted and gives the delay
  // before the answer and whether the connection must end after it.
  int end_check(uint32_t peer, bool right, int conn_failures, bool* close_after);
  void forget_old(uint64_t now);

  struct PeerState {
    std::deque<uint64_t> failures;  // times (us) of the wrong answers of the last minute
    int checking = 0;               // answers being checked now
  };
  std::mutex mu_;
  std::map<uint32_t, PeerState> peers_;
  std::atomic<bool> delay_on_{true};
};
AuthBrake& auth_brake();

// Waits up to `ms`, ended early when the socket is shut down from our side.
void wait_or_shutdown(int fd, int ms);

// --- connection on the calling thread ---
// Runs one RTMP connection on an already connected socket on the calling
// thread, as the server's connection thread does, and closes the socket at
// its end. For harnesses that feed a whole client stream through a socket
// pair without a listening socket or a thread per connection.
void rtmp_serve_connection(int fd, uint32_t peer);
// The same for one RTSP connection; `port` is the server port its answers name.
void rtsp_serve_connection(int fd, uint32_t peer, int port);
// --- end connection on the calling thread ---

// --- AMF shape check ---
// True when `body` is a sequence of whole AMF0 values that librtmp's decoder
// takes without a failure inside a nested value (see amf_check.cpp).
bool amf0_message_whole(const char* body, size_t size);
// --- end AMF shape check ---

}  // namespace rtsp_kit
