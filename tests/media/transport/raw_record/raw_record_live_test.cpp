// Raw recording of a live channel through the built libvexadvr.so, driven as
// the board program drives it: record 0 with record protocol 1 in
// application mode, start bit 0x20, then the raw-recorder control codes. The
// simulated camera's frame counter strip is read back from the ".yuv" files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "live_harness.h"
#include "raw_record/dma_ringbuf.h"
#include "unit_paths.h"
#include "unit_test_support.h"
#include "unit_wait.h"
#include "v4l2sim.h"

extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libx265.so\n";
}

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kYUYV = 'Y' | ('U' << 8) | ('Y' << 16) | ((uint32_t)'V' << 24);
constexpr int kW = 640, kH = 480;
constexpr size_t kZ = (size_t)kW * kH * 2;

std::string read_range(const std::string& p, size_t off, size_t n) {
  std::ifstream in(p, std::ios::binary);
  in.seekg((std::streamoff)off);
  std::string d(n, '\0');
  in.read(d.data(), (std::streamsize)n);
  d.resize((size_t)in.gcount());
  return d;
}

bool counter_of(const std::string& frame, uint32_t* c) {
  return frame.size() == kZ &&
         v4l2sim_read_counter(reinterpret_cast<const uint8_t*>(frame.data()), kW, kH, 2, kW * 2, c);
}

// "D####_##_##T##_##_##_mux1.yuv"
bool is_ring_name(const std::string& n) {
  const std::string form = "D####_##_##T##_##_##_mux1.yuv";
  if (n.size() != form.size()) return false;
  for (size_t i = 0; i < n.size(); i++)
    if (form[i] == '#' ? !std::isdigit((unsigned char)n[i]) : n[i] != form[i]) return false;
  return true;
}

class RawLive : public unit_test::LiveChannelTest {
 protected:
  void SetUp() override {
    std::string lib = unit_test::vexadvr_path();
    if (!fs::exists(lib)) GTEST_SKIP() << "libvexadvr.so is not built next to this test (" << lib << ")";
    if (!img_.ok()) GTEST_SKIP() << img_.why();
    ASSERT_EQ(v4l2sim_make_default_set(), 0);
    // Record 0 holds the storage root in 10 bytes, as the board names it; the
    // library finds it below the root prefix, here a link to the medium.
    medium_ = unit_path(kBoardRoot);
    if (::symlink(img_.mountpoint().c_str(), medium_.c_str()) != 0) medium_.clear();
    ASSERT_FALSE(medium_.empty());
    load_library();
  }
  void TearDown() override {
    LiveChannelTest::TearDown();
    if (!medium_.empty()) ::unlink(medium_.c_str());
  }

  // Channel 0 (files carry its number plus one).
  int open_mux1() {
    const int id = open_live(0);
    video_capture_params_t vc = unit_test::camera_record(5, kW, kH, 30, kYUYV);
    EXPECT_EQ(api_->Set(id, VEXA_REC_VIDEO_CAPTURE, &vc), 0);
    return id;
  }
  // The record of a cyclic raw recording of two-second files on the medium,
  // with no start event of its own.
  static record_params_t cyclic_record() {
    record_params_t rp{};
    rp.protocol = 1;
    std::snprintf(rp.root, sizeof rp.root, "%s", kBoardRoot);
    std::snprintf(rp.event_dir, sizeof rp.event_dir, "ev0");
    rp.raw_cyclic = 1;
    rp.raw_cyclic_sec = 2;
    rp.raw_app_mode = 1;
    return rp;
  }
  raw_state_reply_t state(int id) {
    raw_state_reply_t r{};
    api_->Control(id, LIVE_CTRL_RAW_GET_STATE, &r);
    return r;
  }
  void event(int id, int ev, const char* dir, int seconds) {
    raw_event_params_t e{};
    e.event_id = ev;
    std::snprintf(e.dir, sizeof e.dir, "%s", dir);
    e.seconds = seconds;
    api_->Control(id, LIVE_CTRL_RAW_EVENT, &e);
  }

  static constexpr const char* kBoardRoot = "/medium";
  unit_test::LoopImage img_{96};
  std::string medium_;  // kBoardRoot below the root prefix
};

