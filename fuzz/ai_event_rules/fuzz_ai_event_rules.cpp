// A hostile "/ai_event_setup.bin": parsed from memory, then written under a
// temporary root and read by the AI event runtime as the read thread does.
// Counts must never size a list beyond what the file holds; what is accepted
// must answer its rules without leaving the lists.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ai_event_runtime.h"

namespace {
std::string g_root;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/dev/shm") + "/fzaiev.XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  g_root = tmpl;
  ::setenv("UNIT_ROOT", g_root.c_str(), 1);
  std::atexit([] {
    std::remove((g_root + detrak::kAiEventSetupFile).c_str());
    ::rmdir(g_root.c_str());
  });
  if (!std::freopen("/dev/null", "w", stdout)) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  detrak::ai_event_rules_t rules;
  if (detrak::parse_ai_event_rules(data, size, rules)) {
    // Every listed model and rule took its least size in the file.
    size_t least = 4 + 8;
    for (const auto& m : rules.models) least += 4 + 64 + 8 + m.classes.size() * sizeof(detrak::ai_event_class_t);
    if (rules.models.size() > 0 && least > size) std::abort();
  } else if (!rules.models.empty() || rules.selected != 0) {
    std::abort();  // a refused file leaves nothing behind
  }
  FILE* f = std::fopen((g_root + detrak::kAiEventSetupFile).c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
  detrak::AiEventRuntime rt;
  const bool enabled = rt.isEnabled();
  for (int cls = -1; cls < 4; ++cls)
    if (rt.shouldTrigger(cls, 100) && !enabled) std::abort();
  return 0;
}
