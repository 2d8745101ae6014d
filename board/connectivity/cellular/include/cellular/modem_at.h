// The cellular module on USB and its AT port: presence, the first
// "/dev/ttyUSB<n>" (n 2..10), the discard of stale input and the test that
// ends an AT answer. The modem manager above runs the exchange itself.
#pragma once

#include <string>

namespace cellular {

// The module's AT port numbers looked at, in order.
constexpr int kFirstAtPort = 2;
constexpr int kLastAtPort = 10;
// Receive buffer of one exchange; the last byte stays free (8191 kept).
constexpr int kAtBufferSize = 8192;
// Silence that ends an attempt, and that ends the discard of stale input.
constexpr int kAtSilenceMs = 1000;
constexpr int kAtDiscardGapMs = 100;
constexpr int kAtAttempts = 3;
constexpr int kAtBaud = 115200;

// "/dev/ttyUSB<n>" (a unit path).
std::string at_port_path(int n);
// True when a USB device of Sierra Wireless (vendor id 1199) is attached: an
// "idVendor" file under /sys/bus/usb/devices holding "1199".
bool isSierraWirelessModemPresent();
// n = the first existing character device "/dev/ttyUSB<n>", n from 2 to 10;
// 0, or -1 (logged) with n 0 when there is none.
int findFirstExistUSB(int& n);
// Whether the answer so far ends an exchange: it holds a final result "OK",
// "ERROR" or a new-SMS indication "CMTI".
bool at_answer_complete(const std::string& text);
// The same test kept byte by byte over a stream, so that an answer longer
// than the receive buffer still ends at its final result: after the bytes
// seen so far, found() equals at_answer_complete of all of them.
class AtAnswerWatch {
 public:
  void add(char c);
  bool found() const { return found_; }

 private:
  std::string tail_;
  bool found_ = false;
};
// Discards pending input of a serial handle: single bytes while each comes
// within 100 ms of the one before. The discarded text (at most 8191 bytes
// kept) is returned in `buffer`; the count read.
int clearUARTBuff(void* handle, std::string& buffer);
// The text with every occurrence of the unlock password masked ("****").
std::string mask_secret(const std::string& text);
// The unlock command of the privileged AT commands (holds the password).
std::string at_unlock_command();

}  // namespace cellular
