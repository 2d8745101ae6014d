// Frame messages from the outside process: an accepted one always names a
// frame inside the shared area that is as long as its geometry needs.
#include <cstdint>
#include <cstdlib>

#include "fqueue/fqueue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fq_msg_t m{};
  if (fq_msg_acceptable(data, size, &m)) {
    if (static_cast<uint64_t>(m.offset) + m.size > FQ_AREA_SIZE) std::abort();
    if (m.width <= 0 || m.height <= 0) std::abort();
    if (m.size < fq_needed_bytes(m.width, m.height, m.format)) std::abort();
  }
  return 0;
}
