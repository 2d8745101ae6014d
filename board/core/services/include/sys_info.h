// Board information: device-tree identity, interface addresses by index, the
// system summary, the USB inventory and a CPU-load estimate.
//
// Device-tree and sysfs files are unit paths; CPU load reads the real /proc.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "board_id.h"  // get_board_id(int&) of the configuration model

struct system_info_t {
  uint32_t reserved_head;
  char board_name[32];
  char board_version[32];
  char soc_id[32];
  int32_t cpu_count;
  int32_t cpu_mhz;
  char build_date[48];
  char lib_version[20];
  char ip_addr[32];
  char mac_addr[32];
  uint32_t reserved_tail;
};
static_assert(sizeof(system_info_t) == 244);

// Always 0; flag = the boot loader's low-power value (0 when missing or short).
int is_low_power(int& flag);
// Always 0; text = the IPv4 address of interface index, empty when none.
// Pauses 100 ms. text holds at least 32 bytes.
int get_ip_interface(int index, char* text);
// 0 and the MAC text ("00:00:00:00:00:00" without one); -1 outside 0..3.
int get_mac_interface(int index, char* text);
// 1 when "ip addr" names the interface, 0 when not or on failure, -1 outside 0..3.
int is_net_interface_exist(int index);
// Always 0: the summary; the static part is gathered until the media library is bound.
int get_system_info(system_info_t& info);
// Forgets the gathered static part (for a fresh start).
void reset_system_info();

struct UsbDevice {
  std::string name;
  std::string id_vendor;
  std::string id_product;
  std::string manufacturer;
  std::string product;
};

struct UsbController {
  std::string name;
  std::vector<UsbDevice> devices;
};

enum USB_DEVICE_t { USB_DEVICE_32F10100 = 0, USB_DEVICE_32F10108 = 1 };

// The whole inventory of "/sys/bus/usb/devices", controllers in name order.
std::vector<UsbController> get_usb_inventory();
// The selected controller with its devices, or an empty list.
std::vector<UsbController> get_usb_controllers(USB_DEVICE_t which);
// "xxxxxxxx.usb" of a device path, "unknown" without one.
std::string usb_controller_of(const std::string& path);
// Share of non-idle time since boot from the first line of a /proc/stat text.
double cpu_load_of(const std::string& stat_text);
// Load change over one second of sleep (second minus first figure).
int get_cpu_percent();
// Occurrences of "inet" in "ip addr" minus one; -1 when the command fails.
int get_interface_count();
// 1..12 for "Jan".."Dec", -1 otherwise.
int month2number(const char* text);
