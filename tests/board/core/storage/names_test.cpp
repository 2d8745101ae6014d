// Recording names on the medium in use and the network-TS recording request.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "board_storage.h"
#include "cfg_records.h"
#include "qbxr_cfg.h"
#include "storage_test_util.h"
#include "vexaapi.h"

namespace fs = std::filesystem;

namespace {

class Names : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg = st::make_cfg(root);
    fs::create_directories(root.at("/sd1"));
    root.write("/etc/mtab", "/dev/mmcblk1p1 " + root.at("/sd1") + " vfat rw,sync 0 0\n");
    cfg->at<disk_limit>(SLOT_disk_limit)->prefix_num = 1;
  }
  std::string next_name(int mux, const std::string& ext) {
    std::string path;
    testing::internal::CaptureStderr();
    const int r = create_record_file_name(cfg.get(), mux, path, ext);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, 0);
    return path;
  }
  unit_test::TempRoot root;
  std::unique_ptr<qbxr_cfg> cfg;
  std::string err;
};

TEST_F(Names, NumberedFormTable) {
  struct Case {
    std::vector<std::string> files;
    std::string prefix;
  } cases[] = {
      {{}, "/sd1/mux1/N0001_D"},
      {{"N0041_D2026_06_25T10_00_00_mux1.ts", "N0041_D2026_06_25T10_00_00_mux1.sdx",
        "N0041_D2026_06_25T10_00_00_mux1.tag", "N0040_D2026_06_25T09_00_00_mux1.ts"},
       "/sd1/mux1/N0042_D"},
      {{"N0003_D2026_06_25T10_00_00_mux1.ts", "D2026_06_25T10_00_00_mux1.ts"}, "/sd1/mux1/N2027_D"},
      {{"N9999_D2026_06_25T10_00_00_mux1.ts"}, "/sd1/mux1/N10000_D"},
      {{"N9999_D2026_06_25T10_00_00_mux1.ts", "N10000_D2026_06_25T10_01_00_mux1.ts"}, "/sd1/mux1/N10001_D"},
      {{"cyclic_1.ts", "N0005_D2026_06_25T10_00_00_mux1.ts"}, "/sd1/mux1/N0006_D"},
      {{"cyclic_1.ts"}, "/sd1/mux1/N0001_D"},
  };
  for (const Case& c : cases) {
    std::error_code ec;
    fs::remove_all(root.at("/sd1/mux1"), ec);
    for (const auto& f : c.files) root.write("/sd1/mux1/" + f, "x");
    // A directory with a greater number is not a recording.
    if (!c.files.empty()) fs::create_directories(root.at("/sd1/mux1/N9999_dir"));
    const std::string p = next_name(0, "ts");
    EXPECT_EQ(p.rfind(c.prefix, 0), 0u) << p << " for " << c.files.size() << " files";
    EXPECT_EQ(p.substr(p.size() - 8), "_mux1.ts") << p;
    EXPECT_TRUE(fs::is_directory(root.at("/sd1/mux1")));
    if (c.files.size() == 1 && c.files[0] == "cyclic_1.ts") {
      EXPECT_NE(err.find("Invalid input: not a number"), std::string::npos);
    }
  }
}

TEST_F(Names, PlainFormAtPinnedTimeZone) {
  cfg->at<disk_limit>(SLOT_disk_limit)->prefix_num = 0;
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  ::setenv("TZ", "XYZ-3", 1);  // three hours east of UTC
  ::tzset();
  auto expect_at = [](std::time_t t) {
    t += 3 * 3600;
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char b[64];
    std::strftime(b, sizeof b, "/sd1/mux3/D%Y_%m_%dT%H_%M_%S_mux3.jpeg", &tm);
    return std::string(b);
  };
  const std::time_t before = std::time(nullptr);
  const std::string p = next_name(2, "jpeg");
  const std::time_t after = std::time(nullptr);
  if (old)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
  EXPECT_TRUE(p == expect_at(before) || p == expect_at(after)) << p;
  EXPECT_TRUE(fs::is_directory(root.at("/sd1/mux3")));
}

TEST_F(Names, NoMediumGivesMinusOne) {
  root.write("/etc/mtab", "");
  std::string path = "unchanged";
  EXPECT_EQ(create_record_file_name(cfg.get(), 0, path, "ts"), -1);
  EXPECT_EQ(path, "unchanged");
}

