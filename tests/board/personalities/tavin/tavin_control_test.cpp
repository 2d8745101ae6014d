// The control and keep-alive tasks in process: a socket pair stands for the
// client's connection, the stand-in for the operations, and the tavin clock
// seam for the 20 s alarm period.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cfg_records.h"
#include "qbxr_cfg.h"
#include "tavin/tavin_cmd.h"
#include "tavin/tavin_control.h"
#include "tavin/tavin_server.h"
#include "tavin_standin.h"
#include "unit_test_support.h"
#include "unit_wait.h"

namespace {

using namespace tavin;
using namespace tavin_test;
using strings = std::vector<std::string>;

constexpr uint32_t kClient = 0x0A000001;
using alarm_t = std::pair<int64_t, int>;

std::atomic<uint32_t> g_now{100000};
uint32_t fake_clock() { return g_now.load(); }

struct msg_t {
  hdrmsg_t hdr;
  std::vector<uint8_t> bytes;
  std::chrono::steady_clock::time_point at;
};

// One client: a control task on one end of a socket pair; a reader thread
// collects every message on the other end.
struct client_t {
  int sv[2] = {-1, -1};
  block_fifo_t* fifo = nullptr;
  control_task_handle_t* h = nullptr;
  std::mutex mu;
  std::vector<msg_t> got;
  std::atomic<bool> reading{true};
  std::thread reader;

  client_t() {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    fifo = block_FifoNew();
    control_params_t p{fifo, 0, sv[0], kClient, nullptr};
    h = start_cmd_control(&p);
    reader = std::thread([this] { read_loop(); });
  }
  ~client_t() {
    close();
    reading = false;
    reader.join();
    ::close(sv[0]);
    ::close(sv[1]);
    block_FifoRelease(fifo);
  }
  void close() {
    if (h) stop_cmd_control(h);
    h = nullptr;
  }
  void read_loop() {
    std::vector<uint8_t> buf;
    while (reading.load()) {
      pollfd p{sv[1], POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      uint8_t tmp[4096];
      ssize_t n = ::recv(sv[1], tmp, sizeof tmp, 0);
      if (n <= 0) break;
      buf.insert(buf.end(), tmp, tmp + n);
      while (buf.size() >= (size_t)kHeaderSize) {
        hdrmsg_t hd;
        std::memcpy(&hd, buf.data(), sizeof hd);
        if (buf.size() < hd.msg_size) break;
        msg_t m{hd, std::vector<uint8_t>(buf.begin(), buf.begin() + hd.msg_size), std::chrono::steady_clock::now()};
        buf.erase(buf.begin(), buf.begin() + hd.msg_size);
        std::lock_guard<std::mutex> g(mu);
        got.push_back(std::move(m));
      }
    }
  }
  std::vector<msg_t> of_type(int type) {
    std::lock_guard<std::mutex> g(mu);
    std::vector<msg_t> out;
    for (const auto& m : got)
      if (m.hdr.msg_type == type) out.push_back(m);
    return out;
  }
  // Quota alarms as (free, code).
  std::vector<std::pair<int64_t, int>> alarms() {
    std::vector<std::pair<int64_t, int>> out;
    for (const auto& m : of_type(OUT_OF_QUOTA)) {
      out_of_quota_t q;
      std::memcpy(&q, m.bytes.data(), sizeof q);
      out.emplace_back((int64_t)q.free_mb, (int)q.quota_code);
    }
    return out;
  }
  void send(int type, const std::vector<uint8_t>& body = {}) {
    block_t* b = block_Alloc(kHeaderSize + (int)body.size());
    hdrmsg_t hd{};
    hd.sync = kMsgSync;
    hd.src = kClient;
    hd.msg_type = type;
    hd.msg_size = (uint32_t)(kHeaderSize + body.size());
    hd.send_ack = 1;
    std::memcpy(b->p_buffer, &hd, sizeof hd);
    if (!body.empty()) std::memcpy(b->p_buffer + kHeaderSize, body.data(), body.size());
    msg_block_set(b, sv[0], 5678, kClient, tavin_clock_ms());
    block_FifoPut(fifo, b);
  }
};

std::vector<uint8_t> start_record_body() {
  cmd_start_record_t r{};
  r.recorded_channels = 1;
  r.channel_codes[0] = 0;
  std::vector<uint8_t> b(sizeof r);
  std::memcpy(b.data(), &r, sizeof r);
  return std::vector<uint8_t>(b.begin() + kHeaderSize, b.end());
}

int count_of(const strings& calls, const std::string& what) {
  int n = 0;
  for (const auto& c : calls) n += c == what;
  return n;
}

class TavinControl : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("UNIT_CMD_LOG", root_.at("/cmd.log").c_str(), 1);
    setenv("UNIT_CMD_DRY", "1", 1);
    root_.write("/management/.keep", "");
    testing::internal::CaptureStderr();
    cfg_ = std::make_unique<qbxr_cfg>();
    cfg_->read_cfg();
    testing::internal::GetCapturedStderr();
    ex_qbrx_cfg = cfg_.get();
    g_now = 100000;
    tavin_set_clock(fake_clock);
    standin_reset();
    script().start_display = 0;
    tavin_set_ops(standin_ops());
    tavin_reset_unit();
    tavin_reset_stopping();
  }
  void TearDown() override {
    tavin_reset_unit();
    tavin_reset_stopping();
    tavin_set_ops(nullptr);
    standin_reset();  // frees the stand-in's players
    tavin_set_clock(nullptr);
    ex_qbrx_cfg = nullptr;
    unsetenv("UNIT_CMD_LOG");
    unsetenv("UNIT_CMD_DRY");
  }
  // Moves the seamed clock past one alarm period.
  void next_period() { g_now += kAlarmRepeatMs; }

