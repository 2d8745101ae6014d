// Shared-memory stand-in for the board's physical frame memory.
#include "framemem.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <atomic>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "systemlog.h"
#include "unit_paths.h"

namespace {

constexpr uint64_t kMagic = 0x314d454d4d52465full;  // "_FRMMEM1"
constexpr uint32_t kVersion = 1;
constexpr uint32_t kMaxEntries = 16384;
constexpr uint64_t kMaxRegion = 0x100000000ull - FRAMEMEM_PHYS_BASE;  // stay below 4 GiB

struct fm_entry {
  uint32_t phys;
  uint32_t size;
  int32_t pid;
  uint32_t reserved;
};

// Lives at offset 0 of the region, shared by every process.
struct fm_header {
  uint64_t magic;
  uint32_t version;
  uint32_t region_bytes;
  pthread_mutex_t lock;
  uint32_t count;
  uint32_t reserved;
  fm_entry e[kMaxEntries];  // sorted by phys, no overlaps
};
static_assert(sizeof(fm_header) < FRAMEMEM_FIXED_BASE - FRAMEMEM_PHYS_BASE);

std::mutex g_open_mutex;

std::string shm_path() {
  std::string p(1, '/');
  p.append(framemem_name());
  return p;
}
std::atomic<char*> g_map{nullptr};
std::atomic<uint32_t> g_bytes{0};

uint32_t wanted_bytes() {
  uint64_t mb = FRAMEMEM_DEFAULT_MB;
  if (const char* s = std::getenv("UNIT_FRAMEMEM_MB"); s && *s) {
    char* end = nullptr;
    unsigned long long v = std::strtoull(s, &end, 10);
    if (end && *end == '\0' && v > 0) mb = v;
  }
  if (mb < FRAMEMEM_MIN_MB) mb = FRAMEMEM_MIN_MB;
  uint64_t bytes = mb << 20;
  if (bytes > kMaxRegion - (1u << 20)) bytes = kMaxRegion - (1u << 20);
  return static_cast<uint32_t>(bytes);
}

class header_lock {
 public:
  explicit header_lock(fm_header* h) : h_(h) {
    int r = pthread_mutex_lock(&h_->lock);
    if (r == EOWNERDEAD) {
      // The holder died; the table is only changed by whole-entry moves, so
      // it is still usable.
      pthread_mutex_consistent(&h_->lock);
      systemlog_print(SYSTEMLOG_WARNING, "%s.%d lock owner died, table recovered\n\r", __FUNCTION__, __LINE__);
      r = 0;
    }
    ok_ = (r == 0);
  }
  ~header_lock() {
    if (ok_) pthread_mutex_unlock(&h_->lock);
  }
  bool ok() const { return ok_; }

 private:
  fm_header* h_;
  bool ok_ = false;
};

// Sets up an empty table. Only the fields in front of the entries are
// written: an entry is read only below `count`, so the entry array keeps
// whatever the object holds (zeros in a new one) and its pages are touched
// only as buffers are made. Clearing all 16384 entries made 256 KiB of frame
// memory resident in the creating process for a table that holds a handful.
void init_header(fm_header* h, uint32_t bytes) {
  std::memset(static_cast<void*>(h), 0, offsetof(fm_header, e));
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(&h->lock, &a);
  pthread_mutexattr_destroy(&a);
  h->version = kVersion;
  h->region_bytes = bytes;
  h->count = 0;
  __atomic_store_n(&h->magic, kMagic, __ATOMIC_RELEASE);
}

char* map_region() {
  char* m = g_map.load(std::memory_order_acquire);
  if (m) return m;
  std::lock_guard<std::mutex> g(g_open_mutex);
  m = g_map.load(std::memory_order_acquire);
  if (m) return m;

  const std::string name = shm_path();
  int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR shm_open(%s) failed: %s\n\r", __FUNCTION__, __LINE__, name.c_str(),
                    strerror(errno));
    return nullptr;
  }
  // The file lock orders creators: the first one sizes and initialises the
  // region, everyone else finds it ready.
  while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  struct stat st{};
  uint32_t bytes = wanted_bytes();
  bool ok = fstat(fd, &st) == 0;
  if (ok && st.st_size == 0) {
    ok = ftruncate(fd, bytes) == 0;
  } else if (ok) {
    if (static_cast<uint64_t>(st.st_size) > kMaxRegion || st.st_size < static_cast<off_t>(FRAMEMEM_MIN_MB) << 20) {
      ok = false;
      errno = EINVAL;
    } else {
      bytes = static_cast<uint32_t>(st.st_size);
    }
  }
  void* p = MAP_FAILED;
  if (ok) p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR frame memory %s (%u bytes) unavailable: %s\n\r", __FUNCTION__,
                    __LINE__, name.c_str(), bytes, strerror(errno));
    flock(fd, LOCK_UN);
    close(fd);
    return nullptr;
  }
  auto* h = static_cast<fm_header*>(p);
  if (__atomic_load_n(&h->magic, __ATOMIC_ACQUIRE) != kMagic || h->version != kVersion) init_header(h, bytes);
  flock(fd, LOCK_UN);
  close(fd);
  g_bytes.store(bytes, std::memory_order_release);
  g_map.store(static_cast<char*>(p), std::memory_order_release);
  return static_cast<char*>(p);
}

