// Any text as "event_data.cfg": what loads has names of at most 29 characters,
// AI muxes 1 to 4 and actions whose type is their alternative; written again
// it loads to a list that writes the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "merid_events/event_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<event_params_new_t> list;
  if (decode_events_cfg(text, list) != 0) {
    if (!list.empty()) std::abort();
    return 0;
  }
  for (const auto& e : list) {
    if (strnlen(e.name, sizeof e.name) > 29) std::abort();
    if (e.ai_trigger_mux < 1 || e.ai_trigger_mux > 4) std::abort();
    for (const auto& a : e.actions)
      if (action_type(a) != static_cast<int32_t>(a.index())) std::abort();
  }
  const std::string once = encode_events_cfg(list);
  std::vector<event_params_new_t> back;
  if (decode_events_cfg(once, back) != 0 || back.size() != list.size()) std::abort();
  if (encode_events_cfg(back) != once) std::abort();
  return 0;
}
