// Audio from the network: the ffmpeg command line sends a G.711 A-law tone
// as RTP (unicast or to a multicast group) inside a private network; the
// converter's output frames are decoded again and must carry the tone.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "audio/audio_convert.h"
#include "audio_support.h"
#include "block.h"
#include "oslite.h"
#include "systemlog.h"
#include "unit_wait.h"

namespace {

using audio_test::Background;

// Used by both the record and the sender's address; the two have to agree or no datagram arrives.
constexpr int kPort = 5740;

// The address is a number with the first octet on top, and 0 stands for unicast. The input is
// fixed to A-law at 8000 Hz, which is what sender() produces, while the output rate and bitrate
// travel in rsv40[0] and rsv40[1].
audio_from_network_t record(uint32_t address, int out_codec, int out_rate, int out_channels, int out_bitrate) {
  audio_from_network_t r{};
  r.port = kPort;
  r.address = address;
  r.in_codec = 1;
  r.in_bitrate = 64000;
  r.in_sample_rate = 8000;
  r.out_codec = out_codec;
  r.out_channels = out_channels;
  r.rsv40[0] = out_rate;
  r.rsv40[1] = out_bitrate;
  return r;
}

// -re paces the stream in real time; without it the 30 s of tone would leave in one burst and be
// over before the tests have collected their frames.
std::vector<std::string> sender(const std::string& dest) {
  return {"ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
          "sine=frequency=1000:sample_rate=8000:duration=30", "-ac", "1", "-c:a", "pcm_alaw", "-f", "rtp", dest};
}

// The frames of `f` until `ms` passed, or sooner once more than `enough` came.
std::vector<block_t*> collect(block_fifo_t* f, int ms, size_t enough = SIZE_MAX) {
  std::vector<block_t*> v;
  const uint64_t end = OS_GetMHClock() + static_cast<uint64_t>(ms) * 1000;
  // The wait of 50 ms at a time lets the end time be checked even when nothing comes. The
  // comparison with <= lets one more than `enough` through: 60 returns up to 61 frames, which
  // satisfies a check for more than 60.
  while (OS_GetMHClock() < end && v.size() <= enough)
    if (block_t* b = block_FifoGetTimeout(f, 50)) v.push_back(b);
  return v;
}

void release_all(std::vector<block_t*>& v) {
  for (block_t* b : v) block_Release(b);
  v.clear();
}

std::vector<int16_t> decode(const std::vector<block_t*>& frames, AVCodecID id, int rate, int channels) {
  std::vector<int16_t> pcm;
  const AVCodec* c = avcodec_find_decoder(id);
  AVCodecContext* ctx = avcodec_alloc_context3(c);
  // Raw G.711 frames carry no header, so the decoder has to be told the rate and the channels
  // before it is opened.
  ctx->sample_rate = rate;
  av_channel_layout_default(&ctx->ch_layout, channels);
  // An empty result is how a failure shows; the callers check the number of samples before they
  // use them.
  if (avcodec_open2(ctx, c, nullptr) < 0) {
    avcodec_free_context(&ctx);
    return pcm;
  }
  AVPacket* pkt = av_packet_alloc();
  AVFrame* fr = av_frame_alloc();
  SwrContext* swr = nullptr;
  for (block_t* b : frames) {
    // The packet only borrows the block's bytes, so the blocks must stay unreleased until decoding
    // is done.
    pkt->data = b->p_buffer;
    pkt->size = b->i_buffer;
    if (avcodec_send_packet(ctx, pkt) < 0) continue;
    while (avcodec_receive_frame(ctx, fr) >= 0) {
      // The sample format is known only once a frame is out, so the converter is set up then. It
      // changes the format to interleaved 16-bit and keeps rate and layout.
      if (!swr) {
        swr_alloc_set_opts2(&swr, &fr->ch_layout, AV_SAMPLE_FMT_S16, rate, &fr->ch_layout,
                            static_cast<AVSampleFormat>(fr->format), fr->sample_rate, 0, nullptr);
        swr_init(swr);
      }
      // Room for 64 samples more per channel than the frame holds. swr_convert returns samples per
      // channel, hence the multiplication when they are appended.
      std::vector<int16_t> tmp(static_cast<size_t>(fr->nb_samples + 64) * channels);
      uint8_t* out[1] = {reinterpret_cast<uint8_t*>(tmp.data())};
      int n = swr_convert(swr, out, fr->nb_samples + 64, const_cast<const uint8_t**>(fr->extended_data), fr->nb_samples);
      if (n > 0) pcm.insert(pcm.end(), tmp.begin(), tmp.begin() + static_cast<ptrdiff_t>(n) * channels);
      av_frame_unref(fr);
    }
  }
  // Still null when no frame was decoded, which swr_free accepts.
  swr_free(&swr);
  av_frame_free(&fr);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return pcm;
}

TEST(AudioConvertSdp, DescribesThePayloadTypeOfTheFirstDatagram) {
  char text[512];
  // EF 01 01 01 read from the top byte gives 239.1.1.1.
  audio_convert_sdp(text, sizeof text, 0xEF010101u, 5004, 8, 8000);
  EXPECT_STREQ(text,
               "v=0\no=- 0 0 IN IP4 127.0.0.1\nc=IN IP4 239.1.1.1\nt=0 0\nm=audio 5004 RTP/AVP 8\n"
               "a=rtpmap:8 PCMA/8000/1\na=ptime:20\n");
  // The payload type and the rate follow the arguments, while the encoding name stays PCMA even
  // for the dynamic type 97. Address 0 is written as 0.0.0.0.
  audio_convert_sdp(text, sizeof text, 0, 6000, 97, 16000);
  EXPECT_STREQ(text,
               "v=0\no=- 0 0 IN IP4 127.0.0.1\nc=IN IP4 0.0.0.0\nt=0 0\nm=audio 6000 RTP/AVP 97\n"
               "a=rtpmap:97 PCMA/16000/1\na=ptime:20\n");
}

TEST(AudioConvertCodecs, NumbersOfTheNetworkAudioTable) {
  const int cases[][2] = {{1, AV_CODEC_ID_PCM_ALAW}, {2, AV_CODEC_ID_ADPCM_G726}, {3, AV_CODEC_ID_OPUS},
                          {4, AV_CODEC_ID_MP2},      {5, AV_CODEC_ID_NONE},        {6, AV_CODEC_ID_PCM_MULAW},
                          {7, AV_CODEC_ID_AAC},      {8, AV_CODEC_ID_ADPCM_G722},  {9, AV_CODEC_ID_NONE},
                          {0, AV_CODEC_ID_NONE}};
  // Numbers without a codec give AV_CODEC_ID_NONE; 5 is the one used further down to make the
  // converter fail.
  for (const auto& c : cases) EXPECT_EQ(audio_convert_codec_id(c[0]), c[1]) << c[0];
}

TEST(AudioConvert, UnicastRtpReencodedAsAac) {
  UNIT_REQUIRE_NETNS();
  audio_from_network_t r = record(0, 7, 48000, 1, 64000);
  audio_convert_t* h = open_audio_convert(2, &r);
  ASSERT_NE(h, nullptr);
  block_fifo_t* f = block_FifoNew();
  h->connect(h, f);
  // Started before the sender, so the converter is already on its way to waiting when the first
  // datagram comes.
  h->start(h);
  Background send(sender("rtp://127.0.0.1:" + std::to_string(kPort)));
  ASSERT_TRUE(send.ok());
  const int64_t before = static_cast<int64_t>(OS_GetMHClock());
  // More than 60 frames (1.3 s of the tone, about 47 frames a second); the
  // bound leaves room for the sender's start on a loaded machine.
  std::vector<block_t*> v = collect(f, 20000, 60);
  // Read before the close, so that it bounds the stamps of the frames collected above as closely
  // as it can.
  const int64_t after = static_cast<int64_t>(OS_GetMHClock());
  h->close(h);
  EXPECT_EQ(h, nullptr);
  ASSERT_GT(v.size(), 60u);
  for (block_t* b : v) {
    EXPECT_EQ(b->stream_type, 2);
    EXPECT_EQ(b->stream_id, 1);
    EXPECT_EQ(b->user_w[4], 4);
    // An AAC frame holds 1024 samples per channel.
    EXPECT_EQ(b->audio_w[1], 1024);
    EXPECT_EQ(b->audio_w[2], 48000);
    EXPECT_EQ(b->audio_w[3], 1);
    EXPECT_EQ(b->audio_w[0], 64000);
    // In microseconds with the fraction dropped: 1024 samples at 48000 Hz last 21333.
    EXPECT_EQ(b->duration, 1024 * 1000000 / 48000);
    // Stamped when made, not with the RTP time.
    EXPECT_GE(b->pts, before);
    EXPECT_LE(b->pts, after);
  }
  std::vector<int16_t> pcm = decode(v, AV_CODEC_ID_AAC, 48000, 1);
  // 61 frames of 1024 samples are 62464, so the range taken next lies within the decoded data.
  ASSERT_GT(pcm.size(), 48000u);
  // Leaves out the first quarter of a second, where the codec is still settling, and keeps 0.75 s.
  std::vector<int16_t> mid(pcm.begin() + 12000, pcm.begin() + 48000);
  EXPECT_GT(audio_test::tone_share(mid, 1, 48000, 1000), 0.8);
  // The share is a ratio and says nothing about loudness, so the level is checked on its own.
  EXPECT_GT(audio_test::rms(mid), 1000);
  release_all(v);
  block_FifoRelease(f);
}

TEST(AudioConvert, MulticastGroupIsJoinedAndTwoChannelsGetEveryFrame) {
  UNIT_REQUIRE_NETNS();
  // The private network needs an interface that can do multicast before the group can be joined or
  // sent to.
  ASSERT_EQ(unit_test::add_test_interface("aud0", "10.78.0.1/24", true), 0);
  audio_from_network_t r = record(0xEF010101u, 1, 8000, 1, 64000);  // 239.1.1.1, G.711 A-law out
  audio_convert_t* a = open_audio_convert(2, &r);
  audio_from_network_t other = record(0, 7, 44100, 2, 128000);  // ignored while the converter exists
  audio_convert_t* b = open_audio_convert(5, &other);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  block_fifo_t* fa = block_FifoNew();
  block_fifo_t* fb = block_FifoNew();
  a->connect(a, fa);
  b->connect(b, fb);
  a->start(a);
  b->start(b);
  Background send(sender("rtp://239.1.1.1:" + std::to_string(kPort) + "?ttl=1"));
  ASSERT_TRUE(send.ok());
  // More than ten 1152-sample frames (1.6 s of the tone) reach a: the bound
  // leaves room for the sender's start on a loaded machine, the tone lasts 30 s.
  EXPECT_TRUE(unit_test::wait_until([&] { return block_FifoCount(fa) > 10; }, 20000)) << block_FifoCount(fa);
  a->stop(a);  // b keeps the converter running
  // Taken once as a fixed mark. b's count can pass it only if the converter goes on making frames
  // after a's stop.
  const int count_a = block_FifoCount(fa);
  EXPECT_TRUE(unit_test::wait_until([&] { return block_FifoCount(fb) > count_a; }, 10000))
      << block_FifoCount(fb) << " frames for b, " << count_a << " for a";
  b->stop(b);
  std::vector<block_t*> va = collect(fa, 100);
  std::vector<block_t*> vb = collect(fb, 100);
  ASSERT_GT(va.size(), 10u);
  ASSERT_GE(vb.size(), va.size());
  // Both FIFOs were connected before the first start, so frame i is the same frame in both and b
  // may only have more at the end.
  for (size_t i = 0; i < va.size(); i++) {
    ASSERT_EQ(va[i]->i_buffer, vb[i]->i_buffer);
    EXPECT_EQ(0, std::memcmp(va[i]->p_buffer, vb[i]->p_buffer, static_cast<size_t>(va[i]->i_buffer)));
    EXPECT_EQ(va[i]->stream_type, 2);  // the first open's stream type
    EXPECT_EQ(va[i]->audio_w[2], 8000);
  }
  std::vector<int16_t> pcm = decode(vb, AV_CODEC_ID_PCM_ALAW, 8000, 1);
  // More than one second of audio; a frame here has 1152 samples, so the eleven or more in vb give
  // at least 12672.
  ASSERT_GT(pcm.size(), 8000u);
  EXPECT_GT(audio_test::tone_share(pcm, 1, 8000, 1000), 0.9);
  release_all(va);
  release_all(vb);
  a->close(a);
  b->close(b);
  block_FifoRelease(fa);
  block_FifoRelease(fb);
}

TEST(AudioConvert, OutputCodecNoneEndsTheConverterWithItsMessage) {
  UNIT_REQUIRE_NETNS();
  // The log collector's port, as the supervisor would listen on it.
  int log = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(SYSTEMLOG_PORT);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Bound before the converter starts, because a log datagram sent to a port nobody listens on is
  // lost.
  ASSERT_EQ(::bind(log, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // The mask holds for the whole process, so the old value is kept and put back at the end for the
  // tests that follow.
  const uint64_t old_mask = systemlog_get_mask();
  systemlog_set_mask(1);  // errors
  // Output codec 5 has no entry in the codec table, so the encoder lookup is bound to fail.
  audio_from_network_t r = record(0, 5, 8000, 1, 64000);
  audio_convert_t* h = open_audio_convert(2, &r);
  block_fifo_t* f = block_FifoNew();
  h->connect(h, f);
  h->start(h);
  Background send(sender("rtp://127.0.0.1:" + std::to_string(kPort)));
  // The message follows the sender's first datagram; the sender's start
  // takes seconds on a loaded machine.
  bool seen = false;
  const uint64_t end = OS_GetMHClock() + 30000000;
  char buf[4200];
  while (!seen && OS_GetMHClock() < end) {
    // recv gives up after 200 ms, so the loop gets to check its end time even when no log line
    // arrives.
    timeval tv{0, 200000};
    setsockopt(log, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssize_t n = ::recv(log, buf, sizeof buf - 1, 0);
    // Covers a timeout, where n is -1, and a datagram with a header and no text.
    if (n <= SYSTEMLOG_HEADER_SIZE) continue;
    // recv was given one byte less than the buffer holds, so there is room for this 0 that strstr
    // needs.
    buf[n] = 0;
    if (std::strstr(buf + SYSTEMLOG_HEADER_SIZE, "Error, avcodec_find_encoder")) seen = true;
  }
  EXPECT_TRUE(seen);
  EXPECT_EQ(block_FifoCount(f), 0);
  h->close(h);
  systemlog_set_mask(old_mask);
  ::close(log);
  block_FifoRelease(f);
}

TEST(AudioConvert, StopEndsAThreadStillWaitingForTheFirstDatagram) {
  UNIT_REQUIRE_NETNS();
  audio_from_network_t r = record(0, 7, 48000, 1, 64000);
  audio_convert_t* h = open_audio_convert(2, &r);
  h->start(h);
  // Gives the thread time to reach its wait for a datagram. No sender is started in this test, so
  // nothing but the close can end that wait.
  OS_MSleep(200);
  h->close(h);
  EXPECT_EQ(h, nullptr);
}

}  // namespace
