// Sockets, multicast, interface queries and ping in a private network namespace.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <list>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cmd_runner.h"
#include "socket_layer.h"
#include "unit_test_support.h"

namespace {

constexpr uint32_t kLo = 0x7F000001u;

// Runs the ip tool with an argument list, so no shell quoting is involved. The callers expect 0 on
// success.
int ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  cmdr_opts q;
  q.flags = CMDR_QUIET;
  return cmdr_run(argv, q);
}

// Reads until no datagram has come for wait_ms, so the wait is counted anew after each one. The
// buffer is larger than the biggest UDP datagram, so a size is never cut short. An empty datagram
// is recorded as 0; only an error ends the loop early.
std::vector<int> drain_sizes(int s, int wait_ms) {
  std::vector<int> sizes;
  std::vector<char> buf(70000);
  while (Socket_IsRxPacketMS(s, wait_ms) == 1) {
    int r = Socket_Recv(s, buf.data(), (int)buf.size());
    if (r < 0) break;
    sizes.push_back(r);
  }
  return sizes;
}

TEST(SocketUdp, SendToSplitsInto32KDatagrams) {
  UNIT_REQUIRE_NETNS();
  int srv = Socket_UDPServer(5000);
  ASSERT_GT(srv, 0);
  int s = Socket_UDPSocket();
  ASSERT_GT(s, 0);
  struct Case {
    // 70000 is 2 * 32768 + 4464. An exact multiple must not be followed by an empty datagram, and
    // one byte more must give a datagram of its own.
    int len;
    std::vector<int> sizes;
  } cases[] = {
      {70000, {32768, 32768, 4464}},
      {32768, {32768}},
      {32769, {32768, 1}},
      {10, {10}},
  };
  for (const auto& c : cases) {
    std::vector<char> data((size_t)c.len, 'd');
    // The result is the number of bytes over all datagrams, not the size of the last one.
    EXPECT_EQ(Socket_SendTo(s, data.data(), c.len, kLo, 5000), c.len);
    EXPECT_EQ(drain_sizes(srv, 200), c.sizes) << c.len;
  }
  Socket_Close(s);
  Socket_Close(srv);
}

// Many datagrams in one call: each arrives whole and in order (more than one
// system call's worth), and a datagram over the limit ends the call there.
TEST(SocketUdp, SendManyToKeepsOrderAndStopsAtAnOversizedDatagram) {
  UNIT_REQUIRE_NETNS();
  int srv = Socket_UDPServer(5003);
  ASSERT_GT(srv, 0);
  int s = Socket_UDPSocket();
  ASSERT_GT(s, 0);
  struct Case {
    int count;
    int oversized_at;  // -1: none
  } cases[] = {{1, -1}, {150, -1}, {10, 4}, {3, 0}};
  for (const auto& c : cases) {
    std::vector<std::vector<uint8_t>> msgs;
    std::vector<const uint8_t*> data;
    std::vector<int> len;
    for (int i = 0; i < c.count; ++i) {
      // Lengths run from 1 to 1316 and differ between neighbours: 1, 38, 75 and so on. Each
      // datagram is filled with its own index, so a swap shows in both size and contents.
      const int n = i == c.oversized_at ? SOCKET_DATAGRAM_MAX + 1 : 1 + (i * 37) % 1316;
      msgs.emplace_back(static_cast<size_t>(n), static_cast<uint8_t>(i));
    }
    for (auto& m : msgs) {
      // data and len run parallel to msgs and point into it, so msgs must stay unchanged until the
      // send returns.
      data.push_back(m.data());
      len.push_back(static_cast<int>(m.size()));
    }
    // Datagrams before the oversized one are sent and counted: with position 4 the result is 4,
    // for indexes 0 to 3, and with position 0 nothing goes out.
    const int whole = c.oversized_at < 0 ? c.count : c.oversized_at;
    EXPECT_EQ(Socket_SendManyTo(s, data.data(), len.data(), c.count, kLo, 5003), whole) << c.count;
    std::vector<uint8_t> buf(70000);
    for (int i = 0; i < whole; ++i) {
      ASSERT_EQ(Socket_IsRxPacketMS(srv, 1000), 1) << "datagram " << i << " of " << c.count;
      const int r = Socket_Recv(srv, buf.data(), static_cast<int>(buf.size()));
      ASSERT_EQ(r, len[static_cast<size_t>(i)]) << "datagram " << i;
      EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + r, msgs[static_cast<size_t>(i)].begin())) << "datagram " << i;
    }
    // Shows that the datagrams behind the oversized one were dropped and not merely left out of
    // the count.
    EXPECT_TRUE(drain_sizes(srv, 100).empty()) << "nothing after the datagrams sent, count " << c.count;
  }
  Socket_Close(s);
  Socket_Close(srv);
}

