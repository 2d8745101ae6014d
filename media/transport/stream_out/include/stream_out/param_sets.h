// Parameter sets of an H.264 or H.265 elementary stream (Annex B): the
// MPEG-TS output puts the last ones seen in front of every access unit that
// does not carry its own, so a reader that joins the stream at any moment can
// parse and decode from the first picture it gets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace stream_out {

enum class ps_codec { h264, hevc };

class param_sets {
 public:
  explicit param_sets(ps_codec codec) : codec_(codec) {}

  // Looks at one access unit: one that carries parameter sets replaces the
  // kept ones and goes out as it is (returns false); one without them gets
  // the kept sets in front, written into `out` (returns true), unless none
  // were seen yet (false).
  bool complete(const uint8_t* au, size_t size, std::vector<uint8_t>& out);

  const std::vector<uint8_t>& kept() const { return sets_; }

 private:
  ps_codec codec_;
  std::vector<uint8_t> sets_;  // each with a 4-byte start code
};

}  // namespace stream_out
