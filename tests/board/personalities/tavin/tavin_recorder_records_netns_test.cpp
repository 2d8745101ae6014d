// The recorder's parameter records in process over the real media library:
// after start_capture (and start_recording, start_stream) every record is
// read back from the library with Get and compared field by field with the
// configuration and the camera the test described. The simulated camera
// (/dev/video5, camera id 8) reports 320 x 240 YUYV at 15 fps; camera id 11
// has no device (an unlocked camera); id 14 is a network stream. The channel
// starts (Control 101) are recorded and answered -1 without reaching the
// library, so only the records are looked at; the start masks come from the
// journal.
#include "../../core/imp/imp_fixture.h"

#include <sys/stat.h>

#include <cstring>
#include <string>

#include "tavin/tavin_app.h"
#include "tavin/tavin_recorder.h"
#include "vexa_codes.h"
#include "vexa_control.h"
#include "vexa_journal.h"
#include "vexa_records.h"

namespace {

using namespace tavin;
using unit_test::VexaJournal;
using unit_test::vexa_call_t;

constexpr uint32_t kUYVY = 0x59565955u;
constexpr int kNoDevice = 11;  // sensor of /dev/video11: never present
constexpr const char* kName = "D2024_01_02T03_04_05.ts";

class TavinRecorderRecords : public imp_test::Imp {
 protected:
  void SetUp() override {
    imp_test::Imp::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (int n = 1; n <= 8; ++n) ::mkdir(root_.at("/sd1/mux" + std::to_string(n)).c_str(), 0777);
    ::mkdir(root_.at("/sd1").c_str(), 0777);
    root_.write("/etc/mtab", "/dev/mmcblk1p1 " + root_.at("/sd1") + " ext4 rw 0 0\n");
    auto* qs = at<quad_setup>(SLOT_quad_setup);
    qs->new_tavin = 1;
    qs->camera_src = 7;  // no display unless a case asks for it
    for (int m = 0; m < 8; ++m) {
      auto* q = at<video_encoding_quality>(SLOT_video_encoding_quality + m);
      q->bitrate = 1100 + m;
      q->gop = 21;
      q->RcIntraQp = 31;
      q->PBQpMin = 12;
      q->PBQpMax = 44;
      q->IfreshCyclic = 9;
      q->qFrame = 27;
      q->ForceIOnGop = 1;
      q->hrdCpbSize = 3000;
      at<video_extended_codec>(SLOT_video_extended_codec + m)->codec = 1;
      auto* rm = at<record_mode>(SLOT_record_mode + m);
      rm->protocol = 0;
      rm->index_mode = 1;
      rm->split_mode = 2;
    }
    start_imp();
    if (HasFatalFailure()) return;
    tavin_bind_board(imp_.get());
    VexaJournal::get().install();
    VexaJournal::get().fail_control(LIVE_CTRL_START);
  }
  void TearDown() override {
    close_live_streams();
    VexaJournal::get().uninstall();
    tavin_bind_board(nullptr);
    imp_test::Imp::TearDown();
  }
  // The record `code` of the mux's live stream as the library holds it
  // (all zero when it was never set).
  template <class T>
  T get(int mux, int code) {
    T r{};
    const uint32_t id = live_stream(mux);
    EXPECT_NE(id, 0u) << "mux " << mux << " has no stream";
    if (id) {
      EXPECT_EQ(api_->Get((int)id, code, &r), 0);
    }
    return r;
  }
  template <class T>
  static bool all_zero(const T& r) {
    static const T zero{};
    return std::memcmp(&r, &zero, sizeof r) == 0;
  }
  // The argument of the last Control `code` on the mux's stream.
  bool last_control(int mux, int code, vexa_call_t* out) {
    auto calls = VexaJournal::get().find(vexa_call_t::CONTROL, code, (int)live_stream(mux));
    if (calls.empty()) return false;
    *out = calls.back();
    return true;
  }
  void camera(int mux, int id) {
    auto* ch = at<streaming_channel>(SLOT_streaming_channel + mux);
    ch->video_uuid = id;
    ch->audio_src = -1;
    ch->data_src = -1;
  }
};

// start_capture's flags: which records are written and the one start mask.
TEST_F(TavinRecorderRecords, FlagsChooseTheRecordsAndTheStartMask) {
  struct flag_case {
    uint32_t flags;
    uint32_t mask;
    bool audio, data;
  };
  static const flag_case cases[] = {
      {CAP_VIDEO, 0x5, false, false},
      {CAP_VIDEO | CAP_AUDIO, 0x7, true, false},
      {CAP_VIDEO | CAP_DATA, 0x805, false, true},
      {CAP_VIDEO | CAP_STREAM, 0x15, false, false},
      {CAP_VIDEO | CAP_AUDIO | CAP_DATA | CAP_STREAM, 0x817, true, true},
  };
  constexpr int mux = 1;
  for (const flag_case& c : cases) {
    SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << c.flags);
    camera(mux, imp_test::kCamera);
    auto* ch = at<streaming_channel>(SLOT_streaming_channel + mux);
    ch->audio_src = 0;
    ch->data_src = 0;
    Recorder rec;
    rec.set_file_name(kName);
    VexaJournal::get().clear();
    EXPECT_EQ(rec.start_capture(mux, c.flags), -1) << "the start was answered -1";
    vexa_call_t start;
    ASSERT_TRUE(last_control(mux, LIVE_CTRL_START, &start));
    EXPECT_EQ(start.arg, c.mask);
    EXPECT_EQ(VexaJournal::get().find(vexa_call_t::CONTROL, LIVE_CTRL_START).size(), 1u) << "one start";
    EXPECT_FALSE(all_zero(get<video_capture_params_t>(mux, VEXA_REC_VIDEO_CAPTURE)));
    EXPECT_FALSE(all_zero(get<video_encoder_params_t>(mux, VEXA_REC_VIDEO_ENCODER)));
    EXPECT_EQ(!all_zero(get<audio_capture_params_t>(mux, VEXA_REC_AUDIO_CAPTURE)), c.audio);
    EXPECT_EQ(!all_zero(get<audio_encoder_params_t>(mux, VEXA_REC_AUDIO_ENCODER)), c.audio);
    EXPECT_EQ(!all_zero(get<data_params_t>(mux, VEXA_REC_DATA)), c.data);
    close_live_streams();
  }
}

