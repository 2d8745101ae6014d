// Supervisor start-up and program watch: the program list, the watch over
// stand-in programs, the storage preparation, and the real binary's start-up
// order and stop on SIGTERM (commands recorded, not run, except the stand-ins).
#include "dizez/config.h"
#include "dizez/supervisor.h"
#include "dizez/utils.h"

#include "cmd_runner.h"
#include "dizez_test_util.h"
#include "qbxr_cfg.h"
#include "unit_test_support.h"
#include "unit_wait.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sched.h>
#include <sys/mount.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>

using unit_test::TempRoot;
using unit_test::wait_until;
namespace fs = std::filesystem;

namespace {

void install_standin(const TempRoot& root, const std::string& abs) {
  fs::copy_file(DIZEZ_STANDIN_BIN, root.at(abs), fs::copy_options::overwrite_existing);
}

// The look-up hands back one process at a time, so this loops until it returns a negative number.
// After each SIGKILL it waits until that pid is no longer the one found; without the wait the loop
// would keep picking the same dying process. If the 5 s run out, the same pid is simply killed
// again.
void kill_all_named(const std::string& path) {
  for (int pid; (pid = dz::proc_find(path)) >= 0;) {
    ::kill(pid, SIGKILL);
    wait_until([&] { return dz::proc_find(path) != pid; }, 5000);
  }
}

// True when `want` appears in `lines` in this order (other lines may lie between).
bool in_order(const std::vector<std::string>& lines, const std::vector<std::string>& want) {
  // Index of the next wanted line. One recorded line can satisfy only one wanted line, so a
  // command listed twice in `want` must have been recorded twice. For want {A, B} and lines {B, A,
  // C, B}, the first B is passed over, A moves the index to 1 and the last B to 2, which is a
  // match. An empty `want` matches anything.
  size_t i = 0;
  for (const auto& l : lines)
    if (i < want.size() && l == want[i]) ++i;
  return i == want.size();
}

}  // namespace

TEST(DizezSupervisor, ProgramListLines) {
  TempRoot root;
  dztest::DryCommands cmds(root);
  // Eight lines with CR LF ends: two ordinary programs, an empty line, a name with a shell
  // character, two paths containing "..", and names of 37 and 36 characters, one on each side of
  // the length limit.
  root.write("/active_apps", "qbrx.out\r\ntool.out -v\r\n\r\nx;reboot\r\n../x\r\n/sub/../x\r\n" + std::string(37, 'a') +
                                 "\r\n" + std::string(36, 'b') + "\r\n");
  const auto list = dz::read_program_list();
  // The reader drops nothing: the empty line and the refused names are entries too, while the
  // final line end adds no ninth. Sorting out bad entries is left to the start function.
  ASSERT_EQ(list.size(), 8u);
  EXPECT_EQ(list[0], "qbrx.out");
  EXPECT_EQ(list[1], "tool.out -v");
  for (const auto& l : list) dz::start_listed_program(l);
  // Four of the eight entries are started. The empty line, both ".." paths and the 37-character
  // name leave no command at all, and "x;reboot" is quoted so that the semicolon stays part of the
  // file name.
  EXPECT_EQ(cmds.lines(), (std::vector<std::string>{"ROOT/qbrx.out &", "ROOT/tool.out -v &", "'ROOT/x;reboot' &",
                                                    "ROOT/" + std::string(36, 'b') + " &"}))
      << dztest::join(cmds.lines());
  // Without a list file the reader falls back to the board program alone.
  fs::remove(root.at("/active_apps"));
  EXPECT_EQ(dz::read_program_list(), std::vector<std::string>{"qbrx.out"});
}

