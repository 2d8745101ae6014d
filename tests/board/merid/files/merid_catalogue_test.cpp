// The recording catalogue: its record files as an independent python3 reader
// sees them, the reconciliation with the folders, paging, removal, locks,
// the medium going and coming back, and both deletion policies.
#include "merid_catalogue_fixture.h"

#include "merid_files/merid_time.h"

using namespace merid_catalogue_test;

namespace {

const std::string A = "D2024_01_01T10_00_00_mux1.ts";
const std::string B = "D2024_01_02T10_00_00_mux1.ts";
const std::string C = "D2024_01_03T10_00_00_mux1.ts";

using Records = CatalogueFixture;

TEST_F(Records, CopiesAsAnIndependentReaderSeesThem) {
  auto& f = make();
  ASSERT_EQ(f.loadFiles(), 0);
  // Empty folders: both copies hold the CRC of nothing.
  EXPECT_EQ(py_hex("mux1", 1), "00000000");
  EXPECT_EQ(py_hex("mux1", 2), "00000000");
  EXPECT_EQ(py_hex("gps", 1), "00000000");
  put("/sd1/mux1/" + A, 1000);
  put("/sd1/mux1/" + B, 2000);
  put("/sd1/mux1/" + C);
  EXPECT_EQ(f.appendFile(0, A, 60, 0), 0);     // measured
  EXPECT_EQ(f.appendFile(0, B, 61, 0), 0);
  EXPECT_EQ(f.appendFile(0, C, 62, 777), 0);   // size as given
  const std::vector<std::string> three = {"0 0 0 777 62 " + C, "0 0 0 2000 61 " + B, "0 0 0 1000 60 " + A};
  EXPECT_EQ(py_read("mux1", 1), three);
  EXPECT_EQ(py_read("mux1", 2), three);
  // A lock, then a removal.
  std::string slots(MERID_NAME_SLOT, '\0');
  std::memcpy(slots.data(), B.data(), B.size());
  EXPECT_EQ(f.lockFiles(0, 1, slots.data()), 0);
  EXPECT_EQ(f.removeFile(0, A), 0);
  EXPECT_FALSE(fs::exists(root.at("/sd1/mux1/" + A)));
  const std::vector<std::string> two = {"0 0 0 777 62 " + C, "0 1 0 2000 61 " + B};
  EXPECT_EQ(py_read("mux1", 1), two);
  EXPECT_EQ(py_read("mux1", 2), two);
  // Loading again keeps everything, durations and lock included.
  ASSERT_EQ(f.loadFiles(), 0);
  EXPECT_EQ(py_read("mux1", 1), two);
  EXPECT_EQ(record(0, B).locked, 1);
  EXPECT_EQ(record(0, C).duration, 62u);
}

TEST_F(Records, DamagedCopyOneFallsBackToCopyTwo) {
  put("/sd1/mux2/" + A, 10);
  put("/sd1/mux2/" + B, 20);
  const std::string good = "1,1,2,10,5," + A;
  struct Row {
    const char* what;
    std::string copy1;  // python writer arguments, or "" for a 3-byte file
  } rows[] = {
      {"3 bytes", ""},
      {"bad crc", "--badcrc 1,0,0,10,9," + A},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    if (r.copy1.empty())
      root.write("/sd1/mux2/rec_data1.bin", "abc");
    else
      py_write("mux2", 1, r.copy1);
    py_write("mux2", 2, good);
    auto& f = make();
    ASSERT_EQ(f.loadFiles(), 0);
    // Copy 2's record unchanged (lock, upload state, duration), the folder's
    // other file added; both copies rewritten.
    EXPECT_EQ(names(1), (std::vector<std::string>{B, A}));
    EXPECT_EQ(record(1, A).locked, 1);
    EXPECT_EQ(record(1, A).upload_state, 2);
    EXPECT_EQ(record(1, A).duration, 5u);
    const std::vector<std::string> want = {"1 0 0 20 0 " + B, "1 1 2 10 5 " + A};
    EXPECT_EQ(py_read("mux2", 1), want);
    EXPECT_EQ(py_read("mux2", 2), want);
  }
}

TEST_F(Records, TornTailAndSynchronisationWithTheFolder) {
  // Two records and 50 bytes of a third, the CRC over all of it: two records.
  put("/sd1/mux3/" + A, 10);
  put("/sd1/mux3/" + C, 30);
  py_write("mux3", 1, "--tail 50 2,0,1,10,7," + A + " 2,0,0,99,8," + B);
  // Behind the catalogue's back: B deleted, others copied in.
  for (const char* n : {"D2024_01_02T12_00_00_mux3.ts", "x.ts.bak", "a.jpg", "b.gpx", "c.mp4", "d.jpeg"})
    put(std::string("/sd1/mux3/") + n, 5);
  const std::string long_name = std::string(84, 'L') + ".ts";
  put("/sd1/mux3/" + long_name, 5);
  auto& f = make();
  testing::internal::CaptureStderr();
  ASSERT_EQ(f.loadFiles(), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("delete file[" + root.at("/sd1/mux3/") + B + "]"), std::string::npos) << err;
  EXPECT_NE(err.find("name too long"), std::string::npos) << err;
  EXPECT_EQ(names(2), (std::vector<std::string>{"x.ts.bak", "d.jpeg", "b.gpx", "a.jpg", C,
                                                "D2024_01_02T12_00_00_mux3.ts", A}));
  EXPECT_EQ(record(2, A).upload_state, 1);
  EXPECT_EQ(record(2, A).duration, 7u);
  EXPECT_EQ(record(2, C).duration, 0u);
  EXPECT_EQ(record(2, C).size, 30u);
  EXPECT_EQ(py_read("mux3", 2).size(), 7u);
}

TEST_F(Records, FileSizeWaitRunsOnTheMeridClock) {
  // 5 s of clock time pass in a moment: a missing file gives 0, and a
  // recording that never appears is not listed.
  const uint32_t t0 = FastClock::mono.load();
  EXPECT_EQ(calcFileBytesSize(root.at("/sd1/mux1/never.ts")), 0);
  EXPECT_GE(FastClock::mono.load() - t0, 5000u);
  EXPECT_LT(FastClock::mono.load() - t0, 5300u);
  auto& f = make();
  ASSERT_EQ(f.loadFiles(), 0);
  EXPECT_EQ(f.appendFile(0, "never.ts", 10, 0), -1);
  EXPECT_EQ(f.appendFile(0, "", 10, 5), -1);
  EXPECT_EQ(f.appendFile(0, std::string(84, 'n'), 10, 5), -1);
  EXPECT_EQ(f.appendFile(0, "../mux2/x.ts", 10, 5), -1);
  EXPECT_TRUE(names(0).empty());
}

using Catalogue = CatalogueFixture;

TEST_F(Catalogue, RemovalLocksAndPages) {
  auto& f = make();
  ASSERT_EQ(f.loadFiles(), 0);
  std::vector<std::string> all;
  for (int i = 0; i < 12; ++i) {
    char n[64];
    std::snprintf(n, sizeof n, "D2024_02_%02dT00_00_00_mux4.ts", i + 1);
    put(std::string("/sd1/mux4/") + n, 10);
    ASSERT_EQ(f.appendFile(3, n, 1, 0), 0);
    all.insert(all.begin(), n);
  }
  // Pages.
  struct Page {
    int first, count, total_in;
    int total_out;
    size_t size;
  } pages[] = {{0, 10, -7, 12, 10}, {10, 10, -7, 12, 2}, {-5, 3, -7, 12, 3}, {12, 10, -7, -7, 0}, {40, 10, 3, 3, 0}};
  for (const Page& p : pages) {
    std::vector<file_data_t> out(2);
    int total = p.total_in;
    EXPECT_EQ(f.getFilesList(3, p.first, p.count, total, out), 0);
    EXPECT_EQ(total, p.total_out) << p.first;
    ASSERT_EQ(out.size(), p.size) << p.first;
    if (!out.empty()) {
      EXPECT_EQ(out[0].name, all[static_cast<size_t>(std::max(p.first, 0))]);
    }
  }
  // The lock toggle: two of three locked -> all locked; again -> all unlocked.
  auto slots = [](const std::vector<std::string>& n) {
    std::string s(n.size() * MERID_NAME_SLOT, '\0');
    for (size_t i = 0; i < n.size(); ++i) std::memcpy(&s[i * MERID_NAME_SLOT], n[i].data(), n[i].size());
    return s;
  };
  const std::vector<std::string> three = {all[0], all[1], all[2]};
  EXPECT_EQ(f.lockFiles(3, 2, slots({all[0], all[1]}).data()), 0);
  EXPECT_EQ(f.lockFiles(3, 3, slots(three).data()), 0);
  for (const auto& n : three) EXPECT_EQ(record(3, n).locked, 1) << n;
  EXPECT_EQ(f.lockFiles(3, 3, slots(three).data()), 0);
  for (const auto& n : three) EXPECT_EQ(record(3, n).locked, 0) << n;
  // Removal: locked 14 and kept, unknown -1.
  EXPECT_EQ(f.lockFiles(3, 2, slots({all[4], all[5]}).data()), 0);
  EXPECT_EQ(f.removeFile(3, all[4]), MERID_FILE_LOCKED);
  EXPECT_TRUE(fs::exists(root.at("/sd1/mux4/" + all[4])));
  EXPECT_EQ(f.removeFile(3, "D2000_01_01T00_00_00_mux4.ts"), -1);
  // All of a channel: the two locked stay, 14.
  EXPECT_EQ(f.deleteAllFilesMux(3), MERID_FILE_LOCKED);
  EXPECT_EQ(names(3), (std::vector<std::string>{all[4], all[5]}));
  size_t left = 0;
  for (const auto& e : fs::directory_iterator(root.at("/sd1/mux4")))
    if (e.path().extension() == ".ts") ++left;
  EXPECT_EQ(left, 2u);
  EXPECT_EQ(py_read("mux4", 1).size(), 2u);
}

// A file handed over twice (an unsplit recording: by its stop without a size
// and by the recorder's close event with one, in either order) is listed once,
// with the recorder's size and seconds, keeping its lock; removed, it is gone
// at once. A record file that already holds a name twice lists it once.
TEST_F(Catalogue, DuplicatesMediumAndFolderIndices) {
  auto& f = make();
  ASSERT_EQ(f.loadFiles(), 0);
  struct Row {
    const char* what;
    uint32_t sec1;
    uint64_t size1;
    uint32_t sec2;
    uint64_t size2;
    uint64_t size;  // listed
    uint32_t sec;
  } rows[] = {
      {"stop, then close", 8, 0, 7, 4000, 4000, 7},
      {"close, then stop", 7, 4000, 8, 0, 4000, 7},
      {"two stops", 8, 0, 9, 0, 10, 8},
      {"two closes", 7, 4000, 6, 3000, 3000, 6},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    put("/sd1/mux5/" + A, 10);
    ASSERT_EQ(f.appendFile(4, A, r.sec1, r.size1), 0);
    std::string slot(MERID_NAME_SLOT, '\0');
    std::memcpy(slot.data(), A.data(), A.size());
    ASSERT_EQ(f.lockFiles(4, 1, slot.data()), 0);
    ASSERT_EQ(f.appendFile(4, A, r.sec2, r.size2), 0);
    EXPECT_EQ(names(4), (std::vector<std::string>{A}));
    EXPECT_EQ(record(4, A).size, r.size);
    EXPECT_EQ(record(4, A).duration, r.sec);
    EXPECT_EQ(record(4, A).locked, 1);
    const std::vector<std::string> one = {"4 1 0 " + std::to_string(r.size) + " " + std::to_string(r.sec) + " " + A};
    EXPECT_EQ(py_read("mux5", 1), one);
    EXPECT_EQ(py_read("mux5", 2), one);
    ASSERT_EQ(f.loadFiles(), 0);
    EXPECT_EQ(names(4), (std::vector<std::string>{A}));
    // Unlocked and removed: gone from the list and the record files at once.
    ASSERT_EQ(f.lockFiles(4, 1, slot.data()), 0);
    EXPECT_EQ(f.removeFile(4, A), 0);
    EXPECT_TRUE(names(4).empty());
    EXPECT_FALSE(fs::exists(root.at("/sd1/mux5/" + A)));
    EXPECT_EQ(py_read("mux5", 2), (std::vector<std::string>{"EMPTY"}));
  }
  // An older record file naming one file twice (the second record locked).
  put("/sd1/mux5/" + B, 10);
  py_write("mux5", 1, "4,0,0,10,8," + B + " 4,1,0,4000,7," + B);
  ASSERT_EQ(f.loadFiles(), 0);
  EXPECT_EQ(names(4), (std::vector<std::string>{B}));
  EXPECT_EQ(record(4, B).locked, 1);
  EXPECT_EQ(py_read("mux5", 1), (std::vector<std::string>{"4 1 0 10 8 " + B}));
  EXPECT_EQ(f.removeFile(4, B), MERID_FILE_LOCKED);
  EXPECT_EQ(names(4), (std::vector<std::string>{B}));
  // Medium gone: lists empty, a load changes nothing; back: read again.
  put("/sd1/gps/D2024_03_01T00_00_00.gpx", 10);
  ASSERT_EQ(f.appendFile(MERID_GPS_INDEX, "D2024_03_01T00_00_00.gpx", 0, 0), 0);
  f.clearFiles();
  g_medium = false;
  EXPECT_EQ(f.loadFiles(), -1);
  EXPECT_TRUE(names(MERID_GPS_INDEX).empty());
  g_medium = true;
  ASSERT_EQ(f.loadFiles(), 0);
  EXPECT_EQ(names(MERID_GPS_INDEX), (std::vector<std::string>{"D2024_03_01T00_00_00.gpx"}));
  // Folder indices outside 0..8.
  for (int bad : {-1, 9}) {
    std::vector<file_data_t> out(1);
    int total = 5;
    EXPECT_EQ(f.getFilesList(bad, 0, 10, total, out), -1);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(f.removeFile(bad, A), -1);
    EXPECT_EQ(f.deleteAllFilesMux(bad), -1);
    EXPECT_EQ(f.appendFile(bad, A, 1, 10), -1);
    EXPECT_EQ(f.lockFiles(bad, 1, std::string(MERID_NAME_SLOT, 'a').c_str()), 0);
  }
  std::vector<std::string> folders = {"kept"};
  EXPECT_EQ(f.getFolderList(folders), 0);
  EXPECT_EQ(folders, (std::vector<std::string>{"kept"}));
}

using Deletion = CatalogueFixture;

TEST_F(Deletion, CyclicChoosesTheOldestThatMayGo) {
  auto& f = make();
  ASSERT_EQ(f.loadFiles(), 0);
  auto add = [&](int mux, const std::string& name, bool lock = false) {
    put("/sd1/" + (mux == MERID_GPS_INDEX ? std::string("gps") : "mux" + std::to_string(mux + 1)) + "/" + name, 10);
    ASSERT_EQ(f.appendFile(mux, name, 1, 0), 0);
    if (lock) {
      std::string s(MERID_NAME_SLOT, '\0');
      std::memcpy(s.data(), name.data(), name.size());
      f.lockFiles(mux, 1, s.data());
    }
  };
  // A single file in a folder (even the oldest of all) and GPS tracks are never chosen.
  add(0, "D2020_01_01T00_00_00_mux1.ts");
  add(MERID_GPS_INDEX, "D2019_01_01T00_00_00.gpx");
  add(MERID_GPS_INDEX, "D2019_01_02T00_00_00.gpx");
  std::string name;
  int mux = 77;
  testing::internal::CaptureStderr();
  EXPECT_EQ(f.getFileToDelete(name, mux), -1);
  EXPECT_EQ(f.cyclicFileDeletion(), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Dont delete the newest file mux(0)"), std::string::npos) << err;
  EXPECT_NE(err.find("Cyclic deletion failed - no files to delete"), std::string::npos) << err;
  EXPECT_EQ(mux, 77);
  EXPECT_TRUE(name.empty());
  // Folder 2 (index 1) offers 1 January, folder 1 (index 0) 2 January.
  add(0, "D2024_01_02T00_00_00_mux1.ts");
  add(0, "D2024_01_09T00_00_00_mux1.ts");
  add(1, "D2024_01_01T00_00_00_mux2.ts");
  add(1, "D2024_01_05T00_00_00_mux2.ts");
  // Folder 3: its oldest is locked, the next older one is the candidate.
  add(2, "D2023_12_01T00_00_00_mux3.ts", true);
  add(2, "D2023_12_02T00_00_00_mux3.ts");
  add(2, "D2023_12_03T00_00_00_mux3.ts");
  struct Step {
    int mux;
    const char* name;
  } steps[] = {
      {0, "D2020_01_01T00_00_00_mux1.ts"}, {2, "D2023_12_02T00_00_00_mux3.ts"}, {1, "D2024_01_01T00_00_00_mux2.ts"},
      {0, "D2024_01_02T00_00_00_mux1.ts"},
  };
  for (const Step& s : steps) {
    ASSERT_EQ(f.getFileToDelete(name, mux), 0);
    EXPECT_EQ(name, s.name);
    EXPECT_EQ(mux, s.mux);
    ASSERT_EQ(f.cyclicFileDeletion(), 0);
    EXPECT_FALSE(fs::exists(root.at("/sd1/mux" + std::to_string(s.mux + 1) + "/" + s.name)));
  }
  // Left: folder 3's locked file and its newest, each folder's newest.
  testing::internal::CaptureStderr();
  EXPECT_EQ(f.cyclicFileDeletion(), -1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(names(2), (std::vector<std::string>{"D2023_12_03T00_00_00_mux3.ts", "D2023_12_01T00_00_00_mux3.ts"}));
  EXPECT_EQ(names(MERID_GPS_INDEX).size(), 2u);
  // A name handed over twice: its one record goes.
  add(5, "D2024_05_01T00_00_00_mux6.ts");
  ASSERT_EQ(f.appendFile(5, "D2024_05_01T00_00_00_mux6.ts", 1, 10), 0);
  add(5, "D2024_05_02T00_00_00_mux6.ts");
  ASSERT_EQ(f.getFileToDelete(name, mux), 0);
  EXPECT_EQ(name, "D2024_05_01T00_00_00_mux6.ts");
  ASSERT_EQ(f.cyclicFileDeletion(), 0);
  EXPECT_EQ(names(5), (std::vector<std::string>{"D2024_05_02T00_00_00_mux6.ts"}));
  EXPECT_EQ(py_read("mux6", 2), (std::vector<std::string>{"5 0 0 10 1 D2024_05_02T00_00_00_mux6.ts"}));
}

TEST_F(Deletion, AgeByNameAtTheClocksTime) {
  // The clock's wall time is 2024-06-15 12:00:00 UTC; one day.
  const std::vector<std::string> gone = {
      "D2024_06_14T11_00_00_mux1.ts",       // 25 h
      "D2024_06_10T00_00_00_mux1_enc.ts",   // encrypted
      "D2024_06_10T00_00_01_mux1.jpeg",     // still
  };
  const std::vector<std::string> kept = {
      "D2024_06_14T13_00_00_mux1.ts",  // 23 h
      "D2019_01_01T00_00_00_mux1.ts",  // year 2019
      "D2024_06_10T00_00_02_mux1.jpg", // not a recording name
      "D2023_03_01T00_00_00_mux1.ts",  // locked
  };
  for (const auto& n : gone) put("/sd1/mux1/" + n);
  for (const auto& n : kept) put("/sd1/mux1/" + n);
  put("/sd1/gps/D2024_06_01T00_00_00.gpx");
  put("/sd1/gps/D2024_06_15T11_00_00.gpx");
  auto& f = make();
  ASSERT_EQ(f.loadFiles(), 0);
  std::string slot(MERID_NAME_SLOT, '\0');
  std::memcpy(slot.data(), kept[3].data(), kept[3].size());
  f.lockFiles(0, 1, slot.data());
  {
    auto g = mgr.m_cfg->guard();
    grp<recordCfg>("record")->enable_to_delete_file = 1;
    grp<recordCfg>("record")->days_to_del_file = 1;
  }
  testing::internal::CaptureStderr();
  ASSERT_EQ(f.loadFiles(), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("year is bad(2019)"), std::string::npos) << err;
  for (const auto& n : gone) EXPECT_FALSE(fs::exists(root.at("/sd1/mux1/" + n))) << n;
  for (const auto& n : kept) EXPECT_TRUE(fs::exists(root.at("/sd1/mux1/" + n))) << n;
  EXPECT_FALSE(fs::exists(root.at("/sd1/gps/D2024_06_01T00_00_00.gpx")));
  EXPECT_EQ(names(MERID_GPS_INDEX), (std::vector<std::string>{"D2024_06_15T11_00_00.gpx"}));
  std::vector<std::string> want = kept;
  std::sort(want.rbegin(), want.rend());
  EXPECT_EQ(names(0), want);
  // The GPS list is saved by the load; the channel folder keeps the old
  // records in its files until its next save.
  EXPECT_EQ(py_read("gps", 1).size(), 1u);
  EXPECT_EQ(py_read("mux1", 1).size(), 7u);
  const std::string log = user_log();
  EXPECT_NE(log.find("Delete old files older than 1 days"), std::string::npos) << log;
  EXPECT_NE(log.find("Deleted old file: " + root.at("/sd1/mux1/") + gone[0]), std::string::npos) << log;
  // The next load (no deletion now) drops the stale records from the files.
  {
    auto g = mgr.m_cfg->guard();
    grp<recordCfg>("record")->enable_to_delete_file = 0;
  }
  ASSERT_EQ(f.loadFiles(), 0);
  EXPECT_EQ(py_read("mux1", 1).size(), 4u);
}

}  // namespace
