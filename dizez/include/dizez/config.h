// The supervisor's configuration holder as other threads see it: published
// only after its records have been read, so no thread reads a half-read holder.
#pragma once

class qbxr_cfg;

namespace dz {
qbxr_cfg* config();
void publish_config(qbxr_cfg* cfg);
}  // namespace dz
