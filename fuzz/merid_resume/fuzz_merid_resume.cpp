// Any bytes as "resume_events.bin": every whole value is taken or dropped,
// the kept ones are at most 1000, and they write back to the same values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "merid_events/event_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<int32_t> good, bad;
  decode_resume(data, size, good, bad);
  if (good.size() + bad.size() != size / 4) std::abort();
  for (int32_t v : good)
    if (static_cast<uint32_t>(v) > MERID_RESUME_MAX_ID) std::abort();
  for (int32_t v : bad)
    if (static_cast<uint32_t>(v) <= MERID_RESUME_MAX_ID) std::abort();
  const std::vector<uint8_t> again = encode_resume(good);
  std::vector<int32_t> g2, b2;
  decode_resume(again.data(), again.size(), g2, b2);
  if (g2 != good || !b2.empty()) std::abort();
  return 0;
}
