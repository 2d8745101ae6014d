// Sustained write rate of the TS recording writer (direct synchronous I/O,
// 64 KiB units, index on) against dd oflag=direct,sync with the same unit on
// the same file system, in the same run.
//
//   bench_ts_writer [dir] [seconds=30] [max_mib=1024] [rounds=3]
//
// The dir must be on a file system with direct I/O (not tmpfs). The writer is
// fed real H.264 TS (made with the ffmpeg command line) in 1316-byte chunks,
// unpaced, looping over the stream, until the time or volume bound is
// reached; finished parts are deleted as they close so the volume stays small.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cmd_runner.h"
#include "record/ts_writer.h"

namespace {

constexpr int kUnit = 65536;

struct Chunk {
  std::string bytes;
  int flags;
};

double cpu_seconds(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return (double)ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + (double)ru.ru_stime.tv_sec +
         ru.ru_stime.tv_usec / 1e6;
}

void drop_part(void*, int event, int, const char* file, int, int64_t) {
  if (event != RECORD_EVENT_SPLIT || !file) return;
  std::string f = file;
  ::unlink(f.c_str());
  if (f.size() > 3) ::unlink((f.substr(0, f.size() - 3) + ".sdx").c_str());
}

std::vector<Chunk> load_chunks(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string ts((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<Chunk> out;
  for (size_t off = 0; off < ts.size(); off += 1316) {
    Chunk c{ts.substr(off, 1316), 0};
    for (size_t p = 0; p + 188 <= c.bytes.size(); p += 188) {
      auto* k = reinterpret_cast<const uint8_t*>(c.bytes.data() + p);
      if ((k[1] & 0x40) && ((k[3] >> 4) & 2) && k[4] > 0 && (k[5] & 0x40)) c.flags = 1;
    }
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : ".";
  double seconds = argc > 2 ? std::atof(argv[2]) : 30;
  int64_t max_bytes = (argc > 3 ? std::atoll(argv[3]) : 1024) * 1024 * 1024;
  std::string src = dir + "/bench_src.ts";
  cmdr_opts q;
  q.flags = CMDR_QUIET;
  if (cmdr_run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25", "-t", "10",
                "-c:v", "libx264", "-preset", "ultrafast", "-b:v", "8M", "-g", "25", "-bf", "0", "-pix_fmt",
                "yuv420p", "-f", "mpegts", src},
               q) != 0) {
    std::fprintf(stderr, "ffmpeg could not make the source stream\n");
    return 1;
  }
  std::vector<Chunk> chunks = load_chunks(src);
  ::unlink(src.c_str());

  // The medium's speed drifts on shared machines: alternate the two writers
  // over several rounds and take the median ratio.
  const int rounds = std::max(1, argc > 4 ? std::atoi(argv[4]) : 3);
  std::vector<double> ratios;
  for (int round = 0; round < rounds; round++) {
  // Writer.
  access_t a;
  std::memset(&a, 0, sizeof a);
  a.buffer_size = kUnit;
  a.index_enable = 1;
  a.event_cb = drop_part;
  std::string base = dir + "/bw";
  if (file_io_open(&a, (base + ".ts").c_str(), 64ull << 20, 2, 0) != 0) {
    std::fprintf(stderr, "cannot open the writer in %s\n", dir.c_str());
    return 1;
  }
  int64_t written = 0;
  int64_t t_us = 0;
  double cpu0 = cpu_seconds(RUSAGE_SELF);
  auto t0 = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
  bool ok = true;
  while (ok && written < max_bytes && elapsed() < seconds) {
    for (const auto& c : chunks) {
      a.block_flags = c.flags;
      a.time_us = t_us;
      if (c.flags) t_us += 1000000;
      if (file_io_write(&a, reinterpret_cast<const uint8_t*>(c.bytes.data()), (uint32_t)c.bytes.size()) != 0) {
        ok = false;
        break;
      }
      written += (int64_t)c.bytes.size();
    }
  }
  std::string last = a.file_name;
  file_io_close(&a, 1);
  double w_wall = elapsed();
  double w_cpu = cpu_seconds(RUSAGE_SELF) - cpu0;
  ::unlink(last.c_str());
  if (last.size() > 3) ::unlink((last.substr(0, last.size() - 3) + ".sdx").c_str());
  if (!ok) {
    std::fprintf(stderr, "writer failed after %lld bytes\n", (long long)written);
    return 1;
  }

  // dd with the same unit and the same volume.
  int64_t units = (written + kUnit - 1) / kUnit;
  std::string dd_file = dir + "/bench_dd.bin";
  double dcpu0 = cpu_seconds(RUSAGE_CHILDREN);
  auto d0 = std::chrono::steady_clock::now();
  int rc = cmdr_run({"dd", "if=/dev/zero", "of=" + dd_file, "bs=" + std::to_string(kUnit),
                     "count=" + std::to_string(units), "oflag=direct,sync"},
                    q);
  double d_wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - d0).count();
  double d_cpu = cpu_seconds(RUSAGE_CHILDREN) - dcpu0;
  ::unlink(dd_file.c_str());
  if (rc != 0) {
    std::fprintf(stderr, "dd failed\n");
    return 1;
  }

  double mib = (double)written / (1024.0 * 1024.0);
  double d_mib = (double)units * kUnit / (1024.0 * 1024.0);
  std::printf("volume                 %.1f MiB (unit %d bytes, index on)\n", mib, kUnit);
  std::printf("ts writer   %8.1f MiB/s   %7.2f ms CPU per MiB   (%.2f s)\n", mib / w_wall, 1000 * w_cpu / mib, w_wall);
  std::printf("dd direct   %8.1f MiB/s   %7.2f ms CPU per MiB   (%.2f s)\n", d_mib / d_wall, 1000 * d_cpu / d_mib,
              d_wall);
  std::printf("round %d: ratio writer/dd rate   %.2f\n", round + 1, (mib / w_wall) / (d_mib / d_wall));
  ratios.push_back((mib / w_wall) / (d_mib / d_wall));
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("median ratio writer/dd rate over %d rounds   %.2f\n", rounds, ratios[ratios.size() / 2]);
  return 0;
}
