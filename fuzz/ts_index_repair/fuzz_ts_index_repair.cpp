// Index repair over a hostile recording: the input is the part's TS data.
// A rebuilt index holds whole records, offsets inside the file and seconds
// that never go back; a file that cannot be opened is renamed aside.
#include <fcntl.h>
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

std::string g_ts, g_sdx, g_bad;  // the part's files in the scratch folder
bool g_bad_left = false;        // the last input's file was renamed aside

void write_file(const std::string& path, const uint8_t* data, size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  for (size_t done = 0; done < size;) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) std::abort();
    done += size_t(n);
  }
  ::close(fd);
}

std::string read_file(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    out.resize(size_t(st.st_size));
    size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
      if (n <= 0) break;
      done += size_t(n);
    }
    out.resize(done);
  }
  ::close(fd);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Each input is written, repaired and read back as files: on a memory file
  // system where there is one.
  std::string tmpl = scratch_dir() + "/fzrep.XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  g_dir = tmpl;
  g_ts = g_dir + "/rec.ts";
  g_sdx = g_dir + "/rec.sdx";
  g_bad = g_dir + "/rec.BAD";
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
  // The repair removes the part's old index itself before it writes one.
  const std::string& ts = g_ts;
  const std::string& bad = g_bad;
  if (g_bad_left) ::unlink(bad.c_str());
  write_file(ts, data, size);

  const int rc = make_index_file_from_ts(ts.c_str());
  g_bad_left = rc == -2;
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
  const std::string idx = read_file(g_sdx);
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
