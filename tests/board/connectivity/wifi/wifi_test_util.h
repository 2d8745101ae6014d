// Stubs of the radio tools for the Wi-Fi tests: shell scripts in <root>/bin,
// first on PATH, that run for real while the command runner only records the
// rest (<root>/cmd.log), unless a test names more real programs.
//   lsusb: prints <root>/fake/lsusb (nothing when missing).
//   iw: prints <root>/fake/iw_scan and exits 0; with <root>/fake/iw_fail it
//     prints that file on standard error and exits 1 instead.
//   wpa_supplicant, hostapd: record their arguments in <root>/fake/<name>.log.
//   dhclient: records its arguments; without "-r" it runs busybox udhcpc on
//     wlan0 once (the interface brought up first, as dhclient does), whose script sets the leased address and default route
//     with ifconfig and ip (real DHCP against the peer's dhcpd; no route
//     with <root>/fake/no_route).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "unit_test_support.h"

namespace wifi_test {

inline std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

inline size_t count_of(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

inline void write_script(const unit_test::TempRoot& root, const std::string& name, const std::string& body) {
  root.write("/bin/" + name, "#!/bin/sh\n" + body);
  ::chmod(root.at("/bin/" + name).c_str(), 0755);
}

// Installs the stubs, PATH, the command log and the dry runner with `real`
// (comma list) run for real besides the stubs.
inline void install_stubs(const unit_test::TempRoot& root, const std::string& real = "") {
  const std::string r = root.path();
  root.write("/fake/.keep", "");
  write_script(root, "lsusb", "cat '" + r + "/fake/lsusb' 2>/dev/null\nexit 0\n");
  write_script(root, "iw",
               "echo \"$*\" >> '" + r + "/fake/iw.log'\n"
               "if [ -f '" + r + "/fake/iw_fail' ]; then cat '" + r + "/fake/iw_fail' >&2; exit 1; fi\n"
               "cat '" + r + "/fake/iw_scan' 2>/dev/null\nexit 0\n");
  for (const char* name : {"wpa_supplicant", "hostapd"})
    write_script(root, name, "echo \"$*\" >> '" + r + "/fake/" + name + ".log'\nexit 0\n");
  write_script(root, "dhclient",
               "echo \"$*\" >> '" + r + "/fake/dhclient.log'\n"
               "[ \"$1\" = \"-r\" ] && exit 0\n"
               "ip link set \"$1\" up\n"
               "exec busybox udhcpc -i \"$1\" -n -q -t 10 -T 1 -s '" + r + "/bin/lease.sh' >/dev/null 2>&1\n");
  write_script(root, "lease.sh",
               "[ \"$1\" = bound ] || exit 0\n"
               "ifconfig \"$interface\" \"$ip\" netmask \"$subnet\" up\n"
               "[ -f '" + r + "/fake/no_route' ] || ip route add default via \"$router\" dev \"$interface\"\n");
  const char* path = std::getenv("PATH");
  ::setenv("PATH", (r + "/bin:" + (path ? path : "/usr/sbin:/usr/bin:/sbin:/bin")).c_str(), 1);
  ::setenv("UNIT_CMD_LOG", (r + "/cmd.log").c_str(), 1);
  ::setenv("UNIT_CMD_DRY", "1", 1);
  std::string list = "lsusb,iw,wpa_supplicant,hostapd,dhclient";
  if (!real.empty()) list += "," + real;
  ::setenv("UNIT_CMD_REAL", list.c_str(), 1);
}

// The real program `name` on PATH past the stubs of root ("" when there is none).
inline std::string real_tool(const unit_test::TempRoot& root, const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream in(path ? path : "");
  std::string dir;
  while (std::getline(in, dir, ':')) {
    if (dir.empty() || dir == root.path() + "/bin") continue;
    const std::string p = dir + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

inline void remove_stubs_env() {
  ::unsetenv("UNIT_CMD_LOG");
  ::unsetenv("UNIT_CMD_DRY");
  ::unsetenv("UNIT_CMD_REAL");
}

// lsusb lines of the two adapter families.
inline const char* const kLsusbBroadcom = "Bus 001 Device 003: ID 04b4:bd29 Cypress Semiconductor Corp. CYW43\n";
inline const char* const kLsusbRealtek = "Bus 001 Device 004: ID 2357:0107 TP-Link TL-WN821N v5\n";
inline const char* const kLsusbOther = "Bus 001 Device 001: ID 1d6b:0002 Linux Foundation 2.0 root hub\n";

}  // namespace wifi_test
