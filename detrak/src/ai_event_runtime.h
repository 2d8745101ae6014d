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

namespace detrak {

constexpr const char* kAiEventSetupFile = "/ai_event_setup.bin";
constexpr const char* kAiEventHost = "127.0.0.1";
constexpr int kAiEventPort = 9099;
constexpr int kAiEventNameSize = 64;
constexpr size_t kAiEventMessageSize = 128;  // formatted into a zeroed buffer, at most 127 characters

struct ai_event_class_t {
  int32_t class_id;
  char class_name[kAiEventNameSize];
  int32_t enabled;         // 0 off, otherwise on
  int32_t min_confidence;  // whole percent
};
static_assert(sizeof(ai_event_class_t) == 76);

struct ai_event_runtime_model_t {
  int32_t model_id = 0;
  char model_name[kAiEventNameSize] = {};
  std::vector<ai_event_class_t> classes;
};

// The parsed rule file.
struct ai_event_rules_t {
  int32_t selected = 0;
  std::vector<ai_event_runtime_model_t> models;
};

// Parses the rule file's bytes. Every count is bounded by what the rest of
// the file can hold (with the least size of the models still to come); a
// count beyond it refuses the whole file (false, `out` empty and index 0). A
// file that ends before the model count reads as no models.
bool parse_ai_event_rules(const uint8_t* data, size_t size, ai_event_rules_t& out, std::string* why = nullptr);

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
