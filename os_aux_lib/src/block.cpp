// Reference-counted blocks and the block FIFOs between media elements.
//
// Each deliverable links its own copy of this file, with its own counters.
// A block always goes back through the pf_release stored in its header, so a
// block made here may be released by code of another copy.
#include "block.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "systemlog.h"

namespace {

// Counter numbers; the named counters below read these.
enum counter_index : int {
  kBlocksCount,
  kBlocksSize,
  kBlocksCountd,
  kBlocksSized,
  kFifoAllocCount,
  kBlockFifoCount,
};

// The shares each thread keeps. A block's count and its payload size (which
// is also its allocated size) move together, at allocation and at the last
// release, so one word holds both: the count times 2^kSizeBits plus the size.
// Words are added modulo 2^64; the sum over the threads decodes exactly while
// the live size stays within +-2^35 bytes and the live count within +-2^27
// blocks (far beyond any memory the blocks could occupy), whatever a single
// thread's share has run up to.
enum share_index : int {
  kShareBlocks,   // block_Alloc: count and size
  kShareBlocksd,  // block_Allocd: count and size
  kShareFifoAlloc,
  kShareCount
};
constexpr int kSizeBits = 36;

// What a block of `size` payload bytes adds to its kind's share.
inline uint64_t block_share(int size) { return (uint64_t{1} << kSizeBits) + static_cast<uint64_t>(size); }

// The share behind a counter, and its value from the share's sum.
constexpr int share_of(int index) {
  return index == kBlocksCount || index == kBlocksSize ? kShareBlocks
         : index == kBlocksCountd || index == kBlocksSized ? kShareBlocksd
                                                            : kShareFifoAlloc;
}

inline int64_t share_value(int index, uint64_t sum) {
  if (share_of(index) == kShareFifoAlloc) return static_cast<int64_t>(sum);
  constexpr int kHigh = 64 - kSizeBits;
  const int64_t size = static_cast<int64_t>(sum << kHigh) >> kHigh;  // the low bits, sign-extended
  if (index == kBlocksSize || index == kBlocksSized) return size;
  return static_cast<int64_t>(sum - static_cast<uint64_t>(size)) >> kSizeBits;
}

// Block memory freed by a thread, kept for its next allocations of the same
// size class. Blocks of up to kCachedTotal bytes (header included) are
// allocated at the size of their class, eight classes per doubling, so that a
// freed one fits any block of its class. Only the owning thread touches its
// cache; it is given back to the heap when the thread ends (and, in a forked
// child, for the threads that did not come along).
//
// The cache belongs to this copy of the support library and to the thread
// that releases: a block goes back through the pf_release of the copy that
// made it, so it lands in that copy's cache of the releasing thread. Every
// copy sizes its classes the same way, and the memory is the process heap's,
// so a block made on one thread may be freed on any other.
constexpr int kClassSteps = 8;                          // classes per doubling
constexpr int kClassStepShift = 3;                      // log2(kClassSteps)
constexpr int kFirstShift = 8;                          // the smallest block is 296 bytes
constexpr int kLastShift = 18;                          // up to 256 KiB
constexpr size_t kCachedTotal = size_t{1} << kLastShift;
constexpr int kClassCount = (kLastShift - kFirstShift) * kClassSteps;
constexpr uint16_t kClassKeep = 64;           // blocks kept per class
constexpr size_t kCacheKeepBytes = 256u << 10;  // bytes kept per thread
static_assert(BLOCK_OVERHEAD > (1 << kFirstShift));

// The class of an allocation of `total` bytes (header included), or -1 when
// blocks that large are not cached. Class c of doubling k holds totals in
// (2^k + c * 2^k/8, 2^k + (c+1) * 2^k/8].
constexpr int size_class(size_t total) {
  if (total > kCachedTotal) return -1;
  const size_t v = total - 1;
  const int k = 63 - __builtin_clzll(v);
  return (k - kFirstShift) * kClassSteps + static_cast<int>((v >> (k - kClassStepShift)) & (kClassSteps - 1));
}

// Bytes allocated for a block of class c.
constexpr auto kClassBytes = [] {
  std::array<uint32_t, kClassCount> t{};
  for (int c = 0; c < kClassCount; ++c) {
    const int k = kFirstShift + c / kClassSteps;
    t[static_cast<size_t>(c)] = (1u << k) + (static_cast<uint32_t>(c % kClassSteps + 1) << (k - kClassStepShift));
  }
  return t;
}();
static_assert(kClassBytes[kClassCount - 1] == kCachedTotal);

inline size_t class_size(int c) { return kClassBytes[static_cast<size_t>(c)]; }

// A thread keeps blocks only of the classes it allocates itself: a thread
// that only releases (the end of a pipeline, which takes blocks made by
// another thread and frees them) would otherwise fill its cache with blocks
// it never reuses, a quarter of a megabyte held per such thread. A class's
// room opens at the thread's first allocation of it, on the heap path.
struct block_cache {
  void* head[kClassCount] = {};  // each free block's first word links the next
  uint16_t count[kClassCount] = {};
  uint16_t room[kClassCount] = {};  // blocks the class may keep: 0 until the thread allocates it
  size_t bytes = 0;

