#include "net_utils.h"

#include "dizez/mac_store.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

#include "aux_utils.h"
#include "cmd_runner.h"
#include "network.h"
#include "oslite.h"
#include "qbxr_cfg.h"
#include "socket_layer.h"
#include "systemlog.h"
#include "unit_paths.h"

uint32_t is_valid_mac_addr = 0;

const char* const dhcpd_file_txt =
    "ddns-update-style none;\n"
    "default-lease-time 600;\n"
    "max-lease-time 7200;\n"
    "authoritative;\n"
    "log-facility local7;\n"
    "subnet %s netmask %s {\n"
    "range %s %s;\n"
    "option broadcast-address %s;\n"
    "option routers %s;\n"
    "option domain-name \"local\";\n"
    "interface %s;\n"
    "}";

namespace {

constexpr int k_interfaces = 5;
const char* const k_default_ip[k_interfaces] = {"192.168.0.30", "192.168.1.30", "192.168.2.30", "192.168.3.30",
                                                "192.168.4.30"};
const char* const k_default_gw[k_interfaces] = {"192.168.0.1", "192.168.1.1", "192.168.2.1", "192.168.3.1",
                                                "192.168.4.1"};
const char* const k_default_mask = "255.255.255.0";

std::mutex g_mac_mutex;
std::string g_mac_own[k_interfaces];  // used when no configuration holder exists

networking_interface* net_record(int index) {
  if (!ex_qbrx_cfg || index < 0 || index >= k_interfaces) return nullptr;
  return ex_qbrx_cfg->at<networking_interface>(SLOT_networking_interface + index);
}

int run(const std::vector<std::string>& argv, unsigned flags = 0) {
  cmdr_opts o;
  o.flags = flags;
  return cmdr_run(argv, o);
}

// A checked address for a command: the strict parse of text when it passes
// its rule, else the fallback.
std::string checked_addr(const std::string& text, bool is_mask, const char* fallback, bool* used_fallback) {
  uint32_t a = 0;
  char buf[16];
  if (parse_ipv4_strict(text.c_str(), &a) && (is_mask ? is_valid_mask_i(a) : is_valid_ip_i(a))) {
    *used_fallback = false;
    return ipv4_to_text(a, buf);
  }
  *used_fallback = true;
  return fallback;
}

void add_local_routes(const char* name) {
  run({"route", "add", "-net", "127.0.0.0", "netmask", "255.0.0.0", "lo"});
  run({"route", "add", "-net", "224.0.0.0/4", "dev", name});
}

bool read_counter(const char* name, const char* which, unsigned long long& value) {
  if (!name) return false;
  std::ifstream f(unit_path(std::string("/sys/class/net/") + name + "/statistics/" + which));
  if (!f.is_open()) return false;
  unsigned long long v = 0;
  if (f >> v) value = v;
  return true;
}

// Appends captured text to out the way a line-by-line pipe reader does.
int copy_lines(const std::string& text, char* out, int size) {
  size_t used = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t len = (nl == std::string::npos ? text.size() : nl + 1) - pos;
    if (len > 4998) len = 4998;
    if (used + len >= (size_t)size) return -1;
    std::memcpy(out + used, text.data() + pos, len);
    used += len;
    out[used] = 0;
    pos += len;
  }
  out[used] = 0;
  if (used > 0 && out[used - 1] == '\n') out[used - 1] = 0;
  return 0;
}

}  // namespace

// ---- names, rules, defaults ---------------------------------------------------

const char* net_interface_name(int index) {
  switch (index) {
    case 0: return "eth0";
    case 1: return "usb0";
    case 2: return "wwan0";
    case 3: return "eth1";
    default: return nullptr;
  }
}

bool is_valid_ip_i(uint32_t a) {
  const uint32_t o1 = a >> 24, o2 = (a >> 16) & 0xFF, o3 = (a >> 8) & 0xFF, o4 = a & 0xFF;
  if (o1 == 0 || o4 == 0) return false;
  if (o1 == 255 || o2 == 255 || o3 == 255 || o4 == 255) return false;
  if (o1 >= 224 && o1 <= 239) return false;
  return true;
}

bool is_valid_ip(const char* text) { return is_valid_ip_i(Socket_Str2Addr(text)); }

bool is_valid_mask_i(uint32_t m) { return (m & 0xFFFF0000u) == 0xFFFF0000u && m != 0xFFFFFFFFu; }

bool is_valid_mask(const char* text) { return is_valid_mask_i(Socket_Str2Addr(text)); }

