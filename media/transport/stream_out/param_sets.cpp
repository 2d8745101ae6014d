#include "stream_out/param_sets.h"

#include <cstring>

namespace stream_out {

namespace {

// NAL unit types of the parameter sets.
constexpr int kH264Sps = 7;
constexpr int kH264Pps = 8;
constexpr int kHevcVps = 32;
constexpr int kHevcPps = 34;

bool is_param_set(ps_codec codec, uint8_t first) {
  if (codec == ps_codec::h264) {
    const int t = first & 0x1F;
    return t == kH264Sps || t == kH264Pps;
  }
  const int t = (first >> 1) & 0x3F;
  return t >= kHevcVps && t <= kHevcPps;
}

// Offset of the next start code (00 00 01) at or after `from`, and its
// length (3, or 4 with a leading zero); size when there is none. Looks for
// the 01 with memchr (vectorised) and checks the two zeros before it, so a
// picture's slice data is passed over at memory speed, not byte by byte.
size_t next_start(const uint8_t* d, size_t size, size_t from, size_t* code_len) {
  size_t j = from + 2;
  while (j < size) {
    const void* hit = std::memchr(d + j, 1, size - j);
    if (!hit) break;
    j = static_cast<size_t>(static_cast<const uint8_t*>(hit) - d);
    if (d[j - 1] == 0 && d[j - 2] == 0) {
      const size_t i = j - 2;
      const bool four = i > from && d[i - 1] == 0;
      *code_len = four ? 4 : 3;
      return four ? i - 1 : i;
    }
    ++j;
  }
  *code_len = 0;
  return size;
}

}  // namespace

bool param_sets::complete(const uint8_t* au, size_t size, std::vector<uint8_t>& out) {
  static const uint8_t kStart[4] = {0, 0, 0, 1};
  std::vector<uint8_t> found;
  size_t len = 0;
  size_t at = next_start(au, size, 0, &len);
  while (at < size) {
    const size_t body = at + len;
    size_t next_len = 0;
    const size_t next = next_start(au, size, body, &next_len);
    if (body < next && is_param_set(codec_, au[body])) {
      found.insert(found.end(), kStart, kStart + 4);
      found.insert(found.end(), au + body, au + next);
    }
    at = next;
    len = next_len;
  }
  if (!found.empty()) {
    sets_.swap(found);
    return false;
  }
  if (sets_.empty() || size == 0) return false;
  out.clear();
  out.reserve(sets_.size() + size);
  out.insert(out.end(), sets_.begin(), sets_.end());
  out.insert(out.end(), au, au + size);
  return true;
}

}  // namespace stream_out
