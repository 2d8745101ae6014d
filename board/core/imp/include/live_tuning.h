// Plain helpers and records of the board core's live tuning, camera and audio
// operations, shared with the control protocol and the tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vexaapi.h"

// One audio input as the control protocol reads and writes it.
struct audio_channel_params_t {
  int32_t channel;          // 0: audio input 0 or 1
  int32_t sterio_enable;    // 4
  int32_t adc_gain;         // 8
  int32_t cap_gain;         // 12
  int32_t left_mixer_gain;  // 16
  int32_t codec;            // 20
  int32_t sample_rate;      // 24: code (0 8 kHz, 1 44.1 kHz, 2 48 kHz)
  int32_t bitrate;          // 28
  int32_t bits_per_sample;  // 32
  int32_t channels;         // 36
  int32_t input;            // 40
};
static_assert(sizeof(audio_channel_params_t) == 44);

// Dynamic encoding: the number of rows per table and the tables there are.
constexpr int QBRX_DYN_ENC_ROWS = 6;
constexpr int QBRX_DYN_ENC_TABLES = 2;

// Picture size of a dynamic-encoding row: divided by res_div (truncated) when
// it is above 1.0, then rounded up to a multiple of 8.
void dyn_enc_size(int width, int height, double res_div, int32_t* out_w, int32_t* out_h);

// One configured overlay item (the fields of an overlay_mode record).
struct overlay_request_t {
  int32_t mode = 0;  // 1: used
  int32_t position = 0;
  int32_t type = 0;
  int32_t color = 0;
  int32_t font_size = 0;
  int32_t h_pixel = 0;
  int32_t v_pixel = 0;
  int32_t order_by = 0;
  std::string text;
};
constexpr int QBRX_OVERLAY_ITEMS = 4;
// Overlay text drawing: font face and thickness of record 16.
constexpr int QBRX_OVERLAY_FONT_FACE = 2;
constexpr int QBRX_OVERLAY_THICKNESS = 1;

// Lays the used items out on a width x height picture into out (zero-filled
// by the caller, QBRX_OVERLAY_ITEMS entries). The number of entries used.
int overlay_layout(const overlay_request_t (&items)[QBRX_OVERLAY_ITEMS], int width, int height,
                   overlay_item_t (&out)[QBRX_OVERLAY_ITEMS]);

// The 0xRRGGBB value of an overlay colour code (unknown codes: black).
uint32_t overlay_color(int code);

// Format code of a FourCC: YUYV 1, UYVY 2, "Y16 " 3, GREY 4, NV12 5, else 0.
int get_video_format(uint32_t fourcc);

// The amixer argument vectors of one audio input's mixer set-up on `card`
// (gains clamped to 0..100). input is the record's `input` field.
std::vector<std::vector<std::string>> audio_input_commands(int card, int adc_gain, int cap_gain, int left_mixer_gain,
                                                           int input, int sterio_enable);
// The amixer argument vectors of the speaker volume on `card`.
std::vector<std::vector<std::string>> audio_output_commands(int card, int volume);

// The ONVIF parameter block the board core hands over (its layout is the
// ONVIF glue's; this side only fills and stores it).
constexpr size_t QBRX_ONVIF_PARAMS_SIZE = 424;
struct onvif_params_block_t {
  uint8_t bytes[QBRX_ONVIF_PARAMS_SIZE];
};
// Stores a copy of the block for the ONVIF service.
int set_onvif_params(const onvif_params_block_t& params);
// The stored copy; false when none was stored yet.
bool get_stored_onvif_params(onvif_params_block_t* out);
