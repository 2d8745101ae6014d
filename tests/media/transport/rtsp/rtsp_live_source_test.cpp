// The streaming server's library side without sockets: URL parsers against
// the board's channel descriptions, the AAC description line, source
// instances, the network demux channels and the capture threads fed through
// a channel FIFO as a live channel feeds it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "block.h"
#include "rtsp/live_source.h"
#include "liveimp.h"
#include "rtsp/rtsp_binding.h"
#include "rtsp_kit.h"
#include "rtsp_test_board.h"

// The live channel's counter table (the media core defines it in the library).
monitor_counter_t mux_get_video_counter[VEXA_MUX_COUNT];

namespace {

using rtsp_test::Board;
using rtsp_test::wait_for;

block_t* make_block(int stream_id, int codec_id, int64_t pts, const std::string& payload, int samples = 0) {
  block_t* b = block_Alloc(static_cast<int>(payload.size()));
  std::memcpy(b->p_buffer, payload.data(), payload.size());
  b->i_buffer = static_cast<int>(payload.size());
  b->stream_id = stream_id;
  b->codec_id = codec_id;
  b->pts = pts;
  b->audio_w[1] = samples;
  return b;
}

// Takes every block now in `f` and returns their payloads (blocks released).
std::vector<std::string> drain(block_fifo_t* f, int wait_ms = 0) {
  std::vector<std::string> out;
  while (block_t* b = block_FifoGetTimeout(f, wait_ms)) {
    out.emplace_back(reinterpret_cast<const char*>(b->p_buffer), static_cast<size_t>(b->i_buffer));
    block_Release(b);
  }
  return out;
}

class LiveSide : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_ = board_.configure(0, 0);
    rtsp_store_callbacks(&cfg_);
    rtsp_fifo_list_add(8);
    blocks_before_ = g_blocks_count;
  }
  void TearDown() override {
    rtsp_fifo_list_release();
    rtsp_store_callbacks(nullptr);
  }
  // The FIFO a live channel with protocol RTSP delivers into.
  block_fifo_t* channel_fifo(int mux) {
    block_fifo_t* f = nullptr;
    EXPECT_EQ(rtsp_mux_open(mux, &f), 0);
    opened_.push_back({mux, f});
    return f;
  }
  void close_channels() {
    for (auto& [mux, f] : opened_) rtsp_mux_close(mux, f);
    opened_.clear();
  }

  Board board_;
  rtsp_configure_t cfg_{};
  int blocks_before_ = 0;
  std::vector<std::pair<int, block_fifo_t*>> opened_;
};

mux_config_s video_channel(int codec, int fps) {
  mux_config_s c{};
  c.mux_e = 1;
  c.video_e = 1;
  c.video_codec = codec;
  c.fps = fps;
  return c;
}

TEST_F(LiveSide, RtspPathNamesTheChannelFromItsFourthCharacter) {
  struct path_case {
    const char* path;
    int mux_e;  // description of the named channel
    int accepted;
    int index;
  };
  const path_case cases[] = {
      {"mux1", 1, 1, 0},     {"mux1.sdp", 1, 1, 0}, {"xyz3", 1, 1, 2},  {"mux8", 1, 1, 7},
      {"mux0", 1, 0, -1},    {"mux9", 1, 0, -1},    {"mux10", 1, 0, -1}, {"mu", 1, 0, -1},
      {"", 1, 0, -1},        {"muxA", 1, 0, -1},    {"mux3", 0, 0, 2},  {"mux3", 2, 0, 2},
  };
  for (const path_case& c : cases) {
    SCOPED_TRACE(c.path);
    for (auto& m : board_.config) m = video_channel(1, 25);
    for (auto& m : board_.config) m.mux_e = c.mux_e;
    board_.last_info_mux = -1;
    rtsp_live_session s{};
    EXPECT_EQ(rtsp_parse_live_suffix(&s, c.path), c.accepted);
    // A channel number out of range never reaches the board.
    EXPECT_EQ(board_.last_info_mux.load(), c.index);
    if (c.index >= 0) {
      EXPECT_EQ(board_.last_protocol.load(), 2);
    }
    if (c.accepted) {
      EXPECT_EQ(s.live_video, 1);
      EXPECT_EQ(s.video_index, c.index);
    } else {
      EXPECT_EQ(s.live_video, 0);
    }
  }
}

