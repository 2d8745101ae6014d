// The three control servers on the unit's ports, inside a private network
// namespace: UDP 3100 with forwarding to the supervisor's port, JSON on 3030
// and a serial control port on a pseudo-terminal.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "cfg_records.h"
#include "control_remote.h"
#include "control_test_util.h"
#include "systemlog.h"

using namespace ctl_test;

namespace {

// A UDP socket bound on loopback (port 0: any).
struct Udp : UdpSocket {
  using UdpSocket::UdpSocket;
  std::string recv_text(int ms) const {
    bytes b;
    if (!recv(b, ms)) return "<none>";
    return std::string(b.begin(), b.end());
  }
};

constexpr int kReplyMs = 10000;
constexpr int kQuietMs = 300;  // before asserting that nothing came

class Servers : public ::testing::Test {
 protected:
  void SetUp() override { UNIT_REQUIRE_NETNS(); }
  Unit unit;
};

TEST_F(Servers, UdpRepliesForwardsAndDrops) {
  Udp dizez(CTL_DIZEZ_PORT);
  ASSERT_GE(dizez.fd, 0);
  ctl_server_t* h = init_control_remote(0);
  ASSERT_NE(h, nullptr);
  Udp client;
  bytes r;

  client.send(CTL_UDP_PORT, frame(2, {}));
  ASSERT_TRUE(client.recv(r, kReplyMs));
  // Sync byte, id 255, checksum, payload length, then the payload: 0xCC, the id that was asked for
  // and 0. The checksum is the low byte of the sum of the other bytes: A5+FF+03+CC+02+00 = 0x275,
  // so 75.
  EXPECT_EQ(hex(r), "A5 FF 75 03 CC 02 00");

  // a checksum off by one in either direction gets nothing
  for (int d : {-1, 1}) {
    bytes f = frame(11, {});
    f[2] = static_cast<uint8_t>(f[2] + d);
    client.send(CTL_UDP_PORT, f);
  }
  EXPECT_FALSE(client.recv(r, kQuietMs));
  // bytes after the payload count in the sum
  bytes tail = frame(11, {});
  tail.push_back(1);
  // The extra byte raises the sum from B0 to B1 while the length byte stays 0. With the checksum
  // left alone this would be one more dropped frame.
  tail[2]++;
  client.send(CTL_UDP_PORT, tail);
  ASSERT_TRUE(client.recv(r, kReplyMs));
  EXPECT_EQ(r, frame(11, {0x6A, 0xC9, 0x01, 0x00}));

  // the supervisor's ids go to 127.0.0.1:3200 unchanged, unanswered
  for (uint8_t id : {247, 248, 249, 250, 251, 252, 253, 255}) {
    SCOPED_TRACE(int(id));
    const bytes f = frame(id, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14});
    client.send(CTL_UDP_PORT, f);
    // Waiting for the forwarded copy before the next id is sent keeps the comparison one to one.
    // Id 254 is missing from the list because the server answers that one itself, as checked
    // further down.
    ASSERT_TRUE(dizez.recv(r, kReplyMs));
    EXPECT_EQ(r, f);
  }
  EXPECT_FALSE(client.recv(r, kQuietMs));
  EXPECT_EQ(recorded().reboot, 1);  // 250 also reboots through the board core

  client.send(CTL_UDP_PORT, frame(254, {}));
  ASSERT_TRUE(client.recv(r, kReplyMs));
  EXPECT_EQ(r[1], 254);
  EXPECT_FALSE(dizez.recv(r, kQuietMs));
  EXPECT_EQ(get_last_ip(), 0u);  // loopback is no host address

  const auto t0 = std::chrono::steady_clock::now();
  term_control_remote(h);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
  term_control_remote(nullptr);
}

TEST_F(Servers, PortInUseGivesNull) {
  testing::internal::CaptureStderr();
  {
    Udp taken(CTL_UDP_PORT);  // bound without SO_REUSEADDR
    ASSERT_GE(taken.fd, 0);
    EXPECT_EQ(init_control_remote(0), nullptr);
  }
  {
    Udp taken(CTL_JSON_PORT);
    ASSERT_GE(taken.fd, 0);
    EXPECT_EQ(init_jason_control_remote(), nullptr);
  }
  testing::internal::GetCapturedStderr();
}

