// The byte state machine of a serial control port: sync, id, checksum (kept,
// never verified), length, payload. A pause longer than the gap limit inside
// a frame returns it to idle.
#pragma once

#include <cstdint>

struct serial_frame_parser {
  static constexpr int kFrameRoom = 1000;
  uint8_t frame[kFrameRoom] = {};
  int state = 0;  // 0 idle, 1 id, 2 checksum, 3 length, 4 payload
  int count = 0;
  int length = 0;
  int64_t last_ms = 0;
  int64_t gap_ms = 0;

  // Gap limit for a line speed in bit/s: (speed / 8) * 2 + 4 ms.
  explicit serial_frame_parser(int speed) : gap_ms((speed / 8) * 2 + 4) {}
  // True (and back to idle) when more than the gap passed inside a frame.
  bool timed_out(int64_t now_ms);
  // True when the byte completes a frame (in `frame`); the parser is then idle.
  bool feed(uint8_t b, int64_t now_ms);
};
