// Audio decoder element: compressed audio made by the ffmpeg command line,
// decoded and played on the sound-card stand-in, whose playback file must
// carry the tone.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstring>
#include <vector>

#include "audio/audio_decode.h"
#include "audio_support.h"
#include "block.h"
#include "oslite.h"

namespace {

using audio_test::SoundCard;

// Copies the bytes, so the caller's buffer may be freed or reused as soon as this returns. The
// rate goes into audio_w[1] and the channel count into audio_w[3]; passing 0 for both makes a
// block that doesn't describe its own format.
block_t* packet(const uint8_t* data, size_t size, int codec_id, int rate, int channels, int64_t pts) {
  block_t* b = block_Alloc(static_cast<int>(size));
  std::memcpy(b->p_buffer, data, size);
  b->i_buffer = static_cast<int>(size);
  b->codec_id = codec_id;
  b->audio_w[1] = rate;
  b->audio_w[3] = channels;
  b->stream_id = 1;
  b->pts = pts;
  return b;
}

// ADTS frames of an .aac file, one block each.
std::vector<std::vector<uint8_t>> adts_frames(const std::vector<uint8_t>& f) {
  std::vector<std::vector<uint8_t>> out;
  size_t i = 0;
  // Seven bytes is the ADTS header size, so the test keeps the reads up to f[i + 5] inside the
  // buffer. The walk ends at the first position without the 12-bit sync pattern.
  while (i + 7 <= f.size() && f[i] == 0xFF && (f[i + 1] & 0xF0) == 0xF0) {
    // The 13-bit frame length, header included, is spread over three bytes: 2 bits, 8 bits, 3
    // bits. With low bits 0, then 0x2E, then 0xFF it is 0 + 46 * 8 + 7 = 375.
    const size_t len = (static_cast<size_t>(f[i + 3] & 3) << 11) | (static_cast<size_t>(f[i + 4]) << 3) | (f[i + 5] >> 5);
    // A length below 7 can't cover its own header, and a zero would keep the loop at the same
    // place forever. A last frame that runs past the end is left out.
    if (len < 7 || i + len > f.size()) break;
    out.emplace_back(f.begin() + static_cast<ptrdiff_t>(i), f.begin() + static_cast<ptrdiff_t>(i + len));
    i += len;
  }
  return out;
}

// Waits until the decoder has taken every block and the playback file stops growing.
void wait_played(block_fifo_t* in, const std::string& out) {
  size_t last = 0;
  int stable = 0;
  // The clock counts microseconds, so this gives up after ten seconds. Nothing is reported on
  // timeout; the callers' checks on the played samples have to catch it.
  const uint64_t end = OS_GetMHClock() + 10000000;
  while (OS_GetMHClock() < end && stable < 5) {
    OS_MSleep(100);
    const size_t n = audio_test::read_file(out).size();
    // Needs five equal readings in a row, 100 ms apart, with the queue empty. The n > 0 part keeps
    // a file that hasn't been started yet from counting as finished.
    stable = (block_FifoCount(in) == 0 && n == last && n > 0) ? stable + 1 : 0;
    last = n;
  }
}

std::vector<int16_t> played(const std::string& out) {
  std::vector<uint8_t> raw = audio_test::read_file(out);
  std::vector<int16_t> s(raw.size() / 2);
  std::memcpy(s.data(), raw.data(), s.size() * 2);
  return s;
}

TEST(AudioDecode, AacIsResampledToSigned16AndPlayed) {
  unit_test::TempRoot tmp;
  ASSERT_TRUE(audio_test::make_tone(tmp.at("/tone.aac"), 1000, 44100, 2, 2.0, "adts", {"-c:a", "aac"}));
  std::vector<std::vector<uint8_t>> frames = adts_frames(audio_test::read_file(tmp.at("/tone.aac")));
  // Two seconds at 44100 Hz in 1024-sample frames is about 86 frames.
  ASSERT_GT(frames.size(), 80u);
  SoundCard card("");
  block_fifo_t* in = block_FifoNew();
  audio_decode_open_t op{in};
  audio_decode_t* d = audio_decode_open(&op);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->start(d), 0);
  EXPECT_EQ(d->is_running(d), 1);
  int64_t pts = 0;
  // The step is one frame's length, 1024 * 1000000 / 44100 = 23219 us. It is added before the
  // call, so the first block carries 23219 and not 0.
  for (const auto& f : frames) block_FifoPut(in, packet(f.data(), f.size(), AV_CODEC_ID_AAC, 44100, 2, pts += 23219));
  wait_played(in, card.out());
  d->stop(d);
  EXPECT_EQ(d->is_running(d), 0);
  EXPECT_EQ(d->close(d), 0);
  // close is expected to clear the caller's own pointer as it gives up the last use.
  EXPECT_EQ(d, nullptr);
  std::vector<int16_t> s = played(card.out());
  // Two seconds of stereo at 44100 Hz, give or take the codec's edges.
  EXPECT_GT(s.size(), 2u * 44100 * 2 * 9 / 10);
  // The nominal count is 176400 interleaved samples, so the two limits are 158760 and 194040.
  EXPECT_LT(s.size(), 2u * 44100 * 2 * 11 / 10);
  // Offsets count interleaved samples, 88200 to the second: this is the stretch from 0.5 s to 1.5
  // s. The start is even, so the slice begins on the first channel.
  std::vector<int16_t> mid(s.begin() + 44100, s.begin() + 44100 * 3);
  EXPECT_GT(audio_test::tone_share(mid, 2, 44100, 1000), 0.9);
  EXPECT_GT(audio_test::rms(mid), 1000);
  block_FifoRelease(in);
}

