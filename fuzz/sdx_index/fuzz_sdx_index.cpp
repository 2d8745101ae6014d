// A part's ".sdx" and ".tag" files from a hostile disk, opened as a player
// opens them and queried as the player seeks. The first two bytes give the
// index file's share of the rest; the tag file gets what follows it.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "record/sdx_file.h"
#include "fuzz_scratch.h"

namespace {

std::string g_base;

void write_file(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_base = fuzz_scratch_dir("fzsdx") + "/part";
  write_file(g_base + ".ts", nullptr, 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t sdx_len = (size_t(data[0]) | size_t(data[1]) << 8);
  data += 2;
  size -= 2;
  if (sdx_len > size) sdx_len = size;
  write_file(g_base + ".sdx", data, sdx_len);
  write_file(g_base + ".tag", data + sdx_len, size - sdx_len);

  sdx_file* obj = sdx_get(g_base.c_str(), SDX_PLAYER);
  if (obj == nullptr) __builtin_trap();  // the index exists: the open must succeed
  const std::vector<struct index> recs = obj->records();
  if (recs.size() != sdx_len / sizeof(struct index)) __builtin_trap();
  if (obj->get_tagin_count() != int((size - sdx_len) / sizeof(uint32_t))) __builtin_trap();

  int total = 0;
  const bool have_total = obj->get_total_sec(&total) == 0;
  if (have_total != !recs.empty()) __builtin_trap();

  // Seek to the seconds the index itself names, its ends, and past them.
  int probes[] = {0, 1, -1, total, total < INT32_MAX ? total + 1 : total, INT32_MAX, INT32_MIN, 0, 0, 0};
  for (size_t i = 0; i < 3 && i < recs.size(); ++i) probes[7 + i] = recs[recs.size() / (i + 1) - 1].sec;
  for (int sec : probes) {
    char name[SDX_NAME_MAX];
    long offset = -1;
    const int rc = obj->get_offset_by_second(sec, name, &offset);
    if (recs.empty()) {
      if (rc != -1) __builtin_trap();
      continue;
    }
    if (rc != 0) __builtin_trap();  // the part's TS file exists
    bool found = false;
    for (const struct index& r : recs) found = found || long(r.offset) == offset;
    if (!found) __builtin_trap();
  }
  for (int i = -1; i <= obj->get_tagin_count(); ++i) {
    int tag = 0;
    const bool ok = obj->get_tag_by_i(i, &tag) == 0;
    if (ok != (i >= 0 && i < obj->get_tagin_count())) __builtin_trap();
  }
  char next[SDX_NAME_MAX];
  (void)obj->next_play_file(next);
  sdx_remove(obj, SDX_PLAYER);
  return 0;
}
