// The Merid settings store loading any file content: parsing, moving a damaged
// file aside and reading every group must survive any text; what it saves must
// load again to the same field values.
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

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
  if (field_values(first) != field_values(second)) std::abort();
  return 0;
}
