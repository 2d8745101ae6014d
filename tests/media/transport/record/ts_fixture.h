// Test helpers for the recording tests: real H.264 MPEG-TS made by the ffmpeg
// command line, cut into 1316-byte chunks with key-frame flags and times read
// from the stream itself, and ffprobe read-backs.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "cmd_runner.h"
#include "unit_test_support.h"

namespace rec_test {

struct Chunk {
  std::string bytes;
  int flags = 0;        // 1: a video key frame starts in this chunk
  int64_t time_us = 0;  // PTS of the last video frame begun, from the first one
};

using unit_test::have_tool;

inline std::string read_file(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string& p, const std::string& d) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << d;
}

inline int64_t file_size(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? (int64_t)st.st_size : -1;
}

inline bool file_exists(const std::string& p) { return file_size(p) >= 0; }

// H.264 in MPEG-TS from the lavfi test source. extra: more encoder options.
inline bool make_ts(const std::string& out, double seconds, int fps, int gop, const std::string& size = "320x240",
                    const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                   "testsrc=size=" + size + ":rate=" + std::to_string(fps), "-t",
                                   std::to_string(seconds), "-c:v", "libx264", "-preset", "ultrafast", "-bf", "0",
                                   "-pix_fmt", "yuv420p", "-g", std::to_string(gop), "-sc_threshold", "0"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.insert(argv.end(), {"-f", "mpegts", out});
  cmdr_opts q;
  q.flags = CMDR_QUIET;
  return cmdr_run(argv, q) == 0;
}

inline int64_t read_pts(const uint8_t* p) {
  return ((int64_t)(p[0] & 0x0e) << 29) | ((int64_t)p[1] << 22) | ((int64_t)(p[2] & 0xfe) << 14) |
         ((int64_t)p[3] << 7) | (p[4] >> 1);
}

// Cuts a TS into chunks of at most `chunk` bytes the way a muxer that
// flushes per frame hands them over: a new chunk begins at the tables (PAT)
// and at each video frame that does not directly follow them. A chunk is
// flagged when a video key frame (random-access indicator) begins in it; its
// time is the PTS of the last video frame begun up to its end.
inline std::vector<Chunk> cut_chunks(const std::string& ts, size_t chunk = 1316) {
  std::vector<Chunk> out;
  int64_t first_pts = -1, last_pts = 0;
  bool cur_has_video = false;
  int video_pid = -1;
  auto close_chunk = [&] {
    if (out.empty() || out.back().bytes.empty()) return;
    out.back().time_us = first_pts < 0 ? 0 : (last_pts - first_pts) * 100 / 9;
  };
  out.emplace_back();
  for (size_t p = 0; p + 188 <= ts.size(); p += 188) {
    auto* k = reinterpret_cast<const uint8_t*>(ts.data() + p);
    int pid = ((k[1] & 0x1f) << 8) | k[2];
    bool pusi = k[1] & 0x40;
    int afc = (k[3] >> 4) & 3;
    size_t pl = 4;
    bool rai = false;
    if (afc & 2) {
      int alen = k[4];
      if (alen > 0) rai = k[5] & 0x40;
      pl = 5 + alen;
    }
    bool video_start = false;
    if ((afc & 1) && pusi && pl + 14 <= 188) {
      const uint8_t* pes = k + pl;
      video_start = pes[0] == 0 && pes[1] == 0 && pes[2] == 1 && (pes[3] & 0xf0) == 0xe0;
    }
    bool boundary = (pid == 0 && pusi) || (video_start && cur_has_video);
    if (!out.back().bytes.empty() && (boundary || out.back().bytes.size() + 188 > chunk)) {
      close_chunk();
      out.emplace_back();
      cur_has_video = false;
    }
    Chunk& c = out.back();
    c.bytes.append(ts, p, 188);
    if (video_start) video_pid = pid;
    if (pid == video_pid) cur_has_video = true;
    if (video_start) {
      const uint8_t* pes = k + pl;
      if (pes[7] & 0x80) {
        int64_t pts = read_pts(pes + 9);
        if (first_pts < 0) first_pts = pts;
        last_pts = pts;
      }
      if (rai) c.flags = 1;
    }
  }
  close_chunk();
  if (out.back().bytes.empty()) out.pop_back();
  return out;
}

struct ProbePacket {
  int64_t pos = -1;
  double pts_time = 0;
  bool key = false;
};

