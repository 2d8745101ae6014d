// DEF STAN 00-82 uncompressed video: the sender (a channel's raw frames out
// as RTP/RFC 4175 with SAP/SDP announcements) and the receiver (one named
// source in, whole frames out). Wire details in rfc4175.h.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "block.h"

class stan0082_enc {
 public:
  // Addresses in host order.
  struct net_params_t {
    uint32_t dst_ip;
    uint32_t dst_port;
    uint32_t ttl;
    uint32_t loop;
    uint32_t if_ip;   // outgoing multicast interface, 0 default
    uint32_t sap_ip;  // announcement destination (port 9875)
    uint32_t mtu;
  };

  stan0082_enc(int channel, block_fifo_t* input, net_params_t params);
  ~stan0082_enc();
  stan0082_enc(const stan0082_enc&) = delete;
  stan0082_enc& operator=(const stan0082_enc&) = delete;

  int start();
  void stop();
  void set_mtu(int mtu);
  unsigned calc_max_payload();

  // Counters for the owner and the tests.
  uint32_t get_frames_sent() const { return frames_sent.load(); }
  uint32_t get_frames_skipped() const { return frames_skipped.load(); }
  int get_mtu();

 private:
  void rfc4175_frame_thread();
  void sap_tx_thread();

  uint32_t dst_ip;
  uint32_t dst_port;
  int channel;
  block_fifo_t* input;
  std::atomic<int32_t> running{0};
  std::thread frame_thread;
  uint32_t sap_ip;
  int sap_port;
  std::atomic<int32_t> width{0};
  std::atomic<int32_t> height{0};
  std::atomic<uint32_t> fourcc{0};
  uint32_t ttl;
  uint32_t loop;
  uint32_t if_ip;
  int sap_interval_ms;
  int mtu;
  int payload_type;
  std::atomic<uint32_t> ssrc{0};
  uint32_t seq = 0;
  std::mutex mutex;  // running, frame_thread, mtu
  std::atomic<uint32_t> frames_sent{0};
  std::atomic<uint32_t> frames_skipped{0};
  std::thread sap_thread;
  std::mutex sap_mutex;  // wakes the announcement thread at stop
  std::condition_variable sap_cv;
};

class stan0082_dec {
 public:
  stan0082_dec(int channel, const char* name);
  ~stan0082_dec();
  stan0082_dec(const stan0082_dec&) = delete;
  stan0082_dec& operator=(const stan0082_dec&) = delete;

  void connect(block_fifo_t* fifo);
  void disconnect(block_fifo_t* fifo);
  int start();
  void stop();

  // Counters: frames handed out, packets dropped because the packet queue
  // was full, packets the assembler rejected.
  uint32_t frames_out() const { return frames_out_.load(); }
  uint32_t packets_dropped() const { return packets_dropped_.load(); }
  uint32_t packets_rejected() const { return packets_rejected_.load(); }
  // Packets held at most in the queue between socket and assembler.
  static constexpr int PACKET_QUEUE_CAP = 4096;

  std::atomic<uint32_t> src_ip{0};
  std::atomic<int32_t> src_port{0};
  std::atomic<int32_t> width{0};
  std::atomic<int32_t> height{0};
  std::atomic<int32_t> sampling{0};

 private:
  void net_sap_thread();
  void net_frame_thread();
  void rfc4175_frame_thread();
  // One announcement datagram (public for the fuzz target through parse_sap).
  void apply_sap(const uint8_t* data, size_t len);

  int channel;
  std::atomic<int32_t> running{0};
  std::thread frame_thread;
  std::list<block_fifo_t*> outputs;
  std::mutex mutex;  // running, frame_thread, outputs
  std::string name;
  std::thread sap_thread;
  std::thread packet_thread;
  block_fifo_t* packets = nullptr;
  std::atomic<uint32_t> frames_out_{0};
  std::atomic<uint32_t> packets_dropped_{0};
  std::atomic<uint32_t> packets_rejected_{0};
};
