// The test harness's peers: the python3 they run, and that none outlives its test.
#include "test_peer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "proc_tree.h"
#include "unit_test_support.h"
#include "unit_wait.h"

namespace {

namespace fs = std::filesystem;
using unit_test::TempRoot;

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string real(const std::string& path) {
  std::error_code ec;
  return fs::canonical(path, ec).string();
}

constexpr const char* kWhere = "import os,sys; open(sys.argv[1],'w').write(os.path.realpath(sys.executable))";

// However a test starts python3 (the peer helper, an argument vector by name,
// shell text), it runs the interpreter the build found, which has the modules
// the peers import.
TEST(TestPeer, Python3IsTheConfiguredInterpreterHoweverStarted) {
  TempRoot root;
  const std::string want = real(unit_test::python3());
  ASSERT_FALSE(want.empty()) << unit_test::python3() << " is missing";
  struct Case {
    const char* how;
    std::function<void(const std::string& file)> start;
  };
  const Case cases[] = {
      {"start_peer", [](const std::string& f) {
         pid_t p = unit_test::start_peer({"python3", "-c", kWhere, f});
         unit_test::wait_peer(p, unit_test::kPeerStartMs);
         unit_test::stop_peer(p);
       }},
      {"by name on PATH", [](const std::string& f) {
         pid_t p = unit_test::start_peer({"env", "python3", "-c", kWhere, f});
         unit_test::wait_peer(p, unit_test::kPeerStartMs);
         unit_test::stop_peer(p);
       }},
      {"shell text", [](const std::string& f) {
         (void)!std::system(("python3 -c \"" + std::string(kWhere) + "\" " + f).c_str());
       }},
  };
  for (const Case& c : cases) {
    const std::string file = root.at(std::string("/where-") + std::to_string(&c - cases));
    c.start(file);
    EXPECT_EQ(slurp(file), want) << c.how;
  }
  for (const char* module : {"pika", "cryptography", "pyftpdlib", "gi"}) {
    pid_t p = unit_test::start_peer({"python3", "-c", std::string("import ") + module});
    EXPECT_EQ(unit_test::wait_peer(p, unit_test::kPeerStartMs), 0) << module << " (scripts/install-deps.sh installs it)";
    unit_test::stop_peer(p);
  }
}

// A peer's pid as it wrote it into `file`, once written.
pid_t pid_in(const std::string& file) {
  pid_t pid = -1;
  unit_test::wait_until(
      [&] {
        const std::string t = slurp(file);
        if (t.empty() || t.back() != '\n') return false;
        pid = static_cast<pid_t>(std::atol(t.c_str()));
        return true;
      },
      unit_test::kPeerStartMs);
  return pid;
}

// A test process that ends without its clean-up (a crash, ctest's kill on
// time-out) takes its peers with it.
TEST(TestPeer, PeerDiesWithItsTest) {
  TempRoot root;
  const std::string file = root.at("/peer.pid");
  const pid_t test = fork();
  ASSERT_GE(test, 0);
  if (test == 0) {
    pid_t p = unit_test::start_peer(
        {"python3", "-c", "import os,sys,time; open(sys.argv[1],'w').write('%d\\n' % os.getpid()); time.sleep(120)", file});
    if (p > 0) pid_in(file);
    _exit(0);  // no stop_peer
  }
  int st = 0;
  ASSERT_EQ(waitpid(test, &st, 0), test);
  const pid_t peer = pid_in(file);
  ASSERT_GT(peer, 0) << "the peer never started";
  EXPECT_TRUE(unit_test::wait_until([&] { return !unit_test::process_alive(peer); }, 10000))
      << "the peer outlived its test";
  ::kill(peer, SIGKILL);  // not left to hold ctest's output when it did
}

// Stopping a peer ends what it started as well.
TEST(TestPeer, StopEndsThePeersWholeGroup) {
  TempRoot root;
  const std::string file = root.at("/child.pid");
  unit_test::Peer peer({"python3", "-c",
                        "import subprocess,sys,time; c = subprocess.Popen(['sleep', '120']);"
                        "open(sys.argv[1],'w').write('%d\\n' % c.pid); time.sleep(120)",
                        file});
  ASSERT_TRUE(peer.running());
  const pid_t child = pid_in(file);
  ASSERT_GT(child, 0) << "the peer never started its child";
  const pid_t leader = peer.pid();
  EXPECT_EQ(peer.stop(), 128 + SIGTERM);
  EXPECT_FALSE(unit_test::process_alive(leader));
  EXPECT_TRUE(unit_test::wait_until([&] { return !unit_test::process_alive(child); }, 10000))
      << "what the peer started outlived it";
  ::kill(child, SIGKILL);
}

}  // namespace
