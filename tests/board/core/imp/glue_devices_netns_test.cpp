// The board core's streaming-server glue with real clients (ffprobe, ffmpeg,
// GStreamer) on RTSP 554 and RTMP 556, the WebRTC gateway file and
// commands, the ONVIF parameter block, the stream description per audio
// rate, the sensors and their mode choice in the configuration, the mixer
// commands, the display list and the panorama personality.
#include <libconfig.h++>

#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <algorithm>
#include <mutex>
#include <sstream>

#include "imp_fixture.h"
#include "live_tuning.h"
#include "panorama.h"
#include "unit_wait.h"

namespace imp_test {
namespace {

std::string read_file(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool listens(int port) {
  return run_peer({"sh", "-c", "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port)}) == 0;
}

// Counts rtsp_init calls through a wrapper of the server table.
std::atomic<int> g_rtsp_inits{0};
const rtspserver_api_t* g_real_rtsp = nullptr;
int counting_init(rtsp_configure_t* c) {
  g_rtsp_inits++;
  return g_real_rtsp->rtsp_init(c);
}
rtspserver_api_t g_counting_rtsp;

// Records what Set sends and which streams close, forwarding to the real table.
std::mutex g_seen_mu;
std::map<std::pair<int, int>, std::string> g_sent;  // (id, record) -> bytes
std::vector<int> g_closed;
const vexaapi_t* g_real_api = nullptr;
vexaapi_t g_seen_api;
int seen_set(int id, int code, ...) {
  va_list ap;
  va_start(ap, code);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  const int n = vexa_record_size(code);
  if (arg && n > 0) {
    std::lock_guard<std::mutex> g(g_seen_mu);
    g_sent[{id, code}] = std::string(static_cast<const char*>(arg), static_cast<size_t>(n));
  }
  return g_real_api->Set(id, code, arg);
}
void seen_close(int id) {
  {
    std::lock_guard<std::mutex> g(g_seen_mu);
    g_closed.push_back(id);
  }
  g_real_api->StreamClose(id);
}
std::map<int, virtual_frame_setup_t> g_vf;  // id -> last Control 127
std::map<int, int> g_use_vf;                 // id -> last Control 128
int seen_control(int id, int code, ...) {
  va_list ap;
  va_start(ap, code);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  {
    std::lock_guard<std::mutex> g(g_seen_mu);
    if (code == LIVE_CTRL_SET_VIRTUAL_FRAME && arg) g_vf[id] = *static_cast<virtual_frame_setup_t*>(arg);
    if (code == LIVE_CTRL_USE_VIRTUAL_FRAME) g_use_vf[id] = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  }
  return g_real_api->Control(id, code, arg);
}
virtual_frame_setup_t sent_vf(int id) {
  std::lock_guard<std::mutex> g(g_seen_mu);
  return g_vf[id];
}
int use_virtual(int id) {
  std::lock_guard<std::mutex> g(g_seen_mu);
  return g_use_vf.count(id) ? g_use_vf[id] : -1;
}
template <class T>
T sent(int id, int code) {
  T r{};
  std::lock_guard<std::mutex> g(g_seen_mu);
  const std::string& b = g_sent[{id, code}];
  if (b.size() == sizeof r) std::memcpy(static_cast<void*>(&r), b.data(), sizeof r);
  return r;
}

class Glue : public Imp {
 protected:
  rtsp_setup* server(int rtsp_port, int rtmp_port) {
    auto* rs = at<rtsp_setup>(SLOT_rtsp_setup);
    rs->mode = 1;
    rs->RTSP_port = rtsp_port;
    rs->RTMP_port = rtmp_port;
    return rs;
  }
  std::string cmd_log() { return read_file(root_.at("/cmd.log")); }
};

// ---------------------------------------------------------------------------
// Real clients against the server, H.264 and H.265

class GlueCodec : public Glue, public testing::WithParamInterface<int> {};

TEST_P(GlueCodec, ClientsPlayMux2) {
  for (const char* t : {"ffprobe", "ffmpeg", "gst-launch-1.0", "timeout"})
    if (!have_tool(t)) GTEST_SKIP() << t << " is not installed";
  const int codec = GetParam();
  server(554, 556);
  channel(1, 3);
  at<video_extended_codec>(SLOT_video_extended_codec + 1)->codec = codec;
  start_imp();
  const std::string name = codec == 4 ? "hevc" : "h264";
  for (const std::string transport : {"udp", "tcp"}) {
    std::string out;
    EXPECT_EQ(run_peer({"ffprobe", "-v", "error", "-rtsp_transport", transport, "-select_streams", "v:0",
                        "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0",
                        "rtsp://127.0.0.1:554/mux2"},
                       &out, 60000),
              0);
    EXPECT_NE(out.find(name + ",320,240"), std::string::npos) << transport << ": " << out;
  }
  std::string sdp;
  EXPECT_EQ(run_peer({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries", "stream=codec_name", "-of",
                      "csv=p=0", "rtsp://127.0.0.1:554/mux2.sdp"},
                     &sdp, 60000),
            0);
  EXPECT_NE(sdp.find(name), std::string::npos) << sdp;
  // GStreamer plays for 5 s: still running (124) with buffers reaching the sink.
  std::string gst;
  EXPECT_EQ(run_peer({"timeout", "-s", "INT", "5", "gst-launch-1.0", "-v", "rtspsrc",
                      "location=rtsp://127.0.0.1:554/mux2", "protocols=tcp", "!", "fakesink", "silent=false"},
                     &gst, 60000),
            124);
  EXPECT_NE(gst.find("chain"), std::string::npos) << gst.substr(0, 2000);
  // RTMP carries H.264 only (FLV has no H.265).
  const int rtmp = run_peer({"ffmpeg", "-v", "error", "-i", "rtmp://127.0.0.1:556/live/mux2", "-t", "5", "-f", "null",
                             "-"},
                            nullptr, 60000);
  if (codec == 4)
    EXPECT_NE(rtmp, 0);
  else
    EXPECT_EQ(rtmp, 0);
}

INSTANTIATE_TEST_SUITE_P(Codecs, GlueCodec, testing::Values(1, 4));

TEST_F(Glue, CredentialsAreAskedByBothServers) {
  if (!have_tool("ffprobe") || !have_tool("ffmpeg")) GTEST_SKIP() << "ffmpeg/ffprobe missing";
  auto* rs = server(554, 556);
  rs->need_auth = 1;
  rs->user_name = "viewer";
  rs->password = "s3cret-pass";
  channel(1, 3);
  at<video_extended_codec>(SLOT_video_extended_codec + 1)->codec = 1;
  start_imp();
  auto probe = [&](const std::string& url) {
    return run_peer({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries", "stream=codec_name", "-of",
                     "csv=p=0", url},
                    nullptr, 60000);
  };
  EXPECT_NE(probe("rtsp://127.0.0.1:554/mux2"), 0);
  EXPECT_NE(probe("rtsp://viewer:wrong@127.0.0.1:554/mux2"), 0);
  EXPECT_EQ(probe("rtsp://viewer:s3cret-pass@127.0.0.1:554/mux2"), 0);
  auto rtmp = [&](const std::string& url) {
    return run_peer({"ffmpeg", "-v", "error", "-i", url, "-t", "2", "-f", "null", "-"}, nullptr, 60000);
  };
  EXPECT_NE(rtmp("rtmp://127.0.0.1:556/live/mux2"), 0);
  EXPECT_EQ(rtmp("rtmp://127.0.0.1:556/live/mux2?user=viewer&pass=s3cret-pass"), 0);
}

TEST_F(Glue, RtmpPortAloneStartsNoServer) {
  server(0, 556);
  g_real_rtsp = g_board_media.rtsp;
  g_counting_rtsp = *g_real_rtsp;
  g_counting_rtsp.rtsp_init = counting_init;
  g_board_media.rtsp = &g_counting_rtsp;
  g_rtsp_inits = 0;
  const char* probes = "/proc/sys/net/ipv4/tcp_keepalive_probes";
  root_.write(probes, "9\n");
  start_imp();
  // The task ran (it sets the keep-alive) but started no server.
  EXPECT_TRUE(unit_test::wait_until([&] { return read_file(root_.at(probes)) == "1\n"; }, 10000));
  EXPECT_EQ(g_rtsp_inits.load(), 0);
  EXPECT_FALSE(listens(554));
  EXPECT_FALSE(listens(556));
  imp_.reset();
}

// ---------------------------------------------------------------------------
// Stream description, WebRTC, ONVIF

TEST_F(Glue, StreamDescriptionPerAudioRateAndLongCredentials) {
  auto* ch = channel(2, 3);
  ch->audio_src = 0;
  auto* rs = at<rtsp_setup>(SLOT_rtsp_setup);
  rs->need_auth = 1;
  rs->user_name = std::string(32, 'u');
  rs->password = std::string(32, 'w') + "tail";
  imp_ = std::make_unique<qbrx_imp>();
  ASSERT_EQ(imp_->init_cam_handle(), 0);
  const struct {
    int code, rate;
  } rates[] = {{0, 8000}, {1, 44100}, {2, 48000}, {3, 44100}};
  for (const auto& r : rates) {
    at<audio_source>(SLOT_audio_source + 0)->sample_rate = r.code;
    mux_config_s c{};
    qbrx_imp::get_mux_info_callback(imp_.get(), 2, &c);
    EXPECT_EQ(c.srate, r.rate) << r.code;
    EXPECT_EQ(c.channels, 2);
    EXPECT_EQ(c.audio_e, 1);
    EXPECT_EQ(c.data_e, 0);
    EXPECT_EQ(std::string(c.username, 32), std::string(32, 'u'));
    EXPECT_EQ(std::string(c.pass, 32), std::string(32, 'w'));
  }
  ch->data_src = 1;
  mux_config_s d{};
  qbrx_imp::get_mux_info_callback(imp_.get(), 2, &d);
  EXPECT_EQ(d.data_e, 1);
  EXPECT_EQ(d.data_type, 1);
}

TEST_F(Glue, WebRtcGatewayFileAndCommands) {
  server(554, 0)->need_auth = 1;
  at<rtsp_setup>(SLOT_rtsp_setup)->password = "gw-secret";
  auto* wr = at<web_rtc>(SLOT_web_rtc);
  wr->mode = 1;
  wr->port = 8889;
  at<web_rtc_per_mux>(SLOT_web_rtc_per_mux + 1)->mode = 1;
  at<web_rtc_per_mux>(SLOT_web_rtc_per_mux + 3)->mode = 1;
  at<web_rtc_per_mux>(SLOT_web_rtc_per_mux + 5)->mode = 2;
  root_.write("/webrtc.yml", "old contents that must go\n");
  imp_ = std::make_unique<qbrx_imp>();
  EXPECT_EQ(imp_->setup_web_rtc(), 0);
  const std::string want =
      "webrtc: yes\n"
      "webrtcAddress: :8889\n"
      "webrtcAllowOrigin: '*'\n"
      "\n"
      "paths:\n"
      "  mux2:\n"
      "    source: rtsp://127.0.0.1:554/mux2\n"
      "    sourceOnDemand: yes\n"
      "    sourceOnDemandCloseAfter: 4s\n"
      "\n"
      "  mux4:\n"
      "    source: rtsp://127.0.0.1:554/mux4\n"
      "    sourceOnDemand: yes\n"
      "    sourceOnDemandCloseAfter: 4s\n"
      "\n";
  EXPECT_EQ(read_file(root_.at("/webrtc.yml")), want);
  EXPECT_EQ(read_file(root_.at("/webrtc.yml")).find("gw-secret"), std::string::npos);
  const std::string program = root_.at("/webrtc"), yml = root_.at("/webrtc.yml");
  EXPECT_EQ(cmd_log(), "killall " + program + "\n" + program + " " + yml + " &\n");

  // Port 0: the file stays as it is, the gateway still starts.
  wr->port = 0;
  root_.write("/cmd.log", "");
  root_.write("/webrtc.yml", "kept\n");
  imp_->setup_web_rtc();
  EXPECT_EQ(read_file(yml), "kept\n");
  EXPECT_EQ(cmd_log(), "killall " + program + "\n" + program + " " + yml + " &\n");

  // Nothing enabled: only the stop.
  wr->mode = 0;
  root_.write("/cmd.log", "");
  imp_->setup_web_rtc();
  EXPECT_EQ(cmd_log(), "killall " + program + "\n");
}

TEST_F(Glue, OnvifParameterBlock) {
  auto* rs = server(8554, 0);
  rs->need_auth = 1;
  rs->user_name = "onvif-user";
  rs->password = std::string(120, 'p');
  auto* os = at<onvif_setup>(SLOT_onvif_setup);
  os->enable = 1;
  os->tx_protocol_type = 2;
  os->forward_port = 9000;
  auto* pd = at<pelco_d>(SLOT_pelco_d);
  pd->uart_speed = 4;
  pd->address = 7;
  auto* ch = channel(1, 3);
  ch->audio_src = 1;
  at<video_encoding_quality>(SLOT_video_encoding_quality + 1)->bitrate = 2500;
  at<audio_source>(SLOT_audio_source + 1)->codec = 7;
  at<audio_source>(SLOT_audio_source + 1)->sample_rate = 2;
  at<video_encoding_quality>(SLOT_video_encoding_quality + 5)->bitrate = 900;
  imp_ = std::make_unique<qbrx_imp>();
  ASSERT_EQ(imp_->onvif_set_params(), 0);
  onvif_params_block_t b{};
  ASSERT_TRUE(get_stored_onvif_params(&b));
  auto word = [&](size_t off) {
    int32_t v;
    std::memcpy(&v, b.bytes + off, 4);
    return v;
  };
  EXPECT_EQ(word(0), 1);
  EXPECT_STREQ(reinterpret_cast<const char*>(b.bytes + 4), "onvif-user");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.bytes + 104)), std::string(99, 'p'));
  EXPECT_EQ(word(204), 1);
  EXPECT_EQ(word(208), 8554);
  EXPECT_EQ(word(212), 1);
  EXPECT_EQ(word(216), 2);
  EXPECT_EQ(word(220), 9000);
  EXPECT_EQ(word(224), 4);
  EXPECT_EQ(word(228), 7);
  const size_t e1 = 232 + 24, e5 = 232 + 5 * 24;
  EXPECT_EQ(word(e1 + 0), kCamera);
  EXPECT_EQ(word(e1 + 4), 3);
  EXPECT_EQ(word(e1 + 8), 2500);
  EXPECT_EQ(word(e1 + 12), 1);
  EXPECT_EQ(word(e1 + 16), 7) << "entry 1 carries audio input 1";
  EXPECT_EQ(word(e1 + 20), 2);
  EXPECT_EQ(word(e5 + 8), 900);
  EXPECT_EQ(word(e5 + 16), 0) << "entries past 1 carry no audio";
  EXPECT_EQ(word(e5 + 20), 0);
}

// ---------------------------------------------------------------------------
// Sensors, mixer, displays

TEST_F(Glue, SensorModeChoiceIsKeptAndUsed) {
  imp_ = std::make_unique<qbrx_imp>();
  ASSERT_EQ(imp_->init_cam_handle(), 0);
  ASSERT_TRUE(unit_test::wait_until([&] { return camera_locked(); }, 10000));
  sensor_info_t dummy{};
  EXPECT_EQ(imp_->get_sensor_device_info(31, &dummy), -1);
  EXPECT_EQ(imp_->get_sensor_device_info(-1, &dummy), -1);
  EXPECT_GE(imp_->get_sensors_devices_count(), 1);
  EXPECT_EQ(imp_->get_cameras_count(), 21);
  constexpr int kSensor = 2;
  sensor_info_t si{};
  ASSERT_EQ(imp_->get_sensor_device_info(kSensor, &si), 0);
  ASSERT_EQ(si.modes.size(), 2u);
  ASSERT_NE(si.uid, 0u);
  camera_mode_info_t m{};
  int format = -1, out = 7;
  ASSERT_EQ(imp_->get_sensor_device_modes_info(kSensor, 1, &m, &format, &out), 0);
  EXPECT_EQ(m.width, 640u);
  EXPECT_EQ(format, 1) << "YUYV";
  EXPECT_EQ(out, 0);
  EXPECT_EQ(imp_->get_sensor_device_modes_info(kSensor, 2, &m, &format, &out), -1);

  ASSERT_EQ(imp_->select_sensor_device_mode(kSensor, 1), 0);
  cam_info_t info;
  ASSERT_EQ(imp_->get_cam_info(kCamera, &info), 0);
  EXPECT_EQ(info.width, 640);
  EXPECT_EQ(info.height2, 480);
  // The choice is in the main file (read back with libconfig).
  auto read_entry = [&](const char* key) {
    libconfig::Config c;
    c.readFile(root_.at("/management/qbrx_1.cfg").c_str());
    int v = -1;
    c.lookup("qbrx.cam_mode.camdev0").lookupValue(key, v);
    return v;
  };
  EXPECT_EQ(static_cast<uint32_t>(read_entry("video_uuid")), si.uid);
  EXPECT_EQ(read_entry("mode_no"), 1);
  EXPECT_EQ(read_entry("res_width"), 640);
  EXPECT_EQ(read_entry("res_height"), 480);
  EXPECT_EQ(read_entry("fps"), 15);
  EXPECT_EQ(read_entry("color_type"), 1);
  // A mode past the list: stored, the size kept, and the camera falls back to mode 0.
  ASSERT_EQ(imp_->select_sensor_device_mode(kSensor, 2), 0);
  EXPECT_EQ(read_entry("mode_no"), 2);
  EXPECT_EQ(read_entry("res_width"), 640);
  ASSERT_EQ(imp_->get_cam_info(kCamera, &info), 0);
  EXPECT_EQ(info.width, 320);
}

TEST(MixerCommands, InputsAndSpeakerLines) {
  using V = std::vector<std::vector<std::string>>;
  const V head = {{"amixer", "-c1", "sset", "Left Output Mixer Boost Bypass", "off"},
                  {"amixer", "-c1", "-M", "sset", "ADC PCM", "100%"},
                  {"amixer", "-c1", "-M", "sset", "Capture", "0%"}};
  auto sw = [](const char* n, const char* s) { return std::vector<std::string>{"amixer", "-c1", "-M", "sset", n, s}; };
  V in0 = head;
  in0.insert(in0.end(), {sw("Left Boost Mixer LINPUT1", "off"), sw("Right Boost Mixer RINPUT1", "off"),
                         sw("Left Boost Mixer LINPUT2", "on"), sw("Right Boost Mixer RINPUT2", "on"),
                         sw("Left Input Boost Mixer LINPUT2", "55%")});
  V in1 = head;
  in1.insert(in1.end(), {sw("Left Boost Mixer LINPUT1", "on"), sw("Right Boost Mixer RINPUT1", "on"),
                         sw("Left Boost Mixer LINPUT2", "off"), sw("Right Boost Mixer RINPUT2", "off"),
                         sw("Left Input Boost Mixer LINPUT1", "55%")});
  V in1_stereo = in1, in1_mono = in1;
  in1_stereo.push_back(sw("Left Input Boost Mixer RINPUT1", "55%"));
  in1_mono.push_back(sw("Left Input Boost Mixer LINPUT3", "55%"));
  EXPECT_EQ(audio_input_commands(1, 150, -5, 55, 0, 0), in0);
  EXPECT_EQ(audio_input_commands(1, 150, -5, 55, 1, 1), in1_stereo);
  EXPECT_EQ(audio_input_commands(1, 150, -5, 55, 1, 0), in1_mono);
  EXPECT_EQ(audio_input_commands(1, 150, -5, 55, 2, 1), head);
  EXPECT_EQ(audio_output_commands(0, 0), (V{{"amixer", "-c0", "set", "Speaker", "0%", "unmute"}}));
  EXPECT_EQ(audio_output_commands(0, 250), (V{{"amixer", "-c0", "set", "-M", "Speaker", "100%", "unmute"},
                                             {"amixer", "-c0", "-M", "set", "Playback", "80%", "unmute"}}));
  EXPECT_EQ(audio_output_commands(2, 40)[0][5], "40%");
}

int card_one() { return 1; }
int no_card() { return -1; }

TEST_F(Glue, AudioSettingsAreStoredAndSentToTheMixer) {
  imp_ = std::make_unique<qbrx_imp>();
  qbrx_imp::set_audio_card_lookup(&card_one);
  audio_channel_params_t p{};
  p.channel = 1;
  p.codec = 2;  // G.726: 8-bit mono at 32 kbit/s whatever is asked
  p.sample_rate = 2;
  p.bitrate = 64000;
  p.bits_per_sample = 16;
  p.channels = 2;
  p.adc_gain = 70;
  p.cap_gain = 60;
  p.left_mixer_gain = 200;
  p.input = 1;
  p.sterio_enable = 1;
  root_.write("/cmd.log", "");
  EXPECT_EQ(imp_->set_audio_params(&p), 0);
  std::string want;
  for (const auto& c : audio_input_commands(1, 70, 60, 100, 1, 1)) want += cmdr_quote(c) + "\n";
  EXPECT_EQ(cmd_log(), want);
  EXPECT_NE(cmd_log().find("'Left Input Boost Mixer RINPUT1' 100%"), std::string::npos);
  audio_channel_params_t back{};
  back.channel = 1;
  ASSERT_EQ(imp_->get_audio_params(&back), 0);
  EXPECT_EQ(back.sample_rate, 0);
  EXPECT_EQ(back.bitrate, 32000);
  EXPECT_EQ(back.bits_per_sample, 8);
  EXPECT_EQ(back.channels, 1);
  EXPECT_EQ(back.left_mixer_gain, 200) << "stored as asked; only the mixer clamps";

  // No sound card: -1, nothing run, the record still stored and written.
  qbrx_imp::set_audio_card_lookup(&no_card);
  root_.write("/cmd.log", "");
  p.codec = 4;
  p.bitrate = 16000;
  EXPECT_EQ(imp_->set_audio_params(&p), -1);
  EXPECT_EQ(imp_->set_audio_output(0), -1);
  EXPECT_EQ(cmd_log(), "");
  qbxr_cfg fresh;
  fresh.read_cfg();
  auto* as = fresh.at<audio_source>(SLOT_audio_source + 1);
  EXPECT_EQ(as->codec, 4);
  EXPECT_EQ(as->sample_rate, 1);
  EXPECT_EQ(as->bitrate, 32000);
  qbrx_imp::set_audio_card_lookup(nullptr);
  p.channel = 2;
  EXPECT_EQ(imp_->set_audio_params(&p), -1);
}

TEST_F(Glue, DisplayListIsCopiedOut) {
  imp_ = std::make_unique<qbrx_imp>();
  const std::string first = imp_->get_display_by_i(0);
  EXPECT_NE(first.find("640"), std::string::npos) << first;
  EXPECT_EQ(imp_->get_display_by_i(3), "");
  EXPECT_EQ(imp_->get_display_by_i(-1), "");
  EXPECT_EQ(imp_->get_display_by_i(0), first) << "index 0 fetches the list again";
}

// ---------------------------------------------------------------------------
// Panorama personality

TEST_F(Glue, PanoramaOpensConfiguresAndClosesItsMuxes) {
  channel(0, 3);                                                       // the simulated camera
  channel(1, 3)->video_uuid = QBRX_CAM_NET_STREAM;                     // a network source
  channel(2, 3)->video_uuid = 10;                                      // a sensor that is not there: no picture
  at<net_streaming>(SLOT_net_streaming + 1)->url = "udp://127.0.0.1:47900";
  at<camera_lose>(SLOT_camera_lose + 2)->action = 2;
  at<video_encoding_quality>(SLOT_video_encoding_quality + 0)->bitrate = 1500;
  at<video_encoding_quality>(SLOT_video_encoding_quality + 0)->gop = 25;
  auto* ps = at<panorama_setup>(SLOT_panorama_setup);
  ps->bg_width = 1920;
  ps->bg_hight = 1080;
  ps->bg_color = 0x101010;
  ps->cameras_position[0] = 10;
  ps->cameras_position[3] = 40;
  ps->muxes[0] = 0;
  ps->muxes[1] = 1;
  ps->muxes[2] = 2;
  ps->active = 1;
  g_real_api = api_;
  g_seen_api = *api_;
  g_seen_api.Set = seen_set;
  g_seen_api.StreamClose = seen_close;
  g_seen_api.Control = seen_control;
  g_board_media.api = &g_seen_api;
  {
    std::lock_guard<std::mutex> g(g_seen_mu);
    g_sent.clear();
    g_closed.clear();
    g_vf.clear();
    g_use_vf.clear();
  }
  imp_ = std::make_unique<qbrx_imp>();
  ASSERT_EQ(imp_->init_cam_handle(), 0);
  ASSERT_TRUE(unit_test::wait_until([&] { return camera_locked(); }, 10000));
  ASSERT_EQ(start_panorama_app(imp_.get()), 0);
  int ids[3];
  for (int mux = 0; mux < 3; ++mux) {
    ids[mux] = pano.stream_id(mux);
    EXPECT_NE(ids[mux], 0) << mux;
  }
  EXPECT_EQ(pano.stream_id(3), 0);
  video_capture_params_t vc{};
  ASSERT_EQ(api_->Get(ids[0], VEXA_REC_VIDEO_CAPTURE, &vc), 0);
  EXPECT_EQ(vc.width, 320);
  EXPECT_EQ(vc.height, 240);
  video_encoder_params_t ve{};
  ASSERT_EQ(api_->Get(ids[0], VEXA_REC_VIDEO_ENCODER, &ve), 0);
  EXPECT_EQ(ve.codec, 4);
  EXPECT_EQ(ve.bitrate, 1500);
  EXPECT_EQ(ve.gop, 25);
  EXPECT_EQ(ve.width, 320);
  {
    video_capture_params_t v{};
    ASSERT_EQ(api_->Get(ids[2], VEXA_REC_VIDEO_CAPTURE, &v), 0);
    EXPECT_EQ(v.width, 720) << "no picture: the virtual frame's size";
    EXPECT_EQ(v.height, 576);
    EXPECT_EQ(v.fps, 30);
    EXPECT_EQ(sent<video_capture_params_t>(ids[2], VEXA_REC_VIDEO_CAPTURE).fourcc, kYUYV);
    const auto vf = sent_vf(ids[2]);
    EXPECT_STREQ(vf.text, "No Input Video");
    EXPECT_EQ(vf.width, 720);
    EXPECT_EQ(vf.height, 576);
    EXPECT_EQ(vf.fg_word, 0xFFFFFFFFu) << "lost-camera action 2: the second colour";
    EXPECT_EQ(use_virtual(ids[2]), 1);
    EXPECT_EQ(use_virtual(ids[0]), 0);
    EXPECT_EQ(sent_vf(ids[0]).bg_word, 0xFFFFFFFFu);
  }
  EXPECT_EQ(sent<capture_device_params_t>(ids[1], VEXA_REC_CAPTURE_DEVICE).is_net_camera, 1);
  EXPECT_STREQ(sent<capture_device_params_t>(ids[1], VEXA_REC_CAPTURE_DEVICE).url, "udp://127.0.0.1:47900");
  // The canvas goes to mux 0's stream (its Get is the stream's own, so the record sent is checked).
  const auto pp = sent<panorama_setup_params_t>(ids[0], VEXA_REC_PANORAMA);
  EXPECT_EQ(pp.bg_width, 1920);
  EXPECT_EQ(pp.bg_hight, 1080);
  EXPECT_EQ(pp.bg_color, 0x101010);
  EXPECT_EQ(pp.x1, 10);
  EXPECT_EQ(pp.y2, 40);
  EXPECT_EQ(pp.muxes[1], 1);
  EXPECT_EQ(pp.muxes[2], 2);
  EXPECT_EQ(pp.active, 1);
  // A board-core stream that is not the panorama's stays open at stop.
  stream_open_params_t op{VEXA_STREAM_LIVE, 5};
  int other = 0;
  ASSERT_EQ(api_->StreamOpen(&op, &other), 0);
  ASSERT_EQ(stop_panorama_app(), 0);
  for (int mux = 0; mux < 3; ++mux) EXPECT_EQ(pano.stream_id(mux), 0);
  {
    std::lock_guard<std::mutex> g(g_seen_mu);
    std::vector<int> closed = g_closed, want = {ids[0], ids[1], ids[2]};
    std::sort(closed.begin(), closed.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(closed, want) << "exactly the panorama's streams";
  }
  api_->StreamClose(other);

  // A mux byte above 7 is skipped.
  ps->muxes[1] = 9;
  ASSERT_EQ(start_panorama_app(imp_.get()), 0);
  EXPECT_NE(pano.stream_id(0), 0);
  EXPECT_EQ(pano.stream_id(1), 0);
  stop_panorama_app();
}

// Picture-in-picture: streaming a master mux prepares each source mux of its
// mask with the capture and AI records only; nothing of a source starts.
TEST_F(Glue, PipMasterPreparesItsSources) {
  channel(0, 3);
  channel(1, 3);
  auto* pip = at<pip_setup>(SLOT_pip_setup + 0);
  pip->mode = 1;
  pip->pip_mux_mask = 0x6;  // muxes 1 and 2; mux 2 has no camera
  g_real_api = api_;
  g_seen_api = *api_;
  g_seen_api.Set = seen_set;
  g_seen_api.StreamClose = seen_close;
  g_seen_api.Control = seen_control;
  g_board_media.api = &g_seen_api;
  {
    std::lock_guard<std::mutex> g(g_seen_mu);
    g_sent.clear();
    g_closed.clear();
  }
  imp_ = std::make_unique<qbrx_imp>();
  ASSERT_EQ(imp_->init_cam_handle(), 0);
  ASSERT_TRUE(unit_test::wait_until([&] { return camera_locked(); }, 10000));
  ASSERT_EQ(imp_->start_streaming(0), 0);
  const int id1 = m_mux[1].load();
  ASSERT_NE(id1, 0) << "the source's stream is open";
  EXPECT_EQ(m_mux[2].load(), 0) << "a source without a camera is closed again";
  EXPECT_EQ(m_mux[0].load(), 0) << "the master itself is left to the scheduler";
  std::set<int> codes;
  {
    std::lock_guard<std::mutex> g(g_seen_mu);
    for (const auto& e : g_sent)
      if (e.first.first == id1) codes.insert(e.first.second);
  }
  EXPECT_EQ(codes, (std::set<int>{VEXA_REC_VIDEO_CAPTURE, VEXA_REC_HAILO_AI}));
  const auto vc = sent<video_capture_params_t>(id1, VEXA_REC_VIDEO_CAPTURE);
  EXPECT_EQ(vc.width, 320);
  EXPECT_EQ(vc.fourcc, kYUYV);
  EXPECT_EQ(vc.source_kind, 0);
  EXPECT_EQ(vc.deinterlace, 0);
  EXPECT_EQ(sent<hailo_ai_param_t>(id1, VEXA_REC_HAILO_AI).mux, 1);
  EXPECT_EQ(active_raw(1), 0u) << "nothing started";
  EXPECT_EQ(imp_->get_wanted_mux_action(0), MUX_ACT_STREAM);
  std::string text;
  cam_driver_t drv;
  EXPECT_EQ(imp_->get_cam_sci(2, 0, text), -1);
  EXPECT_EQ(imp_->get_camera_driver(0, -1, drv), -1);
}

}  // namespace
}  // namespace imp_test
