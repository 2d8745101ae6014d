// Parameter sets of the MPEG-TS output: access units (encoder output, or a
// network stream relayed as it came) through the scanner that keeps the last
// parameter sets and puts them in front of pictures without them. The first
// byte picks the codec; the rest is split into access units at each 0xFF 0xFE
// pair, so one input drives a sequence of units through one scanner.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "stream_out/param_sets.h"

namespace {

// Every kept unit starts with a 4-byte start code and is a parameter set.
void check_kept(const std::vector<uint8_t>& k, bool hevc) {
  if (k.empty()) return;
  if (k.size() < 5 || k[0] != 0 || k[1] != 0 || k[2] != 0 || k[3] != 1) abort();
  const uint8_t first = k[4];
  const int t = hevc ? (first >> 1) & 0x3F : first & 0x1F;
  if (hevc ? (t < 32 || t > 34) : (t != 7 && t != 8)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool hevc = data[0] & 1;
  stream_out::param_sets ps(hevc ? stream_out::ps_codec::hevc : stream_out::ps_codec::h264);
  std::vector<uint8_t> out;
  size_t from = 1;
  while (from <= size) {
    size_t end = from;
    while (end + 1 < size && !(data[end] == 0xFF && data[end + 1] == 0xFE)) ++end;
    if (end + 1 >= size) end = size;
    const std::vector<uint8_t> kept_before = ps.kept();
    if (ps.complete(data + from, end - from, out)) {
      // The kept sets, then the unit unchanged.
      if (out.size() != kept_before.size() + (end - from)) abort();
      for (size_t i = 0; i < kept_before.size(); ++i)
        if (out[i] != kept_before[i]) abort();
      for (size_t i = 0; i < end - from; ++i)
        if (out[kept_before.size() + i] != data[from + i]) abort();
    }
    check_kept(ps.kept(), hevc);
    from = end + 2;
  }
  return 0;
}
