// Framed TCP register link: read and write requests for another unit's
// application registers, their replies and acknowledgements, and the frame
// reader that turns a connection's bytes into blocks on a block FIFO (as a
// server of up to 32 connections, or on one given socket).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "block.h"
#include "oslite.h"

constexpr uint8_t TCPL_SYNC = 0xA5;
enum tcpl_type : uint8_t {
  TCPL_WRITE_REQ = 0x15,
  TCPL_READ_REQ = 0x16,
  TCPL_REPLY = 0x17,
  TCPL_ACK = 0x64,
};
constexpr uint32_t TCPL_KEY_WRITE = 21;
constexpr uint32_t TCPL_KEY_READ = 22;
constexpr int TCPL_HEADER = 16;
constexpr int TCPL_REQUEST = 24;          // a request's size without data
constexpr int TCPL_REQ_COUNT = 8;         // count field of requests
constexpr int TCPL_ACK_COUNT = 4;
constexpr int TCPL_MAX_COUNT = 240;       // largest count a frame may carry
constexpr int TCPL_MAX_WRITE_DATA = TCPL_MAX_COUNT - TCPL_REQ_COUNT;  // 232
constexpr int TCPL_MAX_CONN = 32;
constexpr int TCPL_REPLY_WAIT_MS = 5000;
constexpr int TCPL_POLL_MS = 100;
constexpr unsigned TCPL_TASK_STACK = 64u * 1024u;
constexpr int TCPL_REMOTE_PORT = 30100;
constexpr int TCPL_REMOTE_PORT_DEV0 = 30111;

#pragma pack(push, 1)
struct tcpl_header_t {
  uint8_t sync[2];
  uint8_t type;
  uint8_t crc;  // CRC-8 of bytes 0-15 with this byte 0
  uint32_t key;
  uint32_t seq;
  uint32_t count;    // bytes after the 16-byte header
  uint32_t address;  // requests: register * 4; ack: status, 21, 0, 0
  uint32_t length;   // requests: data length
};
#pragma pack(pop)
static_assert(sizeof(tcpl_header_t) == 24);
static_assert(offsetof(tcpl_header_t, key) == 4);
static_assert(offsetof(tcpl_header_t, count) == 12);
static_assert(offsetof(tcpl_header_t, length) == 20);

// The byte-3 check of a header (bytes 0-15).
uint8_t tcpl_header_crc(const uint8_t* header16);

// A delivered block: p_buffer/i_buffer the frame; user_a the socket (0 marks
// the end of the connection), user_b the listening port, user_c the peer's
// IPv4 address (host order).
struct tcp_server_params_t {
  uint32_t port;        // to listen on
  int32_t socket;       // an open socket to read (0: listen)
  block_fifo_t* fifo;   // receives the frames
};

struct tcp_server_t;
uint64_t start_tcp_server(tcp_server_params_t* value);
int stop_tcp_server(uint64_t& handle);

// One connection's frame reader over a byte source: the hunt, header check
// and frame sizing, shared by the connection task and the fuzz target.
// `recv_exact` fills n bytes or returns false (end of input).
template <class RecvExact, class Deliver>
bool tcpl_read_frame(RecvExact&& recv_exact, Deliver&& deliver);

struct tcpclient_init_t {
  uint32_t port0;
  uint32_t port;       // the one connected to
  uint32_t own_port;   // not used
  const char* address;
};

struct tcpclient_imp_t {
  OS_TASK task = 0;
  int32_t socket = 0;
  std::string address;
  std::atomic<int32_t> running{0};
  uint32_t port = 0;
  int32_t seq = 0;
  std::map<uint32_t, block_fifo_t*> lists;
  int32_t list_count = 0;
  std::mutex mu;       // socket, sequence and lists
  std::mutex send_mu;  // one request at a time
  int reply_wait_ms = TCPL_REPLY_WAIT_MS;  // tests shorten it
  uint64_t reader = 0;       // frame reader on `reader_socket`
  int32_t reader_socket = 0;
  block_fifo_t* fifo = nullptr;
};

tcpclient_imp_t* tcpclient_open(tcpclient_init_t* value);
int tcpclient_write(tcpclient_imp_t* c, uint32_t address, const void* data, int length, int wait);
int tcpclient_read(tcpclient_imp_t* c, uint32_t address, void* data, int length);
int tcpclient_replay(int socket, uint32_t seq, uint32_t key, uint32_t address, const void* data, int length);
int tcpclient_ack(int socket, uint32_t seq, uint32_t key, int status);
void tcpclient_close(tcpclient_imp_t*& c);

// ---- frame reader core ----

template <class RecvExact, class Deliver>
bool tcpl_read_frame(RecvExact&& recv_exact, Deliver&& deliver) {
  uint8_t hdr[TCPL_REQUEST];
  // Hunt for A5 A5 byte by byte.
  uint8_t prev = 0, cur = 0;
  for (;;) {
    if (!recv_exact(&cur, 1)) return false;
    if (prev == TCPL_SYNC && cur == TCPL_SYNC) break;
    prev = cur;
  }
  hdr[0] = hdr[1] = TCPL_SYNC;
  if (!recv_exact(hdr + 2, TCPL_HEADER - 2)) return false;
  if (tcpl_header_crc(hdr) != hdr[3]) return true;  // dropped; hunt again
  uint32_t count;
  std::memcpy(&count, hdr + 12, 4);
  if (count > (uint32_t)TCPL_MAX_COUNT) return true;
  std::vector<uint8_t> body(count);
  if (count && !recv_exact(body.data(), (int)count)) return false;
  if (hdr[2] == TCPL_WRITE_REQ && count >= (uint32_t)TCPL_REQ_COUNT) {
    uint32_t len;
    std::memcpy(&len, body.data() + 4, 4);
    if (len > (uint32_t)TCPL_MAX_WRITE_DATA) return true;  // never allocate from it
    std::vector<uint8_t> frame(TCPL_REQUEST + len);
    std::memcpy(frame.data(), hdr, TCPL_HEADER);
    std::memcpy(frame.data() + TCPL_HEADER, body.data(), TCPL_REQ_COUNT);
    if (len && !recv_exact(frame.data() + TCPL_REQUEST, (int)len)) return false;
    deliver(frame.data(), (int)frame.size());
    return true;
  }
  std::vector<uint8_t> frame(TCPL_HEADER + count);
  std::memcpy(frame.data(), hdr, TCPL_HEADER);
  if (count) std::memcpy(frame.data() + TCPL_HEADER, body.data(), count);
  deliver(frame.data(), (int)frame.size());
  return true;
}
