// Settings files of the AI encode stage, written by the board program's own
// writers and read back by the media library's readers; the box selection
// rules as a table; the file-lock protocol against a writer in another process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "ai_encode/ai_settings.h"
#include "ai_encode_cfg.h"
#include "unit_test_support.h"
#include "vexa_control.h"

namespace {

// Runs each test inside a fresh directory (the files are relative names).
class AiSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getcwd(old_cwd_, sizeof(old_cwd_)), nullptr);
    ASSERT_EQ(chdir(root_.path().c_str()), 0);
    // The library keeps its settings in one process-wide object that outlives a test, so it is put
    // back to empty lists here. Without this a failed load could pass on what an earlier test left
    // behind.
    std::lock_guard<std::mutex> g(aienc::settings_mutex());
    aienc::settings() = aienc::settings_t{};
  }
  // The fixture's members are destroyed after this call, so the process has already left the
  // directory when root_ goes.
  void TearDown() override { ASSERT_EQ(chdir(old_cwd_), 0); }

  // Replaces the whole file. The stream is a temporary, so it is flushed and closed at the end of
  // the statement and a reader called next sees all the bytes. An empty vector leaves a file of
  // length zero.
  static void write_bytes(const char* name, const std::vector<uint8_t>& b) {
    std::ofstream(name, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(b.data()), b.size());
  }
  // Returns a copy taken under the mutex, so the checks run without the lock and a copy kept in a
  // variable does not follow later loads. The caller must not hold the mutex, which is not
  // recursive.
  static aienc::settings_t current() {
    std::lock_guard<std::mutex> g(aienc::settings_mutex());
    return aienc::settings();
  }

  unit_test::TempRoot root_;
  char old_cwd_[4096] = {};
};

::class_data_t board_class(int id, const char* name, int enabled, int quality, int conf) {
  ::class_data_t c{};
  c.class_id = id;
  // The struct was zeroed and the last byte is left out of the copy, so a name that is too long is
  // cut but still ends in 0.
  std::strncpy(c.name, name, sizeof(c.name) - 1);
  c.enabled = enabled;
  c.quality = quality;
  c.confidence = conf;
  return c;
}

// Appends v low byte first whatever the host's order: 3 becomes 03 00 00 00.
void put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

