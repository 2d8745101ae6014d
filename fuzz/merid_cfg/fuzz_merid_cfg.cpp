// The Merid settings store loading any file content: parsing, moving a damaged
// file aside and reading every group must survive any text; what it saves must
// load again to the same field values.
#include <rapidjson/document.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "merid_cfg/merid_cfg.h"
#include "fuzz_scratch.h"

namespace {

std::string g_root;
std::string g_file;

int fuzz_app_id() { return 6; }

void write_file(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
}

// Same shape and values; a floating-point number may differ in its last bits
// (the store's parser does not round every long decimal to the nearest double,
// so such a number can move by an ulp at each save), nothing else may. A
// value JSON cannot hold (NaN, infinity) is never equal: no file could keep it.
bool same_values(const rapidjson::Value& a, const rapidjson::Value& b) {
  if (a.IsNumber() && b.IsNumber() && (a.IsDouble() || b.IsDouble())) {
    const double x = a.GetDouble(), y = b.GetDouble();
    if (!std::isfinite(x) || !std::isfinite(y)) return false;
    if (x == y) return true;
    return std::fabs(x - y) <= 1e-12 * std::fmax(std::fabs(x), std::fabs(y));
  }
  if (a.GetType() != b.GetType()) return false;
  if (a.IsObject()) {
    if (a.MemberCount() != b.MemberCount()) return false;
    for (auto ia = a.MemberBegin(), ib = b.MemberBegin(); ia != a.MemberEnd(); ++ia, ++ib)
      if (ia->name != ib->name || !same_values(ia->value, ib->value)) return false;
    return true;
  }
  if (a.IsArray()) {
    if (a.Size() != b.Size()) return false;
    for (rapidjson::SizeType i = 0; i < a.Size(); ++i)
      if (!same_values(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

// No value JSON cannot hold (NaN, infinity) anywhere in a document: the
// store's writer would refuse to save it.
bool all_finite(const rapidjson::Value& v) {
  if (v.IsDouble()) return std::isfinite(v.GetDouble());
  if (v.IsObject()) {
    for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it)
      if (!all_finite(it->value)) return false;
  } else if (v.IsArray()) {
    for (const auto& e : v.GetArray())
      if (!all_finite(e)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_root = fuzz_scratch_dir("fuzz_merid_cfg");
  ::setenv("UNIT_ROOT", g_root.c_str(), 1);
  ::setenv("UNIT_CMD_LOG", "/dev/null", 1);
  ::setenv("UNIT_CMD_DRY", "1", 1);
  merid_cfg_set_app_id_provider(fuzz_app_id);
  std::error_code ec;
  std::filesystem::create_directories(g_root + "/management", ec);
  g_file = g_root + "/management/pyrrin1.cfg";
  return 0;
}

// The two stores live across inputs: a load on a store that already loaded
// resets every group to its defaults before reading, as a reload on the unit
// does, so each input starts from the same state without building the 61
// groups of two stores anew. The folder holds the file and, after a damaged
// one, the copy set aside, which is removed at once.
//
// The saved document must load back as the same document (so every group
// reads the same field values from it); then every group of the first store
// is written into its document, as a change on the unit is, and what it
// wrote must still be a document the store can save.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MeridCFG first;
  static MeridCFG second;
  write_file(g_file, data, size);

  first.load();
  if (first.items.size() != 61) std::abort();
  if (::access(g_file.c_str(), F_OK) != 0) {  // set aside as damaged
    std::error_code ec;
    std::filesystem::remove_all(g_root + "/management", ec);
    std::filesystem::create_directories(g_root + "/management", ec);
  }
  if (first.save() != 0) std::abort();
  second.load();
  if (!same_values(*first.document, *second.document)) std::abort();
  for (auto& it : first.items) it->write();
  if (!all_finite(*first.document)) std::abort();
  return 0;
}
