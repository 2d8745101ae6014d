// The ONVIF parameters the board core (or the Merid video start-up) fills
// and hands to the ONVIF glue by value, and the start block the ONVIF server
// library reads. Both are fixed-layout records: the first is copied whole
// between modules, the second crosses into the outside library.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int ONVIF_CHANNELS = 8;
constexpr int ONVIF_TEXT_MAX = 100;

// A profile is made only for channels whose protocol is this value.
constexpr int32_t ONVIF_PROTOCOL_RTSP = 3;
// audio_entry of a channel without audio.
constexpr int32_t ONVIF_NO_AUDIO = -1;
// audio_codec values that give an audio encoder.
constexpr int32_t ONVIF_AUDIO_G711 = 1;
constexpr int32_t ONVIF_AUDIO_G726 = 2;
// audio_rate codes (any other: 8000 Hz).
constexpr int32_t ONVIF_AUDIO_RATE_44100 = 1;
constexpr int32_t ONVIF_AUDIO_RATE_48000 = 2;

struct onvif_channel_t {
  int32_t camera;         // the camera whose information sizes the profile
  int32_t protocol;       // ONVIF_PROTOCOL_RTSP: the channel gets a profile
  int32_t bitrate_limit;
  int32_t audio_entry;    // ONVIF_NO_AUDIO, or the index 0..7 of the entry whose audio applies
  int32_t audio_codec;    // ONVIF_AUDIO_G711, ONVIF_AUDIO_G726, other: no audio
  int32_t audio_rate;     // ONVIF_AUDIO_RATE_*
};
static_assert(sizeof(onvif_channel_t) == 24);

struct onvif_config_t {
  int32_t need_auth;
  char user[ONVIF_TEXT_MAX];      // the configurable ONVIF user
  char password[ONVIF_TEXT_MAX];  // its password
  int32_t rtsp_mode;              // 0: no RTSP server runs, the file is not rewritten
  int32_t rtsp_port;              // 0: the same
  int32_t enable;                 // ONVIF on (non-zero) or off
  int32_t tx_protocol_type;       // handed to the library
  int32_t forward_port;           // handed to the library
  int32_t pelcod_uart_speed;      // handed to the library
  int32_t pelcod_address;         // handed to the library
  onvif_channel_t channels[ONVIF_CHANNELS];  // video channels 1..8
};
static_assert(sizeof(onvif_config_t) == 424);
static_assert(offsetof(onvif_config_t, need_auth) == 0);
static_assert(offsetof(onvif_config_t, user) == 4);
static_assert(offsetof(onvif_config_t, password) == 104);
static_assert(offsetof(onvif_config_t, rtsp_mode) == 204);
static_assert(offsetof(onvif_config_t, rtsp_port) == 208);
static_assert(offsetof(onvif_config_t, enable) == 212);
static_assert(offsetof(onvif_config_t, tx_protocol_type) == 216);
static_assert(offsetof(onvif_config_t, forward_port) == 220);
static_assert(offsetof(onvif_config_t, pelcod_uart_speed) == 224);
static_assert(offsetof(onvif_config_t, pelcod_address) == 228);
static_assert(offsetof(onvif_config_t, channels) == 232);

// The block handed to the library's onvif_start.
constexpr size_t ONVIF_CFG_NAME_MAX = 20;
struct onvif_start_block_t {
  char cfg_name[ONVIF_CFG_NAME_MAX];  // "onvif.cfg", NUL-padded
  int32_t tx_protocol_type;
  int32_t forward_port;
  int32_t pelcod_uart_speed;
  int32_t pelcod_address;
  int32_t zero;
  void* callback;  // onvif_callback
  void* context;   // the board core object
};
static_assert(sizeof(onvif_start_block_t) == 56);
static_assert(offsetof(onvif_start_block_t, tx_protocol_type) == 20);
static_assert(offsetof(onvif_start_block_t, zero) == 36);
static_assert(offsetof(onvif_start_block_t, callback) == 40);
static_assert(offsetof(onvif_start_block_t, context) == 48);

// The library's entry points, bound by name.
typedef int (*onvif_start_fn)(onvif_start_block_t* block);
typedef int (*onvif_stop_fn)(void* unused, int how);
// The flag of onvif_callback that carries new encoder parameters
// (enc_fast_params_t*, channel index 0..7).
constexpr int ONVIF_CB_SET_ENCODER = 0;
