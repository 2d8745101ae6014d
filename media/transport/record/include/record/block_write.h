// Background block writer: a producer thread hands bytes to block_write, which
// copies them into a block and queues it; the element's writer thread moves
// the queued bytes through a 512-byte-aligned buffer into one file opened for
// direct, synchronous I/O (its folder is created when missing).
#pragma once

#include <cstdint>

struct block_write_sys_t;

struct block_write_t {
  // Stops the writer thread after it has written every queued block, pads the
  // tail to a multiple of 512, closes the file, frees everything and clears *pp.
  void (*block_close)(block_write_t** pp);
  // Queues a copy of the bytes; returns len (or -1 when they cannot be queued).
  int (*block_write)(block_write_t* p, const uint8_t* data, int len);
  block_write_sys_t* p_sys;
};

// path: the file to write; buffer_size: write unit, a positive multiple of 512.
// Returns null on bad arguments or when memory is short. No thread or file yet.
block_write_t* block_write_open(const char* path, int buffer_size);

// Counters of one writer (for tests and status).
struct block_write_stats_t {
  int64_t bytes_queued;
  int64_t bytes_written;  // data bytes written to the file (padding not counted)
  int64_t dropped;        // bytes refused after the file could not be opened
};
void block_write_get_stats(block_write_t* p, block_write_stats_t* out);
