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

constexpr size_t kCountBytes = 8;
constexpr size_t kModelHeadBytes = 4 + kAiEventNameSize;  // id, name
constexpr size_t kClassBytes = sizeof(ai_event_class_t);
// The least one model takes in the file: id, name and its class count.
constexpr size_t kModelMinBytes = kModelHeadBytes + kCountBytes;
// Files larger than this are not rule files the board writes.
constexpr size_t kMaxFileBytes = 16u << 20;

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
