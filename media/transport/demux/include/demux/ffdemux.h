// Network input demultiplexer: reads one media URL (RTSP, UDP, file, anything
// libavformat opens) on its own task and hands the compressed packets of its
// video, audio and data streams to the connected block FIFOs.
//
// Video waits for the first key frame, and again after a gap of more than
// 500 ms; an input that stalls for more than 2 s is reopened when its read
// returns; a FIFO that already holds 10 blocks gets nothing.
//
// Blocks handed out are header-only views into one of eight ring slots of the
// demultiplexer: a consumer finishes with (or copies) a block before eight
// further packets have been handed out. Releasing such a block does nothing.
// p_attach carries the AVStream*, valid until the input is reopened.
//
// Lifetime: ffdemux_open -> connect -> start ... stop -> close (close frees
// only a stopped demultiplexer; start/stop may repeat).
#pragma once

#include <cstdint>

#include "block.h"

struct ffdemux_open_t {
  int32_t mux;       // channel number
  int32_t protocol;  // stored only
  const char* url;
};

enum : int32_t { FFDEMUX_VIDEO = 0, FFDEMUX_AUDIO = 1, FFDEMUX_DATA = 2 };

struct ffdemux_counters_t {
  uint32_t packets;  // packets handed to outputs (counted per matching output)
  uint32_t reserved; // stays 0
  uint32_t n_outputs;
};

struct ffdemux_sys_t;

struct ffdemux_t {
  int (*start)(ffdemux_t*);
  int (*stop)(ffdemux_t*);
  int (*connect)(ffdemux_t*, int32_t type, block_fifo_t* fifo);
  void (*disconnect)(ffdemux_t*, block_fifo_t* fifo);
  void (*close)(ffdemux_t*&);
  int (*is_running)(ffdemux_t*);
  int (*is_capture)(ffdemux_t*);
  void (*get_counters)(ffdemux_t*, ffdemux_counters_t*);
  ffdemux_sys_t* p_sys;
};

ffdemux_t* ffdemux_open(const ffdemux_open_t* params);

// An output FIFO holding this many blocks is skipped.
constexpr int FFDEMUX_FIFO_LIMIT = 10;
constexpr int FFDEMUX_SLOTS = 8;
constexpr int FFDEMUX_SLOT_SIZE = 512 * 1024;

// How many times the input has been opened successfully since ffdemux_open
// (a reopen after a stall counts again); 0 for a null table.
int ffdemux_open_count(ffdemux_t* d);
