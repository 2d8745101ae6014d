// The ONVIF glue in a private network namespace (eth0 with a known address)
// against the test plug-in at <root>/libonvifserver.so.
#include "onvif/onvif_glue.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tinyxml2.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <libconfig.h++>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cfg_records.h"
#include "qbxr_cfg.h"
#include "sys_info.h"
#include "unit_test_support.h"
#include "vexa_control.h"

namespace {

constexpr const char* k_mac = "02:1a:2b:3c:4d:5e";
constexpr int k_invalid_camera = 6;  // channel 7's camera reports no lock

// ---- the board the glue sees ---------------------------------------------------
int g_board_token;
struct FastCall {
  void* board;
  int mux;
  enc_fast_params_t p;
};
std::vector<FastCall> g_fast;

int cam_info(void*, int camera, cam_info_t* info) {
  if (camera < 0 || camera > 7) return -1;
  info->present = camera == k_invalid_camera ? 0 : 1;
  info->width = 1920;
  info->height = 1080;
  info->fps_or_format = 25;
  return 0;
}
int fast_enc(void* board, int mux, enc_fast_params_t* p) {
  g_fast.push_back({board, mux, *p});
  return 0;
}
int version(void*, int* v) {
  *v = 117098;
  return 0;
}
int sys_info(void*, system_info_t* info) {
  *info = system_info_t{};
  std::snprintf(info->mac_addr, sizeof info->mac_addr, "%s", k_mac);
  std::snprintf(info->board_version, sizeof info->board_version, "HW-7");
  return 0;
}
const onvif_board_ops k_ops = {cam_info, fast_enc, version, sys_info};

std::string sh_out(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 512> buf{};
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  pclose(p);
  return out;
}

onvif_config_t base_config() {
  onvif_config_t c{};
  c.need_auth = 1;
  std::snprintf(c.user, sizeof c.user, "onv");
  std::snprintf(c.password, sizeof c.password, "pw<&>");
  c.rtsp_mode = 1;
  c.rtsp_port = 554;
  c.enable = 1;
  c.tx_protocol_type = 2;
  c.forward_port = 2030;
  c.pelcod_uart_speed = 9600;
  c.pelcod_address = 5;
  for (int k = 0; k < ONVIF_CHANNELS; ++k) {
    c.channels[k] = onvif_channel_t{k, ONVIF_PROTOCOL_RTSP, 1000 * (k + 1), ONVIF_NO_AUDIO, 0, 0};
  }
  c.channels[4].protocol = 2;  // channel 5: no profile
  c.channels[0].audio_entry = 3;
  c.channels[3].audio_codec = ONVIF_AUDIO_G711;
  c.channels[3].audio_rate = ONVIF_AUDIO_RATE_48000;
  return c;
}

class OnvifGlue : public testing::Test {
 protected:
  void SetUp() override {
    UNIT_REQUIRE_NETNS();
    if (std::system("ip link add eth0 type dummy 2>/dev/null || ip link add eth0 type veth peer name eth0p") != 0 ||
        std::system("ip addr add 10.9.8.7/24 dev eth0 && ip link set eth0 up") != 0)
      GTEST_SKIP() << "no eth0 could be made in the namespace";
    g_fast.clear();
    onvif_bind_board(&k_ops, &g_board_token);
    root_.write("/management/.keep", "");
  }
  void TearDown() override {
    onvif_term();
    onvif_bind_board(nullptr, nullptr);
    ex_qbrx_cfg = nullptr;
    std::system("ip link del eth0 2>/dev/null");
  }
  void install_plugin() {
    std::ifstream in(ONVIF_TEST_PLUGIN, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    root_.write("/libonvifserver.so", ss.str());
  }
  // A symbol of the plug-in as the glue loaded it (null when not loaded).
  template <class F>
  F plugin(const char* name) {
    void* h = dlopen(root_.at("/libonvifserver.so").c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (!h) return nullptr;
    F f = reinterpret_cast<F>(dlsym(h, name));
    dlclose(h);
    return f;
  }
  void counts(int& starts, int& stops, int& how) {
    starts = stops = how = -9;
    if (auto f = plugin<void (*)(int*, int*, int*)>("onvif_test_counts")) f(&starts, &stops, &how);
  }
  void start_cfg(const std::string& main_text) {
    root_.write("/management/qbrx_1.cfg", main_text);
    testing::internal::CaptureStderr();
    cfg_ = std::make_unique<qbxr_cfg>();
    cfg_->read_cfg();
    testing::internal::GetCapturedStderr();
    ex_qbrx_cfg = cfg_.get();
  }
  int file_mode(const std::string& abs) {
    struct stat st {};
    return ::stat(root_.at(abs).c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  }

  unit_test::TempRoot root_;
  std::unique_ptr<qbxr_cfg> cfg_;
};

const char* text_of(const tinyxml2::XMLElement* parent, const char* path1, const char* path2 = nullptr) {
  const tinyxml2::XMLElement* e = parent ? parent->FirstChildElement(path1) : nullptr;
  if (e && path2) e = e->FirstChildElement(path2);
  return e && e->GetText() ? e->GetText() : "";
}

TEST_F(OnvifGlue, UpdateWithoutParametersOnlyLogs) {
  install_plugin();
  testing::internal::CaptureStderr();
  onvif_update();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("you must set onvif parameters before start onvif"), std::string::npos) << err;
  EXPECT_FALSE(root_.exists("/onvif.cfg"));
  EXPECT_EQ(plugin<void*>("onvif_start"), nullptr);  // not even loaded
}

TEST_F(OnvifGlue, RewritesTheFixtureAndStartsTheLibrary) {
  install_plugin();
  root_.write("/management/onvifadmin.txt", "# overrides\n\nModel=Cam X\nManufacturer=\n");
  root_.write("/onvif.cfg",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config>\n<server_ip></server_ip>\n"
              "<vendor_extra>keep me</vendor_extra>\n"
              "<profile><video_source><width>1</width></video_source><stream_uri>rtsp://1.1.1.1/mux5.sdp</stream_uri></profile>\n"
              "<user><fixed>TRUE</fixed><username>x</username><password>y</password><userlevel>Administrator</userlevel></user>\n"
              "<user><username>old</username><password>old</password></user>\n"
              "<profile><stream_uri>rtsp://1.1.1.1/mux2.sdp</stream_uri><audio_encoder><sample_rate>1</sample_rate></audio_encoder></profile>\n"
              "<log_level>9</log_level>\n</config>\n");
  set_onvif_params(base_config());
  testing::internal::CaptureStderr();
  onvif_update();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("onvifserver load ok"), std::string::npos) << err;
  EXPECT_EQ(err.find("pw<&>"), std::string::npos);
  EXPECT_EQ(err.find("vesto"), std::string::npos);

  EXPECT_EQ(std::system(("xmllint --noout " + root_.at("/onvif.cfg")).c_str()), 0);
  EXPECT_EQ(file_mode("/onvif.cfg"), 0600);
  tinyxml2::XMLDocument doc;
  ASSERT_EQ(doc.LoadFile(root_.at("/onvif.cfg").c_str()), tinyxml2::XML_SUCCESS);
  ASSERT_NE(doc.FirstChild()->ToDeclaration(), nullptr);
  const tinyxml2::XMLElement* config = doc.FirstChildElement("config");
  ASSERT_NE(config, nullptr);

  // Children in order: the unknown element stays where it was, profiles last.
  std::vector<std::string> names;
  std::vector<const tinyxml2::XMLElement*> profiles, users;
  for (auto* e = config->FirstChildElement(); e; e = e->NextSiblingElement()) {
    names.push_back(e->Name());
    if (names.back() == "profile") profiles.push_back(e);
    if (names.back() == "user") users.push_back(e);
  }
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[1], "vendor_extra");
  EXPECT_STREQ(text_of(config, "vendor_extra"), "keep me");
  const std::vector<std::string> want_uris = {"rtsp://10.9.8.7/mux1.sdp", "rtsp://10.9.8.7/mux2.sdp",
                                              "rtsp://10.9.8.7/mux3.sdp", "rtsp://10.9.8.7/mux4.sdp",
                                              "rtsp://10.9.8.7/mux6.sdp", "rtsp://10.9.8.7/mux8.sdp"};
  ASSERT_EQ(profiles.size(), want_uris.size());
  for (size_t i = 0; i < profiles.size(); ++i) {
    EXPECT_EQ(names[names.size() - profiles.size() + i], "profile");
    EXPECT_EQ(text_of(profiles[i], "stream_uri"), want_uris[i]);
  }
  EXPECT_STREQ(text_of(config, "log_level"), "1");
  EXPECT_STREQ(text_of(config, "need_auth"), "1");
  EXPECT_STREQ(text_of(config, "https_port"), "8443");

