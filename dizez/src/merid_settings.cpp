#include "dizez/merid_settings.h"

#include "systemlog.h"

#include <atomic>

namespace dz {

// Used when the edition settings store is not part of the build: nothing is
// read and the set-up of ids 6 and 8 proceeds as with a store without an
// "mtu" group (every interface entry empty). Said once per process.
int read_merid_network_settings(int app_id, merid_net_settings* out) {
  static std::atomic<bool> said{false};
  if (out) *out = merid_net_settings{};
  if (!said.exchange(true))
    systemlog_print(SYSTEMLOG_WARNING, "%s.%d settings store of application %d not available\n", __FUNCTION__,
                    __LINE__, app_id);
  return -1;
}

}  // namespace dz