fm_header* header() { return reinterpret_cast<fm_header*>(map_region()); }

uint64_t region_end() { return static_cast<uint64_t>(FRAMEMEM_PHYS_BASE) + g_bytes.load(std::memory_order_acquire); }

bool pid_gone(int32_t pid) { return pid > 0 && kill(pid, 0) != 0 && errno == ESRCH; }

// Index of the first entry whose phys is greater than p.
uint32_t upper(const fm_header* h, uint32_t p) {
  uint32_t lo = 0, hi = h->count;
  while (lo < hi) {
    uint32_t mid = (lo + hi) / 2;
    if (h->e[mid].phys <= p)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// First-fit gap of `size` bytes in the pool: returns the insertion index and
// sets *phys, or returns -1.
long find_gap(const fm_header* h, uint64_t size, uint32_t* phys) {
  uint64_t cur = FRAMEMEM_POOL_BASE;
  for (uint32_t i = 0; i < h->count; ++i) {
    if (h->e[i].phys >= cur && h->e[i].phys - cur >= size) {
      *phys = static_cast<uint32_t>(cur);
      return i;
    }
    cur = static_cast<uint64_t>(h->e[i].phys) + h->e[i].size;
  }
  if (region_end() >= cur && region_end() - cur >= size) {
    *phys = static_cast<uint32_t>(cur);
    return h->count;
  }
  return -1;
}

// Gives the pages of the buffer of entry `e` back to the system; the caller
// holds the table lock.
void release_pages(const fm_entry& e) {
  if (void* v = framemem_phys_to_virt(e.phys, e.size)) madvise(v, e.size, MADV_REMOVE);
}

uint32_t reclaim_dead(fm_header* h) {
  uint32_t kept = 0, freed = 0;
  for (uint32_t i = 0; i < h->count; ++i) {
    if (pid_gone(h->e[i].pid)) {
      release_pages(h->e[i]);
      ++freed;
      continue;
    }
    h->e[kept++] = h->e[i];
  }
  h->count = kept;
  return freed;
}

}  // namespace

std::string framemem_name() {
  if (const char* s = std::getenv("UNIT_FRAMEMEM"); s && *s) {
    std::string n = s;
    while (!n.empty() && n.front() == '/') n.erase(0, 1);
    for (char& c : n)
      if (c == '/') c = '_';
    if (!n.empty()) return n;
  }
  // Under a root prefix the name carries the root's tag, like every other
  // machine-wide name of the unit.
  return unit_shared_name("unit_framemem");
}

int framemem_open() { return map_region() ? 0 : -1; }

int framemem_alloc(size_t size, framemem_buf_t* out) {
  if (!out) return -1;
  fm_header* h = header();
  if (!h || size == 0 || size > kMaxRegion) return -1;
  const uint64_t want = (static_cast<uint64_t>(size) + FRAMEMEM_ALIGN - 1) & ~static_cast<uint64_t>(FRAMEMEM_ALIGN - 1);
  uint32_t phys = 0;
  {
    header_lock lk(h);
    if (!lk.ok()) return -1;
    long idx = h->count < kMaxEntries ? find_gap(h, want, &phys) : -1;
    if (idx < 0) {
      uint32_t n = reclaim_dead(h);
      if (n > 0) {
        systemlog_print(SYSTEMLOG_INFO, "%s.%d reclaimed %u buffers of exited processes\n\r", __FUNCTION__, __LINE__,
                        n);
        idx = h->count < kMaxEntries ? find_gap(h, want, &phys) : -1;
      }
    }
    if (idx < 0) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR no room for %zu bytes (buffers %u)\n\r", __FUNCTION__, __LINE__,
                      size, h->count);
      return -1;
    }
    std::memmove(&h->e[idx + 1], &h->e[idx], (h->count - idx) * sizeof(fm_entry));
    h->e[idx] = fm_entry{phys, static_cast<uint32_t>(want), static_cast<int32_t>(getpid()), 0};
    h->count++;
  }
  out->phys = phys;
  out->size = static_cast<uint32_t>(want);
  out->virt = framemem_phys_to_virt(phys, want);
  return 0;
}

