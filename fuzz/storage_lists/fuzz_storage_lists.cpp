// Lines of "/nas_part" and the output of "sfdisk -d" as the storage code reads them.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "board_storage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    m_part_info p;
    if (storage_parse_list_line(line, p) && p.number < 0) __builtin_trap();
  }
  for (const auto& p : storage_parse_sfdisk(text))
    if (p.number < 0 || p.name != "p" + std::to_string(p.number)) __builtin_trap();
  return 0;
}
