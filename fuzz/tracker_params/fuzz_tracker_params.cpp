// A hostile tracker parameter file: read as the tracker, ReID and motion
// compensation parameters, BoT-SORT built from it, then it
// tracks two boxes that move a little over a few frames and vanish, so every
// value it took (thresholds, frame rate, buffer, lost display) is used.
//
// Per input one motion-compensation method reads the file (the input's length
// picks it: every method is reached as inputs grow and shrink), and the boxes
// are seen for four frames and missing for four: enough for new, confirmed,
// lost and removed tracks under any buffer the file sets. Reading the file
// five times and tracking twelve frames cost most of each input's time.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "botsort/BoTSORT.h"
#include "botsort/GMC_Params.h"
#include "fuzz_scratch.h"

namespace {
std::string g_file;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_file = fuzz_scratch_dir("fztrk") + "/tracker.ini";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* f = std::fopen(g_file.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
  try {
    (void)GMC_Params::load_config(static_cast<GMC_Method>(size % 5), g_file);
    BoTSORT tracker(0, TrackerParams::load_config(g_file), g_file);
    for (int frame = 0; frame < 8; ++frame) {
      std::vector<std::shared_ptr<Track>> dets;
      if (frame < 4) {
        const float dx = static_cast<float>(frame) * 2.0f;
        dets.push_back(std::make_shared<Track>(std::vector<float>{10 + dx, 20, 40, 80}, 0.9f, 1, 0));
        dets.push_back(std::make_shared<Track>(std::vector<float>{200 - dx, 50, 30, 30}, 0.35f, 2, 0));
      }
      (void)tracker.track2(dets);
    }
  } catch (const std::exception&) {
    // A file that cannot be read is refused with an exception; that is its contract.
  }
  return 0;
}
