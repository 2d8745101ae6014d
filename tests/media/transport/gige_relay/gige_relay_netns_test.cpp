// Raw video relay against an independent Python peer (tests/fixtures/gige_relay):
// the receiver rebuilds what the peer sends, the peer parses what the sender sends.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd_runner.h"
#include "gige_relay/gige_unmanage.h"
#include "unit_test_support.h"
#include "unit_wait.h"

namespace {

namespace fs = std::filesystem;
using unit_test::wait_until;

constexpr int kRxPort = 5400;
constexpr int kTxPort = 5500;
constexpr const char* kGroup = "232.0.0.40";

const std::string kPeer = std::string(UNIT_FIXTURES_DIR) + "/gige_relay/relay_peer.py";

constexpr uint32_t fcc(const char* s) { return ipu_fourcc(s[0], s[1], s[2], s[3]); }

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

class RelayNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    UNIT_REQUIRE_NETNS();
    if (!unit_test::have_tool("python3")) GTEST_SKIP() << "python3 is not installed";
    static bool iface = unit_test::add_test_interface("rly0", "10.77.0.1/24", true) == 0;
    if (!iface) GTEST_SKIP() << "could not add an interface with a multicast route";
    out_ = root_.path() + "/peer";
    fs::create_directories(out_);
  }

  unit_test::TempRoot root_;
  std::string out_;
};

// What the receiver must do with one case of the peer: the frames it hands
// out (compared with the peer's frame<N>.bin) and its counters afterwards.
struct RxExpect {
  uint32_t fourcc;
  int width, height;
};
struct RxCase {
  const char* name;
  std::vector<RxExpect> frames;
  int complete, rejected, orphan, dropped;
};

TEST_F(RelayNetns, ReceiverRebuildsWhatAnIndependentSenderSends) {
  const RxCase cases[] = {
      {"nv12_odd", {{fcc("NV12"), 64, 64}}, 1, 0, 0, 0},
      {"lost_reordered", {{fcc("UYVY"), 64, 32}, {fcc("UYVY"), 64, 32}}, 1, 0, 0, 0},
      {"formats", {{fcc("RGB3"), 32, 16}, {fcc("Y16 "), 32, 16}}, 2, 0, 0, 0},
      {"beyond", {{fcc("NV12"), 64, 48}}, 1, 0, 0, 1},
      {"trailer_only", {}, 0, 0, 1, 1},
      {"oversize", {}, 0, 1, 1, 3},
      {"unknown", {}, 0, 1, 1, 0},
  };
  for (const RxCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(out_);
    fs::create_directories(out_);
    block_fifo_t* fifo = block_FifoNew();
    std::vector<block_t*> got;
    {
      gige_unmanage rx;
      rx.add_output(fifo);
      ASSERT_EQ(rx.start_rx("", kRxPort), 0);
      ASSERT_TRUE(wait_until([&] { return rx.rx_listening(); }));
      ASSERT_EQ(cmdr_run({"python3", kPeer, "send", kGroup, std::to_string(kRxPort), c.name, out_}), 0);
      const auto& n = rx.rx_count;
      const bool settled = wait_until([&] {
        return n.frames_out == (int64_t)c.frames.size() && n.leaders_rejected == c.rejected &&
               n.trailers_orphan == c.orphan && n.payloads_dropped == c.dropped;
      });
      EXPECT_TRUE(settled) << "frames " << n.frames_out << " rejected " << n.leaders_rejected << " orphan "
                           << n.trailers_orphan << " dropped " << n.payloads_dropped;
      EXPECT_EQ(n.frames_complete, c.complete);
      while (block_t* b = block_FifoGetTimeout(fifo, 0)) got.push_back(b);
      rx.stop();
      EXPECT_EQ(rx.rx_result(), 0);
    }
    // The receiver is gone; the frames it handed out stay readable until released.
    ASSERT_EQ(got.size(), c.frames.size());
    for (size_t i = 0; i < got.size(); i++) {
      block_t* b = got[i];
      SCOPED_TRACE(i);
      EXPECT_EQ(b->fourcc, c.frames[i].fourcc);
      EXPECT_EQ(b->width, c.frames[i].width);
      EXPECT_EQ(b->height, c.frames[i].height);
      const std::vector<uint8_t> want = read_file(out_ + "/frame" + std::to_string(i) + ".bin");
      ASSERT_EQ(b->i_buffer, (int)want.size());
      EXPECT_EQ(std::memcmp(b->p_buffer, want.data(), want.size()), 0);
      EXPECT_NE(b->phys_addr, 0u);
      EXPECT_GT(b->pts, 0);
      block_Release(b);
    }
    block_FifoRelease(fifo);
  }
}