// Records 5, 7 and 8 and the virtual frame for a locked camera, an unlocked
// one (both lost-camera actions) and a camera that cannot be read.
TEST_F(TavinRecorderRecords, CaptureEncoderDisplayAndVirtualFrame) {
  struct video_case {
    const char* what;
    int camera;
    int lose_action;
    bool display;
    uint32_t fourcc;
    int w, h, fps, devid;  // devid -1: a camera without a device, not compared
    int32_t bg, fg;  // the virtual frame's two words
    uintptr_t use_virtual;
  };
  static const video_case cases[] = {
      {"locked camera, the display's mux", imp_test::kCamera, 0, true, imp_test::kYUYV, 320, 240, 15, 5, -1, 0, 0},
      {"unlocked camera, lost action 2", kNoDevice, 2, false, kUYVY, 720, 576, 30, -1, 0, -1, 1},
      {"unlocked camera, lost action 0", kNoDevice, 0, false, kUYVY, 720, 576, 30, -1, -1, 0, 1},
  };
  constexpr int mux = 2;
  for (const video_case& c : cases) {
    SCOPED_TRACE(c.what);
    camera(mux, c.camera);
    at<camera_lose>(SLOT_camera_lose + mux)->action = c.lose_action;
    at<quad_setup>(SLOT_quad_setup)->camera_src = c.display ? mux : 7;
    Recorder rec;
    VexaJournal::get().clear();
    rec.start_capture(mux, CAP_VIDEO);

    vexa_call_t vf_call;
    ASSERT_TRUE(last_control(mux, LIVE_CTRL_SET_VIRTUAL_FRAME, &vf_call));
    const auto vf = vf_call.as<virtual_frame_setup_t>();
    EXPECT_EQ(vf.width, c.display ? 320 : 720);
    EXPECT_EQ(vf.height, c.display ? 240 : 576);
    EXPECT_EQ(vf.fps, 30);
    EXPECT_EQ(vf.fourcc, kUYVY);
    EXPECT_EQ((int32_t)vf.bg_word, c.bg);
    EXPECT_EQ((int32_t)vf.fg_word, c.fg);
    EXPECT_EQ(vf.on, 1);
    EXPECT_STREQ(vf.text, "No Input Video");
    vexa_call_t use;
    ASSERT_TRUE(last_control(mux, LIVE_CTRL_USE_VIRTUAL_FRAME, &use));
    EXPECT_EQ(use.arg, c.use_virtual);

    const auto vc = get<video_capture_params_t>(mux, VEXA_REC_VIDEO_CAPTURE);
    EXPECT_EQ(vc.cam_word, 0);  // the simulated camera's mode word; 0 when unlocked
    EXPECT_EQ(vc.source_kind, 1);
    EXPECT_EQ(vc.fourcc, c.fourcc);
    EXPECT_EQ(vc.width, c.w);
    EXPECT_EQ(vc.height, c.h);
    EXPECT_EQ(vc.fps, c.fps);
    EXPECT_EQ(vc.interval_ms, 0);
    EXPECT_EQ(vc.deinterlace, 0);
    EXPECT_EQ(vc.buf_count, 8);
    if (c.devid >= 0) {
      EXPECT_EQ(vc.devid, c.devid);
    }
    EXPECT_EQ(vc.mch_id, 0);

    const auto ve = get<video_encoder_params_t>(mux, VEXA_REC_VIDEO_ENCODER);
    EXPECT_EQ(ve.codec, 1) << "the channel's codec setting";
    EXPECT_EQ(ve.width, c.w);
    EXPECT_EQ(ve.height, c.h);
    EXPECT_EQ(ve.frame_rate, c.fps);
    EXPECT_EQ(ve.bitrate, 1100 + mux);
    EXPECT_EQ(ve.gop, 21);
    EXPECT_EQ(ve.intra_qp, 31);
    EXPECT_EQ(ve.qp_min, 12);
    EXPECT_EQ(ve.qp_max, 44);
    EXPECT_EQ(ve.intra_refresh, 9);
    EXPECT_EQ(ve.frame_qp, 27);
    EXPECT_EQ(ve.force_i_on_gop, 1);
    EXPECT_EQ(ve.cpb_size, 3000);
    EXPECT_EQ(ve.word92, 0);
    EXPECT_EQ((uint32_t)ve.word96, c.fourcc);

    const auto dp = get<display_params_t>(mux, VEXA_REC_DISPLAY);
    if (c.display) {
      EXPECT_EQ(dp.word20, 255);
      EXPECT_EQ(dp.word24, 1);
      EXPECT_EQ(dp.width, 320);
      EXPECT_EQ(dp.height, 240);
      EXPECT_EQ(dp.width2, 320);
      EXPECT_EQ(dp.height2, 240);
    } else {
      EXPECT_TRUE(all_zero(dp)) << "no display for a mux other than camera_src";
    }
    close_live_streams();
  }

  // A camera id whose information cannot be read: nothing is started.
  camera(mux, 99);
  Recorder rec;
  VexaJournal::get().clear();
  EXPECT_EQ(rec.start_capture(mux, CAP_VIDEO), -1);
  EXPECT_TRUE(VexaJournal::get().find(vexa_call_t::CONTROL, LIVE_CTRL_START).empty());
  EXPECT_TRUE(all_zero(get<video_capture_params_t>(mux, VEXA_REC_VIDEO_CAPTURE)));
}

