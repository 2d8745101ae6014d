// The Tavin TCP server against real TCP clients on 127.0.0.1:5678 in a
// private network namespace. A stand-in opener drains each connection's FIFO
// into a shared list, so the tests see exactly the blocks that the receive
// task queued.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "tavin/tavin_msg.h"
#include "tavin/tavin_reply.h"
#include "tavin/tavin_server.h"
#include "test_peer.h"
#include "unit_test_support.h"
#include "unit_wait.h"

namespace {

using namespace tavin;

constexpr int kPort = 5678;

struct received_t {
  std::vector<uint8_t> bytes;
  int32_t socket;
  int32_t port;
  uint32_t peer;
};

std::mutex g_mutex;
std::vector<received_t> g_received;
std::atomic<int> g_opened{0};
std::atomic<int> g_terminated{0};
// When set, the stand-in control task answers every message that asks for an
// ack with a plain ack, result 0.
std::atomic<bool> g_ack_each{false};

// The stand-in control task of one connection.
struct test_conn : connect_client_t {
  block_fifo_t* fifo = nullptr;
  std::atomic<bool> run{true};
  std::thread task;
};

void drain(test_conn* c) {
  while (c->run.load()) {
    block_t* b = block_FifoGetTimeout(c->fifo, 20);
    if (!b) continue;
    if (g_ack_each.load() && b->i_buffer >= kHeaderSize && b->p_buffer[offsetof(hdrmsg_t, send_ack)] == 1)
      send_plain_ack(b, ACK_CMD, 0);
    received_t r{std::vector<uint8_t>(b->p_buffer, b->p_buffer + b->i_buffer), msg_block_socket(b),
                 msg_block_port(b), msg_block_peer(b)};
    block_Release(b);
    std::lock_guard<std::mutex> g(g_mutex);
    g_received.push_back(std::move(r));
  }
}

void test_terminate(connect_client_t*& c) {
  auto* t = static_cast<test_conn*>(c);
  t->run.store(false);
  t->task.join();
  delete t;
  c = nullptr;
  g_terminated.fetch_add(1);
}

connect_client_t* test_opener(client_open_params_t& p) {
  auto* c = new test_conn;
  c->client_terminate = test_terminate;
  c->control = nullptr;
  c->fifo = p.fifo;
  c->task = std::thread(drain, c);
  g_opened.fetch_add(1);
  return c;
}

std::vector<uint8_t> message(int type, uint32_t size, uint32_t session, int body_len, uint8_t fill = 0x11) {
  std::vector<uint8_t> m(kHeaderSize + body_len, fill);
  hdrmsg_t h{};
  h.sync = kMsgSync;
  h.src = 0x0A000001;
  h.dst = 0x0A000002;
  h.msg_type = type;
  h.msg_size = size;
  h.session_id = session;
  h.send_ack = 1;
  std::memcpy(m.data(), &h, sizeof h);
  return m;
}

std::vector<uint8_t> whole(int type, uint32_t session, int body_len = 0) {
  return message(type, (uint32_t)(kHeaderSize + body_len), session, body_len, (uint8_t)session);
}

// A client from `from` (host order; every 127.x.y.z is the namespace's own
// loopback, so each stands for another host).
int connect_client(uint32_t from = INADDR_LOOPBACK) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  src.sin_addr.s_addr = htonl(from);
  if (::bind(s, (sockaddr*)&src, sizeof src) != 0) {
    ::close(s);
    return -1;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(kPort);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = unit_test::wait_until([&] { return ::connect(s, (sockaddr*)&sa, sizeof sa) == 0; }, 5000, 20);
  if (!ok) {
    ::close(s);
    return -1;
  }
  return s;
}

void send_all(int s, const std::vector<uint8_t>& m) { ASSERT_EQ(::send(s, m.data(), m.size(), MSG_NOSIGNAL), (ssize_t)m.size()); }

// Whether the peer closed the connection within `ms` (EOF or reset).
bool sees_eof(int s, int ms) {
  pollfd p{s, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return false;
  char c;
  return ::recv(s, &c, 1, MSG_DONTWAIT) <= 0;
}

size_t received_count() {
  std::lock_guard<std::mutex> g(g_mutex);
  return g_received.size();
}

class TavinServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!unit_test::in_private_netns()) GTEST_SKIP() << unit_test::netns_skip_reason();
    g_received.clear();
    g_opened = 0;
    g_terminated = 0;
    g_ack_each = false;
    server_ = tcp_server_start(kPort, test_opener);
    ASSERT_NE(server_, nullptr);
  }
  void TearDown() override { tcp_server_stop(server_); }
  server_record_t* server_ = nullptr;
};

