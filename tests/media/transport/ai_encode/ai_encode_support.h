// Shared pieces of the AI encode tests: a UDP collector that keeps every
// datagram in order, the independent Python packet reader, and ffmpeg's
// count of the pictures it decodes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <rapidjson/document.h>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cmd_runner.h"

namespace ai_test {

const std::string kReader = std::string(AI_TEST_DIR) + "/ai_packet_reader.py";

class UdpCollector {
 public:
  explicit UdpCollector(int port) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    // Room for bursts of 64 KiB datagrams while this thread is slow (the
    // forced size needs the namespace's admin right; the plain one is capped).
    int big = 8 << 20;
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big)) != 0)
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    timeval tv{0, 100000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    if (ok_) th_ = std::thread([this] { run(); });
  }
  ~UdpCollector() {
    run_ = false;
    if (th_.joinable()) th_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }
  std::vector<uint8_t> bytes() {
    std::lock_guard<std::mutex> g(m_);
    return data_;
  }
  size_t datagrams() {
    std::lock_guard<std::mutex> g(m_);
    return count_;
  }
  std::set<size_t> sizes() {
    std::lock_guard<std::mutex> g(m_);
    return sizes_;
  }
  size_t max_datagram() {
    std::lock_guard<std::mutex> g(m_);
    return max_;
  }
  void clear() {
    std::lock_guard<std::mutex> g(m_);
    data_.clear();
    count_ = 0;
    max_ = 0;
    sizes_.clear();
  }

 private:
  void run() {
    std::vector<uint8_t> buf(70000);
    while (run_) {
      ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
      if (n <= 0) continue;
      std::lock_guard<std::mutex> g(m_);
      data_.insert(data_.end(), buf.begin(), buf.begin() + n);
      ++count_;
      if (size_t(n) > max_) max_ = size_t(n);
      sizes_.insert(size_t(n));
    }
  }
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> run_{true};
  std::thread th_;
  std::mutex m_;
  std::vector<uint8_t> data_;
  size_t count_ = 0, max_ = 0;
  std::set<size_t> sizes_;
};

inline std::string run(const std::vector<std::string>& argv, int timeout_ms, int* rc = nullptr) {
  std::string out;
  cmdr_opts o;
  o.flags = CMDR_CAPTURE | CMDR_DISCARD_ERR;
  o.out = &out;
  o.timeout_ms = timeout_ms;
  int r = cmdr_run(argv, o);
  if (rc) *rc = r;
  return out;
}

// Runs the Python reader over the bytes (written to `dir`/name); the parsed
// summary in `doc`. The pictures land in dir/name_box.bin and dir/name_bg.bin.
inline bool read_packets(const std::string& dir, const std::string& name, const std::vector<uint8_t>& bytes,
                         rapidjson::Document& doc) {
  const std::string path = dir + "/" + name;
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const std::string json = run({"python3", kReader, path, path}, 60000);
  doc.Parse(json.c_str());
  return !doc.HasParseError() && doc.IsObject();
}

// Pictures ffmpeg decodes from a file of concatenated access units.
inline int decoded_frames(const std::string& file) {
  const std::string out = run({"ffprobe", "-v", "error", "-f", "h264", "-count_frames", "-select_streams", "v:0",
                               "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", file},
                              60000);
  return std::atoi(out.c_str());
}

}  // namespace ai_test
