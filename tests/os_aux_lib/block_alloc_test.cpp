// Block allocation, header layout, reference counts and the per-library counters.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "block.h"

namespace {

struct Counters {
  int count, size, alloc, countd, sized, allocd, fifos, queued;
  static Counters now() {
    return {g_blocks_count, g_blocks_size,  g_alloc_size,       g_blocks_countd,
            g_blocks_sized, g_alloc_sized, g_fifo_alloc_count, g_block_fifo_count};
  }
  bool operator==(const Counters&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Counters& c) {
  return os << "count=" << c.count << " size=" << c.size << " alloc=" << c.alloc << " countd=" << c.countd
            << " sized=" << c.sized << " allocd=" << c.allocd << " fifos=" << c.fifos << " queued=" << c.queued;
}

bool all_zero(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < n; ++i)
    if (b[i]) return false;
  return true;
}

bool under_asan() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#else
  return false;
#endif
}

// Allocation-failure cases need an allocator that answers null; under the
// sanitizer that is only so with allocator_may_return_null=1.
bool allocator_may_fail() {
  if (!under_asan()) return true;
  const char* o = std::getenv("ASAN_OPTIONS");
  return o && std::strstr(o, "allocator_may_return_null=1");
}

// Lowers the address-space limit of this process to what it uses now plus
// `headroom` bytes, for the lifetime of the object.
class AddressSpaceLimit {
 public:
  explicit AddressSpaceLimit(size_t headroom) {
    if (getrlimit(RLIMIT_AS, &old_) != 0) return;
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0;
    if (!(statm >> pages)) return;
    rlimit lim = old_;
    lim.rlim_cur = pages * static_cast<size_t>(sysconf(_SC_PAGESIZE)) + headroom;
    if (old_.rlim_max != RLIM_INFINITY && lim.rlim_cur > old_.rlim_max) return;
    ok_ = setrlimit(RLIMIT_AS, &lim) == 0;
  }
  ~AddressSpaceLimit() {
    if (ok_) setrlimit(RLIMIT_AS, &old_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit old_{};
  bool ok_ = false;
};

TEST(BlockAlloc, LayoutOfFreshBlocks) {
  struct Case {
    const char* name;
    block_t* (*alloc)(int);
    block_op_t release;
    int size;
  } cases[] = {
      {"Alloc(0)", block_Alloc, BlockRelease, 0},
      {"Alloc(1)", block_Alloc, BlockRelease, 1},
      {"Alloc(1500)", block_Alloc, BlockRelease, 1500},
      {"Alloc(1 MiB)", block_Alloc, BlockRelease, 1 << 20},
      {"Allocd(0)", block_Allocd, BlockReleased, 0},
      {"Allocd(4097)", block_Allocd, BlockReleased, 4097},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    block_t* b = c.alloc(c.size);
    ASSERT_NE(b, nullptr);
    auto* base = reinterpret_cast<uint8_t*>(b);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b->p_buffer), (reinterpret_cast<uintptr_t>(base) + 259) & ~uintptr_t{15});
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b->p_buffer) % 16, 0u);
    EXPECT_GE(b->p_buffer, base + BLOCK_HEADER_AREA);
    EXPECT_EQ(b->i_total, c.size + BLOCK_OVERHEAD);
    EXPECT_EQ(b->i_buffer, c.size);
    EXPECT_EQ(b->i_alloc, c.size);
    EXPECT_EQ(b->i_refcount, 1);
    EXPECT_EQ(b->pf_release, c.release);
    EXPECT_EQ(b->pf_useinc, BlockUseInc);
    EXPECT_EQ(b->own_payload, 0);
    EXPECT_EQ(b->phys_addr, 0u);
    EXPECT_EQ(b->p_attach, nullptr);
    // Everything else in the header area is zero: the words up to i_buffer,
    // the gap between the end of the record and the payload.
    EXPECT_TRUE(all_zero(base, offsetof(block_t, i_buffer)));
    EXPECT_TRUE(all_zero(base + sizeof(block_t), BLOCK_HEADER_AREA - sizeof(block_t)));
    // The whole payload is writable (the sanitizer checks the bounds).
    if (c.size) {
      std::memset(b->p_buffer, 0xAB, static_cast<size_t>(c.size));
      EXPECT_LE(b->p_buffer + c.size, base + b->i_total);
    }
    b->pf_release(b);
  }
}

