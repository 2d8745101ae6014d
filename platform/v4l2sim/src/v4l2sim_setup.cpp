// Writes the default simulated cameras and bridges below UNIT_ROOT.
#include <cstdio>
#include <cstdlib>

#include "unit_paths.h"
#include "v4l2sim.h"

int main() {
  if (unit_root().empty()) {
    std::fprintf(stderr, "v4l2sim_setup: UNIT_ROOT is not set; refusing to write below /dev\n");
    return 1;
  }
  if (v4l2sim_make_default_set() != 0) {
    std::fprintf(stderr, "v4l2sim_setup: could not write the camera files below %s/dev\n", unit_root().c_str());
    return 1;
  }
  return 0;
}
