// Streaming, the RTSP server hooks, AI streams, fast encoding and the
// cellular dynamic bit rate of the Merid video control, in-process over the
// built libvexadvr.so with the simulated camera in a private network
// namespace: the records and controls as the library received them (journal
// of the entry table), the streams read by ffprobe over UDP and RTSP (with
// the library's Digest server), the credential store of the login module.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ai_encode_support.h"
#include "cfg_side_records.h"
#include "imp_fixture.h"
#include "merid/merid_imp.h"
#include "merid/merid_manager.h"
#include "merid_cfg/merid_cfg.h"
#include "merid_cfg/merid_cfg_groups.h"
#include "merid_login/merid_login.h"
#include "merid_video/merid_video.h"
#include "rtsp_api.h"
#include "systemlog.h"
#include "vexa_codes.h"
#include "vexa_control.h"
#include "vexa_journal.h"

namespace {

using imp_test::kCamera;
using imp_test::run_peer;
using imp_test::wait_for;
using unit_test::vexa_call_t;
using unit_test::VexaJournal;

constexpr uint32_t kStreamMask = LIVE_VIDEO_SOURCE | LIVE_ENCODER | LIVE_STREAM;

// The AI event set-up's selected model.
struct AiSetupDouble : AiEventSetup {
  int readSelectedModelFromFile(int& index) override {
    index = selected;
    return 0;
  }
  int selected = 0;
};

// Storage device 0: "/sd1", mounted.
int sd1_mounted(int, char name[8], int* status, int* fs, uint32_t* size, uint32_t* total, uint32_t* used,
                uint32_t* fre) {
  std::memset(name, 0, 8);
  std::memcpy(name, "/sd1", 4);
  *status = 3;
  *fs = 1;
  *size = *total = 1u << 20;
  *used = 0;
  *fre = 1u << 20;
  return 0;
}

class MeridStreaming : public imp_test::Imp {
 protected:
  void SetUp() override {
    Imp::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!imp_test::have_tool("ffprobe")) GTEST_SKIP() << "ffprobe is missing";
    store_ = std::make_unique<MeridCFG>();
    store_->load();
    mgr_.m_cfg = store_.get();
    for (int m = 0; m < merid_video::MUXES; ++m) {
      stream(m)->video_src = kCamera;
      stream(m)->audio = -1;
    }
    group<overlayCfg>("overlay")->enable = 0;
    group<cellularCfg>("cellular")->enable = 0;
    // The board core's own streaming server stays off: the video control runs it.
    at<rtsp_setup>(SLOT_rtsp_setup)->mode = 0;
    // The kernel settings the server start writes, under the root.
    for (const char* f : {"tcp_keepalive_time", "tcp_keepalive_intvl", "tcp_keepalive_probes"})
      root_.write(std::string("/proc/sys/net/ipv4/") + f, "7200\n");
  }
  void TearDown() override {
    video_.reset();
    merid_bind_board(nullptr);
    mgr_.m_cfg = nullptr;
    mgr_.m_login = nullptr;
    delete mgr_.m_imp;
    mgr_.m_imp = nullptr;
    VexaJournal::get().uninstall();
    merid_set_device_info(nullptr);
    merid_video::MeridVideo::dyn_period_ms = merid_video::DYN_BITRATE_PERIOD_MS;
    ::unsetenv("ALSA_CONFIG_PATH");
    Imp::TearDown();
  }
  // Starts the board core (Kolvet) and builds the video control.
  void make() {
    at<app_in_board>(SLOT_app_in_board)->app = 8;
    mgr_.m_imp = new MeridImp(&mgr_);
    start_imp();
    merid_bind_board(imp_.get());
    VexaJournal::get().install();
    video_ = std::make_unique<merid_video::MeridVideo>(&mgr_);
  }
  template <class T>
  T* group(const std::string& name) {
    CfgItem* item = nullptr;
    EXPECT_EQ(store_->getCFGGroupPTR(name, item), 0) << name;
    return dynamic_cast<T*>(item);
  }
  streamCfg* stream(int mux) { return group<streamCfg>("stream" + std::to_string(mux)); }
  videoCfg* video(int mux) { return group<videoCfg>("video" + std::to_string(mux)); }
  void drop_group(const std::string& name) {
    auto& items = store_->items;
    items.erase(std::remove_if(items.begin(), items.end(), [&](const auto& i) { return i->name == name; }),
                items.end());
  }
  std::vector<vexa_call_t> calls(int mux, vexa_call_t::kind_t kind, int code) {
    return VexaJournal::get().find(kind, code, video_->stream_id(mux));
  }
  template <class T>
  T last_set(int mux, int code) {
    auto sets = calls(mux, vexa_call_t::SET, code);
    EXPECT_FALSE(sets.empty()) << "no record " << code << " on mux " << mux;
    return sets.empty() ? T{} : sets.back().template as<T>();
  }
  template <class T>
  T last_control(int mux, int code) {
    auto c = calls(mux, vexa_call_t::CONTROL, code);
    EXPECT_FALSE(c.empty()) << "no control " << code << " on mux " << mux;
    return c.empty() ? T{} : c.back().template as<T>();
  }
  uintptr_t last_control_arg(int mux, int code) {
    auto c = calls(mux, vexa_call_t::CONTROL, code);
    return c.empty() ? ~uintptr_t{0} : c.back().arg;
  }
  bool streaming(int mux) { return (video_->getActiveMuxAction(mux) & merid_video::ACT_STREAMING) != 0; }
  // codec_name,width,height of the first video stream of a URL.
  std::string probe(const std::string& url, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {"ffprobe", "-v", "error"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    for (const char* a : {"-select_streams", "v:0", "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0"})
      argv.push_back(a);
    argv.push_back(url);
    std::string out;
    run_peer(argv, &out, 60000);
    return out.substr(0, out.find('\n'));
  }
  std::string probe_udp(int port) { return probe("udp://127.0.0.1:" + std::to_string(port) + "?timeout=20000000"); }
  void catalogue_model() {
    ASSERT_EQ(::symlink(UNIT_FIXTURES_DIR "/detrak/people_cpu.hef", root_.at("/models_people.hef").c_str()), 0);
    ASSERT_EQ(::symlink(UNIT_FIXTURES_DIR "/detrak/people_cpu.txt", root_.at("/models_people.txt").c_str()), 0);
    model_ai_t m;
    m.model_name = "people";
    m.model_file_path = "/models_people.hef";
    m.class_number = 2;  // the plug-in adds the background class of the label file
    m.ai_class_mask1 = 0x7;
    m.ai_class_mask2 = 0x100000000LL;
    at<model_ai_config>(SLOT_model_ai_config)->ai_models = {m};
  }

  std::unique_ptr<MeridCFG> store_;
  MeridManager mgr_;
  std::unique_ptr<merid_video::MeridVideo> video_;
};

TEST_F(MeridStreaming, StreamsTheMuxToItsDestinationUntilStopped) {
  make();
  auto* st = stream(0);
  st->protocol = 0;
  st->dstip = "127.0.0.1";
  st->dstport = 5600;
  video(0)->codec = 0;
  int err = -5;
  ASSERT_EQ(video_->startStreaming(0, err), 0);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(last_control_arg(0, LIVE_CTRL_START), kStreamMask);
  EXPECT_TRUE(streaming(0));
  const std::string got = probe_udp(5600);
  EXPECT_EQ(got, "h264,320,240");
  // A second start leaves the error at 17.
  EXPECT_EQ(video_->startStreaming(0, err), -1);
  EXPECT_EQ(err, 17);
  EXPECT_EQ(video_->stopStreaming(0), 0);
  EXPECT_EQ(last_control_arg(0, LIVE_CTRL_STOP), LIVE_STREAM);
  EXPECT_FALSE(streaming(0));
  EXPECT_EQ(video_->stopStreaming(0), -1);
  // Refused muxes send nothing.
  VexaJournal::get().clear();
  EXPECT_EQ(video_->startStreaming(8, err), -1);
  EXPECT_EQ(err, 3);
  EXPECT_EQ(video_->stopStreaming(-1), -1);
  EXPECT_TRUE(VexaJournal::get().find(vexa_call_t::CONTROL, LIVE_CTRL_START).empty());
}

TEST_F(MeridStreaming, StreamRecordWordsByProtocolAndRefusedDestinations) {
  make();
  auto* vc = video(1);
  vc->jb_mode = 1;
  vc->jb_size = 250;
  vc->jb_bitrate = 3000;
  struct Case {
    int protocol;
    const char* dstip;
    int result;
    int32_t out_protocol;
    uint32_t addr;
  } cases[] = {
      {0, "10.0.0.5", 0, 1, 0x0A000005u},      {1, "127.0.0.1", 0, 2, 0x7F000001u},
      {2, "", 0, 3, 0},                        {3, "127.0.0.1", 0, 9, 0x7F000001u},
      {7, "192.168.4.9", 0, 1, 0xC0A80409u},   {0, "224.1.1.1", 12, 0, 0},
      {0, "192.168.1.255", 12, 0, 0},          {1, "", 12, 0, 0},
      {3, "0.0.0.0", 12, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.protocol) + " " + c.dstip);
    auto* st = stream(1);
    st->protocol = c.protocol;
    st->dstip = c.dstip;
    st->dstport = 6001;
    st->mode = 3;
    VexaJournal::get().clear();
    EXPECT_EQ(video_->setStreamParams(1), c.result);
    if (c.result != 0) {
      EXPECT_TRUE(calls(1, vexa_call_t::SET, VEXA_REC_STREAM).empty());
      EXPECT_TRUE(calls(1, vexa_call_t::SET, VEXA_REC_HAILO_AI).empty());
      continue;
    }
    const auto sp = last_set<stream_params_t>(1, VEXA_REC_STREAM);
    int32_t w[24];
    std::memcpy(w, &sp, sizeof w);
    EXPECT_EQ(static_cast<uint32_t>(w[0]), c.addr);
    EXPECT_EQ(w[1], 6001);
    EXPECT_EQ(w[2], c.out_protocol);
    EXPECT_EQ(w[3], 3);
    EXPECT_EQ(w[7], 1);
    EXPECT_EQ(w[11], 1);
    EXPECT_EQ(w[14], 1);
    EXPECT_EQ(w[15], 250);
    EXPECT_EQ(w[16], 3000);
    for (int i : {4, 5, 6, 8, 9, 10, 12, 13, 17, 18, 19, 20, 21, 22, 23}) EXPECT_EQ(w[i], 0) << "word " << i;
    const auto ai = last_set<hailo_ai_param_t>(1, VEXA_REC_HAILO_AI);
    EXPECT_EQ(ai.mux, 1);
    EXPECT_EQ(ai.enable, 0);  // no usable model in this root
    EXPECT_EQ(calls(1, vexa_call_t::SET, VEXA_REC_AI_ENCODE).size(), c.out_protocol == 9 ? 1u : 0u);
  }
  // A refused destination starts nothing.
  stream(1)->protocol = 0;
  stream(1)->dstip = "224.1.1.1";
  VexaJournal::get().clear();
  int err = 0;
  EXPECT_EQ(video_->startStreaming(1, err), -1);
  EXPECT_EQ(err, 12);
  EXPECT_TRUE(calls(1, vexa_call_t::CONTROL, LIVE_CTRL_START).empty());
  // Missing groups.
  drop_group("ai_encode");
  stream(1)->protocol = 3;
  stream(1)->dstip = "127.0.0.1";
  EXPECT_EQ(video_->setStreamParams(1), -1);
  drop_group("video1");
  EXPECT_EQ(video_->setStreamParams(1), 11);
  drop_group("stream1");
  EXPECT_EQ(video_->setStreamParams(1), 11);
  EXPECT_EQ(video_->startStreaming(1, err), -1);
  EXPECT_EQ(err, 11);
}

