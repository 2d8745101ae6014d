// The texts the Wi-Fi manager hands to its tools: the value checks (SSID,
// passphrase, IPv4 address) and the generated files (hostapd, the hotspot's
// DHCP server, the open-network block of wpa_supplicant). Pure functions.
#pragma once

#include <string>

namespace wifi_texts {

// 1..32 bytes, no control character (below 0x20, 0x7F) and no '"'.
bool ssid_ok(const std::string& ssid);
// 8..63 printable ASCII characters (0x20..0x7E), the rule of the WPA tools.
bool passphrase_ok(const std::string& pass);
// A dotted IPv4 address of exactly four decimal octets, printed back in
// canonical form into out; false for anything else.
bool ipv4_canonical(const std::string& text, std::string& out);

// "/etc/hostapd.conf" for a WPA2 network (the passphrase must not be empty).
std::string hostapd_conf(const std::string& ssid, const std::string& pass);
// "/etc/dhcp/dhcpd_wlan.conf" (eight lines, inner ones indented by four spaces).
std::string dhcpd_conf(const std::string& subnet, const std::string& netmask, const std::string& range_min,
                       const std::string& range_max, const std::string& router);
// "/etc/wpa_supplicant.conf" for an open network.
std::string open_network_conf(const std::string& ssid);

}  // namespace wifi_texts
