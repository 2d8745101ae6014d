/*
 * Drives two status lamps, one from the cellular state and one from the system fault value.
 * start() launches a polling thread for each lamp; a poll acts only when the wanted display
 * differs from the last one, and then sets a steady level or hands the pin to a separate blink
 * thread. stop() ends the polling threads first and the blink threads after them, since a polling
 * thread can start a blink. run_mu_ serialises start() and stop(), while blink_mu_ guards the
 * blink thread of one lamp.
 */
#include "merid/merid_led.h"

#include <cstdio>

#include "gpio_leds.h"
#include "merid/merid_imp.h"
#include "merid/merid_manager.h"
#include "os_thread.h"

namespace merid_led {

namespace {
// An exception that leaves a thread function would end the whole process, so thread bodies run
// inside this. The body is not restarted afterwards.
template <class F>
void guarded(const char* name, F&& f) {
  try {
    f();
  } catch (...) {
    std::fprintf(stderr, "%s.%d thread ended by an exception\n\r", name, __LINE__);
  }
}
}  // namespace

MeridLed::MeridLed(MeridManager* manager) : manager_(manager) {}

// The threads capture this, so they are joined before the members go away.
MeridLed::~MeridLed() { stop(); }

int MeridLed::start() {
  std::lock_guard<std::mutex> lk(run_mu_);
  std::printf("%s.%d start leds\n", __FUNCTION__, __LINE__);
  if (net_thread_.joinable() || power_thread_.joinable()) return 0;
  // A waker left stopped by stop() would cut the first sleep short and end both polling loops, so
  // it is reset before the threads exist.
  manager_waker_.reset();
  net_running_ = true;
  power_running_ = true;
  net_thread_ = OS_StartThread("merid_led_net", [this] { guarded("networkManager", [this] { networkManager(); }); });
  power_thread_ = OS_StartThread("merid_led_pwr", [this] { guarded("powerManager", [this] { powerManager(); }); });
  return 0;
}

int MeridLed::stop() {
  std::lock_guard<std::mutex> lk(run_mu_);
  std::printf("%s.%d stop leds\n", __FUNCTION__, __LINE__);
  net_running_ = false;
  power_running_ = false;
  manager_waker_.stop();
  if (net_thread_.joinable()) net_thread_.join();
  if (power_thread_.joinable()) power_thread_.join();
  stopBlink(NETWORK);
  stopBlink(POWER);
  return 0;
}

// The level is inverted: 0 switches the lamp on and 1 switches it off.
void MeridLed::on(int type) {
  if (valid(type)) configure_gpio(GPIO[type], "out", 0, "write");
}

void MeridLed::off(int type) {
  if (valid(type)) configure_gpio(GPIO[type], "out", 1, "write");
}

void MeridLed::startBlink(int type) {
  std::printf("%s.%d start blink type(%d)\ns", __FUNCTION__, __LINE__, type);
  if (!valid(type)) return;
  std::lock_guard<std::mutex> lk(blink_mu_[type]);
  if (blinking_[type]) return;
  blinking_[type] = true;
  blink_waker_[type].reset();
  blink_thread_[type] =
      OS_StartThread(type == NETWORK ? "merid_blink_net" : "merid_blink_pwr",
                     [this, type] { guarded("blink", [this, type] { blink(type); }); });
}

void MeridLed::stopBlink(int type) {
  std::printf("%s.%d stop blink type(%d)\ns", __FUNCTION__, __LINE__, type);
  if (!valid(type)) return;
  // blink() does not take this lock, so joining its thread while holding it cannot deadlock.
  std::lock_guard<std::mutex> lk(blink_mu_[type]);
  if (!blinking_[type]) return;
  blinking_[type] = false;
  blink_waker_[type].stop();
  if (blink_thread_[type].joinable()) blink_thread_[type].join();
}

void MeridLed::blink(int type) {
  const merid_clock_t& clock = merid_clock();
  while (blinking_[type]) {
    on(type);
    clock.sleep(blink_waker_[type], BLINK_HALF_MS);
    off(type);
    // Skips the second half period when the stop came during the first.
    if (!blinking_[type]) break;
    clock.sleep(blink_waker_[type], BLINK_HALF_MS);
  }
  off(type);
}

void MeridLed::networkManager() {
  if (!manager_ || !manager_->m_imp) return;
  MeridImp* imp = manager_->m_imp;
  const merid_clock_t& clock = merid_clock();
  // NONE matches no display, so the first poll sets the lamp whatever the state is. For states 0,
  // 0, MODEM_CONNECTED the lamp is switched off, left alone, then switched on.
  shown last = NONE;
  while (net_running_) {
    int state = 0, changed = 0;
    imp->CellularGetStatus(state, changed);
    if (state == 0) {
      if (last != OFF) {
        stopBlink(NETWORK);
        std::printf("%s.%d LED_TYPE_NETWORK off\n\r", __FUNCTION__, __LINE__);
        off(NETWORK);
        last = OFF;
      }
    } else if (state == MODEM_CONNECTED) {
      if (last != ON) {
        // The blink thread has to be gone before the steady level is set, or its next half period
        // would overwrite it.
        stopBlink(NETWORK);
        std::printf("%s.%d LED_TYPE_NETWORK on\n\r", __FUNCTION__, __LINE__);
        on(NETWORK);
        last = ON;
      }
    } else if (last != BLINK) {
      stopBlink(NETWORK);
      std::printf("%s.%d LED_TYPE_NETWORK startBlink\n\r", __FUNCTION__, __LINE__);
      startBlink(NETWORK);
      last = BLINK;
    }
    if (!clock.sleep(manager_waker_, MANAGER_PERIOD_MS)) break;
  }
}

void MeridLed::powerManager() {
  if (!manager_ || !manager_->m_imp) return;
  MeridImp* imp = manager_->m_imp;
  const merid_clock_t& clock = merid_clock();
  shown last = NONE;
  while (power_running_) {
    int faults = 0;
    imp->getUpdateSystemFaults(faults);
    // Any nonzero value blinks and zero gives steady light; this loop has no dark state of its
    // own.
    if (faults != 0) {
      if (last != BLINK) {
        stopBlink(POWER);
        std::printf("%s.%d LED_TYPE_POWER startBlink\n\r", __FUNCTION__, __LINE__);
        startBlink(POWER);
        last = BLINK;
      }
    } else if (last != ON) {
      stopBlink(POWER);
      std::printf("%s.%d LED_TYPE_POWER on\n\r", __FUNCTION__, __LINE__);
      on(POWER);
      last = ON;
    }
    if (!clock.sleep(manager_waker_, MANAGER_PERIOD_MS)) break;
  }
}

}  // namespace merid_led
