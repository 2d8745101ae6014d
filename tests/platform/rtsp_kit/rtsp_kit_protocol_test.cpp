// Protocol pieces of the streaming-server kit on their own: the request
// parser, transport and digest fields, RTP payload formats and the session
// queue.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "kit_internal.h"
#include "rtp_packetizer.h"
#include "rtsp_kit_request.h"

using namespace rtsp_kit;

namespace {

TEST(RtspKitRequest, ParsesCompleteRequestsAndAsksForMore) {
  const std::string good =
      "DESCRIBE rtsp://10.0.0.5:554/mux1 RTSP/1.0\r\nCSeq: 7\r\nAccept: application/sdp\r\n"
      "Content-Length: 4\r\n\r\nbodyNEXT";
  Request rq;
  size_t used = 0;
  ASSERT_EQ(parse_request(good.data(), good.size(), &rq, &used), ParseResult::kOk);
  EXPECT_EQ(rq.method, "DESCRIBE");
  EXPECT_EQ(rq.uri, "rtsp://10.0.0.5:554/mux1");
  EXPECT_EQ(rq.cseq, 7);
  EXPECT_EQ(rq.body, "body");
  ASSERT_NE(rq.header("accept"), nullptr);
  EXPECT_EQ(*rq.header("ACCEPT"), "application/sdp");
  EXPECT_EQ(good.substr(used), "NEXT");
  // Every proper prefix needs more bytes, never a verdict.
  for (size_t n = 0; n < used; ++n)
    EXPECT_EQ(parse_request(good.data(), n, &rq, &used), ParseResult::kNeedMore) << n;
}

TEST(RtspKitRequest, RejectsMalformedAndOversizedInput) {
  std::string many = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n";
  for (int i = 0; i < 60; ++i) many += "X: y\r\n";
  many += "\r\n";
  const std::string cases[] = {
      "OPTIONS * RTSP/2.0\r\nCSeq: 1\r\n\r\n",
      "OPTIONS  * RTSP/1.0\r\nCSeq: 1\r\n\r\n",
      "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nCSeq: 2\r\n\r\n",
      "OPTIONS * RTSP/1.0\r\nCSeq: 1x\r\n\r\n",
      "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nBad Name: v\r\n\r\n",
      "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n: v\r\n\r\n",
      "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 4097\r\n\r\n",
      "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nX: a\x01\x62\r\n\r\n",
      "OPT\x80IONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n",
      many,
      std::string(3000, 'A'),  // a line longer than allowed, not yet ended
      "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nX: " + std::string(9000, 'v'),
  };
  for (const std::string& c : cases) {
    Request rq;
    size_t used = 0;
    EXPECT_EQ(parse_request(c.data(), c.size(), &rq, &used), ParseResult::kBad) << c.substr(0, 50);
  }
}

TEST(RtspKitRequest, UriPathsTransportsAndDigest) {
  EXPECT_EQ(uri_path("rtsp://h:554/mux1/trackID=0?x=1"), "mux1/trackID=0");
  EXPECT_EQ(uri_path("rtsp://h/mux1.sdp/"), "mux1.sdp");
  EXPECT_EQ(uri_path("/mux2"), "mux2");
  EXPECT_EQ(uri_path("rtsp://hostonly"), "");
  EXPECT_EQ(uri_path("*"), "");

  struct Case {
    const char* text;
    bool ok, tcp, multicast;
    int a, b;
  } cases[] = {
      {"RTP/AVP;unicast;client_port=5000-5001", true, false, false, 5000, 5001},
      {"RTP/AVP/UDP;unicast;client_port=6000", true, false, false, 6000, 6001},
      {"RTP/AVP/TCP;unicast;interleaved=2-3", true, true, false, 2, 3},
      {"RTP/AVP/TCP;unicast", true, true, false, 0, 1},
      {"RTP/AVP;multicast;ttl=4", true, false, true, 0, 0},
      {"RTP/AVP;unicast;client_port=70000-70001", false, false, false, 0, 0},
      {"RTP/AVP/TCP;interleaved=300-301", false, false, false, 0, 0},
      {"RTP/SAVP;unicast", false, false, false, 0, 0},
      {"RTP/AVP;multicast;unicast", false, false, false, 0, 0},
      {"", false, false, false, 0, 0},
  };
  for (const Case& c : cases) {
    Transport t;
    bool ok = parse_transport(c.text, &t);
    EXPECT_EQ(ok, c.ok) << c.text;
    if (!ok || !c.ok) continue;
    EXPECT_EQ(t.tcp, c.tcp) << c.text;
    EXPECT_EQ(t.multicast, c.multicast) << c.text;
    if (c.tcp) {
      EXPECT_EQ(t.interleaved[0], c.a) << c.text;
      EXPECT_EQ(t.interleaved[1], c.b) << c.text;
    } else if (!c.multicast) {
      EXPECT_EQ(t.client_port[0], c.a) << c.text;
      EXPECT_EQ(t.client_port[1], c.b) << c.text;
    }
  }

  DigestFields d;
  ASSERT_TRUE(parse_digest(
      "Digest username=\"admin\", realm=\"r\", nonce=\"abc\", uri=\"rtsp://h/mux1\", response=\"0123\"", &d));
  EXPECT_EQ(d.username, "admin");
  EXPECT_EQ(d.uri, "rtsp://h/mux1");
  EXPECT_EQ(d.response, "0123");
  EXPECT_FALSE(parse_digest("Basic YWRtaW46cw==", &d));
  EXPECT_FALSE(parse_digest("Digest username=\"admin", &d));
  EXPECT_FALSE(parse_digest("Digest realm=\"r\"", &d));
}

// Rebuilds NAL units from H.264 or H.265 RTP packets.
std::vector<std::vector<uint8_t>> depacketize(const std::vector<std::vector<uint8_t>>& pkts, bool h265,
                                              int* markers) {
  std::vector<std::vector<uint8_t>> nals;
  std::vector<uint8_t> cur;
  *markers = 0;
  for (const auto& p : pkts) {
    if (p[1] & 0x80) ++*markers;
    const uint8_t* pl = p.data() + 12;
    size_t n = p.size() - 12;
    int type = h265 ? (pl[0] >> 1) & 0x3f : pl[0] & 0x1f;
    if ((!h265 && type == 28) || (h265 && type == 49)) {
      size_t hl = h265 ? 3 : 2;
      uint8_t fu = pl[hl - 1];
      if (fu & 0x80) {
        cur.clear();
        if (h265) {
          cur.push_back(static_cast<uint8_t>((pl[0] & 0x81) | ((fu & 0x3f) << 1)));
          cur.push_back(pl[1]);
        } else {
          cur.push_back(static_cast<uint8_t>((pl[0] & 0xe0) | (fu & 0x1f)));
        }
      }
      cur.insert(cur.end(), pl + hl, pl + n);
      if (fu & 0x40) nals.push_back(cur);
    } else {
      nals.emplace_back(pl, pl + n);
    }
  }
  return nals;
}

TEST(RtspKitPayload, VideoAccessUnitsSurviveFragmentation) {
  // An access unit: delimiter, parameter sets, a large slice.
  for (bool h265 : {false, true}) {
    std::vector<std::vector<uint8_t>> src;
    if (h265) {
      src = {{0x40, 0x01, 0xaa}, {0x42, 0x01, 0xbb, 0xcc}, {0x44, 0x01, 0xdd}, std::vector<uint8_t>(5000, 0x26)};
      src[3][1] = 0x01;
    } else {
      src = {{0x67, 0x42, 0xc0, 0x1e, 0x11}, {0x68, 0xce, 0x3c, 0x80}, std::vector<uint8_t>(5000, 0x65)};
    }
    for (size_t i = 0; i < src.back().size(); ++i)
      if (i > 2) src.back()[i] = static_cast<uint8_t>(i * 7 + 1);
    std::vector<uint8_t> au = h265 ? std::vector<uint8_t>{0, 0, 0, 1, 0x46, 0x01, 0x50}
                                   : std::vector<uint8_t>{0, 0, 0, 1, 0x09, 0xf0};
    for (const auto& n : src) {
      au.insert(au.end(), {0, 0, 1});
      au.insert(au.end(), n.begin(), n.end());
    }
    for (size_t mtu : {200u, 1400u, 9000u}) {
      RtpPacketizer pk(96, 0x11223344, 65530, mtu);
      std::vector<std::vector<uint8_t>> pkts;
      auto emit = [&](const uint8_t* p, size_t n) { pkts.emplace_back(p, p + n); };
      if (h265) pk.h265(au.data(), au.size(), 1234, emit);
      else pk.h264(au.data(), au.size(), 1234, emit);
      int markers = 0;
      EXPECT_EQ(depacketize(pkts, h265, &markers), src) << "mtu " << mtu << " h265 " << h265;
      EXPECT_EQ(markers, 1) << "marker on the last packet of the picture only";
      EXPECT_TRUE(pkts.back()[1] & 0x80);
      uint16_t seq = 65530;
      for (const auto& p : pkts) {
        EXPECT_LE(p.size(), mtu);
        EXPECT_EQ((p[2] << 8) | p[3], seq++) << "sequence wraps without gaps";
        EXPECT_EQ((uint32_t(p[4]) << 24 | p[5] << 16 | p[6] << 8 | p[7]), 1234u);
      }
    }
  }
}

TEST(RtspKitPayload, AacAuHeaderAndAdtsRemoval) {
  std::vector<uint8_t> raw(300);
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(i);
  // ADTS header without CRC for 300 payload bytes.
  size_t flen = raw.size() + 7;
  std::vector<uint8_t> adts = {0xff, 0xf1, 0x50, static_cast<uint8_t>(0x80 | (flen >> 11)),
                               static_cast<uint8_t>(flen >> 3), static_cast<uint8_t>(((flen & 7) << 5) | 0x1f), 0xfc};
  adts.insert(adts.end(), raw.begin(), raw.end());
  for (const auto& in : {raw, adts}) {
    RtpPacketizer pk(97, 1, 1, 1400);
    std::vector<uint8_t> pkt;
    pk.aac(in.data(), in.size(), 0, [&](const uint8_t* p, size_t n) { pkt.assign(p, p + n); });
    ASSERT_EQ(pkt.size(), 12 + 4 + raw.size());
    EXPECT_EQ(pkt[12], 0);
    EXPECT_EQ(pkt[13], 16);
    EXPECT_EQ(((pkt[14] << 8) | pkt[15]) >> 3, 300) << "13-bit size";
    EXPECT_EQ(pkt[15] & 7, 0) << "index 0";
    EXPECT_TRUE(std::equal(raw.begin(), raw.end(), pkt.begin() + 16));
  }
}

TEST(RtspKitPayload, SenderReportAndParameterSets) {
  std::vector<uint8_t> sr = rtcp_sender_report(0xdeadbeef, 1000000ull * 1700000000 + 500000, 90000, 10, 2000);
  ASSERT_GE(sr.size(), 28u);
  EXPECT_EQ(sr[1], 200);
  EXPECT_EQ(((sr[2] << 8) | sr[3]) * 4 + 4, 28);
  uint32_t ntp_sec = uint32_t(sr[8]) << 24 | sr[9] << 16 | sr[10] << 8 | sr[11];
  EXPECT_EQ(ntp_sec, 1700000000u + 2208988800u);
  uint32_t frac = uint32_t(sr[12]) << 24 | sr[13] << 16 | sr[14] << 8 | sr[15];
  EXPECT_NEAR(frac / 4294967296.0, 0.5, 1e-6);
  // The compound packet continues with an SDES whose length matches.
  ASSERT_GT(sr.size(), 28u);
  EXPECT_EQ(sr[29], 202);
  EXPECT_EQ(28 + ((sr[30] << 8) | sr[31]) * 4 + 4, static_cast<int>(sr.size()));

  std::vector<uint8_t> au = {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x1f, 0xac, 0, 0, 1, 0x68, 0xee, 0x3c, 0x80,
                             0, 0, 1,    0x65, 0x88, 0x84};
  ParamSets ps;
  EXPECT_TRUE(update_param_sets(au.data(), au.size(), false, &ps));
  EXPECT_FALSE(update_param_sets(au.data(), au.size(), false, &ps)) << "unchanged sets";
  EXPECT_TRUE(is_key_access_unit(au.data(), au.size(), false));
  EXPECT_EQ(h264_fmtp(&ps), "packetization-mode=1;profile-level-id=64001F;sprop-parameter-sets=Z2QAH6w=,aO48gA==");
  EXPECT_EQ(h264_fmtp(nullptr), "packetization-mode=1");
  EXPECT_EQ(base64(reinterpret_cast<const uint8_t*>("ab"), 2), "YWI=");
}

TEST(RtspKitQueue, FullQueueDropsAndResumesAtAKeyFrame) {
  SessionQueue q(1 << 20, 3);
  auto pkt = [](bool key) {
    QueuedPacket p;
    p.kind = 0;
    p.key = key;
    auto f = std::make_shared<SharedFrame>();
    f->data.assign(10, key ? 1 : 0);
    p.frame = f;
    return p;
  };
  EXPECT_TRUE(q.push(pkt(true)));
  EXPECT_TRUE(q.push(pkt(false)));
  EXPECT_TRUE(q.push(pkt(false)));
  EXPECT_FALSE(q.push(pkt(false))) << "full";
  QueuedPacket out;
  ASSERT_TRUE(q.pop(&out, 0));
  EXPECT_FALSE(q.push(pkt(false))) << "after a loss only a key frame is taken";
  EXPECT_TRUE(q.push(pkt(true)));
  EXPECT_EQ(q.dropped(), 2u);
  // A started session waits for its first key frame; that is not a loss.
  q.close();
  q.reopen();
  EXPECT_FALSE(q.push(pkt(false)));
  EXPECT_TRUE(q.push(pkt(true)));
  EXPECT_TRUE(q.push(pkt(false)));
  EXPECT_EQ(q.dropped(), 2u);
  q.close();
  EXPECT_FALSE(q.push(pkt(true)));
  EXPECT_FALSE(q.pop(&out, 0));
}

TEST(RtspKitDigest, Md5AndSecretsCompare) {
  // RFC 2617 example values.
  std::string ha1 = md5_hex("Mufasa:testrealm@host.com:Circle Of Life");
  EXPECT_EQ(ha1, "939e7578ed9e3c518a452acee763bce9");
  EXPECT_TRUE(equal_secret("abc", "abc"));
  EXPECT_FALSE(equal_secret("abc", "abd"));
  EXPECT_FALSE(equal_secret("abc", "abcd"));
  EXPECT_EQ(random_hex(8).size(), 16u);
  EXPECT_NE(random_hex(8), random_hex(8));
}

}  // namespace

