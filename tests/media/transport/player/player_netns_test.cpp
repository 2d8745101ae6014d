// Playback of recordings through libvexadvr.so in a private network
// namespace: recordings made by the ffmpeg command line, indexed by the
// library's own index builder, played as MPEG-TS over UDP to ffprobe; seek,
// pause and resume, fast and backward play, looping, split parts.
#include <atomic>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "cmd_runner.h"
#include "player_fixture.h"
#include "record/sdx_file.h"
#include "unit_test_support.h"

namespace {

using namespace player_test;

constexpr uint32_t kLoopback = 0x7f000001;
constexpr int kPort = 6000;

// What ffprobe read from the player's UDP output.
struct Received {
  std::vector<std::string> codecs;
  int width = 0;
  int height = 0;
  std::vector<double> video_pts;
  int video_keys = 0;
  int audio_packets = 0;
};

// ffprobe on the player's port until 3 s without data.
class Receiver {
 public:
  Receiver() {
    t_ = std::thread([this] {
      cmdr_opts o;
      o.flags = CMDR_CAPTURE | CMDR_DISCARD_ERR;
      o.out = &out_;
      cmdr_run({"ffprobe", "-v", "error", "-show_entries",
                "stream=index,codec_name,width,height:packet=stream_index,codec_type,pts_time,flags", "-of",
                "compact=p=1:nk=0", "-i", "udp://127.0.0.1:" + std::to_string(kPort) + "?timeout=3000000"},
               o);
    });
    // Listening before the player sends, so no key frame is missed.
    wait_until([] { return unit_test::udp_port_bound(kPort); }, unit_test::kPeerStartMs);
  }
  ~Receiver() {
    if (t_.joinable()) t_.join();
  }
  Received wait() {
    t_.join();
    Received r;
    std::istringstream in(out_);
    std::string line;
    auto field = [](const std::string& l, const std::string& k) {
      size_t p = l.find("|" + k + "=");
      if (p == std::string::npos) return std::string();
      p += k.size() + 2;
      return l.substr(p, l.find('|', p) - p);
    };
    while (std::getline(in, line)) {
      if (line.rfind("stream|", 0) == 0) {
        r.codecs.push_back(field(line, "codec_name"));
        if (field(line, "codec_name") == "h264") {
          r.width = std::atoi(field(line, "width").c_str());
          r.height = std::atoi(field(line, "height").c_str());
        }
      } else if (line.rfind("packet|", 0) == 0) {
        if (field(line, "codec_type") == "video") {
          std::string t = field(line, "pts_time");
          r.video_pts.push_back(t.empty() || t == "N/A" ? -1 : std::stod(t));
          if (field(line, "flags").find('K') != std::string::npos) r.video_keys++;
        } else if (field(line, "codec_type") == "audio") {
          r.audio_packets++;
        }
      }
    }
    return r;
  }

 private:
  std::string out_;
  std::thread t_;
};

class Playback : public PlayerLib {
 protected:
  static void SetUpTestSuite() {
    if (!have_tool("ffmpeg") || !have_tool("ffprobe")) return;
    dir_ = new unit_test_dir();
    rec_ = dir_->path + "/D2024_05_06T07_08_09.ts";
    cmdr_opts q;
    q.flags = CMDR_QUIET;
    // 6 s of H.264 (a key frame every second) and AAC.
    made_ = cmdr_run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-f",
                      "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "6", "-c:v", "libx264", "-preset",
                      "ultrafast", "-bf", "0", "-g", "25", "-sc_threshold", "0", "-pix_fmt", "yuv420p", "-c:a", "aac",
                      "-f", "mpegts", rec_},
                     q) == 0;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    UNIT_REQUIRE_NETNS();
    if (!made_) GTEST_SKIP() << "ffmpeg/ffprobe missing or the recording could not be made";
    PlayerLib::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NE(make_index_, nullptr);
    ASSERT_NE(fix_enable_, nullptr);
    fix_enable_(1);
    ASSERT_EQ(make_index_(rec_.c_str()), 0);
    fix_enable_(0);
    ASSERT_EQ(file_size(dir_->path + "/D2024_05_06T07_08_09.sdx"), 6 * 16) << "one record per key frame";
  }

  int start(const playback_params_t& p) {
    int id = open_player();
    EXPECT_GT(id, 0);
    EXPECT_EQ(api_->Set(id, VEXA_REC_PLAYBACK, &p), 0);
    EXPECT_EQ(api_->Control(id, LIVE_CTRL_START, (void*)(uintptr_t)0x400), 0);
    return id;
  }
  void stop(int id) {
    EXPECT_EQ(api_->Control(id, LIVE_CTRL_STOP, (void*)(uintptr_t)0x400), 0);
    EXPECT_EQ(active(id), 0);
    api_->StreamClose(id);
  }
  bool wait_state(int id, int state, int ms) {
    return wait_until([&] { return status(id).state == state; }, ms);
  }

  static unit_test_dir* dir_;
  static std::string rec_;
  static bool made_;
};
unit_test_dir* Playback::dir_ = nullptr;
std::string Playback::rec_;
bool Playback::made_ = false;

