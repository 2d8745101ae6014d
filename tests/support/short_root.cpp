/*
 * Makes a directory reachable under a short fixed path by bind-mounting it in a mount namespace of
 * the calling process, then points UNIT_ROOT at that path; a failed step leaves UNIT_ROOT as it
 * was.
 */
#include "short_root.h"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "unit_test_support.h"

namespace unit_test {

bool enter_short_root(const std::string& root, std::string* why) {
  namespace fs = std::filesystem;
  auto fail = [why](const std::string& text) {
    if (why) *why = text;
    return false;
  };
  if (!is_root()) return fail("needs root for a private mount namespace");
  std::error_code ec;
  if (!fs::is_directory(kShortRoot) || !fs::is_empty(kShortRoot, ec)) return fail("/srv is missing or not empty");
  if (::unshare(CLONE_NEWNS) != 0) return fail(std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno));
  // Without private propagation, a shared / would pass the bind mount below on to the namespace
  // the process came from.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return fail(std::string("private mounts: ") + std::strerror(errno));
  if (::mount(root.c_str(), kShortRoot, nullptr, MS_BIND, nullptr) != 0)
    return fail(std::string("bind mount: ") + std::strerror(errno));
  ::setenv("UNIT_ROOT", kShortRoot, 1);
  return true;
}

void leave_short_root(const std::string& root) { ::setenv("UNIT_ROOT", root.c_str(), 1); }

}  // namespace unit_test
