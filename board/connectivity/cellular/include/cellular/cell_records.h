// The records of the cellular link that its users read: the status record and
// one band the module supports.
#pragma once

#include <cstdint>

// The cellular status record that the modem manager fills.
struct cell_status_t {
  int quality = 256;  // 0..100, or 255 no SIM, 256 not running, 257 disconnected, 258 starting, 259 no module
  int rssi = 0;
  int rsrp = 0;
  int rsrq = 0;
  char tx_rate[20] = {};
  char rx_rate[20] = {};
  char ip[20] = {};
  char net_type[50] = {};
  char cell_hex[10] = {};
  char operator_name[50] = {};
  char imei[20] = {};
  char imsi[20] = {};
  char band[10] = {};
};

// One band the cellular module supports (its position in the module's list,
// the mask column 0 2G/3G, 1 LTE, 2 TD-SCDMA, its bits in that mask, its name).
struct band_params_t {
  int index = 0;
  int column = 0;
  uint64_t mask = 0;
  char name[52] = {};
};