// --- AMF shape check ---
// Only whole messages reach librtmp's decoder, which loses the values of a
// nested object or array that breaks off and walks a strict array's count
// even past the end of the bytes.
TEST(RtspKitAmf, OnlyWholeMessagesGoToTheDecoder) {
  const std::string connect_name("\x02\x00\x07" "connect", 10);
  const std::string txn("\x00\x3f\xf0\x00\x00\x00\x00\x00\x00", 9);
  const std::string app_member("\x00\x03" "app" "\x02\x00\x04" "live", 12);
  const std::string end("\x00\x00\x09", 3);
  const std::string object = std::string("\x03", 1) + app_member + end;
  std::string nested = std::string("\x03", 1) + std::string("\x00\x01" "o", 3);
  nested += std::string("\x03", 1) + app_member + end + end;
  std::string deep;
  for (int i = 0; i < 17; ++i) deep += std::string("\x03\x00\x01" "a", 4);
  struct Case {
    const char* what;
    std::string body;
    bool whole;
  } cases[] = {
      {"connect with its command object", connect_name + txn + object, true},
      {"object inside an object", connect_name + txn + nested, true},
      {"ECMA array, null, boolean, date, long string",
       connect_name + std::string("\x08\x00\x00\x00\x05", 5) + app_member + end + std::string("\x05\x01\x01", 3) +
           std::string("\x0b", 1) + std::string(10, '\0') + std::string("\x0c\x00\x00\x00\x02" "ab", 7),
       true},
      {"strict array of two numbers", connect_name + std::string("\x0a\x00\x00\x00\x02", 5) + txn + txn, true},
      {"empty message", "", false},
      {"nested object cut inside a member", connect_name + txn + nested.substr(0, nested.size() - 6), false},
      {"nested object without its end mark", connect_name + txn + nested.substr(0, nested.size() - 3), false},
      {"member name longer than the rest", connect_name + std::string("\x03\x00\x40" "ab", 5), false},
      {"strict array counting past the bytes", connect_name + std::string("\x0a\x7f\xff\xff\xff\x05", 6), false},
      {"strict array whose value breaks off", connect_name + std::string("\x0a\x00\x00\x00\x01\x00\x01", 7), false},
      {"number cut short", connect_name + txn.substr(0, 5), false},
      {"long string longer than the rest", connect_name + std::string("\x0c\x00\x01\x00\x00" "x", 6), false},
      {"reference", connect_name + std::string("\x07\x00\x01", 3), false},
      {"AMF3 value", connect_name + std::string("\x11\x0a\x0b\x01", 4), false},
      {"object end where a value belongs", connect_name + std::string("\x09", 1), false},
      {"nesting deeper than sixteen", connect_name + deep + std::string("\x05", 1) + [] {
         std::string e;
         for (int i = 0; i < 17; ++i) e += std::string("\x00\x00\x09", 3);
         return e;
       }(),
       false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(rtsp_kit::amf0_message_whole(c.body.data(), c.body.size()), c.whole) << c.what;
  // Sixteen levels are still taken.
  std::string ok = connect_name;
  for (int i = 0; i < 16; ++i) ok += std::string("\x03\x00\x01" "a", 4);
  ok += std::string("\x05", 1);
  for (int i = 0; i < 16; ++i) ok += end;
  EXPECT_TRUE(rtsp_kit::amf0_message_whole(ok.data(), ok.size()));
}
// --- end AMF shape check ---

// --- brake delay switch ---
// The brake's delay grows per failure on a connection; switched off (fuzz
// harnesses), the answers come at once but the connection still ends after
// the fifth failure.
TEST(RtspKitAuthBrake, DelayGrowsAndTheSwitchKeepsTheClosing) {
  for (bool delay : {true, false}) {
    SCOPED_TRACE(delay ? "delay on" : "delay off");
    AuthBrake b;
    b.set_delay_enabled(delay);
    int conn_failures = 0;
    for (int n = 1; n <= AuthBrake::kPerConnection; ++n) {
      const AuthBrake::Verdict v = b.judge(0x0a000001, &conn_failures, [] { return false; });
      EXPECT_TRUE(v.checked);
      EXPECT_FALSE(v.right);
      EXPECT_EQ(conn_failures, n);
      EXPECT_EQ(v.delay_ms, delay ? std::min(AuthBrake::kStepMs * n, AuthBrake::kMaxDelayMs) : 0) << n;
      EXPECT_EQ(v.close_after, n == AuthBrake::kPerConnection) << n;
    }
  }
}
// --- end brake delay switch ---

// Many connections of one address guessing side by side: no more answers
// are checked than the minute allows; after that even the right answer of
// that address is refused unchecked (longest delay, connection ends), while
// the right answer of another address passes at once.
TEST(RtspKitAuthBrake, AnAddressPastItsLimitIsNotCheckedAnyMore) {
  AuthBrake b;
  const uint32_t guesser = 0x0a000002, other = 0x0a000003;
  std::atomic<int> checked{0}, unchecked{0};
  std::vector<std::thread> conns;
  for (int t = 0; t < 24; ++t) {
    conns.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        int failures = 0;  // a new connection each time
        const AuthBrake::Verdict v = b.judge(guesser, &failures, [&] {
          checked++;
          return false;
        });
        if (!v.checked) {
          unchecked++;
          EXPECT_EQ(v.delay_ms, AuthBrake::kMaxDelayMs);
          EXPECT_TRUE(v.close_after);
        }
      }
    });
  }
  for (auto& t : conns) t.join();
  EXPECT_EQ(checked.load(), AuthBrake::kPerPeerMinute);
  EXPECT_EQ(unchecked.load(), 24 * 50 - AuthBrake::kPerPeerMinute);
  EXPECT_EQ(b.failures(guesser), AuthBrake::kPerPeerMinute);

  int failures = 0;
  bool looked = false;
  AuthBrake::Verdict v = b.judge(guesser, &failures, [&] { return looked = true; });
  EXPECT_FALSE(v.right);
  EXPECT_FALSE(looked) << "the locked-out address's answer was checked";
  failures = 0;
  v = b.judge(other, &failures, [] { return true; });
  EXPECT_TRUE(v.right);
  EXPECT_EQ(v.delay_ms, 0);
  EXPECT_FALSE(v.close_after);
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(b.failures(other), 0);
}
// --- end brake delay switch ---
