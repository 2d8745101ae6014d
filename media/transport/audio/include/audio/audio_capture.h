// Audio capture element: one shared reader of the sound input per process;
// every handle gets its own copy of each captured chunk (raw PCM blocks, pts
// = capture time of the first frame) on each of its FIFOs.
#pragma once

#include <cstdint>
#include <string>

struct block_fifo_t;

struct capture_audio_open_t {
  int32_t reserved;
  int32_t channels;
  int32_t sample_rate;
  int32_t bits;        // 8: unsigned 8-bit, other: signed 16-bit little-endian
  std::string device;  // not used: the reader opens "default"
};

struct audio_capture_counters_t {
  uint32_t reads;
  uint32_t reads_out;
  int32_t fifo_count;
};

struct acap_imp_t;
struct acap_handle_state_t;

struct audio_capture_t {
  void (*close)(audio_capture_t*&);
  int (*start)(audio_capture_t*);
  void (*stop)(audio_capture_t*);
  int (*connect)(audio_capture_t*, block_fifo_t*);
  int (*disconnect)(audio_capture_t*, block_fifo_t*);
  int (*buff_count)(audio_capture_t*);
  int32_t (*is_running)(audio_capture_t*);
  void (*get_counters)(audio_capture_t*, audio_capture_counters_t*);
  acap_handle_state_t* p_sys;
};

audio_capture_t* acapture_open(capture_audio_open_t& params);