// Video packets as ffprobe reports them; *errors receives ffprobe's error output.
inline std::vector<ProbePacket> probe_video_packets(const std::string& file, std::string* errors = nullptr) {
  std::string out;
  cmdr_opts o;
  o.flags = CMDR_CAPTURE;
  o.out = &out;
  std::vector<ProbePacket> v;
  std::string err_file = file + ".probe_err";
  int rc = cmdr_run({"sh", "-c",
                     "ffprobe -v error -select_streams v -show_entries packet=pos,pts_time,flags -of csv=p=0 \"$1\" "
                     "2>\"$2\"",
                     "sh", file, err_file},
                    o);
  if (errors) *errors = read_file(err_file);
  ::unlink(err_file.c_str());
  if (rc != 0) return v;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    ProbePacket p;
    std::istringstream ls(line);
    std::string f;
    std::vector<std::string> parts;
    while (std::getline(ls, f, ',')) parts.push_back(f);
    if (parts.size() < 3) continue;
    p.pts_time = parts[0].empty() || parts[0] == "N/A" ? 0 : std::stod(parts[0]);
    p.pos = parts[1].empty() || parts[1] == "N/A" ? -1 : std::stoll(parts[1]);
    p.key = parts[2].find('K') != std::string::npos;
    v.push_back(p);
  }
  return v;
}

// ffprobe opens the file and decodes its stream information without errors.
inline bool ffprobe_clean(const std::string& file, std::string* errors) {
  std::string out;
  cmdr_opts o;
  o.flags = CMDR_CAPTURE | CMDR_MERGE_ERR;
  o.out = &out;
  int rc = cmdr_run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", file}, o);
  if (errors) *errors = out;
  return rc == 0 && out.find("h264") != std::string::npos && out.find("rror") == std::string::npos;
}

// Every picture of the file's H.264 stream decodes without an error (probing
// alone decodes only the first few, so a picture cut at the end of a
// recording shows only here). *errors receives FFmpeg's error lines.
inline bool decodes_clean(const std::string& file, std::string* errors) {
  std::string out;
  cmdr_opts o;
  o.flags = CMDR_CAPTURE | CMDR_MERGE_ERR;
  o.out = &out;
  int rc = cmdr_run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                     "stream=codec_name:frame=key_frame", "-of", "csv=p=0", file},
                    o);
  std::string lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);)
    if (l.find("rror") != std::string::npos) lines += l + "\n";
  if (errors) *errors = lines;
  return rc == 0 && out.find("h264") != std::string::npos && lines.empty();
}

struct IndexRecord {
  int64_t offset;
  int32_t sec;
  int32_t reserved;
};

inline std::vector<IndexRecord> read_sdx(const std::string& path) {
  std::string d = read_file(path);
  std::vector<IndexRecord> v(d.size() / 16);
  for (size_t i = 0; i < v.size(); i++) {
    const auto* p = reinterpret_cast<const uint8_t*>(d.data() + i * 16);
    int64_t o = 0;
    for (int b = 7; b >= 0; b--) o = (o << 8) | p[b];
    uint32_t s = p[8] | (p[9] << 8) | (p[10] << 16) | ((uint32_t)p[11] << 24);
    uint32_t r = p[12] | (p[13] << 8) | (p[14] << 16) | ((uint32_t)p[15] << 24);
    v[i] = {o, (int32_t)s, (int32_t)r};
  }
  return v;
}

// Decrypts an encrypted recording with the openssl command line only: the
// RSA header with pkeyutl, then every U-byte unit cut out with dd, each with
// enc -d -aes-256-cbc. The first part's units begin after its header unit;
// later parts carry data units only. The plaintext goes to `out`; returns
// the script's exit status.
inline int decrypt_with_openssl_cli(const std::string& priv, const std::string& out, const std::string& first,
                                    const std::vector<std::string>& later = {}) {
  static const char* script = R"SH(
set -e
priv=$1; out=$2; first=$3; shift 3
w=$(mktemp -d)
head -c 256 "$first" > "$w/h.enc"
openssl pkeyutl -decrypt -inkey "$priv" -pkeyopt rsa_padding_mode:oaep -in "$w/h.enc" -out "$w/h.bin"
key=$(head -c 32 "$w/h.bin" | od -An -tx1 -v | tr -d ' \n')
iv=$(dd if="$w/h.bin" bs=1 skip=32 count=16 2>/dev/null | od -An -tx1 -v | tr -d ' \n')
u=$(dd if="$w/h.bin" bs=1 skip=48 count=4 2>/dev/null | od -An -tu4 | tr -d ' \n')
: > "$out"
dec() { # file first_unit
  n=$(( $(stat -c %s "$1") / u ))
  i=$2
  while [ "$i" -lt "$n" ]; do
    dd if="$1" of="$w/unit" bs="$u" skip="$i" count=1 2>/dev/null
    openssl enc -d -aes-256-cbc -K "$key" -iv "$iv" -in "$w/unit" >> "$out"
    i=$((i + 1))
  done
}
dec "$first" 1
for f in "$@"; do dec "$f" 0; done
rm -rf "$w"
)SH";
  std::vector<std::string> argv = {"sh", "-c", script, "sh", priv, out, first};
  argv.insert(argv.end(), later.begin(), later.end());
  cmdr_opts q;
  q.flags = CMDR_DISCARD_OUT;
  return cmdr_run(argv, q);
}

}  // namespace rec_test
