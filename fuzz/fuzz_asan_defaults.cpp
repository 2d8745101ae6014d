// AddressSanitizer defaults of every fuzz target (ASAN_OPTIONS overrides them).
//
// quarantine_size_mb: freed memory waits in a quarantine before it is handed
// out again, so a use after free lands on poisoned memory. With the default
// 256 MiB, targets that allocate a few MiB per input (FFmpeg's demultiplexer,
// the configuration holder, the tracker) never reuse memory: every input maps
// and faults in fresh pages, which took more than half of their time. 64 MiB
// still holds the frees of many inputs.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
  // --- fuzz speed: per-target additions ---
  // A target's CMakeLists may add options with FUZZ_ASAN_EXTRA (a string
  // literal starting with ':'); a later option overrides an earlier one.
#ifdef FUZZ_ASAN_EXTRA
  return "quarantine_size_mb=64" FUZZ_ASAN_EXTRA;
#endif
  // --- end per-target additions ---
  return "quarantine_size_mb=64";
}
