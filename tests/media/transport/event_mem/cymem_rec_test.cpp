// Cyclic event-memory recorder: real H.264 access units (made by the ffmpeg
// command line) flow in at their frame rate; each event is written some
// seconds later as its own MPEG-TS file on an ext4 loop image and read back
// with ffprobe. The channel's records come from a small stand-in store.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../record/ts_fixture.h"
#include "block.h"
#include "event_mem/cymem_rec.h"
#include "unit_test_support.h"
#include "unit_wait.h"
#include "vexa_records.h"

namespace {
std::mutex g_db_m;
std::map<std::pair<unsigned, int>, std::string> g_db;

void store(unsigned id, int code, const void* rec, size_t n) {
  std::lock_guard<std::mutex> g(g_db_m);
  g_db[{id, code}] = std::string(static_cast<const char*>(rec), n);
}
}  // namespace

// The channel's record store as the recorder sees it.
int streamdb_get_control(unsigned int id, int code, int size, ...) {
  va_list ap;
  va_start(ap, size);
  void* dst = va_arg(ap, void*);
  va_end(ap);
  std::lock_guard<std::mutex> g(g_db_m);
  auto it = g_db.find({id, code});
  if (it == g_db.end()) return 0;
  if (!dst) return -1;
  std::memcpy(dst, it->second.data(), std::min<size_t>((size_t)size, it->second.size()));
  return 0;
}

namespace {

using namespace rec_test;
namespace fs = std::filesystem;

struct AccessUnit {
  std::string data;
  bool key;
};

// H.264 access units of the lavfi test source, split at their delimiters.
std::vector<AccessUnit> make_access_units(const std::string& dir, int seconds, int fps) {
  const std::string f = dir + "/src.h264";
  cmdr_opts q;
  q.flags = CMDR_QUIET;
  if (cmdr_run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=" + std::to_string(fps),
                "-t", std::to_string(seconds), "-c:v", "libx264", "-preset", "ultrafast", "-bf", "0", "-g",
                std::to_string(fps), "-pix_fmt", "yuv420p", "-x264-params", "aud=1", "-f", "h264", f},
               q) != 0)
    return {};
  const std::string d = read_file(f);
  const std::string aud("\x00\x00\x00\x01\x09", 5);
  std::vector<size_t> starts;
  for (size_t p = d.find(aud); p != std::string::npos; p = d.find(aud, p + 1)) starts.push_back(p);
  std::vector<AccessUnit> v;
  for (size_t i = 0; i < starts.size(); i++) {
    const size_t end = i + 1 < starts.size() ? starts[i + 1] : d.size();
    AccessUnit au{d.substr(starts[i], end - starts[i]), false};
    for (size_t p = 0; p + 4 < au.data.size(); p++)
      if (au.data[p] == 0 && au.data[p + 1] == 0 && au.data[p + 2] == 1 && (au.data[p + 3] & 0x1f) == 5) au.key = true;
    v.push_back(au);
  }
  return v;
}

bool is_event_name(const std::string& n) {
  const std::string form = "D####_##_##T##_##_##_mux3.ts";
  if (n.size() != form.size()) return false;
  for (size_t i = 0; i < n.size(); i++)
    if (form[i] == '#' ? !std::isdigit((unsigned char)n[i]) : n[i] != form[i]) return false;
  return true;
}

class CyMem : public testing::Test {
 protected:
  static constexpr int kFps = 25;
  void SetUp() override {
    if (!have_tool("ffmpeg") || !have_tool("ffprobe")) GTEST_SKIP() << "ffmpeg/ffprobe missing";
    if (!img_.ok()) GTEST_SKIP() << img_.why();
    aus_ = make_access_units(img_.mountpoint(), 8, kFps);
    ASSERT_GT(aus_.size(), 150u);
    folder_ = img_.mountpoint() + "/ev/";
    fs::create_directories(folder_ + "mux3");
    video_capture_params_t vc{};
    vc.fps = kFps;
    video_encoder_params_t ve{};
    ve.codec = 1;
    ve.width = 320;
    ve.height = 240;
    ve.frame_rate = kFps;
    record_params_t rp{};
    std::snprintf(rp.path, sizeof rp.path, "%s", folder_.c_str());
    rp.fn_mode = 0;
    for (unsigned id : {kFull, kNoEncoder}) {
      store(id, VEXA_REC_VIDEO_CAPTURE, &vc, sizeof vc);
      store(id, VEXA_REC_RECORD, &rp, sizeof rp);
    }
    store(kFull, VEXA_REC_VIDEO_ENCODER, &ve, sizeof ve);
    fifo_ = block_FifoNew();
    blocks_before_ = g_blocks_count;
  }
  void TearDown() override {
    if (rec_) rec_->close(rec_);
    unit_test::wait_until([] { return cymem_rec_writers() == 0; }, 15000);
    if (fifo_) {
      block_FifoRelease(fifo_);
      EXPECT_EQ(g_blocks_count, blocks_before_);
    }
  }
  cymem_rec_t* open(unsigned id, int pre, int post) {
    cymem_rec_open_t o{pre, post, 0, 0, 2, (int32_t)id, fifo_};
    rec_ = cymem_rec_open(&o);
    return rec_;
  }
  // Feeds access units at the frame rate for ms milliseconds.
  void feed_for(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end && next_ < aus_.size()) {
      const AccessUnit& au = aus_[next_];
      block_t* b = block_Alloc((int)au.data.size());
      b->i_buffer = (int)au.data.size();
      std::memcpy(b->p_buffer, au.data.data(), au.data.size());
      b->flags = au.key ? 1 : 0;
      b->pts = (int64_t)next_ * 1000000 / kFps;
      b->stream_type = 0;
      b->mux_id = 2;
      block_FifoPut(fifo_, b);
      next_++;
      std::this_thread::sleep_for(std::chrono::milliseconds(1000 / kFps));
    }
  }
  std::vector<std::string> files() {
    std::vector<std::string> v;
    for (const auto& e : fs::directory_iterator(folder_ + "mux3"))
      if (e.path().extension() == ".ts") v.push_back(e.path().string());
    std::sort(v.begin(), v.end());
    return v;
  }
  static constexpr unsigned kFull = 3, kNoEncoder = 4;
  unit_test::LoopImage img_{64};
  std::vector<AccessUnit> aus_;
  std::string folder_;
  block_fifo_t* fifo_ = nullptr;
  cymem_rec_t* rec_ = nullptr;
  size_t next_ = 0;
  int blocks_before_ = 0;
};

