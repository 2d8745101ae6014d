// The framed control protocol: the numbers every transport and every command
// handler share, the in-memory frame record and the dispatcher.
//
// Frame: [0xA5, id, checksum, length, payload...]; the checksum is the low
// 8 bits of the sum of every other byte of the frame.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint8_t CTL_SYNC = 0xA5;
constexpr int CTL_HEADER_SIZE = 4;
constexpr int CTL_PAYLOAD_MAX = 256;   // payload bytes a request record holds
constexpr int CTL_TX_WARN_SIZE = 256;  // frames above this print the "error tx size" line

// Status reply.
constexpr uint8_t CTL_STATUS_ID = 255;
constexpr uint8_t CTL_STATUS_OK = 0xBB;
constexpr uint8_t CTL_STATUS_FAIL = 0xCC;

// Ports.
constexpr int CTL_UDP_PORT = 3100;
constexpr int CTL_JSON_PORT = 3030;
constexpr int CTL_DIZEZ_PORT = 3200;  // the supervisor's control port on 127.0.0.1
constexpr int CTL_UDP_RX_MAX = 512;
constexpr int CTL_JSON_RX_MAX = 4094;
constexpr int CTL_JSON_REPLY_MAX = 4092;
constexpr int CTL_SERIAL_COUNT = 10;