TEST(DizezSupervisor, ListedProgramStartsWithoutShellFromTheRoot) {
  TempRoot root;
  // Only the listed program runs for real; "x;reboot" is a file name, never a command.
  root.write("/tool.sh", "#!/bin/sh\npwd > started.txt\necho \"$@\" >> started.txt\n");
  // The script is started directly and not through "sh tool.sh", so it needs the execute
  // permission.
  fs::permissions(root.at("/tool.sh"), fs::perms::owner_all);
  dztest::DryCommands cmds(root, "tool.sh");
  EXPECT_EQ(dz::start_listed_program("tool.sh -v"), 0);
  // The script writes its directory first and appends its arguments second, so once "-v" is
  // visible the directory line is there too.
  ASSERT_TRUE(wait_until([&] { return root.read("/started.txt").find("-v") != std::string::npos; }));
  // The path is made canonical because the temporary directory may be reached through a symbolic
  // link, which the script's pwd need not print the same way. The match also shows that "-v"
  // arrived as the only argument.
  EXPECT_EQ(root.read("/started.txt"), fs::canonical(root.path()).string() + "\n-v\n");
}

TEST(DizezSupervisor, ProgramWatchRestartsStandIns) {
  TempRoot root;
  dztest::DryCommands cmds(root, "qbrx.out,vexa_codec.out");
  const std::string board = root.at("/qbrx.out"), codec = root.at("/vexa_codec.out");
  install_standin(root, "/qbrx.out");
  install_standin(root, "/vexa_codec.out");
  // Declared after the root and the command log, so it is destroyed before them: the programs are
  // gone before their directory is. It also puts the update state back to 0, since that state
  // belongs to the whole process and would otherwise carry over to later tests when an assertion
  // ends this one early.
  struct Reap {
    std::string a, b;
    ~Reap() {
      dz::stop_started_programs(1000);
      kill_all_named(a);
      kill_all_named(b);
      dz::set_update_state(0);
    }
  } reap{board, codec};

  // The turn notes whether the board program is running before it starts it. The flag therefore
  // still reads false after this first turn and becomes true only in the next one, which finds the
  // program alive.
  dz::program_watch_turn();
  EXPECT_FALSE(dz::board_program_running()) << "no board program at the start of the turn";
  ASSERT_TRUE(wait_until([&] { return dz::proc_find(board) >= 0 && dz::proc_find(codec) >= 0; }));
  EXPECT_EQ(cmds.lines(), (std::vector<std::string>{"ROOT/qbrx.out &", "ROOT/vexa_codec.out -s aa &"}));
  const int first = dz::proc_find(board);

  // Running programs are left alone.
  dz::program_watch_turn();
  EXPECT_TRUE(dz::board_program_running());
  EXPECT_EQ(cmds.lines().size(), 2u);

  // A killed board program is started again in the next turn.
  ::kill(first, SIGKILL);
  // Wait for the killed process to disappear from the look-up first; a turn taken too early could
  // still find it and start nothing.
  ASSERT_TRUE(wait_until([&] { return dz::proc_find(board) != first; }));
  dz::program_watch_turn();
  ASSERT_TRUE(wait_until([&] { return dz::proc_find(board) >= 0; }));
  EXPECT_NE(dz::proc_find(board), first);
  // One start from the first turn and one from this turn; the second turn added none.
  EXPECT_EQ(cmds.count("ROOT/qbrx.out &"), 2u);

  // During an update nothing is restarted.
  kill_all_named(board);
  kill_all_named(codec);
  dz::set_update_state(1);
  dz::program_watch_turn();
  dz::set_update_state(0);
  // Still three commands: two first starts and one restart. The turn taken during the update added
  // nothing, yet it did refresh the running flag, which is now false.
  EXPECT_EQ(cmds.lines().size(), 3u) << dztest::join(cmds.lines());
  EXPECT_FALSE(dz::board_program_running());

  // Missing files are not started either, and the board program stays "No App".
  fs::remove(board);
  fs::remove(codec);
  dz::program_watch_turn();
  EXPECT_EQ(cmds.lines().size(), 3u);
  EXPECT_FALSE(dz::board_program_running());
}

