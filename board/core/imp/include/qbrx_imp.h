// The board core: the one object through which the control protocol, the
// personalities, the test console and the start-up reach the media library.
//
// Requests to stream, record, snapshot, display or detect motion on a mux
// are only recorded as action bits; the mux-action task compares them every
// 500 ms with what the library reports as active, starts what is missing and
// stops what is no longer wanted. Every public operation is thread-safe.
//
// Life cycle: construct after the configuration holder (ex_qbrx_cfg) exists
// and g_board_media is bound; start(); delete. The destructor stops and joins
// every task of the object before it frees what they use.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "oslite.h"
#include "rtsp_api.h"
#include "vexaapi.h"

struct cam_info_t;
struct system_info_t;
// --- control commands: live tuning, AI encoder, displays, audio ---
struct enc_fast_params_t;
struct update_class_t;
struct ai_encode_stills_params_t;
// One audio input's settings as the control protocol and the board core pass
// them: eleven 32-bit fields in this order.
struct audio_channel_params_t {
  int32_t channel;
  int32_t sterio_enable;
  int32_t adc_gain;
  int32_t cap_gain;
  int32_t left_mixer_gain;
  int32_t codec;
  int32_t sample_rate;
  int32_t bitrate;
  int32_t bits_per_sample;
  int32_t channels;
  int32_t input;
};
static_assert(sizeof(audio_channel_params_t) == 44);
// --- end of control commands ---

constexpr int QBRX_MUX_COUNT = 8;
constexpr int QBRX_PLAYER_COUNT = 8;

// Wanted-action bits of a mux (shared with the control protocol and the
// personalities).
enum : uint32_t {
  MUX_ACT_STREAM = 1,
  MUX_ACT_RECORD = 2,
  MUX_ACT_JPEG = 4,
  MUX_ACT_DISPLAY = 8,
  MUX_ACT_VMD = 64,
};

// Special camera ids of a channel's video_uuid.
constexpr int QBRX_CAM_NET_STREAM = 14;
constexpr int QBRX_CAM_STAN = 20;
// StreamOpen parameter of the camera-information handle (not a mux).
constexpr int QBRX_CAM_HANDLE_PARAM = 1000;
// Player stage of Control 101/102.
constexpr uint32_t QBRX_PLAYER_STAGE = 0x400;
// Player state query (32-bit out value, 0 = not playing).
constexpr int QBRX_CTRL_PLAYER_STATE = 105;
// Version answered by get_version.
constexpr int QBRX_BRD_VERSION = 117098;

// One pending request of one mux.
struct mux_action_t {
  uint32_t bits = 0;
  void* arg = nullptr;
  int32_t mux = 0;
  uint32_t jpeg_seq = 0;  // bumped by every snapshot request
};

// Live stream id of each mux, 0 = not open.
extern std::atomic<int> m_mux[QBRX_MUX_COUNT];

// ---- Board operations: shared types and free functions ----
#include <string>
struct monitor_info_t;
struct info_part_t;

// A user-partition request (action 0 add, 1 delete, 2 delete all, 3 format,
// 4 rename, 5 partition information, 6 disk information).
struct action_on_part_t {
  int32_t action = 0;
  int32_t part_number = 0;
  int32_t size_gb = 0;
  std::string name;
  std::string new_name;
};
// Disk size, total free space and largest free range in GiB.
struct info_of_disk_t {
  int32_t disk_size = 0;
  int32_t free_size = 0;
  int32_t max_free_range = 0;
};
// DDMMYY of a compiler date text such as "Jun 25 2026" (0 when it has not three words).
int qbrx_date_version(const char* build_date);
// Scales a size in KB for the status report ("KB", "MB" or "GB").
void getSizeValue(double& value, std::string& unit);
// ---- end of Board operations ----

// Storage checks of a live start: the action bits left once the free space
// of the medium in use is known (no medium counts as none free). Recording
// and snapshot are dropped by the low-space limits unless automatic deletion
// is on; a snapshot asked for lifts the recording limits.
uint32_t live_storage_bits(uint32_t bits, bool have_medium, int64_t free_mb, int index_mode, bool auto_delete);

