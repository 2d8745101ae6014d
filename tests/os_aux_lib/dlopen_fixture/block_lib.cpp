// A tiny shared library carrying its own copy of the support library, for the
// test that passes blocks between two such libraries. Built twice.
#include "block.h"

#define FX_EXPORT extern "C" __attribute__((visibility("default")))

FX_EXPORT block_t* fx_alloc(int size) { return block_Alloc(size); }
FX_EXPORT void fx_release(block_t* b) { b->pf_release(b); }
FX_EXPORT void fx_useinc(block_t* b) { b->pf_useinc(b); }
FX_EXPORT block_op_t fx_own_release() { return BlockRelease; }
FX_EXPORT int fx_blocks_count() { return g_blocks_count; }
FX_EXPORT int fx_alloc_size() { return g_alloc_size; }
FX_EXPORT block_fifo_t* fx_fifo_new() { return block_FifoNew(); }
FX_EXPORT int fx_fifo_put(block_fifo_t* f, block_t* b) { return block_FifoPut(f, b); }
FX_EXPORT block_t* fx_fifo_get(block_fifo_t* f, int ms) { return block_FifoGetTimeout(f, ms); }
FX_EXPORT int fx_fifo_read(block_fifo_t* f, void* d, int n) {
  int64_t t = 0;
  return block_FifoRead(f, d, n, &t);
}
FX_EXPORT void fx_fifo_release(block_fifo_t* f) { block_FifoRelease(f); }

// Per-thread state as large as the AI plug-in's (its TLS block is about
// 31 KB). A library loaded with dlopen gets that into its threads' static TLS
// only if it fits in the little room the loader keeps free, so the support
// library must not ask for static TLS (an initial-exec thread-local): this
// library would then fail to load.
thread_local char fx_scratch[32 << 10];
FX_EXPORT char* fx_thread_scratch() { return fx_scratch; }