// Real-time play to the end: ffprobe reads H.264 and AAC from the UDP output,
// frames 40 ms apart; the status shows playing, then ended at the last second.
TEST_F(Playback, RealTimeToTheEndOverUdp) {
  Receiver rx;
  auto t0 = std::chrono::steady_clock::now();
  int id = start(file_record(rec_, 3, 1, kLoopback, kPort));
  EXPECT_EQ(active(id), 0x400);
  ASSERT_TRUE(wait_state(id, PLAYER_PLAYING, 3000));
  player_status_t s = status(id);
  EXPECT_EQ(s.total, 5);
  EXPECT_EQ(s.live, 0);
  EXPECT_EQ(s.direction, 0);
  EXPECT_EQ(s.speed, 3);
  EXPECT_EQ(s.one, 1);
  ASSERT_TRUE(wait_state(id, PLAYER_ENDED, 15000));
  // Paced, not dumped: six seconds of recording take well over three.
  EXPECT_GT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  EXPECT_GE(status(id).position, 5);
  Received r = rx.wait();
  stop(id);
  EXPECT_EQ(r.width, 320);
  EXPECT_EQ(r.height, 240);
  std::set<std::string> codecs(r.codecs.begin(), r.codecs.end());
  EXPECT_EQ(codecs, (std::set<std::string>{"aac", "h264"}));
  EXPECT_GT(r.audio_packets, 100);
  ASSERT_GT(r.video_pts.size(), 120u) << "of 150 frames";
  EXPECT_GE(r.video_keys, 4);
  int steps = 0;
  for (size_t i = 1; i < r.video_pts.size(); i++) {
    if (std::abs(r.video_pts[i] - r.video_pts[i - 1] - 0.04) < 0.002) steps++;
  }
  EXPECT_GT(steps, (int)r.video_pts.size() * 9 / 10);
}

// Seek by second, pause (the position stands still, state 2), resume.
TEST_F(Playback, SeekPauseResume) {
  int id = start(file_record(rec_, 3, 1, kLoopback, kPort));
  ASSERT_TRUE(wait_state(id, PLAYER_PLAYING, 3000));
  seek(id, 4);
  EXPECT_TRUE(wait_until([&] { return status(id).position >= 4; }, 1500)) << status(id).position;
  update(id, 0, 0);
  ASSERT_TRUE(wait_state(id, PLAYER_PAUSED, 2000));
  int held = status(id).position;
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(status(id).position, held);
  EXPECT_EQ(status(id).state, PLAYER_PAUSED);
  // A seek while paused moves the position and stays paused.
  seek(id, 1);
  EXPECT_TRUE(wait_until([&] { return status(id).position == 1; }, 2000)) << status(id).position;
  EXPECT_EQ(status(id).state, PLAYER_PAUSED);
  update(id, 0, 3);
  EXPECT_TRUE(wait_state(id, PLAYER_PLAYING, 2000));
  EXPECT_TRUE(wait_state(id, PLAYER_ENDED, 10000));
  stop(id);
}

