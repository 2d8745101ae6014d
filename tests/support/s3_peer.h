// A real S3-compatible object store for tests: s3rver (npm, installed into
// tests/peers by scripts/install-deps.sh) run by tests/peers/s3_peer.js on the
// store's fixed 127.0.0.1:9000, so only inside a private network namespace
// (a NETNS test program). Objects live in a temporary folder. Node starts
// without a shell (its PID is the store's own) and ends with SIGTERM, then a
// wait; the destructor stops it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mqtt_broker.h"  // tcp_port_accepts
#include "unit_test_support.h"
#include "unit_wait.h"

namespace unit_test {

class S3Peer {
 public:
  static constexpr int kPort = 9000;

  // `peers_dir`: the folder holding s3_peer.js and its node_modules.
  explicit S3Peer(std::string peers_dir) : peers_(std::move(peers_dir)) {
    const char* tmp = std::getenv("TMPDIR");
    std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/unit_s3_XXXXXX";
    if (::mkdtemp(t.data())) dir_ = t;
  }
  ~S3Peer() {
    stop();
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }
  S3Peer(const S3Peer&) = delete;
  S3Peer& operator=(const S3Peer&) = delete;

  // Empty when node and the installed s3rver are there, else why not.
  static std::string missing(const std::string& peers_dir) {
    if (!have_tool("node")) return "node is missing";
    if (::access((peers_dir + "/node_modules/s3rver/package.json").c_str(), R_OK) != 0)
      return "s3rver is not installed in " + peers_dir +
             " (scripts/install-deps.sh runs npm ci --prefix tests/peers; the npm registry was not reachable?)";
    return "";
  }

  // Starts the store with one key pair and `bucket` created (none when
  // empty) and waits up to 30 s until 9000 accepts; false when it does not
  // (why() then holds the store's output).
  bool start(const std::string& bucket, const std::string& access_key, const std::string& secret_key) {
    if (pid_ > 0 || dir_.empty()) return false;
    std::filesystem::create_directories(dir_ + "/store");
    const std::string node = on_path("node");
    if (node.empty()) return false;
    const std::vector<std::string> argv = {node,   peers_ + "/s3_peer.js", dir_ + "/store", std::to_string(kPort),
                                           bucket, access_key,             secret_key};
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const std::string out = dir_ + "/peer.out";
    // Only async-signal-safe calls between fork and exec.
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    const pid_t pid = pid_;
    bool ended = false;
    wait_until(
        [&] {
          if (::waitpid(pid, nullptr, WNOHANG) == pid) ended = true;
          return ended || tcp_port_accepts(kPort);
        },
        30000, 50);
    if (ended) pid_ = -1;
    if (ended || !tcp_port_accepts(kPort)) {
      stop();
      return false;
    }
    return true;
  }

  // SIGTERM, then a wait (SIGKILL after 10 s).
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const pid_t p = pid_;
    if (!wait_until([p] { return ::waitpid(p, nullptr, WNOHANG) == p; }, 10000, 20)) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
    pid_ = -1;
  }

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  std::string why() const {
    std::ifstream f(dir_ + "/peer.out");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

 private:
  // The program's path found on PATH (the child then only calls execv).
  static std::string on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string d; std::getline(dirs, d, ':');) {
      const std::string p = (d.empty() ? "." : d) + "/" + name;
      if (::access(p.c_str(), X_OK) == 0) return p;
    }
    return "";
  }

  std::string peers_, dir_;
  pid_t pid_ = -1;
};

}  // namespace unit_test
