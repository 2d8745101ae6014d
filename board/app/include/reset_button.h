// The reset button on GPIO 121: a short press (1 to 4 s) reboots, a hold past
// 7 s restores the factory settings and reboots; anything else does nothing.
#pragma once

#include <cstdint>

constexpr int RESET_BUTTON_GPIO = 121;
constexpr unsigned RESET_POLL_MS = 100;
constexpr uint32_t RESET_HELD_MS = 1000;      // past this the press counts
constexpr uint32_t RESET_REBOOT_MAX_MS = 3999; // released by then: reboot
constexpr uint32_t RESET_FACTORY_MS = 7000;   // held past this: factory default
constexpr unsigned RESET_FACTORY_PAUSE_MS = 2000;

// Everything the watcher touches, so tests drive it without hardware or time.
struct reset_button_io {
  int (*read_gpio)(void* user);          // level of GPIO 121, non-zero = pressed
  uint32_t (*now_ms)(void* user);        // millisecond clock (wraps; compared unsigned)
  void (*sleep_ms)(void* user, unsigned ms);
  void (*factory_default)(void* user);
  void (*reboot)(void* user);
  bool (*running)(void* user);           // false ends the watch loop
  void* user;
};

class reset_button {
 public:
  explicit reset_button(const reset_button_io& io) : io_(io) {}
  // One poll of the button.
  void step();
  // Polls every 100 ms while io.running() says so.
  void run();
  int state() const { return state_; }

 private:
  reset_button_io io_;
  int state_ = 0;  // 0 idle, 1 pressed under a second, 2 held
  uint32_t pressed_at_ = 0;
};

// The board's watcher thread (GPIO through configure_gpio, OS clock, the
// board core's factory default and reboot). Start sets
// g_discover_me_task_active; the thread ends when it is cleared.
int reset_factroy_thread();
// Joins the watcher thread (after g_discover_me_task_active was cleared).
void reset_factroy_join();
