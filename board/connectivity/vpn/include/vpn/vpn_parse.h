// Pure readers of what the tunnel programs report: the summary and the
// address line of "ipsec status", the server route in OpenVPN's log and the
// tunnel's source address in "ip route". No state, no I/O: the VPN manager
// and the fuzz target call them on any text.
#pragma once

#include <string>

namespace vpn {

// What "ipsec status" says, tested as plain text searches of the whole output
// in this order: nothing at all, "1 up,", "1 connecting", "0 up, 0 connecting".
enum class IpsecSummary { NO_OUTPUT, UP, CONNECTING, DOWN, UNKNOWN };
IpsecSummary ipsec_summary(const std::string& status);

// The first line without "Bypass LAN" that holds
// "<a.b.c.d>/<n> === <e.f.g.h>/<m>" (one to three digits per part, blanks
// around "==="): local = a.b.c.d, subnet = e.f.g.h, both without their prefix
// lengths. False (both empty) when no line matches.
bool extract_ipsec_ip_and_subnet(const std::string& status, std::string& local, std::string& subnet);

// The address after the first "route " followed by four dot-separated digit
// runs in OpenVPN's log text (the pushed "route 10.8.0.1"); false when none.
bool extract_ovpn_server_ip(const std::string& log, std::string& server);

// The lines of "ip route" output that mention both "tun" and "src".
std::string filter_tun_src_lines(const std::string& routes);
// The address after the first "src " followed by four dot-separated digit
// runs; false when none.
bool extract_ovpn_client_ip(const std::string& routes, std::string& client);

}  // namespace vpn
