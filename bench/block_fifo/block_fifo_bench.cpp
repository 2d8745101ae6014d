// Block FIFO against a mutex + deque queue with the FIFO's own waiting policy,
// and block_Alloc + release against malloc/free of the same allocation.
// Every figure is thread CPU per block (the CPU clocks of the threads doing
// the work, nothing else); ours and the peer run in alternating rounds, and
// each ratio (peer CPU / our CPU, above 1 = ours cheaper) is the median of the
// rounds with its min and max and the load average.
//
//   block_fifo_bench [--rounds N] [--ms M] [--cpus A B] [--only TEXT]
//
// N rounds (at least 5, 7 by default) of about M ms of CPU per side (30);
// the two-thread measures on CPUs A and B (by default the first two the
// bench may use; -1 -1 leaves them to the scheduler); with --only, just the
// measures whose label contains TEXT.
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../bench_load.h"
#include "alloc_loop.h"
#include "block.h"

// The same loop in a shared library with its own support library copy.
extern "C" void block_bench_lib_alloc_release(int size, long n);

namespace {

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  asm volatile("yield");
#endif
}

// Keeps a pointer and what it points to alive for the optimiser.
inline void escape(const void* p) { asm volatile("" : : "r"(p) : "memory"); }

// The same-policy peer: a mutex + deque queue of block pointers given the
// block FIFO's waiting policy. A taker that finds the queue empty watches its
// length for a moment, without the lock, before it sleeps; a put signals only
// when a taker sleeps, after dropping the lock.
class SpinStdQueue {
 public:
  void put(block_t* b) {
    bool sleeping;
    {
      std::lock_guard<std::mutex> lk(m_);
      q_.push_back(b);
      size_.store(q_.size(), std::memory_order_relaxed);
      sleeping = sleepers_ > 0;
    }
    if (sleeping) cv_.notify_one();
  }
  block_t* get() {
    std::unique_lock<std::mutex> lk(m_);
    bool spun = false;
    for (;;) {
      if (!q_.empty()) {
        block_t* b = q_.front();
        q_.pop_front();
        size_.store(q_.size(), std::memory_order_relaxed);
        return b;
      }
      if (!spun) {
        spun = true;
        lk.unlock();
        for (int i = 0; i < kSpinRounds && size_.load(std::memory_order_relaxed) == 0; ++i) relax();
        lk.lock();
        continue;
      }
      ++sleepers_;
      cv_.wait(lk);
      --sleepers_;
    }
  }

 private:
  static constexpr int kSpinRounds = 100;  // as many rounds as the FIFO's take
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<block_t*> q_;
  std::atomic<size_t> size_{0};
  int sleepers_ = 0;
};

class BlockQueue {
 public:
  BlockQueue() : f_(block_FifoNew()) {}
  ~BlockQueue() { block_FifoRelease(f_); }  // empty by then: the blocks are the bench's
  void put(block_t* b) { block_FifoPut(f_, b); }
  block_t* get() { return block_FifoGet(f_); }

 private:
  block_fifo_t* f_;
};

constexpr int kPool = 1024;

struct Pool {
  std::vector<block_t*> blocks;
  Pool() {
    for (int i = 0; i < kPool; ++i) blocks.push_back(block_Alloc(188));
  }
  ~Pool() {
    for (auto* b : blocks) block_Release(b);
  }
};

// One thread puts a batch and takes it back: the cost of the operations
// alone. Returns CPU seconds for `n` blocks (a whole number of batches).
template <class Queue>
double fifo_one_thread(Pool& pool, int batch, long n) {
  Queue q;
  const double t0 = bench_thread_cpu();
  for (long done = 0; done < n; done += batch) {
    for (int i = 0; i < batch; ++i) q.put(pool.blocks[static_cast<size_t>(i)]);
    for (int i = 0; i < batch; ++i) escape(q.get());
  }
  return bench_thread_cpu() - t0;
}

// The two CPUs the two-thread measures run on, the same for both sides: left
// to the scheduler, the pair changes from round to round (two hardware
// threads of one core, two cores, a CPU shared with another process) and so
// does the cost of every hand-over, by more than the queues differ.
int g_pair[2] = {-1, -1};

