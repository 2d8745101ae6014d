// Any datagram as the receiver takes it (at most 255 bytes, NUL ended): one
// that decodes carries its four members, and the plug-in's own text of them
// decodes to the same values.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "merid_events/event_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char buf[256];
  const size_t n = size < 255 ? size : 255;
  std::memcpy(buf, data, n);
  buf[n] = 0;
  ai_datagram_t d;
  if (decode_ai_datagram(buf, n, d) != 0) return 0;
  if (d.event != "ai") return 0;
  char text[128];
  const int len = std::snprintf(text, sizeof text, "{\"event\":\"ai\",\"mux\":%d,\"class\":%d,\"confidence\":%d}", d.mux,
                                d.cls, d.confidence);
  ai_datagram_t back;
  if (decode_ai_datagram(text, static_cast<size_t>(len), back) != 0) std::abort();
  if (back.event != "ai" || back.mux != d.mux || back.cls != d.cls || back.confidence != d.confidence) std::abort();
  return 0;
}
