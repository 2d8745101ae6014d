// Index and tag files and the registry shared by writers, players and queries.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "record/sdx_file.h"
#include "ts_fixture.h"
#include "unit_test_support.h"

namespace {

using rec_test::file_size;
using rec_test::read_file;
using rec_test::read_sdx;
using rec_test::write_file;

// Exercises the index and tag files that sit beside a recording, and the registry that hands out
// one object per base path. The tests obtain objects with sdx_get under a writer, player or query
// role, and give each back to sdx_remove with that same role, since the registry counts holders by
// role. Some keep the writer open so that a reader joins its live object; others release it first,
// so that the next sdx_get has to load what reached the disk. Paths lie in a fresh directory under
// the fixture's temporary root.
class SdxFile : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = root_.path() + "/r";
    ::mkdir(dir_.c_str(), 0755);
  }
  // Writes an index with the given seconds through a writer object.
  std::string record(const std::string& name, const std::vector<int>& secs) {
    std::string base = dir_ + "/" + name;
    write_file(base + ".ts", "ts");
    sdx_file* w = sdx_get(base.c_str(), SDX_WRITER);
    EXPECT_NE(w, nullptr);
    // Offsets step by 1000 and times are in microseconds. The extra 999 must vanish when the time
    // is cut to whole seconds, so {0, 2} is stored as (0, 0) and (1000, 2).
    for (size_t i = 0; i < secs.size(); i++) EXPECT_EQ(w->write_index((long)(i * 1000), secs[i] * 1000000L + 999), 0);
    // Releasing the writer here means a later sdx_get reads the files instead of joining this
    // object.
    sdx_remove(w, SDX_WRITER);
    return base;
  }
  unit_test::TempRoot root_;
  std::string dir_;
};

TEST_F(SdxFile, RecordsOnDiskAreSixteenLittleEndianBytes) {
  std::string base = dir_ + "/a";
  sdx_file* w = sdx_get(base.c_str(), SDX_WRITER);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->write_count, 1);
  ASSERT_EQ(w->write_index(0x123456789aL, 2999999L), 0);
  ASSERT_EQ(w->write_index(0x10L, -1L), 0);  // truncated toward zero: second 0
  // Batch entries already hold whole seconds, unlike the microseconds of the single-record call.
  // The 99 in the reserved field must reach the disk as 0.
  struct index batch[2] = {{7, 5, 99}, {8, 6, 99}};
  ASSERT_EQ(w->write_index(batch, 2), 0);
  // An empty batch is refused and leaves last_sec at the 6 of the previous batch.
  EXPECT_EQ(w->write_index(batch, 0), -1);
  EXPECT_EQ(w->last_sec, 6);
  sdx_remove(w, SDX_WRITER);

  std::string raw = read_file(base + ".sdx");
  ASSERT_EQ(raw.size(), 64u);
  // The explicit length keeps the embedded zero bytes. The offset comes first, low byte leading,
  // then 2999999 microseconds cut to second 2.
  const std::string first("\x9a\x78\x56\x34\x12\x00\x00\x00\x02\x00\x00\x00\x00\x00\x00\x00", 16);
  EXPECT_EQ(raw.substr(0, 16), first);
  auto recs = read_sdx(base + ".sdx");
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[1].sec, 0);
  EXPECT_EQ(recs[2].offset, 7);
  EXPECT_EQ(recs[3].sec, 6);
  for (const auto& r : recs) EXPECT_EQ(r.reserved, 0);
}

TEST_F(SdxFile, SeekBySecond) {
  std::string base = record("s", {0, 2, 4, 6});
  sdx_file* p = sdx_get(base.c_str(), SDX_PLAYER);
  ASSERT_NE(p, nullptr);
  struct Case {
    int sec;
    // A second between two records may land on either neighbour: 1 gives the earlier record, while
    // 3 and 5 give the later one. Anything past the end, such as 9, gives the last record.
    long offset;
  } cases[] = {{0, 0}, {1, 0}, {2, 1000}, {3, 2000}, {4, 2000}, {5, 3000}, {6, 3000}, {9, 3000}};
  for (const auto& c : cases) {
    char name[SDX_NAME_MAX];
    long off = -1;
    ASSERT_EQ(p->get_offset_by_second(c.sec, name, &off), 0) << c.sec;
    EXPECT_EQ(off, c.offset) << c.sec;
    EXPECT_EQ(std::string(name), base + ".ts");
  }
  int total = 0;
  EXPECT_EQ(p->get_total_sec(&total), 0);
  // The total is the second of the last record, not the number of records, which is 4.
  EXPECT_EQ(total, 6);
  sdx_remove(p, SDX_PLAYER);

  // A missing recording gives -1 even with an index.
  ::unlink((base + ".ts").c_str());
  p = sdx_get(base.c_str(), SDX_QUERY);
  ASSERT_NE(p, nullptr);
  long off;
  char name[SDX_NAME_MAX];
  EXPECT_EQ(p->get_offset_by_second(2, name, &off), -1);
  sdx_remove(p, SDX_QUERY);
}

