// AI-encode settings files, checked with an independent reader
// (tests/fixtures/board/cfg/ai_files_dump.py, Python struct).
#include "ai_encode_cfg.h"
#include "cfg_side_records.h"
#include "cmd_runner.h"
#include "qbxr_cfg.h"
#include "unit_test_support.h"
#include "vexa_control.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace {

// Runs the test in a temporary unit root that is also the working directory,
// as the board program runs in the unit's root.
class cfg_ai_files : public ::testing::Test {
 protected:
  // The settings files are opened by relative name, so changing into the temporary root sends them
  // there and away from the source tree. The old directory is kept for TearDown.
  void SetUp() override {
    char buf[4096];
    ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
    old_cwd_ = buf;
    ASSERT_EQ(chdir(root.path().c_str()), 0);
    root.write("/management/.keep", "");
    // These three lists are globals that outlive a fixture. Without clearing, entries from an
    // earlier test would be saved or counted in the next one.
    class_cfg_vect.clear();
    region_list.clear();
    polygon_list.clear();
  }
  void TearDown() override {
    // The global points into holder, which is destroyed with the fixture right after this, so it
    // is reset first. The directory change must also come before root goes away.
    ex_qbrx_cfg = nullptr;
    EXPECT_EQ(chdir(old_cwd_.c_str()), 0);
  }
  // A holder whose model catalogue lists `catalogue` (libconfig text).
  void start_holder(const std::string& catalogue) {
    // The catalogue has to be on disk before read_cfg runs. What the configuration code prints on
    // stderr is captured and dropped to keep the test output readable.
    root.write("/model_ai.cfg", catalogue);
    testing::internal::CaptureStderr();
    holder = std::make_unique<qbxr_cfg>();
    holder->read_cfg();
    testing::internal::GetCapturedStderr();
    // A second call within one test destroys the previous holder in the assignment above, so the
    // global must be pointed at the new one before any settings code runs.
    ex_qbrx_cfg = holder.get();
  }
  // Returns the reader's text for a whole-string comparison. On failure the reader's own output,
  // stderr included, becomes the result, so the failing EXPECT_EQ shows the reason.
  std::string dump(const char* kind, const char* file) {
    std::string out;
    cmdr_opts o;
    o.flags = CMDR_CAPTURE | CMDR_MERGE_ERR;
    o.out = &out;
    const int rc = cmdr_run({"python3", std::string(CFG_FIXTURES_DIR) + "/ai_files_dump.py", kind, file}, o);
    if (rc != 0) return "reader failed: " + out;
    return out;
  }
  bool have_python() {
    return cmdr_run({"python3", "-c", "import struct"}, cmdr_opts{CMDR_QUIET}) == 0;
  }

  // Declared first and so destroyed last: the directory outlives the holder that was configured
  // from it.
  unit_test::TempRoot root;
  std::unique_ptr<qbxr_cfg> holder;
  std::string old_cwd_;
};

// The catalogue alone does not decide which models are stored: each test creates the model and
// label files it wants found.
const char* k_two_models = R"(
ai_models = {
  model_0 = { model_file_path = "/models/det.hef"; model_name = "det"; };
  model_1 = { model_file_path = "/models/people.v2.hef"; model_name = "people"; };
};)";

}  // namespace

// Only the text after the last dot is replaced, so "a.b.hef" keeps "a.b". The last dot is sought
// in the whole path: "/m.d/noext" is cut at the directory's dot and gives "/m.txt".
TEST(cfg_ai_label, PathFromModelFile) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"/m/det.hef", "/m/det.txt"}, {"/m/a.b.hef", "/m/a.b.txt"}, {"/m/noext", "/m/noext.txt"},
               {"/m.d/noext", "/m.txt"}};
  for (const auto& c : cases) EXPECT_EQ(ai_label_path(c.in), c.out) << c.in;
}

// The label parser must skip lines lacking an id or a name and trim the rest. The size follows
// from the packed layout: 8 bytes of model count, 42 per model (4 number, 30 name, 8 class count)
// and 66 per class (4 id, 50 name, three 4-byte settings), so 8 + 2*42 + 4*66 = 356.
TEST_F(cfg_ai_files, ClassFirstStartWritesEveryModelWithDefaults) {
  if (!have_python()) GTEST_SKIP() << "python3 is needed for the independent reader";
  root.write("/models/det.hef", "x");
  root.write("/models/det.txt", "0 person\n1 bicycle\n");
  root.write("/models/people.v2.hef", "x");
  root.write("/models/people.v2.txt",
             "  \t7 fire truck\r\n"   // blanks before the id, trailing CR, two-word name
             "\n"                     // empty line
             "name only\n"            // no id
             "9\n"                    // id without a name
             "12\tdog  \n");
  start_holder(k_two_models);
  start_ai_encode_cfg();
  EXPECT_EQ(dump("class", AI_CLASS_FILE),
            "models 2\n"
            "model 0 det 2\n"
            "class 0 person 0 80 3\n"
            "class 1 bicycle 0 80 3\n"
            "model 1 people 2\n"
            "class 7 fire truck 0 80 3\n"
            "class 12 dog 0 80 3\n"
            "end 356 of 356\n");
}

