/*
 * Collects facts about the board: identity, network addresses, USB devices and CPU load.
 * get_system_info is the centre: under g_info_mutex it fills the shared g_info through
 * gather_static, refreshes the addresses with the interface helpers and hands out a copy.
 * reset_system_info drops what was gathered. The USB functions scan sysfs afresh on each call and
 * the CPU functions work from /proc/stat text; neither touches the shared record.
 */
#include "sys_info.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "minor_services.h"
#include "net_utils.h"
#include "oslite.h"
#include "socket_layer.h"
#include "unit_paths.h"

namespace {

constexpr const char* k_dt = "/proc/device-tree/drova_board_info/";

// "ip addr" output of a board with many interfaces runs past a few kilobytes.
constexpr int k_ip_addr_buf = 64 * 1024;

std::mutex g_info_mutex;
system_info_t g_info{};
// True while the fixed part of g_info must be gathered. It turns false only once the media library
// has supplied a version, so until then each get_system_info call repeats the whole gathering.
bool g_first = true;

// Copies src cut to size - 1 characters and a NUL.
void copy_text(char* dst, size_t size, const char* src) {
  // size must be at least 1; with 0 the bound would wrap to the largest size_t.
  const size_t n = strnlen(src, size - 1);
  std::memcpy(dst, src, n);
  dst[n] = 0;
}

bool read_dt_word(const char* name, uint32_t& v) {
  std::ifstream f(unit_path(std::string(k_dt) + name), std::ios::binary);
  unsigned char b[4];
  if (!f.read(reinterpret_cast<char*>(b), 4)) return false;
  // Device-tree cells are big-endian: bytes 00 00 01 02 give 258. A file shorter than four bytes
  // has already failed and leaves v alone.
  v = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
  return true;
}

std::string read_trimmed(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f.is_open()) return {};
  // At most 511 bytes are kept. A shorter read sets the stream's fail state but still delivers its
  // bytes, so gcount gives the length.
  std::string s(511, '\0');
  f.read(s.data(), (std::streamsize)s.size());
  s.resize((size_t)f.gcount());
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Runs with g_info_mutex held, which also guards the static buf. Defaults go in first and are
// replaced only when a read succeeds; board_name has no default text and stays empty on failure.
void gather_static() {
  std::memset(&g_info, 0, sizeof g_info);
  copy_text(g_info.board_version, sizeof g_info.board_version, "Unknown");
  copy_text(g_info.soc_id, sizeof g_info.soc_id, "Unknown");
  copy_text(g_info.build_date, sizeof g_info.build_date, "Unknown");
  static char buf[5000];
  if (set_info_cmd(unit_path(std::string(k_dt) + "board-name").c_str(), buf, sizeof buf) == 0)
    copy_text(g_info.board_name, sizeof g_info.board_name, buf);
  if (set_info_cmd(unit_path(std::string(k_dt) + "board-version").c_str(), buf, sizeof buf) == 0)
    copy_text(g_info.board_version, sizeof g_info.board_version, buf);
  if (set_info_cmd(unit_path("/sys/devices/soc0/soc_id").c_str(), buf, sizeof buf) == 0)
    copy_text(g_info.soc_id, sizeof g_info.soc_id, buf);
  if (set_info_cmd(unit_path("/sys/devices/system/cpu/present").c_str(), buf, sizeof buf) == 0) {
    const size_t n = std::strlen(buf);
    // The last character of a range such as "0-3" is the highest CPU number: '3' is 51, and 51 -
    // 47 gives 4 CPUs.
    if (n > 0) g_info.cpu_count = (unsigned char)buf[n - 1] - 47;
  }
  g_info.cpu_mhz = 1800;
  char uname_out[100];
  if (set_system_cmd(std::vector<std::string>{"uname", "-v"}, uname_out, sizeof uname_out) == 0)
    std::snprintf(g_info.build_date, sizeof g_info.build_date, "%s : %s", __DATE__, __TIME__);
  const vexaapi_t* media = board_services_media();
  if (media && media->version) {
    copy_text(g_info.lib_version, 10, media->version);
    g_first = false;
  }
}

}  // namespace