TEST(AudioDecode, G711IsPlayedDirectly) {
  unit_test::TempRoot tmp;
  ASSERT_TRUE(audio_test::make_tone(tmp.at("/tone.alaw"), 1000, 8000, 1, 2.0, "alaw"));
  const std::vector<uint8_t> alaw = audio_test::read_file(tmp.at("/tone.alaw"));
  ASSERT_EQ(alaw.size(), 16000u);
  SoundCard card("");
  block_fifo_t* in = block_FifoNew();
  audio_decode_open_t op{in};
  audio_decode_t* d = audio_decode_open(&op);
  ASSERT_NE(d, nullptr);
  d->start(d);
  // 160 bytes are 20 ms of 8000 Hz mono, and at 125 us a sample the times advance by 20000 us.
  // 16000 divides evenly by 160, so the fixed size never reads past the end.
  for (size_t i = 0; i < alaw.size(); i += 160)
    block_FifoPut(in, packet(alaw.data() + i, 160, AV_CODEC_ID_PCM_ALAW, 8000, 1, static_cast<int64_t>(i) * 125));
  wait_played(in, card.out());
  d->close(d);
  std::vector<int16_t> s = played(card.out());
  // One A-law byte expands to one 16-bit sample, so the counts match exactly only if the sound is
  // neither resampled nor duplicated to stereo.
  ASSERT_EQ(s.size(), alaw.size());
  EXPECT_GT(audio_test::tone_share(s, 1, 8000, 1000), 0.9);
  block_FifoRelease(in);
}

TEST(AudioDecode, BlockWithoutAudioWordsIsTakenAsStereoAt48k) {
  // Signed 16-bit PCM passes unchanged: what is played equals what was sent,
  // in whole stereo frames.
  unit_test::TempRoot tmp;
  ASSERT_TRUE(audio_test::make_tone(tmp.at("/tone.raw"), 1000, 48000, 2, 0.5));
  const std::vector<uint8_t> pcm = audio_test::read_file(tmp.at("/tone.raw"));
  SoundCard card("");
  block_fifo_t* in = block_FifoNew();
  audio_decode_open_t op{in};
  audio_decode_t* d = audio_decode_open(&op);
  d->start(d);
  // 3840 bytes are 960 stereo frames, 20 ms at 48000 Hz. The min keeps a shorter last piece inside
  // the buffer.
  for (size_t i = 0; i < pcm.size(); i += 3840)
    block_FifoPut(in, packet(pcm.data() + i, std::min<size_t>(3840, pcm.size() - i), AV_CODEC_ID_PCM_S16LE, 0, 0, 0));
  wait_played(in, card.out());
  d->close(d);
  EXPECT_EQ(audio_test::read_file(card.out()), pcm);
  block_FifoRelease(in);
}

TEST(AudioDecode, CodecWithoutDecoderEndsTheTaskAndLeavesLaterBlocks) {
  SoundCard card("");
  block_fifo_t* in = block_FifoNew();
  audio_decode_open_t op{in};
  audio_decode_t* d = audio_decode_open(&op);
  d->start(d);
  const uint8_t junk[32] = {};
  block_FifoPut(in, packet(junk, sizeof junk, AV_CODEC_ID_NONE, 8000, 1, 0));
  // Gives the task time to take the first block and end. Without the pause the count below could
  // not tell blocks left by an ended task from blocks not reached yet.
  OS_MSleep(300);
  for (int i = 0; i < 3; i++) block_FifoPut(in, packet(junk, sizeof junk, AV_CODEC_ID_NONE, 8000, 1, 0));
  OS_MSleep(300);
  EXPECT_EQ(block_FifoCount(in), 3);
  EXPECT_TRUE(audio_test::read_file(card.out()).empty());
  d->close(d);
  EXPECT_EQ(d, nullptr);
  // The three blocks nobody took are still queued and are dropped before the fifo itself goes.
  block_FifoEmpty(in);
  block_FifoRelease(in);
}

TEST(AudioDecode, OpenNeedsAnInputAndCloseCountsUses) {
  EXPECT_EQ(audio_decode_open(nullptr), nullptr);
  audio_decode_open_t none{nullptr};
  EXPECT_EQ(audio_decode_open(&none), nullptr);
  block_fifo_t* in = block_FifoNew();
  audio_decode_open_t op{in};
  audio_decode_t* d = audio_decode_open(&op);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->connect(d, in), 0);
  EXPECT_EQ(d->disconnect(d, in), 0);
  d->start(d);
  // Starting a running element counts as a further use, which is why two closes are needed below.
  d->start(d);
  // The first close only gives back one use while the element runs.
  EXPECT_EQ(d->close(d), 1);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->is_running(d), 1);
  EXPECT_EQ(d->close(d), 0);
  EXPECT_EQ(d, nullptr);
  audio_decode_t* e = audio_decode_open(&op);
  ASSERT_NE(e, nullptr);
  // The call goes through e, but the argument is null: the function has to accept that and answer
  // 0.
  EXPECT_EQ(e->is_running(nullptr), 0);
  EXPECT_EQ(e->is_running(e), 0);
  // An element that was never started closes in one step.
  EXPECT_EQ(e->close(e), 0);
  block_FifoRelease(in);
}

}  // namespace