  unit_test::TempRoot root_;
  std::unique_ptr<qbxr_cfg> cfg_;
};

TEST_F(TavinControl, KeepAliveAboutEvery100ms) {
  script().free_mb = 6000;  // plenty: no alarm at all
  client_t c;
  ASSERT_TRUE(unit_test::wait_until([&] { return c.of_type(KEEP_ALIVE).size() >= 8; }, 5000));
  auto ka = c.of_type(KEEP_ALIVE);
  for (const auto& m : ka) {
    EXPECT_EQ(m.bytes.size(), 28u);
    EXPECT_EQ(+(m.hdr.dst), kClient);
    EXPECT_EQ(+(m.hdr.src), 0u);
    EXPECT_EQ(+(m.hdr.time_stamp_sec), 0u);
    EXPECT_EQ(+(m.hdr.time_stamp_ms), 0);
  }
  // Seven intervals take at least 7 x 100 ms.
  auto span = std::chrono::duration_cast<std::chrono::milliseconds>(ka[7].at - ka[0].at).count();
  EXPECT_GE(span, 650);
  next_period();
  const size_t seen = c.of_type(KEEP_ALIVE).size();
  ASSERT_TRUE(unit_test::wait_until([&] { return c.of_type(KEEP_ALIVE).size() >= seen + 3; }, 5000));
  EXPECT_TRUE(c.alarms().empty());  // above 5000 MB nothing is reported
}

TEST_F(TavinControl, PlentyOfSpaceReportsCodeOneEveryPeriod) {
  script().free_mb = 3000;
  client_t c;
  c.send(QUAD_CMD_START_RECORD, start_record_body());
  ASSERT_TRUE(unit_test::wait_until([] { return tavin_running_recordings() == 1; }, 5000));
  ASSERT_TRUE(unit_test::wait_until([&] { return c.of_type(KEEP_ALIVE).size() >= 3; }, 5000));
  EXPECT_TRUE(c.alarms().empty());
  for (int period = 1; period <= 2; ++period) {
    next_period();
    ASSERT_TRUE(unit_test::wait_until([&] { return (int)c.alarms().size() == period; }, 5000));
    EXPECT_EQ(c.alarms().back(), alarm_t(3000, 1));
  }
  auto m = c.of_type(OUT_OF_QUOTA).back();
  EXPECT_EQ(m.bytes.size(), 37u);
  EXPECT_EQ(+(m.hdr.dst), kClient);
  EXPECT_EQ(+(m.hdr.session_id), 0u);
  EXPECT_EQ(count_of(calls(), "stop_recorder stopping=0"), 0);
  EXPECT_EQ(tavin_running_recordings(), 1);
}

