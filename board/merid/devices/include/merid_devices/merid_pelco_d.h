// The Merid editions' Pelco-D head: the driver on "/dev/ttymxc2" with the
// speed and address of the settings group "pelcodsetup", moved by direction
// numbers (0 left, 1 right, 2 up, 3 down, 4 zoom in, 5 zoom out).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "devices/pelco_d.h"

class MeridCFG;

namespace pelcod {
constexpr const char* MERID_DEVICE = "/dev/ttymxc2";
constexpr const char* MERID_GROUP = "pelcodsetup";
enum merid_direction : int {
  DIR_LEFT = 0,
  DIR_RIGHT = 1,
  DIR_UP = 2,
  DIR_DOWN = 3,
  DIR_ZOOM_IN = 4,
  DIR_ZOOM_OUT = 5,
};
}  // namespace pelcod

class MeridPelcoD {
 public:
  // Keeps the settings store of the Merid application (it outlives this object).
  explicit MeridPelcoD(MeridCFG& cfg);
  ~MeridPelcoD();
  MeridPelcoD(const MeridPelcoD&) = delete;
  MeridPelcoD& operator=(const MeridPelcoD&) = delete;

  // Starts the driver with the group's baud_rate and address (again after a
  // settings change: the old writer is joined first). 0 on success; -1 when
  // the group is missing or the port does not open.
  int start();
  void stop();
  // action 0 stop, 1 move in the direction at the default speed, 2 homing.
  // A direction outside 0..5 moves nothing (command 0). Returns 0.
  int control(int action, int direction);

  pelco_d_control& driver() { return driver_; }

  // 1 while the driver runs (between a successful start and the stop).
  std::atomic<int32_t> state{0};

 private:
  MeridCFG& cfg_;
  std::mutex life_;  // start and stop from different threads
  pelco_d_control driver_;
};
