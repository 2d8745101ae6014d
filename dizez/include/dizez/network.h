// Network set-up of the supervisor: a bridge over the enabled interfaces, or
// each enabled interface on its own thread with its stored MAC address and
// one of three modes (DHCP client, static address, DHCP server).
#pragma once

#include "dizez/utils.h"

#include <string>

namespace dz {

enum : int { NET_MODE_DHCP_CLIENT = 0, NET_MODE_STATIC = 1, NET_MODE_DHCP_SERVER = 2, NET_MODE_BRIDGE = 0x80 };
constexpr int NET_DHCP_WAIT_MS = 7000;
constexpr int NET_MTU_MIN = 101;  // MTU applied only inside [101, 8999]
constexpr int NET_MTU_MAX = 8999;
constexpr int NET_USB_CHECKS = 60;

// One interface's settings as the set-up uses them.
struct net_entry {
  int type = 0;
  int enabled = 0;
  int mode = 0;
  std::string address, netmask, gateway, subnet, range_min, range_max;
};

struct net_params_t {
  net_entry e[NET_IF_COUNT];
  int mtu_enable = 0;
  int mtu_val = 0;
};

// The settings of the board configuration (application ids other than 6 and 8)
// or of the edition's own settings store (6 and 8).
net_params_t get_network_params_by_app(int app_id);

// Starts the set-up once (builds the settings on the first call).
void init_network();
// The same from given settings (tests, and the start-up above).
void init_network_with(const net_params_t& params);
// Ends every wait of the set-up threads and joins them (shutdown).
void network_stop();

// 0 eth0, 1 usb0, 2 wlan0, 3 eth1, any other eth0.
const char* get_interface_string(int index);
// The discovery's queue of interfaces whose set-up has finished.
bool pop_enabled_interface(int* index);
// Queues an interface whose set-up has finished.
void push_enabled_interface(int index);

// Re-applies one interface from its configuration record (control commands).
int update_network_interface(int index);
// Starts the DHCP server of one interface from its configuration record.
int run_dhcpd(int index);
// The DHCP server start itself: writes "/etc/dhcp/dhcpd_<name>.conf" and runs dhcpd.
int start_dhcp_server(const std::string& name, const net_entry& e);

// Starts the FTP service when it is not running (not for ids 6 and 8).
void start_ftp_service();

}  // namespace dz
