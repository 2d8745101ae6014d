// Index repair over a hostile recording: the input is the part's TS data.
// A rebuilt index holds whole records, offsets inside the file and seconds
// that never go back; a file that cannot be opened is renamed aside.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "record/index_repair.h"
#include "record/sdx_file.h"

extern "C" size_t fuzz_large_blocks_in_use();  // large_block_cache.cpp

namespace {

// Where the per-input files go: $TMPDIR when set, else a memory file system
// when there is one.
std::string scratch_dir() {
  if (const char* t = std::getenv("TMPDIR"); t != nullptr && *t != '\0') return t;
  return ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
}

std::string g_dir;

void write_file(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
}

std::string read_file(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Each input is written, repaired and read back as files: on a memory file
  // system where there is one.
  std::string tmpl = scratch_dir() + "/fzrep.XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  g_dir = tmpl;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
  });
  // The repair ends with "sync" through the command runner: logged, not run.
  ::setenv("UNIT_CMD_LOG", "/dev/null", 1);
  ::setenv("UNIT_CMD_DRY", "1", 1);
  av_log_set_level(AV_LOG_QUIET);
  make_index_fix_enable(1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string ts = g_dir + "/rec.ts";
  const std::string sdx = g_dir + "/rec.sdx";
  const std::string bad = g_dir + "/rec.BAD";
  ::unlink(bad.c_str());
  ::unlink(sdx.c_str());
  write_file(ts, data, size);

  const int rc = make_index_file_from_ts(ts.c_str());
  // FFmpeg keeps none of its large blocks from one file to the next: one
  // still in use means a context of this file was not closed (and what it
  // points to would not show as a leak, being reachable from it).
  if (fuzz_large_blocks_in_use() != 0) {
    std::fprintf(stderr, "a large FFmpeg block outlived the repair\n");
    __builtin_trap();
  }
  struct stat st;
  if (rc == -2) {
    if (::stat(ts.c_str(), &st) == 0 || ::stat(bad.c_str(), &st) != 0) __builtin_trap();
    return 0;
  }
  if (rc != 0) __builtin_trap();
  const std::string idx = read_file(sdx);
  if (idx.size() % sizeof(struct index) != 0) __builtin_trap();
  int32_t prev = 0;
  for (size_t i = 0; i < idx.size(); i += sizeof(struct index)) {
    struct index r;
    std::memcpy(&r, idx.data() + i, sizeof r);
    if (r.offset < 0 || uint64_t(r.offset) > size || r.reserved != 0) __builtin_trap();
    if (r.sec < prev) __builtin_trap();
    prev = r.sec;
  }
  return 0;
}
