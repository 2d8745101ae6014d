// The Merid settings store: defaults, reading and writing of the groups, file
// order, group lookup and the choice of file by application id.
#include "merid_cfg_fixture.h"

#include "merid_cfg_build.h"

#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace merid_test {

int g_app_id = MERID_APP_ID_PYRRIN;
int test_app_id() { return g_app_id; }

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

static void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
}

std::string defaults_fixture() {
  std::string s = read_file(std::string(MERID_FIXTURES_DIR) + "/defaults.cfg");
  replace_all(s, "@RTSP_PASS@", MERID_CFG_DEFAULT_RTSP_PASS);
  replace_all(s, "@S3_KEY@", MERID_CFG_DEFAULT_S3_KEY);
  return s;
}

std::string python_rewrite(const std::string& path, std::string* why) {
  if (system("python3 -c 'import json' >/dev/null 2>&1") != 0) {
    *why = "python3 is not installed (scripts/install-deps.sh installs it)";
    return "";
  }
  std::string cmd =
      "python3 -c 'import json,sys; sys.stdout.write(json.dumps(json.load(open(sys.argv[1], encoding=\"utf-8\")), "
      "indent=4, ensure_ascii=False))' '" + path + "'";  // test-made path, no quotes in it
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (pclose(p) != 0) *why = "python3 could not read the file";
  return out;
}

std::vector<std::string> member_order(const std::string& text) {
  rapidjson::Document d;
  d.Parse(text.c_str());
  std::vector<std::string> names;
  if (d.IsObject())
    for (rapidjson::SizeType i = 0; i < d.MemberCount(); ++i) names.push_back((d.MemberBegin() + i)->name.GetString());
  return names;
}

std::vector<std::string> key_order(const std::string& text, const std::string& grp) {
  rapidjson::Document d;
  d.Parse(text.c_str());
  std::vector<std::string> names;
  if (d.IsObject() && d.HasMember(grp.c_str()) && d[grp.c_str()].IsObject())
    for (rapidjson::SizeType i = 0; i < d[grp.c_str()].MemberCount(); ++i)
      names.push_back((d[grp.c_str()].MemberBegin() + i)->name.GetString());
  return names;
}

