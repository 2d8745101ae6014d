/*
 * Sends the identity record over a UDP socket once per turn. The task function gathers version and
 * board name, fills the fixed part and passes the loop a table of callbacks; the loop itself
 * reaches socket and clock only through that table. Either g_stop, guarded by g_wait_mutex, or the
 * cleared run flag ends the loop once a wait finishes.
 */
#include "heartbeat.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "app_names.h"
#include "oslite.h"
#include "qbrx_imp.h"
#include "socket_layer.h"
#include "startup.h"
#include "sys_info.h"

dizez_app_info_t dizez_info_make(uint32_t version, const char* board_name) {
  dizez_app_info_t info;
  std::memset(&info, 0, sizeof info);
  info.magic = DIZEZ_MAGIC;
  info.version = version;
  // Zero padded; a name of 20 bytes or more fills the field without a terminator.
  if (board_name) std::memcpy(info.board_name, board_name, ::strnlen(board_name, DIZEZ_BOARD_NAME_LEN));
  return info;
}

void dizez_info_set_app(dizez_app_info_t& info, const char* app_name) {
  std::memset(info.app_name, 0, sizeof info.app_name);
  // At most 19 bytes are copied into the zeroed field, so its last byte stays the terminator.
  std::memcpy(info.app_name, app_name, ::strnlen(app_name, DIZEZ_APP_NAME_LEN - 1));
}

void dizez_run(dizez_app_info_t info, const dizez_io& io) {
  int sock = -1;
  while (g_discover_me_task_active.load()) {
    get_app_name();
    dizez_info_set_app(info, g_app_name);
    // A good socket is kept across turns; a failed open is retried after the normal wait, so
    // failures do not spin.
    if (sock <= 0) sock = io.open(io.user);
    if (sock <= 0) {
      std::fprintf(stderr, "%s.%d socket udp failed\n", "zoved_aravar_task", 301);
      sock = -1;
    } else {
      io.send(io.user, sock, &info, sizeof info);
    }
    if (!io.wait(io.user, DIZEZ_PERIOD_MS)) break;
  }
  if (sock > 0) io.close(io.user, sock);
}

namespace {

std::mutex g_wait_mutex;
std::condition_variable g_wait_cv;
bool g_stop = false;
OS_TASK dizez_Task = 0;

// Waits one period; false once the task is to stop.
bool wait_turn(unsigned ms) {
  std::unique_lock<std::mutex> lk(g_wait_mutex);
  // The predicate makes the wait ignore spurious wakeups and return at once when the stop came
  // before it began.
  g_wait_cv.wait_for(lk, std::chrono::milliseconds(ms), [] { return g_stop; });
  return !g_stop && g_discover_me_task_active.load();
}

void* zoved_aravar_task(void*) {
  pthread_setname_np(pthread_self(), "Dizez_task");
  try {
    int version = QBRX_BRD_VERSION;
    system_info_t sys{};
    if (m_qbrximp) {
      m_qbrximp->get_version(&version);
      m_qbrximp->get_sys_info(&sys);
    }
    const dizez_app_info_t info = dizez_info_make(static_cast<uint32_t>(version), sys.board_name);
    // The loop tests this flag before its first send, so it has to be set here first.
    g_discover_me_task_active.store(1);
    static const dizez_io io{
        [](void*, unsigned ms) { return wait_turn(ms); },
        [](void*) { return Socket_UDPSocket(); },
        [](void*, int sock, const void* data, int len) { return Socket_SendTo(sock, data, len, 0x7F000001u, DIZEZ_PORT); },
        [](void*, int sock) { Socket_Close(sock); },
        nullptr};
    dizez_run(info, io);
  } catch (...) {
    std::fprintf(stderr, "%s.%d heartbeat task ended by an exception\n\r", __FUNCTION__, __LINE__);
  }
  return nullptr;
}

}  // namespace

int dizez_task_start() {
  {
    std::lock_guard<std::mutex> lk(g_wait_mutex);
    g_stop = false;
  }
  dizez_Task = OS_TaskCreate(4096, "Dizez_task", zoved_aravar_task, 0, nullptr);
  return dizez_Task ? 0 : -1;
}

void dizez_task_stop() {
  {
    std::lock_guard<std::mutex> lk(g_wait_mutex);
    // Set under the lock so the task cannot miss the wake between testing g_stop and going to
    // sleep.
    g_stop = true;
  }
  g_wait_cv.notify_all();
  if (dizez_Task) {
    OS_TaskDelete(dizez_Task);
    dizez_Task = 0;
  }
}
