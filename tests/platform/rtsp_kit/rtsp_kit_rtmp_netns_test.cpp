// The RTMP server against ffmpeg, inside a private network namespace (it
// binds the unit's port 556).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <thread>

#include "live_test_source.h"
#include "rtmp_test_client.h"
#include "rtsp_kit.h"
#include "test_peer.h"
#include "unit_test_support.h"
#include "unit_wait.h"

using live_test::ChannelConfig;
using live_test::Frames;
using live_test::run;

namespace {

struct Fixtures {
  ~Fixtures() {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  std::string dir;
  Frames h264, h265, aac;
  Frames h264_k10;  // 30 pictures a second, a key frame every 10
  std::string why;
};

Fixtures& fixtures() {
  static Fixtures x;
  static bool made = [] {
    char tmpl[] = "/tmp/rtmp_kit_fixtures.XXXXXX";
    x.dir = mkdtemp(tmpl);
    x.h264 = live_test::make_video(x.dir, false, 320, 240, 25, 2.0, &x.why);
    x.h265 = live_test::make_video(x.dir, true, 320, 240, 25, 2.0, &x.why);
    x.aac = live_test::make_aac(x.dir, 44100, 2, 2.0, &x.why);
    std::filesystem::create_directories(x.dir + "/k10");
    x.h264_k10 = live_test::make_video(x.dir + "/k10", false, 320, 240, 30, 2.0, &x.why, false, 10);
    return true;
  }();
  (void)made;
  return x;
}

int count_frames(const std::string& framecrc, int stream) {
  int n = 0;
  std::string key = std::string("\n").append(std::to_string(stream)).append(",");
  size_t pos = 0;
  while ((pos = framecrc.find(key, pos)) != std::string::npos) ++n, ++pos;
  return n;
}

class RtspKitRtmp : public ::testing::Test {
 protected:
  void SetUp() override {
    UNIT_REQUIRE_NETNS();
    Fixtures& f = fixtures();
    if (f.h264.empty() || f.h265.empty() || f.aac.empty() || f.h264_k10.empty()) GTEST_SKIP() << "no fixtures: " << f.why;
    live_test::install();
    rtsp_set_auth_information(0, "", "");
    ASSERT_EQ(network_init(), 0);
    ASSERT_TRUE(rtmp_start("rtmp.xml", 556));
    started_ = true;
  }
  void TearDown() override {
    if (started_) rtmp_stop();
    rtsp_set_auth_information(0, "", "");
  }
  bool started_ = false;
};

int play(const std::string& url, double seconds, std::string* out) {
  return run({"ffmpeg", "-nostdin", "-v", "error", "-i", url, "-t", std::to_string(seconds), "-f", "framecrc", "-"},
             out, 60000);
}

TEST_F(RtspKitRtmp, FfmpegPlaysVideoAndAudioUnderAnyApplication) {
  ChannelConfig c;
  c.video = fixtures().h264;
  c.audio_e = 1;
  c.audio_codec = RTSP_KIT_AUDIO_AAC;
  c.srate = 44100;
  c.channels = 2;
  c.audio = fixtures().aac;
  live_test::configure(0, c);
  for (const char* app : {"live", "anything"}) {
    std::string out;
    int rc = play(std::string("rtmp://127.0.0.1:556/") + app + "/mux1", 5, &out);
    ASSERT_EQ(rc, 0) << out.substr(0, 2000);
    EXPECT_EQ(out.find("rror"), std::string::npos) << out.substr(0, 2000);
    EXPECT_GE(count_frames(out, 0) + count_frames(out, 1), 150) << "video and audio of 5 s";
    std::string probe;
    run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0",
         std::string("rtmp://127.0.0.1:556/") + app + "/mux1"},
        &probe, 30000);
    EXPECT_NE(probe.find("h264,320,240"), std::string::npos) << probe;
    EXPECT_NE(probe.find("aac"), std::string::npos) << probe;
  }
  EXPECT_TRUE(unit_test::wait_until([] { return live_test::counters(0).video_instances == 0; }, 2000, 20));
}

