// Start-up step whose subsystem is not built yet: the software update. It
// reports failure, so a control request for an update is answered 0xCC.
#include "dizez/hooks.h"

#include "systemlog.h"

namespace dz {
int update_version() {
  systemlog_print(SYSTEMLOG_WARNING, "%s.%d software update is not part of this build\n", __FUNCTION__, __LINE__);
  return -1;
}
}  // namespace dz
