// Cyclic event-memory recorder: keeps the last pre + post seconds of a
// channel's encoded video in memory; some seconds after each event it writes
// a deep copy of that memory to its own MPEG-TS file on a detached task.
#pragma once

#include <cstdint>

struct block_fifo_t;
struct block_t;

struct cymem_rec_open_t {
  int32_t pre;       // seconds kept before an event
  int32_t post;      // seconds recorded after an event
  int32_t gap;       // least seconds between the write times of two events
  int32_t reserved;  // zero
  int32_t mux;
  int32_t stream_id;
  block_fifo_t* input;  // the channel's encoded video
};

struct cymem_rec_t {
  int (*start)(cymem_rec_t* r);
  void (*stop)(cymem_rec_t* r);
  void* reserved;
  int (*event_save)(cymem_rec_t* r);
  void (*close)(cymem_rec_t*& r);
  void* p_sys;
};

cymem_rec_t* cymem_rec_open(cymem_rec_open_t* p);

// A new block with its own copy of the payload and b's header values.
block_t* cymem_deep_copy(const block_t* b);

// Event write times queued and not yet written (for the channel's queries and tests).
int cymem_rec_pending(cymem_rec_t* r);
// Recording tasks still writing, library-wide.
int cymem_rec_writers();
