// Wire records of the Tavin quad-recorder protocol: the 28-byte header that
// begins every message, the message types, and the body of every request and
// reply. All records are packed and little-endian; offsets count from the
// start of the message (the header occupies bytes 0 to 27).
#pragma once
#include <cstddef>
#include <cstdint>

namespace tavin {

constexpr uint8_t kMsgSync = 0xA5;
constexpr int kHeaderSize = 28;
// Largest message the receive path accepts, header included.
constexpr int kMaxMsgSize = 65535;
// Number of channel entries in a status or an ack.
constexpr int kChannelEntries = 8;
// A free channel entry or a code that is not used.
constexpr uint8_t kFreeChannel = 255;
constexpr int kRecNameMax = 50;
constexpr int kDirPerPage = 20;

// Message types.
enum : int32_t {
  QUAD_CMD_START_RECORD = 4000,
  QUAD_CMD_STOP_RECORD = 4001,
  QUAD_CMD_START_PLAY = 4004,
  QUAD_CMD_STOP_PLAY = 4005,
  QUAD_CMD_PAUSE_PLAY = 4006,
  QUAD_CMD_RESUME_PLAY = 4007,
  QUAD_CMD_PLAY_RATE = 4008,
  QUAD_CMD_JUMP_TO_TIME = 4009,
  QUAD_CMD_EXPORT = 4011,
  QUAD_CMD_DELETE = 4014,
  QUAD_CMD_DIR = 4015,
  QUAD_CMD_STATUS = 4016,
  QUAD_CMD_SHUTDOWN = 4017,
  QUAD_CMD_SET_TIME = 4018,
  QUAD_CMD_VERSION = 4019,
  ACK_CMD = 5000,
  STATUS_RESPONSE = 5010,
  DIR_RESPONSE = 5020,
  SHUTDOWN_ACK = 5021,
  PLAY_TIME = 5022,
  OUT_OF_QUOTA = 5023,
  VERSION_RESPONSE = 5024,
  KEEP_ALIVE = 5030,
  CMD_START_STREAM = 5043,
  CMD_STOP_STREAM = 5044,
  ACTIVE_CAMERAS_REQUEST = 5045,
  CMD_FORMAT = 5046,
  ACTIVE_CAMERAS_RESPONSE = 5047,
  STATUS_FREE_MEMORY_REQUEST = 5048,
  STATUS_FREE_MEMORY_RESPONSE = 5049,
};

#pragma pack(push, 1)

struct hdrmsg_t {
  uint8_t sync;
  uint32_t src;  // IPv4, most significant byte = first number of the dotted form
  uint32_t dst;
  int32_t msg_type;
  uint32_t msg_size;  // whole message, header included
  uint32_t session_id;
  uint32_t time_stamp_sec;
  uint16_t time_stamp_ms;
  uint8_t send_ack;
};

struct cmd_start_record_t {
  hdrmsg_t hdr;
  uint8_t rec_name_len;
  char rec_name[kRecNameMax];
  uint8_t is_rec_erasable;
  int32_t recorded_channels;
  uint8_t channel_codes[kChannelEntries];
};

struct cmd_play_t {
  hdrmsg_t hdr;
  uint32_t record_id;
  int32_t channel_count;  // the video code counts as one
  int32_t start_time_ms;
  char playback_type;
  uint8_t companion_codes[2];
  uint8_t video_code;
  uint8_t reserved[58];
};

struct cmd_record_op_t {
  hdrmsg_t hdr;
  uint32_t record_id;
  int32_t value;  // running_rate or jump_to_time
};

// The fixed part of an export request; dst_dir runs on to its zero byte.
struct cmd_export_t {
  hdrmsg_t hdr;
  int32_t record_id;
  uint8_t reserved[8];
  int32_t channel_count;
  uint8_t channel_codes[9];
  char dst_dir[1];
};

struct date_t {
  uint16_t year;
  uint8_t month, day, hour, minute, second;
};

struct cmd_dir_t {
  hdrmsg_t hdr;
  int32_t max_fetch;
  int32_t start_index;  // 1-based
  date_t from;
  date_t to;
};

struct cmd_shutdown_t {
  hdrmsg_t hdr;
  uint8_t action;  // 1 = reboot after the shutdown
};

struct cmd_set_time_t {
  hdrmsg_t hdr;
  uint16_t year, month, reserved, day, hour, minute, second;
};

struct cmd_stream_t {
  hdrmsg_t hdr;
  uint32_t address;  // same number form as hdrmsg_t::src
  int16_t port;
  uint8_t v_ch;
};

struct cmd_format_t {
  hdrmsg_t hdr;
  uint8_t format_type;  // 1 delete all recordings, 2 format, 3 wipe
  uint32_t guard;
};

struct ack_channel_t {
  uint8_t ChannelId;
  int32_t ErrorCode;
};

struct cmd_ack_t {
  hdrmsg_t hdr;
  uint32_t msgId;
  uint32_t session_id;
  uint32_t src;
  uint32_t dst;
  int32_t ErrorCode;
  int32_t RecordedChannels;
  ack_channel_t channels[kChannelEntries];
};

struct channel_status_t {
  uint8_t ChannelId;  // 255 = free
  uint8_t ChannelState;
  int32_t PlaybackRate;
};

struct status_response_t {
  hdrmsg_t hdr;
  uint8_t DVRStatus;
  uint8_t RecordingStatus;
  uint8_t IsExporting;
  uint8_t StreamingStatus;
  uint64_t FreeHardDriveMemory;  // MB
  int32_t NumberOfRecords;
  int32_t ChannelsNo;
  channel_status_t channels[kChannelEntries];
};

struct dir_entry_t {
  int32_t record_id;
  int32_t length_ms;  // -1 while recording
  uint8_t rec_name_len;
  char rec_name[kRecNameMax];
};

struct cmd_dir_response_t {
  hdrmsg_t hdr;
  int32_t total;
  int32_t number_on_page;
  dir_entry_t entries[kDirPerPage];
};

struct cmd_version_response_t {
  hdrmsg_t hdr;
  uint32_t version;
};

struct camera_status_t {
  uint8_t cam_id;
  uint8_t status;  // 1 while the camera's signal is present
};

// Room for the second generation's 8 cameras; the first sends 5 of them.
struct active_cameras_response_t {
  hdrmsg_t hdr;
  uint8_t count;
  camera_status_t cameras[kChannelEntries];
};

struct free_memory_response_t {
  hdrmsg_t hdr;
  int64_t total_mb;
  int64_t free_mb;
  int64_t total_mb2;
  int64_t free_mb2;
  uint8_t formatting;
};

struct out_of_quota_t {
  hdrmsg_t hdr;
  int64_t free_mb;
  uint8_t quota_code;
};

struct play_time_t {
  hdrmsg_t hdr;
  uint32_t record_id;
  uint32_t position_sec;
};

// Per-client status, in memory only.
struct system_status_t {
  uint8_t DVRStatus;
  uint8_t RecordingStatus;
  uint8_t IsExporting;
  int32_t NumberOfRecords;
  int32_t ChannelsNo;
  channel_status_t channels[kChannelEntries];
  uint8_t StreamingStatus;
  uint8_t code0_pos, audio_pos, data_pos;
};

#pragma pack(pop)

// Sizes on the wire.
constexpr int kStartRecordSize = 92;
constexpr int kPlaySize = 102;
constexpr int kRecordOpSize = 36;
constexpr int kExportMinSize = 54;
constexpr int kDirSize = 50;
constexpr int kShutdownSize = 29;
constexpr int kSetTimeSize = 42;
constexpr int kStreamSize = 35;
constexpr int kFormatSize = 33;
constexpr int kAckSize = 92;
constexpr int kStatusResponseSize = 96;
constexpr int kDirResponseSize = 1216;
constexpr int kVersionResponseSize = 32;
constexpr int kActiveCamerasSize2 = 45;  // second generation: 8 cameras
constexpr int kActiveCamerasSize1 = 39;  // first generation: 5 cameras
constexpr int kFreeMemoryResponseSize = 61;
constexpr int kOutOfQuotaSize = 37;
constexpr int kPlayTimeSize = 36;

static_assert(sizeof(hdrmsg_t) == kHeaderSize);
static_assert(offsetof(hdrmsg_t, src) == 1 && offsetof(hdrmsg_t, dst) == 5);
static_assert(offsetof(hdrmsg_t, msg_type) == 9 && offsetof(hdrmsg_t, msg_size) == 13);
static_assert(offsetof(hdrmsg_t, session_id) == 17 && offsetof(hdrmsg_t, time_stamp_sec) == 21);
static_assert(offsetof(hdrmsg_t, time_stamp_ms) == 25 && offsetof(hdrmsg_t, send_ack) == 27);

static_assert(sizeof(cmd_start_record_t) == kStartRecordSize);
static_assert(offsetof(cmd_start_record_t, rec_name_len) == 28 && offsetof(cmd_start_record_t, rec_name) == 29);
static_assert(offsetof(cmd_start_record_t, is_rec_erasable) == 79);
static_assert(offsetof(cmd_start_record_t, recorded_channels) == 80);
static_assert(offsetof(cmd_start_record_t, channel_codes) == 84);

static_assert(sizeof(cmd_play_t) == kPlaySize);
static_assert(offsetof(cmd_play_t, record_id) == 28 && offsetof(cmd_play_t, channel_count) == 32);
static_assert(offsetof(cmd_play_t, start_time_ms) == 36 && offsetof(cmd_play_t, playback_type) == 40);
static_assert(offsetof(cmd_play_t, companion_codes) == 41 && offsetof(cmd_play_t, video_code) == 43);

static_assert(sizeof(cmd_record_op_t) == kRecordOpSize);
static_assert(offsetof(cmd_record_op_t, record_id) == 28 && offsetof(cmd_record_op_t, value) == 32);

static_assert(sizeof(cmd_export_t) == kExportMinSize);
static_assert(offsetof(cmd_export_t, record_id) == 28 && offsetof(cmd_export_t, channel_count) == 40);
static_assert(offsetof(cmd_export_t, channel_codes) == 44 && offsetof(cmd_export_t, dst_dir) == 53);

static_assert(sizeof(date_t) == 7);
static_assert(sizeof(cmd_dir_t) == kDirSize);
static_assert(offsetof(cmd_dir_t, max_fetch) == 28 && offsetof(cmd_dir_t, start_index) == 32);
static_assert(offsetof(cmd_dir_t, from) == 36 && offsetof(cmd_dir_t, to) == 43);

static_assert(sizeof(cmd_shutdown_t) == kShutdownSize && offsetof(cmd_shutdown_t, action) == 28);

static_assert(sizeof(cmd_set_time_t) == kSetTimeSize);
static_assert(offsetof(cmd_set_time_t, year) == 28 && offsetof(cmd_set_time_t, month) == 30);
static_assert(offsetof(cmd_set_time_t, day) == 34 && offsetof(cmd_set_time_t, hour) == 36);
static_assert(offsetof(cmd_set_time_t, minute) == 38 && offsetof(cmd_set_time_t, second) == 40);

static_assert(sizeof(cmd_stream_t) == kStreamSize);
static_assert(offsetof(cmd_stream_t, address) == 28 && offsetof(cmd_stream_t, port) == 32);
static_assert(offsetof(cmd_stream_t, v_ch) == 34);

static_assert(sizeof(cmd_format_t) == kFormatSize);
static_assert(offsetof(cmd_format_t, format_type) == 28 && offsetof(cmd_format_t, guard) == 29);

static_assert(sizeof(ack_channel_t) == 5);
static_assert(sizeof(cmd_ack_t) == kAckSize);
static_assert(offsetof(cmd_ack_t, msgId) == 28 && offsetof(cmd_ack_t, session_id) == 32);
static_assert(offsetof(cmd_ack_t, src) == 36 && offsetof(cmd_ack_t, dst) == 40);
static_assert(offsetof(cmd_ack_t, ErrorCode) == 44 && offsetof(cmd_ack_t, RecordedChannels) == 48);
static_assert(offsetof(cmd_ack_t, channels) == 52);

static_assert(sizeof(channel_status_t) == 6);
static_assert(sizeof(status_response_t) == kStatusResponseSize);
static_assert(offsetof(status_response_t, DVRStatus) == 28 && offsetof(status_response_t, RecordingStatus) == 29);
static_assert(offsetof(status_response_t, IsExporting) == 30 && offsetof(status_response_t, StreamingStatus) == 31);
static_assert(offsetof(status_response_t, FreeHardDriveMemory) == 32);
static_assert(offsetof(status_response_t, NumberOfRecords) == 40 && offsetof(status_response_t, ChannelsNo) == 44);
static_assert(offsetof(status_response_t, channels) == 48);

static_assert(sizeof(dir_entry_t) == 59);
static_assert(sizeof(cmd_dir_response_t) == kDirResponseSize);
static_assert(offsetof(cmd_dir_response_t, total) == 28 && offsetof(cmd_dir_response_t, number_on_page) == 32);
static_assert(offsetof(cmd_dir_response_t, entries) == 36);

static_assert(sizeof(cmd_version_response_t) == kVersionResponseSize);
static_assert(offsetof(cmd_version_response_t, version) == 28);

static_assert(sizeof(camera_status_t) == 2);
static_assert(sizeof(active_cameras_response_t) == kActiveCamerasSize2);
static_assert(offsetof(active_cameras_response_t, count) == 28);
static_assert(offsetof(active_cameras_response_t, cameras) == 29);
static_assert(kHeaderSize + 1 + 5 * (int)sizeof(camera_status_t) == kActiveCamerasSize1);

static_assert(sizeof(free_memory_response_t) == kFreeMemoryResponseSize);
static_assert(offsetof(free_memory_response_t, total_mb) == 28 && offsetof(free_memory_response_t, free_mb) == 36);
static_assert(offsetof(free_memory_response_t, total_mb2) == 44 && offsetof(free_memory_response_t, free_mb2) == 52);
static_assert(offsetof(free_memory_response_t, formatting) == 60);

static_assert(sizeof(out_of_quota_t) == kOutOfQuotaSize);
static_assert(offsetof(out_of_quota_t, free_mb) == 28 && offsetof(out_of_quota_t, quota_code) == 36);

static_assert(sizeof(play_time_t) == kPlayTimeSize);
static_assert(offsetof(play_time_t, record_id) == 28 && offsetof(play_time_t, position_sec) == 32);

// Fills a header: sync, the given fields, and the time elapsed since
// start_ms (OS_GetKHClock milliseconds; zero stamps for PLAY_TIME and
// KEEP_ALIVE). Replies pass the request's arrival time.
void set_msg_hdr(hdrmsg_t* hdr, int msg_type, uint32_t msg_size, uint32_t session_id, uint32_t src, uint32_t dst,
                 int send_ack, int start_ms);

// The clock that set_msg_hdr and the periodic tasks read (OS_GetKHClock);
// in-process tests replace it.
using tavin_clock_fn = uint32_t (*)();
void tavin_set_clock(tavin_clock_fn fn);  // null restores OS_GetKHClock
uint32_t tavin_clock_ms();

}  // namespace tavin