// Covers the setting that says there is no internal record partition, then the default. All
// commands are only recorded, so "rm -R" deletes nothing here.
TEST(DizezSupervisor, RecordPartitionWhenTheUnitHasNone) {
  TempRoot root;
  dztest::DryCommands cmds(root);
  root.write("/record/keep", "x");
  dztest::write_main_cfg(root, "mount : { mount_internal_mem = 0; };");
  auto cfg = std::make_unique<qbxr_cfg>();
  cfg->read_cfg();
  // The mount code takes its settings from this published pointer, not from an argument. The
  // object must outlive its publication, so the pointer is set back to null before `cfg` goes
  // away; with null, the default setting applies, as the second half shows.
  dz::publish_config(cfg.get());
  dz::mountRecordPartition();
  EXPECT_EQ(cmds.lines(), std::vector<std::string>{"rm -R ROOT/record"});
  dz::publish_config(nullptr);

  // With the default setting the partition is mounted; a missing or ordinary
  // device file is never probed or formatted.
  cmds.clear();
  dz::mountRecordPartition();
  dz::formatUserPartitions();
  // The order follows the two calls above: record first, then management. No blkid or mkfs line
  // appears because neither device exists under the root.
  EXPECT_EQ(cmds.lines(), (std::vector<std::string>{"mount -o sync ROOT/dev/mmcblk2p4 ROOT/record",
                                                    "mount -o sync ROOT/dev/mmcblk2p3 ROOT/management"}));
}

TEST(DizezSupervisor, OnlyBlankBlockDevicesAreFormatted) {
  if (!unit_test::is_root()) GTEST_SKIP() << "loop devices need root";
  TempRoot root;
  // Probing and formatting run for real on loop devices, while the mounts are only recorded.
  dztest::DryCommands cmds(root, "blkid,mkfs.ext4");
  fs::create_directories(root.at("/dev"));
  struct Img {
    std::string file, loop;
  };
  // Detaches every loop device made here, also when an assertion ends the test early.
  struct Detach {
    std::vector<Img> list;
    ~Detach() {
      ::unsetenv("UNIT_CMD_DRY");
      // The dry mode has just been switched off, because otherwise the detach would only be
      // recorded and the loop devices would stay attached after the test.
      for (const auto& i : list) cmdr_run({"losetup", "-d", i.loop});
    }
  } detach;
  auto& imgs = detach.list;
  // Makes a 16 MiB image, attaches it to a free loop device and returns the device's name, or an
  // empty string on failure. Dry mode is lifted just around losetup, so its real output can be
  // captured, and is set again before any code under test runs.
  auto make = [&](const std::string& name) -> std::string {
    const std::string f = root.at("/" + name + ".img");
    { std::ofstream(f).close(); }
    // Growing an empty file leaves it reading as zeros, so the device carries no signature and
    // counts as blank.
    fs::resize_file(f, 16 << 20);
    std::string out;
    cmdr_opts o;
    o.flags = CMDR_CAPTURE;
    o.out = &out;
    ::unsetenv("UNIT_CMD_DRY");
    int st = cmdr_run({"losetup", "-f", "--show", f}, o);
    ::setenv("UNIT_CMD_DRY", "1", 1);
    if (st != 0) return {};
    while (!out.empty() && out.back() == '\n') out.pop_back();
    // Registered only after losetup succeeded, so the clean-up never tries to detach a device that
    // was not attached.
    imgs.push_back({f, out});
    return out;
  };
  const std::string blank = make("blank");
  if (blank.empty()) GTEST_SKIP() << "no loop device";
  // The second image gets a swap signature. It is not ext4, but it shows that the partition holds
  // something, which is the case that must not be formatted.
  const std::string swap = make("swap");
  ASSERT_FALSE(swap.empty());
  ASSERT_EQ(std::system(("mkswap " + swap + " >/dev/null 2>&1").c_str()), 0);

  fs::create_symlink(blank, root.at("/dev/mmcblk2p3"));
  fs::create_symlink(swap, root.at("/dev/mmcblk2p4"));
  dz::formatUserPartitions();
  dz::mountRecordPartition();
  auto lines = cmds.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "mkfs.ext4 -F ROOT/dev/mmcblk2p3"), 1) << dztest::join(lines);
  EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const std::string& l) { return l.find("mkfs.ext4 ROOT/dev/mmcblk2p4") == 0; }))
      << "a partition with a signature was formatted";
  std::string type;
  // Asks the loop device itself for its type, which proves that mkfs really ran through the link
  // and was not merely logged.
  EXPECT_EQ(dz::set_system_cmd({"blkid", "-p", "-o", "value", "-s", "TYPE", blank}, type, 100), 0);
  EXPECT_EQ(type, "ext4");

  // A second start formats nothing; a dangling device link is left alone.
  cmds.clear();
  fs::remove(root.at("/dev/mmcblk2p4"));
  // The link exists but its target does not, unlike a device file that is missing altogether.
  fs::create_symlink(root.at("/dev/nothing"), root.at("/dev/mmcblk2p4"));
  dz::formatUserPartitions();
  dz::mountRecordPartition();
  lines = cmds.lines();
  EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("mkfs", 0) == 0; }))
      << dztest::join(lines);
}

