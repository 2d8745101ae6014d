// The board program qbrx.out started with "HVK" in its run file, in a private
// network namespace with a veth pair: a python3 listener on the far end reads
// its status datagram (board id and temperature from their fixtures, GPIO
// unreadable, the main settings file's CRC-32). Commands are only recorded.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>

#include <string>
#include <thread>

#include "cmd_runner.h"
#include "unit_test_support.h"
#include "unit_wait.h"

namespace {

bool veth_pair() {
  cmdr_opts q;
  q.flags = CMDR_QUIET;
  return cmdr_run({"ip", "link", "add", "hvka", "type", "veth", "peer", "name", "hvkb"}, q) == 0 &&
         cmdr_run({"ip", "addr", "add", "10.79.0.1/24", "dev", "hvka"}, q) == 0 &&
         cmdr_run({"ip", "addr", "add", "10.79.0.2/24", "dev", "hvkb"}, q) == 0 &&
         cmdr_run({"ip", "link", "set", "hvka", "up"}, q) == 0 && cmdr_run({"ip", "link", "set", "hvkb", "up"}, q) == 0 &&
         cmdr_run({"ip", "route", "add", "224.0.0.0/4", "dev", "hvka"}, q) == 0 &&
         cmdr_run({"sysctl", "-qw", "net.ipv4.conf.all.rp_filter=0", "net.ipv4.conf.hvkb.rp_filter=0",
                   "net.ipv4.conf.hvkb.accept_local=1"},
                  q) == 0;
}

TEST(HvkProgram, StatusDatagramOfTheRunningProgram) {
  UNIT_REQUIRE_NETNS();
  if (!unit_test::have_tool("python3") || !unit_test::have_tool("ip")) GTEST_SKIP() << "python3 or ip missing";
  ASSERT_TRUE(veth_pair());
  unit_test::TempRoot root;
  root.write("/management/APP_RUN", "HVK");
  root.write("/management/qbrx_1.cfg", "qbrx = {};\n");
  root.write("/proc/device-tree/drova_board_info/board-id", std::string("\x00\x00\x01\x07", 4));
  root.write("/sys/class/thermal/thermal_zone0/temp", "45000\n");
  const std::string config = root.path() + "/config_at_start";
  root.write("/config_at_start", "qbrx = {};\n");
  std::string out;
  int rc = -1;
  std::thread peer([&] {
    cmdr_opts o;
    o.flags = CMDR_CAPTURE;
    o.out = &out;
    o.timeout_ms = 120000;
    rc = cmdr_run({"python3", std::string(UNIT_TEST_DIR) + "/hvk_peer.py", "listen", "10.79.0.2", config}, o);
  });
  ASSERT_TRUE(unit_test::wait_until([] { return unit_test::udp_port_bound(4441); }, unit_test::kPeerStartMs));
  const std::string framemem = "qbrx_hvk_test_" + std::to_string(::getpid());
  pid_t pid = unit_test::spawn_program(
      QBRX_PATH, {"UNIT_CMD_LOG=" + root.at("/cmd.log"), "UNIT_CMD_DRY=1", "UNIT_FRAMEMEM=" + framemem}, root.path(),
      root.at("/stdout.txt"), root.at("/stderr.txt"));
  ASSERT_GT(pid, 0);
  peer.join();
  EXPECT_EQ(rc, 0) << out;
  // No media library: no camera information, so no lock and no network stream.
  EXPECT_NE(out.find("board=7 temp=45 inputs=255 c0=0 c4=0 net=0"), std::string::npos) << out;
  ::kill(pid, SIGTERM);
  EXPECT_EQ(unit_test::wait_program(pid, 60000), 0);
  unit_test::kill_program(pid);
  ::shm_unlink(("/" + framemem).c_str());
}

}  // namespace