bool is_valid_mac(const char* text) {
  if (!text || std::strlen(text) != 17) return false;
  for (int i : {2, 5, 8, 11, 14})
    if (text[i] != ':') return false;
  return std::strcmp(text, "00:00:00:00:00:00") != 0;
}

bool is_valid_mac_i(uint32_t value) { return value != 0; }
bool is_valid_net_interface(int index) { return index == 0 || index == 1 || index == 3; }
bool is_valid_net_mode(int mode) {
  const int m = mode & ~0x80;
  return m == 0 || m == 1 || m == 2;
}
bool is_valid_net_type(int type) { return type == 0 || type == 1; }

const char* get_default_ip(int index) { return k_default_ip[(index >= 0 && index < k_interfaces) ? index : 0]; }
const char* get_default_gw(int index) { return k_default_gw[(index >= 0 && index < k_interfaces) ? index : 0]; }
const char* get_default_mask(int) { return k_default_mask; }
uint32_t get_default_ip_i(int index) { return Socket_Str2Addr(get_default_ip(index)); }
uint32_t get_default_gw_i(int index) { return Socket_Str2Addr(get_default_gw(index)); }
uint32_t get_default_mask_i(int index) { return Socket_Str2Addr(get_default_mask(index)); }

bool parse_ipv4_strict(const char* text, uint32_t* addr) {
  if (!text) return false;
  uint32_t v = 0;
  const char* p = text;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (*p != '.') return false;
      ++p;
    }
    int digits = 0;
    unsigned octet = 0;
    while (std::isdigit((unsigned char)*p)) {
      if (++digits > 3) return false;
      octet = octet * 10 + unsigned(*p - '0');
      ++p;
    }
    if (digits == 0 || octet > 255) return false;
    v = (v << 8) | octet;
  }
  if (*p != '\0') return false;
  if (addr) *addr = v;
  return true;
}

