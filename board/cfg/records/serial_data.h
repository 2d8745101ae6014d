// Records of the serial ports and data inputs: serial control ports, serial
// to network bridges, data sources, the GPS serial device and Pelco-D.
#pragma once

#include "cfg_table.h"

#include <cstdint>
#include <string>

// qbrx.uart_N: one serial port that can carry the control protocol. The
// "uart" key is the port number and names the group.
class uart_cmd_cfg : public cfg_record {
 public:
  uart_cmd_cfg(libconfig::Config* cfg, int port);
  int32_t uart = 0;
  int32_t state = 0;
  int32_t speed = 0;  // bit/s
  int32_t data_size = 0;
  int32_t parity = 0;
  int32_t flow_control = 0;
};

// qbrx.uart_to_eth.uart_I: one serial-to-network bridge.
class uart_to_eth : public cfg_record {
 public:
  uart_to_eth(libconfig::Config* cfg, int index);
  int32_t index = 0;
  int32_t state = 0;
  int32_t delay = 0;
  int32_t data_size = 0;
  int32_t parity = 0;
  int32_t baud_rate = 0;  // bit/s
  int32_t flow_control = 0;
  int32_t net_protocol = 0;
  int32_t server_client = 0;
  int32_t addr_type = 0;
  int32_t port = 0;
  std::string ip;
};

// qbrx.data_source.data_I: one metadata input.
class data_source : public cfg_record {
 public:
  data_source(libconfig::Config* cfg, int index);
  int32_t index = 0;
  int32_t source_type = 0;
  std::string ip;
  int32_t port = 0;
  int32_t net_protocol = 0;
  int32_t uart_number = 0;
  int32_t buad_rate = 0;  // speed code (spelled so in the file)
  int32_t flow_ctl = 0;
  int32_t record_opt = 0;
};
// --- data source network protocol ---
// data_source.net_protocol of a network source: 1 a TCP server, any other
// value a UDP server.
enum qbrx_data_net_protocol : int32_t {
  QBRX_DATA_NET_UDP = 0,
  QBRX_DATA_NET_TCP = 1,
};
// --- end data source network protocol ---

// qbrx.gps_device: serial set-up of the GPS receiver.
class gps_device : public cfg_record {
 public:
  explicit gps_device(libconfig::Config* cfg);
  std::string uart;
  int32_t state = 0;
  int32_t delay = 0;
  int32_t speed = 0;
  int32_t data_size = 0;
  int32_t parity = 0;
  int32_t flow_control = 0;
};

// qbrx.pelco_d: Pelco-D pan-tilt control.
class pelco_d : public cfg_record {
 public:
  explicit pelco_d(libconfig::Config* cfg);
  int32_t uart_speed = 0;
  int32_t address = 0;
  int32_t enabled = 0;
  std::string text;  // in memory only
};

// qbrx.pelco_d_setup: device of a separate Pelco-D application.
class pelco_d_setup : public cfg_record {
 public:
  explicit pelco_d_setup(libconfig::Config* cfg);
  std::string dev_name;
  int32_t PD_app_enable = 0;
};
