// Board utilities that touch network interfaces, in a private network
// namespace: the serial number from a dummy eth0's MAC and the older cellular
// path against a stub uqmi and a dummy wwan0.
#include "util/board_util.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>

#include "cfg_records.h"
#include "cmd_runner.h"
#include "qbxr_cfg.h"
#include "unit_test_support.h"
#include "unit_wait.h"
#include "util_test_support.h"

namespace {

// Returns just what the command writes to standard output; popen leaves its error output alone. A
// failed popen and a command that prints nothing both give an empty string, and the exit status
// from pclose is dropped, so callers have to judge by the text.
std::string shell_out(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 512> buf{};
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  pclose(p);
  return out;
}

// Hands back the raw std::system value, so callers can rely on 0 meaning success but should not
// read another value as an exit code.
int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// A dummy interface where the kernel has the module, a veth pair otherwise.
int add_link(const std::string& name) {
  // The veth fallback yields 0 only if the pair is created and its peer, eth0p for eth0, comes up;
  // a veth end has no carrier while its peer is down. Deleting the named end also removes the
  // peer, so one "ip link del" cleans up either kind.
  return sh("ip link add " + name + " type dummy 2>/dev/null || (ip link add " + name + " type veth peer name " + name +
            "p && ip link set " + name + "p up)");
}

// A configuration whose cell_network group holds the given text, installed as
// the program's configuration for the test's lifetime.
struct CellCfg {
  std::unique_ptr<qbxr_cfg> cfg;
  // Initialised before the constructor body runs, so it still holds the previous configuration
  // when the body replaces the global pointer.
  qbxr_cfg* saved = ex_qbrx_cfg;
  // The group text is pasted in as it stands, so each setting needs its own closing semicolon. The
  // file must exist before read_cfg() runs.
  CellCfg(const unit_test::TempRoot& root, const std::string& group) {
    root.write("/management/qbrx_1.cfg", "qbrx = { cell_network = { " + group + " }; };");
    // Discards what the parser prints. googletest allows one stderr capture at a time, so a
    // CellCfg has to be built before a test starts its own capture.
    testing::internal::CaptureStderr();
    cfg = std::make_unique<qbxr_cfg>();
    cfg->read_cfg();
    testing::internal::GetCapturedStderr();
    ex_qbrx_cfg = cfg.get();
  }
  // The body runs before the members are destroyed, so the global pointer is put back while cfg
  // still exists.
  ~CellCfg() { ex_qbrx_cfg = saved; }
  // Edits the loaded record in place, without rereading the file; the next set_cellular_network()
  // call acts on it.
  void mode(int m) { cfg->at<cell_network_setup>(SLOT_cell_network_setup)->mode = m; }
};

TEST(BoardUtilNet, SerialNumberIsTheCrcOfTheEth0MacText) {
  UNIT_REQUIRE_NETNS();
  // If the link cannot be made, the expression becomes -1, so one assertion covers both creating
  // the interface and setting its address.
  ASSERT_EQ(add_link("eth0") == 0 ? sh("ip link set eth0 address 02:1a:2b:3c:4d:5e") : -1, 0);
  std::string text;
  EXPECT_EQ(get_serial_num(text), 0);
  // Python computes the expected value independently of the board code. '%x' gives lower-case
  // digits without leading zeros, and print adds the newline that the comparison appends to text.
  const std::string want =
      shell_out("python3 -c \"import zlib; print('%x' % zlib.crc32(b'02:1a:2b:3c:4d:5e'))\"");
  EXPECT_EQ(text + "\n", want);
  sh("ip link del eth0");
}

TEST(BoardUtilNet, CellularTaskAppliesTheModemSettings) {
  UNIT_REQUIRE_NETNS();
  unit_test::TempRoot root;
  util_test::StubUqmi uqmi(root);
  root.write("/dev/cdc-wdm0", "");
  uqmi.settings(util_test::settings_report("10.20.30.40", "10.20.30.1", "255.255.255.0"));
  ASSERT_EQ(add_link("wwan0"), 0);
  // The apn carries a shell separator on purpose: the log must show 'internet; reboot' as one
  // quoted argument to uqmi.
  CellCfg cfg(root, "mode = 1; apn = \"internet; reboot\";");

  testing::internal::CaptureStderr();
  EXPECT_EQ(set_cellular_network(), 0);
  // The result is kept instead of asserted here, so that the task is switched off and the stderr
  // capture closed before a failure is reported.
  const bool applied = unit_test::wait_until(
      [] {
        return shell_out("ip -4 addr show dev wwan0").find("inet 10.20.30.40/24") != std::string::npos &&
               shell_out("ip route show default").find("default via 10.20.30.1 dev wwan0") != std::string::npos;
      },
      60000, 100);
  // The task ends by itself once no further modem is found.
  EXPECT_TRUE(unit_test::wait_until([] { return !cellular_task_running(); }, 30000, 50));
  // The task has already ended by itself, yet this first switch-off is still expected to issue the
  // stop command looked for below.
  cfg.mode(0);
  EXPECT_EQ(set_cellular_network(), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(applied) << shell_out("ip addr; ip route") << uqmi.cmds();
  EXPECT_NE(err.find("set cellular network success"), std::string::npos);

  const std::string cmds = uqmi.cmds();
  const std::string dev = root.path() + "/dev/cdc-wdm0";
  EXPECT_NE(cmds.find("uqmi -d " + dev + " --start-network 'internet; reboot' --autoconnect\n"), std::string::npos)
      << cmds;
  EXPECT_NE(cmds.find("ifconfig wwan0 up\n"), std::string::npos);
  EXPECT_NE(cmds.find("ifconfig wwan0 10.20.30.40 netmask 255.255.255.0\n"), std::string::npos);
  EXPECT_NE(cmds.find("route add default gw 10.20.30.1 wwan0\n"), std::string::npos);
  // Switched off: the modem's network is stopped.
  EXPECT_NE(cmds.find("uqmi -d " + dev + " --stop-network -1 --autoconnect\n"), std::string::npos);
  sh("ip link del wwan0");
}

TEST(BoardUtilNet, OutOfCallKeepsCheckingAndModeOffEndsTheTask) {
  UNIT_REQUIRE_NETNS();
  unit_test::TempRoot root;
  util_test::StubUqmi uqmi(root);
  root.write("/dev/cdc-wdm0", "");
  uqmi.settings("Out of call\n");
  CellCfg cfg(root, "mode = 1;");
  testing::internal::CaptureStderr();
  EXPECT_EQ(set_cellular_network(), 0);
  // Three queries show that the task keeps polling after an "Out of call" answer.
  EXPECT_TRUE(unit_test::wait_until(
      [&] { return util_test::count_of(uqmi.cmds(), "--get-current-settings") >= 3; }, 60000, 50));
  EXPECT_TRUE(cellular_task_running());
  cfg.mode(0);
  EXPECT_EQ(set_cellular_network(), 0);
  // There is no wait here: the switch-off call must have ended the task by the time it returns.
  EXPECT_FALSE(cellular_task_running());
  testing::internal::GetCapturedStderr();
  const std::string cmds = uqmi.cmds();
  EXPECT_EQ(cmds.find("ifconfig wwan0 up"), std::string::npos) << cmds;
  // The network is started once, however many times the settings were queried.
  EXPECT_EQ(util_test::count_of(cmds, "--start-network"), 1u);
  // A second switch-off with no task does nothing.
  const size_t before = uqmi.cmds().size();
  EXPECT_EQ(set_cellular_network(), 0);
  EXPECT_EQ(uqmi.cmds().size(), before);
}

TEST(BoardUtilNet, ModemSettingsThatAreNoAddressesRunNothing) {
  UNIT_REQUIRE_NETNS();
  unit_test::TempRoot root;
  util_test::StubUqmi uqmi(root);
  // The first three reports each spoil one value, address, gateway or mask, and leave the other
  // two valid, so each value's check is exercised alone.
  const std::string reports[] = {
      util_test::settings_report("1.2.3.4; reboot", "1.2.3.1", "255.0.0.0"),
      util_test::settings_report("1.2.3.4", "1.2.3.1 && reboot", "255.0.0.0"),
      util_test::settings_report("1.2.3.4", "1.2.3.1", "$(reboot)"),
      "{\n\t\"ipv4\": {\n\t\t\"ip\": \"1.2.3.4\",\n\t\t\"dns1\": \"8.8.8.8\"\n\t}\n}",  // fewer than five values
      "no report",
  };
  for (const auto& r : reports) {
    uqmi.settings(r);
    set_sellular_interface(0);
  }
  const std::string cmds = uqmi.cmds();
  // Five queries prove that every report was fetched, so the missing ifconfig and route commands
  // come from rejecting the values.
  EXPECT_EQ(util_test::count_of(cmds, "--get-current-settings"), 5u);
  EXPECT_EQ(cmds.find("ifconfig"), std::string::npos) << cmds;
  EXPECT_EQ(cmds.find("route"), std::string::npos) << cmds;
}

}  // namespace
