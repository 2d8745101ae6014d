// Records of what the unit shows and plays: the selected display and the two
// display outputs, the user overlay items, the GPS on-screen display, the two
// audio inputs, the stream players and the panorama canvas.
#pragma once

#include "cfg_table.h"

#include <cstdint>
#include <string>

// qbrx.display: the selected display.
class display_params_cfg : public cfg_record {
 public:
  explicit display_params_cfg(libconfig::Config* cfg);
  int32_t mode_index = 0;
};

// qbrx.display_setup.fb_0 / fb_1: one display output.
class display_setup : public cfg_record {
 public:
  display_setup(libconfig::Config* cfg, int output_no);
  int32_t output_no = 0;
  int32_t mode = 0;
  std::string mode_name;
  int32_t rotate = 0;
  int32_t mirror = 0;
  int32_t output = 0;
};

// qbrx.mux_N.user_overlay.text_I: one user overlay item of a channel.
class overlay_mode : public cfg_record {
 public:
  overlay_mode(libconfig::Config* cfg, int channel, int item);
  int32_t channel = 0;
  int32_t item = 0;
  int32_t mode = 0;
  int32_t position = 0;
  int32_t type = 0;
  int32_t color = 0;
  int32_t font_size = 0;
  int32_t h_pixel = 0;
  int32_t v_pixel = 0;
  int32_t order_by = 0;
  std::string text;
};

// qbrx.gps_osd
class gps_osd : public cfg_record {
 public:
  explicit gps_osd(libconfig::Config* cfg);
  int32_t speed_osd = 0;
  int32_t speed_format = 0;
  int32_t coordinates_osd = 0;
  int32_t coordinates_format = 0;
};

// qbrx.ch_0 / ch_1 .audio_source: capture and encoding of one audio input.
class audio_source : public cfg_record {
 public:
  audio_source(libconfig::Config* cfg, int input_no);
  int32_t input_no = 0;
  int32_t sterio_enable = 0;
  int32_t adc_gain = 0;
  int32_t cap_gain = 0;
  int32_t left_mixer_gain = 0;
  int32_t quality = 0;
  int32_t codec = 0;
  int32_t sample_rate = 0;
  int32_t bitrate = 0;
  int32_t channels = 0;
  int32_t bits_per_sample = 0;
  int32_t input = 0;
};
// --- board audio codec word ---
// Codec word of audio_source.codec and audio_channel_params_t.codec, as a
// user asks for it. The board core normalises a request by it and passes it
// on unchanged as the live audio encoder's codec (except 5, which goes as 7)
// and as the streaming server's audio codec, whose own tables read 2 and 4
// otherwise (AAC and MPEG-1 Layer II for the encoder, G.726 and MPEG-1
// Layer II for the server).
enum qbrx_audio_codec : int32_t {
  QBRX_ACODEC_G711A = 1,   // request forced to 16 bits per sample
  QBRX_ACODEC_G726 = 2,    // request forced to 8000 Hz, 32000 bit/s, mono, 8 bits
  QBRX_ACODEC_AAC_LC = 4,  // request forced to 44100 Hz and at least 32000 bit/s
  QBRX_ACODEC_AAC_5 = 5,   // given to the live audio encoder as its word 7 (AAC)
};
// --- end board audio codec word ---

// qbrx.demux_N.playbak_setup (spelled so): source and volume of one stream
// player. Only players 0..3 have a group; 4..7 are never read and their
// Write() fails.
class playback_demux : public cfg_record {
 public:
  playback_demux(libconfig::Config* cfg, int demux);
  int32_t demux = 0;
  int32_t auto_mode = 0;
  int32_t stream_enable_mask = 0;
  int32_t volume = 0;
  std::string url;
  int32_t player_flags = 0;  // handed to the player with the url; never stored
};

// qbrx.panorama_setup: the panorama canvas and the cameras merged into it.
class panorama_setup : public cfg_record {
 public:
  explicit panorama_setup(libconfig::Config* cfg);
  void Read() override;
  int32_t bg_width = 0;
  int32_t bg_hight = 0;
  int32_t bg_color = 0;
  int32_t sub_roi_x = 0;
  int32_t sub_roi_y = 0;
  int16_t cameras_position[4] = {};
  uint8_t muxes[3] = {};
  uint8_t active = 0;
};