TEST_F(TavinServer, FramingTableQueuesOnlyWholeValidMessages) {
  int s = connect_client();
  ASSERT_GE(s, 0);
  // Garbage (with a stray non-sync byte run), then a header-only message.
  send_all(s, {0x00, 0x13, 0xFF, 0x5A});
  send_all(s, whole(QUAD_CMD_STOP_RECORD, 1));
  // A header announcing 65536 bytes is dropped; the next message still arrives.
  send_all(s, message(QUAD_CMD_STATUS, 65536, 99, 0));
  send_all(s, whole(QUAD_CMD_STOP_PLAY, 2, kRecordOpSize - kHeaderSize));
  // Sizes below the header's own are dropped the same way.
  send_all(s, message(QUAD_CMD_STATUS, 27, 98, 0));
  send_all(s, message(QUAD_CMD_STATUS, 0, 97, 0));
  send_all(s, whole(QUAD_CMD_VERSION, 3));
  // One start-record request in three segments with pauses past the poll time.
  std::vector<uint8_t> big = whole(QUAD_CMD_START_RECORD, 4, kStartRecordSize - kHeaderSize);
  const size_t cuts[] = {0, 10, 50, big.size()};
  for (int i = 0; i < 3; ++i) {
    send_all(s, std::vector<uint8_t>(big.begin() + cuts[i], big.begin() + cuts[i + 1]));
    if (i < 2) std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  ASSERT_TRUE(unit_test::wait_until([] { return received_count() >= 4; }, 10000));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // nothing more may come
  std::lock_guard<std::mutex> g(g_mutex);
  ASSERT_EQ(g_received.size(), 4u);
  const std::vector<uint8_t> expect[] = {whole(QUAD_CMD_STOP_RECORD, 1),
                                         whole(QUAD_CMD_STOP_PLAY, 2, kRecordOpSize - kHeaderSize),
                                         whole(QUAD_CMD_VERSION, 3), big};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(g_received[i].bytes, expect[i]);
    EXPECT_GT(g_received[i].socket, 0);
    EXPECT_EQ(g_received[i].port, kPort);
    EXPECT_EQ(g_received[i].peer, (uint32_t)INADDR_LOOPBACK);
  }
  ::close(s);
}

extern "C" char** environ;

// The python3 client, written from the protocol tables alone, runs the framing
// table and checks each reply's header and plain-ack fields.
TEST_F(TavinServer, PythonClientFramingTableGetsOneReplyPerValidMessage) {
  if (!unit_test::have_tool("python3")) GTEST_SKIP() << "python3 missing";
  g_ack_each = true;
  const std::string script = std::string(UNIT_TEST_DIR) + "/tavin_client.py";
  pid_t pid = unit_test::start_peer({"python3", script, "framing", "127.0.0.1", "5678"});
  ASSERT_GT(pid, 0);
  const int status = unit_test::wait_peer(pid, unit_test::kPeerStartMs);
  unit_test::stop_peer(pid);
  EXPECT_EQ(status, 0) << "the client printed what differed (-1: it did not end)";
  std::lock_guard<std::mutex> g(g_mutex);
  size_t messages = 0;
  for (auto& r : g_received) messages += r.bytes.empty() ? 0 : 1;
  EXPECT_EQ(messages, 5u);
}

