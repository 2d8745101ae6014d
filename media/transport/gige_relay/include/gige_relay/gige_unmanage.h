// Raw video relay over UDP: uncompressed frames as a leader packet, payload
// packets and a trailer packet (a GigE-Vision-style stream with no control
// channel). One object holds both directions:
//   tx_packet_thread  sends every frame block of a FIFO to a multicast,
//                     broadcast or unicast address;
//   rx_packet_thread  receives such a stream, rebuilds each frame in one of
//                     eight contiguous frame-memory buffers and hands a block
//                     that points into that buffer to every output FIFO.
// The owner creates the threads (start_tx / start_rx, or its own threads on
// the two bodies), registers the output FIFOs and ends both threads with stop().
//
// Wire layout (multi-byte fields big-endian), first 8 bytes of every packet:
//   0-1 status (0)  2-3 block id (16-bit frame counter)  4 packet format
//   5-7 packet id (0 leader, 1.. payload, next number trailer)
// Leader (44 bytes): 8-9 0, 10-11 payload type 1, 12-19 time stamp (us),
//   20-23 pixel format code, 24-27 width, 28-31 height, 32-43 0.
// Trailer (14 bytes): 8-9 00 01, 10-13 frame size in bytes.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "block.h"
#include "ipu.h"

// --- wire constants ---
constexpr int GIGE_PKT_HEADER = 8;
constexpr int GIGE_LEADER_SIZE = 44;
constexpr int GIGE_TRAILER_SIZE = 14;
constexpr uint8_t GIGE_FMT_LEADER = 1;
constexpr uint8_t GIGE_FMT_TRAILER = 2;
constexpr uint8_t GIGE_FMT_PAYLOAD = 3;
constexpr uint16_t GIGE_PAYLOAD_TYPE_IMAGE = 1;

// Pixel format codes of the leader.
constexpr uint32_t GIGE_PIX_YUYV = 0x02100018u;
constexpr uint32_t GIGE_PIX_UYVY = 0x0210001Fu;
constexpr uint32_t GIGE_PIX_RGB3 = 0x02180014u;
constexpr uint32_t GIGE_PIX_NV12 = 0x8010000Au;
constexpr uint32_t GIGE_PIX_Y16 = 0x01100007u;
constexpr uint32_t GIGE_PIX_MONO8 = 0x01080001u;  // received as NV12 (odd-height rule)

// --- sizes ---
constexpr int GIGE_TX_BUF_SIZE = 65536;                               // sender's packet buffer
constexpr int GIGE_UDP_MAX_PAYLOAD = 65507;                           // one IPv4 UDP datagram
constexpr int GIGE_TX_MAX_DATA = GIGE_UDP_MAX_PAYLOAD - GIGE_PKT_HEADER;  // largest packet data size
constexpr int GIGE_RX_BUF_SIZE = 131072;                              // receiver's datagram buffer
constexpr int GIGE_POOL_BUF_SIZE = 6220800;                           // one frame buffer (1920x1080x3)
constexpr int GIGE_POOL_COUNT = 8;
constexpr int GIGE_RX_WAIT_MS = 3;
constexpr int GIGE_TX_WAIT_MS = 100;
constexpr int GIGE_MCAST_TTL = 4;
constexpr const char* GIGE_RX_DEFAULT_GROUP = "232.0.0.40";

// V4L2 four-character code <-> leader code (0 for anything outside the table).
uint32_t gige_code_from_fourcc(uint32_t fourcc);
uint32_t gige_fourcc_from_code(uint32_t code);
// Bytes of a width x height frame of the four-character code; 0 for formats
// outside the table and for sizes that cannot be a frame.
uint64_t calc_image_size(int64_t width, int64_t height, uint32_t fourcc);

struct gige_pool_t;  // the receiver's frame buffers, shared with the blocks handed out