// A play's stream holds the channel's media and nothing else, for the reader
// whose play starts the channel and for one that joins while another plays
// it (its first tags come seconds into the channel's run).
TEST_F(RtspKitRtmp, ReaderSeesTheChannelsMediaAndNothingElse) {
  struct Case {
    const char* name;
    bool audio, join;
    const char* media;  // codec types, sorted
  } cases[] = {
      {"video, first reader", false, false, "video"},
      {"video, joining reader", false, true, "video"},
      {"video and audio, first reader", true, false, "audio,video"},
      {"video and audio, joining reader", true, true, "audio,video"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(unit_test::wait_until([] { return live_test::counters(0).video_instances == 0; }, 10000, 20));
    ChannelConfig c;
    c.video = fixtures().h264;
    c.audio_e = k.audio;
    c.srate = 44100;
    c.channels = 2;
    c.audio = fixtures().aac;
    live_test::configure(0, c);
    unit_test::Peer first;
    if (k.join) {
      first = unit_test::Peer({"ffmpeg", "-nostdin", "-v", "error", "-i", "rtmp://127.0.0.1:556/live/mux1", "-t", "60",
                               "-f", "null", "-"});
      const int seen = live_test::counters(0).packets;
      ASSERT_TRUE(unit_test::wait_until(
          [&] { return live_test::counters(0).video_callbacks == 1 && live_test::counters(0).packets > seen + 25; },
          unit_test::kPeerStartMs, 20))
          << "the first reader does not play";
    }
    std::string out;
    ASSERT_EQ(run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0",
                   "rtmp://127.0.0.1:556/live/mux1"},
                  &out, 60000),
              0)
        << out;
    std::vector<std::string> types;
    for (size_t pos = 0, nl; (nl = out.find('\n', pos)) != std::string::npos; pos = nl + 1)
      if (nl > pos) types.push_back(out.substr(pos, nl - pos));
    std::sort(types.begin(), types.end());
    std::string media;
    for (const std::string& t : types) media += (media.empty() ? "" : ",") + t;
    EXPECT_EQ(media, k.media) << out;
  }
}

// ---- time stamps of a play ---------------------------------------------------------------

// An FLV tag as the reader got it: its type (8 audio, 9 video, 18 script
// data), its time stamp (24 bits and the extension byte above them) and what
// it holds.
struct FlvTag {
  int type = 0;
  uint32_t ts = 0;
  bool sequence_header = false;  // AVC decoder configuration or AAC audio specific config
  std::string script;            // a script tag's name ("onMetaData")
};

// A tag of `type` stamped `ts` that holds `body`.
FlvTag flv_tag(int type, uint32_t ts, const std::string& body) {
  auto u8 = [&body](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(body[i])); };
  FlvTag t;
  t.type = type;
  t.ts = ts;
  if (type == 9 && body.size() >= 2) t.sequence_header = (u8(0) & 0x0f) == 7 && u8(1) == 0;
  if (type == 8 && body.size() >= 2) t.sequence_header = (u8(0) >> 4) == 10 && u8(1) == 0;
  if (type == 18 && body.size() >= 3 && u8(0) == 2) {
    const size_t len = u8(1) << 8 | u8(2);
    if (3 + len <= body.size()) t.script = body.substr(3, len);
  }
  return t;
}

// The whole tags of an FLV byte stream (a last tag still being written is
// left out); none when it does not start with an FLV header.
std::vector<FlvTag> flv_tags(const std::string& b) {
  std::vector<FlvTag> tags;
  auto u8 = [&b](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(b[i])); };
  if (b.size() < 13 || b.compare(0, 3, "FLV") != 0) return tags;
  size_t pos = (u8(5) << 24 | u8(6) << 16 | u8(7) << 8 | u8(8)) + 4;  // the header, then PreviousTagSize0
  while (pos + 11 <= b.size()) {
    const uint32_t size = u8(pos + 1) << 16 | u8(pos + 2) << 8 | u8(pos + 3);
    const size_t body = pos + 11;
    if (body + size + 4 > b.size()) break;
    tags.push_back(flv_tag(static_cast<int>(u8(pos) & 0x1f),
                           u8(pos + 7) << 24 | u8(pos + 4) << 16 | u8(pos + 5) << 8 | u8(pos + 6),
                           b.substr(body, size)));
    pos = body + size + 4;
  }
  return tags;
}