// Keeps the calling thread on one CPU while it lives (-1: anywhere), and puts
// its former CPU set back.
class Pinned {
 public:
  explicit Pinned(int cpu) {
    if (cpu < 0 || pthread_getaffinity_np(pthread_self(), sizeof old_, &old_) != 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    pinned_ = pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0;
  }
  ~Pinned() {
    if (pinned_) pthread_setaffinity_np(pthread_self(), sizeof old_, &old_);
  }
  Pinned(const Pinned&) = delete;
  Pinned& operator=(const Pinned&) = delete;

 private:
  cpu_set_t old_{};
  bool pinned_ = false;
};

// Blocks passed from one thread to another: the producer puts a batch and
// waits (spinning) until the consumer has taken it. Returns the CPU seconds
// of both threads for `n` blocks.
template <class Queue>
double fifo_two_threads(Pool& pool, int batch, long n) {
  Queue q;
  std::atomic<long> taken{0};
  std::atomic<bool> go{false};
  double consumer_cpu = 0;
  const Pinned producer_cpu_pin(g_pair[0]);
  std::thread consumer([&] {
    const Pinned pin(g_pair[1]);
    while (!go.load(std::memory_order_acquire)) relax();
    const double t0 = bench_thread_cpu();
    for (long i = 0; i < n;) {
      block_t* b = q.get();
      if (!b) continue;
      escape(b);
      taken.store(++i, std::memory_order_release);
    }
    consumer_cpu = bench_thread_cpu() - t0;
  });
  go.store(true, std::memory_order_release);
  const double t0 = bench_thread_cpu();
  for (long put = 0; put < n;) {
    for (int i = 0; i < batch; ++i, ++put) q.put(pool.blocks[static_cast<size_t>(put % kPool)]);
    while (taken.load(std::memory_order_acquire) < put) relax();
  }
  const double producer_cpu = bench_thread_cpu() - t0;
  consumer.join();
  return producer_cpu + consumer_cpu;
}

void peer_alloc(int size, long n) {
  const size_t total = static_cast<size_t>(size) + BLOCK_OVERHEAD;
  for (long i = 0; i < n; ++i) {
    auto* p = static_cast<uint8_t*>(std::malloc(total));
    escape(p);
    p[BLOCK_HEADER_AREA] = 1;
    std::free(p);
  }
}

// The same allocation giving what block_Alloc gives: a zeroed header area in
// front of the payload (block_Alloc's callers rely on every header field
// starting at zero). This is the like-for-like peer; bare malloc above leaves
// the header as the heap left it. The header is zeroed the way block_Alloc
// zeroes it, with plain 16-byte stores: a memset of this constant size
// compiles to a string instruction that costs more than the allocation and
// would flatter ours.
void peer_alloc_zeroed(int size, long n) {
  typedef uint64_t chunk __attribute__((vector_size(16), aligned(8)));
  constexpr size_t kChunks = BLOCK_HEADER_AREA / sizeof(chunk);
  static_assert(kChunks * sizeof(chunk) == BLOCK_HEADER_AREA);
  const size_t total = static_cast<size_t>(size) + BLOCK_OVERHEAD;
  for (long i = 0; i < n; ++i) {
    auto* p = static_cast<uint8_t*>(std::malloc(total));
    escape(p);
    auto* q = reinterpret_cast<chunk*>(p);
    const chunk z = {0, 0};
#pragma GCC unroll 16
    for (size_t k = 0; k < kChunks; ++k) q[k] = z;
    escape(p);
    p[BLOCK_HEADER_AREA] = 1;
    std::free(p);
  }
}

// `threads` threads each allocate and release `n` times, started together.
// Returns the CPU seconds of all of them.
double alloc_threads(void (*body)(int, long), int size, int threads, long n) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<double> cpu(static_cast<size_t>(threads), 0);
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      ready.fetch_add(1);
      while (!go.load(std::memory_order_acquire)) relax();
      const double t0 = bench_thread_cpu();
      body(size, n);
      cpu[static_cast<size_t>(t)] = bench_thread_cpu() - t0;
    });
  }
  while (ready.load() < threads) relax();
  go.store(true, std::memory_order_release);
  for (auto& t : ts) t.join();
  double sum = 0;
  for (double c : cpu) sum += c;
  return sum;
}

struct Options {
  int rounds = 7;
  double ms = 30;
  std::string only;  // run only the measures whose label contains this
};

struct Side {
  const char* name;
  std::function<double(long)> run;  // CPU seconds for n blocks
};

