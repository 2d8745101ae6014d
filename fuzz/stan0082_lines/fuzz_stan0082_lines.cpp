// The DEF STAN 00-82 receiver's line assembler: one RTP payload per input
// into a small frame whose size and sampling the first bytes choose. The
// frame buffer is exactly as large as the frame, so any write outside it is
// caught by the address sanitizer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "stan0082/rfc4175.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const int width = 1 + data[0] % 64;
  const int height = 1 + data[1] % 32;
  static const int codes[] = {stan::SAMPLING_422, stan::SAMPLING_444, stan::SAMPLING_RGB, stan::SAMPLING_420, 0};
  const stan::layout_t l = stan::sampling_layout(codes[data[2] % 5]);
  const bool marker = (data[3] & 1) != 0;
  const int bpp = l.out_bytes_per_pixel > 0 ? l.out_bytes_per_pixel : 1;
  std::vector<uint8_t> frame(static_cast<size_t>(width) * height * bpp);
  bool complete = false;
  const int rc = stan::fill_rfc4175_video_frame(data + 4, static_cast<int>(size - 4), marker, l, width, height,
                                                frame.data(), static_cast<int>(frame.size()), &complete);
  if (rc != 0 && rc != -1) abort();
  if (rc == 0 && complete != marker) abort();
  return 0;
}
