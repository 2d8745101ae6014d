// A connection's bytes as a peer sends them, through the frame reader's hunt,
// header check and frame sizing. Every delivered frame starts A5 A5 with a
// matching CRC-8, carries a count of at most 240, is exactly as long as its
// header says (a write request: 24 + its data length, at most 232), and never
// reaches past the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "microhard/tcp_link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t pos = 0;
  size_t delivered_bytes = 0;
  auto recv_exact = [&](uint8_t* dst, int n) {
    if (n < 0 || (size_t)n > size - pos) return false;
    std::memcpy(dst, data + pos, (size_t)n);
    pos += (size_t)n;
    return true;
  };
  auto deliver = [&](const uint8_t* f, int n) {
    if (n < TCPL_HEADER || f[0] != TCPL_SYNC || f[1] != TCPL_SYNC) std::abort();
    if (tcpl_header_crc(f) != f[3]) std::abort();
    uint32_t count;
    std::memcpy(&count, f + 12, 4);
    if (count > (uint32_t)TCPL_MAX_COUNT) std::abort();
    if (f[2] == TCPL_WRITE_REQ && count >= (uint32_t)TCPL_REQ_COUNT) {
      uint32_t len;
      std::memcpy(&len, f + 20, 4);
      if (len > (uint32_t)TCPL_MAX_WRITE_DATA || (size_t)n != TCPL_REQUEST + len) std::abort();
    } else if ((size_t)n != TCPL_HEADER + count) {
      std::abort();
    }
    delivered_bytes += (size_t)n;
  };
  while (tcpl_read_frame(recv_exact, deliver)) {
  }
  if (delivered_bytes > size) std::abort();
  return 0;
}