  void want(int c) { room[c] = kClassKeep; }

  // A block of class c, or null.
  void* take(int c) {
    void* p = head[c];
    if (!p) return nullptr;
    const size_t n = class_size(c);
    unpoison(p, n);
    head[c] = *static_cast<void**>(p);
    --count[c];
    bytes -= n;
    return p;
  }
  // False when the class or the cache is full, or the thread never
  // allocated the class (the caller frees).
  bool keep(void* p, int c) {
    const size_t n = class_size(c);
    if (count[c] >= room[c] || bytes + n > kCacheKeepBytes) return false;
    *static_cast<void**>(p) = head[c];
    poison(p, n);
    head[c] = p;
    ++count[c];
    bytes += n;
    return true;
  }
  void drain() {
    for (int c = 0; c < kClassCount; ++c) {
      while (void* p = take(c)) std::free(p);
    }
  }

 private:
  // Under the address sanitizer a kept block reads as freed memory, so a use
  // after release is still caught.
#if defined(__SANITIZE_ADDRESS__)
  static void poison(void* p, size_t n) { __asan_poison_memory_region(p, n); }
  static void unpoison(void* p, size_t n) { __asan_unpoison_memory_region(p, n); }
#else
  static void poison(void*, size_t) {}
  static void unpoison(void*, size_t) {}
#endif
};

// One thread's share of every counter, on its own cache lines, and the
// thread's block cache. Only the owning thread writes it (plain load + store,
// no locked instruction); a reader loads the counters under the registry lock.
struct alignas(64) counter_part {
  std::atomic<uint64_t> value[kShareCount] = {};
  counter_part* next = nullptr;
  counter_part* prev = nullptr;
  int slot = -1;  // the thread's entry in g_tp_slots, or -1
  block_cache cache;
  constexpr counter_part() = default;
};

// The parts of the live threads by thread pointer, for the allocation and
// release fast paths. In a shared library a thread-local costs a
// __tls_get_addr call per access (see t_part below), while the thread
// pointer is one register or one load. A thread claims the entry its
// thread pointer hashes to at its first update, if free, and clears it when
// its part is retired; only the claimant writes `part`, so a thread that
// finds its own pointer in `tp` reads a `part` it wrote itself. A thread
// whose entry is taken by another goes through t_part. A thread pointer is
// reused only by a thread started after the one that had it ended (or, in a
// forked child, after the fork dropped the threads left behind, whose
// entries the fork clears).
struct tp_slot {
  std::atomic<uintptr_t> tp{0};
  std::atomic<counter_part*> part{nullptr};
};
constexpr int kTpSlotBits = 8;
constinit tp_slot g_tp_slots[1 << kTpSlotBits];

inline uintptr_t thread_pointer() { return reinterpret_cast<uintptr_t>(__builtin_thread_pointer()); }

inline int tp_slot_index(uintptr_t tp) {
  return static_cast<int>(((tp >> 12) * 0x9E3779B97F4A7C15ull) >> (64 - kTpSlotBits));
}

// The calling thread's part when it holds an entry, else null.
inline counter_part* part_by_tp() {
  const uintptr_t tp = thread_pointer();
  const tp_slot& e = g_tp_slots[tp_slot_index(tp)];
  if (__builtin_expect(e.tp.load(std::memory_order_relaxed) == tp, 1)) return e.part.load(std::memory_order_relaxed);
  return nullptr;
}

void tp_claim(counter_part* p) {
  const uintptr_t tp = thread_pointer();
  const int i = tp_slot_index(tp);
  uintptr_t free_tp = 0;
  if (!g_tp_slots[i].tp.compare_exchange_strong(free_tp, tp, std::memory_order_relaxed)) return;
  g_tp_slots[i].part.store(p, std::memory_order_relaxed);
  p->slot = i;
}

// Registry of the live threads' parts and the sum that ended threads left.
// Constant-initialised, never destroyed, so it is usable from any thread and
// during exit.
constinit std::mutex g_parts_lock;
constinit counter_part* g_parts_head = nullptr;
constinit uint64_t g_parts_retired[kShareCount] = {};

// Counts of threads that could not get a part of their own (no memory):
// updated with locked additions, summed like the others.
constinit counter_part g_shared_part{};

counter_part* part_register() {
  auto* p = new (std::nothrow) counter_part;
  if (!p) return nullptr;
  for (auto& v : p->value) v.store(0, std::memory_order_relaxed);
  std::lock_guard<std::mutex> lk(g_parts_lock);
  p->next = g_parts_head;
  if (g_parts_head) g_parts_head->prev = p;
  g_parts_head = p;
  return p;
}

// Folds a part into the retired sums and unlinks it; the registry lock is held.
void part_unlink(counter_part* p) {
  if (p->slot >= 0) g_tp_slots[p->slot].tp.store(0, std::memory_order_release);
  for (int i = 0; i < kShareCount; ++i) g_parts_retired[i] += p->value[i].load(std::memory_order_relaxed);
  if (p->prev) p->prev->next = p->next;
  if (p->next) p->next->prev = p->prev;
  if (g_parts_head == p) g_parts_head = p->next;
}

void part_retire(counter_part* p) {
  {
    std::lock_guard<std::mutex> lk(g_parts_lock);
    part_unlink(p);
  }
  p->cache.drain();
  delete p;
}

// The thread's part. The pointer is a plain thread-local (no guard on the
// fast path); the owner below, touched once per thread at registration,
// folds the part into the retired sum when the thread ends.
//
// In the shared libraries this file is linked into, each access is a
// __tls_get_addr call; the allocation and release fast paths find the part
// through g_tp_slots instead. The initial-exec model
// would save that call but puts the library's whole TLS block into the static
// TLS of every thread, and libraries loaded with dlopen (the media library,
// the AI plug-in) then get it only from the few hundred bytes the loader keeps
// free: the AI plug-in, whose TLS block is about 31 KB, would fail to load.
thread_local counter_part* t_part = nullptr;
// Set once the thread's part was retired: blocks the thread still makes or
// frees afterwards (from later thread-exit destructors) count in the shared
// part and bypass the cache.
thread_local bool t_part_retired = false;

struct part_owner {
  counter_part* part = nullptr;
  ~part_owner() {
    t_part = nullptr;
    t_part_retired = true;
    if (part) part_retire(part);
    part = nullptr;
  }
};

thread_local part_owner t_owner;

// In a forked child only the forking thread goes on: the parts of the others
// are folded into the retired sums and their caches given back. The registry
// lock is held across the fork, so no part is half linked.
void fork_prepare() { g_parts_lock.lock(); }
void fork_parent() { g_parts_lock.unlock(); }
//
// The address sanitizer's allocator (the runtime of this compiler) does not
// reset its own locks in a forked child, as the C library's allocator does:
// a free there waits for ever on a lock that another thread of the parent
// held at the fork, and the parent waits for ever for a child that never
// reaches its exec. Under it the child only folds the counts and leaves the
// memory of those parts where it is: the program's children execute another
// program or end at once.
void fork_child() {
  counter_part* own = t_part;
  for (counter_part* p = g_parts_head; p;) {
    counter_part* next = p->next;
    if (p != own) {
      part_unlink(p);
#if !defined(__SANITIZE_ADDRESS__)
      p->cache.drain();
      delete p;
#endif
    }
    p = next;
  }
  g_parts_lock.unlock();
}

constinit std::once_flag g_fork_handlers;

__attribute__((noinline)) counter_part* part_first_use() {
  if (t_part_retired) return nullptr;
  std::call_once(g_fork_handlers, [] { pthread_atfork(fork_prepare, fork_parent, fork_child); });
  counter_part* p = part_register();
  if (!p) return nullptr;  // tried again on the thread's next update
  t_owner.part = p;
  t_part = p;
  tp_claim(p);
  return p;
}

// The thread's own part, or null when it has none (then the shared part
// takes locked additions).
inline counter_part* my_part() {
  counter_part* p = t_part;
  if (__builtin_expect(p == nullptr, 0)) p = part_first_use();
  return p;
}

template <int Index>
inline void bump(counter_part* p, uint64_t v) {
  if (__builtin_expect(p == nullptr, 0)) {
    g_shared_part.value[Index].fetch_add(v, std::memory_order_relaxed);
    return;
  }
  auto& slot = p->value[Index];
  slot.store(slot.load(std::memory_order_relaxed) + v, std::memory_order_relaxed);
}

template <int Index>
inline void atomic_add(int v) {
  bump<Index>(my_part(), static_cast<uint64_t>(v));
}

}  // namespace

