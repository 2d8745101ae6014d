// Reference-counted blocks and the block FIFOs between media elements.
//
// Each deliverable links its own copy of this file, with its own counters.
// A block always goes back through the pf_release stored in its header, so a
// block made here may be released by code of another copy.
#include "block.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <new>

#include "systemlog.h"

int g_blocks_count = 0;
int g_blocks_size = 0;
int g_alloc_size = 0;
int g_blocks_countd = 0;
int g_blocks_sized = 0;
int g_alloc_sized = 0;
int g_fifo_alloc_count = 0;
int g_block_fifo_count = 0;

namespace {

// Reference counts and the block counters of this library copy change by
// atomic updates, so that a holder adding a reference while another releases
// loses no change, and threads allocating at once do not queue on one lock.
inline void atomic_add(int& counter, int v) {
  std::atomic_ref<int>(counter).fetch_add(v, std::memory_order_relaxed);
}

inline int atomic_read(int& counter) { return std::atomic_ref<int>(counter).load(std::memory_order_relaxed); }

struct counter_set {
  int& count;
  int& size;
  int& alloc;
};

counter_set plain_counters() { return {g_blocks_count, g_blocks_size, g_alloc_size}; }
counter_set d_counters() { return {g_blocks_countd, g_blocks_sized, g_alloc_sized}; }

block_t* alloc_block(int size, block_op_t release, const counter_set& c) {
  // i_total (size + overhead) must fit its 32-bit field.
  if (size < 0 || size > std::numeric_limits<int32_t>::max() - BLOCK_OVERHEAD) return nullptr;
  const size_t total = static_cast<size_t>(size) + BLOCK_OVERHEAD;
  auto* base = static_cast<uint8_t*>(std::malloc(total));
  if (!base) return nullptr;
  std::memset(base, 0, BLOCK_HEADER_AREA);
  auto* b = reinterpret_cast<block_t*>(base);
  b->i_total = static_cast<int32_t>(total);
  // Payload 16-byte aligned behind the header area (allocation + 259, rounded down).
  auto* payload = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(base) + 259) & ~uintptr_t{15});
  block_Init(b, payload, size);
  b->i_alloc = size;
  b->i_refcount = 1;
  b->pf_release = release;
  b->pf_useinc = BlockUseInc;
  atomic_add(c.count, 1);
  atomic_add(c.size, size);
  atomic_add(c.alloc, size);
  return b;
}

void release_block(block_t* b, const counter_set& c) {
  // The holder that drops the count from 1 frees; a header made by block_Init
  // (count 0) only goes below zero.
  if (std::atomic_ref<int32_t>(b->i_refcount).fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  atomic_add(c.count, -1);
  // What was added at allocation; the payload length may have changed since
  // (consumed by block_FifoRead, or set over an outside payload).
  atomic_add(c.size, -b->i_alloc);
  atomic_add(c.alloc, -b->i_alloc);
  if (b->own_payload) std::free(b->p_buffer);
  std::free(b);
}

}  // namespace

block_t* block_Alloc(int size) { return alloc_block(size, BlockRelease, plain_counters()); }

block_t* block_Allocd(int size) { return alloc_block(size, BlockReleased, d_counters()); }

void block_Init(block_t* b, void* payload, int size) {
  b->flags = 0;
  b->pts = 0;
  b->capture_time = 0;
  b->duration = 0;
  b->audio_w[2] = 0;
  b->i_buffer = size;
  b->p_buffer = static_cast<uint8_t*>(payload);
  b->i_refcount = 0;
}

block_t* block_mmap_Alloc(void*, int) { return nullptr; }

void BlockRelease(block_t* b) { release_block(b, plain_counters()); }

void BlockReleased(block_t* b) { release_block(b, d_counters()); }

void BlockUseInc(block_t* b) { std::atomic_ref<int32_t>(b->i_refcount).fetch_add(1, std::memory_order_relaxed); }

void PrintBlockState(const char* text, int line) {
  std::fprintf(stderr, "%s: %s.%d  alloc_size(%d),count(%d)  fifo_count(%d)\n\r", "PrintBlockState", text, line,
               atomic_read(g_alloc_size), atomic_read(g_blocks_count), atomic_read(g_fifo_alloc_count));
}

// ---------------------------------------------------------------------------
// FIFOs

struct block_fifo_t {
  std::mutex lock;
  std::condition_variable wait;
  std::deque<block_t*> queue;
  int32_t i_bytes = 0;
  uint8_t b_wake = 0;
  // Mirrors for the lock-free readers block_FifoCount and block_FifoSize.
  std::atomic<int32_t> count_mirror{0};
  std::atomic<int32_t> bytes_mirror{0};
  bool counted = false;  // made by block_FifoNew (counted in g_fifo_alloc_count)

  void publish() {
    count_mirror.store(static_cast<int32_t>(queue.size()), std::memory_order_relaxed);
    bytes_mirror.store(i_bytes, std::memory_order_relaxed);
  }

