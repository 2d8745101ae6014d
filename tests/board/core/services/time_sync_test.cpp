// NTP set-up: the exact chronyd command lines, recorded by the dry runner so
// the machine's clock is never touched.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services_test_util.h"
#include "time_sync.h"

namespace {

using svc_test::CmdLog;

// Checks the commands setup_ntp issues for a server and an offset, its refusal of servers that are
// not plain addresses, and file_exists below a temporary root. The two command tests build the
// TempRoot first, since the CmdLog that records the lines is made from its path.
TEST(TimeSync, ChronydCommandLines) {
  unit_test::TempRoot root;
  CmdLog log(root.path(), true);
  struct Case {
    const char* server;
    int offset;
    // In order: stop the running daemon, a one-shot -q run, then the daemon again. maxdelay 1
    // belongs to the one-shot run alone, and an offset of 0 leaves the offset option out of both.
    std::vector<std::string> want;
  } cases[] = {
      {"10.0.0.5", 7200,
       {"killall chronyd", "chronyd -q 'server 10.0.0.5 iburst maxdelay 1 offset 7200'",
        "chronyd 'server 10.0.0.5 iburst offset 7200'"}},
      {"192.168.0.1", 0,
       {"killall chronyd", "chronyd -q 'server 192.168.0.1 iburst maxdelay 1'", "chronyd 'server 192.168.0.1 iburst'"}},
      {"172.16.1.2", -3600,
       {"killall chronyd", "chronyd -q 'server 172.16.1.2 iburst maxdelay 1 offset -3600'",
        "chronyd 'server 172.16.1.2 iburst offset -3600'"}},
  };
  for (const auto& c : cases) {
    // Without this, lines() would still hold the commands of the case before.
    log.clear();
    testing::internal::CaptureStdout();
    EXPECT_EQ(setup_ntp(c.server, c.offset), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(log.lines(), c.want) << c.server;
    EXPECT_NE(out.find("Running: " + c.want[1]), std::string::npos) << out;
    EXPECT_NE(out.find("Starting daemon: " + c.want[2]), std::string::npos) << out;
  }
}

TEST(TimeSync, ServerThatIsNotAnAddressRunsNothing) {
  unit_test::TempRoot root;
  CmdLog log(root.path(), true);
  // The log is not cleared inside this loop, so a command issued for one string also fails the
  // checks after it.
  for (const char* bad : {"10.0.0.5' ; date -s 2000-01-01 ; '", "10.0.0.5 iburst' 'server 6.6.6.6", "pool.ntp.org",
                          "", "10.0.0.5\n"}) {
    EXPECT_EQ(setup_ntp(bad, 0), -1) << bad;
    EXPECT_TRUE(log.lines().empty()) << bad;
  }
  EXPECT_EQ(setup_ntp(nullptr, 0), -1);
  EXPECT_TRUE(log.lines().empty());
}

TEST(TimeSync, FileExists) {
  unit_test::TempRoot root;
  root.write("/a/file", "x");
  EXPECT_TRUE(file_exists(root.at("/a/file").c_str()));
  // A directory counts as existing too.
  EXPECT_TRUE(file_exists(root.at("/a").c_str()));
  EXPECT_FALSE(file_exists(root.at("/a/none").c_str()));
  EXPECT_FALSE(file_exists(nullptr));
}

}  // namespace