char* ipv4_to_text(uint32_t a, char* out) {
  std::snprintf(out, 16, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
  return out;
}

bool is_strict_mac(const char* text) {
  if (!text || std::strlen(text) != 17) return false;
  for (int i = 0; i < 17; ++i) {
    if (i % 3 == 2) {
      if (text[i] != ':') return false;
    } else if (!std::isxdigit((unsigned char)text[i])) {
      return false;
    }
  }
  return true;
}

// ---- MAC addresses ---------------------------------------------------------

void mac_from_clock(uint64_t t, unsigned char out[6]) {
  unsigned char b[8];
  for (int i = 0; i < 8; ++i) b[i] = (unsigned char)(t >> (8 * i));
  uint32_t v16 = (uint32_t)(t & 0xFFFF);
  for (unsigned char c : b) v16 = crc16_table[((v16 >> 8) ^ c) & 0xFF] ^ ((v16 << 8) & 0xFFFF);
  uint32_t v32 = ~(uint32_t)(t >> 32);
  for (unsigned char c : b) v32 = crc32_tab[(v32 ^ c) & 0xFF] ^ (v32 >> 8);
  v32 = ~v32;
  for (int i = 0; i < 4; ++i) out[i] = (unsigned char)(v32 >> (8 * i));
  out[0] = (unsigned char)((out[0] & 0xFE) | 0x02);
  out[4] = (unsigned char)(v16 & 0xFF);
  out[5] = (unsigned char)(v16 >> 8);
}

void new_mac_address(unsigned char out[6]) {
  const uint64_t t = OS_GetMHClock();
  mac_from_clock(t, out);
  std::fprintf(stderr, "%llu mac[%x:%x:%x:%x:%x:%x]\n\r", (unsigned long long)t, out[0], out[1], out[2], out[3],
               out[4], out[5]);
}

char* mac2str(const unsigned char mac[6], char* text) {
  std::sprintf(text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return text;
}

void str2mac(const char* text, unsigned char mac[6]) {
  if (!text) return;
  if (std::strlen(text) == 17) {
    for (int i : {2, 5, 8, 11, 14})
      if (text[i] != ':') return;
  }
  unsigned v[6];
  int n = std::sscanf(text, "%02x:%02x:%02x:%02x:%02x:%02x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
  for (int i = 0; i < n && i < 6; ++i) mac[i] = (unsigned char)v[i];
}

const char* mac_get(int index) {
  if (index < 0 || index >= k_interfaces) return "";
  std::lock_guard<std::mutex> lock(g_mac_mutex);
  networking_interface* rec = net_record(index);
  std::string& text = rec ? rec->mac : g_mac_own[index];
  if (is_valid_mac_addr & (1u << index)) return text.c_str();
  // The store the supervisor keeps too: both programs read, adopt and make
  // the same file the same way.
  std::string stored;
  if (mac_store::read_or_create(index, stored) != 0)
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d cannot write mac file[%s]; the address holds for this run\n\r",
                    __FUNCTION__, __LINE__, mac_store::file_path(index).c_str());
  text = stored;
  is_valid_mac_addr |= 1u << index;
  return text.c_str();
}

void mac_update(const char* text, int index) {
  if (!text || !mac_store::text_is_valid(text) || index < 0 || index >= k_interfaces) {
    std::fprintf(stderr, "ERROR: update worng mac(%s) \n\r", text ? text : "");
    return;
  }
  if (mac_store::store(index, text) != 0)
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d cannot write mac file of interface %d\n\r", __FUNCTION__, __LINE__,
                    index);
}

// ---- interface configuration ------------------------------------------------

int update_network_interface(int index) {
  if (is_nfs()) {
    std::fprintf(stderr, "%s.%d NFS mode can't set network\n", __FUNCTION__, __LINE__);
    return 0;
  }
  if (!is_valid_net_interface(index)) {
    systemlog_print(SYSTEMLOG_WARNING, "%s.%d interface %d cannot be set up here\n\r", __FUNCTION__, __LINE__, index);
    return -1;
  }
  networking_interface* rec = net_record(index);
  if (!rec) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d no configuration of interface %d\n\r", __FUNCTION__, __LINE__, index);
    return -1;
  }
  const char* name = net_interface_name(index);

  char cur[32] = {};
  Socket_GetMacAddr(name, cur);
  const std::string mac = mac_get(index);
  if (mac != cur) {
    if (is_strict_mac(mac.c_str()))
      run({"ifconfig", name, "hw", "ether", mac});
    else
      systemlog_print(SYSTEMLOG_WARNING, "%s.%d mac[%s] of %s is not valid, not set\n\r", __FUNCTION__, __LINE__,
                      mac.c_str(), name);
  }

  if (!is_valid_net_mode(rec->mode)) rec->mode = 1;
  const int mode = rec->mode & 0x7F;

  if (mode == 0) {
    run({"udhcpc", "-b", "-i", name});
    add_local_routes(name);
    return 0;
  }

  if (mode == 1) {
    bool fb = false;
    std::string ip = checked_addr(rec->ip, false, get_default_ip(index), &fb);
    if (fb) {
      systemlog_print(SYSTEMLOG_WARNING, "%s.%d addr[%s] is not valid set default ip\n\r", __FUNCTION__, __LINE__,
                      rec->ip.c_str());
      rec->ip = ip;
    }
    std::string mask = checked_addr(rec->mask, true, get_default_mask(index), &fb);
    if (fb) {
      systemlog_print(SYSTEMLOG_WARNING, "%s.%d mask[%s] is not valid set default mask\n\r", __FUNCTION__, __LINE__,
                      rec->mask.c_str());
      rec->mask = mask;
    }
    std::string gw = checked_addr(rec->gateway, false, get_default_gw(index), &fb);
    if (fb) {
      systemlog_print(SYSTEMLOG_WARNING, "%s.%d gateway[%s] is not valid set default gateway\n\r", __FUNCTION__,
                      __LINE__, rec->gateway.c_str());
      rec->gateway = gw;
    }
    run({"ifconfig", name, ip, "netmask", mask});
    run({"route", "add", "default", "gw", gw, name});
    add_local_routes(name);
    return 0;
  }

  // Static address with the DHCP server; defaults stand in for the commands only.
  run({"ip", "address", "flush", "dev", name});
  run({"ifconfig", name, "down"});
  bool fb = false;
  const std::string ip = checked_addr(rec->ip, false, get_default_ip(index), &fb);
  const std::string mask = checked_addr(rec->mask, true, get_default_mask(index), &fb);
  const std::string gw = checked_addr(rec->gateway, false, get_default_gw(index), &fb);
  run({"ifconfig", name, ip, "netmask", mask});
  run({"route", "add", "default", "gw", gw, name});
  run_dhcpd(index);
  add_local_routes(name);
  return 0;
}

