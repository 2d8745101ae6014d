// Block FIFO under contention: six producers and six takers on one FIFO, the
// process pinned to two CPUs. Every third take is a byte-stream read of a
// block of 4 to 128 KiB, which copies under the FIFO's lock, so lockers often
// give up watching the lock and sleep on it, while takers sleep on the empty
// FIFO.
// The work goes in short rounds that end together: a wake-up lost on either
// road leaves a thread asleep that nothing wakes once the others finish their
// round. The run happens in a child process that the test watches; when no
// block moves for a while, the test names every thread still waiting (its
// operation and the word the kernel has it sleep on) and ends the child,
// instead of hanging.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "block.h"
#include "os_thread.h"
#include "unit_wait.h"

namespace {

constexpr int kProducers = 6;
constexpr int kTakers = 6;
constexpr int kThreads = kProducers + kTakers;
constexpr int kCpus = 2;
// Many short rounds: each round's end is a moment when a thread left asleep
// is no longer woken by chance through the others' traffic.
constexpr int kRounds = 1000;
// Blocks each producer puts in a round; each taker takes as many, so the
// FIFO is empty at every round's end.
constexpr int kPerRound = 20;
static_assert(kProducers == kTakers);
constexpr int kPerProducer = kRounds * kPerRound;
// The blocks of a round all have one size, so that a read of that size
// takes exactly one block; the size changes from round to round, and with it
// how long a read holds the lock, against how long a locker watches the lock
// before it sleeps.
constexpr int kBlockSizes[] = {4096, 16384, 32768, 65536, 131072};
constexpr int kLargestBlock = 131072;
int round_bytes(int r) { return kBlockSizes[r % std::size(kBlockSizes)]; }
// No block put or taken for this long: a thread sleeps that nothing will
// wake. A healthy run moves blocks every few milliseconds, also under the
// sanitizers on a loaded machine.
constexpr int kStallMs = 5000;

// Where a thread of the child is; written by the thread, read by the test.
enum Where : int { kStarting, kInPut, kInGet, kInGetTimeout, kInRead, kAtRoundEnd, kDone };

const char* where_text(int w) {
  switch (w) {
    case kStarting: return "starting";
    case kInPut: return "in block_FifoPut";
    case kInGet: return "in block_FifoGet";
    case kInGetTimeout: return "in block_FifoGetTimeout";
    case kInRead: return "in block_FifoRead";
    case kAtRoundEnd: return "at the end of its round";
    case kDone: return "done";
  }
  return "?";
}

struct Slot {
  char name[16];
  std::atomic<int> tid;
  std::atomic<int> where;
  std::atomic<int> round;
  std::atomic<uint64_t> blocks;  // put or taken so far
};

// Shared between the test and its child (an anonymous shared mapping; the
// atomics are lock-free, so they work across the two processes).
struct Shared {
  Slot slots[kThreads];
  std::atomic<uintptr_t> fifo;  // the child's FIFO, to name the word a thread sleeps on
  std::atomic<int> failures;
  char failure[256];  // the first one
};

__attribute__((format(printf, 2, 3))) void fail(Shared* sh, const char* fmt, ...) {
  if (sh->failures.fetch_add(1) != 0) return;
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(sh->failure, sizeof sh->failure, fmt, ap);
  va_end(ap);
}

uint64_t blocks_moved(const Shared* sh) {
  uint64_t n = 0;
  for (const Slot& s : sh->slots) n += s.blocks.load();
  return n;
}

struct Tag {
  int32_t producer;
  int32_t number;  // of the producer's blocks
};

void producer_round(Shared* sh, block_fifo_t* f, int t, int r) {
  Slot& me = sh->slots[t];
  for (int i = 0; i < kPerRound; ++i) {
    block_t* b = block_Alloc(round_bytes(r));
    if (!b) {
      fail(sh, "producer %d got no block", t);
      _exit(1);
    }
    const Tag tag{t, r * kPerRound + i};
    std::memcpy(b->p_buffer, &tag, sizeof tag);
    me.where = kInPut;
    block_FifoPut(f, b);
    me.blocks.fetch_add(1);
  }
}

// Takes the round's share by the three ways to take, and checks what came.
void taker_round(Shared* sh, block_fifo_t* f, int t, int r, std::vector<uint8_t>& copy, int* last_of,
                 std::atomic<uint8_t>* seen) {
  Slot& me = sh->slots[t];
  const int bytes = round_bytes(r);
  for (int i = 0; i < kPerRound; ++i) {
    Tag tag{-1, -1};
    const int way = (t + i) % 3;
    if (way == 0) {
      // A read of one block's size takes exactly one block.
      me.where = kInRead;
      const int n = block_FifoRead(f, copy.data(), bytes, nullptr);
      if (n != bytes) fail(sh, "taker %d read %d bytes, not %d", t, n, bytes);
      std::memcpy(&tag, copy.data(), sizeof tag);
    } else {
      // Without a time-out, and with one that a healthy run never reaches.
      block_t* b = nullptr;
      while (!b) {
        me.where = way == 1 ? kInGet : kInGetTimeout;
        b = way == 1 ? block_FifoGet(f) : block_FifoGetTimeout(f, 20000);
      }
      std::memcpy(&tag, b->p_buffer, sizeof tag);
      b->pf_release(b);
    }
    const int p = tag.producer, n = tag.number;
    if (p < 0 || p >= kProducers || n < 0 || n >= kPerProducer) {
      fail(sh, "taker %d got a block it cannot place (%d, %d)", t, p, n);
    } else {
      if (n <= last_of[p]) fail(sh, "producer %d's block %d came out after its block %d", p, n, last_of[p]);
      last_of[p] = n;
      if (seen[static_cast<size_t>(p) * kPerProducer + n].exchange(1))
        fail(sh, "producer %d's block %d came out twice", p, n);
    }
    me.blocks.fetch_add(1);
  }
}

// The child: pins itself, runs the rounds and checks that every block came
// out once, and those of one producer in the order they went in. Exit
// status 0 when all held.
[[noreturn]] void run_child(Shared* sh, const cpu_set_t& cpus, pid_t parent) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);  // dies with the test
  if (getppid() != parent) _exit(3);
  if (sched_setaffinity(0, sizeof cpus, &cpus) != 0) _exit(4);  // the threads below inherit it
  const int blocks0 = g_blocks_count;
  block_fifo_t* f = block_FifoNew();
  sh->fifo = reinterpret_cast<uintptr_t>(f);
  auto seen = std::make_unique<std::atomic<uint8_t>[]>(static_cast<size_t>(kProducers) * kPerProducer);
  std::barrier round_end(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    Slot& me = sh->slots[t];
    const bool producer = t < kProducers;
    std::snprintf(me.name, sizeof me.name, producer ? "fifo_put%d" : "fifo_take%d", producer ? t : t - kProducers);
    threads.push_back(OS_StartThread(me.name, [&, t, producer] {
      me.tid = static_cast<int>(gettid());
      std::vector<uint8_t> copy(producer ? 0 : kLargestBlock);
      int last_of[kProducers];
      std::fill(last_of, last_of + kProducers, -1);
      for (int r = 0; r < kRounds; ++r) {
        me.round = r;
        if (producer)
          producer_round(sh, f, t, r);
        else
          taker_round(sh, f, t, r, copy, last_of, seen.get());
        me.where = kAtRoundEnd;
        round_end.arrive_and_wait();
      }
      me.where = kDone;
    }));
  }
  for (auto& th : threads) th.join();
  for (size_t k = 0; k < static_cast<size_t>(kProducers) * kPerProducer; ++k)
    if (!seen[k].load()) {
      fail(sh, "producer %d's block %d never came out", static_cast<int>(k / kPerProducer),
           static_cast<int>(k % kPerProducer));
      break;
    }
  if (block_FifoCount(f) != 0) fail(sh, "%d blocks left in the FIFO", block_FifoCount(f));
  block_FifoRelease(f);
  if (g_blocks_count != blocks0) fail(sh, "%d blocks made and not released", g_blocks_count - blocks0);
  _exit(sh->failures.load() == 0 ? 0 : 1);
}