// A play by ffmpeg's RTMP client, whose FLV bytes go to a file as the client
// made them: read and written as raw data (format "data" both ways), so no
// demuxer or FLV muxer touches a tag (ffmpeg's FLV muxer writes its own
// onMetaData and sequence header at 0, and without -copyts moves the first
// picture to 0 too, whatever the server sent).
class FlvRecording {
 public:
  FlvRecording(const std::string& path, const std::string& url) : path_(path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);  // a former round's file
    start_ = std::chrono::steady_clock::now();
    peer_ = unit_test::Peer({"ffmpeg", "-nostdin", "-v", "error", "-f", "data", "-i", url, "-map", "0", "-c", "copy",
                             "-f", "data", "-flush_packets", "1", "-y", path},
                            "", path + ".log");
  }
  bool started() const { return peer_.running(); }
  std::vector<FlvTag> tags() const { return flv_tags(read(path_)); }
  // Video tags other than sequence headers.
  int pictures() const {
    int n = 0;
    for (const FlvTag& t : tags()) n += t.type == 9 && !t.sequence_header;
    return n;
  }
  // Ends the play; the milliseconds from the reader's start (rounded up),
  // which no stamp of the play can exceed (they count from its play request).
  int64_t stop() {
    peer_.stop();
    const auto ran = std::chrono::steady_clock::now() - start_;
    return std::chrono::duration_cast<std::chrono::milliseconds>(ran).count() + 1;
  }
  std::string log() const { return read(path_ + ".log"); }

 private:
  static std::string read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  std::string path_;
  std::chrono::steady_clock::time_point start_;
  unit_test::Peer peer_;
};

// The stamps every play must carry: its first tag, a sequence header, at 0
// and onMetaData right behind it at 0 too (ffmpeg takes it as the stream's
// header only there); each medium's stamps rising, and moving on with its
// pictures (at 25 a second; half their span is allowed for a source that
// fell behind and caught up); none later than the reader ran (a stamp below
// the play's start comes out near 2^32).
void expect_play_stamps(const std::vector<FlvTag>& tags, int64_t ran_ms, bool audio) {
  ASSERT_GE(tags.size(), 3u);
  EXPECT_TRUE(tags[0].sequence_header) << "first tag: type " << tags[0].type;
  EXPECT_EQ(tags[0].ts, 0u) << "first tag";
  EXPECT_EQ(tags[1].script, "onMetaData") << "second tag: type " << tags[1].type;
  EXPECT_EQ(tags[1].ts, 0u) << "onMetaData";
  int pictures = 0, sounds = 0, metadata = 0;
  uint32_t first_picture = 0, last[32] = {};
  std::string late, back;  // the first tag of each fault
  for (size_t i = 0; i < tags.size(); ++i) {
    const FlvTag& t = tags[i];
    const std::string what = "tag " + std::to_string(i) + " (type " + std::to_string(t.type) + ") at " +
                             std::to_string(t.ts) + " ms";
    if (t.ts > ran_ms && late.empty()) late = what + ", the reader ran " + std::to_string(ran_ms) + " ms";
    if (t.ts < last[t.type] && back.empty()) back = what + ", its medium was at " + std::to_string(last[t.type]);
    last[t.type] = t.ts;
    if (t.type == 9 && !t.sequence_header && pictures++ == 0) first_picture = t.ts;
    sounds += t.type == 8 && !t.sequence_header;
    metadata += t.script == "onMetaData";
  }
  EXPECT_EQ(late, "") << "a stamp later than the play";
  EXPECT_EQ(back, "") << "a stamp going back";
  EXPECT_EQ(metadata, 1);
  EXPECT_EQ(sounds > 0, audio) << sounds << " audio frames";
  constexpr int kPictureMs = 40;  // the fixture's 25 a second
  EXPECT_GE(last[9] - first_picture, static_cast<uint32_t>((pictures - 1) * kPictureMs / 2))
      << pictures << " pictures from " << first_picture << " ms to " << last[9] << " ms";
}

