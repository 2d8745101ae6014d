// The AI event rule file "/ai_event_setup.bin": one record layout and one
// bounded reader for its writer in the board program (AiEventSetup) and its
// reader in the AI plug-in. Little-endian, no header, no checksum:
//   int32 selected model index, uint64 model count M, M model records;
//   model: int32 id, char[64] name, uint64 class count C, C class records;
//   class: the 76 bytes of ai_event_class_t.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr const char* AI_EVENT_SETUP_FILE = "/ai_event_setup.bin";
constexpr int AI_EVENT_NAME_SIZE = 64;          // NUL-terminated, at most 63 characters
constexpr int AI_EVENT_DEFAULT_MIN_CONFIDENCE = 50;
constexpr size_t AI_EVENT_COUNT_BYTES = 8;
constexpr size_t AI_EVENT_MODEL_HEAD_BYTES = 4 + AI_EVENT_NAME_SIZE;  // id, name
// Files larger than this are not rule files the board writes.
constexpr size_t AI_EVENT_MAX_FILE_BYTES = 16u << 20;

// One class of a model: the same layout in memory and in the file.
struct ai_event_class_t {
  int32_t class_id;
  char class_name[AI_EVENT_NAME_SIZE];
  int32_t enabled;         // 0 off, otherwise on
  int32_t min_confidence;  // whole percent
};
static_assert(sizeof(ai_event_class_t) == 76);
static_assert(offsetof(ai_event_class_t, enabled) == 68);
static_assert(offsetof(ai_event_class_t, min_confidence) == 72);

struct ai_event_model_t {
  int32_t model_id = 0;
  char model_name[AI_EVENT_NAME_SIZE] = {};
  std::vector<ai_event_class_t> classes;
};

// The parsed rule file.
struct ai_event_rules_t {
  int32_t selected = 0;
  std::vector<ai_event_model_t> models;
};

// Parses the rule file's bytes. Every count is bounded by what the rest of
// the file can hold (with the least size of the models still to come); a
// count beyond it refuses the whole file (false, `out` empty and index 0). A
// file that ends before the model count reads as no models.
bool parse_ai_event_rules(const uint8_t* data, size_t size, ai_event_rules_t& out, std::string* why = nullptr);

// The file's bytes for `rules`.
std::vector<uint8_t> serialize_ai_event_rules(const ai_event_rules_t& rules);
