// Packet arithmetic of the AI encode stage: the module's CRC-8 table and its
// use in the two checks, the pacing gate, the background size and the jitter
// chunk size.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ai_encode/ai_packet.h"

namespace {

TEST(AiPacket, Crc8TableFollowsPolynomial7UpTo159AndTheModulesOwnRowsAfter) {
  // Independently: MSB-first CRC-8 of polynomial 0x07 for the first 160 entries.
  for (int i = 0; i < 160; ++i) {
    uint8_t c = static_cast<uint8_t>(i);
    for (int b = 0; b < 8; ++b) c = static_cast<uint8_t>(c & 0x80 ? (c << 1) ^ 0x07 : c << 1);
    ASSERT_EQ(aienc::crc8_table[i], c) << i;
  }
  EXPECT_EQ(aienc::crc8_table[1], 0x07);
  EXPECT_EQ(aienc::crc8_table[2], 0x0E);
  EXPECT_EQ(aienc::crc8_table[128], 0x89);
  // The first and last value of each of the six own rows.
  const struct {
    int index;
    uint8_t first, last;
  } rows[] = {{160, 0xF0, 0x9D}, {176, 0xA8, 0x6D}, {192, 0x58, 0x25},
              {208, 0x10, 0x75}, {224, 0x48, 0xF5}, {240, 0xD8, 0x85}};
  for (const auto& r : rows) {
    EXPECT_EQ(aienc::crc8_table[r.index], r.first) << r.index;
    EXPECT_EQ(aienc::crc8_table[r.index + 15], r.last) << r.index;
  }
  EXPECT_EQ(aienc::crc8_table[0xA9], 0x8F);  // inside a row
  // No final XOR, start 0: one byte gives its table entry.
  const uint8_t one = 0xF3;
  EXPECT_EQ(aienc::crc8(&one, 1), aienc::crc8_table[0xF3]);
  const uint8_t two[] = {0x01, 0x02};
  EXPECT_EQ(aienc::crc8(two, 2), aienc::crc8_table[aienc::crc8_table[1] ^ 2]);
}

TEST(AiPacket, FinishedPacketCarriesLengthTimeAndBothChecks) {
  std::vector<uint8_t> pkt(aienc::kHeaderBytes + 4 + aienc::kBoxEntryBytes, 0);
  pkt[0] = pkt[1] = 0xA5;
  aienc::put_u32(pkt.data() + 21, 1);
  aienc::put_box_entry(pkt.data() + 25, 300, 0, 1800, 1000, 120, 80, 60, 40);
  aienc::finish_packet(pkt.data(), static_cast<uint32_t>(pkt.size()), 0x01020304);
  EXPECT_EQ(pkt[5], pkt.size());
  EXPECT_EQ(pkt[6], 0);
  EXPECT_EQ(pkt[17], 0x04);
  EXPECT_EQ(pkt[20], 0x01);
  EXPECT_EQ(pkt[3], aienc::crc8(pkt.data() + 21, pkt.size() - 21));
  std::vector<uint8_t> head(pkt.begin(), pkt.begin() + 21);
  head[2] = 0;
  EXPECT_EQ(pkt[2], aienc::crc8(head.data(), head.size()));
  // Entry: class id's low 8 bits, little-endian positions and sizes.
  const uint8_t entry[] = {44, 0, 0x08, 0x07, 0xE8, 0x03, 120, 0, 80, 0, 60, 0, 40, 0};
  EXPECT_EQ(std::memcmp(pkt.data() + 25, entry, sizeof(entry)), 0);
}

TEST(AiPacket, RateGateBackgroundSizeAndJitterChunk) {
  // Period 0 is always due; a deadline is due from 5 ms after it on and advances by one
  // period; a deadline more than 1 s ahead is pulled to now (not due then), one
  // more than 1 s behind is pulled to now and due (frames slower than a second
  // apart still pass).
  uint32_t d = 1000;
  EXPECT_TRUE(aienc::rate_gate_due(0, d, 0));
  struct gate_case {
    uint32_t now, deadline, period;
    bool due;
    uint32_t next;
  } gates[] = {
      {1005, 1000, 33, true, 1033},    {1004, 1000, 33, false, 1000},   {1500, 1000, 33, true, 1033},
      {5000, 1000, 33, true, 5033},   {1000, 5000, 33, false, 1000},  {0xFFFFFFFEu, 2, 10, false, 2},
      {10, 0xFFFFFFFEu, 10, true, 8},
  };
  for (const gate_case& g : gates) {
    SCOPED_TRACE(g.now);
    uint32_t dl = g.deadline;
    EXPECT_EQ(aienc::rate_gate_due(g.now, dl, g.period), g.due);
    EXPECT_EQ(dl, g.next);
  }
  struct size_case {
    int fw, fh, q, w, h;
  } sizes[] = {{1920, 1080, 25, 480, 272}, {1920, 1080, 100, 1920, 1080}, {1280, 720, 50, 640, 360},
               {1280, 720, 10, 128, 72}};
  for (const size_case& s : sizes) {
    int w = 0, h = 0;
    aienc::background_size(s.fw, s.fh, s.q, w, h);
    EXPECT_EQ(w, s.w) << s.q;
    EXPECT_EQ(h, s.h) << s.q;
  }
  struct chunk_case {
    int mode, bg_kbps, bg_fps, fg_kbps, current, chunk;
  } chunks[] = {
      {1, 1000, 30, 1000, 65280, 4054},   // background chunk
      {2, 1000, 30, 1000, 65280, 6048},   // box chunk: 125000 / 31 = 4032, x 1.5
      {0, 2000, 30, 1000, 65280, 6048},   // box rate below background rate
      {3, 1000, 30, 1000, 65280, 4054},   // else the background chunk
      {1, 100000, 0, 1000, 777, 777},     // background chunk too large: stays
      {5, 1000, 30, 1000, 777, 777},      // unknown mode: stays
      {1, 1000, -1, 1000, 777, 777},      // a rate that divides by zero gives none
  };
  for (const chunk_case& c : chunks) {
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(aienc::jitter_chunk_size(c.mode, c.bg_kbps, c.bg_fps, c.fg_kbps, 30, c.current), c.chunk);
  }
}

TEST(AiPacket, BackgroundScheduleWindowsAndModes) {
  // Periodic: a window of 10 s after a pause of one minute. The first frame
  // holds the last background, the next 10 s send backgrounds, then a minute
  // of held frames, and so on.
  aienc::bg_schedule_t s;
  struct step {
    uint32_t now;
    bool on;
    uint8_t held;
  } steps[] = {{100000, false, 1}, {100001, true, 0}, {110000, true, 0}, {110001, false, 0},
               {110100, false, 1}, {170001, false, 1}, {170002, true, 0}, {180001, true, 0}};
  for (const step& st : steps) {
    SCOPED_TRACE(st.now);
    bool on = !st.on;
    EXPECT_EQ(aienc::background_schedule(0, st.now, 60000, 10000, s, on), st.held);
    EXPECT_EQ(on, st.on);
  }
  // The fixed modes, and a mode outside the table that leaves the state.
  struct fixed {
    int mode;
    bool before, on;
    uint8_t held;
  } modes[] = {{1, false, true, 0}, {2, true, false, 1}, {3, true, false, 0}, {7, true, true, 0}, {7, false, false, 0}};
  for (const fixed& f : modes) {
    SCOPED_TRACE(f.mode);
    aienc::bg_schedule_t fs;
    bool on = f.before;
    EXPECT_EQ(aienc::background_schedule(f.mode, 5000, 60000, 10000, fs, on), f.held);
    EXPECT_EQ(on, f.on);
  }
}

}  // namespace