namespace {
int64_t fifo_queued_total();
}

block_counter::operator int() const {
  // Blocks queued are counted by each FIFO itself (see fifo_queued_total).
  if (index == kBlockFifoCount) return static_cast<int>(fifo_queued_total());
  const int share = share_of(index);
  std::lock_guard<std::mutex> lk(g_parts_lock);
  uint64_t sum = g_parts_retired[share] + g_shared_part.value[share].load(std::memory_order_relaxed);
  for (counter_part* p = g_parts_head; p; p = p->next) sum += p->value[share].load(std::memory_order_relaxed);
  return static_cast<int>(share_value(index, sum));
}

const block_counter g_blocks_count{kBlocksCount};
const block_counter g_blocks_size{kBlocksSize};
const block_counter g_alloc_size{kBlocksSize};
const block_counter g_blocks_countd{kBlocksCountd};
const block_counter g_blocks_sized{kBlocksSized};
const block_counter g_alloc_sized{kBlocksSized};
const block_counter g_fifo_alloc_count{kFifoAllocCount};
const block_counter g_block_fifo_count{kBlockFifoCount};

namespace {

// Zeroes the header area with plain 16-byte stores (a string instruction
// costs more than the whole allocation at this size).
inline void zero_header(void* base) {
  typedef uint64_t chunk __attribute__((vector_size(16), aligned(8)));
  constexpr size_t kChunks = BLOCK_HEADER_AREA / sizeof(chunk);
  static_assert(kChunks * sizeof(chunk) == BLOCK_HEADER_AREA);
  auto* q = static_cast<chunk*>(base);
  const chunk z = {0, 0};
#pragma GCC unroll 16
  for (size_t i = 0; i < kChunks; ++i) q[i] = z;
}

inline void init_header(block_t* b, void* payload, int size) {
  b->flags = 0;
  b->pts = 0;
  b->capture_time = 0;
  b->duration = 0;
  b->audio_w[2] = 0;
  b->i_buffer = size;
  b->p_buffer = static_cast<uint8_t*>(payload);
  b->i_refcount = 0;
}

// The class of a block of `size` payload bytes. Header-only blocks, the most
// frequent kind, skip the computation.
constexpr int kHeaderOnlyClass = size_class(BLOCK_OVERHEAD);
inline int payload_class(int size) {
  if (__builtin_expect(size == 0, 1)) return kHeaderOnlyClass;
  return size_class(static_cast<size_t>(size) + BLOCK_OVERHEAD);
}

// Makes a fresh block in `mem` (at least size + overhead bytes) and counts it.
template <int Share>
inline block_t* init_block(void* mem, int size, counter_part* part, block_op_t release) {
  auto* base = static_cast<uint8_t*>(mem);
  zero_header(base);
  auto* b = reinterpret_cast<block_t*>(base);
  b->i_total = size + BLOCK_OVERHEAD;
  // Payload 16-byte aligned behind the header area (allocation + 259, rounded down).
  b->p_buffer = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(base) + 259) & ~uintptr_t{15});
  b->i_buffer = size;
  b->i_alloc = size;
  b->i_refcount = 1;
  b->pf_release = release;
  b->pf_useinc = BlockUseInc;
  bump<Share>(part, block_share(size));
  return b;
}

