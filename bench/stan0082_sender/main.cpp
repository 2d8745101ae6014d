// DEF STAN 00-82 sender against ffmpeg's RFC 4175 RTP muxer, in one run:
// processor time per 1920x1080 4:2:2 frame, both sending unpaced to a
// loopback port nobody listens on, 1464-byte datagrams (MTU 1500).
//
// Ours: the sender's frame thread (its /proc task times), fed header-only
// blocks over one prepared frame, for YUYV (reordered while packetising),
// UYVY (copied) and NV12 (converted first). ffmpeg: the whole process
// (rawvideo uyvy422 read from a one-frame file looped, rawvideo "encode",
// RTP muxer), from its resource usage.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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

// utime + stime of this process's thread named `name`, in seconds.
double thread_cpu(const char* name) {
  double total = 0;
  DIR* d = opendir("/proc/self/task");
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string base = std::string("/proc/self/task/") + e->d_name;
    std::ifstream c(base + "/comm");
    std::string comm;
    std::getline(c, comm);
    if (comm != name) continue;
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

double ours(uint32_t fourcc, double* wall_s) {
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
  const double c0 = thread_cpu("stan_tx");
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kFrames; i++) {
    while (block_FifoCount(in) >= 2) std::this_thread::yield();
    put();
  }
  while (enc.get_frames_sent() + enc.get_frames_skipped() < static_cast<uint32_t>(kFrames + 1))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double c1 = thread_cpu("stan_tx");
  *wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  enc.stop();
  block_FifoRelease(in);
  return (c1 - c0) / kFrames;
}

double ffmpeg_rtp(double* wall_s) {
  char tmpl[] = "/tmp/stan_bench_XXXXXX";
  const int fd = mkstemp(tmpl);
  if (fd < 0) return -1;
  std::vector<uint8_t> frame(static_cast<size_t>(kW) * kH * 2);
  for (size_t i = 0; i < frame.size(); i++) frame[i] = static_cast<uint8_t>(i * 7 + i / 4099);
  if (write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) return -1;
  close(fd);
  const std::string loops = std::to_string(kFrames - 1);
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
  return cpu / kFrames;
}

}  // namespace

int main() {
  bench_print_load("before");
  double w_ff = 0, w_yuyv = 0, w_uyvy = 0, w_nv12 = 0;
  const double ff = ffmpeg_rtp(&w_ff);
  const double yuyv = ours(stan::FCC_YUYV, &w_yuyv);
  const double uyvy = ours(stan::FCC_UYVY, &w_uyvy);
  const double nv12 = ours(stan::FCC_NV12, &w_nv12);
  std::printf("%d frames 1920x1080, MTU 1500, unpaced to 127.0.0.1:%d\n", kFrames, kPort);
  std::printf("ffmpeg rtp muxer (uyvy422):   %.3f ms CPU/frame  (%.1f frames/s wall)\n", ff * 1e3, kFrames / w_ff);
  std::printf("stan0082_enc YUYV (reorder):  %.3f ms CPU/frame  (%.1f frames/s wall)  ratio %.2f\n", yuyv * 1e3,
              kFrames / w_yuyv, ff > 0 ? yuyv / ff : 0.0);
  std::printf("stan0082_enc UYVY (copy):     %.3f ms CPU/frame  (%.1f frames/s wall)  ratio %.2f\n", uyvy * 1e3,
              kFrames / w_uyvy, ff > 0 ? uyvy / ff : 0.0);
  std::printf("stan0082_enc NV12 (convert):  %.3f ms CPU/frame  (%.1f frames/s wall)  ratio %.2f\n", nv12 * 1e3,
              kFrames / w_nv12, ff > 0 ? nv12 / ff : 0.0);
  bench_print_load("after");
  framemem_remove();
  return 0;
}
