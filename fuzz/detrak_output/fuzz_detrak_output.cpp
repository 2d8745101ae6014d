// Input: byte 0 = class count (0..255), byte 1 = confidence level, then the
// network output as floats. The decoder must stay inside the output frame and
// the 1000-entry arrays whatever the counts say; the rest of the frame's
// steps (overlap suppression, stabiliser, result list) run on what it found.
// The same bytes are also read as a class-name file and a network file.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "airt/airt.h"
#include "context.h"
#include "fuzz_scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int classes = data[0];
  const float level = float(data[1] % 11);
  const size_t n_floats = (size - 2) / sizeof(float);
  std::unique_ptr<float[]> out(new float[n_floats + 1]);
  std::memcpy(out.get(), data + 2, n_floats * sizeof(float));
  static auto* det = new detrak::detections_t();
  int n = detrak::fill_boxes(level, out.get(), n_floats, det->boxes, det->class_ids, det->scores, classes);
  if (n > 0) detrak::fix_overlap_boxes(n, det->scores, det->boxes, det->class_ids);
  n = detrak::stabilizer(n, 3, det->class_ids, det->boxes, det->scores, int(level), 0.5f, 0.3f, data[0] % 8);
  auto res = detrak::fill_user_detact_regions(n, 1920, 1080, det->class_ids, det->boxes, det->scores, level);
  (void)res;

  static const std::string dir = fuzz_scratch_dir("fuzz_detrak");
  const std::string txt = dir + "/net.txt", hef = dir + "/net.hef";
  for (const auto& path : {txt, hef}) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  detrak::loadClasses(hef, classes);
  auto parsed = airt::Hef::create(hef);
  (void)parsed;
  return 0;
}
