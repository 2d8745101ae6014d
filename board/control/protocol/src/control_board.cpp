// The board core behind the command handlers.
#include <atomic>

#include "control_board.h"
#include "qbrx_imp.h"
#include "systemlog.h"

namespace {
std::atomic<qbrx_imp*> g_imp{nullptr};

qbrx_imp* imp() { return g_imp.load(); }

const ctl_board_ops kImpOps = {
    [] { return imp()->power_off(); },
    [] { return imp()->reboot_system(); },
    [] { return imp()->set_factory_default(); },
    [](unsigned char* r) { return imp()->get_time_and_date(r); },
    [](int* v) { return imp()->get_version(v); },
    [] { return imp()->get_hw_error_count(); },
    [](int i, int& a, int& b, char* t) { return imp()->get_hw_error_info(i, a, b, t); },
    [] { return imp()->reset_hw_errors(); },
    [](int& d) { return imp()->get_temperture(d); },
    [](system_info_t* s) { return imp()->get_sys_info(s); },
    [](int id) { return imp()->set_application(id); },
    [](int n) { return imp()->start_uart_task(n); },
    [](int n) { return imp()->stop_uart_task(n); },
    // --- camera and device control ---
    [](int m) { return imp()->set_sensor_poll_mode(m); },
    [] { imp()->stop_all_live(); },
    [](int cam, cam_info_t* i) { return imp()->get_cam_info(cam, i); },
    [] { return imp()->get_cameras_count(); },
    [] { return imp()->get_sensors_devices_count(); },
    [](int n, sensor_info_t* i) { return imp()->get_sensor_device_info(n, i); },
    [](int d, uint32_t u, int c) { return imp()->get_sensor_device_selected_mode(d, u, c); },
    [](int n, int m, camera_mode_info_t* i, int& f, int& o) { return imp()->get_sensor_device_modes_info(n, m, i, &f, &o); },
    [](int n, int m) { return imp()->select_sensor_device_mode(n, m); },
    [](int& f, int& s, char* lt, char* gt, char* sp, char* co) { return imp()->get_gps_status(f, s, lt, gt, sp, co); },
    [](int a, int d) { return imp()->pelcoD_control(a, d); },
    // --- end of camera and device control ---
};
}  // namespace

void control_bind_board(qbrx_imp* board) {
  g_imp.store(board);
  control_set_board_ops(board ? &kImpOps : nullptr);
  control_bind_media(board);  // --- streaming, recording ... extended commands ---
}