std::string first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// What the kernel has a thread of the child wait on, from its current system
// call (the parent of a process may read it).
std::string kernel_wait(pid_t pid, int tid, uintptr_t fifo) {
  const std::string task = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
  std::istringstream call(first_line(task + "/syscall"));
  std::string nr, arg0;
  call >> nr >> arg0;
#if defined(__x86_64__)
  const std::string futex = "202";
#elif defined(__aarch64__)
  const std::string futex = "98";
#else
  const std::string futex = "";
#endif
  if (nr.empty()) return "state unreadable";
  if (nr == "running") return "running";
  if (futex.empty() || nr != futex || arg0.empty()) return "in system call " + nr;
  const uintptr_t addr = std::stoull(arg0, nullptr, 16);
  // The lock word leads the FIFO; the takers' wake word has the next cache
  // line.
  if (addr == fifo) return "asleep on the FIFO's lock";
  if (addr >= fifo + 64 && addr < fifo + 128) return "asleep on the FIFO's wake word, waiting for a put";
  return "asleep on futex " + arg0;
}

std::string describe_waiters(const Shared* sh, pid_t pid) {
  std::ostringstream out;
  const uintptr_t fifo = sh->fifo.load();
  int at_round_end = 0;
  for (const Slot& s : sh->slots) {
    const int w = s.where.load();
    if (w == kAtRoundEnd) ++at_round_end;
    if (w == kAtRoundEnd || w == kDone) continue;
    out << "  " << s.name << " (tid " << s.tid.load() << ") in round " << s.round.load() << " after "
        << s.blocks.load() << " blocks: " << where_text(w) << ", " << kernel_wait(pid, s.tid.load(), fifo) << "\n";
  }
  out << "  " << at_round_end << " others wait at the end of their round";
  return out.str();
}

