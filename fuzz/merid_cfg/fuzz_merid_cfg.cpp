// The Merid settings store loading any file content: parsing, moving a damaged
// file aside and reading every group must survive any text; what it saves must
// load again to the same field values.
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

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

int fuzz_app_id() { return 6; }

void write_file(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
}

// Every group written in creation order, then the document as compact text:
// two stores with the same field values and document order give the same text.
std::string field_values(MeridCFG& cfg) {
  for (auto& it : cfg.items) it->write();
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  if (!cfg.document->Accept(w)) std::abort();
  return std::string(sb.GetString(), sb.GetSize());
}

// Same shape and values; a floating-point number may differ in its last bits
// (the store's parser does not round every long decimal to the nearest double,
// so such a number can move by an ulp at each save), nothing else may.
bool same_values(const rapidjson::Value& a, const rapidjson::Value& b) {
  if (a.IsNumber() && b.IsNumber() && (a.IsDouble() || b.IsDouble())) {
    const double x = a.GetDouble(), y = b.GetDouble();
    if (x == y || (std::isnan(x) && std::isnan(y))) return true;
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

bool same_store(MeridCFG& x, MeridCFG& y) {
  const std::string tx = field_values(x), ty = field_values(y);
  if (tx == ty) return true;
  rapidjson::Document dx, dy;
  if (dx.Parse(tx.c_str(), tx.size()).HasParseError() || dy.Parse(ty.c_str(), ty.size()).HasParseError()) return false;
  return same_values(dx, dy);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_root = fuzz_scratch_dir("fuzz_merid_cfg");
  ::setenv("UNIT_ROOT", g_root.c_str(), 1);
  ::setenv("UNIT_CMD_LOG", "/dev/null", 1);
  ::setenv("UNIT_CMD_DRY", "1", 1);
  merid_cfg_set_app_id_provider(fuzz_app_id);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::remove_all(g_root, ec);
  fs::create_directories(g_root + "/management", ec);
  write_file(g_root + "/management/pyrrin1.cfg", data, size);

  MeridCFG first;
  first.load();
  if (first.items.size() != 61) std::abort();
  if (first.save() != 0) std::abort();
  MeridCFG second;
  second.load();
  if (!same_store(first, second)) std::abort();
  return 0;
}
