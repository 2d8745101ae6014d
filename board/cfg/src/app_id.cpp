/*
 * Turns the short text of a run file into an application id: the text gets a fixed prefix and is
 * searched in a name table whose index is the id. Every failure, from a missing file to an unknown
 * name, ends as id 0.
 */
#include "app_id.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

#include "systemlog.h"
#include "unit_paths.h"

// The position is the id, so inserting or reordering entries would change the meaning of existing
// ids.
const char* const AppNames[APP_NAMES_COUNT] = {
    "APP_NAME_NONE",  "APP_NAME_QUAD_DVR", "APP_NAME_TRVX",     "APP_NAME_NAS_CONTROL",
    "APP_NAME_QUORRIL", "APP_NAME_MICROHARD", "APP_NAME_PYRRIN", "APP_NAME_HVK",
    "APP_NAME_KOLVET", "APP_NAME_PANORAMA", "APP_NAME_TRACKING", "APP_NAME_COUNT",
};

int get_app_id() {
  const std::string path = unit_path("/management/APP_RUN");
  // Non-blocking: a FIFO in the file's place must not stop the start.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return 0;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    // Read at every start step: said once per process.
    static std::atomic<bool> said{false};
    if (!said.exchange(true))
      systemlog_event(SYSTEMLOG_ERROR, "%s.%d /management/APP_RUN is %s, not a file: read as no application (id 0)\n\r",
                      __FUNCTION__, __LINE__, S_ISDIR(st.st_mode) ? "a directory" : "no regular file");
    return 0;
  }
  char buf[APP_RUN_MAX_BYTES] = {};
  ssize_t got = 0;
  while (got < APP_RUN_MAX_BYTES) {
    const ssize_t n = ::read(fd, buf + got, APP_RUN_MAX_BYTES - got);
    if (n <= 0) break;
    got += n;
  }
  ::close(fd);
  if (got <= 0) return 0;
  // The text ends at the first zero byte or at the bytes read, so a full buffer needs no
  // terminator. Nothing is trimmed: QUAD_DVR matches entry 1, but with a trailing newline it
  // matches nothing.
  const size_t len = ::strnlen(buf, static_cast<size_t>(got));
  std::string name("APP_NAME_");
  name.append(buf, len);
  for (int id = 0; id < APP_NAMES_COUNT; ++id) {
    if (name == AppNames[id]) return id <= APP_ID_MAX ? id : 0;
  }
  return 0;
}