// Camera 14, a network stream: record 36 with the channel's convert value
// and URL; other cameras write no record 36.
TEST_F(TavinRecorderRecords, NetworkCameraGetsItsCaptureDeviceRecord) {
  constexpr int mux = 3;
  camera(mux, QBRX_CAM_NET_STREAM);
  auto* ns = at<net_streaming>(SLOT_net_streaming + mux);
  ns->convert = 1;
  ns->url = "rtsp://10.0.0.7:554/stream1";
  Recorder rec;
  rec.start_capture(mux, CAP_VIDEO);
  const auto cd = get<capture_device_params_t>(mux, VEXA_REC_CAPTURE_DEVICE);
  EXPECT_EQ(cd.is_net_camera, 1);
  EXPECT_EQ(cd.is_stan_camera, 0);
  EXPECT_EQ(cd.source, 1);
  EXPECT_STREQ(cd.url, "rtsp://10.0.0.7:554/stream1");
  close_live_streams();

  camera(mux, imp_test::kCamera);
  rec.start_capture(mux, CAP_VIDEO);
  EXPECT_TRUE(all_zero(get<capture_device_params_t>(mux, VEXA_REC_CAPTURE_DEVICE)));
}

// Records 2 and 3 from the mux's audio source: the sample-rate codes and
// the codec word 5 given as 7.
TEST_F(TavinRecorderRecords, AudioRecordsFromTheAudioSource) {
  struct audio_case {
    int32_t rate_code, codec;
    int rate, codec_out;
  };
  static const audio_case cases[] = {
      {0, 5, 8000, 7}, {2, 4, 48000, 4}, {1, 1, 44100, 1}, {44100, 5, 44100, 7},
  };
  constexpr int mux = 4;
  for (const audio_case& c : cases) {
    SCOPED_TRACE(testing::Message() << "sample_rate " << c.rate_code << " codec " << c.codec);
    camera(mux, imp_test::kCamera);
    at<streaming_channel>(SLOT_streaming_channel + mux)->audio_src = 1;
    auto* as = at<audio_source>(SLOT_audio_source + 1);
    as->sample_rate = c.rate_code;
    as->codec = c.codec;
    as->channels = 2;
    as->bits_per_sample = 16;
    as->bitrate = 64000;
    Recorder rec;
    rec.start_capture(mux, CAP_VIDEO | CAP_AUDIO);
    const auto ac = get<audio_capture_params_t>(mux, VEXA_REC_AUDIO_CAPTURE);
    EXPECT_EQ(ac.sample_rate, c.rate);
    EXPECT_EQ(ac.channels, 2);
    EXPECT_EQ(ac.bits, 16);
    EXPECT_STREQ(ac.device, "hw:4,0");
    const auto ae = get<audio_encoder_params_t>(mux, VEXA_REC_AUDIO_ENCODER);
    EXPECT_EQ(ae.channels, 2);
    EXPECT_EQ(ae.bitrate, 64000);
    EXPECT_EQ(ae.sample_rate, c.rate);
    EXPECT_EQ(ae.bits, 16);
    EXPECT_EQ(ae.codec, c.codec_out);
    close_live_streams();
  }
}