// Command ids named by the handlers of this folder.
enum ctl_cmd : uint8_t {
  QBRX_POWER_OFF = 1,
  QBRX_EXT_CMD = 3,
  QBRX_SET_DATE_TIME = 9,
  QBRX_GET_DATE_TIME = 10,
  QBRX_GET_VERSION = 11,
  QBRX_FACTORY_DEFAULT = 12,
  QBRX_SELECT_CFG_FILE = 13,
  QBRX_GET_CFG_FILE = 14,
  QBRX_REBOOT = 15,
  QBRX_SET_LOG_PARAMS = 19,
  QBRX_GET_LOG_PARAMS = 20,
  QBRX_SET_UART = 23,
  QBRX_GET_UART = 24,
  QBRX_SET_NET_INTERFACE = 27,
  QBRX_GET_NET_INTERFACE = 28,
  QBRX_SET_WEB_LOGIN_ENABLE = 34,
  QBRX_GET_WEB_LOGIN_ENABLE = 35,
  QBRX_SET_WEB_PASSWORD = 36,
  QBRX_CHECK_WEB_LOGIN = 44,
  QBRX_GET_INTERFACE_ADDRESS = 55,
  QBRX_GET_HW_ERROR_COUNT = 94,
  QBRX_GET_HW_ERROR_INFO = 95,
  QBRX_RESET_HW_ERRORS = 96,
  QBRX_GET_UART_NAME = 101,
  QBRX_SET_UART_BRIDGE = 102,
  QBRX_GET_UART_BRIDGE = 103,
  QBRX_SET_DATA_SOURCE = 106,
  QBRX_GET_DATA_SOURCE = 107,
  QBRX_GET_TEMPERATURE = 110,
  QBRX_SET_RTSP_SETUP = 111,
  QBRX_GET_SYSTEM_INFO = 113,
  QBRX_SET_TIME_SOURCE = 141,
  QBRX_GET_TIME_SOURCE = 142,
  QBRX_SET_APPLICATION = 168,
  QBRX_GET_APPLICATION = 169,
  QBRX_GET_PELCO_D_SETUP = 177,
  QBRX_GET_LED_STATE = 181,
  QBRX_GET_APP_NAME = 204,
  QBRX_MICROHARD_CONNECT = 211,
  QBRX_DELETE_LOGS = 237,
  QBRX_GET_LOG_CLASS_NAME = 238,
  QBRX_SET_MAC = 246,
  QBRX_SET_NET_ADDRESS_DIZEZ = 247,
  QBRX_REBOOT_DIZEZ = 250,
  QBRX_SW_UPDATE = 251,
  QBRX_SET_NETWORKING_MODE_DIZEZ = 252,
  QBRX_GET_UPDATE_BUSY = 253,
  QBRX_GET_CFG_CRC = 254,
  // --- camera and device control ---
  QBRX_SET_CAMERA_SETUP = 16,
  QBRX_GET_CAMERA_SETUP = 17,
  QBRX_GET_CAMERA_CATALOGUE = 18,
  QBRX_GET_CAMERAS_COUNT = 21,
  QBRX_GET_CAMERA_INFO = 22,
  QBRX_SET_GENERIC_CAMERA = 25,
  QBRX_GET_GENERIC_CAMERA = 26,
  QBRX_GET_INPUT_SIZE = 40,
  QBRX_SET_GPS_DEVICE = 143,
  QBRX_GET_GPS_DEVICE = 144,
  QBRX_GET_GPS_STATUS = 147,
  QBRX_PELCO_D_CONTROL = 176,
  QBRX_SET_ONVIF = 183,
  QBRX_GET_ONVIF = 184,
  QBRX_GET_SENSORS_COUNT = 185,
  QBRX_GET_SENSOR_INFO = 186,
  QBRX_SELECT_SENSOR_MODE = 187,
  QBRX_GET_SENSOR_MODE = 188,
  QBRX_SET_PELCO_D = 189,
  QBRX_GET_PELCO_D = 190,
  QBRX_SET_RF_PARAMS = 209,
  QBRX_GET_RF_PARAMS = 210,
  QBRX_GET_MICROHARD_LAN = 212,
  QBRX_GET_RF_STATUS = 213,
  QBRX_GET_RF_STREAM_STATUS = 216,
  QBRX_SET_MULTI_PLAYER = 217,
  QBRX_GET_MULTI_PLAYER = 218,
  QBRX_NV_COMMAND = 219,
  QBRX_NV_GET_INFO = 220,
  QBRX_VISCA_SEND = 221,
  QBRX_VISCA_QUERY = 222,
  QBRX_SET_ZARN_PARAMS = 224,
  QBRX_GET_ZARN_PARAMS = 225,
  QBRX_SET_CAMERA_LOSE = 233,
  QBRX_GET_CAMERA_LOSE = 234,
  QBRX_SET_TAVIN_SETUP = 241,
  QBRX_GET_TAVIN_SETUP = 242,
  // --- end of camera and device control ---
  // --- streaming, recording, player, storage, display, encoder, motion, overlay, AI ---
  QBRX_SET_DISK_LIMIT = 30,
  QBRX_GET_DISK_LIMIT = 31,
  QBRX_SET_AI_TRACKING = 32,
  QBRX_GET_AI_TRACKING = 33,
  QBRX_SET_STREAM_FILE_PATH = 37,
  QBRX_SET_FAST_ENC_PARAMS = 38,
  QBRX_GET_FAST_ENC_PARAMS = 39,
  QBRX_SET_STREAM_SETUP = 41,
  QBRX_GET_STREAM_SETUP = 42,
  QBRX_STREAM = 43,
  QBRX_SET_AUDIO_PARAMS = 45,
  QBRX_GET_AUDIO_PARAMS = 46,
  QBRX_SET_ENCODING_QUALITY = 47,
  QBRX_GET_ENCODING_QUALITY = 48,
  QBRX_SET_FRAME_RATE = 49,
  QBRX_GET_FRAME_RATE = 50,
  QBRX_SET_ROI = 51,
  QBRX_GET_ROI = 52,
  QBRX_SET_OVERLAY = 53,
  QBRX_GET_OVERLAY = 54,
  QBRX_RECORD = 58,
  QBRX_GET_MUX_STATUS = 59,
  QBRX_SET_RECORD_EVENT = 60,
  QBRX_GET_AUDIO_CODEC_NAME = 61,
  QBRX_SET_PIP = 64,
  QBRX_GET_PIP = 65,
  QBRX_SET_DEINTERLACE = 66,
  QBRX_GET_DEINTERLACE = 67,
  QBRX_SET_JITTER_BUFFER = 68,
  QBRX_GET_JITTER_BUFFER = 69,
  QBRX_PLAYER = 70,
  QBRX_GET_REID_MODEL_NAME = 71,
  QBRX_GET_PLAYER_STATE = 72,
  QBRX_SET_PLAYBACK = 74,
  QBRX_GET_PLAYBACK = 75,
  QBRX_SET_AI_PARAMS = 78,
  QBRX_GET_AI_PARAMS = 79,
  QBRX_GET_AI_MODEL_NAME = 80,
  QBRX_GET_VIDEO_CODEC_NAME = 81,
  QBRX_SET_CODEC_EXT = 82,
  QBRX_GET_CODEC_EXT = 83,
  QBRX_GET_CURRENT_DEVICE = 86,
  QBRX_SET_RECORD_MODE = 87,
  QBRX_GET_RECORD_MODE = 88,
  QBRX_SET_SPLIT = 89,
  QBRX_GET_SPLIT = 90,
  QBRX_SET_STREAM_TTL = 97,
  QBRX_GET_STREAM_TTL = 98,
  QBRX_GET_STORAGE_INFO = 100,
  QBRX_GET_RTSP_SETUP = 112,
  QBRX_GET_DISPLAY_NAME = 118,
  QBRX_SET_DISPLAY_MODE = 119,
  QBRX_GET_DISPLAY_MODE = 120,
  QBRX_GET_DISPLAY_MODE_NAME = 121,
  QBRX_GET_CURRENT_DISPLAY = 122,
  QBRX_SET_SNAPSHOT_QUALITY = 127,
  QBRX_GET_SNAPSHOT_QUALITY = 128,
  QBRX_TAKE_SNAPSHOT = 129,
  QBRX_DISPLAY = 134,
  QBRX_SET_USB_TO_DISK = 145,
  QBRX_GET_USB_TO_DISK = 146,
  QBRX_FORMAT_DEVICE = 164,
  QBRX_GET_FORMAT_STATUS = 165,
  QBRX_SET_DISPLAY_OUTPUT = 172,
  QBRX_GET_DISPLAY_OUTPUT = 173,
  QBRX_SET_PANORAMA = 174,
  QBRX_GET_PANORAMA = 175,
  QBRX_SET_VIRTUAL_VIDEO = 195,
  QBRX_GET_VIRTUAL_VIDEO = 196,
  QBRX_SET_VMD = 205,
  QBRX_GET_VMD = 206,
  QBRX_PARTITION_ACTION = 235,
  // --- end of streaming ... AI ---
};