// A play's tags are stamped from 0 on, for the play that starts the channel
// and for a second one that joins it seconds later while the first goes on
// (its own play, not the channel's clock), with and without audio.
TEST_F(RtspKitRtmp, EachPlayStampsItsTagsFromZero) {
  constexpr int kPictures = 50;  // two seconds of the fixture
  const std::string url = "rtmp://127.0.0.1:556/live/mux1";
  const std::string dir = fixtures().dir;
  for (bool audio : {false, true}) {
    SCOPED_TRACE(audio ? "video and audio" : "video");
    ASSERT_TRUE(unit_test::wait_until([] { return live_test::counters(0).video_instances == 0; }, 10000, 20))
        << "the last round's source is still open";
    ChannelConfig c;
    c.video = fixtures().h264;
    c.audio_e = audio;
    c.srate = 44100;
    c.channels = 2;
    c.audio = fixtures().aac;
    live_test::configure(0, c);
    const int starts = live_test::counters(0).start_mux;
    const std::string name = dir + (audio ? "/av_" : "/v_");
    FlvRecording first(name + "first.flv", url);
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(unit_test::wait_until([&] { return first.pictures() >= kPictures; }, unit_test::kPeerStartMs, 20))
        << first.pictures() << " pictures; " << first.log();
    FlvRecording second(name + "second.flv", url);
    ASSERT_TRUE(second.started());
    ASSERT_TRUE(unit_test::wait_until([&] { return second.pictures() >= kPictures; }, unit_test::kPeerStartMs, 20))
        << second.pictures() << " pictures; " << second.log();
    EXPECT_EQ(live_test::counters(0).start_mux, starts + 1) << "the second play did not join the running channel";
    const int64_t second_ms = second.stop();
    const int64_t first_ms = first.stop();
    {
      SCOPED_TRACE("the play that started the channel");
      expect_play_stamps(first.tags(), first_ms, audio);
    }
    {
      SCOPED_TRACE("the play that joined it");
      expect_play_stamps(second.tags(), second_ms, audio);
    }
  }
}

// A reader on one connection of its own: the handshake and `connect`, then
// what it sends, and the server's messages as they come.
class RtmpConnection {
 public:
  RtmpConnection() : fd_(live_test::rtmp_connect()) {}
  ~RtmpConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Handshake, then `connect` answered.
  bool open() {
    std::string s;
    if (fd_ < 0 || !send(live_test::rtmp_c0c1())) return false;
    while (s.size() < 1 + 2 * 1536)
      if (!receive(&s)) return false;
    if (!send(s.substr(1, 1536)) || !send(live_test::connect_invoke())) return false;
    if (!reader_.feed(s.data() + 1 + 2 * 1536, s.size() - 1 - 2 * 1536, &messages)) return false;
    return read_until([this] { return !find("_result").empty(); });
  }
  bool send(const std::string& b) {
    return ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
  }
  // Reads messages until `done` holds; false when the connection ended or
  // 20 s passed.
  bool read_until(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      std::string more;
      if (std::chrono::steady_clock::now() > end || !receive(&more) ||
          !reader_.feed(more.data(), more.size(), &messages))
        return false;
    }
    return true;
  }
  // The indexes of the commands and status messages that name `what`.
  std::vector<size_t> find(const std::string& what) const {
    std::vector<size_t> at;
    for (size_t i = 0; i < messages.size(); ++i)
      if (messages[i].type == 20 && messages[i].body.find(what) != std::string::npos) at.push_back(i);
    return at;
  }
  std::vector<live_test::RtmpMessage> messages;

 private:
  bool receive(std::string* out) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 1000) < 0) return false;
    if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) return true;  // nothing yet
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    out->append(buf, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  live_test::RtmpChunkReader reader_;
};

