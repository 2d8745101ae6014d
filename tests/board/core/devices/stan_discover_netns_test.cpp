// DEF STAN 00-82 source discovery: the SAP/SDP parser on its own, the list
// rules with a given clock, and the listener on 224.2.127.254:9875 inside a
// private network namespace.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "cmd_runner.h"

#include "stan0082_discover.h"
#include "unit_test_support.h"
#include "unit_wait.h"

namespace {

const char* k_cam_a =
    "v=0\r\no=- 1 1 IN IP4 10.0.0.5\r\ns=Cam A \r\nc=IN IP4 239.10.10.10/32\r\nt=0 0\r\n"
    "m=video 5004 RTP/AVP 96\r\na=rtpmap:96 raw/90000\r\n"
    "a=fmtp:96 sampling=YCbCr-4:2:2; width=1280; height=720; depth=8\r\n";

std::vector<uint8_t> sap(const std::string& sdp, bool with_type = true) {
  std::vector<uint8_t> p = {0x20, 0, 0x12, 0x34, 10, 0, 0, 5};
  if (with_type) {
    const std::string type = "application/sdp";
    p.insert(p.end(), type.begin(), type.end());
    p.push_back(0);
  }
  p.insert(p.end(), sdp.begin(), sdp.end());
  return p;
}

std::string sdp_named(const std::string& name, int width) {
  return "v=0\r\ns=" + name + "\r\nc=IN IP4 239.1.1.1/32\r\nm=video 6000 RTP/AVP 96\r\n"
         "a=fmtp:96 sampling=RGB; width=" + std::to_string(width) + "; height=480;\r\n";
}

raw_packet_t packet(const std::vector<uint8_t>& b) {
  raw_packet_t p;
  p.bytes = b;
  return p;
}

void send_udp(const std::vector<uint8_t>& bytes) {
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(stan::SAP_PORT);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(sendto(s, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(bytes.size()));
  close(s);
}

std::vector<std::string> names(stan0082_discover& d) {
  std::vector<stan_params_t> list;
  d.get_stan_list(list);
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.name);
  return out;
}

}  // namespace

TEST(stan_parse, announcements) {
  struct Row {
    std::vector<uint8_t> bytes;
    int rc;
    const char* name;
    int width, height, sampling, port;
    uint32_t addr;
  };
  const std::string long_name(40, 'n');
  const Row rows[] = {
      {sap(k_cam_a), 0, "Cam A", 1280, 720, 1, 5004, 0xEF0A0A0A},
      // No payload type text: the SDP begins after the 72-byte window.
      {[] {
         auto p = sap(std::string(64, 'x') + "\n" + "s=Z\r\n", false);
         return p;
       }(),
       0, "Z", 0, 0, 0, 0, 0},
      // Bad numbers give 0; the address only when it converts.
      {sap("s=N\r\nc=IN IP4 nowhere/1\r\nm=video -4 RTP\r\na=fmtp:96 width=abc; height=0; sampling=YCbCr-4:4:4;\r\n"),
       0, "N", 0, 0, 2, 0, 0},
      {sap("s=N\r\na=fmtp:96 sampling=YCbCr-4:2:0; width=1;\r\n"), 0, "N", 1, 0, 0, 0, 0},
      {sap("s=" + long_name + "\r\n"), 0, "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn", 0, 0, 0, 0, 0},
      {sap("v=0\r\n"), 0, "", 0, 0, 0, 0, 0},
      {std::vector<uint8_t>(8, 0x20), -1, "", 0, 0, 0, 0, 0},
      // A type text that runs to the datagram's end: no SDP inside it.
      {[] {
         std::vector<uint8_t> p(20, 'a');
         return p;
       }(),
       -1, "", 0, 0, 0, 0, 0},
  };
  int i = 0;
  for (const auto& r : rows) {
    sap_announcement a;
    EXPECT_EQ(stan_parse_sap(r.bytes.data(), r.bytes.size(), a), r.rc) << i;
    if (r.rc == 0) {
      EXPECT_EQ(a.name, r.name) << i;
      EXPECT_EQ(a.width, r.width) << i;
      EXPECT_EQ(a.height, r.height) << i;
      EXPECT_EQ(a.sampling, r.sampling) << i;
      EXPECT_EQ(a.port, r.port) << i;
      EXPECT_EQ(a.addr, r.addr) << i;
    }
    ++i;
  }
}

TEST(stan_list, entries_keep_first_values_and_age_out) {
  stan0082_discover d;
  const uint32_t t0 = stan_now_s() + 1000;  // ahead of the real clock: reads do not age these
  d.process_packet(packet(sap(sdp_named("b", 640))), t0);
  d.process_packet(packet(sap(sdp_named("a", 800))), t0);
  d.process_packet(packet(sap(sdp_named("b", 1024))), t0 + 1);  // refresh only
  d.process_packet(packet(sap("v=0\r\nm=video 1 RTP\r\n")), t0 + 1);  // no name: no entry
  std::vector<stan_params_t> list;
  d.get_stan_list(list);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_STREQ(list[0].name, "a");
  EXPECT_STREQ(list[1].name, "b");
  EXPECT_EQ(list[1].width, 640);
  EXPECT_EQ(list[1].sampling, stan::SAMPLING_RGB);
  EXPECT_EQ(list[1].last_seen, t0 + 1);
  // "a" keeps announcing, "b" falls silent: gone at the first ageing that
  // finds it more than 10 s old (ageing runs at most every 2 s).
  for (uint32_t t = t0 + 2; t <= t0 + 14; ++t) d.process_packet(packet(sap(sdp_named("a", 800))), t);
  std::vector<stan_params_t> after;
  d.get_stan_list(after);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_STREQ(after[0].name, "a");
}

