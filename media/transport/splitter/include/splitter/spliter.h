// Splitter: hands every frame of one input FIFO to several output FIFOs
// without copying the picture. For each input block it makes one header per
// connected output that points at the same payload; each header holds a
// reference on the input block, so the payload stays valid until the last
// header is released.
//
// Use count: every consumer that needs the frames calls start once and stop
// once. The thread runs while the count is at least 1; close stops one use
// and frees the splitter only when no use is left.
#pragma once

#include <cstdint>

#include "block.h"

struct spliter_open_params_t {
  block_fifo_t* input;
};

struct spliter_sys_t;

struct spliter_t {
  int (*start)(spliter_t* s);
  void (*stop)(spliter_t* s);
  int (*connect)(spliter_t* s, block_fifo_t* fifo);
  int (*disconnect)(spliter_t* s, block_fifo_t* fifo);
  block_fifo_t* (*get_input_fifo)(spliter_t* s);
  void (*close)(spliter_t*& s);
  spliter_sys_t* sys;
};

// A new splitter on the input FIFO (use count 0, no outputs); null on failure.
spliter_t* spliter_open(spliter_open_params_t* params);

// The splitter's use count (for the owner's bookkeeping and the tests).
int spliter_use_count(spliter_t* s);