// Every allocation the thread's cache cannot serve: the thread's first, a
// size that is not cached or whose class is empty, a thread without a part
// or without an entry in g_tp_slots.
template <int Share>
__attribute__((noinline)) block_t* alloc_from_heap(int size, block_op_t release) {
  // i_total (size + overhead) must fit its 32-bit field.
  if (size < 0 || size > std::numeric_limits<int32_t>::max() - BLOCK_OVERHEAD) return nullptr;
  const size_t total = static_cast<size_t>(size) + BLOCK_OVERHEAD;
  counter_part* part = my_part();
  const int c = size_class(total);
  void* mem = nullptr;
  if (c >= 0) {
    if (part) {
      part->cache.want(c);
      mem = part->cache.take(c);
    }
    if (!mem) mem = std::malloc(class_size(c));
  } else {
    mem = std::malloc(total);
  }
  if (!mem) return nullptr;
  return init_block<Share>(mem, size, part, release);
}

// The common case is served from the thread's cache by a short path that
// calls nothing, so it saves no registers; the rest goes to the heap.
template <int Share>
inline block_t* alloc_block(int size, block_op_t release) {
  counter_part* part = part_by_tp();
  if (__builtin_expect(part != nullptr && static_cast<size_t>(size) <= kCachedTotal - BLOCK_OVERHEAD, 1)) {
    if (void* mem = part->cache.take(payload_class(size))) return init_block<Share>(mem, size, part, release);
  }
  return alloc_from_heap<Share>(size, release);
}

