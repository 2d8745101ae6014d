// GigE camera read thread against aravis's own arv-camera-test-0.8 on the
// same 1920x1080 Mono8 fake camera (arv-fake-gv-camera-0.8 on lo of a
// private network namespace this program makes; root needed). Rounds
// alternate between the two; each side streams for a few seconds. Figures:
// frames per second and CPU milliseconds per frame (all threads of the
// side: our process's threads, the peer's whole process), medians of the
// rounds, and our/peer ratios.
//
//   gige_camera_bench [--rounds N] [--seconds S] [--fps F]
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_load.h"
#include "cmd_runner.h"
#include "gige/gige.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
const char* kSerial = "BENCH";

[[maybe_unused]] double cpu_ms(int who) {
  rusage r{};
  getrusage(who, &r);
  return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000.0 + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1000.0;
}

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

pid_t spawn(std::vector<std::string> a, bool quiet) {
  pid_t p = fork();
  if (p == 0) {
    if (quiet) {
      freopen("/dev/null", "w", stdout);
      freopen("/dev/null", "w", stderr);
    }
    std::vector<char*> v;
    for (std::string& s : a) v.push_back(s.data());
    v.push_back(nullptr);
    execvp(v[0], v.data());
    _exit(127);
  }
  return p;
}

bool run(const std::vector<std::string>& a) {
  cmdr_opts q;
  q.flags = CMDR_QUIET;
  q.timeout_ms = 20000;
  return cmdr_run(a, q) == 0;
}

struct result {
  double fps;
  double cpu_per_frame;
};

// CPU milliseconds a process used so far (user + system, from /proc).
double proc_cpu_ms(pid_t p) {
  FILE* f = std::fopen(("/proc/" + std::to_string(p) + "/stat").c_str(), "r");
  if (!f) return 0;
  char buf[2048] = {};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  const char* at = std::strrchr(buf, ')');
  unsigned long ut = 0, st = 0;
  // Fields after the name: state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime.
  if (!at || std::sscanf(at + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &ut, &st) != 2) return 0;
  return (ut + st) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// arv-camera-test streams for `seconds`; its rate comes from its own
// once-a-second "N frames/s" lines (the first, which covers its start, left out) and its
// CPU from /proc over the same stretch (its start left out, as ours is).
result peer_round(const std::string& device, int seconds) {
  int fds[2];
  if (pipe(fds) != 0) return {0, 0};
  pid_t p = fork();
  if (p == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    freopen("/dev/null", "w", stderr);
    // Line-buffered, so that each second's line arrives when it is printed.
    execlp("stdbuf", "stdbuf", "-oL", "arv-camera-test-0.8", "-n", device.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  std::atomic<int> lines{0};
  std::mutex m;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) {
      std::lock_guard<std::mutex> g(m);
      out.append(buf, static_cast<size_t>(n));
      int c = 0;
      for (size_t at = 0; (at = out.find(" frames/s", at)) != std::string::npos; at += 9) c++;
      lines = c;
    }
  });
  const double start = now_s();
  while (lines < 1 && now_s() - start < 30) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const double c0 = proc_cpu_ms(p);
  const double t0 = now_s();
  while (lines < 1 + seconds && now_s() - start < 60) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const double c1 = proc_cpu_ms(p);
  const double t = now_s() - t0;
  kill(p, SIGINT);
  waitpid(p, nullptr, 0);
  reader.join();
  close(fds[0]);
  // Lines " 30 frames/s -    62.2 MiB/s": the number before the words.
  std::vector<double> rates;
  for (size_t at = 0; (at = out.find(" frames/s", at)) != std::string::npos; at += 9) {
    const size_t line = out.rfind('\n', at);
    rates.push_back(std::atof(out.c_str() + (line == std::string::npos ? 0 : line + 1)));
  }
  double sum = 0;
  for (size_t i = 1; i < rates.size() && i <= static_cast<size_t>(seconds); i++) sum += rates[i];
  const double fps = seconds > 0 ? sum / seconds : 0;
  const double frames = fps * t;
  return {fps, frames > 0 ? (c1 - c0) / frames : 0};
}