namespace {
struct Listener {
  stan0082_discover d;
  Listener() {
    d.start();
    unit_test::wait_until([] { return unit_test::udp_port_bound(stan::SAP_PORT); }, 10000);
  }
};
}  // namespace

// A unit that starts with only "lo" up cannot join the group yet: the
// discovery neither spins nor touches a descriptor that is not its own
// (standard input here), and joins once an interface with a multicast route
// comes up. The failing join is reported once, not once per retry, and the
// join that finally succeeds once.
TEST(stan_discover_netns, join_is_retried_until_the_group_can_be_joined) {
  if (!unit_test::in_private_netns()) GTEST_SKIP() << unit_test::netns_skip_reason();
  // Standard input that is always readable: a reader on it would spin.
  const int saved_stdin = dup(0);
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null_fd, 0);
  ASSERT_EQ(dup2(null_fd, 0), 0);
  close(null_fd);
  struct stat in_before {};
  ASSERT_EQ(fstat(0, &in_before), 0);

  rusage u0{}, u1{};
  getrusage(RUSAGE_SELF, &u0);
  const auto t0 = std::chrono::steady_clock::now();
  testing::internal::CaptureStderr();
  {
    stan0082_discover d;
    d.start();
    // Measuring that nothing spins meanwhile; the join is tried at 0 and 1 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    getrusage(RUSAGE_SELF, &u1);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = (u1.ru_utime.tv_sec - u0.ru_utime.tv_sec) + (u1.ru_stime.tv_sec - u0.ru_stime.tv_sec) +
                       ((u1.ru_utime.tv_usec - u0.ru_utime.tv_usec) + (u1.ru_stime.tv_usec - u0.ru_stime.tv_usec)) / 1e6;
    EXPECT_LT(cpu / wall, 0.05) << "cpu " << cpu << " s in " << wall << " s without a group to join";
    EXPECT_FALSE(unit_test::udp_port_bound(stan::SAP_PORT));

    EXPECT_EQ(unit_test::add_test_interface("sap1", "10.78.0.1/24", true), 0);
    EXPECT_TRUE(unit_test::wait_until([] { return unit_test::udp_port_bound(stan::SAP_PORT); }, 10000))
        << "the join was not retried";
    send_udp(sap(k_cam_a));
    EXPECT_TRUE(unit_test::wait_until([&] { return names(d) == std::vector<std::string>{"Cam A"}; }));
    d.stop();
  }
  const std::string err = testing::internal::GetCapturedStderr();
  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t at = err.find(what); at != std::string::npos; at = err.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("cannot join the SAP group yet (No such device)"), 1u) << err;
  EXPECT_EQ(count("setsockopt"), 0u) << err;
  EXPECT_EQ(count("SAP group joined"), 1u) << err;
  struct stat in_after {};
  EXPECT_EQ(fstat(0, &in_after), 0) << "standard input was closed";
  EXPECT_EQ(in_after.st_ino, in_before.st_ino);
  EXPECT_EQ(in_after.st_dev, in_before.st_dev);
  dup2(saved_stdin, 0);
  close(saved_stdin);
  cmdr_opts q;
  q.flags = CMDR_QUIET;
  cmdr_run({"ip", "link", "del", "sap1"}, q);
}

TEST(stan_discover_netns, announcements_over_the_network) {
  if (!unit_test::in_private_netns()) GTEST_SKIP() << unit_test::netns_skip_reason();
  ASSERT_EQ(unit_test::add_test_interface("sap0", "10.77.0.1/24", true), 0);
  Listener l;
  ASSERT_TRUE(unit_test::udp_port_bound(stan::SAP_PORT));

  send_udp(std::vector<uint8_t>(8, 0x20));  // ignored
  send_udp(sap(k_cam_a));
  ASSERT_TRUE(unit_test::wait_until([&] { return names(l.d) == std::vector<std::string>{"Cam A"}; }));
  std::vector<stan_params_t> list;
  l.d.get_stan_list(list);
  EXPECT_EQ(list[0].width, 1280);
  EXPECT_EQ(list[0].height, 720);
  EXPECT_EQ(list[0].sampling, 1);

  std::string wider = k_cam_a;
  wider.replace(wider.find("width=1280"), 10, "width=1920");
  const uint32_t seen = list[0].last_seen;
  send_udp(sap(wider));
  send_udp(sap(sdp_named("b", 320)));
  ASSERT_TRUE(unit_test::wait_until([&] { return names(l.d).size() == 2; }));
  l.d.get_stan_list(list);
  EXPECT_EQ(list[0].width, 1280);
  EXPECT_GE(list[0].last_seen, seen);
  EXPECT_EQ((names(l.d)), (std::vector<std::string>{"Cam A", "b"}));

  // Silence from everyone: the list still empties within about 13 s when read.
  ASSERT_TRUE(unit_test::wait_until([&] { return names(l.d).empty(); }, 16000));
  l.d.stop();
  EXPECT_FALSE(unit_test::udp_port_bound(stan::SAP_PORT));
}
