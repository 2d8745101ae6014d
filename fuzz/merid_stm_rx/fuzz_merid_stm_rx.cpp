// Microcontroller bytes into reply frames: every frame holds 1 to 255 data
// bytes whose sum with the sync, id and length bytes is the checksum, and the
// same frame rebuilt by the request builder (when short enough) is accepted
// again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "merid/merid_stm.h"

using namespace merid_stm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RxDecoder rx;
  for (size_t i = 0; i < size; ++i) {
    const RxDecoder::result r = rx.feed(data[i]);
    if (r == RxDecoder::EMPTY && rx.raw_count() != HEADER) std::abort();
    if (r != RxDecoder::FRAME) continue;
    if (rx.length() < 1 || rx.length() > REPLY_MAX) std::abort();
    if (rx.length() > DATA_MAX) continue;
    uint8_t frame[FRAME_MAX];
    const int n = build_frame(rx.id(), rx.data(), rx.length(), frame);
    if (n != HEADER + rx.length()) std::abort();
    RxDecoder again;
    RxDecoder::result last = RxDecoder::MORE;
    for (int k = 0; k < n; ++k) last = again.feed(frame[k]);
    if (last != RxDecoder::FRAME || again.id() != rx.id() || again.length() != rx.length() ||
        std::memcmp(again.data(), rx.data(), static_cast<size_t>(rx.length())) != 0)
      std::abort();
  }
  return 0;
}