TEST_F(TavinServer, PeerCloseQueuesEndNoticeAndFreesSlot) {
  int s = connect_client();
  ASSERT_GE(s, 0);
  send_all(s, whole(QUAD_CMD_STATUS, 5));
  ASSERT_TRUE(unit_test::wait_until([] { return received_count() == 1; }));
  // A partial message is thrown away with the connection.
  const std::vector<uint8_t> partial = whole(QUAD_CMD_STATUS, 6);
  send_all(s, std::vector<uint8_t>(partial.begin(), partial.begin() + 12));
  ::close(s);
  ASSERT_TRUE(unit_test::wait_until([] { return g_terminated.load() == 1; }));
  EXPECT_EQ(server_->client_slots.load(), 0u);
  std::lock_guard<std::mutex> g(g_mutex);
  // The notice may or may not be drained before the stop: when it is, it is
  // a block without payload carrying socket 0, the port and the peer.
  ASSERT_GE(g_received.size(), 1u);
  for (size_t i = 1; i < g_received.size(); ++i) {
    EXPECT_TRUE(g_received[i].bytes.empty());
    EXPECT_EQ(g_received[i].socket, 0);
    EXPECT_EQ(g_received[i].port, kPort);
    EXPECT_EQ(g_received[i].peer, (uint32_t)INADDR_LOOPBACK);
  }
}

TEST_F(TavinServer, TwentyClientsServedTwentyFirstClosedSlotReused) {
  std::vector<int> clients;
  for (int i = 0; i < kMaxClients; ++i) {
    int s = connect_client(INADDR_LOOPBACK + 1 + i % 2);
    ASSERT_GE(s, 0);
    clients.push_back(s);
  }
  ASSERT_TRUE(unit_test::wait_until([] { return g_opened.load() == kMaxClients; }));
  int extra = connect_client();
  ASSERT_GE(extra, 0);
  EXPECT_TRUE(sees_eof(extra, 1000));
  ::close(extra);
  for (int i = 0; i < kMaxClients; ++i) send_all(clients[i], whole(QUAD_CMD_VERSION, (uint32_t)i));
  EXPECT_TRUE(unit_test::wait_until([] { return received_count() == (size_t)kMaxClients; }));
  // A closed client's slot goes to the next one.
  ::close(clients[7]);
  ASSERT_TRUE(unit_test::wait_until([] { return g_terminated.load() == 1; }));
  int again = connect_client(INADDR_LOOPBACK + 1 + 7 % 2);
  ASSERT_GE(again, 0);
  send_all(again, whole(QUAD_CMD_VERSION, 77));
  EXPECT_TRUE(unit_test::wait_until([] {
    std::lock_guard<std::mutex> g(g_mutex);
    for (auto& r : g_received)
      if (r.bytes.size() == (size_t)kHeaderSize && r.bytes[17] == 77) return true;
    return false;
  }));
  EXPECT_FALSE(sees_eof(again, 200));
  clients[7] = again;
  for (int s : clients) ::close(s);
}

bool received_session(uint32_t session) {
  std::lock_guard<std::mutex> g(g_mutex);
  for (auto& r : g_received)
    if (r.bytes.size() >= (size_t)kHeaderSize && r.bytes[17] == (uint8_t)session) return true;
  return false;
}

// 25 connections from one address that never send: that address gets at most
// its share of the slots, and a client from another address is served while
// they stay.
TEST_F(TavinServer, SilentFloodFromOneAddressLocksNoOtherOut) {
  constexpr uint32_t kFlooder = INADDR_LOOPBACK + 1, kOther = INADDR_LOOPBACK + 2;
  std::vector<int> flood;
  for (int i = 0; i < 25; ++i) {
    flood.push_back(connect_client(kFlooder));
    ASSERT_GE(flood.back(), 0);
  }
  // Those past the address's share are closed at once.
  int closed = 0;
  EXPECT_TRUE(unit_test::wait_until([&] {
    for (int& s : flood)
      if (s >= 0 && sees_eof(s, 0)) {
        ::close(s);
        s = -1;
        ++closed;
      }
    return closed == 25 - kMaxClientsPerPeer;
  }, 5000));
  EXPECT_EQ(g_opened.load(), kMaxClientsPerPeer);
  EXPECT_EQ(__builtin_popcount(server_->client_slots.load()), kMaxClientsPerPeer);

  int other = connect_client(kOther);
  ASSERT_GE(other, 0);
  send_all(other, whole(QUAD_CMD_VERSION, 42));
  EXPECT_TRUE(unit_test::wait_until([] { return received_session(42); }, 5000));
  EXPECT_FALSE(sees_eof(other, 0));
  std::lock_guard<std::mutex> g(g_mutex);
  for (auto& r : g_received)
    if (!r.bytes.empty()) {
      EXPECT_EQ(r.peer, kOther);
    }
  ::close(other);
  for (int s : flood)
    if (s >= 0) ::close(s);
}

