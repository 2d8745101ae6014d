// The ONVIF parameter block as the board core last filled it; the ONVIF
// service reads it when it (re)starts.
#include <mutex>

#include "live_tuning.h"

namespace {
std::mutex g_onvif_mu;
onvif_params_block_t g_onvif_params{};
bool g_onvif_params_set = false;
}  // namespace

int set_onvif_params(const onvif_params_block_t& params) {
  std::lock_guard<std::mutex> g(g_onvif_mu);
  g_onvif_params = params;
  g_onvif_params_set = true;
  return 0;
}

bool get_stored_onvif_params(onvif_params_block_t* out) {
  std::lock_guard<std::mutex> g(g_onvif_mu);
  if (!g_onvif_params_set) return false;
  if (out) *out = g_onvif_params;
  return true;
}
