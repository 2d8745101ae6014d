// The records list in process, on a folder of the temporary root (seen as
// "/srv") listed in the mount table as the card "/sd1": the list files, ids, the
// reconciliation with the files on the medium (through the index objects of
// sdx_get), names that must never form a path, and the auto-delete thread
// over its seam.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cfg_records.h"
#include "cmd_runner.h"
#include "media_binding.h"
#include "qbxr_cfg.h"
#include "short_root.h"
#include "record/sdx_file.h"
#include "tavin/tavin_operations.h"
#include "tavin/tavin_records.h"
#include "tavin/tavin_reply.h"
#include "unit_test_support.h"
#include "unit_wait.h"
#include "unit_paths.h"

extern "C" sdx_file* sdx_get(const char* base_name, int type);
extern "C" int sdx_remove(sdx_file* obj, int type);

namespace {

namespace fs = std::filesystem;
using namespace tavin;

// CRC-32 of `data` as python3's zlib computes it (the list files' CRC is
// zlib's), so that a fault in the unit's own CRC cannot hide in a fixture.
uint32_t zlib_crc32(const std::string& data) {
  std::string out;
  cmdr_opts o;
  o.flags = CMDR_CAPTURE;
  o.out = &out;
  o.in = &data;
  o.timeout_ms = 30000;
  const int rc =
      cmdr_run({"/usr/bin/python3", "-c", "import sys, zlib; print(zlib.crc32(sys.stdin.buffer.read()))"}, o);
  EXPECT_EQ(rc, 0) << out;
  return static_cast<uint32_t>(std::stoul(out.empty() ? "0" : out));
}

// The CRC at the end of a list file, and zlib's CRC of what comes before it.
void expect_zlib_crc(const std::string& file) {
  ASSERT_GE(file.size(), 4u);
  uint32_t stored = 0;
  std::memcpy(&stored, file.data() + file.size() - 4, 4);
  EXPECT_EQ(stored, zlib_crc32(file.substr(0, file.size() - 4)));
}

class TavinRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!unit_test::enter_short_root(root_.path(), &why)) GTEST_SKIP() << why;
    entered_ = true;
    for (int n = 1; n <= 10; ++n) fs::create_directories(root_.at("/sd1/mux" + std::to_string(n)));
    root_.write("/etc/mtab", "/dev/mmcblk1p1 " + unit_path("/sd1") + " ext4 rw 0 0\n");
    root_.write("/management/qbrx_1.cfg", "");
    cfg_ = std::make_unique<qbxr_cfg>();
    cfg_->read_cfg();
    ex_qbrx_cfg = cfg_.get();
    g_board_media.sdx_get = &sdx_get;
    g_board_media.sdx_remove = &sdx_remove;
    reset_id_list();
  }
  void TearDown() override {
    if (!entered_) return;
    unit_test::leave_short_root(root_.path());
    tavin_set_auto_delete_seam(0, nullptr);
    ex_qbrx_cfg = nullptr;
    g_board_media.sdx_get = nullptr;
    g_board_media.sdx_remove = nullptr;
    reset_id_list();
  }
  // A recording of `seconds` in mux<n>: the TS bytes and an index whose last
  // record holds the seconds.
  void recording(int n, const std::string& name, int seconds) {
    const std::string dir = "/sd1/mux" + std::to_string(n) + "/";
    root_.write(dir + name, std::string(4096, 'G'));
    std::string idx;
    for (int s = 0; s <= seconds; ++s) {
      struct index r{int64_t(s) * 188, s, 0};
      idx.append(reinterpret_cast<const char*>(&r), sizeof r);
    }
    root_.write(dir + name.substr(0, name.find('.')) + ".sdx", idx);
  }
  static recording_data_t rec(int id, const char* file, uint32_t mask, int length_ms) {
    recording_data_t r{};
    r.id = id;
    r.rec_name_len = 3;
    std::memcpy(r.rec_name, "abc", 3);
    std::memcpy(r.server_rec_name, file, std::strlen(file));
    r.recorded_channels = 1;
    r.record_channels_mask = mask;
    r.rec_date = 1;
    r.rec_length = length_ms;
    return r;
  }
  void write_copy(int copy, const std::vector<recording_data_t>& recs, bool bad_crc = false) {
    std::string d(reinterpret_cast<const char*>(recs.data()), recs.size() * sizeof(recording_data_t));
    uint32_t crc = zlib_crc32(d) ^ (bad_crc ? 1u : 0u);
    d.append(reinterpret_cast<const char*>(&crc), 4);
    root_.write("/sd1/quad_recordings_" + std::to_string(copy) + ".bin", d);
  }
  std::string copy(int n) { return root_.read("/sd1/quad_recordings_" + std::to_string(n) + ".bin"); }
  static std::vector<int> ids(records_list_t& l) {
    std::vector<int> v;
    for (auto& r : l.recs) v.push_back(r.id);
    return v;
  }

  unit_test::TempRoot root_;
  std::unique_ptr<qbxr_cfg> cfg_;
  bool entered_ = false;
};