TEST_F(AiSettings, ClassFileOfTheBoardWriterLoadsAndLyingCountsAreRefused) {
  ::class_cfg_vect.clear();
  ::model_data_t m0;
  m0.model_index = 0;
  std::strncpy(m0.model_name, "people", sizeof(m0.model_name) - 1);
  m0.class_data_vect = {board_class(0, "person", 1, 50, 3), board_class(1, "car", 0, 80, 7)};
  ::model_data_t m1;
  // Index 4 sits at position 1, so a reader that returned the position in place of the stored
  // index would fail the check on model_index below.
  m1.model_index = 4;
  std::strncpy(m1.model_name, "faces", sizeof(m1.model_name) - 1);
  m1.class_data_vect = {board_class(0, "face", 1, 25, 5)};
  ::class_cfg_vect = {m0, m1};
  ASSERT_EQ(::saveToFile(), 0);

  // Writer and reader keep separate lists, ::class_cfg_vect and aienc::settings(), so the values
  // compared below can have come across through the file alone.
  ASSERT_EQ(aienc::loadFromFile(), 0);
  aienc::settings_t s = current();
  ASSERT_EQ(s.class_cfg_vect.size(), 2u);
  EXPECT_STREQ(s.class_cfg_vect[0].model_name, "people");
  EXPECT_EQ(s.class_cfg_vect[1].model_index, 4);
  ASSERT_EQ(s.class_cfg_vect[0].classes.size(), 2u);
  EXPECT_STREQ(s.class_cfg_vect[0].classes[1].name, "car");
  EXPECT_EQ(s.class_cfg_vect[0].classes[1].enabled, 0);
  EXPECT_EQ(s.class_cfg_vect[0].classes[1].quality, 80);
  EXPECT_EQ(s.class_cfg_vect[0].classes[1].min_confidence, 7);
  EXPECT_EQ(s.class_cfg_vect[1].classes[0].quality, 25);

  // Control 146 changes one class in place; positions outside change nothing.
  EXPECT_EQ(aienc::class_update(update_class_t{0, 1, 1, 40, 2}), 0);
  // Model 0 has two classes, so class position 2 is the first one past the end. With two models
  // the same holds for model position 2 in the next call, and -1 covers the lower bound.
  EXPECT_EQ(aienc::class_update(update_class_t{0, 2, 1, 40, 2}), -1);
  EXPECT_EQ(aienc::class_update(update_class_t{2, 0, 1, 40, 2}), -1);
  EXPECT_EQ(aienc::class_update(update_class_t{-1, 0, 1, 40, 2}), -1);
  EXPECT_EQ(current().class_cfg_vect[0].classes[1].quality, 40);

  // Files whose counts promise more than they hold never size anything and
  // leave the loaded settings as they are.
  std::ifstream in(aienc::kClassFile, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::vector<uint8_t> good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  struct bad_case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  std::vector<uint8_t> huge_models = good;
  // The model count fills the first 8 bytes; all ones is the largest value it can hold.
  std::memset(huge_models.data(), 0xFF, 8);
  std::vector<uint8_t> huge_classes = good;
  // The class count of the first model lies at offset 42: 8 bytes of model count, 4 of model index
  // and 30 of model name come before it.
  std::memset(huge_classes.data() + 8 + 4 + 30, 0xFF, 8);
  // The cut falls inside the last class of the second model, so the first model is still whole.
  // The expected size of 2 below shows that a class file is taken completely or not at all, unlike
  // region and polygon files, which keep their whole entries.
  std::vector<uint8_t> cut(good.begin(), good.end() - 5);
  for (const bad_case& c : {bad_case{"model count", huge_models}, bad_case{"class count", huge_classes},
                            bad_case{"cut short", cut}, bad_case{"empty", {}}}) {
    SCOPED_TRACE(c.what);
    write_bytes(aienc::kClassFile, c.bytes);
    EXPECT_EQ(aienc::loadFromFile(), -1);
    EXPECT_EQ(current().class_cfg_vect.size(), 2u);
    // Quality 40 came from class_update, so each refused file must leave that change in place as
    // well as the number of models.
    EXPECT_EQ(current().class_cfg_vect[0].classes[1].quality, 40);
  }
}

TEST_F(AiSettings, RegionAndPolygonFilesOfTheBoardWriterLoadAndCutFilesKeepWholeEntries) {
  ::region_list = {{7, {{1, 60, 50}, {2, 30, 10}}}, {9, {{1, 90, 80}}}};
  // A region is its id and a class list of id, quality and confidence. Region 7 sends class 2 at
  // quality 30 with confidence 10, which the checks below pick out field by field.
  ASSERT_EQ(::save_regions_to_file(), 0);
  ::polygon_list = {{1, 7, {{0, 0}, {100, 0}, {100, 100}, {0, 100}}}, {2, 9, {{5, 5}, {50, 5}, {5, 50}}}};
  ASSERT_EQ(::save_polygons_to_file(), 0);

  ASSERT_EQ(aienc::load_regions_from_file(), 0);
  ASSERT_EQ(aienc::load_polygons_from_file(), 0);
  aienc::settings_t s = current();
  ASSERT_EQ(s.region_map.size(), 2u);
  // The board's list turns into a map keyed by region id, so regions are looked up by 7 and 9,
  // while polygons stay a list in file order.
  ASSERT_EQ(s.region_map.at(7).classes.size(), 2u);
  EXPECT_EQ(s.region_map.at(7).classes[1].class_id, 2);
  EXPECT_EQ(s.region_map.at(7).classes[1].quality, 30);
  EXPECT_EQ(s.region_map.at(9).classes[0].confidence, 80);
  ASSERT_EQ(s.polygon_list.size(), 2u);
  EXPECT_EQ(s.polygon_list[0].region_id, 7);
  ASSERT_EQ(s.polygon_list[1].points.size(), 3u);
  EXPECT_EQ(s.polygon_list[1].points[2].y, 50);

  // A count of 3 over two complete regions (and half a third) loads two; a
  // region id given twice keeps the class list read last.
  std::vector<uint8_t> regions;
  put32(regions, 3);
  // A region in the file is its id, its class count and three numbers for each class, the class id
  // first. This one is region 4 with the single class 1.
  put32(regions, 4), put32(regions, 1), put32(regions, 1), put32(regions, 10), put32(regions, 20);
  // Region 4 again, now with class 3, so its list must replace the one just read and not be added
  // to it.
  put32(regions, 4), put32(regions, 1), put32(regions, 3), put32(regions, 33), put32(regions, 44);
  // Region 5 announces two classes, which would take six more numbers, and the file ends after one
  // of them.
  put32(regions, 5), put32(regions, 2), put32(regions, 1);  // second class missing
  write_bytes(aienc::kRegionFile, regions);
  ASSERT_EQ(aienc::load_regions_from_file(), 0);
  s = current();
  // Two entries were complete, but both carry id 4, so the map ends with one region. The call
  // still returns 0 because the entries before the cut count as loaded.
  ASSERT_EQ(s.region_map.size(), 1u);
  EXPECT_EQ(s.region_map.at(4).classes[0].class_id, 3);

  // A point count far beyond the file's bytes ends the list there.
  std::vector<uint8_t> polys;
  put32(polys, 2);
  // A polygon in the file is its id, its region id, its point count and then x and y for each
  // point. This one has the single point (8, 9).
  put32(polys, 1), put32(polys, 4), put32(polys, 1), put32(polys, 8), put32(polys, 9);
  // 0x7FFFFFFF points of 8 bytes would need about 16 GiB, and the product cut to 32 bits is
  // 0xFFFFFFF8. The count therefore has to be held against the bytes that are left before anything
  // is sized by it.
  put32(polys, 2), put32(polys, 4), put32(polys, 0x7FFFFFFF), put32(polys, 1), put32(polys, 1);
  write_bytes(aienc::kPolygonFile, polys);
  ASSERT_EQ(aienc::load_polygons_from_file(), 0);
  ASSERT_EQ(current().polygon_list.size(), 1u);
  EXPECT_EQ(current().polygon_list[0].points[0].x, 8);

  // An empty file and a missing file keep what was loaded, with their lines.
  write_bytes(aienc::kPolygonFile, {});
  testing::internal::CaptureStderr();
  // A file without even a count is a failure, -1, whereas the cut file above returned 0 with the
  // entries it could give.
  EXPECT_EQ(aienc::load_polygons_from_file(), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("File 'aiEncSetPolygon.bin' is empty or corrupted. No polygons loaded.\n"), std::string::npos)
      << err;
  ASSERT_EQ(unlink(aienc::kRegionFile), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(aienc::load_regions_from_file(), -1);
  err = testing::internal::GetCapturedStderr();
  // A file that is not there ends with the same line as one that stays locked too long; the lock
  // test below expects this text too.
  EXPECT_NE(err.find("File is still locked. Skipping loading regions.\n"), std::string::npos) << err;
  EXPECT_EQ(current().polygon_list.size(), 1u);
  EXPECT_EQ(current().region_map.size(), 1u);
}

// A writer in another process holds an exclusive lock on `name` for `hold_ms`
// after it has the lock; returns its pid once the lock is held.
pid_t hold_lock(const char* name, int hold_ms) {
  // The pipe carries one byte from the child to the parent as the sign that the lock is held, so
  // callers need no sleep to be sure of it.
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    // A flock lock belongs to the open file, so the child opens the file itself. O_CREAT without
    // O_TRUNC keeps the content that the board's writer saved.
    const int fd = ::open(name, O_WRONLY | O_CREAT, 0644);
    // _exit leaves the child without running exit handlers or flushing copied stdio buffers, so
    // the forked test program prints nothing twice. The end of the process closes the descriptor
    // and with it drops the lock.
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) _exit(1);
    char one = 1;
    (void)!::write(ready[1], &one, 1);
    usleep(static_cast<useconds_t>(hold_ms) * 1000);
    _exit(0);
  }
  // The parent gives up its own write end before reading. If the child dies early or fork failed,
  // no writer is left and read returns 0 instead of blocking for ever.
  close(ready[1]);
  char got = 0;
  const bool ok = ::read(ready[0], &got, 1) == 1;
  close(ready[0]);
  return ok ? pid : -1;
}