// A media library that records what the TS operations ask of it.
struct FakeLib {
  static inline uint32_t active = 0;
  static inline int opens = 0, sets = 0;
  static inline std::vector<std::pair<int, uintptr_t>> controls;
  static inline record_ts_params_t last{};
  static int StreamOpen(const stream_open_params_t* p, int* id) {
    ++opens;
    *id = 5 + p->param;
    return 0;
  }
  static int Control(int, int code, ...) {
    va_list ap;
    va_start(ap, code);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    if (code == LIVE_CTRL_GET_ACTIVE) {
      *static_cast<uint32_t*>(arg) = active;
      return 0;
    }
    controls.push_back({code, reinterpret_cast<uintptr_t>(arg)});
    return 0;
  }
  static int Set(int, int code, ...) {
    va_list ap;
    va_start(ap, code);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    if (code == VEXA_REC_RECORD_TS) std::memcpy(&last, arg, sizeof last);
    ++sets;
    return 0;
  }
  static vexaapi_t table() {
    vexaapi_t t{};
    t.StreamOpen = StreamOpen;
    t.Control = Control;
    t.Set = Set;
    return t;
  }
  static void reset() {
    active = 0;
    opens = sets = 0;
    controls.clear();
    std::memset(&last, 0, sizeof last);
  }
};

int32_t word(const record_ts_params_t& r, int off) {
  int32_t v;
  std::memcpy(&v, r.bytes + off, 4);
  return v;
}

TEST_F(Names, RecordTsRequest) {
  FakeLib::reset();
  const vexaapi_t api = FakeLib::table();
  std::atomic<int> m_mux[8] = {};
  storage_streams_t s;
  s.api = &api;
  s.m_mux = m_mux;
  s.record_end_sync = 7;
  record_mode* rm = cfg->at<record_mode>(SLOT_record_mode + 1);
  rm->split_time_min = 11;
  rm->index_mode = 1;
  rm->sync_cycle_ms = 500;

  // A zero source port opens nothing.
  EXPECT_EQ(start_record_ts(cfg.get(), s, 1, 0), -1);
  EXPECT_EQ(FakeLib::opens, 0);
  EXPECT_EQ(m_mux[1], 0);

  EXPECT_EQ(start_record_ts(cfg.get(), s, 1, 5004), 0);
  EXPECT_EQ(m_mux[1], 6);
  EXPECT_EQ(word(FakeLib::last, 4), 5004);
  EXPECT_EQ(word(FakeLib::last, 8), 11);
  EXPECT_EQ(word(FakeLib::last, 100), 1);
  EXPECT_EQ(word(FakeLib::last, 116), 500);
  EXPECT_EQ(word(FakeLib::last, 120), 7);
  const std::string path(reinterpret_cast<const char*>(FakeLib::last.bytes + 20));
  // The media library is given the file under the root prefix.
  EXPECT_EQ(path.rfind(root.at("/sd1/mux2/D"), 0), 0u) << path;
  EXPECT_EQ(path.substr(path.size() - 8), "_mux2.ts");
  EXPECT_TRUE(fs::is_directory(root.at("/sd1/mux2")));
  ASSERT_EQ(FakeLib::controls.size(), 1u);
  EXPECT_EQ(FakeLib::controls[0].first, LIVE_CTRL_START);
  EXPECT_EQ(FakeLib::controls[0].second, (uintptr_t)LIVE_NET_TS);

  // Running already: refused, nothing sent.
  FakeLib::active = LIVE_NET_TS;
  EXPECT_EQ(is_record_ts(s, 1), 1);
  const int sets = FakeLib::sets;
  EXPECT_EQ(start_record_ts(cfg.get(), s, 1, 5004), -1);
  EXPECT_EQ(FakeLib::sets, sets);

  EXPECT_EQ(stop_record_ts(s, 1), 0);
  ASSERT_EQ(FakeLib::controls.size(), 2u);
  EXPECT_EQ(FakeLib::controls[1].first, LIVE_CTRL_STOP);
  EXPECT_EQ(stop_record_ts(s, 3), -1);  // no live stream
  storage_streams_t unbound;
  EXPECT_EQ(is_record_ts(unbound, 1), 0);
  EXPECT_EQ(start_record_ts(cfg.get(), unbound, 1, 5004), -1);
}

TEST_F(Names, RecordTsRefusedOnDisabledInternalStorage) {
  FakeLib::reset();
  fs::create_directories(root.at("/record"));
  root.write("/etc/mtab", "/dev/mmcblk2p4 " + root.at("/record") + " ext4 rw 0 0\n");
  cfg->at<mount_disc>(SLOT_mount_disc)->mount_internal_mem = 0;
  const vexaapi_t api = FakeLib::table();
  std::atomic<int> m_mux[8] = {};
  storage_streams_t s;
  s.api = &api;
  s.m_mux = m_mux;
  EXPECT_EQ(start_record_ts(cfg.get(), s, 0, 5004), -1);
  EXPECT_EQ(FakeLib::sets, 0);
  cfg->at<mount_disc>(SLOT_mount_disc)->mount_internal_mem = 1;
  EXPECT_EQ(start_record_ts(cfg.get(), s, 0, 5004), 0);
}

}  // namespace
