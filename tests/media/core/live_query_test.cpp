// Camera and sensor queries, monitor counters and on-the-fly settings.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "liveimp.h"

namespace {

// Device watch stand-in: sensor 0 bridge with channels 0 and 2, sensor 1
// invalid, sensor 2 a USB camera.
int fake_sensor_info(int index, sensor_info_t& s) {
  // Resets everything, the mode list included, so nothing from an earlier query remains. The index
  // comes in by value and survives even if the caller took it from this same struct.
  s = sensor_info_t{};
  s.index = index;
  switch (index) {
    case 0:
      s.valid = 1;
      s.channel_mask = 0x5;
      s.devid = 10;
      s.uid = 0xABC;
      s.mode = 4;
      s.modes.push_back({0x56595559u, 1920, 1080, 30, 0});
      return 0;
    case 1:
      // Device id and mode are filled in even though the sensor is invalid: camera 5 must report
      // 11 and 2 while not being present.
      s.valid = 0;
      s.devid = 11;
      s.uid = 77;
      s.mode = 2;
      return 0;
    case 2:
      s.kind = 1;
      s.valid = 1;
      s.devid = 12;
      s.uid = 99;
      s.modes.push_back({0x3231564Eu, 640, 480, 25, 0});
      s.modes.push_back({0x3231564Eu, 320, 240, 25, 0});
      return 0;
    default:
      return -1;
  }
}
int fake_sensor_count(int& n) {
  n = 3;
  return 0;
}
int fake_gige_info(int index, live_gige_info_t& g) {
  // Only camera 1 answers. Id 16 therefore gets its data, and id 15, which asks for camera 0,
  // still succeeds but is reported as not present.
  if (index != 1) return -1;
  g.name = "gige-cam";
  g.pixel_format = 0;
  g.width = 1280;
  g.height = 1024;
  g.status = 3;  // bit 1 is ignored
  return 0;
}

class LiveQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    // The service table is shared by the whole process, so it is saved in full here and put back
    // in TearDown.
    saved_ = vexa_services();
    vexa_services().capture_get_sensor_info = fake_sensor_info;
    vexa_services().capture_get_sensor_count = fake_sensor_count;
    vexa_services().gige_camera_info = fake_gige_info;
  }
  void TearDown() override {
    vexa_services() = saved_;
    for (int i = 0; i < LIVE_STAGE_COUNT; i++) live_register_stage(static_cast<live_stage_id>(i), nullptr);
  }
  vexa_services_t saved_{};
};

TEST_F(LiveQuery, CameraInfoById) {
  struct Case {
    int id, result, kind, devid, group, channel, present, mode, fps, width, height;
    size_t modes;
  } cases[] = {
      {14, 0, 6, -1, 0, 0, 1, 1, 30, 720, 576, 0},  {19, 0, 2, -1, 0, 0, 1, 1, 30, 720, 576, 0},
      {20, 0, 7, -1, 0, 0, 1, 1, 0, 0, 0, 0},       {21, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {-1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0},      {0, 0, 0, 10, 0, 0, 1, 4, 0, 0, 0, 1},
      {1, 0, 0, 10, 0, 1, 0, 4, 0, 0, 0, 0},        {2, 0, 0, 10, 0, 2, 1, 4, 0, 0, 0, 1},
      {5, 0, 0, 11, 1, 1, 0, 2, 0, 0, 0, 0},        {8, 0, 1, 12, 0, 0, 1, 0, 0, 0, 0, 2},
      {9, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0},
      {16, 0, 3, 0, 1, 0, 1, 0, 3, 1280, 1024, 0},  {15, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0},
  };
  cam_info_t info;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Leftovers are planted before every lookup; even a failing one, such as id 21, has to clear
    // them.
    info.name = "stale";
    info.modes.push_back({1, 2, 3, 4, 5});
    info.present = 9;
    EXPECT_EQ(liveimp::get_camera_info(c.id, info), c.result);
    EXPECT_EQ(info.id, c.id);
    EXPECT_EQ(info.kind, c.kind);
    EXPECT_EQ(info.devid, c.devid);
    EXPECT_EQ(info.sensor_group, c.group);
    EXPECT_EQ(info.channel, c.channel);
    EXPECT_EQ(info.present, c.present);
    EXPECT_EQ(info.mode, c.mode);
    EXPECT_EQ(info.fps_or_format, c.fps);
    EXPECT_EQ(info.width, c.width);
    EXPECT_EQ(info.height, c.height);
    EXPECT_EQ(info.width2, c.width);
    EXPECT_EQ(info.height2, c.height);
    EXPECT_EQ(info.modes.size(), c.modes);
    EXPECT_EQ(info.name, c.id == 16 ? "gige-cam" : "");
  }
}

