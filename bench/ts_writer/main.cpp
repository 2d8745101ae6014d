// Sustained write rate of the TS recording writer (direct synchronous I/O,
// 64 KiB units, index on) against dd oflag=direct,sync with the same unit on
// the same file system, in the same run.
//
//   bench_ts_writer [dir|-] [seconds=30] [max_mib=1024] [rounds=5]
//
// The dir must be on a file system with direct I/O (not tmpfs); without one
// (or with "-") the benchmark makes and mounts its own ext4 loop image. The writer is
// fed real H.264 TS (made with the ffmpeg command line) in 1316-byte chunks,
// unpaced, looping over the stream, until the time or volume bound is
// reached; finished parts are deleted as they close so the volume stays small.
#include <sys/resource.h>
#include <stdlib.h>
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

#include "../bench_load.h"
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

struct Side {
  double wall = 0, cpu = 0;
  int64_t bytes = 0;
  bool ok = false;
};

// The recording writer over the chunks until the time or volume bound.
Side run_writer(const std::string& dir, const std::vector<Chunk>& chunks, double seconds, int64_t max_bytes) {
  Side r;
  access_t a;
  std::memset(&a, 0, sizeof a);
  a.buffer_size = kUnit;
  a.index_enable = 1;
  a.event_cb = drop_part;
  std::string base = dir + "/bw";
  if (file_io_open(&a, (base + ".ts").c_str(), 64ull << 20, 2, 0) != 0) {
    std::fprintf(stderr, "cannot open the writer in %s\n", dir.c_str());
    return r;
  }
  int64_t t_us = 0;
  double cpu0 = cpu_seconds(RUSAGE_SELF);
  auto t0 = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
  bool ok = true;
  while (ok && r.bytes < max_bytes && elapsed() < seconds) {
    for (const auto& c : chunks) {
      a.block_flags = c.flags;
      a.time_us = t_us;
      if (c.flags) t_us += 1000000;
      if (file_io_write(&a, reinterpret_cast<const uint8_t*>(c.bytes.data()), (uint32_t)c.bytes.size()) != 0) {
        ok = false;
        break;
      }
      r.bytes += (int64_t)c.bytes.size();
    }
  }
  std::string last = a.file_name;
  file_io_close(&a, 1);
  r.wall = elapsed();
  r.cpu = cpu_seconds(RUSAGE_SELF) - cpu0;
  ::unlink(last.c_str());
  if (last.size() > 3) ::unlink((last.substr(0, last.size() - 3) + ".sdx").c_str());
  if (!ok) std::fprintf(stderr, "writer failed after %lld bytes\n", (long long)r.bytes);
  r.ok = ok;
  return r;
}

// dd with the same unit, direct and synchronous, for `units` units.
Side run_dd(const std::string& dir, int64_t units) {
  Side r;
  cmdr_opts q;
  q.flags = CMDR_QUIET;
  std::string dd_file = dir + "/bench_dd.bin";
  double dcpu0 = cpu_seconds(RUSAGE_CHILDREN);
  auto d0 = std::chrono::steady_clock::now();
  int rc = cmdr_run({"dd", "if=/dev/zero", "of=" + dd_file, "bs=" + std::to_string(kUnit),
                     "count=" + std::to_string(units), "oflag=direct,sync"},
                    q);
  r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - d0).count();
  r.cpu = cpu_seconds(RUSAGE_CHILDREN) - dcpu0;
  ::unlink(dd_file.c_str());
  if (rc != 0) std::fprintf(stderr, "dd failed\n");
  r.bytes = units * kUnit;
  r.ok = rc == 0;
  return r;
}

