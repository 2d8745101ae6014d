// What the supervisor reads of a Merid edition's own settings store: the
// "mtu" group and the "network_setup<N>" groups.
#pragma once

#include "dizez/network.h"

namespace dz {

struct merid_net_settings {
  bool have_mtu = false;  // the "mtu" group exists
  int mtu_enable = 0;
  int mtu = 0;
  int groups = 0;  // network_setup0 .. groups-1 exist (collection ends at the first missing)
  net_entry e[NET_IF_COUNT];
};

// Reads the store of application id 6 or 8 ("/management/pyrrin1.cfg" or
// "/management/kolvat1.cfg"); 0, or -1 when the store is not available.
int read_merid_network_settings(int app_id, merid_net_settings* out);

}  // namespace dz
