// Debian libqmi-utils' own qmi-network script on the profile the unit writes:
// run in a child with its own mount namespace, a private tmpfs as its /tmp
// (where it keeps its state file) and a fake qmicli first on PATH, so it
// never touches the machine's /tmp or /etc.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "merid_links/merid_modem.h"
#include "cellular_test_util.h"
#include "unit_test_support.h"

using namespace cellular;
using namespace cellular_test;

namespace {

constexpr const char* kScript = "/usr/bin/qmi-network";

// The child: private mounts, the test root bound at /mnt/r, a tmpfs on /tmp,
// /etc read-only, the fake qmicli first on PATH, then qmi-network on the
// unit's profile.
// Fixed shell text; the root path comes in as $1.
const char* kChild =
    "set -e\n"
    "mount --make-rprivate /\n"
    "mount -t tmpfs none /mnt\n"
    "mkdir /mnt/r\n"
    "mount --bind \"$1\" /mnt/r\n"
    "mount -t tmpfs none /tmp\n"
    "mount --bind /etc /etc\n"
    "mount -o remount,bind,ro /etc\n"
    "export PATH=/mnt/r/realbin:$PATH\n"
    "/usr/bin/qmi-network --profile=/mnt/r/etc/qmi-network.conf /mnt/r/dev/cdc-wdm0 start "
    "> /mnt/r/fake/qmi-network.out 2>&1 || true\n"
    "ls -A /tmp > /mnt/r/fake/child_tmp\n";

class RealQmiNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    struct stat st;
    if (::stat(kScript, &st) != 0)
      GTEST_SKIP() << kScript << " is not installed (Debian libqmi-utils; scripts/install-deps.sh installs it)";
    if (!unit_test::have_tool("unshare")) GTEST_SKIP() << "unshare is missing";
    // A fake qmicli that logs its arguments and answers as the real one does
    // for a started connection.
    root.write("/realbin/qmicli",
               "#!/bin/sh\n"
               "{ printf '['; for a in \"$@\"; do printf '<%s>' \"$a\"; done; printf ']\\n'; } >> /mnt/r/fake/qmicli.log\n"
               "for a in \"$@\"; do case \"$a\" in\n"
               "  --wds-start-network*) printf \"[/dev/cdc-wdm0] Network started\\n\\tPacket data handle: '123'\\n"
               "[/dev/cdc-wdm0] Client ID not released:\\n\\tService: 'wds'\\n\\t    CID: '7'\\n\";;\n"
               "  --wds-get-packet-service-status*) printf \"[/dev/cdc-wdm0] Connection status: 'disconnected'\\n\";;\n"
               "esac; done\nexit 0\n");
    ::chmod(root.at("/realbin/qmicli").c_str(), 0755);
    root.write("/dev/cdc-wdm0", "");
    root.write("/fake/.keep", "");
    root.write("/etc/.keep", "");
  }
  void run_child() {
    std::filesystem::remove(root.at("/fake/qmicli.log"));
    const std::vector<std::string> argv = {"unshare", "--mount", "sh", "-c", kChild, "child", root.path()};
    // Run directly (not through the unit's runner, which only records here).
    pid_t pid = ::fork();
    if (pid == 0) {
      std::vector<char*> v;
      for (const auto& a : argv) v.push_back(const_cast<char*>(a.c_str()));
      v.push_back(nullptr);
      ::execvp("unshare", v.data());
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  unit_test::TempRoot root;
};

TEST_F(RealQmiNetwork, AcceptedApnsReachQmicliExactly) {
  struct stat before;
  const bool state_before = ::stat("/tmp/qmi-network-state-cdc-wdm0", &before) == 0;
  for (const std::string& apn : std::vector<std::string>{"internet", "web.operator-1.com", "A1.b2", std::string(100, 'x')}) {
    ASSERT_EQ(write_qmi_network_conf(apn), 1) << apn;
    run_child();
    const std::string log = slurp(root.at("/fake/qmicli.log"));
    EXPECT_NE(log.find("<--wds-start-network=apn='" + apn + "',ip-type='4'>"), std::string::npos)
        << apn << "\n" << log << slurp(root.at("/fake/qmi-network.out"));
    EXPECT_NE(slurp(root.at("/fake/child_tmp")).find("qmi-network-state-cdc-wdm0"), std::string::npos)
        << "the state file lives in the child's private /tmp";
  }
  struct stat after;
  EXPECT_EQ(::stat("/tmp/qmi-network-state-cdc-wdm0", &after) == 0, state_before) << "the machine's /tmp untouched";
  EXPECT_FALSE(root.exists("/etc/qmi-network.conf.tmp"));
}

// Why only checked APNs may reach the profile: the script runs it as shell.
TEST_F(RealQmiNetwork, TheProfileIsShell) {
  root.write("/etc/qmi-network.conf", "APN=x$(touch /mnt/r/fake/touched)\nIP_TYPE=4\n");
  run_child();
  EXPECT_TRUE(root.exists("/fake/touched"));
  // The unit itself never writes such a profile.
  EXPECT_EQ(write_qmi_network_conf("x$(touch /mnt/r/fake/again)"), 0);
  EXPECT_EQ(root.read("/etc/qmi-network.conf"), "APN=x$(touch /mnt/r/fake/touched)\nIP_TYPE=4\n");
}

}  // namespace
