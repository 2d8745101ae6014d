// Index repair against the rules it follows, on recordings with known key
// frame spacing made by the ffmpeg command line.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "record/index_repair.h"
#include "ts_fixture.h"
#include "unit_test_support.h"

namespace {

using namespace rec_test;

struct SwitchOn {
  SwitchOn() { make_index_fix_enable(1); }
  ~SwitchOn() { make_index_fix_enable(0); }
};

class IndexRepair : public testing::Test {
 protected:
  void SetUp() override {
    if (!have_tool("ffmpeg") || !have_tool("ffprobe")) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    dir_ = root_.path() + "/r";
    ::mkdir(dir_.c_str(), 0755);
  }
  unit_test::TempRoot root_;
  std::string dir_;
};

// The seconds the repair rules give for key frames at the given times.
std::vector<int> rule_seconds(const std::vector<double>& key_times) {
  std::vector<int> out;
  double acc = 0, prev_t = 0, step = 1000000;
  for (double kt : key_times) {
    out.push_back((int)(acc / 1000000));
    double t = (kt - key_times.front()) * 1000000;
    double d = t - prev_t;
    if (d < 100000)
      step = 1000000;
    else if (d <= 2000000)
      step = d;
    prev_t = t;
    acc += step;
  }
  return out;
}

TEST_F(IndexRepair, RecordsFollowTheRules) {
  struct Case {
    const char* name;
    double seconds;
    int fps;
    int gop;
    std::vector<std::string> extra;
    std::vector<int> expect;  // leading seconds that the rules give
  } cases[] = {
      {"every1s", 6, 25, 25, {}, {0, 1, 2, 3, 4, 5}},
      {"every2s", 9, 25, 50, {}, {0, 1, 3, 5, 7}},
      {"every50ms", 1, 20, 1, {}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"gap", 14, 10, 1000, {"-force_key_frames", "0,1,2,12,13"}, {0, 1, 2, 3, 4}},
  };
  SwitchOn on;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string ts = dir_ + "/" + c.name + ".ts";
    ASSERT_TRUE(make_ts(ts, c.seconds, c.fps, c.gop, "160x120", c.extra));
    write_file(dir_ + "/" + c.name + ".sdx", std::string(48, '\x7f'));  // stale index
    ASSERT_EQ(make_index_file_from_ts(ts.c_str()), 0);
    auto recs = read_sdx(dir_ + "/" + c.name + ".sdx");
    std::vector<double> key_times;
    std::vector<int64_t> key_pos;
    for (const auto& p : probe_video_packets(ts))
      if (p.key) {
        key_times.push_back(p.pts_time);
        key_pos.push_back(p.pos);
      }
    ASSERT_EQ(recs.size(), key_pos.size());
    std::vector<int> secs;
    for (size_t i = 0; i < recs.size(); i++) {
      EXPECT_EQ(recs[i].offset, key_pos[i]) << i;
      EXPECT_EQ(recs[i].reserved, 0);
      secs.push_back(recs[i].sec);
    }
    EXPECT_EQ(secs, rule_seconds(key_times));
    ASSERT_GE(secs.size(), c.expect.size());
    EXPECT_EQ(std::vector<int>(secs.begin(), secs.begin() + (long)c.expect.size()), c.expect);
  }
}

TEST_F(IndexRepair, SwitchOffChangesNothing) {
  std::string ts = dir_ + "/off.ts";
  ASSERT_TRUE(make_ts(ts, 2, 25, 25, "160x120"));
  write_file(dir_ + "/off.sdx", "old");
  write_file(dir_ + "/bad.ts", "not a video");
  for (const std::string& f : {ts, dir_ + "/bad.ts", dir_ + "/missing.ts"})
    EXPECT_EQ(make_index_file_from_ts(f.c_str()), -1) << f;
  EXPECT_EQ(read_file(dir_ + "/off.sdx"), "old");
  EXPECT_TRUE(file_exists(dir_ + "/bad.ts"));
  SwitchOn on;
  EXPECT_EQ(make_index_file_from_ts((dir_ + "/missing.ts").c_str()), -1);
  make_index_fix_enable(0);
  EXPECT_EQ(make_index_file_from_ts(ts.c_str()), -1);
}

TEST_F(IndexRepair, DamagedFilesAreRenamedInTheirOwnFolder) {
  ASSERT_EQ(::mkdir((dir_ + "/mux1.old").c_str(), 0755), 0);
  struct Case {
    std::string file, renamed;
  } cases[] = {
      {dir_ + "/text.ts", dir_ + "/text.BAD"},
      {dir_ + "/two.dots.ts", dir_ + "/two.BAD"},
      {dir_ + "/mux1.old/rec.ts", dir_ + "/mux1.old/rec.BAD"},
  };
  SwitchOn on;
  for (const auto& c : cases) {
    write_file(c.file, "plain text, not a media file\n");
    std::string stem = c.file.substr(0, c.file.size() - 3);
    write_file(stem + ".sdx", std::string(32, '\x01'));  // a torn part's index and tags
    write_file(stem + ".tag", std::string(4, '\x01'));
    EXPECT_EQ(make_index_file_from_ts(c.file.c_str()), -2) << c.file;
    EXPECT_FALSE(file_exists(c.file));
    EXPECT_EQ(read_file(c.renamed), "plain text, not a media file\n") << c.renamed;
    EXPECT_FALSE(file_exists(stem + ".sdx")) << "orphan index";
    EXPECT_FALSE(file_exists(stem + ".tag")) << "orphan tags";
  }
}