TEST(BlockAlloc, CountersFollowEachKindSeparately) {
  const Counters base = Counters::now();
  block_t* a = block_Alloc(100);
  block_t* d = block_Allocd(30);
  ASSERT_TRUE(a && d);
  Counters mid = base;
  mid.count += 1;
  mid.size += 100;
  mid.alloc += 100;
  mid.countd += 1;
  mid.sized += 30;
  mid.allocd += 30;
  EXPECT_EQ(Counters::now(), mid);
  // A payload length changed after allocation (consumed, or set over an outside
  // payload on a header-only block) does not skew the counters.
  a->i_buffer = 7;
  d->i_buffer = 100000;
  a->pf_release(a);
  d->pf_release(d);
  EXPECT_EQ(Counters::now(), base);
}

TEST(BlockAlloc, CountsOfThreadsThatEndedStayRight) {
  // Each thread keeps its own share of the counters. Blocks made by a thread
  // that has ended still count, and the releases of a thread that has ended
  // still uncount, for either kind and for header-only, cached and uncached
  // sizes.
  struct Kind {
    const char* name;
    block_t* (*alloc)(int);
    int Counters::*count;
    int Counters::*size;
    int Counters::*alloc_size;
  } kinds[] = {
      {"block_Alloc", block_Alloc, &Counters::count, &Counters::size, &Counters::alloc},
      {"block_Allocd", block_Allocd, &Counters::countd, &Counters::sized, &Counters::allocd},
  };
  const int sizes[] = {0, 1500, 65536, 300000};
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    const Counters base = Counters::now();
    std::vector<block_t*> made;
    std::thread([&] {
      for (int round = 0; round < 3; ++round)
        for (int size : sizes) made.push_back(k.alloc(size));
    }).join();
    for (block_t* b : made) ASSERT_NE(b, nullptr);
    auto uncount = [&](Counters& c, const block_t* b) {
      c.*k.count -= 1;
      c.*k.size -= b->i_alloc;
      c.*k.alloc_size -= b->i_alloc;
    };
    Counters expect = base;
    for (const block_t* b : made) {
      expect.*k.count += 1;
      expect.*k.size += b->i_alloc;
      expect.*k.alloc_size += b->i_alloc;
    }
    EXPECT_EQ(Counters::now(), expect);
    // Every other block released by a second thread, which then ends.
    for (size_t i = 0; i < made.size(); i += 2) uncount(expect, made[i]);
    std::thread([&] {
      for (size_t i = 0; i < made.size(); i += 2) block_Release(made[i]);
    }).join();
    EXPECT_EQ(Counters::now(), expect);
    for (size_t i = 1; i < made.size(); i += 2) block_Release(made[i]);
    EXPECT_EQ(Counters::now(), base);
  }
}

TEST(BlockAlloc, RejectsSizesThatCannotBeRepresented) {
  const Counters base = Counters::now();
  for (int size : {-1, -296, INT32_MIN, INT32_MAX, INT32_MAX - BLOCK_OVERHEAD + 1}) {
    EXPECT_EQ(block_Alloc(size), nullptr) << size;
    EXPECT_EQ(block_Allocd(size), nullptr) << size;
  }
  EXPECT_EQ(Counters::now(), base);
}

TEST(BlockAlloc, ExhaustedMemoryGivesNullAndCountsNothing) {
  if (!allocator_may_fail()) GTEST_SKIP() << "sanitizer allocator would abort instead of returning null";
  const Counters base = Counters::now();
  block_t* a = nullptr;
  block_t* d = nullptr;
  {
    AddressSpaceLimit lim(256u << 20);
    if (!lim.ok()) GTEST_SKIP() << "cannot lower RLIMIT_AS";
    a = block_Alloc(1 << 30);
    d = block_Allocd(1 << 30);
  }
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(d, nullptr);
  EXPECT_EQ(Counters::now(), base);
  // The same size works again once memory is there.
  block_t* ok = block_Alloc(1 << 20);
  ASSERT_NE(ok, nullptr);
  ok->pf_release(ok);
}