TEST_F(SdxFile, EmptyIndexAndRejectedNames) {
  std::string base = dir_ + "/e";
  sdx_file* w = sdx_get(base.c_str(), SDX_WRITER);
  ASSERT_NE(w, nullptr);
  int total = 123;
  EXPECT_EQ(w->get_total_sec(&total), -1);
  long off;
  char name[SDX_NAME_MAX];
  EXPECT_EQ(w->get_offset_by_second(1, name, &off), -1);
  sdx_remove(w, SDX_WRITER);

  // Players and queries need an existing index.
  EXPECT_EQ(sdx_get((dir_ + "/none").c_str(), SDX_PLAYER), nullptr);
  EXPECT_EQ(sdx_get((dir_ + "/none").c_str(), SDX_QUERY), nullptr);

  // Base names longer than 50 characters get no object at all.
  std::string b50 = "/" + std::string(49, 'x');
  // The slash counts towards the limit: b50 has 1 + 49 characters and b51 has 1 + 50.
  std::string b51 = "/" + std::string(50, 'x');
  // The constructor can't refuse a name, so it leaves the file names empty; sdx_get answers the
  // same name with nullptr.
  sdx_file direct(b51.c_str());
  EXPECT_TRUE(direct.sdx_file_name.empty());
  EXPECT_EQ(sdx_get(b51.c_str(), SDX_WRITER), nullptr);
  sdx_file ok(b50.c_str());
  EXPECT_EQ(ok.sdx_file_name, b50 + ".sdx");
  EXPECT_EQ(ok.tag_file_name, b50 + ".tag");
  // Under a root prefix the limit is on the unit's own path behind it.
  const std::string root = root_.path();
  // With a root this long, root + b50 exceeds 60 characters, so accepting it shows that the prefix
  // isn't counted.
  ASSERT_GT(root.size(), 10u);
  sdx_file rooted50((root + b50).c_str());
  EXPECT_EQ(rooted50.sdx_file_name, root + b50 + ".sdx");
  sdx_file rooted51((root + b51).c_str());
  EXPECT_TRUE(rooted51.sdx_file_name.empty());
}

TEST_F(SdxFile, PlayerAndQueryShareTheWritersObject) {
  std::string base = dir_ + "/live";
  write_file(base + ".ts", "x");
  sdx_file* w = sdx_get(base.c_str(), SDX_WRITER);
  ASSERT_NE(w, nullptr);
  w->write_index(0L, 0L);
  sdx_file* p = sdx_get(base.c_str(), SDX_PLAYER);
  sdx_file* q = sdx_get(base.c_str(), SDX_QUERY);
  EXPECT_EQ(p, w);
  EXPECT_EQ(q, w);
  EXPECT_EQ(w->use_count, 3);
  EXPECT_EQ(w->open_count[SDX_PLAYER], 1);
  // A query adds to use_count but not to open_count.
  EXPECT_EQ(w->open_count[SDX_QUERY], 0);
  EXPECT_EQ(sdx_is_use_file(base.c_str()), 1);
  // The player sees records the writer adds afterwards.
  w->write_index(500, 3000000);
  int total = 0;
  EXPECT_EQ(p->get_total_sec(&total), 0);
  EXPECT_EQ(total, 3);
  sdx_remove(w, SDX_WRITER);
  // The object outlives its writer because the player and the query still hold it.
  EXPECT_EQ(p->write_count, 0);
  EXPECT_EQ(p->get_total_sec(&total), 0);
  sdx_remove(q, SDX_QUERY);
  EXPECT_EQ(sdx_is_use_file(base.c_str()), 1);
  sdx_remove(p, SDX_PLAYER);
  EXPECT_EQ(sdx_is_use_file(base.c_str()), 0);
  sdx_remove(nullptr, SDX_PLAYER);
  // A new player loads the file the writer left.
  p = sdx_get(base.c_str(), SDX_PLAYER);
  ASSERT_NE(p, nullptr);
  EXPECT_NE(p, nullptr);
  EXPECT_EQ(p->records().size(), 2u);
  sdx_remove(p, SDX_PLAYER);
}