TEST_F(TavinControl, LowSpaceStopsOnceAndRepeatsCodeTwo) {
  script().free_mb = 3000;
  client_t c;
  c.send(QUAD_CMD_START_RECORD, start_record_body());
  ASSERT_TRUE(unit_test::wait_until([] { return tavin_running_recordings() == 1; }, 5000));
  script().free_mb = 150;
  ASSERT_TRUE(unit_test::wait_until([&] { return c.alarms().size() == 1; }, 5000));
  EXPECT_EQ(c.alarms()[0], alarm_t(150, 2));
  ASSERT_TRUE(unit_test::wait_until([] { return tavin_running_recordings() == 0; }, 5000));
  next_period();
  ASSERT_TRUE(unit_test::wait_until([&] { return c.alarms().size() == 2; }, 5000));
  EXPECT_EQ(c.alarms()[1], alarm_t(150, 2));
  EXPECT_EQ(count_of(calls(), "stop_recorder stopping=0"), 1);
  // Space freed: the code-2 alarms end (code 1 reports the space as usual).
  script().free_mb = 300;
  const size_t seen = c.of_type(KEEP_ALIVE).size();
  ASSERT_TRUE(unit_test::wait_until([&] { return c.of_type(KEEP_ALIVE).size() >= seen + 3; }, 5000));
  next_period();
  ASSERT_TRUE(unit_test::wait_until([&] { return c.alarms().size() == 3; }, 5000));
  EXPECT_EQ(c.alarms()[2], alarm_t(300, 1));
  EXPECT_EQ(count_of(calls(), "stop_recorder stopping=0"), 1);
}

TEST_F(TavinControl, MissingMediumCodeByGeneration) {
  script().medium = false;
  script().free_mb = 9000;  // not asked without a medium
  {
    client_t c;
    ASSERT_TRUE(unit_test::wait_until([&] { return c.alarms().size() == 1; }, 5000));
    EXPECT_EQ(c.alarms()[0], alarm_t(0, 3));
    next_period();
    ASSERT_TRUE(unit_test::wait_until([&] { return c.alarms().size() == 2; }, 5000));
    EXPECT_EQ(c.alarms()[1], alarm_t(0, 3));
  }
  ex_qbrx_cfg->at<quad_setup>(SLOT_quad_setup)->new_tavin = 0;
  client_t c1;
  ASSERT_TRUE(unit_test::wait_until([&] { return c1.alarms().size() == 1; }, 5000));
  EXPECT_EQ(c1.alarms()[0], alarm_t(0, 1));
}

TEST_F(TavinControl, CloseStopsPlayerAndStreamingNotTheRecording) {
  client_t c;
  c.send(QUAD_CMD_START_RECORD, start_record_body());
  cmd_play_t play{};
  std::vector<uint8_t> pb(sizeof play - kHeaderSize, 0);
  c.send(QUAD_CMD_START_PLAY, pb);
  ASSERT_TRUE(unit_test::wait_until([] { return script().live_players.load() == 1; }, 5000));
  ASSERT_EQ(tavin_running_recordings(), 1);
  take_calls();
  c.close();
  EXPECT_EQ(take_calls(), (strings{"stop_player", "delete_player", "stop_stream"}));
  EXPECT_EQ(tavin_running_recordings(), 1);

  // While the personality stops, the recording is stopped first.
  client_t d;
  tavin_set_stopping();
  d.close();
  EXPECT_EQ(take_calls(), (strings{"stop_recorder stopping=1", "stop_stream"}));
  EXPECT_EQ(tavin_running_recordings(), 0);
}

TEST_F(TavinControl, EndedPlayersStoppedOnTheirOwnTasks) {
  client_t a, b;
  cmd_play_t play{};
  std::vector<uint8_t> pb(sizeof play - kHeaderSize, 0);
  a.send(QUAD_CMD_START_PLAY, pb);
  b.send(QUAD_CMD_START_PLAY, pb);
  ASSERT_TRUE(unit_test::wait_until([] { return script().live_players.load() == 2; }, 5000));
  player_t* pa = a.h->player;
  player_t* pb_ = b.h->player;
  const auto ta = a.h->task.get_id();
  const auto tb = b.h->task.get_id();
  mark_ended(pa);
  mark_ended(pb_);
  ASSERT_TRUE(unit_test::wait_until([] { return script().live_players.load() == 0; }, 5000));
  EXPECT_EQ(stops_of(pa), 1);
  EXPECT_EQ(stops_of(pb_), 1);
  EXPECT_EQ(stop_thread_of(pa), ta);
  EXPECT_EQ(stop_thread_of(pb_), tb);
  EXPECT_EQ(a.h->player, nullptr);
}

TEST_F(TavinControl, StopRecordRequestTakenByOneIdleTask) {
  client_t a, b;
  a.send(QUAD_CMD_START_RECORD, start_record_body());
  ASSERT_TRUE(unit_test::wait_until([] { return tavin_running_recordings() == 1; }, 5000));
  global_stop_record();
  ASSERT_TRUE(unit_test::wait_until([] { return tavin_running_recordings() == 0; }, 5000));
  ASSERT_TRUE(unit_test::wait_until([&] { return a.of_type(KEEP_ALIVE).size() >= 3; }, 5000));
  EXPECT_EQ(count_of(calls(), "stop_recorder stopping=0"), 1);
  EXPECT_EQ(control_task_count(), 2);
}

}  // namespace
