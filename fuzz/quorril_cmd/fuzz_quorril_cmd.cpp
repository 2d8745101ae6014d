// One datagram into the Quorril command handler, with its recorder over a
// temporary root (no media library, no camera). Folders under the disk's
// mount point are made afresh for every input; whatever the input, nothing
// outside the mount point may be removed.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz_scratch.h"
#include "quorril/quorril.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::string root;
  static quorril_control* control = nullptr;
  if (!control) {
    root = fuzz_scratch_dir("fuzz_quorril_cmd");
    ::setenv("UNIT_ROOT", root.c_str(), 1);
    quorril_set_mount_check([] { return true; });  // the plain folder stands for the mounted disk
    control = new quorril_control;  // never started: no threads, only the handler
  }
  const std::string disk = root + "/sda1";
  for (const char* d : {"fold1", "fold2/sub", "mux1"}) fs::create_directories(disk + "/" + d);
  std::ofstream(root + "/keep") << "k";
  std::ofstream(disk + "/fold1/ID.txt") << "1\n";
  if (size > 65536) return 0;
  // As the receiver hands it on: what arrived, then zeroed spare bytes.
  std::vector<uint8_t> msg(data, data + size);
  msg.resize(size + 69, 0);
  control->handle_cmd(msg.data(), static_cast<int>(size), -1, 0x7F000001u, 9);
  if (!fs::exists(root + "/keep") || !fs::is_directory(disk)) std::abort();
  return 0;
}
