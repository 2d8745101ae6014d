// The Merid video control in-process over the built libvexadvr.so with the
// simulated camera: the channels' life, the parameter records as the library
// received them (journal of the entry table), streams read by ffprobe, the
// overlay measured by OpenCV, the mixer commands, the camera selection read
// back with libconfig, the activity word, motion detection from the moving
// test picture and the ONVIF start checked with xmllint.
#include <libconfig.h++>
#include <opencv2/imgproc.hpp>

#include <dlfcn.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "imp_fixture.h"
#include "live_tuning.h"
#include "merid/merid_imp.h"
#include "merid/merid_manager.h"
#include "merid_cfg/merid_cfg.h"
#include "merid_cfg/merid_cfg_groups.h"
#include "merid_video/merid_video.h"
#include "onvif/onvif_glue.h"
#include "onvif_qbrx.h"
#include "vexa_codes.h"
#include "vexa_journal.h"

namespace {

using imp_test::kCamera;
using imp_test::run_peer;
using unit_test::vexa_call_t;
using unit_test::VexaJournal;

// Runs a MeridVideo object against the real library and compares what reached the library, the
// shell or the event sink with the settings that caused it. The main fixture loads a settings
// store and lends it to the manager; tests edit its groups in place, call one control method and
// read the resulting records from the journal, a singleton that is cleared before a step so that
// old records do not count. The board core must be running and bound, and the journal installed,
// before the control is built, since building it opens the channels. The ONVIF fixture adds a
// network interface and a server plug-in on top.
struct EngineDouble : MeridEvents {
  int vmd_trigger_callback(int mux, int event) override {
    std::lock_guard<std::mutex> lk(mu);
    got.emplace_back(mux, event);
    return 0;
  }
  // Hands out a copy made under the lock, so a test can poll while the callback is still
  // appending.
  std::vector<std::pair<int, int>> events() {
    std::lock_guard<std::mutex> lk(mu);
    return got;
  }
  std::mutex mu;
  std::vector<std::pair<int, int>> got;
};

// Owns the settings store, the event sink and the video control; the manager holds plain pointers
// to the first two. The board object is created with a bare new in start_imp_only and deleted in
// TearDown, so a test must not delete it or put another in its place.
class MeridVideoTest : public imp_test::Imp {
 protected:
  void SetUp() override {
    Imp::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before anything is built on a base that is not ready.
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = std::make_unique<MeridCFG>();
    store_->load();
    mgr_.m_cfg = store_.get();
    mgr_.m_events = &engine_;
    // The two delays are static members and outlive this test's object. They are shortened here so
    // the ONVIF tests need not wait long, and TearDown puts the normal constants back for the
    // tests that follow.
    merid_video::MeridVideo::onvif_first_delay_ms = 300;
    merid_video::MeridVideo::onvif_delay_ms = 100;
    for (int m = 0; m < merid_video::MUXES; ++m) stream(m)->video_src = kCamera;
  }
  // The order matters. The control goes first, because its destructor closes channels and still
  // needs the board core, the settings and the journal. Then the board is unbound and the
  // manager's pointers are cleared before its object is deleted. If make was not reached, the
  // pointers are null and the reset and delete do nothing.
  void TearDown() override {
    video_.reset();
    merid_bind_board(nullptr);
    mgr_.m_events = nullptr;
    mgr_.m_cfg = nullptr;
    delete mgr_.m_imp;
    mgr_.m_imp = nullptr;
    VexaJournal::get().uninstall();
    qbrx_imp::set_audio_card_lookup(nullptr);
    merid_video::MeridVideo::onvif_first_delay_ms = merid_video::ONVIF_FIRST_DELAY_MS;
    merid_video::MeridVideo::onvif_delay_ms = merid_video::ONVIF_DELAY_MS;
    Imp::TearDown();
  }
  // Starts the board core and builds the video control (Pyrrin: application 6).
  void make(bool pyrrin = false) {
    start_imp_only(pyrrin);
    video_ = std::make_unique<merid_video::MeridVideo>(&mgr_);
  }
  // Everything but the video control itself.
  void start_imp_only(bool pyrrin = false) {
    // The application number has to be in place before the board core starts and the control is
    // built, as it decides whether the channels work in pairs. Installing the journal last keeps
    // the start-up calls out of it, while the opens made by the control's constructor are caught.
    at<app_in_board>(SLOT_app_in_board)->app = pyrrin ? merid_video::APP_PYRRIN : 8;
    mgr_.m_imp = new MeridImp(&mgr_);
    start_imp();
    merid_bind_board(imp_.get());
    onvif_bind_qbrx(imp_.get());
    VexaJournal::get().install();
  }
  template <class T>
  T* group(const std::string& name) {
    CfgItem* item = nullptr;
    EXPECT_EQ(store_->getCFGGroupPTR(name, item), 0) << name;
    // The result points at the live group, so an edit takes effect at the next control call
    // without a reload. It is null if the name is unknown or the group has another type; the tests
    // use it unchecked, so the name and type must match a group that has not been dropped.
    return dynamic_cast<T*>(item);
  }
  streamCfg* stream(int mux) { return group<streamCfg>("stream" + std::to_string(mux)); }
  videoCfg* video(int mux) { return group<videoCfg>("video" + std::to_string(mux)); }
  // Takes the group out of the list in memory, so the next lookup of that name fails as it would
  // with incomplete settings. A name that is not in the list changes nothing.
  void drop_group(const std::string& name) {
    auto& items = store_->items;
    items.erase(std::remove_if(items.begin(), items.end(), [&](const auto& i) { return i->name == name; }),
                items.end());
  }
  // The last record of `code` set on `mux`'s channel.
  template <class T>
  T last_set(int mux, int code) {
    auto sets = VexaJournal::get().find(vexa_call_t::SET, code, video_->stream_id(mux));
    // A missing record is reported as a failure and then answered with a zeroed value, so the
    // caller's comparisons go on instead of reading from an empty list.
    EXPECT_FALSE(sets.empty()) << "no record " << code << " on mux " << mux;
    return sets.empty() ? T{} : sets.back().template as<T>();
  }
  // Callers leave the code at -1 when they mean records of every kind, for example to show that a
  // refused call set nothing on the channel.
  size_t count(int mux, vexa_call_t::kind_t kind, int code = -1) {
    return VexaJournal::get().find(kind, code, video_->stream_id(mux)).size();
  }
  cam_info_t camera() {
    cam_info_t info;
    EXPECT_EQ(imp_->get_cam_info(kCamera, &info), 0);
    return info;
  }
  // Starts a channel directly through the library, past the control's own start methods, so a test
  // picks exactly which parts run. The channel must have its video parameters already, and the
  // stream record has to be set before the start. The destination is the loopback address.
  void start_mux(int mux, int port, uint32_t mask) {
    stream_params_t sp{};
    sp.dest_ip = 0x7F000001;
    sp.dest_port = static_cast<uint32_t>(port);
    sp.protocol = 1;
    sp.ttl = 1;
    sp.mux = mux;
    ASSERT_EQ(api_->Set(video_->stream_id(mux), VEXA_REC_STREAM, &sp), 0);
    // The mask travels in the pointer argument itself, widened to pointer size; it is not an
    // address. The query in getActive is different: there the library writes through a real
    // pointer.
    ASSERT_EQ(api_->Control(video_->stream_id(mux), LIVE_CTRL_START, reinterpret_cast<void*>(uintptr_t{mask})), 0);
  }
  uint32_t getActive(int mux) {
    uint32_t a = 0;
    // A failed query reads as 0, the same as an idle channel, so a wait for a bit to clear also
    // ends if the query fails.
    if (api_->Control(video_->stream_id(mux), LIVE_CTRL_GET_ACTIVE, &a) != 0) return 0;
    return a;
  }
  void stop_mux(int mux, uint32_t mask) {
    api_->Control(video_->stream_id(mux), LIVE_CTRL_STOP, reinterpret_cast<void*>(uintptr_t{mask}));
  }
  // codec_name,width,height,r_frame_rate of the first video stream on a port.
  std::string probe(int port) {
    std::string out;
    // The listener gives up after 20 seconds, as the URL option counts microseconds, and the
    // larger limit covers the whole run. The exit status is not looked at: a run that prints
    // nothing returns an empty string, which then fails the caller's comparison.
    run_peer({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
              "stream=codec_name,width,height,r_frame_rate", "-of", "csv=p=0",
              "udp://127.0.0.1:" + std::to_string(port) + "?timeout=20000000"},
             &out, 60000);
    return out.substr(0, out.find('\n'));  // the stream's line (a program section may repeat it)
  }
  std::string cmd_log() { return merid_test_read(root_.at("/cmd.log")); }
  static std::string merid_test_read(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  std::unique_ptr<MeridCFG> store_;
  MeridManager mgr_;
  EngineDouble engine_;
  std::unique_ptr<merid_video::MeridVideo> video_;
};

// The parts a plain picture stream needs. The overlay is left out on purpose; tests that want it
// add LIVE_OVERLAY, and must stop with the same mask they started with.
constexpr uint32_t kStream = LIVE_VIDEO_SOURCE | LIVE_ENCODER | LIVE_STREAM;

TEST_F(MeridVideoTest, OpensEightChannelsAndClosesThemAtTheEnd) {
  make();
  std::vector<int> ids;
  for (int mux = 0; mux < merid_video::MUXES; ++mux) {
    auto opens = VexaJournal::get().find(vexa_call_t::OPEN);
    // In an open record the code field carries the mux number, while id is the handle the library
    // gave back. The handles are collected now because the control is gone when the closes are
    // checked.
    auto it = std::find_if(opens.begin(), opens.end(), [&](const vexa_call_t& c) { return c.code == mux; });
    ASSERT_NE(it, opens.end()) << "mux " << mux << " never opened";
    EXPECT_NE(it->id, 0);
    EXPECT_EQ(video_->stream_id(mux), it->id);
    ids.push_back(it->id);
  }
  EXPECT_EQ(video_->getCameraCount(), 21);
  EXPECT_EQ(video_->getActiveMuxAction(3), 0);
  video_.reset();
  auto closes = VexaJournal::get().find(vexa_call_t::CLOSE);
  for (int id : ids) {
    // Exactly one close per handle: zero would mean a leaked channel, two a handle closed again
    // after the library may have given it to someone else.
    EXPECT_EQ(std::count_if(closes.begin(), closes.end(), [&](const vexa_call_t& c) { return c.id == id; }), 1)
        << "stream " << id;
  }
}

TEST_F(MeridVideoTest, VideoRecordsFollowTheSettings) {
  make();
  const cam_info_t cam = camera();
  ASSERT_FALSE(cam.modes.empty());
  struct Case {
    const char* what;
    int framerate, fps, mode_scale, dest_w, dest_h, codec, still;
    int interval, fit, out_w, out_h, enc_codec;
  } cases[] = {
      {"framerate without fps", 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
      {"fps 7", 1, 7, 0, 0, 0, 0, 0, 142, 0, 0, 0, 1},
      {"fps without framerate", 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
      {"scaled to 1000", 0, 0, 1, 1000, 500, 0, 0, 0, 1, 992, 500, 1},
      {"H.265", 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 4},
      {"still", 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 3},
  };
  // The first numbers of a row are settings, the last six the expected record fields. The interval
  // needs both framerate and fps: 1000 / 7 gives 142 ms, and either one alone gives 0. A wanted
  // width of 1000 becomes 992, which is 62 times 16, while the height of 500 stays. In the last
  // row the still flag wins over the H.265 setting, giving 3 instead of 4.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    videoCfg* v = video(1);
    v->framerate = c.framerate;
    v->fps = c.fps;
    v->mode_scale = c.mode_scale;
    v->dest_w = c.dest_w;
    v->dest_h = c.dest_h;
    v->codec = c.codec;
    v->bitrate = 1234;
    v->gop = 17;
    v->encode_mode = 1;
    v->cap2mem_enable = 1;
    v->cap2mem_wait = 2;
    v->cap2mem_wait_ms = 300;
    VexaJournal::get().clear();
    EXPECT_EQ(video_->setVideoParams(1, c.still), 0);
    auto vc = last_set<video_capture_params_t>(1, VEXA_REC_VIDEO_CAPTURE);
    EXPECT_EQ(vc.interval_ms, c.interval);
    EXPECT_EQ(vc.fit, c.fit);
    EXPECT_EQ(vc.out_width, c.out_w);
    EXPECT_EQ(vc.out_height, c.out_h);
    // The capture format and size follow what the camera reports in every row. Scaling shows up
    // only in the separate output size, and the encoder record keeps the camera's width even in
    // the scaled row.
    EXPECT_EQ(vc.fourcc, static_cast<uint32_t>(cam.fixed));
    EXPECT_EQ(vc.width, cam.width);
    EXPECT_EQ(vc.height, cam.height);
    EXPECT_EQ(vc.fps, cam.fps_or_format);
    EXPECT_EQ(vc.devid, cam.devid);
    EXPECT_EQ(vc.buf_count, 8);
    auto ve = last_set<video_encoder_params_t>(1, VEXA_REC_VIDEO_ENCODER);
    EXPECT_EQ(ve.codec, c.enc_codec);
    EXPECT_EQ(ve.width, cam.width);
    EXPECT_EQ(ve.bitrate, 1234);
    EXPECT_EQ(ve.gop, 17);
    // Encoder values that no setting in this test feeds. They are gathered into one vector so a
    // mismatch prints the whole set; the order here must stay in step with the expected list.
    const int32_t consts[] = {ve.intra_qp, ve.qp_min, ve.qp_max, ve.intra_refresh, ve.frame_qp, ve.force_i_on_gop,
                              ve.cpb_size, ve.word92};
    EXPECT_EQ(std::vector<int32_t>(std::begin(consts), std::end(consts)),
              (std::vector<int32_t>{26, 10, 50, 30, 26, 1, 0, 0}));
    EXPECT_EQ(ve.word96, cam.fixed);
    EXPECT_EQ(ve.rc_enable, 1);
    auto ext = last_set<capture_ext_params_t>(1, VEXA_REC_CAPTURE_EXT);
    // The three cap2mem settings were given different values, 1, 2 and 300, so two fields swapped
    // on the way to the record would be noticed.
    EXPECT_EQ(ext.mode, 1);
    EXPECT_EQ(ext.is_return, 2);
    EXPECT_EQ(ext.wait_return_ms, 300);
    EXPECT_EQ(count(1, vexa_call_t::SET, VEXA_REC_CAPTURE_DEVICE), 1u);
    EXPECT_EQ(last_set<capture_device_params_t>(1, VEXA_REC_CAPTURE_DEVICE).is_net_camera, 0);
  }
  // The data record.
  VexaJournal::get().clear();
  EXPECT_EQ(video_->setDataParams(2), 0);
  auto sets = VexaJournal::get().find(vexa_call_t::SET, VEXA_REC_DATA, video_->stream_id(2));
  ASSERT_EQ(sets.size(), 1u);
  // Compares the whole record byte by byte: zeros except the 32-bit words at offsets 0 and 20. A
  // field that is filled by accident therefore fails the test too.
  std::vector<uint8_t> want(sizeof(data_params_t), 0);
  const int32_t w0 = 20, w5 = 1000;
  std::memcpy(&want[0], &w0, 4);
  std::memcpy(&want[20], &w5, 4);
  EXPECT_EQ(sets[0].bytes, want);
}

TEST_F(MeridVideoTest, NetworkCameraMissingGroupsAndFailingCameras) {
  make();
  // A network camera: the URL and the convert flag in a second device record.
  stream(3)->video_src = merid_video::NET_CAMERA_SOURCE;
  stream(3)->url = "udp://127.0.0.1:47900";
  group<convertCfg>("convert")->enable = 1;
  VexaJournal::get().clear();
  const int r = video_->setVideoParams(3, 0);
  auto devs = VexaJournal::get().find(vexa_call_t::SET, VEXA_REC_CAPTURE_DEVICE, video_->stream_id(3));
  // A local camera gets one device record, a network camera a second one after it, so index 1 is
  // the one with the URL. The call's own result is not judged, just printed if the count is wrong.
  ASSERT_EQ(devs.size(), 2u) << "result " << r;
  auto dev = devs[1].as<capture_device_params_t>();
  EXPECT_EQ(dev.is_net_camera, 1);
  EXPECT_EQ(dev.source, 1);
  EXPECT_STREQ(dev.url, "udp://127.0.0.1:47900");
  // A source without a selected mode captures YUYV 720 x 576 at 30.
  cam_info_t net;
  if (imp_->get_cam_info(merid_video::NET_CAMERA_SOURCE, &net) == 0 && net.modes.empty()) {
    auto vc = last_set<video_capture_params_t>(3, VEXA_REC_VIDEO_CAPTURE);
    EXPECT_EQ(vc.fourcc, VEXA_PIXFMT_YUYV);
    EXPECT_EQ(vc.width, 720);
    EXPECT_EQ(vc.height, 576);
    EXPECT_EQ(vc.fps, 30);
  } else {
    // Fails loudly if the source ever reports a mode, since the default-format checks above would
    // otherwise drop out without anyone noticing.
    ADD_FAILURE() << "the network camera source reports a mode; no source without one to test";
  }

  // A camera query that fails: error 3, nothing set.
  stream(4)->video_src = 99;
  VexaJournal::get().clear();
  EXPECT_EQ(video_->setVideoParams(4, 0), merid_video::ERR_SET_PARAMS_FAILED);
  EXPECT_EQ(count(4, vexa_call_t::SET), 0u);

  // Missing groups: error 11, nothing set.
  for (const char* g : {"stream5", "video6"}) {
    SCOPED_TRACE(g);
    // Takes the mux from the last character of the group name, so \"stream5\" gives 5 and
    // \"video6\" gives 6. This works for single-digit numbers, which covers the eight muxes.
    const int mux = g[std::strlen(g) - 1] - '0';
    drop_group(g);
    VexaJournal::get().clear();
    EXPECT_EQ(video_->setVideoParams(mux, 0), merid_video::ERR_CFG_ERROR);
    EXPECT_EQ(count(mux, vexa_call_t::SET), 0u);
  }
  // Mux 3 still has the network source from the start of the test, the case in which the convert
  // flag is copied into the device record.
  drop_group("convert");
  EXPECT_EQ(video_->setVideoParams(3, 0), merid_video::ERR_CFG_ERROR);
}

TEST_F(MeridVideoTest, PyrrinTwinGetsHalfTheSizeAndAThirdOfTheRate) {
  // The new camera has to be written and the library made to list its cameras again before make,
  // so the board core and the control see a size whose half is easy to check: 1920 x 1080 becomes
  // 960 x 540.
  v4l2sim_camera_desc_t d;
  d.modes = {{imp_test::kYUYV, 1920, 1080, 15}};
  ASSERT_EQ(v4l2sim_write_camera(5, d), 0);
  api_->InitVexaApi(0);  // the library lists the cameras again
  api_->InitVexaApi(1);
  make(true);
  ASSERT_EQ(camera().width, 1920);
  // The twin of mux n is n + 4, so settings made on mux 1 are read back on mux 5. Its bitrate is a
  // third in whole numbers, but not below 30: 4000 gives 1333, 90 gives 30, and 89 would give 29
  // and is raised to 30. The main channel keeps its full rate and is not scaled.
  for (auto [bitrate, low] : {std::pair{4000, 1333}, std::pair{90, 30}, std::pair{89, 30}}) {
    SCOPED_TRACE(bitrate);
    video(1)->bitrate = bitrate;
    VexaJournal::get().clear();
    EXPECT_EQ(video_->setVideoParams(1, 0), 0);
    auto vc = last_set<video_capture_params_t>(5, VEXA_REC_VIDEO_CAPTURE);
    EXPECT_EQ(vc.fit, 1);
    EXPECT_EQ(vc.out_width, 960);
    EXPECT_EQ(vc.out_height, 540);
    EXPECT_EQ(last_set<video_encoder_params_t>(5, VEXA_REC_VIDEO_ENCODER).bitrate, low);
    EXPECT_EQ(last_set<video_encoder_params_t>(1, VEXA_REC_VIDEO_ENCODER).bitrate, bitrate);
    EXPECT_EQ(last_set<video_capture_params_t>(1, VEXA_REC_VIDEO_CAPTURE).fit, 0);
  }
  // The network camera is mirrored on the twin.
  stream(2)->video_src = merid_video::NET_CAMERA_SOURCE;
  stream(2)->url = "rtsp://127.0.0.1/cam";
  group<convertCfg>("convert")->enable = 0;
  VexaJournal::get().clear();
  video_->setVideoParams(2, 0);
  auto twin_dev = VexaJournal::get().find(vexa_call_t::SET, VEXA_REC_CAPTURE_DEVICE, video_->stream_id(6));
  // The twin gets one device record, the network one, unlike a main channel, which gets a local
  // record before it.
  ASSERT_EQ(twin_dev.size(), 1u);
  EXPECT_EQ(twin_dev[0].as<capture_device_params_t>().is_net_camera, 1);
  EXPECT_STREQ(twin_dev[0].as<capture_device_params_t>().url, "rtsp://127.0.0.1/cam");
  // A start that names a twin itself is refused with error 3 and sends nothing.
  VexaJournal::get().clear();
  int err = 0;
  EXPECT_EQ(video_->startRecording(5, err), -1);
  EXPECT_EQ(err, merid_video::ERR_SET_PARAMS_FAILED);
  EXPECT_EQ(video_->startStreaming(6, err), -1);
  EXPECT_EQ(err, merid_video::ERR_SET_PARAMS_FAILED);
  // Motion detection is switched on first, so the -1 below comes from the twin's number and not
  // from a disabled setting.
  group<VMDCfg>("vmd")->enable = 1;
  EXPECT_EQ(video_->startVMD(7), -1);
  EXPECT_TRUE(VexaJournal::get().calls().empty());
}

TEST_F(MeridVideoTest, ChannelsSetUpByTheWritersStreamWhatTheSettingsSay) {
  if (!imp_test::have_tool("ffprobe")) GTEST_SKIP() << "ffprobe missing";
  make(true);
  const cam_info_t cam = camera();
  // Must be on before setVideoParams, because that call also prepares the overlay; the check for
  // non-null items below relies on it.
  group<overlayCfg>("overlay")->enable = 1;
  struct Case {
    int codec;
    const char* name;
  } cases[] = {{0, "h264"}, {1, "hevc"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    video(0)->codec = c.codec;
    video(0)->bitrate = 600;
    video(0)->gop = 15;
    ASSERT_EQ(video_->setVideoParams(0, 0), 0);
    ASSERT_NE(video_->overlay_items(0), nullptr);
    start_mux(0, 47010, kStream | LIVE_OVERLAY);
    // ffprobe estimates the H.264 rate from the packets' times (the encoder
    // writes no timing information): within a tenth of the camera's rate. Its
    // HEVC rate is a default guess, so there only the size counts.
    const std::string got = probe(47010);
    const std::string want = std::string(c.name) + "," + std::to_string(cam.width) + "," + std::to_string(cam.height);
    // Cuts the frame rate off at the last comma, so \"h264,1280,720,25/1\" would be compared as
    // \"h264,1280,720\". The rate is a fraction and is parsed separately below.
    EXPECT_EQ(got.substr(0, got.rfind(',')), want);
    int num = 0, den = 0;
    if (c.codec == 0) {
      ASSERT_EQ(std::sscanf(got.c_str() + got.rfind(',') + 1, "%d/%d", &num, &den), 2) << got;
      EXPECT_NEAR(static_cast<double>(num) / den, cam.fps_or_format, cam.fps_or_format / 10.0) << got;
    }
    stop_mux(0, kStream | LIVE_OVERLAY);
    // The next round changes the codec and reuses the port, so the old stream has to be down
    // first; otherwise the probe could read the previous round's picture.
    ASSERT_TRUE(imp_test::wait_for([&] { return (getActive(0) & LIVE_STREAM) == 0; }, 10000));
  }
  // The twin's stream.
  video(0)->codec = 0;
  // Back to H.264 after the HEVC round. Setting up mux 0 also sets up its twin, mux 4, which is
  // then started without a parameter call of its own.
  ASSERT_EQ(video_->setVideoParams(0, 0), 0);
  start_mux(4, 47012, kStream);
  std::string got = probe(47012);
  // Half the width is rounded down to a multiple of 16, and the height is simply halved: a camera
  // 1000 wide would give 500 and then 496.
  EXPECT_EQ(got.substr(0, got.rfind(',')),
            "h264," + std::to_string((cam.width / 2) & ~15) + "," + std::to_string(cam.height / 2));
  stop_mux(4, kStream);
}

TEST_F(MeridVideoTest, OverlayItemIsMeasuredPlacedAndKept) {
  make();
  overlayCfg* ov = group<overlayCfg>("overlay");
  ov->enable = 1;
  struct Case {
    int font_size, width;
    double scale;
    int color;
    uint32_t rgb;
    int position, y;
  } cases[] = {
      {1, 1280, 0.8, 1, 0xFFFFFF, 0, 10}, {1, 1281, 0.9, 6, 0xFFA500, 1, 90}, {3, 640, 0.25, 7, 0, 2, 0},
      {0, 320, 0.2, 2, 0xFF0000, 1, 90},  {2, 2000, 1.2, 0, 0, 0, 10},
  };
  // The font scale depends on both the font size setting and the picture width, with a step just
  // above 1280: size 1 gives 0.8 at 1280 and 0.9 at 1281. Positions 0, 1 and 2 give a vertical
  // place of 10, 90 and 0 percent.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.font_size << " at " << c.width);
    ov->font_size = c.font_size;
    ov->color = c.color;
    ov->position = c.position;
    VexaJournal::get().clear();
    ASSERT_EQ(video_->setOverlay(2, c.width, 0), 0);
    auto op = last_set<overlay_params_t>(2, VEXA_REC_OVERLAY);
    EXPECT_EQ(op.font_face, 2);
    EXPECT_EQ(op.thickness, 1);
    EXPECT_EQ(op.count, 1);
    ASSERT_NE(op.items, nullptr);
    // The journal holds the record with its pointer, not the items behind it. They belong to the
    // control and can be read as long as the channel has not been closed with term.
    const overlay_item_t& it = op.items[0];
    int base = 0;
    const cv::Size size = cv::getTextSize("00/00/0000 00:00:00", 2, c.scale, 1, &base);
    EXPECT_DOUBLE_EQ(it.font_scale, c.scale);
    EXPECT_EQ(it.text_width, size.width);
    EXPECT_EQ(it.text_height, size.height);
    EXPECT_EQ(it.color, c.rgb);
    EXPECT_EQ(it.x_pct, 10);
    EXPECT_EQ(it.y_pct, c.y);
    EXPECT_EQ(it.type, 1);
    EXPECT_STREQ(it.text, "00/00/0000 00:00:00");
    EXPECT_EQ(op.items[1].type, 0);
  }
  // A hundred starts with the same layout keep one array per mux; the
  // arrays of a mux go when its channel closes.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(video_->setOverlay(3, 2000, 0), 0);
  EXPECT_EQ(video_->overlay_arrays(3), 1u);
  EXPECT_GT(video_->overlay_arrays(2), 1u);
  video_->term(2);
  EXPECT_EQ(video_->overlay_arrays(2), 0u);
  video_->init(2);
  // Disabled: nothing set.
  ov->enable = 0;
  VexaJournal::get().clear();
  EXPECT_EQ(video_->setOverlay(2, 640, 0), -1);
  EXPECT_EQ(count(2, vexa_call_t::SET, VEXA_REC_OVERLAY), 0u);
}

TEST_F(MeridVideoTest, AudioRecordsAndMixerCommands) {
  make();
  audioSetupCfg* au = group<audioSetupCfg>("audioSetup");
  struct Case {
    int codec_format, sample_rate, channel_mode, bit_depth, bitrate;
    int rate, channels, bits, kbps, codec;
  } cases[] = {
      {0, 0, 0, 0, 0, 8000, 1, 8, 4096, 1},     {1, 1, 1, 1, 2, 44100, 2, 16, 16384, 2},
      {2, 0, 1, 1, 1, 48000, 2, 16, 8192, 3},   {3, 2, 0, 1, 3, 48000, 1, 16, 32000, 4},
      {4, 7, 1, 0, 4, 44100, 2, 8, 65536, 7},   {-1, 1, 0, 0, 0, 44100, 1, 8, 4096, 7},
  };
  // The sample rate depends on the codec as well: setting 0 gives 8000 with codec 0 but 48000 with
  // codec 2. Bitrate steps 0 to 4 give 4096, 8192, 16384, 32000 and 65536, so the fourth is not a
  // power of two. An unknown codec such as -1 is sent as 7, like codec 4.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codec_format);
    au->codec_format = c.codec_format;
    au->sample_rate = c.sample_rate;
    au->channel_mode = c.channel_mode;
    au->bit_depth = c.bit_depth;
    au->bitrate = c.bitrate;
    VexaJournal::get().clear();
    int err = 17;
    EXPECT_EQ(video_->setAudioParams(2, err), 0);
    auto ac = last_set<audio_capture_params_t>(2, VEXA_REC_AUDIO_CAPTURE);
    EXPECT_EQ(ac.sample_rate, c.rate);
    EXPECT_EQ(ac.channels, c.channels);
    EXPECT_EQ(ac.bits, c.bits);
    EXPECT_STREQ(ac.device, "hw:2,0");
    auto ae = last_set<audio_encoder_params_t>(2, VEXA_REC_AUDIO_ENCODER);
    EXPECT_EQ(ae.channels, c.channels);
    EXPECT_EQ(ae.bitrate, c.kbps);
    EXPECT_EQ(ae.sample_rate, c.rate);
    EXPECT_EQ(ae.bits, c.bits);
    EXPECT_EQ(ae.codec, c.codec);
  }

  // Mixer: no card, then card 1 for each input.
  qbrx_imp::set_audio_card_lookup([] { return -1; });
  EXPECT_EQ(video_->setAudioInput(), -1);
  qbrx_imp::set_audio_card_lookup([] { return 1; });
  // Two gains lie outside the percent range to show the limits: 150 is sent as 100%, -5 as 0%, and
  // 40 passes unchanged.
  au->analog_gain = 150;
  au->digital_gain = -5;
  au->mixer_gain = 40;
  const std::string head =
      "amixer -c1 sset 'Left Output Mixer Boost Bypass' off\n"
      "amixer -c1 -M sset 'ADC PCM' 100%\n"
      "amixer -c1 -M sset Capture 0%\n";
  const std::string in0 =
      "amixer -c1 -M sset 'Left Boost Mixer LINPUT1' off\n"
      "amixer -c1 -M sset 'Right Boost Mixer RINPUT1' off\n"
      "amixer -c1 -M sset 'Left Boost Mixer LINPUT2' on\n"
      "amixer -c1 -M sset 'Right Boost Mixer RINPUT2' on\n"
      "amixer -c1 -M sset 'Left Input Boost Mixer LINPUT2' 40%\n";
  const std::string in1 =
      "amixer -c1 -M sset 'Left Boost Mixer LINPUT1' on\n"
      "amixer -c1 -M sset 'Right Boost Mixer RINPUT1' on\n"
      "amixer -c1 -M sset 'Left Boost Mixer LINPUT2' off\n"
      "amixer -c1 -M sset 'Right Boost Mixer RINPUT2' off\n"
      "amixer -c1 -M sset 'Left Input Boost Mixer LINPUT1' 40%\n"
      "amixer -c1 -M sset 'Left Input Boost Mixer LINPUT3' 40%\n";
  // The common commands come first, then those for the chosen input; an input other than 0 or 1
  // gets the common ones alone. The comparison is exact, so the order of the commands counts, and
  // the log is emptied before each round.
  for (auto [input, tail] : {std::pair<int, std::string>{0, in0}, {1, in1}, {2, ""}}) {
    SCOPED_TRACE(input);
    au->input = input;
    root_.write("/cmd.log", "");
    EXPECT_EQ(video_->setAudioInput(), 0);
    EXPECT_EQ(cmd_log(), head + tail);
  }
  drop_group("audioSetup");
  EXPECT_EQ(video_->setAudioInput(), merid_video::ERR_CFG_ERROR);
  int err = 0;
  EXPECT_EQ(video_->setAudioParams(2, err), merid_video::ERR_CFG_ERROR);
  EXPECT_EQ(err, merid_video::ERR_CFG_ERROR);
}

TEST_F(MeridVideoTest, CameraSelectionIsStoredAndAppliedAgain) {
  make();
  root_.write("/cmd.log", "");
  // The selection 255 is stored and read back as -1, meaning no camera on that port. The result
  // variables start at 7, a value neither port should have, so a lookup that writes nothing cannot
  // pass by chance.
  EXPECT_EQ(video_->setCSI(255, 0), 0);
  libconfig::Config c;
  c.readFile(root_.at("/management/qbrx_1.cfg").c_str());
  int csi1 = 7, csi2 = 7;
  EXPECT_TRUE(c.lookupValue("qbrx.camera_setup.csi1", csi1));
  EXPECT_TRUE(c.lookupValue("qbrx.camera_setup.csi2", csi2));
  EXPECT_EQ(csi1, -1);
  EXPECT_EQ(csi2, 0);
  // Port 1 (selection 0: the generic CSI camera) gets its driver again, port 0 none.
  EXPECT_NE(cmd_log().find("generic_drv.ko g_csi=1 "), std::string::npos) << cmd_log();
  EXPECT_EQ(cmd_log().find("g_csi=0"), std::string::npos) << cmd_log();
  int a = 7, b = 7;
  EXPECT_EQ(video_->getCSI(a, b), 0);
  EXPECT_EQ(a, -1);
  EXPECT_EQ(b, 0);
}

TEST_F(MeridVideoTest, ActivityWordFollowsCountersAndTheClock) {
  make();
  // The test moves the control's clock by hand, so the time limits can be checked to the second
  // without sleeping. It is atomic so that the clock function may be called from another thread.
  std::atomic<int64_t> now{1000};
  video_->seconds_clock = [&] { return now.load(); };
  ASSERT_EQ(video_->setVideoParams(0, 0), 0);
  start_mux(0, 47020, kStream);
  ASSERT_TRUE(imp_test::wait_for(
      [&] {
        const int w = video_->getActiveMuxAction(0);
        return (w & 0x301) == 0x301;
      },
      30000));
  // A status query the library refuses: 0.
  VexaJournal::get().fail_control(LIVE_CTRL_GET_ACTIVE);
  EXPECT_EQ(video_->getActiveMuxAction(0), 0);
  VexaJournal::get().fail_control(-1);
  // The idle mux 1 shows the shared stream progress for 3 s.
  now = 1002;
  EXPECT_EQ(video_->getActiveMuxAction(1), 0x200);
  now = 1003;
  EXPECT_EQ(video_->getActiveMuxAction(1), 0);
  stop_mux(0, kStream);
  ASSERT_TRUE(imp_test::wait_for([&] { return (getActive(0) & LIVE_VIDEO_SOURCE) == 0; }, 10000));
  now = 2000;
  // The first call takes up whatever the counters gained before the stop, so the second compares
  // readings that no longer move. The mask leaves out 0x200, because the first call may just have
  // renewed the shared progress.
  video_->getActiveMuxAction(0);
  const int w = video_->getActiveMuxAction(0);
  EXPECT_EQ(w & 0x101, 0);
}

TEST_F(MeridVideoTest, MotionDetectionArmsAndReportsTheMovingPicture) {
  make();
  VMDCfg* vmd = group<VMDCfg>("vmd");
  vmd->enable = 0;
  VexaJournal::get().clear();
  EXPECT_EQ(video_->startVMD(3), -1);
  EXPECT_EQ(count(3, vexa_call_t::SET, VEXA_REC_VMD), 0u);
  vmd->enable = 1;
  vmd->size_sens = 10;
  vmd->motion_sens = 15;
  vmd->frm_distance = 5;
  vmd->start_act = 30;
  vmd->stop_act = 60;
  vmd->show_rect = 1;
  VexaJournal::get().clear();
  ASSERT_EQ(video_->startVMD(3), 0);
  auto sets = VexaJournal::get().find(vexa_call_t::SET, VEXA_REC_VMD, video_->stream_id(3));
  ASSERT_EQ(sets.size(), 1u);
  auto vp = sets[0].as<vmd_params_t>();
  const cam_info_t cam = camera();
  EXPECT_EQ(vp.width, cam.width);
  EXPECT_EQ(vp.height, cam.height);
  // The words 256 and 255 are fixed by the control and the mux is the channel's own number; the
  // rest come from the settings, with differing values so that swapped fields show.
  const int32_t words[] = {vp.analysis_width, vp.size_sensitivity, vp.motion_sensitivity, vp.frame_distance,
                           vp.start_action_ms, vp.stop_action_sec, vp.event_flags, vp.show_rect, vp.mux};
  EXPECT_EQ(std::vector<int32_t>(std::begin(words), std::end(words)),
            (std::vector<int32_t>{256, 10, 15, 5, 30, 60, 255, 1, 3}));
  EXPECT_EQ(vp.trigger_cb, &merid_video::MeridVideo::vmd_trigger_callback);
  EXPECT_EQ(vp.permission_cb, &merid_video::MeridVideo::vmd_alow_callback);
  // The callbacks are static functions, so the object has to travel as the context pointer. It
  // must stay alive for as long as detection runs on the channel.
  EXPECT_EQ(vp.cb_ctx, video_.get());
  auto calls = VexaJournal::get().find(vexa_call_t::CONTROL, LIVE_CTRL_START, video_->stream_id(3));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].arg, 0x4000u);
  // The simulated camera's moving picture reaches the engine as (mux, event):
  // mux 3, event 1 (motion start), in that order.
  ASSERT_TRUE(imp_test::wait_for([&] { return !engine_.events().empty(); }, 30000)) << "no motion event";
  EXPECT_EQ(engine_.events()[0], std::make_pair(3, 1));
  EXPECT_EQ(merid_video::MeridVideo::vmd_alow_callback(video_.get(), 3, 1), 1);
  // Stop, also on a mux where it never ran.
  VexaJournal::get().clear();
  EXPECT_EQ(video_->stopVMD(3), 0);
  EXPECT_EQ(video_->stopVMD(1), 0);
  for (int mux : {1, 3}) {
    auto stops = VexaJournal::get().find(vexa_call_t::CONTROL, LIVE_CTRL_STOP, video_->stream_id(mux));
    ASSERT_EQ(stops.size(), 1u) << mux;
    EXPECT_EQ(stops[0].arg, 0x4000u);
  }
  // A mux without a live channel: armed, nothing sent.
  video_->term(2);
  VexaJournal::get().clear();
  EXPECT_EQ(video_->startVMD(2), 1);
  // Searches without a channel handle, because term has closed this mux and its stream id no
  // longer names a live channel.
  EXPECT_EQ(VexaJournal::get().find(vexa_call_t::SET, VEXA_REC_VMD).size(), 0u);
}

