/*
 * Assembles frames from a serial stream, one byte per feed call: the sync byte, two bytes stored
 * as they come, a length byte, then that many payload bytes. feed returns true on the last one,
 * and timed_out drops a frame left unfinished for too long.
 */
#include "serial_frame_parser.h"

#include <cstring>

#include "control_protocol.h"

bool serial_frame_parser::timed_out(int64_t now_ms) {
  if (state == 0 || now_ms - last_ms <= gap_ms) return false;
  state = 0;
  return true;
}

bool serial_frame_parser::feed(uint8_t b, int64_t now_ms) {
  last_ms = now_ms;
  switch (state) {
    case 0:
      if (b == CTL_SYNC) {
        std::memset(frame, 0, sizeof frame);  // nothing of an earlier frame is read again
        frame[0] = b;
        state = 1;
      }
      return false;
    case 1:
      frame[1] = b;
      state = 2;
      return false;
    case 2:
      frame[2] = b;
      state = 3;
      return false;
    case 3:
      frame[3] = b;
      length = b;
      count = 0;
      // A length of 0 completes the frame without payload.
      state = length == 0 ? 0 : 4;
      return length == 0;
    default:
      frame[CTL_HEADER_SIZE + count] = b;
      frame[CTL_HEADER_SIZE + count + 1] = 0;
      if (++count < length) return false;
      state = 0;
      return true;
  }
}
