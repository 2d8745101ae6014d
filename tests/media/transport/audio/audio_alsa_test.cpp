// ALSA access over the sound-card stand-in: opening by request, the one
// second read size, reads with their capture time, whole-frame writes and
// recovery after an overrun.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "audio/alsa_access.h"
#include "audio_support.h"
#include "oslite.h"

namespace {

using audio_test::SoundCard;

// Builds a request for alsa_open directly, without alsa_stream_open. Stream 1 is capture and is
// opened nonblocking, 0 is playback and blocks.
alsa_open_t request(int32_t codec_id, int32_t rate, int32_t channels, int32_t stream, const char* dev = "") {
  alsa_open_t r{};
  std::snprintf(r.device, sizeof r.device, "%s", dev);
  r.codec_id = codec_id;
  r.nonblock = stream == 1;
  r.sample_rate = rate;
  r.channels = channels;
  r.stream = stream;
  return r;
}

// A handle from alsa_open belongs to the caller. The PCM is closed first because the handle holds
// the only pointer to it here; null is accepted.
void close_handle(alsa_handle_t* h) {
  if (!h) return;
  snd_pcm_close(h->pcm);
  delete h;
}

TEST(AlsaOpen, SampleFormatsByCodecId) {
  SoundCard card("");
  struct Case {
    int32_t codec_id;
    int bytes;  // 0: refused
  } cases[] = {{0, 2},      {65536, 2}, {65537, 2}, {65538, 2}, {65539, 2}, {65540, 1}, {65541, 1},
               {65542, 1},  {65543, 1}, {65544, 4}, {65545, 4}, {65546, 4}, {65547, 4}, {65548, 3},
               {65549, 3},  {65550, 3}, {65551, 3}, {65556, 4}, {65557, 4}, {65558, 8}, {65559, 8},
               {65552, 0},  {65555, 0}, {65560, 0}, {86018, 0}, {1, 0},     {-1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codec_id);
    alsa_open_t r = request(c.codec_id, 48000, 2, 0);
    alsa_handle_t* h = nullptr;
    const int res = alsa_open(&r, &h);
    if (c.bytes == 0) {
      EXPECT_EQ(res, -1);
      // h is set to null anew for each case, so this shows that a refusal hands out no handle.
      EXPECT_EQ(h, nullptr);
      continue;
    }
    ASSERT_EQ(res, 0);
    ASSERT_NE(h, nullptr);
    // The table gives bytes per sample and the request has two channels: id 65536 makes frames of
    // 4 bytes, 65548 frames of 6.
    EXPECT_EQ(h->frame_size, 2 * c.bytes);
    EXPECT_EQ(h->sample_rate, 48000);
    EXPECT_GT(h->period_size, 0);
    EXPECT_STREQ(h->request.device, "default");
    // The handle keeps the request as it was resolved, not as it was given: codec id 0 is entered
    // as 65536.
    EXPECT_EQ(h->request.codec_id, c.codec_id == 0 ? 65536 : c.codec_id);
    close_handle(h);
  }
}

TEST(AlsaOpen, MissingDeviceOrBadDirectionGivesNoStream) {
  SoundCard card("");
  alsa_stream_param_t p{2, 48000, 16, "no_such_pcm"};
  EXPECT_EQ(alsa_stream_open(ALSA_STREAM_CAPTURE, p), nullptr);
  // With a valid device name again, the next refusal can come from the direction value 2 alone.
  p.device = "default";
  EXPECT_EQ(alsa_stream_open(2, p), nullptr);
  // Playback takes the channel count as given: 0 is refused by the device.
  alsa_stream_param_t none{0, 48000, 16, "default"};
  EXPECT_EQ(alsa_stream_open(ALSA_STREAM_PLAYBACK, none), nullptr);
  // The same parameters with a valid direction do open, so the nulls above are due to the values
  // that were changed.
  alsa_stream_s* s = alsa_stream_open(ALSA_STREAM_PLAYBACK, p);
  ASSERT_NE(s, nullptr);
  // alsa_close takes the pointer by reference and sets it to null, which the next line relies on.
  s->alsa_close(s);
  EXPECT_EQ(s, nullptr);
}

TEST(AlsaOpen, DeviceWhoseInputIsMissingFailsToOpen) {
  unit_test::TempRoot tmp;
  SoundCard card(tmp.at("/absent.raw"));
  alsa_stream_param_t p{2, 48000, 16, "default"};
  EXPECT_EQ(alsa_stream_open(ALSA_STREAM_CAPTURE, p), nullptr);
}

TEST(AlsaCapture, ZeroChannelsOpensMonoAndEightBitsUnsigned) {
  SoundCard card("");
  struct Case {
    // A frame is the channel count, at least 1 for capture, times the bytes per sample: 2 channels
    // of 16 bits give 4, and 0 channels of 8 bits give 1.
    int32_t channels, bits, frame_size, codec_id;
  } cases[] = {{0, 16, 2, 65536}, {1, 16, 2, 65536}, {2, 16, 4, 65536}, {2, 8, 2, 65541}, {0, 8, 1, 65541}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.channels << "ch " << c.bits << "bit");
    alsa_stream_param_t p{c.channels, 8000, c.bits, ""};
    alsa_stream_s* s = alsa_stream_open(ALSA_STREAM_CAPTURE, p);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->handle->frame_size, c.frame_size);
    EXPECT_EQ(s->handle->request.codec_id, c.codec_id);
    EXPECT_EQ(s->handle->request.nonblock, 1);
    // One second of audio in bytes, for example 4 * 8000 = 32000 for 16-bit stereo.
    EXPECT_EQ(s->get_read_size(s), c.frame_size * 8000);
    s->alsa_close(s);
  }
}