// Takes every byte the heap can still give, smallest pieces last, so that
// even tiny allocations fail. Chained through the pieces themselves.
struct HeapHog {
  void* head = nullptr;
  void take(size_t piece) {
    for (;;) {
      void* p = std::malloc(piece);
      if (!p) return;
      *static_cast<void**>(p) = head;
      head = p;
    }
  }
  void take_all() {
    for (size_t piece : {size_t{1} << 20, size_t{64} << 10}) take(piece);
    // Every small size on its own: freed pieces are kept per exact size.
    for (size_t piece = 8192; piece >= 16; piece -= 16) take(piece);
  }
  ~HeapHog() {
    while (head) {
      void* next = *static_cast<void**>(head);
      std::free(head);
      head = next;
    }
  }
};

TEST(BlockAlloc, NoMemoryAtAllForHeadersOrFifos) {
  if (under_asan()) GTEST_SKIP() << "the sanitizer's allocator keeps its own reserves; run without it";
  const Counters base = Counters::now();
  block_t* b = nullptr;
  block_fifo_t* f1 = nullptr;
  block_fifo_t* f2 = nullptr;
  {
    AddressSpaceLimit lim(64u << 20);
    if (!lim.ok()) GTEST_SKIP() << "cannot lower RLIMIT_AS";
    HeapHog hog;
    hog.take_all();
    b = block_Alloc(0);
    f1 = block_FifoNew();
    f2 = block_FifoNew2();
  }
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(f1, nullptr);
  EXPECT_EQ(f2, nullptr);
  EXPECT_EQ(Counters::now(), base);
}

TEST(BlockFifo, PutThatCannotGrowTheQueueReleasesTheBlock) {
  if (under_asan()) GTEST_SKIP() << "the sanitizer's allocator keeps its own reserves; run without it";
  const Counters base = Counters::now();
  constexpr int kBlocks = 2000;
  std::vector<block_t*> blocks;
  for (int i = 0; i < kBlocks; ++i) blocks.push_back(block_Alloc(3));
  block_fifo_t* f = block_FifoNew();
  ASSERT_NE(f, nullptr);
  int queued = 0, failed_at = -1;
  {
    AddressSpaceLimit lim(64u << 20);
    if (!lim.ok()) GTEST_SKIP() << "cannot lower RLIMIT_AS";
    HeapHog hog;
    hog.take_all();
    for (int i = 0; i < kBlocks; ++i) {
      const int r = block_FifoPut(f, blocks[static_cast<size_t>(i)]);
      if (r < 0) {
        failed_at = i;
        break;
      }
      queued++;
    }
  }
  ASSERT_GE(failed_at, 0) << "the queue never needed memory";
  // The refused block was released (it was the caller's only reference);
  // the queue holds exactly what was accepted.
  EXPECT_EQ(g_blocks_count, base.count + kBlocks - 1);
  EXPECT_EQ(block_FifoCount(f), queued);
  EXPECT_EQ(block_FifoSize(f), 3 * queued);
  for (size_t i = static_cast<size_t>(failed_at) + 1; i < blocks.size(); ++i) blocks[i]->pf_release(blocks[i]);
  block_FifoRelease(f);
  Counters after = base;
  after.queued += queued;  // emptying a FIFO does not count takes
  EXPECT_EQ(Counters::now(), after);
}

