// Peer programs of the tests (python3 emulators and clients, servers): each
// one dies with its test. A peer leads a process group of its own, which its
// stop ends whole, and it is killed (SIGKILL) when the thread that started it
// ends, so a test that crashes, fails a fatal assertion past its clean-up or
// is killed for its time leaves no peer behind holding ctest's output pipe.
// Start peers from the test's own thread (not from a short-lived one).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace unit_test {

// The python3 interpreter of the test peers: the one the build found (the
// Debian interpreter with the python3-* packages), never whatever python3 comes
// first on PATH.
const char* python3();

// Starts `argv` as a peer. argv[0] "python3" runs python3(); another name
// without a slash is looked up on PATH. Standard output and error are the
// test's own, or the files `out` / `err` when given. The peer's pid, or -1.
pid_t start_peer(const std::vector<std::string>& argv, const std::string& out = "", const std::string& err = "");

// Ends a peer of start_peer with everything in its process group: SIGTERM,
// SIGKILL after `grace_ms`, then reaps it. Its exit status (128 + the signal
// when a signal ended it), or -1 for no peer; `pid` becomes -1.
int stop_peer(pid_t& pid, int grace_ms = 3000);

// Waits up to `ms` for a peer to end by itself: its exit status with `pid`
// set to -1, or -1 while it still runs (then stop_peer ends it).
int wait_peer(pid_t& pid, int ms);

// A peer stopped when the object goes.
class Peer {
 public:
  Peer() = default;
  explicit Peer(const std::vector<std::string>& argv, const std::string& out = "", const std::string& err = "")
      : pid_(start_peer(argv, out, err)) {}
  ~Peer() { stop_peer(pid_); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  int wait(int ms) { return wait_peer(pid_, ms); }
  int stop(int grace_ms = 3000) { return stop_peer(pid_, grace_ms); }

 private:
  pid_t pid_ = -1;
};

}  // namespace unit_test
