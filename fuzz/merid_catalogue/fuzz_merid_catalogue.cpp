// Any bytes as "rec_data1.bin" and "rec_data2.bin" of a channel folder, with
// files named by the input in that folder, through the catalogue's load,
// reconciliation and save: the saved copies load back to the same list, every
// record names a file of the folder and the list is in descending name order.
// The rest of the input is the slot buffer of an upload request (no store is
// configured, so the batch ends at once).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz_scratch.h"
#include "merid/merid_clock.h"
#include "merid/merid_manager.h"
#include "merid_files/merid_files_manager.h"

namespace {

namespace fs = std::filesystem;

int device_info(int, char name[8], int* st, int* fs_kind, uint32_t* size_kb, uint32_t* total_kb, uint32_t* used_kb,
                uint32_t* free_kb) {
  if (name) {
    std::memset(name, 0, 8);
    std::memcpy(name, "/sd1", 4);
  }
  *st = 3;  // mounted
  for (uint32_t* p : {size_kb, total_kb, used_kb, free_kb})
    if (p) *p = 0;
  if (fs_kind) *fs_kind = 0;
  return 1;
}

// Sleeps (the pause between the two copies) cost no time here: they only
// advance the clock.
std::atomic<uint32_t> g_mono{0};
uint32_t mono_ms() { return g_mono.load(); }
time_t wall() { return 1718452800; }
bool no_sleep(MeridWaker&, int ms) {
  g_mono.fetch_add(static_cast<uint32_t>(ms));
  return true;
}
const merid_clock_t kClock = {mono_ms, wall, no_sleep, nullptr};

struct World {
  World() {
    root = fuzz_scratch_dir("merid_catalogue");
    ::setenv("UNIT_ROOT", root.c_str(), 1);
    merid_set_device_info(device_info);
    merid_set_clock(&kClock);
  }
  std::string root;
  MeridManager manager;  // no settings store, no facade: no age deletion, no uploads
};

std::vector<file_data_t> list_of(merid_files::MeridFilesManager& f, int mux) {
  std::vector<file_data_t> out;
  int total = 0;
  f.getFilesList(mux, 0, 1 << 20, total, out);
  return out;
}

void write(const std::string& path, const uint8_t* data, size_t n) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                static_cast<std::streamsize>(n));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* w = new World();
  if (size < 3) return 0;
  const size_t n1 = std::min<size_t>(data[0] * 8u, size - 3);
  const size_t n2 = std::min<size_t>(data[1] * 8u, size - 3 - n1);
  const size_t nl = std::min<size_t>(data[2], size - 3 - n1 - n2);
  const uint8_t* p = data + 3;
  const std::string dir = w->root + "/sd1/mux1";
  std::error_code ec;
  fs::remove_all(w->root + "/sd1", ec);
  fs::create_directories(dir);
  write(dir + "/rec_data1.bin", p, n1);
  write(dir + "/rec_data2.bin", p + n1, n2);
  // The listing: names made of the listing bytes, split at bytes below 0x20.
  std::string name;
  auto flush = [&] {
    if (!name.empty() && name.find('/') == std::string::npos && name != "." && name != "..")
      std::ofstream(dir + "/" + name + ".ts") << "x";
    name.clear();
  };
  for (size_t i = 0; i < nl; ++i) {
    const uint8_t c = p[n1 + n2 + i];
    if (c < 0x20 || c == 0x7F) {
      flush();
    } else if (name.size() < 100) {
      name += static_cast<char>(c);
    }
  }
  flush();
  merid_files::MeridFilesManager f(&w->manager);
  if (f.loadFiles() != 0) std::abort();
  const std::vector<file_data_t> first = list_of(f, 0);
  for (size_t i = 0; i < first.size(); ++i) {
    if (first[i].name[sizeof first[i].name - 1] != '\0') std::abort();
    if (!fs::exists(dir + "/" + first[i].name)) std::abort();
    if (i > 0 && std::strcmp(first[i - 1].name, first[i].name) < 0) std::abort();
  }
  // What was saved loads back to the same list.
  if (f.loadFiles() != 0) std::abort();
  const std::vector<file_data_t> again = list_of(f, 0);
  if (again.size() != first.size()) std::abort();
  for (size_t i = 0; i < first.size(); ++i) {
    file_data_t a = first[i], b = again[i];
    a.locked = a.locked != 0;
    b.locked = b.locked != 0;
    a.reserved = b.reserved = 0;
    if (std::memcmp(&a, &b, sizeof a) != 0) std::abort();
  }
  // The remaining bytes as the slots of an upload request.
  const size_t rest = size - 3 - n1 - n2 - nl;
  const int count = static_cast<int>(rest / MERID_NAME_SLOT);
  f.sendFiles(data[0] % 10, count, reinterpret_cast<const char*>(p + n1 + n2 + nl));
  f.waitBatch();
  return 0;
}