TEST_F(Servers, JsonGoldenRowsAndLimits) {
  ctl_server_t* h = init_jason_control_remote();
  ASSERT_NE(h, nullptr);
  Udp client;
  struct row {
    const char* req;
    const char* reply;
  };
  // The rows run in order against one server and depend on it: 142 reads back the 1 and 250 that
  // 141 stored. Replies with id 255 carry a status, the request's id and 0. The last guard number
  // on id 15 decides between 187 and 204, yet 204 does not mean that nothing happened: the 250 row
  // gets it and still reboots.
  const row rows[] = {
      {R"({"id": 2, "len": 0, "data": [0]})", R"({"id": 255, "len": 3, "data": [204, 2, 0]})"},
      {R"({"id": 11, "len": 0})", R"({"id": 11, "len": 1, "data": [117098]})"},
      {R"({"id": 141, "len": 2, "data": [1, 250]})", R"({"id": 255, "len": 3, "data": [187, 141, 0]})"},
      {R"({"id": 142, "len": 0})", R"({"id": 142, "len": 2, "data": [1, 250]})"},
      {R"({"id": 15, "len": 4, "data": [76, 125, 27, 60]})", R"({"id": 255, "len": 3, "data": [187, 15, 0]})"},
      {R"({"id": 15, "len": 4, "data": [76, 125, 27, 0]})", R"({"id": 255, "len": 3, "data": [204, 15, 0]})"},
      {R"({"id": 250, "len": 0})", R"({"id": 255, "len": 3, "data": [204, 250, 0]})"},
      {R"({"id": 247, "len": 14, "data": [0]})", R"({"id": 255, "len": 3, "data": [204, 247, 0]})"},
      {R"({"id": 9, "len": 6, "data": ["13:05:09", "24/12/2024"]})", R"({"id": 255, "len": 3, "data": [187, 9, 0]})"},
      {"not json", R"({"id": 255, "len": 3, "data": [204, 0, 0]})"},
      {R"({"id": 253, "len": 0})", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.req);
    client.send(CTL_JSON_PORT, std::string(r.req));
    EXPECT_EQ(client.recv_text(kReplyMs), r.reply);
  }
  EXPECT_EQ(recorded().reboot, 2);  // 15 with the guard and 250
  EXPECT_EQ(unit.cmd_log(), "date -s 2024.12.24-13:05:09\nhwclock -w\n");

  // 4094 bytes are answered, 4095 dropped
  std::string big = R"({"id": 11, "len": 0, "pad": ")";
  // The prefix is 29 bytes and the closing quote and brace are 2, so 4063 fillers give 4094.
  big += std::string(4094 - big.size() - 2, 'x') + "\"}";
  ASSERT_EQ(big.size(), 4094u);
  client.send(CTL_JSON_PORT, big);
  EXPECT_EQ(client.recv_text(kReplyMs), R"({"id": 11, "len": 1, "data": [117098]})");
  // Inserting ahead of the closing quote and brace keeps the JSON well formed, so the size of 4095
  // is the one reason left for the silence.
  big.insert(big.size() - 2, "x");
  client.send(CTL_JSON_PORT, big);
  bytes r;
  EXPECT_FALSE(client.recv(r, kQuietMs));

  const auto t0 = std::chrono::steady_clock::now();
  term_jason_control_remote(h);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
}

TEST_F(Servers, NoPasswordOrGuardInLogsOrStderr) {
  // The collector is bound before the log mask is opened and the servers start, so their first log
  // lines already have a receiver.
  Udp collector(SYSTEMLOG_PORT);
  ASSERT_GE(collector.fd, 0);
  systemlog_set_mask(~0ull);
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  ctl_server_t* u = init_control_remote(0);
  ctl_server_t* j = init_jason_control_remote();
  ASSERT_NE(u, nullptr);
  ASSERT_NE(j, nullptr);
  Udp client;
  const std::string pw = "Secr3tPw";
  // Some rows have a trailing comma, a number where a string belongs or one value too few, so that
  // error paths, which might quote the request, are searched as well as the normal ones.
  const std::string reqs[] = {
      R"({"id": 36, "len": 0, "data": ["admin", "Secr3tPw"]})",
      R"({"id": 44, "len": 0, "data": ["admin", "Secr3tPw"]})",
      R"({"id": 36, "len": 0, "data": ["admin", "Secr3tPw", ]})",
      R"({"id": 44, "len": 0, "data": [1, "Secr3tPw"]})",
      R"({"id": 111, "len": 70, "data": [1, 554, 1, "user", "Secr3tPw", 8554]})",
      R"({"id": 111, "len": 70, "data": [1, 554, 1, "user", "Secr3tPw"]})",
      R"({"id": 211, "len": 46, "data": [1, 1, "10.0.0.1", "ssid", "Secr3tPw"]})",
      R"({"id": 211, "len": 46, "data": [1, 1, 5, "ssid", "Secr3tPw"]})",
      R"({"id": 12, "len": 4, "data": [76, 125, 27, 60]})",
  };
  bytes r;
  for (const std::string& q : reqs) {
    client.send(CTL_JSON_PORT, q);
    client.recv(r, kReplyMs);
  }
  const bytes bin = frame(36, {'a', 0, 'S', 'e', 'c', 'r', '3', 't', 'P', 'w', 0});
  client.send(CTL_UDP_PORT, bin);
  client.recv(r, kReplyMs);
  client.send(CTL_UDP_PORT, frame(12, {0x4C, 0x7D, 0x1B, 0x3C}));
  client.recv(r, kReplyMs);
  // Both servers are stopped before the captured text is taken, so that output written during
  // shutdown is searched too.
  term_control_remote(u);
  term_jason_control_remote(j);
  const std::string out = testing::internal::GetCapturedStderr() + testing::internal::GetCapturedStdout();
  std::string logs;
  while (collector.recv(r, kQuietMs)) logs.append(r.begin(), r.end());
  systemlog_set_mask(0);
  EXPECT_NE(logs.find("Call Func ID(36)"), std::string::npos);  // the collector did receive lines
  for (const std::string& text : {out, logs}) {
    EXPECT_EQ(text.find(pw), std::string::npos) << text;
    // The four guard bytes 76, 125, 27, 60 are looked for in the forms a dump could give them: raw
    // characters here, then hex in two layouts and the decimal list.
    EXPECT_EQ(text.find("L}\x1b<"), std::string::npos);
    EXPECT_EQ(text.find("4c7d1b3c"), std::string::npos);
    EXPECT_EQ(text.find("4C 7D 1B 3C"), std::string::npos);
    EXPECT_EQ(text.find("76, 125, 27, 60"), std::string::npos);
  }
}