// Models are matched by stored name, which is cut to 29 characters plus the terminator. The long
// name must still match its cut form, or the restart would add it a second time. A model dropped
// from the catalogue keeps its entry and settings.
TEST_F(cfg_ai_files, ClassRestartKeepsSettingsAndFollowsTheCatalogue) {
  if (!have_python()) GTEST_SKIP() << "python3 is needed for the independent reader";
  root.write("/models/det.hef", "x");
  root.write("/models/det.txt", "0 person\n");
  const std::string long_name = "a_model_name_longer_than_twenty_nine_chars";
  root.write("/models/long.hef", "x");
  root.write("/models/long.txt", "0 car\n");
  start_holder("ai_models = { model_0 = { model_file_path = \"/models/det.hef\"; model_name = \"det\"; };"
               " model_1 = { model_file_path = \"/models/long.hef\"; model_name = \"" + long_name + "\"; }; };");
  start_ai_encode_cfg();
  // Model position 0, class position 0, then the three settings that the dump prints after the
  // class name.
  update_class_t upd{0, 0, 1, 55, 6};
  EXPECT_EQ(update_class(&upd), 1);

  // Restart with a catalogue that lost "det" and gained "new".
  class_cfg_vect.clear();
  root.write("/models/new.hef", "x");
  root.write("/models/new.txt", "3 boat\n");
  start_holder("ai_models = { model_0 = { model_file_path = \"/models/long.hef\"; model_name = \"" + long_name +
               "\"; }; model_1 = { model_file_path = \"/models/new.hef\"; model_name = \"new\"; }; };");
  // The vector was emptied above, so the 1 55 6 settings can only come back from the file. The new
  // model is appended with its catalogue number 1, which is why two entries carry that number.
  start_ai_encode_cfg();
  EXPECT_EQ(dump("class", AI_CLASS_FILE),
            "models 3\n"
            "model 0 det 1\n"
            "class 0 person 1 55 6\n"
            "model 1 a_model_name_longer_than_twen 1\n"
            "class 0 car 0 80 3\n"
            "model 1 new 1\n"
            "class 3 boat 0 80 3\n"
            "end 332 of 332\n");
}

// The remaining model keeps its catalogue number 1 although it is now first in the file. The size
// is 8 + 42 + 66 = 116.
TEST_F(cfg_ai_files, ClassMissingLabelFileLeavesTheModelOut) {
  if (!have_python()) GTEST_SKIP() << "python3 is needed for the independent reader";
  root.write("/models/det.hef", "x");
  root.write("/models/people.v2.hef", "x");
  root.write("/models/people.v2.txt", "1 man\n");
  start_holder(k_two_models);
  testing::internal::CaptureStdout();
  start_ai_encode_cfg();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Unable to open file: (/models/det.txt)"), std::string::npos) << out;
  EXPECT_EQ(dump("class", AI_CLASS_FILE), "models 1\nmodel 1 people 1\nclass 1 man 0 80 3\nend 116 of 116\n");
}

// Loading is all or nothing: a refused file must leave the vector already in memory untouched.
// Each case breaks one length, either a count larger than the bytes that follow or a record cut
// short.
TEST_F(cfg_ai_files, ClassDamagedFileIsRefusedWhole) {
  auto le64 = [](uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); };
  auto le32 = [](int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  // Model number and 30-byte name, 34 bytes; the 8-byte class count is added by each case.
  const std::string model_head = le32(0) + std::string("m") + std::string(29, '\0');
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"model count beyond the file", le64(1000000000000ull)},
      {"model count one too many", le64(2) + model_head + le64(0)},
      {"class count beyond the file", le64(1) + model_head + le64(~0ull)},
      {"torn class record", le64(1) + model_head + le64(1) + std::string(30, '\0')},
      {"torn head", std::string(5, '\1')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Reset for each case, so that a loader which cleared or partly filled the vector is caught by
    // the checks below.
    class_cfg_vect.assign(1, model_data_t{});
    std::strcpy(class_cfg_vect[0].model_name, "kept");
    root.write("/aiEncodeClassCfg.bin", c.bytes);
    EXPECT_EQ(loadFromFile(), -1);
    ASSERT_EQ(class_cfg_vect.size(), 1u);
    EXPECT_STREQ(class_cfg_vect[0].model_name, "kept");
  }
  // A well-formed file loads.
  root.write("/aiEncodeClassCfg.bin", le64(1) + model_head + le64(1) + le32(4) + std::string("cat") +
                                          std::string(47, '\0') + le32(1) + le32(90) + le32(5));
  EXPECT_EQ(loadFromFile(), 0);
  ASSERT_EQ(class_cfg_vect.size(), 1u);
  ASSERT_EQ(class_cfg_vect[0].class_data_vect.size(), 1u);
  EXPECT_STREQ(class_cfg_vect[0].class_data_vect[0].name, "cat");
  EXPECT_EQ(class_cfg_vect[0].class_data_vect[0].quality, 90);
}

