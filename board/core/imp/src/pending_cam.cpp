// Camera and sensor queries of the board core that are built with the live
// tuning; until then each reports failure with one log line.
#include "imp_internal.h"
#include "qbrx_imp.h"

int qbrx_imp::get_cameras_count() {
  systemlog_print(SYSTEMLOG_WARNING, "%s.%d not built yet\n\r", __FUNCTION__, __LINE__);
  return -1;
}
int qbrx_imp::get_sensors_devices_count() {
  systemlog_print(SYSTEMLOG_WARNING, "%s.%d not built yet\n\r", __FUNCTION__, __LINE__);
  return -1;
}
int qbrx_imp::get_sensor_device_info(int, sensor_info_t*) {
  systemlog_print(SYSTEMLOG_WARNING, "%s.%d not built yet\n\r", __FUNCTION__, __LINE__);
  return -1;
}
int qbrx_imp::get_sensor_device_modes_info(int, int, camera_mode_info_t*, int&, int&) {
  systemlog_print(SYSTEMLOG_WARNING, "%s.%d not built yet\n\r", __FUNCTION__, __LINE__);
  return -1;
}
int qbrx_imp::select_sensor_device_mode(int, int) {
  systemlog_print(SYSTEMLOG_WARNING, "%s.%d not built yet\n\r", __FUNCTION__, __LINE__);
  return -1;
}
