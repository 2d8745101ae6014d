// Start-up steps of subsystems that are not built yet (empty for now).
#pragma once

namespace dz {
// Software update check at start-up; its result is not used.
int update_version();
// Control servers on UDP 3200, 3220 and 3300.
void control_servers_start();
void control_servers_stop();
}  // namespace dz
