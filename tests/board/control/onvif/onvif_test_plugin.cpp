// Stands in for the ONVIF server library in the tests: exports onvif_start and
// onvif_stop, records the start block and the calls, and can call the board
// program's callback as an ONVIF client's encoder change would.
#include <cstdint>
#include <cstring>
#include <mutex>

namespace {
std::mutex g_mu;
unsigned char g_block[56];
int g_starts = 0;
int g_stops = 0;
int g_last_stop_how = -1;
}  // namespace

extern "C" {

__attribute__((visibility("default"))) int onvif_start(void* block) {
  std::lock_guard<std::mutex> l(g_mu);
  std::memcpy(g_block, block, sizeof g_block);
  ++g_starts;
  return 0;
}

__attribute__((visibility("default"))) int onvif_stop(void*, int how) {
  std::lock_guard<std::mutex> l(g_mu);
  ++g_stops;
  g_last_stop_how = how;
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
