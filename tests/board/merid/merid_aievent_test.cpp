// The Merid AI event rules over a real model catalogue ("/model_ai.cfg" with
// the plug-in's fixture label files): the file checked by an independent
// python3 reader (struct), the plug-in's own runtime reading what we wrote,
// and a save onto a full tmpfs.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cstdio>
#include <filesystem>

#include "ai_event_runtime.h"
#include "merid_aievent/merid_ai_event_setup.h"
#include "merid_test_util.h"
#include "qbxr_cfg.h"
#include "unit_test_support.h"

using namespace merid_test;

namespace {

std::string run(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class AiEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!unit_test::have_tool("python3")) GTEST_SKIP() << "python3 is missing";
    root.write("/models/people.hef", "model");
    root.write("/models/face.hef", "model");
    root.write("/models/people.txt", read_file(FIXTURES "/people_cpu.txt"));
    root.write("/models/face.txt", "0 face\n3 traffic light\nbicycle 4\n7\n  9\tstop sign\r\n");
    catalogue();
  }
  void TearDown() override { ex_qbrx_cfg = nullptr; }
  void catalogue() {
    root.write("/model_ai.cfg",
               "ai_models = { model_0 = { model_file_path = \"/models/people.hef\"; model_name = \"people\"; };\n"
               "  model_1 = { model_file_path = \"/models/face.hef\"; model_name = \"face\"; }; };\n");
    testing::internal::CaptureStderr();
    cfg = std::make_unique<qbxr_cfg>();
    cfg->read_cfg();
    testing::internal::GetCapturedStderr();
    ex_qbrx_cfg = cfg.get();
  }
  std::string reader() { return run("python3 " FIXTURES "/ai_event_rules_read.py " + root.at("/ai_event_setup.bin")); }
  std::string file() { return read_file(root.at("/ai_event_setup.bin")); }

  unit_test::TempRoot root;
  std::unique_ptr<qbxr_cfg> cfg;
};

TEST_F(AiEvents, BuildsFromTheCatalogueAndLabelFiles) {
  std::string first;
  {
    MeridAiEventSetup s(nullptr);
    EXPECT_EQ(reader(),
              R"({"selected": 0, "models": [{"id": 0, "name": "people", "classes": [[0, "background", 0, 50], )"
              R"([1, "person", 0, 50], [2, "face", 0, 50]]}, {"id": 1, "name": "face", "classes": )"
              R"([[0, "face", 0, 50], [3, "traffic light", 0, 50], [9, "stop sign", 0, 50]]}]})");
    first = file();
    std::string name;
    EXPECT_EQ(s.getModelByIndex(1, name), 0);
    EXPECT_EQ(name, "face");
    EXPECT_EQ(s.getModelByIndex(2, name), -1);
    ai_event_class_t c{};
    EXPECT_EQ(s.getClassByIndex(1, 1, c), 0);
    EXPECT_STREQ(c.class_name, "traffic light");
    EXPECT_EQ(s.getClassByIndex(1, 3, c), -1);
    EXPECT_EQ(s.getClassByIndex(-1, 0, c), -1);
  }
  // A restart (and the destructor's save) writes the same bytes.
  EXPECT_EQ(file(), first);
  { MeridAiEventSetup again(nullptr); }
  EXPECT_EQ(file(), first);
  int sel = -1;
  EXPECT_EQ(MeridAiEventSetup::readSelectedModelFromFileStatic(sel), 0);
  EXPECT_EQ(sel, 0);
  // A model whose label file is missing is left out (and tried again later).
  std::filesystem::remove(root.at("/ai_event_setup.bin"));
  std::filesystem::remove(root.at("/models/face.txt"));
  { MeridAiEventSetup s(nullptr); }
  EXPECT_NE(reader().find(R"("models": [{"id": 0, "name": "people")"), std::string::npos);
  EXPECT_EQ(reader().find(R"("name": "face", "classes")"), std::string::npos);
}

