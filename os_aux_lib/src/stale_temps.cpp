// Removal of the temporaries of killed saves (see stale_temps.h).
#include "stale_temps.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

#include "systemlog.h"

namespace {

constexpr size_t kRandomLen = 6;  // the XXXXXX of mkstemp

bool random_tail(const std::string& name, size_t from) {
  if (name.size() != from + kRandomLen) return false;
  for (size_t i = from; i < name.size(); ++i)
    if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

// The rule's entries are the fnmatch patterns and the stem is the text tested, so "*.cfg" accepts
// "a.cfg" but not ".a.cfg": FNM_PERIOD wants a leading dot spelled out.
bool known(const std::string& stem, const std::vector<std::string>& files) {
  if (stem.empty()) return false;
  for (const auto& f : files)
    if (::fnmatch(f.c_str(), stem.c_str(), FNM_PATHNAME | FNM_PERIOD) == 0) return true;
  return false;
}

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

bool is_stale_temp_name(const std::string& name, const stale_temp_rule& rule) {
  // file + ".tmp"
  if (ends_with(name, ".tmp") && known(name.substr(0, name.size() - 4), rule.fixed)) return true;
  const auto& files = rule.random;
  // file + "." + XXXXXX
  if (name.size() > kRandomLen + 1) {
    // For "a.cfg.Ab12Cd", 12 characters long, dot is 12 - 6 - 1 = 5, which leaves the stem
    // "a.cfg".
    const size_t dot = name.size() - kRandomLen - 1;
    if (name[dot] == '.' && random_tail(name, dot + 1) && known(name.substr(0, dot), files)) return true;
  }
  // file + ".tmp" + XXXXXX
  if (name.size() > kRandomLen + 4) {
    // For "a.cfg.tmpAb12Cd", 15 characters long, dot is 15 - 6 - 4 = 5, again leaving "a.cfg".
    const size_t dot = name.size() - kRandomLen - 4;
    if (name.compare(dot, 4, ".tmp") == 0 && random_tail(name, dot + 4) && known(name.substr(0, dot), files))
      return true;
  }
  return false;
}

int remove_stale_temps(const std::vector<stale_temp_rule>& rules) {
  int removed = 0;
  for (const auto& rule : rules) {
    DIR* d = ::opendir(rule.dir.c_str());
    // A directory that cannot be opened is skipped, and the remaining rules still run.
    if (!d) continue;
    // This descriptor belongs to d and is closed by closedir, so it must not be closed separately.
    const int dfd = ::dirfd(d);
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (!is_stale_temp_name(name, rule)) continue;
      struct stat st {};
      // The entry itself is examined, not what it points to, so a symbolic link or directory with
      // a matching name stays.
      if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
      if (::unlinkat(dfd, name.c_str(), 0) == 0) {
        ++removed;
        systemlog_print(SYSTEMLOG_DEFAULT, "%s.%d removed %s/%s left by an unfinished save\n\r", __FUNCTION__,
                        __LINE__, rule.dir.c_str(), name.c_str());
      }
    }
    ::closedir(d);
  }
  return removed;
}
