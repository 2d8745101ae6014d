// Tavin list files: the input is split into the two copies of the list on a
// temporary medium ("/sd1" of the scratch root, listed in its mount table,
// with one real recording and its index). open_rec_file loads, reconciles
// and saves them; a second load must give the same list, and both copies
// must then be equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_scratch.h"
#include "media_binding.h"
#include "record/sdx_file.h"
#include "tavin/tavin_records.h"

extern "C" sdx_file* sdx_get(const char* base_name, int type);
extern "C" int sdx_remove(sdx_file* obj, int type);

using namespace tavin;

namespace {

std::string g_root;

void write_file(const std::string& path, const void* data, size_t n) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(static_cast<const char*>(data), (std::streamsize)n);
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void setup_once() {
  if (!g_root.empty()) return;
  g_root = fuzz_scratch_dir("tvl");
  setenv("UNIT_ROOT", g_root.c_str(), 1);
  std::filesystem::create_directories(g_root + "/sd1/mux1");
  std::filesystem::create_directories(g_root + "/etc");
  const std::string mtab = "/dev/mmcblk1p1 " + g_root + "/sd1 ext4 rw 0 0\n";
  write_file(g_root + "/etc/mtab", mtab.data(), mtab.size());
  write_file(g_root + "/sd1/mux1/D2024_01_02T03_04_05.ts", "G", 1);
  struct index idx[2] = {{0, 0, 0}, {188, 4, 0}};
  write_file(g_root + "/sd1/mux1/D2024_01_02T03_04_05.sdx", idx, sizeof idx);
  g_board_media.sdx_get = &sdx_get;
  g_board_media.sdx_remove = &sdx_remove;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  setup_once();
  const size_t split = size >= 2 ? std::min<size_t>(size - 2, (size_t)(data[0] | data[1] << 8)) : 0;
  const uint8_t* body = size >= 2 ? data + 2 : data;
  const size_t rest = size >= 2 ? size - 2 : size;
  write_file(g_root + "/sd1/quad_recordings_1.bin", body, split);
  write_file(g_root + "/sd1/quad_recordings_2.bin", body + split, rest - split);
  reset_id_list();
  records_list_t first;
  open_rec_file(first);
  const std::string c1 = read_file(g_root + "/sd1/quad_recordings_1.bin");
  if (c1 != read_file(g_root + "/sd1/quad_recordings_2.bin")) std::abort();
  if (c1.size() != first.recs.size() * sizeof(recording_data_t) + 4) std::abort();
  reset_id_list();
  records_list_t second;
  open_rec_file(second);
  if (second.recs.size() != first.recs.size() ||
      std::memcmp(second.recs.data(), first.recs.data(), first.recs.size() * sizeof(recording_data_t)) != 0)
    std::abort();
  return 0;
}
