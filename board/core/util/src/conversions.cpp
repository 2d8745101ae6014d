/*
 * Converts hexadecimal text to VISCA bytes, finds the first file that matches a pattern and
 * derives a serial number from a MAC address; the functions share no state.
 */
#include <glob.h>

#include <cstdio>
#include <cstring>

#include "aux_utils.h"
#include "sys_info.h"
#include "unit_paths.h"
#include "util/board_util.h"

// Spaces are accepted anywhere, so a text of nothing but spaces passes; an empty one does not.
bool is_hex_string_local(const std::string& text) {
  if (text.empty()) return false;
  for (const char c : text)
    if (c != ' ' && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

std::vector<uint8_t> hex2visca(const std::string& text) {
  std::string bytes;
  if (!is_hex_string_local(text) || !hex_text_to_bytes(text, bytes)) return {};
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

bool find_file_part_name(const std::string& pattern, std::string& path) {
  const std::string root = unit_root();
  // Zeroed so that globfree below is valid whatever glob returned.
  glob_t g{};
  const int r = ::glob(unit_path(pattern).c_str(), 0, nullptr, &g);
  bool found = false;
  if (r == 0 && g.gl_pathc > 0) {
    std::string first = g.gl_pathv[0];
    // Back to a unit path: the root prefix is not part of the answer.
    if (!root.empty() && first.compare(0, root.size(), root) == 0) first.erase(0, root.size());
    path = first;
    found = true;
  }
  globfree(&g);
  return found;
}

int get_serial_num(std::string& text) {
  char mac[32] = {};
  get_mac_interface(0, mac);
  char out[16];
  // Leading zeros are not printed, so the text can be shorter than eight digits: 0x00ab12cd
  // becomes "ab12cd".
  std::snprintf(out, sizeof out, "%x", crc32(0, mac, std::strlen(mac)));
  text = out;
  return 0;
}
