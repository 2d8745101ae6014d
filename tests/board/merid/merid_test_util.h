// Shared pieces of the Merid core tests: a pinned time zone, a file reader, a
// clock that tests drive, and the microcontroller emulator (python3, its own
// frame code) on the pseudo-terminal at "/dev/ttymxc2".
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pty_peer.h"
#include "merid/merid_clock.h"

namespace merid_test {

// Pins TZ for the object's life.
class PinnedZone {
 public:
  explicit PinnedZone(const char* tz = "UTC0") {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~PinnedZone() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

inline std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Every file of the user log in `dir` (the unit's /management/log), one after
// the other.
inline std::string user_log_text(const std::string& dir) {
  std::string all;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) all += read_file(e.path().string());
  return all;
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

// A clock that runs as fast as the threads sleep: every sleep advances the
// monotonic time by its length at once; a jump adds time once. The wall clock
// is fixed unless a test sets it.
struct FastClock {
  static inline std::atomic<uint32_t> mono{1000};
  static inline std::atomic<time_t> wall{0};
  static inline std::atomic<uint32_t> pending_jump{0};
  static uint32_t mono_ms() { return mono.load(); }
  static time_t wall_now() { return wall.load() ? wall.load() : ::time(nullptr); }
  static bool sleep(MeridWaker& w, int ms) {
    if (w.stopped()) return false;
    mono.fetch_add(static_cast<uint32_t>(ms) + pending_jump.exchange(0));
    // Let other threads run; a stop still ends the sleep at once.
    return w.sleep_real(0);
  }
  static const merid_clock_t* clock() {
    static const merid_clock_t c = {mono_ms, wall_now, sleep};
    return &c;
  }
};

// The python3 emulator of the microcontroller. `handle` is python text of
// `def handle(cid, data):` returning the bytes to put on the line (or b'');
// `frame(cid, data)` builds a reply frame with the emulator's own checksum.
// Every request is logged as "req <frame hex> ok|bad".
inline std::string stm_body(const std::string& handle) {
  return R"PY(
_buf = b''
def frame(cid, data):
    data = bytes(data)
    body = bytes([cid, len(data)]) + data
    return bytes([0xA5, (0xA5 + sum(body)) & 0xFF]) + body
def on_rx(data):
    global _buf
    log('rx', now_ms(), hexs(data))
    _buf += data
    while True:
        i = _buf.find(b'\xa5')
        if i < 0:
            _buf = b''
            return
        _buf = _buf[i:]
        if len(_buf) < 4 or len(_buf) < 4 + _buf[3]:
            return
        f, _buf = _buf[:4 + _buf[3]], _buf[4 + _buf[3]:]
        ok = ((0xA5 + sum(f[2:])) & 0xFF) == f[1]
        log('req', hexs(f), 'ok' if ok else 'bad')
        out = handle(f[2], f[4:])
        if out:
            send(out)
)PY" + handle;
}

// Replies with one byte equal to the command id to everything.
inline const char* kEchoHandle = R"PY(
def handle(cid, data):
    return frame(cid, [cid])
)PY";

}  // namespace merid_test
