// The python3 radio console for the Microhard tests: started in the test's
// private network namespace on TCP 23 of 127.0.0.1 and 192.168.0.81.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cmd_runner.h"
#include "test_peer.h"
#include "unit_test_support.h"
#include "unit_wait.h"

extern "C" char** environ;

namespace mh_test {

constexpr const char* kRadioAddr = "192.168.0.81";

class Console {
 public:
  // `radio_address`: also listen on 192.168.0.81 (added to lo); tests whose
  // command runner is in dry mode use 127.0.0.1 only.
  explicit Console(const std::string& control_json, bool radio_address = true) {
    dir_ = ::testing::TempDir() + "mh_console_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++);
    // A folder left by an earlier process with the same pid would hold its
    // ready mark, and the console would count as listening before it binds.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    std::filesystem::create_directories(dir_);
    set(control_json);
    cmdr_opts q;
    q.flags = CMDR_QUIET;
    cmdr_run({"ip", "link", "set", "lo", "up"}, q);
    if (radio_address) cmdr_run({"ip", "addr", "add", std::string(kRadioAddr) + "/32", "dev", "lo"}, q);
    const std::string script = std::string(MH_TEST_DIR) + "/mh_console.py";
    const std::string ctl = dir_ + "/ctl.json", lg = log();
    std::vector<std::string> argv = {"python3", script, ctl, lg, "127.0.0.1"};
    if (radio_address) argv.push_back(kRadioAddr);
    pid_ = unit_test::start_peer(argv);
    unit_test::wait_until([&] { return std::filesystem::exists(lg + ".ready") || unit_test::wait_peer(pid_, 0) >= 0; },
                          unit_test::kPeerStartMs);
    ready_ = pid_ > 0 && std::filesystem::exists(lg + ".ready");
  }
  ~Console() {
    unit_test::stop_peer(pid_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool ready() const { return ready_; }
  void set(const std::string& control_json) {
    const std::string tmp = dir_ + "/ctl.json.tmp";
    std::ofstream(tmp) << control_json;
    std::filesystem::rename(tmp, dir_ + "/ctl.json");
  }
  std::string log() const { return dir_ + "/console.log"; }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::ifstream f(log());
    for (std::string l; std::getline(f, l);) out.push_back(l);
    return out;
  }
  // Lines other than the login dialogue's.
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    for (auto& l : lines())
      if (l.rfind("user:", 0) != 0 && l != "password-line" && !l.empty()) out.push_back(l);
    return out;
  }
  size_t count(const std::string& prefix) const {
    size_t n = 0;
    for (auto& l : lines()) n += l.rfind(prefix, 0) == 0;
    return n;
  }

 private:
  static int& counter() {
    static int c = 0;
    return c;
  }
  std::string dir_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace mh_test