int framemem_free(uint32_t phys) {
  fm_header* h = header();
  if (!h) return -1;
  header_lock lk(h);
  if (!lk.ok()) return -1;
  uint32_t i = upper(h, phys);
  if (i == 0 || h->e[i - 1].phys != phys) return -1;
  --i;
  // The buffer's pages go back to the system, as freed frame memory does on
  // the board: a freed buffer holds no memory in any process that mapped it.
  // Done under the table lock, before another buffer can be made there.
  release_pages(h->e[i]);
  std::memmove(&h->e[i], &h->e[i + 1], (h->count - i - 1) * sizeof(fm_entry));
  h->count--;
  return 0;
}

void* framemem_phys_to_virt(uint32_t phys, size_t len) {
  char* m = map_region();
  if (!m || phys < FRAMEMEM_PHYS_BASE) return nullptr;
  const uint64_t off = phys - FRAMEMEM_PHYS_BASE;
  if (off + len > g_bytes.load(std::memory_order_acquire)) return nullptr;
  return m + off;
}

uint32_t framemem_virt_to_phys(const void* virt) {
  char* m = g_map.load(std::memory_order_acquire);
  if (!m || !virt) return 0;
  auto p = reinterpret_cast<uintptr_t>(virt);
  auto b = reinterpret_cast<uintptr_t>(m);
  if (p < b || p - b >= g_bytes.load(std::memory_order_acquire)) return 0;
  return static_cast<uint32_t>(FRAMEMEM_PHYS_BASE + (p - b));
}

bool framemem_range_valid(uint32_t phys, size_t len) {
  fm_header* h = header();
  if (!h || len == 0) return false;
  const uint64_t end = static_cast<uint64_t>(phys) + len;
  if (end > region_end()) return false;
  if (phys >= FRAMEMEM_FIXED_BASE && end <= FRAMEMEM_FIXED_END) return true;
  header_lock lk(h);
  if (!lk.ok()) return false;
  uint32_t i = upper(h, phys);
  if (i == 0) return false;
  const fm_entry& e = h->e[i - 1];
  return end <= static_cast<uint64_t>(e.phys) + e.size;
}

int framemem_info(framemem_info_t* out) {
  fm_header* h = header();
  if (!h || !out) return -1;
  header_lock lk(h);
  if (!lk.ok()) return -1;
  out->base = FRAMEMEM_PHYS_BASE;
  out->end = static_cast<uint32_t>(region_end());
  out->buffers = h->count;
  uint64_t used = 0;
  for (uint32_t i = 0; i < h->count; ++i) used += h->e[i].size;
  out->pool_used = static_cast<uint32_t>(used);
  return 0;
}

void framemem_close() {
  std::lock_guard<std::mutex> g(g_open_mutex);
  char* m = g_map.exchange(nullptr);
  if (m) munmap(m, g_bytes.load());
  g_bytes.store(0);
}

void framemem_remove() {
  framemem_close();
  shm_unlink(shm_path().c_str());
}
