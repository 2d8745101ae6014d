// Shared pieces of the supervisor tests: the command log of a temporary root
// and a configuration holder built from a small main file.
#pragma once

#include "unit_test_support.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace dztest {

// Records commands without running them while it lives.
class DryCommands {
 public:
  explicit DryCommands(const unit_test::TempRoot& root, const char* real = nullptr) : root_(root.path()) {
    log_ = root_ + "/cmd.log";
    ::setenv("UNIT_CMD_LOG", log_.c_str(), 1);
    ::setenv("UNIT_CMD_DRY", "1", 1);
    if (real)
      ::setenv("UNIT_CMD_REAL", real, 1);
    else
      ::unsetenv("UNIT_CMD_REAL");
  }
  ~DryCommands() {
    ::unsetenv("UNIT_CMD_LOG");
    ::unsetenv("UNIT_CMD_DRY");
    ::unsetenv("UNIT_CMD_REAL");
  }
  // The logged lines with the root prefix replaced by "ROOT".
  std::vector<std::string> lines() const {
    std::ifstream in(log_);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) {
      for (size_t p; (p = l.find(root_)) != std::string::npos;) l.replace(p, root_.size(), "ROOT");
      out.push_back(l);
    }
    return out;
  }
  size_t count(const std::string& line) const {
    size_t n = 0;
    for (const auto& l : lines()) n += l == line;
    return n;
  }
  void clear() const { std::ofstream(log_, std::ios::trunc); }
  const std::string& path() const { return log_; }

 private:
  std::string root_, log_;
};

// Writes "/management/cfg.txt" and "/management/qbrx_1.cfg" with the given groups.
inline void write_main_cfg(const unit_test::TempRoot& root, const std::string& groups) {
  root.write("/management/cfg.txt", "/management/qbrx_1.cfg");
  root.write("/management/qbrx_1.cfg", "qbrx : {\n" + groups + "\n};\n");
}

inline std::string join(const std::vector<std::string>& v) {
  std::ostringstream o;
  for (const auto& s : v) o << "  " << s << "\n";
  return o.str();
}

}  // namespace dztest