TEST_F(MeridVideoTest, MuxesOutsideTheRangeAreRefused) {
  make();
  // Both features are switched on so that the refusals below come from the mux number; with them
  // off, startVMD and setOverlay would return -1 anyway.
  group<VMDCfg>("vmd")->enable = 1;
  group<overlayCfg>("overlay")->enable = 1;
  for (int mux : {-1, 8, 1000}) {
    SCOPED_TRACE(mux);
    VexaJournal::get().clear();
    int err = 0;
    for (auto start : {&merid_video::MeridVideo::startRecording, &merid_video::MeridVideo::startStreaming,
                       &merid_video::MeridVideo::startImageCapture, &merid_video::MeridVideo::startAiStreaming}) {
      err = 0;
      EXPECT_EQ((video_.get()->*start)(mux, err), -1);
      EXPECT_EQ(err, merid_video::ERR_SET_PARAMS_FAILED);
    }
    EXPECT_EQ(video_->setVideoParams(mux, 0), -1);
    EXPECT_EQ(video_->setOverlay(mux, 640, 480), -1);
    EXPECT_EQ(video_->setAudioParams(mux, err), -1);
    EXPECT_EQ(video_->setDataParams(mux), -1);
    EXPECT_EQ(video_->startVMD(mux), -1);
    EXPECT_EQ(video_->stopVMD(mux), -1);
    EXPECT_EQ(video_->getActiveMuxAction(mux), 0);
    EXPECT_EQ(merid_video::MeridVideo::vmd_trigger_callback(video_.get(), mux, 1), -1);
    EXPECT_EQ(merid_video::MeridVideo::vmd_alow_callback(video_.get(), mux, 1), -1);
    // These two return nothing, so the empty journal is the evidence that no channel was opened or
    // closed for a number outside the range.
    video_->init(mux);
    video_->term(mux);
    EXPECT_TRUE(VexaJournal::get().calls().empty());
  }
  EXPECT_TRUE(engine_.events().empty());
}