int is_low_power(int& flag) {
  uint32_t v = 0;
  // A missing or short property reads as 0. The return value is 0 either way, so callers must look
  // at flag.
  flag = read_dt_word("low_power_uboot", v) ? (int)v : 0;
  return 0;
}

int get_ip_interface(int index, char* text) {
  // Cleared first so that an index without a name yields an empty string, not old buffer contents.
  text[0] = 0;
  const char* name = net_interface_name(index);
  if (name) Socket_GetMyAddr(text, name);
  OS_MSleep(100);
  return 0;
}

int get_mac_interface(int index, char* text) {
  const char* name = net_interface_name(index);
  if (!name) return -1;
  Socket_GetMacAddr(name, text);
  // text needs room for 18 bytes: 17 characters and the NUL.
  if (!text[0]) std::strcpy(text, "00:00:00:00:00:00");
  return 0;
}

// Three results: -1 for an index without a name, 0 when the command fails or its output lacks the
// name, 1 when the name is found.
int is_net_interface_exist(int index) {
  const char* name = net_interface_name(index);
  if (!name) return -1;
  std::string out(k_ip_addr_buf, '\0');
  if (set_system_cmd(std::vector<std::string>{"ip", "addr"}, out.data(), k_ip_addr_buf) != 0) return 0;
  return std::strstr(out.c_str(), name) ? 1 : 0;
}

int get_system_info(system_info_t& info) {
  // The lock stays held through the outside command and the pause in get_ip_interface, so
  // concurrent callers wait for the whole refresh.
  std::lock_guard<std::mutex> lock(g_info_mutex);
  if (g_first) gather_static();
  // Both addresses are reset on each call, or an interface that has gone would leave its old
  // address in the cached record.
  copy_text(g_info.ip_addr, sizeof g_info.ip_addr, "0.0.0.0");
  copy_text(g_info.mac_addr, sizeof g_info.mac_addr, "00:00:00:00:00:00");
  if (is_net_interface_exist(0) == 1) {
    char t[32];
    get_mac_interface(0, t);
    copy_text(g_info.mac_addr, sizeof g_info.mac_addr, t);
    get_ip_interface(0, t);
    copy_text(g_info.ip_addr, sizeof g_info.ip_addr, t);
  }
  info = g_info;
  return 0;
}

void reset_system_info() {
  std::lock_guard<std::mutex> lock(g_info_mutex);
  g_first = true;
  std::memset(&g_info, 0, sizeof g_info);
}

std::string usb_controller_of(const std::string& path) {
  // Starts at 8 because eight hex digits must precede ".usb":
  // "/sys/devices/platform/32f10108.usb/usb1" gives "32f10108.usb". The leftmost match wins.
  for (size_t i = 8; i + 4 <= path.size(); ++i) {
    if (path.compare(i, 4, ".usb") != 0) continue;
    bool hex = true;
    for (size_t k = i - 8; k < i; ++k)
      if (!std::isxdigit((unsigned char)path[k])) {
        hex = false;
        break;
      }
    if (hex) return path.substr(i - 8, 12);
  }
  return "unknown";
}