TEST_F(SdxFile, TornIndexAndTagFilesReadToLastWholeRecord) {
  std::string base = record("t", {0, 1, 2});
  std::string raw = read_file(base + ".sdx");
  // 40 bytes are 2 * 16 plus 8 left over.
  write_file(base + ".sdx", raw.substr(0, 40));  // two records and a torn tail
  // Tags take 4 bytes each, so 10 bytes hold the tags 5 and 7 and half of a third.
  write_file(base + ".tag", std::string("\x05\x00\x00\x00\x07\x00\x00\x00\x09\x00", 10));
  sdx_file* p = sdx_get(base.c_str(), SDX_PLAYER);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->records().size(), 2u);
  ASSERT_EQ(p->get_tagin_count(), 2);
  int t = 0;
  EXPECT_EQ(p->get_tag_by_i(1, &t), 0);
  EXPECT_EQ(t, 7);
  EXPECT_EQ(p->get_tag_by_i(2, &t), -1);
  EXPECT_EQ(p->get_tag_by_i(-1, &t), -1);
  sdx_remove(p, SDX_PLAYER);
}

TEST_F(SdxFile, TagsAppendAcrossObjects) {
  std::string base = record("g", {0, 4});
  sdx_file* w = sdx_get(base.c_str(), SDX_WRITER);
  ASSERT_NE(w, nullptr);
  w->write_index(10, 9000000);
  EXPECT_EQ(w->write_tag(), 0);  // the last record's second
  EXPECT_EQ(w->write_tag(2u), 0);
  sdx_remove(w, SDX_WRITER);
  sdx_file* p = sdx_get(base.c_str(), SDX_PLAYER);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->write_tag(5u), 0);  // a tag made during playback
  sdx_remove(p, SDX_PLAYER);
  std::string raw = read_file(base + ".tag");
  // Tags stay in the order written, unsorted: 9, 2, 5.
  EXPECT_EQ(raw, std::string("\x09\x00\x00\x00\x02\x00\x00\x00\x05\x00\x00\x00", 12));
}

TEST_F(SdxFile, NextPlayFileWalksNumberedParts) {
  std::string base = record("p", {0});
  write_file(base + "_0001.ts", "1");
  write_file(base + "_0002.ts", "2");
  sdx_file* p = sdx_get(base.c_str(), SDX_PLAYER);
  ASSERT_NE(p, nullptr);
  char name[SDX_NAME_MAX];
  EXPECT_EQ(p->get_current_file_name(name), 0);
  EXPECT_EQ(std::string(name), base + ".ts");
  EXPECT_EQ(p->next_play_file(name), 0);
  EXPECT_EQ(std::string(name), base + "_0001.ts");
  EXPECT_EQ(p->next_play_file(name), 0);
  EXPECT_EQ(std::string(name), base + "_0002.ts");
  EXPECT_EQ(p->next_play_file(name), -1);
  // The failed step past the last part leaves the split number at 2.
  EXPECT_EQ(p->current_played_split, 2);
  EXPECT_EQ(p->get_current_file_name(nullptr), -1);
  sdx_remove(p, SDX_PLAYER);
}

TEST_F(SdxFile, NameHelpers) {
  sdx_file o("/r/x");
  char a[] = "abc_0012", b[] = "abcd";
  EXPECT_EQ(o.get_file_number(a), 12);
  EXPECT_EQ(o.get_file_number(b), -1);
  // An existing number is replaced; a name without one gets it appended.
  EXPECT_EQ(o.fix_sdx_file("/r/D1_0003", 7), "/r/D1_0007");
  EXPECT_EQ(o.fix_sdx_file("/r/D1", 2), "/r/D1_0002");
}

TEST_F(SdxFile, WriterAndPlayerThreadsShareOneObject) {
  std::string base = dir_ + "/c";
  write_file(base + ".ts", "x");
  sdx_file* w = sdx_get(base.c_str(), SDX_WRITER);
  ASSERT_NE(w, nullptr);
  // One record must exist before the reads begin, as a lookup in an empty index returns -1.
  w->write_index(0L, 0L);
  sdx_file* p = sdx_get(base.c_str(), SDX_PLAYER);
  ASSERT_EQ(p, w);
  std::thread writer([&] {
    for (int i = 1; i <= 300; i++) w->write_index(i * 188L, i * 1000000L);
  });
  long last = 0;
  for (int i = 0; i < 300; i++) {
    char name[SDX_NAME_MAX];
    long off = 0;
    // Second 1000 lies beyond the 300 written, so each lookup lands on the newest record, and its
    // offset may only grow.
    ASSERT_EQ(p->get_offset_by_second(1000, name, &off), 0);
    EXPECT_GE(off, last);
    last = off;
  }
  // The thread uses w, so it has to finish before the object is released.
  writer.join();
  sdx_remove(w, SDX_WRITER);
  sdx_remove(p, SDX_PLAYER);
  EXPECT_EQ(rec_test::read_sdx(base + ".sdx").size(), 301u);
}

}  // namespace
