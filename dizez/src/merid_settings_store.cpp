/*
 * Copies the edition's network settings out of a MeridCFG store into a plain structure. The store
 * is loaded once, on the first valid call, and kept; later calls read the same object under
 * g_store_mtx and the store's own guard. The result 0 is also given without an "mtu" group, so
 * have_mtu must be checked as well.
 */
#include "dizez/merid_settings.h"

#include "merid_cfg/merid_cfg.h"
#include "merid_cfg/merid_cfg_groups.h"
#include "systemlog.h"

#include <memory>
#include <mutex>
#include <string>

namespace dz {

namespace {
std::mutex g_store_mtx;
std::unique_ptr<MeridCFG> g_store;  // made and loaded on first use, kept, never saved
}  // namespace

int read_merid_network_settings(int app_id, merid_net_settings* out) {
  if (!out) return -1;
  *out = merid_net_settings{};
  if (!is_merid_app(app_id)) return -1;
  std::lock_guard<std::mutex> lk(g_store_mtx);
  if (!g_store) {
    merid_cfg_set_app_id_provider(&get_app_id);
    g_store = std::make_unique<MeridCFG>();
    g_store->load();
    systemlog_print(SYSTEMLOG_INFO, "%s.%d settings of application %d from %s\n", __FUNCTION__, __LINE__, app_id,
                    g_store->fileName.c_str());
  }
  auto guard = g_store->guard();
  CfgItem* it = nullptr;
  if (g_store->getCFGGroupPTR("mtu", it) != 0 || !it) return 0;
  const auto* m = static_cast<mtuCfg*>(it);
  out->have_mtu = true;
  out->mtu_enable = m->enable;
  out->mtu = m->mtu;
  // Ends at the first missing group: with 0 and 1 present and 2 missing, groups is 2 and group 3
  // is not looked at.
  for (int i = 0; i < NET_IF_COUNT; ++i) {
    it = nullptr;
    if (g_store->getCFGGroupPTR("network_setup" + std::to_string(i), it) != 0 || !it) break;
    const auto* n = static_cast<networkCfg*>(it);
    net_entry& e = out->e[i];
    e.type = n->net_type;
    e.enabled = n->net_enable;
    e.mode = n->net_mode;
    e.address = n->ip_address;
    e.netmask = n->mask_address;
    e.gateway = n->gateway_address;
    e.subnet = n->subnet;
    e.range_min = n->range_min;
    e.range_max = n->range_max;
    out->groups = i + 1;
  }
  return 0;
}

}  // namespace dz
