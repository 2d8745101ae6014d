// The ONVIF parameter block as the board core last filled it, handed on to
// the ONVIF glue, which reads it when it rewrites its files and (re)starts.
#include <cstring>
#include <mutex>

#include "live_tuning.h"
#include "onvif/onvif_config.h"
#include "onvif/onvif_glue.h"

static_assert(sizeof(onvif_config_t) == sizeof(onvif_params_block_t), "the ONVIF block has one layout");

namespace {
std::mutex g_onvif_mu;
onvif_params_block_t g_onvif_params{};
bool g_onvif_params_set = false;
}  // namespace

int set_onvif_params(const onvif_params_block_t& params) {
  std::lock_guard<std::mutex> g(g_onvif_mu);
  g_onvif_params = params;
  g_onvif_params_set = true;
  onvif_config_t cfg;
  std::memcpy(&cfg, params.bytes, sizeof cfg);
  ::set_onvif_params(cfg);
  return 0;
}

bool get_stored_onvif_params(onvif_params_block_t* out) {
  std::lock_guard<std::mutex> g(g_onvif_mu);
  if (!g_onvif_params_set) return false;
  if (out) *out = g_onvif_params;
  return true;
}
