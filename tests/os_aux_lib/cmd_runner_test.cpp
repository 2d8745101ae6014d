/*
 * Checks how paths are moved under a root directory and back, and how commands are quoted, run,
 * captured, logged and ended. The behaviour under test is steered by environment variables, which
 * are set before each call and put back or removed afterwards, so that tests in the same process
 * do not influence each other. The runner tests start real programs and judge them by exit status,
 * captured output and the files they leave in a temporary root. In dry mode the command log takes
 * the place of those effects.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>

#include "cmd_runner.h"
#include "unit_paths.h"
#include "unit_test_support.h"
#include "unit_wait.h"

namespace {

// Remembers a variable and restores it at the end of the scope. had keeps "unset" apart from "set
// but empty". Only the pointer to the name is stored, so the name must outlive the guard; the
// string literals used here do.
struct EnvGuard {
  explicit EnvGuard(const char* n) : name(n) {
    const char* v = std::getenv(n);
    if (v) {
      had = true;
      old = v;
    }
  }
  ~EnvGuard() {
    if (had)
      ::setenv(name, old.c_str(), 1);
    else
      ::unsetenv(name);
  }
  const char* name;
  bool had = false;
  std::string old;
};

TEST(UnitPaths, PrefixesAbsolutePathsOnly) {
  EnvGuard g("UNIT_ROOT");
  // The prefix counts only as a whole path component: /tmp/r/already lies under the root and
  // stays, while /tmp/rx merely starts with the same letters and becomes /tmp/r/tmp/rx.
  struct Case {
    const char* root;
    const char* in;
    const char* out;
  } cases[] = {
      {"", "/management/cfg.txt", "/management/cfg.txt"},
      {"/tmp/r", "/management/cfg.txt", "/tmp/r/management/cfg.txt"},
      {"/tmp/r/", "/dev/ttymxc2", "/tmp/r/dev/ttymxc2"},
      {"/tmp/r", "relative/file", "relative/file"},
      {"/tmp/r", "/tmp/r/already", "/tmp/r/already"},
      {"/tmp/r", "/tmp/rx", "/tmp/r/tmp/rx"},
  };
  for (const auto& c : cases) {
    ::setenv("UNIT_ROOT", c.root, 1);
    EXPECT_EQ(unit_path(c.in), c.out) << "root=" << c.root << " in=" << c.in;
  }
}

TEST(UnitPaths, BoardPathUndoesThePrefix) {
  EnvGuard g("UNIT_ROOT");
  struct Case {
    const char* root;
    const char* in;
    const char* out;
  } cases[] = {
      {"", "/sda1/fold1/a.yuv", "/sda1/fold1/a.yuv"},
      {"/srv", "/srv/sda1/fold1/a.yuv", "/sda1/fold1/a.yuv"},
      {"/srv/", "/srv/sda1", "/sda1"},
      {"/srv", "/srv", "/"},
      {"/srv", "/srvx/sda1", "/srvx/sda1"},
      {"/srv", "/sda1/a", "/sda1/a"},
      {"/srv", "relative", "relative"},
  };
  for (const auto& c : cases) {
    ::setenv("UNIT_ROOT", c.root, 1);
    EXPECT_EQ(unit_board_path(c.in), c.out) << "root=" << c.root << " in=" << c.in;
    // The round trip: with root /srv, /sda1 becomes /srv/sda1 and must come back as /sda1.
    EXPECT_EQ(unit_board_path(unit_path(c.out)), c.out) << "root=" << c.root;
  }
}

TEST(CmdRunner, QuotesLikeAShell) {
  EXPECT_EQ(cmdr_quote({"mount", "-o", "sync", "/dev/sda1", "/sda1"}), "mount -o sync /dev/sda1 /sda1");
  // A quote inside single quotes is written by closing them, adding an escaped quote and opening
  // them again. An empty argument needs '' or it would vanish from the line.
  EXPECT_EQ(cmdr_quote({"echo", "a b", "it's", ""}), "echo 'a b' 'it'\\''s' ''");
  EXPECT_EQ(cmdr_quote({"ip", "1.2.3.4 ; reboot"}), "ip '1.2.3.4 ; reboot'");
  // An embedded NUL is no plain character: the argument is shown quoted.
  EXPECT_EQ(cmdr_quote({"echo", std::string("a\0b", 3)}), std::string("echo 'a\0b'", 10));
}

TEST(CmdRunner, ArgumentsAreNeverInterpretedByAShell) {
  unit_test::TempRoot root;
  std::string out;
  cmdr_opts o;
  o.flags = CMDR_CAPTURE;
  o.out = &out;
  std::string marker = root.at("/pwned");
  // A shell would run the touch and replace $(id). Passed as plain arguments, both come back from
  // echo word for word, joined by a space, and no marker file appears.
  EXPECT_EQ(cmdr_run({"echo", "x; touch " + marker, "$(id)"}, o), 0);
  EXPECT_EQ(out, "x; touch " + marker + " $(id)\n");
  EXPECT_FALSE(root.exists("/pwned"));
}

TEST(CmdRunner, CaptureDiscardStatusAndInput) {
  std::string out;
  cmdr_opts cap;
  cap.flags = CMDR_CAPTURE;
  cap.out = &out;
  EXPECT_EQ(cmdr_shell("echo out; echo err >&2; exit 3", cap), 3);
  EXPECT_EQ(out, "out\n");

  cap.flags = CMDR_CAPTURE | CMDR_MERGE_ERR;
  EXPECT_EQ(cmdr_shell("echo out; echo err >&2", cap), 0);
  // The earlier "out\n" is gone, so a capture replaces the string and does not append to it.
  EXPECT_EQ(out, "out\nerr\n");

  std::string in = "user:secret\n";
  cap.flags = CMDR_CAPTURE;
  cap.in = &in;
  EXPECT_EQ(cmdr_run({"cat"}, cap), 0);
  EXPECT_EQ(out, in);

  EXPECT_EQ(cmdr_run({"/nonexistent/program"}), 127);
  cmdr_opts t;
  t.timeout_ms = 100;
  // sleep would need 5 s but gets 100 ms; -1 cannot be mistaken for an exit status, which is never
  // negative.
  EXPECT_EQ(cmdr_run({"sleep", "5"}, t), -1);
}

TEST(CmdRunner, LogAndDryModes) {
  unit_test::TempRoot root;
  EnvGuard g1("UNIT_CMD_LOG"), g2("UNIT_CMD_DRY");
  std::string log = root.at("/cmd.log");
  ::setenv("UNIT_CMD_LOG", log.c_str(), 1);
  ::setenv("UNIT_CMD_DRY", "1", 1);
  std::string marker = root.at("/made");
  EXPECT_EQ(cmdr_run({"touch", marker}), 0);
  // Run for real, this program would return 1.
  EXPECT_EQ(cmdr_run({"false"}), 0) << "dry mode reports success";
  cmdr_opts s;
  s.flags = CMDR_SECRET;
  cmdr_run({"chpasswd", "root:topsecret"}, s);
  cmdr_shell("sync");
  cmdr_opts bg;
  bg.flags = CMDR_BACKGROUND;
  cmdr_run({"/qbrx.out"}, bg);
  EXPECT_FALSE(root.exists("/made"));
  // Each call leaves one line in order: the secret argument is masked, and the background command
  // ends in " &".
  EXPECT_EQ(root.read("/cmd.log"), "touch " + marker + "\nfalse\nchpasswd '***'\nsync\n/qbrx.out &\n");

  ::unsetenv("UNIT_CMD_DRY");
  // The log is still switched on, so it is the dry variable alone that kept the file from being
  // made.
  EXPECT_EQ(cmdr_run({"touch", marker}), 0);
  EXPECT_TRUE(root.exists("/made"));
}

// A background program kept as our child: its pid comes back, and ending it
// ends the program and whatever it started itself. Dry mode starts nothing.
TEST(CmdRunner, BackgroundChildWithItsPid) {
  unit_test::TempRoot root;
  EnvGuard g1("UNIT_CMD_LOG"), g2("UNIT_CMD_DRY");
  ::setenv("UNIT_CMD_LOG", root.at("/cmd.log").c_str(), 1);
  ::unsetenv("UNIT_CMD_DRY");
  int pid = -5;
  cmdr_opts bg;
  bg.flags = CMDR_BACKGROUND;
  bg.pid = &pid;
  const std::string grandchild = root.at("/grandchild.pid");
  // The shell starts a second program and waits for it: the group holds both.
  ASSERT_EQ(cmdr_run({"sh", "-c", "sleep 30 & echo $! > " + grandchild + "; wait"}, bg), 0);
  ASSERT_GT(pid, 0);
  // Signal 0 delivers nothing and only tells whether the process exists.
  EXPECT_EQ(::kill(pid, 0), 0);
  ASSERT_TRUE(unit_test::wait_until([&] { return !root.read("/grandchild.pid").empty(); }, 5000));
  const int sleeper = std::atoi(root.read("/grandchild.pid").c_str());
  ASSERT_GT(sleeper, 0);
  // Ended by SIGTERM, which is 15, so the result is 143, in the way shells report it.
  EXPECT_EQ(cmdr_end_child(pid, 1000), 128 + SIGTERM);
  EXPECT_NE(::kill(pid, 0), 0);  // reaped
  // Polled, because the sleeper is not our child: after its death it can still be found until
  // another process has reaped it.
  EXPECT_TRUE(unit_test::wait_until([&] { return ::kill(sleeper, 0) != 0; }, 5000));
  EXPECT_EQ(cmdr_end_child(pid), -1);  // not a child any more
  EXPECT_EQ(cmdr_end_child(0), -1);

  ::setenv("UNIT_CMD_DRY", "1", 1);
  // Back to -5, so that the 0 below must have been written by the dry run.
  pid = -5;
  EXPECT_EQ(cmdr_run({"socat", "UDP4-LISTEN:1,fork", "TCP:localhost:2"}, bg), 0);
  EXPECT_EQ(pid, 0);
  EXPECT_NE(root.read("/cmd.log").find("socat UDP4-LISTEN:1,fork TCP:localhost:2 &\n"), std::string::npos);
}

}  // namespace

// Chosen programs run for real in a recording run; the rest, and reboot,
// power-off and module tools whatever the list says, are only recorded.
TEST(CmdRunner, RealListAndWorkingDirectory) {
  unit_test::TempRoot root;
  const std::string log = root.at("/cmd.log");
  ::setenv("UNIT_CMD_LOG", log.c_str(), 1);
  ::setenv("UNIT_CMD_DRY", "1", 1);
  ::setenv("UNIT_CMD_REAL", "touch,/bin/pwd,reboot,rmmod,chpasswd", 1);
  EXPECT_EQ(cmdr_run({"touch", root.at("/made")}), 0);
  EXPECT_TRUE(root.exists("/made"));
  EXPECT_EQ(cmdr_run({"mkdir", root.at("/not_made")}), 0);
  EXPECT_FALSE(root.exists("/not_made"));
  // The list holds the bare name touch, yet the full path matches too.
  EXPECT_TRUE(cmdr_runs_real("/usr/bin/touch"));
  EXPECT_FALSE(cmdr_runs_real("reboot"));
  EXPECT_FALSE(cmdr_runs_real("/sbin/rmmod"));
  EXPECT_FALSE(cmdr_runs_real("/usr/sbin/chpasswd"));  // a password change never runs for real
  std::string out;
  cmdr_opts o;
  o.flags = CMDR_CAPTURE;
  o.out = &out;
  o.cwd = root.path().c_str();
  EXPECT_EQ(cmdr_run({"/bin/pwd"}, o), 0);
  EXPECT_EQ(out, root.path() + "\n");
  ::unsetenv("UNIT_CMD_REAL");
  ::unsetenv("UNIT_CMD_DRY");
  ::unsetenv("UNIT_CMD_LOG");
  // Programs that ran for real are logged as well, while the cmdr_runs_real questions add no line.
  EXPECT_EQ(root.read("/cmd.log"), "touch " + root.at("/made") + "\nmkdir " + root.at("/not_made") + "\n/bin/pwd\n");
}
