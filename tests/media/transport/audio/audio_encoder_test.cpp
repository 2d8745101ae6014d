// Audio encoder element: PCM blocks in, compressed frames out. Every codec
// is decoded back with libavcodec and must carry the tone it was given;
// the header words, frame timing and buffering are checked on the blocks.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include <cmath>
#include <cstring>
#include <vector>

#include "audio/audio_encoder.h"
#include "audio_support.h"
#include "block.h"
#include "oslite.h"

namespace {

// Interleaved s16 sine, `frames` long.
std::vector<int16_t> sine(int freq, int rate, int channels, int frames, int offset = 0) {
  // `offset` is the number of frames already sent, so consecutive chunks join without a jump in
  // phase. Every channel gets the same sample. The peak of 8000 means an RMS near 5650, well above
  // the limit of 2000 used later.
  std::vector<int16_t> s(static_cast<size_t>(frames) * channels);
  for (int i = 0; i < frames; i++)
    for (int c = 0; c < channels; c++)
      s[static_cast<size_t>(i) * channels + c] =
          static_cast<int16_t>(8000 * std::sin(2 * M_PI * freq * (i + offset) / rate));
  return s;
}

// The block gets only its bytes, size and time. It says nothing about rate or channels, so the
// samples must match the src_ fields given to the encoder at open. The fifo takes the block over.
void put_pcm(block_fifo_t* f, const std::vector<int16_t>& s, int64_t pts) {
  block_t* b = block_Alloc(static_cast<int>(s.size() * 2));
  std::memcpy(b->p_buffer, s.data(), s.size() * 2);
  b->i_buffer = static_cast<int>(s.size() * 2);
  b->pts = pts;
  block_FifoPut(f, b);
}

// Collects until the fifo stays empty for 50 ms with at least `at_least` blocks in hand, or until
// the deadline. The result can therefore be longer than asked for, or shorter on timeout, so
// callers check the size. The caller owns the blocks and hands them to release_all.
std::vector<block_t*> take_all(block_fifo_t* f, size_t at_least, int timeout_ms = 5000) {
  std::vector<block_t*> out;
  const uint64_t end = OS_GetMHClock() + static_cast<uint64_t>(timeout_ms) * 1000;
  while (OS_GetMHClock() < end) {
    block_t* b = block_FifoGetTimeout(f, 50);
    if (b) {
      out.push_back(b);
      // Skips the count test, so blocks that are already queued are still collected once enough
      // have come.
      continue;
    }
    if (out.size() >= at_least) break;
  }
  return out;
}

void release_all(std::vector<block_t*>& v) {
  for (block_t* b : v) block_Release(b);
  v.clear();
}

// Decodes the frames with libavcodec into interleaved s16 at the stream's rate.
std::vector<int16_t> decode(const std::vector<block_t*>& frames, int codec_id, int rate, int channels) {
  std::vector<int16_t> pcm;
  const AVCodec* c = avcodec_find_decoder(static_cast<AVCodecID>(codec_id));
  // No decoder, or one that fails to open, gives an empty vector, which the caller's size check
  // turns into a failure.
  if (!c) return pcm;
  AVCodecContext* ctx = avcodec_alloc_context3(c);
  // Headerless formats such as G.711 carry neither rate nor channel count, so both are set before
  // the decoder is opened.
  ctx->sample_rate = rate;
  av_channel_layout_default(&ctx->ch_layout, channels);
  if (avcodec_open2(ctx, c, nullptr) < 0) {
    avcodec_free_context(&ctx);
    return pcm;
  }
  AVPacket* pkt = av_packet_alloc();
  AVFrame* fr = av_frame_alloc();
  SwrContext* swr = nullptr;
  // One packet may yield no frame or several, so this reads until the decoder returns an error
  // code, which covers both "needs more input" and "end of stream". It runs after each packet and
  // once more after the flush.
  auto take = [&]() {
    while (avcodec_receive_frame(ctx, fr) >= 0) {
      // The converter is made from the first decoded frame, because the decoder's sample format
      // and layout are known for certain only then.
      if (!swr) {
        AVChannelLayout l;
        av_channel_layout_default(&l, channels);
        swr_alloc_set_opts2(&swr, &l, AV_SAMPLE_FMT_S16, rate, &fr->ch_layout, static_cast<AVSampleFormat>(fr->format),
                            fr->sample_rate, 0, nullptr);
        swr_init(swr);
      }
      // The 256 extra frames leave room for samples the converter may still hold from an earlier
      // call.
      std::vector<int16_t> tmp(static_cast<size_t>(fr->nb_samples + 256) * channels);
      uint8_t* out[1] = {reinterpret_cast<uint8_t*>(tmp.data())};
      int n = swr_convert(swr, out, fr->nb_samples + 256, const_cast<const uint8_t**>(fr->extended_data),
                          fr->nb_samples);
      // swr_convert returns samples per channel, so the count is multiplied by the channels to get
      // interleaved values.
      if (n > 0) pcm.insert(pcm.end(), tmp.begin(), tmp.begin() + static_cast<ptrdiff_t>(n) * channels);
      av_frame_unref(fr);
    }
  };
  for (block_t* b : frames) {
    // The packet only borrows the block's bytes. The blocks stay with the caller, and freeing the
    // packet leaves them alone.
    pkt->data = b->p_buffer;
    pkt->size = b->i_buffer;
    if (avcodec_send_packet(ctx, pkt) >= 0) take();
  }
  // A null packet switches the decoder to draining, and the last call to take collects the frames
  // it was holding back.
  avcodec_send_packet(ctx, nullptr);
  take();
  swr_free(&swr);
  av_frame_free(&fr);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return pcm;
}

// Owns an encoder with one input and one output fifo. The fifos are made by the member
// initialisers, so both exist before the constructor body opens the encoder. The input in the
// given parameters is replaced. `enc` stays null if opening fails, so tests check it first.
struct Element {
  block_fifo_t* in = block_FifoNew();
  block_fifo_t* out = block_FifoNew();
  audio_encoder_t* enc = nullptr;
  explicit Element(audio_enc_params_t p) {
    p.input = in;
    enc = audio_enc_open(p);
    if (enc) enc->connect(enc, out);
  }
  ~Element() {
    // The encoder is closed before the fifos it reads and writes are released.
    if (enc) enc->close(enc);
    block_FifoRelease(in);
    block_FifoRelease(out);
  }
};

// The source side is fixed at 44100 Hz stereo s16, which is what the tests feed through sine and
// put_pcm. Only the target side varies, and a `kbps` of 0 asks for the codec's default bit rate.
audio_enc_params_t params(int codec, int rate, int channels, int kbps = 0) {
  audio_enc_params_t p{};
  p.src_sample_rate = 44100;
  p.src_channels = 2;
  p.src_format = AV_SAMPLE_FMT_S16;
  p.codec = codec;
  p.sample_rate = rate;
  p.channels = channels;
  p.bitrate = kbps;
  p.format = AV_SAMPLE_FMT_S16;
  p.stream_type = 1;
  return p;
}

// Some codecs override the request, and the table lists both sides. Codec 1 is asked for 48000 Hz
// stereo but runs at 8000 Hz mono, and codec 3 turns 44100 Hz stereo into 48000 Hz mono, while
// codec 7 keeps what it is given.
TEST(AudioEncoder, EveryCodecCarriesTheToneWithItsFormatWords) {
  struct Case {
    int codec;
    int rate, channels;        // asked for
    int out_rate, out_ch;      // what the encoder runs at
    int codec_id;
    int frame_size;
    int bps;                   // bytes per sample of the encoder format
    int kbps = 0;
  } cases[] = {
      {1, 48000, 2, 8000, 1, AV_CODEC_ID_PCM_ALAW, 1024, 2},
      {2, 48000, 2, 48000, 2, AV_CODEC_ID_AAC, 1024, 4},
      {3, 44100, 2, 48000, 1, AV_CODEC_ID_OPUS, 960, 4},
      {4, 44100, 2, 44100, 2, AV_CODEC_ID_MP2, 1152, 2, 128},  // MP2 takes only its table's rates
      {5, 44100, 2, 44100, 2, AV_CODEC_ID_MP3, 1152, 2},
      {6, 16000, 1, 8000, 1, AV_CODEC_ID_PCM_MULAW, 1024, 2},
      {7, 44100, 1, 44100, 1, AV_CODEC_ID_AAC, 1024, 4},
      {8, 16000, 1, 16000, 1, AV_CODEC_ID_ADPCM_G722, 1024, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "codec " << c.codec);
    audio_enc_params_t p = params(c.codec, c.rate, c.channels, c.kbps);
    // Differs from the 1 set by params, so the check on the blocks shows that the value is passed
    // through.
    p.stream_type = 5;
    Element e(p);
    ASSERT_NE(e.enc, nullptr);
    ASSERT_EQ(e.enc->start(e.enc), 0);
    // Two seconds of a 1 kHz tone in 100 ms chunks.
    for (int i = 0; i < 20; i++) put_pcm(e.in, sine(1000, 44100, 2, 4410, i * 4410), 1000000 + i * 100000);
    // Whole frames in two seconds, rounded down: 16000 / 1024 = 15 for codec 1, 96000 / 1024 = 93
    // for codec 2 and 96000 / 960 = 100 for codec 3.
    const size_t whole = static_cast<size_t>(2 * c.out_rate / c.frame_size);
    std::vector<block_t*> frames = take_all(e.out, whole - 5);
    ASSERT_GE(frames.size(), whole - 5);  // encoders keep up to a few frames back
    ASSERT_LE(frames.size(), whole);
    for (block_t* b : frames) {
      EXPECT_EQ(b->stream_id, 1);
      EXPECT_EQ(b->stream_type, 5);
      EXPECT_EQ(b->user_w[4], c.codec_id);
      EXPECT_EQ(b->audio_w[1], c.frame_size);
      EXPECT_EQ(b->audio_w[2], c.out_rate);
      EXPECT_EQ(b->audio_w[3], c.out_ch);
      EXPECT_GT(b->audio_w[0], 0);
      EXPECT_EQ(b->user_g, c.bps);
      // The size of the uncompressed frame, not of the payload: 1 * 1024 * 2 = 2048 for codec 1, 2
      // * 1024 * 4 = 8192 for codec 2.
      EXPECT_EQ(b->audio_bytes, c.out_ch * c.frame_size * c.bps);
      // In microseconds, rounded down: 128000 for 1024 samples at 8000 Hz, 20000 for 960 at 48000
      // Hz.
      EXPECT_EQ(b->duration, static_cast<int64_t>(c.frame_size) * 1000000 / c.out_rate);
      EXPECT_GT(b->i_buffer, 0);
    }
    std::vector<int16_t> pcm = decode(frames, c.codec_id, c.out_rate, c.out_ch);
    // Leave out the codecs' start-up and compare the rest with the tone.
    ASSERT_GT(pcm.size(), static_cast<size_t>(c.out_rate * c.out_ch));
    // From a quarter second to one second, scaled by the channels so the slice starts on a whole
    // frame. For codec 1 that is samples 2000 to 8000. The assertion above guarantees that the end
    // exists.
    std::vector<int16_t> mid(pcm.begin() + static_cast<ptrdiff_t>(c.out_rate / 4) * c.out_ch,
                             pcm.begin() + static_cast<ptrdiff_t>(c.out_rate) * c.out_ch);
    EXPECT_GT(audio_test::tone_share(mid, c.out_ch, c.out_rate, 1000), 0.8);
    // A counter-check at a frequency that was never sent: noise or distortion spread over the
    // spectrum would fail here.
    EXPECT_LT(audio_test::tone_share(mid, c.out_ch, c.out_rate, 1700), 0.05);
    EXPECT_GT(audio_test::rms(mid), 2000);
    audio_enc_counters_t n{};
    e.enc->get_counters(e.enc, &n);
    // Input is counted in chunks and output in frames, so the two numbers are unrelated. The
    // single fifo is the one Element connected.
    EXPECT_EQ(n.blocks_in, 20u);
    EXPECT_EQ(n.frames_out, frames.size());
    EXPECT_EQ(n.fifo_count, 1);
    release_all(frames);
  }
}

TEST(AudioEncoder, FramesOfExactSizeAndTheirTimes) {
  // AAC takes 1024-sample frames: a 4410-sample chunk makes four and leaves
  // 314 samples for the next; each frame is 1024 * 1000000 / 44100 us later.
  Element e(params(7, 44100, 2));
  ASSERT_NE(e.enc, nullptr);
  e.enc->start(e.enc);
  const int64_t t0 = 5000000;
  for (int i = 0; i < 10; i++) put_pcm(e.in, sine(440, 44100, 2, 4410, i * 4410), t0 + i * 100000);
  std::vector<block_t*> frames = take_all(e.out, 40);
  e.enc->stop(e.enc);
  // 44100 samples make 43 whole frames; the encoder keeps its delay back.
  ASSERT_GE(frames.size(), 40u);
  ASSERT_LE(frames.size(), 43u);
  int same_chunk_steps = 0;
  for (size_t i = 1; i < frames.size(); i++) {
    const int64_t d = frames[i]->pts - frames[i - 1]->pts;
    EXPECT_GT(d, 0);
    // 1024 * 1000000 / 44100 is 23219.95, and the fraction is cut off.
    if (d == 23219) same_chunk_steps++;
  }
  // Most steps are inside a chunk; the others start at the next chunk's time.
  EXPECT_GE(same_chunk_steps, 25);
  for (block_t* b : frames) {
    const int64_t rel = b->pts - t0;
    const int64_t chunk = rel / 100000;
    // Each time must be its chunk's start plus a whole number of frame steps. For 246438 past t0
    // the chunk is 2, and the remaining 46438 is exactly two steps. Even a fifth frame, at 92876,
    // stays below 100000, so the division always finds the right chunk.
    EXPECT_EQ((rel - chunk * 100000) % 23219, 0) << rel;
  }
  release_all(frames);
}

TEST(AudioEncoder, DefaultBitRates) {
  struct Case {
    int codec, rate, channels, kbps;
    int64_t bitrate;
  } cases[] = {{7, 48000, 2, 0, 219428}, {2, 44100, 1, 0, 100800}, {8, 16000, 1, 0, 64000},
               {1, 8000, 1, 0, 64000},   {6, 8000, 1, -5, 64000},  {4, 44100, 2, 0, 88200},
               {7, 48000, 2, 128, 128000}};
  // A positive `kbps` is simply multiplied by 1000, so 128 gives 128000. Zero and negative values
  // both select the default, as the row with -5 shows.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "codec " << c.codec << " kbps " << c.kbps);
    EXPECT_EQ(audio_enc_default_bitrate(c.codec, c.rate, c.channels, c.kbps), c.bitrate);
  }
  // What the encoder puts into its blocks.
  Element e(params(7, 48000, 2));
  ASSERT_NE(e.enc, nullptr);
  e.enc->start(e.enc);
  for (int i = 0; i < 5; i++) put_pcm(e.in, sine(440, 44100, 2, 4410, i * 4410), i * 100000);
  std::vector<block_t*> frames = take_all(e.out, 4);
  ASSERT_FALSE(frames.empty());
  // The same figure as the table's first row, so the word in the block agrees with the function's
  // answer.
  EXPECT_EQ(frames[0]->audio_w[0], 219428);
  release_all(frames);
}

