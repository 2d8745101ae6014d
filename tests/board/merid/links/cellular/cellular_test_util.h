// Shared pieces of the cellular tests: a Merid clock that runs K times faster
// than real time, shell fakes of qmicli and qmi-firmware-update first on
// PATH, the system log collected from UDP 4100 (private network namespaces
// only) and small file helpers.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "merid/merid_clock.h"
#include "syslog_collector.h"
#include "systemlog.h"
#include "unit_test_support.h"

namespace cellular_test {

// The Merid clock at K times real speed: a sleep of ms lasts ms/K, a timed
// wait likewise, and the monotonic time runs K times faster.
struct ScaledClock {
  static inline std::atomic<int> K{60};
  static inline std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  static uint32_t mono_ms() {
    const auto real = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return 1000u + static_cast<uint32_t>(real.count() * K.load());
  }
  static time_t wall() { return ::time(nullptr); }
  static bool sleep(MeridWaker& w, int ms) { return w.sleep_real(ms / K.load()); }
  static int real_wait(int ms) { return ms / K.load() + 1; }
  static void install(int k) {
    K = k;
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

inline size_t count_of(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// Shell fakes of the libqmi tools in <root>/bin, first on PATH, run for real
// while every other command is only recorded (<root>/cmd.log). (Shell, not
// python: a python start takes seconds on a loaded machine, longer than a
// turn of the fast clock may last.) Each call is logged as one line
// "[<arg1><arg2>...]", every argument whole between angle brackets.
//   qmicli: logs to <root>/fake/qmicli.log; "--uim-get-card-status" prints
//     <root>/fake/card_status (exit 1 without output when the file is
//     missing); when <root>/fake/hang holds "<word> <seconds>" and an
//     argument contains the word, it sleeps first.
//     Any other option "--<name>[=...]" prints <root>/fake/<name> when that
//     file exists (fixtures in the tool's formats).
//   qmi-firmware-update: logs to <root>/fake/fwu.log; exits with the number
//     in <root>/fake/fw_rc (0 without the file).
//   qmi-network (a stub of the script): logs to <root>/fake/qmi-network.log;
//     "<dev> start" makes the state file <root>/tmp/qmi-network-state-<base
//     name of dev> unless <root>/fake/qmi_start_fail exists; "stop" removes it.
class FakeQmiTools {
 public:
  explicit FakeQmiTools(const unit_test::TempRoot& root) : root_(root) {
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    const std::string fake = root.at("/fake");
    const std::string log_args = "{ printf '['; for a in \"$@\"; do printf '<%s>' \"$a\"; done; printf ']\\n'; } >> ";
    root.write("/bin/qmicli", "#!/bin/sh\n"
                              "F='" + fake + "'\n" +
                              log_args + "\"$F/qmicli.log\"\n"
                              "if [ -f \"$F/hang\" ]; then\n"
                              "  read word sec < \"$F/hang\"\n"
                              "  for a in \"$@\"; do case \"$a\" in *\"$word\"*) sleep \"$sec\";; esac; done\n"
                              "fi\n"
                              "for a in \"$@\"; do\n"
                              "  if [ \"$a\" = --uim-get-card-status ]; then\n"
                              "    [ -f \"$F/card_status\" ] || { echo \"error: couldn't open the QmiDevice\" >&2; exit 1; }\n"
                              "    cat \"$F/card_status\"\n"
                              "  else\n"
                              "    case \"$a\" in --*) n=${a#--}; n=${n%%=*}; [ -f \"$F/$n\" ] && cat \"$F/$n\";; esac\n"
                              "  fi\n"
                              "done\n"
                              "exit 0\n");
    root.write("/bin/qmi-network", "#!/bin/sh\n"
                                   "F='" + fake + "'\n" +
                                   log_args + "\"$F/qmi-network.log\"\n"
                                   "S='" + root.at("/tmp") + "'/qmi-network-state-$(basename \"$1\")\n"
                                   "case \"$2\" in\n"
                                   "  start) [ -f \"$F/qmi_start_fail\" ] && exit 1; mkdir -p \"$(dirname \"$S\")\"; "
                                   "echo CID=1 > \"$S\";;\n"
                                   "  stop) rm -f \"$S\";;\n"
                                   "esac\n"
                                   "exit 0\n");
    ::chmod(root.at("/bin/qmi-network").c_str(), 0755);
    root.write("/bin/qmi-firmware-update", "#!/bin/sh\n"
                                           "F='" + fake + "'\n" +
                                           log_args + "\"$F/fwu.log\"\n"
                                           "rc=0\n"
                                           "[ -f \"$F/fw_rc\" ] && read rc < \"$F/fw_rc\"\n"
                                           "exit $rc\n");
    root.write("/fake/.keep", "");
    ::chmod(root.at("/bin/qmicli").c_str(), 0755);
    ::chmod(root.at("/bin/qmi-firmware-update").c_str(), 0755);
    setenv("PATH", (root.at("/bin") + ":" + old_path_).c_str(), 1);
    setenv("UNIT_CMD_LOG", root.at("/cmd.log").c_str(), 1);
    setenv("UNIT_CMD_DRY", "1", 1);
    setenv("UNIT_CMD_REAL", "qmicli,qmi-firmware-update", 1);
  }
  ~FakeQmiTools() {
    setenv("PATH", old_path_.c_str(), 1);
    unsetenv("UNIT_CMD_LOG");
    unsetenv("UNIT_CMD_DRY");
    unsetenv("UNIT_CMD_REAL");
  }
  std::string cmds() const { return slurp(root_.at("/cmd.log")); }
  std::string qmicli_log() const { return slurp(root_.at("/fake/qmicli.log")); }
  std::string fwu_log() const { return slurp(root_.at("/fake/fwu.log")); }
  std::string qmi_network_log() const { return slurp(root_.at("/fake/qmi-network.log")); }
  // A fixture printed for option "--<name>".
  void output(const std::string& name, const std::string& text) const { root_.write("/fake/" + name, text); }
  void card_status(const std::string& text) const { root_.write("/fake/card_status", text); }
  void hang(const std::string& word, double seconds) const {
    root_.write("/fake/hang", word + " " + std::to_string(seconds));
  }
  void no_hang() const { std::remove(root_.at("/fake/hang").c_str()); }
  void fw_rc(int rc) const { root_.write("/fake/fw_rc", std::to_string(rc)); }

 private:
  const unit_test::TempRoot& root_;
  std::string old_path_;
};

// qmicli's card-status report in the layout of libqmi-utils.
inline std::string card_report(const std::string& card, const std::string& app, const std::string& pin1) {
  std::string r = "[/dev/cdc-wdm0] Successfully got card status\nProvisioning applications:\n"
                  "\tPrimary GW:   session doesn't exist\n\tPrimary 1X:   session doesn't exist\n"
                  "Slot [1]:\n\tCard state: '" + card + "'\n";
  if (card == "present")
    r += "\tUPIN state: 'not-initialized'\n\t\tUPIN retries: '0'\n\t\tUPUK retries: '0'\n"
         "\tApplication [1]:\n\t\tApplication type:  'usim (2)'\n\t\tApplication state: '" + app + "'\n"
         "\t\tApplication ID:\n\t\t\tA0:00:00:00:87:10:02:FF:33:FF:01:89:06:05:00:FF\n"
         "\t\tPersonalization state: 'ready'\n\t\tUPIN replaces PIN1: 'no'\n"
         "\t\tPIN1 state: '" + pin1 + "'\n\t\t\tPIN1 retries: '3'\n\t\t\tPUK1 retries: '10'\n"
         "\t\tPIN2 state: 'enabled-not-verified'\n\t\t\tPIN2 retries: '3'\n\t\t\tPUK2 retries: '10'\n";
  else
    r += "\tError: 'unknown'\n";
  return r;
}

using unit_test::SyslogCollector;

}  // namespace cellular_test
