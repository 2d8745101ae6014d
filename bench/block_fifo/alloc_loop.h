// The allocation loop of the block_Alloc measures, compiled both into the
// bench program and into a shared library of its own (alloc_lib.cpp), each
// with its own copy of the support library: the deliverables that make
// blocks are shared libraries as well as programs, and a shared library
// reaches the allocator's per-thread state in its own way.
#pragma once

#include "block.h"

inline void block_bench_escape(const void* p) { asm volatile("" : : "r"(p) : "memory"); }

// `n` blocks of `size` payload bytes made, touched and released in turn.
inline void block_bench_alloc_release(int size, long n) {
  for (long i = 0; i < n; ++i) {
    block_t* b = block_Alloc(size);
    block_bench_escape(b);
    b->p_buffer[0] = 1;
    b->pf_release(b);
  }
}
