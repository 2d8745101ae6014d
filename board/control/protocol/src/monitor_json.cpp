/*
 * Turns a packed block of little-endian 32-bit counters into a JSON object with eleven named
 * groups of three counters each, or returns null when an object cannot be built.
 */
#include "monitor_json.h"

namespace {
const char* const kGroups[] = {"v_capture_cnt", "v_encoder_cnt", "a_capture_cnt",  "a_encoder_cnt",
                               "d_capture_cnt", "d_encoder_cnt", "record_cnt",     "raw_record_cnt",
                               "stream_cnt",    "display_cnt",   "muxer_cnt"};
const char* const kCounters[] = {"in_counter", "out_counter", "use_count"};

int32_t i32(const uint8_t* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                              (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24));
}
}  // namespace

json_t* monitor_counters_to_json(const uint8_t* p) {
  json_t* o = json_object();
  if (!o) return nullptr;
  for (int i = 0; i < 3; ++i)
    if (json_object_set_new(o, kCounters[i], json_integer(i32(p + 4 * i))) != 0) {
      json_decref(o);
      return nullptr;
    }
  return o;
}

json_t* monitor_info_to_json(const uint8_t* p) {
  json_t* o = json_object();
  if (!o) return nullptr;
  // Group g starts at 12 * g, so the last one starts at 120 and the caller must supply 132 bytes.
  for (int g = 0; g < 11; ++g) {
    json_t* c = monitor_counters_to_json(p + 12 * g);
    // json_object_set_new takes over c even when it fails, so only o is released.
    if (!c || json_object_set_new(o, kGroups[g], c) != 0) {
      json_decref(o);
      return nullptr;
    }
  }
  return o;
}