// Our read thread: a FIFO connected to the camera's slot, drained by a
// consumer that releases each frame at once.
result our_round(gige& g, int slot, int seconds) {
  block_fifo_t* f = block_FifoNew();
  std::atomic<bool> run{true};
  std::atomic<uint64_t> frames{0};
  std::thread drain([&] {
    while (run) {
      if (block_t* b = block_FifoGetTimeout(f, 50)) {
        frames++;
        block_Release(b);
      }
    }
  });
  g.connect(slot, f);
  // Counted from the first frame on (the camera's start is not the read thread's cost).
  for (int i = 0; i < 6000 && frames == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const uint64_t f0 = frames;
  const double c0 = cpu_ms(RUSAGE_SELF);
  const double t0 = now_s();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const uint64_t n = frames - f0;
  const double cpu = cpu_ms(RUSAGE_SELF) - c0;
  const double t = now_s() - t0;
  g.disconnect(slot, f);
  run = false;
  drain.join();
  block_FifoRelease(f);
  return {static_cast<double>(n) / t, n ? cpu / static_cast<double>(n) : 0};
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  int rounds = 5, seconds = 4, fps = 30;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--rounds")) rounds = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--seconds")) seconds = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--fps")) fps = std::atoi(argv[i + 1]);
  }
  if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) {
    std::printf("needs root for a private network namespace: sudo %s\n", argv[0]);
    return 2;
  }
  run({"ip", "link", "set", "lo", "up"});
  // A frame-memory region of this run only.
  const std::string mem = "unit_framemem_bench_gige_" + std::to_string(getpid());
  setenv("UNIT_FRAMEMEM", mem.c_str(), 1);
  pid_t cam = spawn({"arv-fake-gv-camera-0.8", "-i", "lo", "-s", kSerial}, true);
  const std::string device = std::string("Aravis-Fake-") + kSerial;
  // Set until the camera reads back the size (arv-tool also ends with 0
  // when it found no camera yet).
  bool up = false;
  for (int i = 0; i < 100 && !up; i++) {
    run({"arv-tool-0.8", "-n", device, "control", "Width=" + std::to_string(kWidth),
         "Height=" + std::to_string(kHeight), "AcquisitionFrameRate=" + std::to_string(fps)});
    std::string out;
    cmdr_opts o;
    o.flags = CMDR_CAPTURE | CMDR_DISCARD_ERR;
    o.out = &out;
    o.timeout_ms = 20000;
    cmdr_run({"arv-tool-0.8", "-n", device, "control", "Width", "Height"}, o);
    up = out.find("Width = " + std::to_string(kWidth)) != std::string::npos &&
         out.find("Height = " + std::to_string(kHeight)) != std::string::npos;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!up) {
    std::printf("the fake camera did not come up\n");
    kill(cam, SIGKILL);
    return 1;
  }
  std::shared_ptr<gige> g = getGigeInstance1();
  int slot = -1;
  for (int i = 0; i < 200 && slot < 0; i++) {
    GIGE_Camera_Info_t info{};
    if (g->getCameraInfo(0, info) == 0 && device == info.device_id) slot = 0;
    else std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (slot < 0) {
    std::printf("the camera got no slot\n");
    kill(cam, SIGKILL);
    return 1;
  }
  bench_print_load("before");
  std::vector<double> our_fps, our_cpu, peer_fps, peer_cpu;
  for (int r = 0; r < rounds; r++) {
    const bool ours_first = r % 2 == 0;
    for (int side = 0; side < 2; side++) {
      if ((side == 0) == ours_first) {
        const result x = our_round(*g, slot, seconds);
        our_fps.push_back(x.fps);
        std::printf("round %d ours %.2f frames/s %.3f ms/frame\n", r, x.fps, x.cpu_per_frame);
        our_cpu.push_back(x.cpu_per_frame);
      } else {
        const result x = peer_round(device, seconds);
        peer_fps.push_back(x.fps);
        std::printf("round %d peer %.2f frames/s %.3f ms/frame\n", r, x.fps, x.cpu_per_frame);
        peer_cpu.push_back(x.cpu_per_frame);
      }
    }
  }
  bench_print_load("after");
  const double of = bench_median(our_fps), oc = bench_median(our_cpu), pf = bench_median(peer_fps), pc = bench_median(peer_cpu);
  std::printf("1920x1080 Mono8 at %d fps, %d rounds of %d s (medians)\n", fps, rounds, seconds);
  std::printf("  gige read thread     %7.2f frames/s  %6.3f ms CPU/frame\n", of, oc);
  std::printf("  arv-camera-test-0.8  %7.2f frames/s  %6.3f ms CPU/frame\n", pf, pc);
  std::printf("  ratio (ours/peer)    rate %.3f (goal >= 0.98)  CPU %.3f (goal <= 1.2)\n", pf > 0 ? of / pf : 0,
              pc > 0 ? oc / pc : 0);
  kill(cam, SIGKILL);
  waitpid(cam, nullptr, 0);
  return 0;
}
