// Stream parameter records: what the board program writes with Set and the
// stages of a stream read back from the stream database.
//
// Every record is little-endian with fixed byte offsets; both deliverables
// build from this header with the same compiler. Words named rsv* are room
// that the writer zero-fills and the library keeps without reading. Sizes
// and the offsets that matter are checked below, so a field can never move.
#pragma once

#include <cstddef>
#include <cstdint>

#define VEXA_AT(T, f, off) static_assert(offsetof(T, f) == (off), #T "." #f " moved")

extern "C" {

// Record codes of Set and Get.
enum vexa_record_code : int32_t {
  VEXA_REC_RECORD = 0,
  VEXA_REC_STREAM = 1,
  VEXA_REC_AUDIO_CAPTURE = 2,
  VEXA_REC_AUDIO_ENCODER = 3,
  VEXA_REC_VIDEO_CAPTURE = 5,
  VEXA_REC_VIDEO_ENCODER = 7,
  VEXA_REC_DISPLAY = 8,
  VEXA_REC_PLAYBACK = 9,
  VEXA_REC_KEPT_10 = 10,
  VEXA_REC_KEPT_11 = 11,
  VEXA_REC_KEPT_12 = 12,
  VEXA_REC_OVERLAY = 16,
  VEXA_REC_DATA = 17,
  VEXA_REC_STREAM_API = 18,
  VEXA_REC_KEPT_19 = 19,
  VEXA_REC_KEPT_20 = 20,
  VEXA_REC_SNAPSHOT = 25,
  VEXA_REC_RECORD_TS = 27,
  VEXA_REC_KEPT_28 = 28,
  VEXA_REC_KEPT_29 = 29,
  VEXA_REC_VMD = 30,
  VEXA_REC_KEPT_31 = 31,
  VEXA_REC_AUDIO_FROM_NET = 32,
  VEXA_REC_HAILO_AI = 33,
  VEXA_REC_AI_ENCODE = 34,
  VEXA_REC_CAPTURE_DEVICE = 36,
  VEXA_REC_GIGE_SIM = 37,
  VEXA_REC_PANORAMA = 38,
  VEXA_REC_VARNOK = 39,
  VEXA_REC_CAPTURE_EXT = 40,
};

// Record 0: recording.
typedef void (*vexa_record_cb_t)(void* ctx, int event, int mux, ...);
struct record_params_t {
  int32_t source;            // protocol 0: 0 own pipeline, other: MPEG-TS from UDP
  char root[10];             // storage root / raw root directory
  char event_dir[40];        // initial raw event directory
  char path[256];            // recording path (base name)
  uint8_t rsv1[2];
  uint32_t udp_addr;         // 312: network TS source, host order
  uint32_t udp_port;         // 316: low 16 bits used
  uint8_t rsv2[268];
  int32_t protocol;          // 588: 0 TS file, 1 raw ring, 2 AI event
  int32_t split_size;        // 592
  int32_t index_enable;      // 596
  int32_t encrypt_enable;    // 600
  int32_t fn_mode;           // 604
  int32_t split_mode;        // 608
  uint8_t rsv3[12];
  int32_t end_sync;          // 624: written by the board, not read here
  int32_t raw_cyclic;        // 628
  int32_t raw_cyclic_sec;    // 632
  int32_t raw_app_mode;      // 636
  int32_t raw_event;         // 640
  int32_t ai_pre_sec;        // 644
  int32_t ai_post_sec;       // 648
  int32_t ai_space_sec;      // 652: written by the board, not read here
  int32_t ts_last_word;      // 656: last word of the streaming output's open record
  char key_path[84];         // 660: RSA public key (79 characters used)
  vexa_record_cb_t callback; // 744
  void* callback_ctx;        // 752
};
static_assert(sizeof(record_params_t) == 760);
VEXA_AT(record_params_t, root, 4);
VEXA_AT(record_params_t, event_dir, 14);
VEXA_AT(record_params_t, path, 54);
VEXA_AT(record_params_t, udp_addr, 312);
VEXA_AT(record_params_t, udp_port, 316);
VEXA_AT(record_params_t, protocol, 588);
VEXA_AT(record_params_t, split_mode, 608);
VEXA_AT(record_params_t, end_sync, 624);
VEXA_AT(record_params_t, raw_cyclic, 628);
VEXA_AT(record_params_t, ai_post_sec, 648);
VEXA_AT(record_params_t, ts_last_word, 656);
VEXA_AT(record_params_t, key_path, 660);
VEXA_AT(record_params_t, callback, 744);
VEXA_AT(record_params_t, callback_ctx, 752);

// Record 1: stream output.
struct stream_params_t {
  uint32_t dest_ip;          // host order
  uint32_t dest_port;        // low 16 bits used
  int32_t protocol;          // 2 RTP, 3/4 streaming server, 6 DEF STAN, 8 GigE sim, 9 AI encode, other TS/UDP
  int32_t netmode;           // 12 (board)
  int32_t rsv16;
  int32_t uart_no;           // 20 (board)
  int32_t mcast_loop;        // 24
  int32_t ttl;               // 28
  uint32_t mcast_if;         // 32: host order, 0 default
  int32_t cfg_protocol;      // 36 (board: configured protocol, unmapped)
  int32_t baud_rate;         // 40 (board)
  int32_t mux;               // 44 (board)
  int32_t ts_word2;          // 48: second word of the streaming output's open record
  int32_t delay;             // 52 (board)
  int32_t jitter_mode;       // 56: 0 none, 1 fixed delay, 2 one frame
  int32_t jitter_delay_ms;   // 60
  int32_t jitter_kbps;       // 64
  int32_t pip_master;        // 68
  int32_t pip_mux_mask;      // 72 (board)
  int32_t pip_width;         // 76 (board)
  int32_t pip_height;        // 80 (board)
  int32_t pip_fps;           // 84 (board)
  int32_t ts_word_klv;       // 88: second-to-last word of the streaming output's open record
  uint32_t sap_ip;           // 92 (board)
};
static_assert(sizeof(stream_params_t) == 96);
VEXA_AT(stream_params_t, protocol, 8);
VEXA_AT(stream_params_t, mcast_loop, 24);
VEXA_AT(stream_params_t, ttl, 28);
VEXA_AT(stream_params_t, mcast_if, 32);
VEXA_AT(stream_params_t, ts_word2, 48);
VEXA_AT(stream_params_t, jitter_mode, 56);
VEXA_AT(stream_params_t, pip_master, 68);
VEXA_AT(stream_params_t, ts_word_klv, 88);

// Record 2: audio capture.
struct audio_capture_params_t {
  int32_t sample_rate;
  int32_t channels;
  int32_t rsv8;
  int32_t bits;
  char device[256];
};
static_assert(sizeof(audio_capture_params_t) == 272);
VEXA_AT(audio_capture_params_t, bits, 12);
VEXA_AT(audio_capture_params_t, device, 16);

// Record 3: audio encoder.
struct audio_encoder_params_t {
  int32_t channels;
  int32_t bitrate;      // bit/s
  int32_t sample_rate;
  int32_t bits;
  int32_t codec;
};
static_assert(sizeof(audio_encoder_params_t) == 20);

// Record 5: video capture.
struct video_capture_params_t {
  int32_t cam_word;     // 0
  int32_t source_kind;  // 4: 3 GigE Vision camera
  int32_t rsv8;
  int32_t resize;       // 12
  int32_t fit;          // 16
  int32_t rsv20[6];
  int32_t out_width;    // 44
  int32_t out_height;   // 48
  uint32_t fourcc;      // 52
  int32_t width;        // 56
  int32_t height;       // 60
  int32_t fps;          // 64
  int32_t interval_ms;  // 68
  int32_t rotate;       // 72 (board)
  int32_t rsv76;
  int32_t deinterlace;  // 80 (board)
  int32_t buf_count;    // 84
  int32_t devid;        // 88
  int32_t mch_id;       // 92
  int32_t rsv96[6];
};
static_assert(sizeof(video_capture_params_t) == 120);
VEXA_AT(video_capture_params_t, resize, 12);
VEXA_AT(video_capture_params_t, out_width, 44);
VEXA_AT(video_capture_params_t, fourcc, 52);
VEXA_AT(video_capture_params_t, interval_ms, 68);
VEXA_AT(video_capture_params_t, buf_count, 84);
VEXA_AT(video_capture_params_t, mch_id, 92);

// Record 7: video encoder.
struct video_encoder_params_t {
  int32_t codec;           // 0: 4 H.265, 3 JPEG snapshot set-up, other H.264
  int32_t rsv4[10];
  int32_t width;           // 44
  int32_t height;          // 48
  int32_t frame_rate;      // 52
  int32_t bitrate;         // 56 kbit/s
  int32_t gop;             // 60
  int32_t intra_qp;        // 64
  int32_t qp_min;          // 68
  int32_t qp_max;          // 72
  int32_t intra_refresh;   // 76
  int32_t frame_qp;        // 80
  int32_t force_i_on_gop;  // 84
  int32_t cpb_size;        // 88
  int32_t word92;          // 92: not read by the encoder
  int32_t word96;          // 96: board writes the pixel format
  int32_t rc_enable;       // 100
  int32_t rsv104[41];
  int32_t encode_twice;    // 268
};
static_assert(sizeof(video_encoder_params_t) == 272);
VEXA_AT(video_encoder_params_t, width, 44);
VEXA_AT(video_encoder_params_t, bitrate, 56);
VEXA_AT(video_encoder_params_t, cpb_size, 88);
VEXA_AT(video_encoder_params_t, rc_enable, 100);
VEXA_AT(video_encoder_params_t, encode_twice, 268);

// Record 8: display. The library reads only the words named here.
struct display_params_t {
  int32_t rsv0[3];
  int32_t word12;   // 12
  int32_t rsv16;
  int32_t word20;   // 20: board writes 255
  int32_t word24;   // 24: board writes 1
  int32_t word28;   // 28
  int32_t word32;   // 32
  int32_t width;    // 36
  int32_t height;   // 40
  int32_t width2;   // 44
  int32_t height2;  // 48
  int32_t rsv52[25];
};
static_assert(sizeof(display_params_t) == 152);
VEXA_AT(display_params_t, word12, 12);
VEXA_AT(display_params_t, word20, 20);
VEXA_AT(display_params_t, width, 36);
VEXA_AT(display_params_t, height2, 48);

// Record 9: player.
struct playback_params_t {
  int32_t no_disp;              // 0
  int32_t rsv4;
  void* out_fifo;               // 8: block_fifo_t*
  uint8_t rsv16[268];
  char url[256];                // 284
  int32_t interface;            // 540: 0 network, 1 recording
  int32_t word544;
  uint8_t rsv548[16];
  char file_name[80];           // 564
  uint8_t rsv644[176];
  int32_t file_kind;            // 820
  int32_t rsv824;
  int32_t word828;
  int32_t speed;                // 832
  int32_t direction;            // 836
  int32_t play_slow_on_end;     // 840
  int32_t rsv844;
  int64_t file_player_word;     // 848
  int32_t play_mode;            // 856
  int32_t word860;
  int32_t word864;
  int32_t skip_speed;           // 868
  uint32_t tx_ip;               // 872
  int32_t tx_port;              // 876
  int32_t output;               // 880
  int32_t stream_mask;          // 884
};
static_assert(sizeof(playback_params_t) == 888);
VEXA_AT(playback_params_t, out_fifo, 8);
VEXA_AT(playback_params_t, url, 284);
VEXA_AT(playback_params_t, interface, 540);
VEXA_AT(playback_params_t, file_name, 564);
VEXA_AT(playback_params_t, file_kind, 820);
VEXA_AT(playback_params_t, speed, 832);
VEXA_AT(playback_params_t, file_player_word, 848);
VEXA_AT(playback_params_t, play_mode, 856);
VEXA_AT(playback_params_t, skip_speed, 868);
VEXA_AT(playback_params_t, stream_mask, 884);

// One overlay item of record 16 (the array lives in the board's memory).
struct overlay_item_t {
  int32_t position;   // not read
  int32_t order_by;   // not read
  int32_t x_pct;      // 8
  int32_t y_pct;      // 12: baseline
  int32_t type;       // 16: 0/2 fixed text, 1 date and time, 3 frame counter
  int32_t text_width; // not read
  uint32_t color;     // 24: 0xRRGGBB
  int32_t rsv28;
  char text[256];     // 32
  double font_scale;  // 288
  int32_t text_height;// not read
  int32_t rsv300;
};
static_assert(sizeof(overlay_item_t) == 304);
VEXA_AT(overlay_item_t, color, 24);
VEXA_AT(overlay_item_t, text, 32);
VEXA_AT(overlay_item_t, font_scale, 288);

// Record 16: overlay.
struct overlay_params_t {
  int32_t font_face;
  int32_t thickness;
  int32_t count;
  int32_t rsv12;
  overlay_item_t* items;  // 16
};
static_assert(sizeof(overlay_params_t) == 24);
VEXA_AT(overlay_params_t, items, 16);

// Record 17: data encoder.
struct data_params_t {
  int32_t codec;         // 0: TS data codec word (board writes 20)
  int32_t rsv4[4];
  int32_t rate;          // 20
  int32_t klv_len;       // 24 (board: KLV descriptor length; not read)
  int32_t rsv28;
  const void* klv_desc;  // 32 (board: KLV descriptor; not read)
  uint8_t mode;          // 40: bit 0 stream, bit 1 separate file
  char path[256];        // 41: at most 250 characters used
  uint8_t rsv297[7];
};
static_assert(sizeof(data_params_t) == 304);
VEXA_AT(data_params_t, rate, 20);
VEXA_AT(data_params_t, mode, 40);
VEXA_AT(data_params_t, path, 41);

// Record 25: JPEG snapshot.
struct snapshot_params_t {
  char path[256];        // 0
  int32_t quality;       // 256 (board; the library encodes at 90)
  int32_t word260;       // 260 (board writes 3)
  int32_t encrypt;       // 264
  char key_path[80];     // 268
};
static_assert(sizeof(snapshot_params_t) == 348);
VEXA_AT(snapshot_params_t, encrypt, 264);
VEXA_AT(snapshot_params_t, key_path, 268);

// Record 27: network-TS request (kept only).
struct record_ts_params_t {
  uint8_t bytes[132];
};
static_assert(sizeof(record_ts_params_t) == 132);

// Record 30: motion detection.
typedef int (*vexa_vmd_cb_t)(void* ctx, int mux, int event);
struct vmd_params_t {
  int32_t width;
  int32_t height;
  int32_t analysis_width;      // 8
  int32_t size_sensitivity;    // 12
  int32_t motion_sensitivity;  // 16
  int32_t frame_distance;      // 20
  int32_t start_action_ms;     // 24
  int32_t stop_action_sec;     // 28
  int32_t event_flags;         // 32
  int32_t show_rect;           // 36
  vexa_vmd_cb_t trigger_cb;    // 40
  vexa_vmd_cb_t permission_cb; // 48
  void* cb_ctx;                // 56
  int32_t mux;                 // 64
  int32_t rsv68;
};
static_assert(sizeof(vmd_params_t) == 72);
VEXA_AT(vmd_params_t, event_flags, 32);
VEXA_AT(vmd_params_t, trigger_cb, 40);
VEXA_AT(vmd_params_t, cb_ctx, 56);
VEXA_AT(vmd_params_t, mux, 64);

// Record 32: audio from the network.
struct audio_from_network_t {
  int32_t word0;
  int32_t port;           // 4
  uint32_t address;       // 8: host order, 0 any, multicast joins
  int32_t in_codec;       // 12
  int32_t in_bitrate;     // 16
  int32_t in_sample_rate; // 20
  int32_t rsv24[2];
  int32_t out_codec;      // 32
  int32_t out_channels;   // 36
  int32_t rsv40[2];
};
static_assert(sizeof(audio_from_network_t) == 48);
VEXA_AT(audio_from_network_t, out_codec, 32);

// Record 33: AI plug-in binding.
struct hailo_ai_param_t {
  int32_t mux;                              // 0
  int32_t enable;                           // 4
  float level;                              // 8
  int32_t send_msg;                         // 12
  uint32_t ai_ip;                           // 16
  int32_t ai_port;                          // 20
  int32_t msg_type;                         // 24
  int32_t Detect_info_flag;                 // 28
  int32_t draw_rec;                         // 32
  int32_t draw_type;                        // 36
  int32_t ai_event_enable;                  // 40
  int32_t ai_enable_gpio;                   // 44
  int32_t pin_number;                       // 48
  int32_t ai_gpio_on_period_ms;             // 52
  int32_t ai_gpio_ignore_sec;               // 56
  int32_t stabilizer_enable;                // 60
  int32_t stabilizer_frames_until_givesup;  // 64
  float stabilizer_matching_accurary;       // 68
  float stabilizer_prev_weight;             // 72
  int32_t tracker_enable;                   // 76
  int32_t tracker_type;                     // 80
  int32_t botsort_reIdEnable;               // 84
  char botsort_reIDModel_path[100];         // 88
  float botsort_newTrackThresh;             // 188
  float botsort_minimumBoxOverlap;          // 192
  float botsort_minimumVisualMatch;         // 196
  float botsort_motionVsReIdWeight;         // 200
  int32_t botsort_displayAfterLost;         // 204
  int32_t app;                              // 208: 10 tracking application
  int32_t track_frames_until_give_up;       // 212
  float track_low_detection_conf;           // 216
  float track_strong_detection_limit;       // 220
  float track_matching_accuracy;            // 224
  int32_t class_number;                     // 228
  uint64_t ai_class_mask1;                  // 232
  uint64_t ai_class_mask2;                  // 240
  char model_path[104];                     // 248
};
static_assert(sizeof(hailo_ai_param_t) == 352);
VEXA_AT(hailo_ai_param_t, level, 8);
VEXA_AT(hailo_ai_param_t, draw_type, 36);
VEXA_AT(hailo_ai_param_t, ai_event_enable, 40);
VEXA_AT(hailo_ai_param_t, ai_gpio_ignore_sec, 56);
VEXA_AT(hailo_ai_param_t, tracker_enable, 76);
VEXA_AT(hailo_ai_param_t, botsort_reIdEnable, 84);
VEXA_AT(hailo_ai_param_t, botsort_reIDModel_path, 88);
VEXA_AT(hailo_ai_param_t, botsort_newTrackThresh, 188);
VEXA_AT(hailo_ai_param_t, app, 208);
VEXA_AT(hailo_ai_param_t, track_frames_until_give_up, 212);
VEXA_AT(hailo_ai_param_t, class_number, 228);
VEXA_AT(hailo_ai_param_t, ai_class_mask1, 232);
VEXA_AT(hailo_ai_param_t, model_path, 248);

// Record 34 and the argument of Control 145: AI encode stage.
struct ai_encode_stream_params_t {
  int32_t bg_quality;
  int32_t bg_mode;
  int32_t fg_quality;
  int32_t fg_frame_rate;
  int32_t bg_frame_rate;
  int32_t fg_bitrate;
  int32_t bg_bitrate;
  int32_t track_fps;
  int32_t send_bg_duration_seconds;
  int32_t send_bg_each_minute;
  int32_t record_to_disk;
  int32_t enable_jitter_buffer;
  int32_t jitter_buffer_bitrate;
  int32_t jitter_buffer_delay;
  char text[128];  // 56: storage information, kept
};
static_assert(sizeof(ai_encode_stream_params_t) == 184);
VEXA_AT(ai_encode_stream_params_t, jitter_buffer_delay, 52);
VEXA_AT(ai_encode_stream_params_t, text, 56);
typedef ai_encode_stream_params_t ai_encode_params_t;

// Record 36: capture device.
struct capture_device_params_t {
  int32_t is_net_camera;
  int32_t is_stan_camera;
  int32_t source;   // 8: board's source number / convert flag
  char url[256];    // 12: URL or DEF STAN source name
};
static_assert(sizeof(capture_device_params_t) == 268);
VEXA_AT(capture_device_params_t, url, 12);

// Record 37: GigE camera simulator output.
struct gige_sim_params_t {
  int32_t net_interface;  // not read
  int32_t no_managment;   // 1 unmanaged sender, other non-zero no-control, 0 control
  int32_t packet_size;    // below 100 means 1500
};
static_assert(sizeof(gige_sim_params_t) == 12);

// Record 38 and the argument of Control 152: panorama.
struct panorama_setup_params_t {
  int32_t bg_width;
  int32_t bg_hight;
  int32_t bg_color;
  int32_t sub_roi_x;   // 12
  int32_t sub_roi_y;   // 16
  int16_t x1;          // 20
  int16_t y1;
  int16_t x2;
  int16_t y2;
  uint8_t muxes[3];    // 28
  uint8_t active;      // 31
};
static_assert(sizeof(panorama_setup_params_t) == 32);
VEXA_AT(panorama_setup_params_t, x1, 20);
VEXA_AT(panorama_setup_params_t, y2, 26);
VEXA_AT(panorama_setup_params_t, muxes, 28);
VEXA_AT(panorama_setup_params_t, active, 31);
typedef panorama_setup_params_t panorama_params_t;

// Record 39: thermal detection algorithm.
struct varnok_params_t {
  int32_t enable;
  int32_t send_rect_list_flag;
  int32_t draw_rec_flag;
  int32_t enable_detect;
  int32_t port;       // 16
  uint32_t ip;        // 20: host order
  int32_t fps;        // 24
  int32_t r, g, b;    // 28
  int32_t thickness;  // 40
  char path[256];     // 44
};
static_assert(sizeof(varnok_params_t) == 300);
VEXA_AT(varnok_params_t, thickness, 40);
VEXA_AT(varnok_params_t, path, 44);

// Record 40: capture to memory.
struct capture_ext_params_t {
  int32_t mode;
  int32_t dest_w;
  int32_t dest_h;
  int32_t dest_fmt;
  int32_t is_return;
  int32_t wait_return_ms;
};
static_assert(sizeof(capture_ext_params_t) == 24);

}  // extern "C"

