// Serial-to-network bridges: the serial side is a pseudo-terminal linked at
// UNIT_ROOT/dev/ttymxcN, the network side plain sockets on loopback (and a
// dummy interface for multicast) in a private network namespace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "cfg_records.h"
#include "cfg_side_records.h"
#include "qbxr_cfg.h"
#include "uart2eth.h"
#include "unit_test_support.h"
#include "unit_wait.h"

namespace {

using unit_test::wait_until;

// A pseudo-terminal whose slave is linked at a unit device path.
struct Pty {
  int master = -1;
  int slave = -1;
  Pty(const unit_test::TempRoot& root, const std::string& dev) {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
    const std::string name = ::ptsname(master);
    slave = ::open(name.c_str(), O_RDWR | O_NOCTTY);
    termios t{};
    ::tcgetattr(slave, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave, TCSANOW, &t);
    root.write(dev + ".keep", "");
    ::unlink(root.at(dev).c_str());
    if (::symlink(name.c_str(), root.at(dev).c_str()) != 0) return;
    ::fcntl(master, F_SETFL, O_NONBLOCK);
  }
  ~Pty() {
    if (slave >= 0) ::close(slave);
    if (master >= 0) ::close(master);
  }
  void write(const std::string& s) const { (void)!::write(master, s.data(), s.size()); }
  // Descriptors of this process open on the serial side (the test's own
  // slave is one of them).
  int slave_opens() const {
    char name[128] = {};
    return ::ptsname_r(master, name, sizeof name) == 0 ? unit_test::open_count(name) : 0;
  }
  // Reads what arrives within ms.
  std::string read(size_t want, int ms) const {
    std::string got;
    wait_until([&] {
      char buf[65536];
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<size_t>(n));
      return got.size() >= want;
    }, ms);
    return got;
  }
};

