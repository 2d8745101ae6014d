// The Merid user log: line format and levels, the 30-day clean-up, packing
// into a tar.bz2 archive (real tar and bzip2), and deleting the logs.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <thread>

#include "cmd_runner.h"
#include "merid/merid_log.h"
#include "merid_test_util.h"
#include "unit_test_support.h"
#include "unit_wait.h"

using namespace merid_test;
using unit_test::wait_until;

namespace {

// Whether text has the shape of pattern: '#' stands for one digit, every
// other character for itself.
bool shaped(const std::string& text, const std::string& pattern) {
  if (text.size() != pattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (pattern[i] == '#' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != pattern[i]) return false;
  }
  return true;
}

class MeridLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("UNIT_CMD_LOG", root.at("/cmd.log").c_str(), 1);
    setenv("UNIT_CMD_DRY", "1", 1);
    setenv("UNIT_CMD_REAL", "tar", 1);
  }
  void TearDown() override {
    unsetenv("UNIT_CMD_LOG");
    unsetenv("UNIT_CMD_DRY");
    unsetenv("UNIT_CMD_REAL");
    merid_set_clock(nullptr);
  }
  // Names of the files in a folder of the root.
  std::vector<std::string> files_in(const std::string& abs) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root.at(abs), ec))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string current_log() {
    auto f = files_in("/management/log");
    return f.empty() ? std::string() : read_file(root.at("/management/log/" + f.back()));
  }
  PinnedZone zone;
  unit_test::TempRoot root;
};

TEST_F(MeridLogTest, LineFormatLevelsAndLength) {
  MeridLog log;
  log.init();
  log.write(1, "a%d", 5);
  log.write(0, "debug text");
  log.write(7, "unknown type");
  log.write(2, "careful");
  log.write(3, "broken");
  log.write(1, "%s", std::string(600, 'x').c_str());
  const auto lines = lines_of(current_log());
  ASSERT_EQ(lines.size(), 4u) << current_log();
  EXPECT_TRUE(shaped(lines[0], "[####-##-## ##:##:##.###] [info] a5")) << lines[0];
  EXPECT_NE(lines[1].find("] [warning] careful"), std::string::npos);
  EXPECT_NE(lines[2].find("] [error] broken"), std::string::npos);
  const std::string big = lines[3].substr(lines[3].find("[info] ") + 7);
  EXPECT_EQ(big, std::string(511, 'x'));
  // The file name carries the local time of its creation.
  const auto names = files_in("/management/log");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(shaped(names[0], "merid_####-##-##_##-##-##.log")) << names[0];
}

TEST_F(MeridLogTest, WriteBeforeInitIsRefused) {
  MeridLog log;
  testing::internal::CaptureStderr();
  log.write(1, "lost");
  EXPECT_EQ(log.deleteLog(), -1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("error write to log"), std::string::npos);
  EXPECT_NE(err.find("error delete log"), std::string::npos);
  EXPECT_TRUE(files_in("/management/log").empty());
}

TEST_F(MeridLogTest, StartRemovesOnlyFilesOlderThanThirtyDays) {
  // Today is 2020-03-01 12:00:00 UTC.
  struct tm now_tm {};
  now_tm.tm_year = 120;
  now_tm.tm_mon = 2;
  now_tm.tm_mday = 1;
  now_tm.tm_hour = 12;
  FastClock::wall = timegm(&now_tm);
  merid_set_clock(FastClock::clock());
  struct row {
    const char* name;
    bool kept;
  } rows[] = {
      {"merid_2020-01-01_00-00-00.log", false},  // date and time, two months old
      {"merid_2020-01-01.log", false},           // date only
      {"merid_word.log", true},                  // no date
      {"merid_2020-13-01_00-00-00.log", true},   // month 13
      {"merid_2020-01-31_12-00-00.log", true},   // exactly 30 days old
      {"merid_2020-01-31_11-59-59.log", false},  // one second more
      {"merid_2020-02-20_10-00-00.log", true},   // recent
      {"other_2019-01-01.log", true},            // not a log of ours
      {"merid_.log", true},                      // nothing between prefix and suffix
  };
  for (const row& r : rows) root.write(std::string("/management/log/") + r.name, "old\n");
  root.write("/management/logzip/log_old.tar.bz2", "x");
  MeridLog log;
  log.init();
  for (const row& r : rows)
    EXPECT_EQ(root.exists(std::string("/management/log/") + r.name), r.kept) << r.name;
  EXPECT_TRUE(files_in("/management/logzip").empty());
  EXPECT_TRUE(root.exists("/management/log/merid_2020-03-01_12-00-00.log"));
}