TEST_F(LiveSide, RtspSessionTakesTheChannelDescription) {
  mux_config_s& m = board_.config[4];
  m = video_channel(4, 0);
  m.audio_e = 1;
  m.audio_codec = 7;
  m.srate = 48000;
  m.channels = 2;
  m.data_e = 1;
  m.data_type = 1;
  m.mtu = 1200;
  rtsp_live_session s{};
  ASSERT_EQ(rtsp_parse_live_suffix(&s, "mux5"), 1);
  EXPECT_EQ(s.video_codec, 4);
  EXPECT_DOUBLE_EQ(s.video_fps, 30.0) << "fps 0 announces 30";
  EXPECT_EQ(s.rtp_size_limit, 1200);
  EXPECT_EQ(s.live_audio, 1);
  EXPECT_EQ(s.audio_codec, 7);
  EXPECT_EQ(s.audio_samplerate, 48000);
  EXPECT_EQ(s.audio_channels, 2);
  EXPECT_EQ(s.audio_index, 4);
  EXPECT_EQ(s.live_metadata, 1);
  EXPECT_EQ(s.metadata_index, 4);
  EXPECT_EQ(s.data_type, 1);

  m = video_channel(1, 12);
  rtsp_live_session s2{};
  ASSERT_EQ(rtsp_parse_live_suffix(&s2, "mux5"), 1);
  EXPECT_DOUBLE_EQ(s2.video_fps, 12.0);
  EXPECT_EQ(s2.live_audio, 0);
  EXPECT_EQ(s2.live_metadata, 0);
  EXPECT_EQ(s2.rtp_size_limit, 0);

  // Without the board's description callback every client is refused.
  rtsp_store_callbacks(nullptr);
  rtsp_live_session s3{};
  EXPECT_EQ(rtsp_parse_live_suffix(&s3, "mux5"), 0);
}

TEST_F(LiveSide, RtmpNameIsFourCharactersWithoutMetadataOrSizeLimit) {
  struct name_case {
    const char* name;
    int accepted;
    int index;
  };
  const name_case cases[] = {{"mux1", 1, 0}, {"xyz2", 1, 1}, {"mux8", 1, 7}, {"mux10", 0, -1},
                             {"mux0", 0, -1}, {"mux9", 0, -1}, {"mux", 0, -1},  {"mux1.sdp", 0, -1}};
  for (auto& m : board_.config) {
    m = video_channel(1, 10);
    m.audio_e = 1;
    m.audio_codec = 7;
    m.srate = 44100;
    m.channels = 1;
    m.data_e = 1;
    m.mtu = 900;
  }
  for (const name_case& c : cases) {
    SCOPED_TRACE(c.name);
    board_.last_info_mux = -1;
    rtsp_live_session s{};
    EXPECT_EQ(rtmp_parse_live_url(&s, c.name), c.accepted);
    EXPECT_EQ(board_.last_info_mux.load(), c.index);
    if (!c.accepted) continue;
    EXPECT_EQ(board_.last_protocol.load(), 1);
    EXPECT_EQ(s.video_index, c.index);
    EXPECT_DOUBLE_EQ(s.video_fps, 25.0) << "the description's fps is not used";
    EXPECT_EQ(s.audio_samplerate, 44100);
    EXPECT_EQ(s.live_metadata, 0);
    EXPECT_EQ(s.rtp_size_limit, 0);
  }
}

TEST_F(LiveSide, AacDescriptionLineCarriesTheAudioSpecificConfig) {
  struct aac_case {
    int codec, rate, channels;
    const char* config;  // null: no line
  };
  const aac_case cases[] = {{7, 48000, 2, "1190"}, {7, 44100, 1, "1208"}, {7, 22050, 2, "1390"},
                            {7, 8000, 1, "1588"},  {7, 96000, 2, "1010"}, {7, 7350, 1, "1608"},
                            {7, 12345, 1, "1208"}, {1, 8000, 1, nullptr}, {6, 8000, 1, nullptr}};
  for (const aac_case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + "/" + std::to_string(c.channels));
    CLiveAudio* a = CLiveAudio::getInstance(3);
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(a->initCapture(c.codec, c.rate, c.channels, 64000));
    char* line = a->getAuxSDPLine(97);
    if (!c.config) {
      EXPECT_EQ(line, nullptr);
    } else {
      ASSERT_NE(line, nullptr);
      EXPECT_EQ(std::string(line),
                std::string("a=fmtp:97 streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;"
                            "indexdeltalength=3;config=") +
                    c.config);
      delete[] line;
    }
    a->freeInstance(3);
    EXPECT_EQ(CLiveAudio::peekInstance(3), nullptr);
  }
}