TEST_F(LiveQuery, SensorQueriesThroughTheControlCodes) {
  liveimp ch(3, 0);
  sensor_info_t s;
  // The struct carries the question as well as the answer: the index goes in, and the rest is
  // filled on return. The camera query below uses its id the same way.
  s.index = 2;
  EXPECT_EQ(ch.control(LIVE_CTRL_SENSOR_INFO, &s), 0);
  EXPECT_EQ(s.devid, 12);
  EXPECT_EQ(s.modes.size(), 2u);
  EXPECT_EQ(ch.control(LIVE_CTRL_SENSOR_COUNT, nullptr), 3);
  cam_info_t info;
  info.id = 14;
  EXPECT_EQ(ch.control(LIVE_CTRL_CAMERA_INFO, &info), 0);
  EXPECT_EQ(info.kind, 6);
  vexa_services() = saved_;
  EXPECT_EQ(ch.control(LIVE_CTRL_SENSOR_COUNT, nullptr), 0) << "no capture sensors";
}

// Capture and encoder stand-ins for the fast settings.
live_fast_params_t g_fast;
int g_fast_calls = 0;
int g_fast_result = 0;
// Starts at -1 so that the 2500 seen later can only have come through the encoder request.
int g_bitrate = -1;
int capture_control(liveimp*, int code, void* arg) {
  if (code == LIVE_REQ_CAPTURE_FAST_PARAMS) {
    // The request is stored before the result is returned, so even a refused one ends up here. The
    // refusal test therefore compares what the channel remembers, not this copy.
    g_fast = *static_cast<live_fast_params_t*>(arg);
    g_fast_calls++;
    return g_fast_result;
  }
  if (code == LIVE_REQ_COUNTERS) {
    auto* c = static_cast<monitor_counter_t*>(arg);
    c->c[0] = 11;
    c->c[1] = 12;
    c->c[2] = 13;
  }
  return 0;
}
int encoder_control(liveimp*, int code, void* arg) {
  if (code == LIVE_REQ_ENCODER_BITRATE) g_bitrate = *static_cast<int*>(arg);
  // Fills a single counter, which lets the monitor test tell the encoder's numbers from those of
  // capture.
  if (code == LIVE_REQ_COUNTERS) static_cast<monitor_counter_t*>(arg)->c[1] = 42;
  return 0;
}
// The recording keeps its counters in its own slot.
int record_control(liveimp*, int code, void* arg) {
  if (code == LIVE_REQ_COUNTERS) static_cast<monitor_counter_t*>(arg)->c[0] = 4;
  return 0;
}