std::vector<std::string> files_starting(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

void MeridCfgTest::SetUp() {
  fs::create_directories(root_.at("/management"));
  setenv("TZ", "UTC", 1);
  tzset();
  setenv("UNIT_CMD_LOG", root_.at("/cmd.log").c_str(), 1);
  setenv("UNIT_CMD_DRY", "1", 1);
  g_app_id = MERID_APP_ID_PYRRIN;
  merid_cfg_set_app_id_provider(test_app_id);
}

void MeridCfgTest::TearDown() {
  merid_cfg_set_app_id_provider(nullptr);
  unsetenv("UNIT_CMD_LOG");
  unsetenv("UNIT_CMD_DRY");
}

namespace {

// Every group written into an empty store in creation order, then saved.
void write_all(MeridCFG& cfg) {
  for (auto& it : cfg.items) it->write();
}

TEST_F(MeridCfgTest, FreshStoreWritesTheReviewedDefaultFileOwnerOnly) {
  MeridCFG cfg;
  EXPECT_EQ(cfg.fileName, "/management/pyrrin1.cfg");
  testing::internal::CaptureStderr();
  EXPECT_EQ(cfg.loadFile(), -1);
  cfg.readData();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("loadFile."), std::string::npos);
  EXPECT_NE(err.find(" no file\n"), std::string::npos);
  ASSERT_EQ(cfg.items.size(), 61u);
  EXPECT_FALSE(fs::exists(cfg_path())) << "nothing is written before the first save";

  write_all(cfg);
  ASSERT_EQ(cfg.save(), 0);
  std::string text = read_file(cfg_path());
  EXPECT_EQ(text, defaults_fixture());
  struct stat st {};
  ASSERT_EQ(stat(cfg_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(cmd_log().find("sync"), std::string::npos);
  EXPECT_EQ(files_starting(root_.at("/management"), "pyrrin1.cfg.tmp"), std::vector<std::string>{});

  std::string why;
  std::string py = python_rewrite(cfg_path(), &why);
  if (!why.empty()) GTEST_SKIP() << why;
  EXPECT_EQ(py, text);
}

TEST_F(MeridCfgTest, FreshStoreDefaultsThatDependOnTheNumber) {
  MeridCFG cfg;
  cfg.load();
  auto* n0 = group<networkCfg>(cfg, "network_setup0");
  auto* n3 = group<networkCfg>(cfg, "network_setup3");
  ASSERT_TRUE(n0 && n3);
  EXPECT_EQ(n0->net_enable, 1);
  EXPECT_EQ(n0->ip_address, "192.168.0.30");
  EXPECT_EQ(n3->net_enable, 0);
  EXPECT_EQ(n3->ip_address, "192.168.3.30");
  for (int i : {1, 2, 4}) {
    auto* n = group<networkCfg>(cfg, "network_setup" + std::to_string(i));
    ASSERT_TRUE(n);
    EXPECT_EQ(n->net_interface, i);
    EXPECT_EQ(n->net_type, 1);
    EXPECT_EQ(n->ip_address, "");
    EXPECT_EQ(n->mask_address, "255.255.255.0");
  }
  EXPECT_EQ(group<streamCfg>(cfg, "stream3")->dstport, 1238);
  EXPECT_EQ(group<streamCfg>(cfg, "stream7")->dstport, 1242);
  auto* rtsp = group<rtspParamsCfg>(cfg, "rtsp");
  EXPECT_EQ(rtsp->user, "admin");
  EXPECT_EQ(rtsp->pass, MERID_CFG_DEFAULT_RTSP_PASS);
  auto* g1 = group<GPIOCfg>(cfg, "gpio1");
  auto* g2 = group<GPIOCfg>(cfg, "gpio2");
  EXPECT_EQ(g1->input_pull_mode, 1);
  EXPECT_EQ(g2->input_pull_mode, 1);
}

// Every key of every group given a value unlike its default: written, read by
// a fresh store, written again, the file is the same byte for byte.
TEST_F(MeridCfgTest, EveryKeyRoundTripsThroughAFreshStore) {
  rapidjson::Document d;
  d.Parse(defaults_fixture().c_str());
  ASSERT_TRUE(d.IsObject());
  int n = 7;
  // Index loops: rapidjson 1.1's member iterators compare ambiguously in C++20 under clang.
  for (rapidjson::SizeType gi = 0; gi < d.MemberCount(); ++gi)
    for (rapidjson::SizeType ki = 0; ki < (d.MemberBegin() + gi)->value.MemberCount(); ++ki) {
      auto& k = *((d.MemberBegin() + gi)->value.MemberBegin() + ki);
      ++n;
      std::string key = k.name.GetString();
      if (key == "acr_register_full") k.value.SetUint(4294967295u);
      else if (k.value.IsInt()) k.value.SetInt(n * 13 - 400);
      else if (k.value.IsDouble()) k.value.SetDouble(n + 0.25);
      else k.value.SetString(("v\u00e9\u65e5 \"q\" \\ " + std::to_string(n)).c_str(), d.GetAllocator());
    }
  rapidjson::StringBuffer sb;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> w(sb);
  d.Accept(w);
  write_file(cfg_path(), sb.GetString());

  MeridCFG cfg;
  cfg.load();
  EXPECT_EQ(group<BatteryCfg>(cfg, "Battery")->acr_register_full, 4294967295u);
  write_all(cfg);
  ASSERT_EQ(cfg.save(), 0);
  // Writes move groups about (see FileOrderAfterWrites): compare as JSON values.
  std::string text = read_file(cfg_path());
  rapidjson::Document back;
  back.Parse(text.c_str());
  EXPECT_TRUE(back == d) << "every key read back what was written";
  EXPECT_EQ(member_order(text).size(), 61u);
  EXPECT_EQ(key_order(text, "record")[2], "days_to_del_file");

  std::string why;
  std::string py = python_rewrite(cfg_path(), &why);
  if (!why.empty()) GTEST_SKIP() << why;
  EXPECT_EQ(py, text) << "python3 writes the same text for what the store wrote";
}

TEST_F(MeridCfgTest, NonAsciiQuotesBackslashesAndNumbersAsAnIndependentWriterWritesThem) {
  {
    MeridCFG cfg;
    cfg.load();
    auto* wifi = group<wifiCfg>(cfg, "wifi");
    wifi->ssid = "Caf\u00e9 \u00fcber \u65e5\u672c \"net\" C:\\path\\";
    wifi->password = "p\"a\\s/s";
    wifi->write();
    auto* bat = group<BatteryCfg>(cfg, "Battery");
    bat->acr_register_full = 4294967295u;
    bat->battery_voltage = 3.7;
    bat->write();
    ASSERT_EQ(cfg.save(), 0);
  }
  std::string text = read_file(cfg_path());
  EXPECT_NE(text.find("4294967295"), std::string::npos);
  EXPECT_NE(text.find("3.7"), std::string::npos);
  MeridCFG again;
  again.load();
  EXPECT_EQ(group<wifiCfg>(again, "wifi")->ssid, "Caf\u00e9 \u00fcber \u65e5\u672c \"net\" C:\\path\\");
  EXPECT_EQ(group<wifiCfg>(again, "wifi")->password, "p\"a\\s/s");
  EXPECT_EQ(group<BatteryCfg>(again, "Battery")->acr_register_full, 4294967295u);
  EXPECT_DOUBLE_EQ(group<BatteryCfg>(again, "Battery")->battery_voltage, 3.7);

  std::string why;
  std::string py = python_rewrite(cfg_path(), &why);
  if (!why.empty()) GTEST_SKIP() << why;
  EXPECT_EQ(py, text);
}

TEST_F(MeridCfgTest, MissingKeysAndGroupsKeepTheirDefaultsUntilWritten) {
  write_file(cfg_path(), R"({"s3setup": {"bucket_name": "b1"}, "mtu": {"mtu": 1400}})");
  MeridCFG cfg;
  cfg.load();
  auto* s3 = group<s3SetupCfg>(cfg, "s3setup");
  EXPECT_EQ(s3->bucket_name, "b1");
  EXPECT_EQ(s3->port, 5672);
  EXPECT_EQ(s3->vhost, "/");
  EXPECT_EQ(group<mtuCfg>(cfg, "mtu")->enable, 0);
  EXPECT_EQ(group<mtuCfg>(cfg, "mtu")->mtu, 1400);

  group<mtuCfg>(cfg, "mtu")->write();
  ASSERT_EQ(cfg.save(), 0);
  std::string text = read_file(cfg_path());
  EXPECT_EQ(member_order(text), (std::vector<std::string>{"s3setup", "mtu"})) << "unwritten groups stay absent";
  EXPECT_EQ(key_order(text, "s3setup"), std::vector<std::string>{"bucket_name"});
  EXPECT_EQ(key_order(text, "mtu"), (std::vector<std::string>{"enable", "mtu"}));
  s3->write();
  ASSERT_EQ(cfg.save(), 0);
  EXPECT_EQ(key_order(read_file(cfg_path()), "s3setup").size(), 16u);
}

struct WrongType {
  const char* what;
  const char* file;
  const char* group;
  const char* key;  // "" for a whole group
};

TEST_F(MeridCfgTest, WrongTypesKeepTheDefaultAndTheRestOfTheGroupIsRead) {
  const WrongType cases[] = {
      {"a string for an int", R"({"video0": {"fps": "SECRETVALUE", "gop": 12}})", "video0", "fps"},
      {"3.5 for an int", R"({"video0": {"fps": 3.5, "gop": 12}})", "video0", "fps"},
      {"2^31 for an int", R"({"video0": {"fps": 2147483648, "gop": 12}})", "video0", "fps"},
      {"an int for a text", R"({"video0": {"gop": 12}, "wifi": {"password": 12345, "ssid": "n"}})", "wifi", "password"},
      {"-1 for the unsigned key", R"({"video0": {"gop": 12}, "Battery": {"acr_register_full": -1, "battery_capacity": 5}})",
       "Battery", "acr_register_full"},
      {"a string for the double", R"({"video0": {"gop": 12}, "Battery": {"battery_voltage": "4", "battery_capacity": 5}})",
       "Battery", "battery_voltage"},
      {"an array as a group", R"({"video0": {"gop": 12}, "mtu": [1500, 1]})", "mtu", ""},
      {"a number as a group", R"({"video0": {"gop": 12}, "mtu": 1400})", "mtu", ""},
  };
  for (const WrongType& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(cfg_path(), c.file);
    MeridCFG cfg;
    testing::internal::CaptureStderr();
    cfg.load();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(std::string("[") + c.group + "]"), std::string::npos) << err;
    if (*c.key) {
      EXPECT_NE(err.find(std::string("[") + c.key + "]"), std::string::npos) << err;
    }
    EXPECT_EQ(err.find("SECRETVALUE"), std::string::npos) << "values never appear in messages";
    EXPECT_EQ(err.find("12345"), std::string::npos);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;

    auto* v0 = group<videoCfg>(cfg, "video0");
    EXPECT_EQ(v0->fps, 30);
    EXPECT_EQ(v0->gop, 12) << "the group's other keys are read";
    auto* bat = group<BatteryCfg>(cfg, "Battery");
    EXPECT_EQ(bat->acr_register_full, 0u);
    EXPECT_EQ(bat->battery_voltage, 0.0);
    if (std::string(c.group) == "Battery") {
      EXPECT_EQ(bat->battery_capacity, 5);
    }
    EXPECT_EQ(group<wifiCfg>(cfg, "wifi")->password, "");
    EXPECT_EQ(group<mtuCfg>(cfg, "mtu")->mtu, 1500);

    // The bad group is replaced whole at its next write.
    CfgItem* it = nullptr;
    ASSERT_EQ(cfg.getCFGGroupPTR(c.group, it), 0);
    it->write();
    ASSERT_EQ(cfg.save(), 0);
    MeridCFG again;
    testing::internal::CaptureStderr();
    again.load();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
}

TEST_F(MeridCfgTest, FileOrderAfterWrites) {
  // A written group moves to the end; the last group takes its place.
  write_file(cfg_path(), R"({"mtu": {"mtu": 1400}, "led": {"mode": 2}, "zzz": {"x": [1, {"y": "z"}]}, "time": {"src": 0, "junk": 1}})");
  MeridCFG cfg;
  cfg.load();
  group<mtuCfg>(cfg, "mtu")->write();
  ASSERT_EQ(cfg.save(), 0);
  std::string text = read_file(cfg_path());
  EXPECT_EQ(member_order(text), (std::vector<std::string>{"time", "led", "zzz", "mtu"}));
  EXPECT_EQ(key_order(text, "time"), (std::vector<std::string>{"src", "junk"})) << "unknown key kept until its group is written";

  group<timeCfg>(cfg, "time")->write();
  ASSERT_EQ(cfg.save(), 0);
  group<recordCfg>(cfg, "record")->write();
  ASSERT_EQ(cfg.save(), 0);
  text = read_file(cfg_path());
  EXPECT_EQ(member_order(text), (std::vector<std::string>{"mtu", "led", "zzz", "time", "record"}));
  EXPECT_EQ(key_order(text, "time"), (std::vector<std::string>{"src", "offset"}));
  EXPECT_EQ(key_order(text, "record"),
            (std::vector<std::string>{"enable_low_record", "enable_encrypt_record", "days_to_del_file",
                                      "enable_to_delete_file", "disk_full_option", "split_mode", "split_time_min",
                                      "split_size_mb"}));
  EXPECT_NE(text.find("\"zzz\": {\n        \"x\": [\n            1,\n            {\n                \"y\": \"z\"\n"),
            std::string::npos)
      << "an unknown group survives the saves unchanged";
}

TEST_F(MeridCfgTest, BatteryVoltageReadFromAnIntegerIsWrittenWithAFraction) {
  write_file(cfg_path(), R"({"Battery": {"battery_voltage": 4}})");
  MeridCFG cfg;
  cfg.load();
  auto* bat = group<BatteryCfg>(cfg, "Battery");
  EXPECT_EQ(bat->battery_voltage, 4.0);
  bat->write();
  ASSERT_EQ(cfg.save(), 0);
  EXPECT_NE(read_file(cfg_path()).find("\"battery_voltage\": 4.0\n"), std::string::npos);
}

TEST_F(MeridCfgTest, HotspotAddressLivesInMemoryOnly) {
  {
    MeridCFG cfg;
    cfg.load();
    auto* wifi = group<wifiCfg>(cfg, "wifi");
    wifi->hotspot_ip = "10.0.0.1";
    wifi->write();
    ASSERT_EQ(cfg.save(), 0);
    EXPECT_EQ(wifi->hotspot_ip, "10.0.0.1");
    EXPECT_EQ(read_file(cfg_path()).find("10.0.0.1"), std::string::npos);
    EXPECT_EQ(key_order(read_file(cfg_path()), "wifi").size(), 10u);
  }
  MeridCFG cfg;
  cfg.load();
  EXPECT_EQ(group<wifiCfg>(cfg, "wifi")->hotspot_ip, "192.168.3.30");
}

TEST_F(MeridCfgTest, GroupLookupByName) {
  MeridCFG cfg;
  CfgItem* sentinel = reinterpret_cast<CfgItem*>(&cfg);
  CfgItem* it = sentinel;
  EXPECT_EQ(cfg.getCFGGroupPTR("video0", it), -1) << "nothing is found before the first load";
  EXPECT_EQ(it, sentinel);
  cfg.load();
  std::vector<std::string> found = {"record", "gps", "cellular", "vpnsetup", "event", "rtsp", "publickey", "time",
                                    "power", "wifi", "kolvat_power", "s3setup", "audioSetup", "acc_setup", "overlay",
                                    "mtu", "image_capture", "led", "onvif", "login", "vmd", "access_board",
                                    "ai_encode", "DynBitrateCell", "reset_timeout", "nVisionParams", "Battery",
                                    "pelcodsetup", "convert", "camera_ip", "gpio1", "gpio2"};
  for (int i = 0; i < 8; ++i)
    for (const char* k : {"video", "stream", "mtu_mux_params"}) found.push_back(k + std::to_string(i));
  for (int i = 0; i < 5; ++i) found.push_back("network_setup" + std::to_string(i));
  EXPECT_EQ(found.size(), 61u);
  for (const std::string& name : found) {
    it = nullptr;
    EXPECT_EQ(cfg.getCFGGroupPTR(name, it), 0) << name;
    ASSERT_NE(it, nullptr) << name;
    EXPECT_EQ(it->name, name);
  }
  for (const char* name : {"video8", "gpio0", "gpio3", "network_setup5", "battery", "Video0", "", "video0 ",
                           "mtu_mux_params8"}) {
    it = sentinel;
    EXPECT_EQ(cfg.getCFGGroupPTR(name, it), -1) << name;
    EXPECT_EQ(it, sentinel) << name;
  }
  it = sentinel;
  EXPECT_EQ(cfg.getCFGGroupPTR(std::string("mtu\0x", 5), it), 0) << "names compare as C strings";
}

TEST_F(MeridCfgTest, FileChosenByApplicationId) {
  const struct {
    int id;
    const char* file;
  } cases[] = {{8, "/management/kolvat1.cfg"}, {6, "/management/pyrrin1.cfg"}, {0, "/management/pyrrin1.cfg"},
               {1, "/management/pyrrin1.cfg"}};
  for (auto& c : cases) {
    g_app_id = c.id;
    MeridCFG cfg;
    EXPECT_EQ(cfg.fileName, c.file) << c.id;
  }
  // Asked anew at every createCFGName.
  g_app_id = 6;
  MeridCFG cfg;
  g_app_id = 8;
  EXPECT_EQ(cfg.replaceCfg(2), 0);
  EXPECT_EQ(cfg.fileName, "/management/kolvat2.cfg");
}

TEST_F(MeridCfgTest, ApplicationIdFromTheRunFileWithoutAProvider) {
  merid_cfg_set_app_id_provider(nullptr);
  const struct {
    bool present;
    std::string content;
    int id;
  } cases[] = {{false, "", 0},          {true, "", 0},         {true, "KOLVET", 8},  {true, "PYRRIN", 6},
               {true, "KOLVET\n", 0},   {true, "kolvet", 0},   {true, "TRACKING", 10}, {true, "COUNT", 0},
               {true, "QUAD_DVR", 1},   {true, "NONE", 0},     {true, std::string("HVK\0junk", 8), 7},
               {true, std::string(60, 'A'), 0}};
  for (auto& c : cases) {
    std::string path = root_.at("/management/APP_RUN");
    fs::remove(path);
    if (c.present) write_file(path, c.content);
    EXPECT_EQ(merid_cfg_read_app_id(), c.id) << (c.present ? c.content : "(none)");
  }
  write_file(root_.at("/management/APP_RUN"), "KOLVET");
  MeridCFG cfg;
  EXPECT_EQ(cfg.fileName, "/management/kolvat1.cfg");
}

TEST_F(MeridCfgTest, ReplaceCfgSelectsAndLoadsAnotherNumber) {
  write_file(cfg_path(1), R"({"mtu": {"mtu": 1400}})");
  MeridCFG cfg;
  cfg.load();
  for (int bad : {0, 6, -1}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(cfg.replaceCfg(bad), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("replaceCfg."), std::string::npos);
    EXPECT_EQ(cfg.cfgNumber, 1);
    EXPECT_EQ(cfg.fileName, "/management/pyrrin1.cfg");
    EXPECT_EQ(group<mtuCfg>(cfg, "mtu")->mtu, 1400);
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(cfg.replaceCfg(3), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("no file"), std::string::npos);
  EXPECT_EQ(cfg.cfgNumber, 3);
  EXPECT_EQ(cfg.fileName, "/management/pyrrin3.cfg");
  EXPECT_EQ(group<mtuCfg>(cfg, "mtu")->mtu, 1500);
  EXPECT_FALSE(fs::exists(cfg_path(3)));
  EXPECT_EQ(read_file(cfg_path(1)), R"({"mtu": {"mtu": 1400}})");
}

TEST_F(MeridCfgTest, FactoryResetWithOnlyFileOnePresent) {
  write_file(cfg_path(1), R"({"mtu": {"mtu": 1400}})");
  write_file(cfg_path(1, "kolvat"), R"({"mtu": {"mtu": 1300}})");
  MeridCFG cfg;
  cfg.load();
  testing::internal::CaptureStderr();
  EXPECT_EQ(cfg.setFactoryDefault(), 0);
  std::string err = testing::internal::GetCapturedStderr();
  for (int n = 2; n <= 5; ++n)
    EXPECT_NE(err.find("Error deleting file[/management/pyrrin" + std::to_string(n) + ".cfg]\n"), std::string::npos)
        << err;
  EXPECT_EQ(err.find("pyrrin1.cfg]"), std::string::npos);
  size_t lines = std::count(err.begin(), err.end(), '\n');
  EXPECT_EQ(lines, 5u) << err;
  EXPECT_NE(err.find("no file"), std::string::npos);
  EXPECT_EQ(cfg.cfgNumber, 1);
  EXPECT_FALSE(fs::exists(cfg_path(1)));
  EXPECT_TRUE(fs::exists(cfg_path(1, "kolvat"))) << "the other edition's files stay";
  EXPECT_EQ(group<mtuCfg>(cfg, "mtu")->mtu, 1500);
  ASSERT_EQ(cfg.save(), 0);
  EXPECT_EQ(read_file(cfg_path(1)), "{}");
}

}  // namespace
}  // namespace merid_test
