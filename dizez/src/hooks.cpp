// Start-up steps whose subsystems come later: discovery, control servers and
// the software update. Each is an empty hook until then.
#include "dizez/hooks.h"

namespace dz {
int update_version() { return 0; }
void control_servers_start() {}
void control_servers_stop() {}
}  // namespace dz