class qbrx_imp {
 public:
  qbrx_imp();
  ~qbrx_imp();
  qbrx_imp(const qbrx_imp&) = delete;
  qbrx_imp& operator=(const qbrx_imp&) = delete;

  int start();

  // ---- mux actions ----
  int start_streaming(int mux);
  int stop_streaming(int mux);
  int start_record(int mux);
  int stop_record(int mux);
  int start_jpeg(int mux, const char* name);
  int start_display(int mux);
  int stop_display(int mux);
  int vmd_mux_enable(int mux, int on);
  // The caller holds auto_task_sem.
  int start_gen_action(int mux, uint32_t bits, void* arg);
  int stop_gen_action(int mux, uint32_t bits);
  uint32_t get_active_mux_action(int mux);
  int is_streaming(int mux);
  int is_recording(int mux);
  int start_mux_action(int mux, uint32_t bits, void* arg);
  int stop_mux_action(int mux, uint32_t bits);
  int imp_stop_mux_action(int mux, uint32_t bits);
  int do_mux_action(int mux, uint32_t bits, void* arg);
  static void* mux_action_task(void* self);
  // The wanted bits of a mux as queued now (0 when it has no entry).
  uint32_t get_wanted_mux_action(int mux);

  // ---- live start ----
  int imp_start_mux_action(int mux, uint32_t bits, void* arg);
  int init_cam_handle();
  int enable_gige();

  // ---- streaming server ----
  int init_rtspserver();
  int term_rtspserver();
  int rtsp_set_auth_info(int need_auth, const char* user, const char* password);
  int setup_web_rtc();
  int onvif_set_params();
  static void* rtsp_server_task(void* self);
  static void get_mux_info_callback(void* ctx, int mux, mux_config_s* config);
  static int start_mux_callback(void* ctx, int mux);
  static int stop_mux_callback(void* ctx, int mux);
  static void rtsp_packet_callback(void* ctx, int mux, int value, int codec, uint64_t extra);

  // ---- cameras and small queries ----
  int get_cam_info(int camera, cam_info_t* info);
  int get_sensor_device_selected_mode(int device, uint32_t unique_id, int mode_count);
  int get_version(int* version);
  int get_sys_info(system_info_t* info);
  int set_overlay(int mux, void* capture_record);

  // ---- system ----
  int reboot_system();
  int power_off();
  // Removes the active main configuration file (every setting of it returns
  // to its default at the next start) and syncs. 0.
  int set_factory_default();
  static void record_callback(void* ctx, int event, int mux, ...);

  // ---- players and stream shutdown ----
  int start_stream_player(int output);
  int stop_stream_player(int output);
  int get_player_state(unsigned char* mask);
  int start_sdx_player(int output, const char* file, unsigned direction, unsigned speed, int last_file, int extra);
  int play_stop(int output);
  void stop_all_playback();
  void stop_all_live();

  // ---- storage (forwarded to the storage library) ----
  // The medium in use (which 0 = first media-list entry): 0 with its mount
  // path (a unit path) and sizes in MB, -1 when there is none.
  int get_deviced_info(int which, uint64_t* total_mb, uint64_t* used_mb, char* path, size_t path_size);
  int get_deviced_info(int which, int* total_mb, int* used_mb, int* fs_code, char* mount_point);
  int get_deviced_info(int which, int& total_mb, int& used_mb, int& fs_code, std::string& device,
                       std::string& mount_point);
  // Unit path of a new recording of `mux` on the medium in use. 0 / -1.
  int create_record_file_name(int mux, std::string& path, std::string& extension);
  // Network-TS recording of a mux (stage 0x2000); a zero source port is refused.
  int is_record_ts(int mux);
  int start_record_ts(int mux, int src_port = 0);
  int stop_record_ts(int mux);
  // Starts the free-space keeper on a medium; 1 when it already runs.
  long check_memory(char* mount_point);

  int player_id(int output) const {
    return (output >= 0 && output < QBRX_PLAYER_COUNT) ? player_id_[output].load() : 0;
  }
  int board_id() const { return board_id_; }
  int cam_handle() const { return cam_handle_.load(); }
  int source_codec(int mux) const { return (mux >= 0 && mux < QBRX_MUX_COUNT) ? src_codec_[mux].load() : -1; }

 private:
  static void* reboot_task(void* self);
  int app_id() const;