// One connection plays mux1 twice, the plays ended by deleteStream or by
// closeStream, as a player that opens a new stream for each: every play
// begins as the first, its media's sequence headers and onMetaData before its
// first picture and sound, its stamps from 0 on and rising, and the first
// message of each of its chunk streams with a whole (type 0) stamp.
TEST_F(RtspKitRtmp, EveryPlayOnAConnectionBeginsAsTheFirst) {
  constexpr int kPictures = 25;
  ChannelConfig c;
  c.video = fixtures().h264;
  c.audio_e = 1;
  c.srate = 44100;
  c.channels = 2;
  c.audio = fixtures().aac;
  live_test::configure(0, c);
  const struct {
    const char* name;
    std::string stop;
  } ways[] = {{"deleteStream", live_test::delete_stream_invoke()}, {"closeStream", live_test::close_stream_invoke()}};
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    RtmpConnection conn;
    ASSERT_TRUE(conn.open()) << "no answer to connect";
    // Each play's first message (behind its NetStream.Play.Start), and how
    // long it ran: until the next play started, or until the reading ended.
    std::vector<size_t> start;
    std::vector<std::chrono::steady_clock::time_point> requested;
    std::vector<int64_t> ran_ms;
    auto ran_until_now = [&] {
      ran_ms.push_back(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - requested.back())
              .count() + 1);
    };
    // The first play starts the channel, so its first tag comes at once. A
    // second reader keeps the channel running, so the second play joins it
    // at some moment between its packets: a stamp counted from the first
    // play's first tag would not start at 0.
    std::unique_ptr<FlvRecording> keeper;
    for (int play = 0; play < 2; ++play) {
      SCOPED_TRACE(play == 0 ? "first play" : "second play");
      if (play > 0) {
        keeper = std::make_unique<FlvRecording>(fixtures().dir + "/keeper_" + way.name + ".flv",
                                                "rtmp://127.0.0.1:556/live/mux1");
        ASSERT_TRUE(unit_test::wait_until([&] { return keeper->pictures() > 0; }, unit_test::kPeerStartMs, 20))
            << keeper->log();
        ASSERT_TRUE(conn.send(way.stop));
      }
      const auto t0 = std::chrono::steady_clock::now();
      ASSERT_TRUE(conn.send(live_test::create_stream_invoke() + live_test::play_invoke("mux1")));
      ASSERT_TRUE(conn.read_until([&] { return conn.find("NetStream.Play.Start").size() == start.size() + 1; }))
          << "the play did not start";
      if (play > 0) ran_until_now();
      requested.push_back(t0);
      start.push_back(conn.find("NetStream.Play.Start").back() + 1);
      auto pictures = [&] {
        int n = 0;
        for (size_t i = start.back(); i < conn.messages.size(); ++i) {
          const live_test::RtmpMessage& m = conn.messages[i];
          n += m.type == 9 && !flv_tag(m.type, m.ts, m.body).sequence_header;
        }
        return n;
      };
      ASSERT_TRUE(conn.read_until([&] { return pictures() >= kPictures; })) << pictures() << " pictures";
    }
    ran_until_now();
    start.push_back(conn.messages.size());
    for (int play = 0; play < 2; ++play) {
      SCOPED_TRACE(play == 0 ? "first play" : "second play");
      std::vector<FlvTag> tags;
      std::map<int, int> first_fmt;  // chunk stream: header form of the play's first media message on it
      bool avc_header = false, aac_header = false, picture_before = false, sound_before = false;
      for (size_t i = start[play]; i < start[play + 1]; ++i) {
        const live_test::RtmpMessage& m = conn.messages[i];
        if (m.type != 8 && m.type != 9 && m.type != 18) continue;
        const FlvTag t = flv_tag(m.type, m.ts, m.body);
        first_fmt.emplace(m.csid, m.fmt);
        avc_header |= m.type == 9 && t.sequence_header;
        aac_header |= m.type == 8 && t.sequence_header;
        picture_before |= m.type == 9 && !t.sequence_header && !avc_header;
        sound_before |= m.type == 8 && !t.sequence_header && !aac_header;
        tags.push_back(t);
      }
      EXPECT_FALSE(picture_before) << "a picture before the AVC sequence header";
      EXPECT_FALSE(sound_before) << "a sound before the AAC sequence header";
      EXPECT_TRUE(avc_header && aac_header);
      for (const auto& [cs, fmt] : first_fmt) EXPECT_EQ(fmt, 0) << "chunk stream " << cs << "'s first message";
      // The first sequence header and onMetaData at 0, onMetaData before
      // the first picture, stamps rising and none later than the play ran.
      expect_play_stamps(tags, ran_ms[play], true);
    }
  }
}

