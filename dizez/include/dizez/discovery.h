// Discovery and identity of the guard task "Dizez_task": answers discovery
// requests on UDP 30005, takes the board program's identity on 127.0.0.1 UDP
// 30010 and sends the 116-byte record to 255.255.255.255 UDP 30003 on every
// interface that is up (or once on "br0" in bridge mode).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace dz {

constexpr int DISCOVERY_REQUEST_PORT = 30005;
constexpr int DISCOVERY_RECORD_PORT = 30003;
constexpr int IDENTITY_PORT = 30010;
constexpr uint32_t DISCOVERY_MAGIC = 0x12345678u;
constexpr uint32_t DISCOVERY_KIND = 15;
constexpr uint32_t DISCOVERY_ONE = 1;
constexpr uint32_t SOFTWARE_VERSION = 117098;
constexpr int DISCOVERY_REQUEST_MAX = 4096;
constexpr int DISCOVERY_WAIT_MS = 1000;
constexpr int DISCOVERY_FAIL_LOG_MAX = 5;
constexpr const char* DISCOVERY_CPU = "imx8mp";

// The discovery record; numbers little-endian, texts NUL-padded.
struct __attribute__((packed)) dizez_board_info_t {
  uint32_t magic;
  uint32_t kind;  // always 15
  uint32_t version;
  char cpu[12];
  char update[12];
  char short_app[12];
  char mac_check[12];
  uint32_t one;  // always 1
  char app[20];
  char board[20];
  uint8_t mode;
  uint8_t mask[4];
  uint8_t gateway[4];
  uint8_t zero[3];
};
static_assert(std::endian::native == std::endian::little, "the record's numbers are written natively");
static_assert(sizeof(dizez_board_info_t) == 116);
static_assert(offsetof(dizez_board_info_t, cpu) == 12 && offsetof(dizez_board_info_t, update) == 24 &&
              offsetof(dizez_board_info_t, short_app) == 36 && offsetof(dizez_board_info_t, mac_check) == 48 &&
              offsetof(dizez_board_info_t, one) == 60 && offsetof(dizez_board_info_t, app) == 64 &&
              offsetof(dizez_board_info_t, board) == 84 && offsetof(dizez_board_info_t, mode) == 104 &&
              offsetof(dizez_board_info_t, mask) == 105 && offsetof(dizez_board_info_t, gateway) == 109 &&
              offsetof(dizez_board_info_t, zero) == 113);

// The board program's identity message.
struct __attribute__((packed)) board_identity_t {
  uint32_t magic;
  uint32_t version;
  char board[20];
  uint8_t zero[4];
  char app[20];
};
static_assert(sizeof(board_identity_t) == 52);
static_assert(offsetof(board_identity_t, board) == 8 && offsetof(board_identity_t, app) == 32);

struct discovery_t;

// Opens the request socket (every address) and the identity socket
// (127.0.0.1 only) and fills the record; null when a socket cannot be opened.
discovery_t* discovery_open();
// One turn of the guard task. `watch` runs the program watch and returns
// whether a board program process runs. Returns the number of records sent.
int discovery_turn(discovery_t* d, bool (*watch)());
// Closes every socket and frees the state (null: nothing).
void discovery_close(discovery_t* d);
// Ends the socket waits of a turn at once (from another thread, for a stop):
// the receiving side of both sockets is shut, so they read as ended.
void discovery_wake(discovery_t* d);
// The record as last filled (tests).
dizez_board_info_t discovery_record(const discovery_t* d);

// "%x" of the CRC-32 of the MAC address text.
void mac_check_text(const char* mac_text, char out[12]);

}  // namespace dz