  // Profile 1: camera size, bitrate, audio right after the stream address.
  const auto* p1 = profiles[0];
  EXPECT_STREQ(text_of(p1, "video_source", "width"), "1920");
  EXPECT_STREQ(text_of(p1, "video_encoder", "height"), "1080");
  EXPECT_STREQ(text_of(p1, "video_encoder", "framerate"), "25");
  EXPECT_STREQ(text_of(p1, "video_encoder", "encoding_interval"), "25");
  EXPECT_STREQ(text_of(p1, "video_encoder", "bitrate_limit"), "1000");
  EXPECT_STREQ(text_of(p1->FirstChildElement("video_encoder"), "h265", "gov_length"), "30");
  ASSERT_NE(p1->FirstChildElement("stream_uri")->NextSiblingElement(), nullptr);
  EXPECT_STREQ(p1->FirstChildElement("stream_uri")->NextSiblingElement()->Name(), "audio_encoder");
  EXPECT_STREQ(text_of(p1, "audio_encoder", "sample_rate"), "48000");
  EXPECT_STREQ(text_of(p1, "audio_encoder", "encoding"), "G711");
  EXPECT_EQ(profiles[1]->FirstChildElement("audio_encoder"), nullptr);  // the old one is gone

  // Users: the configurable one, and the fixed administrator with the defaults.
  ASSERT_EQ(users.size(), 2u);
  const tinyxml2::XMLElement* fixed = nullptr;
  const tinyxml2::XMLElement* configurable = nullptr;
  for (auto* u : users) (std::strcmp(text_of(u, "fixed"), "TRUE") == 0 ? fixed : configurable) = u;
  ASSERT_NE(fixed, nullptr);
  ASSERT_NE(configurable, nullptr);
  EXPECT_STREQ(text_of(fixed, "username"), "admin");
  EXPECT_STREQ(text_of(fixed, "password"), "vesto");
  EXPECT_STREQ(text_of(fixed, "userlevel"), "Administrator");
  EXPECT_STREQ(text_of(configurable, "username"), "onv");
  EXPECT_STREQ(text_of(configurable, "password"), "pw<&>");

