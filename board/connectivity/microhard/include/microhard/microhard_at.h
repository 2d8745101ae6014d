// The radio's console commands: one fixed table of rows (command text and
// reply pattern), lines built from a command record, sent over the telnet
// client, checked for "OK" and, for queries, read back with the row's pattern.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "microhard/telnet.h"
#include "oslite.h"

struct at_cmd_t {
  int32_t id;
  int32_t kind;    // 0 setting with values, 1 command, 2 measurement
  int32_t values;  // number of values
  int32_t type;    // 0 number, 2 text
  char cmd[40];
  char pattern[100];  // ECMAScript; empty for none
};

// Command ids of the table.
enum microhard_at_id : uint8_t {
  MH_AT_RADIO = 1,
  MH_AT_DISTANCE = 2,
  MH_AT_TXPOWER = 3,
  MH_AT_TXPOWERQ = 4,
  MH_AT_BAND = 5,
  MH_AT_BANDQ = 6,
  MH_AT_FREQ2400 = 7,
  MH_AT_MIMO = 8,
  MH_AT_MCASTRT = 9,
  MH_AT_VMODE = 10,
  MH_AT_VRATE = 11,
  MH_AT_VRATEQ = 14,
  MH_AT_NETWORKID = 16,
  MH_AT_INTFSCAN = 20,
  MH_AT_STATUS = 21,
  MH_AT_SNR = 22,
  MH_AT_NOISEFLOOR = 23,
  MH_AT_RSSI = 25,
  MH_AT_SAVE = 26,
};

enum microhard_at_op : uint8_t { MH_OP_SET = 0, MH_OP_QUERY = 1, MH_OP_MEASURE = 2 };

constexpr int MH_TEXT_MAX = 23;  // network id characters
constexpr int MH_ANSWER_SIZE = 4096;
constexpr int MH_ANSWER_WAIT_MS = 1000;
constexpr int MH_SAVE_WAIT_MS = 10000;
constexpr int MH_SCAN_SIZE = 16384;
constexpr int MH_SCAN_WAIT_MS = 50000;
constexpr int MH_STATUS_WAIT_MS = 5000;
constexpr int MH_SCAN_BAND_BASE = 96;  // byte 3 of a scan item: frequency - 96
constexpr const char* MH_PROMPT = ">";
constexpr const char* MH_REBOOT_LINE = "AT+MSREB\n";

struct microhardcmd_t {
  uint8_t id;
  uint8_t op;
  uint8_t pad[2];
  union {
    struct {
      int32_t first;
      int32_t second;
    } v;
    char text[24];
  };
};
static_assert(sizeof(microhardcmd_t) == 28);
static_assert(offsetof(microhardcmd_t, v) == 4);

// Bytes 0..2: the 2nd, 3rd and 4th number of a scan line; byte 3: first - 96.
typedef uint32_t microhardscan_item_t;

typedef void (*microhardcmd_cb_t)(void* user, int status, microhardcmd_t cmd, uint32_t ms);

struct microhardcmd_open_t {
  const char* address;
  const char* unused;
  const char* user;
  const char* password;
  void* user_ctx;
  microhardcmd_cb_t callback;
};

struct microhardcmd_ctx_t {
  std::string address, user, password;
  void* user_ctx = nullptr;
  microhardcmd_cb_t callback = nullptr;
  telnet_t* telnet = nullptr;
  int64_t last_status_ms = 0;
  OS_SEMAPHORE sem = nullptr;
  std::vector<microhardscan_item_t> scan;
  int status_wait_ms = MH_STATUS_WAIT_MS;  // tests shorten it
};

extern const std::map<int, at_cmd_t> at_cmd_pair;

microhardcmd_ctx_t* microhardcmd_open(microhardcmd_open_t* value);
void microhardcmd_close(microhardcmd_ctx_t*& h);
int microhardcmd_cmd(microhardcmd_ctx_t* h, microhardcmd_t* cmd, int wait);
at_cmd_t get_at_info(int id);
int microhardcmd_get_status(microhardcmd_ctx_t* h, char* buffer, int length, int value = 0);
int microhardcmd_scan(microhardcmd_ctx_t* h, std::vector<microhardscan_item_t>& list);
int microhardcmd_reboot(microhardcmd_ctx_t* h);

// The command line of a record ("AT+MWTXPOWER=20\n"); false when the record
// cannot be sent (unknown id, a network id that is not 1-23 printable
// characters).
bool microhard_build_line(const microhardcmd_t& cmd, std::string& line);
// Reads the values of a query's answer into `cmd` (algorithm of the table);
// false when the pattern is not found. Scan items go to `scan`.
bool microhard_extract(const std::string& answer, microhardcmd_t& cmd, std::vector<microhardscan_item_t>* scan);
// True when `text` is a network id the radio accepts: 1-23 printable ASCII.
bool microhard_valid_text(const char* text, int max_len);
