// The supervisor's control servers: the board's binary control frame on UDP
// 3200 (forwarded by the board program; replies to port 3100), 3220 (replies
// to the sender's port) and 3300 (target address in front of the frame).
// They belong on a trusted network: set-up tools use them while the board
// program is down.
#pragma once

#include <cstdint>

namespace dz {

constexpr int CTL_PORT_DIRECT = 3200;
constexpr int CTL_PORT_OWN = 3220;
constexpr int CTL_PORT_BROADCAST = 3300;
constexpr int CTL_REPLY_PORT = 3100;
constexpr int CTL_MAX_DATAGRAM = 512;
constexpr int CTL_MAX_REPLY = 256;
constexpr int CTL_HEADER = 4;
constexpr int CTL_PREFIX = 4;  // target address in front of a 3300 frame
constexpr int CTL_WAIT_MS = 1000;
constexpr uint32_t CTL_WRONG_MSG_LOG_MS = 60000;  // malformed datagrams: one log line per server and interval
constexpr uint8_t CTL_SYNC = 0xA5;
constexpr uint8_t CTL_DONE = 0xBB;
constexpr uint8_t CTL_REFUSED = 0xCC;

enum : uint8_t {
  CTL_FACTORY_DEFAULT = 12,
  CTL_SET_MAC = 246,
  CTL_SET_ADDRESS = 247,
  CTL_UPDATE_QUERY = 248,
  CTL_REBOOT = 250,
  CTL_UPDATE = 251,
  QBRX_SET_NETWORKING_MODE_DIZEZ = 252,
  CTL_UPDATE_STATE = 253,
};

// Payload bytes each command's fields need.
constexpr int CTL_LEN_FACTORY_DEFAULT = 4;  // the guard
constexpr int CTL_LEN_SET_MAC = 7;
constexpr int CTL_LEN_ADDRESS_SHORT = 14;
constexpr int CTL_LEN_ADDRESS_LONG = 20;
constexpr int CTL_LEN_NETWORKING_MODE = 19;
constexpr int CTL_MAC_INDEX_MAX = 4;

// The factory-default guard in payload bytes 0-3: the board program's own
// setting "/management/control_guard" (eight hexadecimal digits), read at each
// request; the default when the file is missing or not eight digits.
constexpr const char* CTL_GUARD_SETTING = "/management/control_guard";
constexpr uint8_t CTL_GUARD_DEFAULT[4] = {0x4C, 0x7D, 0x1B, 0x3C};
// True when the four bytes equal the guard (compared in constant time).
bool ctl_guard_ok(const uint8_t* payload);

// What a command may do to the unit; one static table for the servers, a
// recording one for the fuzzer.
struct ctl_actions_t {
  bool (*board_running)();
  int (*factory_default)();
  void (*mac_update)(const char* text, int index);
  int (*update_interface)(int index);
  void (*reboot)();
  int (*update_version)();
};
const ctl_actions_t& ctl_default_actions();

// Non-zero when the frame is invalid: no sync byte, shorter than its header
// and payload length, or a checksum (8-bit sum of every byte but byte 2)
// that differs from byte 2.
int wrong_msg(const uint8_t* frame, int length);

// Malformed datagrams of one server, logged once per interval so that junk
// from any sender cannot rotate the real log away: the first of an interval
// is logged as it comes, the others of the interval are counted and logged
// as one line with their count once the interval is over.
struct wrong_msg_counter {
  // One malformed datagram at `now_ms`; true when it is logged as it comes.
  bool note(uint32_t now_ms);
  // Once the interval is over, the count held back in it (0 when none; the
  // next datagram then opens a new interval).
  uint32_t due(uint32_t now_ms);

  bool open = false;
  uint32_t since_ms = 0;
  uint32_t held = 0;
};
// Runs one valid frame. Fills the reply payload (at most CTL_MAX_REPLY bytes)
// and returns its length, or -1 when no reply is sent.
int callFunc(const uint8_t* frame, int length, const ctl_actions_t& acts, uint8_t* reply);
// [A5, id, checksum, n, payload]; returns the frame length.
int ctl_frame(uint8_t id, const uint8_t* payload, int n, uint8_t* out);
// Removes the active main configuration file named by "/management/cfg.txt"
// (only "/management/qbrx_1.cfg" to "_4.cfg"); 0 when removed.
int set_factory_default();

struct ctl_server_t;
ctl_server_t* init_control_remote();
void term_control_remote(ctl_server_t* s);
ctl_server_t* init_control_remote2();
void term_control_remote2(ctl_server_t* s);
ctl_server_t* init_control_remote_broadcast();
void term_control_remote_broadcast(ctl_server_t* s);

}  // namespace dz
