// DEF STAN 00-82 wire formats without a network: payload budget, the
// packetiser read back by an independent reader, the line assembler's
// rejections, the SAP/SDP builder and reader.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "block.h"
#include "stan0082/rfc4175.h"
#include "stan0082/stan0082.h"

namespace {

struct line_hdr {
  int len, line, off;
  bool cont;
};

struct rtp_pkt {
  bool marker;
  int pt;
  uint32_t seq;  // extended: high 16 from the payload, low 16 from the header
  uint32_t ts, ssrc;
  std::vector<line_hdr> hdrs;
  std::vector<uint8_t> data;
};

int rd16(const uint8_t* p) { return (p[0] << 8) | p[1]; }
uint32_t rd32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Reads one packet the way RFC 4175 describes it.
rtp_pkt parse(const uint8_t* p, int len) {
  rtp_pkt r{};
  EXPECT_EQ(p[0], 0x80);
  r.marker = (p[1] & 0x80) != 0;
  r.pt = p[1] & 0x7F;
  r.seq = (static_cast<uint32_t>(rd16(p + 12)) << 16) | static_cast<uint32_t>(rd16(p + 2));
  r.ts = rd32(p + 4);
  r.ssrc = rd32(p + 8);
  int pos = 14;
  for (;;) {
    line_hdr h{rd16(p + pos), rd16(p + pos + 2) & 0x7FFF, rd16(p + pos + 4) & 0x7FFF, (p[pos + 4] & 0x80) != 0};
    r.hdrs.push_back(h);
    pos += 6;
    if (!h.cont) break;
  }
  r.data.assign(p + pos, p + len);
  return r;
}

std::vector<uint8_t> pattern(int bytes, int seed) {
  std::vector<uint8_t> f(static_cast<size_t>(bytes));
  for (int i = 0; i < bytes; i++) f[static_cast<size_t>(i)] = static_cast<uint8_t>((i * 7 + seed * 13 + i / 251) & 0xFF);
  return f;
}

std::vector<rtp_pkt> packetise(int w, int h, int mtu, const std::vector<uint8_t>& frame, bool swap, uint32_t seq0,
                               int* max_len = nullptr) {
  stan::packetiser_t p;
  p.width = w;
  p.height = h;
  p.budget = static_cast<int>(stan::payload_budget(mtu));
  p.ssrc = 0x11223344;
  p.timestamp = stan::rtp_timestamp(1000000);
  p.seq = seq0;
  p.swap_422 = swap;
  std::vector<uint8_t> buf(static_cast<size_t>(p.budget) + 12);
  std::vector<rtp_pkt> out;
  int n = stan::send_frame(p, frame.data(), static_cast<int>(frame.size()), buf.data(), [&](const uint8_t* d, int len) {
    if (max_len && len > *max_len) *max_len = len;
    out.push_back(parse(d, len));
  });
  EXPECT_EQ(n, static_cast<int>(out.size()));
  EXPECT_EQ(p.seq, seq0 + out.size());
  return out;
}

TEST(Stan0082Wire, PayloadBudgetAndSenderMtu) {
  struct {
    int mtu;
    unsigned budget;
  } rows[] = {{1500, 1452}, {1501, 1452}, {1503, 1452}, {1504, 1456}, {52, 4}, {51, 4}, {100, 52}, {9000, 8952}};
  for (auto& r : rows) EXPECT_EQ(stan::payload_budget(r.mtu), r.budget) << r.mtu;

  block_fifo_t* f = block_FifoNew();
  stan0082_enc::net_params_t np{0x7F000001u, 5004, 1, 1, 0, stan::SAP_GROUP, 51};
  {
    stan0082_enc e(0, f, np);
    EXPECT_EQ(e.get_mtu(), 1500);  // 51 or less at construction
    EXPECT_EQ(e.calc_max_payload(), 1452u);
    e.set_mtu(40);
    EXPECT_EQ(e.get_mtu(), 52);
    EXPECT_EQ(e.calc_max_payload(), 4u);
    e.set_mtu(9000);
    EXPECT_EQ(e.calc_max_payload(), 8952u);
    EXPECT_EQ(e.start(), 0);
    EXPECT_EQ(e.start(), -1);
    e.stop();
    e.stop();  // stopping a stopped sender does nothing
    EXPECT_EQ(e.start(), 0);  // and it starts again
  }
  block_FifoRelease(f);
}

TEST(Stan0082Wire, A1920LineAtMtu1500SpansThreePackets) {
  const auto frame = pattern(1920 * 2 * 2, 1);
  const auto pk = packetise(1920, 2, 1500, frame, false, 0);
  ASSERT_GE(pk.size(), 3u);
  ASSERT_EQ(pk[0].hdrs.size(), 1u);
  EXPECT_EQ(pk[0].hdrs[0].len, 1444);
  EXPECT_EQ(pk[0].hdrs[0].off, 0);
  EXPECT_EQ(pk[0].hdrs[0].line, 0);
  ASSERT_EQ(pk[1].hdrs.size(), 1u);
  EXPECT_EQ(pk[1].hdrs[0].off, 722);
  EXPECT_EQ(pk[1].hdrs[0].len, 1444);
  // The third carries the rest of line 1 and goes on with line 2.
  ASSERT_EQ(pk[2].hdrs.size(), 2u);
  EXPECT_EQ(pk[2].hdrs[0].len, 3840 - 2 * 1444);
  EXPECT_EQ(pk[2].hdrs[0].off, 1444);
  EXPECT_TRUE(pk[2].hdrs[0].cont);
  EXPECT_EQ(pk[2].hdrs[1].line, 1);
  EXPECT_EQ(pk[2].hdrs[1].off, 0);
}

// Any size and MTU: an independent reader rebuilds the frame exactly (the
// YUYV frame arrives as UYVY), the marker is on the last packet only, the
// sequence runs on across frames and the 16-bit wrap, no packet exceeds the MTU.
TEST(Stan0082Wire, PacketsRebuildTheFrame) {
  struct {
    int w, h, mtu;
    bool swap;
    uint32_t seq0;
  } rows[] = {{1280, 720, 1500, true, 0},  {1920, 1080, 1500, true, 0xFFF0}, {64, 48, 100, false, 7},
              {2, 1, 1500, true, 0},       {642, 10, 576, true, 0x1FFFF},   {320, 240, 9000, false, 0},
              {16, 16, 60, false, 0}};
  for (auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.w) + "x" + std::to_string(r.h) + " mtu " + std::to_string(r.mtu));
    const auto frame = pattern(r.w * r.h * 2, r.w);
    int max_len = 0;
    const auto pk = packetise(r.w, r.h, r.mtu, frame, r.swap, r.seq0, &max_len);
    EXPECT_LE(max_len + 28, r.mtu);
    std::vector<uint8_t> got(frame.size(), 0xEE);
    std::vector<int> covered(frame.size(), 0);
    for (size_t i = 0; i < pk.size(); i++) {
      EXPECT_EQ(pk[i].marker, i + 1 == pk.size());
      EXPECT_EQ(pk[i].pt, 96);
      EXPECT_EQ(pk[i].seq, r.seq0 + i);
      EXPECT_EQ(pk[i].ssrc, 0x11223344u);
      EXPECT_EQ(pk[i].ts, 90000u);
      size_t pos = 0;
      for (const line_hdr& h : pk[i].hdrs) {
        ASSERT_GE(h.line, 0);
        ASSERT_LT(h.line, r.h);
        ASSERT_EQ(h.len % 4, 0);
        const size_t dst = (static_cast<size_t>(h.line) * r.w + h.off) * 2;
        ASSERT_LE(dst + h.len, got.size());
        ASSERT_LE(pos + h.len, pk[i].data.size());
        std::memcpy(&got[dst], &pk[i].data[pos], static_cast<size_t>(h.len));
        for (int k = 0; k < h.len; k++) covered[dst + k]++;
        pos += h.len;
      }
    }
    std::vector<uint8_t> want = frame;
    if (r.swap)
      for (size_t i = 0; i + 1 < want.size(); i += 2) std::swap(want[i], want[i + 1]);
    EXPECT_TRUE(got == want);
    EXPECT_EQ(std::count(covered.begin(), covered.end(), 1), static_cast<long>(covered.size()));
  }
}

