// The operator's station of the Quorril tests: one python3 process
// (quorril_client.py in serve mode) for the whole test, one request per line
// and one answer line each. Commands go back to back from one client, and a
// poll costs no process start, so short states are not missed.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "test_peer.h"

namespace quorril_test {

// The interpreter the build found, which has the python3 packages the tests use.
inline const char* const kPython = unit_test::python3();

class station_t {
 public:
  station_t() = default;
  station_t(const station_t&) = delete;
  station_t& operator=(const station_t&) = delete;
  ~station_t() { close(); }

  // The answer line of one request ("REPLY <hex>", "NOREPLY -", ...); the
  // words are the station's command-line words after the host.
  std::string ask_line(const std::vector<std::string>& args) {
    if (!started_) begin();
    std::string line;
    for (size_t i = 0; i < args.size(); ++i) line += (i ? " " : "") + args[i];
    line += "\n";
    if (!to_ || std::fputs(line.c_str(), to_) < 0 || std::fflush(to_) != 0) {
      ADD_FAILURE() << "station not running";
      return "";
    }
    char buf[512] = {};
    if (!std::fgets(buf, sizeof buf, from_)) {
      ADD_FAILURE() << "station gave no answer";
      return "";
    }
    std::string out(buf);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

  // The reply's bytes; empty (and a failure) for anything but a checked reply.
  std::vector<uint8_t> ask(const std::vector<std::string>& args) {
    const std::string line = ask_line(args);
    std::vector<uint8_t> bytes;
    std::istringstream in(line);
    std::string word, hex;
    in >> word >> hex;
    if (word != "REPLY") {
      ADD_FAILURE() << "station: " << line;
      return bytes;
    }
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
  }

  void close() {
    if (to_) std::fclose(to_);
    if (from_) std::fclose(from_);
    to_ = from_ = nullptr;
    // Its standard input closed, the station ends; one stuck in a request is
    // ended by the test.
    unit_test::wait_peer(pid_, 2000);
    unit_test::stop_peer(pid_);
  }

 private:
  void begin() {
    started_ = true;
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    const std::string script = std::string(UNIT_TEST_DIR) + "/quorril_client.py";
    pid_ = unit_test::start_peer({kPython, script, "127.0.0.1", "serve"}, unit_test::PeerStreams{in[0], out[1], -1});
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
  }

  bool started_ = false;
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

// Reply 100's code for a command; -1 for any other answer.
inline int code_of(const std::vector<uint8_t>& r, int command) {
  if (r.size() != 7 || r[1] != 100 || r[3] != 2 || r[4] != 0 || r[5] != command) return -1;
  return r[6];
}

// A datagram as hex, its checksum byte the 8-bit sum of the first
// `summed` bytes (the whole datagram when summed < 0) with that byte as 0.
inline std::string datagram_hex(uint8_t command, const std::vector<uint8_t>& payload, int summed = -1) {
  std::vector<uint8_t> d{0xA5, command, 0, static_cast<uint8_t>(payload.size() & 0xFF),
                         static_cast<uint8_t>(payload.size() >> 8)};
  d.insert(d.end(), payload.begin(), payload.end());
  const size_t n = summed < 0 ? d.size() : static_cast<size_t>(summed);
  unsigned sum = 0;
  for (size_t i = 0; i < n && i < d.size(); ++i) sum += d[i];
  d[2] = static_cast<uint8_t>(sum);
  static const char* kHex = "0123456789abcdef";
  std::string hex;
  for (uint8_t b : d) {
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return hex;
}

}  // namespace quorril_test