// Fast play above the skip speed jumps by seconds: ended at the last indexed
// second, or real-time speed with play_slow_on_end. Backward play reaches the
// start (state 4).
TEST_F(Playback, JumpsForwardAndBackward) {
  struct Case {
    const char* what;
    int direction;
    int speed;
    int slow_on_end;
    int end_state;
    int end_speed;
  } cases[] = {
      {"forward speed 7", 0, 7, 0, PLAYER_ENDED, 7},
      {"forward speed 8, slow on end", 0, 8, 1, PLAYER_ENDED, 3},
      {"backward speed 8", 1, 8, 0, PLAYER_AT_BEGIN, 8},
      {"backward speed 5", 1, 5, 0, PLAYER_AT_BEGIN, 5},
  };
  for (const Case& c : cases) {
    Receiver rx;
    playback_params_t p = file_record(rec_, c.speed, 1, kLoopback, kPort);
    p.direction = c.direction;
    p.play_slow_on_end = c.slow_on_end;
    int id = start(p);
    std::vector<int> positions;
    bool reached = wait_until(
        [&] {
          player_status_t s = status(id);
          if (s.state == PLAYER_PLAYING) positions.push_back(s.position);
          return s.state == c.end_state;
        },
        12000);
    EXPECT_TRUE(reached) << c.what;
    player_status_t s = status(id);
    EXPECT_EQ(s.speed, c.end_speed) << c.what;
    EXPECT_EQ(s.direction, c.direction) << c.what;
    if (c.end_state == PLAYER_AT_BEGIN) {
      EXPECT_EQ(s.position, 0) << c.what;
    } else {
      // Jumps advance while a further second is indexed: the last jump
      // lands one second before the last indexed one.
      EXPECT_GE(s.position, 4) << c.what;
    }
    // The positions walk one way.
    for (size_t i = 1; i < positions.size(); i++) {
      if (c.direction == 0) {
        EXPECT_GE(positions[i], positions[i - 1]) << c.what;
      } else {
        EXPECT_LE(positions[i], positions[i - 1]) << c.what;
      }
    }
    stop(id);
    Received r = rx.wait();
    // Jumps send key frames (paced timing: video only).
    EXPECT_GE(r.video_keys, 3) << c.what;
  }
}

// play_mode 1 starts a finished recording again at second 0.
TEST_F(Playback, LoopModeStartsAgain) {
  playback_params_t p = file_record(rec_, 6, 1, kLoopback, kPort);
  p.play_mode = 1;
  int id = start(p);
  int high = 0;
  bool wrapped = false;
  wait_until(
      [&] {
        player_status_t s = status(id);
        EXPECT_NE(s.state, PLAYER_ENDED);
        if (s.position >= 4) high = s.position;
        wrapped = high >= 4 && s.position <= 1;
        return wrapped;
      },
      15000);
  EXPECT_TRUE(wrapped) << "highest position " << high;
  stop(id);
}

// A recording split into parts plays across them in order.
TEST_F(Playback, PlaysAcrossSplitParts) {
  unit_test_dir d;
  std::string base = d.path + "/D2024_05_06T08_00_00";
  cmdr_opts q;
  q.flags = CMDR_QUIET;
  // Two 3-second parts of one stream, the second continuing the time stamps.
  ASSERT_EQ(cmdr_run({"ffmpeg", "-v", "error", "-y", "-i", rec_, "-t", "3", "-c", "copy", "-f", "mpegts", base + ".ts"},
                     q),
            0);
  ASSERT_EQ(cmdr_run({"ffmpeg", "-v", "error", "-y", "-ss", "3", "-i", rec_, "-c", "copy", "-copyts", "-f", "mpegts",
                      base + "_0001.ts"},
                     q),
            0);
  fix_enable_(1);
  ASSERT_EQ(make_index_((base + ".ts").c_str()), 0);
  fix_enable_(0);
  Receiver rx;
  int id = start(file_record(base + ".ts", 5, 1, kLoopback, kPort));
  EXPECT_TRUE(wait_state(id, PLAYER_ENDED, 15000));
  Received r = rx.wait();
  stop(id);
  // Paced timing (speed 5) carries video only; the first part alone holds 75 frames.
  EXPECT_GT(r.video_pts.size(), 120u);
  EXPECT_GE(r.video_keys, 5);
}

