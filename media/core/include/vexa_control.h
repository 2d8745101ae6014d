// Live-channel mask bits, control codes and their argument records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "vexa_records.h"

// One bit layout serves as start mask (101), stop mask (102), pending
// start bits and active-stage word (106).
enum : uint32_t {
  LIVE_VIDEO_SOURCE = 0x1,
  LIVE_AUDIO = 0x2,
  LIVE_ENCODER = 0x4,
  LIVE_DISPLAY = 0x8,
  LIVE_STREAM = 0x10,
  LIVE_RECORD = 0x20,
  LIVE_OVERLAY = 0x200,
  LIVE_DATA = 0x800,
  LIVE_NET_TS = 0x2000,  // kept pending; nothing starts for it
  LIVE_SNAPSHOT = 0x1000,
  LIVE_VMD = 0x4000,
  LIVE_AI_BOUND = 0x8000,  // active word only
  LIVE_NET_AUDIO = 0x10000,
};

// Control codes of a live channel.
enum vexa_control_code : int32_t {
  LIVE_CTRL_START = 101,
  LIVE_CTRL_STOP = 102,
  LIVE_CTRL_UPDATE = 104,
  LIVE_CTRL_GET_ACTIVE = 106,
  LIVE_CTRL_RECORD_INFO = 108,
  LIVE_CTRL_USER_DATA = 112,
  LIVE_CTRL_DISPLAY_FRAME = 113,
  LIVE_CTRL_GET_ZERO = 122,
  LIVE_CTRL_SET_FAST_ENC = 123,
  LIVE_CTRL_GET_FAST_ENC = 124,
  LIVE_CTRL_UPDATE_VMD = 125,
  LIVE_CTRL_SET_VIRTUAL_FRAME = 127,
  LIVE_CTRL_USE_VIRTUAL_FRAME = 128,  // no case
  LIVE_CTRL_IS_VIRTUAL_FRAME = 129,
  LIVE_CTRL_STREAM_STATUS = 130,
  LIVE_CTRL_RECORD_EVENT_MARK = 131,  // no case
  LIVE_CTRL_RAW_EVENT = 132,
  LIVE_CTRL_RAW_MULTI_PLAYER = 133,
  LIVE_CTRL_RAW_GET_STATE = 134,
  LIVE_CTRL_CAMERA_INFO = 135,
  LIVE_CTRL_SENSOR_INFO = 136,
  LIVE_CTRL_SENSOR_COUNT = 137,
  LIVE_CTRL_RAW_BUSY_FILES = 139,
  LIVE_CTRL_RAW_ONLINE_COPY = 140,
  LIVE_CTRL_RAW_OFFLINE_COPY = 141,
  LIVE_CTRL_RAW_COPY_STATUS = 142,
  LIVE_CTRL_GIGE = 143,
  LIVE_CTRL_MONITOR_INFO = 144,
  LIVE_CTRL_AI_ENC_UPDATE = 145,
  LIVE_CTRL_AI_CLASS_UPDATE = 146,
  LIVE_CTRL_AI_STILLS = 147,
  LIVE_CTRL_AI_REGION_POLYGON = 148,
  LIVE_CTRL_AI_DEBUG = 149,
  LIVE_CTRL_AI_PARAMS = 150,
  LIVE_CTRL_NET_CAMERA_ACTIVE = 151,
  LIVE_CTRL_PANORAMA = 152,
  LIVE_CTRL_ENCRYPT_START = 153,
  LIVE_CTRL_ENCRYPT_STOP = 154,
  LIVE_CTRL_VARNOK_DETECT = 155,
  LIVE_CTRL_VARNOK_FPS = 156,
};

