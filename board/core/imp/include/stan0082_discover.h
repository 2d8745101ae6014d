// DEF STAN 00-82 source discovery: listens to SAP announcements on
// 224.2.127.254:9875, parses the SDP of each and keeps one entry per session
// name with its picture size and sampling. Entries not announced again within
// 10 s are dropped.
//
// Threads: "stan_discover" (opens the socket, waits for the two others),
// "stan_reader" (datagrams -> packet queue) and "stan_parser" (packet queue
// -> source list). The packet queue is capped; beyond it the oldest packet is
// dropped and counted.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace stan {
constexpr uint32_t SAP_GROUP = 0xE0027FFE;  // 224.2.127.254
constexpr int SAP_PORT = 9875;
constexpr int RX_BUFFER = 8192;
constexpr size_t SAP_HEADER = 8;            // no authentication data, IPv4 origin
constexpr size_t TYPE_WINDOW = 72;          // the payload type text ends before this offset
constexpr size_t QUEUE_CAP = 256;           // packets waiting for the parser
constexpr uint32_t MAX_AGE_S = 10;          // a silent source is dropped after this
constexpr uint32_t AGE_EVERY_S = 2;         // ageing on arrivals at most this often
constexpr int POLL_MS = 100;
constexpr int JOIN_RETRY_FIRST_MS = 1000;   // first wait after a failed join of the group
constexpr int JOIN_RETRY_MAX_MS = 60000;    // the wait doubles up to this
constexpr size_t NAME_SIZE = 32;            // 31 characters and the terminating zero
// Sampling codes of a source.
constexpr int SAMPLING_NONE = 0;
constexpr int SAMPLING_YCBCR422 = 1;
constexpr int SAMPLING_YCBCR444 = 2;
constexpr int SAMPLING_RGB = 4;
}  // namespace stan

// One discovered source.
struct stan_params_t {
  int32_t width;
  int32_t height;
  int32_t sampling;
  uint32_t last_seen;  // monotonic seconds
  char name[stan::NAME_SIZE];
};
static_assert(sizeof(stan_params_t) == 48);

// One received datagram.
struct raw_packet_t {
  std::vector<uint8_t> bytes;
  uint32_t addr = 0;  // host order
  int port = 0;
};

// The hand-over between the reader and the parser.
struct PacketQueue {
  std::deque<raw_packet_t> packets;
  std::mutex mutex;
  std::condition_variable cv;
  uint64_t dropped = 0;  // oldest packets dropped at the cap
};

// What one announcement says.
struct sap_announcement {
  std::string name;           // trimmed, cut to 31 characters
  std::string sampling_text;  // as announced ("" when absent)
  uint32_t addr = 0;          // host order, 0 when absent or not an address
  int port = 0;
  int width = 0;
  int height = 0;
  int sampling = stan::SAMPLING_NONE;
};

// Parses one SAP datagram. 0 with `out` filled, -1 when the datagram is
// ignored (8 bytes or fewer, or no SDP text inside it). Pure: no log, no state.
int stan_parse_sap(const uint8_t* data, size_t len, sap_announcement& out);

class stan0082_discover {
 public:
  stan0082_discover() = default;
  ~stan0082_discover();
  stan0082_discover(const stan0082_discover&) = delete;
  stan0082_discover& operator=(const stan0082_discover&) = delete;

  // Starts the discovery thread (a running one is left as it is). When the
  // group cannot be joined yet, the thread retries after 1 s, 2 s, 4 s ... up
  // to a minute.
  void start();
  // Ends the threads (within about 100 ms) and joins them.
  void stop();
  // A copy of the list sorted by name; entries older than 10 s are dropped first.
  int get_stan_list(std::vector<stan_params_t>& out);
  uint64_t dropped_packets();

  // Steps of the threads (public for the tests).
  void discover_cameras();
  void network_reader(int socket, PacketQueue& queue);
  void packet_processor(PacketQueue& queue);
  // Drops every entry seen more than 10 s before `now_s`; the caller holds list_mutex_.
  void remove_old(uint32_t now_s);
  // Handles one datagram at time `now_s` (ageing at most every 2 s, then parse and update).
  void process_packet(const raw_packet_t& packet, uint32_t now_s);

 private:
  // Waits up to `ms`; false when the discovery was stopped meanwhile.
  bool pause_unless_stopped(int ms);

  std::atomic<bool> running_{false};
  std::mutex wake_mutex_;  // orders stop() against a retry's wait
  std::condition_variable wake_;
  std::thread thread_;
  std::mutex list_mutex_;
  std::vector<stan_params_t> list_;
  uint32_t last_aging_s_ = 0;
  std::atomic<uint64_t> dropped_{0};
};

// Monotonic whole seconds (the clock of last_seen).
uint32_t stan_now_s();
