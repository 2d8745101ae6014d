// What the command handlers need of the board core, as one table of
// operations. The start-up binds the board core (control_bind_board); tests
// and fuzz targets may install a table of their own.
#pragma once

#include <cstdint>

class qbrx_imp;
struct system_info_t;
// --- camera and device control ---
struct cam_info_t;
struct sensor_info_t;
struct camera_mode_info_t;
// --- end of camera and device control ---

struct ctl_board_ops {
  int (*power_off)();
  int (*reboot_system)();
  int (*set_factory_default)();
  int (*get_time_and_date)(unsigned char* record);
  int (*get_version)(int* version);
  int (*get_hw_error_count)();
  int (*get_hw_error_info)(int index, int& a, int& b, char* text);
  int (*reset_hw_errors)();
  int (*get_temperture)(int& degrees);
  int (*get_sys_info)(system_info_t* info);
  int (*set_application)(int id);
  int (*start_uart_task)(int n);
  int (*stop_uart_task)(int n);
  // --- camera and device control ---
  int (*set_sensor_poll_mode)(int mode);
  void (*stop_all_live)();
  int (*get_cam_info)(int camera, cam_info_t* info);
  int (*get_cameras_count)();
  int (*get_sensors_devices_count)();
  int (*get_sensor_device_info)(int sensor, sensor_info_t* info);
  int (*get_sensor_device_selected_mode)(int device, uint32_t unique_id, int mode_count);
  int (*get_sensor_device_modes_info)(int sensor, int mode, camera_mode_info_t* info, int& format, int& out);
  int (*select_sensor_device_mode)(int sensor, int mode);
  int (*get_gps_status)(int& fix, int& satellites, char* local_time, char* gps_time, char* speed, char* coordinates);
  int (*pelcoD_control)(int action, int direction);
  // --- end of camera and device control ---
};

// Binds the board core (null unbinds). The object must outlive the servers.
void control_bind_board(qbrx_imp* imp);
// Installs a table of operations (null unbinds).
void control_set_board_ops(const ctl_board_ops* ops);
// The bound table, or null: board commands then answer the failure status.
const ctl_board_ops* control_board();

// The four guard bytes of the power-off, factory-default and reboot commands.
// A setting: "/management/control_guard" (eight hexadecimal digits) replaces
// the default 4C 7D 1B 3C when it holds a valid value; read by control_load_guard.
void control_load_guard();
bool control_guard_ok(const uint8_t* payload);

// --- streaming, recording, storage, display, encoder, AI and extended commands ---
// The board-core operations of these commands, as a second table bound with the
// board core (control_bind_board binds both); tests install their own.
#include <string>

struct enc_fast_params_t;
struct monitor_info_t;
struct update_class_t;
struct ai_encode_stills_params_t;
struct audio_channel_params_t;
struct action_on_part_t;
struct info_of_disk_t;
struct info_part_t;

struct ctl_media_ops {
  // mux actions, recording, snapshots
  int (*start_streaming)(int mux);
  int (*stop_streaming)(int mux);
  uint32_t (*get_active_mux_action)(int mux);
  int (*start_record)(int mux);
  int (*stop_record)(int mux);
  int (*start_record_ts)(int mux);
  int (*stop_record_ts)(int mux);
  int (*set_record_event)(int mux, int event);
  int (*start_jpeg)(int mux, const char* name);
  int (*vmd_mux_enable)(int mux, int on);
  int (*start_display)(int mux);
  int (*stop_display)(int mux);
  // streaming server, ONVIF, WebRTC
  int (*rtsp_set_auth_info)(int need_auth, const char* user, const char* password);
  int (*init_rtspserver)();
  int (*term_rtspserver)();
  int (*onvif_set_params)();
  void (*onvif_update)();
  int (*setup_web_rtc)();
  // audio, players, displays
  int (*set_audio_params)(audio_channel_params_t* params);
  int (*get_audio_params)(audio_channel_params_t* params);
  int (*set_audio_output)(int output);
  int (*start_stream_player)(int n);
  int (*stop_stream_player)(int n);
  int (*get_player_state)(unsigned char* mask);
  std::string (*get_display_by_i)(int i);  // empty: no such mode
  int (*set_display_by_i)(int i);
  int (*get_display_mode)(char* text, int& display, int& mode);
  int (*get_current_display_mode)(int& display, char* text);
  // storage
  int (*get_current_device)(int* code);
  int (*usb_to_disk)(int mode);
  int (*format_device)(int device, int kind, int init_disk, int wipe);
  int (*get_format_device_status)(int* active);
  int (*action_on_partition)(const action_on_part_t& request, info_of_disk_t& disk, info_part_t& part);
  int (*get_device_info)(int index, char name[8], int* status, int* fs_kind, uint32_t* size_kb,
                         uint32_t* fs_total_kb, uint32_t* fs_used_kb, uint32_t* fs_free_kb);
  // live tuning and the AI encoder (ai_* with personality 8 go to its own core)
  int (*set_fast_enc_params)(int mux, enc_fast_params_t* params);
  int (*get_fast_enc_params)(int mux, enc_fast_params_t* params);
  int (*update_vmd)(int mux);
  int (*update_panorama_params)(int bg_width, int bg_hight, int bg_color, int16_t* cameras_position,
                                uint8_t* muxes, uint8_t active);
  int (*update_hailo_params)(int mux);
  int (*set_ai_enc_params)(int mux);
  int (*update_ai_enc_class)(int mux, update_class_t* update);
  int (*save_stills_ai_enc_cmd)(int mux, ai_encode_stills_params_t* params);
  int (*set_region_ai_enc_cmd)(int mux, unsigned value);
  int (*set_debug_ai_enc_cmd)(int mux, unsigned value);
  int (*update_varnok_enable_detect_params)(int mux, int value);
  int (*update_varnok_fps_params)(int mux, int value);
  int (*get_monitor_info)(int mux, monitor_info_t* info);
  // DEF STAN 00-82 source list
  int (*get_stan0082_list_count)();
  int (*get_stan0082_list_idx)(int index, std::string& name);
  int (*update_stan0082_list)();
  int (*set_stan0082_mux_cam)(int mux, std::string name);
  int (*get_stan0082_mux_cam)(int mux, std::string& name);
  // thermal core: operation 0..6 of the thermal command
  int (*thermal_control)(int operation, int value);
  // the Merid personality's channels and the Microhard radio of a channel
  int (*merid_streaming_operation)(int mux, int start);
  int (*merid_streaming_status)(int mux);
  // -2 when there is no radio object; otherwise the radio's result
  int (*microhard_start_streaming)(int mux);
  int (*microhard_stop_streaming)(int mux);
};

// Installs a table (null unbinds); the bound table or null (commands then
// answer the failure status).
void control_set_media_ops(const ctl_media_ops* ops);
const ctl_media_ops* control_media();
// Binds the board core's operations (null unbinds); called by control_bind_board.
void control_bind_media(qbrx_imp* imp);
// --- end of streaming, recording ... extended commands ---