TEST_F(AiSettings, ALockedRegionFileDelaysTheReaderAndOneLockedTooLongIsSkipped) {
  ::region_list = {{3, {{1, 50, 50}}}};
  ASSERT_EQ(::save_regions_to_file(), 0);
  ::polygon_list = {{1, 3, {{0, 0}, {10, 0}, {0, 10}}}};
  ASSERT_EQ(::save_polygons_to_file(), 0);

  // Held for 1 s: the reader waits and then loads.
  pid_t pid = hold_lock(aienc::kRegionFile, 1000);
  ASSERT_GT(pid, 0);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(aienc::load_regions_from_file(), 0);
  // The bound is half the hold time because the child's second starts before the parent has read
  // the byte and taken t0.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  EXPECT_EQ(current().region_map.count(3), 1u);
  int st = 0;
  waitpid(pid, &st, 0);

  // Held for longer than 5 s: skipped with the lines, the settings stay, and
  // the polygon file is still read.
  {
    // With the map emptied first, an empty map at the end proves that the skipped load put nothing
    // in. The inner scope gives the mutex back before current() takes it again.
    std::lock_guard<std::mutex> g(aienc::settings_mutex());
    aienc::settings().region_map.clear();
  }
  pid = hold_lock(aienc::kRegionFile, 7000);
  ASSERT_GT(pid, 0);
  testing::internal::CaptureStderr();
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(aienc::load_regions_from_file(), -1);
  // Taken before the polygon load, so the span covers the wait for the region file alone.
  const auto spent = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(aienc::load_polygons_from_file(), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  // The wait lasts about 5 s; 100 ms of slack allow for the steps of the wait. The child's 7 s
  // leave two more seconds in which the file is still locked.
  EXPECT_GE(spent, std::chrono::milliseconds(4900));
  EXPECT_NE(err.find("Timeout waiting for file: aiEncSetRegion.bin\nFile is still locked. Skipping loading regions.\n"),
            std::string::npos)
      << err;
  EXPECT_TRUE(current().region_map.empty());
  EXPECT_EQ(current().polygon_list.size(), 1u);
  // Ends the child instead of sitting out the rest of its 7 s; waitpid then collects it so that no
  // zombie stays.
  kill(pid, SIGKILL);
  waitpid(pid, &st, 0);
}

aienc::settings_t selection_settings() {
  aienc::settings_t s;
  aienc::model_data_t m;
  auto cls = [](int id, int enabled, int quality, int conf) {
    aienc::class_data_t c;
    c.class_id = id;
    c.enabled = enabled;
    c.quality = quality;
    c.min_confidence = conf;
    return c;
  };
  // Class 0 on at 50 % from 0.3; class 1 off; class 2 on at 10 % from 0.7.
  m.classes = {cls(0, 1, 50, 3), cls(1, 0, 50, 0), cls(2, 1, 10, 7)};
  s.class_cfg_vect = {m};
  // Region 1 (a square) sends class 0 from 0.6 at 30 %; region 2 (a
  // triangle) sends class 1 at 100 %; the polygon of region 99 has no region.
  s.region_map[1] = {1, {{0, 30, 60}}};
  // Region confidences count in hundredths and class confidences in tenths: 60 for region 1 means
  // 0.6, as 3 for class 0 means 0.3.
  s.region_map[2] = {2, {{1, 100, 0}}};
  // Polygon 10 comes first in the list and names region 99, so the search has to go on past an
  // entry whose region is not in the map.
  s.polygon_list = {{10, 99, {{0, 0}, {1920, 0}, {1920, 40}, {0, 40}}},
                    {11, 1, {{0, 0}, {400, 0}, {400, 400}, {0, 400}}},
                    {12, 2, {{1000, 100}, {1600, 100}, {1300, 700}}}};
  return s;
}

// In region mode the box centre picks the polygon. Once a region is found it alone decides, even
// when it refuses the box; the class rule is asked when no polygon with a region holds the centre.
TEST(AiSelection, RegionPolygonClassAndSizeRules) {
  const aienc::settings_t s = selection_settings();
  struct sel_case {
    const char* what;
    bool region_mode;
    // The fields are class id, confidence, x, y, width and height. 0.7f is slightly less than 0.7
    // as a double, so a threshold of 7 tenths has to be compared in a way that still lets the
    // equal value through.
    yolo_res_t d;
    bool sent;
    int w, h;
  };
  // The box at (1250, 300) of size 100 has its centre at (1300, 350), inside the triangle. The one
  // at (1500, 550) has it at (1550, 600), where the triangle's right edge is already at x = 1350.
  // At (500, 0) with size 100 x 60 the centre (550, 30) lies on polygon 10, which has no region,
  // so class 0's 50 % gives 50 x 30.
  const sel_case cases[] = {
      {"class rule scales to 50 %", false, {0, 0.5f, 100, 100, 150, 300}, true, 75, 150},
      {"confidence equal to the class threshold is sent", false, {0, 0.3f, 10, 10, 100, 100}, true, 50, 50},
      {"equal threshold in tenths (0.7)", false, {2, 0.7f, 10, 10, 150, 300}, true, 150, 300},
      {"below the class threshold", false, {0, 0.29f, 10, 10, 100, 100}, false, 0, 0},
      {"disabled class", false, {1, 0.9f, 10, 10, 100, 100}, false, 0, 0},
      {"class id outside the model", false, {3, 0.9f, 10, 10, 100, 100}, false, 0, 0},
      {"negative class id", false, {-1, 0.9f, 10, 10, 100, 100}, false, 0, 0},
      {"10 % of 150 x 300 is under 20 px: own size", false, {2, 0.9f, 10, 10, 150, 300}, true, 150, 300},
      {"10 % of 300 x 400 keeps 30 x 40", false, {2, 0.9f, 10, 10, 300, 400}, true, 30, 40},
      {"x + width past 1920 is invalid", false, {0, 0.9f, 1919, 10, 2, 10}, false, 0, 0},
      {"negative y is invalid", false, {0, 0.9f, 10, -1, 10, 10}, false, 0, 0},
      {"zero width is invalid", false, {0, 0.9f, 10, 10, 0, 10}, false, 0, 0},
      {"box touching the frame corner is valid", false, {0, 0.9f, 1820, 980, 100, 100}, true, 50, 50},
      {"inside region 1 with enough confidence: region quality", true, {0, 0.6f, 100, 100, 200, 200}, true, 60, 60},
      {"inside region 1 below its confidence: not sent, class rule not asked", true, {0, 0.5f, 100, 100, 200, 200},
       false, 0, 0},
      {"inside region 1, class not listed there: not sent", true, {2, 0.9f, 100, 100, 200, 200}, false, 0, 0},
      {"inside the triangle: region 2 sends the disabled class", true, {1, 0.1f, 1250, 300, 100, 100}, true, 100,
       100},
      {"centre outside the triangle (beside its tip): class rule", true, {1, 0.9f, 1500, 550, 100, 100}, false, 0, 0},
      {"centre on no polygon: class rule", true, {0, 0.5f, 600, 600, 100, 100}, true, 50, 50},
      {"polygon without a region is passed over", true, {0, 0.5f, 500, 0, 100, 60}, true, 50, 30},
      {"region mode off: class rule inside region 1", false, {0, 0.5f, 100, 100, 200, 200}, true, 100, 100},
  };
  for (const sel_case& c : cases) {
    SCOPED_TRACE(c.what);
    int w = 0, h = 0;
    EXPECT_EQ(aienc::select_box(s, c.region_mode, c.d, w, h), c.sent);
    // The sizes have a meaning only for a box that is sent, so they are not compared for a refused
    // one.
    if (c.sent) {
      EXPECT_EQ(w, c.w);
      EXPECT_EQ(h, c.h);
    }
  }
  // No class settings at all: nothing goes out by the class rule.
  int w = 0, h = 0;
  // The model list is empty here, so the class rule has to notice that before it looks up class 0.
  EXPECT_FALSE(aienc::select_box(aienc::settings_t{}, false, yolo_res_t{0, 0.9f, 10, 10, 100, 100}, w, h));
}

TEST(AiSelection, EvenOddRuleOnAConcavePolygon) {
  // A "U": the notch between the arms is outside.
  const std::vector<aienc::position_t> u = {{0, 0}, {300, 0}, {300, 300}, {200, 300}, {200, 100}, {100, 100},
                                            {100, 300}, {0, 300}};
  // Going right from (50, 200) crosses the edges at x = 100, 200 and 300, an odd number, so the
  // point is inside. From (150, 200) in the notch it crosses two and is outside; from (150, 50)
  // below the notch it crosses one.
  struct pt_case {
    int x, y;
    bool inside;
  } cases[] = {{50, 200, true}, {250, 200, true}, {150, 200, false}, {150, 50, true}, {350, 50, false},
               {-5, 50, false}, {150, 350, false}};
  for (const pt_case& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
    EXPECT_EQ(aienc::point_in_polygon(u, c.x, c.y), c.inside);
  }
  // Corners from a file may span the whole int range: edge differences overflow int.
  const int32_t lo = INT32_MIN, hi = INT32_MAX;
  // The sides are 4294967295 long, too much for a 32-bit int, and the product of two such lengths
  // exceeds 64-bit signed range as well.
  const std::vector<aienc::position_t> all = {{lo, lo}, {hi, lo}, {hi, hi}, {lo, hi}};
  EXPECT_TRUE(aienc::point_in_polygon(all, 0, 0));
  // One unit in from the corner (hi, lo), where a rounding error would put the point outside.
  EXPECT_TRUE(aienc::point_in_polygon(all, hi - 1, lo + 1));
  // The long edge is the diagonal x = y and the third corner lies on the side where y is greater
  // than x. Both points below are close to that edge compared with its length, one on each side.
  const std::vector<aienc::position_t> slant = {{lo, lo}, {hi, hi}, {lo, hi}};
  EXPECT_TRUE(aienc::point_in_polygon(slant, -1000, 1000));
  EXPECT_FALSE(aienc::point_in_polygon(slant, 1000, -1000));
}

}  // namespace