TEST_F(RawLive, CyclicRingOfTheCameraWrapsAndIsKeptInFrameOrder) {
  const int id = open_mux1();
  ASSERT_GT(id, 0);
  record_params_t rp = cyclic_record();
  ASSERT_EQ(api_->Set(id, VEXA_REC_RECORD, &rp), 0);
  ASSERT_EQ(api_->Control(id, LIVE_CTRL_START, reinterpret_cast<void*>(uintptr_t{LIVE_RECORD})), 0);
  ASSERT_TRUE(unit_test::wait_until([&] { return (active(id) & LIVE_RECORD) != 0; }, 5000));

  // A cyclic file of 2 s at 30 frames/s: 60 frames, 35 blocks of 1 MiB.
  // An event that arrives before the channel has a recorder is not seen, so
  // it is sent until it takes. The state reads as cyclic once the event is
  // taken; the file is named when the recorder applies it with a frame.
  ASSERT_TRUE(unit_test::wait_until(
      [&] {
        event(id, 2, "ev0", 2);
        return state(id).words[0] == 1;
      },
      5000));
  ASSERT_TRUE(unit_test::wait_until([&] { return state(id).text[0] != 0; }, 5000));
  raw_state_reply_t s = state(id);
  const std::string file = s.text;
  EXPECT_EQ(fs::path(file).parent_path().string(), medium_ + "/mux1");
  EXPECT_TRUE(is_ring_name(fs::path(file).filename().string())) << file;

  // The first frames read back by offset carry consecutive camera counters.
  ASSERT_TRUE(unit_test::wait_until([&] { return fs::exists(file) && fs::file_size(file) >= 10 * kZ; }, 10000));
  uint32_t prev = 0;
  for (size_t k = 0; k < 10; k++) {
    uint32_t c = 0;
    ASSERT_TRUE(counter_of(read_range(file, k * kZ, kZ), &c)) << "frame " << k;
    if (k > 0) {
      EXPECT_GT(c, prev) << "frame " << k;
    }
    prev = c;
  }
  s = state(id);
  EXPECT_EQ(s.words[6], kW);
  EXPECT_EQ(s.words[7], kH);

  // Let it wrap, then stop and keep with the online copy on.
  ASSERT_TRUE(unit_test::wait_until([&] { return state(id).words[3] >= 1; }, 20000)) << "no wrap";
  EXPECT_EQ(fs::file_size(file), 35u * 1048576);
  api_->Control(id, LIVE_CTRL_RAW_ONLINE_COPY, reinterpret_cast<void*>(uintptr_t{1}));
  event(id, 4, "kept", 0);
  EXPECT_EQ(state(id).words[0], 0);  // reads as stopped at once
  // The copy begins with the frame after the event; its file is there from
  // its start.
  const std::string dst = medium_ + "/kept/video_mux1.yuv";
  ASSERT_TRUE(unit_test::wait_until(
      [&] { return fs::exists(dst) && api_->GetRawRecordCpState() == 0 && state(id).words[2] == 0; }, 30000));
  api_->Control(id, LIVE_CTRL_RAW_ONLINE_COPY, reinterpret_cast<void*>(uintptr_t{0}));
  ASSERT_TRUE(fs::exists(dst));
  EXPECT_FALSE(fs::exists(file));
  const size_t frames = fs::file_size(dst) / kZ;
  EXPECT_EQ(fs::file_size(dst) % kZ, 0u);
  EXPECT_EQ(frames, 35u * 1048576 / kZ - 1);
  prev = 0;
  for (size_t k = 0; k < frames; k++) {
    uint32_t c = 0;
    ASSERT_TRUE(counter_of(read_range(dst, k * kZ, kZ), &c)) << "frame " << k;
    if (k > 0) {
      EXPECT_GT(c, prev) << "frame " << k;
    }
    prev = c;
  }

  ASSERT_EQ(api_->Control(id, LIVE_CTRL_STOP, reinterpret_cast<void*>(uintptr_t{LIVE_RECORD})), 0);
  EXPECT_TRUE(unit_test::wait_until([&] { return (active(id) & LIVE_RECORD) == 0; }, 10000));
  EXPECT_TRUE(fs::is_empty(medium_ + "/mux1"));
}

// Events the board sends to the channel's recorder before the recording
// starts wait for the recording: it carries out both, in the order they
// came, each with its own directory. Started, then kept and started again,
// the cyclic file leaves a kept file under "kept" and a new file running.
TEST_F(RawLive, EventsSentBeforeTheRecordingStartsAreCarriedIntoItInOrder) {
  const int id = open_mux1();
  ASSERT_GT(id, 0);
  record_params_t rp = cyclic_record();
  ASSERT_EQ(api_->Set(id, VEXA_REC_RECORD, &rp), 0);
  // The state query opens the channel's recorder, which takes the events.
  ASSERT_EQ(state(id).words[0], QRL_IDLE);
  event(id, QRL_EV_START_CYCLIC, "ev0", 2);
  event(id, QRL_EV_KEEP_CONTINUE, "kept", 2);
  ASSERT_EQ(api_->Control(id, LIVE_CTRL_START, reinterpret_cast<void*>(uintptr_t{LIVE_RECORD})), 0);
  ASSERT_TRUE(unit_test::wait_until([&] { return (active(id) & LIVE_RECORD) != 0; }, 5000));

  const std::string kept_dir = medium_ + "/kept";
  auto kept = [&] {
    std::vector<std::string> v;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(kept_dir, ec)) v.push_back(e.path().filename().string());
    return v;
  };
  EXPECT_TRUE(unit_test::wait_until([&] { return kept().size() == 1; }, 20000))
      << "no kept file: " << testing::PrintToString(kept());
  for (const std::string& n : kept()) EXPECT_NE(n.find("_video_mux1.yuv"), std::string::npos) << n;
  std::string file;
  EXPECT_TRUE(unit_test::wait_until(
      [&] {
        const raw_state_reply_t s = state(id);
        file = s.text;
        std::error_code ec;
        const uintmax_t n = file.empty() ? 0 : fs::file_size(file, ec);
        return s.words[0] == QRL_CYCLIC && !ec && n > 0;
      },
      20000))
      << "no cyclic file running after the keep: " << file;
  EXPECT_EQ(fs::path(file).parent_path().string(), medium_ + "/mux1");

  ASSERT_EQ(api_->Control(id, LIVE_CTRL_STOP, reinterpret_cast<void*>(uintptr_t{LIVE_RECORD})), 0);
  EXPECT_TRUE(unit_test::wait_until([&] { return (active(id) & LIVE_RECORD) == 0; }, 10000));
}

}  // namespace