TEST_F(RtspKitRtmp, RefusesWhatItCannotServe) {
  ChannelConfig h265;
  h265.video_codec = RTSP_KIT_VIDEO_H265;
  h265.video = fixtures().h265;
  live_test::configure(1, h265);
  ChannelConfig ok;
  ok.video = fixtures().h264;
  live_test::configure(0, ok);
  for (const char* url : {"rtmp://127.0.0.1:556/live/mux2",    // H.265 does not fit FLV
                          "rtmp://127.0.0.1:556/live/mux10",   // names are four characters
                          "rtmp://127.0.0.1:556/live/mux5"}) {  // no such channel
    std::string out;
    EXPECT_NE(play(url, 2, &out), 0) << url << ": " << out.substr(0, 500);
  }
  EXPECT_EQ(live_test::counters(1).video_instances, 0);
  EXPECT_EQ(live_test::counters(1).start_mux, 0);
}

TEST_F(RtspKitRtmp, CredentialsInTheStreamNameWhenSet) {
  ChannelConfig c;
  c.video = fixtures().h264;
  live_test::configure(0, c);
  rtsp_set_auth_information(1, "admin", "s3cret");
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"rtmp://127.0.0.1:556/live/mux1", false},
      {"rtmp://127.0.0.1:556/live/mux1?user=admin&pass=wrong", false},
      {"rtmp://127.0.0.1:556/live/mux1?user=admin", false},
      {"rtmp://127.0.0.1:556/live/mux1?user=admin&pass=s3cret", true},
  };
  for (const Case& k : cases) {
    std::string out;
    int rc = play(k.url, 2, &out);
    if (k.ok) {
      EXPECT_EQ(rc, 0) << k.url << ": " << out.substr(0, 500);
      EXPECT_GE(count_frames(out, 0), 40) << k.url;
    } else {
      EXPECT_NE(rc, 0) << k.url << " played without valid credentials";
    }
  }
  rtsp_set_auth_information(0, "", "");
  std::string out;
  EXPECT_EQ(play("rtmp://127.0.0.1:556/live/mux1", 2, &out), 0) << "plain names play again: " << out.substr(0, 500);
}

