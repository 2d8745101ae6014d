// The AI encode output of a live channel (stream protocol 9) driven through
// the dlopen'ed media library as the board program drives it: the simulated
// camera feeds the stage, the real plug-in runs on the inference stand-in,
// packets go out on UDP and into a ".ai" recording; the independent Python
// reader parses both and ffmpeg decodes the pictures they carry.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "ai_encode_support.h"
#include "live_harness.h"
#include "unit_test_support.h"
#include "unit_wait.h"
#include "v4l2sim.h"
#include "vexa_codes.h"

extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libx265.so\n";
}

namespace {

constexpr uint32_t kYUYV = 0x56595559u;
constexpr int kPort = 5610;
const std::string kFix = std::string(UNIT_FIXTURES_DIR) + "/detrak/";

size_t count_packets(const std::vector<uint8_t>& b) {
  size_t n = 0;
  for (size_t i = 0; i + 1 < b.size(); ++i)
    if (b[i] == 0xA5 && b[i + 1] == 0xA5) ++n;
  return n;
}

std::vector<std::string> files_in(const std::string& dir, const std::string& ext) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n.size() > ext.size() && n.compare(n.size() - ext.size(), ext.size(), ext) == 0) out.push_back(dir + "/" + n);
    }
    closedir(d);
  }
  return out;
}

class AiEncodeLive : public unit_test::LiveChannelTest {
 protected:
  void SetUp() override {
    UNIT_REQUIRE_NETNS();
    if (!unit_test::have_tool("python3") || !unit_test::have_tool("ffprobe")) GTEST_SKIP() << "python3 or ffprobe missing";
    ASSERT_EQ(v4l2sim_make_default_set(), 0);
    // The plug-in lies at "/libdetrak.so" under the root prefix.
    ASSERT_EQ(symlink(DETRAK_LIB, root_.at("/libdetrak.so").c_str()), 0);
    ASSERT_EQ(mkdir(root_.at("/record").c_str(), 0755), 0);
    ASSERT_NE(getcwd(old_cwd_, sizeof(old_cwd_)), nullptr);
    ASSERT_EQ(chdir(root_.path().c_str()), 0);
    load_library();
  }
  void TearDown() override {
    LiveChannelTest::TearDown();
    if (old_cwd_[0]) (void)!chdir(old_cwd_);
  }

  int open_mux0(const ai_encode_stream_params_t& ae) {
    const int id = open_live(0);
    video_capture_params_t vc = unit_test::camera_record(5, 1280, 720, 15, kYUYV);
    EXPECT_EQ(api_->Set(id, VEXA_REC_VIDEO_CAPTURE, &vc), 0);
    video_encoder_params_t ve = unit_test::h264_record(1280, 720, 15, 1000, 10, 30, 10, 45);
    EXPECT_EQ(api_->Set(id, VEXA_REC_VIDEO_ENCODER, &ve), 0);
    stream_params_t sp{};
    sp.dest_ip = 0x7F000001u;
    sp.dest_port = kPort;
    sp.protocol = VEXA_STREAM_AI_ENCODE;
    sp.mux = 0;
    EXPECT_EQ(api_->Set(id, VEXA_REC_STREAM, &sp), 0);
    hailo_ai_param_t ai{};
    ai.enable = 1;
    ai.level = 5.0f;
    ai.class_number = 1;
    ai.ai_class_mask1 = ~0ull;
    std::snprintf(ai.model_path, sizeof(ai.model_path), "%s", (kFix + "face_cpu.hef").c_str());
    EXPECT_EQ(api_->Set(id, VEXA_REC_HAILO_AI, &ai), 0);
    EXPECT_EQ(api_->Set(id, VEXA_REC_AI_ENCODE, &ae), 0);
    return id;
  }

  char old_cwd_[4096] = {};
};

ai_encode_stream_params_t background_always() {
  ai_encode_stream_params_t ae{};
  ae.bg_quality = 50;
  ae.bg_mode = 1;
  ae.fg_frame_rate = 10;
  ae.bg_frame_rate = 5;
  ae.fg_bitrate = 500;
  ae.bg_bitrate = 800;
  ae.track_fps = 12;
  ae.record_to_disk = 1;
  return ae;
}

