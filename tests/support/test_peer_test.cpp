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
#include <thread>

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

constexpr const char* kWritePidAndSleep =
    "import os,sys,time; open(sys.argv[1],'w').write('%d\\n' % os.getpid()); print('up', flush=True); time.sleep(120)";

// A test process that ends without its clean-up (a crash, ctest's kill on
// time-out) takes its peers with it, however it started them: in the
// background, run to its end on a thread of the test, or read line by line.
TEST(TestPeer, PeerDiesWithItsTest) {
  struct Case {
    const char* how;
    std::function<void(const std::string& file)> start;  // runs in the test process, which then ends
  };
  const Case cases[] = {
      {"start_peer", [](const std::string& f) {
         if (unit_test::start_peer({"python3", "-c", kWritePidAndSleep, f}, "/dev/null") > 0) pid_in(f);
       }},
      {"run_peer on a thread", [](const std::string& f) {
         std::thread([f] {
           std::string out;
           unit_test::run_peer({"python3", "-c", kWritePidAndSleep, f}, &out);
         }).detach();
         pid_in(f);
       }},
      {"LinePeer", [](const std::string& f) {
         auto* p = new unit_test::LinePeer({"python3", "-c", kWritePidAndSleep, f});  // never stopped
         if (p->next() == "up") pid_in(f);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    TempRoot root;
    const std::string file = root.at("/peer.pid");
    const pid_t test = fork();
    ASSERT_GE(test, 0);
    if (test == 0) {
      c.start(file);
      _exit(0);  // no stop
    }
    int st = 0;
    ASSERT_EQ(waitpid(test, &st, 0), test);
    const pid_t peer = pid_in(file);
    ASSERT_GT(peer, 0) << "the peer never started";
    EXPECT_TRUE(unit_test::wait_until([&] { return !unit_test::process_alive(peer); }, 10000))
        << "the peer outlived its test";
    ::kill(peer, SIGKILL);  // not left to hold ctest's output when it did
  }
}

// A tool run to its end: its output, its input, its status; one that runs
// past its time is ended with what it started, and one that ends while
// something it started still holds its output does not keep the test
// waiting for that.
TEST(TestPeer, RunPeerEndsTheToolAndWhatItStarted) {
  struct Case {
    const char* how;
    std::string code;
    std::string input;
    int timeout_ms;
    int status;
    std::string out;
  };
  const std::string starts_sleeper =
      "import subprocess,sys; c = subprocess.Popen(['sleep', '120']); open(sys.argv[1],'w').write('%d\\n' % c.pid);";
  const Case cases[] = {
      {"echoes its input", "import sys; sys.stdout.write(sys.stdin.read().upper()); sys.exit(3)", "abc\n" + std::string(200000, 'x'),
       unit_test::kPeerStartMs, 3, "ABC\n" + std::string(200000, 'X')},
      {"past its time", starts_sleeper + "print('late', flush=True); import time; time.sleep(120)", "", 3000, -1, "late\n"},
      {"leaves a child on its output", starts_sleeper + "print('done')", "", unit_test::kPeerStartMs, 0, "done\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    TempRoot root;
    const std::string file = root.at("/child.pid");
    std::string out;
    unit_test::RunOptions o;
    o.timeout_ms = c.timeout_ms;
    o.input = &c.input;
    EXPECT_EQ(unit_test::run_peer({"python3", "-c", c.code, file}, &out, o), c.status);
    EXPECT_EQ(out, c.out);
    if (c.code.find("Popen") == std::string::npos) continue;
    const pid_t child = pid_in(file);
    ASSERT_GT(child, 0) << "the tool never started its child";
    EXPECT_TRUE(unit_test::wait_until([&] { return !unit_test::process_alive(child); }, 10000))
        << "what the tool started outlived it";
    ::kill(child, SIGKILL);
  }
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
