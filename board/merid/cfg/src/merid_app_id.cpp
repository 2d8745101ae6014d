// Which edition's file the store uses: the application id from the linking
// program's provider, or from "/management/APP_RUN" read the board program's way.
#include "merid_cfg/merid_cfg.h"
#include "unit_paths.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

std::atomic<merid_app_id_fn> g_provider{nullptr};

// Index = application id; the last entry is the end mark and never an id.
const char* const kAppNames[] = {
    "APP_NAME_NONE",    "APP_NAME_QUAD_DVR", "APP_NAME_TRVX",    "APP_NAME_NAS_CONTROL",
    "APP_NAME_QUORRIL", "APP_NAME_MICROHARD", "APP_NAME_PYRRIN", "APP_NAME_HVK",
    "APP_NAME_KOLVET",  "APP_NAME_PANORAMA", "APP_NAME_TRACKING", "APP_NAME_COUNT",
};
constexpr int kMaxAppId = 10;
constexpr size_t kAppWordMax = 50;

}  // namespace

void merid_cfg_set_app_id_provider(merid_app_id_fn fn) { g_provider.store(fn); }

int merid_cfg_read_app_id() {
  FILE* f = fopen(unit_path("/management/APP_RUN").c_str(), "r");
  if (!f) return 0;
  char buf[kAppWordMax + 1] = {};
  size_t n = fread(buf, 1, kAppWordMax, f);
  fclose(f);
  if (n == 0) return 0;
  std::string word = std::string("APP_NAME_") + std::string(buf, strnlen(buf, n));
  for (int id = 0; id < static_cast<int>(std::size(kAppNames)); ++id)
    if (word == kAppNames[id]) return id <= kMaxAppId ? id : 0;
  return 0;
}

int merid_cfg_app_id() {
  merid_app_id_fn fn = g_provider.load();
  return fn ? fn() : merid_cfg_read_app_id();
}
