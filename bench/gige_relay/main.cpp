// Raw video relay: frames the receiver completes against frames the sender
// put on the wire, 1920x1080 UYVY, unpaced, over loopback in a private
// network namespace (needs root; without it the machine's loopback is used).
//
//   gige_relay_bench [frames per round] [rounds] [packet size]
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../bench_load.h"
#include "framemem.h"
#include "gige_relay/gige_unmanage.h"

namespace {

// Sends raw frames from one gige_unmanage to another inside the same process and reports how many
// arrive whole, how fast they were sent and what CPU both ends used. Each round starts the
// receiver before the sender, waits for the input FIFO to drain and then for the received count to
// settle. The rounds run one after another, and the summary takes their medians, so one disturbed
// round has little effect.
constexpr int kPort = 5600;
constexpr int kWidth = 1920, kHeight = 1080;

bool private_loopback() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq r{};
  std::strncpy(r.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &r) == 0;
  // The current flags are read first and only IFF_UP is added, which keeps the others as they
  // were.
  r.ifr_flags |= IFF_UP;
  ok = ok && ::ioctl(s, SIOCSIFFLAGS, &r) == 0;
  ::close(s);
  return ok;
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (double)u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + (double)u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

struct Round {
  int64_t sent, out, complete;
  double seconds, cpu;
};

Round run_round(int frames, int packet_size) {
  const uint32_t uyvy = ipu_fourcc('U', 'Y', 'V', 'Y');
  const int size = (int)calc_image_size(kWidth, kHeight, uyvy);
  block_t* frame = block_Alloc(size);
  frame->fourcc = uyvy;
  frame->width = kWidth;
  frame->height = kHeight;
  // The cast wraps the pattern at 256: byte 37 holds 259 - 256 = 3.
  for (int i = 0; i < size; i++) frame->p_buffer[i] = (uint8_t)(i * 7);

  gige_unmanage rx;
  block_fifo_t* out = block_FifoNew();
  rx.add_output(out);
  rx.start_rx("127.0.0.1", kPort);
  while (!rx.rx_listening() && rx.rx_thread.joinable()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::atomic<bool> draining{true};
  // The timeout makes the thread look at draining again even when no frame arrives, so the join
  // below can finish.
  std::thread consumer([&] {
    while (draining)
      if (block_t* b = block_FifoGetTimeout(out, 10)) block_Release(b);
  });

  block_fifo_t* in = block_FifoNew();
  // Every FIFO entry is the same block and needs its own reference. The allocation supplies the
  // first, so 300 frames take 299 increments.
  for (int i = 1; i < frames; i++) BlockUseInc(frame);
  const double cpu0 = cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  gige_unmanage tx;
  for (int i = 0; i < frames; i++) block_FifoPut(in, frame);
  tx.start_tx(in, "127.0.0.1", kPort, packet_size, 0);
  while (block_FifoCount(in) > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The last frame has left once the sender waits on its empty FIFO again;
  // then give the receiver until its count stops moving.
  tx.stop();
  const auto t1 = std::chrono::steady_clock::now();
  // Starting at -1 forces at least one 200 ms wait, even if no frame has arrived.
  int64_t last = -1;
  while (rx.rx_count.frames_out != last) {
    last = rx.rx_count.frames_out;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // Read after the settling wait, so the receiver's late work counts as CPU although the wire time
  // ended at t1.
  const double cpu1 = cpu_seconds();
  rx.stop();
  draining = false;
  consumer.join();
  block_FifoRelease(out);
  block_FifoRelease(in);
  return {frames, rx.rx_count.frames_out, rx.rx_count.frames_complete,
          std::chrono::duration<double>(t1 - t0).count(), cpu1 - cpu0};
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 300;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const int packet_size = argc > 3 ? std::atoi(argv[3]) : 8192;
  const bool own_net = private_loopback();
  // Frame memory of this run only.
  const std::string name = "unit_framemem_bench_relay_" + std::to_string(::getpid());
  setenv("UNIT_FRAMEMEM", name.c_str(), 1);
  setenv("UNIT_FRAMEMEM_MB", "256", 1);
  std::printf("raw relay, %dx%d UYVY unpaced, packet data %d bytes, %d frames x %d rounds, %s\n", kWidth, kHeight,
              packet_size, frames, rounds, own_net ? "private loopback" : "machine loopback");
  bench_print_load("before");
  std::vector<double> ratio, fps, cpu_ms;
  for (int r = 0; r < rounds; r++) {
    const Round x = run_round(frames, packet_size);
    const double q = (double)x.complete / (double)x.sent;
    std::printf("round %d: sent %lld, handed out %lld, complete %lld (%.4f), wire %.1f frames/s, CPU %.2f ms/frame\n",
                r + 1, (long long)x.sent, (long long)x.out, (long long)x.complete, q, x.sent / x.seconds,
                1000.0 * x.cpu / (double)x.sent);
    ratio.push_back(q);
    fps.push_back(x.sent / x.seconds);
    cpu_ms.push_back(1000.0 * x.cpu / (double)x.sent);
  }
  // 4147200 is 1920 x 1080 x 2 bytes, so 100 frames/s prints as 3.32 Gbit/s of picture data,
  // packet headers not counted.
  std::printf("median: completed/wire %.4f (goal 0.98), wire %.1f frames/s (%.2f Gbit/s), CPU %.2f ms/frame (both ends)\n",
              bench_median(ratio), bench_median(fps), bench_median(fps) * 4147200.0 * 8 / 1e9, bench_median(cpu_ms));
  bench_print_load("after");
  ::shm_unlink(("/" + name).c_str());
  return 0;
}
