// State shared by the RTSP and RTMP servers of the kit.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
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

// A packet waiting in a session's queue.
struct QueuedPacket {
  int kind = 0;  // 0 video, 1 audio, 2 metadata
  uint32_t ts = 0;
  bool key = false;
  std::vector<uint8_t> data;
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
  bool video_need_key_ = false;
  std::atomic<uint64_t> dropped_{0};
};

// Writes all of `len` bytes to a stream socket, waiting at most timeout_ms
// in total. False on error or time-out.
bool write_all(int fd, const void* data, size_t len, int timeout_ms);

// Numeric settings "<name>value</name>" of a server's settings file. A
// relative name is looked up at the unit's root; a missing file gives none.
std::map<std::string, long> read_settings(const std::string& name);

// Opens a TCP listening socket on all addresses; -1 on failure.
int listen_tcp(int port);

}  // namespace rtsp_kit