TEST_F(LiveSide, InstancesAreSharedPerChannelAndCounted) {
  EXPECT_EQ(CLiveVideo::getInstance(8), nullptr);
  EXPECT_EQ(CLiveVideo::getInstance(-1), nullptr);
  EXPECT_EQ(CLiveAudio::getInstance(8), nullptr);
  EXPECT_EQ(CLiveVideo::getStreamNums(), 8);
  CLiveVideo* a = CLiveVideo::getInstance(2);
  CLiveVideo* b = CLiveVideo::getInstance(2);
  ASSERT_EQ(a, b);
  EXPECT_EQ(a->refCount(), 2);
  EXPECT_EQ(a->index(), 2);
  EXPECT_DOUBLE_EQ(a->fps(), 25.0);
  // The first initCapture sets the values; later ones change nothing.
  EXPECT_TRUE(a->initCapture(4, 1920, 1080, 30.0, 4000));
  EXPECT_TRUE(b->initCapture(1, 640, 480, 10.0, 500));
  EXPECT_EQ(a->codec(), 4);
  EXPECT_EQ(a->width(), 1920);
  EXPECT_DOUBLE_EQ(a->fps(), 30.0);
  a->freeInstance(2);
  EXPECT_EQ(CLiveVideo::peekInstance(2), a);
  a->freeInstance(2);
  EXPECT_EQ(CLiveVideo::peekInstance(2), nullptr);
  CLiveVideo::getInstance(2)->freeInstance(9);  // out of range: nothing
  ASSERT_NE(CLiveVideo::peekInstance(2), nullptr);
  CLiveVideo::peekInstance(2)->freeInstance(2);
}

TEST_F(LiveSide, DemuxChannelRoutesBlocksToTheSourcesOfTheirKind) {
  block_fifo_t* ch = channel_fifo(0);
  block_fifo_t* vf = block_FifoNew();
  block_fifo_t* af = block_FifoNew();
  start_net_demux_channel({vf, nullptr, nullptr, 0}, NET_DEMUX_VIDEO);
  ASSERT_TRUE(wait_for([&] { return board_.starts[0] == 1; }, 2000));
  // A second source of the same channel joins the running task.
  start_net_demux_channel({nullptr, af, nullptr, 0}, NET_DEMUX_AUDIO);
  block_FifoPut(ch, make_block(0, 27, 1, "v1"));
  block_FifoPut(ch, make_block(1, 0, 2, "a1"));
  block_FifoPut(ch, make_block(2, 0, 3, "d1"));  // no data source: released
  block_FifoPut(ch, make_block(0, 27, 4, "v2"));
  ASSERT_TRUE(wait_for([&] { return block_FifoCount(ch) == 0; }, 2000));
  EXPECT_EQ(drain(vf, 200), (std::vector<std::string>{"v1", "v2"}));
  EXPECT_EQ(drain(af, 100), (std::vector<std::string>{"a1"}));

  // The video source leaves; audio goes on, video is released.
  stop_net_demux_channel(0, NET_DEMUX_VIDEO);
  block_FifoPut(ch, make_block(0, 27, 5, "v3"));
  block_FifoPut(ch, make_block(1, 0, 6, "a2"));
  ASSERT_TRUE(wait_for([&] { return block_FifoCount(ch) == 0; }, 2000));
  EXPECT_EQ(drain(af, 200), (std::vector<std::string>{"a2"}));
  EXPECT_TRUE(drain(vf).empty());
  EXPECT_EQ(board_.stops[0].load(), 0);

  stop_net_demux_channel(0, NET_DEMUX_AUDIO);
  EXPECT_EQ(board_.starts[0].load(), 1);
  EXPECT_EQ(board_.stops[0].load(), 1);
  // Stopping a channel without a task changes nothing.
  stop_net_demux_channel(0, NET_DEMUX_AUDIO);
  EXPECT_EQ(board_.stops[0].load(), 1);
  block_FifoRelease(vf);
  block_FifoRelease(af);
  close_channels();
  EXPECT_EQ(g_blocks_count, blocks_before_) << "every block was released";
}

