// Jitter buffer: collects a stream's MPEG-TS bytes in a byte ring and sends
// them on in chunks of fixed size at a fixed bit rate, after a start-up
// delay. A level callback reports how full it is (kind 1 after every write
// with the bytes held, kind 0 whenever it holds less than the delay's worth).
#pragma once

#include <cstdint>

#include "block.h"

typedef void (*jitter_level_cb_t)(void* ctx, int32_t kind, int32_t bytes);

struct jitter_buffer_open_params_t {
  int32_t delay_ms;  // start-up delay
  int32_t bitrate;   // output bit rate, bit/s
  int32_t enc_kbps;  // the stream's video encoder rate, kbit/s
  int32_t fps;       // the stream's video frame rate
  block_fifo_t* input;
  jitter_level_cb_t level_cb;  // optional
  void* context;
};

struct jitter_sys_t;

struct jitter_buffer_t {
  // mask bit 0: delay_ms, bit 1: bitrate; effective at the next start.
  void (*update)(jitter_buffer_t*, int32_t mask, int32_t delay_ms, int32_t bitrate);
  // 0, or -1 when the settings give no chunk to send (nothing is started).
  int (*start)(jitter_buffer_t*);
  void (*stop)(jitter_buffer_t*);
  block_fifo_t* (*get_outp_fifo)(jitter_buffer_t*);
  void (*close)(jitter_buffer_t*&);
  jitter_sys_t* p_sys;
};

// Null when the parameters are missing or give a chunk size of 0 (delay 0,
// bit rate 0, or no frame rate with a low encoder rate).
jitter_buffer_t* jitter_buffer_open(jitter_buffer_open_params_t* params);

constexpr int JITTER_RING_SIZE = 4194304;

// delay_ms x bitrate / 8000 bytes.
int32_t jitter_delay_size(int32_t delay_ms, int32_t bitrate);
// Bytes per chunk; 0 or less means no pacing is possible.
int32_t jitter_chunk_size(int32_t enc_kbps, int32_t fps, int32_t delay_size);
