// Copy buffers of single-planar cameras. A buffer goes back into use only
// when every block that points at it has been released, and the pool grows
// only while all its buffers are held, so it holds as many frames as the
// consumers really keep (usually two or three), up to a cap the caller gives.
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "capture/capture.h"
#include "systemlog.h"

struct capture_copy_pool_t {
  std::mutex m;
  struct slot_t {
    ipu_buff_t* buf = nullptr;
    bool held = false;
  };
  std::vector<slot_t> slots;
  int bytes = 0;
  size_t next = 0;     // where the search for a free buffer starts
  int refs = 1;        // the owner and one per held buffer
  bool full_logged = false;
};

namespace {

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
    if (!owner && slot < pool->slots.size()) pool->slots[slot].held = false;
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
  pool->slots.push_back({first, false});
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
  std::unique_lock<std::mutex> g(pool->m);
  const size_t n = pool->slots.size();
  size_t found = n;
  // Round robin over the free buffers: the one released last is taken last.
  for (size_t k = 0; k < n && found == n; ++k) {
    const size_t i = (pool->next + k) % n;
    if (!pool->slots[i].held) found = i;
  }
  if (found == n) {
    // Every buffer is held: a new one, unless the consumers already hold as
    // many frames as they may; then this frame is dropped rather than written
    // over a frame that someone still reads.
    if (static_cast<int>(n) >= cap) {
      const bool log = !pool->full_logged;
      pool->full_logged = true;
      g.unlock();
      std::free(c);
      if (log)
        systemlog_print(SYSTEMLOG_ERROR, "%s.%d all %d copy buffers held by consumers, frames dropped\n\r",
                        __FUNCTION__, __LINE__, static_cast<int>(n));
      return nullptr;
    }
    ipu_buff_t* buf = ipu_alloc(pool->bytes, 0);
    if (!buf) {
      g.unlock();
      std::free(c);
      return nullptr;
    }
    pool->slots.push_back({buf, false});
  }
  capture_copy_pool_t::slot_t& s = pool->slots[found];
  s.held = true;
  pool->refs++;
  pool->next = (found + 1) % pool->slots.size();
  c->pool = pool;
  c->slot = found;
  c->b.phys_addr = s.buf->buf_paddr;
  c->b.p_buffer = static_cast<uint8_t*>(s.buf->buf_vaddr);
  c->b.i_buffer = pool->bytes;
  return &c->b;
}

int capture_copy_pool_size(capture_copy_pool_t* pool) {
  if (!pool) return 0;
  std::lock_guard<std::mutex> g(pool->m);
  return static_cast<int>(pool->slots.size());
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