TEST_F(LiveSide, EverySessionsMetadataThreadGetsTheDataUntilItLeaves) {
  block_fifo_t* ch = channel_fifo(5);
  block_fifo_t* d1 = block_FifoNew();
  block_fifo_t* d2 = block_FifoNew();
  start_net_demux_channel({nullptr, nullptr, d1, 5}, NET_DEMUX_DATA);
  ASSERT_TRUE(wait_for([&] { return board_.starts[5] == 1; }, 2000));
  start_net_demux_channel({nullptr, nullptr, d2, 5}, NET_DEMUX_DATA);
  block_FifoPut(ch, make_block(2, 0, 1, "m1"));
  ASSERT_TRUE(wait_for([&] { return block_FifoCount(ch) == 0; }, 2000));
  EXPECT_EQ(drain(d1, 200), (std::vector<std::string>{"m1"}));
  EXPECT_EQ(drain(d2, 200), (std::vector<std::string>{"m1"}));
  // The first session leaves; the second one still gets the data.
  stop_net_demux_channel(5, NET_DEMUX_DATA, d1);
  block_FifoPut(ch, make_block(2, 0, 2, "m2"));
  ASSERT_TRUE(wait_for([&] { return block_FifoCount(ch) == 0; }, 2000));
  EXPECT_EQ(drain(d2, 200), (std::vector<std::string>{"m2"}));
  EXPECT_TRUE(drain(d1).empty());
  EXPECT_EQ(board_.stops[5].load(), 0);
  stop_net_demux_channel(5, NET_DEMUX_DATA, d2);
  EXPECT_EQ(board_.stops[5].load(), 1);
  block_FifoRelease(d1);
  block_FifoRelease(d2);
  close_channels();
  EXPECT_EQ(g_blocks_count, blocks_before_) << "every reference was given back";
}

