// The board program qbrx.out started with "NAS_CONTROL" in its run file, in a
// private network namespace: the NAS server answers on TCP 3343 (python3
// client) and the stop signal ends it. Commands are only recorded.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "cmd_runner.h"
#include "unit_test_support.h"
#include "unit_wait.h"

namespace {

TEST(NasProgram, StartedByApplicationIdAndStoppedBySignal) {
  UNIT_REQUIRE_NETNS();
  if (!unit_test::have_tool("python3")) GTEST_SKIP() << "python3 missing";
  unit_test::TempRoot root;
  root.write("/management/APP_RUN", "NAS_CONTROL");
  root.write("/management/qbrx_1.cfg", "");
  root.write("/dev/sda", "");
  const std::string framemem = "qbrx_nas_test_" + std::to_string(::getpid());
  pid_t pid = unit_test::spawn_program(QBRX_PATH,
                                       {"UNIT_CMD_LOG=" + root.at("/cmd.log"), "UNIT_CMD_DRY=1",
                                        "UNIT_FRAMEMEM=" + framemem},
                                       root.path(), root.at("/stdout.txt"), root.at("/stderr.txt"));
  ASSERT_GT(pid, 0);
  std::string out;
  cmdr_opts o;
  o.flags = CMDR_CAPTURE;
  o.out = &out;
  o.timeout_ms = 120000;
  // An unknown type is acknowledged; a name that could leave "/nas" never reaches a tool.
  EXPECT_EQ(cmdr_run({"python3", std::string(UNIT_TEST_DIR) + "/nas_client.py", "127.0.0.1", "3343", "call", "12", "1"}, o), 0)
      << out;
  EXPECT_NE(out.find("RESULT 0"), std::string::npos) << out;
  out.clear();
  EXPECT_EQ(cmdr_run({"python3", std::string(UNIT_TEST_DIR) + "/nas_client.py", "127.0.0.1", "3343", "call", "0", "2",
                      "../x", "1"},
                     o),
            0)
      << out;
  EXPECT_NE(out.find("RESULT 1"), std::string::npos) << out;
  const std::string cmds = root.exists("/cmd.log") ? root.read("/cmd.log") : "";
  EXPECT_EQ(cmds.find("parted"), std::string::npos) << cmds;
  ::kill(pid, SIGTERM);
  EXPECT_EQ(unit_test::wait_program(pid, 60000), 0);
  unit_test::kill_program(pid);
  ::shm_unlink(("/" + framemem).c_str());
}

}  // namespace
