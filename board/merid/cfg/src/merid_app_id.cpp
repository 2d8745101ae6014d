// Which edition's file the store uses: the application id from the linking
// program's provider, or from "/management/APP_RUN" read the board program's way.
#include "merid_cfg/merid_cfg.h"
#include "app_id.h"

#include <atomic>

namespace {

std::atomic<merid_app_id_fn> g_provider{nullptr};

}  // namespace

void merid_cfg_set_app_id_provider(merid_app_id_fn fn) { g_provider.store(fn); }

int merid_cfg_read_app_id() { return get_app_id(); }

int merid_cfg_app_id() {
  merid_app_id_fn fn = g_provider.load();
  return fn ? fn() : merid_cfg_read_app_id();
}
