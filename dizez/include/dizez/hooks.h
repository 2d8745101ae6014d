// Start-up steps that live in their own targets.
#pragma once

namespace dz {
// Software update check (dizez/update.h).
int update_version();
// Control servers on UDP 3200, 3220 and 3300.
void control_servers_start();
void control_servers_stop();
}  // namespace dz
