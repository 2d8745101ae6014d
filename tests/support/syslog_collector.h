// The system log of this process, collected from 127.0.0.1:4100, where the
// log client sends every line. Only inside a private network namespace
// (programs linked with the netns main): the port is the collector's own.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "systemlog.h"

namespace unit_test {

class SyslogCollector {
 public:
  SyslogCollector() {
    systemlog_set_mask(~0ull);
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(SYSTEMLOG_PORT);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    if (fd_ >= 0) {
      timeval tv{0, 20000};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
  }
  ~SyslogCollector() {
    if (fd_ >= 0) ::close(fd_);
  }
  SyslogCollector(const SyslogCollector&) = delete;
  SyslogCollector& operator=(const SyslogCollector&) = delete;
  bool ok() const { return fd_ >= 0; }
  // Everything received so far: the text of each datagram, then a line feed.
  std::string text() {
    std::lock_guard<std::mutex> lk(mu_);
    char buf[8192];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (n > SYSTEMLOG_HEADER_SIZE) all_.append(buf + SYSTEMLOG_HEADER_SIZE, n - SYSTEMLOG_HEADER_SIZE) += "\n";
    }
    return all_;
  }

 private:
  int fd_ = -1;
  std::mutex mu_;
  std::string all_;
};

}  // namespace unit_test
