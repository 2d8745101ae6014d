// Shared pieces of the VPN tests: a Merid clock whose sleeps take no time (the
// status threads run their 5 s passes at once, and the counted pass lengths
// are exact), stub tunnel programs first on PATH, the command log and small
// file helpers.
#pragma once

#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cmd_runner.h"
#include "merid/merid_clock.h"
#include "unit_test_support.h"

namespace vpn_test {

// Virtual time: a sleep of ms advances the clock by ms and yields for 1 ms of
// real time (a stopped waker ends it at once).
struct VirtualClock {
  static inline std::atomic<uint32_t> now{1000};
  static uint32_t mono_ms() { return now.load(); }
  static time_t wall() { return ::time(nullptr); }
  static bool sleep(MeridWaker& w, int ms) {
    now += static_cast<uint32_t>(ms < 0 ? 0 : ms);
    return w.sleep_real(1);
  }
  static int real_wait(int) { return 1; }
  static void install() {
    static const merid_clock_t c = {mono_ms, wall, sleep, real_wait};
    merid_set_clock(&c);
  }
};

inline std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

// Writes a whole file at once (temporary name, rename), so a stub that reads
// it while the test changes it sees the old or the new text, never half.
inline void replace_file(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".new";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << text;
  }
  ::rename(tmp.c_str(), path.c_str());
}

// Standard output of a command run for real (the test's own look at the
// machine, never through the dry runner).
inline std::string run_real(const std::vector<std::string>& argv) {
  std::string cmd;
  for (const auto& a : argv) cmd += "'" + a + "' ";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = ::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// Stub tunnel programs in <root>/bin, first on PATH; every other command is
// only recorded (<root>/cmd.log) unless the test names it in UNIT_CMD_REAL.
//   ipsec: appends its arguments to <root>/fake/ipsec.log; "status" prints
//     <root>/fake/status (nothing without it); "restart" exits with the
//     number in <root>/fake/restart_rc (0 without it).
//   openvpn: appends its arguments to <root>/fake/openvpn.log and exits.
class StubTools {
 public:
  explicit StubTools(const unit_test::TempRoot& root) : root_(root) {
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    const std::string fake = root.at("/fake");
    root.write("/fake/.keep", "");
    root.write("/bin/ipsec", "#!/bin/sh\n"
                             "F='" + fake + "'\n"
                             "echo \"$*\" >> \"$F/ipsec.log\"\n"
                             "case \"$1\" in\n"
                             "  status) [ -f \"$F/status\" ] && cat \"$F/status\"; exit 0;;\n"
                             "  restart) rc=0; [ -f \"$F/restart_rc\" ] && read rc < \"$F/restart_rc\"; exit $rc;;\n"
                             "esac\n"
                             "exit 0\n");
    root.write("/bin/openvpn", "#!/bin/sh\n"
                               "echo \"$*\" >> '" + fake + "/openvpn.log'\n"
                               "exit 0\n");
    ::chmod(root.at("/bin/ipsec").c_str(), 0755);
    ::chmod(root.at("/bin/openvpn").c_str(), 0755);
    setenv("PATH", (root.at("/bin") + ":" + old_path_).c_str(), 1);
    setenv("UNIT_CMD_LOG", root.at("/cmd.log").c_str(), 1);
    setenv("UNIT_CMD_DRY", "1", 1);
  }
  ~StubTools() {
    setenv("PATH", old_path_.c_str(), 1);
    unsetenv("UNIT_CMD_LOG");
    unsetenv("UNIT_CMD_DRY");
    unsetenv("UNIT_CMD_REAL");
  }
  void status(const std::string& text) const { replace_file(root_.at("/fake/status"), text); }
  std::vector<std::string> cmds() const { return lines_of(slurp(root_.at("/cmd.log"))); }
  std::string ipsec_log() const { return slurp(root_.at("/fake/ipsec.log")); }
  std::string openvpn_log() const { return slurp(root_.at("/fake/openvpn.log")); }

 private:
  const unit_test::TempRoot& root_;
  std::string old_path_;
};

inline size_t count_lines(const std::vector<std::string>& lines, const std::string& line) {
  size_t n = 0;
  for (const auto& l : lines) n += l == line;
  return n;
}

}  // namespace vpn_test