TEST_F(MeridStreaming, StreamDescriptionForTheServer) {
  make();
  video(2)->codec = 1;
  stream(2)->audio = 0;
  group<audioSetupCfg>("audioSetup")->sample_rate = 2;
  auto* mtu = group<MtuMuxCfg>("mtu_mux_params2");
  mtu->enable_mtu = 1;
  mtu->mtu = 1200;
  mux_config_s d{};
  d.protocol = VEXA_SERVER_RTSP;
  merid_video::MeridVideo::get_mux_info_callback(video_.get(), 2, &d);
  EXPECT_EQ(d.protocol, VEXA_SERVER_RTSP);
  EXPECT_EQ(d.mux_e, 1);
  EXPECT_EQ(d.video_e, 1);
  EXPECT_EQ(d.video_codec, 4);
  EXPECT_EQ(d.fps, 15);  // the simulated camera's mode
  EXPECT_EQ(d.audio_e, 1);
  EXPECT_EQ(d.audio_codec, 7);
  EXPECT_EQ(d.srate, 48000);
  EXPECT_EQ(d.channels, 2);
  EXPECT_EQ(d.mtu, 1200);
  EXPECT_EQ(d.need_auth, 0);

  video(2)->codec = 0;
  stream(2)->audio = -1;
  mtu->enable_mtu = 0;
  group<audioSetupCfg>("audioSetup")->sample_rate = 0;
  d = mux_config_s{};
  merid_video::MeridVideo::get_mux_info_callback(video_.get(), 2, &d);
  EXPECT_EQ(d.video_codec, 1);
  EXPECT_EQ(d.audio_e, 0);
  EXPECT_EQ(d.mtu, 0);
  // A missing group leaves the description untouched; nothing without one.
  drop_group("audioSetup");
  d = mux_config_s{};
  merid_video::MeridVideo::get_mux_info_callback(video_.get(), 2, &d);
  EXPECT_EQ(d.mux_e, 0);
  EXPECT_EQ(d.video_codec, 0);
  merid_video::MeridVideo::get_mux_info_callback(video_.get(), 2, nullptr);
  merid_video::MeridVideo::get_mux_info_callback(nullptr, 2, &d);
  EXPECT_EQ(merid_video::MeridVideo::start_mux_callback(nullptr, 0), 0);
  EXPECT_EQ(merid_video::MeridVideo::stop_mux_callback(nullptr, 0), 0);
  EXPECT_FALSE(streaming(0));
}