// Size of every record that Set and Get store (0: the code is forwarded to
// the stream's own set/get operation).
constexpr int vexa_record_size(int code) {
  switch (code) {
    case VEXA_REC_RECORD: return sizeof(record_params_t);
    case VEXA_REC_STREAM: return sizeof(stream_params_t);
    case VEXA_REC_AUDIO_CAPTURE: return sizeof(audio_capture_params_t);
    case VEXA_REC_AUDIO_ENCODER: return sizeof(audio_encoder_params_t);
    case VEXA_REC_VIDEO_CAPTURE: return sizeof(video_capture_params_t);
    case VEXA_REC_VIDEO_ENCODER: return sizeof(video_encoder_params_t);
    case VEXA_REC_DISPLAY: return sizeof(display_params_t);
    case VEXA_REC_PLAYBACK: return sizeof(playback_params_t);
    case VEXA_REC_KEPT_10: return 36;
    case VEXA_REC_KEPT_11: return 48;
    case VEXA_REC_KEPT_12: return 4;
    case VEXA_REC_OVERLAY: return sizeof(overlay_params_t);
    case VEXA_REC_DATA: return sizeof(data_params_t);
    case VEXA_REC_KEPT_19: return 280;
    case VEXA_REC_KEPT_20: return 40;
    case VEXA_REC_SNAPSHOT: return sizeof(snapshot_params_t);
    case VEXA_REC_RECORD_TS: return sizeof(record_ts_params_t);
    case VEXA_REC_KEPT_28: return 104;
    case VEXA_REC_KEPT_29: return 88;
    case VEXA_REC_VMD: return sizeof(vmd_params_t);
    case VEXA_REC_KEPT_31: return 24;
    case VEXA_REC_AUDIO_FROM_NET: return sizeof(audio_from_network_t);
    case VEXA_REC_HAILO_AI: return sizeof(hailo_ai_param_t);
    case VEXA_REC_AI_ENCODE: return sizeof(ai_encode_stream_params_t);
    case VEXA_REC_CAPTURE_DEVICE: return sizeof(capture_device_params_t);
    case VEXA_REC_GIGE_SIM: return sizeof(gige_sim_params_t);
    case VEXA_REC_PANORAMA: return sizeof(panorama_setup_params_t);
    case VEXA_REC_VARNOK: return sizeof(varnok_params_t);
    case VEXA_REC_CAPTURE_EXT: return sizeof(capture_ext_params_t);
    default: return 0;
  }
}
