// The media library's readers of the AI encode settings files on hostile
// bytes. The first byte picks the file (class list, regions, polygons), the
// rest is its content. Nothing a count says may size memory beyond what the
// bytes hold, and the box selection runs over whatever was accepted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ai_encode/ai_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t which = data[0] % 3;
  const uint8_t* body = data + 1;
  const size_t n = size - 1;
  aienc::settings_t s;
  if (which == 0) {
    if (aienc::parse_class_cfg(body, n, s.class_cfg_vect)) {
      size_t bytes = 8;
      for (const auto& m : s.class_cfg_vect) bytes += aienc::kModelHeadBytes + m.classes.size() * aienc::kClassBytes;
      if (bytes > n) std::abort();
    }
  } else if (which == 1) {
    if (aienc::parse_regions(body, n, s.region_map)) {
      size_t entries = 0;
      for (const auto& [id, r] : s.region_map) entries += r.classes.size();
      if (entries * sizeof(aienc::ai_enc_reion_class_t) > n) std::abort();
    }
  } else {
    if (aienc::parse_polygons(body, n, s.polygon_list)) {
      size_t points = 0;
      for (const auto& p : s.polygon_list) points += p.points.size();
      if (points * sizeof(aienc::position_t) > n) std::abort();
    }
  }
  // A detection taken from the input's first bytes goes through the rules.
  yolo_res_t d{};
  if (n >= sizeof(d)) __builtin_memcpy(&d, body, sizeof(d));
  int w = 0, h = 0;
  for (bool region : {false, true}) {
    if (aienc::select_box(s, region, d, w, h) && (w <= 0 || h <= 0)) std::abort();
  }
  return 0;
}
