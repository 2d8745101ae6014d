// A serial device played by a python3 emulator at the far end of a
// pseudo-terminal whose slave is linked at UNIT_ROOT/<dev>.
//
// The emulator logs "ready", then one line per event to a log file; the
// device body (python text) may define on_rx(data) and on_tick(), and may cut
// what arrives into fixed-size frames with cut_frames(buf, sync, size). The test
// steers it through a command pipe: "send <hex>" writes bytes to the line,
// "sleep <ms>" pauses the emulator; other lines go to the body's
// on_command(words).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_peer.h"
#include "unit_test_support.h"
#include "unit_wait.h"

extern char** environ;

namespace pty_test {

using unit_test::wait_until;

inline const char* k_prelude = R"PY(
import os, sys, time, select, termios, tty
link, logpath, ctlpath = sys.argv[1], sys.argv[2], sys.argv[3]
master, slave = os.openpty()
tty.setraw(slave)
os.makedirs(os.path.dirname(link), exist_ok=True)
try:
    os.unlink(link)
except FileNotFoundError:
    pass
os.symlink(os.ttyname(slave), link)
_log = open(logpath, 'a', buffering=1)
T0 = time.monotonic()
def now_ms():
    return int((time.monotonic() - T0) * 1000)
def log(*a):
    _log.write(' '.join(str(x) for x in a) + '\n')
def hexs(b):
    return b.hex().upper()
def send(b):
    os.write(master, b)
def ospeed():
    return termios.tcgetattr(master)[5]
def cut_frames(buf, sync, size):
    # The whole frames of `size` bytes that begin with `sync`, and the bytes to keep for the next read.
    frames = []
    while True:
        i = buf.find(sync)
        if i < 0:
            return frames, buf[len(buf) - len(sync) + 1:]
        buf = buf[i:]
        if len(buf) < size:
            return frames, buf
        frames.append(buf[:size])
        buf = buf[size:]
def on_rx(data):
    log('rx', now_ms(), hexs(data))
def on_tick():
    pass
def on_command(parts):
    pass
)PY";

inline const char* k_main_loop = R"PY(
ctl = os.open(ctlpath, os.O_RDWR | os.O_NONBLOCK)
cbuf = b''
log('tty', os.ttyname(slave))
log('ready')
while True:
    r, _, _ = select.select([master, ctl], [], [], 0.005)
    if master in r:
        try:
            d = os.read(master, 65536)
        except OSError:
            d = b''
        if d:
            on_rx(d)
    if ctl in r:
        cbuf += os.read(ctl, 65536)
        while b'\n' in cbuf:
            line, cbuf = cbuf.split(b'\n', 1)
            parts = line.decode().split()
            if not parts:
                continue
            if parts[0] == 'send':
                send(bytes.fromhex(parts[1]))
            elif parts[0] == 'sleep':
                time.sleep(int(parts[1]) / 1000.0)
            else:
                on_command(parts)
            log('did', parts[0])
    on_tick()
)PY";

class PyPeer {
 public:
  // dev: the unit path of the device ("/dev/ttymxc2"); body: python text.
  PyPeer(const unit_test::TempRoot& root, const std::string& dev, const std::string& body) {
    const std::string dir = root.at("/peer" + dev);
    std::string mk = "mkdir -p '" + dir + "'";
    if (std::system(mk.c_str()) != 0) return;
    script_ = dir + "/peer.py";
    log_ = dir + "/log";
    ctl_ = dir + "/ctl";
    link_ = root.at(dev);
    std::ofstream(script_) << k_prelude << body << "\n" << k_main_loop;
    ::mkfifo(ctl_.c_str(), 0600);
    pid_ = unit_test::start_peer({"python3", "-u", script_, link_, log_, ctl_});
  }
  ~PyPeer() { unit_test::stop_peer(pid_); }
  PyPeer(const PyPeer&) = delete;
  PyPeer& operator=(const PyPeer&) = delete;

  // Waits for the emulator's "ready"; false at once when it ended without it
  // (its error is on the test's output), or when it is not ready after `ms`.
  bool ready(int ms = unit_test::kPeerStartMs) {
    bool up = false;
    wait_until(
        [&] {
          up = log().find("ready\n") != std::string::npos;
          return up || unit_test::wait_peer(pid_, 0) >= 0 || pid_ <= 0;
        },
        ms);
    return up;
  }
  std::string log() const {
    std::ifstream f(log_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Lines of the log whose first word is `kind`, without that word.
  std::vector<std::string> lines(const std::string& kind) const {
    std::vector<std::string> out;
    std::istringstream in(log());
    std::string line;
    while (std::getline(in, line))
      if (line.rfind(kind + " ", 0) == 0) out.push_back(line.substr(kind.size() + 1));
    return out;
  }
  // Everything the device received, as upper-case hex (from "rx <ms> <hex>" lines).
  std::string received() const {
    std::string all;
    for (const auto& l : lines("rx")) all += l.substr(l.find(' ') + 1);
    return all;
  }
  void command(const std::string& line) const {
    const int fd = ::open(ctl_.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) return;
    const std::string text = line + "\n";
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
  }
  void send_hex(const std::string& hex) const { command("send " + hex); }
  // The pts path of the slave, as the emulator reported it.
  std::string tty() const {
    auto l = lines("tty");
    return l.empty() ? std::string() : l.front();
  }

 private:
  pid_t pid_ = -1;
  std::string script_, log_, ctl_, link_;
};

inline std::string to_hex(const std::string& bytes) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

using unit_test::open_count;

}  // namespace pty_test
