// The Tavin TCP server: a server task that accepts up to 20 clients, one
// receive task per client that cuts the byte stream into whole messages and
// queues each as a block on the client's FIFO, and the send routine used for
// every reply and unsolicited message.
#pragma once
#include <atomic>
#include <cstdint>

#include "block.h"
#include "oslite.h"

namespace tavin {

constexpr int kMaxClients = 20;
// One peer address holds at most this many slots, so that one host cannot
// lock every other client out.
constexpr int kMaxClientsPerPeer = 10;
// A connection must complete a message within this time after it was
// accepted, and a message once begun (any byte after the last whole one)
// within this time. A client that has sent a whole message and then only
// listens keeps its connection.
constexpr int kFrameWaitMs = 10000;
// How long a send may wait for a client that does not read.
constexpr int kSendWaitMs = 2000;

struct control_task_handle_t;  // per-client state of the control task

struct client_open_params_t {
  block_fifo_t* fifo;
  int32_t socket;
  uint32_t peer_addr;  // host byte order
};

struct connect_client_t;
using client_terminate_fn = void (*)(connect_client_t*& c);

// What the opener returns for one connection: its close operation (returns
// once the connection's control task has ended) and the control handle.
struct connect_client_t {
  client_terminate_fn client_terminate;
  control_task_handle_t* control;
};

using client_opener_fn = connect_client_t* (*)(client_open_params_t& params);

struct server_record_t {
  std::atomic<int32_t> run{1};
  int32_t port = 0;
  OS_TASK task = 0;
  std::atomic<uint32_t> client_slots{0};  // bit n set while slot n has a connection
  std::atomic<uint32_t>* slots = &client_slots;
  client_opener_fn opener = nullptr;
  std::atomic<int32_t> receive_tasks{0};  // receive tasks still running
  // Peer address of each slot while its bit is set (written by the server
  // task before it sets the bit).
  std::atomic<uint32_t> slot_peer[kMaxClients] = {};
  std::atomic<int32_t> frame_wait_ms{kFrameWaitMs};  // read at each accept
};

// Starts the server task "Tcp_Rx_Task" on `port` with `opener` for each
// accepted connection; null when the task cannot start.
server_record_t* tcp_server_start(int port, client_opener_fn opener);
// Clears the run flag, waits for the server task and every receive task
// (each ends its connection first), frees the record. Null is ignored.
void tcp_server_stop(server_record_t* server);

// Sends one whole message; -1 when nothing could be sent, else the bytes
// sent. Messages on one socket never interleave; a client that does not read
// holds a send at most kSendWaitMs.
int tcp_server_transmit(int socket, const uint8_t* msg, int len);

// The receive task's state machine: cuts a byte stream into whole messages.
// HUNT reads one byte at a time until 0xA5; HEADER the other 27 header
// bytes (a msg_size below 28 or above 65535 drops the header and hunts
// again from the next byte); BODY the rest into a block of msg_size bytes.
class msg_assembler {
 public:
  msg_assembler() = default;
  ~msg_assembler();
  msg_assembler(const msg_assembler&) = delete;
  msg_assembler& operator=(const msg_assembler&) = delete;
  // Where the next bytes go, and how many are wanted there (at least 1).
  uint8_t* dst();
  int want() const { return want_; }
  // `n` bytes (1 to want()) were written at dst(): a whole message as a block
  // (the caller owns it), or null. *failed: no block could be allocated.
  block_t* advance(int n, bool* failed = nullptr);

 private:
  enum class state_t { hunt, header, body };
  void reset();
  uint8_t hdr_[28] = {};
  block_t* blk_ = nullptr;
  state_t state_ = state_t::hunt;
  int pos_ = 0;
  int want_ = 1;
};

// The fields that the receive task stores in each message block.
inline int32_t msg_block_socket(const block_t* b) { return b->user_a; }
inline int32_t msg_block_port(const block_t* b) { return b->user_b; }
inline uint32_t msg_block_peer(const block_t* b) { return (uint32_t)b->user_c; }
inline uint32_t msg_block_arrival(const block_t* b) { return (uint32_t)b->user_d; }
void msg_block_set(block_t* b, int32_t socket, int32_t port, uint32_t peer, uint32_t arrival_ms);

// Text of an address in the number form of the header (dotted).
const char* tavin_addr_text(char* buf, uint32_t addr);

}  // namespace tavin
