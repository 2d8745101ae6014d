// The cellular bit-rate table: every loader message and outcome from small
// files, the column choice at the edges of the thresholds, the "missing
// pairs" fill and first-row look-ups.
#include <gtest/gtest.h>

#include <string>

#include "merid_video/dynamic_bitrate.h"
#include "unit_test_support.h"

namespace {

using merid_video::DynamicBitrateController;

class DynBitrate : public testing::Test {
 protected:
  // Loads `text` as the file; the loader's standard output in *said.
  bool load(const std::string& text, std::string* said = nullptr) {
    root_.write("/cell_bitrate.txt", text);
    testing::internal::CaptureStdout();
    const bool ok = table_.loadFromFile(root_.at("/cell_bitrate.txt"));
    const std::string out = testing::internal::GetCapturedStdout();
    if (said) *said = out;
    return ok;
  }
  unit_test::TempRoot root_;
  DynamicBitrateController table_;
};

TEST_F(DynBitrate, EveryLoaderMessageAndOutcome) {
  struct Case {
    const char* what;
    const char* text;
    bool loaded;
    const char* message;  // a line the loader must print
  } cases[] = {
      {"bad quality line, a later one counts", "quality 20\nquality: 30\nmux 0: (1,100)\n", true,
       "DynamicBitrateController: bad quality line (no ':' or '='): quality 20\n"},
      {"invalid quality piece", "quality = a, 10\nmux 0: (1,100)\n", true,
       "DynamicBitrateController: WARNING: invalid quality 'a' (ignored)\n"},
      {"quality without numbers", "quality: a, b\nmux 0: (1,100)\n", false,
       "DynamicBitrateController: ERROR: quality line has no valid numbers\n"},
      {"only comments", "# a comment\n// another\n\n   \n", false,
       "DynamicBitrateController: ERROR: no quality line found in file\n"},
      {"no mux line", "quality: 10\nsomething else\n", false,
       "DynamicBitrateController: ERROR: no mux lines found in file\n"},
      {"mux without colon", "quality: 10\nmux 0 (1,100)\n", false,
       "DynamicBitrateController: ERROR: mux line without colon: mux 0 (1,100)\n"},
      {"mux without id", "quality: 10\nmux :\n", false, "DynamicBitrateController: ERROR: mux line without id: mux :\n"},
      {"mux id not a number", "quality: 10\nmux x:\n", false,
       "DynamicBitrateController: ERROR: invalid mux id 'x' in line: mux x:\n"},
      {"unmatched parenthesis", "quality: 10, 20\nmux 1: (5,50) (6,60\n", true,
       "DynamicBitrateController: WARNING: unmatched '(' in mux id=1 line: mux 1: (5,50) (6,60\n"},
      {"pair without comma", "quality: 10\nmux 1: (15;1200)\n", true,
       "DynamicBitrateController: WARNING: invalid pair '15;1200' for mux id=1 (no comma)\n"},
      {"pair not numbers", "quality: 10\nmux 1: (a,5)\n", true,
       "DynamicBitrateController: WARNING: invalid (fps,bitrate) pair 'a,5' for mux id=1 (ignored)\n"},
      {"missing pairs", "quality: 20, 50, 80\nmux 1: (10,400)\n", true,
       "DynamicBitrateController: WARNING: mux id=1 missing pairs, using last (10fps,400) for remaining columns\n"},
      {"no valid pair", "quality: 10\nmux 1: nothing\n", true,
       "DynamicBitrateController: WARNING: mux id=1 has no valid (fps,bitrate) values. Filling with 0.\n"},
      {"success", "quality: 20, 50, 80\nmux 0: (10,500) (15,1000) (25,2000)\n", true,
       "DynamicBitrateController: loaded OK (mux=1, qual=3)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string said;
    EXPECT_EQ(load(c.text, &said), c.loaded);
    EXPECT_EQ(table_.loaded(), c.loaded);
    const size_t at = said.find(c.message);
    ASSERT_NE(at, std::string::npos) << said;
    // The line begins with the loader's name and its source line.
    const size_t nl = at == 0 ? std::string::npos : said.rfind('\n', at - 1);
    const size_t line = nl == std::string::npos ? 0 : nl + 1;
    EXPECT_EQ(said.compare(line, 13, "loadFromFile."), 0) << said;
    EXPECT_NE(said.find_first_of("0123456789", line), std::string::npos);
    if (!c.loaded) {
      EXPECT_EQ(table_.muxCount(), 0);
      EXPECT_EQ(table_.qualityCount(), 0);
      EXPECT_EQ(table_.getBitrate(0, 10), -1);
    }
  }
  std::string said;
  EXPECT_FALSE(table_.loadFromFile(root_.at("/missing.txt")));
  testing::internal::CaptureStdout();
  table_.loadFromFile(root_.at("/missing.txt"));
  said = testing::internal::GetCapturedStdout();
  EXPECT_NE(said.find("DynamicBitrateController: failed to open " + root_.at("/missing.txt")), std::string::npos);
}

TEST_F(DynBitrate, ColumnsLookUpsAndFill) {
  ASSERT_TRUE(load(
      "  # the example\nquality: 20, 50, 80\nmux 0: (10,500) (15,1000) (25,2000) (30,9999)\n"
      "mux 1: (10,400)\nmux2:(10,500)\nmux 3: ( 15 , 1200 ) (15;1200) (7, 700)\nmux 0: (1,1)\nnoise line\n"));
  EXPECT_EQ(table_.muxCount(), 5);
  EXPECT_EQ(table_.qualityCount(), 3);
  const struct {
    int quality, column;
  } columns[] = {{0, 0}, {20, 0}, {21, 1}, {80, 2}, {81, 2}, {-5, 0}, {-1, 0}};
  for (const auto& c : columns) EXPECT_EQ(table_.chooseQualityColumn(c.quality), c.column) << c.quality;
  // Row 0 (the first of mux 0; the pair beyond the thresholds is ignored).
  EXPECT_EQ(table_.getFps(0, 21), 15);
  EXPECT_EQ(table_.getBitrate(0, 21), 1000);
  EXPECT_EQ(table_.getBitrate(0, 100), 2000);
  // The last pair fills the missing columns.
  EXPECT_EQ(table_.getBitrate(1, 80), 400);
  EXPECT_EQ(table_.getFps(1, 80), 10);
  EXPECT_EQ(table_.getBitrate(2, 0), 500);
  // The pair without a comma is skipped: (7, 700) is the second column.
  EXPECT_EQ(table_.getBitrate(3, 0), 1200);
  EXPECT_EQ(table_.getBitrate(3, 50), 700);
  EXPECT_EQ(table_.getBitrate(3, 80), 700);
  EXPECT_TRUE(table_.hasConfigForMux(2));
  EXPECT_FALSE(table_.hasConfigForMux(4));
  EXPECT_EQ(table_.getBitrate(4, 50), -1);
  EXPECT_EQ(table_.getFps(4, 50), -1);
  // A failed load leaves nothing of the previous table.
  ASSERT_FALSE(load("quality: 10\nmux :\n"));
  EXPECT_FALSE(table_.hasConfigForMux(0));
  EXPECT_EQ(table_.chooseQualityColumn(10), -1);
}

TEST_F(DynBitrate, TextHelpers) {
  int v = 0;
  const struct {
    const char* text;
    bool ok;
    int value;
  } ints[] = {{" 42 ", true, 42}, {"-7", true, -7}, {"+3", true, 3}, {"", false, 0},  {"  ", false, 0},
              {"4 2", false, 0},  {"12a", false, 0}, {"-", false, 0},  {"99999999999", false, 0}};
  for (const auto& c : ints) {
    v = 0;
    EXPECT_EQ(DynamicBitrateController::parseIntSafe(c.text, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  EXPECT_EQ(DynamicBitrateController::trim("\t a b \r\n"), "a b");
  EXPECT_TRUE(DynamicBitrateController::startsWithWord("  qualityX: 1", "quality"));
  EXPECT_FALSE(DynamicBitrateController::startsWithWord("a mux 1:", "mux"));
}

}  // namespace
