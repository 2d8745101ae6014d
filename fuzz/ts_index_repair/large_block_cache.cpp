// Large-block cache for the FFmpeg libraries of this target.
//
// Every open of a recording makes FFmpeg allocate a few large zeroed blocks
// with posix_memalign (the demultiplexer's and the H.264 decoder's and
// parser's contexts, 0.1 to 0.8 MB each, and the frame pool) and free them at
// close. Under AddressSanitizer every block above 128 KiB is a fresh mmap,
// faulted in page by page and unmapped again after the quarantine: that was
// nearly all the time of an input, none of it in our code. Here blocks of at
// least 32 KiB asked with posix_memalign (FFmpeg's only allocation call) come
// from one reserved region and go back to a free list per power-of-two size,
// so the pages stay mapped and are reused by the next input. A free block is poisoned (a use after free by our
// code still faults) and a block in use is registered as a LeakSanitizer root
// region (FFmpeg's heap blocks that only it points to are not leaks). As the
// sanitizer does not see these blocks themselves, the harness checks after
// every input that none is still in use (fuzz_large_blocks_in_use). Smaller
// blocks, and everything not asked with posix_memalign, stay with the
// sanitizer allocator.
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>

extern "C" {
int __interceptor_posix_memalign(void** out, size_t align, size_t size);
void __interceptor_free(void* p);
void* __interceptor_realloc(void* p, size_t size);
void* __interceptor_malloc(size_t size);
}

namespace {

constexpr size_t k_min_log = 15;                  // 32 KiB and up
constexpr size_t k_max_log = 26;                  // 64 MiB: larger ones stay with the sanitizer
constexpr size_t k_region = size_t(1) << 31;      // reserved, touched only where used
constexpr size_t k_granule = size_t(1) << k_min_log;
constexpr size_t k_slots = k_region / k_granule;
constexpr size_t k_free_max = 256;                // free blocks kept per size

std::mutex g_mu;
uint8_t* g_base = nullptr;
size_t g_used = 0;
uint8_t g_log[k_slots];     // size class of the block starting at each granule
uint32_t g_size[k_slots];   // requested size of a block in use
void* g_free[k_max_log + 1][k_free_max];
size_t g_free_n[k_max_log + 1];
size_t g_in_use = 0;

bool owned(const void* p) {
  const uint8_t* b = g_base;
  return b != nullptr && p >= b && p < b + k_region;
}

size_t slot_of(const void* p) { return size_t(static_cast<const uint8_t*>(p) - g_base) / k_granule; }

void* take(size_t size) {
  size_t lg = k_min_log;
  while ((size_t(1) << lg) < size) ++lg;
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_base == nullptr) {
    void* m = ::mmap(nullptr, k_region, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED) return nullptr;
    g_base = static_cast<uint8_t*>(m);
  }
  void* p = nullptr;
  if (g_free_n[lg] > 0) {
    p = g_free[lg][--g_free_n[lg]];
  } else {
    const size_t len = size_t(1) << lg;
    if (g_used + len > k_region) return nullptr;
    p = g_base + g_used;
    g_used += len;
    g_log[slot_of(p)] = static_cast<uint8_t>(lg);
  }
  g_size[slot_of(p)] = static_cast<uint32_t>(size);
  ++g_in_use;
  ASAN_UNPOISON_MEMORY_REGION(p, size);
  __lsan_register_root_region(p, size);
  return p;
}

void give_back(void* p) {
  std::lock_guard<std::mutex> lock(g_mu);
  const size_t s = slot_of(p);
  const size_t lg = g_log[s];
  __lsan_unregister_root_region(p, g_size[s]);
  --g_in_use;
  ASAN_POISON_MEMORY_REGION(p, size_t(1) << lg);
  if (g_free_n[lg] < k_free_max) {
    g_free[lg][g_free_n[lg]++] = p;
    return;
  }
  // More blocks of one size than any open keeps at once: the pages go back
  // to the system and the address range stays unused.
  ::madvise(p, size_t(1) << lg, MADV_DONTNEED);
}

}  // namespace

extern "C" {

size_t fuzz_large_blocks_in_use() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_in_use;
}

int posix_memalign(void** out, size_t align, size_t size) {
  // Blocks lie at multiples of 32 KiB from a page-aligned base: page alignment at most.
  if (size >= k_granule && size <= (size_t(1) << k_max_log) && align <= 4096) {
    if (void* p = take(size)) {
      *out = p;
      return 0;
    }
  }
  return __interceptor_posix_memalign(out, align, size);
}

void free(void* p) {
  if (owned(p)) {
    give_back(p);
    return;
  }
  __interceptor_free(p);
}

void* realloc(void* p, size_t size) {
  if (!owned(p)) return __interceptor_realloc(p, size);
  if (size == 0) {
    give_back(p);
    return nullptr;
  }
  void* n = __interceptor_malloc(size);
  if (n == nullptr) return nullptr;
  size_t old;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    old = g_size[slot_of(p)];
  }
  std::memcpy(n, p, old < size ? old : size);
  give_back(p);
  return n;
}

}  // extern "C"