TEST_F(AiEvents, ClassSettingsSelectionAndReadiness) {
  MeridAiEventSetup s(nullptr);
  EXPECT_FALSE(s.isAiEventReady());
  EXPECT_EQ(s.setClassConfig(0, 2, 5, 70), 0);
  ai_event_class_t c{};
  ASSERT_EQ(s.getClassByIndex(0, 2, c), 0);
  EXPECT_EQ(c.enabled, 1);
  EXPECT_EQ(c.min_confidence, 70);
  EXPECT_TRUE(s.isAiEventReady());
  EXPECT_NE(reader().find(R"([2, "face", 1, 70])"), std::string::npos);
  EXPECT_EQ(s.setClassConfig(0, 99, 1, 50), -1);
  EXPECT_EQ(s.setClassConfig(2, 0, 1, 50), -1);
  // The plug-in's runtime reads the same rules.
  detrak::AiEventRuntime rt;
  EXPECT_TRUE(rt.isEnabled());
  EXPECT_TRUE(rt.shouldTrigger(2, 70));
  EXPECT_FALSE(rt.shouldTrigger(2, 69));
  EXPECT_FALSE(rt.shouldTrigger(1, 99));
  // Selecting the other model (no enabled class) ends the readiness.
  EXPECT_EQ(s.setSelectedModel(2), -1);
  EXPECT_EQ(s.setSelectedModel(1), 0);
  int sel = -1;
  EXPECT_EQ(s.getSelectedModel(sel), 0);
  EXPECT_EQ(sel, 1);
  EXPECT_FALSE(s.isAiEventReady());
  EXPECT_EQ(MeridAiEventSetup::readSelectedModelFromFileStatic(sel), 0);
  EXPECT_EQ(sel, 1);
}

TEST_F(AiEvents, ForeignFilesAreBoundedAndRepaired) {
  const std::string out = root.at("/ai_event_setup.bin");
  const std::string writer = "python3 " FIXTURES "/ai_event_rules.py " + out + " ";
  // A selected index equal to the model count is reset to 0.
  run(writer + "'2|0:people:1/1/40|1:face:0/0/50'");
  {
    MeridAiEventSetup s(nullptr);
    int sel = -1;
    s.getSelectedModel(sel);
    EXPECT_EQ(sel, 0);
    // The stored rules were kept (names of the writer's classes).
    ai_event_class_t c{};
    ASSERT_EQ(s.getClassByIndex(0, 0, c), 0);
    EXPECT_STREQ(c.class_name, "class1");
    EXPECT_EQ(c.min_confidence, 40);
  }
  // A model count the file cannot hold: refused whole, rebuilt from the catalogue.
  run(writer + "'0|#1000000000000'");
  {
    MeridAiEventSetup s(nullptr);
    EXPECT_FALSE(s.isAiEventReady());
  }
  EXPECT_NE(reader().find(R"([1, "person", 0, 50])"), std::string::npos) << reader();
  // Readiness is read from the file as it is now: short files and bad indexes give false.
  MeridAiEventSetup s(nullptr);
  for (const char* layout : {"0", "0|#", "0|#3", "-1|0:a:1/1/10", "1|0:a:1/1/10", "0|0:a:1/0/10"}) {
    run(writer + "'" + layout + "'");
    EXPECT_FALSE(s.isAiEventReady()) << layout;
  }
  run(writer + "'0|0:a:1/0/10,2/1/10'");
  EXPECT_TRUE(s.isAiEventReady());
  std::string cut = file();
  root.write("/ai_event_setup.bin", cut.substr(0, cut.size() - 1));
  EXPECT_FALSE(s.isAiEventReady());
}

TEST_F(AiEvents, SaveOntoAFullDiskKeepsTheOldFile) {
  if (!unit_test::is_root()) GTEST_SKIP() << "mounting a tmpfs needs root";
  const std::string dir = root.at("/full");
  std::filesystem::create_directories(dir);
  ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k"), 0);
  struct Unmount {
    std::string d;
    ~Unmount() { umount2(d.c_str(), MNT_DETACH); }
  } unmount{dir};
  // The unit's root on the small tmpfs.
  const std::string old_root = root.path();
  setenv("UNIT_ROOT", dir.c_str(), 1);
  for (const char* f : {"/models/people.hef", "/models/face.hef", "/models/people.txt", "/models/face.txt"}) {
    std::filesystem::create_directories(dir + "/models");
    std::filesystem::copy_file(old_root + f, dir + f);
  }
  MeridAiEventSetup s(nullptr);
  const std::string before = read_file(dir + "/ai_event_setup.bin");
  ASSERT_FALSE(before.empty());
  {
    FILE* filler = std::fopen((dir + "/filler").c_str(), "w");
    std::string block(4096, 'x');
    while (std::fwrite(block.data(), 1, block.size(), filler) == block.size() && std::fflush(filler) == 0) {
    }
    std::fclose(filler);
  }
  EXPECT_EQ(s.setClassConfig(0, 1, 1, 60), -1);
  EXPECT_EQ(read_file(dir + "/ai_event_setup.bin"), before);
  EXPECT_FALSE(std::filesystem::exists(dir + "/ai_event_setup.bin.tmp"));
  std::filesystem::remove(dir + "/filler");
  EXPECT_EQ(s.setClassConfig(0, 1, 1, 60), 0);
  setenv("UNIT_ROOT", old_root.c_str(), 1);
}

}  // namespace
