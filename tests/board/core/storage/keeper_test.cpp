// The free-space keeper: oldest numbered recording of each channel first,
// whole recordings by stem, never the recording being written.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <filesystem>

#include "board_storage.h"
#include "cfg_records.h"
#include "cmd_runner.h"
#include "qbxr_cfg.h"
#include "storage_test_util.h"
#include "vexaapi.h"

namespace fs = std::filesystem;

namespace {

// Tests the passes that free space by deleting old recordings. storage_keeper_pass goes through
// the channel directories of a medium, removes the lowest-numbered stem of each and returns how
// many it removed; its streams argument tells it which file is being written. Most tests here work
// on plain files, one call at a time, so each result can be counted. The last one lets
// check_memory start the background task on a small mounted image and waits until it has cleared
// the numbered recordings. The names in kKept carry no number in front and must survive.
const char* const kKept[] = {"D2026_06_25T10_00_00_mux1.ts", "cyclic_1.ts", "D2026_06_25T10_00_00_mux1.jpeg"};

// mux1 gets two recordings of three files each, besides names that do not qualify. mux2 gets N9999
// and N10000, which sort the wrong way round as text, so only a comparison by number takes N9999
// first.
void fill_medium(const unit_test::TempRoot& root, const std::string& mp) {
  for (const char* ext : {"ts", "sdx", "tag"}) {
    root.write(mp + "/mux1/N0003_D2026_06_25T10_00_00_mux1." + std::string(ext), "data");
    root.write(mp + "/mux1/N0004_D2026_06_25T11_00_00_mux1." + std::string(ext), "data");
  }
  for (const char* k : kKept) root.write(mp + "/mux1/" + k, "data");
  root.write(mp + "/mux1/N0001_D2026_06_25T09_00_00_mux1.ts", "");  // empty: stays
  root.write(mp + "/mux2/N9999_D2026_06_25T10_00_00_mux2.ts", "data");
  root.write(mp + "/mux2/N10000_D2026_06_25T11_00_00_mux2.ts", "data");
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code, a missing directory gives an empty list instead of an exception.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().filename().string());
  // Directory order is unspecified; sorting makes whole lists comparable.
  std::sort(out.begin(), out.end());
  return out;
}

bool has_prefix(const std::vector<std::string>& names, const std::string& p) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return n.rfind(p, 0) == 0; });
}

TEST(Keeper, PassesDeleteOldestRecordingPerChannel) {
  unit_test::TempRoot root;
  Storage_SetTimeDivisor(20);
  fill_medium(root, "/sd1");
  storage_streams_t none;
  // One recording for each channel: N0003 from mux1 and N9999 from mux2 make 2. The three files of
  // N0003 count once.
  EXPECT_EQ(storage_keeper_pass("/sd1", none), 2);
  auto m1 = names_in(root.at("/sd1/mux1"));
  auto m2 = names_in(root.at("/sd1/mux2"));
  EXPECT_FALSE(has_prefix(m1, "N0003_"));
  EXPECT_EQ(std::count_if(m1.begin(), m1.end(), [](auto& n) { return n.rfind("N0004_", 0) == 0; }), 3);
  EXPECT_FALSE(has_prefix(m2, "N9999_"));
  EXPECT_TRUE(has_prefix(m2, "N10000_"));

  // This pass takes N0004 and N10000. The next finds only the empty N0001 and names without a
  // number, so it returns 0.
  EXPECT_EQ(storage_keeper_pass("/sd1", none), 2);
  EXPECT_EQ(storage_keeper_pass("/sd1", none), 0);
  m1 = names_in(root.at("/sd1/mux1"));
  EXPECT_EQ(names_in(root.at("/sd1/mux2")).size(), 0u);
  for (const char* k : kKept) EXPECT_TRUE(std::find(m1.begin(), m1.end(), k) != m1.end()) << k;
  EXPECT_TRUE(has_prefix(m1, "N0001_"));
  Storage_SetTimeDivisor(1);
}

// Record 0 of the channel's live stream names the file being written.
struct RecLib {
  // Static because Get is installed as a plain function and has no object to carry the path.
  static inline std::string path;
  static int Get(int, int code, ...) {
    va_list ap;
    va_start(ap, code);
    // Fetched before the code is looked at, so each call has to pass a pointer after the code.
    void* arg = va_arg(ap, void*);
    va_end(ap);
    if (code == VEXA_REC_RECORD) {
      auto* r = static_cast<record_params_t*>(arg);
      std::snprintf(r->path, sizeof r->path, "%s", path.c_str());
    }
    return 0;
  }
};