TEST_F(CyMem, EachEventIsWrittenWithItsHistoryToItsOwnFile) {
  ASSERT_NE(open(kFull, 1, 1), nullptr);
  ASSERT_EQ(rec_->start(rec_), 0);
  ASSERT_EQ(rec_->start(rec_), 0);  // already started: only logged
  feed_for(2500);
  // Two events close together: the second waits for the first's write time
  // plus pre + post / 2 seconds; both are written.
  rec_->event_save(rec_);
  rec_->event_save(rec_);
  EXPECT_EQ(cymem_rec_pending(rec_), 2);
  feed_for(3500);
  unit_test::wait_until([&] { return cymem_rec_pending(rec_) == 0 && cymem_rec_writers() == 0; }, 5000);
  EXPECT_EQ(cymem_rec_pending(rec_), 0);
  std::vector<std::string> f = files();
  ASSERT_EQ(f.size(), 2u);
  for (const std::string& file : f) {
    SCOPED_TRACE(file);
    EXPECT_TRUE(is_event_name(fs::path(file).filename().string()));
    std::string errors;
    std::vector<ProbePacket> pk = probe_video_packets(file, &errors);
    ASSERT_FALSE(pk.empty()) << errors;
    EXPECT_TRUE(pk.front().key);
    // At most the memory: fps x (pre + post) frames, and more than the time after the event.
    EXPECT_LE(pk.size(), 2u * kFps);
    EXPECT_GE(pk.size(), (size_t)kFps / 2);
  }
  rec_->stop(rec_);  // one stop ends the task
  rec_->close(rec_);
  EXPECT_EQ(rec_, nullptr);
}

// Files already named after the seconds in which the event is written (an
// earlier event, a recording of the channel) are left alone: the event takes
// the next free second.
TEST_F(CyMem, EventFileTakesTheNextFreeSecond) {
  std::vector<std::string> kept;
  const std::time_t now = std::time(nullptr);
  for (std::time_t t = now - 2; t <= now + 30; t++) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char n[64];
    std::snprintf(n, sizeof n, "D%04d_%02d_%02dT%02d_%02d_%02d_mux3.ts", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    kept.push_back(folder_ + "mux3/" + n);
    write_file(kept.back(), "earlier file");
  }
  ASSERT_NE(open(kFull, 1, 1), nullptr);
  ASSERT_EQ(rec_->start(rec_), 0);
  feed_for(1500);
  rec_->event_save(rec_);
  feed_for(2500);
  ASSERT_TRUE(unit_test::wait_until([&] { return cymem_rec_pending(rec_) == 0 && cymem_rec_writers() == 0; }, 10000));
  for (const std::string& k : kept) EXPECT_TRUE(read_file(k) == "earlier file") << k << " was written over";
  std::vector<std::string> fresh;
  for (const std::string& f : files())
    if (std::find(kept.begin(), kept.end(), f) == kept.end()) fresh.push_back(f);
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_TRUE(is_event_name(fs::path(fresh[0]).filename().string()));
  std::string errors;
  std::vector<ProbePacket> pk = probe_video_packets(fresh[0], &errors);
  ASSERT_FALSE(pk.empty()) << errors;
  EXPECT_TRUE(pk.front().key);
}

TEST_F(CyMem, MissingEncoderRecordWritesNothing) {
  ASSERT_NE(open(kNoEncoder, 1, 1), nullptr);
  ASSERT_EQ(rec_->start(rec_), 0);
  feed_for(1000);
  rec_->event_save(rec_);
  feed_for(1600);
  unit_test::wait_until([] { return cymem_rec_writers() == 0; }, 5000);
  EXPECT_TRUE(files().empty());
}

}  // namespace