// Formats and mounts for real in a private mount namespace of a child process:
// both partitions get ext4 and are mounted; a second start keeps a marker file;
// with mount_internal_mem 0 a mounted "/record" keeps its files.
TEST(DizezSupervisor, PartitionsMountedForRealInAPrivateMountNamespace) {
  if (!unit_test::is_root()) GTEST_SKIP() << "loop devices and mounts need root";
  TempRoot root;
  std::vector<std::string> loops;
  struct Detach {
    // A reference, so devices added to the list after this point are detached too, also when the
    // loop below skips the test halfway.
    std::vector<std::string>& l;
    ~Detach() {
      for (const auto& d : l) cmdr_run({"losetup", "-d", d});
    }
  } detach{loops};
  fs::create_directories(root.at("/dev"));
  for (const char* part : {"mmcblk2p3", "mmcblk2p4"}) {
    const std::string img = root.at(std::string("/") + part + ".img");
    { std::ofstream(img).close(); }
    fs::resize_file(img, 16 << 20);
    std::string dev;
    cmdr_opts o;
    o.flags = CMDR_CAPTURE;
    o.out = &dev;
    if (cmdr_run({"losetup", "-f", "--show", img}, o) != 0) GTEST_SKIP() << "no loop device";
    while (!dev.empty() && dev.back() == '\n') dev.pop_back();
    loops.push_back(dev);
    fs::create_symlink(dev, root.at(std::string("/dev/") + part));
  }
  // The mounts are made in a child so that this process keeps its own mount namespace. The child
  // leaves through _exit, which runs no destructors: the root and the loop devices are cleaned up
  // once, by the parent.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A new mount namespace alone is not enough: where "/" is a shared mount, new mounts would
    // still spread to the machine. Making the whole tree private stops that. Status 77 tells the
    // parent to skip.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
    dztest::DryCommands cmds(root, "blkid,mkfs.ext4,mount");
    auto mkfs_count = [&] {
      const auto l = cmds.lines();
      return std::count_if(l.begin(), l.end(), [](const std::string& x) { return x.rfind("mkfs", 0) == 0; });
    };
    const std::string mgmt = root.at("/management"), rec = root.at("/record");
    dz::formatUserPartitions();
    dz::mountRecordPartition();
    // Two mkfs commands, one for each blank partition, and both directories must be real mount
    // points.
    if (mkfs_count() != 2 || !dz::is_mounted(mgmt) || !dz::is_mounted(rec)) ::_exit(2);
    { std::ofstream(rec + "/marker") << "kept"; }
    ::umount2(rec.c_str(), 0);
    ::umount2(mgmt.c_str(), 0);
    // Both partitions have been unmounted, as after a restart. The log is emptied so that the next
    // count covers the second start only.
    cmds.clear();
    dz::formatUserPartitions();
    dz::mountRecordPartition();
    if (mkfs_count() != 0 || !fs::exists(rec + "/marker")) ::_exit(3);
    // No internal record partition configured, but "/record" is mounted: nothing is removed.
    dztest::write_main_cfg(root, "mount : { mount_internal_mem = 0; };");  // on the mounted partition
    qbxr_cfg cfg;
    cfg.read_cfg();
    dz::publish_config(&cfg);
    cmds.clear();
    dz::mountRecordPartition();
    dz::publish_config(nullptr);
    // The command list must be entirely empty: neither the "rm -R" that this setting causes for an
    // unmounted directory nor another mount.
    const bool kept = fs::exists(rec + "/marker") && cmds.lines().empty();
    ::umount2(rec.c_str(), 0);
    ::umount2(mgmt.c_str(), 0);
    ::_exit(kept ? 0 : 4);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  if (WEXITSTATUS(st) == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(WEXITSTATUS(st), 0) << "2 first start, 3 second start formatted or lost the marker, 4 removal";
}

// An encrypted partition has no file system that can be recognised from outside, but it does hold
// data. The header left by cryptsetup has to be enough to keep mkfs away.
TEST(DizezSupervisor, LuksImageIsNeverFormatted) {
  if (!unit_test::is_root()) GTEST_SKIP() << "loop devices need root";
  if (std::system("command -v cryptsetup >/dev/null 2>&1") != 0) GTEST_SKIP() << "cryptsetup missing (cryptsetup-bin)";
  TempRoot root;
  const std::string img = root.at("/luks.img"), key = root.at("/key");
  { std::ofstream(img).close(); }
  fs::resize_file(img, 32 << 20);
  { std::ofstream(key) << "test key only"; }
  // The image file is formatted directly, before it is attached to a loop device. The low
  // iteration count keeps key derivation quick.
  ASSERT_EQ(std::system(("cryptsetup luksFormat --batch-mode --pbkdf pbkdf2 --pbkdf-force-iterations 1000 " + img +
                         " " + key + " >/dev/null 2>&1")
                            .c_str()),
            0);
  std::string loop;
  {
    cmdr_opts o;
    o.flags = CMDR_CAPTURE;
    o.out = &loop;
    ASSERT_EQ(cmdr_run({"losetup", "-f", "--show", img}, o), 0);
    while (!loop.empty() && loop.back() == '\n') loop.pop_back();
  }
  // Declared before the command recorder below, so it is destroyed after it. The losetup call
  // above likewise comes before recording begins.
  struct Detach {
    std::string dev;
    ~Detach() { cmdr_run({"losetup", "-d", dev}); }
  } detach{loop};
  dztest::DryCommands cmds(root, "blkid,mkfs.ext4");
  fs::create_directories(root.at("/dev"));
  fs::create_symlink(loop, root.at("/dev/mmcblk2p3"));
  dz::formatUserPartitions();
  const auto lines = cmds.lines();
  EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("mkfs", 0) == 0; }))
      << dztest::join(lines);
  // Exactly one probe shows that the partition was examined and then left alone; without this
  // check, a device that was never looked at would pass as well.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "blkid -p -o value -s TYPE ROOT/dev/mmcblk2p3"), 1);
}

