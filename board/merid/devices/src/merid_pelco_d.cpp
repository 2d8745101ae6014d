/*
 * Turns direction numbers into Pelco-D command bytes and runs the serial driver from the stored
 * settings. start() and stop() take the same mutex, so they cannot interleave, and both write
 * state after the driver call. control() looks the direction up by value, so the row order of the
 * table is free.
 */
#include "merid_devices/merid_pelco_d.h"

#include "merid_cfg/merid_cfg.h"
#include "merid_cfg/merid_cfg_groups.h"
#include "systemlog.h"

using namespace pelcod;

namespace {

struct direction_t {
  int direction;
  unsigned char command2;
  const char* name;
};

static const direction_t k_directions[] = {
    {DIR_LEFT, PAN_LEFT, "left"},  {DIR_RIGHT, PAN_RIGHT, "right"}, {DIR_UP, TILT_UP, "up"},
    {DIR_DOWN, TILT_DOWN, "down"}, {DIR_ZOOM_IN, ZOOM_IN, "in"},    {DIR_ZOOM_OUT, ZOOM_OUT, "out"},
};

}  // namespace

MeridPelcoD::MeridPelcoD(MeridCFG& cfg) : cfg_(cfg) {}

MeridPelcoD::~MeridPelcoD() { stop(); }

int MeridPelcoD::start() {
  std::lock_guard<std::mutex> lk(life_);
  int baud_rate = 0, address = 0;
  {
    // The group pointer is used only while this guard lives; both numbers are copied out before
    // the port opens.
    auto g = cfg_.guard();
    CfgItem* item = nullptr;
    if (cfg_.getCFGGroupPTR(MERID_GROUP, item) != 0 || !item) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d get pelcoD config params failed\n\r", __FUNCTION__, __LINE__);
      // Returns before the driver is touched, so one already running goes on and state keeps its
      // value.
      return -1;
    }
    auto* group = static_cast<pelcoDCfg*>(item);
    baud_rate = group->baud_rate;
    address = group->address;
  }
  // The driver logs a port that does not open; that is a failed start.
  const int r = driver_.start(MERID_DEVICE, baud_rate, address) == 1 ? 0 : -1;
  state.store(r == 0 ? 1 : 0);
  return r;
}

void MeridPelcoD::stop() {
  std::lock_guard<std::mutex> lk(life_);
  driver_.stop();
  state.store(0);
}

int MeridPelcoD::control(int action, int direction) {
  // Stays CMD_STOP when no row matches, as for direction 9; the action is still passed on.
  unsigned char command2 = CMD_STOP;
  for (const auto& d : k_directions) {
    if (d.direction != direction) continue;
    command2 = d.command2;
    systemlog_print(SYSTEMLOG_INFO, "%s.%d %s\n\r ", __FUNCTION__, __LINE__, d.name);
    break;
  }
  driver_.control_pelco_d_cmd(action, command2, 0, 0);
  return 0;
}