// A raw client: plain handshake, then invokes whose AMF breaks off after two
// values (those must be freed, which the sanitizer build checks at exit), then
// a good connect that is still answered.
TEST_F(RtspKitRtmp, BrokenInvokesAreDroppedAndTheConnectionGoesOn) {
  int fd = live_test::rtmp_connect();
  ASSERT_GE(fd, 0);
  auto send_all = [fd](const std::string& b) { return ::send(fd, b.data(), b.size(), MSG_NOSIGNAL) == (ssize_t)b.size(); };
  auto read_some = [fd](std::string* out, size_t want) {
    char buf[4096];
    while (out->size() < want) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return false;
      ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      if (r <= 0) return false;
      out->append(buf, (size_t)r);
    }
    return true;
  };
  std::string c01(1537, '\0');
  c01[0] = 3;
  ASSERT_TRUE(send_all(c01));
  std::string s012;
  ASSERT_TRUE(read_some(&s012, 1 + 2 * 1536));
  ASSERT_TRUE(send_all(s012.substr(1, 1536)));

  auto str = [](const std::string& v) { return std::string("\x02\x00", 2) + char(v.size()) + v; };
  const std::string one("\x00\x3f\xf0\x00\x00\x00\x00\x00\x00", 9);  // AMF number 1.0
  auto invoke = [](const std::string& body) {
    std::string h("\x03\x00\x00\x00", 4);
    h += char(0);
    h += char(body.size() >> 8);
    h += char(body.size() & 0xff);
    h += '\x14';
    h += std::string(4, '\0');
    return h + body;
  };
  // "connect", 1, then a string longer than what is left
  const std::string broken = str("connect") + one + std::string("\x02\x00\x60", 3) + "rtmp";
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(send_all(invoke(broken)));
  const std::string good = str("connect") + one + "\x03" + std::string("\x00\x03", 2) + "app" + str("live") +
                           std::string("\x00\x00\x09", 3);
  ASSERT_TRUE(send_all(invoke(good)));
  std::string reply;
  bool answered = false;
  while (!answered && read_some(&reply, reply.size() + 1)) answered = reply.find("_result") != std::string::npos;
  EXPECT_TRUE(answered) << reply.size() << " bytes without a connect result";
  ::close(fd);
}

// A message cut off by the client's end of stream while librtmp still holds
// its body (two chunks in, the third short): the server frees it once, and
// the next client is served.
TEST_F(RtspKitRtmp, MessageCutOffByTheClientLeavingIsFreedOnce) {
  auto handshake = [](int fd) {
    std::string c01(1537, '\0');
    c01[0] = 3;
    if (::send(fd, c01.data(), c01.size(), MSG_NOSIGNAL) != (ssize_t)c01.size()) return false;
    std::string s;
    char buf[4096];
    while (s.size() < 1 + 2 * 1536) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return false;
      ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      if (r <= 0) return false;
      s.append(buf, (size_t)r);
    }
    return ::send(fd, s.data() + 1, 1536, MSG_NOSIGNAL) == 1536;
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    int fd = live_test::rtmp_connect();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(handshake(fd));
    // Chunk stream 3: a 400-byte invoke in 128-byte chunks, cut off in the third.
    std::string m("\x03\x00\x00\x00\x00\x01\x90\x14\x00\x00\x00\x00", 12);
    m += std::string(128, 'a');
    m += '\xc3';
    m += std::string(128, 'b');
    m += '\xc3';
    m += std::string(10, 'c');
    ASSERT_EQ(::send(fd, m.data(), m.size(), MSG_NOSIGNAL), (ssize_t)m.size());
    ::shutdown(fd, SHUT_WR);
    char buf[256];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 5000) > 0 && ::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    ::close(fd);
  }
  int fd = live_test::rtmp_connect();
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(handshake(fd)) << "the server no longer answers";
  ::close(fd);
}

// ---- first picture of a slow channel ------------------------------------------------------

