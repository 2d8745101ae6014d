// The Pelco-D pan-tilt head played by a python3 emulator on a pseudo-terminal
// (tests/support/pty_peer.h), by default at "/dev/ttymxc2": it cuts what
// arrives into 7-byte frames at their 0xFF sync byte and logs each one with
// the line speed it came at ("frame <baud> <hex>").
#pragma once

#include <string>
#include <vector>

#include "pty_peer.h"

namespace pty_test {

inline const char* k_pelcod_head = R"PY(
BAUD = {termios.B2400: 2400, termios.B4800: 4800, termios.B9600: 9600, termios.B19200: 19200}
buf = b''
def on_rx(data):
    global buf
    frames, buf = cut_frames(buf + data, b'\xff', 7)
    for f in frames:
        log('frame', BAUD.get(ospeed(), ospeed()), hexs(f))
)PY";

class PelcoDHead {
 public:
  explicit PelcoDHead(const unit_test::TempRoot& root, const std::string& dev = "/dev/ttymxc2")
      : peer_(root, dev, k_pelcod_head) {}
  bool ready() { return peer_.ready(); }
  // The frames received, as hex.
  std::vector<std::string> frames() const {
    std::vector<std::string> out;
    for (const auto& l : peer_.lines("frame")) out.push_back(l.substr(l.find(' ') + 1));
    return out;
  }
  // The frames received with the line speed of each: "<baud> <hex>".
  std::vector<std::string> frames_at_speed() const { return peer_.lines("frame"); }
  std::string tty() const { return peer_.tty(); }

 private:
  PyPeer peer_;
};

}  // namespace pty_test