TEST(SocketUdp, SendToStopsAtTheFirstFailedDatagram) {
  UNIT_REQUIRE_NETNS();
  int s = Socket_UDPSocket();
  ASSERT_GT(s, 0);
  // With error reporting on, the port-unreachable answer to the first
  // datagram makes the second send fail.
  int on = 1;
  ASSERT_EQ(setsockopt(s, IPPROTO_IP, IP_RECVERR, &on, sizeof on), 0);
  std::vector<char> data(70000, 'x');
  // Nobody is bound to port 5999. The call would need three datagrams; it returns the bytes of the
  // one that went out, not an error.
  EXPECT_EQ(Socket_SendTo(s, data.data(), (int)data.size(), kLo, 5999), 32768);
  Socket_Close(s);
}

TEST(SocketUdp, ReceiveFromReportsThePeerAndPollingTimesOut) {
  UNIT_REQUIRE_NETNS();
  int srv = Socket_UDPServer(5001);
  ASSERT_GT(srv, 0);
  EXPECT_EQ(Socket_IsRxPacketMS(srv, 0), 0);
  EXPECT_EQ(Socket_IsRxPacketUS(srv, 1000), 0);
  EXPECT_EQ(Socket_IsRxPacket(srv), 0);
  // The sender is bound to a port of its own so that the port reported to the receiver is known in
  // advance.
  int s = Socket_UDPServer(5002);
  ASSERT_GT(s, 0);
  EXPECT_EQ(MySocket_SendTo(s, "hello", 5, kLo, 5001), 5);
  EXPECT_EQ(Socket_IsRxPacketMS(srv, 1000), 1);
  char buf[16];
  uint32_t addr = 0;
  int port = 0;
  EXPECT_EQ(Socket_ReceiveFrom(srv, buf, sizeof buf, &addr, &port), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(addr, kLo);
  EXPECT_EQ(port, 5002);
  Socket_Close(s);
  Socket_Close(srv);
}

TEST(SocketUdp, ServerOnAPortInUseFails) {
  UNIT_REQUIRE_NETNS();
  // An ordinary socket holds the port on all addresses, sa being zero apart from family and port.
  int plain = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(3100);
  ASSERT_EQ(bind(plain, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  testing::internal::CaptureStderr();
  // The UDP opener reports failure as 0, unlike Socket_TCPServer, which returns -1.
  EXPECT_EQ(Socket_UDPServer(3100), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Socket_UDPServer."), std::string::npos) << err;
  EXPECT_NE(err.find(" addr in use\n\r"), std::string::npos) << err;
  close(plain);
  // The same port opens once the holder is gone, so the failure above was due to the port alone.
  int s = Socket_UDPServer(3100);
  EXPECT_GT(s, 0);
  // Starts at 0 so that a failed getsockopt cannot pass the size check.
  int rcv = 0;
  socklen_t l = sizeof rcv;
  getsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcv, &l);
  EXPECT_GE(rcv, 2 * 1024 * 1024) << "2 MiB receive buffer (the kernel reports double)";
  Socket_Close(s);
}

TEST(SocketTcp, ServerClientAcceptAndPeerAddress) {
  UNIT_REQUIRE_NETNS();
  int srv = Socket_TCPServer(3030);
  ASSERT_GE(srv, 0);
  EXPECT_EQ(Socket_TCPServer(3030), -1) << "second listener on the same port";
  for (int nonblock = 0; nonblock < 2; ++nonblock) {
    // The blocking client is given a host name to resolve, the other a numeric address.
    int c = nonblock ? Socket_TCPClient_NonBlock("127.0.0.1", 3030) : Socket_TCPClient("localhost", 3030);
    if (nonblock && c < 0) continue;  // a connect still in progress counts as failure
    ASSERT_GE(c, 0);
    // The kernel finishes the handshake for a listening socket, so the client can be connected
    // before accept is called and one thread is enough.
    int a = Socket_Accept(srv);
    ASSERT_GE(a, 0);
    char peer[32] = {};
    EXPECT_EQ(Socket_GetForeignAddress(a, peer), 0);
    EXPECT_STREQ(peer, "127.0.0.1");
    if (!nonblock) {
      EXPECT_EQ(Socket_Send(c, "ping", 4), 4);
      char buf[8];
      EXPECT_EQ(Socket_Recv(a, buf, sizeof buf), 4);
    }
    EXPECT_EQ(Socket_shutdown(c), 0);
    Socket_Close(c);
    Socket_Close(a);
  }
  EXPECT_EQ(Socket_TCPClient("127.0.0.1", 3031), -1) << "nobody listens";
  // 0 is what Socket_UDPServer returns on failure; sending on it has to fail too.
  EXPECT_EQ(Socket_Send(0, "x", 1), -1);
  Socket_Close(srv);
}

TEST(SocketMulticast, GroupTrafficFollowsTheLoopFlag) {
  UNIT_REQUIRE_NETNS();
  ASSERT_EQ(unit_test::add_test_interface("mc0", "10.9.0.1/24", true), 0);
  const uint32_t group = Socket_Str2Addr("239.1.2.3");
  // Two ways into the group: this socket joins while it is opened, the next one is opened plainly
  // and joined afterwards.
  int rx = Socket_MUDPServer(group, 6000);
  ASSERT_GT(rx, 0);
  int rx2 = Socket_UDPServer(6001);
  ASSERT_GT(rx2, 0);
  ASSERT_EQ(Socket_MulticastServer(rx2, group), rx2);
  struct Case {
    int loop;
    const char* name;
    // Sender and receivers are on the same host, so with the loop flag off neither receiver may
    // see the packet.
    bool want;
  } cases[] = {
      {1, nullptr, true},
      {0, nullptr, false},
      {1, "mc0", true},
  };
  for (const auto& c : cases) {
    int tx = Socket_UDPSocket();
    ASSERT_EQ(Socket_SetMulticast(tx, 1, c.loop, Socket_Str2Addr("10.9.0.1"), c.name), 0);
    ASSERT_EQ(Socket_SendTo(tx, "m", 1, group, 6000), 1);
    ASSERT_EQ(Socket_SendTo(tx, "n", 1, group, 6001), 1);
    EXPECT_EQ(Socket_IsRxPacketMS(rx, 300) == 1, c.want) << "loop " << c.loop;
    EXPECT_EQ(Socket_IsRxPacketMS(rx2, 300) == 1, c.want) << "loop " << c.loop;
    // Clears both queues so that a packet from this row cannot count for the next.
    drain_sizes(rx, 0);
    drain_sizes(rx2, 0);
    Socket_Close(tx);
  }
  // After the last member leaves the group nothing more arrives.
  Socket_Close(rx);
  // rx was closed first because Linux by default hands a group's traffic to any socket bound to
  // the port on all addresses while some socket on the host is still a member.
  EXPECT_EQ(Socket_LeaveMulticast(rx2, group, 0), 0);
  int tx = Socket_UDPSocket();
  Socket_SetMulticast(tx, 1, 1, 0, nullptr);
  Socket_SendTo(tx, "n", 1, group, 6001);
  EXPECT_EQ(Socket_IsRxPacketMS(rx2, 300), 0);
  testing::internal::CaptureStderr();
  // The membership is already gone, so a second leave is an error.
  EXPECT_EQ(Socket_LeaveMulticast(rx2, group, 0), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("****setsockopt() failed"), std::string::npos);
  // Binding to a device that does not exist closes the socket and fails.
  int bad = Socket_UDPSocket();
  testing::internal::CaptureStderr();
  EXPECT_EQ(Socket_SetMulticast(bad, 1, 1, 0, "nosuchdev0"), 1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(Socket_SetMulticast2(Socket_UDPSocket(), 4, "mc0", "239.1.2.3", 6000), 0);
  Socket_Close(tx);
  Socket_Close(rx2);
}

TEST(SocketIf, InterfaceQueries) {
  UNIT_REQUIRE_NETNS();
  ASSERT_EQ(unit_test::add_test_interface("if0", "10.20.0.5/24", false), 0);
  char buf[32];
  EXPECT_STREQ(Socket_GetMyAddr(buf, "if0"), "10.20.0.5");
  EXPECT_STREQ(Socket_GetMyAddr(buf, "nosuch0"), "");
  // Both strings are allocated for the caller, who frees them; an unknown interface gives null.
  char* a = Socket_getIPAddress("if0");
  char* m = Socket_getNetmask("if0");
  ASSERT_TRUE(a && m);
  EXPECT_STREQ(a, "10.20.0.5");
  EXPECT_STREQ(m, "255.255.255.0");
  free(a);
  free(m);
  EXPECT_EQ(Socket_getIPAddress("nosuch0"), nullptr);
  EXPECT_EQ(Socket_hasIPAddress("if0"), 1);
  EXPECT_EQ(Socket_hasIPAddress("lo"), 1);
  EXPECT_EQ(Socket_isInterfaceUp("if0"), 1);
  EXPECT_EQ(Socket_isInterfaceUp("nosuch0"), 0);
  char mac[32] = {};
  Socket_GetMacAddr("if0", mac);
  // Six lower-case hex pairs separated by colons.
  ASSERT_EQ(std::strlen(mac), 17u) << mac;
  // Six pairs and five colons make 17 characters, with the colons at 2, 5, 8, 11 and 14, where i %
  // 3 is 2.
  for (int i = 0; i < 17; ++i) {
    if (i % 3 == 2) {
      EXPECT_EQ(mac[i], ':') << mac;
    } else {
      EXPECT_TRUE(std::isdigit((unsigned char)mac[i]) || (mac[i] >= 'a' && mac[i] <= 'f')) << mac;
    }
  }
  auto find = [](const char* name) -> const ip_intrf_t* {
    // Static so that the returned pointer stays valid after the lambda ends. Each call replaces
    // the list, so an entry must be used before the next find.
    static std::list<ip_intrf_t> list;
    list = Socket_GetMyAddrList();
    for (const auto& e : list)
      if (std::strcmp(e.name, name) == 0) return &e;
    return nullptr;
  };
  EXPECT_EQ(find("lo"), nullptr) << "loopback is never listed";
  const ip_intrf_t* e = find("if0");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->addr, Socket_Str2Addr("10.20.0.5"));
  EXPECT_EQ(e->mask, 0xFFFFFF00u);
  // Takes the interface down but does not remove it, so the checks below depend on its state and
  // not on its existence.
  ASSERT_EQ(ip({"link", "set", "if0", "down"}), 0);
  EXPECT_EQ(Socket_isInterfaceUp("if0"), 0);
  EXPECT_EQ(find("if0"), nullptr) << "an interface that is down is not listed";
}

TEST(SocketIf, BestAddressFollowsTheCallersOrder) {
  UNIT_REQUIRE_NETNS();
  ASSERT_EQ(unit_test::add_test_interface("eth0", "10.1.0.2/24", false), 0);
  ASSERT_EQ(unit_test::add_test_interface("wlan0", "10.2.0.2/24", false), 0);
  // Both interfaces are up, so the order of the names decides; the next line swaps them and gets
  // the other address.
  EXPECT_EQ(getBestIPv4("eth0,wlan0"), "10.1.0.2");
  EXPECT_EQ(getBestIPv4("wlan0,eth0"), "10.2.0.2");
  // Empty items between commas are skipped.
  EXPECT_EQ(getBestIPv4(",,wlan0,"), "10.2.0.2");
  EXPECT_EQ(getBestIPv4("lo"), "") << "loopback is never chosen";
  EXPECT_EQ(getBestIPv4("usb0"), "");
  EXPECT_EQ(getBestIPv4(""), "");
  ASSERT_EQ(ip({"link", "set", "eth0", "down"}), 0);
  // The first name is now down, so the search moves on to the second.
  EXPECT_EQ(getBestIPv4("eth0,wlan0"), "10.2.0.2");
  ASSERT_EQ(ip({"link", "set", "wlan0", "down"}), 0);
  EXPECT_EQ(getBestIPv4("eth0,wlan0"), "");
}

TEST(SocketIf, GatewayOfTheSubnet) {
  UNIT_REQUIRE_NETNS();
  ASSERT_EQ(unit_test::add_test_interface("gw0", "10.30.0.5/24", false), 0);
  ASSERT_EQ(ip({"route", "add", "default", "via", "10.30.0.1", "dev", "gw0"}), 0);
  struct Case {
    const char* addr;
    const char* mask;
    const char* want;  // null: none
  } cases[] = {
      {"10.30.0.5", "255.255.255.0", "10.30.0.1"},
      {"10.30.7.9", "255.255.0.0", "10.30.0.1"},
      {"192.168.1.5", "255.255.255.0", nullptr},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    char* gw = Socket_getGateway(c.addr, c.mask);
    testing::internal::GetCapturedStderr();
    if (c.want) {
      ASSERT_NE(gw, nullptr) << c.addr;
      EXPECT_STREQ(gw, c.want);
    } else {
      EXPECT_EQ(gw, nullptr) << c.addr;
    }
    // The caller owns the string; free accepts the null of the last row.
    free(gw);
  }
}

TEST(SocketPing, EchoToLoopback) {
  UNIT_REQUIRE_NETNS();
  // A second raw socket sees the request the way it went out.
  int spy = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  ASSERT_GE(spy, 0);
  struct Case {
    int len;
  } cases[] = {{1}, {4}, {56}};
  // ping sends the current value and then adds one, so the packet is compared with before and the
  // variable with before + 1.
  int seq = 7;
  for (const auto& c : cases) {
    int before = seq;
    EXPECT_EQ(ping("127.0.0.1", c.len, 1000, &seq), 0);
    EXPECT_EQ(seq, before + 1);
    std::vector<uint8_t> pkt(200);
    bool found = false;
    while (!found && Socket_IsRxPacketMS(spy, 500) == 1) {
      ssize_t r = recv(spy, pkt.data(), pkt.size(), 0);
      ASSERT_GT(r, 20);
      // A raw IPv4 socket delivers the IP header too. The low four bits of its first byte give the
      // length in 32-bit words, usually 5 * 4 = 20 bytes.
      size_t ihl = (pkt[0] & 0x0F) * 4u;
      const uint8_t* icmp = pkt.data() + ihl;
      // On loopback the spy receives the reply as well as the request; anything but the request is
      // passed over.
      if (icmp[0] != ICMP_ECHO) continue;
      found = true;
      // The ICMP header takes 8 bytes, and len counts the payload only.
      EXPECT_EQ((size_t)r - ihl, 8u + c.len);
      uint16_t id, sq;
      std::memcpy(&id, icmp + 4, 2);
      std::memcpy(&sq, icmp + 6, 2);
      // Identifier and sequence number are compared without a byte swap, so ping must put them in
      // the packet in host order.
      EXPECT_EQ(id, (uint16_t)getpid());
      EXPECT_EQ(sq, (uint16_t)before);
      // The payload counts up from '0' and stops one byte short of the end. With len 1 this loop
      // does not run and the single byte is the final 0.
      for (int i = 0; i + 1 < c.len; ++i) EXPECT_EQ(icmp[8 + i], (uint8_t)('0' + i));
      EXPECT_EQ(icmp[8 + c.len - 1], 0) << "the last payload byte is 0";
      uint32_t sum = 0;  // a correct checksum sums to 0xFFFF
      for (size_t i = 0; i + 1 < 8u + c.len; i += 2) sum += (uint32_t)(icmp[i] << 8 | icmp[i + 1]);
      // An odd length leaves one byte over, which counts as the high half of a word padded with
      // zero; len 1 gives 9 bytes. The loop below folds the carries back in, so 0x1FFFE becomes
      // 0xFFFF.
      if ((8 + c.len) & 1) sum += (uint32_t)icmp[8 + c.len - 1] << 8;
      while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
      EXPECT_EQ(sum, 0xFFFFu);
    }
    // The search stops at the request, so the reply may still be queued; the loop below empties
    // the socket before the next length.
    EXPECT_TRUE(found) << c.len;
    while (Socket_IsRxPacketMS(spy, 50) == 1) recv(spy, pkt.data(), pkt.size(), 0);
  }
  close(spy);
}

TEST(SocketPing, NoAnswerOrNoRouteFails) {
  UNIT_REQUIRE_NETNS();
  int seq = 0;
  testing::internal::CaptureStderr();
  // No test interface has been added yet, so there is no way to reach the address.
  EXPECT_EQ(ping("10.99.99.99", 8, 200, &seq), -1) << "no route";
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(unit_test::add_test_interface("dm0", "10.40.0.1/24", false), 0);
  // The address is now in the subnet of dm0 but belongs to nobody, so the call has to give up
  // without an answer. The result is the same -1 as without a route.
  EXPECT_EQ(ping("10.40.0.77", 8, 300, &seq), -1) << "nobody answers";
}

}  // namespace
