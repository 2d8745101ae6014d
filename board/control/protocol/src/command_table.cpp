// The command table: id -> handler, and sub-id -> handler for the extended
// commands of id 3. Ids without a row answer the failure status. New command
// groups add their rows here.
#include "ctl_commands.h"

namespace {
// Binds protocol command ids to the functions that carry them out and hands the table to the
// dispatcher as a pointer and a count. The rows are constant and live as long as the program, so
// the pointer stays valid and nothing has to be freed. Rows are grouped by subject, so a search
// must not assume sorted ids. Nothing here rejects two rows with the same id; which of them would
// run depends on how the caller searches. A new command needs its id, a handler declared in
// ctl_commands.h and one row here.
const ctl_row kRows[] = {
    {QBRX_POWER_OFF, cmd_power_off},
    {QBRX_SET_DATE_TIME, cmd_set_date_time},
    {QBRX_GET_DATE_TIME, cmd_get_date_time},
    {QBRX_GET_VERSION, cmd_get_version},
    {QBRX_FACTORY_DEFAULT, cmd_factory_default},
    {QBRX_SELECT_CFG_FILE, cmd_select_cfg_file},
    {QBRX_GET_CFG_FILE, cmd_get_cfg_file},
    {QBRX_REBOOT, cmd_reboot},
    {QBRX_SET_LOG_PARAMS, cmd_set_log_params},
    {QBRX_GET_LOG_PARAMS, cmd_get_log_params},
    {QBRX_SET_UART, cmd_set_uart},
    {QBRX_GET_UART, cmd_get_uart},
    {QBRX_SET_NET_INTERFACE, cmd_set_net_interface},
    {QBRX_GET_NET_INTERFACE, cmd_get_net_interface},
    {QBRX_SET_WEB_LOGIN_ENABLE, cmd_set_web_login_enable},
    {QBRX_GET_WEB_LOGIN_ENABLE, cmd_get_web_login_enable},
    {QBRX_SET_WEB_PASSWORD, cmd_set_web_password},
    {QBRX_CHECK_WEB_LOGIN, cmd_check_web_login},
    {QBRX_GET_INTERFACE_ADDRESS, cmd_get_interface_address},
    {QBRX_GET_HW_ERROR_COUNT, cmd_get_hw_error_count},
    {QBRX_GET_HW_ERROR_INFO, cmd_get_hw_error_info},
    {QBRX_RESET_HW_ERRORS, cmd_reset_hw_errors},
    {QBRX_GET_UART_NAME, cmd_get_uart_name},
    {QBRX_SET_UART_BRIDGE, cmd_set_uart_bridge},
    {QBRX_GET_UART_BRIDGE, cmd_get_uart_bridge},
    {QBRX_SET_DATA_SOURCE, cmd_set_data_source},
    {QBRX_GET_DATA_SOURCE, cmd_get_data_source},
    {QBRX_GET_TEMPERATURE, cmd_get_temperature},
    {QBRX_GET_SYSTEM_INFO, cmd_get_system_info},
    {QBRX_SET_TIME_SOURCE, cmd_set_time_source},
    {QBRX_GET_TIME_SOURCE, cmd_get_time_source},
    {QBRX_SET_APPLICATION, cmd_set_application},
    {QBRX_GET_APPLICATION, cmd_get_application},
    {QBRX_GET_LED_STATE, cmd_get_led_state},
    {QBRX_GET_APP_NAME, cmd_get_app_name},
    {QBRX_DELETE_LOGS, cmd_delete_logs},
    {QBRX_GET_LOG_CLASS_NAME, cmd_get_log_class_name},
    {QBRX_SET_MAC, cmd_set_mac},
    {QBRX_SET_NET_ADDRESS_DIZEZ, cmd_set_net_address_dizez},
    {QBRX_REBOOT_DIZEZ, cmd_reboot_dizez},
    {QBRX_SW_UPDATE, cmd_sw_update},
    {QBRX_SET_NETWORKING_MODE_DIZEZ, cmd_set_networking_mode_dizez},
    {QBRX_GET_UPDATE_BUSY, cmd_get_update_busy},
    {QBRX_GET_CFG_CRC, cmd_get_cfg_crc},
    // --- camera and device control ---
    {QBRX_SET_CAMERA_SETUP, cmd_set_camera_setup},
    {QBRX_GET_CAMERA_SETUP, cmd_get_camera_setup},
    {QBRX_GET_CAMERA_CATALOGUE, cmd_get_camera_catalogue},
    {QBRX_GET_CAMERAS_COUNT, cmd_get_cameras_count},
    {QBRX_GET_CAMERA_INFO, cmd_get_camera_info},
    {QBRX_SET_GENERIC_CAMERA, cmd_set_generic_camera},
    {QBRX_GET_GENERIC_CAMERA, cmd_get_generic_camera},
    {QBRX_GET_INPUT_SIZE, cmd_get_input_size},
    {QBRX_SET_GPS_DEVICE, cmd_set_gps_device},
    {QBRX_GET_GPS_DEVICE, cmd_get_gps_device},
    {QBRX_GET_GPS_STATUS, cmd_get_gps_status},
    {QBRX_PELCO_D_CONTROL, cmd_pelco_d_control},
    {QBRX_GET_PELCO_D_SETUP, cmd_get_pelco_d_setup},
    {QBRX_SET_ONVIF, cmd_set_onvif},
    {QBRX_GET_ONVIF, cmd_get_onvif},
    {QBRX_GET_SENSORS_COUNT, cmd_get_sensors_count},
    {QBRX_GET_SENSOR_INFO, cmd_get_sensor_info},
    {QBRX_SELECT_SENSOR_MODE, cmd_select_sensor_mode},
    {QBRX_GET_SENSOR_MODE, cmd_get_sensor_mode},
    {QBRX_SET_PELCO_D, cmd_set_pelco_d},
    {QBRX_GET_PELCO_D, cmd_get_pelco_d},
    {QBRX_SET_RF_PARAMS, cmd_set_rf_params},
    {QBRX_GET_RF_PARAMS, cmd_get_rf_params},
    {QBRX_MICROHARD_CONNECT, cmd_microhard_connect},
    {QBRX_GET_MICROHARD_LAN, cmd_get_microhard_lan},
    {QBRX_GET_RF_STATUS, cmd_get_rf_status},
    {QBRX_GET_RF_STREAM_STATUS, cmd_get_rf_stream_status},
    {QBRX_SET_MULTI_PLAYER, cmd_set_multi_player},
    {QBRX_GET_MULTI_PLAYER, cmd_get_multi_player},
    {QBRX_NV_COMMAND, cmd_nv_command},
    {QBRX_NV_GET_INFO, cmd_nv_get_info},
    {QBRX_VISCA_SEND, cmd_visca_send},
    {QBRX_VISCA_QUERY, cmd_visca_query},
    {QBRX_SET_ZARN_PARAMS, cmd_set_zarn_params},
    {QBRX_GET_ZARN_PARAMS, cmd_get_zarn_params},
    {QBRX_SET_CAMERA_LOSE, cmd_set_camera_lose},
    {QBRX_GET_CAMERA_LOSE, cmd_get_camera_lose},
    {QBRX_SET_TAVIN_SETUP, cmd_set_tavin_setup},
    {QBRX_GET_TAVIN_SETUP, cmd_get_tavin_setup},
    // --- end of camera and device control ---
};
}  // namespace

// Gives the caller read-only access to the rows, which are otherwise private to this unit. count
// must not be null, since it is written without a test. The number of rows comes from the array's
// size, so adding or removing a row needs no other change here. That division works only while
// kRows is a true array; with a pointer it would give a wrong count.
const ctl_row* ctl_rows(int* count) {
  *count = static_cast<int>(sizeof kRows / sizeof kRows[0]);
  // Valid indexes run from 0 to *count - 1; there is no end marker row, so a loop has to stop by
  // the count.
  return kRows;
}

// No extended command has a handler yet: every sub-id answers the failure status.
const ctl_ext_row* ctl_ext_rows(int* count) {
  *count = 0;
  // A null pointer goes together with the count of 0, so callers must go by the count and not read
  // a first row. Once extended commands exist, this function should return their table and its
  // size in the same way as ctl_rows.
  return nullptr;
}