// Uncounts a block whose last reference was dropped and gives its memory
// back: to the thread's cache when it fits there, else to the heap.
template <int Share>
__attribute__((noinline)) void free_block(block_t* b) {
  counter_part* part = my_part();
  // What was added at allocation; the payload length may have changed since
  // (consumed by block_FifoRead, or set over an outside payload).
  bump<Share>(part, -block_share(b->i_alloc));
  if (b->own_payload) std::free(b->p_buffer);
  const int c = size_class(static_cast<size_t>(b->i_alloc) + BLOCK_OVERHEAD);
  if (c >= 0 && part && part->cache.keep(b, c)) return;
  std::free(b);
}

template <int Share>
void release_block(block_t* b) {
  // The holder that drops the count from 1 frees; a header made by block_Init
  // (count 0) only goes below zero.
  // A holder that sees the count at 1 holds the only reference: nobody else
  // may add or drop one, so it frees without the locked decrement.
  std::atomic_ref<int32_t> ref(b->i_refcount);
  if (ref.load(std::memory_order_acquire) != 1 && ref.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // The common case, as in alloc_block: a cached size without a payload of
  // its own, into a cache with room.
  counter_part* part = part_by_tp();
  const int alloc = b->i_alloc;  // read before keep() reuses the block
  if (__builtin_expect(part != nullptr && !b->own_payload &&
                           static_cast<size_t>(alloc) <= kCachedTotal - BLOCK_OVERHEAD, 1)) {
    if (part->cache.keep(b, payload_class(alloc))) {
      bump<Share>(part, -block_share(alloc));
      return;
    }
  }
  free_block<Share>(b);
}

}  // namespace

block_t* block_Alloc(int size) { return alloc_block<kShareBlocks>(size, BlockRelease); }

block_t* block_Allocd(int size) { return alloc_block<kShareBlocksd>(size, BlockReleased); }

void block_Init(block_t* b, void* payload, int size) { init_header(b, payload, size); }

block_t* block_mmap_Alloc(void*, int) { return nullptr; }

void BlockRelease(block_t* b) { release_block<kShareBlocks>(b); }

void BlockReleased(block_t* b) { release_block<kShareBlocksd>(b); }

void BlockUseInc(block_t* b) { std::atomic_ref<int32_t>(b->i_refcount).fetch_add(1, std::memory_order_relaxed); }

void PrintBlockState(const char* text, int line) {
  std::fprintf(stderr, "%s: %s.%d  alloc_size(%d),count(%d)  fifo_count(%d)\n\r", "PrintBlockState", text, line,
               static_cast<int>(g_alloc_size), static_cast<int>(g_blocks_count),
               static_cast<int>(g_fifo_alloc_count));
}

// ---------------------------------------------------------------------------
// FIFOs

namespace {

// Futex calls on a private 32-bit word (the FIFOs are never shared between
// processes).
inline void futex_wait(std::atomic<uint32_t>* word, uint32_t expected, const timespec* abs_monotonic) {
  // FUTEX_WAIT_BITSET takes an absolute time on the monotonic clock.
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, expected,
          abs_monotonic, nullptr, FUTEX_BITSET_MATCH_ANY);
}

inline void futex_wake(std::atomic<uint32_t>* word, int count) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, count, nullptr, nullptr, 0);
}

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  asm volatile("yield");
#endif
}

