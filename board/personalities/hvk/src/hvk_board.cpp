// The board's side of the HVK personality: the board core, GPIO, board id
// and the main configuration file's CRC.
#include <atomic>

#include "board_id.h"
#include "cfg_records.h"
#include "gpio_leds.h"
#include "hvk/hvk_main.h"
#include "qbrx_imp.h"
#include "qbxr_cfg.h"
#include "vexa_control.h"

namespace {

std::atomic<qbrx_imp*> g_imp{nullptr};

int temperature(int& degrees) {
  qbrx_imp* imp = g_imp.load();
  return imp ? imp->get_temperture(degrees) : -1;
}
int gpio_read(int pin) { return configure_gpio(pin, "in", 0, "read"); }
uint32_t config_crc() { return ex_qbrx_cfg ? ex_qbrx_cfg->file_crc : 0; }
int cam_info(int camera, cam_info_t* info) {
  qbrx_imp* imp = g_imp.load();
  return imp ? imp->get_cam_info(camera, info) : -1;
}
uint32_t active_mux_action(int mux) {
  qbrx_imp* imp = g_imp.load();
  return imp ? imp->get_active_mux_action(mux) : 0;
}
int start_display(int mux) {
  qbrx_imp* imp = g_imp.load();
  return imp ? imp->start_display(mux) : -1;
}
int stop_display(int mux) {
  qbrx_imp* imp = g_imp.load();
  return imp ? imp->stop_display(mux) : -1;
}
int mux_camera(int mux) {
  auto* r = ex_qbrx_cfg ? ex_qbrx_cfg->at<streaming_channel>(SLOT_streaming_channel + mux) : nullptr;
  return r ? r->video_uuid : -1;
}
std::string mux_url(int mux) {
  auto* r = ex_qbrx_cfg ? ex_qbrx_cfg->at<net_streaming>(SLOT_net_streaming + mux) : nullptr;
  return r ? r->url : std::string();
}

const hvk_board_ops_t kBoardOps = {
    get_board_id, temperature, gpio_read, config_crc, cam_info, active_mux_action,
    start_display, stop_display, mux_camera, mux_url,
};

}  // namespace

const hvk_board_ops_t* hvk_board_ops() { return &kBoardOps; }
void hvk_bind_board(qbrx_imp* imp) { g_imp.store(imp); }
