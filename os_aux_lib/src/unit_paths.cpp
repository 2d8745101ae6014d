/*
 * Maps absolute paths into and out of the directory named by UNIT_ROOT. unit_path adds the prefix,
 * unit_board_path strips it, and unit_shared_name appends a hash of it, so different roots give
 * different names barring a collision. Each asks unit_root() anew, and an empty root leaves its
 * argument unchanged.
 */
#include "unit_paths.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

std::string unit_root() {
  const char* r = std::getenv("UNIT_ROOT");
  if (!r || !*r) return std::string();
  std::string root(r);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (root == "/") return std::string();
  return root;
}

std::string unit_path(const std::string& abs_path) {
  if (abs_path.empty() || abs_path[0] != '/') return abs_path;
  std::string root = unit_root();
  if (root.empty()) return abs_path;
  // Already prefixed (a path that went through here once) stays as it is.
  if (abs_path.compare(0, root.size(), root) == 0 &&
      (abs_path.size() == root.size() || abs_path[root.size()] == '/'))
    return abs_path;
  return root + abs_path;
}

std::string unit_board_path(const std::string& real_path) {
  const std::string root = unit_root();
  if (root.empty() || real_path.compare(0, root.size(), root) != 0) return real_path;
  if (real_path.size() == root.size()) return "/";
  // With root "/tmp/u", the path "/tmp/user/a" shares the leading text but lies outside the
  // directory, so it is returned whole.
  if (real_path[root.size()] != '/') return real_path;
  return real_path.substr(root.size());
}

std::string unit_shared_name(const std::string& base) {
  const std::string root = unit_root();
  if (root.empty()) return base;
  // FNV-1a over the root's text.
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : root) {
    h ^= c;
    h *= 1099511628211ull;
  }
  // The tag needs 18 bytes: an underscore, 16 hex digits and the terminator.
  char tag[20];
  std::snprintf(tag, sizeof tag, "_%016llx", static_cast<unsigned long long>(h));
  return base + tag;
}
