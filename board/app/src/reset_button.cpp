/*
 * Polls the button and turns the length of a press into a reboot or a factory reset. step holds a
 * three-state machine that reaches hardware, clock and board only through its callback table; run
 * repeats it, and the board's thread supplies the real callbacks and lives as long as the shared
 * run flag is set.
 */
#include "reset_button.h"

#include <pthread.h>

#include <cstdio>
#include <thread>

#include "gpio_leds.h"
#include "oslite.h"
#include "qbrx_imp.h"
#include "startup.h"
#include "os_thread.h"

void reset_button::step() {
  const bool pressed = io_.read_gpio(io_.user) != 0;
  const uint32_t now = io_.now_ms(io_.user);
  // Unsigned subtraction survives the clock's wrap: pressed at 0xFFFFFF00 and read at 0x00000100
  // gives 512 ms. In state 0 the value is stale and unused.
  const uint32_t held = now - pressed_at_;
  switch (state_) {
    case 0:
      if (pressed) {
        pressed_at_ = now;
        state_ = 1;
      }
      break;
    case 1:
      if (!pressed) {
        state_ = 0;
      } else if (held > RESET_HELD_MS) {
        state_ = 2;
      }
      break;
    default:
      if (pressed) {
        if (held > RESET_FACTORY_MS) {
          io_.factory_default(io_.user);
          io_.sleep_ms(io_.user, RESET_FACTORY_PAUSE_MS);
          io_.reboot(io_.user);
        }
      } else {
        // A release at 2500 ms reboots; one at 5000 ms only returns to idle, since it is past 3999
        // and short of the factory limit.
        if (held <= RESET_REBOOT_MAX_MS) io_.reboot(io_.user);
        state_ = 0;
      }
      break;
  }
}

void reset_button::run() {
  while (io_.running(io_.user)) {
    step();
    io_.sleep_ms(io_.user, RESET_POLL_MS);
  }
}

namespace {

std::thread g_reset_thread;

int board_read_gpio(void*) { return configure_gpio(RESET_BUTTON_GPIO, "in", 0, "read") > 0 ? 1 : 0; }
uint32_t board_now_ms(void*) { return OS_GetKHClock(); }
void board_sleep_ms(void*, unsigned ms) { OS_MSleep(ms); }
void board_factory_default(void*) {
  if (m_qbrximp) m_qbrximp->set_factory_default();
}
void board_reboot(void*) {
  if (m_qbrximp) m_qbrximp->reboot_system();
}
bool board_running(void*) { return g_discover_me_task_active.load() != 0; }

}  // namespace

int reset_factroy_thread() {
  if (g_reset_thread.joinable()) return 0;
  // run tests this flag before its first poll, so it is set before the thread exists.
  g_discover_me_task_active.store(1);
  try {
    g_reset_thread = OS_StartThread("reset_button", [] {
      pthread_setname_np(pthread_self(), "reset_button");
      try {
        const reset_button_io io{board_read_gpio, board_now_ms,  board_sleep_ms, board_factory_default,
                                 board_reboot,    board_running, nullptr};
        reset_button(io).run();
      } catch (...) {
        std::fprintf(stderr, "%s.%d reset button watch ended by an exception\n\r", "reset_factroy_thread", __LINE__);
      }
    });
  } catch (...) {
    return -1;
  }
  return 0;
}

void reset_factroy_join() {
  if (g_reset_thread.joinable()) g_reset_thread.join();
}
