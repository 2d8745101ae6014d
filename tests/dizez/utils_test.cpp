// Supervisor helpers: application id, boot source, strict address texts, process search.
#include "dizez/utils.h"

#include "unit_test_support.h"
#include "unit_wait.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

using unit_test::TempRoot;

// Runs the supervisor helpers against planted files and one real child process. Where a helper
// reads a file, each table row gets a fresh TempRoot, so nothing written for one row is seen by
// the next, and a null text leaves the file out to cover the missing case. The address helpers
// take plain texts and need no root.
TEST(DizezUtils, ApplicationIdFromAppRun) {
  struct Case {
    const char* content;  // nullptr: no file
    // The name must match the whole content: KOLVET gives 8, but the same name followed by a
    // newline gives 0.
    int id;
  } cases[] = {{nullptr, 0}, {"KOLVET", 8}, {"KOLVET\n", 0}, {"PYRRIN", 6}, {"QUAD_DVR", 1},
               {"TRACKING", 10}, {"COUNT", 0}, {"nope", 0}, {"", 0}};
  for (const auto& c : cases) {
    TempRoot root;
    if (c.content) root.write("/management/APP_RUN", c.content);
    EXPECT_EQ(dz::get_app_id(), c.id) << (c.content ? c.content : "(missing)");
  }
}

TEST(DizezUtils, BootSourceFromCommandLine) {
  struct Case {
    const char* cmdline;
    int source;
    int nfs;
  } cases[] = {{nullptr, -1, 0},
               {"console=ttymxc1 root=/dev/mmcblk2p1 rw", 0, 0},
               {"root=/dev/mmcblk2p2 rootwait", 1, 0},
               {"root=/dev/nfs nfsroot=10.0.0.1:/srv", 2, 1},
               {"root=/dev/sda1", 3, 0}};
  for (const auto& c : cases) {
    TempRoot root;
    if (c.cmdline) root.write("/proc/cmdline", c.cmdline);
    EXPECT_EQ(dz::get_boot_source(), c.source) << (c.cmdline ? c.cmdline : "(missing)");
    EXPECT_EQ(dz::is_nfs(), c.nfs);
  }
}

TEST(DizezUtils, AddressTextsAreParsedStrictly) {
  struct Case {
    const char* text;
    const char* clean;  // "" when refused
  } cases[] = {{"192.168.0.30", "192.168.0.30"}, {"192.168.0.30;reboot", ""}, {"1.2.3.4 x", ""},
               {" 1.2.3.4", ""},                 {"1.2.3", ""},                {"256.1.1.1", ""},
               {"01.2.3.4", ""},                 {"", ""},                     {"255.255.255.0", "255.255.255.0"}};
  for (const auto& c : cases) EXPECT_EQ(dz::clean_ipv4(c.text), c.clean) << c.text;
  EXPECT_TRUE(dz::is_valid_ip("192.168.0.30"));
  EXPECT_TRUE(dz::is_valid_ip("127.0.0.1"));
  // A well-formed text can still be refused here, for instance for a last octet of 0 or a first
  // octet of 224.
  for (const char* bad : {"0.1.2.3", "1.2.3.0", "1.255.3.4", "224.0.0.1", "x"}) EXPECT_FALSE(dz::is_valid_ip(bad)) << bad;
  EXPECT_STREQ(dz::get_default_ip(3), "192.168.3.30");
  // Index 3 shows up as the third octet, while 7 falls back to 0 there.
  EXPECT_STREQ(dz::get_default_ip(7), "192.168.0.30");
  EXPECT_STREQ(dz::get_default_gw(2), "192.168.2.1");
}

TEST(DizezUtils, ProcessSearchMatchesTheFirstWord) {
  TempRoot root;
  const std::string prog = root.at("/stand in prog");
  // The copy gives the child a command path that no other process on the host shares.
  std::filesystem::copy_file("/bin/sleep", root.at("/sleeper"));
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execl(root.at("/sleeper").c_str(), root.at("/sleeper").c_str(), "30", (char*)nullptr);
    ::_exit(127);
  }
  // Polling is needed because, between fork and exec, the child still carries the test program's
  // own command line.
  EXPECT_TRUE(unit_test::wait_until([&] { return dz::proc_find(root.at("/sleeper")) == pid; }));
  EXPECT_EQ(dz::proc_find(root.at("/sleep")), -1) << "a prefix is no match";
  EXPECT_EQ(dz::proc_find("30"), -1) << "arguments are no match";
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // waitpid has reaped the child by now, so not even a zombie entry is left to be found.
  EXPECT_EQ(dz::proc_find(root.at("/sleeper")), -1);
  (void)prog;
}