int run_dhcpd(int index) {
  static const char* const names[4] = {"eth0", "usb0", "wlan0", "eth1"};
  if (index < 0 || index > 3) return 0;
  const char* name = names[index];
  std::fprintf(stderr, "%s.%d set dhcp server\n", __FUNCTION__, __LINE__);

  networking_interface* rec = net_record(index);
  if (!rec) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d no configuration of interface %d\n\r", __FUNCTION__, __LINE__, index);
    return -1;
  }
  struct field {
    const char* what;
    const std::string* text;
    uint32_t value;
  } f[] = {{"subnet", &rec->subnet, 0},
           {"range_min", &rec->range_min, 0},
           {"range_max", &rec->range_max, 0},
           {"mask", &rec->mask, 0},
           {"gateway", &rec->gateway, 0}};
  for (auto& x : f) {
    if (!parse_ipv4_strict(x.text->c_str(), &x.value)) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d %s[%s] is not an address, dhcp server not set\n\r", __FUNCTION__,
                      __LINE__, x.what, x.text->c_str());
      return -1;
    }
  }
  char subnet[16], rmin[16], rmax[16], mask[16], gw[16], bcast[16];
  ipv4_to_text(f[0].value, subnet);
  ipv4_to_text(f[1].value, rmin);
  ipv4_to_text(f[2].value, rmax);
  ipv4_to_text(f[3].value, mask);
  ipv4_to_text(f[4].value, gw);
  ipv4_to_text(f[0].value | ~f[3].value, bcast);

  char rel[48];
  std::snprintf(rel, sizeof rel, "/etc/dhcp/dhcpd_%s.conf", name);
  const std::string path = unit_path(rel);
  std::fprintf(stderr, "%s.%d subnet[%s] range_min[%s] max[%s] bcast[%s]\n", __FUNCTION__, __LINE__, subnet, rmin,
               rmax, bcast);
  std::fprintf(stderr, "%s.%d write dhcpd file[%s]\n", __FUNCTION__, __LINE__, path.c_str());
  FILE* out = std::fopen(path.c_str(), "w");
  if (!out) {
    systemlog_print(SYSTEMLOG_WARNING, "%s.%d open dhcpd file failed\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  std::fprintf(out, dhcpd_file_txt, subnet, mask, rmin, rmax, bcast, gw, name);
  const bool written = std::fflush(out) == 0 && !std::ferror(out);
  if (std::fclose(out) != 0 || !written) {
    systemlog_print(SYSTEMLOG_WARNING, "%s.%d write dhcpd file failed\n\r", __FUNCTION__, __LINE__);
    return -1;
  }

  if (::proc_find("dhcpd") >= 0) {
    run({"killall", "dhcpd"});
    const uint32_t start = OS_GetKHClock();
    while (::proc_find("dhcpd") >= 0) {
      if (OS_GetKHClock() - start > 1000) {
        systemlog_event(SYSTEMLOG_ERROR, "%s.%d killall dhcpd\n\r", __FUNCTION__, __LINE__);
        return -1;
      }
      OS_MSleep(10);
    }
  }
  OS_MSleep(100);
  const std::string leases = unit_path("/var/lib/dhcp/dhcpd.leases");
  if (!is_path_exist(leases)) run({"touch", leases});
  systemlog_print(SYSTEMLOG_INFO, "%s.%d run dhcp server\n\r", __FUNCTION__, __LINE__);
  run({"dhcpd", "-cf", path});
  return 0;
}

int enable_access_board_servers(int bits) {
  if (bits & 1) {
    systemlog_print(SYSTEMLOG_INFO, "%s.%d run telnetd\n\r", __FUNCTION__, __LINE__);
    run({"telnetd"});
  } else {
    run({"killall", "telnetd"});
    systemlog_print(SYSTEMLOG_INFO, "%s.%d disabled telnetd\n\r", __FUNCTION__, __LINE__);
  }
  if (bits & 2) {
    run({"tcpsvd", "-vE", "0.0.0.0", "21", "ftpd", "-w", "/"}, CMDR_BACKGROUND);
    systemlog_print(SYSTEMLOG_INFO, "%s.%d run ftpd\n\r", __FUNCTION__, __LINE__);
  } else {
    run({"killall", "tcpsvd"});
    systemlog_print(SYSTEMLOG_INFO, "%s.%d disabled ftpd\n\r", __FUNCTION__, __LINE__);
  }
  if (bits & 4) {
    systemlog_print(SYSTEMLOG_INFO, "%s.%d run sshd\n\r", __FUNCTION__, __LINE__);
    run({"/etc/init.d/sshd", "restart"});
  } else {
    systemlog_print(SYSTEMLOG_INFO, "%s.%d disabled sshd\n\r", __FUNCTION__, __LINE__);
    run({"/etc/init.d/sshd", "stop"});
  }
  if (bits & 8) {
    systemlog_print(SYSTEMLOG_INFO, "%s.%d run samba\n\r", __FUNCTION__, __LINE__);
    run({"nmbd"});
    run({"smbd"});
  } else {
    systemlog_print(SYSTEMLOG_INFO, "%s.%d disabled samba\n\r", __FUNCTION__, __LINE__);
    run({"killall", "smbd"});
    run({"killall", "nmbd"});
  }
  return 0;
}

// ---- text capture -------------------------------------------------------------

int set_system_cmd(const char* command, char* out, int size) {
  if (!command || !out || size <= 0) return -1;
  out[0] = 0;
  std::string text;
  cmdr_opts o;
  o.flags = CMDR_CAPTURE;
  o.out = &text;
  if (cmdr_shell(command, o) < 0) {
    std::printf("%s.%d System cmd failed\n", __FUNCTION__, __LINE__);
    return -1;
  }
  return copy_lines(text, out, size);
}

int set_system_cmd(const std::vector<std::string>& argv, char* out, int size) {
  if (!out || size <= 0) return -1;
  out[0] = 0;
  std::string text;
  cmdr_opts o;
  o.flags = CMDR_CAPTURE;
  o.out = &text;
  if (cmdr_run(argv, o) < 0) {
    std::printf("%s.%d System cmd failed\n", __FUNCTION__, __LINE__);
    return -1;
  }
  return copy_lines(text, out, size);
}

int set_info_cmd(const char* path, char* out, int size) {
  if (!path || !out || size <= 0) return -1;
  out[0] = 0;
  std::string text;
  if (!read_whole_file(path, text)) {
    std::fprintf(stderr, "%s.%d ***********************System cmd failed[%s]\n", __FUNCTION__, __LINE__, path);
    return -1;
  }
  // Device-tree texts end in a NUL: the text is what comes before it.
  const size_t nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  if (text.empty()) return -1;
  return copy_lines(text, out, size);
}

// ---- probes -------------------------------------------------------------------

bool is_default_gw(const char* name) {
  if (!name) return false;
  std::ifstream f("/proc/net/route");
  if (!f.is_open()) return false;
  std::string line;
  std::getline(f, line);  // header
  while (std::getline(f, line)) {
    char ifname[64] = {}, dest[64] = {};
    if (std::sscanf(line.c_str(), "%63s %63s", ifname, dest) != 2) continue;
    if (std::strcmp(ifname, name) == 0 && std::strcmp(dest, "00000000") == 0) return true;
  }
  return false;
}

bool read_tx_bytes(const char* name, unsigned long long& value) { return read_counter(name, "tx_bytes", value); }
bool read_rx_bytes(const char* name, unsigned long long& value) { return read_counter(name, "rx_bytes", value); }

bool isEthernetCableConnected(const char* name) {
  if (!name) return false;
  std::ifstream f(unit_path(std::string("/sys/class/net/") + name + "/carrier"));
  int v = 0;
  return f.is_open() && (f >> v) && v == 1;
}

bool interface_exists(const char* name) {
  if (!name) return false;
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    std::perror("getifaddrs");
    return false;
  }
  bool found = false;
  for (struct ifaddrs* i = list; i; i = i->ifa_next)
    if (i->ifa_name && std::strcmp(i->ifa_name, name) == 0) {
      found = true;
      break;
    }
  ::freeifaddrs(list);
  return found;
}