TEST_F(AiEncodeLive, PacketsOnUdpAndInTheRecordingParseAndTheirPicturesDecode) {
  ai_test::UdpCollector udp(kPort);
  ASSERT_TRUE(udp.ok());
  const int id = open_mux0(background_always());
  ASSERT_GT(id, 0);
  ASSERT_EQ(api_->Control(id, LIVE_CTRL_START, reinterpret_cast<void*>(uintptr_t{0x10})), 0);
  EXPECT_EQ(active(id) & 0x10u, 0x10u);
  ASSERT_TRUE(unit_test::wait_until([&] { return count_packets(udp.bytes()) >= 8; }, 60000))
      << udp.datagrams() << " datagrams";

  // Control 145 reaches the running stage: the header's track rate follows.
  ai_encode_stream_params_t upd = background_always();
  upd.track_fps = 33;
  ASSERT_EQ(api_->Control(id, LIVE_CTRL_AI_ENC_UPDATE, &upd), 0);
  // Control 147 asks for one still.
  ai_encode_stills_params_t still{};
  still.stills_mode = 1;
  ASSERT_EQ(api_->Control(id, LIVE_CTRL_AI_STILLS, &still), 0);
  // Control 149 turns the debug dump of one returned frame on.
  ASSERT_EQ(api_->Control(id, LIVE_CTRL_AI_DEBUG, reinterpret_cast<void*>(uintptr_t{1})), 0);
  rapidjson::Document doc;
  auto has = [&](auto pred) {
    if (!ai_test::read_packets(root_.path(), "udp.bin", udp.bytes(), doc)) return false;
    for (const auto& p : doc["packets"].GetArray())
      if (pred(p)) return true;
    return false;
  };
  EXPECT_TRUE(unit_test::wait_until(
      [&] { return has([](const auto& p) { return p["track_fps"].GetInt() == 33 && (p["flags"].GetInt() & 0x08); }); },
      60000, 500));
  EXPECT_TRUE(unit_test::wait_until([&] { return root_.exists("/from_hailo.yuv"); }, 20000));

  // Control 148 turns region mode on: the stage's pack thread reads the
  // region file at its next frame (there is none here, which it reports on
  // standard error, this process's).
  {
    const std::string log = root_.at("/stderr.txt");
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    fflush(stderr);
    const int saved = dup(2);
    dup2(fd, 2);
    ASSERT_EQ(api_->Control(id, LIVE_CTRL_AI_REGION_POLYGON, reinterpret_cast<void*>(uintptr_t{1})), 0);
    const bool seen = unit_test::wait_until(
        [&] { return root_.read("/stderr.txt").find("Skipping loading polygons.") != std::string::npos; }, 20000);
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    close(fd);
    EXPECT_TRUE(seen);
    EXPECT_NE(root_.read("/stderr.txt").find("File is still locked. Skipping loading regions.\n"), std::string::npos);
  }

  ASSERT_EQ(api_->Control(id, LIVE_CTRL_STOP, reinterpret_cast<void*>(uintptr_t{0x10})), 0);
  EXPECT_TRUE(unit_test::wait_until([&] { return (active(id) & 0x10u) == 0; }, 10000));

  // Every packet on the wire is whole, both checks hold, and with background
  // mode 1 and no objects in the test picture each carries one background
  // picture at 50 % of the frame.
  ASSERT_TRUE(ai_test::read_packets(root_.path(), "udp.bin", udp.bytes(), doc));
  const auto& pk = doc["packets"];
  ASSERT_GE(pk.Size(), 8u);
  EXPECT_EQ(doc["skipped"].GetInt(), 0);
  EXPECT_EQ(doc["bad_image_crc"].GetInt(), 0);
  int backgrounds = 0;
  uint32_t last_ms = 0;
  for (const auto& p : pk.GetArray()) {
    EXPECT_TRUE(p["complete"].GetBool());
    EXPECT_EQ(p["w"].GetInt(), 1280);
    EXPECT_EQ(p["h"].GetInt(), 720);
    EXPECT_GE(p["ms"].GetUint(), last_ms);
    last_ms = p["ms"].GetUint();
    for (const auto& im : p["images"].GetArray()) {
      if (std::string(im["kind"].GetString()) != "bg") continue;
      ++backgrounds;
      EXPECT_EQ(im["w"].GetInt(), 640);
      EXPECT_EQ(im["h"].GetInt(), 360);
    }
  }
  EXPECT_EQ(backgrounds, static_cast<int>(pk.Size()));
  // Every picture decodes except the encoder's first two units, which carry
  // only its parameter sets.
  EXPECT_GE(ai_test::decoded_frames(root_.path() + "/udp.bin_bg.bin"), backgrounds - 2);

  // The recording holds the same packet stream, padded to 512 bytes with zeros.
  const auto ai_files = files_in(root_.at("/record/mux1"), "_mux1.ai");
  ASSERT_EQ(ai_files.size(), 1u);
  std::ifstream in(ai_files[0], std::ios::binary);
  std::vector<uint8_t> rec((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(rec.size() % 512, 0u);
  rapidjson::Document rdoc;
  ASSERT_TRUE(ai_test::read_packets(root_.path(), "rec.bin", rec, rdoc));
  EXPECT_GE(rdoc["packets"].Size(), pk.Size() - 2);
  EXPECT_EQ(rdoc["skipped"].GetInt(), 0);
  EXPECT_EQ(rdoc["trailing_nonzero"].GetInt(), 0);
  EXPECT_GE(ai_test::decoded_frames(root_.path() + "/rec.bin_bg.bin"), 1);

  // A second start runs again, now paced by the jitter window: every
  // datagram is one chunk of bg_bitrate x 125 / (bg_frame_rate + 1) + 22 bytes.
  udp.clear();
  ai_encode_stream_params_t paced = background_always();
  paced.record_to_disk = 0;
  paced.enable_jitter_buffer = 1;
  paced.jitter_buffer_bitrate = 2000;
  paced.jitter_buffer_delay = 500;
  ASSERT_EQ(api_->Set(id, VEXA_REC_AI_ENCODE, &paced), 0);
  ASSERT_EQ(api_->Control(id, LIVE_CTRL_START, reinterpret_cast<void*>(uintptr_t{0x10})), 0);
  EXPECT_TRUE(unit_test::wait_until([&] { return count_packets(udp.bytes()) >= 3; }, 60000));
  ASSERT_EQ(api_->Control(id, LIVE_CTRL_STOP, reinterpret_cast<void*>(uintptr_t{0x10})), 0);
  EXPECT_TRUE(unit_test::wait_until([&] { return (active(id) & 0x10u) == 0; }, 10000));
  EXPECT_EQ(udp.sizes(), (std::set<size_t>{800 * 125 / 6 + 22}));
  ASSERT_TRUE(ai_test::read_packets(root_.path(), "paced.bin", udp.bytes(), doc));
  EXPECT_GE(doc["packets"].Size(), 2u);
  EXPECT_EQ(doc["skipped"].GetInt(), 0);
  api_->StreamClose(id);
}

}  // namespace
