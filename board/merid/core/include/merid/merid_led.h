// The two status LEDs of the Merid editions: the network LED follows the
// cellular link (off, blinking while it connects, on when connected) and the
// power LED the unit's fault word (on, blinking while a fault is set).
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

#include "merid/merid_clock.h"
#include "merid/merid_neighbours.h"

namespace merid_led {

enum type : int { NETWORK = 0, POWER = 1, COUNT = 2 };
// Sysfs pins; an LED is on at 0 and off at 1.
constexpr int GPIO[COUNT] = {89, 80};
constexpr int BLINK_HALF_MS = 500;
constexpr int MANAGER_PERIOD_MS = 1000;
constexpr int MODEM_CONNECTED = 3;

class MeridLed : public ::MeridLed {
 public:
  explicit MeridLed(MeridManager* manager);
  ~MeridLed() override;
  MeridLed(const MeridLed&) = delete;
  MeridLed& operator=(const MeridLed&) = delete;

  // start is ignored while the managers run; stop joins the managers first,
  // then ends the blinks, so no thread outlives it.
  int start() override;
  int stop() override;
  void on(int type);
  void off(int type);
  void startBlink(int type);
  void stopBlink(int type);

 private:
  enum shown { NONE, OFF, ON, BLINK };
  void networkManager();
  void powerManager();
  void blink(int type);
  bool valid(int type) const { return type >= 0 && type < COUNT; }

  MeridManager* manager_;
  std::atomic<bool> net_running_{false}, power_running_{false};
  std::atomic<bool> blinking_[COUNT] = {false, false};
  std::thread blink_thread_[COUNT];
  std::mutex blink_mu_[COUNT];  // one per LED around startBlink/stopBlink
  MeridWaker blink_waker_[COUNT];
  std::thread net_thread_, power_thread_;
  MeridWaker manager_waker_;
  std::mutex run_mu_;  // start and stop
};

}  // namespace merid_led