  // Device information.
  const auto* info = config->FirstChildElement("information");
  EXPECT_STREQ(text_of(info, "Model"), "Cam");
  EXPECT_STREQ(text_of(info, "Manufacturer"), "Drova2");  // an empty value gives nothing
  EXPECT_STREQ(text_of(info, "FirmwareVersion"), "117098");
  EXPECT_STREQ(text_of(info, "HardwareId"), "HW-7");
  const std::string serial = sh_out(std::string("python3 -c \"import zlib; print('%x' % zlib.crc32(b'") + k_mac +
                                    "' + bytes(" + std::to_string(32 - std::strlen(k_mac)) + ")))\"");
  EXPECT_EQ(std::string(text_of(info, "SerialNumber")) + "\n", serial);

  // The start block.
  int starts, stops, how;
  counts(starts, stops, how);
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(stops, 0);
  unsigned char block[56];
  auto get_block = plugin<void (*)(unsigned char*)>("onvif_test_block");
  ASSERT_NE(get_block, nullptr);
  get_block(block);
  char name[20] = "onvif.cfg";
  EXPECT_EQ(std::memcmp(block, name, 20), 0);
  const int32_t ints[5] = {2, 2030, 9600, 5, 0};
  EXPECT_EQ(std::memcmp(block + 20, ints, sizeof ints), 0);
  void* cb = nullptr;
  void* ctx = nullptr;
  std::memcpy(&cb, block + 40, 8);
  std::memcpy(&ctx, block + 48, 8);
  EXPECT_EQ(cb, reinterpret_cast<void*>(&onvif_callback));
  EXPECT_EQ(ctx, &g_board_token);
}

TEST_F(OnvifGlue, SecondUpdateKeepsBothUsersAndFollowsTheAdministratorSetting) {
  install_plugin();
  set_onvif_params(base_config());
  onvif_update();
  onvif_config_t c = base_config();
  std::snprintf(c.user, sizeof c.user, "second");
  start_cfg("qbrx = { onvif = { enable = 1; admin_user = \"integr\"; admin_password = \"N3w-pass\"; }; };");
  set_onvif_params(c);
  onvif_update();
  tinyxml2::XMLDocument doc;
  ASSERT_EQ(doc.LoadFile(root_.at("/onvif.cfg").c_str()), tinyxml2::XML_SUCCESS);
  const auto* config = doc.FirstChildElement("config");
  const auto* first = config->FirstChildElement("user");
  ASSERT_NE(first, nullptr);
  const auto* second = first->NextSiblingElement("user");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->NextSiblingElement("user"), nullptr);
  EXPECT_STREQ(text_of(first, "username"), "second");
  EXPECT_STREQ(text_of(second, "fixed"), "TRUE");
  EXPECT_STREQ(text_of(second, "username"), "integr");
  EXPECT_STREQ(text_of(second, "password"), "N3w-pass");
  int starts, stops, how;
  counts(starts, stops, how);
  EXPECT_EQ(starts, 2);  // every update restarts the service
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(how, 1);
}

