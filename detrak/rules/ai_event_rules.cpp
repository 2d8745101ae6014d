// The AI event rule file: bounded reader and writer.
#include "ai_event_rules/ai_event_rules.h"

#include <cstring>

namespace {

constexpr size_t kCountBytes = AI_EVENT_COUNT_BYTES;
constexpr size_t kModelHeadBytes = AI_EVENT_MODEL_HEAD_BYTES;
constexpr size_t kClassBytes = sizeof(ai_event_class_t);
// The least one model takes in the file: id, name and its class count.
constexpr size_t kModelMinBytes = kModelHeadBytes + kCountBytes;

struct reader_t {
  const uint8_t* p;
  size_t left;
  bool take(void* dst, size_t n) {
    if (left < n) {  // the file ends here: nothing after this is read
      left = 0;
      return false;
    }
    std::memcpy(dst, p, n);
    p += n;
    left -= n;
    return true;
  }
  int32_t i32() {
    uint8_t b[4] = {};
    take(b, 4);
    return int32_t(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
  }
  bool u64(uint64_t& v) {
    uint8_t b[8];
    if (!take(b, 8)) return false;
    v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
    return true;
  }
};

}  // namespace

bool parse_ai_event_rules(const uint8_t* data, size_t size, ai_event_rules_t& out, std::string* why) {
  out = ai_event_rules_t{};
  reader_t r{data, data ? size : 0};
  ai_event_rules_t rules;
  rules.selected = r.i32();
  uint64_t models = 0;
  if (!r.u64(models)) models = 0;
  if (models > r.left / kModelMinBytes) {
    if (why) *why = "model count " + std::to_string(models) + " beyond the file";
    return false;
  }
  rules.models.resize(size_t(models));
  for (size_t i = 0; i < rules.models.size(); ++i) {
    auto& m = rules.models[i];
    m.model_id = r.i32();
    r.take(m.model_name, sizeof m.model_name);
    uint64_t classes = 0;
    if (!r.u64(classes)) classes = 0;
    // The models after this one need their least size too.
    const size_t after = (rules.models.size() - 1 - i) * kModelMinBytes;
    const size_t room = r.left > after ? r.left - after : 0;
    if (classes > room / kClassBytes) {
      if (why) *why = "class count " + std::to_string(classes) + " beyond the file";
      return false;
    }
    m.classes.resize(size_t(classes));
    for (auto& c : m.classes) {
      c = ai_event_class_t{};
      c.class_id = r.i32();
      r.take(c.class_name, sizeof c.class_name);
      c.enabled = r.i32();
      c.min_confidence = r.i32();
    }
  }
  out = std::move(rules);
  return true;
}

std::vector<uint8_t> serialize_ai_event_rules(const ai_event_rules_t& rules) {
  std::vector<uint8_t> out;
  auto put = [&out](const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    out.insert(out.end(), b, b + n);
  };
  auto i32 = [&put](int32_t v) {
    const uint8_t b[4] = {uint8_t(v), uint8_t(uint32_t(v) >> 8), uint8_t(uint32_t(v) >> 16), uint8_t(uint32_t(v) >> 24)};
    put(b, 4);
  };
  auto u64 = [&put](uint64_t v) {
    uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = uint8_t(v >> (8 * i));
    put(b, 8);
  };
  i32(rules.selected);
  u64(rules.models.size());
  for (const auto& m : rules.models) {
    i32(m.model_id);
    put(m.model_name, sizeof m.model_name);
    u64(m.classes.size());
    for (const auto& c : m.classes) {
      i32(c.class_id);
      put(c.class_name, sizeof c.class_name);
      i32(c.enabled);
      i32(c.min_confidence);
    }
  }
  return out;
}
