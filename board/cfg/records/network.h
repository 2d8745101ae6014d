// Board-wide records of the network side: interfaces, MTU, discovery,
// cellular, Wi-Fi choice, the Microhard radio, IP-camera forwarding, time
// and NTP, the streaming server, WebRTC, ONVIF and the web service.
#pragma once

#include "cfg_table.h"

#include <cstdint>
#include <string>

// qbrx.net_interface.net_N: addressing and start-up mode of one interface
// (0 eth0, 1 usb0, 2 wireless, 3 eth1). The fifth instance has no group name:
// it is never read and its Write() fails.
class networking_interface : public cfg_record {
 public:
  networking_interface(libconfig::Config* cfg, int index);
  int32_t index = 0;
  int32_t type = 0;
  int32_t is_enabled = 0;
  int32_t mode = 0;
  std::string ip;
  std::string mask;
  std::string subnet;
  std::string gateway;
  std::string range_min;
  std::string range_max;
  std::string mac;  // filled by the board core from the interface; never stored
};

// qbrx.mtu_params
class mtu_params : public cfg_record {
 public:
  explicit mtu_params(libconfig::Config* cfg);
  int32_t mtu_enable = 0;
  int32_t mtu = 0;
};

// qbrx.main_intarface (spelled so in the file)
class main_interface_name : public cfg_record {
 public:
  explicit main_interface_name(libconfig::Config* cfg);
  std::string name;
};

// qbrx.discovery_mode: kept in the holder's discovery_mode member.
class discovery_boards_mode_cfg : public cfg_record {
 public:
  explicit discovery_boards_mode_cfg(libconfig::Config* cfg);
  int32_t mode = 0;
};

// qbrx.cell_network
class cell_network_setup : public cfg_record {
 public:
  explicit cell_network_setup(libconfig::Config* cfg);
  int32_t mode = 0;
  std::string apn;
};

// qbrx.wifi_params
class wifi_params : public cfg_record {
 public:
  explicit wifi_params(libconfig::Config* cfg);
  int32_t driver_idx = 0;
};

// qbrx.microhard_lan: the radio's address, login and the channel it carries.
// The password is clear text in memory and scrambled under "pass" in the file.
class microhard_lan : public cfg_record {
 public:
  explicit microhard_lan(libconfig::Config* cfg);
  void Read() override;
  // Fails (-1, nothing stored) when the password cannot be scrambled.
  int Write() override;
  int32_t mux = 0;
  std::string microhard_ip;
  std::string user;
  std::string pass;
};

// qbrx.microhard_board
class microhard_board : public cfg_record {
 public:
  explicit microhard_board(libconfig::Config* cfg);
  int32_t board = 0;
};

// qbrx.microhard_scan
class microhard_scan : public cfg_record {
 public:
  explicit microhard_scan(libconfig::Config* cfg);
  int32_t scan_mode = 0;
};

// qbrx.camera_ip: forwarding to an IP camera.
class camera_ip : public cfg_record {
 public:
  explicit camera_ip(libconfig::Config* cfg);
  int32_t mode = 0;
  std::string ip_camera;
  int32_t camera_port = 0;
  int32_t board_port = 0;
};

// qbrx.time_source
class time_source : public cfg_record {
 public:
  explicit time_source(libconfig::Config* cfg);
  int32_t src = 0;
  int32_t offset = 0;  // whole hours
};

// qbrx.ntp_params
class ntp_params : public cfg_record {
 public:
  explicit ntp_params(libconfig::Config* cfg);
  int32_t ntp_enable = 0;
  std::string ip;
};

// qbrx.rtsp_setup: the RTSP/RTMP streaming server and its authentication.
class rtsp_setup : public cfg_record {
 public:
  explicit rtsp_setup(libconfig::Config* cfg);
  int32_t mode = 0;
  int32_t RTSP_port = 0;
  int32_t need_auth = 0;
  std::string user_name;
  std::string password;
  int32_t RTMP_port = 0;
};

// qbrx.web_rtc: the WebRTC gateway.
class web_rtc : public cfg_record {
 public:
  explicit web_rtc(libconfig::Config* cfg);
  int32_t mode = 0;
  int32_t port = 0;
};

// qbrx.onvif
class onvif_setup : public cfg_record {
 public:
  explicit onvif_setup(libconfig::Config* cfg);
  int32_t enable = 0;
  int32_t tx_protocol_type = 0;
  int32_t forward_port = 0;
  // --- ONVIF fixed administrator ---
  // The administrator written into the ONVIF users marked fixed; change it.
  std::string admin_user;
  std::string admin_password;
};

// qbrx.web_setup
class web_setup : public cfg_record {
 public:
  explicit web_setup(libconfig::Config* cfg);
  int32_t mode = 0;
  // --- web login default user ---
  // The login written when web login is switched on without a password file.
  std::string login_user;
  std::string login_password;
};
