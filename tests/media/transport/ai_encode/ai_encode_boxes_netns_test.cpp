// The AI encode stage opened directly, fed with frames of a photograph that
// the real plug-in (on the inference stand-in) finds a face in: the packets
// carry the face's box at the size the class or region settings give, the
// box picture decodes and shows the face on the flat canvas, and a region
// command switches to the region rules written by the board program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <thread>
#include <vector>

#include "ai_encode/ai_encode.h"
#include "ai_encode/ai_settings.h"
#include "ai_encode_cfg.h"
#include "ai_encode_support.h"
#include "framemem.h"
#include "ipu.h"
#include "streamdb.h"
#include "unit_test_support.h"
#include "unit_wait.h"

extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libx265.so\n";
}

namespace {

constexpr int kPort = 5611;
constexpr int kW = 1920, kH = 1080;
const char* kPhoto = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";
const std::string kFix = std::string(UNIT_FIXTURES_DIR) + "/detrak/";

void frame_release(block_t* b) {
  framemem_free(uint32_t(b->phys_addr));
  BlockRelease(b);
}

// The photograph letterboxed into a 1920 x 1080 "YUYV" frame in frame memory.
block_t* make_frame(const cv::Mat& bgr) {
  framemem_buf_t buf{};
  if (framemem_alloc(size_t(kW) * kH * 2, &buf) != 0) return nullptr;
  cv::Mat yuv;
  cv::cvtColor(bgr, yuv, cv::COLOR_BGR2YUV);
  auto* dst = static_cast<uint8_t*>(buf.virt);
  for (int y = 0; y < kH; ++y) {
    const auto* row = yuv.ptr<cv::Vec3b>(y);
    uint8_t* out = dst + size_t(y) * kW * 2;
    for (int x = 0; x < kW; x += 2) {
      out[2 * x] = row[x][0];
      out[2 * x + 1] = row[x][1];
      out[2 * x + 2] = row[x + 1][0];
      out[2 * x + 3] = row[x][2];
    }
  }
  block_t* b = block_Alloc(0);
  b->mux_id = 0;
  b->fourcc = ipu_fourcc('Y', 'U', 'Y', 'V');
  b->width = kW;
  b->height = kH;
  b->p_buffer = dst;
  b->phys_addr = buf.phys;
  b->i_buffer = kW * kH * 2;
  b->pf_release = frame_release;
  return b;
}

cv::Mat photo_frame(cv::Rect* face) {
  cv::Mat photo = cv::imread(kPhoto, cv::IMREAD_COLOR);
  cv::Mat frame(kH, kW, CV_8UC3, cv::Scalar(0, 0, 0));
  if (photo.empty()) return cv::Mat();
  cv::Mat scaled;
  cv::resize(photo, scaled, cv::Size(1080, 1080));
  scaled.copyTo(frame(cv::Rect(420, 0, 1080, 1080)));
  const double k = 1080.0 / 512.0;
  *face = cv::Rect(420 + int(175 * k), int(80 * k), int(100 * k), int(105 * k));
  return frame;
}

class AiEncodeBoxes : public ::testing::Test {
 protected:
  void SetUp() override {
    UNIT_REQUIRE_NETNS();
    if (!unit_test::have_tool("python3") || !unit_test::have_tool("ffmpeg")) GTEST_SKIP() << "python3 or ffmpeg missing";
    picture_ = photo_frame(&face_);
    if (picture_.empty()) GTEST_SKIP() << "photograph missing: " << kPhoto;
    ASSERT_EQ(symlink(DETRAK_LIB, root_.at("/libdetrak.so").c_str()), 0);
    ASSERT_NE(getcwd(old_cwd_, sizeof(old_cwd_)), nullptr);
    ASSERT_EQ(chdir(root_.path().c_str()), 0);
    // Class settings as the board program writes them: every class of the
    // first model sent at 50 % from confidence 0.1.
    ::class_cfg_vect.clear();
    ::model_data_t m;
    for (int c = 0; c < 3; ++c) {
      ::class_data_t cd{};
      cd.class_id = c;
      cd.enabled = 1;
      cd.quality = 50;
      cd.confidence = 1;
      m.class_data_vect.push_back(cd);
    }
    ::class_cfg_vect = {m};
    ASSERT_EQ(::saveToFile(), 0);

    streamdb_init();
    sid_ = streamdb_new();
    ASSERT_GT(sid_, 0);
    stream_params_t sp{};
    sp.mux = 0;
    streamdb_set_control(unsigned(sid_), VEXA_REC_STREAM, int(sizeof(sp)), &sp);
    video_capture_params_t vc{};
    vc.fps = 5;
    streamdb_set_control(unsigned(sid_), VEXA_REC_VIDEO_CAPTURE, int(sizeof(vc)), &vc);
    video_encoder_params_t ve{};
    ve.codec = 1;
    ve.gop = 1;
    ve.intra_qp = 25;
    ve.qp_min = 10;
    ve.qp_max = 40;
    ve.cpb_size = 10;
    ve.rc_enable = 0;
    streamdb_set_control(unsigned(sid_), VEXA_REC_VIDEO_ENCODER, int(sizeof(ve)), &ve);
    hailo_ai_param_t ai{};
    ai.enable = 1;
    ai.level = 5.0f;
    ai.class_number = 1;
    ai.ai_class_mask1 = ~0ull;
    std::snprintf(ai.model_path, sizeof(ai.model_path), "%s", (kFix + "face_cpu.hef").c_str());
    streamdb_set_control(unsigned(sid_), VEXA_REC_HAILO_AI, int(sizeof(ai)), &ai);
  }
  void TearDown() override {
    feeding_ = false;
    if (feeder_.joinable()) feeder_.join();
    if (in_) {
      block_FifoEmpty(in_);
      block_FifoRelease(in_);
    }
    if (sid_ > 0) streamdb_delete(sid_);
    framemem_remove();
    if (old_cwd_[0]) (void)!chdir(old_cwd_);
  }

