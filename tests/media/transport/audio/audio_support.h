// Helpers of the audio tests: a sound card for ALSA off the board (the
// unitsim PCM type, loaded through a configuration under a temporary
// UNIT_ROOT), tones made by the ffmpeg command line, and a tone detector.
#pragma once

#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cmd_runner.h"
#include "test_peer.h"
#include "unit_test_support.h"

extern char** environ;

namespace audio_test {

inline std::string build_dir() {
  char exe[PATH_MAX] = {};
  ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  std::string dir = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string();
  return dir.substr(0, dir.rfind('/')) + "/../../..";
}

inline std::string sim_module() { return build_dir() + "/platform/alsasim/libpcm_unitsim.so"; }

// ALSA_CONFIG_PATH pointing at a configuration whose "default" PCM is the
// sound-card stand-in, capturing `infile` (empty: silence; a missing file
// makes the device fail to open) and appending playback to out().
class SoundCard {
 public:
  explicit SoundCard(const std::string& infile, const std::string& extra = "") {
    out_ = root_.at("/playback.raw");
    std::string conf = "pcm_type.unitsim { lib \"" + sim_module() + "\" }\n";
    conf += "pcm.!default { type unitsim";
    if (!infile.empty()) conf += " infile \"" + infile + "\"";
    conf += " outfile \"" + out_ + "\" }\n" + extra;
    root_.write("/etc/asound.conf", conf);
    const char* old = std::getenv("ALSA_CONFIG_PATH");
    if (old) old_ = old, had_old_ = true;
    ::setenv("ALSA_CONFIG_PATH", root_.at("/etc/asound.conf").c_str(), 1);
  }
  ~SoundCard() {
    if (had_old_)
      ::setenv("ALSA_CONFIG_PATH", old_.c_str(), 1);
    else
      ::unsetenv("ALSA_CONFIG_PATH");
  }
  SoundCard(const SoundCard&) = delete;
  SoundCard& operator=(const SoundCard&) = delete;
  const std::string& out() const { return out_; }
  const unit_test::TempRoot& root() const { return root_; }

 private:
  unit_test::TempRoot root_;
  std::string out_, old_;
  bool had_old_ = false;
};

// A sine tone of `seconds` written by ffmpeg as raw samples of `fmt`
// ("s16le", "u8", "alaw", ...) or into a file whose name gives the format.
inline bool make_tone(const std::string& path, int freq, int rate, int channels, double seconds,
                      const std::string& fmt = "s16le", const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                   "sine=frequency=" + std::to_string(freq) + ":sample_rate=" + std::to_string(rate) +
                                       ":duration=" + std::to_string(seconds),
                                   "-ac", std::to_string(channels)};
  argv.insert(argv.end(), extra.begin(), extra.end());
  if (!fmt.empty()) {
    argv.push_back("-f");
    argv.push_back(fmt);
  }
  argv.push_back(path);
  return cmdr_run(argv, {CMDR_QUIET}) == 0;
}

inline std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Share of the signal's energy at `freq` (channel 0 of interleaved s16):
// near 1 for a pure tone at that frequency, near 0 for another.
inline double tone_share(const int16_t* s, size_t frames, int channels, int rate, double freq) {
  if (frames < 16) return 0;
  const double w = 2 * M_PI * freq / rate;
  const double coeff = 2 * std::cos(w);
  double q1 = 0, q2 = 0, energy = 0;
  for (size_t i = 0; i < frames; i++) {
    const double x = s[i * static_cast<size_t>(channels)];
    energy += x * x;
    const double q0 = coeff * q1 - q2 + x;
    q2 = q1;
    q1 = q0;
  }
  if (energy <= 0) return 0;
  const double power = q1 * q1 + q2 * q2 - coeff * q1 * q2;
  return 2 * power / (static_cast<double>(frames) * energy);
}

inline double tone_share(const std::vector<int16_t>& s, int channels, int rate, double freq) {
  return tone_share(s.data(), s.size() / static_cast<size_t>(channels), channels, rate, freq);
}

inline double rms(const std::vector<int16_t>& s) {
  double e = 0;
  for (int16_t v : s) e += static_cast<double>(v) * v;
  return s.empty() ? 0 : std::sqrt(e / static_cast<double>(s.size()));
}

// A program started in the background as a peer of the test; ended with its
// group by the destructor, and with the test however it ends.
class Background {
 public:
  explicit Background(const std::vector<std::string>& argv) : pid_(unit_test::start_peer(argv)) {}
  ~Background() { unit_test::stop_peer(pid_); }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  bool ok() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

}  // namespace audio_test
