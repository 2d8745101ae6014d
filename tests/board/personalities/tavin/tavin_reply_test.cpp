// Start-record decoding, the generation conversion of a status and the
// channel entries of the start-record and export acks.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tavin/tavin_reply.h"

namespace {

using namespace tavin;

std::vector<uint8_t> start_record(int name_len, int recorded, std::vector<uint8_t> codes, int len = kStartRecordSize) {
  std::vector<uint8_t> m(kStartRecordSize, 0);
  cmd_start_record_t r;
  std::memset(&r, 0, sizeof r);
  r.hdr.sync = kMsgSync;
  r.hdr.msg_type = QUAD_CMD_START_RECORD;
  r.hdr.msg_size = (uint32_t)len;
  r.rec_name_len = (uint8_t)name_len;
  std::memset(r.rec_name, 'n', sizeof r.rec_name);
  r.is_rec_erasable = 1;
  r.recorded_channels = recorded;
  for (size_t i = 0; i < codes.size(); ++i) r.channel_codes[i] = codes[i];
  std::memcpy(m.data(), &r, sizeof r);
  m.resize(len);
  return m;
}

TEST(TavinDecode, StartRecordRows) {
  struct row {
    int name_len, recorded, len, result;
    int first_free;  // first code position set to 255
  } rows[] = {
      {4, 3, kStartRecordSize, 0, 3},    // positions 3 to 7 become 255
      {50, 8, kStartRecordSize, 0, 8},   // every code kept
      {0, -2, kStartRecordSize, 0, 0},   // a negative count counts as 0
      {51, 1, kStartRecordSize, -5000, 0},
      {4, 1, kStartRecordSize - 1, -5000, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name_len * 1000 + r.recorded);
    std::vector<uint8_t> in = start_record(r.name_len, r.recorded, {0, 1, 2, 3, 4, 5, 6, 7}, r.len);
    uint8_t out[kStartRecordSize];
    std::memset(out, 0xEE, sizeof out);
    ASSERT_EQ(decode_command(in.data(), (int)in.size(), out, QUAD_CMD_START_RECORD), r.result);
    if (r.result != 0) continue;
    cmd_start_record_t o;
    std::memcpy(&o, out, sizeof o);
    EXPECT_EQ(std::memcmp(&o.hdr, in.data(), kHeaderSize), 0);
    for (int i = 0; i < kRecNameMax; ++i) EXPECT_EQ(o.rec_name[i], i < r.name_len ? 'n' : 0) << i;
    EXPECT_EQ(o.is_rec_erasable, 1);
    for (int i = 0; i < kChannelEntries; ++i) EXPECT_EQ(o.channel_codes[i], i < r.first_free ? i : 255) << i;
  }
  uint8_t out[kStartRecordSize];
  EXPECT_EQ(decode_command(nullptr, 0, nullptr, QUAD_CMD_START_RECORD), -1);
  EXPECT_EQ(decode_command(nullptr, 0, out, QUAD_CMD_STATUS), 0);
}

system_status_t idle_status() {
  system_status_t s;
  std::memset(&s, 0, sizeof s);
  for (auto& e : s.channels) e.ChannelId = kFreeChannel;
  s.code0_pos = s.audio_pos = s.data_pos = kFreeChannel;
  return s;
}

TEST(TavinConvert, FirstGenerationVideoWithAudioAndDataCompanions) {
  // Codes 8, 1, 24 were requested: video mux 0 recording with audio and data.
  system_status_t s = idle_status();
  s.ChannelsNo = 1;
  s.channels[0] = {0, (uint8_t)(kStateSignal | kStateRecording | kStateAudio | kStateData), 8};
  s.audio_pos = 1;
  s.data_pos = 2;
  system_status_t c = convert_system_status(s);
  EXPECT_EQ((int)c.ChannelsNo, 3);
  EXPECT_EQ(c.channels[0].ChannelId, 8);
  EXPECT_EQ(c.channels[0].ChannelState, 1);
  EXPECT_EQ(c.channels[1].ChannelId, 1);
  EXPECT_EQ(c.channels[1].ChannelState, 1);
  EXPECT_EQ((int)c.channels[1].PlaybackRate, 0);
  EXPECT_EQ(c.channels[2].ChannelId, 24);
  EXPECT_EQ(c.channels[2].ChannelState, 1);
  for (int i = 3; i < kChannelEntries; ++i) EXPECT_EQ(c.channels[i].ChannelId, kFreeChannel);

  // The ack of that request lists ids 8, 1 and 24, the rest idle.
  std::vector<uint8_t> req = start_record(3, 3, {8, 1, 24});
  cmd_start_record_t r;
  std::memcpy(&r, req.data(), sizeof r);
  cmd_ack_t ack = record_ack(&r, 0, 0, c);
  EXPECT_EQ((int)ack.RecordedChannels, 3);
  const int ids[] = {8, 1, 24, 255, 255, 255, 255, 255};
  for (int i = 0; i < kChannelEntries; ++i) {
    EXPECT_EQ(ack.channels[i].ChannelId, ids[i]) << i;
    EXPECT_EQ((int)ack.channels[i].ErrorCode, i < 3 ? 0 : -4996) << i;
  }
}

TEST(TavinConvert, PlayingEntryAndIdleStatus) {
  system_status_t s = idle_status();
  s.ChannelsNo = 1;
  s.channels[0] = {3, (uint8_t)(kStatePlaying | kStateCompanion0), 5};
  s.code0_pos = 1;
  system_status_t c = convert_system_status(s);
  EXPECT_EQ(c.channels[0].ChannelId, 11);
  EXPECT_EQ(c.channels[0].ChannelState, 3);
  EXPECT_EQ(c.channels[1].ChannelId, 0);
  EXPECT_EQ(c.channels[1].ChannelState, 3);
  EXPECT_EQ((int)c.channels[1].PlaybackRate, 5);  // the rate of entry 0 while playing
  EXPECT_EQ((int)c.ChannelsNo, 2);
  system_status_t idle = idle_status();
  system_status_t same = convert_system_status(idle);
  EXPECT_EQ(std::memcmp(&same, &idle, sizeof idle), 0);
}

TEST(TavinAck, StartRecordRefusedListsEveryEntryIdle) {
  std::vector<uint8_t> req = start_record(51, 1, {0});
  cmd_start_record_t r;
  std::memcpy(&r, req.data(), sizeof r);
  r.hdr.src = 0x0A000001;
  r.hdr.dst = 0x0A000002;
  r.hdr.session_id = 9;
  cmd_ack_t ack = record_ack(&r, TAVIN_INVALID, 0, idle_status());
  EXPECT_EQ((int)ack.hdr.msg_type, ACK_CMD);
  EXPECT_EQ((uint32_t)ack.hdr.msg_size, (uint32_t)kAckSize);
  EXPECT_EQ((uint32_t)ack.hdr.src, 0x0A000002u);
  EXPECT_EQ((uint32_t)ack.hdr.dst, 0x0A000001u);
  EXPECT_EQ((uint32_t)ack.msgId, (uint32_t)QUAD_CMD_START_RECORD);
  EXPECT_EQ((uint32_t)ack.session_id, 9u);
  EXPECT_EQ((int)ack.ErrorCode, -5000);
  EXPECT_EQ((int)ack.RecordedChannels, 0);
  for (const auto& e : ack.channels) {
    EXPECT_EQ(e.ChannelId, 255);
    EXPECT_EQ((int)e.ErrorCode, -4996);
  }
}

TEST(TavinAck, ExportMasksOfBothGenerations) {
  cmd_export_t req;
  std::memset(&req, 0, sizeof req);
  req.hdr.msg_type = QUAD_CMD_EXPORT;
  struct row {
    generation_t gen;
    uint32_t mask;
    int result;
    std::vector<int> ids;
  } rows[] = {
      {generation_t::first, (1u << 0) | (1u << 11), 0, {8, 24}},
      {generation_t::second, (1u << 0) | (1u << 11), 0, {0}},  // the data bit gets no entry
      {generation_t::second, 0x85, 0, {0, 2, 7}},
      {generation_t::first, 0, -4985, {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.mask);
    cmd_ack_t ack = export_ack(&req, r.mask, r.result, 0, r.gen);
    EXPECT_EQ((int)ack.ErrorCode, r.result);
    ASSERT_EQ((int)ack.RecordedChannels, (int)r.ids.size());
    for (int i = 0; i < kChannelEntries; ++i) {
      if (i < (int)r.ids.size()) {
        EXPECT_EQ(ack.channels[i].ChannelId, r.ids[i]);
        EXPECT_EQ((int)ack.channels[i].ErrorCode, r.result);
      } else {
        EXPECT_EQ(ack.channels[i].ChannelId, 0xFF);
        EXPECT_EQ((int)ack.channels[i].ErrorCode, -1);  // all four bytes 0xFF
      }
    }
  }
}

}  // namespace
