// Shared pieces of the board utility tests: a stub uqmi first on PATH that
// prints canned reports, the runner's command log, and reading it back.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "unit_test_support.h"

namespace util_test {

// Puts <root>/bin (with a stub uqmi) first on PATH and logs every command to
// <root>/cmd.log; restores PATH at the end.
class StubUqmi {
 public:
  explicit StubUqmi(const unit_test::TempRoot& root) : root_(root) {
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    root.write("/bin/uqmi",
               "#!/bin/sh\n"
               "for a in \"$@\"; do\n"
               "  case \"$a\" in\n"
               "    --get-signal-info) cat \"" + root.at("/stub/signal") + "\" 2>/dev/null; exit 0;;\n"
               "    --get-current-settings) cat \"" + root.at("/stub/settings") + "\" 2>/dev/null; exit 0;;\n"
               "  esac\n"
               "done\n"
               "exit 0\n");
    ::chmod(root.at("/bin/uqmi").c_str(), 0755);
    setenv("PATH", (root.at("/bin") + ":" + old_path_).c_str(), 1);
    setenv("UNIT_CMD_LOG", root.at("/cmd.log").c_str(), 1);
  }
  ~StubUqmi() {
    setenv("PATH", old_path_.c_str(), 1);
    unsetenv("UNIT_CMD_LOG");
  }
  void signal(const std::string& report) const { root_.write("/stub/signal", report); }
  void settings(const std::string& report) const { root_.write("/stub/settings", report); }
  std::string cmds() const { return root_.exists("/cmd.log") ? root_.read("/cmd.log") : ""; }

 private:
  const unit_test::TempRoot& root_;
  std::string old_path_;
};

// The tool's report of the current settings for an address, gateway and mask.
inline std::string settings_report(const std::string& ip, const std::string& gw, const std::string& mask) {
  return "{\n\t\"pdh\": 1234,\n\t\"ipv4\": {\n\t\t\"ip\": \"" + ip +
         "\",\n\t\t\"dns1\": \"8.8.8.8\",\n\t\t\"dns2\": \"8.8.4.4\",\n\t\t\"gateway\": \"" + gw +
         "\",\n\t\t\"subnet\": \"" + mask + "\"\n\t}\n}\n";
}

inline size_t count_of(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace util_test
