// The guard heartbeat: the 52-byte identity datagram sent to the supervisor
// on 127.0.0.1 UDP 30010 once a second by the task "Dizez_task".
#pragma once

#include <cstdint>
#include <cstddef>

constexpr uint32_t DIZEZ_MAGIC = 0x12345678u;
constexpr int DIZEZ_PORT = 30010;
constexpr unsigned DIZEZ_PERIOD_MS = 1000;
constexpr int DIZEZ_BOARD_NAME_LEN = 20;
constexpr int DIZEZ_APP_NAME_LEN = 20;

// Little-endian on the wire, as the unit's CPU is.
struct dizez_app_info_t {
  uint32_t magic;                      // 0
  uint32_t version;                    // 4
  char board_name[DIZEZ_BOARD_NAME_LEN];  // 8: zero padded, no terminator at 20 bytes
  uint32_t zero;                       // 28
  char app_name[DIZEZ_APP_NAME_LEN];   // 32: NUL-terminated, rest zero
};
static_assert(sizeof(dizez_app_info_t) == 52);
static_assert(offsetof(dizez_app_info_t, version) == 4);
static_assert(offsetof(dizez_app_info_t, board_name) == 8);
static_assert(offsetof(dizez_app_info_t, zero) == 28);
static_assert(offsetof(dizez_app_info_t, app_name) == 32);

// The fixed part: magic, version and board name.
dizez_app_info_t dizez_info_make(uint32_t version, const char* board_name);
// Copies the application name into bytes 32..51.
void dizez_info_set_app(dizez_app_info_t& info, const char* app_name);


// What the heartbeat loop touches, so tests drive it without a clock or a
// network: wait() returns false when the loop is to end.
struct dizez_io {
  bool (*wait)(void* user, unsigned ms);
  int (*open)(void* user);  // a socket, <= 0 on failure
  int (*send)(void* user, int sock, const void* data, int len);
  void (*close)(void* user, int sock);
  void* user;
};

// The loop of "Dizez_task": every turn refreshes the application name, sends
// the record (or reports a socket failure and tries again next turn) and
// waits a second, while g_discover_me_task_active is set and wait() agrees.
void dizez_run(dizez_app_info_t info, const dizez_io& io);

// Starts and stops "Dizez_task". Start builds the record from the board core
// (get_version, get_sys_info) and the task then sends it every second while
// g_discover_me_task_active is set; stop clears nothing but wakes and joins it.
int dizez_task_start();
void dizez_task_stop();
