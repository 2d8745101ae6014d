// Helpers of the TRVX tests, in-process and whole-program alike: the python3
// KYB client (kyb_client.py at KYB_CLIENT_PATH, which the including target
// defines), its status lines, the SDP of the DEF STAN 00-82 output's SAP
// announcement, ffmpeg decoding that output, and pixel counts of a picture.
#pragma once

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
#include "test_peer.h"
#include "unit_test_support.h"

#ifndef KYB_CLIENT_PATH
#error "KYB_CLIENT_PATH (tests/board/personalities/trvx/kyb_client.py) must be defined"
#endif

namespace kyb_test {

constexpr int kSapPort = 9875;

// The interpreter of the python3 peers (the one the build found, with its packages).
inline const char* const kPython = unit_test::python3();

// Runs one of the test's own tools as a peer of the test, its standard output
// (standard error stays the test's, for the log). It never goes through the
// unit's command runner, so it runs even where that runner only records;
// killed after timeout_ms. `input`, when given, is its standard input.
inline std::string run(const std::vector<std::string>& argv, int timeout_ms = 30000,
                       const std::string* input = nullptr) {
  std::string out;
  unit_test::RunOptions o;
  o.timeout_ms = timeout_ms;
  o.input = input;
  unit_test::run_peer(argv, &out, o);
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

// kyb_client.py with `args` as a peer of the test running in the background
// (its output dropped), for a GigE sender that must still run when the test
// acts: it ends when the returned peer goes or is stopped, on every exit path.
inline unit_test::Peer start_client(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {kPython, KYB_CLIENT_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return unit_test::Peer(argv, "/dev/null");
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