  // Feeds a frame every 200 ms, keeping at most two waiting.
  void start_feeding() {
    feeder_ = std::thread([this] {
      while (feeding_) {
        if (block_FifoCount(in_) < 2) {
          if (block_t* b = make_frame(picture_)) block_FifoPut(in_, b);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
  }

  unit_test::TempRoot root_;
  char old_cwd_[4096] = {};
  cv::Mat picture_;
  cv::Rect face_;
  int sid_ = 0;
  block_fifo_t* in_ = nullptr;
  std::atomic<bool> feeding_{true};
  std::thread feeder_;
};

// Box packets in the stream so far; the first box of the last one in *box.
int box_packets(const rapidjson::Document& doc, rapidjson::Value* box, rapidjson::Document::AllocatorType& a) {
  int n = 0;
  for (const auto& p : doc["packets"].GetArray()) {
    if (!(p["flags"].GetInt() & 0x01) || p["boxes"].Empty()) continue;
    ++n;
    box->CopyFrom(p["boxes"][0], a);
  }
  return n;
}

TEST_F(AiEncodeBoxes, FaceBoxIsSentAtTheClassThenTheRegionQualityAndItsPictureDecodes) {
  ai_test::UdpCollector udp(kPort);
  ASSERT_TRUE(udp.ok());
  in_ = block_FifoNew();
  ai_encode_open_t op{};
  op.stream_id = sid_;
  std::strcpy(op.dst_addr, "127.0.0.1");
  op.dst_port = kPort;
  op.fifo_in = in_;
  ai_encode_t* e = ai_encode_open(&op);
  ASSERT_NE(e, nullptr);
  // A failed assertion leaves early: the encoder's threads must end before
  // the fixture frees the input they read.
  struct AtExit {
    std::function<void()> f;
    ~AtExit() { f(); }
  } closer{[&] {
    feeding_ = false;
    if (feeder_.joinable()) feeder_.join();
    if (e) e->aiclose(e);
  }};
  ai_encode_params_t prm{};
  prm.bg_mode = 2;  // backgrounds off: packets carry boxes only
  prm.bg_quality = 25;
  prm.fg_frame_rate = 0;
  prm.bg_frame_rate = 0;
  prm.fg_bitrate = 2000;
  prm.bg_bitrate = 500;
  e->ai_cmd_update(e, &prm);
  ASSERT_EQ(e->start(e), 0);
  start_feeding();

  rapidjson::Document doc;
  rapidjson::Value box;
  // The reader runs again only on new bytes: a process per poll while
  // nothing arrives takes the processor from the plug-in on a loaded machine.
  std::vector<uint8_t> read_bytes;
  int read_boxes = 0;
  auto boxes_now = [&] {
    std::vector<uint8_t> bytes = udp.bytes();
    if (bytes.empty()) return 0;
    if (bytes == read_bytes) return read_boxes;
    read_boxes = ai_test::read_packets(root_.path(), "udp.bin", bytes, doc) ? box_packets(doc, &box, doc.GetAllocator())
                                                                             : 0;
    read_bytes = std::move(bytes);
    return read_boxes;
  };
  // What the stage got so far, for a failed wait: frames back from the
  // plug-in and how far apart, packets made and dropped. Frames more than
  // 1 s apart each meet a rate gate that starts over at them, so none is
  // packed and the rates of the update above are never applied.
  const auto t0 = std::chrono::steady_clock::now();
  auto stage_state = [&] {
    ai_encode_stats_t st{};
    ai_encode_get_stats(e, &st);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    char every[64] = "";
    if (st.frames > 0) std::snprintf(every, sizeof(every), " (one every %.1f s)", s / st.frames);
    return "datagrams " + std::to_string(udp.datagrams()) + ", plug-in ready " + std::to_string(st.plugin_ready) +
           ", frames back " + std::to_string(st.frames) + every + ", packets " + std::to_string(st.packets) +
           ", dropped " + std::to_string(st.packets_dropped);
  };
  // The box encoder's first call after each open (and the rate update above
  // re-opens it) gives the stream header only; wait for a picture behind it.
  ASSERT_TRUE(unit_test::wait_until(
      [&] { return boxes_now() >= 2 && ai_test::decoded_frames(root_.path() + "/udp.bin_box.bin") >= 1; }, 120000,
      500))
      << stage_state();
  EXPECT_EQ(doc["skipped"].GetInt(), 0);
  EXPECT_EQ(doc["bad_image_crc"].GetInt(), 0);
  // The box lies on the face and is drawn at half its size.
  const cv::Rect got(box["x"].GetInt(), box["y"].GetInt(), box["w"].GetInt(), box["h"].GetInt());
  const double iou = double((got & face_).area()) / double((got | face_).area());
  EXPECT_GT(iou, 0.3) << got << " vs " << face_;
  EXPECT_EQ(box["dw"].GetInt(), int(0.5f * float(got.width)));
  EXPECT_EQ(box["dh"].GetInt(), int(0.5f * float(got.height)));
  for (const auto& p : doc["packets"].GetArray()) {
    EXPECT_EQ(p["held"].GetInt(), 1);  // mode 2 marks a held background
    ASSERT_EQ(p["images"].Size(), 1u);
    EXPECT_STREQ(p["images"][0]["kind"].GetString(), "box");
  }

  // The first box picture: the flat canvas (luma 0x55) around the pasted,
  // shrunk face, which is not flat.
  const std::string raw = root_.path() + "/box.gray";
  int rc = -1;
  ai_test::run({"ffmpeg", "-v", "error", "-f", "h264", "-i", root_.path() + "/udp.bin_box.bin", "-frames:v", "1",
                "-pix_fmt", "gray", "-f", "rawvideo", "-y", raw},
               60000, &rc);
  std::ifstream in(raw, std::ios::binary);
  std::vector<uint8_t> y((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(y.size(), size_t(kW) * kH);
  auto at = [&](int px, int py) { return int(y[size_t(py) * kW + px]); };
  EXPECT_NEAR(at(50, 50), 0x55, 8);
  EXPECT_NEAR(at(kW - 50, kH - 50), 0x55, 8);
  cv::Mat luma(kH, kW, CV_8UC1, y.data());
  cv::Scalar mean, dev;
  cv::meanStdDev(luma(cv::Rect(got.x, got.y, box["dw"].GetInt(), box["dh"].GetInt())), mean, dev);
  EXPECT_GT(dev[0], 15.0) << "the pasted box is flat";

  // Region mode: the board program's region covers the whole frame and sends
  // the face classes at 20 %.
  ::region_list = {{5, {{0, 20, 0}, {1, 20, 0}, {2, 20, 0}}}};
  ASSERT_EQ(::save_regions_to_file(), 0);
  ::polygon_list = {{1, 5, {{0, 0}, {kW, 0}, {kW, kH}, {0, kH}}}};
  ASSERT_EQ(::save_polygons_to_file(), 0);
  udp.clear();
  e->ai_cmd_update_region_and_polygon(e, 1);
  ASSERT_TRUE(unit_test::wait_until(
      [&] { return boxes_now() >= 1 && box["dw"].GetInt() == int(0.2f * float(box["w"].GetInt())); }, 120000, 500))
      << udp.datagrams();
  EXPECT_EQ(box["dh"].GetInt(), int(0.2f * float(box["h"].GetInt())));

  // Region mode off again: back to the class quality.
  udp.clear();
  e->ai_cmd_update_region_and_polygon(e, 0);
  ASSERT_TRUE(unit_test::wait_until(
      [&] { return boxes_now() >= 1 && box["dw"].GetInt() == int(0.5f * float(box["w"].GetInt())); }, 120000, 500));

  ai_encode_stats_t st{};
  ai_encode_get_stats(e, &st);
  EXPECT_GT(st.box_bytes, 0u);
  EXPECT_EQ(st.bg_bytes, 0u);  // background mode 2: none yet

  // A region that rejects the face (confidence above 100 %) and a still: the
  // first frame without boxes after boxes says so (byte 15) and, though
  // backgrounds are off, carries the still at 25 % (480 x 272).
  ::region_list = {{5, {{0, 20, 101}, {1, 20, 101}, {2, 20, 101}}}};
  ASSERT_EQ(::save_regions_to_file(), 0);
  ::polygon_list = {{1, 5, {{0, 0}, {kW, 0}, {kW, kH}, {0, kH}}}};
  ASSERT_EQ(::save_polygons_to_file(), 0);
  udp.clear();
  e->ai_cmd_update_region_and_polygon(e, 1);
  ai_encode_stills_params_t still{};
  still.stills_mode = 1;
  e->ai_cmd_stills(e, &still);
  auto still_packet = [&]() -> const rapidjson::Value* {
    if (!ai_test::read_packets(root_.path(), "still.bin", udp.bytes(), doc)) return nullptr;
    for (const auto& p : doc["packets"].GetArray())
      if (p["flags"].GetInt() & 0x08) return &p;
    return nullptr;
  };
  ASSERT_TRUE(unit_test::wait_until([&] { return still_packet() != nullptr; }, 120000, 500));
  const rapidjson::Value& sp = *still_packet();
  EXPECT_EQ(sp["flags"].GetInt(), 0x08);
  EXPECT_EQ(sp["cleared"].GetInt(), 1);
  ASSERT_EQ(sp["images"].Size(), 1u);
  EXPECT_EQ(sp["images"][0]["w"].GetInt(), 480);
  EXPECT_EQ(sp["images"][0]["h"].GetInt(), 272);
  EXPECT_EQ(sp["images"][0]["key"].GetInt(), 1);
  feeding_ = false;
  feeder_.join();
  e->aiclose(e);
  EXPECT_EQ(e, nullptr);
}

TEST(AiEncodeOpen, NullRecordAndMissingInputAreRefused) {
  EXPECT_EQ(ai_encode_open(nullptr), nullptr);
  ai_encode_open_t op{};
  std::strcpy(op.dst_addr, "127.0.0.1");
  ai_encode_t* e = ai_encode_open(&op);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->start(e), -1);
  EXPECT_EQ(e->is_running(e), 0);
  e->aiclose(e);
  EXPECT_EQ(e, nullptr);
}

}  // namespace