std::vector<UsbController> get_usb_inventory() {
  const std::string base = unit_path("/sys/bus/usb/devices");
  std::set<std::string> controllers;
  std::map<std::string, std::vector<UsbDevice>> devices;
  DIR* d = ::opendir(base.c_str());
  if (d) {
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      const std::string entry = base + "/" + n;
      char real[PATH_MAX];
      if (n.rfind("usb", 0) == 0) {
        // Root hubs only register their controller, so one with nothing plugged in is still
        // listed.
        if (::realpath(entry.c_str(), real) && real[0]) controllers.insert(usb_controller_of(real));
        continue;
      }
      // Device entries look like "1-1.2". Names with a colon, such as "1-1:1.0", are interfaces of
      // a device and would list it again.
      if (n.empty() || !std::isdigit((unsigned char)n[0]) || n.find('-') == std::string::npos ||
          n.find(':') != std::string::npos)
        continue;
      // The sysfs entries are links; the controller's name appears only in the resolved path.
      const std::string rp = ::realpath(entry.c_str(), real) ? std::string(real) : std::string();
      const std::string ctl = usb_controller_of(rp);
      controllers.insert(ctl);
      UsbDevice dev;
      dev.name = n;
      dev.id_vendor = read_trimmed(entry + "/idVendor");
      dev.id_product = read_trimmed(entry + "/idProduct");
      dev.manufacturer = read_trimmed(entry + "/manufacturer");
      dev.product = read_trimmed(entry + "/product");
      devices[ctl].push_back(dev);
    }
    ::closedir(d);
  }
  std::vector<UsbController> out;
  for (const auto& c : controllers) {
    UsbController uc;
    uc.name = c;
    uc.devices = devices[c];
    // readdir promises no order. The sort is by text, so "1-10" comes before "1-2".
    std::sort(uc.devices.begin(), uc.devices.end(),
              [](const UsbDevice& a, const UsbDevice& b) { return a.name < b.name; });
    out.push_back(std::move(uc));
  }
  return out;
}

std::vector<UsbController> get_usb_controllers(USB_DEVICE_t which) {
  const char* want = which == USB_DEVICE_32F10100 ? "32f10100.usb" : which == USB_DEVICE_32F10108 ? "32f10108.usb" : nullptr;
  std::vector<UsbController> out;
  if (!want) return out;
  // The inventory is a temporary that lives until the loop ends, so moving entries out of it is
  // fine.
  for (auto& c : get_usb_inventory())
    if (c.name == want) out.push_back(std::move(c));
  return out;
}

double cpu_load_of(const std::string& stat_text) {
  std::istringstream in(stat_text);
  std::string label;
  in >> label;
  unsigned long long v[10] = {};
  for (auto& x : v)
    if (!(in >> x)) break;
  unsigned long long total = 0;
  // Only eight fields are summed, as the guest times after them are already part of user and nice.
  // For "cpu 100 0 50 850" the total is 1000, idle (v[3]) is 850 and the result is 15.0.
  for (int i = 0; i < 8; ++i) total += v[i];
  if (total == 0) return 0.0;
  return (double)(total - v[3]) * 100.0 / (double)total;
}

int get_cpu_percent() {
  auto figure = [] {
    std::ifstream f("/proc/stat");
    std::string line;
    std::getline(f, line);
    return cpu_load_of(line);
  };
  const double first = figure();
  std::fprintf(stderr, "%s.%d initial_cpu_usage(%f)\n\r", __FUNCTION__, __LINE__, first);
  // Blocks the caller while the kernel's counters move on between the two readings.
  OS_MSleep(1000);
  const double second = figure();
  std::fprintf(stderr, "%s.%d final_cpu_usage(%f)\n\r", __FUNCTION__, __LINE__, first);
  const int diff = (int)(second - first);
  std::printf("CPU usage during sleep period: %d%%\n", diff);
  return diff;
}

int get_interface_count() {
  std::string out(k_ip_addr_buf, '\0');
  if (set_system_cmd(std::vector<std::string>{"ip", "addr"}, out.data(), k_ip_addr_buf) != 0) return -1;
  int n = 0;
  // Stepping past each hit keeps strstr from finding the same one again; "inet6" matches too.
  for (const char* p = out.c_str(); (p = std::strstr(p, "inet")) != nullptr; p += 4) ++n;
  return n - 1;
}

// Exact, case-sensitive match: "Mar" gives 3, while "mar", "March" and null give -1.
int month2number(const char* text) {
  static const char* const months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (!text) return -1;
  for (int i = 0; i < 12; ++i)
    if (std::strcmp(text, months[i]) == 0) return i + 1;
  return -1;
}
