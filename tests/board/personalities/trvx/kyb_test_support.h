// Helpers of the TRVX tests, in-process and whole-program alike: the python3
// KYB client (kyb_client.py at KYB_CLIENT_PATH, which the including target
// defines), its status lines, the SDP of the DEF STAN 00-82 output's SAP
// announcement, ffmpeg decoding that output, and pixel counts of a picture.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "cmd_runner.h"
#include "socket_layer.h"
#include "unit_test_support.h"

#ifndef KYB_CLIENT_PATH
#error "KYB_CLIENT_PATH (tests/board/personalities/trvx/kyb_client.py) must be defined"
#endif

namespace kyb_test {

constexpr int kSapPort = 9875;

// The interpreter of the python3 peers (the Debian one, with its packages).
constexpr const char* kPython = "/usr/bin/python3";

// Runs one of the test's own tools, its standard output (standard error
// stays the test's, for the log). It never goes through the unit's command runner, so it runs even
// where that runner only records; killed after timeout_ms. `input`, when
// given, is its standard input.
inline std::string run(const std::vector<std::string>& argv, int timeout_ms = 30000,
                       const std::string* input = nullptr) {
  std::string out;
  FILE* in = input ? std::tmpfile() : nullptr;
  if (in) {
    std::fwrite(input->data(), 1, input->size(), in);
    std::fflush(in);
    std::rewind(in);
  }
  struct Closer {
    FILE* f;
    ~Closer() {
      if (f) std::fclose(f);
    }
  } close_in{in};
  int fds[2];
  if (argv.empty() || (input && !in) || ::pipe2(fds, O_CLOEXEC) != 0) return out;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = in ? ::fileno(in) : ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    ::dup2(fds[1], 1);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return out;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  ::kill(pid, SIGKILL);  // a no-op for a peer that has ended
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return out;
}

// kyb_client.py with `args`: its non-empty output lines (one JSON object each).
inline std::vector<std::string> client(std::vector<std::string> args, int timeout_ms = 30000) {
  args.insert(args.begin(), {kPython, KYB_CLIENT_PATH});
  std::istringstream in(run(args, timeout_ms));
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) lines.push_back(l);
  return lines;
}

// A number field of one JSON status line ("key": value); texts are hex.
inline long field(const std::string& line, const std::string& key) {
  const auto p = line.find("\"" + key + "\": ");
  if (p == std::string::npos) return -999999;
  const std::string v = line.substr(p + key.size() + 4);
  if (v.rfind("true", 0) == 0) return 1;
  if (v.rfind("false", 0) == 0) return 0;
  if (v[0] == '"') return std::stol(v.substr(1), nullptr, 16);
  return std::stol(v);
}

// kyb_client.py with `args` as a background child (its output dropped), for a
// GigE sender that must still run when the test acts; stop_child ends it.
inline pid_t start_client(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {kPython, KYB_CLIENT_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  std::vector<char*> a;
  for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  if (FILE* null = std::fopen("/dev/null", "w")) ::dup2(::fileno(null), 1);
  ::execvp(a[0], a.data());
  ::_exit(127);
}

inline void stop_child(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int st = 0;
  ::waitpid(pid, &st, 0);
}

// zlib.crc32 of a text, computed by python3.
inline long python_crc32(const std::string& text) {
  return std::stol(run({kPython, "-c", "import sys,zlib;print(zlib.crc32(sys.argv[1].encode()))", text}));
}

// The first SAP announcement sent to 127.0.0.1:9875 within timeout_ms: its
// SDP text (empty when none came).
inline std::string read_sdp(int timeout_ms) {
  const int s = Socket_UDPServer(kSapPort);
  if (s <= 0) return {};
  std::string out;
  if (Socket_IsRxPacketMS(s, timeout_ms) > 0) {
    char buf[8192];
    const int n = Socket_ReceiveFrom(s, buf, sizeof buf, nullptr, nullptr);
    if (n > 24) out.assign(buf + 24, static_cast<size_t>(n - 24));
  }
  Socket_Close(s);
  return out;
}

// ffmpeg reads `frames` frames of the DEF STAN output as 8-bit grey (Y) and
// gives the most complete one (a frame joined late or missing a packet on a
// loaded machine has zero rows).
inline std::vector<uint8_t> ffmpeg_luma(const unit_test::TempRoot& root, const std::string& sdp, int frames, int w,
                                        int h, std::string* log) {
  root.write("/stan.sdp", sdp);
  const std::string raw = root.at("/stan.gray");
  *log = run({"ffmpeg", "-v", "error", "-y", "-buffer_size", "16777216", "-protocol_whitelist", "file,udp,rtp", "-i",
              root.at("/stan.sdp"), "-frames:v", std::to_string(frames), "-f", "rawvideo", "-pix_fmt", "gray", raw},
             60000);
  std::ifstream in(raw, std::ios::binary);
  std::vector<uint8_t> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t one = static_cast<size_t>(w) * h;
  std::vector<uint8_t> best;
  size_t best_zero = one + 1;
  for (size_t off = 0; off + one <= all.size(); off += one) {
    const size_t zero = static_cast<size_t>(std::count(all.begin() + static_cast<long>(off),
                                                       all.begin() + static_cast<long>(off + one), 0));
    if (zero < best_zero) {
      best_zero = zero;
      best.assign(all.begin() + static_cast<long>(off), all.begin() + static_cast<long>(off + one));
    }
  }
  return best;
}

// Pixels of an 8-bit grey picture (w columns) inside `r` that are above `lo`.
inline int bright_luma(const std::vector<uint8_t>& y, int w, cv::Rect r, int lo) {
  int n = 0;
  for (int row = r.y; row < r.y + r.height; ++row)
    for (int x = r.x; x < r.x + r.width; ++x) n += y[static_cast<size_t>(row * w + x)] > lo;
  return n;
}

// Pixels of a 3-channel picture inside `r` whose channels are all >= lo.
inline int bright(const cv::Mat& img, cv::Rect r, int lo) {
  int n = 0;
  for (int y = r.y; y < r.y + r.height; ++y)
    for (int x = r.x; x < r.x + r.width; ++x) {
      const auto p = img.at<cv::Vec3b>(y, x);
      n += p[0] >= lo && p[1] >= lo && p[2] >= lo;
    }
  return n;
}

}  // namespace kyb_test