extern "C" {

// 112: one user-data burst (payload copied).
struct user_data_t {
  int32_t size;
  int32_t rsv4;
  const void* data;   // 8
  int32_t stream_id;  // 16 (the board writes a 64-bit kind here)
  int32_t rsv20;
  int64_t pts;        // 24, microseconds
};
static_assert(sizeof(user_data_t) == 32);
VEXA_AT(user_data_t, data, 8);
VEXA_AT(user_data_t, stream_id, 16);
VEXA_AT(user_data_t, pts, 24);

// 108: recording information (nothing is filled by a live channel).
struct record_info_t {
  int32_t words[22];
  int32_t accepting_events;  // 88
  int32_t rsv92[9];
};
static_assert(sizeof(record_info_t) == 128);
VEXA_AT(record_info_t, accepting_events, 88);

// 130: stream status (nothing is filled by a live channel).
struct stream_status_t {
  int32_t words[32];
};

// 123 / 124: on-the-fly encoder and capture change.
enum : uint32_t {
  ENC_FAST_BITRATE = 0x1,
  ENC_FAST_FRAME_RATE = 0x2,
  ENC_FAST_SIZE = 0x4,
};
struct enc_fast_params_t {
  uint32_t mask;
  int32_t bitrate;
  int32_t frame_rate;
  int32_t width;
  int32_t height;
};
static_assert(sizeof(enc_fast_params_t) == 20);

// 127: virtual frame (lost-camera picture).
struct virtual_frame_setup_t {
  int32_t width;
  int32_t height;
  int32_t fps;        // 8
  uint32_t fourcc;    // 12: "YUYV"
  uint32_t bg_word;   // 16: handed to capture
  uint32_t fg_word;   // 20: handed to capture
  int32_t on;         // 24
  char text[80];      // 28
};
static_assert(sizeof(virtual_frame_setup_t) == 108);
VEXA_AT(virtual_frame_setup_t, bg_word, 16);
VEXA_AT(virtual_frame_setup_t, fg_word, 20);
VEXA_AT(virtual_frame_setup_t, text, 28);

// 132: raw-recorder event.
struct raw_event_params_t {
  int32_t event_id;
  char dir[80];
  int32_t seconds;
};
static_assert(sizeof(raw_event_params_t) == 88);

// 134: raw-recorder state reply.
struct raw_state_reply_t {
  int32_t words[9];
  char text[80];
};
static_assert(sizeof(raw_state_reply_t) == 116);

// 142: raw-recorder copy status reply.
struct raw_copy_status_reply_t {
  int32_t words[2];
  char text[256];  // path component after the first '/' past the first character
};
static_assert(sizeof(raw_copy_status_reply_t) == 264);

// 144: monitor counters.
struct monitor_counter_t {
  uint32_t c[3];
};
struct monitor_info_t {
  monitor_counter_t v_capture_cnt;
  monitor_counter_t v_encoder_cnt;
  monitor_counter_t a_capture_cnt;
  monitor_counter_t a_encoder_cnt;
  monitor_counter_t d_capture_cnt;
  monitor_counter_t d_encoder_cnt;
  monitor_counter_t record_cnt;
  monitor_counter_t raw_record_cnt;
  monitor_counter_t stream_cnt;
  monitor_counter_t display_cnt;
  monitor_counter_t muxer_cnt;
};
static_assert(sizeof(monitor_info_t) == 132);
VEXA_AT(monitor_info_t, stream_cnt, 96);

// 146: AI class update.
struct update_class_t {
  int32_t model_index;
  int32_t class_index;
  int32_t enabled;
  int32_t quality;
  int32_t min_confidence;
};
static_assert(sizeof(update_class_t) == 20);

// 147: AI stills.
struct ai_encode_stills_params_t {
  int32_t stills_mode;
  int32_t mode2;
  char path[512];
};
static_assert(sizeof(ai_encode_stills_params_t) == 520);

// 150: AI runtime parameters as the board sends them: the mux, then
// seventeen values (values[0] is value 1); floats arrive multiplied by 10.
union vexa_word32_t {
  int32_t i;
  float f;
};
struct updateHailoParams_t {
  int32_t mux;
  vexa_word32_t values[17];
};
static_assert(sizeof(updateHailoParams_t) == 72);

// 153: encrypted recording of datagrams from a UDP port.
struct encrypt_file_params_t {
  int32_t port;
  char enc_fn[128];
  char enc_pubkey_path[256];  // 79 characters used
  int32_t buffer_size;        // 388
  int32_t file_type;          // 392: 1 GPS track
};
static_assert(sizeof(encrypt_file_params_t) == 396);
VEXA_AT(encrypt_file_params_t, enc_pubkey_path, 132);
VEXA_AT(encrypt_file_params_t, buffer_size, 388);

// One capture mode of a sensor.
struct camera_mode_info_t {
  uint32_t fourcc;
  uint32_t width;
  uint32_t height;
  uint32_t fps;
  uint64_t key;  // width << 32 | height << 16 | fps << 8 | format code
};
static_assert(sizeof(camera_mode_info_t) == 24);

}  // extern "C"

// 135: camera information. Holds C++ members of the board program's list
// and text types; both sides are built from this header with one compiler.
struct cam_info_t {
  int32_t id;             // 0
  int32_t kind;           // 4
  int32_t devid;          // 8
  int32_t sensor_group;   // 12
  int32_t channel;        // 16
  int32_t uid;            // 20
  int32_t present;        // 24
  int32_t rsv28;
  int32_t mode;           // 32
  int32_t fixed;          // 36
  int32_t fps_or_format;  // 40
  int32_t width;          // 44
  int32_t height;         // 48
  int32_t width2;         // 52
  int32_t height2;        // 56
  int32_t rsv60;
  std::list<camera_mode_info_t> modes;  // 64
  std::string name;                     // 88
};

// 136: sensor information.
struct sensor_info_t {
  int32_t index;
  int32_t kind;
  int32_t rsv8;
  uint32_t channel_mask;
  int32_t valid;
  uint32_t uid;
  int32_t devid;
  int32_t out_width;
  int32_t out_height;
  int32_t mode;
  std::vector<camera_mode_info_t> modes;  // 40
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
VEXA_AT(cam_info_t, present, 24);
VEXA_AT(cam_info_t, mode, 32);
VEXA_AT(cam_info_t, height2, 56);
VEXA_AT(cam_info_t, modes, 64);
VEXA_AT(cam_info_t, name, 88);
VEXA_AT(sensor_info_t, mode, 36);
VEXA_AT(sensor_info_t, modes, 40);
#pragma GCC diagnostic pop