TEST(AlsaCapture, ReadsTheDeviceDataWithItsCaptureTime) {
  unit_test::TempRoot tmp;
  const std::string tone = tmp.at("/tone.raw");
  ASSERT_TRUE(audio_test::make_tone(tone, 1000, 48000, 2, 2.0));
  const std::vector<uint8_t> ref = audio_test::read_file(tone);
  SoundCard card(tone);
  alsa_stream_param_t p{2, 48000, 16, "default"};
  alsa_stream_s* s = alsa_stream_open(ALSA_STREAM_CAPTURE, p);
  ASSERT_NE(s, nullptr);
  const int32_t size = s->get_read_size(s);
  ASSERT_EQ(size, 192000);
  std::vector<uint8_t> buf(static_cast<size_t>(size));
  std::vector<uint8_t> got;
  int64_t prev_time = 0;
  const uint64_t begin = OS_GetMHClock();
  // The clock counts microseconds. Half a second of audio, 96000 bytes, is wanted; the bound of 5
  // s turns a silent device into a failure instead of an endless loop.
  while (got.size() < 96000 && OS_GetMHClock() - begin < 5000000) {
    int64_t t = 0;
    const int32_t n = s->alsa_read(s, buf.data(), size, t);
    ASSERT_GE(n, 0);
    ASSERT_LE(n, 192000);
    // The stream is nonblocking, so 0 means that no frames are ready yet, and t is not looked at
    // in that case.
    if (n == 0) continue;
    EXPECT_EQ(n % 4, 0);
    const int64_t now = static_cast<int64_t>(OS_GetMHClock());
    // The first frame of the chunk was captured before now, and the chunks come in order.
    EXPECT_LE(t, now);
    // The capture time is on the same clock as now. Two seconds back is a generous limit that
    // still catches a time from another clock or unit.
    EXPECT_GT(t, now - 2000000);
    EXPECT_GE(t, prev_time);
    prev_time = t;
    got.insert(got.end(), buf.begin(), buf.begin() + n);
  }
  ASSERT_GE(got.size(), 96000u);
  // The device hands out its input byte for byte.
  EXPECT_EQ(0, std::memcmp(got.data(), ref.data(), 96000));
  s->alsa_close(s);
}