// A network stream without the display: the player hands the stream's
// compressed audio and its decoded pictures to the board's FIFO; a stop ends
// the flow.
TEST_F(Playback, NetworkStreamToTheBoardsFifo) {
  block_fifo_t* out = block_FifoNew();
  playback_params_t p{};
  p.interface = 0;
  p.no_disp = 1;
  p.out_fifo = out;
  std::snprintf(p.url, sizeof p.url, "udp://127.0.0.1:5700");
  int id = start(p);
  EXPECT_EQ(active(id), 0x400);
  std::thread sender([] {
    cmdr_opts q;
    q.flags = CMDR_QUIET;
    cmdr_run({"ffmpeg", "-v", "error", "-re", "-i", rec_, "-t", "3", "-c", "copy", "-f", "mpegts",
              "udp://127.0.0.1:5700?pkt_size=1316"},
             q);
  });
  // The 3 s the sender sends, waited for up to 30 s: its start alone takes
  // seconds on a loaded machine.
  int audio = 0, pictures = 0, other = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((audio < 40 || pictures < 20) && std::chrono::steady_clock::now() < end) {
    block_t* b = block_FifoGetTimeout(out, 100);
    if (!b) continue;
    if (b->stream_id == 1 && b->i_buffer > 0) {
      audio++;
    } else if (b->width == 320 && b->height == 240 && b->fourcc == 0x3231564e /* NV12 */) {
      pictures++;
    } else {
      other++;
    }
    block_Release(b);
  }
  EXPECT_GE(audio, 40);
  EXPECT_GE(pictures, 20);
  EXPECT_EQ(other, 0);
  stop(id);
  // The decoder's pictures do not outlive it in the board's FIFO.
  EXPECT_EQ(block_FifoCount(out), 0);
  sender.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(block_FifoCount(out), 0) << "nothing after the stop";
  block_FifoRelease(out);
}

// A recording still being written (its index object has a writer) is polled
// at its end instead of ending; once the writer closes, play ends.
TEST_F(Playback, PartBeingRecordedIsPolledUntilTheWriterCloses) {
  auto lib_get = reinterpret_cast<sdx_file* (*)(const char*, int)>(unit_test::vexadvr_symbol("sdx_get"));
  auto lib_remove = reinterpret_cast<int (*)(sdx_file*, int)>(unit_test::vexadvr_symbol("sdx_remove"));
  ASSERT_NE(lib_get, nullptr);
  ASSERT_NE(lib_remove, nullptr);
  unit_test_dir d;
  std::string base = d.path + "/D2024_05_06T09_00_00";
  write_file(base + ".ts", read_file(rec_));
  write_file(base + ".sdx", "");
  // The recorder's side: a writer on the part's index, fed key frame by key frame.
  sdx_file* writer = lib_get(base.c_str(), SDX_WRITER);
  ASSERT_NE(writer, nullptr);
  std::vector<ProbePacket> pk = probe_video_packets(base + ".ts");
  ASSERT_FALSE(pk.empty());
  for (const ProbePacket& k : pk) {
    if (k.key) writer->write_index((long)k.pos, (long)((k.pts_time - pk[0].pts_time) * 1e6));
  }
  int id = start(file_record(base + ".ts", 6, 1, kLoopback, kPort));
  ASSERT_TRUE(wait_until([&] { return status(id).live == 1; }, 3000));
  EXPECT_EQ(status(id).total, 5);
  // Six seconds at 3 ms a frame are read long before this; still not ended.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(status(id).state, PLAYER_PLAYING);
  EXPECT_EQ(status(id).live, 1);
  lib_remove(writer, SDX_WRITER);
  EXPECT_TRUE(wait_state(id, PLAYER_ENDED, 4000));
  EXPECT_EQ(status(id).live, 0);
  stop(id);
}

// A new file name in record 9 with another Control 101 switches the running
// player to that recording.
TEST_F(Playback, NewFileNameSwitchesRecording) {
  unit_test_dir d;
  std::string other = d.path + "/D2024_05_06T10_00_00.ts";
  cmdr_opts q;
  q.flags = CMDR_QUIET;
  ASSERT_EQ(cmdr_run({"ffmpeg", "-v", "error", "-y", "-i", rec_, "-t", "3", "-c", "copy", "-f", "mpegts", other}, q), 0);
  fix_enable_(1);
  ASSERT_EQ(make_index_(other.c_str()), 0);
  fix_enable_(0);
  playback_params_t p = file_record(rec_, 0, 1, kLoopback, kPort);
  int id = start(p);
  ASSERT_TRUE(wait_until([&] { return status(id).total == 5; }, 3000));
  EXPECT_EQ(status(id).state, PLAYER_PAUSED);
  std::snprintf(p.file_name, sizeof p.file_name, "%s", other.c_str());
  ASSERT_EQ(api_->Set(id, VEXA_REC_PLAYBACK, &p), 0);
  ASSERT_EQ(api_->Control(id, LIVE_CTRL_START, (void*)(uintptr_t)0x400), 0);
  EXPECT_TRUE(wait_until([&] { return status(id).total == 2; }, 3000)) << status(id).total;
  stop(id);
}

}  // namespace