TEST_F(LiveQuery, FastEncoderSettings) {
  // Static storage keeps these tables valid until TearDown unregisters the stages, which happens
  // after the test body's locals are gone.
  static const live_stage_ops_t cap = {"capture", nullptr, nullptr, capture_control, nullptr};
  static const live_stage_ops_t enc = {"encoder", nullptr, nullptr, encoder_control, nullptr};
  live_register_stage(LIVE_STAGE_CAPTURE, &cap);
  static const live_stage_ops_t rec = {"record", nullptr, nullptr, record_control, nullptr};
  live_register_stage(LIVE_STAGE_ENCODER, &enc);
  live_register_stage(LIVE_STAGE_RECORD, &rec);
  liveimp ch(3, 0);
  enc_fast_params_t got{};
  ASSERT_EQ(ch.control(LIVE_CTRL_GET_FAST_ENC, &got), 0);
  EXPECT_EQ(got.mask, 0u);

  // Without capture only the bit rate changes.
  live_stage_state(&ch, LIVE_STAGE_ENCODER) = &ch;
  // Asks for a bit rate and a size together. With no capture state set, the size part reaches
  // nobody, and the call still returns 0.
  enc_fast_params_t p{ENC_FAST_BITRATE | ENC_FAST_SIZE, 2500, 0, 1000, 600};
  EXPECT_EQ(ch.set_fast_enc(&p), 0);
  EXPECT_EQ(g_bitrate, 2500);
  EXPECT_EQ(g_fast_calls, 0);

  live_stage_state(&ch, LIVE_STAGE_CAPTURE) = &ch;
  struct Case {
    // In flags, 1 stands for the frame rate and 2 for the size. A rate turns into whole
    // milliseconds: 1000 / 7 gives 142 and 1000 / 30 gives 33, while rate 0 is passed on as
    // interval 0. Widths are cut down, 1000 to 992 and 1927 to 1920, but heights stay as given. A
    // rate of -3 or a width of 0 drops that setting, leaving flags at 0.
    uint32_t mask;
    int rate, w, h;
    int flags, interval, out_w, out_h;
  } cases[] = {
      {ENC_FAST_SIZE, 0, 1000, 600, 2, 0, 992, 600},
      {ENC_FAST_FRAME_RATE, 7, 0, 0, 1, 142, 0, 0},
      {ENC_FAST_FRAME_RATE, 0, 0, 0, 1, 0, 0, 0},
      {ENC_FAST_FRAME_RATE, -3, 0, 0, 0, 0, 0, 0},
      {ENC_FAST_SIZE, 0, 0, 600, 0, 0, 0, 0},
      {ENC_FAST_FRAME_RATE | ENC_FAST_SIZE, 30, 1927, 1080, 3, 33, 1920, 1080},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mask << " " << c.rate << " " << c.w);
    enc_fast_params_t q{c.mask, 0, c.rate, c.w, c.h};
    EXPECT_EQ(ch.control(LIVE_CTRL_SET_FAST_ENC, &q), 0);
    EXPECT_EQ(g_fast.flags, c.flags);
    EXPECT_EQ(g_fast.interval_ms, c.interval);
    EXPECT_EQ(g_fast.width, c.out_w);
    EXPECT_EQ(g_fast.height, c.out_h);
  }
  // A refused capture change is not remembered.
  enc_fast_params_t last;
  ch.get_fast_enc(&last);
  g_fast_result = -2;
  enc_fast_params_t refused{ENC_FAST_SIZE, 0, 0, 64, 64};
  // The capture stage's own code comes back unchanged, and the remembered settings must be the
  // same before and after.
  EXPECT_EQ(ch.set_fast_enc(&refused), -2);
  enc_fast_params_t after;
  ch.get_fast_enc(&after);
  EXPECT_EQ(0, memcmp(&last, &after, sizeof(last)));
  g_fast_result = 0;

  // Monitor counters: capture and encoder fill theirs, the rest stay 0.
  mux_get_video_counter[0] = {{7, 8, 9}};
  live_stage_state(&ch, LIVE_STAGE_RECORD) = &ch;
  monitor_info_t m;
  // Filled with ones beforehand, so a counter that reads 0 afterwards was really written by the
  // call.
  memset(&m, 0xFF, sizeof(m));
  EXPECT_EQ(ch.control(LIVE_CTRL_MONITOR_INFO, &m), 0);
  EXPECT_EQ(m.v_capture_cnt.c[0], 11u);
  EXPECT_EQ(m.v_encoder_cnt.c[1], 42u);
  EXPECT_EQ(m.a_capture_cnt.c[0], 0u);
  EXPECT_EQ(m.record_cnt.c[0], 4u);
  // This one is not asked of a stage: it is the third value of the muxer's global entry 0, set
  // above.
  EXPECT_EQ(m.stream_cnt.c[2], 9u);
  EXPECT_EQ(m.muxer_cnt.c[0], 0u);
  // The states point at ch itself, so they are cleared before its destructor runs.
  live_stage_state(&ch, LIVE_STAGE_CAPTURE) = nullptr;
  live_stage_state(&ch, LIVE_STAGE_ENCODER) = nullptr;
  live_stage_state(&ch, LIVE_STAGE_RECORD) = nullptr;
  live_register_stage(LIVE_STAGE_RECORD, nullptr);
}

TEST_F(LiveQuery, VirtualFrameFlagOnlyWithCapture) {
  static const live_stage_ops_t cap = {"capture", nullptr, nullptr, capture_control, nullptr};
  live_register_stage(LIVE_STAGE_CAPTURE, &cap);
  liveimp ch(3, 0);
  virtual_frame_setup_t v{};
  v.width = 720;
  v.height = 576;
  memset(v.text, 'x', sizeof(v.text));  // not terminated: must not be over-read
  EXPECT_EQ(ch.control(LIVE_CTRL_SET_VIRTUAL_FRAME, &v), 0);
  // Without capture the request returns 0 but the flag stays off; a caller has to query the flag
  // to know whether it took effect.
  EXPECT_EQ(ch.control(LIVE_CTRL_IS_VIRTUAL_FRAME, nullptr), 0);
  live_stage_state(&ch, LIVE_STAGE_CAPTURE) = &ch;
  EXPECT_EQ(ch.control(LIVE_CTRL_SET_VIRTUAL_FRAME, &v), 0);
  EXPECT_EQ(ch.control(LIVE_CTRL_IS_VIRTUAL_FRAME, nullptr), 1);
  live_stage_state(&ch, LIVE_STAGE_CAPTURE) = nullptr;
}

}  // namespace
