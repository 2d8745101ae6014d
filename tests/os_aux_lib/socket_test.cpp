/*
 * Checks the conversion of IPv4 addresses between dotted text and host-order numbers, and the
 * answers of a UDP socket that was never bound.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <string>

#include "socket_layer.h"

namespace {

TEST(SocketAddr, TextAndHostOrderConversions) {
  struct Case {
    const char* text;
    uint32_t addr;
  } cases[] = {
      {nullptr, 0},
      {"", 0},
      {"192.168.1.1", 0xC0A80101u},
      {"127.0.0.1", 0x7F000001u},
      {"239.255.0.7", 0xEFFF0007u},
      {"not an address", 0xFFFFFFFFu},
      {"255.255.255.255", 0xFFFFFFFFu},
  };
  // Null and empty text give 0, and unreadable text gives 0xFFFFFFFF, the same number as
  // 255.255.255.255.
  for (const auto& c : cases) EXPECT_EQ(Socket_Str2Addr(c.text), c.addr) << (c.text ? c.text : "(null)");
  // Sixteen bytes fit the longest dotted text: 15 characters and the terminating zero.
  char buf[16];
  EXPECT_STREQ(Socket_Addr2Str(buf, 0xC0A80101u), "192.168.1.1");
  EXPECT_STREQ(Socket_Addr2Str(buf, 0), "0.0.0.0");
  EXPECT_STREQ(Socket_Addr2Str(buf, 0xFFFFFFFFu), "255.255.255.255");
  EXPECT_EQ(Socket_Str2Addr(Socket_Addr2Str(buf, 0x0A000102u)), 0x0A000102u);
}

TEST(SocketUdp, UnboundSocketBuffersAndIdlePolling) {
  int s = Socket_UDPSocket();
  ASSERT_GT(s, 0);
  int v = 0;
  socklen_t l = sizeof v;
  getsockopt(s, SOL_SOCKET, SO_SNDBUF, &v, &l);
  EXPECT_GT(v, 0);
  EXPECT_EQ(Socket_IsRxPacketMS(s, 0), 0);
  EXPECT_EQ(Socket_SetBrodcast(s), 0);
  EXPECT_EQ(Socket_IsRxPacketMS(-1, 0), -1);
  EXPECT_EQ(Socket_Close(s), 0);
}

}  // namespace