TEST_F(MeridLogTest, PackingMakesOneArchiveOfEveryLogFile) {
  if (!unit_test::have_tool("tar") || !unit_test::have_tool("bzip2")) GTEST_SKIP() << "tar or bzip2 missing";
  root.write("/management/log/notes.txt", "kept beside the logs\n");
  MeridLog log;
  log.init();
  log.write(1, "first line");
  int ready = 7;
  std::string path = "unchanged";
  EXPECT_EQ(log.createZipLogFiles(), 0);
  // While the packing runs, nothing is ready and the path is left alone.
  log.getZippedStatus(ready, path);
  if (ready == 0) {
    EXPECT_EQ(path, "unchanged");
  }
  ASSERT_TRUE(wait_until([&] {
    log.getZippedStatus(ready, path);
    return ready == 1;
  }, 60000));
  EXPECT_TRUE(shaped(path, root.at("/management/logzip/log_####-##-##_##-##-##.tar.bz2"))) << path;
  std::string listing;
  cmdr_opts o;
  o.flags = CMDR_CAPTURE;
  o.out = &listing;
  ASSERT_EQ(cmdr_run({"tar", "-tjf", path}, o), 0);
  for (const auto& name : files_in("/management/log")) EXPECT_NE(listing.find("./" + name), std::string::npos) << name;
  EXPECT_NE(read_file(root.at("/cmd.log")).find("tar -cjf"), std::string::npos);
  // A second packing replaces the first archive.
  const std::string first = path;
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a new time stamp
  log.createZipLogFiles();
  log.createZipLogFiles();  // waits for the one before
  ASSERT_TRUE(wait_until([&] {
    log.getZippedStatus(ready, path);
    return ready == 1 && path != first;
  }, 60000));
  EXPECT_EQ(files_in("/management/logzip").size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(first));
}

TEST_F(MeridLogTest, FindArchiveTakesOnlyRealArchiveNames) {
  MeridLog log;
  std::string path;
  root.write("/z/.x.tar.bz2", "hidden");
  root.write("/z/tar.bz2", "seven");  // 7 characters: no archive
  root.write("/z/a.tar.gz", "other");
  std::filesystem::create_directories(root.at("/z/d.tar.bz2"));
  EXPECT_EQ(log.findZipFileInDir(root.at("/z"), path), -1);
  root.write("/z/x.tar.bz2", "eight");
  EXPECT_EQ(log.findZipFileInDir(root.at("/z/"), path), 0);
  EXPECT_EQ(path, root.at("/z/x.tar.bz2"));
  EXPECT_EQ(log.findZipFileInDir(root.at("/none"), path), -1);
}

TEST_F(MeridLogTest, DeleteLogStartsAFreshFile) {
  MeridLog log;
  log.init();
  log.write(1, "before");
  root.write("/management/log/merid_2001-01-01.log", "older\n");
  root.write("/management/logzip/log_x.tar.bz2", "x");
  EXPECT_EQ(log.deleteLog(), 0);
  const auto names = files_in("/management/log");
  ASSERT_EQ(names.size(), 1u);
  const std::string text = current_log();
  EXPECT_EQ(text.find("before"), std::string::npos);
  EXPECT_NE(text.find("[info] Create new log file after delete all log files"), std::string::npos);
  EXPECT_TRUE(files_in("/management/logzip").empty());
  EXPECT_NE(read_file(root.at("/cmd.log")).find("sync"), std::string::npos);
  log.write(1, "after");
  EXPECT_NE(current_log().find("after"), std::string::npos);
}

TEST_F(MeridLogTest, FoldersAreNotWritableByOthers) {
  MeridLog log;
  log.init();
  struct stat st;
  ASSERT_EQ(::stat(root.at("/management/log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0002, 0u);
}

// Outside text as it goes into a log line: whatever could end the line or
// pass for an escape becomes an escape, the backslash included, so a peer's
// literal backslash-n never reads as an escaped line feed; the rest, UTF-8
// included, stays as it is.
TEST(MeridLogPrintable, EscapesControlsAndTheBackslashOnly) {
  struct Case {
    std::string in, out;
  };
  const std::string utf8 = "Z\xc3\xbcrich \xe6\x9d\xb1\xe4\xba\xac \xe2\x9c\x93";
  const Case cases[] = {
      {"plain text, 42 [ok]", "plain text, 42 [ok]"},
      {"", ""},
      {"a\nb", "a\\nb"},     // a line feed
      {"a\\nb", "a\\\\nb"},  // a backslash and an n
      {"\\", "\\\\"},
      {"\\x0a", "\\\\x0a"},  // the text of an escape, not one
      {"\r\t", "\\r\\t"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x01\x1f", "\\x01\\x1f"},
      {"\x1b[31mred", "\\x1b[31mred"},  // a terminal escape
      {"\x7f", "\\x7f"},
      {utf8, utf8},
  };
  for (const Case& c : cases) EXPECT_EQ(merid_log::printable(c.in), c.out) << "input: " << testing::PrintToString(c.in);
}

}  // namespace
