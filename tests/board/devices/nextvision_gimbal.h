// The NextVision gimbal played by a python3 emulator on a pseudo-terminal
// (tests/support/pty_peer.h). Its own frame code, written from the gimbal's
// 20-byte frame layout: it cuts what arrives into frames at B0 3B, logs each
// one ("frame <ms> <hex>"), checks the sum and the fixed bytes ("bad <hex>
// <reason>") and decodes a good command frame back into the fields of the user
// command, in the record's order ("cmd <name>=<value> ...").
//
// What a frame carries of each field: the flags mode_select, high_flag and
// toggle_flag, and the clear_bit fields only as zero or not (shown 0 or 1);
// three bits of zoom_code, two of range_code, twelve of tilt_x and tilt_y;
// tilt_mode only as 1, 2 or neither (0). Bits with their own meaning win over
// the field that shares their byte: bits 6 and 7 of byte 3 (so command_code
// keeps bits 0-5), bits 2, 5 and 6 of byte 4 (the clear_bit fields; flags_byte
// keeps the others), bit 4 of byte 5 (toggle_flag) and bits 6-7 of byte 5
// (range_code; mode_value keeps bits 0-3 and 5).
//
// With `status` set, it sends every 20 ms a status frame with a wrong sum
// (view byte 10) followed by a good one (view byte 0, angles 0x2000 and
// 0x2001, mode 5, flag set).
#pragma once

#include <string>
#include <vector>

#include "pty_peer.h"

namespace pty_test {

inline const char* k_nextvision_gimbal = R"PY(
FIELDS = ('mode_select', 'zoom_code', 'command_code', 'tilt_x', 'tilt_y', 'flags_byte', 'tilt_mode',
          'high_flag', 'toggle_flag', 'mode_value', 'range_code', 'clear_bit6', 'clear_bit5', 'clear_bit2')
def bit(v, n):
    return (v >> n) & 1
def fault(f):
    if (sum(f[:19]) & 0xFF) != f[19]:
        return 'sum'
    if f[2] != 0x77:
        return 'type'
    if f[6] or f[8] or any(f[10:14]) or f[9] != 1 or f[17] != 0x80:
        return 'fixed'
    if f[7] & 0x1F or f[14] & 0x03 or f[18] & 0xC3:
        return 'spare'
    if f[14] & 0xC0 == 0xC0:
        return 'tilt_mode'
    return None
def fields(f):
    b3, b4, b5, b14, b18 = f[3], f[4], f[5], f[14], f[18]
    tilt_x = (f[15] << 4) | (((b14 >> 4) & 3) << 2) | ((b18 >> 4) & 3)
    tilt_y = (f[16] << 4) | (((b14 >> 2) & 3) << 2) | ((b18 >> 2) & 3)
    tilt_mode = 1 if bit(b14, 7) else 2 if bit(b14, 6) else 0
    v = (bit(b3, 6), f[7] >> 5, b3 & 0x3F, tilt_x, tilt_y, b4 & 0x9B, tilt_mode,
         bit(b3, 7), bit(b5, 4), b5 & 0x2F, b5 >> 6, 1 - bit(b4, 6), 1 - bit(b4, 5), 1 - bit(b4, 2))
    return ' '.join('%s=%d' % nv for nv in zip(FIELDS, v))
def status(view, good):
    f = bytearray(20)
    f[0], f[1], f[2] = 0xB0, 0x3B, 0x77
    f[3] = 0x85
    f[4] = 0x40
    f[5] = view
    f[7] = 0x80
    f[8] = 0x80
    f[19] = sum(f[:19]) & 0xFF
    if not good:
        f[19] ^= 0x55
    return bytes(f)
buf = b''
last = 0
def on_rx(data):
    global buf
    frames, buf = cut_frames(buf + data, b'\xb0\x3b', 20)
    for f in frames:
        log('frame', now_ms(), hexs(f))
        why = fault(f)
        if why:
            log('bad', hexs(f), why)
        else:
            log('cmd', fields(f))
def on_tick():
    global last
    if STATUS and now_ms() - last >= 20:
        last = now_ms()
        send(status(10, False) + status(0, True))
)PY";

class NextVisionGimbal {
 public:
  NextVisionGimbal(const unit_test::TempRoot& root, const std::string& dev, bool status = false)
      : peer_(root, dev, std::string("STATUS = ") + (status ? "True" : "False") + "\n" + k_nextvision_gimbal) {}
  bool ready() { return peer_.ready(); }
  struct Frame {
    long ms;  // since the emulator started
    std::string hex;
  };
  // The frames received, in order.
  std::vector<Frame> frames() const {
    std::vector<Frame> out;
    for (const auto& l : peer_.lines("frame")) out.push_back({std::stol(l.substr(0, l.find(' '))), l.substr(l.find(' ') + 1)});
    return out;
  }
  // The decoded command of each good frame: "mode_select=... clear_bit2=...".
  std::vector<std::string> commands() const { return peer_.lines("cmd"); }
  // The frames that failed a check: "<hex> <reason>".
  std::vector<std::string> bad() const { return peer_.lines("bad"); }
  std::string tty() const { return peer_.tty(); }

 private:
  PyPeer peer_;
};

}  // namespace pty_test
