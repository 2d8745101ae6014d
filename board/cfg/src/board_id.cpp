/*
 * Reads the board id from a device-tree property of four big-endian bytes, so 00 00 01 02 gives
 * 258.
 */
#include "board_id.h"

#include "unit_paths.h"

#include <cstdint>
#include <cstdio>
#include <string>

int get_board_id(int& id) {
  const char* path = "/proc/device-tree/drova_board_info/board-id";
  FILE* f = std::fopen(unit_path(path).c_str(), "rb");
  if (f == nullptr) {
    printf("%s.%d ERROR  %s not exit \n\r", __FUNCTION__, __LINE__, path);
    return -1;
  }
  unsigned char b[4];
  // On a short read id keeps the caller's value, so callers set it beforehand.
  if (std::fread(b, 1, 4, f) == 4)
    id = static_cast<int>((uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]});
  std::fclose(f);
  return 0;
}