// A connection owes a whole message from its accept on, and a message once
// begun; a client that has sent one and then only listens is never cut.
TEST_F(TavinServer, ConnectionThatCompletesNoMessageInTimeIsClosed) {
  constexpr int kWaitMs = 500;
  server_->frame_wait_ms.store(kWaitMs);
  const std::vector<uint8_t> ok = whole(QUAD_CMD_VERSION, 9);
  const std::vector<uint8_t> half(ok.begin(), ok.begin() + 12);
  std::vector<uint8_t> ok_then_half = ok;
  ok_then_half.insert(ok_then_half.end(), half.begin(), half.end());
  struct row {
    const char* what;
    std::vector<uint8_t> bytes;
    bool trickle;  // then one more byte about every 10 ms
    bool closed;
  } rows[] = {
      {"silent from the start", {}, false, true},
      {"bytes without a sync", {0x00, 0x13, 0xFF, 0x5A}, false, true},
      {"a trickle of bytes without a sync", {}, true, true},
      {"half a header", half, false, true},
      {"a header announcing more body than comes", message(QUAD_CMD_STATUS, 200, 8, 10), false, true},
      {"a long body a byte at a time", message(QUAD_CMD_STATUS, 60000, 8, 0), true, true},
      {"a whole message, then half of one", ok_then_half, false, true},
      {"a whole message, then listening", ok, false, false},
  };
  std::vector<int> socks;
  for (const row& r : rows) {
    socks.push_back(connect_client());
    ASSERT_GE(socks.back(), 0);
    if (!r.bytes.empty()) {
      send_all(socks.back(), r.bytes);
    }
  }
  std::vector<bool> closed(socks.size(), false);
  unit_test::wait_until([&] {
    bool all = true;
    for (size_t i = 0; i < socks.size(); ++i) {
      if (!closed[i]) closed[i] = sees_eof(socks[i], 0);
      if (!closed[i] && rows[i].trickle) {
        const uint8_t zero = 0;
        ::send(socks[i], &zero, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      if (rows[i].closed && !closed[i]) all = false;
    }
    return all;
  }, kWaitMs + 5000);
  // The listener outlives the time twice over.
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * kWaitMs));
  for (size_t i = 0; i < socks.size(); ++i) {
    SCOPED_TRACE(rows[i].what);
    // Those to be cut count as cut only while the trickles still ran.
    if (!rows[i].closed) closed[i] = sees_eof(socks[i], 0);
    EXPECT_EQ(closed[i], rows[i].closed);
    ::close(socks[i]);
  }
  EXPECT_TRUE(unit_test::wait_until([] { return g_terminated.load() == g_opened.load(); }));
}

TEST_F(TavinServer, StopEndsEveryConnection) {
  std::vector<int> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(connect_client());
  ASSERT_TRUE(unit_test::wait_until([] { return g_opened.load() == 3; }));
  tcp_server_stop(server_);
  server_ = nullptr;
  EXPECT_EQ(g_terminated.load(), 3);
  for (int s : clients) {
    EXPECT_TRUE(sees_eof(s, 1000));
    ::close(s);
  }
}

TEST(TavinTransmit, ClientThatNeverReadsGetsMinusOneAndDelaysNoOther) {
  int stuck[2], fine[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, stuck), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fine), 0);
  std::vector<uint8_t> huge = whole(DIR_RESPONSE, 1, 8 * 1024 * 1024);
  std::atomic<int> stuck_result{0};
  std::thread t([&] { stuck_result = tcp_server_transmit(stuck[0], huge.data(), (int)huge.size()); });
  std::vector<uint8_t> ack = whole(ACK_CMD, 2, kAckSize - kHeaderSize);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(tcp_server_transmit(fine[0], ack.data(), (int)ack.size()), kAckSize);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(kSendWaitMs));
  t.join();
  EXPECT_EQ(stuck_result.load(), -1);
  std::vector<uint8_t> got(kAckSize);
  EXPECT_EQ(::recv(fine[1], got.data(), got.size(), MSG_WAITALL), kAckSize);
  EXPECT_EQ(got, ack);
  EXPECT_EQ(tcp_server_transmit(0, ack.data(), (int)ack.size()), -1);
  for (int fd : {stuck[0], stuck[1], fine[0], fine[1]}) ::close(fd);
}

