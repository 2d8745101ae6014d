// One settings file per input, read by loadCFGFile under a scratch root; the
// same bytes parsed as JSON and, when they hold a "graphics" object, applied
// with setOverlayGraphicsParams. The dash step never becomes 0 or less.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <rapidjson/document.h>

#include "fuzz_scratch.h"
#include "kyb_control.h"

namespace {
KYBControl* control() {
  static KYBControl* k = [] {
    ::setenv("UNIT_ROOT", fuzz_scratch_dir("fuzz_kyb_settings").c_str(), 1);
    std::filesystem::create_directories(std::string(std::getenv("UNIT_ROOT")) + "/management");
    return new KYBControl(nullptr);
  }();
  return k;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  KYBControl* k = control();
  const std::string path = std::string(std::getenv("UNIT_ROOT")) + "/management/kyb_cfg_0.json";
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  k->loadCFGFile();
  rapidjson::Document d;
  d.Parse(reinterpret_cast<const char*>(data), size);
  if (!d.HasParseError() && d.IsObject() && d.HasMember("graphics"))
    k->overlay()->setOverlayGraphicsParams(d["graphics"]);
  if (k->overlay()->dash_len() <= 0) std::abort();
  return 0;
}
