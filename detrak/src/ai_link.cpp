// Empty until the tracking link and the AI event runtime are built.
#include "ai_link.h"

namespace detrak {

bool AiEventRuntime::shouldTrigger(int, int) const { return false; }
void AiEventRuntime::sendEventToLocalhost(int, int, int) const {}

namespace tracking_link {
void start(const std::string&, int, const std::string&, const std::string&) {}
void stop() {}
bool send_objects_update(int, int, int, const uint32_t*, const uint32_t*, float[][4], const float*, float, uint32_t,
                         int) {
  return false;
}
}  // namespace tracking_link

}  // namespace detrak