namespace {
// Holds the arguments of the latest call and a running count, so a test can also prove that no
// call was made.
struct set_call {
  int id = -1, code = -1, len = -1;
  std::string bytes;
  int calls = 0;
} g_set;
// Takes the place of the media library's variadic setter. The length must be read before the
// pointer, in the order the caller passes them, and the bytes are copied so they can be checked
// after the call returns.
int fake_set(int id, int code, ...) {
  va_list ap;
  va_start(ap, code);
  g_set.id = id;
  g_set.code = code;
  g_set.len = va_arg(ap, int);
  const void* p = va_arg(ap, const void*);
  va_end(ap);
  g_set.bytes.assign(static_cast<const char*>(p), static_cast<size_t>(g_set.len));
  ++g_set.calls;
  return 0;
}
}  // namespace

// Only "det" has its files here, so the vector holds one model with two classes. That makes model
// 1 and class 2 the first positions out of range.
TEST_F(cfg_ai_files, ClassPositionsAreCheckedAndTheArrayHasA68ByteStride) {
  root.write("/models/det.hef", "x");
  root.write("/models/det.txt", "0 person\n1 car\n");
  start_holder(k_two_models);
  start_ai_encode_cfg();
  const std::string before = root.read("/aiEncodeClassCfg.bin");

  const struct {
    int model, cls;
  } bad[] = {{-1, 0}, {1, 0}, {0, 2}, {0, -1}};
  for (const auto& b : bad) {
    update_class_t u{b.model, b.cls, 1, 1, 1};
    EXPECT_EQ(update_class(&u), -1);
    EXPECT_EQ(get_class(b.model, b.cls), nullptr);
  }
  // A refused update must not rewrite the file.
  EXPECT_EQ(root.read("/aiEncodeClassCfg.bin"), before);

  ai_encode_set_media(&fake_set);
  g_set = {};
  // Id 0 and a model position out of range are both refused before the setter is reached, as the
  // call count shows.
  EXPECT_EQ(set_classes_list(0, 0), -1);
  EXPECT_EQ(set_classes_list(3, 5), -1);
  EXPECT_EQ(g_set.calls, 0);
  testing::internal::CaptureStdout();
  // This also returns -1, but the setter has been called, so the recorded call is what tells it
  // from the two refusals above.
  EXPECT_EQ(set_classes_list(3, 0), -1);
  testing::internal::GetCapturedStdout();
  ai_encode_set_media(nullptr);
  ASSERT_EQ(g_set.calls, 1);
  EXPECT_EQ(g_set.id, 3);
  EXPECT_EQ(g_set.code, 35);
  // The array uses the in-memory layout, not the 66-byte file record: two padding bytes after the
  // 50-byte name align the settings. The second class therefore starts at 68 and its quality lies
  // 60 bytes further on.
  ASSERT_EQ(g_set.len, 2 * 68);
  int32_t id1 = 0, q1 = 0;
  std::memcpy(&id1, g_set.bytes.data() + 68, 4);
  std::memcpy(&q1, g_set.bytes.data() + 68 + 60, 4);
  EXPECT_EQ(id1, 1);
  EXPECT_EQ(std::string(g_set.bytes.data() + 68 + 4), "car");
  EXPECT_EQ(q1, 80);
}

// --- regions and polygons ---------------------------------------------------

namespace {
ai_enc_region_t region(int id, std::vector<ai_enc_reion_class_t> classes = {}) {
  ai_enc_region_t r;
  r.region_id = id;
  r.classes = std::move(classes);
  return r;
}
}  // namespace