  // Removes the oldest block; the lock is held.
  block_t* take_oldest() {
    block_t* b = queue.front();
    queue.pop_front();
    i_bytes -= b->i_buffer;
    atomic_add(g_block_fifo_count, -1);
    publish();
    return b;
  }
};

namespace {

block_fifo_t* fifo_new(bool counted) {
  block_fifo_t* f;
  try {
    f = new (std::nothrow) block_fifo_t;
  } catch (const std::bad_alloc&) {  // the queue's own first allocation
    return nullptr;
  }
  if (!f) return nullptr;
  f->counted = counted;
  if (counted) atomic_add(g_fifo_alloc_count, 1);
  return f;
}

}  // namespace

block_fifo_t* block_FifoNew() { return fifo_new(true); }

block_fifo_t* block_FifoNew2() { return fifo_new(false); }

int block_FifoPut(block_fifo_t* f, block_t* b) {
  std::unique_lock<std::mutex> lk(f->lock);
  if (!b) {
    f->wait.notify_one();
    return 0;
  }
  try {
    f->queue.push_back(b);
  } catch (const std::bad_alloc&) {
    // The put hands over the caller's reference in every case: a block that
    // cannot be queued is released here, never leaked.
    f->wait.notify_one();
    lk.unlock();
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d out of memory, block dropped\n\r", __FUNCTION__, __LINE__);
    block_Release(b);
    return -1;
  }
  f->i_bytes += b->i_buffer;
  atomic_add(g_block_fifo_count, 1);
  f->publish();
  int bytes = f->i_bytes;
  f->wait.notify_one();
  return bytes;
}

block_t* block_FifoGet(block_fifo_t* f) {
  std::unique_lock<std::mutex> lk(f->lock);
  for (;;) {
    if (!f->queue.empty()) {
      f->b_wake = 0;
      return f->take_oldest();
    }
    if (f->b_wake) {
      f->b_wake = 0;
      return nullptr;
    }
    f->wait.wait(lk);
  }
}

block_t* block_FifoGetTimeout(block_fifo_t* f, int timeout_ms) {
  std::unique_lock<std::mutex> lk(f->lock);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (!f->queue.empty()) return f->take_oldest();
    if (f->b_wake) return nullptr;
    if (std::chrono::steady_clock::now() >= deadline) return nullptr;
    if (f->wait.wait_until(lk, deadline) == std::cv_status::timeout) {
      if (!f->queue.empty()) return f->take_oldest();
      return nullptr;
    }
  }
}

int block_FifoRead(block_fifo_t* f, void* dst, int n, int64_t* t) {
  auto* d = static_cast<uint8_t*>(dst);
  int64_t first_pts = 0;
  int result = 0;
  std::unique_lock<std::mutex> lk(f->lock);
  f->b_wake = 0;
  while (f->queue.empty() && !f->b_wake && f->i_bytes < n) f->wait.wait(lk);
  while (n > 0 && !f->b_wake && !f->queue.empty()) {
    block_t* b = f->queue.front();
    const int len = n < b->i_buffer ? n : b->i_buffer;
    if (first_pts == 0) first_pts = b->pts;
    if (d) {
      std::memcpy(d, b->p_buffer, static_cast<size_t>(len));
      d += len;
    }
    b->p_buffer += len;
    b->i_buffer -= len;
    f->i_bytes -= len;
    n -= len;
    result += len;
    f->publish();
    if (b->i_buffer == 0) {
      f->queue.pop_front();
      f->publish();
      lk.unlock();
      block_Release(b);
      lk.lock();
    }
  }
  lk.unlock();
  if (t) *t = first_pts;
  return result;
}

void block_FifoWake(block_fifo_t* f) {
  if (!f) {
    std::fprintf(stderr, "%s.%d\n\r", "block_FifoWake", __LINE__);
    return;
  }
  {
    std::lock_guard<std::mutex> lk(f->lock);
    if (f->queue.empty()) f->b_wake = 1;
  }
  f->wait.notify_all();
}

void block_FifoEmpty(block_fifo_t* f) {
  std::unique_lock<std::mutex> lk(f->lock);
  while (!f->queue.empty()) {
    block_t* b = f->queue.front();
    f->queue.pop_front();
    f->publish();
    lk.unlock();
    block_Release(b);
    lk.lock();
  }
  f->i_bytes = 0;
  f->publish();
  f->wait.notify_all();
}

void block_FifoRelease(block_fifo_t* f) {
  if (!f) return;
  block_FifoEmpty(f);
  // Only FIFOs from block_FifoNew were counted.
  if (f->counted) atomic_add(g_fifo_alloc_count, -1);
  delete f;
}

int block_FifoCount(block_fifo_t* f) { return f->count_mirror.load(std::memory_order_relaxed); }

int block_FifoSize(block_fifo_t* f) { return f->bytes_mirror.load(std::memory_order_relaxed); }
