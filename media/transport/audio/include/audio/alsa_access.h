// Thin access layer to the sound card (ALSA): open a PCM for capture or
// playback with its hardware parameters, read frames with their capture
// time, write frames, recover from overruns and underruns, close.
#pragma once

#include <alsa/asoundlib.h>

#include <cstdint>
#include <string>

// The full opening request, copied into the handle.
struct alsa_open_t {
  char device[80];      // ALSA PCM name; empty means "default"
  int32_t codec_id;     // FFmpeg PCM codec id; 0 = signed 16-bit little-endian
  int32_t nonblock;     // non-zero: non-blocking mode
  int32_t sample_rate;  // wanted rate, Hz
  int32_t channels;
  int32_t stream;       // 0 playback, 1 capture (ALSA stream direction)
};

struct alsa_handle_t {
  int32_t frame_size;   // bytes per frame
  int32_t period_size;  // frames, as granted
  int32_t sample_rate;  // Hz, as granted
  snd_pcm_t* pcm;
  alsa_open_t request;
  // Capture: the time just after the last frame read (0 before the first read).
  int64_t next_capture_time = 0;
};

// The simple request of the audio elements.
struct alsa_stream_param_t {
  int32_t channels;
  int32_t sample_rate;
  int32_t bits;  // 8: unsigned 8-bit, other: signed 16-bit little-endian
  std::string device;
};

struct alsa_stream_s {
  int32_t (*get_read_size)(alsa_stream_s*);
  int32_t (*alsa_write)(alsa_stream_s*, const void* data, int32_t bytes);
  int32_t (*alsa_read)(alsa_stream_s*, void* buffer, int32_t size, int64_t& time);
  void (*alsa_close)(alsa_stream_s*&);
  alsa_handle_t* handle;
};

enum : int32_t { ALSA_STREAM_CAPTURE = 0, ALSA_STREAM_PLAYBACK = 1 };

// Bytes per sample of a supported FFmpeg PCM codec id, 0 when refused.
int alsa_bytes_per_sample(int32_t codec_id);

int alsa_open(alsa_open_t* request, alsa_handle_t** out);
// direction: 0 capture (non-blocking), 1 playback (blocking).
alsa_stream_s* alsa_stream_open(int32_t direction, alsa_stream_param_t& params);
int alsa_recover(alsa_handle_t* handle, int err);
// direction 1: output devices, other: input devices. 0 found, -1 not.
int alsa_get_device_name(int32_t direction, int32_t index, std::string& name);
