// The framed TCP register link against the python3 framed peer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "frame_peer.h"
#include "microhard/tcp_link.h"
#include "socket_layer.h"

namespace {

using mh_test::FramePeerServer;

class TcpLink : public ::testing::Test {
 protected:
  void SetUp() override {
    UNIT_REQUIRE_NETNS();
    if (!unit_test::have_tool("python3")) GTEST_SKIP() << "python3 missing";
  }
};

tcpclient_imp_t* open_client(int port) {
  tcpclient_init_t init{0, (uint32_t)port, 0, "127.0.0.1"};
  return tcpclient_open(&init);
}

bool has_line(const FramePeerServer& p, const std::string& part) {
  for (auto& l : p.lines())
    if (l.find(part) != std::string::npos) return true;
  return false;
}

TEST_F(TcpLink, ClientReadsAndWritesRegistersOfThePeer) {
  FramePeerServer peer(TCPL_REMOTE_PORT);
  ASSERT_TRUE(peer.ready());
  tcpclient_imp_t* c = open_client(TCPL_REMOTE_PORT);
  ASSERT_NE(c, nullptr);
  uint32_t word = 0;
  EXPECT_EQ(tcpclient_read(c, 5 * 4, &word, 4), TCPL_REQUEST);
  EXPECT_EQ(word, 0x1005u);
  EXPECT_TRUE(has_line(peer, "type=16 key=22 seq=0 count=8 crc=1 body=1400000004000000"));
  uint32_t v = 0xCAFE;
  EXPECT_EQ(tcpclient_write(c, 7 * 4, &v, 4, 1), 4);  // waits for the key-21 reply
  uint8_t wide[12];
  std::memset(wide, 0xEE, sizeof wide);
  EXPECT_EQ(tcpclient_read(c, 7 * 4, wide, 12), TCPL_REQUEST);
  uint32_t words[3];
  std::memcpy(words, wide, sizeof words);
  EXPECT_EQ(words[0], 0xCAFEu);
  EXPECT_EQ(words[1], 0x1008u);
  tcpclient_close(c);
  EXPECT_EQ(c, nullptr);
}

TEST_F(TcpLink, NoReplyTimesOutAndClosedPeerReconnects) {
  {
    FramePeerServer silent(TCPL_REMOTE_PORT, true);
    ASSERT_TRUE(silent.ready());
    tcpclient_imp_t* c = open_client(TCPL_REMOTE_PORT);
    uint32_t word = 0x77;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(tcpclient_read(c, 20, &word, 4), -1);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(ms, TCPL_REPLY_WAIT_MS - 100);
    EXPECT_EQ(word, 0x77u);
    c->reply_wait_ms = 500;
    EXPECT_EQ(tcpclient_write(c, 20, &word, 4, 1), -1);
    EXPECT_EQ(tcpclient_write(c, 20, &word, 4, 0), 4);
    tcpclient_close(c);
  }
  FramePeerServer peer(TCPL_REMOTE_PORT);
  ASSERT_TRUE(peer.ready());
  tcpclient_imp_t* c = open_client(TCPL_REMOTE_PORT);
  uint32_t word = 0;
  ASSERT_EQ(tcpclient_read(c, 20, &word, 4), TCPL_REQUEST);
  peer.stop();
  ASSERT_TRUE(unit_test::wait_until([&] {
    std::lock_guard<std::mutex> g(c->mu);
    return c->socket == 0;
  }));
  FramePeerServer again(TCPL_REMOTE_PORT);
  ASSERT_TRUE(again.ready());
  word = 0;
  EXPECT_EQ(tcpclient_read(c, 24, &word, 4), TCPL_REQUEST);
  EXPECT_EQ(word, 0x1006u);
  tcpclient_close(c);
}

TEST_F(TcpLink, ReplyAndAckFramesParseInThePeer) {
  FramePeerServer peer(TCPL_REMOTE_PORT);
  ASSERT_TRUE(peer.ready());
  int s = Socket_TCPClient("127.0.0.1", TCPL_REMOTE_PORT);
  ASSERT_GT(s, 0);
  const uint8_t data[5] = {1, 2, 3, 4, 5};
  EXPECT_EQ(tcpclient_replay(s, 9, TCPL_KEY_READ, 40, data, 5), 29);
  EXPECT_EQ(tcpclient_ack(s, 10, TCPL_KEY_WRITE, 1), 20);
  ASSERT_TRUE(unit_test::wait_until([&] { return peer.lines().size() == 2; }));
  EXPECT_EQ(peer.lines()[0], "type=17 key=22 seq=9 count=13 crc=1 body=00000000000000000102030405 data=");
  EXPECT_EQ(peer.lines()[1], "type=64 key=21 seq=10 count=4 crc=1 body=01150000 data=");
  Socket_Close(s);
}

// ---- the frame reader as a server, fed by the python3 client ----

std::vector<std::vector<uint8_t>> drain(block_fifo_t* f, int frames_wanted, int ends_wanted) {
  std::vector<std::vector<uint8_t>> out;
  int ends = 0;
  unit_test::wait_until([&] {
    while (block_t* b = block_FifoGetTimeout(f, 0)) {
      if (b->user_a == 0) {
        ++ends;
      } else {
        out.emplace_back(b->p_buffer, b->p_buffer + b->i_buffer);
        EXPECT_EQ(b->user_b, TCPL_REMOTE_PORT);
        EXPECT_EQ((uint32_t)b->user_c, 0x7F000001u);
      }
      block_Release(b);
    }
    return (int)out.size() >= frames_wanted && ends >= ends_wanted;
  });
  return out;
}

uint32_t field(const std::vector<uint8_t>& f, int off) {
  uint32_t v = 0;
  std::memcpy(&v, f.data() + off, 4);
  return v;
}

TEST_F(TcpLink, ReaderSkipsJunkDropsBadFramesAndNeverAllocatesFromThem) {
  block_fifo_t* fifo = block_FifoNew();
  tcp_server_params_t p{TCPL_REMOTE_PORT, 0, fifo};
  uint64_t srv = start_tcp_server(&p);
  ASSERT_NE(srv, 0u);
  ASSERT_TRUE(unit_test::wait_until([] {
    int s = Socket_TCPClient("127.0.0.1", TCPL_REMOTE_PORT);
    if (s > 0) Socket_Close(s);
    return s > 0;
  }));
  drain(fifo, 0, 1);

  ASSERT_EQ(mh_test::run_frame_client(TCPL_REMOTE_PORT, "junk"), 0);
  auto f = drain(fifo, 1, 1);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].size(), 24u);
  EXPECT_EQ(field(f[0], 8), 7u);

  ASSERT_EQ(mh_test::run_frame_client(TCPL_REMOTE_PORT, "badcrc"), 0);
  f = drain(fifo, 1, 1);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(field(f[0], 8), 8u);  // only the frame after the bad header

  ASSERT_EQ(mh_test::run_frame_client(TCPL_REMOTE_PORT, "oversize"), 0);
  f = drain(fifo, 3, 1);
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(field(f[0], 8), 2u);
  EXPECT_EQ(field(f[1], 8), 4u);
  EXPECT_EQ(field(f[2], 8), 6u);
  ASSERT_EQ(f[2].size(), 28u);
  EXPECT_EQ(field(f[2], 24), 0x04030201u);

  ASSERT_EQ(mh_test::run_frame_client(TCPL_REMOTE_PORT, "many"), 0) << "the 33rd connection stayed open";
  drain(fifo, 32, 32);
  EXPECT_EQ(stop_tcp_server(srv), 0);
  EXPECT_EQ(srv, 0u);
  block_FifoRelease(fifo);
}