TEST_F(TavinRecords, EmptyListIsTwoFourByteFilesAndLoadsBackEmpty) {
  records_list_t list;
  ASSERT_EQ(open_rec_file(list), 0);
  EXPECT_EQ(copy(1), std::string(4, '\0'));
  EXPECT_EQ(copy(2), std::string(4, '\0'));
  records_list_t again;
  ASSERT_EQ(open_rec_file(again), 0);
  EXPECT_TRUE(again.recs.empty());
}

TEST_F(TavinRecords, DamagedFirstCopyLoadsTheSecondAndRewritesBoth) {
  recording(1, "D2024_01_02T03_04_05.ts", 7);
  recording(1, "D2024_01_02T03_05_05.ts", 3);
  const std::vector<recording_data_t> recs = {rec(1, "D2024_01_02T03_04_05.ts", 1, 0),
                                              rec(5, "D2024_01_02T03_05_05.ts", 1, 3000)};
  write_copy(1, recs, true);
  write_copy(2, recs);
  records_list_t list;
  ASSERT_EQ(open_rec_file(list), 0);
  EXPECT_EQ(ids(list), (std::vector<int>{1, 5}));
  EXPECT_EQ(list.recs[0].rec_length, 7000) << "a length of 0 comes from the index";
  EXPECT_EQ(copy(1), copy(2));
  EXPECT_EQ(copy(1).size(), 2 * 160 + 4u);
  expect_zlib_crc(copy(1));
  // Ids: one above the largest, not the first gap; 1 again once the list is empty.
  {
    std::lock_guard<std::mutex> g(list_mutex());
    EXPECT_EQ(get_free_id(), 6);
  }
  EXPECT_EQ(remove_record_from_list(list, 6), TAVIN_INVALID) << "an id of the id list alone is no record";
  ASSERT_EQ(clear_records_list(list), 0);
  std::lock_guard<std::mutex> g(list_mutex());
  EXPECT_EQ(get_free_id(), 1);
}

TEST_F(TavinRecords, ReconciliationRebuildsFromFilesAndDropsRecordsWithoutFiles) {
  recording(1, "D2024_03_04T05_06_07.ts", 9);
  recording(3, "D2024_03_04T05_06_07.ts", 9);
  root_.write("/sd1/mux1/D2024_03_04T05_06_07.tag", "t");  // not a recording name
  write_copy(1, {rec(4, "D2020_01_01T00_00_00.ts", 3, 5000)});
  records_list_t list;
  ASSERT_EQ(open_rec_file(list), 0);
  ASSERT_EQ(list.recs.size(), 1u);
  const recording_data_t& r = list.recs[0];
  EXPECT_EQ(r.id, 1) << "the record without files went, with its id";
  EXPECT_STREQ(r.rec_name, "Record_04032024050607");
  EXPECT_EQ(r.rec_name_len, 50);
  EXPECT_EQ(r.record_channels_mask, 0x5u);
  EXPECT_EQ(r.recorded_channels, 2);
  EXPECT_EQ(r.rec_length, 9000);
  EXPECT_EQ(r.is_rec_erasable, 0);
  struct tm t{};
  t.tm_year = 124, t.tm_mon = 2, t.tm_mday = 4, t.tm_hour = 5, t.tm_min = 6, t.tm_sec = 7, t.tm_isdst = -1;
  EXPECT_EQ(r.rec_date, (int64_t)std::mktime(&t));
}

