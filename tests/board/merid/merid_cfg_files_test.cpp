// The Merid settings store and its file: damaged files set aside, saves that
// fail or are cut short, several threads on one store, and the supervisor's
// read-only use.
#include "merid_cfg_fixture.h"

#include <rapidjson/document.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

namespace fs = std::filesystem;

namespace merid_test {
namespace {

std::string stamp_at(time_t t) {
  struct tm tm {};
  localtime_r(&t, &tm);
  char s[32];
  snprintf(s, sizeof s, "_%02d%02d%02d%02d%02d%02dERR", tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_mday, tm.tm_mon + 1,
           tm.tm_year % 100);
  return s;
}

// Waits up to `ms` for `cond`; returns its last value.
template <class F>
bool wait_for(F cond, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST_F(MeridCfgTest, DamagedFilesAreSetAsideInTheirOwnFolder) {
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"truncated", R"({"mtu": {"mtu": 1)"},
      {"text after the closing brace", R"({"mtu": {"mtu": 1400}} x)"},
      {"root array", R"([{"mtu": {"mtu": 1400}}])"},
      {"root string", R"("mtu")"},
      {"comment", "{\"mtu\": {\"mtu\": 1400}} // c"},
      {"trailing comma", R"({"mtu": {"mtu": 1400},})"},
      {"nested deeper than 64", "{\"mtu\": {\"mtu\": 1400}, \"a\": " + std::string(64, '[') + std::string(64, ']') + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(cfg_path(), c.text);
    MeridCFG cfg;
    time_t before = time(nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(cfg.loadFile(), 0);
    cfg.readData();
    std::string err = testing::internal::GetCapturedStderr();
    time_t after = time(nullptr);
    EXPECT_NE(err.find("loadFile."), std::string::npos) << err;
    EXPECT_NE(err.find(" err cfg file\n"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;

    EXPECT_FALSE(fs::exists(cfg_path()));
    auto moved = files_starting(root_.at("/management"), "pyrrin1_");
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_TRUE(moved[0] == "pyrrin1" + stamp_at(before) + ".cfg" || moved[0] == "pyrrin1" + stamp_at(after) + ".cfg")
        << moved[0];
    EXPECT_EQ(read_file(root_.at("/management/" + moved[0])), c.text);
    EXPECT_EQ(cfg.document->MemberCount(), 0u);
    EXPECT_EQ(group<mtuCfg>(cfg, "mtu")->mtu, 1500);
    ASSERT_EQ(cfg.save(), 0);
    EXPECT_EQ(read_file(cfg_path()), "{}");
    fs::remove(root_.at("/management/" + moved[0]));
  }
}

TEST_F(MeridCfgTest, NestingOfSixtyFourLevelsIsKeptThroughSaves) {
  std::string deep = "{\"zzz\": " + std::string(63, '[') + std::string(63, ']') + ", \"mtu\": {\"mtu\": 1400}}";
  write_file(cfg_path(), deep);
  MeridCFG cfg;
  testing::internal::CaptureStderr();
  cfg.load();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(group<mtuCfg>(cfg, "mtu")->mtu, 1400);
  group<ledCfg>(cfg, "led")->write();
  ASSERT_EQ(cfg.save(), 0);
  EXPECT_EQ(member_order(read_file(cfg_path())), (std::vector<std::string>{"zzz", "mtu", "led"}));
  MeridCFG again;
  testing::internal::CaptureStderr();
  again.load();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(MeridCfgTest, SaveOntoAFullFileSystemFailsAndKeepsTheOldFile) {
  // The loop image is made by real commands; the store's "sync" is only recorded.
  unsetenv("UNIT_CMD_DRY");
  unit_test::LoopImage img(8);
  setenv("UNIT_CMD_DRY", "1", 1);
  if (!img.ok()) GTEST_SKIP() << img.why();
  std::string mnt = img.mountpoint();
  setenv("UNIT_ROOT", mnt.c_str(), 1);
  fs::create_directories(mnt + "/management");
  std::string file = mnt + "/management/pyrrin1.cfg";

  MeridCFG cfg;
  cfg.load();
  group<mtuCfg>(cfg, "mtu")->write();
  ASSERT_EQ(cfg.save(), 0);
  std::string old = read_file(file);

  {  // Fill the file system up to the last byte.
    FILE* f = fopen((mnt + "/filler").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    setvbuf(f, nullptr, _IONBF, 0);
    std::string chunk(1 << 20, 'x');
    for (size_t size : {size_t(1) << 20, size_t(4096), size_t(1)})
      while (fwrite(chunk.data(), 1, size, f) == size) {
      }
    fclose(f);
  }
  for (auto& it : cfg.items) it->write();
  testing::internal::CaptureStderr();
  EXPECT_EQ(cfg.save(), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("save."), std::string::npos) << err;
  EXPECT_EQ(read_file(file), old) << "the old file is unchanged byte for byte";
  EXPECT_EQ(files_starting(mnt + "/management", "pyrrin1.cfg.tmp"), std::vector<std::string>{});

  fs::remove(mnt + "/filler");
  ASSERT_EQ(cfg.save(), 0);
  EXPECT_EQ(member_order(read_file(file)).size(), 61u);
  setenv("UNIT_ROOT", root_.path().c_str(), 1);
}

TEST_F(MeridCfgTest, SaveWithoutItsFolderReportsOpenFailureAndStillSyncs) {
  MeridCFG cfg;
  cfg.load();
  fs::remove_all(root_.at("/management"));
  group<mtuCfg>(cfg, "mtu")->write();
  testing::internal::CaptureStderr();
  EXPECT_EQ(cfg.save(), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("save."), std::string::npos) << err;
  EXPECT_NE(err.find(" open file failed\n"), std::string::npos) << err;
  EXPECT_NE(cmd_log().find("sync"), std::string::npos);
  // The change stays in the document and reaches the file at the next save.
  fs::create_directories(root_.at("/management"));
  ASSERT_EQ(cfg.save(), 0);
  EXPECT_EQ(member_order(read_file(cfg_path())), std::vector<std::string>{"mtu"});
}

// The text a store writes for {"video0": ...} with the given bitrate.
std::string video0_version(int bitrate) {
  unit_test::TempRoot other;
  fs::create_directories(other.at("/management"));
  MeridCFG cfg;
  cfg.load();
  auto* v = group<videoCfg>(cfg, "video0");
  v->bitrate = bitrate;
  v->write();
  if (cfg.save() != 0) return "";
  return read_file(other.at("/management/pyrrin1.cfg"));
}

TEST_F(MeridCfgTest, KilledWhileSavingLeavesOneWholeSavedVersion) {
  std::mt19937 rng(12345);
  std::string file = cfg_path();
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    int start = round * 1000000;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      MeridCFG cfg;
      cfg.load();
      auto* v = group<videoCfg>(cfg, "video0");
      for (int i = start;; ++i) {
        v->bitrate = i;
        v->write();
        cfg.save();
      }
    }
    // Kill at a random moment after the child's first save of this round.
    auto saved_this_round = [&] {
      rapidjson::Document d;
      d.Parse(read_file(file).c_str());
      return d.IsObject() && d.HasMember("video0") && d["video0"].IsObject() && d["video0"].HasMember("bitrate") &&
             d["video0"]["bitrate"].IsInt() && d["video0"]["bitrate"].GetInt() >= start;
    };
    ASSERT_TRUE(wait_for(saved_this_round, 60000));
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    kill(pid, SIGKILL);
    int st = 0;
    waitpid(pid, &st, 0);

    std::string text = read_file(file);
    rapidjson::Document d;
    d.Parse(text.c_str());
    ASSERT_FALSE(d.HasParseError()) << text;
    ASSERT_TRUE(d.IsObject() && d.HasMember("video0") && d["video0"]["bitrate"].IsInt()) << text;
    int b = d["video0"]["bitrate"].GetInt();
    EXPECT_EQ(text, video0_version(b)) << "the file is one saved version, whole";
  }
}

TEST_F(MeridCfgTest, ReloadsBesideReadersAndWritersKeepHeldPointersValid) {
  write_file(cfg_path(), R"({"video0": {"bitrate": 700}, "mtu": {"mtu": 1400}})");
  MeridCFG cfg;
  cfg.load();
  auto* video = group<videoCfg>(cfg, "video0");
  auto* mtu = group<mtuCfg>(cfg, "mtu");
  auto* wifi = group<wifiCfg>(cfg, "wifi");
  ASSERT_TRUE(video && mtu && wifi);

  std::atomic<bool> bad{false};
  std::atomic<int> writers_done{0};
  auto writer = [&](int id) {
    for (int i = 0; i < 60; ++i) {
      auto g = cfg.guard();
      std::set<int> known = {500, 700};
      for (int k = 0; k < 2; ++k)
        for (int j = 0; j < 60; ++j) known.insert(10000 * (k + 1) + j);
      if (!known.count(video->bitrate) || video->name != "video0" || wifi->ip.size() > 64) bad = true;
      std::string ssid = wifi->ssid;  // a copy of a text, under the guard
      (void)ssid;
      video->bitrate = 10000 * (id + 1) + i;
      video->write();
      mtu->mtu = 1000 + i;
      mtu->write();
      wifi->ssid = "net" + std::to_string(i);
      wifi->write();
      if (cfg.save() != 0) bad = true;
    }
    ++writers_done;
  };
  std::thread w0(writer, 0), w1(writer, 1);
  std::thread reloader([&] {
    for (int i = 0; writers_done.load() < 2; ++i) {
      if (i % 2) cfg.setFactoryDefault();
      else cfg.replaceCfg(1);
    }
  });
  w0.join();
  w1.join();
  reloader.join();
  EXPECT_FALSE(bad.load());

  // A final write, save and reload: the held pointers read the file's values.
  {
    auto g = cfg.guard();
    video->bitrate = 4242;
    video->write();
    ASSERT_EQ(cfg.save(), 0);
  }
  ASSERT_EQ(cfg.replaceCfg(1), 0);
  MeridCFG fresh;
  fresh.load();
  auto g = cfg.guard();
  EXPECT_EQ(video, group<videoCfg>(cfg, "video0"));
  EXPECT_EQ(video->bitrate, 4242);
  EXPECT_EQ(mtu->mtu, group<mtuCfg>(fresh, "mtu")->mtu);
  EXPECT_EQ(wifi->ssid, group<wifiCfg>(fresh, "wifi")->ssid);
}

TEST_F(MeridCfgTest, SupervisorStoreReadsNetworkSettingsWithoutTouchingTheFile) {
  {
    MeridCFG cfg;
    cfg.load();
    auto* mtu = group<mtuCfg>(cfg, "mtu");
    mtu->enable = 1;
    mtu->mtu = 1380;
    mtu->write();
    for (int i = 0; i < 5; ++i) {
      auto* n = group<networkCfg>(cfg, "network_setup" + std::to_string(i));
      n->net_enable = i % 2;
      n->ip_address = "10.0." + std::to_string(i) + ".5";
      n->write();
    }
    ASSERT_EQ(cfg.save(), 0);
  }
  std::string bytes = read_file(cfg_path());
  struct stat before {};
  ASSERT_EQ(stat(cfg_path().c_str(), &before), 0);
  std::string log_before = cmd_log();

  // The supervisor has no provider: it reads the run file itself.
  merid_cfg_set_app_id_provider(nullptr);
  write_file(root_.at("/management/APP_RUN"), "PYRRIN");
  {
    MeridCFG sup;
    ASSERT_EQ(sup.load(), 0);
    auto g = sup.guard();
    CfgItem* it = nullptr;
    ASSERT_EQ(sup.getCFGGroupPTR("mtu", it), 0);
    EXPECT_EQ(static_cast<mtuCfg*>(it)->enable, 1);
    EXPECT_EQ(static_cast<mtuCfg*>(it)->mtu, 1380);
    for (int i = 0; i < 5; ++i) {
      it = nullptr;
      ASSERT_EQ(sup.getCFGGroupPTR("network_setup" + std::to_string(i), it), 0);
      auto* n = static_cast<networkCfg*>(it);
      EXPECT_EQ(n->net_enable, i % 2);
      EXPECT_EQ(n->ip_address, "10.0." + std::to_string(i) + ".5");
      EXPECT_EQ(n->mask_address, "255.255.255.0");
    }
  }
  struct stat after {};
  ASSERT_EQ(stat(cfg_path().c_str(), &after), 0);
  EXPECT_EQ(read_file(cfg_path()), bytes);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(cmd_log(), log_before) << "loading runs no command";
  EXPECT_EQ(files_starting(root_.at("/management"), "pyrrin1").size(), 1u);
}

}  // namespace
}  // namespace merid_test
