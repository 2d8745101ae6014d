// UDP-fed recordings in a private network namespace: the encrypted recording
// of the unit's local GPS port and the MPEG-TS recording of a UDP input.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cmd_runner.h"
#include "crypto/crypto_funcs.h"
#include "ts_fixture.h"
#include "record/udp_record.h"
#include "unit_test_support.h"
#include "unit_wait.h"

namespace {

using namespace rec_test;

int udp_to(const char* bind_addr) {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (bind_addr) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr(bind_addr);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  return s;
}

void send_to(int s, const std::string& d, const char* addr, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = inet_addr(addr);
  ASSERT_EQ(::sendto(s, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a), (ssize_t)d.size());
}

TEST(UdpRecordHelpers, RandomAccessPictures) {
  struct Case {
    std::vector<uint8_t> d;
    bool key;
  } cases[] = {
      {{0, 0, 1, 19 << 1, 1, 0, 0}, true},                // IDR_W_RADL, 3-byte start code
      {{9, 0, 0, 0, 1, 20 << 1, 1, 0}, true},             // IDR_N_LP, 4-byte start code
      {{0, 0, 1, 1 << 1, 1, 0, 0}, false},                // trailing picture
      {{0, 0, 1, 32 << 1, 1, 0, 0, 0, 0, 1, 19 << 1, 1, 0, 0}, true},  // parameter set then IDR
      {{0, 0, 1, 19 << 1, 1}, false},                     // too short to scan
      {{1, 2, 3, 4, 5, 6, 7, 8}, false},
  };
  for (size_t i = 0; i < std::size(cases); i++)
    EXPECT_EQ(ts_udp_is_random_access(cases[i].d.data(), (int)cases[i].d.size()), cases[i].key) << i;
}

TEST(UdpRecordHelpers, TimeStepRepeatsAfterGaps) {
  struct Case {
    int64_t delta, prev, step;
  } cases[] = {{40000, 0, 40000}, {300000, 40000, 300000}, {300001, 40000, 40000}, {2000000, 33000, 33000},
               {-5, 33000, 33000}, {0, 33000, 0}};
  for (const auto& c : cases) EXPECT_EQ(ts_udp_time_step(c.delta, c.prev), c.step) << c.delta;
}

class UdpRecord : public testing::Test {
 protected:
  void SetUp() override {
    UNIT_REQUIRE_NETNS();
    if (!img_.ok()) GTEST_SKIP() << img_.why();
    mnt_ = img_.mountpoint();
  }
  unit_test::LoopImage img_{32};
  std::string mnt_;
};

TEST_F(UdpRecord, EncryptedLocalPortRecordsLoopbackDatagrams) {
  unit_test::TempRoot keys;
  std::string priv = keys.path() + "/priv.pem", pub = keys.path() + "/pub.pem";
  cmdr_opts q;
  q.flags = CMDR_QUIET;
  ASSERT_EQ(cmdr_run({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", priv}, q),
            0);
  ASSERT_EQ(cmdr_run({"openssl", "pkey", "-in", priv, "-pubout", "-out", pub}, q), 0);

  enc_udp_params_t p;
  p.port = 44334;
  p.file_name = mnt_ + "/gps";
  p.key_path = pub;
  p.buffer_size = 4096;
  p.file_type = 1;
  enc_udp_record_t* r = enc_udp_record_start(p);
  ASSERT_NE(r, nullptr);
  // The port is taken now: a second recording on it is refused.
  EXPECT_EQ(enc_udp_record_start(p), nullptr);

  int s = udp_to(nullptr);
  std::string sent;
  for (int i = 0; i < 200; i++) {
    std::string line = "<trkpt lat=\"51." + std::to_string(i) + "\" lon=\"-1." + std::to_string(i * 7) + "\"/>\n";
    send_to(s, line, "127.0.0.1", 44334);
    sent += line;
    if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::close(s);
  // Every datagram is queued on the recorder's socket once send returns
  // (loopback): the stop records all of them, however far behind it is.
  enc_udp_record_stop(r);

  std::string file = read_file(mnt_ + "/gps_enc.gpx");
  ASSERT_GT(file.size(), 4096u);
  ASSERT_EQ(file.size() % 4096, 0u);
  FILE* f = std::fopen(priv.c_str(), "r");
  ASSERT_NE(f, nullptr);
  EVP_PKEY* pk = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  ASSERT_NE(pk, nullptr);
  unsigned char hdr[256];
  ASSERT_EQ(rsaDecryptHeader(reinterpret_cast<const unsigned char*>(file.data()), 256, pk, hdr), 120);
  EVP_PKEY_free(pk);
  int32_t unit;
  std::memcpy(&unit, hdr + 48, 4);
  EXPECT_EQ(unit, 4096);
  std::string plain;
  std::vector<unsigned char> out(4096 + 16);
  for (size_t off = 4096; off < file.size(); off += 4096) {
    int n = aesDecrypt(reinterpret_cast<const unsigned char*>(file.data() + off), 4096, hdr, hdr + 32, out.data());
    ASSERT_EQ(n, 4096 - 16);
    plain.append(reinterpret_cast<char*>(out.data()), (size_t)n);
  }
  ASSERT_GE(plain.size(), sent.size());
  EXPECT_EQ(plain.substr(0, sent.size()), sent);
}

TEST_F(UdpRecord, TsFromUdpIsRecordedWithIndex) {
  if (!have_tool("ffmpeg") || !have_tool("ffprobe")) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
  unit_test::TempRoot src;
  // H.265 so that the datagrams' random-access pictures mark key frames.
  ASSERT_TRUE(make_ts(src.path() + "/src.ts", 4, 25, 25, "320x240",
                      {"-c:v", "libx265", "-x265-params", "log-level=error:keyint=25:min-keyint=25:bframes=0:open-gop=0"}));
  std::string ts = read_file(src.path() + "/src.ts");
  std::atomic<int32_t> tag{0};
  ts_udp_params_t p;
  p.addr = ntohl(inet_addr("127.0.0.1"));
  p.port = 5004;
  p.path = mnt_ + "/u.ts";
  p.index_enable = 1;
  p.mux_id = 2;
  p.tag_request = &tag;
  ts_udp_record_t* r = ts_udp_record_start(p);
  ASSERT_NE(r, nullptr);
  // Nobody sends for a while: the socket is reopened meanwhile and still works.
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  int s = udp_to(nullptr);
  // The sender goes on until the stop: the last datagrams go out in a burst
  // and the stop follows at once, so they still wait on the recorder's
  // socket or in its queue. Every datagram is on the socket once send
  // returns (loopback) and the burst fits its receive buffer: the stop
  // records all of them.
  const size_t burst_from = ts.size() > 1316 * 16 ? ts.size() - 1316 * 16 : 0;
  for (size_t off = 0; off < ts.size(); off += 1316) {
    send_to(s, ts.substr(off, 1316), "127.0.0.1", 5004);
    if (off == 1316 * 40) tag = 1;
    if (off < burst_from) std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  ts_udp_record_stop(r);
  ::close(s);
  EXPECT_EQ(tag.load(), 0);

  std::string got = read_file(mnt_ + "/u.ts");
  // Where the recording first differs tells a lost head from a lost tail.
  size_t same = 0;
  while (same < got.size() && same < ts.size() && got[same] == ts[same]) ++same;
  ASSERT_GE(got.size(), ts.size()) << "the recording agrees with what was sent up to byte " << same;
  EXPECT_TRUE(got.compare(0, ts.size(), ts) == 0);
  std::string err;
  auto pk = probe_video_packets(mnt_ + "/u.ts", &err);
  std::vector<int64_t> keys;
  for (const auto& k : pk)
    if (k.key) keys.push_back(k.pos);
  auto recs = read_sdx(mnt_ + "/u.sdx");
  // One record per key frame, at the datagram that carries the picture's
  // first NAL header (after the parameter sets, so at or after the PES start).
  ASSERT_EQ(recs.size(), keys.size()) << err;
  for (size_t i = 0; i < recs.size(); i++) {
    EXPECT_EQ(recs[i].offset % 1316, 0);
    EXPECT_LE(keys[i], recs[i].offset);
    std::string d = ts.substr((size_t)recs[i].offset, 1316);
    EXPECT_TRUE(ts_udp_is_random_access(reinterpret_cast<const uint8_t*>(d.data()), (int)d.size()));
    if (i + 1 < keys.size()) {
      EXPECT_LT(recs[i].offset, keys[i + 1]);
    }
  }
  EXPECT_EQ(file_size(mnt_ + "/u.tag"), 4);
}

}  // namespace