// A server name from the medium that is empty or holds a '/' never forms a
// path: the record alone is deleted, nothing else on the medium.
TEST_F(TavinRecords, UnsafeServerNamesNeverFormAPath) {
  root_.write("/sd1/mux1/keep.ts", "k");
  root_.write("/sd1/outside.ts", "o");
  records_list_t list;
  list.recs = {rec(1, "", 1, 1000), rec(2, "../outside.ts", 1, 1000)};
  system_status_t st{};
  for (int id : {1, 2}) {
    std::string name = "x";
    ASSERT_EQ(get_record_file_name(list, id, name), 0);
    EXPECT_EQ(name, "");
    uint32_t exported = 7;
    EXPECT_EQ(export_record("127.0.0.1", "", "u", "p", list, 1, id, st, exported), -4985);
  }
  EXPECT_EQ(delete_record(list, 1, st), 0);
  EXPECT_EQ(delete_record(list, 2, st), 0);
  EXPECT_TRUE(list.recs.empty());
  EXPECT_TRUE(root_.exists("/sd1/mux1/keep.ts"));
  EXPECT_TRUE(root_.exists("/sd1/outside.ts"));
}

std::atomic<int> g_free_calls{0};
records_list_t* g_list = nullptr;
// Low while more than two records are listed.
uint64_t seam_free() {
  ++g_free_calls;
  std::lock_guard<std::mutex> g(list_mutex());
  return g_list->recs.size() > 2 ? 500 : 50000;
}
uint64_t always_low() {
  ++g_free_calls;
  return 500;
}

TEST_F(TavinRecords, AutoDeleteTakesTheOldestButNeverTheRunningRecording) {
  cfg_->at<quad_setup>(SLOT_quad_setup)->deletion_threshold = 1;  // GB
  const char* names[] = {"D2024_01_01T00_00_01.ts", "D2024_01_01T00_00_02.ts", "D2024_01_01T00_00_03.ts",
                         "D2024_01_01T00_00_04.ts"};
  records_list_t list;
  for (int i = 0; i < 4; ++i) {
    recording(1, names[i], 2);
    list.recs.push_back(rec(i + 1, names[i], 1, i == 0 ? -1 : 2000));  // record 1 is running
  }
  {
    std::lock_guard<std::mutex> g(list_mutex());
    for (int i = 0; i < 4; ++i) get_free_id();
  }
  g_list = &list;
  tavin_set_auto_delete_seam(100, seam_free);
  std::atomic<int32_t> run{1};
  std::thread t([&] { auto_delete_task(list, run); });
  EXPECT_TRUE(unit_test::wait_until([&] { return records_count(list) == 2; }, 10000));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  run.store(0);
  t.join();
  EXPECT_EQ(ids(list), (std::vector<int>{1, 4}));
  EXPECT_FALSE(root_.exists("/sd1/mux1/D2024_01_01T00_00_02.ts"));
  EXPECT_FALSE(root_.exists("/sd1/mux1/D2024_01_01T00_00_03.sdx"));
  EXPECT_TRUE(root_.exists("/sd1/mux1/D2024_01_01T00_00_01.ts"));

  // A pick that cannot be deleted (the medium is gone) ends the pass: one
  // free-space query per period, no spin.
  root_.write("/etc/mtab", "");
  g_free_calls = 0;
  tavin_set_auto_delete_seam(200, always_low);
  run.store(1);
  std::thread t2([&] { auto_delete_task(list, run); });
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  run.store(0);
  t2.join();
  EXPECT_GE(g_free_calls.load(), 1);
  EXPECT_LE(g_free_calls.load(), 8);
  EXPECT_EQ(ids(list), (std::vector<int>{1, 4}));
}

}  // namespace