// The first `n` CPUs this process may run on (fewer when it may not run on n).
cpu_set_t first_cpus(int n) {
  cpu_set_t allowed, out;
  CPU_ZERO(&allowed);
  CPU_ZERO(&out);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return out;
  for (int c = 0, k = 0; c < CPU_SETSIZE && k < n; ++c)
    if (CPU_ISSET(c, &allowed)) {
      CPU_SET(c, &out);
      ++k;
    }
  return out;
}

TEST(BlockFifoContention, EveryWaiterIsWokenAndEveryBlockComesOutOnce) {
  const cpu_set_t cpus = first_cpus(kCpus);
  ASSERT_GT(CPU_COUNT(&cpus), 0);
  void* mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  auto* sh = new (mem) Shared{};
  const pid_t parent = getpid();
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) run_child(sh, cpus, parent);

  // The child ends, or its blocks stop moving.
  uint64_t moved = blocks_moved(sh);
  auto last_move = std::chrono::steady_clock::now();
  int status = 0;
  bool ended = false, stalled = false;
  unit_test::wait_until(
      [&] {
        if (waitpid(pid, &status, WNOHANG) == pid) return ended = true;
        const uint64_t now_moved = blocks_moved(sh);
        const auto now = std::chrono::steady_clock::now();
        if (now_moved != moved) {
          moved = now_moved;
          last_move = now;
        } else if (now - last_move > std::chrono::milliseconds(kStallMs)) {
          return stalled = true;
        }
        return false;
      },
      240000, 20);
  if (!ended) {
    const std::string waiters = describe_waiters(sh, pid);
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    ADD_FAILURE() << (stalled ? "no block moved for " + std::to_string(kStallMs / 1000) + " s" : "no end in 240 s")
                  << " after " << moved << " of " << 2 * kProducers * kPerProducer
                  << " puts and takes; threads still waiting:\n"
                  << waiters << (sh->failures.load() ? std::string("\nfirst failure: ") + sh->failure : "");
  } else {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "child status " << status << ", " << sh->failures.load() << " failures, the first: " << sh->failure;
  }
  munmap(mem, sizeof(Shared));
}

}  // namespace