// The FIFO's lock: a futex word, 0 free, 1 held, 2 held with sleepers. A put
// or a take holds it for a few dozen instructions, so the free case is one
// locked instruction each way, inline (a library mutex costs two calls and its
// kind checks, about as much as the rest of a put or a take). A locker that
// finds it held watches it briefly before sleeping.
class fifo_mutex {
 public:
  fifo_mutex() = default;
  fifo_mutex(const fifo_mutex&) = delete;
  fifo_mutex& operator=(const fifo_mutex&) = delete;
  void lock() {
    uint32_t c = 0;
    if (__builtin_expect(!word_.compare_exchange_strong(c, 1, std::memory_order_acquire, std::memory_order_relaxed), 0))
      lock_slow();
  }
  void unlock() {
    if (__builtin_expect(word_.exchange(0, std::memory_order_release) == 2, 0)) futex_wake(&word_, 1);
  }

 private:
  static constexpr int kSpinRounds = 100;
  __attribute__((noinline)) void lock_slow() {
    for (int i = 0; i < kSpinRounds; ++i) {
      cpu_relax();
      uint32_t c = 0;
      if (word_.load(std::memory_order_relaxed) == 0 &&
          word_.compare_exchange_strong(c, 1, std::memory_order_acquire, std::memory_order_relaxed))
        return;
    }
    // Mark the lock as having sleepers; whoever takes it from here on keeps
    // the mark, so the unlock that follows wakes the next sleeper.
    while (word_.exchange(2, std::memory_order_acquire) != 0) futex_wait(&word_, 2, nullptr);
  }
  std::atomic<uint32_t> word_{0};
};

using fifo_lock = std::unique_lock<fifo_mutex>;

// Condition variable over fifo_mutex, timed on the monotonic clock (the one
// std::chrono::steady_clock reads). A waiter notes the wake count under the
// lock and sleeps only while it is unchanged, so a wake given between its
// unlock and its sleep is never lost. Wakes may be spurious: callers loop.
class fifo_cond {
 public:
  fifo_cond() = default;
  fifo_cond(const fifo_cond&) = delete;
  fifo_cond& operator=(const fifo_cond&) = delete;
  void notify_one() {
    seq_.fetch_add(1, std::memory_order_release);
    futex_wake(&seq_, 1);
  }
  void notify_all() {
    seq_.fetch_add(1, std::memory_order_release);
    futex_wake(&seq_, std::numeric_limits<int>::max());
  }
  void wait(fifo_lock& lk) { wait_abs(lk, nullptr); }
  // False when the deadline passed.
  bool wait_until(fifo_lock& lk, std::chrono::steady_clock::time_point deadline) {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    wait_abs(lk, &ts);
    return std::chrono::steady_clock::now() < deadline;
  }

 private:
  void wait_abs(fifo_lock& lk, const timespec* deadline) {
    const uint32_t s = seq_.load(std::memory_order_relaxed);
    lk.unlock();
    futex_wait(&seq_, s, deadline);
    lk.lock();
  }
  std::atomic<uint32_t> seq_{0};
};

}  // namespace

// The lock and the queue state share the first cache line (a put or a take
// touches both, and a spinning taker watches `count` there); the condition
// variable, touched only when a taker sleeps, has a line of its own.
struct alignas(64) block_fifo_t {
  fifo_mutex lock;
  // The queue: a ring of entries, `cap` a power of two (0 before the first
  // put). Each entry keeps the payload length its block adds to `bytes`, so a
  // take need not read the block. Written under the lock only.
  struct entry {
    block_t* block;
    int32_t len;
  };
  entry* ring = nullptr;
  uint32_t cap = 0;
  uint32_t head = 0;
  // Blocks and payload bytes queued. Written under the lock only (a plain
  // load and store, no locked instruction); block_FifoCount/Size and a
  // spinning taker read them without the lock.
  std::atomic<int32_t> count{0};
  std::atomic<int32_t> bytes{0};
  // Blocks that left without a take (block_FifoRead, block_FifoEmpty); with
  // `count` it gives the FIFO's puts less takes for g_block_fifo_count, so a
  // put or a take keeps no count of its own. Written under the lock.
  std::atomic<int64_t> left_untaken{0};
  alignas(64) fifo_cond wait;
  // Links in the list of live FIFOs (under g_fifos_lock).
  block_fifo_t* reg_next = nullptr;
  block_fifo_t* reg_prev = nullptr;
  int32_t waiters = 0;  // takers blocked on `wait`
  uint8_t b_wake = 0;
  bool counted = false;  // made by block_FifoNew (counted in g_fifo_alloc_count)

  ~block_fifo_t() { std::free(ring); }