// ---------------------------------------------------------------------------
// ONVIF start, with the test plug-in standing in for the server library.

class MeridVideoOnvif : public MeridVideoTest {
 protected:
  void SetUp() override {
    MeridVideoTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!imp_test::have_tool("xmllint")) GTEST_SKIP() << "xmllint missing";
    // The ONVIF start needs an interface called eth0. A dummy one is tried first and a veth pair
    // second; if neither can be made or given its address, the test is skipped, not failed.
    if (std::system("ip link add eth0 type dummy 2>/dev/null || ip link add eth0 type veth peer name eth0p") != 0 ||
        std::system("ip addr add 10.9.8.7/24 dev eth0 && ip link set eth0 up") != 0)
      GTEST_SKIP() << "no eth0 could be made in the namespace";
    std::ifstream in(ONVIF_TEST_PLUGIN, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    root_.write("/libonvifserver.so", ss.str());
    auto* rtsp = group<rtspParamsCfg>("rtsp");
    rtsp->mode = 1;
    rtsp->port = 554;
    // With the other muxes taken off ONVIF, the first profile list holds mux 0 alone, and each
    // later change can be seen as one added entry.
    for (int m = 0; m < merid_video::MUXES; ++m) stream(m)->protocol = 0;
    stream(0)->protocol = merid_video::ONVIF_RTSP_PROTOCOL;
  }
  // The control is destroyed first, which ends its ONVIF thread, so no update can arrive after the
  // service is shut down. The interface is removed so the next test can create it again.
  void TearDown() override {
    video_.reset();
    onvif_term();
    onvif_bind_qbrx(nullptr);
    std::system("ip link del eth0 2>/dev/null");
    MeridVideoTest::TearDown();
  }
  int starts() {
    // RTLD_NOLOAD gives a handle only if the plug-in is already loaded, so asking for the count
    // does not load it. Until the service has done so the answer is 0. The dlclose gives back the
    // reference this call took.
    void* h = dlopen(root_.at("/libonvifserver.so").c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (!h) return 0;
    int s = 0, st = 0, how = 0;
    if (auto f = reinterpret_cast<void (*)(int*, int*, int*)>(dlsym(h, "onvif_test_counts"))) f(&s, &st, &how);
    dlclose(h);
    return s;
  }
  // The mux marks of the profiles in "/onvif.cfg", in order.
  std::string profiles() {
    const std::string text = merid_test_read(root_.at("/onvif.cfg"));
    std::string out;
    for (size_t at = text.find("<stream_uri>"); at != std::string::npos; at = text.find("<stream_uri>", at + 1)) {
      // Copies the four characters after the slash, such as \"mux1\". The marks count from 1, so
      // mux 0 appears as \"mux1\" and mux 2 as \"mux3\".
      const size_t m = text.find("/mux", at);
      if (m != std::string::npos) out += text.substr(m + 1, 4) + " ";
    }
    return out;
  }
};

TEST_F(MeridVideoOnvif, StartsAfterTheDelaysAndFollowsTheStreamSettings) {
  group<onvifCfg>("onvif")->enable = 1;
  start_imp_only();
  // No init_onvif call is needed here: building the control starts the delayed ONVIF thread by
  // itself, which is why the service was enabled beforehand.
  video_ = std::make_unique<merid_video::MeridVideo>(&mgr_);
  ASSERT_TRUE(imp_test::wait_for([&] { return root_.exists("/onvif.cfg") && starts() >= 1; }, 20000));
  EXPECT_EQ(run_peer({"xmllint", "--noout", root_.at("/onvif.cfg")}), 0);
  EXPECT_EQ(profiles(), "mux1 ");
  const int first = starts();

  // A changed stream group: a new block after the second delay.
  stream(2)->protocol = merid_video::ONVIF_RTSP_PROTOCOL;
  EXPECT_EQ(video_->init_onvif(), 0);
  ASSERT_TRUE(imp_test::wait_for([&] { return starts() > first; }, 20000));
  EXPECT_EQ(profiles(), "mux1 mux3 ");
  EXPECT_EQ(run_peer({"xmllint", "--noout", root_.at("/onvif.cfg")}), 0);

  // A missing video group: no block stored, the service still updated (with the last block).
  const int second = starts();
  stream(3)->protocol = merid_video::ONVIF_RTSP_PROTOCOL;
  drop_group("video5");
  const int updates = video_->onvif_updates();
  testing::internal::CaptureStderr();
  EXPECT_EQ(video_->init_onvif(), 0);
  // The plug-in's start count does not move in this case, so the wait uses the control's own
  // update counter. The captured output is fetched before the assertion, since a failed ASSERT
  // returns at once and would leave stderr captured.
  const bool updated = imp_test::wait_for([&] { return video_->onvif_updates() > updates; }, 20000);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(updated);
  EXPECT_NE(err.find("you must set onvif parameters before start onvif"), std::string::npos) << err;
  EXPECT_EQ(starts(), second);
  EXPECT_EQ(profiles(), "mux1 mux3 ");

  // Disabled: nothing starts.
  group<onvifCfg>("onvif")->enable = 0;
  const int third = starts();
  testing::internal::CaptureStdout();
  EXPECT_EQ(video_->init_onvif(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // longer than the delay: nothing more happens
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("DISABLED"), std::string::npos) << out;
  EXPECT_EQ(starts(), third);
}

TEST_F(MeridVideoOnvif, DestroyingDuringTheDelayEndsTheThread) {
  group<onvifCfg>("onvif")->enable = 1;
  // Ten minutes each, far longer than the 30 seconds allowed below. The destructor can meet that
  // limit only by waking the waiting thread, and the missing onvif.cfg shows that the interrupted
  // start was dropped and not rushed through.
  merid_video::MeridVideo::onvif_first_delay_ms = 600000;
  merid_video::MeridVideo::onvif_delay_ms = 600000;
  start_imp_only();
  video_ = std::make_unique<merid_video::MeridVideo>(&mgr_);
  EXPECT_EQ(video_->init_onvif(), 0);
  const auto t0 = std::chrono::steady_clock::now();
  video_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  EXPECT_FALSE(root_.exists("/onvif.cfg"));
}

}  // namespace
