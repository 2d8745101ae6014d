// The python3 framed-link peer for the Microhard tests.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_peer.h"
#include "unit_test_support.h"
#include "unit_wait.h"

extern "C" char** environ;

namespace mh_test {

inline std::string frame_peer_script() { return std::string(MH_TEST_DIR) + "/mh_frame_peer.py"; }

class FramePeerServer {
 public:
  explicit FramePeerServer(int port, bool silent = false) {
    static int n = 0;
    log_ = ::testing::TempDir() + "mh_frames_" + std::to_string(::getpid()) + "_" + std::to_string(n++) + ".log";
    ::unlink(log_.c_str());
    ::unlink((log_ + ".ready").c_str());
    const std::string script = frame_peer_script(), p = std::to_string(port);
    pid_ = unit_test::start_peer({"python3", script, "server", p, log_, silent ? "silent" : ""});
    unit_test::wait_until([&] { return std::filesystem::exists(log_ + ".ready") || unit_test::wait_peer(pid_, 0) >= 0; },
                          unit_test::kPeerStartMs);
    ready_ = pid_ > 0 && std::filesystem::exists(log_ + ".ready");
  }
  ~FramePeerServer() { stop(); }
  void stop() { unit_test::stop_peer(pid_); }
  bool ready() const { return ready_; }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::ifstream f(log_);
    for (std::string l; std::getline(f, l);) out.push_back(l);
    return out;
  }

 private:
  std::string log_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// Runs the python3 client case against a frame reader; its exit status.
inline int run_frame_client(int port, const char* kase) {
  const std::string script = frame_peer_script(), p = std::to_string(port);
  const char* argv[] = {"python3", script.c_str(), "client", p.c_str(), kase, nullptr};
  pid_t pid = -1;
  if (posix_spawnp(&pid, "python3", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace mh_test
