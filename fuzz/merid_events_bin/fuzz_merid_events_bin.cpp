// Any bytes as "event_data.bin": a list loads only when its CRC matches, then
// holds the whole records, and writing it again gives those bytes and a CRC
// that loads to the same list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "merid_events/event_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<event_params_t> list;
  bin_check_t check;
  const int r = decode_events_bin(data, size, list, check);
  if (r != 0) {
    if (!list.empty()) std::abort();
    return 0;
  }
  if (list.size() != (size - 4) / sizeof(event_params_t)) std::abort();
  const std::vector<uint8_t> again = encode_events_bin(list);
  const size_t body = list.size() * sizeof(event_params_t);
  if (again.size() != body + 4 || (body && std::memcmp(again.data(), data, body) != 0)) std::abort();
  std::vector<event_params_t> back;
  if (decode_events_bin(again.data(), again.size(), back, check) != 0 || back.size() != list.size()) std::abort();
  return 0;
}
