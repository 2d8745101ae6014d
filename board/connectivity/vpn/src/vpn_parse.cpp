// Readers of the tunnel programs' reports. Written as small scanners rather
// than std::regex: they match exactly what the expressions
//   (\d{1,3}(?:\.\d{1,3}){3})/\d+\s+===\s+(\d{1,3}(?:\.\d{1,3}){3})/\d+
//   route (\d+\.\d+\.\d+\.\d+)        src ([0-9]+\.[0-9]+\.[0-9]+\.[0-9]+)
// match (leftmost match, greedy digits), but run in linear time without
// recursion on any length of text.
#include "vpn/vpn_parse.h"

#include <cstring>

namespace vpn {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// The character class \s of the regular expressions (C locale).
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// A run of digits at i of at least min and at most max characters, followed
// by something that is not a digit (the pattern's next character never is);
// the position after it, or npos.
size_t digits(const std::string& s, size_t i, size_t min, size_t max) {
  size_t j = i;
  while (j < s.size() && is_digit(s[j])) ++j;
  const size_t n = j - i;
  return n >= min && n <= max ? j : std::string::npos;
}

// Four dot-separated digit runs of min..max digits at i; the end, or npos.
size_t quad(const std::string& s, size_t i, size_t min, size_t max) {
  for (int part = 0; part < 4; ++part) {
    i = digits(s, i, min, max);
    if (i == std::string::npos) return i;
    if (part < 3) {
      if (i >= s.size() || s[i] != '.') return std::string::npos;
      ++i;
    }
  }
  return i;
}

// "<quad>/<digits>" with one to three digits per part; the end, or npos.
size_t quad_prefix(const std::string& s, size_t i) {
  i = quad(s, i, 1, 3);
  if (i == std::string::npos || i >= s.size() || s[i] != '/') return std::string::npos;
  return digits(s, i + 1, 1, std::string::npos);
}

// The whole pattern at start; fills the groups.
bool ipsec_line_at(const std::string& s, size_t start, std::string& local, std::string& subnet) {
  size_t i = quad_prefix(s, start);
  if (i == std::string::npos) return false;
  const size_t local_end = s.find('/', start);
  size_t j = i;
  while (j < s.size() && is_space(s[j])) ++j;
  if (j == i || s.compare(j, 3, "===") != 0) return false;
  j += 3;
  const size_t k0 = j;
  while (j < s.size() && is_space(s[j])) ++j;
  if (j == k0) return false;
  const size_t sub_start = j;
  if (quad_prefix(s, sub_start) == std::string::npos) return false;
  local = s.substr(start, local_end - start);
  subnet = s.substr(sub_start, s.find('/', sub_start) - sub_start);
  return true;
}

// The first "<word><quad of 1+ digits>" in text: the quad.
bool word_then_quad(const std::string& text, const char* word, std::string& out) {
  const size_t n = std::strlen(word);
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    const size_t end = quad(text, at + n, 1, std::string::npos);
    if (end != std::string::npos) {
      out = text.substr(at + n, end - at - n);
      return true;
    }
  }
  return false;
}

}  // namespace

IpsecSummary ipsec_summary(const std::string& status) {
  if (status.empty()) return IpsecSummary::NO_OUTPUT;
  if (status.find("1 up,") != std::string::npos) return IpsecSummary::UP;
  if (status.find("1 connecting") != std::string::npos) return IpsecSummary::CONNECTING;
  if (status.find("0 up, 0 connecting") != std::string::npos) return IpsecSummary::DOWN;
  return IpsecSummary::UNKNOWN;
}

bool extract_ipsec_ip_and_subnet(const std::string& status, std::string& local, std::string& subnet) {
  local.clear();
  subnet.clear();
  size_t begin = 0;
  while (begin <= status.size()) {
    size_t end = status.find('\n', begin);
    if (end == std::string::npos) end = status.size();
    const std::string line = status.substr(begin, end - begin);
    if (line.find("Bypass LAN") == std::string::npos) {
      // Every match starts at a digit, at most three digits before the end of
      // its run (the first part has one to three digits); leftmost first.
      size_t i = 0;
      while (i < line.size()) {
        if (!is_digit(line[i])) {
          ++i;
          continue;
        }
        size_t run_end = i;
        while (run_end < line.size() && is_digit(line[run_end])) ++run_end;
        for (size_t s = run_end - i > 3 ? run_end - 3 : i; s < run_end; ++s)
          if (ipsec_line_at(line, s, local, subnet)) return true;
        i = run_end;
      }
    }
    if (end == status.size()) break;
    begin = end + 1;
  }
  return false;
}

bool extract_ovpn_server_ip(const std::string& log, std::string& server) {
  server.clear();
  return word_then_quad(log, "route ", server);
}

std::string filter_tun_src_lines(const std::string& routes) {
  std::string out;
  size_t begin = 0;
  while (begin < routes.size()) {
    size_t end = routes.find('\n', begin);
    if (end == std::string::npos) end = routes.size();
    const std::string line = routes.substr(begin, end - begin);
    if (line.find("tun") != std::string::npos && line.find("src") != std::string::npos) out += line + "\n";
    begin = end + 1;
  }
  return out;
}

bool extract_ovpn_client_ip(const std::string& routes, std::string& client) {
  client.clear();
  return word_then_quad(routes, "src ", client);
}

}  // namespace vpn