// An ffmpeg reader of `url` that ends after its first decoded picture; the
// time from its start to that picture's line on its standard output.
class FirstPictureReader {
 public:
  explicit FirstPictureReader(const std::string& url) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    start_ = std::chrono::steady_clock::now();
    pid_ = unit_test::start_peer({"ffmpeg", "-nostdin", "-v", "error", "-i", url, "-frames:v", "1", "-f", "framecrc",
                                  "-flush_packets", "1", "pipe:1"},
                                 unit_test::PeerStreams{-1, fds[1], -1});
    ::close(fds[1]);
    fd_ = fds[0];
  }
  ~FirstPictureReader() {
    unit_test::stop_peer(pid_);
    if (fd_ >= 0) ::close(fd_);
  }
  FirstPictureReader(const FirstPictureReader&) = delete;
  FirstPictureReader& operator=(const FirstPictureReader&) = delete;

  bool started() const { return pid_ > 0 && fd_ >= 0; }
  double seconds() const { return seconds_; }
  // Whether the first picture came within `limit_s` of the reader's start
  // (false also when the reader ended without one).
  bool first_picture_within(double limit_s) {
    while (seconds_ < 0 && !ended_) {
      double left = limit_s - std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
      if (left <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left * 1000) + 1) > 0) take();
    }
    return seconds_ >= 0 && seconds_ <= limit_s;
  }
  const std::string& output() const { return out_; }

 private:
  // framecrc writes "#" header lines, then "stream, dts, pts, duration, size, crc" per picture.
  void take() {
    char b[4096];
    ssize_t n = ::read(fd_, b, sizeof b);
    if (n <= 0) {
      ended_ = n == 0 || errno != EINTR;
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    out_.append(b, static_cast<size_t>(n));
    for (size_t pos = 0, nl; seconds_ < 0 && (nl = out_.find('\n', pos)) != std::string::npos; pos = nl + 1)
      if (out_.compare(pos, 2, "0,") == 0) seconds_ = std::chrono::duration<double>(now - start_).count();
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  std::chrono::steady_clock::time_point start_;
  std::string out_;
  double seconds_ = -1;
  bool ended_ = false;
};

// Both servers of the kit, for readers of each protocol side by side.
class RtmpBesideRtsp : public RtspKitRtmp {
 protected:
  void SetUp() override {
    RtspKitRtmp::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(rtsp_start("rtsp.xml", 554));
    rtsp_started_ = true;
  }
  void TearDown() override {
    if (rtsp_started_) rtsp_stop();
    RtspKitRtmp::TearDown();
  }
  bool rtsp_started_ = false;
};

// A channel that gets fewer pictures a second than its encoder is set for
// (an AI stage that passes five a second of a camera at 30; the parameter
// sets say 30 a second), and one at full rate: an RTMP reader gets its first
// picture about as soon as an RTSP reader started at the same moment. What
// the RTMP reader may need more: the pictures ffmpeg analyses of an FLV
// stream before it shows one, since FLV tells it no frame rate (the RTSP
// description does); one key-frame interval, when the RTSP reader caught a
// key frame that the RTMP reader just missed; and a start-up slack for two
// ffmpeg processes on a loaded machine.
TEST_F(RtmpBesideRtsp, FirstPictureOfASlowChannelComesAboutAsSoonAsOverRtsp) {
  constexpr int kAnalysedPictures = 40;
  constexpr int kKeyInterval = 10;  // of the fixture
  constexpr double kStartSlackS = 3.0;
  for (int pace : {5, 30}) {
    SCOPED_TRACE(pace);
    ASSERT_TRUE(unit_test::wait_until([] { return live_test::counters(0).video_instances == 0; }, 10000, 20))
        << "the last round's source is still open";
    ChannelConfig c;
    c.fps = 30;
    c.pace = pace;
    c.video = fixtures().h264_k10;
    live_test::configure(0, c);
    FirstPictureReader rtmp("rtmp://127.0.0.1:556/live/mux1");
    FirstPictureReader rtsp("rtsp://127.0.0.1:554/mux1");
    ASSERT_TRUE(rtmp.started() && rtsp.started());
    ASSERT_TRUE(rtsp.first_picture_within(60)) << "no picture over RTSP: " << rtsp.output();
    const double bound = rtsp.seconds() + static_cast<double>(kAnalysedPictures + kKeyInterval) / pace + kStartSlackS;
    EXPECT_TRUE(rtmp.first_picture_within(bound))
        << "RTMP: no picture within " << bound << " s (RTSP's first after " << rtsp.seconds() << " s); "
        << rtmp.output();
  }
}

}  // namespace
