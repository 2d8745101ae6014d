// Input: one selector byte (bit 0: cpio, else tar), then the archive bytes.
#include "dizez/update_archive.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool cpio = data[0] & 1;
  const uint8_t* p = data + 1;
  size_t left = size - 1;
  dz::byte_reader read = [&](uint8_t* buf, size_t n) -> long {
    const size_t k = std::min(n, left);
    std::memcpy(buf, p, k);
    p += k;
    left -= k;
    return (long)k;
  };
  std::vector<std::string> top;
  std::string why;
  if (cpio)
    dz::check_cpio_stream(read, &top, &why);
  else
    dz::check_tar_stream(read, &top, &why);
  return 0;
}