TEST_F(OnvifGlue, RtspOffLeavesTheFileButRestarts) {
  install_plugin();
  const std::string fixture = "<config><vendor/></config>\n";
  root_.write("/onvif.cfg", fixture);
  onvif_config_t c = base_config();
  c.rtsp_mode = 0;
  set_onvif_params(c);
  onvif_update();
  c.rtsp_mode = 1;
  c.rtsp_port = 0;
  set_onvif_params(c);
  onvif_update();
  EXPECT_EQ(root_.read("/onvif.cfg"), fixture);
  int starts, stops, how;
  counts(starts, stops, how);
  EXPECT_EQ(starts, 2);
  EXPECT_EQ(stops, 1);
}

TEST_F(OnvifGlue, OtherRtspPortIsPartOfTheStreamAddress) {
  install_plugin();
  onvif_config_t c = base_config();
  c.rtsp_port = 8554;
  set_onvif_params(c);
  onvif_update();
  tinyxml2::XMLDocument doc;
  ASSERT_EQ(doc.LoadFile(root_.at("/onvif.cfg").c_str()), tinyxml2::XML_SUCCESS);
  EXPECT_STREQ(text_of(doc.FirstChildElement("config"), "profile", "stream_uri"), "rtsp://10.9.8.7:8554/mux1.sdp");
}

TEST_F(OnvifGlue, MissingLibraryLogsAndIsNotRetried) {
  set_onvif_params(base_config());
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  onvif_update();
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("Load onvif failed!!"), std::string::npos) << out;
  EXPECT_NE(err.find("error"), std::string::npos) << err;
  EXPECT_FALSE(root_.exists("/onvif.cfg"));
  // Later updates write the file but start nothing.
  install_plugin();
  onvif_update();
  EXPECT_TRUE(root_.exists("/onvif.cfg"));
  EXPECT_EQ(plugin<void*>("onvif_start"), nullptr);
}