TEST(AudioEncoder, UnknownCodecNumbersFailToOpen) {
  // 0 and 9 sit just outside the numbers 1 to 8 that the codec table above opens.
  for (int codec : {0, 9, -1, 100}) {
    audio_enc_params_t p = params(codec, 44100, 2);
    p.input = nullptr;
    EXPECT_EQ(audio_enc_open(p), nullptr) << codec;
  }
}

// The big block holds 71680 frames against a limit of 64 * 1024 = 65536. Source and encoder both
// run at 44100 Hz, so resampling doesn't change that count.
TEST(AudioEncoder, OversizedInputIsDroppedAndEncodingGoesOn) {
  Element e(params(7, 44100, 2));
  ASSERT_NE(e.enc, nullptr);
  e.enc->start(e.enc);
  // More than 64 encoder frames in one block cannot be buffered.
  put_pcm(e.in, sine(440, 44100, 2, 1024 * 70), 0);
  for (int i = 0; i < 10; i++) put_pcm(e.in, sine(440, 44100, 2, 4410, i * 4410), 1000000 + i * 100000);
  std::vector<block_t*> frames = take_all(e.out, 40);
  EXPECT_GE(frames.size(), 40u);
  EXPECT_LE(frames.size(), 43u);
  // The dropped block had time 0 and the good ones start at 1000000, so an earlier time would mean
  // that some of its samples got through.
  for (block_t* b : frames) EXPECT_GE(b->pts, 1000000);
  audio_enc_counters_t n{};
  e.enc->get_counters(e.enc, &n);
  // The dropped block is counted too: one plus ten.
  EXPECT_EQ(n.blocks_in, 11u);
  release_all(frames);
}

