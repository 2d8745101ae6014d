// AI event rules and the AI event datagram.
#include "ai_event_runtime.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "socket_layer.h"
#include "unit_paths.h"

namespace detrak {

namespace {
constexpr size_t kMaxFileBytes = AI_EVENT_MAX_FILE_BYTES;
}  // namespace


AiEventRuntime::AiEventRuntime() {
  socket_ = Socket_UDPSocket();
  address_ = Socket_Str2Addr(host_.c_str());
  loadFromFile();
}

AiEventRuntime::~AiEventRuntime() {
  if (socket_ > 0) Socket_Close(socket_);
}

int AiEventRuntime::loadFromFile() {
  const std::string path = unit_path(kAiEventSetupFile);
  std::ifstream f(path, std::ios::binary);
  if (!f) return -1;
  std::vector<uint8_t> bytes;
  char buf[4096];
  while (f && bytes.size() <= kMaxFileBytes) {
    f.read(buf, sizeof buf);
    bytes.insert(bytes.end(), buf, buf + f.gcount());
  }
  std::string why;
  if (bytes.size() > kMaxFileBytes) {
    why = "file larger than " + std::to_string(kMaxFileBytes) + " bytes";
  } else if (parse_ai_event_rules(bytes.data(), bytes.size(), rules_, &why)) {
    return 0;
  }
  rules_ = ai_event_rules_t{};
  std::printf("%s.%d AI event rules of %s refused: %s\n\r", __FUNCTION__, __LINE__, path.c_str(), why.c_str());
  return 0;
}

bool AiEventRuntime::isEnabled() const {
  const int32_t sel = rules_.selected;
  if (sel < 0 || size_t(sel) >= rules_.models.size()) return false;
  for (const auto& c : rules_.models[size_t(sel)].classes)
    if (c.enabled != 0) return true;
  return false;
}

bool AiEventRuntime::shouldTrigger(int class_id, int confidence_percent) const {
  if (!isEnabled()) return false;
  const auto& m = rules_.models[size_t(rules_.selected)];
  for (const auto& c : m.classes)
    if (c.enabled != 0 && c.class_id == class_id && c.min_confidence <= confidence_percent) return true;
  return false;
}

int AiEventRuntime::sendEventToLocalhost(int mux, int class_id, int confidence_percent) const {
  if (socket_ <= 0) return -1;
  char msg[kAiEventMessageSize] = {};
  std::snprintf(msg, sizeof msg, "{\"event\":\"ai\",\"mux\":%d,\"class\":%d,\"confidence\":%d}", mux, class_id,
                confidence_percent);
  return Socket_SendTo(socket_, msg, int(std::strlen(msg)), address_, kAiEventPort);
}

}  // namespace detrak
