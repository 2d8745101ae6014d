// The board core on a medium: recordings started through the scheduler land
// on the medium in use under the storage library's names, the live start's
// free-space limits, the network-TS requests and the free-space keeper's life.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include <cctype>
#include <filesystem>

#include "board_storage.h"
#include "imp_fixture.h"
#include "short_root.h"
#include "unit_paths.h"

namespace imp_test {
namespace {

namespace fs = std::filesystem;

class ImpStorage : public Imp {
 protected:
  // A directory of the temporary root listed in the mount table as the
  // card "/sd1".
  void with_medium() {
    fs::create_directories(root_.at("/sd1"));
    root_.write("/etc/mtab", "/dev/mmcblk1p1 " + unit_path("/sd1") + " vfat rw,sync 0 0\n");
  }
  // Names of the regular files in a directory of the medium.
  std::vector<std::string> files_in(const std::string& unit_dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root_.at(unit_dir), ec))
      if (e.is_regular_file()) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Whether `name` fits `pattern`, where '#' stands for one digit.
  static bool fits(const std::string& name, const std::string& pattern) {
    if (name.size() != pattern.size()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
      if (pattern[i] == '#' ? !std::isdigit(static_cast<unsigned char>(name[i])) : name[i] != pattern[i]) return false;
    }
    return true;
  }
  static uintmax_t size_of(const std::string& path) {
    std::error_code ec;
    const uintmax_t n = fs::file_size(path, ec);
    return ec ? 0 : n;
  }
};

// The recording tasks take index base names of at most 50 characters: the
// root is seen as "/srv" (tests/support/short_root.h).
class ImpStorageShortRoot : public ImpStorage {
 protected:
  void SetUp() override {
    std::string why;
    if (!unit_test::enter_short_root(root_.path(), &why)) GTEST_SKIP() << why;
    ImpStorage::SetUp();
  }
  void TearDown() override {
    ImpStorage::TearDown();
    unit_test::leave_short_root(root_.path());
  }
};

// A numbered recording of mux 1 through the scheduler: "/sd1/mux2/N0001_<local
// time>_mux2.ts" with its index beside it; ffprobe reads the video, the stop
// ends it and the next name carries the next number. The keeper runs from the
// first recording on (automatic deletion) and the board core's end joins it.
TEST_F(ImpStorageShortRoot, RecordingThroughTheSchedulerLandsOnTheMedium) {
  if (!have_tool("ffprobe")) GTEST_SKIP() << "ffprobe is not installed";
  with_medium();
  auto* dl = at<disk_limit>(SLOT_disk_limit);
  dl->prefix_num = 1;
  dl->auto_delete = 1;
  dl->limit_size = 1;  // far below the free space: the keeper deletes nothing
  at<record_mode>(SLOT_record_mode + 1)->index_mode = 1;
  channel(1, 0, 5100);
  start_imp();
  ASSERT_FALSE(storage_keeper_running());
  ASSERT_EQ(imp_->start_record(1), 0);
  EXPECT_TRUE(wait_for([&] { return imp_->is_recording(1) == 1; }, 15000));

  const std::string name = "N0001_D####_##_##T##_##_##_mux2";
  std::string base;
  ASSERT_TRUE(wait_for(
      [&] {
        for (const std::string& n : files_in("/sd1/mux2"))
          if (n.size() > 3 && n.compare(n.size() - 3, 3, ".ts") == 0 && fits(n.substr(0, n.size() - 3), name))
            base = n.substr(0, n.size() - 3);
        return !base.empty();
      },
      15000))
      << "no numbered TS file under /sd1/mux2";
  const std::string ts = root_.at("/sd1/mux2/" + base + ".ts");
  const std::string sdx = root_.at("/sd1/mux2/" + base + ".sdx");
  EXPECT_TRUE(wait_for([&] { return size_of(sdx) >= 2 * 16 && size_of(ts) > 0; }, 30000)) << "two key frames indexed";
  EXPECT_TRUE(storage_keeper_running());

  ASSERT_EQ(imp_->stop_record(1), 0);
  EXPECT_TRUE(wait_for([&] { return imp_->is_recording(1) == 0; }, 15000));
  const uintmax_t done = size_of(ts);
  EXPECT_GT(done, 0u);
  std::string out;
  ASSERT_EQ(run_peer({"ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", ts}, &out), 0);
  EXPECT_NE(out.find("video"), std::string::npos) << out;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(size_of(ts), done) << "the file still grows after the stop";

  std::string next, ext = "ts";
  ASSERT_EQ(imp_->create_record_file_name(1, next, ext), 0);
  EXPECT_EQ(next.rfind("/sd1/mux2/N0002_", 0), 0u) << next;

  imp_.reset();
  EXPECT_FALSE(storage_keeper_running()) << "the board core's end joins the keeper";
}

// camera_lose action 1: streaming, recording and display stop while the
// camera has no signal and start again when it comes back, the recording in
// a new file; the wanted bits stay queued meanwhile.
TEST_F(ImpStorageShortRoot, LostCameraStopsStreamRecordAndDisplayUntilItLocks) {
  with_medium();
  constexpr int mux = 2;
  channel(mux, 0, 5200);
  at<camera_lose>(SLOT_camera_lose + mux)->action = 1;
  start_imp();
  ASSERT_EQ(imp_->start_streaming(mux), 0);
  ASSERT_EQ(imp_->start_record(mux), 0);
  ASSERT_EQ(imp_->start_display(mux), 0);
  const uint32_t all = LIVE_STREAM | LIVE_RECORD | LIVE_DISPLAY;
  const uint32_t wanted = MUX_ACT_STREAM | MUX_ACT_RECORD | MUX_ACT_DISPLAY;
  ASSERT_TRUE(wait_for([&] { return (active_raw(mux) & all) == all; }, 15000)) << std::hex << active_raw(mux);
  // The TS files of the mux's directory that have grown past their start.
  auto recordings = [&] {
    std::vector<std::string> ts;
    for (const std::string& n : files_in("/sd1/mux3"))
      if (n.size() > 3 && n.compare(n.size() - 3, 3, ".ts") == 0 && size_of(root_.at("/sd1/mux3/" + n)) > 0)
        ts.push_back(n);
    return ts;
  };
  ASSERT_TRUE(wait_for([&] { return recordings().size() == 1; }, 15000)) << "no recording under /sd1/mux3";
  const std::string first = root_.at("/sd1/mux3/" + recordings()[0]);

  ASSERT_EQ(v4l2sim_remove_camera(5), 0);
  EXPECT_TRUE(wait_for([&] { return m_mux[mux].load() == 0; }, 10000)) << std::hex << active_raw(mux);
  EXPECT_EQ(imp_->get_wanted_mux_action(mux), wanted);
  const uintmax_t ended = size_of(first);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // three turns: nothing starts
  EXPECT_EQ(m_mux[mux].load(), 0);
  EXPECT_EQ(size_of(first), ended) << "the recording grows while the camera is lost";
  EXPECT_EQ(recordings().size(), 1u);

  write_camera();
  EXPECT_TRUE(wait_for([&] { return (active_raw(mux) & all) == all; }, 15000)) << std::hex << active_raw(mux);
  EXPECT_TRUE(wait_for([&] { return recordings().size() == 2; }, 15000)) << "no new recording after the camera came back";
  EXPECT_EQ(imp_->get_wanted_mux_action(mux), wanted);
}

// The live start's free-space limits (free space in MB of the medium in use).
TEST(ImpStorageLimits, RecordingAndSnapshotBitsByFreeSpace) {
  struct limit_case {
    const char* what;
    uint32_t bits;
    bool have;
    int64_t free_mb;
    int index_mode;
    bool auto_delete;
    uint32_t left;
  };
  const uint32_t R = MUX_ACT_RECORD, J = MUX_ACT_JPEG, S = MUX_ACT_STREAM;
  static const limit_case cases[] = {
      {"60 MB, no index", R | S, true, 60, 0, false, R | S},
      {"60 MB, index", R | S, true, 60, 1, false, S},
      {"40 MB, no index", R | S, true, 40, 0, false, S},
      {"40 MB, index", R, true, 40, 1, false, 0},
      {"100 MB, index", R, true, 100, 1, false, R},
      {"40 MB, automatic deletion", R, true, 40, 1, true, R},
      {"snapshot at 5 MB: dropped, recording escapes the limits", R | J | S, true, 5, 1, false, R | S},
      {"snapshot at 5 MB, automatic deletion", J, true, 5, 0, true, J},
      {"snapshot at 10 MB", J, true, 10, 0, false, 0},
      {"snapshot at 60 MB", J, true, 60, 0, false, J},
      {"no medium", R | J | S, false, 0, 0, false, S},
      {"no medium, automatic deletion", R | J | S, false, 0, 0, true, S},
  };
  for (const limit_case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(live_storage_bits(c.bits, c.have, c.free_mb, c.index_mode, c.auto_delete), c.left);
  }
}

// Network-TS requests: refused without a live stream or a source port, and
// answered "not recording" without a stream.
TEST_F(ImpStorage, NetworkTsRequestsWithoutAStreamOrPort) {
  with_medium();
  imp_ = std::make_unique<qbrx_imp>();
  EXPECT_EQ(imp_->is_record_ts(3), 0);
  EXPECT_EQ(imp_->stop_record_ts(3), -1);
  EXPECT_EQ(imp_->start_record_ts(3, 0), -1) << "a zero source port is refused";
  uint64_t total = 0, used = 0;
  char path[80] = {};
  ASSERT_EQ(imp_->get_deviced_info(0, &total, &used, path, sizeof path), 0);
  EXPECT_STREQ(path, "/sd1");
  EXPECT_GT(total, 0u);
  int t = 0, u = 0, code = -1;
  std::string dev, mp;
  ASSERT_EQ(imp_->get_deviced_info(0, t, u, code, dev, mp), 0);
  EXPECT_EQ(mp, "/sd1");
}

}  // namespace
}  // namespace imp_test
