// MAC store: reading, adoption, replacement and creation of the per-interface
// files, agreement between processes (the board program's and the
// supervisor's own code), and the supervisor's update command.
#include "dizez/mac.h"
#include "dizez/mac_store.h"
#include "net_utils.h"

#include "dizez_test_util.h"
#include "unit_test_support.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

using unit_test::TempRoot;

namespace {

std::string stored(const TempRoot& root, int index) {
  std::ifstream in(mac_store::file_path(index), std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(in)), {});
  (void)root;
  return s;
}

void expect_new_local_address(const std::string& mac) {
  ASSERT_TRUE(mac_store::text_is_valid(mac)) << mac;
  const unsigned first = std::stoul(mac.substr(0, 2), nullptr, 16);
  EXPECT_EQ(first & 1u, 0u) << "multicast bit set: " << mac;
  EXPECT_EQ(first & 2u, 2u) << "not a locally administered address: " << mac;
  for (char c : mac) EXPECT_FALSE(c >= 'A' && c <= 'F') << "a new address is lower case: " << mac;
}

}  // namespace

TEST(MacStore, TextRules) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"0a:1b:2c:3d:4e:5f", true},  {"AA:BB:CC:DD:EE:FF", true},  {"00:00:00:00:00:00", false},
      {"aa:bb:cc:dd:ee:;sh", false}, {"aa:bb:cc:dd:ee:ff\n", false}, {"aa:bb:cc:dd:ee:f", false},
      {"aa-bb-cc-dd-ee-ff", false},  {"gg:bb:cc:dd:ee:ff", false},  {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(mac_store::text_is_valid(c.text), c.valid) << c.text;
}

TEST(MacStore, FileContentsKeptOrReplaced) {
  struct Case {
    const char* name;
    bool present;
    std::string content;
    bool kept;
  } cases[] = {
      {"missing", false, "", false},
      {"all zero", true, std::string("00:00:00:00:00:00") + '\0', false},
      {"shell tail", true, std::string("aa:bb:cc:dd:ee:;sh") + '\0', false},
      {"trailing newline", true, "aa:bb:cc:dd:ee:ff\n", false},
      {"upper case", true, std::string("AA:BB:CC:DD:EE:0F") + '\0', true},
      {"valid without NUL", true, "02:11:22:33:44:55", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    if (c.present) root.write("/management/mac_addr4.cfg", c.content);
    std::string mac;
    ASSERT_EQ(mac_store::read_or_create(3, mac), 0);
    if (c.kept) {
      EXPECT_EQ(mac, std::string(c.content.c_str()));
    } else {
      expect_new_local_address(mac);
    }
    // The file holds the text and one NUL afterwards, and a second read gives the same.
    if (!c.kept) {
      EXPECT_EQ(stored(root, 3), mac + '\0');
    }
    std::string again;
    ASSERT_EQ(mac_store::read_or_create(3, again), 0);
    EXPECT_EQ(again, mac);
  }
}

TEST(MacStore, OldRootFileIsAdoptedOnce) {
  TempRoot root;
  root.write("/mac_addr1.cfg", std::string("02:aa:bb:cc:dd:ee") + '\0');
  std::string mac;
  ASSERT_EQ(mac_store::read_or_create(0, mac), 0);
  EXPECT_EQ(mac, "02:aa:bb:cc:dd:ee");
  EXPECT_EQ(stored(root, 0), std::string("02:aa:bb:cc:dd:ee") + '\0');
  // An invalid old file is not adopted.
  root.write("/mac_addr2.cfg", "00:00:00:00:00:00");
  ASSERT_EQ(mac_store::read_or_create(1, mac), 0);
  EXPECT_NE(mac, "00:00:00:00:00:00");
  expect_new_local_address(mac);
}

TEST(MacStore, ProcessesStartingTogetherAgree) {
  TempRoot root;
  // Several processes ask for every interface at once with no file present.
  constexpr int kProcs = 4;
  int fds[kProcs][2];
  pid_t pids[kProcs];
  for (int p = 0; p < kProcs; ++p) {
    ASSERT_EQ(::pipe(fds[p]), 0);
    pids[p] = ::fork();
    ASSERT_GE(pids[p], 0);
    if (pids[p] == 0) {
      ::close(fds[p][0]);
      std::string all;
      for (int i = 0; i < mac_store::MAC_IF_COUNT; ++i) {
        std::string mac;
        if (mac_store::read_or_create(i, mac) != 0) ::_exit(2);
        all += mac + ";";
      }
      (void)!::write(fds[p][1], all.data(), all.size());
      ::_exit(0);
    }
    ::close(fds[p][1]);
  }
  std::string first;
  for (int p = 0; p < kProcs; ++p) {
    std::string got;
    char buf[256];
    for (ssize_t n; (n = ::read(fds[p][0], buf, sizeof buf)) > 0;) got.append(buf, (size_t)n);
    ::close(fds[p][0]);
    int st = 0;
    ASSERT_EQ(::waitpid(pids[p], &st, 0), pids[p]);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    if (p == 0)
      first = got;
    else
      EXPECT_EQ(got, first);
  }
  EXPECT_EQ(first.size(), (size_t)(18 * mac_store::MAC_IF_COUNT));
}

namespace {

// Runs body in a child process and returns what it printed (the child's exit
// status must be 0).
template <class F>
pid_t spawn(F body, int* read_fd) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const std::string out = body();
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  *read_fd = fds[0];
  return pid;
}

std::string collect(pid_t pid, int fd) {
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, (size_t)n);
  ::close(fd);
  int st = 0;
  EXPECT_EQ(::waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  return got;
}

// Every interface's address as the board program sees it, in a fresh process.
std::string board_all() {
  std::string all;
  for (int i = 0; i < mac_store::MAC_IF_COUNT; ++i) all += std::string(::mac_get(i)) + ";";
  return all;
}

// The same through the supervisor's code.
std::string supervisor_all() {
  std::string all;
  for (int i = 0; i < mac_store::MAC_IF_COUNT; ++i) all += dz::mac_get(i) + ";";
  return all;
}

}  // namespace