TEST(BlockRefcount, SharedBlockFreedOnlyByLastHolder) {
  const Counters base = Counters::now();
  block_fifo_t* fifos[3] = {block_FifoNew(), block_FifoNew(), block_FifoNew()};
  block_t* b = block_Alloc(64);
  ASSERT_NE(b, nullptr);
  b->pf_useinc(b);
  b->pf_useinc(b);
  EXPECT_EQ(b->i_refcount, 3);
  for (auto* f : fifos) block_FifoPut(f, b);

  // Each holder takes and releases on its own thread; the last one frees.
  std::atomic<int> released{0};
  std::vector<std::thread> holders;
  for (int i = 0; i < 2; ++i) {
    holders.emplace_back([&, i] {
      block_t* got = block_FifoGetTimeout(fifos[i], 5000);
      if (got) {
        got->pf_release(got);
        released++;
      }
    });
  }
  for (auto& t : holders) t.join();
  ASSERT_EQ(released.load(), 2);
  EXPECT_EQ(b->i_refcount, 1);
  EXPECT_EQ(g_blocks_count, base.count + 1);
  EXPECT_EQ(g_alloc_size, base.alloc + 64);

  std::thread last([&] {
    block_t* got = block_FifoGetTimeout(fifos[2], 5000);
    if (got) got->pf_release(got);
  });
  last.join();
  for (auto* f : fifos) block_FifoRelease(f);
  EXPECT_EQ(Counters::now(), base);
}

TEST(BlockRefcount, ConcurrentAddAndReleaseLoseNoChange) {
  const Counters base = Counters::now();
  block_t* b = block_Alloc(16);
  ASSERT_NE(b, nullptr);
  constexpr int kThreads = 8, kRounds = 20000;
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i)
    ts.emplace_back([b] {
      for (int r = 0; r < kRounds; ++r) {
        b->pf_useinc(b);
        b->pf_release(b);
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(b->i_refcount, 1);
  EXPECT_EQ(g_blocks_count, base.count + 1);
  b->pf_release(b);
  EXPECT_EQ(Counters::now(), base);
}

TEST(BlockInit, HeaderOverOwnMemoryIsNeverFreedByRelease) {
  alignas(16) uint8_t payload[32];
  block_t h;
  std::memset(&h, 0x5A, sizeof h);
  h.pf_release = BlockRelease;
  h.pf_useinc = BlockUseInc;
  block_Init(&h, payload, 32);
  EXPECT_EQ(h.flags, 0u);
  EXPECT_EQ(h.pts, 0);
  EXPECT_EQ(h.capture_time, 0);
  EXPECT_EQ(h.duration, 0);
  EXPECT_EQ(h.audio_w[2], 0);
  EXPECT_EQ(h.i_buffer, 32);
  EXPECT_EQ(h.p_buffer, payload);
  EXPECT_EQ(h.i_refcount, 0);
  // Untouched: release operations, the other audio words, stage words.
  EXPECT_EQ(h.pf_release, BlockRelease);
  EXPECT_EQ(h.pf_useinc, BlockUseInc);
  EXPECT_EQ(h.audio_w[0], 0x5A5A5A5A);
  EXPECT_EQ(h.audio_w[3], 0x5A5A5A5A);
  EXPECT_EQ(h.mux_id, 0x5A5A5A5A);
  EXPECT_EQ(h.i_alloc, 0x5A5A5A5A);

  const Counters base = Counters::now();
  h.pf_release(&h);  // count 0 -> -1: not freed (it lives on the stack)
  EXPECT_EQ(h.i_refcount, -1);
  EXPECT_EQ(Counters::now(), base);
}

TEST(BlockAlloc, MmapAllocGivesNothing) {
  uint8_t buf[64];
  EXPECT_EQ(block_mmap_Alloc(buf, sizeof buf), nullptr);
}

TEST(BlockAlloc, PrintBlockStateLine) {
  block_fifo_t* f = block_FifoNew();
  block_t* b = block_Alloc(10);
  const std::string expect = "PrintBlockState: here.42  alloc_size(" + std::to_string(g_alloc_size) + "),count(" +
                             std::to_string(g_blocks_count) + ")  fifo_count(" +
                             std::to_string(g_fifo_alloc_count) + ")\n\r";
  testing::internal::CaptureStderr();
  PrintBlockState("here", 42);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), expect);
  b->pf_release(b);
  block_FifoRelease(f);
}

}  // namespace