// A pseudo-terminal linked at UNIT_ROOT/dev/ttymxc1, the port's record on at 9600 bit/s.
class SerialPort : public Servers {
 protected:
  void SetUp() override {
    Servers::SetUp();
    // A skip in the base SetUp returns from that function only, so this one has to stop by itself.
    if (IsSkipped()) return;
    int slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios t{};
    tcgetattr(master, &t);
    cfmakeraw(&t);
    // Raw mode keeps the terminal layer from echoing, buffering by line or acting on control
    // bytes, which would spoil binary frames. The 0x13 sent as noise in a test below is XOFF, for
    // example.
    tcsetattr(master, TCSANOW, &t);
    char name[128];
    ASSERT_EQ(ttyname_r(slave, name, sizeof name), 0);
    unit.root.write("/dev/.keep", "");
    ASSERT_EQ(symlink(name, unit.root.at("/dev/ttymxc1").c_str()), 0);
    close(slave);
    auto* u = unit.cfg->at<uart_cmd_cfg>(SLOT_uart_cmd_cfg + 1);
    u->state = 1;
    u->speed = 9600;
    u->data_size = 8;
    h = init_serial_control_remote(1);
    ASSERT_NE(h, nullptr);
  }
  void TearDown() override {
    // This also runs after a skip, a failed setup or a test that ended the server itself, so h may
    // be null here. The server goes first, while the master end is still open.
    term_serial_control_remote(h);
    if (master >= 0) close(master);
  }
  void write_bytes(const bytes& b) const { ASSERT_EQ(write(master, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
  // Reads exactly n bytes within the bound.
  bytes read_bytes(size_t n, int ms = kReplyMs) const {
    bytes out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // The count is checked between reads, so a surplus in the last read is returned too and makes
    // an exact comparison fail. On a timeout the result is whatever has come so far.
    while (out.size() < n && std::chrono::steady_clock::now() < end) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 50) != 1) continue;
      uint8_t b[512];
      const ssize_t k = read(master, b, sizeof b);
      if (k > 0) out.insert(out.end(), b, b + k);
    }
    return out;
  }
  int master = -1;
  ctl_server_t* h = nullptr;
};

TEST_F(SerialPort, SameRepliesAsUdp) {
  write_bytes(frame(2, {}));
  EXPECT_EQ(hex(read_bytes(7)), "A5 FF 75 03 CC 02 00");
  // the checksum is not verified on serial lines
  bytes f = frame(11, {});
  f[2] ^= 0x55;
  write_bytes(f);
  EXPECT_EQ(read_bytes(8), frame(11, {0x6A, 0xC9, 0x01, 0x00}));
  // noise before the sync byte is skipped; the supervisor's ids are answered here
  write_bytes({0x00, 0x13});
  write_bytes(frame(250, {}));
  EXPECT_EQ(read_bytes(7), fail(250));
  EXPECT_EQ(recorded().reboot, 1);
}

TEST_F(SerialPort, LengthZeroFrameIsDispatchedAtItsLengthByte) {
  // The right checksum would be B3, but serial lines do not check it. A parser that waited for a
  // fifth byte before acting would leave this request unanswered.
  write_bytes({0xA5, 14, 0, 0});  // no payload byte follows
  EXPECT_EQ(read_bytes(5), frame(14, {0}));
}

TEST_F(SerialPort, LongPauseDropsAPartialFrame) {
  write_bytes({0xA5, 11, 0, 2, 0x01});  // one payload byte of two
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  OS_MSleep(2600);  // longer than the 2404 ms gap limit at 9600 bit/s
  // Had the partial frame survived the pause, this byte would complete it and the reply to id 11
  // would come first, which the comparison at the end would catch.
  write_bytes({0x02});  // no longer part of a frame: skipped
  write_bytes(frame(14, {}));
  const bytes r = read_bytes(5);
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(r, frame(14, {0}));
}

TEST_F(SerialPort, TermEndsWithinItsWait) {
  const auto t0 = std::chrono::steady_clock::now();
  term_serial_control_remote(h);
  // Keeps TearDown from ending the same server a second time.
  h = nullptr;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1100));
}

TEST_F(Servers, MissingSerialDeviceGivesNull) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(init_serial_control_remote(5), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("open uart fail"), std::string::npos);
  EXPECT_EQ(init_serial_control_remote(10), nullptr);
}

}  // namespace
