// Record base: group and key setters and the atomic rewrite of the main file.
#include "cfg_list.h"

#include "qbxr_cfg.h"
#include "systemlog.h"
#include "unit_paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {
// One writer at a time over the documents and the main file, in the whole
// process. Recursive: a record's Write() holds it around WriteCfg().
std::recursive_mutex g_writer_mutex;

std::string dir_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

int fsync_path(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return -1;
  const int rc = ::fsync(fd);
  ::close(fd);
  return rc;
}
}  // namespace

extern std::string cfg_main_path_locked();  // qbxr_cfg.cpp

libconfig::Setting& cfg_list::group(libconfig::Setting& parent, const char* name) {
  if (parent.exists(name)) return parent[name];
  return parent.add(name, libconfig::Setting::TypeGroup);
}

libconfig::Setting& cfg_list::group(libconfig::Setting& parent, const std::string& name) {
  return group(parent, name.c_str());
}

void cfg_list::field(libconfig::Setting& grp, const char* key, int value) {
  if (grp.exists(key)) {
    grp[key] = value;
  } else {
    grp.add(key, libconfig::Setting::TypeInt) = value;
  }
}

void cfg_list::field(libconfig::Setting& grp, const char* key, long long value) {
  if (grp.exists(key)) {
    grp[key] = value;
  } else {
    grp.add(key, libconfig::Setting::TypeInt64) = value;
  }
}

void cfg_list::field(libconfig::Setting& grp, const char* key, const std::string& value) {
  if (grp.exists(key)) {
    grp[key] = value;
  } else {
    grp.add(key, libconfig::Setting::TypeString) = value;
  }
}

std::string cfg_list::main_path() { return cfg_main_path_locked(); }

std::recursive_mutex& cfg_list::writer_mutex() { return g_writer_mutex; }

void cfg_list::lock_writer() { g_writer_mutex.lock(); }
void cfg_list::unlock_writer() { g_writer_mutex.unlock(); }

void cfg_list::report_write_error(const char* file, int line) {
  systemlog_event(SYSTEMLOG_ERROR, "%s.%d Error write to config file.\n\r", file, line);
}

int cfg_list::WriteCfg(const char* path) {
  std::lock_guard<std::recursive_mutex> lock(g_writer_mutex);
  if (!is_cfg_success || cfg_ == nullptr || path == nullptr || path[0] == '\0') return -1;
  const std::string target = unit_path(path);
  // A main file that exists but may not be written is left alone.
  if (::access(target.c_str(), F_OK) == 0 && ::access(target.c_str(), W_OK) != 0) return -1;

  const std::string tmp = target + ".tmp";
  const int probe = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (probe < 0) return -1;  // the directory cannot take the file: nothing to write
  ::close(probe);
  cfg_->writeFile(tmp.c_str());  // throws FileIOException when it cannot be written
  if (fsync_path(tmp, O_RDONLY) != 0) {
    ::unlink(tmp.c_str());
    return -1;
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return -1;
  }
  fsync_path(dir_of(target), O_RDONLY | O_DIRECTORY);
  return 0;
}
