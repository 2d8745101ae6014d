// Audio encoder element: raw PCM blocks in, compressed audio frames out to
// every connected FIFO (one copy per FIFO), with timing and format words:
// pts, duration (µs), user_w[4] = FFmpeg codec id, audio_w = {bit rate,
// samples per frame, sample rate, channels}, user_g = bytes per sample,
// audio_bytes, stream_type, stream_id 1.
#pragma once

#include <cstdint>

struct block_fifo_t;

struct audio_enc_params_t {
  int32_t src_sample_rate;
  int32_t src_channels;
  int32_t src_format;  // FFmpeg sample format of the incoming PCM (1 = s16)
  int32_t codec;       // 1 G.711 A-law, 2 AAC, 3 Opus, 4 MP2, 5 MP3, 6 G.711 µ-law, 7 AAC, 8 G.722
  int32_t sample_rate;
  int32_t channels;
  int32_t bitrate;  // kbit/s; 0 or less: the codec's default
  int32_t format;   // FFmpeg sample format given to the encoder, replaced per codec
  int32_t stream_type;
  block_fifo_t* input;
};

struct audio_enc_counters_t {
  uint32_t blocks_in;
  uint32_t frames_out;
  int32_t fifo_count;
};

struct aenc_imp_t;

struct audio_encoder_t {
  void (*close)(audio_encoder_t*&);
  int (*start)(audio_encoder_t*);
  void (*stop)(audio_encoder_t*);
  int (*connect)(audio_encoder_t*, block_fifo_t*);
  int (*disconnect)(audio_encoder_t*, block_fifo_t*);
  void (*get_counters)(audio_encoder_t*, audio_enc_counters_t*);
  aenc_imp_t* p_sys;
};

audio_encoder_t* audio_enc_open(audio_enc_params_t& params);

// FFmpeg codec id of an encoder codec number, 0 (none) for other numbers.
int audio_enc_codec_id(int32_t codec);
// The bit rate the encoder uses for a request (bit/s).
int64_t audio_enc_default_bitrate(int32_t codec, int32_t sample_rate, int32_t channels, int32_t kbps);

// The output rate and channel count the encoder runs at for a codec number
// (G.711: 8000 Hz mono; Opus: 48000 Hz mono; others as asked).
void audio_enc_output_format(int32_t codec, int32_t& sample_rate, int32_t& channels);