TEST_F(MeridStreaming, RtspClientsWithStoredCredentialsStartAndStopTheMux) {
  std::filesystem::create_directories(root_.at(MERID_CREDS_DIR));
  MeridLoginStore login(nullptr);
  ASSERT_EQ(login.saveCredsWithGeneratedKey(1, "viewer", "s3cret-pw"), 0);
  mgr_.m_login = &login;
  auto* rs = group<rtspParamsCfg>("rtsp");
  rs->mode = 1;
  rs->port = 554;
  rs->auth = 1;
  rs->user = "group-user";  // not the server's
  rs->pass = "group-pass";
  video(0)->codec = 1;
  stream(0)->protocol = 2;
  // Sound from the sound-card stand-in at 48 kHz, as the description says.
  root_.write("/etc/asound.conf", "pcm_type.unitsim { lib \"" PCM_UNITSIM "\" }\n"
                                  "pcm.hw { @args [ CARD DEV ] @args.CARD { type string default \"0\" }\n"
                                  "  @args.DEV { type integer default 0 } type unitsim }\n");
  ::setenv("ALSA_CONFIG_PATH", root_.at("/etc/asound.conf").c_str(), 1);
  stream(0)->audio = 0;
  group<audioSetupCfg>("audioSetup")->sample_rate = 2;
  // Every log line of this process (the log collector's port).
  ai_test::UdpCollector logs(4100);
  ASSERT_TRUE(logs.ok());
  const uint64_t old_mask = systemlog_get_mask();
  systemlog_set_mask(~uint64_t{0});
  testing::internal::CaptureStdout();
  make();
  ASSERT_EQ(video_->start(), 0);
  ASSERT_TRUE(wait_for([&] { return video_->rtsp_running(); }, 10000));
  for (const char* f : {"tcp_keepalive_time", "tcp_keepalive_intvl", "tcp_keepalive_probes"})
    EXPECT_EQ(root_.read(std::string("/proc/sys/net/ipv4/") + f), std::string(f) == "tcp_keepalive_probes" ? "1\n" : "10\n")
        << f;
  // The description carries the stored user.
  mux_config_s d{};
  merid_video::MeridVideo::get_mux_info_callback(video_.get(), 0, &d);
  EXPECT_EQ(d.need_auth, 1);
  EXPECT_STREQ(d.username, "viewer");

  // Without credentials: 401.
  std::string out;
  run_peer({"sh", "-c", "ffprobe -v error -rtsp_transport tcp rtsp://127.0.0.1:554/mux1 2>&1"}, &out, 60000);
  EXPECT_NE(out.find("401"), std::string::npos) << out;
  EXPECT_TRUE(calls(0, vexa_call_t::CONTROL, LIVE_CTRL_START).empty());
  // With them: the start callback starts mux 0 as an RTSP stream, H.265.
  // What the client reads from the server's description: H.265 video and
  // AAC audio at 48 kHz in two channels.
  std::string got;
  run_peer({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
            "stream=codec_type,codec_name,sample_rate,channels", "-of", "csv=p=0",
            "rtsp://viewer:s3cret-pw@127.0.0.1:554/mux1"},
           &got, 60000);
  EXPECT_NE(got.find("hevc,video"), std::string::npos) << got;
  EXPECT_NE(got.find("aac,audio,48000,2"), std::string::npos) << got;
  EXPECT_EQ(last_control_arg(0, LIVE_CTRL_START), kStreamMask | LIVE_AUDIO);
  EXPECT_EQ(last_set<stream_params_t>(0, VEXA_REC_STREAM).protocol, VEXA_STREAM_SERVER);
  // The last client leaving stops the mux.
  EXPECT_TRUE(wait_for([&] { return !streaming(0); }, 20000));
  EXPECT_EQ(last_control_arg(0, LIVE_CTRL_STOP), LIVE_STREAM);

  EXPECT_EQ(video_->init_rtspserver(), -1);  // already running
  EXPECT_EQ(video_->term_rtspserver(), 0);
  EXPECT_FALSE(video_->rtsp_running());
  EXPECT_EQ(video_->term_rtspserver(), -1);
  // The password went to the server only: no log line and no printed line
  // holds it, while the lines naming the user arrived.
  const std::string printed = testing::internal::GetCapturedStdout();
  // The second stop says the server was not running, on both outputs (the
  // log line arrives over the collector's socket).
  auto logged_now = [&] {
    const std::vector<uint8_t> b = logs.bytes();
    return std::string(b.begin(), b.end());
  };
  EXPECT_TRUE(wait_for([&] { return logged_now().find(" Not running") != std::string::npos; }, 5000));
  systemlog_set_mask(old_mask);
  const std::string logged = logged_now();
  EXPECT_NE(logged.find("user(viewer)"), std::string::npos);
  EXPECT_EQ(logged.find("s3cret-pw"), std::string::npos);
  EXPECT_NE(printed.find("term_rtspserver."), std::string::npos) << printed;
  EXPECT_NE(printed.find(" ERROR Not running\n\r"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("s3cret-pw"), std::string::npos);
}

TEST_F(MeridStreaming, AuthWithoutAStoreStartsNoServer) {
  struct NoStore : MeridLogin {
  } none;
  mgr_.m_login = &none;
  auto* rs = group<rtspParamsCfg>("rtsp");
  rs->mode = 1;
  rs->port = 554;
  rs->auth = 1;
  make();
  ASSERT_EQ(video_->start(), 0);
  // term joins the start first: the server never ran.
  EXPECT_EQ(video_->term_rtspserver(), -1);
  EXPECT_FALSE(video_->rtsp_running());
  EXPECT_EQ(root_.read("/proc/sys/net/ipv4/tcp_keepalive_time"), "7200\n");
  // Mode 0: nothing starts.
  rs->mode = 0;
  EXPECT_EQ(video_->init_rtspserver(), 0);
  EXPECT_EQ(video_->term_rtspserver(), -1);
}

TEST_F(MeridStreaming, AiStreamCarriesTheSelectedModel) {
  make();
  catalogue_model();
  auto* setup = new AiSetupDouble;
  delete mgr_.m_imp->m_ai_event_setup;
  mgr_.m_imp->m_ai_event_setup = setup;
  auto* a = at<ai_mux_params>(SLOT_ai_mux_params + 0);
  a->Detect_info_flag = 1;
  a->send_msg = 1;           // the AI stream leaves it 0
  a->tracker_enable = 1;     // likewise
  a->track_low_detection_conf = 55;
  struct Case {
    int selected, enable;
  } cases[] = {{0, 1}, {1, 0}, {-1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selected);
    setup->selected = c.selected;
    VexaJournal::get().clear();
    int err = -5;
    ASSERT_EQ(video_->startAiStreaming(0, err), 0);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(last_control_arg(0, LIVE_CTRL_START), kStreamMask);
    EXPECT_TRUE(calls(0, vexa_call_t::SET, VEXA_REC_STREAM).empty());
    EXPECT_TRUE(calls(0, vexa_call_t::SET, VEXA_REC_VIDEO_ENCODER).empty());
    EXPECT_EQ(calls(0, vexa_call_t::SET, VEXA_REC_VIDEO_CAPTURE).size(), 1u);
    EXPECT_EQ(calls(0, vexa_call_t::SET, VEXA_REC_CAPTURE_DEVICE).size(), 1u);
    const auto ai = last_set<hailo_ai_param_t>(0, VEXA_REC_HAILO_AI);
    EXPECT_EQ(ai.mux, 0);
    EXPECT_EQ(ai.enable, c.enable);
    EXPECT_EQ(ai.Detect_info_flag, 1);
    EXPECT_EQ(ai.send_msg, 0);
    EXPECT_EQ(ai.tracker_enable, 0);
    EXPECT_EQ(ai.track_low_detection_conf, 0.0f);
    EXPECT_EQ(ai.ai_event_enable, 1);
    EXPECT_EQ(ai.ai_enable_gpio, 0);
    if (c.enable) {
      EXPECT_STREQ(ai.model_path, root_.at("/models_people.hef").c_str());
      EXPECT_EQ(ai.class_number, 2);
      EXPECT_EQ(ai.ai_class_mask1, 7u);
      EXPECT_EQ(ai.ai_class_mask2, 0x100000000ull);
    } else {
      EXPECT_STREQ(ai.model_path, "");
      EXPECT_EQ(ai.class_number, 0);
    }
    EXPECT_TRUE(wait_for([&] { return streaming(0); }, 5000));
    EXPECT_EQ(video_->startAiStreaming(0, err), -1);
    EXPECT_EQ(err, 17);
    EXPECT_EQ(video_->stopStreaming(0), 0);
  }
}

TEST_F(MeridStreaming, AiEncodeStreamAndCommands) {
  merid_set_device_info(&sd1_mounted);
  make();
  catalogue_model();
  video_->name_clock = [] { return static_cast<time_t>(1772352900); };  // 2026-03-01 08:15:00 UTC
  auto* g = group<AIEncodeCfg>("ai_encode");
  g->bg_quality = 11, g->bg_mode = 12, g->fg_quality = 13, g->fg_frame_rate = 14, g->bg_frame_rate = 15;
  g->fg_bitrate = 16, g->bg_bitrate = 17, g->track_fps = 18, g->send_bg_duration_seconds = 19;
  g->send_bg_each_minute = 20, g->record_to_disk = 1, g->enable_jitter_buffer = 22, g->jitter_buffer_bitrate = 23;
  g->jitter_buffer_delay = 24, g->model_index = 0, g->bg_start = 99, g->mux = 98;
  auto* a = at<ai_mux_params>(SLOT_ai_mux_params + 0);
  a->send_msg = 2, a->msg_type = 3, a->Detect_info_flag = 1, a->draw_type = 4, a->stabilizer_enable = 1;
  a->stabilizer_frames_until_givesup = 6, a->stabilizer_matching_accurary = 7, a->stabilizer_prev_weight = 8;
  a->tracker_enable = 1, a->track_frames_until_give_up = 30, a->track_low_detection_conf = 55;
  a->track_strong_detection_limit = 65, a->track_matching_accuracy = 75;
  auto* st = stream(0);
  st->protocol = 3;
  st->dstip = "127.0.0.1";
  st->dstport = 5700;
  int err = 0;
  ASSERT_EQ(video_->setStreamParams(0), 0);
  const auto ae = last_set<ai_encode_stream_params_t>(0, VEXA_REC_AI_ENCODE);
  int32_t w[14];
  std::memcpy(w, &ae, sizeof w);
  for (int i = 0; i < 14; ++i) EXPECT_EQ(w[i], i == 10 ? 1 : 11 + i) << "value " << i;
  EXPECT_STREQ(ae.text, root_.at("/sd1/D2026_03_01T08_15_00_mux1.ai").c_str());
  const auto ai = last_set<hailo_ai_param_t>(0, VEXA_REC_HAILO_AI);
  EXPECT_EQ(ai.enable, 1);
  EXPECT_EQ(ai.level, 0.0f);
  EXPECT_EQ(ai.send_msg, 2);
  EXPECT_EQ(ai.msg_type, 3);
  EXPECT_EQ(ai.Detect_info_flag, 1);
  EXPECT_EQ(ai.draw_type, 4);
  EXPECT_EQ(ai.ai_event_enable, 0);
  EXPECT_EQ(ai.stabilizer_enable, 1);
  EXPECT_EQ(ai.stabilizer_frames_until_givesup, 6);
  EXPECT_FLOAT_EQ(ai.stabilizer_matching_accurary, 0.7f);
  EXPECT_FLOAT_EQ(ai.stabilizer_prev_weight, 0.8f);
  EXPECT_EQ(ai.tracker_enable, 1);
  EXPECT_EQ(ai.track_frames_until_give_up, 30);
  EXPECT_FLOAT_EQ(ai.track_low_detection_conf, 5.5f);
  EXPECT_FLOAT_EQ(ai.track_strong_detection_limit, 6.5f);
  EXPECT_FLOAT_EQ(ai.track_matching_accuracy, 7.5f);
  EXPECT_STREQ(ai.model_path, root_.at("/models_people.hef").c_str());
  (void)err;

  // Control 150: values as stored, the draw type last, first word 0.
  VexaJournal::get().clear();
  video_->update_hailo_params(0);
  const auto hp = last_control<updateHailoParams_t>(0, LIVE_CTRL_AI_PARAMS);
  EXPECT_EQ(hp.mux, 0);
  EXPECT_EQ(hp.values[0].i, 1);
  EXPECT_EQ(hp.values[1].i, 6);
  EXPECT_FLOAT_EQ(hp.values[2].f, 7.0f);
  EXPECT_FLOAT_EQ(hp.values[3].f, 8.0f);
  EXPECT_EQ(hp.values[4].i, 1);
  EXPECT_EQ(hp.values[5].i, 0);
  EXPECT_EQ(hp.values[6].i, 30);
  EXPECT_FLOAT_EQ(hp.values[7].f, 55.0f);
  EXPECT_FLOAT_EQ(hp.values[8].f, 65.0f);
  EXPECT_FLOAT_EQ(hp.values[9].f, 75.0f);
  for (int i = 10; i < 16; ++i) EXPECT_EQ(hp.values[i].i, 0) << i;
  EXPECT_EQ(hp.values[16].i, 4);
  // Control 145: the 14 values, no file name.
  EXPECT_EQ(video_->ai_enc_params(0), 0);
  const auto c145 = last_control<ai_encode_stream_params_t>(0, LIVE_CTRL_AI_ENC_UPDATE);
  EXPECT_EQ(std::memcmp(&c145, &ae, 56), 0);
  EXPECT_STREQ(c145.text, "");
  // 146 to 149.
  update_class_t u{1, 2, 1, 70, 40};
  video_->update_ai_enc_class(0, &u);
  const auto c146 = last_control<update_class_t>(0, LIVE_CTRL_AI_CLASS_UPDATE);
  EXPECT_EQ(std::memcmp(&c146, &u, sizeof u), 0);
  ai_encode_stills_params_t sp{};
  sp.stills_mode = 5;
  sp.mode2 = 77;
  std::snprintf(sp.path, sizeof sp.path, "/sd1/stills");
  video_->save_stills_ai_enc_cmd(0, &sp);
  const auto c147 = last_control<ai_encode_stills_params_t>(0, LIVE_CTRL_AI_STILLS);
  EXPECT_EQ(c147.stills_mode, 5);
  EXPECT_EQ(c147.mode2, 5);
  EXPECT_STREQ(c147.path, "/sd1/stills");
  video_->set_region_ai_enc_cmd(0, 3);
  EXPECT_EQ(last_control_arg(0, LIVE_CTRL_AI_REGION_POLYGON), 3u);
  video_->set_debug_ai_enc_cmd(0, 9);
  EXPECT_EQ(last_control_arg(0, LIVE_CTRL_AI_DEBUG), 9u);
  // No channel: nothing sent, 0; no group: -1.
  video_->term(5);
  VexaJournal::get().clear();
  EXPECT_EQ(video_->ai_enc_params(5), 0);
  video_->update_hailo_params(5);
  video_->set_region_ai_enc_cmd(5, 1);
  video_->set_debug_ai_enc_cmd(5, 1);
  video_->save_stills_ai_enc_cmd(5, &sp);
  video_->update_ai_enc_class(5, &u);
  EXPECT_TRUE(VexaJournal::get().find(vexa_call_t::CONTROL).empty());
  drop_group("ai_encode");
  EXPECT_EQ(video_->ai_enc_params(0), -1);
  EXPECT_TRUE(VexaJournal::get().find(vexa_call_t::CONTROL).empty());
}

TEST_F(MeridStreaming, FastEncodingChangesTheRunningStream) {
  make();
  auto* st = stream(0);
  st->protocol = 0;
  st->dstip = "127.0.0.1";
  st->dstport = 5610;
  int err = 0;
  ASSERT_EQ(video_->startStreaming(0, err), 0);
  EXPECT_NE(probe_udp(5610).find("320,240"), std::string::npos);
  auto* vc = video(0);
  vc->mode_scale = 1;
  vc->dest_w = 100;
  vc->dest_h = 100;
  vc->bitrate = 10;
  vc->framerate = 1;
  vc->fps = 10;
  ASSERT_EQ(video_->setFastEncoding(0), 0);
  auto p = last_control<enc_fast_params_t>(0, LIVE_CTRL_SET_FAST_ENC);
  EXPECT_EQ(p.mask, 7u);
  EXPECT_EQ(p.bitrate, 50);
  EXPECT_EQ(p.frame_rate, 10);
  EXPECT_EQ(p.width, 180);
  EXPECT_EQ(p.height, 144);
  // The capture scales to the new size (its width a multiple of 16).
  std::string got;
  EXPECT_TRUE(wait_for([&] { return (got = probe_udp(5610)).find("176,144") != std::string::npos; }, 60000)) << got;
  // Without scaling: mask 3, no size; frame rate 0 without "framerate".
  vc->mode_scale = 0;
  vc->framerate = 0;
  vc->bitrate = 700;
  ASSERT_EQ(video_->setFastEncoding(0), 0);
  p = last_control<enc_fast_params_t>(0, LIVE_CTRL_SET_FAST_ENC);
  EXPECT_EQ(p.mask, 3u);
  EXPECT_EQ(p.bitrate, 700);
  EXPECT_EQ(p.frame_rate, 0);
  EXPECT_EQ(p.width, 0);
  EXPECT_EQ(video_->setFastEncodingBitrate(0, 20, 0), 0);
  p = last_control<enc_fast_params_t>(0, LIVE_CTRL_SET_FAST_ENC);
  EXPECT_EQ(p.mask, 3u);
  EXPECT_EQ(p.bitrate, 50);
  EXPECT_EQ(p.frame_rate, 1);
  enc_fast_params_t cur{};
  EXPECT_EQ(video_->getFastEncParams(0, cur), 0);
  EXPECT_EQ(cur.bitrate, 50);
  EXPECT_EQ(video_->stopStreaming(0), 0);
  // No channel or no group.
  video_->term(6);
  EXPECT_EQ(video_->setFastEncoding(6), -1);
  EXPECT_EQ(video_->setFastEncodingBitrate(6, 100, 10), -1);
  EXPECT_EQ(video_->getFastEncParams(6, cur), -1);
  drop_group("video1");
  EXPECT_EQ(video_->setFastEncoding(1), -1);
}

TEST_F(MeridStreaming, CellularBitRateFollowsTheReceptionQuality) {
  // 119 and 121 fall in different columns, so a look at either changes the
  // encoder in its own way.
  root_.write("/cell_bitrate.txt", "quality: 50, 119, 150\nmux 0: (5,300) (8,600) (12,900)\nmux 3: (1,100)\n");
  merid_video::MeridVideo::dyn_period_ms = 50;
  make();
  ASSERT_TRUE(video_->bitrate_table().loaded());
  group<cellularCfg>("cellular")->enable = 1;
  group<DynBitrateCellCfg>("DynBitrateCell")->mode = 1;
  // The modem's scripted reception quality, one value per look.
  std::mutex mu;
  // From the initial reference 100 the band reaches 120: 119 lies inside it,
  // 121 outside. A band ending at 105 or 115 reacts to 119 (600 first); one
  // ending at 125 ignores 121 (no 900).
  std::vector<int> script = {100, 119, 121, 60};
  size_t looks = 0;
  video_->reception_quality = [&] {
    std::lock_guard<std::mutex> lk(mu);
    const int q = script[std::min(looks, script.size() - 1)];
    ++looks;
    return q;
  };
  auto looked = [&] {
    std::lock_guard<std::mutex> lk(mu);
    return looks;
  };
  for (int m : {0, 1}) {
    stream(m)->protocol = 0;
    stream(m)->dstip = "127.0.0.1";
    stream(m)->dstport = 5620 + m;
  }
  int err = 0;
  // A mux without a row gets no bit and no loop.
  ASSERT_EQ(video_->startStreaming(1, err), 0);
  EXPECT_EQ(video_->dyn_bitrate_mask(), 0u);
  EXPECT_FALSE(video_->dyn_bitrate_running());
  // A failed start neither.
  VexaJournal::get().fail_control(LIVE_CTRL_START);
  EXPECT_EQ(video_->startStreaming(0, err), -1);
  EXPECT_EQ(err, 5);
  EXPECT_EQ(video_->dyn_bitrate_mask(), 0u);
  EXPECT_FALSE(video_->dyn_bitrate_running());
  VexaJournal::get().fail_control(-1);

  VexaJournal::get().clear();
  ASSERT_EQ(video_->startStreaming(0, err), 0);
  EXPECT_EQ(video_->dyn_bitrate_mask(), 1u);
  EXPECT_TRUE(video_->dyn_bitrate_running());
  ASSERT_TRUE(wait_for([&] { return looked() >= 8; }, 20000));
  // 100 and 119 lie within the reference band; 121 and 60 each change the encoder.
  auto sets = calls(0, vexa_call_t::CONTROL, LIVE_CTRL_SET_FAST_ENC);
  ASSERT_EQ(sets.size(), 2u);
  const auto first = sets[0].as<enc_fast_params_t>(), second = sets[1].as<enc_fast_params_t>();
  EXPECT_EQ(first.mask, 3u);
  EXPECT_EQ(first.bitrate, 900);
  EXPECT_EQ(first.frame_rate, 12);
  EXPECT_EQ(second.bitrate, 600);
  EXPECT_EQ(second.frame_rate, 8);
  EXPECT_TRUE(calls(1, vexa_call_t::CONTROL, LIVE_CTRL_SET_FAST_ENC).empty());

  // The last stop of a controlled mux ends the loop, even when the mux no
  // longer streams.
  api_->Control(video_->stream_id(0), LIVE_CTRL_STOP, reinterpret_cast<void*>(uintptr_t{LIVE_STREAM}));
  EXPECT_EQ(video_->stopStreaming(0), -1);
  EXPECT_EQ(video_->dyn_bitrate_mask(), 0u);
  EXPECT_FALSE(video_->dyn_bitrate_running());
  // Cellular off: no control.
  group<cellularCfg>("cellular")->enable = 0;
  ASSERT_EQ(video_->startStreaming(0, err), 0);
  EXPECT_EQ(video_->dyn_bitrate_mask(), 0u);
  EXPECT_EQ(video_->stopStreaming(0), 0);
  EXPECT_EQ(video_->stopStreaming(1), 0);
}

TEST_F(MeridStreaming, AudioOfTheStreamFromTheSoundCard) {
  // "hw:N,0" is the sound-card stand-in (silence).
  root_.write("/etc/asound.conf", "pcm_type.unitsim { lib \"" PCM_UNITSIM "\" }\n"
                                  "pcm.hw { @args [ CARD DEV ] @args.CARD { type string default \"0\" }\n"
                                  "  @args.DEV { type integer default 0 } type unitsim }\n");
  ::setenv("ALSA_CONFIG_PATH", root_.at("/etc/asound.conf").c_str(), 1);
  make();
  auto* st = stream(0);
  st->protocol = 0;
  st->dstip = "127.0.0.1";
  st->dstport = 5630;
  st->audio = 0;
  int err = 0;
  ASSERT_EQ(video_->startStreaming(0, err), 0);
  EXPECT_EQ(last_control_arg(0, LIVE_CTRL_START), kStreamMask | LIVE_AUDIO);
  std::string out;
  run_peer({"ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0",
            "udp://127.0.0.1:5630?timeout=20000000"},
           &out, 60000);
  EXPECT_NE(out.find("audio"), std::string::npos) << out;
  EXPECT_NE(out.find("video"), std::string::npos) << out;
  EXPECT_EQ(video_->stopStreaming(0), 0);
}

TEST_F(MeridStreaming, AiEncodeStreamSendsPacketsAndWritesTheAiFile) {
  if (!imp_test::have_tool("python3")) GTEST_SKIP() << "python3 is missing";
  merid_set_device_info(&sd1_mounted);
  std::filesystem::create_directories(root_.at("/sd1"));
  std::filesystem::create_directories(root_.at("/record/mux1"));
  ASSERT_EQ(::symlink(DETRAK_LIB, root_.at("/libdetrak.so").c_str()), 0);
  make();
  catalogue_model();
  video_->name_clock = [] { return static_cast<time_t>(1772352900); };  // 2026-03-01 08:15:00 UTC
  auto* g = group<AIEncodeCfg>("ai_encode");
  g->bg_quality = 50, g->bg_mode = 1, g->fg_frame_rate = 10, g->bg_frame_rate = 5, g->fg_bitrate = 500;
  g->bg_bitrate = 800, g->track_fps = 12, g->record_to_disk = 1, g->model_index = 0, g->enable_jitter_buffer = 0;
  auto* st = stream(0);
  st->protocol = 3;
  st->dstip = "127.0.0.1";
  st->dstport = 5710;
  ai_test::UdpCollector udp(5710);
  ASSERT_TRUE(udp.ok());
  int err = 0;
  ASSERT_EQ(video_->startStreaming(0, err), 0);
  rapidjson::Document doc;
  // The reader runs as a peer (the command runner is in dry mode here).
  auto whole_packets = [&](const std::vector<uint8_t>& bytes, const char* name) {
    const std::string path = root_.at(std::string("/") + name);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    std::string json;
    run_peer({"python3", ai_test::kReader, path, path}, &json, 60000);
    doc.Parse(json.c_str());
    if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("packets")) return 0;
    int n = 0;
    for (const auto& p : doc["packets"].GetArray()) n += p["complete"].GetBool() ? 1 : 0;
    return n;
  };
  EXPECT_TRUE(wait_for([&] { return whole_packets(udp.bytes(), "udp.bin") >= 4; }, 90000))
      << udp.datagrams() << " datagrams";
  ASSERT_TRUE(doc.IsObject() && doc.HasMember("bad_image_crc"));
  EXPECT_EQ(doc["bad_image_crc"].GetInt(), 0);
  // The AI-encode stage names its recording itself, in its record folder
  // (record 34's file name travels as storage information). Its writer
  // fills 64 KiB units before it writes, so the file may appear only when
  // the stream stops and the last unit goes out.
  EXPECT_EQ(video_->stopStreaming(0), 0);
  std::string ai_file;
  EXPECT_TRUE(wait_for([&] {
    for (const auto& e : std::filesystem::directory_iterator(root_.at("/record/mux1"))) {
      if (e.path().extension() == ".ai" && e.file_size() > 0) ai_file = e.path().string();
    }
    return !ai_file.empty();
  }, 10000));
  EXPECT_NE(ai_file.find("_mux1.ai"), std::string::npos) << ai_file;
  std::ifstream f(ai_file, std::ios::binary);
  const std::vector<uint8_t> rec((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_GE(whole_packets(rec, "file.bin"), 1);
}

}  // namespace
