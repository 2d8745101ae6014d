// Entry points through which the control dispatcher and the test console reach
// a running Merid edition.
#include <cstdio>

#include "merid/merid_imp.h"
#include "merid/merid_manager.h"
#include "merid/merid_stm.h"
#include "merid_cfg/merid_cfg_groups.h"
#include "merid_helpers.h"

namespace {

// The facade, or null with the line that says why.
MeridImp* facade(const char* fn) {
  MeridManager* m = p_merid;
  if (!m) {
    std::printf("%s.%d p_merid is null\n\r", fn, __LINE__);
    return nullptr;
  }
  MeridImp* imp = m->m_imp;
  if (!imp) std::printf("%s.%d p_imp is null\n\r", fn, __LINE__);
  return imp;
}

// The test hooks start the personality when it does not run.
MeridManager* running_manager() {
  if (!p_merid) start_merid_app();
  return p_merid;
}

}  // namespace

int merid_streaming_operation(int mux, int on) {
  MeridImp* imp = facade(__FUNCTION__);
  return imp ? imp->setStreaming(mux, on) : -1;
}

// The stream group of the mux takes the address and port (in memory), then
// streaming of the mux is switched.
int merid_stream_operation(int mux, int action, std::string address, int port) {
  MeridImp* imp = facade(__FUNCTION__);
  if (!imp) return -1;
  MeridCFG* cfg = p_merid->m_cfg;
  int ret = -1;
  if (cfg) {
    auto g = cfg->guard();
    auto* st = merid_detail::group<streamCfg>(cfg, "stream" + std::to_string(mux));
    ret = st ? 0 : -1;
    std::fprintf(stderr, "%s.%d ret(%d) ip[%s] port(%d)\n\r", __FUNCTION__, __LINE__, ret, address.c_str(), port);
    if (st) {
      st->dstip = address;
      st->dstport = port;
    }
  } else {
    std::fprintf(stderr, "%s.%d ret(%d) ip[%s] port(%d)\n\r", __FUNCTION__, __LINE__, ret, address.c_str(), port);
  }
  return imp->setStreaming(mux, action);
}

int merid_streaming_status(int mux) {
  MeridImp* imp = facade(__FUNCTION__);
  if (!imp) return -1;
  int bits = 0;
  imp->getActiveMuxAction(mux, bits);
  return bits;
}

int set_region_ai_enc_cmd(int mux, unsigned mode) {
  MeridImp* imp = facade(__FUNCTION__);
  if (!imp) return -1;
  imp->set_region_ai_enc_cmd(mux, mode);
  return 0;
}

int save_stills_ai_enc_cmd(int mux, ai_encode_stills_params_t* params) {
  MeridImp* imp = facade(__FUNCTION__);
  if (!imp) return -1;
  imp->save_stills_ai_enc_cmd(mux, params);
  return 0;
}

int update_hailo_params(int mux) {
  MeridImp* imp = facade(__FUNCTION__);
  if (!imp) return -1;
  imp->update_hailo_params(mux);
  return 0;
}

int set_ai_enc_params(int mux) {
  MeridImp* imp = facade(__FUNCTION__);
  if (!imp) return -1;
  imp->set_ai_enc_params(mux);
  return 0;
}

int update_ai_enc_class(int mux, update_class_t* cls) {
  MeridImp* imp = facade(__FUNCTION__);
  if (!imp) return -1;
  imp->update_ai_enc_class(mux, cls);
  return 0;
}

int set_debug_ai_enc_cmd(int mux, unsigned mode) {
  MeridImp* imp = facade(__FUNCTION__);
  if (!imp) return -1;
  imp->set_debug_ai_enc_cmd(mux, mode);
  return 0;
}

int merid_rec_operation(int mux, int on) {
  running_manager();
  std::fprintf(stderr, "%s.%d \n\r", __FUNCTION__, __LINE__);
  std::fprintf(stderr, "%s.%d \n\r", __FUNCTION__, __LINE__);
  MeridImp* imp = facade(__FUNCTION__);
  return imp ? imp->setRecording(mux, on) : -1;
}

int merid_set_uart_cmd(std::string text) {
  MeridManager* m = running_manager();
  if (m) m->writeToCellularUART(text);
  return 0;
}

int merid_get_gps_info(double& latitude, double& longitude, double& altitude, double& speed, std::string& time,
                       int& satellites, int& fix) {
  running_manager();
  MeridImp* imp = facade(__FUNCTION__);
  if (!imp) return 0;
  gps_status_t gps;
  merid_status_t status;
  cell_status_t cell;
  imp->getStatus(gps, status, cell);
  latitude = gps.latitude;
  longitude = gps.longitude;
  altitude = gps.altitude;
  speed = gps.speed;
  time = gps.time;
  satellites = gps.satellites;
  fix = gps.fix;
  return 0;
}

void merid_update_gpx() { running_manager(); }

int merid_send_cmd_stm(int command) {
  MeridManager* m = running_manager();
  if (!m || !m->m_stm) {
    std::fprintf(stderr, "%s.%d err no stm\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  if (command != merid_stm::GET_EVENT_TYPE) return -1;
  int reason = -1;
  const int ret = m->m_stm->getEventType(reason);
  std::fprintf(stderr, "%s.%d ret(%d) event%d)\n\r", __FUNCTION__, __LINE__, ret, reason);
  return 0;
}
