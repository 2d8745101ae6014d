#include <string>

#include "aux_utils.h"

namespace {
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

bool hex_text_to_bytes(const std::string& text, std::string& bytes) {
  if (text.empty()) return false;
  std::string digits;
  for (const char c : text) {
    if (c == ' ') continue;
    if (nibble(c) < 0) return false;
    digits.push_back(c);
  }
  if (digits.size() % 2 != 0) return false;
  std::string out;
  for (size_t i = 0; i < digits.size(); i += 2)
    out.push_back(static_cast<char>((nibble(digits[i]) << 4) | nibble(digits[i + 1])));
  bytes = std::move(out);
  return true;
}