TEST(TavinTransmit, MessagesFromSeveralTasksNeverInterleave) {
  int sp[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
  // A small send buffer: every message takes several sends, so only the send
  // lock keeps the messages whole.
  int sndbuf = 8192;
  ASSERT_EQ(::setsockopt(sp[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf), 0);
  constexpr int kTasks = 3, kEach = 50, kBody = 20000;
  std::atomic<bool> reading{true};
  std::vector<uint8_t> stream;
  std::thread reader([&] {
    uint8_t buf[65536];
    for (;;) {
      pollfd p{sp[1], POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) {
        if (!reading.load()) break;
        continue;
      }
      ssize_t n = ::recv(sp[1], buf, sizeof buf, 0);
      if (n <= 0) break;
      stream.insert(stream.end(), buf, buf + n);
    }
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < kTasks; ++t)
    senders.emplace_back([&, t] {
      std::vector<uint8_t> m = message(ACK_CMD, kHeaderSize + kBody, (uint32_t)t, kBody, (uint8_t)(0x40 + t));
      for (int i = 0; i < kEach; ++i) EXPECT_EQ(tcp_server_transmit(sp[0], m.data(), (int)m.size()), (int)m.size());
    });
  for (auto& s : senders) s.join();
  reading = false;
  reader.join();
  ASSERT_EQ(stream.size(), (size_t)kTasks * kEach * (kHeaderSize + kBody));
  for (size_t off = 0; off < stream.size(); off += kHeaderSize + kBody) {
    uint8_t fill = stream[off + kHeaderSize];
    ASSERT_EQ(stream[off], kMsgSync);
    for (int i = 0; i < kBody; ++i) ASSERT_EQ(stream[off + kHeaderSize + i], fill) << "torn at " << off;
  }
  ::close(sp[0]);
  ::close(sp[1]);
}

uint32_t g_fake_now = 0;
uint32_t fake_clock() { return g_fake_now; }

TEST(TavinHeader, StampsElapsedTimeExceptKeepAliveAndPlayTime) {
  tavin_set_clock(fake_clock);
  struct row {
    int type;
    uint32_t now, start, sec, ms;
  } rows[] = {
      {ACK_CMD, 12750, 10000, 2, 750},
      {STATUS_RESPONSE, 5, 0xFFFFFFFFu - 994, 1, 0},  // the clock wrapped since the arrival
      {KEEP_ALIVE, 99999, 0, 0, 0},
      {PLAY_TIME, 99999, 0, 0, 0},
      {OUT_OF_QUOTA, 61234, 0, 61, 234},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.type);
    g_fake_now = r.now;
    hdrmsg_t h{};
    set_msg_hdr(&h, r.type, 92, 7, 0x0A000002, 0x0A000001, 0, (int)r.start);
    EXPECT_EQ(h.sync, kMsgSync);
    EXPECT_EQ((uint32_t)h.src, 0x0A000002u);
    EXPECT_EQ((uint32_t)h.dst, 0x0A000001u);
    EXPECT_EQ((int)h.msg_type, r.type);
    EXPECT_EQ((uint32_t)h.msg_size, 92u);
    EXPECT_EQ((uint32_t)h.session_id, 7u);
    EXPECT_EQ((int)h.send_ack, 0);
    EXPECT_EQ((uint32_t)h.time_stamp_sec, r.sec);
    EXPECT_EQ((uint32_t)h.time_stamp_ms, r.ms);
  }
  tavin_set_clock(nullptr);
  // Address 192.168.0.10 travels as 0A 00 A8 C0.
  hdrmsg_t h{};
  set_msg_hdr(&h, ACK_CMD, 28, 0, 0xC0A8000A, 0, 0, 0);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&h);
  EXPECT_EQ(p[1], 0x0A);
  EXPECT_EQ(p[2], 0x00);
  EXPECT_EQ(p[3], 0xA8);
  EXPECT_EQ(p[4], 0xC0);
  char text[20];
  EXPECT_STREQ(tavin_addr_text(text, 0xC0A8000A), "192.168.0.10");
}

}  // namespace
