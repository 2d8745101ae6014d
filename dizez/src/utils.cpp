#include "dizez/utils.h"

#include "cmd_runner.h"
#include "systemlog.h"
#include "unit_paths.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace dz {

const char* const AppNames[APP_ID_COUNT + 1] = {
    "APP_NAME_NONE",   "APP_NAME_QUAD_DVR", "APP_NAME_TRVX",    "APP_NAME_NAS_CONTROL",
    "APP_NAME_QUORRIL", "APP_NAME_MICROHARD", "APP_NAME_PYRRIN", "APP_NAME_HVK",
    "APP_NAME_KOLVET", "APP_NAME_PANORAMA", "APP_NAME_TRACKING", "APP_NAME_COUNT"};

namespace {
const char* const default_ip[NET_IF_COUNT] = {"192.168.0.30", "192.168.1.30", "192.168.2.30", "192.168.3.30",
                                              "192.168.4.30"};
const char* const default_gw[NET_IF_COUNT] = {"192.168.0.1", "192.168.1.1", "192.168.2.1", "192.168.3.1",
                                              "192.168.4.1"};
std::atomic<int> g_update_busy{0};

bool all_digits(const char* s) {
  if (!*s) return false;
  for (; *s; ++s)
    if (!std::isdigit((unsigned char)*s)) return false;
  return true;
}

// Reads a whole small file (at most `limit` bytes); false when it cannot be opened.
bool read_small(const std::string& path, std::string& out, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buf[512];
  while (out.size() < limit) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
    if (n <= 0) break;
    out.append(buf, (size_t)n);
  }
  ::close(fd);
  return true;
}
}  // namespace

int get_app_id() {
  std::string text;
  const std::string path = unit_path("/management/APP_RUN");
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    // Read at every network step: said once per process.
    static std::atomic<bool> said{false};
    if (!said.exchange(true))
      systemlog_event(SYSTEMLOG_ERROR, "%s.%d /management/APP_RUN is %s, not a file: read as no application (id 0)\n\r",
                      __FUNCTION__, __LINE__, S_ISDIR(st.st_mode) ? "a directory" : "no regular file");
    return 0;
  }
  if (!read_small(path, text, 49)) return 0;
  text = text.c_str();  // up to the first NUL
  const std::string name = "APP_NAME_" + text;
  for (int i = 0; i < APP_ID_COUNT; ++i)
    if (name == AppNames[i]) return i;
  return 0;
}

const char* get_default_ip(int index) { return default_ip[(index >= 0 && index < NET_IF_COUNT) ? index : 0]; }
const char* get_default_gw(int index) { return default_gw[(index >= 0 && index < NET_IF_COUNT) ? index : 0]; }

int proc_find(const std::string& name) {
  DIR* d = ::opendir("/proc");
  if (!d) {
    std::perror("can't open /proc");
    return -1;
  }
  int found = -1;
  while (dirent* e = ::readdir(d)) {
    if (!all_digits(e->d_name)) continue;
    std::string cl;
    if (!read_small(std::string("/proc/") + e->d_name + "/cmdline", cl, 511)) continue;
    size_t end = 0;
    while (end < cl.size() && cl[end] != '\0' && cl[end] != ' ') ++end;
    if (end > 0 && cl.compare(0, end, name) == 0 && end == name.size()) {
      found = std::atoi(e->d_name);
      break;
    }
  }
  ::closedir(d);
  return found;
}

int set_info_cmd(const std::string& path, std::string& out, size_t size) {
  std::string text;
  if (!read_small(path, text, size + 1)) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d System cmd failed\n", __FUNCTION__, __LINE__);
    return -1;
  }
  if (text.empty() || text.size() >= size) return -1;
  if (text.back() == '\n') text.pop_back();
  out = text;
  return 0;
}

int set_system_cmd(const std::vector<std::string>& argv, std::string& out, size_t size) {
  cmdr_opts o;
  o.flags = CMDR_CAPTURE | CMDR_DISCARD_ERR;
  o.out = &out;
  o.timeout_ms = 30000;
  int st = cmdr_run(argv, o);
  if (st < 0) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d System cmd failed\n", __FUNCTION__, __LINE__);
    return -1;
  }
  if (out.size() >= size) return -1;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return st;
}

int is_mounted(const std::string& path) {
  struct stat a, b;
  const std::string parent = path + "/..";
  if (::stat(path.c_str(), &a) != 0 || ::stat(parent.c_str(), &b) != 0) return 0;
  return a.st_dev != b.st_dev ? 1 : 0;
}

bool has_mount_below(const std::string& path) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  const std::string prefix = path + "/";
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string id, parent, devno, root, point;
    if (!(ls >> id >> parent >> devno >> root >> point)) continue;
    if (point.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

int get_boot_source() {
  std::string text;
  if (!read_small(unit_path("/proc/cmdline"), text, 500)) {
    my_print(1, "%s.%d boot source not found!\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  if (text.find("/dev/mmcblk2p1") != std::string::npos) return 0;
  if (text.find("/dev/mmcblk2p2") != std::string::npos) return 1;
  if (text.find("/dev/nfs") != std::string::npos) return 2;
  return 3;
}

int is_nfs() {
  std::string text;
  if (!read_small(unit_path("/proc/cmdline"), text, 4096)) return 0;
  return text.find("nfs") != std::string::npos ? 1 : 0;
}

bool parse_ipv4(const std::string& text, uint32_t* addr) {
  if (text.empty() || text.size() > 15) return false;
  in_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  if (addr) *addr = ntohl(a.s_addr);
  return true;
}

std::string ipv4_text(uint32_t addr) {
  char buf[20];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", (addr >> 24) & 0xFF, (addr >> 16) & 0xFF, (addr >> 8) & 0xFF,
                addr & 0xFF);
  return buf;
}

std::string clean_ipv4(const std::string& text) {
  uint32_t a = 0;
  return parse_ipv4(text, &a) ? ipv4_text(a) : std::string();
}

bool is_valid_ip_i(uint32_t a) {
  const unsigned o0 = a >> 24, o1 = (a >> 16) & 0xFF, o2 = (a >> 8) & 0xFF, o3 = a & 0xFF;
  if (o0 == 0 || o3 == 0) return false;
  if (o0 == 255 || o1 == 255 || o2 == 255 || o3 == 255) return false;
  if ((a & 0xF0000000u) == 0xE0000000u) return false;
  return true;
}

bool is_valid_ip(const std::string& text) {
  uint32_t a = 0;
  return parse_ipv4(text, &a) && is_valid_ip_i(a);
}

bool is_valid_mask_i(uint32_t mask) { return mask >= 0xFFFF0000u && mask != 0xFFFFFFFFu; }

int m_print_level = 1;

int my_print(int level, const char* fmt, ...) {
  if (level > m_print_level) return 0;
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  return 0;
}

std::mutex& records_mutex() {
  static std::mutex m;
  return m;
}

int get_update_state() { return g_update_busy.load(); }
void set_update_state(int busy) { g_update_busy.store(busy); }

void name_this_thread(const char* name) {
  char n[16];
  std::snprintf(n, sizeof n, "%s", name);
  pthread_setname_np(pthread_self(), n);
}

}  // namespace dz
