// Address and MAC texts as they come from the control protocol or the
// configuration: the strict parsers that guard command lines and generated
// files must accept exactly their forms, and what they accept must survive
// the way back to text.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "net_utils.h"

namespace {

// Four groups of one to three decimal digits separated by dots, each <= 255.
bool dotted_quad_form(const std::string& s) {
  int groups = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    unsigned v = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) v = v * 10 + unsigned(s[i++] - '0');
    size_t n = i - start;
    if (n == 0 || n > 3 || v > 255) return false;
    ++groups;
    if (i == s.size()) return groups == 4;
    if (s[i] != '.' || groups == 4) return false;
    ++i;
  }
}

bool mac_form(const std::string& s) {
  if (s.size() != 17) return false;
  for (size_t i = 0; i < 17; ++i) {
    if (i % 3 == 2 ? s[i] != ':' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The C-string view of the input ends at its first NUL, as a text field would.
  const std::string text(reinterpret_cast<const char*>(data), size);
  const char* s = text.c_str();
  const std::string c_text(s);

  uint32_t addr = 0xDEADBEEF;
  const bool strict = parse_ipv4_strict(s, &addr);
  if (strict != dotted_quad_form(c_text)) __builtin_trap();
  if (strict) {
    char back[16];
    uint32_t again = 0;
    if (!parse_ipv4_strict(ipv4_to_text(addr, back), &again) || again != addr) __builtin_trap();
  }
  (void)is_valid_ip(s);
  (void)is_valid_mask(s);

  const bool mac = is_strict_mac(s);
  if (mac != mac_form(c_text)) __builtin_trap();
  if (mac && !is_valid_mac(s)) {
    if (c_text != "00:00:00:00:00:00") __builtin_trap();
  }
  unsigned char bytes[6] = {0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5};
  str2mac(s, bytes);
  if (mac) {
    char back[18];
    std::string lower = c_text;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (lower != mac2str(bytes, back)) __builtin_trap();
  }
  return 0;
}
