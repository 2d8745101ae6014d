// Removal of the temporaries that killed saves leave beside the saved files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "stale_temps.h"
#include "unit_test_support.h"

namespace fs = std::filesystem;

namespace {

void touch(const std::string& path) { std::ofstream(path) << "x"; }

TEST(StaleTemps, OnlyTheTemporariesOfTheNamedFilesGo) {
  unit_test::TempRoot root;
  const std::string dir = root.path() + "/m", other = root.path() + "/elsewhere";
  fs::create_directories(dir);
  fs::create_directories(other);
  const stale_temp_rule rule{dir, {"cfg.txt", "qbrx_*.cfg", ".password"}, {"event_data.bin", "pyrrin*.cfg"}};
  struct Case {
    const char* name;
    bool removed;
  };
  const std::vector<Case> cases = {
      // What the savers leave.
      {"cfg.txt.tmp", true},
      {"qbrx_2.cfg.tmp", true},
      {".password.tmp", true},
      {"event_data.bin.Ab3xZ9", true},
      {"event_data.bin.000000", true},
      {"pyrrin1.cfg.tmpQ1w2E3", true},
      {"pyrrin1.cfg.k9K9k9", true},
      // The saved files themselves and everything else stay.
      {"cfg.txt", false},
      {"qbrx_2.cfg", false},
      {"event_data.bin", false},
      {"pyrrin1.cfg", false},
      {"notes.tmp", false},
      {"cfg.txt.tmp.bak", false},
      {"cfg.txt.tmpAb3xZ9", false},           // a fixed-name saver makes no mkstemp name
      {"event_data.bin.tmp", false},          // nor the other way round
      {"event_data.bin.Ab3xZ", false},        // five characters
      {"event_data.bin.Ab3xZ90", false},      // seven
      {"event_data.bin.Ab-xZ9", false},       // not of mkstemp's alphabet
      {"other.bin.Ab3xZ9", false},
      {"xevent_data.bin.Ab3xZ9", false},
      {"qbrx_2.cfg.old.tmp", false},
      {"kolvat1.cfg.tmpQ1w2E3", false},
  };
  for (const auto& c : cases) touch(dir + "/" + c.name);
  // Not regular files: a link (whose target must survive) and a folder.
  touch(other + "/target");
  ASSERT_EQ(::symlink((other + "/target").c_str(), (dir + "/cfg.txt.tmp.link").c_str()), 0);
  ASSERT_EQ(::symlink((other + "/target").c_str(), (dir + "/qbrx_1.cfg.tmp").c_str()), 0);
  fs::create_directories(dir + "/event_data.bin.Dir123");
  // The same names in a folder of no rule stay.
  touch(other + "/cfg.txt.tmp");

  int expected = 0;
  for (const auto& c : cases) expected += c.removed ? 1 : 0;
  EXPECT_EQ(remove_stale_temps({rule, {root.path() + "/missing", {"cfg.txt"}, {}}}), expected);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir + "/" + c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::is_symlink(dir + "/qbrx_1.cfg.tmp"));
  EXPECT_TRUE(fs::exists(other + "/target"));
  EXPECT_TRUE(fs::is_directory(dir + "/event_data.bin.Dir123"));
  EXPECT_TRUE(fs::exists(other + "/cfg.txt.tmp"));
  // A second pass finds nothing left to remove.
  EXPECT_EQ(remove_stale_temps({rule}), 0);
}

}  // namespace
