// A live channel with audio, driven as the board program drives it: the
// sound input (the sound-card stand-in playing a tone file) or RTP audio
// from the network goes into the channel's MPEG-TS over UDP next to the
// simulated camera's video; ffprobe and ffmpeg read the stream back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "audio_support.h"
#include "live_harness.h"
#include "unit_wait.h"
#include "v4l2sim.h"

// libx265, loaded with the media library, keeps encoder allocations it never frees.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  // LeakSanitizer finds this function by its name, hence the C linkage and default visibility. The
  // `used` attribute keeps it in the program although nothing here calls it.
  return "leak:libx265.so\n";
}

namespace {

constexpr uint32_t kYUYV = 0x56595559u;
constexpr int kPort = 5610;
constexpr int kRtpAudioPort = 5750;
// The timeout is in microseconds: a reader gives up after five seconds without data instead of
// waiting forever for a channel that sends nothing.
const std::string kUrl = "udp://127.0.0.1:" + std::to_string(kPort) + "?timeout=5000000";

using unit_test::run_output;

class LiveAudio : public unit_test::LiveChannelTest {
 protected:
  // The tone file comes first because the sound card is given its path. Card and cameras are both
  // in place before the media library is loaded.
  void SetUp() override {
    UNIT_REQUIRE_NETNS();
    ASSERT_TRUE(audio_test::make_tone(root_.at("/tone.raw"), 1000, 44100, 2, 10.0));
    card_ = std::make_unique<audio_test::SoundCard>(root_.at("/tone.raw"));
    ASSERT_EQ(v4l2sim_make_default_set(), 0);
    load_library();
  }

  // Sets up the video half that both tests share. Camera and encoder agree on 640x360 at 25
  // frames, and the stream goes to the loopback address and port that kUrl reads. The checks are
  // EXPECT because ASSERT can't be used in a function that returns a value; the caller tests the
  // id.
  int open_mux0() {
    const int id = open_live(0);
    video_capture_params_t vc = unit_test::camera_record(5, 640, 360, 25, kYUYV);
    EXPECT_EQ(api_->Set(id, VEXA_REC_VIDEO_CAPTURE, &vc), 0);
    video_encoder_params_t ve = unit_test::h264_record(640, 360, 25, 1000, 25, 30, 10, 45);
    EXPECT_EQ(api_->Set(id, VEXA_REC_VIDEO_ENCODER, &ve), 0);
    stream_params_t sp = unit_test::udp_stream_record(0x7F000001u, kPort);
    EXPECT_EQ(api_->Set(id, VEXA_REC_STREAM, &sp), 0);
    return id;
  }

  // Three seconds of the stream's first audio track as mono s16 at `rate`.
  std::vector<int16_t> audio_of_stream(int rate) {
    std::string raw = run_output({"ffmpeg", "-v", "error", "-i", kUrl, "-map", "0:a:0", "-t", "3", "-ac", "1", "-ar",
                           std::to_string(rate), "-f", "s16le", "-"},
                          30000);
    // ffmpeg writes the samples to its standard output, so the string holds raw bytes, two per
    // sample. It may hold less than three seconds, or nothing, so callers check the size before
    // slicing.
    std::vector<int16_t> s(raw.size() / 2);
    std::memcpy(s.data(), raw.data(), s.size() * 2);
    return s;
  }

