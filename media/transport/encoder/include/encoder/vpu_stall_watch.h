// The encoder's crash watch: one check a second of the encode task's
// heartbeat; a heartbeat that stands still for more than kLimit checks in a
// row while frames wait in the input means the encoder hangs.
#pragma once

#include <cstdint>

struct vpu_stall_watch {
  static constexpr int kLimit = 5;
  int32_t last = 0;
  int stall = 0;

  // True when the unit must be rebooted.
  bool check(int32_t heartbeat, int waiting_blocks) {
    if (heartbeat == 0 || heartbeat != last) {
      stall = 0;
      last = heartbeat;
      return false;
    }
    stall++;
    if (waiting_blocks == 0) stall = 0;
    return stall > kLimit;
  }
};