TEST(Stan0082Wire, BudgetWithoutRoomForOnePgroupSendsNothing) {
  const auto frame = pattern(64 * 4 * 2, 2);
  stan::packetiser_t p;
  p.width = 64;
  p.height = 4;
  p.budget = static_cast<int>(stan::payload_budget(52));
  std::vector<uint8_t> buf(64);
  int sent = 0;
  EXPECT_EQ(stan::send_frame(p, frame.data(), static_cast<int>(frame.size()), buf.data(),
                             [&](const uint8_t*, int) { sent++; }),
            -1);
  EXPECT_EQ(sent, 0);
}

// One payload: extended sequence number, then the headers, then the data.
std::vector<uint8_t> payload(const std::vector<line_hdr>& hs, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> p = {0, 0};
  for (size_t i = 0; i < hs.size(); i++) {
    const line_hdr& h = hs[i];
    const bool cont = i + 1 < hs.size();
    p.push_back(static_cast<uint8_t>(h.len >> 8));
    p.push_back(static_cast<uint8_t>(h.len));
    p.push_back(static_cast<uint8_t>((h.line >> 8) & 0x7F));
    p.push_back(static_cast<uint8_t>(h.line));
    p.push_back(static_cast<uint8_t>((cont ? 0x80 : 0) | ((h.off >> 8) & 0x7F)));
    p.push_back(static_cast<uint8_t>(h.off));
  }
  p.insert(p.end(), data.begin(), data.end());
  return p;
}

