// VISCA zoom block camera on a serial line. The link finds the camera's bit
// rate by probing, runs a reader that cuts the byte stream into VISCA
// messages, and answers one command (hexadecimal text) with the camera's
// answer (upper-case hexadecimal text).
//
// The device path is a unit path: "/dev/ttymxc2" opens UNIT_ROOT/dev/ttymxc2.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

// Protocol numbers of the VISCA link.
namespace visca {
constexpr unsigned char REPLY_MASK = 0xF0;      // high nibble of a camera reply
constexpr unsigned char REPLY_NIBBLE = 0x90;    // 9n: reply of camera n
constexpr unsigned char BROADCAST = 0x88;       // broadcast message
constexpr unsigned char TERMINATOR = 0xFF;      // last byte of every message
constexpr unsigned char INQUIRY = 0x09;         // second byte of an inquiry
constexpr unsigned char KIND_ACK = 0x40;        // 9n 4x FF
constexpr unsigned char KIND_COMPLETION = 0x50; // 9n 5x FF, or 9n 50 ... FF (inquiry reply)
constexpr unsigned char KIND_ERROR = 0x60;      // 9n 6x ... FF
constexpr size_t MIN_MESSAGE = 3;
constexpr size_t MAX_MESSAGE = 16;              // longer without FF: dropped
constexpr size_t RX_QUEUE_CAP = 64;             // messages kept; oldest dropped beyond
}  // namespace visca

// Cuts a VISCA byte stream into messages: a message starts with 9n or 88 and
// ends with FF after at least three bytes. Other first bytes are skipped one
// by one; a message that passes MAX_MESSAGE bytes without FF is dropped.
class visca_assembler {
 public:
  // Feeds one byte; true when it completed a message (then in `out`).
  bool push(unsigned char byte, std::string& out);
  uint64_t dropped() const { return dropped_; }

 private:
  std::string cur_;
  uint64_t dropped_ = 0;
};

class sonyblock {
 public:
  struct RxPacket {
    std::string bytes;
    std::chrono::steady_clock::time_point when;
  };

  static constexpr unsigned char VISCA_PING[4] = {0x88, 0x30, 0x01, 0xFF};
  static constexpr int BAUD_LIST[2] = {115200, 9600};
  static constexpr int CMD_RESTART_COUNT = 9;
  static const char* const cmd_restart[CMD_RESTART_COUNT];
  static constexpr int START_ATTEMPTS = 10;
  static constexpr int PROBE_WAIT_MS = 500;

  explicit sonyblock(const std::string& path);
  ~sonyblock();
  sonyblock(const sonyblock&) = delete;
  sonyblock& operator=(const sonyblock&) = delete;

  // Probes (up to ten attempts), starts the reader and sends the start-up
  // commands. 0 connected, -1 no answer or stopped. A started object answers 0.
  int start();
  // Ends a running start() from another thread within one probe, joins the
  // reader and closes the port.
  void stop();
  // Sends one command (hexadecimal text) and waits up to timeout ms for its
  // answer. Messages queued before the command are dropped first.
  bool query_msg(const std::string& command, std::string& reply, int timeout);
  bool send_msg(const std::string& command);
  void clear_queue();

  bool is_connected() const { return running_; }
  int speed() const { return speed_; }
  size_t queued();
  uint64_t rx_dropped() const { return rx_dropped_; }

  static bool is_hex_string(const std::string& text);
  static std::string hex2visca(const std::string& text);
  static std::string visca2hex(const std::string& bytes);
  static bool is_visca_complete(const std::string& bytes);
  // Whether `msg` answers `command` (both raw bytes).
  static bool accepts(const std::string& command, const std::string& msg);

 private:
  bool apply_termios(int speed, int parity);
  bool try_connect(int speed, int parity);
  bool wait_visca_response(int ms);
  int is_have_char(int ms);
  void reader_loop();
  void close_fd();
  // Sleeps up to ms; true when a stop was asked for.
  bool wait_stop(int ms);

  std::string path_;
  std::atomic<int> fd_{-1};
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_req_{false};
  int speed_ = 0;
  int parity_ = 0;

  std::mutex rx_mutex_;
  std::deque<RxPacket> rx_queue_;
  std::atomic<uint64_t> rx_dropped_{0};

  std::mutex query_mutex_;
  std::mutex life_mutex_;  // start's probing and stop's tear-down
  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  std::thread reader_;
};