TEST(AudioEncoder, OutputsAreListedOnceAndEachGetsItsCopy) {
  Element e(params(1, 8000, 1));
  ASSERT_NE(e.enc, nullptr);
  block_fifo_t* second = block_FifoNew();
  // Element has already connected this fifo, so the repeat must not add an entry; the count below
  // is 2, not 3.
  e.enc->connect(e.enc, e.out);
  e.enc->connect(e.enc, second);
  audio_enc_counters_t n{};
  e.enc->get_counters(e.enc, &n);
  EXPECT_EQ(n.fifo_count, 2);
  e.enc->start(e.enc);
  for (int i = 0; i < 5; i++) put_pcm(e.in, sine(440, 44100, 2, 4410, i * 4410), i * 100000);
  // Half a second at 8000 Hz is 4000 samples, which fill three 1024-sample frames.
  std::vector<block_t*> a = take_all(e.out, 3);
  // Stopped before the second fifo is read, so no new frame can arrive there while the two lists
  // are compared.
  e.enc->stop(e.enc);
  std::vector<block_t*> b = take_all(second, a.size(), 500);
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); i++) {
    // Same bytes but separate blocks: both lists are released below, each by its own owner.
    EXPECT_NE(a[i], b[i]);
    ASSERT_EQ(a[i]->i_buffer, b[i]->i_buffer);
    EXPECT_EQ(0, std::memcmp(a[i]->p_buffer, b[i]->p_buffer, static_cast<size_t>(a[i]->i_buffer)));
  }
  // The encoder lives until the end of the test, so it must let go of this fifo before the fifo is
  // released.
  e.enc->disconnect(e.enc, second);
  e.enc->get_counters(e.enc, &n);
  EXPECT_EQ(n.fifo_count, 1);
  release_all(a);
  release_all(b);
  block_FifoRelease(second);
}

