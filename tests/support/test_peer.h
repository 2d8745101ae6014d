// Peer programs of the tests (python3 emulators and clients, servers, the
// test's own tools): each one dies with its test. A peer leads a process group
// of its own, which its stop ends whole, and it is killed (SIGKILL) when the
// thread that started it ends, so a test that crashes, fails a fatal
// assertion past its clean-up or is killed for its time leaves no peer behind
// holding ctest's output pipe. Start peers from the thread that stops them (the
// test's own, or a thread that runs one with run_peer to its end).
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

namespace unit_test {

// The python3 interpreter of the test peers: the one the build found (the
// Debian interpreter with the python3-* packages), never whatever python3 comes
// first on PATH.
const char* python3();

// Standard streams of a peer: each a descriptor of the test that becomes the
// peer's standard input, output or error, or -1 for the test's own.
struct PeerStreams {
  int in = -1;
  int out = -1;
  int err = -1;
};

// Starts `argv` as a peer. argv[0] "python3" runs python3(); another name
// without a slash is looked up on PATH. Standard output and error are the
// test's own, or the files `out` / `err` when given. The peer's pid, or -1.
pid_t start_peer(const std::vector<std::string>& argv, const std::string& out = "", const std::string& err = "");
// The same with the streams given as descriptors (pipes the test talks through).
pid_t start_peer(const std::vector<std::string>& argv, const PeerStreams& io);

// Ends a peer of start_peer with everything in its process group: SIGTERM,
// SIGKILL after `grace_ms`, then reaps it. Its exit status (128 + the signal
// when a signal ended it), or -1 for no peer; `pid` becomes -1.
int stop_peer(pid_t& pid, int grace_ms = 3000);

// Waits up to `ms` for a peer to end by itself: its exit status with `pid`
// set to -1, or -1 while it still runs (then stop_peer ends it).
int wait_peer(pid_t& pid, int ms);

struct RunOptions {
  int timeout_ms = 60000;
  const std::string* input = nullptr;  // standard input (/dev/null when none)
  bool discard_err = false;            // standard error to /dev/null, not the test's
};

// Runs `argv` (named as for start_peer) as a peer to its end, for a tool of the
// test or a client that ends by itself: its standard output into *out when
// given. The peer and what it left in its group are killed when it ends or
// after o.timeout_ms. Its exit status, or -1 when it could not start or ran
// past the time.
int run_peer(const std::vector<std::string>& argv, std::string* out, const RunOptions& o = {});

// A peer stopped when the object goes.
class Peer {
 public:
  Peer() = default;
  explicit Peer(const std::vector<std::string>& argv, const std::string& out = "", const std::string& err = "")
      : pid_(start_peer(argv, out, err)) {}
  ~Peer() { stop_peer(pid_); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  Peer(Peer&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  Peer& operator=(Peer&& o) noexcept {
    if (this != &o) {
      stop_peer(pid_);
      pid_ = o.pid_;
      o.pid_ = -1;
    }
    return *this;
  }

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  int wait(int ms) { return wait_peer(pid_, ms); }
  int stop(int grace_ms = 3000) { return stop_peer(pid_, grace_ms); }

 private:
  pid_t pid_ = -1;
};

// A peer whose standard output the test reads line by line (a consumer that
// reports what it receives); stopped when the object goes.
class LinePeer {
 public:
  explicit LinePeer(const std::vector<std::string>& argv);
  ~LinePeer() { close(); }
  LinePeer(const LinePeer&) = delete;
  LinePeer& operator=(const LinePeer&) = delete;

  bool running() const { return pid_ > 0; }
  // The next line without its end; "" once the peer's output has ended.
  std::string next();
  // Lets the peer end by itself for up to `grace_ms`, then stops it.
  void close(int grace_ms = 2000);

 private:
  pid_t pid_ = -1;
  FILE* from_ = nullptr;
};

}  // namespace unit_test
