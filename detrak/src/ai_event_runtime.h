// AI event rules of the board program ("/ai_event_setup.bin", read through
// the root prefix) and the AI event datagram to the board program's event
// engine on 127.0.0.1 UDP 9099.
//
// The rule file's records are shared with the board program's writer: raw
// little-endian fields, no header, no checksum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ai_event_rules/ai_event_rules.h"

namespace detrak {

constexpr const char* kAiEventSetupFile = AI_EVENT_SETUP_FILE;
constexpr const char* kAiEventHost = "127.0.0.1";
constexpr int kAiEventPort = 9099;
constexpr int kAiEventNameSize = AI_EVENT_NAME_SIZE;
constexpr size_t kAiEventMessageSize = 128;  // formatted into a zeroed buffer, at most 127 characters

// The rule records and their reader are shared with the board program's writer.
using ::ai_event_class_t;
using ::ai_event_rules_t;
using ::parse_ai_event_rules;
using ai_event_runtime_model_t = ::ai_event_model_t;

class AiEventRuntime {
 public:
  AiEventRuntime();  // socket, destination, then loadFromFile()
  ~AiEventRuntime();
  AiEventRuntime(const AiEventRuntime&) = delete;
  AiEventRuntime& operator=(const AiEventRuntime&) = delete;

  int loadFromFile();  // 0 when the file was opened, -1 when it could not be
  bool isEnabled() const;
  bool shouldTrigger(int class_id, int confidence_percent) const;
  int sendEventToLocalhost(int mux, int class_id, int confidence_percent) const;

  const ai_event_rules_t& rules() const { return rules_; }

 private:
  ai_event_rules_t rules_;
  int32_t socket_ = -1;
  uint32_t address_ = 0;
  std::string host_ = kAiEventHost;
};

}  // namespace detrak