// One measure: sides[0] is ours, the others are peers. The sides run in
// alternating order over the rounds, each for the same number of blocks
// (sized once so that ours takes about o.ms of CPU). Prints CPU per block of
// each side (median of the rounds) and each peer's ratio to ours.
void measure(const Options& o, const std::string& label, long step, const std::vector<Side>& sides) {
  if (label.find(o.only) == std::string::npos) return;
  // Size the rounds on ours, after a warm-up pass.
  long n = step;
  sides[0].run(n);
  for (;;) {
    const double s = sides[0].run(n);
    if (s >= o.ms / 1000.0 / 4 || n > (1L << 40)) {
      n = static_cast<long>(static_cast<double>(n) * (o.ms / 1000.0) / (s > 0 ? s : 1e-9));
      n = std::max(step, n / step * step);
      break;
    }
    n *= 4;
  }
  for (const auto& side : sides) side.run(n / 16 / step * step + step);  // warm each side
  std::vector<std::vector<double>> ns(sides.size());
  std::vector<std::vector<double>> ratio(sides.size());
  for (int r = 0; r < o.rounds; ++r) {
    std::vector<double> cpu(sides.size());
    // Round r runs the sides in turn, starting at a different one each round.
    for (size_t k = 0; k < sides.size(); ++k) {
      const size_t i = (k + static_cast<size_t>(r)) % sides.size();
      cpu[i] = sides[i].run(n);
    }
    for (size_t i = 0; i < sides.size(); ++i) {
      ns[i].push_back(cpu[i] * 1e9 / static_cast<double>(n));
      ratio[i].push_back(cpu[i] / cpu[0]);
    }
  }
  std::printf("%s: CPU ns per block, median of %d rounds:", label.c_str(), o.rounds);
  for (size_t i = 0; i < sides.size(); ++i) std::printf(" %s %.1f", sides[i].name, bench_median(ns[i]));
  std::printf("\n");
  for (size_t i = 1; i < sides.size(); ++i) {
    const std::string l = "  ratio " + std::string(sides[i].name) + " / " + sides[0].name;
    bench_print_ratio(l.c_str(), ratio[i]);
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  bool cpus_given = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc) {
      o.rounds = std::max(kBenchMinRounds, std::atoi(argv[++i]));
    } else if (!std::strcmp(argv[i], "--ms") && i + 1 < argc) {
      o.ms = std::max(1.0, std::atof(argv[++i]));
    } else if (!std::strcmp(argv[i], "--cpus") && i + 2 < argc) {
      g_pair[0] = std::atoi(argv[++i]);
      g_pair[1] = std::atoi(argv[++i]);
      if (g_pair[0] < 0 || g_pair[1] < 0) g_pair[0] = g_pair[1] = -1;
      cpus_given = true;
    } else if (!std::strcmp(argv[i], "--only") && i + 1 < argc) {
      o.only = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--rounds N] [--ms M] [--cpus A B] [--only TEXT]\n", argv[0]);
      return 2;
    }
  }
  if (!cpus_given) {  // the first two CPUs the bench may run on
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
      for (int c = 0, k = 0; c < CPU_SETSIZE && k < 2; ++c)
        if (CPU_ISSET(c, &set)) g_pair[k++] = c;
    if (g_pair[1] < 0) g_pair[0] = -1;  // one CPU only: leave it to the scheduler
  }
  std::printf("thread CPU per block; ratios are peer CPU / ours (above 1: ours cheaper)\n");
  if (g_pair[0] >= 0)
    std::printf("two-thread measures: producer on CPU %d, consumer on CPU %d, both sides\n", g_pair[0], g_pair[1]);
  else
    std::printf("two-thread measures: CPUs left to the scheduler\n");
  bench_print_load("before");
  // A FIFO connects threads, so its users are multi-threaded processes. A
  // process that has only ever had one thread takes glibc's mutexes without a
  // locked instruction, which would flatter the standard queue's mutex in the
  // one-thread measures; an idle thread for the whole run rules that out.
  std::mutex idle_lock;
  std::condition_variable idle_cv;
  bool idle_done = false;
  std::thread idle([&] {
    std::unique_lock<std::mutex> lk(idle_lock);
    idle_cv.wait(lk, [&] { return idle_done; });
  });
  Pool pool;
  for (int batch : {1, 64, 1024}) {
    measure(o, "FIFO put+take, one thread, batch " + std::to_string(batch), batch,
            {{"block_fifo", [&](long n) { return fifo_one_thread<BlockQueue>(pool, batch, n); }},
             {"std_queue_spin", [&](long n) { return fifo_one_thread<SpinStdQueue>(pool, batch, n); }}});
  }
  for (int batch : {1, 64, 1024}) {
    measure(o, "FIFO put -> take, two threads, batch " + std::to_string(batch), batch,
            {{"block_fifo", [&](long n) { return fifo_two_threads<BlockQueue>(pool, batch, n); }},
             {"std_queue_spin", [&](long n) { return fifo_two_threads<SpinStdQueue>(pool, batch, n); }}});
  }
  // block_Alloc from the program's copy of the support library, then from a
  // shared library's copy.
  const struct {
    const char* where;
    void (*loop)(int, long);
  } copies[] = {{"", block_bench_alloc_release}, {" in a shared library", block_bench_lib_alloc_release}};
  for (int size : {0, 1500, 65536}) {
    for (int threads : {1, 2, 4}) {
      for (const auto& copy : copies) {
        auto* ours = copy.loop;
        measure(o,
                std::string("block_Alloc") + copy.where + " + release, " + std::to_string(size) + " B payload, " +
                    std::to_string(threads) + " thread(s)",
                threads,
                {{"block_Alloc", [=](long n) { return alloc_threads(ours, size, threads, n / threads); }},
                 {"malloc_zeroed_header",
                  [=](long n) { return alloc_threads(peer_alloc_zeroed, size, threads, n / threads); }},
                 {"malloc", [=](long n) { return alloc_threads(peer_alloc, size, threads, n / threads); }}});
      }
    }
  }
  {
    std::lock_guard<std::mutex> lk(idle_lock);
    idle_done = true;
  }
  idle_cv.notify_all();
  idle.join();
  bench_print_load("after");
  return 0;
}