sockaddr_in addr(const char* ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

int udp_socket(const char* ip, int port) {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = addr(ip, port);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

std::string recv_from(int s, int ms, sockaddr_in* from = nullptr) {
  pollfd p{s, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return "";
  char buf[65536];
  sockaddr_in f{};
  socklen_t fl = sizeof f;
  const ssize_t n = ::recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&f), &fl);
  if (from) *from = f;
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

int tcp_connect(int port, int ms) {
  int s = -1;
  wait_until([&] {
    s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = addr("127.0.0.1", port);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
    ::close(s);
    s = -1;
    return false;
  }, ms);
  return s;
}

int tcp_listen(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a = addr("127.0.0.1", port);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 4) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

int tcp_accept(int listener, int ms) {
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return -1;
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(g());
  return s;
}

// Moves `to_serial` into the pty and `to_net` into the socket at the same
// time and collects what comes out at the other ends.
bool pump(const Pty& pty, int sock, const std::string& to_serial, const std::string& to_net, std::string& from_serial,
          std::string& from_net, int ms) {
  ::fcntl(sock, F_SETFL, O_NONBLOCK);
  size_t ws = 0, wn = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  char buf[65536];
  while (std::chrono::steady_clock::now() < end) {
    if (from_serial.size() >= to_net.size() && from_net.size() >= to_serial.size()) return true;
    pollfd p[2] = {{pty.master, POLLIN, 0}, {sock, POLLIN, 0}};
    if (ws < to_serial.size()) p[0].events |= POLLOUT;
    if (wn < to_net.size()) p[1].events |= POLLOUT;
    ::poll(p, 2, 10);
    if (p[0].revents & POLLOUT) {
      const ssize_t n = ::write(pty.master, to_serial.data() + ws, std::min<size_t>(4096, to_serial.size() - ws));
      if (n > 0) ws += static_cast<size_t>(n);
    }
    if (p[1].revents & POLLOUT) {
      const ssize_t n = ::send(sock, to_net.data() + wn, to_net.size() - wn, MSG_NOSIGNAL);
      if (n > 0) wn += static_cast<size_t>(n);
    }
    if (p[0].revents & POLLIN) {
      const ssize_t n = ::read(pty.master, buf, sizeof buf);
      if (n > 0) from_serial.append(buf, static_cast<size_t>(n));
    }
    if (p[1].revents & POLLIN) {
      const ssize_t n = ::recv(sock, buf, sizeof buf, 0);
      if (n > 0) from_net.append(buf, static_cast<size_t>(n));
    }
  }
  return false;
}

class bridges : public ::testing::Test {
 protected:
  void SetUp() override { UNIT_REQUIRE_NETNS(); }
  void TearDown() override {
    for (int i = 0; i < UART2ETH_COUNT; ++i) uart2eth_stop(i);
    ex_qbrx_cfg = nullptr;
  }
  // UARTs 0..4 exist on /dev/ttymxc0..4; `bridges_text` is the uart_to_eth group.
  void configure(const std::string& bridges_text) {
    root.write("/uart.cfg",
               "uart = { uart_0 = { uart_name = \"COM1\"; device_name = \"/dev/ttymxc0\"; };"
               " uart_1 = { uart_name = \"COM2\"; device_name = \"/dev/ttymxc1\"; };"
               " uart_2 = { uart_name = \"COM3\"; device_name = \"/dev/ttymxc2\"; };"
               " uart_3 = { uart_name = \"COM4\"; device_name = \"/dev/ttymxc3\"; };"
               " uart_4 = { uart_name = \"COM5\"; device_name = \"/dev/ttymxc4\"; }; };");
    root.write("/management/qbrx_1.cfg", "qbrx = { uart_to_eth = { " + bridges_text + " }; };");
    testing::internal::CaptureStderr();
    cfg = std::make_unique<qbxr_cfg>();
    cfg->read_cfg();
    testing::internal::GetCapturedStderr();
    ex_qbrx_cfg = cfg.get();
  }
  unit_test::TempRoot root;
  std::unique_ptr<qbxr_cfg> cfg;
};

}  // namespace

TEST_F(bridges, udp_server_answers_the_last_sender_once_one_came) {
  configure("uart_1 = { baud_rate = 115200; net_protocol = 0; server_client = 0; port = 5000; ip = \"0.0.0.0\"; };");
  Pty pty(root, "/dev/ttymxc1");
  ASSERT_EQ(uart2eth_start(1), 0);
  ASSERT_TRUE(wait_until([] { return uart2eth_is_running(1) == 1; }, 2000));
  const int peer = udp_socket("127.0.0.1", 0);
  ASSERT_GE(peer, 0);
  // Before any datagram the serial bytes have nowhere to go.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  pty.write("early");
  EXPECT_EQ(recv_from(peer, 300), "");
  sockaddr_in bridge = addr("127.0.0.1", 5000);
  ASSERT_EQ(::sendto(peer, "hello", 5, 0, reinterpret_cast<sockaddr*>(&bridge), sizeof bridge), 5);
  EXPECT_EQ(pty.read(5, 3000), "hello");
  pty.write("reply");
  EXPECT_EQ(recv_from(peer, 3000), "reply");
  // Starting it again changes nothing.
  EXPECT_EQ(uart2eth_start(1), 0);
  pty.write("again");
  EXPECT_EQ(recv_from(peer, 3000), "again");
  ::close(peer);
}

TEST_F(bridges, multicast_server_takes_group_datagrams) {
  ASSERT_EQ(unit_test::add_test_interface("brdum0", "10.77.0.1/24", true), 0);
  configure("uart_2 = { baud_rate = 9600; net_protocol = 0; server_client = 0; port = 5000; ip = \"239.1.2.3\"; };");
  Pty pty(root, "/dev/ttymxc2");
  ASSERT_EQ(uart2eth_start(2), 0);
  const int sender = udp_socket("10.77.0.1", 0);
  ASSERT_GE(sender, 0);
  in_addr ifa{};
  ::inet_pton(AF_INET, "10.77.0.1", &ifa);
  ::setsockopt(sender, IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof ifa);
  sockaddr_in group = addr("239.1.2.3", 5000);
  std::string got;
  // The bridge joins the group once its thread runs: send until it arrives.
  ASSERT_TRUE(wait_until([&] {
    ::sendto(sender, "grp", 3, 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
    got += pty.read(3, 50);
    return got.size() >= 3;
  }, 5000));
  EXPECT_EQ(got.substr(0, 3), "grp");
  pty.read(100, 100);  // repeats sent while waiting
  pty.write("back");
  std::string answer;
  ASSERT_TRUE(wait_until([&] { answer = recv_from(sender, 50); return !answer.empty(); }, 3000));
  EXPECT_EQ(answer, "back");
  ::close(sender);
}

TEST_F(bridges, udp_client_sends_from_the_first_byte_and_ignores_strangers) {
  configure("uart_2 = { baud_rate = 9600; net_protocol = 0; server_client = 1; port = 6000; ip = \"127.0.0.1\"; };");
  Pty pty(root, "/dev/ttymxc2");
  const int server = udp_socket("127.0.0.1", 6000);
  ASSERT_GE(server, 0);
  ASSERT_EQ(uart2eth_start(2), 0);
  ASSERT_TRUE(wait_until([] { return uart2eth_is_running(2) == 1; }, 2000));
  // The bridge has the serial port open (beside the test's own descriptor).
  ASSERT_TRUE(wait_until([&] { return pty.slave_opens() >= 2; }, 5000));
  pty.write("first");
  sockaddr_in bridge{};
  EXPECT_EQ(recv_from(server, 3000, &bridge), "first");
  ASSERT_EQ(::sendto(server, "ok", 2, 0, reinterpret_cast<sockaddr*>(&bridge), sizeof bridge), 2);
  EXPECT_EQ(pty.read(2, 3000), "ok");
  const int stranger = udp_socket("127.0.0.1", 0);
  ASSERT_EQ(::sendto(stranger, "evil", 4, 0, reinterpret_cast<sockaddr*>(&bridge), sizeof bridge), 4);
  EXPECT_EQ(pty.read(1, 300), "");
  ::close(stranger);
  ::close(server);
}

TEST_F(bridges, tcp_server_relays_64k_both_ways_then_serves_the_next_client) {
  configure("uart_3 = { baud_rate = 115200; net_protocol = 1; server_client = 0; port = 7000; ip = \"0.0.0.0\"; };");
  Pty pty(root, "/dev/ttymxc3");
  ASSERT_EQ(uart2eth_start(3), 0);
  int c = tcp_connect(7000, 5000);
  ASSERT_GE(c, 0);
  const std::string up = random_bytes(65536, 1), down = random_bytes(65536, 2);
  std::string from_serial, from_net;
  ASSERT_TRUE(pump(pty, c, up, down, from_serial, from_net, 30000))
      << from_serial.size() << " / " << from_net.size();
  EXPECT_TRUE(from_net == up);
  EXPECT_TRUE(from_serial == down);
  ::close(c);

  c = tcp_connect(7000, 5000);
  ASSERT_GE(c, 0);
  ASSERT_EQ(::send(c, "second", 6, MSG_NOSIGNAL), 6);
  EXPECT_EQ(pty.read(6, 5000), "second");
  pty.write("hi");
  EXPECT_EQ(recv_from(c, 3000), "hi");
  ::close(c);
}

TEST_F(bridges, tcp_client_reconnects_after_its_listener_restarts) {
  configure("uart_4 = { baud_rate = 115200; net_protocol = 1; server_client = 1; port = 7100; ip = \"127.0.0.1\"; };");
  Pty pty(root, "/dev/ttymxc4");
  ASSERT_EQ(uart2eth_start(4), 0);  // nobody listens yet: it keeps trying
  for (int round = 0; round < 2; ++round) {
    const int l = tcp_listen(7100);
    ASSERT_GE(l, 0);
    const int c = tcp_accept(l, 5000);
    ASSERT_GE(c, 0) << "round " << round;
    pty.write("ping");
    EXPECT_EQ(recv_from(c, 3000), "ping");
    ASSERT_EQ(::send(c, "pong", 4, MSG_NOSIGNAL), 4);
    EXPECT_EQ(pty.read(4, 3000), "pong");
    ::close(c);
    ::close(l);
  }
}

TEST_F(bridges, bad_index_missing_uart_restart_and_prompt_stop) {
  configure("uart_0 = { net_protocol = 1; server_client = 0; port = 7200; ip = \"0.0.0.0\"; };"
            " uart_9 = { net_protocol = 0; port = 7300; };");
  testing::internal::CaptureStdout();
  EXPECT_EQ(uart2eth_start(10), -1);
  EXPECT_EQ(uart2eth_start(-1), -1);
  EXPECT_EQ(uart2eth_start(9), -1);  // not in the serial port list
  testing::internal::GetCapturedStdout();
  uart2eth_stop(10);
  uart2eth_stop(7);  // never started: nothing happens

  // No device yet: the thread ends; a later start runs a new one.
  ASSERT_EQ(uart2eth_start(0), 0);
  ASSERT_TRUE(wait_until([] { return uart2eth_is_running(0) == 0; }, 3000));
  Pty pty(root, "/dev/ttymxc0");
  ASSERT_EQ(uart2eth_start(0), 0);
  ASSERT_TRUE(wait_until([] { return uart2eth_is_running(0) == 1; }, 3000));

  // A server still waiting for its first client stops promptly.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto t0 = std::chrono::steady_clock::now();
  uart2eth_stop(0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
  EXPECT_EQ(uart2eth_is_running(0), 0);
}

TEST_F(bridges, tcp_client_to_a_silent_address_stops_promptly) {
  // Connection attempts into a dummy interface are never answered.
  ASSERT_EQ(unit_test::add_test_interface("brdum1", "10.78.0.1/24", false), 0);
  configure("uart_1 = { net_protocol = 1; server_client = 1; port = 7400; ip = \"10.78.0.2\"; };");
  Pty pty(root, "/dev/ttymxc1");
  ASSERT_EQ(uart2eth_start(1), 0);
  ASSERT_TRUE(wait_until([] { return uart2eth_is_running(1) == 1; }, 3000));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto t0 = std::chrono::steady_clock::now();
  uart2eth_stop(1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
}
