// One settings file per input, read by loadCFGFile under a scratch root; the
// same bytes parsed with Qt5Core's JSON classes and, when they hold an object,
// its "graphics" value (an empty object when missing or not an object)
// applied with setOverlayGraphicsParams. The dash step never becomes 0 or
// less.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>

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
  const QJsonDocument doc =
      QJsonDocument::fromJson(QByteArray(reinterpret_cast<const char*>(data), static_cast<int>(size)));
  if (doc.isObject()) k->overlay()->setOverlayGraphicsParams(doc.object().value("graphics").toObject());
  if (k->overlay()->dash_len() <= 0) std::abort();
  return 0;
}
