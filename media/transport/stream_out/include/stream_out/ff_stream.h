// Streaming output element: a live channel's compressed elementary streams
// as MPEG-TS chunks (at most 1316 bytes, pushed to every connected FIFO) or
// as RTP, one output per stream on consecutive ports, with a 14-byte stream
// description sent once a second to port 5004.
//
// Lifetime: ff_stream_open -> connect -> start ... stop -> close. Uses are
// counted: every start is one use, every stop or close releases one; close
// frees the element when no use is left.
#pragma once

#include <cstdint>
#include <vector>

#include "block.h"

struct ff_stream_info_t {
  int32_t type;  // 0 video, 1 audio, 2 data
  int32_t id;    // blocks whose stream_type equals it belong to the stream
  int32_t width;
  int32_t height;
  int32_t codec;  // video: 1 H.264, 3 MJPEG, 4 H.265; audio and data: see ff_stream.cpp
  int32_t sample_rate;
  int32_t bit_rate;
  int32_t channels;
  int32_t bytes_per_sample;
  int32_t frame_size;
};
static_assert(sizeof(ff_stream_info_t) == 40);

enum : int32_t { FF_PROTOCOL_MPEGTS = 0, FF_PROTOCOL_RTP = 1 };

struct ff_stream_open_t {
  int32_t use_block_pts;  // packet times from the blocks' pts (else the element's clock)
  int32_t reserved;
  int32_t protocol;  // FF_PROTOCOL_*
  block_fifo_t* fifo_in;
  std::vector<ff_stream_info_t> streams;
  uint32_t address;  // RTP destination, host order
  int16_t port;      // RTP base port
  int32_t telemetry;  // MPEG-TS carries a KLV stream
  int32_t mux_id;
};

struct ff_status_t {
  int32_t in_count;   // blocks waiting in fifo_in
  int32_t out_count;  // blocks waiting in the first output (unchanged without outputs)
  int32_t n_outputs;
};

struct ff_counters_t {
  int32_t packets;  // blocks taken in MPEG-TS mode
  int32_t chunks;   // chunks written by the muxer
  int32_t n_outputs;
};

struct ff_imp_t;

struct ff_stream_t {
  void (*close)(ff_stream_t*&);
  int (*start)(ff_stream_t*);
  void (*stop)(ff_stream_t*);
  void (*connect)(ff_stream_t*, block_fifo_t*);
  void (*disconnect)(ff_stream_t*, block_fifo_t*);
  block_fifo_t* (*get_input_fifo)(ff_stream_t*);
  int32_t (*is_running)(ff_stream_t*);
  int (*status)(ff_stream_t*, ff_status_t&);
  void (*get_counters)(ff_stream_t*, ff_counters_t*);
  ff_imp_t* p_sys;
};

ff_stream_t* ff_stream_open(ff_stream_open_t* params);

// MPEG-TS output: the muxer's data leave in chunks of this many bytes (7
// transport packets); the last chunk of each packet is sent at once, so it
// is shorter unless the packet ends on a chunk's end.
constexpr int FF_STREAM_CHUNK_BYTES = 1316;

// Output FIFOs that nobody empties stop growing at this many bytes; further
// chunks for such a FIFO are dropped and counted.
constexpr int FF_STREAM_OUTPUT_CAP = 8 * 1024 * 1024;
// Chunks dropped at full outputs since the element was opened.
uint32_t ff_stream_dropped(ff_stream_t* s);

// Port that receives the stream-description datagram in RTP mode.
constexpr int FF_STREAM_DESC_PORT = 5004;
// The 14-byte stream-description datagram for a set of streams.
void ff_stream_describe(const std::vector<ff_stream_info_t>& streams, int base_port, uint8_t out[14]);
