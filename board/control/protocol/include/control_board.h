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
