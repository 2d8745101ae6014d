// A minimal RTSP client for the cases real clients cannot show: raw
// requests, a reader that stops reading, interleaved packets by channel.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace live_test {

class RawRtsp {
 public:
  // `source`: a local address to connect from (e.g. "127.0.0.5"), so that
  // a test can act as several peers.
  explicit RawRtsp(int port = 554, int rcvbuf = 0, const char* source = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    if (source) {
      sockaddr_in s{};
      s.sin_family = AF_INET;
      inet_pton(AF_INET, source, &s.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&s), sizeof s);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawRtsp() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  int fd() const { return fd_; }

  bool send_raw(const std::string& s) { return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == (ssize_t)s.size(); }

  // Sends a request and returns the whole response (headers and body), or
  // "" on time-out or close. Interleaved packets before it are skipped.
  std::string request(const std::string& method, const std::string& uri, const std::string& headers = {}) {
    std::string r = method + " " + uri + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq_) + "\r\n" + headers + "\r\n";
    if (!send_raw(r)) return {};
    return read_response();
  }

  std::string read_response(int timeout_ms = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
      while (!buf_.empty() && buf_[0] == '$') {
        if (buf_.size() < 4) break;
        size_t l = (static_cast<uint8_t>(buf_[2]) << 8) | static_cast<uint8_t>(buf_[3]);
        if (buf_.size() < 4 + l) break;
        buf_.erase(0, 4 + l);
      }
      size_t end = buf_.find("\r\n\r\n");
      if (!buf_.empty() && buf_[0] != '$' && end != std::string::npos) {
        size_t cl = 0;
        size_t p = buf_.find("Content-Length:");
        if (p != std::string::npos && p < end) cl = std::stoul(buf_.substr(p + 15));
        if (buf_.size() >= end + 4 + cl) {
          std::string out = buf_.substr(0, end + 4 + cl);
          buf_.erase(0, end + 4 + cl);
          return out;
        }
      }
      if (!fill(deadline)) return {};
    }
  }

  // Next interleaved packet (channel, payload); false on time-out.
  bool read_packet(int* channel, std::string* payload, int timeout_ms = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
      if (buf_.size() >= 4 && buf_[0] == '$') {
        size_t l = (static_cast<uint8_t>(buf_[2]) << 8) | static_cast<uint8_t>(buf_[3]);
        if (buf_.size() >= 4 + l) {
          *channel = static_cast<uint8_t>(buf_[1]);
          *payload = buf_.substr(4, l);
          buf_.erase(0, 4 + l);
          return true;
        }
      } else if (!buf_.empty() && buf_[0] != '$') {
        read_response(0);  // drop an interleaved response
        if (!buf_.empty() && buf_[0] != '$') buf_.clear();
      }
      if (!fill(deadline)) return false;
    }
  }

  // Whether the server ends the connection within timeout_ms (data before
  // the end is skipped).
  bool closed_by_server(int timeout_ms = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char b[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n <= 0) return true;
    }
    return false;
  }

  static std::string header(const std::string& resp, const std::string& name) {
    size_t p = resp.find("\r\n" + name + ":");
    if (p == std::string::npos) return {};
    p += name.size() + 3;
    while (p < resp.size() && resp[p] == ' ') ++p;
    return resp.substr(p, resp.find("\r\n", p) - p);
  }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char b[65536];
    ssize_t n = ::recv(fd_, b, sizeof b, 0);
    if (n <= 0) return false;
    buf_.append(b, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool ok_ = false;
  int cseq_ = 0;
  std::string buf_;
};

}  // namespace live_test
