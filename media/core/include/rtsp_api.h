// The library's RTSP/RTMP server table "m_rtspserver" and its records.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vexa_records.h"

extern "C" {

// Description of one channel: zero-filled by the asker, filled by the
// board program's get-mux-info callback.
struct mux_config_s {
  int32_t protocol;     // 0: set by the asker, 2 RTSP, 1 RTMP
  int32_t mux_e;        // 4: 1 the channel may be streamed
  int32_t video_e;      // 8
  int32_t video_codec;  // 12: 1 H.264, 4 H.265
  int32_t rsv16[2];
  int32_t fps;          // 24
  int32_t rsv28[7];
  int32_t audio_e;      // 56
  int32_t rsv60[10];
  int32_t audio_codec;  // 100: 1 G.711A, 2 G.726, 3 Opus, 6 G.711u, 7 AAC, 8 G.722
  int32_t rsv104;
  int32_t srate;        // 108
  int32_t channels;     // 112
  int32_t rsv116[2];
  int32_t data_e;       // 124
  int32_t data_type;    // 128
  int32_t rsv132[9];
  int32_t mtu;          // 168: 0 keeps the server's default
  uint8_t need_auth;    // 172
  char username[32];    // 173
  char pass[32];        // 205
  uint8_t rsv237[3];
};
static_assert(sizeof(mux_config_s) == 240);
VEXA_AT(mux_config_s, mux_e, 4);
VEXA_AT(mux_config_s, video_e, 8);
VEXA_AT(mux_config_s, video_codec, 12);
VEXA_AT(mux_config_s, fps, 24);
VEXA_AT(mux_config_s, audio_e, 56);
VEXA_AT(mux_config_s, audio_codec, 100);
VEXA_AT(mux_config_s, srate, 108);
VEXA_AT(mux_config_s, channels, 112);
VEXA_AT(mux_config_s, data_e, 124);
VEXA_AT(mux_config_s, data_type, 128);
VEXA_AT(mux_config_s, need_auth, 172);
VEXA_AT(mux_config_s, username, 173);
VEXA_AT(mux_config_s, pass, 205);

typedef void (*rtsp_get_mux_info_cb_t)(void* ctx, int mux, mux_config_s* config);
typedef int (*rtsp_mux_cb_t)(void* ctx, int mux);
typedef void (*rtsp_packet_cb_t)(void* ctx, int mux, int zero, int codec, uint64_t pts_us);
typedef const char* (*rtsp_local_ip_cb_t)(void* ctx);

// Start record of rtsp_init, zero-filled by the board program.
struct rtsp_configure_t {
  uint8_t rsv0[80];
  uint32_t rtsp_port;  // 80: 0 no RTSP server
  uint32_t rtmp_port;  // 84: 0 no RTMP server
  int32_t rsv88[2];
  int32_t word96;      // 96: the builders write 100; not read
  int32_t rsv100;
  rtsp_get_mux_info_cb_t get_mux_info_callback;  // 104
  rtsp_mux_cb_t start_mux_callback;              // 112
  rtsp_mux_cb_t stop_mux_callback;               // 120
  rtsp_packet_cb_t rtsp_packet_callback;         // 128
  void* p_mux_callback_param;                    // 136
  rtsp_local_ip_cb_t get_local_ip_callback;      // 144
  void* get_local_ip_callback_param;             // 152
};
static_assert(sizeof(rtsp_configure_t) == 160);
VEXA_AT(rtsp_configure_t, rtsp_port, 80);
VEXA_AT(rtsp_configure_t, rtmp_port, 84);
VEXA_AT(rtsp_configure_t, word96, 96);
VEXA_AT(rtsp_configure_t, get_mux_info_callback, 104);
VEXA_AT(rtsp_configure_t, rtsp_packet_callback, 128);
VEXA_AT(rtsp_configure_t, p_mux_callback_param, 136);
VEXA_AT(rtsp_configure_t, get_local_ip_callback_param, 152);

// The exported table, in this order.
struct rtspserver_api_t {
  int (*rtsp_init)(rtsp_configure_t* config);  // non-zero on success
  void (*rtsp_term)();
  void (*rtsp_set_auth_info)(int need_auth, const char* user, const char* password);
};
static_assert(sizeof(rtspserver_api_t) == 3 * sizeof(void*));

}  // extern "C"