// Record 17: the KLV data stream, its option bits from the data source and
// the ".dat" path when the source asks for a file; none in the first
// generation.
TEST_F(TavinRecorderRecords, DataRecordWithTheKlvDescriptorAndTheFile) {
  struct data_case {
    int new_tavin;
    int32_t record_opt;
    uint8_t mode;
    bool file;
  };
  static const data_case cases[] = {{1, 0x03, 0x03, true}, {1, 0x01, 0x01, false}, {0, 0x03, 0x00, false}};
  static const uint8_t klva[11] = {0x26, 0x09, 0x00, 0x01, 0xFF, 'K', 'L', 'V', 'A', 0x00, 0x0F};
  constexpr int mux = 5;
  for (const data_case& c : cases) {
    SCOPED_TRACE(testing::Message() << "new_tavin " << c.new_tavin << " record_opt " << c.record_opt);
    at<quad_setup>(SLOT_quad_setup)->new_tavin = c.new_tavin;
    camera(mux, imp_test::kCamera);
    at<streaming_channel>(SLOT_streaming_channel + mux)->data_src = 2;
    at<data_source>(SLOT_data_source + 2)->record_opt = c.record_opt;
    Recorder rec;
    rec.set_file_name(kName);
    rec.start_capture(mux, CAP_VIDEO | CAP_DATA);
    const auto dp = get<data_params_t>(mux, VEXA_REC_DATA);
    EXPECT_EQ(dp.codec, 20);
    EXPECT_EQ(dp.rate, 1000);
    EXPECT_EQ(dp.klv_len, 11);
    ASSERT_NE(dp.klv_desc, nullptr);
    EXPECT_EQ(std::memcmp(dp.klv_desc, klva, sizeof klva), 0);
    EXPECT_EQ(dp.mode, c.mode);
    EXPECT_STREQ(dp.path, c.file ? root_.at("/sd1/mux6/D2024_01_02T03_04_05.dat").c_str() : "");
    close_live_streams();
  }
}

