// The recording stages through the built libvexadvr.so, driven the way the
// board program drives them: StreamOpen, Set record 0, Control 101/102, and
// Controls 153/154 for the encrypted recording of the local GPS port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "live_harness.h"
#include "ts_fixture.h"
#include "unit_test_support.h"
#include "unit_wait.h"

namespace {

using namespace rec_test;

void send_to(int s, const std::string& d, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::sendto(s, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a), (ssize_t)d.size());
}

class RecordStage : public unit_test::LiveChannelTest {
 protected:
  void SetUp() override {
    UNIT_REQUIRE_NETNS();
    std::string lib = unit_test::vexadvr_path();
    if (!file_exists(lib)) GTEST_SKIP() << "libvexadvr.so is not built next to this test (" << lib << ")";
    if (!img_.ok()) GTEST_SKIP() << img_.why();
    load_library();
    id_ = open_live(1);
    ASSERT_GT(id_, 0);
    mnt_ = img_.mountpoint();
  }
  uint32_t active() { return LiveChannelTest::active(id_); }
  bool wait_active(unsigned bit, bool on) { return LiveChannelTest::wait_active(id_, bit, on, 30000); }
  unit_test::LoopImage img_{32};
  int id_ = 0;
  std::string mnt_;
};

TEST_F(RecordStage, UdpSourceRecordsUntilStopped) {
  record_params_t rp{};
  rp.source = 1;
  rp.udp_addr = INADDR_LOOPBACK;
  rp.udp_port = 5006;
  std::snprintf(rp.path, sizeof rp.path, "%s/r.ts", mnt_.c_str());
  rp.protocol = 0;
  ASSERT_EQ(api_->Set(id_, VEXA_REC_RECORD, &rp), 0);
  ASSERT_EQ(api_->Control(id_, LIVE_CTRL_START, (unsigned)LIVE_RECORD), 0);
  ASSERT_TRUE(wait_active(LIVE_RECORD, true));
  // The stage reports itself active before its receiver has bound the port;
  // a datagram sent before that is refused by the kernel, never received.
  ASSERT_TRUE(unit_test::wait_until([] { return unit_test::udp_port_bound(5006); }, 30000));
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  std::string sent;
  for (int i = 0; i < 100; i++) {
    std::string d(1316, (char)i);
    send_to(s, d, 5006);
    sent += d;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  ::close(s);
  // Every datagram is queued on the receiver's socket once send returns
  // (loopback); the stop still records what it has not read yet.
  ASSERT_EQ(api_->Control(id_, LIVE_CTRL_STOP, (unsigned)LIVE_RECORD), 0);
  // The stage reports itself stopped after the writer closed the file.
  ASSERT_TRUE(wait_active(LIVE_RECORD, false));
  std::string got = read_file(mnt_ + "/r.ts");
  ASSERT_GE(got.size(), sent.size());
  EXPECT_TRUE(got.compare(0, sent.size(), sent) == 0);
}

TEST_F(RecordStage, OwnPipelineWithoutVideoSourceDoesNotStart) {
  // Record 5 was never written: the channel has no camera, the pipeline
  // build fails and what it began is torn down again.
  record_params_t rp{};
  std::snprintf(rp.path, sizeof rp.path, "%s/own.ts", mnt_.c_str());
  ASSERT_EQ(api_->Set(id_, VEXA_REC_RECORD, &rp), 0);
  const unsigned mask = LIVE_VIDEO_SOURCE | LIVE_ENCODER | LIVE_RECORD;
  ASSERT_EQ(api_->Control(id_, LIVE_CTRL_START, mask), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(active() & mask, 0u);
  EXPECT_FALSE(file_exists(mnt_ + "/own.ts"));
  // Nothing is left running: a stop returns at once and the channel closes.
  ASSERT_EQ(api_->Control(id_, LIVE_CTRL_STOP, mask), 0);
  EXPECT_EQ(active() & mask, 0u);
}

TEST_F(RecordStage, EncryptedGpsPortStartsAndStops) {
  unit_test::TempRoot keys;
  std::string priv = keys.path() + "/priv.pem", pub = keys.path() + "/pub.pem";
  cmdr_opts q;
  q.flags = CMDR_QUIET;
  ASSERT_EQ(cmdr_run({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", priv}, q),
            0);
  ASSERT_EQ(cmdr_run({"openssl", "pkey", "-in", priv, "-pubout", "-out", pub}, q), 0);
  encrypt_file_params_t e{};
  e.port = 44334;
  std::snprintf(e.enc_fn, sizeof e.enc_fn, "%s/track", mnt_.c_str());
  std::snprintf(e.enc_pubkey_path, sizeof e.enc_pubkey_path, "%s", pub.c_str());
  e.buffer_size = 8192;
  e.file_type = 1;
  EXPECT_EQ(api_->Control(id_, LIVE_CTRL_ENCRYPT_START, &e), 0);
  // Datagrams sent before the recorder listens are refused, never received;
  // once sent, the stop records all of them.
  ASSERT_TRUE(unit_test::wait_until([] { return unit_test::udp_port_bound(44334); }, 30000));
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  for (int i = 0; i < 50; i++) send_to(s, "<trkpt lat=\"1\" lon=\"2\"/>\n", 44334);
  ::close(s);
  EXPECT_EQ(api_->Control(id_, LIVE_CTRL_ENCRYPT_STOP, nullptr), 0);
  EXPECT_EQ(file_size(mnt_ + "/track_enc.gpx"), 2 * 8192);
  EXPECT_EQ(api_->Control(id_, LIVE_CTRL_ENCRYPT_STOP, nullptr), 0);  // nothing runs: returns at once

  // A busy port: the start is answered with 0 and records nothing.
  int busy = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(44334);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::snprintf(e.enc_fn, sizeof e.enc_fn, "%s/busy", mnt_.c_str());
  EXPECT_EQ(api_->Control(id_, LIVE_CTRL_ENCRYPT_START, &e), 0);
  EXPECT_EQ(api_->Control(id_, LIVE_CTRL_ENCRYPT_STOP, nullptr), 0);
  ::close(busy);
  EXPECT_FALSE(file_exists(mnt_ + "/busy_enc.gpx"));
}

}  // namespace