TEST(Keeper, RecordingBeingWrittenIsSkippedWithAllItsParts) {
  unit_test::TempRoot root;
  Storage_SetTimeDivisor(20);
  for (const char* f : {"N0005_D2026_06_25T10_00_00_mux1.sdx", "N0005_D2026_06_25T10_00_00_mux1.tag",
                        "N0005_D2026_06_25T10_00_00_mux1_0001.ts", "N0005_D2026_06_25T10_00_00_mux1_0002.ts",
                        "N0006_D2026_06_25T11_00_00_mux1.ts"})
    root.write(std::string("/sd1/mux1/") + f, "data");
  vexaapi_t api{};
  api.Get = RecLib::Get;
  std::atomic<int> m_mux[8] = {};
  m_mux[0] = 3;
  bool recording = true;
  storage_streams_t s;
  s.api = &api;
  s.m_mux = m_mux;
  // Captures recording by reference, so changing the flag further down changes the answer without
  // building s again.
  s.is_recording = [&](int mux) { return mux == 0 && recording; };
  RecLib::path = "/sd1/mux1/N0005_D2026_06_25T10_00_00_mux1_0002.ts";
  // Part 0002 of N0005 is being written, so its earlier part and its side files stay too. N0006 is
  // not taken in its place, hence 0.
  EXPECT_EQ(storage_keeper_pass("/sd1", s), 0);
  EXPECT_EQ(names_in(root.at("/sd1/mux1")).size(), 5u);
  // Once the channel writes another recording, N0005 goes one stem per pass.
  RecLib::path = "/sd1/mux1/N0006_D2026_06_25T11_00_00_mux1.ts";
  EXPECT_EQ(storage_keeper_pass("/sd1", s), 1);
  EXPECT_EQ(names_in(root.at("/sd1/mux1")).size(), 3u);  // ".sdx" and ".tag" share one stem
  recording = false;
  // N0006 is no longer being written, yet the older parts of N0005 go first. They are separate
  // stems, so two passes take the three files down to one.
  EXPECT_EQ(storage_keeper_pass("/sd1", s), 1);
  EXPECT_EQ(storage_keeper_pass("/sd1", s), 1);
  EXPECT_EQ(names_in(root.at("/sd1/mux1")), std::vector<std::string>{"N0006_D2026_06_25T11_00_00_mux1.ts"});
  Storage_SetTimeDivisor(1);
}

TEST(Keeper, CandidatesAndOrder) {
  unit_test::TempRoot root;
  for (const char* f : {"N0010_a.ts", "N0002_b.ts", "N10000_c.ts", "N9999_d.ts", "N12_x.ts", "Nabcd_e.ts", "x.ts"})
    root.write(std::string("/d/") + f, "1");
  fs::create_directories(root.at("/d/N0001_dir"));
  // Left out are N12 with only two digits, Nabcd with none, x.ts without the prefix, and
  // N0001_dir, which is a directory.
  const auto c = storage_keeper_candidates(root.at("/d"));
  std::vector<std::string> names;
  for (const auto& e : c) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"N0002_b.ts", "N0010_a.ts", "N9999_d.ts", "N10000_c.ts"}));
  EXPECT_EQ(get_oldest_file(c), root.at("/d/N0002_b.ts"));
  // No candidates gives an empty path, which a caller has to check for.
  EXPECT_EQ(get_oldest_file({}), "");
}

// The keeper task on a small real medium whose free space is below the limit.
TEST(Keeper, TaskEmptiesSmallImageAndStops) {
  unit_test::TempRoot root;
  std::string why;
  if (!st::have_tools({"mkfs.ext4", "losetup"}, &why)) GTEST_SKIP() << why;
  st::DiskImage img(32);
  if (!img.ok()) GTEST_SKIP() << img.why();
  if (!st::private_mounts(&why)) GTEST_SKIP() << why;
  cmdr_opts q;
  q.flags = CMDR_QUIET;
  ASSERT_EQ(cmdr_run({"mkfs.ext4", "-q", "-F", img.device()}, q), 0);
  fs::create_directories(root.at("/sd1"));
  ASSERT_EQ(cmdr_run({"mount", img.device(), root.at("/sd1")}, q), 0);
  st::link_unit("/etc/mtab", "/proc/self/mounts");
  fill_medium(root, "/sd1");
  auto cfg = st::make_cfg(root);
  // No amount of deleting can reach this limit, so the task keeps going until no candidate is
  // left.
  cfg->at<disk_limit>(SLOT_disk_limit)->limit_size = 1000;  // above the image's size
  Storage_SetTimeDivisor(20);
  const long h = check_memory(cfg.get(), "/sd1", nullptr);
  EXPECT_GT(h, 1);
  // This call gets 1 and not a handle: nothing is mounted at /sda1, and the task for /sd1 has
  // already been started.
  EXPECT_EQ(check_memory(cfg.get(), "/sda1", nullptr), 1);
  // The task deletes in the background, so the directories are polled. The outcome is kept and
  // checked only after the task has been stopped.
  const bool emptied = st::wait_for([&] {
    return !has_prefix(names_in(root.at("/sd1/mux1")), "N0004_") && names_in(root.at("/sd1/mux2")).empty();
  });
  storage_keeper_stop();
  EXPECT_FALSE(storage_keeper_running());
  EXPECT_TRUE(emptied);
  const auto m1 = names_in(root.at("/sd1/mux1"));
  for (const char* k : kKept) EXPECT_TRUE(std::find(m1.begin(), m1.end(), k) != m1.end()) << k;
  Storage_SetTimeDivisor(1);
  // Comes after the stop, since a task still reading the directories could keep the medium busy.
  st::unmount_below(root.path());
}

}  // namespace