  // Held by the fixture so that the card lasts for the whole test body and not just for SetUp.
  std::unique_ptr<audio_test::SoundCard> card_;
};

TEST_F(LiveAudio, SoundInputIsEncodedIntoTheChannelStream) {
  struct Case {
    int codec;  // record 3
    const char* name;
    int rate;
  } cases[] = {{7, "aac", 48000}, {4, "mp2", 48000}};
  // Each codec gets a channel of its own, opened, stopped and closed within the round, because
  // every round uses the same port.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int id = open_mux0();
    ASSERT_GT(id, 0);
    audio_capture_params_t ac{};
    ac.sample_rate = 44100;
    ac.channels = 2;
    ac.bits = 16;
    std::snprintf(ac.device, sizeof ac.device, "hw:0,0");
    ASSERT_EQ(api_->Set(id, VEXA_REC_AUDIO_CAPTURE, &ac), 0);
    audio_encoder_params_t ae{};
    ae.channels = 2;
    ae.bitrate = 128000;
    ae.sample_rate = 48000;
    ae.bits = 16;
    ae.codec = c.codec;
    ASSERT_EQ(api_->Set(id, VEXA_REC_AUDIO_ENCODER, &ae), 0);
    // The same mask is used to start, to stop and to wait. It differs from the network test's mask
    // in one bit: 0x2 here, 0x10000 there. Control takes it by value inside the pointer argument,
    // not as an address.
    const uint32_t start = 0x1 | 0x4 | 0x2 | 0x10;
    ASSERT_EQ(api_->Control(id, LIVE_CTRL_START, reinterpret_cast<void*>(uintptr_t{start})), 0);
    std::string info = run_output({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                            "stream=codec_name,sample_rate", "-of", "csv=p=0", kUrl},
                           20000);
    // ffprobe prints the fields as bare comma-separated values, such as "aac,48000". Searching for
    // the text instead of comparing it tolerates the line end.
    EXPECT_NE(info.find(std::string(c.name) + "," + std::to_string(c.rate)), std::string::npos) << info;
    std::vector<int16_t> s = audio_of_stream(c.rate);
    ASSERT_GT(s.size(), static_cast<size_t>(c.rate));
    // Leaves out the first half second. The size check above guarantees more than one second, so
    // the start lies inside the data.
    std::vector<int16_t> mid(s.begin() + c.rate / 2, s.end());
    EXPECT_GT(audio_test::tone_share(mid, 1, c.rate, 1000), 0.8);
    // The audio stages report their counters through the channel.
    monitor_info_t m{};
    // Read while the channel is still running, after the stream has been decoded, so sound has
    // already passed through both stages.
    api_->Control(id, LIVE_CTRL_MONITOR_INFO, &m);
    EXPECT_GT(m.a_capture_cnt.c[0], 0u);
    EXPECT_EQ(m.a_capture_cnt.c[2], 1u);
    EXPECT_GT(m.a_encoder_cnt.c[0], 0u);
    EXPECT_GT(m.a_encoder_cnt.c[1], 0u);
    ASSERT_EQ(api_->Control(id, LIVE_CTRL_STOP, reinterpret_cast<void*>(uintptr_t{start})), 0);
    // Allows up to 3000 ms for the stages to end; the check on the next line gives the verdict.
    wait_active(id, start, false, 3000);
    EXPECT_EQ(active(id) & start, 0u);
    api_->StreamClose(id);
  }
}

TEST_F(LiveAudio, NetworkAudioIsReencodedIntoTheChannelStream) {
  const int id = open_mux0();
  ASSERT_GT(id, 0);
  // The input side describes what the sender below produces, A-law at 8000 Hz. The output side
  // asks for codec 7 in mono, and rsv40[0] carries the 48000 that ffprobe must report.
  audio_from_network_t an{};
  an.port = kRtpAudioPort;
  an.in_codec = 1;
  an.in_bitrate = 64000;
  an.in_sample_rate = 8000;
  an.out_codec = 7;
  an.out_channels = 1;
  an.rsv40[0] = 48000;
  an.rsv40[1] = 64000;
  ASSERT_EQ(api_->Set(id, VEXA_REC_AUDIO_FROM_NET, &an), 0);
  // The sender runs before the channel starts, so packets are already coming when the port is
  // opened. With -re ffmpeg keeps to real time; otherwise the whole minute of sound would be sent
  // in one burst and be over before the stream is read.
  audio_test::Background send({"ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                               "sine=frequency=1000:sample_rate=8000:duration=60", "-ac", "1", "-c:a", "pcm_alaw",
                               "-f", "rtp", "rtp://127.0.0.1:" + std::to_string(kRtpAudioPort)});
  ASSERT_TRUE(send.ok());
  const uint32_t start = 0x1 | 0x4 | 0x10000 | 0x10;
  ASSERT_EQ(api_->Control(id, LIVE_CTRL_START, reinterpret_cast<void*>(uintptr_t{start})), 0);
  std::string info = run_output({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                          "stream=codec_name,sample_rate,channels", "-of", "csv=p=0", kUrl},
                         20000);
  // The channel count is checked as well, so the sound must have been re-encoded from 8000 Hz
  // A-law to mono AAC at 48000 Hz.
  EXPECT_NE(info.find("aac,48000,1"), std::string::npos) << info;
  std::vector<int16_t> s = audio_of_stream(48000);
  ASSERT_GT(s.size(), 48000u);
  // 24000 mono samples are the first half second, which is skipped as in the sound-card test.
  std::vector<int16_t> mid(s.begin() + 24000, s.end());
  EXPECT_GT(audio_test::tone_share(mid, 1, 48000, 1000), 0.8);
  ASSERT_EQ(api_->Control(id, LIVE_CTRL_STOP, reinterpret_cast<void*>(uintptr_t{start})), 0);
  wait_active(id, start, false, 3000);
  EXPECT_EQ(active(id) & start, 0u);
  api_->StreamClose(id);
}

}  // namespace