// The first flag saves, the second clears beforehand. Unsaved regions pile up in the list until a
// save writes them all. Sizes: 4 for the count, 8 per region, 12 per class, so 4 + 4*8 + 3*12 =
// 72.
TEST_F(cfg_ai_files, RegionSavesWhatArrivedSinceTheLastSave) {
  if (!have_python()) GTEST_SKIP() << "python3 is needed for the independent reader";
  for (int i = 1; i <= 3; ++i) {
    auto r = region(i, {{i, 50 + i, 4}});
    process_received_region(r, false, false);
  }
  auto empty = region(4);
  process_received_region(empty, true, false);
  EXPECT_EQ(dump("region", AI_REGION_FILE),
            "regions 4\nregion 1 1\nrclass 1 51 4\nregion 2 1\nrclass 2 52 4\nregion 3 1\nrclass 3 53 4\n"
            "region 4 0\nend 72 of 72\n");
  EXPECT_TRUE(region_list.empty());  // a successful save empties the list

  ai_enc_polygon_t p{7, 99, {{1, 2}, {3, 4}, {-5, 6}}};
  process_received_polygon(p, true);
  EXPECT_EQ(dump("polygon", AI_POLYGON_FILE),
            "polygons 1\npolygon 7 99 3\npoint 1 2\npoint 3 4\npoint -5 6\nend 40 of 40\n");
  EXPECT_TRUE(polygon_list.empty());

  // clear + save: both files go, the region file then holds only this region.
  ai_enc_polygon_t p2{8, 1, {}};
  // Left unsaved on purpose: the clear that comes with the next region must drop pending polygons
  // as well as the file.
  process_received_polygon(p2, false);
  auto r5 = region(5, {{0, -1, 3}});
  testing::internal::CaptureStdout();
  process_received_region(r5, true, true);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Received Region ID: 5 (Total: 1)"), std::string::npos) << out;
  EXPECT_FALSE(root.exists("/aiEncSetPolygon.bin"));
  EXPECT_TRUE(polygon_list.empty());
  EXPECT_EQ(dump("region", AI_REGION_FILE), "regions 1\nregion 5 1\nrclass 0 -1 3\nend 24 of 24\n");

  // Clearing alone deletes both files.
  testing::internal::CaptureStderr();
  // The polygon file is already gone, so its deletion reports an error, yet the region file is
  // still removed. Clearing comes before adding, which leaves region 6 alone in the list.
  auto r6 = region(6);
  process_received_region(r6, false, true);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(root.exists("/aiEncSetRegion.bin"));
  EXPECT_NE(err.find("Error deleting file 'aiEncSetPolygon.bin'. File may not exist."), std::string::npos) << err;
  ASSERT_EQ(region_list.size(), 1u);
}

// flock locks belong to the open file description, so a second open in the same process conflicts
// just as another process would. The writer must take its lock before truncating, or a reader
// could see an empty file.
TEST_F(cfg_ai_files, RegionWriterWaitsForTheReadersLock) {
  auto r1 = region(1, {{1, 2, 3}});
  process_received_region(r1, true, false);
  const std::string first = root.read("/aiEncSetRegion.bin");

  // A reader (own open file description) holds a shared lock.
  const int fd = ::open(AI_REGION_FILE, O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_SH), 0);
  auto r2 = region(2);
  // Pushed directly, because going through process_received_region with the save flag would block
  // this thread on its own lock.
  region_list.push_back(r2);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    save_regions_to_file();
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // EXPECT rather than ASSERT while the thread runs: an early return would destroy a joinable
  // std::thread and end the program.
  EXPECT_FALSE(done.load());
  EXPECT_EQ(root.read("/aiEncSetRegion.bin"), first);  // not truncated under the reader
  ::flock(fd, LOCK_UN);
  ::close(fd);
  // The join also makes it safe to touch region_list again, since the writer empties it after
  // saving.
  writer.join();
  EXPECT_TRUE(done.load());
  EXPECT_NE(root.read("/aiEncSetRegion.bin"), first);

  // The board program's own reader gets back what was written.
  EXPECT_EQ(load_regions_from_file(), 0);
  ASSERT_EQ(region_list.size(), 1u);
  EXPECT_EQ(region_list[0].region_id, 2);
}

// Unlike the class loader, these readers keep the complete records before the damage and still
// return 0. Region 1 claims two billion classes with no bytes behind them, so nothing is kept.
TEST_F(cfg_ai_files, RegionReadersBoundCountsByTheFile) {
  auto le32 = [](int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  root.write("/aiEncSetRegion.bin", le32(1000000) + le32(1) + le32(2000000000));
  EXPECT_EQ(load_regions_from_file(), 0);
  EXPECT_TRUE(region_list.empty());
  // The header promises three polygons. The first is complete with one point (5, 6); the 4 bytes
  // left over are too few for another, so just one is loaded.
  root.write("/aiEncSetPolygon.bin", le32(3) + le32(1) + le32(2) + le32(1) + le32(5) + le32(6) + le32(9));
  EXPECT_EQ(load_polygons_from_file(), 0);
  ASSERT_EQ(polygon_list.size(), 1u);
  EXPECT_EQ(polygon_list[0].points.size(), 1u);
}
