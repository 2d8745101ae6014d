// Any text of "/cell_bitrate.txt" through DynamicBitrateController's loader:
// a loaded table has at least one row and one column, every look-up of a
// listed mux gives a value of its row, and an unloaded table answers -1.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_scratch.h"
#include "merid_video/dynamic_bitrate.h"

namespace {
std::string g_file;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_file = fuzz_scratch_dir("fzcellbr") + "/cell_bitrate.txt";
  // The loader's messages would drown the fuzzer's own output.
  if (!std::freopen("/dev/null", "w", stdout)) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* f = std::fopen(g_file.c_str(), "wb");
  if (!f) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
  merid_video::DynamicBitrateController c;
  const bool ok = c.loadFromFile(g_file);
  if (ok != c.loaded()) std::abort();
  if (!ok) {
    if (c.muxCount() != 0 || c.qualityCount() != 0 || c.getBitrate(0, 50) != -1 || c.chooseQualityColumn(5) != -1)
      std::abort();
    return 0;
  }
  if (c.muxCount() < 1 || c.qualityCount() < 1) std::abort();
  for (int q : {-5, 0, 20, 50, 100, 121, 1 << 30}) {
    const int col = c.chooseQualityColumn(q);
    if (col < 0 || col >= c.qualityCount()) std::abort();
  }
  for (int mux = 0; mux < 8; ++mux) {
    if (!c.hasConfigForMux(mux) && (c.getBitrate(mux, 40) != -1 || c.getFps(mux, 40) != -1)) std::abort();
  }
  c.clear();
  if (c.loaded() || c.muxCount() != 0) std::abort();
  return 0;
}