// First and last sub-id of the extended commands of id 3.
constexpr int CTL_EXT_FIRST = 256;
constexpr int CTL_EXT_LAST = 304;

// --- extended commands (id 3): sub-ids ---
enum ctl_ext_cmd : uint16_t {
  QBRX_SET_NET_STREAM = 256,
  QBRX_GET_NET_STREAM = 257,
  QBRX_SET_GIGE_CAPTURE = 258,
  QBRX_GET_GIGE_CAPTURE = 259,
  QBRX_SET_SONY_CONTROL = 260,
  QBRX_GET_SONY_CONTROL = 261,
  QBRX_GET_MONITOR_INFO = 262,
  QBRX_SET_KLV_MODE = 263,
  QBRX_GET_KLV_MODE = 264,
  QBRX_SET_GIGE_CAMERA = 265,
  QBRX_GET_GIGE_CAMERA = 266,
  QBRX_GET_AI_ENCODE = 267,
  QBRX_SET_AI_ENCODE = 268,
  QBRX_GET_AI_CLASS = 269,
  QBRX_SET_MTU = 270,
  QBRX_GET_MTU = 271,
  QBRX_SET_NTP = 272,
  QBRX_GET_NTP = 273,
  QBRX_UPDATE_AI_CLASS = 274,
  QBRX_SET_DISCOVERY_MODE = 275,
  QBRX_GET_DISCOVERY_MODE = 276,
  QBRX_SET_CFG_PERMISSION = 277,
  QBRX_GET_CFG_PERMISSION = 278,
  QBRX_THERMAL_CONTROL = 279,
  QBRX_EXT_PING = 280,
  QBRX_SAVE_AI_STILLS = 281,
  QBRX_SET_AI_REGION = 282,
  QBRX_SET_AI_POLYGON = 283,
  QBRX_SET_AI_REGION_MODE = 284,
  QBRX_SET_AI_DEBUG = 285,
  QBRX_SET_MOUNT_INTERNAL = 286,
  QBRX_GET_MOUNT_INTERNAL = 287,
  QBRX_SET_STAN_SAP_ADDRESS = 288,
  QBRX_GET_STAN_SAP_ADDRESS = 289,
  QBRX_GET_VARNOK_ALGO = 290,
  QBRX_SET_VARNOK_ALGO = 291,
  QBRX_SET_VARNOK_DETECT = 292,
  QBRX_GET_VARNOK_DETECT = 293,
  QBRX_SET_WEBRTC_MUX = 294,
  QBRX_GET_WEBRTC_MUX = 295,
  QBRX_SET_WEBRTC = 296,
  QBRX_GET_WEBRTC = 297,
  QBRX_SET_CAPTURE_TO_MEMORY = 298,
  QBRX_GET_CAPTURE_TO_MEMORY = 299,
  QBRX_GET_STAN_LIST_COUNT = 300,
  QBRX_GET_STAN_LIST_ENTRY = 301,
  QBRX_UPDATE_STAN_LIST = 302,
  QBRX_SET_STAN_MUX_CAMERA = 303,
  QBRX_GET_STAN_MUX_CAMERA = 304,
};
// Longest URL of a playback or network-stream input, and of a stream file path.
constexpr int CTL_URL_MAX = 199;
constexpr int CTL_FILE_PATH_FIELD = 40;
// --- end of extended commands ---

