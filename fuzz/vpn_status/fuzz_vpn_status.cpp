// Any text as "ipsec status" output, OpenVPN's log and "ip route" output
// through the VPN manager's readers; on short texts the results must equal
// the regular expressions the readers stand for.
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>

#include "vpn/vpn_parse.h"

using namespace vpn;

namespace {

bool dotted(const std::string& s, size_t max_part) {
  if (s.empty()) return true;
  int dots = 0;
  size_t part = 0;
  for (char c : s) {
    if (c == '.') {
      if (part == 0) return false;
      ++dots, part = 0;
    } else if (c >= '0' && c <= '9') {
      if (++part > max_part) return false;
    } else {
      return false;
    }
  }
  return dots == 3 && part > 0;
}

// The expressions (std::regex recurses per character: short lines only).
void compare_with_regex(const std::string& text, const std::string& a, const std::string& b,
                        const std::string& server, const std::string& client) {
  static const std::regex ipsec(R"((\d{1,3}(?:\.\d{1,3}){3})/\d+\s+===\s+(\d{1,3}(?:\.\d{1,3}){3})/\d+)");
  static const std::regex route(R"(route (\d+\.\d+\.\d+\.\d+))");
  static const std::regex src(R"(src ([0-9]+\.[0-9]+\.[0-9]+\.[0-9]+))");
  std::string ra, rb;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("Bypass LAN") != std::string::npos) continue;
    std::smatch m;
    if (std::regex_search(line, m, ipsec)) {
      ra = m[1], rb = m[2];
      break;
    }
  }
  if (ra != a || rb != b) std::abort();
  std::smatch m;
  if ((std::regex_search(text, m, route) ? std::string(m[1]) : std::string()) != server) std::abort();
  if ((std::regex_search(text, m, src) ? std::string(m[1]) : std::string()) != client) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const IpsecSummary s = ipsec_summary(text);
  if ((s == IpsecSummary::NO_OUTPUT) != text.empty()) std::abort();
  std::string a, b, server, client;
  const bool found = extract_ipsec_ip_and_subnet(text, a, b);
  if (found != !a.empty() || !dotted(a, 3) || !dotted(b, 3) || a.empty() != b.empty()) std::abort();
  if (extract_ovpn_server_ip(text, server) == server.empty() || !dotted(server, size)) std::abort();
  const std::string tun = filter_tun_src_lines(text);
  if (tun.size() > text.size() + 1) std::abort();
  extract_ovpn_client_ip(tun, client);
  if (!dotted(client, size)) std::abort();
  std::string direct;
  extract_ovpn_client_ip(text, direct);
  if (size <= 512) compare_with_regex(text, a, b, server, direct);
  return 0;
}
