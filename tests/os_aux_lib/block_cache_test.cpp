// The per-thread cache behind block_Alloc: blocks released on another thread
// than the one that made them, threads that end with blocks kept, many threads
// passing blocks of many sizes, and a forked child.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "block.h"

namespace {

bool under_asan() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#else
  return false;
#endif
}

// Bytes the heap has handed out and not had back.
size_t heap_in_use() { return mallinfo2().uordblks; }

// Payload sizes around the edges of the allocator's size classes and beyond
// the largest cached one.
const std::vector<int> kSizes = {0,    1,    15,   16,   216,  217,   1500,  1752,  1753,  4000,
                                 8000, 9000, 65536, 70000, 130776, 130777, 262144 - 296, 262144 - 295, 300000};

void fill(block_t* b, uint8_t seed) {
  for (int i = 0; i < b->i_buffer; ++i) b->p_buffer[i] = static_cast<uint8_t>(seed + i);
}

bool intact(const block_t* b, uint8_t seed) {
  for (int i = 0; i < b->i_buffer; ++i)
    if (b->p_buffer[i] != static_cast<uint8_t>(seed + i)) return false;
  return true;
}

TEST(BlockCache, ReusedBlocksAreFreshAndWhole) {
  // A block made from a kept one reads as a fresh block: zero header, its own
  // payload whole (the sanitizer checks the bounds), nothing of the last user.
  for (int size : kSizes) {
    SCOPED_TRACE(size);
    block_t* first = block_Alloc(size);
    ASSERT_NE(first, nullptr);
    first->pts = 77;
    first->user_w[3] = 5;
    first->own_payload = 0;
    fill(first, 1);
    block_Release(first);
    // The same class again, a little smaller and exactly the same.
    for (int again : {size, size > 8 ? size - 8 : size}) {
      block_t* b = block_Alloc(again);
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(b->i_buffer, again);
      EXPECT_EQ(b->i_alloc, again);
      EXPECT_EQ(b->i_total, again + BLOCK_OVERHEAD);
      EXPECT_EQ(b->i_refcount, 1);
      EXPECT_EQ(b->pts, 0);
      EXPECT_EQ(b->user_w[3], 0);
      EXPECT_EQ(b->p_buffer, reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(b) + 259) & ~uintptr_t{15}));
      fill(b, 2);
      EXPECT_TRUE(intact(b, 2));
      block_Release(b);
    }
  }
}

TEST(BlockCache, ReleasedOnAnotherThreadThanMadeOn) {
  const int count0 = g_blocks_count, size0 = g_alloc_size;
  block_fifo_t* to_consumer = block_FifoNew();
  block_fifo_t* back = block_FifoNew();
  constexpr int kBlocks = 2000;
  // The consumer releases half of what it gets, and sends the other half back
  // to be released by the maker; both then make new blocks from what they kept.
  std::thread consumer([&] {
    for (int i = 0; i < kBlocks; ++i) {
      block_t* b = block_FifoGetTimeout(to_consumer, 10000);
      if (!b) return;
      if (!intact(b, static_cast<uint8_t>(i))) ADD_FAILURE() << "block " << i << " changed in passing";
      if (i % 2) {
        block_Release(b);
      } else {
        block_FifoPut(back, b);
      }
    }
    for (int size : kSizes) {
      block_t* b = block_Alloc(size);
      fill(b, 3);
      EXPECT_TRUE(intact(b, 3));
      block_Release(b);
    }
  });
  for (int i = 0; i < kBlocks; ++i) {
    block_t* b = block_Alloc(kSizes[static_cast<size_t>(i) % kSizes.size()]);
    ASSERT_NE(b, nullptr);
    fill(b, static_cast<uint8_t>(i));
    block_FifoPut(to_consumer, b);
  }
  consumer.join();
  while (block_t* b = block_FifoGetTimeout(back, 0)) block_Release(b);
  EXPECT_EQ(g_blocks_count, count0);
  EXPECT_EQ(g_alloc_size, size0);
  block_FifoRelease(to_consumer);
  block_FifoRelease(back);
}

TEST(BlockCache, AThreadKeepsOnlyClassesItAllocates) {
  if (under_asan()) GTEST_SKIP() << "the sanitizer's allocator keeps freed memory in quarantine";
  // The end of a pipeline: a thread that releases blocks another thread made.
  // While it only releases, it keeps none of them; once it has allocated a
  // class itself, it keeps released blocks of that class for its next ones.
  constexpr int kBlocks = 48, kSize = 1500;  // about 85 KB, within what one class may keep
  // Heap bytes given back when a new thread releases a batch made here,
  // after allocating one block of the size itself or not.
  auto given_back = [](bool allocates_too) {
    std::vector<block_t*> batch;
    for (int i = 0; i < kBlocks; ++i) batch.push_back(block_Alloc(kSize));
    long back = 0;
    std::thread([&] {
      if (allocates_too) block_Release(block_Alloc(kSize));
      const size_t before = heap_in_use();
      for (block_t* b : batch) block_Release(b);
      back = static_cast<long>(before) - static_cast<long>(heap_in_use());
    }).join();
    return back;
  };
  EXPECT_GT(given_back(false), kBlocks * kSize / 2)
      << "a thread that never allocated blocks of this size kept the ones it released";
  EXPECT_LT(given_back(true), kBlocks * kSize / 2) << "a thread that allocates this size gave back what it could reuse";
}