// One frame in memory (JSON server and codec).
struct cmdmsg_t {
  uint8_t sync;
  uint8_t id;
  uint8_t checksum;
  uint8_t length;
  uint8_t payload[CTL_PAYLOAD_MAX + 1];
};
static_assert(sizeof(cmdmsg_t) == 261);
static_assert(offsetof(cmdmsg_t, payload) == CTL_HEADER_SIZE);

// Low 8 bits of the sum of `n` bytes of a frame, byte 2 left out.
uint8_t ctl_checksum(const uint8_t* frame, size_t n);
// Whether a received frame of `n` bytes has the sync byte and a matching checksum
// (every received byte counts, also those after the declared payload).
bool ctl_frame_ok(const uint8_t* frame, size_t n);
// Writes [0xA5, id, checksum, length & 0xFF, payload] into `out` (room for len + 4);
// returns the frame size.
size_t ctl_build_frame(uint8_t id, const uint8_t* payload, size_t len, uint8_t* out);

// The dispatcher: runs one command from a request frame (header + payload),
// fills the reply payload, its length and the reply id. Always returns 0.
// `reply` has room for at least CTL_REPLY_ROOM bytes.
constexpr int CTL_REPLY_ROOM = 1024;
int callFunc(const uint8_t* frame, uint8_t* reply, int* reply_len, int* reply_id);
// callFunc for a frame of which `frame_bytes` bytes were received (UDP): commands
// whose lists follow the length byte refuse a payload that did not all arrive.
int callFunc_received(const uint8_t* frame, size_t frame_bytes, uint8_t* reply, int* reply_len, int* reply_id);

// Fills a status reply for command `id`.
void ctl_status_reply(uint8_t status, uint8_t id, uint8_t* reply, int* reply_len, int* reply_id);

// Small operations of the protocol unit.
uint32_t get_last_ip();
char* hex_to_str(const uint8_t* data, int len, char* out);
int cli_ctl(const uint8_t* frame, int len);
int set_drova_api_cmd(const uint8_t* frame, uint8_t* out, int* out_len);
