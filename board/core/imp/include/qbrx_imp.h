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
#include <thread>
#include <vector>

#include "oslite.h"
#include "rtsp_api.h"
#include "vexaapi.h"
// ---- device glue and camera queries ----
#include "devices/nmea.h"
#include "stan0082_discover.h"
class gps;
class pelco_d_control;
struct sensor_info_t;
struct camera_mode_info_t;
// Sizes of the GPS status texts (with the terminating zero).
constexpr size_t GPS_TIME_TEXT = 27;
constexpr size_t GPS_SPEED_TEXT = 32;
constexpr size_t GPS_COORD_TEXT = 64;
// Data kind of a GPS burst in the Control 112 record.
constexpr int QBRX_USER_DATA_GPS = 2;
// Text builders of the GPS status (form 0); `text` holds GPS_COORD_TEXT or
// GPS_SPEED_TEXT bytes.
int get_cordinate_gps_string(double latitude, double longitude, int form, char* text);
int get_gps_speed_string(double value, int form, char* text);
// ---- end of device glue and camera queries ----

struct cam_info_t;
struct system_info_t;
struct cam_driver_t;
struct audio_channel_params_t;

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
  // Those of `bits` that a request of their own holds (a start asked for by
  // the operator or the configuration): the end of a client's or a motion's
  // demand does not take them back, only a stop does.
  uint32_t held = 0;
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
  // start_gen_action whose bits stay until stop_gen_action (see mux_action_t::held).
  int hold_gen_action(int mux, uint32_t bits, void* arg);
  // Takes back what a demand that ended had queued: bits held by a request stay.
  int release_gen_action(int mux, uint32_t bits);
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
  // With ONVIF enabled: the ONVIF parameters and the server's start, 4 s
  // after start() on the thread "onvif_start".
  void start_onvif_later();
  // Ends the waits of the start-up's later steps (ONVIF, USB export) and joins them.
  void stop_later_steps();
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

  // Start-up steps that wait for something first (ONVIF, USB export).
  std::thread onvif_start_;
  std::thread usb_export_;
  std::mutex later_mu_;
  std::condition_variable later_cv_;
  bool later_stop_ = false;  // under later_mu_
  // Waits up to ms or until the destruction begins; false when it began.
  bool later_wait(int ms);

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
  // The configured USB export at start-up: at once when the medium is
  // listed, else once the mount thread lists one (thread "usb_export", up to
  // 10 s).
  void usb_to_disk_at_start(int mode);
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

  // --- live tuning, cameras, audio, data sources ---
  // Changes of a running mux (each one Control on the mux's stream; nothing
  // when it is not open), the motion callbacks, the overlay layout, the data
  // sources injected into the muxes, the camera, sensor, display and audio
  // queries and the picture-in-picture preparation.
 public:
  int set_fast_enc_params(int mux, enc_fast_params_t params);
  int get_fast_enc_params(int mux, enc_fast_params_t* params);
  // table 0 or 1 (the 8 MHz and the 4 MHz rows), quality 0..5.
  int set_dynamic_encoding(int table, int mux, int quality);
  int get_dynamic_encoding(int mux, enc_fast_params_t* params);
  int update_vmd(int mux);
  static int vmd_trigger_callback(void* self, int mux, int event);
  static int vmd_alow_callback(void* self, int mux, int event);
  int update_use_virtual_frame(int mux, int on);
  int is_use_virtual_bitmap(int mux);
  int virtual_frame_set(int mux, void* setup);
  int update_varnok_enable_detect_params(int mux, int value);
  int update_varnok_fps_params(int mux, int value);
  int update_panorama_params(int bg_width, int bg_hight, int bg_color, const int16_t* cameras_position,
                             const uint8_t* muxes, int active);
  int set_ai_enc_params(int mux);
  int update_ai_enc_class(int mux, update_class_t* update);
  int save_stills_ai_enc_cmd(int mux, ai_encode_stills_params_t* params);
  int set_region_ai_enc_cmd(int mux, unsigned value);
  int set_debug_ai_enc_cmd(int mux, unsigned value);
  int update_hailo_params(int mux);
  int set_record_event(int mux, int value);
  // Registers the mux as a user of its channel's data source and starts the
  // source's transmit thread when it has none.
  int start_tx_data(int mux);
  // Clears the mux from its data source's users; the last user stops and
  // joins the source's thread.
  void stop_tx_data(int mux);

  int get_cameras_count();
  int get_sensors_devices_count();
  int get_sensor_device_info(int sensor, sensor_info_t* info);
  int get_sensor_device_modes_info(int sensor, int mode, camera_mode_info_t* mode_info, int* format, int* out);
  int select_sensor_device_mode(int sensor, int mode);
  int get_cam_sci(int port, int n, std::string& text);
  int get_camera_driver(int port, int n, cam_driver_t& driver);
  // A copy of the text of display mode i; empty when there is none.
  std::string get_display_by_i(int i);
  void set_display_by_i(int i);
  int get_audio_params(audio_channel_params_t* params);
  int set_audio_params(audio_channel_params_t* params);
  int set_audio_input(int channel);
  int set_audio_output(int output);
  int get_audio_card_no();
  // Test seam: where the mixer set-up takes its card number from (null:
  // the ALSA card walk).
  static void set_audio_card_lookup(int (*lookup)());
  int init_pip_master(int mux);
  int imp_init_pip_slave(int mux);
  int start_uart_task(int n);
  int stop_uart_task(int n);

 private:
  struct data_tx_t;
  static void* tx_data_task(void* arg);
  static void* rerecord_task(void* arg);
  void join_rerecord_tasks();
  std::mutex tuning_mu_;                 // guards the members below (never held across a library call)
  enc_fast_params_t dyn_enc_last_{};     // the last dynamic-encoding set applied
  overlay_item_t* overlay_items_[QBRX_MUX_COUNT] = {};  // kept while the stream may read them
  std::vector<OS_TASK> rerecord_tasks_;  // motion-end re-record waits, joined at stop
  std::atomic<int> rerecord_run_{1};
  std::mutex display_mu_;
  display_list_t* display_list_ = nullptr;
  // --- end of live tuning, cameras, audio, data sources ---
  // ---- device glue and camera queries ----
  // GPS receiver, Pelco-D head, DEF STAN 00-82 sources and the link-quality
  // table. Devices start with start() (start_devices) and end with the object.
 public:
  int gps_start();
  int gps_stop();
  int gps_get_info(GPSData& data);
  int gps_get_raw_data(void* buffer, int& size);
  int get_gps_status(int& fix, int& satellites, char* local_time, char* gps_time, char* speed, char* coordinates);
  void tx_gps_info_task(int source);
  // One pass of the GPS transmit task: the next raw burst (at most 1000 ms)
  // to every mux of `user_mask` with a live stream (Control 112). -1 when no
  // receiver runs.
  int gps_push_raw_burst(uint32_t user_mask);
  int pelcoD_start();
  int pelcoD_control(int action, int direction);
  int update_stan0082_list();
  int get_stan0082_list_count();
  int get_stan0082_list_idx(int index, std::string& name);
  int get_stan0082_mux_cam(int mux, std::string& name);
  int set_stan0082_mux_cam(int mux, std::string name);
  int get_current_qualty(int table, int value, int current, int& index);
  int set_sim_snr(int value);
  // The Microhard radio's band, stored by its dynamic-encoding task on every pass.
  std::atomic<int32_t> microhard_band{0};
  stan0082_discover& stan_discover() { return stan0082_discover_; }

 private:
  void start_devices();
  void stop_devices();
  std::mutex dev_mu_;    // guards gps_ (held while a raw burst is awaited)
  std::mutex pelco_mu_;  // guards pelco_
  gps* gps_ = nullptr;
  pelco_d_control* pelco_ = nullptr;
  stan0082_discover stan0082_discover_;
  // ---- end of device glue and camera queries ----
};

// Guards the pending action list. Never held across a call into the media
// library: the library calls back into the board core on its own threads.
extern std::mutex auto_task_sem;
// Serialises every live start and stop (the mux-action task, the public
// start/stop operations, stop_all_live); recursive because the task's turn
// calls the public ones. Never taken by a callback.
extern std::recursive_mutex mux_run_sem;