// Record 0 of a recording start and record 1 of a stream start.
TEST_F(TavinRecorderRecords, RecordAndStreamRecords) {
  constexpr int mux = 6;
  camera(mux, imp_test::kCamera);
  ::rmdir(root_.at("/sd1/mux7").c_str());
  Recorder rec;
  // A real path longer than the record's field is refused, never cut.
  const std::string long_name = "D" + std::string(260, '1') + ".ts";
  EXPECT_EQ(rec.start_recording(mux, long_name.c_str()), -4995);
  EXPECT_TRUE(all_zero(get<record_params_t>(mux, VEXA_REC_RECORD)));
  VexaJournal::get().clear();
  EXPECT_EQ(rec.start_recording(mux, kName), -1) << "the start was answered -1";
  vexa_call_t start;
  ASSERT_TRUE(last_control(mux, LIVE_CTRL_START, &start));
  EXPECT_EQ(start.arg, (uintptr_t)LIVE_RECORD);
  struct stat st;
  EXPECT_EQ(::stat(root_.at("/sd1/mux7").c_str(), &st), 0) << "the mux's folder is made";
  const auto rp = get<record_params_t>(mux, VEXA_REC_RECORD);
  EXPECT_STREQ(rp.path, root_.at("/sd1/mux7/D2024_01_02T03_04_05.ts").c_str());
  EXPECT_EQ(rp.protocol, 0);
  EXPECT_EQ(rp.index_enable, 1);
  EXPECT_EQ(rp.split_mode, 2);

  system_status_t status{};
  VexaJournal::get().clear();
  EXPECT_EQ(rec.start_stream(0x7F000001u, 5004, mux, status), -1) << "the start was answered -1";
  ASSERT_TRUE(last_control(mux, LIVE_CTRL_START, &start));
  EXPECT_EQ(start.arg, (uintptr_t)(LIVE_VIDEO_SOURCE | LIVE_ENCODER | LIVE_STREAM));
  EXPECT_EQ(status.StreamingStatus, 0) << "a failed start is not streaming";
  const auto sp = get<stream_params_t>(mux, VEXA_REC_STREAM);
  EXPECT_EQ(sp.dest_ip, 0x7F000001u);
  EXPECT_EQ(sp.dest_port, 5004u);
  EXPECT_EQ(sp.protocol, 1);
  EXPECT_EQ(sp.mcast_loop, 0);
  EXPECT_EQ(sp.ttl, 1);
}

}  // namespace