TEST_F(TcpLink, StopEndsEveryConnectionTask) {
  block_fifo_t* fifo = block_FifoNew();
  tcp_server_params_t p{TCPL_REMOTE_PORT, 0, fifo};
  uint64_t srv = start_tcp_server(&p);
  std::vector<int> socks;
  ASSERT_TRUE(unit_test::wait_until([&] {
    int s = Socket_TCPClient("127.0.0.1", TCPL_REMOTE_PORT);
    if (s > 0) socks.push_back(s);
    return socks.size() == 3;
  }));
  // One frame on each: every connection has its task.
  for (int k : socks) ASSERT_EQ(tcpclient_ack(k, 1, TCPL_KEY_WRITE, 0), 20);
  ASSERT_TRUE(unit_test::wait_until([&] { return block_FifoCount(fifo) == 3; }));
  EXPECT_EQ(stop_tcp_server(srv), 0);
  for (int k : socks) {
    char b;
    EXPECT_GT(Socket_IsRxPacketMS(k, 5000), 0);
    EXPECT_EQ(Socket_Recv(k, &b, 1), 0);  // closed by its connection task
    Socket_Close(k);
  }
  uint64_t none = 0;
  EXPECT_EQ(stop_tcp_server(none), 0);
  block_FifoRelease(fifo);
}

}  // namespace
