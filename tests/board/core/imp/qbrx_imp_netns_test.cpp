// The board core over the real media library: the mux-action scheduler and
// the live start, the records it writes, camera loss, the players, the
// shutdown operations and the streaming server's callbacks.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "imp_fixture.h"

namespace {

using namespace imp_test;

int64_t file_size(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

std::string read_text(const std::string& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int run(const std::vector<std::string>& argv, std::string* out, int timeout_ms) {
  return run_peer(argv, out, timeout_ms);
}

// Counts how often a mux's live stream was opened and closed, from its id.
class MuxWatch {
 public:
  explicit MuxWatch(int mux) : mux_(mux) {
    t_ = std::thread([this] {
      int last = m_mux[mux_].load();
      while (run_) {
        const int now = m_mux[mux_].load();
        if (last == 0 && now != 0) opened++;
        if (last != 0 && now == 0) closed++;
        last = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  ~MuxWatch() {
    run_ = false;
    t_.join();
  }
  std::atomic<int> opened{0}, closed{0};

 private:
  int mux_;
  std::atomic<bool> run_{true};
  std::thread t_;
};

// A stream stopped inside the library behind the scheduler's back is started
// again by the scheduler while its bit is wanted.
TEST_F(Imp, StreamStoppedBehindTheSchedulersBackRunsAgain) {
  channel(0, 0, 5000);
  start_imp();
  ASSERT_EQ(imp_->start_streaming(0), 0);
  ASSERT_TRUE(wait_for([&] { return imp_->is_streaming(0) == 1; }, 10000));
  const int id = m_mux[0].load();
  ASSERT_EQ(api_->Control(id, LIVE_CTRL_STOP, reinterpret_cast<void*>(uintptr_t{LIVE_STREAM})), 0);
  EXPECT_EQ(active_raw(0) & LIVE_STREAM, 0u);
  const auto t0 = std::chrono::steady_clock::now();
  // Two turns of 500 ms, and room for the start itself on a loaded machine.
  EXPECT_TRUE(wait_for([&] { return imp_->is_streaming(0) == 1; }, 3000));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  EXPECT_EQ(m_mux[0].load(), id) << "the capture kept running: the same stream was restarted";
  RecordProperty("restart_ms", std::to_string(ms.count()));
  // The stream bit is cleared: the next turn stops it and closes the stream.
  ASSERT_EQ(imp_->stop_streaming(0), 0);
  EXPECT_TRUE(wait_for([&] { return m_mux[0].load() == 0; }, 5000));
  EXPECT_TRUE(wait_for([&] { return imp_->get_wanted_mux_action(0) == 0; }, 2000));
}

// Every record of the live start, read back with Get, against the
// configuration it was filled from; one row per configured protocol.
TEST_F(Imp, LiveStartRecordsFollowTheConfiguration) {
  constexpr int mux = 3;
  auto* ch = channel(mux, 0, 5300);
  ch->netmode = 3;
  ch->uart_no = 2;
  ch->ttl = 4;
  at<uart_to_eth>(SLOT_uart_to_eth + 2)->baud_rate = 57600;
  auto* veq = at<video_encoding_quality>(SLOT_video_encoding_quality + mux);
  veq->bitrate = 900;
  veq->gop = 15;
  veq->RcIntraQp = 30;
  veq->PBQpMin = 11;
  veq->PBQpMax = 44;
  veq->IfreshCyclic = 0;
  veq->qFrame = 0;
  veq->ForceIOnGop = 1;
  veq->hrdCpbSize = 10;
  veq->encodemode = 1;
  veq->low_latency_enable = 0;
  auto* vec = at<video_extended_codec>(SLOT_video_extended_codec + mux);
  vec->codec = 1;
  vec->ts_flush = 1;
  auto* zm = at<zoom>(SLOT_zoom + mux);
  zm->mode = 1;
  zm->dist_width = 300;  // rounded down to 288
  zm->dist_height = 200;
  auto* vfr = at<video_frame_rate>(SLOT_video_frame_rate + mux);
  vfr->frame_rate = 1;
  vfr->time_laps = 4;
  at<delay_buffer>(SLOT_delay_buffer + mux)->delay = 7;
  auto* jb = at<jitter_buffer>(SLOT_jitter_buffer + mux);
  jb->buff_size_ms = 300;
  jb->bitrate = 2000;
  auto* pip = at<pip_setup>(SLOT_pip_setup + mux);
  pip->mode = 1;
  pip->pip_mux_mask = 0x6;
  pip->width = 160;
  pip->height = 120;
  pip->fps = 10;
  at<fake_Klv>(SLOT_fake_Klv + mux)->fake_klv_mode = 1;
  at<stan_params>(SLOT_stan_params + mux)->tx_sap_ip = "239.1.2.3";
  auto* c2m = at<capture2mem>(SLOT_capture2mem + mux);
  c2m->dest_w = 64;
  c2m->dest_h = 48;
  c2m->dest_fmt = 2;
  c2m->is_return = 1;
  c2m->wait_return_ms = 20;
  auto* ai = at<ai_mux_params>(SLOT_ai_mux_params + mux);
  ai->enable = 1;  // no model installed: sent as 0
  ai->level = 5;
  ai->send_msg = 1;
  ai->ai_ip = "10.0.0.9";
  ai->ai_port = 9099;
  ai->msg_type = 2;
  ai->stabilizer_matching_accurary = 7;
  ai->botsort_newTrackThresh = 6;
  ai->track_frames_until_give_up = 30;
  auto* gige = at<gige_camera>(SLOT_gige_camera + mux);
  gige->net_interface = 1;
  gige->no_control = 2;
  gige->packet_size = 1400;
  auto* vmd = at<vmd_params>(SLOT_vmd_params + mux);
  vmd->size_sensitivity = 3;
  vmd->motion_sensitivity = 4;
  vmd->frame_distance = 2;
  vmd->start_action_ms = 100;
  vmd->stop_action_sec = 5;
  vmd->events_flag = 3;
  vmd->show_rect = 1;
  auto* vn = at<varnok_algo>(SLOT_varnok_algo + mux);
  vn->port = 7000;
  vn->ip = "127.0.0.2";
  vn->fps = 5;
  vn->r = 1;
  vn->g = 2;
  vn->b = 3;
  vn->thickness = 2;
  auto* aic = at<ai_encode_config>(SLOT_ai_encode_config);
  aic->bg_quality = 21;
  aic->fg_bitrate = 512;
  aic->jitter_buffer_delay = 33;
  start_imp();

  struct row {
    int configured;
    int sent;
  };
  for (const row r : {row{0, 1}, row{1, 1}, row{2, 2}, row{3, 3}, row{4, 8}, row{5, 9}, row{6, 6}, row{7, 1}}) {
    SCOPED_TRACE("protocol " + std::to_string(r.configured));
    ch->protocol = r.configured;
    ASSERT_EQ(imp_->vmd_mux_enable(mux, 1), 0);
    ASSERT_TRUE(wait_for([&] { return (active_raw(mux) & LIVE_VMD) != 0; }, 10000));
    const int id = m_mux[mux].load();

    video_capture_params_t vc{};
    ASSERT_EQ(api_->Get(id, VEXA_REC_VIDEO_CAPTURE, &vc), 0);
    EXPECT_EQ(vc.fit, 1);
    EXPECT_EQ(vc.out_width, 288);
    EXPECT_EQ(vc.out_height, 200);
    EXPECT_EQ(vc.fourcc, kYUYV);
    EXPECT_EQ(vc.width, 320);
    EXPECT_EQ(vc.height, 240);
    EXPECT_EQ(vc.fps, 15);
    EXPECT_EQ(vc.interval_ms, 250);
    EXPECT_EQ(vc.buf_count, 8);
    EXPECT_EQ(vc.devid, 5);
    EXPECT_EQ(vc.source_kind, 1);

    video_encoder_params_t ve{};
    ASSERT_EQ(api_->Get(id, VEXA_REC_VIDEO_ENCODER, &ve), 0);
    EXPECT_EQ(ve.codec, 1);
    EXPECT_EQ(ve.width, 320);
    EXPECT_EQ(ve.height, 240);
    EXPECT_EQ(ve.frame_rate, 15);
    EXPECT_EQ(ve.bitrate, 900);
    EXPECT_EQ(ve.gop, 15);
    EXPECT_EQ(ve.intra_qp, 30);
    EXPECT_EQ(ve.qp_min, 11);
    EXPECT_EQ(ve.qp_max, 44);
    EXPECT_EQ(ve.force_i_on_gop, 1);
    EXPECT_EQ(ve.cpb_size, 10);
    EXPECT_EQ(ve.rc_enable, 1);
    EXPECT_EQ(static_cast<uint32_t>(ve.word96), kYUYV);

    stream_params_t sp{};
    ASSERT_EQ(api_->Get(id, VEXA_REC_STREAM, &sp), 0);
    EXPECT_EQ(sp.dest_ip, 0x7f000001u);
    EXPECT_EQ(sp.dest_port, 5300u);
    EXPECT_EQ(sp.protocol, r.sent);
    EXPECT_EQ(sp.cfg_protocol, r.configured);
    EXPECT_EQ(sp.netmode, 3);
    EXPECT_EQ(sp.uart_no, 2);
    EXPECT_EQ(sp.ttl, 4);
    EXPECT_EQ(sp.baud_rate, 57600);
    EXPECT_EQ(sp.mux, mux);
    EXPECT_EQ(sp.ts_word2, 1);
    EXPECT_EQ(sp.delay, 7);
    EXPECT_EQ(sp.jitter_delay_ms, 300);
    EXPECT_EQ(sp.jitter_kbps, 2000);
    EXPECT_EQ(sp.pip_master, 1);
    EXPECT_EQ(sp.pip_mux_mask, 6);
    EXPECT_EQ(sp.pip_width, 160);
    EXPECT_EQ(sp.pip_height, 120);
    EXPECT_EQ(sp.pip_fps, 10);
    EXPECT_EQ(sp.ts_word_klv, 1);
    EXPECT_EQ(sp.sap_ip, 0xEF010203u);

    ai_encode_stream_params_t ae{};
    ASSERT_EQ(api_->Get(id, VEXA_REC_AI_ENCODE, &ae), 0);
    if (r.configured == 5) {
      EXPECT_EQ(ae.bg_quality, 21);
      EXPECT_EQ(ae.fg_bitrate, 512);
      EXPECT_EQ(ae.jitter_buffer_delay, 33);
    }

    capture_ext_params_t ce{};
    ASSERT_EQ(api_->Get(id, VEXA_REC_CAPTURE_EXT, &ce), 0);
    EXPECT_EQ(ce.dest_w, 64);
    EXPECT_EQ(ce.dest_h, 48);
    EXPECT_EQ(ce.dest_fmt, 2);
    EXPECT_EQ(ce.is_return, 1);
    EXPECT_EQ(ce.wait_return_ms, 20);

    hailo_ai_param_t ha{};
    ASSERT_EQ(api_->Get(id, VEXA_REC_HAILO_AI, &ha), 0);
    EXPECT_EQ(ha.mux, mux);
    EXPECT_EQ(ha.enable, 0) << "no usable model";
    EXPECT_FLOAT_EQ(ha.level, r.configured == 5 ? 0.0f : 5.0f);
    EXPECT_EQ(ha.send_msg, 1);
    EXPECT_EQ(ha.ai_ip, 0x0A000009u);
    EXPECT_EQ(ha.ai_port, 9099);
    EXPECT_EQ(ha.msg_type, 2);
    EXPECT_FLOAT_EQ(ha.stabilizer_matching_accurary, 0.7f);
    EXPECT_FLOAT_EQ(ha.botsort_newTrackThresh, 0.6f);
    EXPECT_EQ(ha.track_frames_until_give_up, 30);
    EXPECT_EQ(ha.model_path[0], '\0');

    gige_sim_params_t gs{};
    ASSERT_EQ(api_->Get(id, VEXA_REC_GIGE_SIM, &gs), 0);
    EXPECT_EQ(gs.net_interface, 1);
    EXPECT_EQ(gs.no_managment, 2);
    EXPECT_EQ(gs.packet_size, 1400);

    vmd_params_t vp{};
    ASSERT_EQ(api_->Get(id, VEXA_REC_VMD, &vp), 0);
    EXPECT_EQ(vp.width, 320);
    EXPECT_EQ(vp.height, 240);
    EXPECT_EQ(vp.analysis_width, 256);
    EXPECT_EQ(vp.size_sensitivity, 3);
    EXPECT_EQ(vp.motion_sensitivity, 4);
    EXPECT_EQ(vp.frame_distance, 2);
    EXPECT_EQ(vp.start_action_ms, 100);
    EXPECT_EQ(vp.stop_action_sec, 5);
    EXPECT_EQ(vp.event_flags, 6);
    EXPECT_EQ(vp.show_rect, 1);
    EXPECT_EQ(vp.cb_ctx, imp_.get());
    EXPECT_EQ(vp.mux, mux);

    varnok_params_t vnp{};
    ASSERT_EQ(api_->Get(id, VEXA_REC_VARNOK, &vnp), 0);
    EXPECT_EQ(vnp.port, 7000);
    EXPECT_EQ(vnp.ip, 0x7f000002u);
    EXPECT_EQ(vnp.fps, 5);
    EXPECT_EQ(vnp.r, 1);
    EXPECT_EQ(vnp.g, 2);
    EXPECT_EQ(vnp.b, 3);
    EXPECT_EQ(vnp.thickness, 2);

    ASSERT_EQ(imp_->vmd_mux_enable(mux, 0), 0);
    ASSERT_TRUE(wait_for([&] { return m_mux[mux].load() == 0; }, 10000));
  }
}

// Recording and snapshots need a medium; without one (no mount table under
// the root) a recording is refused, a snapshot is dropped by the start's
// storage check, and the mux's other actions run on.
TEST_F(Imp, RecordingAndSnapshotsWithoutAMedium) {
  channel(1, 0, 5100);
  start_imp();
  EXPECT_EQ(imp_->start_record(1), -1);
  EXPECT_EQ(imp_->get_wanted_mux_action(1), 0u);
  ASSERT_EQ(imp_->start_streaming(1), 0);
  ASSERT_EQ(imp_->start_jpeg(1, "x"), 0);
  EXPECT_TRUE(wait_for([&] { return imp_->is_streaming(1) == 1; }, 10000));
  EXPECT_TRUE(wait_for([&] { return imp_->get_wanted_mux_action(1) == MUX_ACT_STREAM; }, 3000));
  EXPECT_EQ(active_raw(1) & LIVE_SNAPSHOT, 0u);
  // A snapshot alone leaves nothing queued and opens nothing.
  ASSERT_EQ(imp_->start_jpeg(2, "y"), 0);
  channel(2, 0, 5200);
  EXPECT_TRUE(wait_for([&] { return imp_->get_wanted_mux_action(2) == 0; }, 3000));
  EXPECT_EQ(m_mux[2].load(), 0);
}

// What the simulated display card shows now ("" when it writes nothing).
std::string Imp_snapshot(unit_test::TempRoot& root) {
  const std::string req = std::string(kImage) + ".req";
  ::unlink(root.at(kImage).c_str());
  root.write(req, "");
  wait_for([&] { return !root.exists(req) && root.exists(kImage); }, 1000);
  return root.exists(kImage) ? read_text(root.at(kImage)) : std::string();
}

// The network-stream player takes the MPEG-TS that ffmpeg sends to the
// output's URL and shows it on the display; the state shows the player.
TEST_F(Imp, NetworkStreamPlayer) {
  if (!have_tool("ffmpeg")) GTEST_SKIP() << "ffmpeg is missing";
  at<playback_demux>(SLOT_playback_demux + 0)->url = "udp://127.0.0.1:5600";
  imp_ = std::make_unique<qbrx_imp>();
  EXPECT_EQ(imp_->start_stream_player(8), 0);  // no such output: nothing opened
  ASSERT_EQ(imp_->start_stream_player(0), 0);
  const int id = imp_->player_id(0);
  ASSERT_NE(id, 0);
  EXPECT_EQ(imp_->start_stream_player(0), 0);  // already open: the same player
  EXPECT_EQ(imp_->player_id(0), id);
  unsigned char mask = 0xFF;
  EXPECT_EQ(imp_->get_player_state(&mask), 0);
  EXPECT_EQ(mask, 0x01);

  auto snapshot = [&] { return Imp_snapshot(root_); };
  const std::string before = snapshot();
  std::thread sender([] {
    run_peer({"ffmpeg", "-v", "error", "-re", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-t", "6",
              "-c:v", "libx264", "-preset", "ultrafast", "-bf", "0", "-g", "25", "-pix_fmt", "yuv420p", "-f", "mpegts",
              "udp://127.0.0.1:5600?pkt_size=1316"});
  });
  // Two pictures of the moving test source that differ from each other and
  // from what the display showed before the stream came.
  std::set<std::string> seen;
  EXPECT_TRUE(wait_for(
      [&] {
        const std::string pic = snapshot();
        if (!pic.empty() && pic != before) seen.insert(pic);
        return seen.size() >= 2;
      },
      20000))
      << "no decoded picture of the stream reached the display";
  sender.join();
  EXPECT_EQ(imp_->stop_stream_player(0), 0);
  EXPECT_EQ(imp_->stop_stream_player(0), -1);
  EXPECT_EQ(imp_->stop_stream_player(11), -1);
  EXPECT_EQ(imp_->get_player_state(&mask), 0);
  EXPECT_EQ(mask, 0);
  EXPECT_EQ(api_->GetStreamCount(), 0);
}

// The start queues each channel's configured actions: automatic streaming
// (never for protocol 3, which waits for a client), display, motion-driven
// channels; a one-run automatic start is forgotten by the next start-up.
TEST_F(Imp, StartQueuesTheConfiguredActions) {
  channel(0, 0, 5000)->auto_activ = 1;
  auto* once = channel(1, 0, 5100);
  once->auto_activ = 1;
  once->pretend_auto = 1;
  ASSERT_EQ(once->Write(), 0);
  channel(2, 0, 5200)->start_mode = 1;
  channel(3, 3, 5300)->auto_activ = 5;  // stream and display; protocol 3
  channel(4, 0, 5400)->auto_activ = 2;  // recording
  start_imp();
  EXPECT_EQ(imp_->get_wanted_mux_action(0), MUX_ACT_STREAM);
  EXPECT_EQ(imp_->get_wanted_mux_action(1), 0u);
  EXPECT_EQ(imp_->get_wanted_mux_action(2), MUX_ACT_VMD);
  EXPECT_EQ(imp_->get_wanted_mux_action(3), MUX_ACT_DISPLAY);
  EXPECT_TRUE(wait_for([&] { return imp_->is_streaming(0) == 1; }, 10000));
  // A client of the server leaving does not end the configured stream.
  ASSERT_EQ(qbrx_imp::stop_mux_callback(imp_.get(), 0), 0);
  EXPECT_EQ(imp_->get_wanted_mux_action(0), MUX_ACT_STREAM);
  // The one-run setting is gone from the file as well.
  qbxr_cfg fresh;
  fresh.read_cfg();
  EXPECT_EQ(fresh.at<streaming_channel>(SLOT_streaming_channel + 1)->auto_activ, 0);
  EXPECT_EQ(fresh.at<streaming_channel>(SLOT_streaming_channel + 1)->pretend_auto, 0);
  // Recording needs a medium: the start drops it each turn and opens
  // nothing; the bit stays wanted for when a medium appears.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // two turns
  EXPECT_EQ(imp_->get_wanted_mux_action(4), MUX_ACT_RECORD);
  EXPECT_EQ(m_mux[4].load(), 0);
}

// The Merid editions drive the library themselves: no scheduler, no server.
TEST_F(Imp, MeridEditionsRunNoScheduler) {
  at<app_in_board>(SLOT_app_in_board)->app = 6;
  channel(0, 0, 5000)->auto_activ = 1;
  auto* rs = at<rtsp_setup>(SLOT_rtsp_setup);
  rs->mode = 1;
  rs->RTSP_port = 554;
  start_imp();
  EXPECT_EQ(imp_->get_wanted_mux_action(0), 0u);
  ASSERT_EQ(imp_->start_streaming(0), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // two turns' time: nothing serves it
  EXPECT_EQ(m_mux[0].load(), 0);
  EXPECT_EQ(imp_->get_wanted_mux_action(0), MUX_ACT_STREAM);
  EXPECT_NE(run_peer({"sh", "-c", "exec 3<>/dev/tcp/127.0.0.1/554"}), 0) << "no RTSP server listens";
}

// The streaming server's callbacks: the stream description of a mux, the
// start and stop of its stream bit, the reported source codec; a mux outside
// 0..7 or a missing context changes nothing.
TEST_F(Imp, StreamingServerCallbacks) {
  auto* ch = channel(5, 3);
  ch->audio_src = 1;
  ch->data_src = 2;
  auto* as = at<audio_source>(SLOT_audio_source + 1);
  as->codec = 7;
  as->sample_rate = 2;
  at<video_extended_codec>(SLOT_video_extended_codec + 5)->codec = 4;
  auto* rs = at<rtsp_setup>(SLOT_rtsp_setup);
  rs->need_auth = 1;
  rs->user_name = "operator";
  rs->password = std::string(40, 'p');
  imp_ = std::make_unique<qbrx_imp>();
  ASSERT_EQ(imp_->init_cam_handle(), 0);
  ASSERT_TRUE(wait_for([&] { return camera_locked(); }, 10000));

  mux_config_s c{};
  qbrx_imp::get_mux_info_callback(imp_.get(), 5, &c);
  EXPECT_EQ(c.mux_e, 1);
  EXPECT_EQ(c.video_e, 1);
  EXPECT_EQ(c.video_codec, 4);
  EXPECT_EQ(c.fps, 15);
  EXPECT_EQ(c.audio_e, 1);
  EXPECT_EQ(c.audio_codec, 7);
  EXPECT_EQ(c.srate, 48000);
  EXPECT_EQ(c.channels, 2);
  EXPECT_EQ(c.data_e, 1);
  EXPECT_EQ(c.data_type, 1);
  EXPECT_EQ(c.need_auth, 1);
  EXPECT_EQ(std::string(c.username), "operator");
  EXPECT_EQ(std::string(c.pass, sizeof c.pass), std::string(32, 'p'));

  // A network camera relayed as it comes reports the codec the server saw.
  ch->video_uuid = QBRX_CAM_NET_STREAM;
  at<net_streaming>(SLOT_net_streaming + 5)->convert = 0;
  mux_config_s n{};
  qbrx_imp::get_mux_info_callback(imp_.get(), 5, &n);
  EXPECT_EQ(n.video_codec, 4) << "nothing reported yet: the configured codec";
  qbrx_imp::rtsp_packet_callback(imp_.get(), 5, 0, 1, 0);
  qbrx_imp::rtsp_packet_callback(imp_.get(), 9, 0, 4, 0);
  qbrx_imp::rtsp_packet_callback(nullptr, 5, 0, 4, 0);
  mux_config_s r{};
  qbrx_imp::get_mux_info_callback(imp_.get(), 5, &r);
  EXPECT_EQ(r.video_codec, 1);

  EXPECT_EQ(qbrx_imp::start_mux_callback(imp_.get(), 5), 0);
  EXPECT_EQ(qbrx_imp::start_mux_callback(imp_.get(), 8), 0);
  EXPECT_EQ(qbrx_imp::start_mux_callback(imp_.get(), -1), 0);
  EXPECT_EQ(qbrx_imp::start_mux_callback(nullptr, 6), 0);
  EXPECT_EQ(imp_->get_wanted_mux_action(5), MUX_ACT_STREAM);
  EXPECT_EQ(imp_->get_wanted_mux_action(6), 0u);
  ASSERT_EQ(imp_->vmd_mux_enable(5, 1), 0);
  EXPECT_EQ(qbrx_imp::stop_mux_callback(imp_.get(), 5), 0);
  EXPECT_EQ(qbrx_imp::stop_mux_callback(imp_.get(), 12), 0);
  EXPECT_EQ(imp_->get_wanted_mux_action(5), MUX_ACT_VMD);
  // A client's leaving takes back only a stream that clients asked for: the
  // operator's own request holds until the operator stops it. (The server
  // may report a client leaving late, after a later request of the operator.)
  struct order_t {
    const char* steps;  // S/s operator start/stop, C/c client arrives/leaves
    bool streams;       // the stream bit afterwards
  } const orders[] = {
      {"Cc", false}, {"SCc", true}, {"CSc", true}, {"Sc", true},
      {"SCcs", false}, {"SsCc", false}, {"CScsCc", false},
  };
  for (const order_t& o : orders) {
    ASSERT_EQ(imp_->stop_streaming(5), 0);
    for (const char* p = o.steps; *p; ++p) {
      switch (*p) {
        case 'S': ASSERT_EQ(imp_->start_streaming(5), 0); break;
        case 's': ASSERT_EQ(imp_->stop_streaming(5), 0); break;
        case 'C': ASSERT_EQ(qbrx_imp::start_mux_callback(imp_.get(), 5), 0); break;
        default: ASSERT_EQ(qbrx_imp::stop_mux_callback(imp_.get(), 5), 0); break;
      }
    }
    EXPECT_EQ(imp_->get_wanted_mux_action(5), (o.streams ? MUX_ACT_STREAM : 0u) | MUX_ACT_VMD) << o.steps;
  }
  mux_config_s untouched{};
  qbrx_imp::get_mux_info_callback(imp_.get(), 8, &untouched);
  qbrx_imp::get_mux_info_callback(nullptr, 5, &untouched);
  EXPECT_EQ(untouched.mux_e, 0);
  qbrx_imp::get_mux_info_callback(imp_.get(), 5, nullptr);

  // The library ended a recording by itself: the record bit is cleared so
  // the scheduler does not start it again; a split report changes nothing.
  {
    std::lock_guard<std::mutex> g(auto_task_sem);
    imp_->start_gen_action(6, MUX_ACT_RECORD | MUX_ACT_STREAM, nullptr);
  }
  qbrx_imp::record_callback(imp_.get(), 4, 6, "/sd1/mux7/D2024_05_06T07_08_09.ts", 60);
  EXPECT_EQ(imp_->get_wanted_mux_action(6), MUX_ACT_RECORD | MUX_ACT_STREAM);
  qbrx_imp::record_callback(imp_.get(), 3, 6);
  EXPECT_EQ(imp_->get_wanted_mux_action(6), MUX_ACT_STREAM);
}

// Player status words (Get 24) and the speed change of Control 104.
struct player_status_t {
  int32_t state, position, direction, speed, one, total, live;
};
struct player_update_t {
  int32_t direction, speed;
};
constexpr int32_t kPlaying = 1, kPaused = 2, kEnded = 3;

// The camera frame on the simulated display now, from the counter strip that
// the simulated camera draws into every frame; -1 when the display shows no
// camera frame.
int64_t displayed_frame(unit_test::TempRoot& root) {
  const std::string req = std::string(kImage) + ".req";
  ::unlink(root.at(kImage).c_str());
  root.write(req, "");
  wait_for([&] { return !root.exists(req) && root.exists(kImage); }, 1000);
  if (!root.exists(kImage)) return -1;
  const cv::Mat img = cv::imread(root.at(kImage), cv::IMREAD_GRAYSCALE);
  uint32_t counter = 0;
  if (img.empty() ||
      !v4l2sim_read_counter(img.data, img.cols, img.rows, 1, static_cast<int>(img.step), &counter))
    return -1;
  return counter;
}

// A recording made by the library's own TS writer plays through the file
// player on output 0, whatever output is asked for, into the video decoder
// and the display: the position advances at speeds 1 and 2, a pause holds
// it and the picture, the end is reported, and the display shows the
// recording's frames in their order.
TEST_F(Imp, FilePlayerPlaysALibraryRecording) {
  char dir_t[] = "/tmp/qbXXXXXX";  // short and without dots: the player cuts a name at its first '.'
  ASSERT_NE(::mkdtemp(dir_t), nullptr);
  const std::string dir = dir_t;
  const std::string ts = dir + "/D2024_05_06T07_08_09.ts";
  // 9 s recorded on mux 7 from the simulated camera (one key frame a second).
  stream_open_params_t op{VEXA_STREAM_LIVE, 7};
  int live = 0;
  ASSERT_EQ(api_->StreamOpen(&op, &live), 0);
  video_capture_params_t vc{};
  vc.devid = 5;
  vc.width = 320;
  vc.height = 240;
  vc.fps = 15;
  vc.fourcc = kYUYV;
  vc.buf_count = 8;
  ASSERT_EQ(api_->Set(live, VEXA_REC_VIDEO_CAPTURE, &vc), 0);
  video_encoder_params_t ve{};
  ve.codec = 1;
  ve.width = 320;
  ve.height = 240;
  ve.frame_rate = 15;
  ve.bitrate = 800;
  ve.gop = 15;
  ve.intra_qp = 30;
  ve.qp_min = 10;
  ve.qp_max = 45;
  ve.cpb_size = 10;
  ve.rc_enable = 1;
  ASSERT_EQ(api_->Set(live, VEXA_REC_VIDEO_ENCODER, &ve), 0);
  record_params_t rp{};
  std::snprintf(rp.path, sizeof rp.path, "%s", ts.c_str());
  rp.index_enable = 1;
  ASSERT_EQ(api_->Set(live, VEXA_REC_RECORD, &rp), 0);
  const uint32_t rec_mask = LIVE_VIDEO_SOURCE | LIVE_ENCODER | LIVE_RECORD;
  ASSERT_EQ(api_->Control(live, LIVE_CTRL_START, reinterpret_cast<void*>(uintptr_t{rec_mask})), 0);
  const std::string sdx = dir + "/D2024_05_06T07_08_09.sdx";
  EXPECT_TRUE(wait_for([&] { return file_size(sdx) >= 10 * 16; }, 30000)) << "ten key frames indexed";
  api_->Control(live, LIVE_CTRL_STOP, reinterpret_cast<void*>(uintptr_t{rec_mask}));
  api_->StreamClose(live);
  ASSERT_GT(file_size(ts), 0);

  imp_ = std::make_unique<qbrx_imp>();
  ASSERT_EQ(imp_->start_sdx_player(6, ts.c_str(), 0, 1, 0, 0), 0);
  const int id = imp_->player_id(0);
  ASSERT_NE(id, 0) << "the file player always uses output 0";
  EXPECT_EQ(imp_->player_id(6), 0);
  EXPECT_EQ(imp_->start_sdx_player(0, ts.c_str(), 0, 3, 0, 0), -1) << "output 0 is busy";
  unsigned char mask = 0;
  EXPECT_EQ(imp_->get_player_state(&mask), 0);
  EXPECT_EQ(mask, 0x01);
  player_status_t st{};
  auto status = [&] {
    st = player_status_t{};
    api_->Get(id, 24, &st);
    return st;
  };
  auto speed = [&](int32_t v) {
    player_update_t u{0, v};
    ASSERT_EQ(api_->Control(id, LIVE_CTRL_UPDATE, &u), 0);
  };

  // How long one whole second of the recording takes to play: from one
  // change of the reported position to the next.
  auto one_second = [&] {
    int32_t p = status().position;
    EXPECT_TRUE(wait_for([&] { return status().position > p; }, 10000)) << "position " << st.position;
    const auto t0 = std::chrono::steady_clock::now();
    p = st.position;
    EXPECT_TRUE(wait_for([&] { return status().position > p; }, 10000)) << "position " << st.position;
    return std::chrono::steady_clock::now() - t0;
  };

  // Speed 1: the position moves on, and so does the picture.
  ASSERT_TRUE(wait_for([&] { return status().state == kPlaying && st.total >= 5; }, 10000))
      << "state " << st.state << " total " << st.total;
  const int32_t total = st.total;
  int64_t first = -1;
  ASSERT_TRUE(wait_for([&] { return (first = displayed_frame(root_)) >= 0; }, 10000))
      << "no frame of the recording reached the display";
  const auto at_speed1 = one_second();
  EXPECT_EQ(st.speed, 1);
  int64_t later = -1;
  EXPECT_TRUE(wait_for([&] { return (later = displayed_frame(root_)) > first; }, 10000))
      << "the display stays on frame " << first << " (now " << later << ")";

  // Pause: state 2, and once the last queued picture is shown neither the
  // position nor the picture moves.
  speed(0);
  ASSERT_TRUE(wait_for([&] { return status().state == kPaused; }, 3000)) << "state " << st.state;
  int64_t held = -2;
  ASSERT_TRUE(wait_for(
      [&] {
        const int64_t a = displayed_frame(root_);
        const int64_t b = displayed_frame(root_);
        held = b;
        return a >= 0 && a == b;
      },
      5000));
  const int32_t paused_at = status().position;
  EXPECT_LT(paused_at, total - 1) << "paused before the end";
  std::this_thread::sleep_for(std::chrono::milliseconds(800));  // nothing may move meanwhile
  EXPECT_EQ(status().position, paused_at);
  EXPECT_EQ(st.state, kPaused);
  EXPECT_EQ(displayed_frame(root_), held);

  // Speed 2 from there to the end of the file: a second of the recording
  // goes by in clearly less time than at speed 1 (the board starts the
  // player without a skip speed, so both step by seconds: about 2 s against
  // 3 s).
  speed(2);
  const auto at_speed2 = one_second();
  EXPECT_LT(at_speed2 * 6, at_speed1 * 5)
      << "a second of the recording took " << std::chrono::duration_cast<std::chrono::milliseconds>(at_speed2).count()
      << " ms at speed 2 and " << std::chrono::duration_cast<std::chrono::milliseconds>(at_speed1).count()
      << " ms at speed 1";
  EXPECT_TRUE(wait_for([&] { return status().position > paused_at; }, 10000)) << "position " << st.position;
  EXPECT_EQ(st.speed, 2);
  EXPECT_TRUE(wait_for([&] { return status().state == kEnded; }, 20000))
      << "state " << st.state << " position " << st.position;
  EXPECT_GE(st.position, total - 1);
  EXPECT_LE(st.position, total);
  // The last frames of the recording are on the display: a second's worth
  // beyond the pause at least.
  EXPECT_GE(displayed_frame(root_), held + 15);

  EXPECT_EQ(imp_->play_stop(0), 0);
  EXPECT_EQ(imp_->play_stop(0), -1);
  EXPECT_EQ(imp_->play_stop(9), -1);
  EXPECT_EQ(api_->GetStreamCount(), 0);
  std::string name(200, 'a');
  EXPECT_EQ(imp_->start_sdx_player(0, (dir + "/" + name + ".ts").c_str(), 0, 3, 0, 0), -1) << "name too long";
  EXPECT_EQ(imp_->player_id(0), 0);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// stop_all_playback and stop_all_live close every player and live stream;
// only the camera-information handle stays.
TEST_F(Imp, StopAllLeavesNothingRunning) {
  channel(0, 0, 5000);
  channel(4, 0, 5400);
  imp_ = std::make_unique<qbrx_imp>();  // not started: no mux-action task
  ASSERT_EQ(imp_->init_cam_handle(), 0);
  ASSERT_TRUE(wait_for([&] { return camera_locked(); }, 10000));
  ASSERT_EQ(imp_->start_mux_action(0, MUX_ACT_STREAM, nullptr), 0);
  ASSERT_EQ(imp_->start_mux_action(4, MUX_ACT_VMD, nullptr), 0);
  ASSERT_EQ(imp_->start_stream_player(1), 0);
  ASSERT_EQ(imp_->start_stream_player(5), 0);
  EXPECT_EQ(api_->GetStreamCount(), 5);
  imp_->stop_all_playback();
  imp_->stop_all_live();
  EXPECT_EQ(api_->GetStreamCount(), 1);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(m_mux[i].load(), 0);
    EXPECT_EQ(imp_->player_id(i), 0);
  }
  imp_.reset();
  EXPECT_EQ(api_->GetStreamCount(), 0);
}

// The reboot task stops everything and asks the command runner to reboot;
// in dry mode nothing happens to the machine.
TEST_F(Imp, RebootGoesThroughTheCommandRunner) {
  channel(0, 0, 5000);
  start_imp();
  ASSERT_EQ(imp_->power_off(), 0);
  ASSERT_EQ(imp_->reboot_system(), 0);
  EXPECT_TRUE(wait_for([&] { return read_text(root_.at("/cmd.log")).find("reboot") != std::string::npos; }, 10000));
  const std::string log = read_text(root_.at("/cmd.log"));
  EXPECT_NE(log.find("umount " + root_.at("/sd1")), std::string::npos) << log;
  EXPECT_NE(log.find("umount " + root_.at("/sda1")), std::string::npos) << log;
  EXPECT_LT(log.find("umount"), log.find("reboot"));
}

// The factory default removes the active main file; the next start reads
// every setting of it at its default.
TEST_F(Imp, FactoryDefaultRemovesTheMainFile) {
  channel(0, 7, 5123);
  ASSERT_TRUE(root_.exists("/management/qbrx_1.cfg"));
  imp_ = std::make_unique<qbrx_imp>();
  EXPECT_EQ(imp_->set_factory_default(), 0);
  EXPECT_FALSE(root_.exists("/management/qbrx_1.cfg"));
  EXPECT_NE(read_text(root_.at("/cmd.log")).find("sync"), std::string::npos);
  qbxr_cfg fresh;
  fresh.read_cfg();
  EXPECT_NE(fresh.at<streaming_channel>(SLOT_streaming_channel)->port, 5123);
  // Already gone: still the default state.
  EXPECT_EQ(imp_->set_factory_default(), 0);
  // A main file that cannot be removed is a failed reset, not a success.
  root_.write("/management/qbrx_1.cfg/keep", "x");
  EXPECT_EQ(imp_->set_factory_default(), -1);
}

// An RTSP client opening mux2 (protocol 3) makes the start-mux callback
// queue the stream bit; the last client leaving stops it; two clients at
// once give one start and one stop; a stream the operator started goes on
// after its client left.
TEST_F(Imp, RtspClientsStartAndStopTheirMux) {
  if (!have_tool("ffprobe") || !have_tool("ffmpeg")) GTEST_SKIP() << "ffmpeg/ffprobe missing";
  auto* rs = at<rtsp_setup>(SLOT_rtsp_setup);
  rs->mode = 1;
  rs->RTSP_port = 554;
  rs->RTMP_port = 556;
  channel(1, 3);
  at<video_extended_codec>(SLOT_video_extended_codec + 1)->codec = 1;  // H.264
  at<streaming_channel>(SLOT_streaming_channel + 1)->auto_activ = 1;  // protocol 3: not started at start-up
  const char* keepalive[] = {"/proc/sys/net/ipv4/tcp_keepalive_time", "/proc/sys/net/ipv4/tcp_keepalive_intvl",
                             "/proc/sys/net/ipv4/tcp_keepalive_probes"};
  for (const char* k : keepalive) root_.write(k, "7200\n");
  start_imp();
  // Dead clients are found quickly: the keep-alive settings, written as files.
  EXPECT_TRUE(wait_for([&] { return read_text(root_.at(keepalive[2])) == "1\n"; }, 5000));
  EXPECT_EQ(read_text(root_.at(keepalive[0])), "10\n");
  EXPECT_EQ(read_text(root_.at(keepalive[1])), "10\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // two turns: nothing starts by itself
  EXPECT_EQ(m_mux[1].load(), 0);
  {
    MuxWatch w(1);
    std::string out;
    run({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-select_streams", "v:0", "-show_entries",
         "stream=codec_name,width,height", "-of", "csv=p=0", "rtsp://127.0.0.1:554/mux2"},
        &out, 60000);
    EXPECT_NE(out.find("h264,320,240"), std::string::npos) << out;
    EXPECT_TRUE(wait_for([&] { return w.closed.load() == 1; }, 10000));
    EXPECT_EQ(w.opened.load(), 1);
    EXPECT_EQ(imp_->get_wanted_mux_action(1), 0u);
  }
  {
    MuxWatch w(1);
    auto client = [](int seconds) {
      std::string out;
      return run({"ffmpeg", "-v", "error", "-rtsp_transport", "tcp", "-i", "rtsp://127.0.0.1:554/mux2", "-t",
                  std::to_string(seconds), "-f", "null", "-"},
                 &out, 90000);
    };
    std::thread first([&] { EXPECT_EQ(client(8), 0); });
    EXPECT_TRUE(wait_for([&] { return imp_->is_streaming(1) == 1; }, 20000));
    std::thread second([&] { EXPECT_EQ(client(3), 0); });
    second.join();
    first.join();
    EXPECT_TRUE(wait_for([&] { return w.closed.load() == 1; }, 10000));
    EXPECT_EQ(w.opened.load(), 1);
    EXPECT_EQ(w.closed.load(), 1);
  }
  {
    // A stream the operator started outlives a client: its leaving is
    // reported and the stream goes on until the operator stops it.
    MuxWatch w(1);
    ASSERT_EQ(imp_->start_streaming(1), 0);
    ASSERT_TRUE(wait_for([&] { return imp_->is_streaming(1) == 1; }, 20000));
    std::string out;
    run({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-select_streams", "v:0", "-show_entries",
         "stream=codec_name", "-of", "csv=p=0", "rtsp://127.0.0.1:554/mux2"},
        &out, 60000);
    EXPECT_NE(out.find("h264"), std::string::npos) << out;
    EXPECT_TRUE(wait_for([] { return rtsp_clients_open() == 0; }, 20000)) << "the client's session never ended";
    EXPECT_EQ(imp_->get_wanted_mux_action(1), MUX_ACT_STREAM);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // two turns: nothing stops it
    EXPECT_EQ(w.closed.load(), 0);
    ASSERT_EQ(imp_->stop_streaming(1), 0);
    EXPECT_TRUE(wait_for([&] { return w.closed.load() == 1; }, 10000));
    EXPECT_EQ(w.opened.load(), 1);
  }
  EXPECT_EQ(imp_->source_codec(1), 1) << "the packet callback reported H.264";
}

}  // namespace
