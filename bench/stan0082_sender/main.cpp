// DEF STAN 00-82 sender against ffmpeg's RFC 4175 RTP muxer, in one run:
// processor time per 1920x1080 4:2:2 frame, both sending unpaced to a
// loopback port nobody listens on, 1464-byte datagrams (MTU 1500).
//
// Ours: every thread of the sender (frame thread and announcement thread,
// their /proc task times), after the first frame has been sent, fed
// header-only blocks over one prepared frame, for YUYV (reordered while
// packetising), UYVY (copied) and NV12 (converted first); only frames the
// sender reports as sent count. ffmpeg: the whole process (rawvideo uyvy422
// read from a one-frame file looped, rawvideo "encode", RTP muxer), from its
// resource usage, run for N and for 2N frames: (CPU(2N) - CPU(N)) / N leaves
// out its start-up as ours leaves out the first frame. The sides alternate
// in rounds; ratios are medians of the rounds with min and max.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../bench_load.h"
#include "block.h"
#include "framemem.h"
#include "stan0082/rfc4175.h"
#include "stan0082/stan0082.h"

namespace {

constexpr int kW = 1920, kH = 1080;
constexpr int kFrames = 300;
constexpr int kPort = 47004;

// utime + stime of this process's threads whose name starts with `prefix`, in seconds.
double threads_cpu(const std::string& prefix) {
  double total = 0;
  DIR* d = opendir("/proc/self/task");
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string base = std::string("/proc/self/task/") + e->d_name;
    std::ifstream c(base + "/comm");
    std::string comm;
    std::getline(c, comm);
    if (comm.compare(0, prefix.size(), prefix) != 0) continue;
    std::ifstream s(base + "/stat");
    std::string stat((std::istreambuf_iterator<char>(s)), std::istreambuf_iterator<char>());
    const size_t p = stat.rfind(')');
    if (p == std::string::npos) continue;
    unsigned long ut = 0, st = 0;
    // Fields after the name: state(3) ... utime(14) stime(15).
    std::sscanf(stat.c_str() + p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &ut, &st);
    total += static_cast<double>(ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  closedir(d);
  return total;
}

struct Ours {
  double cpu_per_frame = 0;  // seconds per sent frame
  double wall_s = 0;
  uint32_t sent = 0, skipped = 0;
};

// The sender's threads: "stan_tx" (frames) and "stan_enc_sap" (announcements).
double sender_cpu() { return threads_cpu("stan_tx") + threads_cpu("stan_enc_sap"); }

Ours ours(uint32_t fourcc) {
  Ours o;
  std::vector<uint8_t> frame(static_cast<size_t>(kW) * kH * 2);
  for (size_t i = 0; i < frame.size(); i++) frame[i] = static_cast<uint8_t>(i * 7 + i / 4099);
  const int bytes = fourcc == stan::FCC_NV12 ? kW * kH * 3 / 2 : kW * kH * 2;
  block_fifo_t* in = block_FifoNew();
  stan0082_enc::net_params_t np{0x7F000001u, kPort, 1, 0, 0, 0x7F000001u, 1500};
  stan0082_enc enc(0, in, np);
  enc.start();
  // Warm up one frame, so the socket and buffers exist before counting.
  auto put = [&] {
    block_t* b = block_Alloc(0);
    b->p_buffer = frame.data();
    b->i_buffer = bytes;
    b->fourcc = fourcc;
    b->width = kW;
    b->height = kH;
    block_FifoPut(in, b);
  };
  put();
  while (enc.get_frames_sent() + enc.get_frames_skipped() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const uint32_t sent0 = enc.get_frames_sent(), skipped0 = enc.get_frames_skipped();
  const double c0 = sender_cpu();
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kFrames; i++) {
    while (block_FifoCount(in) >= 2) std::this_thread::yield();
    put();
  }
  while (enc.get_frames_sent() + enc.get_frames_skipped() < static_cast<uint32_t>(kFrames + 1))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double c1 = sender_cpu();
  o.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  o.sent = enc.get_frames_sent() - sent0;
  o.skipped = enc.get_frames_skipped() - skipped0;
  enc.stop();
  block_FifoRelease(in);
  o.cpu_per_frame = o.sent ? (c1 - c0) / o.sent : 0;
  return o;
}

// CPU seconds of a whole ffmpeg process sending `frames` frames; -1 on failure.
double ffmpeg_rtp(int frames, double* wall_s) {
  char tmpl[] = "/tmp/stan_bench_XXXXXX";
  const int fd = mkstemp(tmpl);
  if (fd < 0) return -1;
  std::vector<uint8_t> frame(static_cast<size_t>(kW) * kH * 2);
  for (size_t i = 0; i < frame.size(); i++) frame[i] = static_cast<uint8_t>(i * 7 + i / 4099);
  if (write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) return -1;
  close(fd);
  const std::string loops = std::to_string(frames - 1);
  const std::string url = "rtp://127.0.0.1:" + std::to_string(kPort) + "?pkt_size=1464";
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    execlp("ffmpeg", "ffmpeg", "-v", "error", "-nostdin", "-stream_loop", loops.c_str(), "-f", "rawvideo",
           "-pix_fmt", "uyvy422", "-s", "1920x1080", "-i", tmpl, "-c:v", "rawvideo", "-f", "rtp", url.c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  int st = 0;
  rusage ru{};
  wait4(pid, &st, 0, &ru);
  *wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  unlink(tmpl);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return -1;
  const double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                     static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  return cpu;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(kBenchMinRounds, std::atoi(argv[1])) : kBenchMinRounds;
  bench_print_load("before");
  struct Side {
    const char* label;
    uint32_t fourcc;
    std::vector<double> cpu, fps, ratio;
    uint32_t skipped = 0;
  };
  Side sides[] = {{"stan0082_enc YUYV (reorder)", stan::FCC_YUYV, {}, {}, {}},
                  {"stan0082_enc UYVY (copy)   ", stan::FCC_UYVY, {}, {}, {}},
                  {"stan0082_enc NV12 (convert)", stan::FCC_NV12, {}, {}, {}}};
  std::vector<double> ff_cpu, ff_fps;
  bool ff_failed = false;
  for (int r = 0; r < rounds; ++r) {
    // ffmpeg and our three inputs take turns at going first.
    double ff = -1;
    Ours o[3];
    for (int k = 0; k < 4; ++k) {
      const int which = (r + k) % 4;
      if (which == 3) {
        double w1 = 0, w2 = 0;
        const double c1 = ffmpeg_rtp(kFrames, &w1);
        const double c2 = ffmpeg_rtp(2 * kFrames, &w2);
        if (c1 >= 0 && c2 >= 0 && c2 > c1) {
          ff = (c2 - c1) / kFrames;
          ff_fps.push_back(kFrames / (w2 - w1));
        }
      } else {
        o[which] = ours(sides[which].fourcc);
      }
    }
    if (ff > 0) ff_cpu.push_back(ff);
    else ff_failed = true;
    for (int i = 0; i < 3; ++i) {
      Side& sd = sides[i];
      sd.skipped += o[i].skipped;
      if (o[i].sent == 0) continue;
      sd.cpu.push_back(o[i].cpu_per_frame);
      sd.fps.push_back(o[i].sent / o[i].wall_s);
      if (ff > 0) sd.ratio.push_back(o[i].cpu_per_frame / ff);
    }
  }
  std::printf("%d frames 1920x1080 per run, MTU 1500, unpaced to 127.0.0.1:%d; medians of %d alternating rounds\n",
              kFrames, kPort, rounds);
  std::printf("ffmpeg rtp muxer (uyvy422):   %.3f ms CPU/frame  (%.1f frames/s wall; start-up left out)%s\n",
              bench_median(ff_cpu) * 1e3, bench_median(ff_fps), ff_failed ? "  -- ffmpeg FAILED in some rounds" : "");
  for (Side& sd : sides) {
    std::printf("%s:  %.3f ms CPU/sent frame  (%.1f sent frames/s wall; %u frames skipped, not counted)\n", sd.label,
                bench_median(sd.cpu) * 1e3, bench_median(sd.fps), sd.skipped);
    const std::string label = std::string("  ratio ") + sd.label + " / ffmpeg";
    bench_print_ratio(label.c_str(), sd.ratio);
  }
  bench_print_load("after");
  framemem_remove();
  return 0;
}