TEST(Stan0082Wire, AssemblerPlacesAndRejects) {
  const int w = 16, h = 4;
  const stan::layout_t l422 = stan::sampling_layout(stan::SAMPLING_422);
  const stan::layout_t l444 = stan::sampling_layout(stan::SAMPLING_444);
  const stan::layout_t l420 = stan::sampling_layout(stan::SAMPLING_420);
  const std::vector<uint8_t> px = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  struct {
    const char* what;
    std::vector<uint8_t> pl;
    stan::layout_t lay;
    int capacity;
    int rc;
    size_t dst;  // where the first pixel lands (rc 0)
  } rows[] = {
      {"line 0 is the first line", payload({{4, 0, 0, false}}, px), l422, 1 << 16, 0, 0},
      {"line 1 offset 4", payload({{8, 1, 4, false}}, px), l422, 1 << 16, 0, (16 + 4) * 2},
      {"two headers", payload({{4, 0, 0, true}, {4, 3, 14, false}}, px), l422, 1 << 16, 0, 0},
      {"4:4:4 pgroup", payload({{6, 2, 2, false}}, px), l444, 1 << 16, 0, (32 + 2) * 3},
      {"line = height", payload({{4, 4, 0, false}}, px), l422, 1 << 16, -1, 0},
      {"offset = width", payload({{4, 0, 16, false}}, px), l422, 1 << 16, -1, 0},
      {"length 0", payload({{0, 0, 0, false}}, px), l422, 1 << 16, -1, 0},
      {"length not a pgroup", payload({{6, 0, 0, false}}, px), l422, 1 << 16, -1, 0},
      {"segment past the frame end", payload({{8, 3, 14, false}}, px), l422, 1 << 16, -1, 0},
      {"4:2:0", payload({{4, 0, 0, false}}, px), l420, 1 << 16, -1, 0},
      {"frame above the buffers", payload({{4, 0, 0, false}}, px), l422, w * h * 2 - 1, -1, 0},
      {"headers past the end", {0, 0, 0, 4, 0, 1, 0x80, 0}, l422, 1 << 16, -1, 0},
      {"shorter than 8", {0, 0, 0, 4, 0, 1, 0}, l422, 1 << 16, -1, 0},
  };
  for (auto& r : rows) {
    std::vector<uint8_t> frame(1 << 16, 0);
    bool done = true;
    const int rc = stan::fill_rfc4175_video_frame(r.pl.data(), static_cast<int>(r.pl.size()), true, r.lay, w, h,
                                                  frame.data(), r.capacity, &done);
    EXPECT_EQ(rc, r.rc) << r.what;
    if (rc != 0) continue;
    EXPECT_TRUE(done) << r.what;
    if (r.lay.out_fourcc == stan::FCC_YUYV) {
      EXPECT_EQ(frame[r.dst], 2) << r.what;  // UYVY on the wire, YUYV in the frame
      EXPECT_EQ(frame[r.dst + 1], 1) << r.what;
    } else {
      EXPECT_EQ(frame[r.dst], 1) << r.what;
    }
  }
  // Without the marker the frame is not complete.
  const auto pl = payload({{4, 0, 0, false}}, px);
  std::vector<uint8_t> frame(w * h * 2);
  bool done = true;
  EXPECT_EQ(stan::fill_rfc4175_video_frame(pl.data(), static_cast<int>(pl.size()), false, l422, w, h, frame.data(),
                                           static_cast<int>(frame.size()), &done),
            0);
  EXPECT_FALSE(done);
}