bool is_nfs() {
  char buf[500];
  if (set_info_cmd(unit_path("/proc/cmdline").c_str(), buf, sizeof buf) != 0) return false;
  return std::strstr(buf, "nfs") != nullptr;
}

bool run_cmd(const std::vector<std::string>& argv) { return cmdr_run(argv) == 0; }

int proc_find(const char* name, const char* const* words, int count) {
  if (!name) return -1;
  DIR* d = ::opendir("/proc");
  if (!d) {
    std::perror("can't open /proc");
    return -1;
  }
  int found = -1;
  while (dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    if (!*n || std::strspn(n, "0123456789") != std::strlen(n)) continue;
    std::ifstream f(std::string("/proc/") + n + "/cmdline", std::ios::binary);
    if (!f.is_open()) continue;
    std::string cl(512, '\0');
    f.read(cl.data(), (std::streamsize)cl.size());
    cl.resize((size_t)f.gcount());
    if (cl.empty() || std::strcmp(cl.c_str(), name) != 0) continue;
    std::string joined = cl;
    while (!joined.empty() && joined.back() == '\0') joined.pop_back();
    for (char& c : joined)
      if (c == '\0') c = ' ';
    bool all = true;
    for (int i = 0; i < count && words; ++i)
      if (!words[i] || joined.find(words[i]) == std::string::npos) {
        all = false;
        break;
      }
    if (all) {
      found = std::atoi(n);
      break;
    }
  }
  ::closedir(d);
  return found;
}

int setup_web() { return 0; }
void term_web() { run({"killall", "lighttpd"}); }
void term_network() {}