TEST(MacStore, BoardProgramAndSupervisorAgree) {
  TempRoot root;
  dztest::DryCommands cmds(root);
  // Both programs start together with no address stored yet.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::filesystem::remove_all(root.at("/management"));
    int fb = -1, fs = -1;
    const pid_t pb = spawn(board_all, &fb);
    const pid_t ps = spawn(supervisor_all, &fs);
    ASSERT_GT(pb, 0);
    ASSERT_GT(ps, 0);
    const std::string board = collect(pb, fb);
    const std::string sup = collect(ps, fs);
    EXPECT_EQ(board.size(), (size_t)(18 * mac_store::MAC_IF_COUNT)) << board;
    EXPECT_EQ(board, sup);
    EXPECT_EQ(stored(root, 0), board.substr(0, 17) + '\0');
  }
  // An address the board program stores is the supervisor's at its next start.
  int fd = -1;
  pid_t pid = spawn(
      [] {
        ::mac_update("02:0b:0a:0d:00:03", 3);
        return std::string();
      },
      &fd);
  collect(pid, fd);
  pid = spawn([] { return dz::mac_get(3); }, &fd);
  EXPECT_EQ(collect(pid, fd), "02:0b:0a:0d:00:03");
  // And one the supervisor stores is the board program's.
  pid = spawn(
      [] {
        dz::mac_update("02:5a:5a:00:00:04", 4);
        return std::string();
      },
      &fd);
  collect(pid, fd);
  pid = spawn([] { return std::string(::mac_get(4)); }, &fd);
  EXPECT_EQ(collect(pid, fd), "02:5a:5a:00:00:04");
  // The board program's older file at the root is adopted by either.
  std::filesystem::remove_all(root.at("/management"));
  root.write("/mac_addr2.cfg", std::string("02:00:00:00:0b:02") + '\0');
  pid = spawn([] { return std::string(::mac_get(1)); }, &fd);
  EXPECT_EQ(collect(pid, fd), "02:00:00:00:0b:02");
  pid = spawn([] { return dz::mac_get(1); }, &fd);
  EXPECT_EQ(collect(pid, fd), "02:00:00:00:0b:02");
}

TEST(MacStore, StoreThatCannotBeWrittenGivesNone) {
  TempRoot root;
  root.write("/management", "a file where the folder should be");
  dz::mac_cache_reset();
  EXPECT_EQ(dz::mac_get(2), "");
  std::string mac;
  EXPECT_EQ(mac_store::read_or_create(2, mac), -1);
  EXPECT_TRUE(mac_store::text_is_valid(mac)) << "the made address is still handed out for the run";
  dz::mac_cache_reset();
}

TEST(MacStore, SupervisorUpdateStoresAndApplies) {
  TempRoot root;
  dztest::DryCommands cmds(root);
  dz::mac_cache_reset();
  const std::string first = dz::mac_get(3);
  ASSERT_TRUE(mac_store::text_is_valid(first));
  EXPECT_EQ(dz::mac_get(3), first) << "cached";

  dz::mac_update("0a:1b:2c:3d:4e:5f", 3);
  EXPECT_EQ(stored(root, 3), std::string("0a:1b:2c:3d:4e:5f") + '\0');
  EXPECT_EQ(dz::mac_get(3), "0a:1b:2c:3d:4e:5f");
  EXPECT_EQ(cmds.lines(), (std::vector<std::string>{"ifconfig eth1 down", "ifconfig eth1 hw ether 0a:1b:2c:3d:4e:5f",
                                                    "ifconfig eth1 up"}));

  // A bad text changes nothing and runs nothing; interface 2 only gets its file.
  cmds.clear();
  dz::mac_update("aa:bb:cc:dd:ee:;sh", 3);
  dz::mac_update("02:00:00:00:00:01", 2);
  EXPECT_EQ(stored(root, 3), std::string("0a:1b:2c:3d:4e:5f") + '\0');
  EXPECT_EQ(stored(root, 2), std::string("02:00:00:00:00:01") + '\0');
  EXPECT_TRUE(cmds.lines().empty()) << dztest::join(cmds.lines());
  dz::mac_cache_reset();
}