  int32_t size() const { return count.load(std::memory_order_relaxed); }
  bool empty() const { return size() == 0; }
  block_t* front() const { return ring[head].block; }
  // Payload bytes of the oldest block consumed in place (block_FifoRead).
  void consume_front(int32_t len) {
    ring[head].len -= len;
    add_bytes(-len);
  }
  void add_left_untaken() {
    left_untaken.store(left_untaken.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  // Puts less takes over the FIFO's life.
  int64_t queued_net() const { return size() + left_untaken.load(std::memory_order_relaxed); }
  void add_bytes(int32_t v) { bytes.store(bytes.load(std::memory_order_relaxed) + v, std::memory_order_relaxed); }

  // False when the ring cannot grow (no memory). The lock is held.
  bool push_back(block_t* b) {
    const uint32_t n = static_cast<uint32_t>(size());
    if (n == cap && !grow()) return false;
    const int32_t len = b->i_buffer;
    ring[(head + n) & (cap - 1)] = entry{b, len};
    count.store(static_cast<int32_t>(n + 1), std::memory_order_relaxed);
    add_bytes(len);
    return true;
  }

  // Unlinks the oldest block; its remaining payload bytes are taken off the
  // total. The lock is held.
  block_t* pop_front() {
    const entry e = ring[head];
    head = (head + 1) & (cap - 1);
    count.store(size() - 1, std::memory_order_relaxed);
    add_bytes(-e.len);
    block_t* b = e.block;
    if (empty()) shrink_if_idle();
    return b;
  }

 private:
  static constexpr uint32_t kFirstCap = 64;
  // An empty ring this large is given back, so that one burst does not keep
  // its memory for the FIFO's life.
  static constexpr uint32_t kKeepCap = 4096;

  bool grow() {
    const uint32_t n = static_cast<uint32_t>(size());
    if (cap >= (1u << 30)) return false;
    const uint32_t next = cap ? cap * 2 : kFirstCap;
    auto* r = static_cast<entry*>(std::malloc(sizeof(entry) * next));
    if (!r) return false;
    for (uint32_t i = 0; i < n; ++i) r[i] = ring[(head + i) & (cap - 1)];
    std::free(ring);
    ring = r;
    cap = next;
    head = 0;
    return true;
  }

  void shrink_if_idle() {
    head = 0;
    if (cap <= kKeepCap) return;
    std::free(ring);
    ring = nullptr;
    cap = 0;
  }
};

namespace {

// The live FIFOs and what released ones left of their puts less takes.
// Constant-initialised and never destroyed, like the counter registry.
constinit std::mutex g_fifos_lock;
constinit block_fifo_t* g_fifos_head = nullptr;
constinit int64_t g_fifos_retired = 0;

int64_t fifo_queued_total() {
  std::lock_guard<std::mutex> lk(g_fifos_lock);
  int64_t sum = g_fifos_retired;
  for (block_fifo_t* f = g_fifos_head; f; f = f->reg_next) sum += f->queued_net();
  return sum;
}

void fifo_register(block_fifo_t* f) {
  std::lock_guard<std::mutex> lk(g_fifos_lock);
  f->reg_next = g_fifos_head;
  if (g_fifos_head) g_fifos_head->reg_prev = f;
  g_fifos_head = f;
}

void fifo_unregister(block_fifo_t* f) {
  std::lock_guard<std::mutex> lk(g_fifos_lock);
  g_fifos_retired += f->queued_net();
  if (f->reg_prev) f->reg_prev->reg_next = f->reg_next;
  if (f->reg_next) f->reg_next->reg_prev = f->reg_prev;
  if (g_fifos_head == f) g_fifos_head = f->reg_next;
}

block_fifo_t* fifo_new(bool counted) {
  auto* f = new (std::nothrow) block_fifo_t;
  if (!f) return nullptr;
  fifo_register(f);
  f->counted = counted;
  if (counted) atomic_add<kShareFifoAlloc>(1);
  return f;
}

}  // namespace

block_fifo_t* block_FifoNew() { return fifo_new(true); }

block_fifo_t* block_FifoNew2() { return fifo_new(false); }

// A put signals after dropping the lock, so that the woken taker does not
// block again on the lock still held; with no taker waiting it skips the
// signal altogether.
int block_FifoPut(block_fifo_t* f, block_t* b) {
  fifo_lock lk(f->lock);
  const bool waiting = f->waiters > 0;
  if (!b) {
    lk.unlock();
    if (waiting) f->wait.notify_one();
    return 0;
  }
  if (!f->push_back(b)) {
    // The put hands over the caller's reference in every case: a block that
    // cannot be queued is released here, never leaked.
    lk.unlock();
    if (waiting) f->wait.notify_one();
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d out of memory, block dropped\n\r", __FUNCTION__, __LINE__);
    block_Release(b);
    return -1;
  }
  const int bytes = f->bytes.load(std::memory_order_relaxed);
  lk.unlock();
  if (waiting) f->wait.notify_one();
  return bytes;
}

namespace {

// A taker that finds its FIFO empty first watches it for a moment, without
// the lock, for a put on its way: sleeping and being woken costs two system
// calls and a context switch on each side, far more than this short wait.
constexpr int kTakeSpinRounds = 100;

void spin_for_put(block_fifo_t* f, fifo_lock& lk) {
  lk.unlock();
  for (int i = 0; i < kTakeSpinRounds && f->empty(); ++i) cpu_relax();
  lk.lock();
}

}  // namespace

block_t* block_FifoGet(block_fifo_t* f) {
  fifo_lock lk(f->lock);
  bool spun = false;
  for (;;) {
    if (!f->empty()) {
      if (f->b_wake) f->b_wake = 0;
      return f->pop_front();
    }
    if (f->b_wake) {
      f->b_wake = 0;
      return nullptr;
    }
    if (!spun) {
      spun = true;
      spin_for_put(f, lk);
      continue;
    }
    ++f->waiters;
    f->wait.wait(lk);
    --f->waiters;
  }
}

namespace {

// Takes the oldest block; the lock is held.
block_t* take_oldest(block_fifo_t* f) { return f->pop_front(); }

}  // namespace

block_t* block_FifoGetTimeout(block_fifo_t* f, int timeout_ms) {
  fifo_lock lk(f->lock);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  bool spun = timeout_ms <= 0;
  for (;;) {
    if (!f->empty()) return take_oldest(f);
    if (f->b_wake) return nullptr;
    if (std::chrono::steady_clock::now() >= deadline) return nullptr;
    if (!spun) {
      spun = true;
      spin_for_put(f, lk);
      continue;
    }
    ++f->waiters;
    const bool woken = f->wait.wait_until(lk, deadline);
    --f->waiters;
    if (!woken) {
      if (!f->empty()) return take_oldest(f);
      return nullptr;
    }
  }
}

int block_FifoRead(block_fifo_t* f, void* dst, int n, int64_t* t) {
  auto* d = static_cast<uint8_t*>(dst);
  int64_t first_pts = 0;
  int result = 0;
  fifo_lock lk(f->lock);
  f->b_wake = 0;
  while (f->empty() && !f->b_wake && f->bytes.load(std::memory_order_relaxed) < n) {
    ++f->waiters;
    f->wait.wait(lk);
    --f->waiters;
  }
  while (n > 0 && !f->b_wake && !f->empty()) {
    block_t* b = f->front();
    const int len = n < b->i_buffer ? n : b->i_buffer;
    if (first_pts == 0) first_pts = b->pts;
    if (d) {
      std::memcpy(d, b->p_buffer, static_cast<size_t>(len));
      d += len;
    }
    b->p_buffer += len;
    b->i_buffer -= len;
    f->consume_front(len);
    n -= len;
    result += len;
    if (b->i_buffer == 0) {
      f->pop_front();
      f->add_left_untaken();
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
    std::lock_guard<fifo_mutex> lk(f->lock);
    if (f->empty()) f->b_wake = 1;
  }
  f->wait.notify_all();
}

void block_FifoEmpty(block_fifo_t* f) {
  fifo_lock lk(f->lock);
  while (!f->empty()) {
    block_t* b = f->pop_front();
    f->add_left_untaken();
    lk.unlock();
    block_Release(b);
    lk.lock();
  }
  f->bytes.store(0, std::memory_order_relaxed);
  f->wait.notify_all();
}

void block_FifoRelease(block_fifo_t* f) {
  if (!f) return;
  block_FifoEmpty(f);
  // Only FIFOs from block_FifoNew were counted.
  if (f->counted) atomic_add<kShareFifoAlloc>(-1);
  fifo_unregister(f);
  delete f;
}

int block_FifoCount(block_fifo_t* f) { return f->size(); }

int block_FifoSize(block_fifo_t* f) { return f->bytes.load(std::memory_order_relaxed); }
