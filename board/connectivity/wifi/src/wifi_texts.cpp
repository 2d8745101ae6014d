#include "wifi/wifi_texts.h"

#include <cstdint>

#include "net_utils.h"

namespace wifi_texts {

bool ssid_ok(const std::string& ssid) {
  if (ssid.empty() || ssid.size() > 32) return false;
  for (unsigned char c : ssid)
    if (c < 0x20 || c == 0x7F || c == '"') return false;
  return true;
}

bool passphrase_ok(const std::string& pass) {
  if (pass.size() < 8 || pass.size() > 63) return false;
  for (unsigned char c : pass)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

bool ipv4_canonical(const std::string& text, std::string& out) {
  uint32_t a = 0;
  if (text.find('\0') != std::string::npos || !parse_ipv4_strict(text.c_str(), &a)) return false;
  char buf[16];
  out = ipv4_to_text(a, buf);
  return true;
}

std::string hostapd_conf(const std::string& ssid, const std::string& pass) {
  std::string t;
  t += "interface=wlan0\n";
  t += "driver=nl80211\n";
  t += "ssid=" + ssid + "\n";
  t += "hw_mode=g\n";
  t += "channel=6\n";
  t += "wmm_enabled=1\n";
  t += "macaddr_acl=0\n";
  t += "auth_algs=1\n";
  t += "ignore_broadcast_ssid=0\n";
  t += "wpa=2\n";
  t += "wpa_passphrase=" + pass + "\n";
  t += "wpa_key_mgmt=WPA-PSK\n";
  t += "wpa_pairwise=TKIP\n";
  t += "rsn_pairwise=CCMP\n";
  return t;
}

std::string dhcpd_conf(const std::string& subnet, const std::string& netmask, const std::string& range_min,
                       const std::string& range_max, const std::string& router) {
  const size_t dot = subnet.rfind('.');
  const std::string prefix = dot == std::string::npos ? subnet : subnet.substr(0, dot);
  std::string t;
  t += "subnet " + subnet + " netmask " + netmask + " {\n";
  t += "    range " + range_min + " " + range_max + ";\n";
  t += "    option domain-name-servers 8.8.8.8, 8.8.4.4;\n";
  t += "    option routers " + router + ";\n";
  t += "    option broadcast-address " + prefix + ".255;\n";
  t += "    default-lease-time 600;\n";
  t += "    max-lease-time 7200;\n";
  t += "}\n";
  return t;
}

std::string open_network_conf(const std::string& ssid) {
  return "network={\nssid=\"" + ssid + "\"\nkey_mgmt=NONE\n}\n";
}

}  // namespace wifi_texts
