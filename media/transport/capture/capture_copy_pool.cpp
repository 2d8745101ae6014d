// Copy buffers of single-planar cameras. A buffer goes back into use only
// when every block that points at it has been released, and the pool grows
// only while all its buffers are held, so it holds as many frames as the
// consumers really keep, up to a cap the caller gives. The free buffer with
// the lowest index is taken first, so buffers above what the stream needs
// stay unused and are freed once they have been idle for a while: a burst
// does not keep its frames' memory for the life of the device.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "capture/capture.h"
#include "systemlog.h"

struct capture_copy_pool_t {
  std::mutex m;
  struct slot_t {
    ipu_buff_t* buf = nullptr;  // null: freed while idle, the slot is reused
    bool held = false;
    int64_t free_since_ms = 0;  // when it was last released (or made)
  };
  std::vector<slot_t> slots;
  int bytes = 0;
  int refs = 1;  // the owner and one per held buffer
  bool full_logged = false;
};

namespace {

// A buffer not taken for this long is freed (one buffer always stays).
constexpr int64_t kIdleFreeMs = 2000;

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A header-only block of this module: either over a pool buffer (pool set) or
// over the picture of another block (parent set), which it keeps referenced.
struct copy_block_t {
  block_t b;
  capture_copy_pool_t* pool;
  size_t slot;
  block_t* parent;
};
static_assert(offsetof(copy_block_t, b) == 0);

void free_pool(capture_copy_pool_t* pool) {
  for (auto& s : pool->slots) ipu_free(s.buf);
  delete pool;
}

// Drops one reference; the last frees the buffers.
void unref_pool(capture_copy_pool_t* pool, size_t slot, bool owner) {
  bool last;
  {
    std::lock_guard<std::mutex> g(pool->m);
    if (!owner && slot < pool->slots.size()) {
      pool->slots[slot].held = false;
      pool->slots[slot].free_since_ms = now_ms();
    }
    last = --pool->refs == 0;
  }
  if (last) free_pool(pool);
}

void copy_block_release(block_t* b) {
  std::atomic_ref<int32_t> ref(b->i_refcount);
  if (ref.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  auto* c = reinterpret_cast<copy_block_t*>(b);
  if (c->parent) block_Release(c->parent);
  if (c->pool) unref_pool(c->pool, c->slot, false);
  std::free(c);
}

copy_block_t* new_copy_block() {
  auto* c = static_cast<copy_block_t*>(std::calloc(1, sizeof(copy_block_t)));
  if (!c) return nullptr;
  c->b.i_refcount = 1;
  c->b.pf_release = copy_block_release;
  c->b.pf_useinc = BlockUseInc;
  return c;
}

// Takes out of the pool the free buffers idle since `cutoff`, keeping `keep`
// (a buffer about to be handed out); the caller frees them outside the lock.
void take_idle(capture_copy_pool_t* pool, int64_t cutoff, size_t keep, std::vector<ipu_buff_t*>& out) {
  int live = 0;
  for (const auto& s : pool->slots) live += s.buf ? 1 : 0;
  for (size_t i = pool->slots.size(); i-- > 0 && live > 1;) {
    capture_copy_pool_t::slot_t& s = pool->slots[i];
    if (i == keep || !s.buf || s.held || s.free_since_ms > cutoff) continue;
    out.push_back(s.buf);
    s.buf = nullptr;
    --live;
  }
  while (!pool->slots.empty() && !pool->slots.back().buf) pool->slots.pop_back();
}

}  // namespace

capture_copy_pool_t* capture_copy_pool_new(int bytes) {
  if (bytes <= 0) return nullptr;
  ipu_buff_t* first = ipu_alloc(bytes, 0);
  if (!first) return nullptr;
  auto* pool = new (std::nothrow) capture_copy_pool_t;
  if (!pool) {
    ipu_free(first);
    return nullptr;
  }
  pool->bytes = bytes;
  pool->slots.push_back({first, false, now_ms()});
  return pool;
}

void capture_copy_pool_close(capture_copy_pool_t*& pool) {
  if (!pool) return;
  unref_pool(pool, 0, true);
  pool = nullptr;
}

block_t* capture_copy_pool_block(capture_copy_pool_t* pool, int cap) {
  if (!pool) return nullptr;
  copy_block_t* c = new_copy_block();
  if (!c) return nullptr;
  std::vector<ipu_buff_t*> idle;
  std::unique_lock<std::mutex> g(pool->m);
  const int64_t now = now_ms();
  size_t found = pool->slots.size();
  int live = 0;
  for (size_t i = 0; i < pool->slots.size(); ++i) {
    const capture_copy_pool_t::slot_t& s = pool->slots[i];
    live += s.buf ? 1 : 0;
    if (found == pool->slots.size() && s.buf && !s.held) found = i;
  }
  if (found == pool->slots.size()) {
    // Every buffer is held: a new one, unless the consumers already hold as
    // many frames as they may; then this frame is dropped rather than written
    // over a frame that someone still reads.
    if (live >= cap) {
      const bool log = !pool->full_logged;
      pool->full_logged = true;
      g.unlock();
      std::free(c);
      if (log)
        systemlog_print(SYSTEMLOG_ERROR, "%s.%d all %d copy buffers held by consumers, frames dropped\n\r",
                        __FUNCTION__, __LINE__, live);
      return nullptr;
    }
    ipu_buff_t* buf = ipu_alloc(pool->bytes, 0);
    if (!buf) {
      g.unlock();
      std::free(c);
      return nullptr;
    }
    found = 0;
    while (found < pool->slots.size() && pool->slots[found].buf) ++found;
    if (found == pool->slots.size()) pool->slots.emplace_back();
    pool->slots[found].buf = buf;
    pool->slots[found].free_since_ms = now;
  }
  take_idle(pool, now - kIdleFreeMs, found, idle);
  capture_copy_pool_t::slot_t& s = pool->slots[found];
  s.held = true;
  pool->refs++;
  c->pool = pool;
  c->slot = found;
  c->b.phys_addr = s.buf->buf_paddr;
  c->b.p_buffer = static_cast<uint8_t*>(s.buf->buf_vaddr);
  c->b.i_buffer = pool->bytes;
  g.unlock();
  for (ipu_buff_t* b : idle) ipu_free(b);
  return &c->b;
}

int capture_copy_pool_size(capture_copy_pool_t* pool) {
  if (!pool) return 0;
  std::lock_guard<std::mutex> g(pool->m);
  int live = 0;
  for (const auto& s : pool->slots) live += s.buf ? 1 : 0;
  return live;
}

int capture_copy_pool_bytes(capture_copy_pool_t* pool) { return pool ? pool->bytes : 0; }

bool capture_is_copy_block(const block_t* b) { return b && b->pf_release == copy_block_release; }

block_t* capture_ref_block(block_t* parent) {
  copy_block_t* c = new_copy_block();
  if (!c) return nullptr;
  if (parent->pf_useinc)
    parent->pf_useinc(parent);
  else
    BlockUseInc(parent);
  c->parent = parent;
  return &c->b;
}