struct gige_unmanage {
  // Counters of the receiver (read by the owner and the tests).
  struct rx_counters {
    std::atomic<int64_t> frames_out{0};         // frames handed out (once per frame, any output)
    std::atomic<int64_t> frames_complete{0};    // handed-out frames whose every byte arrived
    std::atomic<int64_t> fifo_busy{0};          // frames not given to an output that held >1 block
    std::atomic<int64_t> leaders_rejected{0};   // unknown format, or larger than a frame buffer
    std::atomic<int64_t> trailers_orphan{0};    // trailer without a frame in progress
    std::atomic<int64_t> payloads_dropped{0};   // payload outside the frame, or without a frame
    std::atomic<int64_t> pool_busy{0};          // frames lost because every buffer was still held
  };

  std::atomic<int> running{0};
  uint16_t frame_counter = 0;  // sender's block id
  std::thread tx_thread;
  std::thread rx_thread;

  // Receiver settings: listen address (empty: GIGE_RX_DEFAULT_GROUP) and port.
  std::string rx_address;
  int rx_port = 0;

  rx_counters rx_count;

  gige_unmanage() = default;
  ~gige_unmanage();
  gige_unmanage(const gige_unmanage&) = delete;
  gige_unmanage& operator=(const gige_unmanage&) = delete;

  // Thread bodies. tx: -1 on a start or send failure, 0 when stopped.
  // `unused` is accepted for the callers that pass it.
  int tx_packet_thread(block_fifo_t* fifo, std::string address, int port, int packet_size, int interface,
                       int unused = 0);
  // rx: 0 when stopped, -1 when the socket, the pool or the receive buffer fails.
  int rx_packet_thread();

  // Owner helpers: set the run flag and start the thread; stop() clears the
  // flag and joins both threads.
  int start_tx(block_fifo_t* fifo, const std::string& address, int port, int packet_size, int interface);
  int start_rx(const std::string& address, int port);
  void stop();
  // Result of the last finished thread body (tx, rx).
  int tx_result() const { return tx_result_.load(); }
  int rx_result() const { return rx_result_.load(); }
  // Whether the receiver's socket is open (set once it listens).
  bool rx_listening() const { return rx_listening_.load(); }

  // Output FIFOs of the receiver.
  void add_output(block_fifo_t* fifo);
  void remove_output(block_fifo_t* fifo);

  // Frame buffers of the receiver.
  int alloc_buff_pool(int count);
  ipu_buff_t* get_buffer_pool();
  void free_buff_pool();
  static int64_t get_timestamp_us();

  // One received datagram (the receiver loop's step; also the entry for
  // tests and the fuzzer, between alloc_buff_pool and free_buff_pool).
  void rx_packet(const uint8_t* data, int len);

 private:
  void on_leader(const uint8_t* p, int len);
  void on_payload(const uint8_t* p, int len);
  void on_trailer();
  void hand_out();

  std::atomic<int> tx_result_{0};
  std::atomic<int> rx_result_{0};
  std::atomic<bool> rx_listening_{false};

  std::mutex out_lock_;
  std::list<block_fifo_t*> outputs_;

  gige_pool_t* pool_ = nullptr;
  int pool_next_ = 0;

  // Frame in progress.
  bool in_progress_ = false;
  bool trailer_seen_ = false;
  int width_ = 0, height_ = 0;
  uint32_t fourcc_ = 0;
  uint64_t size_ = 0;        // frame bytes handed out
  uint64_t data_offset_ = 0; // where the frame starts in the received picture
  uint64_t wire_size_ = 0;   // bytes of the received picture (offset + size)
  uint64_t limit_ = 0;       // a payload must end at or before this
  int cur_ = -1;             // pool buffer of the frame
  int full_len_ = 0;         // the frame's full payload length (largest seen)
  int full_len_hint_ = 0;    // the previous frame's, until this frame shows one
  uint64_t bytes_in_ = 0;    // payload bytes placed (completeness)
};
