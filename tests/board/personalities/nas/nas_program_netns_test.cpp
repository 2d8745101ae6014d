// The board program qbrx.out started with "NAS_CONTROL" in its run file, in a
// private network namespace: the NAS server answers on TCP 3343 (python3
// client) and the stop signal ends it. Commands are only recorded, except on
// a 2 GiB sparse image as the USB disk, where the partition tools run for real
// in a private mount namespace.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cmd_runner.h"
#include "storage_test_util.h"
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

long rss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, 6, "VmRSS:") == 0) return std::atol(line.c_str() + 6);
  return -1;
}

std::string client(const std::vector<std::string>& args);

// Whatever a session took is given back when it ends: after a run of short
// hostile connections (each ended on both sides) the program's resident
// memory is back within 10 % of its level before them.
TEST(NasProgram, MemoryComesBackAfterHostileConnections) {
  UNIT_REQUIRE_NETNS();
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's allocator keeps freed memory in its quarantine.
  GTEST_SKIP() << "the sanitizer build replaces malloc";
#endif
  if (!unit_test::have_tool("python3")) GTEST_SKIP() << "python3 missing";
  constexpr int kHostile = 300;
  unit_test::TempRoot root;
  root.write("/management/APP_RUN", "NAS_CONTROL");
  root.write("/management/qbrx_1.cfg", "");
  root.write("/dev/sda", "");
  const std::string framemem = "qbrx_nas_mem_" + std::to_string(::getpid());
  pid_t pid = unit_test::spawn_program(QBRX_PATH,
                                       {"UNIT_CMD_LOG=" + root.at("/cmd.log"), "UNIT_CMD_DRY=1",
                                        "UNIT_FRAMEMEM=" + framemem},
                                       root.path(), root.at("/stdout.txt"), root.at("/stderr.txt"));
  ASSERT_GT(pid, 0);
  std::string out = client({"call", "12", "1"});  // served: the server is up
  EXPECT_NE(out.find("RESULT 0"), std::string::npos) << out;
  const long before = rss_kb(pid);
  out = client({"hostile", std::to_string(kHostile)});
  EXPECT_NE(out.find("OK"), std::string::npos) << out;
  // Memory handed back after sessions end may lag the last one a moment.
  long after = rss_kb(pid);
  unit_test::wait_until([&] { return (after = rss_kb(pid)) <= before + before / 10; }, 5000, 100);
  std::printf("RSS before %ld kB, after %d hostile connections %ld kB\n", before, kHostile, after);
  EXPECT_LE(after, before + before / 10);
  ::kill(pid, SIGTERM);
  EXPECT_EQ(unit_test::wait_program(pid, 60000), 0);
  unit_test::kill_program(pid);
  ::shm_unlink(("/" + framemem).c_str());
}

std::string client(const std::vector<std::string>& args) {
  std::string out;
  cmdr_opts o;
  o.flags = CMDR_CAPTURE;
  o.out = &out;
  o.timeout_ms = 180000;
  std::vector<std::string> argv{"python3", std::string(UNIT_TEST_DIR) + "/nas_client.py", "127.0.0.1", "3343"};
  argv.insert(argv.end(), args.begin(), args.end());
  cmdr_run(argv, o);
  return out;
}

std::string expected_disk_info(const std::string& device) {
  std::string out;
  cmdr_opts o;
  o.flags = CMDR_CAPTURE;
  o.out = &out;
  o.timeout_ms = 30000;
  cmdr_run({"python3", std::string(UNIT_TEST_DIR) + "/disk_gaps.py", device}, o);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(NasProgram, PartitionsOnTheImage) {
  UNIT_REQUIRE_NETNS();
  std::string why;
  if (!unit_test::have_tool("python3")) GTEST_SKIP() << "python3 missing";
  if (!st::have_tools({"losetup", "sfdisk", "parted", "partprobe", "mkfs.ext4", "blkid"}, &why)) GTEST_SKIP() << why;
  if (!st::private_mounts(&why)) GTEST_SKIP() << why;
  unit_test::TempRoot root;
  root.write("/management/APP_RUN", "NAS_CONTROL");
  root.write("/management/qbrx_1.cfg", "");
  st::link_unit("/etc/mtab", "/proc/self/mounts");
  st::DiskImage img(2048, {}, true);
  if (!img.ok()) GTEST_SKIP() << img.why();
  img.link_disk("sda");
  const std::string framemem = "qbrx_nas_img_" + std::to_string(::getpid());
  pid_t pid = unit_test::spawn_program(
      QBRX_PATH,
      {"UNIT_CMD_LOG=" + root.at("/cmd.log"), "UNIT_CMD_DRY=1",
       "UNIT_CMD_REAL=parted,partprobe,sfdisk,mkfs.ext4,blkid,mount,umount", "UNIT_FRAMEMEM=" + framemem},
      root.path(), root.at("/stdout.txt"), root.at("/stderr.txt"));
  ASSERT_GT(pid, 0);
  struct stop_at_end {
    pid_t& pid;
    std::string framemem, root;
    ~stop_at_end() {
      ::kill(pid, SIGTERM);
      EXPECT_EQ(unit_test::wait_program(pid, 60000), 0);
      unit_test::kill_program(pid);
      ::shm_unlink(("/" + framemem).c_str());
      st::unmount_below(root);
    }
  } stopper{pid, framemem, root.path()};

  const std::string empty = expected_disk_info(img.device());
  EXPECT_EQ(empty, "DISK 2 1 1");
  std::string out = client({"disk"});
  EXPECT_NE(out.find(empty + "\n"), std::string::npos) << out;
  out = client({"call", "0", "1", "video", "1"});
  EXPECT_NE(out.find("RESULT 0"), std::string::npos) << out;
  EXPECT_TRUE(std::filesystem::is_directory(root.at("/nas/video")));
  out = client({"call", "5", "2"});
  EXPECT_NE(out.find("PART video 1"), std::string::npos) << out;
  const std::string one = expected_disk_info(img.device());
  EXPECT_EQ(one, "DISK 2 0 0");
  out = client({"disk"});
  EXPECT_NE(out.find(one + "\n"), std::string::npos) << out;
  out = client({"call", "3", "3", "video"});
  EXPECT_NE(out.find("RESULT 0"), std::string::npos) << out;
  out = client({"call", "4", "4", "video", "clips"});
  EXPECT_NE(out.find("RESULT 0"), std::string::npos) << out;
  EXPECT_TRUE(std::filesystem::is_directory(root.at("/nas/clips")));
  out = client({"call", "5", "5"});
  EXPECT_NE(out.find("PART clips 1"), std::string::npos) << out;
  out = client({"call", "1", "6", "clips"});
  EXPECT_NE(out.find("RESULT 0"), std::string::npos) << out;
  EXPECT_FALSE(std::filesystem::exists(root.at("/nas/clips")));
  out = client({"disk"});
  EXPECT_NE(out.find(empty + "\n"), std::string::npos) << out;
  EXPECT_EQ(expected_disk_info(img.device()), empty);
  out = client({"call", "0", "7", "a", "1"});
  EXPECT_NE(out.find("RESULT 0"), std::string::npos) << out;
  out = client({"call", "2", "8"});
  EXPECT_NE(out.find("RESULT 0"), std::string::npos) << out;
  out = client({"call", "5", "9"});
  EXPECT_EQ(out.find("PART"), std::string::npos) << out;
  EXPECT_EQ(expected_disk_info(img.device()), empty);
}

}  // namespace
