// The block_Alloc loop inside a shared library with its own copy of the
// support library (see alloc_loop.h).
#include "alloc_loop.h"

extern "C" __attribute__((visibility("default"))) void block_bench_lib_alloc_release(int size, long n) {
  block_bench_alloc_release(size, n);
}