TEST(DizezSupervisor, BinaryStartsWatchesAndStopsOnSigterm) {
  UNIT_REQUIRE_NETNS();
  TempRoot root;
  install_standin(root, "/qbrx.out");
  install_standin(root, "/vexa_codec.out");
  install_standin(root, "/tool.out");
  root.write("/active_apps", "qbrx.out\ntool.out -x\n");
  root.write("/dev/mmcblk1p1", "");
  // The MAC address is stored under the old file name and ends in a zero byte. The checks at the
  // end expect the same bytes, zero byte included, under the new name.
  root.write("/management/mac_addr.cfg", std::string("02:12:34:56:78:9a") + '\0');
  // What killed saves left behind goes; a neighbour that only looks alike stays.
  root.write("/management/mac_addr2.cfg.tmp", "02:12");
  root.write("/etc/dhcp/dhcpd_wlan.conf.tmp", "subnet");
  root.write("/management/mac_addr2.cfg.old", "kept");
  const std::string cmdlog = root.at("/cmd.log"), out = root.at("/stdout.txt");
  const std::string board = root.at("/qbrx.out"), codec = root.at("/vexa_codec.out"), tool = root.at("/tool.out");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("UNIT_CMD_LOG", cmdlog.c_str(), 1);
    ::setenv("UNIT_CMD_DRY", "1", 1);
    ::setenv("UNIT_CMD_REAL", "qbrx.out,vexa_codec.out,tool.out", 1);
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::execl(ZOVED_ARAVAR_BIN, "zoved_aravar", (char*)nullptr);
    ::_exit(127);
  }
  // Created after the fork, so the child's command settings are those it sets itself.
  dztest::DryCommands view(root);  // reads the same log
  ASSERT_TRUE(wait_until([&] { return dz::proc_find(board) >= 0 && dz::proc_find(codec) >= 0 && dz::proc_find(tool) >= 0; },
                         20000))
      << dztest::join(view.lines());
  EXPECT_FALSE(fs::exists(root.at("/management/mac_addr2.cfg.tmp")));
  EXPECT_FALSE(fs::exists(root.at("/etc/dhcp/dhcpd_wlan.conf.tmp")));
  EXPECT_TRUE(fs::exists(root.at("/management/mac_addr2.cfg.old")));
  // Remember the pid, since only a different one proves a restart.
  const int first = dz::proc_find(board);
  ::kill(first, SIGKILL);
  // The guard task starts it again within a few seconds.
  EXPECT_TRUE(wait_until([&] { int p = dz::proc_find(board); return p >= 0 && p != first; }, 6000));

  // The control server on 3220 answers; a reboot request reaches the command
  // log as "sync" and "reboot" (recorded only) and gets no reply.
  {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(3220);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const uint8_t status[] = {0xA5, 0xFD, 0xA2, 0x00}, reboot[] = {0xA5, 0xFA, 0x9F, 0x00};
    uint8_t got[16] = {};
    // A datagram sent before the server has bound its port is lost, so the status request is sent
    // again on every attempt until a reply of exactly five bytes arrives.
    EXPECT_TRUE(wait_until([&] {
      ::sendto(s, status, sizeof status, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      pollfd p{s, POLLIN, 0};
      return ::poll(&p, 1, 300) > 0 && ::recv(s, got, sizeof got, 0) == 5;
    }, 20000));
    EXPECT_EQ(got[4], 0) << "no update in progress";
    ::sendto(s, reboot, sizeof reboot, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    EXPECT_TRUE(wait_until([&] { return view.count("reboot") == 1; }, 10000)) << dztest::join(view.lines());
    // Checked once "reboot" is in the log, so "sync" must have been recorded by then, and only
    // once.
    EXPECT_EQ(view.count("sync"), 1u);
    pollfd p{s, POLLIN, 0};
    // A result of 0 means that poll timed out: nothing arrived within 300 ms.
    EXPECT_EQ(::poll(&p, 1, 300), 0) << "no reply to a reboot";
    ::close(s);
  }

  // The signal is sent twice on purpose. The second one arrives while the supervisor may already
  // be stopping, and the exit line must still be printed just once.
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ::kill(pid, SIGTERM);
  int st = 0;
  bool ended = wait_until([&] { return ::waitpid(pid, &st, WNOHANG) == pid; }, 10000, 20);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &st, 0);
  }
  // The programs it started (the watched two, the restarted board program and
  // the listed tool) were ended and waited for before the supervisor exited.
  const int left_board = dz::proc_find(board), left_codec = dz::proc_find(codec), left_tool = dz::proc_find(tool);
  for (const auto& p : {board, codec, tool}) kill_all_named(p);
  ASSERT_TRUE(ended) << "no exit within 10 s of SIGTERM";
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_EQ(left_board, -1) << "board program left running";
  EXPECT_EQ(left_codec, -1) << "decode server left running";
  EXPECT_EQ(left_tool, -1) << "listed program left running";
  const std::string text = root.read("/stdout.txt");
  EXPECT_NE(text.find("******Exit"), std::string::npos);
  // The first and last positions are equal only when the text occurs once; the check above has
  // ruled out that both are npos.
  EXPECT_EQ(text.find("******Exit"), text.rfind("******Exit")) << "exit line more than once";

  const auto lines = view.lines();
  // The board program is listed twice, for its first start and for the restart after the kill, and
  // each needs a log line of its own. The two killall commands belong to the stop and so come
  // last.
  EXPECT_TRUE(in_order(lines, {"rmmod imxdriver_drv.ko", "insmod ROOT/imxdriver_drv.ko",
                               "mount -o sync ROOT/dev/mmcblk2p3 ROOT/management",
                               "mount -o sync ROOT/dev/mmcblk1p1 ROOT/sd1",
                               "mount -o sync ROOT/dev/mmcblk2p4 ROOT/record", "tcpsvd -vE 0.0.0.0 21 ftpd -w / &",
                               "ROOT/qbrx.out &", "ROOT/tool.out -x &", "ROOT/qbrx.out &", "killall lighttpd",
                               "killall tcpsvd"}))
      << dztest::join(lines);
  EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("mkfs", 0) == 0; }));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "ifconfig eth0 hw ether 02:12:34:56:78:9a"), 1)
      << "the moved MAC file is applied to eth0";
  EXPECT_FALSE(root.exists("/management/mac_addr.cfg"));
  EXPECT_EQ(root.read("/management/mac_addr1.cfg"), std::string("02:12:34:56:78:9a") + '\0');
  // The supervisor's own lines reach its collector.
  EXPECT_NE(root.read("/management/log/qbrx_log1").find("| INFO: set_network."), std::string::npos);
}