// Without a dir, the benchmark makes its own ext4 file system in a loop
// image under /tmp (root needed) and removes it at the end.
struct LoopImage {
  std::string img, mnt;
  bool mounted = false;
  bool make() {
    char tmpl[] = "/tmp/bench_ts_writer.XXXXXX";
    if (!::mkdtemp(tmpl)) return false;
    mnt = tmpl;
    img = mnt + ".img";
    cmdr_opts q;
    q.flags = CMDR_QUIET;
    if (cmdr_run({"truncate", "-s", "3G", img}, q) != 0) return false;
    if (cmdr_run({"mkfs.ext4", "-q", "-F", img}, q) != 0) return false;
    mounted = cmdr_run({"mount", "-o", "loop", img, mnt}, q) == 0;
    return mounted;
  }
  ~LoopImage() {
    cmdr_opts q;
    q.flags = CMDR_QUIET;
    if (mounted) cmdr_run({"umount", mnt}, q);
    if (!mnt.empty()) ::rmdir(mnt.c_str());
    if (!img.empty()) ::unlink(img.c_str());
  }
};

}  // namespace

int main(int argc, char** argv) {
  LoopImage image;
  std::string dir = argc > 1 ? argv[1] : "";
  if (dir.empty() || dir == "-") {
    if (!image.make()) {
      std::fprintf(stderr,
                   "cannot make a loop image (root needed); give an ext4 dir instead, e.g.: truncate -s 3G i.img && "
                   "mkfs.ext4 -q -F i.img && mkdir -p m && mount -o loop i.img m && bench_ts_writer m\n");
      return 1;
    }
    dir = image.mnt;
    std::printf("file system: ext4 on loop image %s\n", image.img.c_str());
  }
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

  // The medium's speed drifts on shared machines: the two sides alternate
  // which goes first, over several rounds; each side's median and spread and
  // the median of the per-round ratios are reported.
  const int rounds = std::max(1, argc > 4 ? std::atoi(argv[4]) : 5);
  bench_print_load("before");
  std::vector<double> ratios, w_rates, d_rates, w_cpu, d_cpu;
  int64_t units = 0;
  for (int round = 0; round < rounds; round++) {
    Side w, d;
    const bool dd_first = round % 2 == 1 && units > 0;
    if (dd_first) d = run_dd(dir, units);
    w = run_writer(dir, chunks, seconds, max_bytes);
    if (!w.ok) return 1;
    units = (w.bytes + kUnit - 1) / kUnit;
    if (!dd_first) d = run_dd(dir, units);
    if (!d.ok) return 1;
    const double mib = (double)w.bytes / (1024.0 * 1024.0);
    const double d_mib = (double)d.bytes / (1024.0 * 1024.0);
    std::printf("round %d (%s first): writer %.1f MiB in %.2f s = %.1f MiB/s, dd %.1f MiB in %.2f s = %.1f MiB/s, "
                "ratio %.2f\n",
                round + 1, dd_first ? "dd" : "writer", mib, w.wall, mib / w.wall, d_mib, d.wall, d_mib / d.wall,
                (mib / w.wall) / (d_mib / d.wall));
    w_rates.push_back(mib / w.wall);
    d_rates.push_back(d_mib / d.wall);
    w_cpu.push_back(1000 * w.cpu / mib);
    d_cpu.push_back(1000 * d.cpu / d_mib);
    ratios.push_back((mib / w.wall) / (d_mib / d.wall));
  }
  bench_print_load("after");
  auto spread = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return std::make_pair(v.front(), v.back());
  };
  const auto ws = spread(w_rates), ds = spread(d_rates);
  std::printf("unit %d bytes, index on, %d rounds\n", kUnit, rounds);
  std::printf("ts writer   median %8.1f MiB/s (%.1f .. %.1f)   %7.2f ms CPU per MiB\n", bench_median(w_rates), ws.first,
              ws.second, bench_median(w_cpu));
  std::printf("dd direct   median %8.1f MiB/s (%.1f .. %.1f)   %7.2f ms CPU per MiB\n", bench_median(d_rates), ds.first,
              ds.second, bench_median(d_cpu));
  std::printf("ratio writer/dd: median of rounds %.2f, of medians %.2f\n", bench_median(ratios),
              bench_median(w_rates) / bench_median(d_rates));
  return 0;
}
