// The AI-encode files read back from a hostile disk. The first byte picks the
// file (class list, regions, polygons), the rest is its content. Whatever a
// reader accepts must survive its own writer: save and load again give the
// same lists.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ai_encode_cfg.h"
#include "fuzz_scratch.h"

namespace {

void write_file(const char* path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path, "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
}

bool same_classes(const std::vector<model_data_t>& a, const std::vector<model_data_t>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].model_index != b[i].model_index) return false;
    if (std::strncmp(a[i].model_name, b[i].model_name, sizeof a[i].model_name) != 0) return false;
    const auto& ca = a[i].class_data_vect;
    const auto& cb = b[i].class_data_vect;
    if (ca.size() != cb.size()) return false;
    for (size_t j = 0; j < ca.size(); ++j) {
      if (ca[j].class_id != cb[j].class_id || ca[j].enabled != cb[j].enabled || ca[j].quality != cb[j].quality ||
          ca[j].confidence != cb[j].confidence || std::strncmp(ca[j].name, cb[j].name, sizeof ca[j].name) != 0)
        return false;
    }
  }
  return true;
}

bool same_regions(const std::vector<ai_enc_region_t>& a, const std::vector<ai_enc_region_t>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].region_id != b[i].region_id || a[i].classes.size() != b[i].classes.size()) return false;
    if (!a[i].classes.empty() &&
        std::memcmp(a[i].classes.data(), b[i].classes.data(), a[i].classes.size() * sizeof a[i].classes[0]) != 0)
      return false;
  }
  return true;
}

bool same_polygons(const std::vector<ai_enc_polygon_t>& a, const std::vector<ai_enc_polygon_t>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].polygon_id != b[i].polygon_id || a[i].region_id != b[i].region_id ||
        a[i].points.size() != b[i].points.size())
      return false;
    if (!a[i].points.empty() &&
        std::memcmp(a[i].points.data(), b[i].points.data(), a[i].points.size() * sizeof a[i].points[0]) != 0)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The files are opened by relative name, in the working directory.
  static const std::string dir = fuzz_scratch_dir("fuzz_ai_cfg_files");
  if (::chdir(dir.c_str()) != 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t* body = data + 1;
  const size_t len = size - 1;
  switch (data[0] % 3) {
    case 0: {
      write_file(AI_CLASS_FILE, body, len);
      class_cfg_vect.clear();
      if (loadFromFile() != 0) {
        if (!class_cfg_vect.empty()) __builtin_trap();  // a refused file changes nothing
        break;
      }
      const std::vector<model_data_t> first = class_cfg_vect;
      if (saveToFile() != 0) std::abort();
      class_cfg_vect.clear();
      if (loadFromFile() != 0 || !same_classes(first, class_cfg_vect)) __builtin_trap();
      class_cfg_vect.clear();
      break;
    }
    case 1: {
      write_file(AI_REGION_FILE, body, len);
      region_list.clear();
      if (load_regions_from_file() != 0) break;
      const std::vector<ai_enc_region_t> first = region_list;
      if (save_regions_to_file() != 0) std::abort();
      if (!region_list.empty()) __builtin_trap();  // a successful save empties the list
      if (load_regions_from_file() != 0 || !same_regions(first, region_list)) __builtin_trap();
      region_list.clear();
      break;
    }
    default: {
      write_file(AI_POLYGON_FILE, body, len);
      polygon_list.clear();
      if (load_polygons_from_file() != 0) break;
      const std::vector<ai_enc_polygon_t> first = polygon_list;
      if (save_polygons_to_file() != 0) std::abort();
      if (!polygon_list.empty()) __builtin_trap();
      if (load_polygons_from_file() != 0 || !same_polygons(first, polygon_list)) __builtin_trap();
      polygon_list.clear();
      break;
    }
  }
  return 0;
}