// The settings pointer "cfg.txt" and the run file "APP_RUN" as directories:
// the supervisor starts on the first main settings file and no application,
// and its log says so once for each, however often they are read.
TEST(DizezSupervisor, SettingsFilesThatAreDirectoriesAreLoggedOnce) {
  UNIT_REQUIRE_NETNS();
  TempRoot root;
  // Writing a file below "cfg.txt" makes that name a directory. The text inside names the second
  // settings file, so the absence of that file at the end shows that the text was not followed.
  root.write("/management/cfg.txt/inside", "/management/qbrx_2.cfg");
  root.write("/management/APP_RUN/inside", "PYRRIN");
  const std::string cmdlog = root.at("/cmd.log"), out = root.at("/stdout.txt"), err = root.at("/stderr.txt");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("UNIT_CMD_LOG", cmdlog.c_str(), 1);
    ::setenv("UNIT_CMD_DRY", "1", 1);
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::execl(ZOVED_ARAVAR_BIN, "zoved_aravar", (char*)nullptr);
    ::_exit(127);
  }
  // The supervisor creates its log some time after it starts, so a log that is not there yet reads
  // as empty text.
  auto log = [&] { return root.exists("/management/log/qbrx_log1") ? root.read("/management/log/qbrx_log1") : ""; };
  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    // Each search begins one character after the previous hit and ends when nothing more is found,
    // so an absent message counts as 0.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  const std::string cfg_txt = "/management/cfg.txt is a directory, not a file: the main settings file is "
                              "/management/qbrx_1.cfg",
                    app_run = "/management/APP_RUN is a directory, not a file: read as no application (id 0)";
  // Past the network set-up, which reads the run file for every step.
  const bool seen = wait_until([&] {
    const std::string l = log();
    return l.find("| INFO: set_network.") != std::string::npos && l.find(cfg_txt) != std::string::npos &&
           l.find(app_run) != std::string::npos;
  }, 20000);
  ::kill(pid, SIGTERM);
  int st = 0;
  if (!wait_until([&] { return ::waitpid(pid, &st, WNOHANG) == pid; }, 10000, 20)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &st, 0);
  }
  // Read again after the process has ended, so the counts cover the whole run including the stop,
  // not just the moment when the messages first appeared.
  const std::string l = log();
  ASSERT_TRUE(seen) << l << "\nerror stream:\n" << root.read("/stderr.txt");
  EXPECT_EQ(count(l, cfg_txt), 1u) << l;
  EXPECT_EQ(count(l, app_run), 1u) << l;
  // This message also goes to the error stream, and there too only once.
  EXPECT_EQ(count(root.read("/stderr.txt"), app_run), 1u);
  // The directories are left as they are; the first main settings file is used.
  EXPECT_EQ(root.read("/management/cfg.txt/inside"), "/management/qbrx_2.cfg");
  EXPECT_TRUE(root.exists("/management/qbrx_1.cfg"));
  EXPECT_FALSE(root.exists("/management/qbrx_2.cfg"));
}