TEST_F(OnvifGlue, CallbackAppliesAndStoresTheEncoderChange) {
  install_plugin();
  start_cfg("");
  set_onvif_params(base_config());
  onvif_update();
  auto fire = plugin<void (*)(int, void*, int)>("onvif_test_fire");
  ASSERT_NE(fire, nullptr);
  const std::string before = root_.exists("/management/qbrx_1.cfg") ? root_.read("/management/qbrx_1.cfg") : "";
  enc_fast_params_t p{7, 2000000, 15, 1280, 720};
  fire(1, &p, 2);           // another flag: nothing
  fire(0, &p, 8);           // outside 0..7
  fire(0, &p, -1);
  fire(0, nullptr, 2);
  EXPECT_TRUE(g_fast.empty());
  EXPECT_EQ(root_.exists("/management/qbrx_1.cfg") ? root_.read("/management/qbrx_1.cfg") : "", before);

  fire(0, &p, 2);
  ASSERT_EQ(g_fast.size(), 1u);
  EXPECT_EQ(g_fast[0].board, &g_board_token);
  EXPECT_EQ(g_fast[0].mux, 2);
  EXPECT_EQ(g_fast[0].p.bitrate, 2000000);
  EXPECT_EQ(g_fast[0].p.width, 1280);

  libconfig::Config rb;
  ASSERT_NO_THROW(rb.readFile(root_.at("/management/qbrx_1.cfg").c_str()));
  int v = 0;
  ASSERT_TRUE(rb.lookupValue("qbrx.mux_2.video_encode_quality.bitrate", v));
  EXPECT_EQ(v, 2000000);
  ASSERT_TRUE(rb.lookupValue("qbrx.mux_2.video_frame_rate.frame_rate", v));
  EXPECT_EQ(v, 1);
  ASSERT_TRUE(rb.lookupValue("qbrx.mux_2.video_frame_rate.time_laps", v));
  EXPECT_EQ(v, 15);
  ASSERT_TRUE(rb.lookupValue("qbrx.mux_2.roi.mode", v));
  EXPECT_EQ(v, 1);
  ASSERT_TRUE(rb.lookupValue("qbrx.mux_2.roi.dist_width", v));
  EXPECT_EQ(v, 1280);
  ASSERT_TRUE(rb.lookupValue("qbrx.mux_2.roi.dist_height", v));
  EXPECT_EQ(v, 720);
  EXPECT_FALSE(rb.exists("qbrx.mux_1.roi.dist_width") &&
               static_cast<int>(rb.lookup("qbrx.mux_1.roi.dist_width")) == 1280);
}

TEST(OnvifAdminFile, KeyLookup) {
  unit_test::TempRoot root;
  char out[128] = "unchanged";
  EXPECT_EQ(parse_config_file("Model", out), -1);  // no file
  root.write("/management/onvifadmin.txt", "#Model=Commented\n\rModel=Bad\nManufacturer=Acme Corp\nModel=Cam X\n");
  EXPECT_EQ(parse_config_file("Model", out), 0);
  EXPECT_STREQ(out, "Cam");
  EXPECT_EQ(parse_config_file("Manufacturer", out), 0);
  EXPECT_STREQ(out, "Acme");
  std::strcpy(out, "unchanged");
  EXPECT_EQ(parse_config_file("Serial", out), -1);
  EXPECT_STREQ(out, "unchanged");
  root.write("/management/onvifadmin.txt", "Model=" + std::string(300, 'm') + "\n");
  EXPECT_EQ(parse_config_file("Model", out), 0);
  EXPECT_EQ(std::strlen(out), 127u);
}

}  // namespace