// Parts that held nothing (killed right after they were opened: empty, only
// the tables, or tables and the zero fill of an unfinished unit) are removed
// with their index and tags, not set aside as damaged; a part too short for
// the format to be recognised that starts a frame is indexed.
TEST_F(IndexRepair, PartsThatHeldNothingAreRemovedAndShortOnesIndexed) {
  // The tables in front of a real recording, and its first packet that
  // starts a frame.
  ASSERT_TRUE(make_ts(dir_ + "/src.ts", 2, 25, 25));
  const std::string ts = read_file(dir_ + "/src.ts");
  ::unlink((dir_ + "/src.ts").c_str());
  std::string tables, first_pes;
  for (size_t off = 0; off + 188 <= ts.size() && first_pes.empty(); off += 188) {
    const std::string p = ts.substr(off, 188);
    const bool start = (uint8_t(p[1]) & 0x40) != 0;
    const int afc = (uint8_t(p[3]) >> 4) & 3;
    const size_t pay = afc >= 2 ? 5 + uint8_t(p[4]) : 4;
    if (start && pay + 3 <= 188 && p.compare(pay, 3, std::string("\0\0\1", 3)) == 0)
      first_pes = p;
    else
      tables += p;
  }
  ASSERT_FALSE(tables.empty());
  ASSERT_FALSE(first_pes.empty());
  struct Case {
    const char* what;
    std::string bytes;
    int rc;
    bool kept;
  } cases[] = {
      {"empty", "", 0, false},
      {"tables only", tables, 0, false},
      {"tables and zero fill", tables + std::string(16384 - tables.size(), '\0'), 0, false},
      {"tables and the start of a frame", tables + first_pes, 0, true},
      {"zero fill, then other bytes", std::string(4096, '\0') + "x", -2, false},
  };
  SwitchOn on;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string stem = dir_ + "/part";
    write_file(stem + ".ts", c.bytes);
    write_file(stem + ".sdx", std::string(32, '\x01'));
    write_file(stem + ".tag", std::string(4, '\x01'));
    EXPECT_EQ(make_index_file_from_ts((stem + ".ts").c_str()), c.rc);
    EXPECT_EQ(file_exists(stem + ".ts"), c.kept);
    EXPECT_EQ(file_exists(dir_ + "/part.BAD"), c.rc == -2);
    if (!c.kept) {
      EXPECT_FALSE(file_exists(stem + ".sdx")) << "orphan index";
      EXPECT_FALSE(file_exists(stem + ".tag")) << "orphan tags";
    }
    ::unlink((dir_ + "/part.BAD").c_str());
    ::unlink((stem + ".ts").c_str());
    ::unlink((stem + ".sdx").c_str());
    ::unlink((stem + ".tag").c_str());
  }
}

// Key frames whose PES header carries no time stamp (the PTS flags cleared in
// place, the header length kept) count one second each; a recording that
// starts with such a frame takes its timing base from the first stamped one.
TEST_F(IndexRepair, KeyFramesWithoutTimeStampsCountOneSecond) {
  struct Case {
    const char* name;
    std::vector<size_t> unstamped;  // key frames (in order) that lose their PTS
  } cases[] = {
      {"middle", {1}},
      {"first", {0}},
      {"first_two", {0, 1}},
      {"last", {3}},
  };
  SwitchOn on;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ts = dir_ + "/" + c.name + ".ts";
    ASSERT_TRUE(make_ts(ts, 4, 5, 5, "160x120"));
    std::vector<int64_t> key_pos;
    for (const auto& p : probe_video_packets(ts))
      if (p.key) key_pos.push_back(p.pos);
    ASSERT_EQ(key_pos.size(), 4u);
    std::string data = read_file(ts);
    for (size_t k : c.unstamped) {
      size_t at = (size_t)key_pos[k];
      ASSERT_LT(at + 188, data.size() + 1);
      size_t pes = at + 4;
      if (((uint8_t)data[at + 3] >> 4 & 3) == 3) pes += 1 + (uint8_t)data[at + 4];
      ASSERT_EQ(data.substr(pes, 3), std::string("\0\0\1", 3));
      data[pes + 7] = (char)((uint8_t)data[pes + 7] & 0x3f);
    }
    write_file(ts, data);
    size_t without = 0;
    for (const auto& p : probe_video_packets(ts)) without += p.key && p.pts_time == 0 ? 1 : 0;
    ASSERT_GE(without, c.unstamped.size());  // the demultiplexer sees no time stamp there

    ASSERT_EQ(make_index_file_from_ts(ts.c_str()), 0);
    auto recs = read_sdx(dir_ + "/" + c.name + ".sdx");
    ASSERT_EQ(recs.size(), key_pos.size());
    for (size_t i = 0; i < recs.size(); i++) {
      EXPECT_EQ(recs[i].offset, key_pos[i]) << i;
      EXPECT_EQ(recs[i].sec, (int32_t)i) << i;
    }
  }
}

}  // namespace