TEST(BlockCache, ThreadsThatEndGiveTheirBlocksBack) {
  if (under_asan()) GTEST_SKIP() << "the sanitizer's allocator keeps freed memory in quarantine";
  // Threads that make and release blocks of every size end one after another;
  // what they kept goes back to the heap (LeakSanitizer checks the same in the
  // sanitizer build).
  const int count0 = g_blocks_count;
  const size_t heap0 = heap_in_use();
  for (int t = 0; t < 20; ++t) {
    std::thread([] {
      std::vector<block_t*> held;
      for (int round = 0; round < 4; ++round)
        for (int size : kSizes) held.push_back(block_Alloc(size));
      for (block_t* b : held) block_Release(b);
    }).join();
  }
  EXPECT_EQ(g_blocks_count, count0);
  // One thread may keep a quarter of a megabyte; twenty that kept theirs would
  // leave five megabytes.
  EXPECT_LT(heap_in_use(), heap0 + (512u << 10));
}

TEST(BlockCache, ManyThreadsPassingBlocksAround) {
  // Threads in a ring, each passing on what it gets and making and releasing
  // blocks of random sizes, with some blocks held by several; all start
  // together. With many threads alive at once some share an entry of the
  // allocator's table of threads (by thread pointer) and go its longer way.
  struct Case {
    int threads, rounds;
  } cases[] = {{16, 1500}, {96, 60}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.threads << " threads");
    const int count0 = g_blocks_count, size0 = g_alloc_size;
    std::vector<block_fifo_t*> fifos;
    for (int i = 0; i < c.threads; ++i) fifos.push_back(block_FifoNew());
    std::atomic<int> faults{0}, ready{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < c.threads; ++t) {
      ts.emplace_back([&, t] {
        ready++;
        while (ready.load() < c.threads) std::this_thread::yield();
        std::mt19937 rng(static_cast<unsigned>(t));
        block_fifo_t* in = fifos[static_cast<size_t>(t)];
        block_fifo_t* out = fifos[static_cast<size_t>((t + 1) % c.threads)];
        for (int r = 0; r < c.rounds; ++r) {
          const int size = kSizes[rng() % kSizes.size()];
          block_t* b = block_Alloc(size);
          if (!b) {
            faults++;
            continue;
          }
          const auto seed = static_cast<uint8_t>(b->i_buffer);
          fill(b, seed);
          if (rng() % 4 == 0) {
            b->pf_useinc(b);  // a second holder: released here, the first passed on
            block_FifoPut(out, b);
            block_Release(b);
          } else if (rng() % 2) {
            block_FifoPut(out, b);
          } else {
            block_Release(b);
          }
          while (block_t* got = block_FifoGetTimeout(in, 0)) {
            if (!intact(got, static_cast<uint8_t>(got->i_buffer))) faults++;
            block_Release(got);
          }
        }
      });
    }
    for (auto& t : ts) t.join();
    for (block_fifo_t* f : fifos) block_FifoRelease(f);
    EXPECT_EQ(faults.load(), 0);
    EXPECT_EQ(g_blocks_count, count0);
    EXPECT_EQ(g_alloc_size, size0);
  }
}

TEST(BlockCache, ForkedChildGivesBackWhatOtherThreadsKept) {
  if (under_asan()) GTEST_SKIP() << "the sanitizer's allocator keeps freed memory in quarantine";
  // A thread keeps about a megabyte of released blocks and waits; the child
  // forked meanwhile gets back what that thread kept (it does not exist there),
  // counts the same blocks as the parent, and makes and releases blocks, also
  // on a thread of its own (which may be given the stack and thread pointer
  // of the thread left behind).
  std::atomic<bool> kept{false}, done{false};
  std::thread keeper([&] {
    std::vector<block_t*> held;
    for (int i = 0; i < 12; ++i) held.push_back(block_Alloc(65536));
    for (block_t* b : held) block_Release(b);
    kept = true;
    while (!done) std::this_thread::yield();
  });
  while (!kept) std::this_thread::yield();
  block_t* mine = block_Alloc(100);
  const int count = g_blocks_count;
  const size_t heap = heap_in_use();
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int bad = 0;
    if (heap_in_use() + (128u << 10) > heap) bad |= 1;  // the keeper's blocks went back
    if (g_blocks_count != count) bad |= 2;
    for (int size : kSizes) {
      block_t* b = block_Alloc(size);
      if (!b) bad |= 4;
      else block_Release(b);
    }
    block_t* from_thread = nullptr;
    std::thread([&] {
      for (int size : kSizes) block_Release(block_Alloc(size));
      from_thread = block_Alloc(500);
    }).join();
    if (!from_thread || g_blocks_count != count + 1) bad |= 16;
    block_Release(from_thread);
    block_Release(mine);
    if (g_blocks_count != count - 1) bad |= 8;
    _exit(bad);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: kept blocks not given back, 2/8/16: counts wrong, 4: no block";
  done = true;
  keeper.join();
  block_Release(mine);
}

}  // namespace
