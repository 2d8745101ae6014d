// Data encoder element: takes a live channel's data blocks (user data pushed
// with Control 112, or a network input's data stream) from its input FIFO
// and, as its mode asks, hands a copy of each to every connected FIFO as a
// data block of the channel's stream (bit 0) and/or writes its bytes to a
// side file through the background block writer (bit 1).
//
// Lifetime: data_stream_open -> connect -> start ... stop -> close (close
// stops the element first). Output blocks are new copies; the input block is
// released by the element.
#pragma once

#include <cstdint>

#include "block.h"
#include "vexa_codes.h"

// Longest side-file path used (characters).
constexpr int DATA_ENC_PATH_MAX = 250;
// Codec word of every output block (Part of the unit's codec words: KLV data).
constexpr int32_t DATA_ENC_CODEC = VEXA_DCODEC_KLV;
// Elementary-stream kind of a data block.
constexpr int32_t DATA_ENC_STREAM_ID = 2;
// Blocks the side-file writer may have waiting; further data is not written.
constexpr int DATA_ENC_WRITER_QUEUE = 10;
// Write unit of the side file.
constexpr int DATA_ENC_WRITE_UNIT = 65536;

enum : int32_t { DATA_ENC_MODE_STREAM = 1, DATA_ENC_MODE_FILE = 2 };

struct data_stream_open_t {
  int32_t stream_type;  // written into each output block's stream_type
  int32_t mux;          // channel number (logs)
  int32_t codec;        // the element writes DATA_ENC_CODEC in any case
  block_fifo_t* input;  // incoming data blocks
  int32_t mode;         // DATA_ENC_MODE_* bits
  char path[DATA_ENC_PATH_MAX + 1];
};

struct data_enc_counters_t {
  uint32_t blocks_in;
  uint32_t blocks_in2;
  uint32_t fifo_count;  // connected output FIFOs
};

struct data_enc_sys_t;

struct data_encoder_t {
  void (*close)(data_encoder_t*& p);
  int (*start)(data_encoder_t* p);
  void (*stop)(data_encoder_t* p);
  int (*connect)(data_encoder_t* p, block_fifo_t* f);
  int (*disconnect)(data_encoder_t* p, block_fifo_t* f);
  void (*get_counters)(data_encoder_t* p, data_enc_counters_t* out);
  data_enc_sys_t* sys;
};

// Copies the request (the path bounded to DATA_ENC_PATH_MAX characters).
// Null without an input FIFO or when memory is short.
data_encoder_t* data_stream_open(const data_stream_open_t& req);