TEST(Stan0082Wire, AnnouncementBuiltAndRead) {
  stan::sdp_fields_t f{0xA1B2C3D4u, "239.1.1.1", "10.0.0.7", 0, 5004, 96, 1280, 720};
  const std::string sdp = stan::build_sdp(f);
  EXPECT_EQ(sdp,
            "v=0\r\no=- 2712847316 2712847316 IN IP4 239.1.1.1\r\ns=10.0.0.7-mux1\r\nc=IN IP4 239.1.1.1/15\r\n"
            "t=0 0\r\nm=video 5004 RTP/AVP 96\r\na=rtpmap:96 raw/90000\r\na=fmtp:96 sampling=YCbCr-4:2:2; "
            "width=1280; height=720; depth=8; colorimetry=BT601-5; progressive;\r\na=framerate:25\r\n");
  const std::string sap = stan::build_sap(f.ssrc, 0x0A000007u, sdp);
  ASSERT_EQ(sap.size(), 24 + sdp.size());
  const auto* u = reinterpret_cast<const uint8_t*>(sap.data());
  const uint8_t head[] = {0x20, 0, 0xC3, 0xD4, 10, 0, 0, 7};
  EXPECT_EQ(std::memcmp(u, head, 8), 0);
  EXPECT_EQ(std::memcmp(u + 8, "application/sdp\0", 16), 0);

  struct {
    const char* what;
    std::string dgram;
    int rc;
    const char* name;
    const char* addr;
    int port, w, h;
    const char* sampling;
  } rows[] = {
      {"our own", sap, 0, "10.0.0.7-mux1", "239.1.1.1", 5004, 1280, 720, "YCbCr-4:2:2"},
      {"unicast without TTL",
       std::string("\x20\0\x12\x34\x7f\0\0\x01", 8) + std::string("application/sdp\0", 16) +
           "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=cam1\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=video 5010 RTP/AVP 96\r\n"
           "a=rtpmap:96 raw/90000\r\na=fmtp:96 sampling=YCbCr-4:2:2; width=320; height=240; depth=8\r\n",
       0, "cam1", "127.0.0.1", 5010, 320, 240, "YCbCr-4:2:2"},
      {"no session name", std::string(8, '\0') + std::string("application/sdp\0", 16) + "c=IN IP4 10.1.1.1/1\r\n", 0,
       "", "10.1.1.1", 0, 0, 0, ""},
      {"no zero byte in the first 72", std::string(80, 'x') + "s=late\r\n", 0, "late", "", 0, 0, 0, ""},
      {"shorter than 9", std::string(8, '\0'), -1, "", "", 0, 0, 0, ""},
      {"type text ends the datagram", std::string(8, '\0') + std::string("application/sdp\0", 16), -1, "", "", 0, 0,
       0, ""},
  };
  for (auto& r : rows) {
    stan::sap_info_t info;
    EXPECT_EQ(stan::parse_sap(reinterpret_cast<const uint8_t*>(r.dgram.data()), r.dgram.size(), info), r.rc) << r.what;
    if (r.rc != 0) continue;
    EXPECT_EQ(info.name, r.name) << r.what;
    EXPECT_EQ(info.address, r.addr) << r.what;
    EXPECT_EQ(info.port, r.port) << r.what;
    EXPECT_EQ(info.width, r.w) << r.what;
    EXPECT_EQ(info.height, r.h) << r.what;
    EXPECT_EQ(info.sampling, r.sampling) << r.what;
  }
  EXPECT_EQ(stan::sampling_from_text("YCbCr-4:2:0"), stan::SAMPLING_420);
  EXPECT_EQ(stan::sampling_from_text("RGB"), stan::SAMPLING_RGB);
  EXPECT_EQ(stan::sampling_from_text("YCbCr-4:2:2x"), stan::SAMPLING_UNKNOWN);
}

}  // namespace