TEST(AudioEncoder, AacFramesDecodeWithTheCommandLineDecoder) {
  // The frames as ADTS (what a TS carries) read back by ffmpeg.
  unit_test::TempRoot tmp;
  Element e(params(7, 48000, 1));
  ASSERT_NE(e.enc, nullptr);
  e.enc->start(e.enc);
  for (int i = 0; i < 20; i++) put_pcm(e.in, sine(1000, 44100, 2, 4410, i * 4410), i * 100000);
  std::vector<block_t*> frames = take_all(e.out, 80);
  ASSERT_GE(frames.size(), 80u);
  std::string adts;
  for (block_t* b : frames) {
    const int len = b->i_buffer + 7;
    const int sr_index = 3;  // 48000
    // A seven-byte ADTS header without checksum. The third byte holds the AAC-LC profile and the
    // rate index, the fourth the mono channel setting and the top bits of the length. The length
    // counts the header too: for 375 the last three bytes are 0x2E, 0xFF and 0xFC, that is 375 >>
    // 3 = 46, then the low bits 7 shifted up by five and filled with 0x1F.
    uint8_t h[7] = {0xFF, 0xF1, static_cast<uint8_t>((1 << 6) | (sr_index << 2)), static_cast<uint8_t>((1 << 6) | (len >> 11)),
                    static_cast<uint8_t>((len >> 3) & 0xFF), static_cast<uint8_t>(((len & 7) << 5) | 0x1F), 0xFC};
    adts.append(reinterpret_cast<const char*>(h), 7);
    adts.append(reinterpret_cast<const char*>(b->p_buffer), static_cast<size_t>(b->i_buffer));
  }
  // The bytes have been copied into `adts`, so the blocks are no longer needed.
  release_all(frames);
  tmp.write("/a.aac", adts);
  ASSERT_EQ(cmdr_run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "aac", "-i", tmp.at("/a.aac"), "-f",
                      "s16le", "-ac", "1", "-ar", "48000", tmp.at("/a.raw")},
                     {CMDR_QUIET}),
            0);
  std::vector<uint8_t> raw = audio_test::read_file(tmp.at("/a.raw"));
  std::vector<int16_t> pcm(raw.size() / 2);
  std::memcpy(pcm.data(), raw.data(), pcm.size() * 2);
  ASSERT_GT(pcm.size(), 48000u);
  // Mono at 48000 Hz, so this is again a quarter second to one second, past the decoder's
  // start-up.
  std::vector<int16_t> mid(pcm.begin() + 12000, pcm.begin() + 48000);
  EXPECT_GT(audio_test::tone_share(mid, 1, 48000, 1000), 0.8);
}

}  // namespace
