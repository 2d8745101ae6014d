// Shared pieces of the control protocol tests: a unit root with a read
// configuration, the command log in dry mode, a board core that only records,
// frame helpers and a bounded wait.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "control_board.h"
#include "control_protocol.h"
#include "qbxr_cfg.h"
#include "unit_test_support.h"

namespace ctl_test {

using bytes = std::vector<uint8_t>;

// A request frame with a correct checksum.
bytes frame(uint8_t id, const bytes& payload);
// Runs callFunc on a frame whose payload is zero beyond the given bytes; the
// reply as a full frame.
bytes call(uint8_t id, const bytes& payload);
bytes status(uint8_t st, uint8_t id);  // the status reply frame
inline bytes ok(uint8_t id) { return status(CTL_STATUS_OK, id); }
inline bytes fail(uint8_t id) { return status(CTL_STATUS_FAIL, id); }

// What the recording board core saw.
struct board_log {
  int power_off = 0, reboot = 0, factory = 0, reset_hw = 0;
  std::vector<int> apps, bridges_on, bridges_off;
  int temperature = 41;  // -1: cannot read
};
board_log& recorded();
void install_recording_board();

// A unit root (also the working directory), the configuration read from it,
// the command log in dry mode.
class Unit {
 public:
  Unit();
  ~Unit();
  unit_test::TempRoot root;
  std::unique_ptr<qbxr_cfg> cfg;
  std::string cmd_log() const;
  // The main configuration file as libconfig reads it back; the value at path or "".
  std::string cfg_value(const std::string& path) const;
  void reread();

 private:
  std::string old_cwd_;
};

bool wait_for(const std::function<bool()>& pred, int ms = 10000);

// Runs a shell command line of the test (fixed text); its exit status and output.
int run_text(const std::string& line, std::string& out);

std::string hex(const bytes& b);

// A UDP socket bound on loopback (port 0: any); the tests' client of the
// control servers and listener of their peers.
struct UdpSocket {
  int fd = -1;
  explicit UdpSocket(int port = 0);
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  void send(int port, const void* data, size_t n) const;
  void send(int port, const bytes& b) const { send(port, b.data(), b.size()); }
  void send(int port, const std::string& s) const { send(port, s.data(), s.size()); }
  // Closes the socket early (the port is free again).
  void shut();
  // One datagram within ms; false on time-out or error.
  bool recv(bytes& out, int ms) const;
};

}  // namespace ctl_test