  std::atomic<int> player_id_[QBRX_PLAYER_COUNT] = {};
  std::mutex player_sem_;  // serialises the player operations

  std::vector<mux_action_t*> pending_;  // guarded by auto_task_sem

  std::atomic<int> mux_task_run_{0};
  OS_TASK mux_task_ = 0;
  std::mutex wake_mu_;
  std::condition_variable wake_cv_;

  std::atomic<int> rtsp_task_run_{0};
  OS_TASK rtsp_task_ = 0;
  std::mutex rtsp_mu_;  // guards rtsp_task_ and the server's start/stop

  std::atomic<int> reboot_started_{0};
  OS_TASK reboot_task_ = 0;

  int32_t rec_end_sync_ = 0;
  int32_t board_id_ = 0;
  std::atomic<int> cam_handle_{0};
  std::mutex cam_mu_;
  std::atomic<int> src_codec_[QBRX_MUX_COUNT];
  // ---- Board operations ----
  // Build-date version, personality switch, factory reset, date and
  // temperature, storage requests, hardware errors, monitor counters and the
  // hourly status report.
 public:
  int get_date_version(int& version);
  int set_application(int id);
  int get_time_and_date(unsigned char* record);
  int get_temperture(int& degrees);
  int get_current_device(int* code);
  int usb_to_disk(int mode);
  int format_device(int device, int fs_kind, int init_disk, int wipe_flag);
  int get_format_device_status(int* active);
  int action_on_partition(action_on_part_t request, info_of_disk_t& disk, info_part_t& part);
  int get_hw_error_count();
  int get_hw_error_info(int index, int& a, int& b, char* text);
  int reset_hw_errors();
  int get_monitor_info(int mux, monitor_info_t* info);
  int set_sensor_poll_mode(int mode);
  int get_display_mode(char* text, int& a, int& b);
  int get_current_display_mode(int& mode, char* text);
  int update_log_status();
  // The hourly status thread: started after start(), stopped (at once) before
  // the object is destroyed.
  int start_status_log();
  void stop_status_log();

 private:
  std::atomic<int> status_log_run_{0};
  OS_TASK status_log_task_ = 0;
  std::mutex status_log_mu_;
  std::condition_variable status_log_cv_;
  static void* status_log_task(void* self);
  // ---- end of Board operations ----
  // --- control commands: live tuning, AI encoder, displays, audio, panorama, DEF STAN list ---
  // Operations the streaming, encoder, AI and extended control commands call.
 public:
  int set_fast_enc_params(int mux, enc_fast_params_t* params);
  int get_fast_enc_params(int mux, enc_fast_params_t* params);
  int update_vmd(int mux);
  int update_varnok_enable_detect_params(int mux, int value);
  int update_varnok_fps_params(int mux, int value);
  int update_panorama_params(int bg_width, int bg_hight, int bg_color, int16_t* cameras_position, uint8_t* muxes,
                             uint8_t active);
  int set_ai_enc_params(int mux);
  int update_ai_enc_class(int mux, update_class_t* update);
  int save_stills_ai_enc_cmd(int mux, ai_encode_stills_params_t* params);
  int set_region_ai_enc_cmd(int mux, unsigned value);
  int set_debug_ai_enc_cmd(int mux, unsigned value);
  int update_hailo_params(int mux);
  int set_record_event(int mux, int value);
  char* get_display_by_i(int i);
  int set_display_by_i(int i);
  int get_audio_params(audio_channel_params_t* params);
  int set_audio_params(audio_channel_params_t* params);
  int set_audio_output(int output);
  int update_stan0082_list();
  int get_stan0082_list_count();
  int get_stan0082_list_idx(int index, std::string& name);
  int get_stan0082_mux_cam(int mux, std::string& name);
  int set_stan0082_mux_cam(int mux, std::string name);
  // --- end of control commands ---
};

// Guards the pending action list. Never held across a call into the media
// library: the library calls back into the board core on its own threads.
extern std::mutex auto_task_sem;
// Serialises every live start and stop (the mux-action task, the public
// start/stop operations, stop_all_live); recursive because the task's turn
// calls the public ones. Never taken by a callback.
extern std::recursive_mutex mux_run_sem;
