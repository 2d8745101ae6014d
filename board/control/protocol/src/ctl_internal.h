// Internals shared by the dispatcher and the command handlers.
#pragma once

#include <cstdint>
#include <cstring>
#include <mutex>

#include "control_protocol.h"

// One command being run: the request payload and the reply being filled.
struct ctl_ctx {
  uint8_t id;          // command id
  uint8_t len;         // request length byte
  const uint8_t* p;    // request payload (at least CTL_PAYLOAD_MAX bytes readable)
  uint8_t* out;        // reply payload (CTL_REPLY_ROOM bytes)
  int* out_len;
  int* out_id;
  // Payload bytes that really arrived (the length byte may claim more).
  int received = CTL_PAYLOAD_MAX;

  void ok() { status(CTL_STATUS_OK); }
  void fail() { status(CTL_STATUS_FAIL); }
  void status(uint8_t s) { ctl_status_reply(s, id, out, out_len, out_id); }
  // A data reply of n bytes (zeroed first by the dispatcher).
  void data(int n) {
    *out_len = n;
    *out_id = id;
  }
};

using ctl_handler = void (*)(ctl_ctx& c);

struct ctl_row {
  uint8_t id;
  ctl_handler fn;
};
struct ctl_ext_row {
  uint16_t sub;
  ctl_handler fn;
};

// The command tables (command_table.cpp).
const ctl_row* ctl_rows(int* count);
const ctl_ext_row* ctl_ext_rows(int* count);

// One lock for the configuration records and their Write(): several servers
// run commands at once. Never held across a long board operation.
std::mutex& ctl_cfg_lock();

// Board work run after the command is answered (ctl_jobs.cpp), so that no
// request holds up the server that received it.
// Camera set-up: capture stopped on every live channel, the cameras set up
// again from the stored record; requests while one waits fold into it.
void ctl_jobs_camera_setup();
// True when no deferred work waits or runs.
bool ctl_jobs_idle();
// Ends the worker (work not yet begun is dropped); the next request starts it again.
void ctl_jobs_stop();

// Little helpers for payload fields.
inline uint16_t ctl_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline int32_t ctl_i32(const uint8_t* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                              (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24));
}
inline void ctl_put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void ctl_put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// IPv4 in network order in the payload <-> host-order value.
inline uint32_t ctl_ip(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) | (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
inline void ctl_put_ip(uint8_t* p, uint32_t host) {
  p[0] = static_cast<uint8_t>(host >> 24);
  p[1] = static_cast<uint8_t>(host >> 16);
  p[2] = static_cast<uint8_t>(host >> 8);
  p[3] = static_cast<uint8_t>(host);
}
// Dotted text of the configuration -> payload bytes: "" gives 0.0.0.0, a text
// that does not parse 255.255.255.255.
void ctl_put_ip_text(uint8_t* p, const char* text);
// Copies at most n bytes of text into a NUL-padded field of n bytes.
inline void ctl_put_text(uint8_t* p, const char* text, size_t n) {
  size_t k = text ? strnlen(text, n) : 0;
  memcpy(p, text, k);
  memset(p + k, 0, n - k);
}