TEST(AlsaCapture, OverrunIsRecoveredAndReadingGoesOn) {
  SoundCard card("");
  alsa_stream_param_t p{1, 192000, 16, "default"};
  alsa_stream_s* s = alsa_stream_open(ALSA_STREAM_CAPTURE, p);
  ASSERT_NE(s, nullptr);
  // The reads below pass a size of 0 and still deliver data, so the buffer has to hold a full
  // second whatever size is passed.
  std::vector<uint8_t> buf(static_cast<size_t>(s->get_read_size(s)));
  int64_t t = 0;
  // Start the device, then leave it alone for longer than its buffer holds.
  for (int i = 0; i < 50 && s->alsa_read(s, buf.data(), 0, t) == 0; i++) {
  }
  // The buffer is taken as 65536 frames, about 341 ms at 192000 Hz. Sleeping for twice that makes
  // the overrun certain.
  const double buffer_ms = 65536.0 * 1000 / 192000;
  OS_MSleep(static_cast<unsigned>(buffer_ms * 2));
  // ALSA reports an overrun as -EPIPE. Checking it first proves that the reads below start from a
  // broken stream.
  EXPECT_EQ(snd_pcm_avail_update(s->handle->pcm), -EPIPE);
  int32_t total = 0;
  const uint64_t begin = OS_GetMHClock();
  while (total < 19200 && OS_GetMHClock() - begin < 3000000) total += s->alsa_read(s, buf.data(), 0, t);
  // 19200 bytes are 9600 mono frames, 50 ms of audio after the recovery.
  EXPECT_GE(total, 19200);
  EXPECT_EQ(snd_pcm_state(s->handle->pcm), SND_PCM_STATE_RUNNING);
  s->alsa_close(s);
}

TEST(AlsaRecover, ErrorKinds) {
  SoundCard card("");
  alsa_stream_param_t p{1, 8000, 16, "default"};
  alsa_stream_s* s = alsa_stream_open(ALSA_STREAM_CAPTURE, p);
  ASSERT_NE(s, nullptr);
  EXPECT_GE(alsa_recover(s->handle, -EPIPE), 0);
  // Recovery from an overrun prepares the stream but does not start it; the read path has to do
  // that, as the RUNNING state in the test above shows.
  EXPECT_EQ(snd_pcm_state(s->handle->pcm), SND_PCM_STATE_PREPARED);
  // A suspended stream is given up with -1, while an error of another kind comes back unchanged,
  // as -EIO does on the next line.
  EXPECT_EQ(alsa_recover(s->handle, -ESTRPIPE), -1);
  EXPECT_EQ(alsa_recover(s->handle, -EIO), -EIO);
  EXPECT_EQ(alsa_recover(nullptr, -EPIPE), -1);
  s->alsa_close(s);
}

TEST(AlsaPlayback, WritesWholeFramesOnly) {
  SoundCard card("");
  alsa_stream_param_t p{2, 48000, 16, "default"};
  alsa_stream_s* s = alsa_stream_open(ALSA_STREAM_PLAYBACK, p);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->handle->request.nonblock, 0);
  const uint8_t six[6] = {1, 2, 3, 4, 5, 6};
  // Six bytes are one 4-byte frame and a half. The result counts frames, whereas alsa_read counts
  // bytes.
  EXPECT_EQ(s->alsa_write(s, six, 6), 1);
  std::vector<uint8_t> frames(4 * 480);
  for (size_t i = 0; i < frames.size(); i++) frames[i] = static_cast<uint8_t>(i * 7);
  EXPECT_EQ(s->alsa_write(s, frames.data(), static_cast<int32_t>(frames.size())), 480);
  s->alsa_close(s);
  // The output is read after the close, when the stream has nothing left to hand to the device.
  const std::vector<uint8_t> out = audio_test::read_file(card.out());
  // 4 + 1920 bytes: the two odd bytes of the first write are dropped and not put in front of the
  // next one, which would shift every later sample.
  ASSERT_EQ(out.size(), 4u + frames.size());
  EXPECT_EQ(0, std::memcmp(out.data(), six, 4));
  EXPECT_EQ(0, std::memcmp(out.data() + 4, frames.data(), frames.size()));
}

TEST(AlsaDeviceNames, HintedDevicesByDirection) {
  const std::string extra =
      "pcm.unit_in { type unitsim hint { show on description \"test input\" } }\n"
      "pcm.unit_out { type unitsim hint { show on description \"test output\" } }\n";
  SoundCard card("", extra);
  std::string name;
  ASSERT_EQ(alsa_get_device_name(0, 0, name), 0);
  EXPECT_FALSE(name.empty());
  std::string out_name;
  EXPECT_EQ(alsa_get_device_name(1, 0, out_name), 0);
  // The second argument is a position in the list of devices, and one past its end gives -1.
  EXPECT_EQ(alsa_get_device_name(0, 1000, name), -1);
}

}  // namespace
