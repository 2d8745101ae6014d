// Audio decoder element: compressed audio blocks (from a player or a
// network input) decoded and played on the sound output "default". The
// decoder is set up from the first block: codec_id, sample rate from the
// second audio word (48000 when 0), channels from the fourth (2 when 0),
// bits per coded sample from user_g (16 when 0).
#pragma once

#include <cstdint>

struct block_fifo_t;
struct adec_imp_t;

struct audio_decode_open_t {
  block_fifo_t* input;  // must not be null
};

struct audio_decode_t {
  int (*start)(audio_decode_t*);
  int (*stop)(audio_decode_t*);
  int (*connect)(audio_decode_t*, block_fifo_t*);
  int (*disconnect)(audio_decode_t*, block_fifo_t*);
  int32_t (*close)(audio_decode_t*&);
  int32_t (*is_running)(audio_decode_t*);
  adec_imp_t* p_sys;
};

// Null when the open record or its input FIFO is missing.
audio_decode_t* audio_decode_open(audio_decode_open_t* params);
