// Recorded access units for the streaming-server tests, made with the ffmpeg
// command line (Annex B with access-unit delimiters, one key frame a second).
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cmd_runner.h"

namespace rtsp_test {

using Frames = std::vector<std::vector<uint8_t>>;

inline int run(const std::vector<std::string>& argv, std::string* out, int timeout_ms) {
  std::string sink;
  cmdr_opts o;
  o.flags = CMDR_CAPTURE | CMDR_MERGE_ERR;
  o.out = out ? out : &sink;
  o.timeout_ms = timeout_ms;
  return cmdr_run(argv, o);
}

// Splits an Annex B stream at its access-unit delimiters.
inline Frames split_access_units(const std::vector<uint8_t>& s, bool h265) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 4 < s.size(); ++i) {
    if (s[i] != 0 || s[i + 1] != 0 || s[i + 2] != 1) continue;
    const uint8_t nal = s[i + 3];
    const bool aud = h265 ? ((nal >> 1) & 0x3F) == 35 : (nal & 0x1F) == 9;
    if (aud) starts.push_back(i > 0 && s[i - 1] == 0 ? i - 1 : i);
  }
  Frames out;
  for (size_t k = 0; k < starts.size(); ++k) {
    const size_t end = k + 1 < starts.size() ? starts[k + 1] : s.size();
    out.emplace_back(s.begin() + static_cast<long>(starts[k]), s.begin() + static_cast<long>(end));
  }
  return out;
}

inline Frames make_clip(const std::string& dir, bool h265, int width, int height, int fps, int seconds,
                        std::string* why) {
  const std::string path = dir + (h265 ? "/clip.hevc" : "/clip.h264");
  const std::string src = "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) +
                          ":rate=" + std::to_string(fps);
  std::vector<std::string> argv = {"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i", src,
                                   "-t", std::to_string(seconds), "-pix_fmt", "yuv420p"};
  if (h265) {
    argv.insert(argv.end(), {"-c:v", "libx265", "-x265-params",
                             "log-level=error:aud=1:repeat-headers=1:bframes=0:keyint=" + std::to_string(fps),
                             "-f", "hevc", path});
  } else {
    argv.insert(argv.end(), {"-c:v", "libx264", "-preset", "veryfast", "-bf", "0", "-g", std::to_string(fps),
                             "-x264-params", "aud=1:repeat-headers=1", "-f", "h264", path});
  }
  std::string out;
  if (run(argv, &out, 120000) != 0) {
    if (why) *why = "ffmpeg failed: " + out;
    return {};
  }
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return split_access_units(bytes, h265);
}

}  // namespace rtsp_test