TEST_F(RelayNetns, OutputHoldingMoreThanOneFrameGetsNoMore) {
  block_fifo_t* slow = block_FifoNew();
  gige_unmanage rx;
  rx.add_output(slow);
  ASSERT_EQ(rx.start_rx(kGroup, kRxPort), 0);
  ASSERT_TRUE(wait_until([&] { return rx.rx_listening(); }));
  ASSERT_EQ(cmdr_run({"python3", kPeer, "send", kGroup, std::to_string(kRxPort), "four", out_}), 0);
  ASSERT_TRUE(wait_until([&] { return rx.rx_count.frames_out == 4; }));
  EXPECT_EQ(block_FifoCount(slow), 2);
  EXPECT_EQ(rx.rx_count.fifo_busy, 2);
  rx.stop();
  // The two queued frames are the first two.
  for (int i = 0; i < 2; i++) {
    block_t* b = block_FifoGetTimeout(slow, 0);
    ASSERT_NE(b, nullptr);
    const std::vector<uint8_t> want = read_file(out_ + "/frame" + std::to_string(i) + ".bin");
    ASSERT_EQ(b->i_buffer, (int)want.size());
    EXPECT_EQ(std::memcmp(b->p_buffer, want.data(), want.size()), 0);
    block_Release(b);
  }
  block_FifoRelease(slow);
}

// A veth pair whose ends see each other's multicast (the peer end accepts
// packets from a local source address).
bool veth_pair() {
  cmdr_opts q;
  q.flags = CMDR_QUIET;
  return cmdr_run({"ip", "link", "add", "rlya", "type", "veth", "peer", "name", "rlyb"}, q) == 0 &&
         cmdr_run({"ip", "addr", "add", "10.78.0.1/24", "dev", "rlya"}, q) == 0 &&
         cmdr_run({"ip", "addr", "add", "10.78.0.2/24", "dev", "rlyb"}, q) == 0 &&
         cmdr_run({"ip", "link", "set", "rlya", "up"}, q) == 0 && cmdr_run({"ip", "link", "set", "rlyb", "up"}, q) == 0 &&
         cmdr_run({"sysctl", "-qw", "net.ipv4.conf.all.rp_filter=0", "net.ipv4.conf.rlyb.rp_filter=0",
                   "net.ipv4.conf.rlyb.accept_local=1"},
                  q) == 0;
}

// One frame of the sender, as the peer saw it.
struct TxCase {
  const char* name;
  const char* dest;  // unicast to the peer on 127.0.0.1, or a group it joins on the veth's far end
  uint32_t fourcc;
  int width, height, packet_size;
  std::vector<std::string> expect;  // fragments of the peer's JSON line
};

