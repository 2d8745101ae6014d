// One datagram client kept for a whole test: polls a UDP command server from
// one socket instead of starting a process per question, so that a poll
// costs microseconds and a short state is not missed on a loaded machine.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace unit_test {

class UdpAsker {
 public:
  explicit UdpAsker(int port) {
    to_.sin_family = AF_INET;
    to_.sin_port = htons(static_cast<uint16_t>(port));
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  }
  ~UdpAsker() {
    if (fd_ >= 0) ::close(fd_);
  }
  UdpAsker(const UdpAsker&) = delete;
  UdpAsker& operator=(const UdpAsker&) = delete;

  // Sends `text` as one datagram; false when it could not be sent.
  bool send(const std::string& text) {
    return fd_ >= 0 && ::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to_),
                                sizeof to_) == static_cast<ssize_t>(text.size());
  }
  // Sends `request` and returns the first datagram that comes back within
  // `timeout_ms` ("" when none does). Late answers to earlier questions are
  // dropped first.
  std::string ask(const std::string& request, int timeout_ms = 2000) {
    char buf[65536];
    while (fd_ >= 0 && ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT) >= 0) {
    }
    if (!send(request)) return "";
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return "";
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

 private:
  int fd_ = -1;
  sockaddr_in to_{};
};

}  // namespace unit_test