TEST_F(LiveSide, ChannelStreamedWithoutClientsDoesNotPileUp) {
  block_fifo_t* ch = channel_fifo(7);
  const uint64_t dropped_before = net_demux_idle_dropped();
  // Nobody plays the channel: its blocks are dropped, not kept, and every
  // dropped block is counted, also those put while the FIFO is being emptied.
  // The channel keeps delivering, paced like a stream, across a few rounds
  // of the watch.
  uint64_t put = 0;
  for (int round = 0; round < 5; ++round) {
    const uint64_t seen = net_demux_idle_dropped();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (net_demux_idle_dropped() == seen && std::chrono::steady_clock::now() < end && put < 30000) {
      block_FifoPut(ch, make_block(0, 27, static_cast<int64_t>(put), "frame"));
      ++put;
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  }
  ASSERT_TRUE(wait_for([&] { return block_FifoCount(ch) == 0 && net_demux_idle_dropped() - dropped_before == put; },
                       3000))
      << net_demux_idle_dropped() - dropped_before << " of " << put << " counted, " << block_FifoCount(ch) << " kept";
  EXPECT_TRUE(wait_for([&] { return g_blocks_count == blocks_before_; }, 1000)) << "every dropped block is released";
  // Once a client plays it, the blocks reach the source.
  block_fifo_t* vf = block_FifoNew();
  start_net_demux_channel({vf, nullptr, nullptr, 7}, NET_DEMUX_VIDEO);
  ASSERT_TRUE(wait_for([&] { return board_.starts[7] == 1; }, 2000));
  std::vector<std::string> got;
  for (int i = 0; i < 10; ++i) {
    block_FifoPut(ch, make_block(0, 27, i, "live" + std::to_string(i)));
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
  for (int t = 0; t < 20 && got.size() < 10; ++t)
    for (std::string& p : drain(vf, 100)) got.push_back(p);
  EXPECT_EQ(got.size(), 10u) << "the watch leaves a played channel alone";
  stop_net_demux_channel(7, NET_DEMUX_VIDEO);
  close_channels();
  block_FifoRelease(vf);
}

TEST_F(LiveSide, DemuxChannelStartsOnlyForAFifoOfItsType) {
  block_fifo_t* af = block_FifoNew();
  struct start_case {
    net_demux_params_t params;
    int type;
  };
  const start_case cases[] = {{{nullptr, af, nullptr, 1}, NET_DEMUX_VIDEO},
                              {{nullptr, nullptr, nullptr, 1}, NET_DEMUX_AUDIO},
                              {{af, af, af, 1}, 3}};
  for (const start_case& c : cases) {
    start_net_demux_channel(c.params, c.type);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(board_.starts[1].load(), 0);
  }
  // An audio-only session starts the channel.
  start_net_demux_channel({nullptr, af, nullptr, 1}, NET_DEMUX_AUDIO);
  ASSERT_TRUE(wait_for([&] { return board_.starts[1] == 1; }, 2000));
  stop_net_demux_channel(1, NET_DEMUX_AUDIO);
  EXPECT_EQ(board_.stops[1].load(), 1);
  block_FifoRelease(af);
}

TEST_F(LiveSide, StoppedServersLeaveNoFifoAndEndTheChannelTask) {
  block_fifo_t* out = reinterpret_cast<block_fifo_t*>(1);
  EXPECT_EQ(rtsp_mux_open(8, &out), -1);
  EXPECT_EQ(out, nullptr);
  block_fifo_t* ch = channel_fifo(2);
  block_fifo_t* vf = block_FifoNew();
  start_net_demux_channel({vf, nullptr, nullptr, 2}, NET_DEMUX_VIDEO);
  ASSERT_TRUE(wait_for([&] { return board_.starts[2] == 1; }, 2000));
  // The servers stop: the list empties, the task ends and asks the board to
  // stop the channel.
  rtsp_fifo_list_release();
  EXPECT_EQ(rtsp_fifo_list_size(), 0);
  ASSERT_TRUE(wait_for([&] { return board_.stops[2] == 1; }, 2000));
  block_fifo_t* none = nullptr;
  EXPECT_EQ(rtsp_mux_open(2, &none), -1);
  // The live channel that still delivers keeps a valid FIFO until it closes.
  block_FifoPut(ch, make_block(0, 27, 1, "late"));
  stop_net_demux_channel(2, NET_DEMUX_VIDEO);
  EXPECT_EQ(board_.stops[2].load(), 1);
  close_channels();
  block_FifoRelease(vf);
  EXPECT_EQ(g_blocks_count, blocks_before_);
  // A fresh start gives a fresh list.
  rtsp_fifo_list_add(8);
  EXPECT_EQ(rtsp_fifo_list_size(), 8);
}

void record_video(uint8_t* data, int length, void* context) {
  auto* v = static_cast<std::vector<std::string>*>(context);
  v->emplace_back(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
}

struct audio_rec {
  std::vector<std::string> data;
  std::vector<int> samples;
};
void record_audio(uint8_t* data, int length, int samples, void* context) {
  auto* a = static_cast<audio_rec*>(context);
  a->data.emplace_back(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
  a->samples.push_back(samples);
}

TEST_F(LiveSide, VideoSourceHandsEveryPacketToEverySessionAndTheBoard) {
  block_fifo_t* ch = channel_fifo(1);
  mux_get_video_counter[1] = monitor_counter_t{};
  std::vector<std::string> s1, s2;
  CLiveVideo* v = CLiveVideo::getInstance(1);
  CLiveVideo* v2 = CLiveVideo::getInstance(1);
  ASSERT_EQ(v, v2);
  v->initCapture(1, 1280, 720, 25.0, 2000);
  v->addCallback(record_video, &s1);
  v->addCallback(record_video, &s1);  // listed once
  EXPECT_TRUE(v->startCapture());
  v2->addCallback(record_video, &s2);
  EXPECT_TRUE(v2->startCapture());  // the thread already runs
  ASSERT_TRUE(wait_for([&] { return board_.starts[1] == 1; }, 2000));

  struct pkt {
    int codec_id;
    int server_codec;
    int64_t pts;
    const char* data;
  };
  const pkt pkts[] = {{27, 1, 1000, "h264-a"}, {173, 4, 41000, "h265-b"}, {1, 1, 81000, "own-c"},
                      {4, 4, 121000, "own-d"}, {86018, 86018, 161000, "other-e"}};
  for (const pkt& p : pkts) block_FifoPut(ch, make_block(0, p.codec_id, p.pts, p.data));
  ASSERT_TRUE(wait_for([&] { return s2.size() == 5; }, 3000));
  const std::vector<std::string> want = {"h264-a", "h265-b", "own-c", "own-d", "other-e"};
  EXPECT_EQ(s1, want);
  EXPECT_EQ(s2, want);
  std::vector<rtsp_test::PacketCall> calls = board_.packet_calls();
  ASSERT_EQ(calls.size(), 5u);
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].mux, 1);
    EXPECT_EQ(calls[i].zero, 0);
    EXPECT_EQ(calls[i].codec, pkts[i].server_codec);
    EXPECT_EQ(calls[i].pts, static_cast<uint64_t>(pkts[i].pts));
  }
  EXPECT_EQ(mux_get_video_counter[1].c[1], 5u);

  // One session leaves: only the other one gets the next packet.
  v->delCallback(record_video, &s1);
  block_FifoPut(ch, make_block(0, 27, 201000, "after"));
  ASSERT_TRUE(wait_for([&] { return s2.size() == 6; }, 3000));
  EXPECT_EQ(s1.size(), 5u);
  v->freeInstance(1);
  EXPECT_TRUE(v2->capturing()) << "the thread stops only after both left";
  EXPECT_EQ(board_.stops[1].load(), 0);
  v2->delCallback(record_video, &s2);
  v2->freeInstance(1);
  EXPECT_EQ(CLiveVideo::peekInstance(1), nullptr);
  EXPECT_EQ(board_.starts[1].load(), 1);
  EXPECT_EQ(board_.stops[1].load(), 1);
  close_channels();
}

TEST_F(LiveSide, AudioSourcePassesTheSamplesPerFrame) {
  block_fifo_t* ch = channel_fifo(6);
  audio_rec rec;
  CLiveAudio* a = CLiveAudio::getInstance(6);
  a->initCapture(7, 44100, 1, 64000);
  a->addCallback(record_audio, &rec);
  ASSERT_TRUE(a->startCapture());
  ASSERT_TRUE(wait_for([&] { return board_.starts[6] == 1; }, 2000));
  block_FifoPut(ch, make_block(1, 86018, 10, "aac1", 1024));
  block_FifoPut(ch, make_block(0, 27, 11, "video"));  // no video source: released
  block_FifoPut(ch, make_block(1, 86018, 12, "aac2", 960));
  ASSERT_TRUE(wait_for([&] { return rec.data.size() == 2; }, 3000));
  EXPECT_EQ(rec.data, (std::vector<std::string>{"aac1", "aac2"}));
  EXPECT_EQ(rec.samples, (std::vector<int>{1024, 960}));
  EXPECT_TRUE(board_.packet_calls().empty()) << "audio makes no packet callback";
  a->delCallback(record_audio, &rec);
  a->freeInstance(6);
  EXPECT_EQ(board_.stops[6].load(), 1);
  close_channels();
}

TEST_F(LiveSide, ProducerEntriesReachTheListedSessions) {
  std::vector<std::string> got;
  EXPECT_EQ(media_live_put_video(9, reinterpret_cast<uint8_t*>(const_cast<char*>("x")), 1), 0);
  CLiveVideo* v = CLiveVideo::getInstance(4);
  v->addCallback(record_video, &got);
  std::string p = "pushed";
  EXPECT_EQ(media_live_put_video(4, reinterpret_cast<uint8_t*>(p.data()), static_cast<int>(p.size())), 1);
  EXPECT_EQ(got, (std::vector<std::string>{"pushed"}));
  EXPECT_EQ(v->refCount(), 1) << "the entry gives its reference back";
  v->freeInstance(4);
}

}  // namespace
