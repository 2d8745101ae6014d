// HVK on a veth pair in a private network namespace: the status datagrams as
// an independent listener sees them (size, TTL, bytes) and the network-stream
// probe driven by a real multicast sender; only the first multicast network
// camera is probed.
#include <gtest/gtest.h>

#include "cmd_runner.h"
#include "hvk_fake_board.h"
#include "unit_test_support.h"
#include "unit_wait.h"

namespace {

using hvk_fake::the;

// Multicast of the default route leaves through hvka (10.79.0.1); hvkb
// (10.79.0.2) is the far end where the peer listens and sends.
bool veth_pair() {
  cmdr_opts q;
  q.flags = CMDR_QUIET;
  return cmdr_run({"ip", "link", "add", "hvka", "type", "veth", "peer", "name", "hvkb"}, q) == 0 &&
         cmdr_run({"ip", "addr", "add", "10.79.0.1/24", "dev", "hvka"}, q) == 0 &&
         cmdr_run({"ip", "addr", "add", "10.79.0.2/24", "dev", "hvkb"}, q) == 0 &&
         cmdr_run({"ip", "link", "set", "hvka", "up"}, q) == 0 && cmdr_run({"ip", "link", "set", "hvkb", "up"}, q) == 0 &&
         cmdr_run({"ip", "route", "add", "224.0.0.0/4", "dev", "hvka"}, q) == 0 &&
         cmdr_run({"sysctl", "-qw", "net.ipv4.conf.all.rp_filter=0", "net.ipv4.conf.hvka.rp_filter=0",
                   "net.ipv4.conf.hvkb.rp_filter=0", "net.ipv4.conf.hvka.accept_local=1",
                   "net.ipv4.conf.hvkb.accept_local=1"},
                  q) == 0;
}

TEST(HvkNetns, StatusDatagramsAndNetworkProbe) {
  UNIT_REQUIRE_NETNS();
  if (!unit_test::have_tool("python3")) GTEST_SKIP() << "python3 missing";
  if (!unit_test::have_tool("ip")) GTEST_SKIP() << "ip missing";
  ASSERT_TRUE(veth_pair());
  {
    auto& b = the();
    std::lock_guard<std::mutex> g(b.m);
    // Mux 2 and 3: network cameras on two groups; mux 1 a unicast one.
    b.cameras = {{0, {1, 1}}, {4, {1, 0}}, {14, {6, 1}}, {15, {6, 1}}, {16, {6, 1}}};
    b.mux_camera = {{0, 0}, {1, 14}, {2, 15}, {3, 16}};
    b.mux_url = {{1, "udp://10.79.0.2:5002"}, {2, "udp://@239.1.2.3:5000"}, {3, "udp://@239.1.2.4:5001"}};
    b.calls.clear();
  }
  hvk_main h(hvk_fake::ops());
  std::string out;
  int rc = -1;
  std::thread peer([&] {
    cmdr_opts o;
    o.flags = CMDR_CAPTURE;
    o.out = &out;
    o.timeout_ms = 120000;
    // board 0x34, version 117098, 2, 47 degrees, inputs 5, 0, CRC, camera 0 locked, camera 4 not.
    rc = cmdr_run({"python3", std::string(UNIT_TEST_DIR) + "/hvk_peer.py", "probe", "10.79.0.2",
                   "346ac9010002000000" "2f05" "00000000" "efbeadde" "0100", "239.1.2.3", "5000"},
                  o);
  });
  ASSERT_TRUE(unit_test::wait_until([] { return unit_test::udp_port_bound(4441); }, unit_test::kPeerStartMs));
  testing::internal::CaptureStdout();
  h.start();
  peer.join();
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, 0) << out;
  // The scan on standard output: the unicast camera of mux 1, then mux 2's
  // group, where the scan ends.
  size_t at = 0;
  for (const char* line : {"Mux: 1 is ethernet\nProtocol: udp\nIP: 10.79.0.2\nPort: 5002\n", "Mux 1: not multicast!",
                           "Mux: 2 is ethernet\nProtocol: udp\nIP: 239.1.2.3\nPort: 5000\n", "Mux: 2 is multicast\n"}) {
    const size_t found = printed.find(line, at);
    ASSERT_NE(found, std::string::npos) << "no \"" << line << "\" after offset " << at << " in:\n" << printed;
    at = found;
  }
  EXPECT_EQ(printed.find("Mux: 3"), std::string::npos) << printed;
  EXPECT_TRUE(unit_test::udp_port_bound(5000));
  EXPECT_FALSE(unit_test::udp_port_bound(5001));  // only the first multicast camera is probed
  EXPECT_FALSE(unit_test::udp_port_bound(5002));
  h.stop();
  EXPECT_FALSE(unit_test::udp_port_bound(5000));
}

}  // namespace
