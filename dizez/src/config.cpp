#include "dizez/config.h"

#include <atomic>

namespace dz {
namespace {
std::atomic<qbxr_cfg*> g_cfg{nullptr};
}
qbxr_cfg* config() { return g_cfg.load(std::memory_order_acquire); }
void publish_config(qbxr_cfg* cfg) { g_cfg.store(cfg, std::memory_order_release); }
}  // namespace dz
