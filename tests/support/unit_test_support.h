// Helpers for the unit's tests: a temporary UNIT_ROOT, private network
// namespaces and small ext4 images on loop devices.
#pragma once

#include <string>

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace unit_test {

bool is_root();

// A fresh temporary directory exported as UNIT_ROOT for the object's lifetime.
class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::string& path() const { return path_; }
  // UNIT_ROOT + abs (abs begins with '/').
  std::string at(const std::string& abs) const { return path_ + abs; }
  // Writes a file below the root, creating parent directories.
  void write(const std::string& abs, const std::string& content) const;
  std::string read(const std::string& abs) const;
  bool exists(const std::string& abs) const;

 private:
  std::string path_;
  std::string old_root_;
  bool had_old_ = false;
};

// Runs `body` in a forked child inside a new network namespace with loopback
// up and a mount namespace of its own, where /etc/resolv.conf is a private
// copy (a DHCP client run for real rewrites it). Returns the child's exit status, or -1 when the namespace could not be
// made (reason in *why). Use for tests that must not share the machine's network.
int run_in_netns(void (*body)(void*), void* arg, std::string* why = nullptr);

// A sandbox for tests that change the network or run daemons: `body` runs in
// a forked child with its own network namespace (loopback up) and its own
// mount namespace, where /run is a private tmpfs (so "ip netns add" makes
// peer namespaces there), /etc/resolv.conf is a private copy and /sys shows
// the sandbox's interfaces. With own_pid the child also gets its own PID
// namespace and /proc, where it is process 1: process look-ups and killall
// see only its processes, and every process it leaves behind ends with it.
// Returns body's result (its exit status), or -1 with the reason in *why when
// the sandbox could not be made. Use gtest assertions in body and return
// ::testing::Test::HasFailure() ? 1 : 0.
struct SandboxOptions {
  bool own_pid = false;
};
int run_in_sandbox(const std::function<int()>& body, const SandboxOptions& opts = {}, std::string* why = nullptr);

// For programs linked with the netns main: whether this process runs in its
// own network namespace, and why not when it does not.
bool in_private_netns();
const std::string& netns_skip_reason();

// Whether a UDP socket of the current network namespace is bound to `port`
// (a reader that has started listening).
bool udp_port_bound(int port);

// Adds a virtual interface with an address (CIDR text) to the current network
// namespace, optionally with the multicast route 224.0.0.0/4. Returns 0 or -1.
int add_test_interface(const std::string& name, const std::string& cidr, bool multicast_route);

// Whether the program `name` is found on PATH (tests skip without it).
bool have_tool(const char* name);

// Starts `program` (no arguments) as a child with `env` ("NAME=value") added to
// its environment, in folder `dir`, its standard output and error written to
// the files `out` and `err`. The child's pid, or -1.
pid_t spawn_program(const char* program, const std::vector<std::string>& env, const std::string& dir,
                    const std::string& out, const std::string& err);
// Waits up to `ms` for the child to end: its exit status (128 + the signal when
// a signal ended it) with `pid` set to -1, or -1 while it still runs.
int wait_program(pid_t& pid, int ms);
// Kills and reaps the child when it still runs; `pid` becomes -1.
void kill_program(pid_t& pid);

// Descriptors of this process open on `path` (e.g. a /dev/pts name): shows
// whether a device of the unit has been opened or closed.
int open_count(const std::string& path);

// Threads of this process that carry `name` (a thread that has ended is gone):
// shows whether a server still serves a connection on its own thread.
int threads_named(const std::string& name);

// Runs a command for real, its output discarded, whatever the command
// runner's dry setting: the clean-up of test fixtures (unmounts, loop
// detaches) must happen even when the test left the runner dry. Returns the
// exit status, 128 + signal, or -1 when it could not be started.
int run_for_real(const std::vector<std::string>& argv);
// The same with standard output and error captured into *out: for the test's
// own checking tools (xmllint, a python3 reader), which never go through the
// unit's command runner and so run even while it is dry.
int run_for_real(const std::vector<std::string>& argv, std::string* out);

// Creates a small ext4 image, attaches it to a loop device and mounts it.
class LoopImage {
 public:
  // With mount false the image is only attached: its file system is first
  // mounted by the code under test, with that code's options (a file system
  // mounted before may live on in a namespace a parallel test copied, and a
  // later mount of the device then shares its options).
  explicit LoopImage(int size_mb = 32, bool mount = true);
  ~LoopImage();
  LoopImage(const LoopImage&) = delete;
  LoopImage& operator=(const LoopImage&) = delete;

  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  const std::string& image() const { return image_; }
  const std::string& device() const { return device_; }
  const std::string& mountpoint() const { return mountpoint_; }
  // Detaches and unmounts early; the destructor does it otherwise.
  void release();

 private:
  bool ok_ = false;
  bool mounted_ = false;
  std::string why_, dir_, image_, device_, mountpoint_;
};

}  // namespace unit_test

// Skips the current test unless it runs in a private network namespace.
#define UNIT_REQUIRE_NETNS()                                                      \
  do {                                                                            \
    if (!unit_test::in_private_netns()) GTEST_SKIP() << unit_test::netns_skip_reason(); \
  } while (0)
