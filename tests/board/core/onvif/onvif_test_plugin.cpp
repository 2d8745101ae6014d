// Stands in for the ONVIF server library in the tests: exports onvif_start and
// onvif_stop, records the start block and the calls, and can call the board
// program's callback as an ONVIF client's encoder change would. Loaded by a
// whole program, it appends each call as a line to the file named by
// ONVIF_TEST_CALLS ("start <configuration name>", "stop <how>").
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {
std::mutex g_mu;
unsigned char g_block[56];
int g_starts = 0;
int g_stops = 0;
int g_last_stop_how = -1;

void note_call(const char* what, const char* arg) {
  const char* path = std::getenv("ONVIF_TEST_CALLS");
  if (!path) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s %s\n", what, arg);
    std::fclose(f);
  }
}
}  // namespace

extern "C" {

__attribute__((visibility("default"))) int onvif_start(void* block) {
  std::lock_guard<std::mutex> l(g_mu);
  std::memcpy(g_block, block, sizeof g_block);
  ++g_starts;
  char name[21] = {};
  std::memcpy(name, g_block, 20);  // the configuration file name leads the block
  note_call("start", name);
  return 0;
}

__attribute__((visibility("default"))) int onvif_stop(void*, int how) {
  std::lock_guard<std::mutex> l(g_mu);
  ++g_stops;
  g_last_stop_how = how;
  note_call("stop", std::to_string(how).c_str());
  return 0;
}

__attribute__((visibility("default"))) void onvif_test_counts(int* starts, int* stops, int* last_how) {
  std::lock_guard<std::mutex> l(g_mu);
  *starts = g_starts;
  *stops = g_stops;
  *last_how = g_last_stop_how;
}

__attribute__((visibility("default"))) void onvif_test_block(unsigned char* out) {
  std::lock_guard<std::mutex> l(g_mu);
  std::memcpy(out, g_block, sizeof g_block);
}

// Calls the callback of the last start block with its context.
__attribute__((visibility("default"))) void onvif_test_fire(int flag, void* params, int channel) {
  void* cb = nullptr;
  void* ctx = nullptr;
  {
    std::lock_guard<std::mutex> l(g_mu);
    std::memcpy(&cb, g_block + 40, sizeof cb);
    std::memcpy(&ctx, g_block + 48, sizeof ctx);
  }
  if (cb) reinterpret_cast<void (*)(void*, int, ...)>(cb)(ctx, flag, params, channel);
}
}
