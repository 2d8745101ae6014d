// Physical frame queue element: carries decoded video frames from the decode
// server into the media library over named message queues and the shared
// frame area (channel c: 4 slots of 4 MiB from 0x43801000 + c x 16 MiB).
//
// Receiving mode (2, media library): creates the channel's descriptor queue
// (named by the port) and control queue (port + 50), asks the decode server
// on "33333" for the channel, waits up to 1 s for its answer on "33334", then
// turns every announced slot into a header-only block that points into the
// slot (no copy) for each output FIFO that is empty at that moment. Stopping
// sends the stop message and removes the two queues. The pixels behind a
// block stay unchanged only until the sender has filled the other three slots.
//
// Sending mode (1, decode server): demultiplexes the URL, decodes its video,
// copies each picture into the next slot with the 2D engine and posts a
// descriptor while the descriptor queue holds fewer than 10; ends on the stop
// message (control message with ack_id 1).
//
// Lifetime: phsyq_open -> connect -> start ... stop / fclose. Starts are
// counted; the stop that brings the count below 1 ends the task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "block.h"

struct phsyq_params_t {
  int32_t mode;  // 1 sending (decode server), 2 receiving (media library)
  int32_t channel;
  int32_t unused[2];
  std::string url;
  int32_t port;  // names the channel's queues: 33340 + channel
};

enum : int32_t { PHSYQ_MODE_TX = 1, PHSYQ_MODE_RX = 2 };

// Records exchanged between the processes (little-endian, no gaps).
struct phsyq_params_net_msg_t {
  uint32_t magic;
  int32_t mux_id;
  int32_t udp_port;
  char url[100];
};
static_assert(sizeof(phsyq_params_net_msg_t) == 112);

struct phsyq_ack_msg_t {
  uint32_t magic;
  uint32_t ack_id;  // 1 stop, 2 busy, 3 started
};
static_assert(sizeof(phsyq_ack_msg_t) == 8);

struct phsyq_frame_msg_t {
  int32_t slot;
  int32_t size;
  int32_t width;
  int32_t height;
  uint32_t fourcc;
};
static_assert(sizeof(phsyq_frame_msg_t) == 20);

constexpr uint32_t PHSYQ_MAGIC = 0x12345678u;
constexpr uint32_t PHSYQ_ACK_STOP = 1, PHSYQ_ACK_BUSY = 2, PHSYQ_ACK_STARTED = 3;
constexpr int PHSYQ_REQUEST_PORT = 33333;
constexpr int PHSYQ_CHANNEL_PORT_BASE = 33340;
constexpr int PHSYQ_CONTROL_OFFSET = 50;
constexpr int PHSYQ_QUEUE_DEPTH = 10;
constexpr uint64_t PHSYQ_BASE = 0x43801000u;
constexpr uint32_t PHSYQ_SLOT_SIZE = 0x400000u;
constexpr uint32_t PHSYQ_SLOT_COUNT = 4;

struct phsyq_counters_t {
  uint32_t frames;  // descriptors received
  uint32_t spare;
  uint32_t n_outputs;
};

struct phsyq_sys_t;

struct phsyq_t {
  void (*connect)(phsyq_t*, block_fifo_t*);
  void (*disconnect)(phsyq_t*, block_fifo_t*);
  int32_t (*is_active)(phsyq_t*);
  void (*wait_finish)(phsyq_t*);
  int (*start)(phsyq_t*);
  void (*stop)(phsyq_t*);
  void (*reserved)(phsyq_t*);
  void (*fclose)(phsyq_t*&);
  void (*get_counters)(phsyq_t*, phsyq_counters_t*);
  phsyq_sys_t* p_sys;
};

// Null only when memory runs out.
phsyq_t* phsyq_open(phsyq_params_t* params);

// Whether a decode server process runs for that channel ("/vexa_codec.out"
// with the arguments "-d" and the channel next to each other).
bool is_active(int channel);

// Fills a request record: the URL is cut to 99 bytes and NUL-padded.
void phsyq_make_request(phsyq_params_net_msg_t* msg, int channel, int port, const std::string& url);

// Physical address of slot `slot` of channel `channel`.
constexpr uint64_t phsyq_slot_phys(int channel, int slot) {
  return PHSYQ_BASE + static_cast<uint64_t>(channel) * PHSYQ_SLOT_COUNT * PHSYQ_SLOT_SIZE +
         static_cast<uint64_t>(slot) * PHSYQ_SLOT_SIZE;
}