TEST_F(RelayNetns, SenderPacketsParseWithAnIndependentReader) {
  const TxCase cases[] = {
      {"uyvy_1080p",
       "127.0.0.1",
       fcc("UYVY"),
       1920,
       1080,
       8192,
       {"\"len\": 44, \"id\": 0, \"zero\": 0, \"type\": 1", "\"code\": 34603039", "\"width\": 1920",
        "\"height\": 1080", "\"tail_zero\": true", "\"status_nonzero\": 0",
        "\"trailer\": {\"len\": 14, \"id\": 508, \"one\": 1, \"size\": 4147200}", "\"payload_count\": 507",
        "\"payload_full\": 506", "\"payload_first_len\": 8200", "\"payload_last_len\": 2056",
        "\"payload_ids_in_order\": true", "\"one_block_id\": true"}},
      {"yuyv_multicast",
       "232.0.0.41",
       fcc("YUYV"),
       640,
       480,
       1400,
       {"\"code\": 34603032", "\"payload_count\": 439", "\"payload_last_len\": 1208", "\"size\": 614400",
        "\"ttl\": [4]", "\"payload_ids_in_order\": true"}},
      {"unknown_format",
       "127.0.0.1",
       fcc("ABCD"),
       64,
       48,
       8192,
       {"\"code\": 0", "\"trailer\": {\"len\": 14, \"id\": 1, \"one\": 1, \"size\": 0}", "\"payload_count\": 0"}},
  };
  static const bool veth = veth_pair();
  for (const TxCase& c : cases) {
    SCOPED_TRACE(c.name);
    const bool multicast = std::string(c.dest) != "127.0.0.1";
    if (multicast && !veth) {
      ADD_FAILURE() << "could not make the veth pair for the multicast case";
      continue;
    }
    const uint64_t size = calc_image_size(c.width, c.height, c.fourcc);
    const std::string outfile = out_ + "/" + c.name + ".bin";
    std::string line;
    int peer_rc = -1;
    std::thread peer([&] {
      cmdr_opts o;
      o.flags = CMDR_CAPTURE;
      o.out = &line;
      o.timeout_ms = 60000;
      std::vector<std::string> argv = {"python3", kPeer, "recv", std::to_string(kTxPort), "30", outfile};
      if (multicast) argv.insert(argv.end(), {c.dest, "10.78.0.2"});
      peer_rc = cmdr_run(argv, o);
    });
    ASSERT_TRUE(wait_until([] { return unit_test::udp_port_bound(kTxPort); }, 20000));

    block_fifo_t* fifo = block_FifoNew();
    // A block shorter than its format needs is not sent at all.
    block_t* short_block = block_Alloc(10);
    short_block->fourcc = fcc("UYVY");
    short_block->width = 64;
    short_block->height = 48;
    block_FifoPut(fifo, short_block);
    block_t* b = block_Alloc((int)std::max<uint64_t>(size, 1));
    b->fourcc = c.fourcc;
    b->width = c.width;
    b->height = c.height;
    b->i_buffer = (int)size;
    for (uint64_t i = 0; i < size; i++) b->p_buffer[i] = (uint8_t)(i * 13 + (i >> 11));
    const std::vector<uint8_t> source(b->p_buffer, b->p_buffer + size);
    block_FifoPut(fifo, b);

    gige_unmanage tx;
    // Multicast leaves through the veth's near end (10.78.0.1, host order).
    ASSERT_EQ(tx.start_tx(fifo, c.dest, kTxPort, c.packet_size, multicast ? 0x0A4E0001 : 0), 0);
    peer.join();
    EXPECT_TRUE(wait_until([&] { return block_FifoCount(fifo) == 0; }));
    tx.stop();
    EXPECT_EQ(tx.tx_result(), 0);
    ASSERT_EQ(peer_rc, 0) << line;
    for (const std::string& e : c.expect) EXPECT_NE(line.find(e), std::string::npos) << e << "\n" << line;
    EXPECT_EQ(read_file(outfile), source);
    block_FifoRelease(fifo);
  }
}

TEST_F(RelayNetns, SenderRefusesPacketSizesNoDatagramCanCarry) {
  block_fifo_t* fifo = block_FifoNew();
  block_t* b = block_Alloc(16);
  block_FifoPut(fifo, b);
  for (int size : {0, -1, GIGE_TX_MAX_DATA + 1, GIGE_TX_BUF_SIZE}) {
    SCOPED_TRACE(size);
    gige_unmanage tx;
    tx.running = 1;
    EXPECT_EQ(tx.tx_packet_thread(fifo, "127.0.0.1", kTxPort, size, 0), -1);
    EXPECT_EQ(block_FifoCount(fifo), 1);  // nothing taken, nothing sent
  }
  block_FifoRelease(fifo);
}

}  // namespace
