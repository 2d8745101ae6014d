// handle_cmd in process, over the scripted stand-in of the operations: which
// operation each request calls with which arguments, and the reply bytes
// that come out on the client's socket.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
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

constexpr uint32_t kClient = 0x0A000001;  // 10.0.0.1
constexpr uint32_t kUnit = 0x0A000002;    // 10.0.0.2

std::atomic<uint32_t> g_now{100000};
uint32_t fake_clock() { return g_now.load(); }

std::vector<uint8_t> request(int type, const std::vector<uint8_t>& body = {}, int send_ack = 1, uint32_t session = 7) {
  std::vector<uint8_t> m(kHeaderSize + body.size());
  hdrmsg_t h{};
  h.sync = kMsgSync;
  h.src = kClient;
  h.dst = kUnit;
  h.msg_type = type;
  h.msg_size = (uint32_t)m.size();
  h.session_id = session;
  h.send_ack = (uint8_t)send_ack;
  std::memcpy(m.data(), &h, sizeof h);
  std::copy(body.begin(), body.end(), m.begin() + kHeaderSize);
  return m;
}

template <class T>
std::vector<uint8_t> bytes_of(const T& v) {
  std::vector<uint8_t> b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}

// The body (from offset 28) of a record.
template <class T>
std::vector<uint8_t> body(const T& rec) {
  std::vector<uint8_t> b = bytes_of(rec);
  return std::vector<uint8_t>(b.begin() + kHeaderSize, b.end());
}

std::vector<uint8_t> start_record_body(const std::vector<uint8_t>& codes, int count, int name_len = 3) {
  cmd_start_record_t r{};
  r.rec_name_len = (uint8_t)name_len;
  std::memcpy(r.rec_name, "abcdefghij", 10);
  r.is_rec_erasable = 1;
  r.recorded_channels = count;
  std::memset(r.channel_codes, 0xEE, sizeof r.channel_codes);
  for (size_t i = 0; i < codes.size(); ++i) r.channel_codes[i] = codes[i];
  return body(r);
}

std::vector<uint8_t> record_op_body(uint32_t id, int32_t value) {
  cmd_record_op_t r{};
  r.record_id = id;
  r.value = value;
  return body(r);
}

std::vector<uint8_t> export_body(int32_t id, const std::vector<uint8_t>& codes, const std::string& dir) {
  cmd_export_t r{};
  r.record_id = id;
  r.channel_count = (int32_t)codes.size();
  std::memset(r.channel_codes, 0xFF, sizeof r.channel_codes);
  for (size_t i = 0; i < codes.size(); ++i) r.channel_codes[i] = codes[i];
  std::vector<uint8_t> b = body(r);
  b.pop_back();  // dst_dir runs on from offset 53
  b.insert(b.end(), dir.begin(), dir.end());
  b.push_back(0);
  return b;
}

std::vector<uint8_t> format_body(uint8_t type, uint32_t guard = 0x3C1B7D4C) {  // 4C 7D 1B 3C on the wire
  cmd_format_t r{};
  r.format_type = type;
  r.guard = guard;
  return body(r);
}

struct reply_t {
  hdrmsg_t hdr;
  std::vector<uint8_t> bytes;
  template <class T>
  T as() const {
    T v;
    std::memset(&v, 0, sizeof v);
    std::memcpy(&v, bytes.data(), std::min(sizeof v, bytes.size()));
    return v;
  }
};

class TavinCmd : public ::testing::Test {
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
    tavin_set_ops(standin_ops());
    tavin_reset_unit();
    tavin_reset_stopping();
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv_), 0);
    h_ = new_client(sv_[0]);
  }
  void TearDown() override {
    delete_client(h_);
    tavin_reset_unit();
    tavin_set_ops(nullptr);
    standin_reset();  // frees the stand-in's players
    tavin_set_clock(nullptr);
    ex_qbrx_cfg = nullptr;
    ::close(sv_[0]);
    ::close(sv_[1]);
    unsetenv("UNIT_CMD_LOG");
    unsetenv("UNIT_CMD_DRY");
  }
  control_task_handle_t* new_client(int socket) {
    auto* h = new control_task_handle_t;
    h->socket = socket;
    h->client = kClient;
    h->status = fresh_status(0);
    return h;
  }
  void delete_client(control_task_handle_t* h) {
    if (h->player) tavin_ops().delete_player(h->player);
    delete h;
  }
  void first_generation() { ex_qbrx_cfg->at<quad_setup>(SLOT_quad_setup)->new_tavin = 0; }

  // Runs one request; its arrival is the clock now, the reply built after
  // `delay_ms` more.
  void run(const std::vector<uint8_t>& m, control_task_handle_t* h = nullptr, uint32_t peer = kClient,
           uint32_t delay_ms = 0) {
    if (!h) h = h_;
    block_t* b = block_Alloc((int)m.size());
    std::memcpy(b->p_buffer, m.data(), m.size());
    msg_block_set(b, h->socket, 5678, peer, g_now.load());
    g_now += delay_ms;
    handle_cmd(h, b);
    block_Release(b);
  }
  // Every message waiting on the client's end (handle_cmd sends before it returns).
  std::vector<reply_t> replies(int fd = -1) {
    if (fd < 0) fd = sv_[1];
    std::vector<uint8_t> all;
    uint8_t buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      all.insert(all.end(), buf, buf + n);
    }
    std::vector<reply_t> out;
    size_t pos = 0;
    while (pos + kHeaderSize <= all.size()) {
      reply_t r;
      std::memcpy(&r.hdr, all.data() + pos, sizeof r.hdr);
      size_t size = r.hdr.msg_size;
      if (size < (size_t)kHeaderSize || pos + size > all.size()) {
        ADD_FAILURE() << "torn reply";
        break;
      }
      r.bytes.assign(all.begin() + (long)pos, all.begin() + (long)(pos + size));
      out.push_back(std::move(r));
      pos += size;
    }
    EXPECT_EQ(pos, all.size());
    return out;
  }
  // The single reply of the last request.
  reply_t one_reply() {
    auto r = replies();
    EXPECT_EQ(r.size(), 1u);
    return r.empty() ? reply_t{} : r[0];
  }

  unit_test::TempRoot root_;
  std::unique_ptr<qbxr_cfg> cfg_;
  int sv_[2] = {-1, -1};
  control_task_handle_t* h_ = nullptr;
};

// One row per request type: the operations it calls and what it answers.
TEST_F(TavinCmd, EachTypeCallsItsOperationAndAnswers) {
  cmd_play_t play{};
  play.record_id = 12;
  play.channel_count = 1;
  play.playback_type = 'N';
  play.video_code = 3;
  cmd_dir_t dir{};
  dir.max_fetch = 20;
  dir.start_index = 1;
  dir.from = {2026, 1, 2, 0, 0, 0};
  dir.to = {2026, 12, 31, 23, 59, 59};
  cmd_set_time_t st{};
  st.year = 2026, st.month = 12, st.day = 15, st.hour = 17, st.minute = 30, st.second = 5;
  cmd_stream_t stream{};
  stream.address = 0xC0A8000A;
  stream.port = 5000;
  stream.v_ch = 2;
  cmd_shutdown_t shut{};

  struct row {
    const char* name;
    std::vector<uint8_t> req;
    bool with_player;
    strings want_calls;
    int reply_type;  // 0: no reply
    int reply_size;
    int error;  // ErrorCode of an ack
  } rows[] = {
      {"start record", request(QUAD_CMD_START_RECORD, start_record_body({0, 2}, 2), 0), false,
       {"new_recorder", "start_recorder name=abc erasable=1 n=2 codes=0,2,255,255,255,255,255,255"}, ACK_CMD,
       kAckSize, 0},
      {"stop record", request(QUAD_CMD_STOP_RECORD), false, {"stop_recorder stopping=0"}, ACK_CMD, kAckSize, 0},
      {"start play", request(QUAD_CMD_START_PLAY, body(play)), false,
       {"new_player", "start_player id=12 video=3 type=N client=0x0A000001"}, ACK_CMD, kAckSize, 0},
      {"pause", request(QUAD_CMD_PAUSE_PLAY, record_op_body(12, 0)), true, {"pause_player"}, ACK_CMD, kAckSize, 0},
      {"resume", request(QUAD_CMD_RESUME_PLAY, record_op_body(12, 0)), true, {"resume_player"}, ACK_CMD, kAckSize,
       0},
      {"rate", request(QUAD_CMD_PLAY_RATE, record_op_body(12, 4)), true, {"fast_forward rate=4"}, ACK_CMD, kAckSize,
       0},
      {"jump", request(QUAD_CMD_JUMP_TO_TIME, record_op_body(12, 65000)), true, {"jump_to_time id=12 ms=65000"},
       ACK_CMD, kAckSize, 0},
      {"stop play", request(QUAD_CMD_STOP_PLAY, record_op_body(12, 0)), true, {"stop_player", "delete_player"},
       ACK_CMD, kAckSize, 0},
      {"export", request(QUAD_CMD_EXPORT, export_body(5, {0, 2}, "out"), 0), false,
       {"export_record host=10.0.0.1 dir=out mask=0x805 id=5"}, ACK_CMD, kAckSize, 0},
      {"delete", request(QUAD_CMD_DELETE, record_op_body(9, 0)), false, {"delete_record id=9"}, ACK_CMD, kAckSize,
       0},
      {"delete while playing", request(QUAD_CMD_DELETE, record_op_body(9, 0)), true,
       {"update_state", "delete_record id=9"}, ACK_CMD, kAckSize, 0},
      {"dir", request(QUAD_CMD_DIR, body(dir), 0), false,
       {"search_records max=20 start=1 from=2026-1-2 to=2026-12-31"}, DIR_RESPONSE, kDirResponseSize, 0},
      {"status", request(QUAD_CMD_STATUS, {}, 0), false, {}, STATUS_RESPONSE, kStatusResponseSize, 0},
      {"shutdown", request(QUAD_CMD_SHUTDOWN, body(shut)), false, {"stop_recorder stopping=1", "stop_stream",
       "delete_recorder"}, SHUTDOWN_ACK, kAckSize, 0},
      {"set time", request(QUAD_CMD_SET_TIME, body(st)), false, {"set_server_time 2026-12-15 17:30:05"}, ACK_CMD,
       kAckSize, 0},
      {"version", request(QUAD_CMD_VERSION, {}, 0), false, {}, VERSION_RESPONSE, kVersionResponseSize, 0},
      {"start stream", request(CMD_START_STREAM, body(stream)), false,
       {"new_recorder", "start_stream addr=0xC0A8000A port=5000 ch=2"}, ACK_CMD, kAckSize, 0},
      {"stop stream", request(CMD_STOP_STREAM), false, {"stop_stream"}, ACK_CMD, kAckSize, 0},
      {"active cameras", request(ACTIVE_CAMERAS_REQUEST, {}, 0), false, {}, ACTIVE_CAMERAS_RESPONSE,
       kActiveCamerasSize2, 0},
      {"format", request(CMD_FORMAT, format_body(2)), false,
       {"stop_recorder stopping=1", "stop_stream", "delete_recorder", "format_device type=2"}, ACK_CMD, kAckSize, 0},
      {"free memory", request(STATUS_FREE_MEMORY_REQUEST, {}, 0), false, {"get_memory_status"},
       STATUS_FREE_MEMORY_RESPONSE, kFreeMemoryResponseSize, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row starts with a recorder object that records (the stop, shutdown
    // and format rows stop it), and with a player when the row needs one.
    tavin_reset_unit();
    run(request(QUAD_CMD_START_RECORD, start_record_body({1}, 1), 0));
    ASSERT_EQ(tavin_running_recordings(), 1);
    if (std::string(r.name) == "start record" || std::string(r.name) == "start stream") {
      run(request(QUAD_CMD_SHUTDOWN, body(shut), 0));  // none of either
      ASSERT_FALSE(tavin_recorder_exists());
    }
    if (r.with_player) h_->player = standin_player();
    replies();
    take_calls();
    run(r.req, nullptr, kClient, 2750);
    EXPECT_EQ(take_calls(), r.want_calls);
    auto got = replies();
    if (!r.reply_type) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    const reply_t& rep = got[0];
    EXPECT_EQ(+(rep.hdr.sync), kMsgSync);
    EXPECT_EQ(+(rep.hdr.msg_type), r.reply_type);
    EXPECT_EQ((int)rep.hdr.msg_size, r.reply_size);
    EXPECT_EQ(rep.bytes.size(), (size_t)r.reply_size);
    EXPECT_EQ(+(rep.hdr.src), kUnit);
    EXPECT_EQ(+(rep.hdr.dst), kClient);
    EXPECT_EQ(+(rep.hdr.session_id), 7u);
    EXPECT_EQ(+(rep.hdr.send_ack), 0);
    EXPECT_EQ(+(rep.hdr.time_stamp_sec), 2u);  // built 2750 ms after the arrival
    EXPECT_EQ(+(rep.hdr.time_stamp_ms), 750);
    if (r.reply_size == kAckSize) {
      auto ack = rep.as<cmd_ack_t>();
      hdrmsg_t in;
      std::memcpy(&in, r.req.data(), sizeof in);
      EXPECT_EQ((int)ack.msgId, +(in.msg_type));
      EXPECT_EQ(+(ack.session_id), 7u);
      EXPECT_EQ(+(ack.src), kClient);
      EXPECT_EQ(+(ack.dst), kUnit);
      EXPECT_EQ((int)ack.ErrorCode, r.error);
    }
    if (h_->player) {
      tavin_ops().delete_player(h_->player);
      h_->player = nullptr;
    }
  }
}

TEST_F(TavinCmd, RepliesCarryWhatTheOperationsAnswered) {
  // Version: 32 bytes with the board program's version.
  run(request(QUAD_CMD_VERSION, {}, 0));
  EXPECT_EQ(one_reply().as<cmd_version_response_t>().version, 117098u);
  // Free memory: both pairs and the formatting byte.
  script().free_mb = 1234;
  run(request(STATUS_FREE_MEMORY_REQUEST, {}, 0));
  auto fm = one_reply().as<free_memory_response_t>();
  EXPECT_EQ(+(fm.total_mb), 30000);
  EXPECT_EQ(+(fm.free_mb), 1234);
  EXPECT_EQ(+(fm.total_mb2), 30000);
  EXPECT_EQ(+(fm.free_mb2), 1234);
  EXPECT_EQ(+(fm.formatting), 0);
  // Directory: the entries the search found.
  script().search_total = 2;
  cmd_dir_t dir{};
  dir.max_fetch = 20;
  dir.start_index = 1;
  run(request(QUAD_CMD_DIR, body(dir), 0));
  auto d = one_reply().as<cmd_dir_response_t>();
  EXPECT_EQ(+(d.total), 2);
  EXPECT_EQ(+(d.number_on_page), 2);
  EXPECT_EQ(+(d.entries[1].record_id), 2);
  EXPECT_EQ(+(d.entries[2].record_id), 0);
  // Active cameras of both generations.
  run(request(ACTIVE_CAMERAS_REQUEST, {}, 0));
  auto ac = one_reply();
  EXPECT_EQ(ac.bytes.size(), 45u);
  EXPECT_EQ(ac.bytes[28], 8);
  EXPECT_EQ(ac.bytes[29 + 2], 1);  // cam 1, signal present
  EXPECT_EQ(ac.bytes[29 + 3], 1);
  first_generation();
  run(request(ACTIVE_CAMERAS_REQUEST, {}, 0));
  auto ac1 = one_reply();
  EXPECT_EQ(ac1.bytes.size(), 39u);
  EXPECT_EQ(ac1.bytes[28], 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ac1.bytes[29 + 2 * i], 8 + i);
  // A failed operation's result travels unchanged.
  script().delete_result = -5000;
  run(request(QUAD_CMD_DELETE, record_op_body(3, 0)));
  EXPECT_EQ((int)one_reply().as<cmd_ack_t>().ErrorCode, -5000);
}

TEST_F(TavinCmd, StartRecordEdgeCases) {
  // recorded_channels 3: positions 3 to 7 are 255 before the recorder sees them.
  run(request(QUAD_CMD_START_RECORD, start_record_body({4, 5, 6, 7, 1}, 3), 0));
  EXPECT_EQ(take_calls(), (strings{"new_recorder", "start_recorder name=abc erasable=1 n=3 codes=4,5,6,255,255,255,255,255"}));
  auto ack = one_reply().as<cmd_ack_t>();
  EXPECT_EQ((int)ack.ErrorCode, 0);
  EXPECT_EQ((int)ack.RecordedChannels, 3);
  EXPECT_EQ(+(ack.channels[2].ChannelId), 6);

  // A second start while recording: -4982 (send_ack 0 still gets the ack);
  // the recording goes on.
  auto* other = new_client(sv_[0]);
  run(request(QUAD_CMD_START_RECORD, start_record_body({0}, 1), 0), other);
  EXPECT_EQ((int)one_reply().as<cmd_ack_t>().ErrorCode, -4982);
  EXPECT_EQ(take_calls(), strings{});
  EXPECT_EQ(tavin_running_recordings(), 1);
  delete_client(other);

  // Stop, then too little space: -4978, every entry idle.
  run(request(QUAD_CMD_STOP_RECORD, {}, 0));
  EXPECT_TRUE(replies().empty());
  take_calls();
  script().free_mb = 999;
  run(request(QUAD_CMD_START_RECORD, start_record_body({0}, 1), 0));
  auto low = one_reply().as<cmd_ack_t>();
  EXPECT_EQ((int)low.ErrorCode, -4978);
  for (const auto& e : low.channels) EXPECT_EQ((int)e.ErrorCode, -4996);
  EXPECT_EQ(take_calls(), strings{});

  // Invalid requests: -5000 and eight idle entries; a negative count counts as 0.
  script().free_mb = 5000;
  struct bad {
    const char* name;
    std::vector<uint8_t> req;
  } bads[] = {
      {"rec_name_len 51", request(QUAD_CMD_START_RECORD, start_record_body({0}, 1, 51), 0)},
      {"short", request(QUAD_CMD_START_RECORD, std::vector<uint8_t>(20, 0), 0)},
  };
  for (const auto& b : bads) {
    SCOPED_TRACE(b.name);
    run(b.req);
    auto a = one_reply().as<cmd_ack_t>();
    EXPECT_EQ((int)a.ErrorCode, -5000);
    for (const auto& e : a.channels) {
      EXPECT_EQ(+(e.ChannelId), 255);
      EXPECT_EQ((int)e.ErrorCode, -4996);
    }
  }
  EXPECT_EQ(take_calls(), strings{});
  run(request(QUAD_CMD_START_RECORD, start_record_body({1, 2}, -4), 0));
  EXPECT_EQ(take_calls(), (strings{"start_recorder name=abc erasable=1 n=-4 codes=255,255,255,255,255,255,255,255"}));
  EXPECT_EQ((int)one_reply().as<cmd_ack_t>().RecordedChannels, 0);
}

TEST_F(TavinCmd, FirstGenerationCodes) {
  first_generation();
  auto* sc0 = ex_qbrx_cfg->at<streaming_channel>(SLOT_streaming_channel + 0);
  auto* sc7 = ex_qbrx_cfg->at<streaming_channel>(SLOT_streaming_channel + 7);
  sc0->audio_src = sc7->data_src = 5;
  run(request(QUAD_CMD_START_RECORD, start_record_body({8, 1, 24}, 3), 0));
  EXPECT_EQ(take_calls(), (strings{"new_recorder", "start_recorder name=abc erasable=1 n=3 codes=0,255,255,255,255,255,255,255"}));
  for (int m = 0; m < 8; ++m) {
    auto* sc = ex_qbrx_cfg->at<streaming_channel>(SLOT_streaming_channel + m);
    EXPECT_EQ(sc->audio_src, 0) << m;
    EXPECT_EQ(sc->data_src, 0) << m;
  }
  auto ack = one_reply().as<cmd_ack_t>();
  const int ids[] = {8, 1, 24, 255, 255, 255, 255, 255};
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(+(ack.channels[i].ChannelId), ids[i]) << i;
    EXPECT_EQ((int)ack.channels[i].ErrorCode, i < 3 ? 0 : -4996) << i;
  }
  EXPECT_EQ((int)ack.RecordedChannels, 3);

  // Status in the first generation: states 1, companions at their positions.
  run(request(QUAD_CMD_STATUS, {}, 0));
  auto st = one_reply().as<status_response_t>();
  EXPECT_EQ(+(st.channels[0].ChannelId), 8);
  EXPECT_EQ(+(st.channels[0].ChannelState), 1);
  EXPECT_EQ(+(st.channels[2].ChannelId), 24);

  // Without audio or data codes: -1 on all muxes.
  run(request(QUAD_CMD_STOP_RECORD, {}, 0));
  run(request(QUAD_CMD_START_RECORD, start_record_body({9}, 1), 0));
  EXPECT_EQ(sc0->audio_src, -1);
  EXPECT_EQ(sc7->data_src, -1);
  replies();

  // Play and stream codes lose 8.
  cmd_play_t play{};
  play.video_code = 10;
  play.playback_type = 'P';
  cmd_stream_t stream{};
  stream.v_ch = 11;
  take_calls();
  run(request(QUAD_CMD_START_PLAY, body(play)));
  run(request(CMD_START_STREAM, body(stream)));
  EXPECT_EQ(take_calls(), (strings{"new_player", "start_player id=0 video=2 type=P client=0x0A000001",
                                   "start_stream addr=0x00000000 port=0 ch=3"}));
  replies();
}

TEST_F(TavinCmd, ExportMasksAndAcks) {
  struct row {
    const char* name;
    bool first;
    std::vector<uint8_t> codes;
    uint32_t record_mask;
    uint32_t want_mask;
    std::vector<int> ack_ids;
  } rows[] = {
      // Codes 0 and 2 of a record holding 0, 1 and the data.
      {"second", false, {0, 2}, 0x803, 0x805, {0}},
      {"second, data kept", false, {0, 1}, 0x803, 0x803, {0, 1}},
      // First generation: 8 is mux 0, 24 the data; the audio code adds bit 31.
      {"first", true, {8, 24}, 0x801, 0x80000801, {8, 24}},
      {"first with audio", true, {9, 1}, 0x802, 0x80000002, {9}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.first) first_generation();
    script().record_mask = r.record_mask;
    take_calls();
    run(request(QUAD_CMD_EXPORT, export_body(5, r.codes, ""), 0));
    char want[80];
    std::snprintf(want, sizeof want, "export_record host=10.0.0.1 dir= mask=0x%X id=5", r.want_mask);
    EXPECT_EQ(take_calls(), strings{want});
    auto ack = one_reply().as<cmd_ack_t>();
    EXPECT_EQ((int)ack.ErrorCode, 0);
    ASSERT_EQ((int)ack.RecordedChannels, (int)r.ack_ids.size());
    for (size_t i = 0; i < r.ack_ids.size(); ++i) EXPECT_EQ(+(ack.channels[i].ChannelId), r.ack_ids[i]);
    EXPECT_EQ(+(ack.channels[r.ack_ids.size()].ChannelId), 0xFF);
  }
  // A failed export: -4985 and no entries; a dst_dir without its zero, or a
  // short request: -5000 without calling the export.
  script().export_result = -7;
  run(request(QUAD_CMD_EXPORT, export_body(5, {8}, "d"), 0));
  auto failed = one_reply().as<cmd_ack_t>();
  EXPECT_EQ((int)failed.ErrorCode, -4985);
  EXPECT_EQ((int)failed.RecordedChannels, 0);
  take_calls();
  std::vector<uint8_t> unterminated = export_body(5, {8}, "dir");
  unterminated.pop_back();
  for (const auto& req : {request(QUAD_CMD_EXPORT, unterminated, 0), request(QUAD_CMD_EXPORT, {1, 2, 3}, 0)}) {
    run(req);
    EXPECT_EQ((int)one_reply().as<cmd_ack_t>().ErrorCode, -5000);
  }
  EXPECT_EQ(take_calls(), strings{});
  // Through the bridge (peer 127.0.0.1) the request's src is the FTP host.
  script().export_result = 0;
  run(request(QUAD_CMD_EXPORT, export_body(5, {8}, ""), 0), nullptr, 0x7F000001);
  EXPECT_EQ(take_calls().at(0).find("host=10.0.0.1"), 14u);
  replies();
}

TEST_F(TavinCmd, StatusCounts) {
  script().records = 4;
  run(request(QUAD_CMD_STATUS, {}, 0));
  auto idle = one_reply().as<status_response_t>();
  EXPECT_EQ(+(idle.DVRStatus), 1);
  EXPECT_EQ(+(idle.RecordingStatus), 0);
  EXPECT_EQ((int)idle.NumberOfRecords, 4);
  EXPECT_EQ(+(idle.FreeHardDriveMemory), 5000u);
  EXPECT_EQ((int)idle.ChannelsNo, 0);
  run(request(QUAD_CMD_START_RECORD, start_record_body({2}, 1), 0));
  replies();
  run(request(QUAD_CMD_STATUS, {}, 0));
  auto rec = one_reply().as<status_response_t>();
  EXPECT_EQ(+(rec.RecordingStatus), 1);
  EXPECT_EQ((int)rec.NumberOfRecords, 3);  // the running recording is listed already
  EXPECT_EQ((int)rec.ChannelsNo, 1);
  EXPECT_EQ(+(rec.channels[0].ChannelId), 2);
  EXPECT_EQ(+(rec.channels[0].ChannelState), kStateRecording | kStateSignal);
  script().records = 0;
  run(request(QUAD_CMD_STATUS, {}, 0));
  EXPECT_EQ((int)one_reply().as<status_response_t>().NumberOfRecords, 0);  // never below 0
}

TEST_F(TavinCmd, RefusedWhileFormatting) {
  std::atomic<int32_t>* flag = nullptr;
  // A format that keeps running: the stand-in's format raises the flag.
  static std::atomic<int32_t>* s_flag;
  // Static: the display thread may still read the table after the body ends.
  static tavin_ops_t ops;
  ops = *standin_ops();
  ops.format_device = [](uint8_t, records_list_t*, std::atomic<int32_t>& f) {
    s_flag = &f;
    f.store(1);
    return 0;
  };
  tavin_set_ops(&ops);
  run(request(CMD_FORMAT, format_body(2)));
  EXPECT_EQ((int)one_reply().as<cmd_ack_t>().ErrorCode, 0);
  flag = s_flag;
  ASSERT_TRUE(flag && flag->load() == 1);
  ASSERT_TRUE(tavin_formatting());
  h_->player = standin_player();
  take_calls();
  cmd_play_t play{};
  struct row {
    const char* name;
    std::vector<uint8_t> req;
  } rows[] = {
      {"start record", request(QUAD_CMD_START_RECORD, start_record_body({0}, 1), 0)},
      {"stop record", request(QUAD_CMD_STOP_RECORD)},
      {"start play", request(QUAD_CMD_START_PLAY, body(play))},
      {"stop play", request(QUAD_CMD_STOP_PLAY, record_op_body(1, 0))},
      {"pause", request(QUAD_CMD_PAUSE_PLAY, record_op_body(1, 0))},
      {"resume", request(QUAD_CMD_RESUME_PLAY, record_op_body(1, 0))},
      {"rate", request(QUAD_CMD_PLAY_RATE, record_op_body(1, 2))},
      {"jump", request(QUAD_CMD_JUMP_TO_TIME, record_op_body(1, 2))},
      {"export", request(QUAD_CMD_EXPORT, export_body(1, {0}, ""))},
      {"delete", request(QUAD_CMD_DELETE, record_op_body(1, 0))},
      {"format", request(CMD_FORMAT, format_body(2))},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    run(r.req);
    auto rep = one_reply();
    EXPECT_EQ(+(rep.hdr.msg_type), ACK_CMD);
    EXPECT_EQ((int)rep.as<cmd_ack_t>().ErrorCode, -5000);
    EXPECT_EQ((int)rep.as<cmd_ack_t>().RecordedChannels, 0);
  }
  EXPECT_EQ(take_calls(), strings{});
  // The directory while formatting: all zero, no search.
  script().search_total = 3;
  cmd_dir_t dir{};
  dir.max_fetch = 20;
  run(request(QUAD_CMD_DIR, body(dir), 0));
  auto d = one_reply();
  EXPECT_EQ(d.bytes.size(), (size_t)kDirResponseSize);
  EXPECT_TRUE(std::all_of(d.bytes.begin() + kHeaderSize, d.bytes.end(), [](uint8_t b) { return b == 0; }));
  run(request(STATUS_FREE_MEMORY_REQUEST, {}, 0));
  EXPECT_EQ(one_reply().as<free_memory_response_t>().formatting, 1);
  EXPECT_EQ(take_calls(), strings{"get_memory_status"});
  flag->store(0);
}

TEST_F(TavinCmd, FormatGuardAndUnansweredTypes) {
  // A wrong guard: -1, the medium is not touched.
  run(request(CMD_FORMAT, format_body(3, 0x01020304)));
  EXPECT_EQ((int)one_reply().as<cmd_ack_t>().ErrorCode, -1);
  EXPECT_EQ(take_calls(), strings{});
  // Types the unit does not answer.
  for (int type : {4002, 4003, 4010, 4012, 4013, 4020, 9999, 5000, 5030}) {
    SCOPED_TRACE(type);
    run(request(type, std::vector<uint8_t>(64, 1)));
    EXPECT_TRUE(replies().empty());
  }
  // Stop stream without a recorder object: nothing, even with send_ack 1.
  run(request(CMD_STOP_STREAM));
  EXPECT_TRUE(replies().empty());
  // Player commands without a player: -5000 (stop: 0).
  for (int type : {QUAD_CMD_PAUSE_PLAY, QUAD_CMD_RESUME_PLAY, QUAD_CMD_PLAY_RATE, QUAD_CMD_JUMP_TO_TIME}) {
    run(request(type, record_op_body(1, 1)));
    EXPECT_EQ((int)one_reply().as<cmd_ack_t>().ErrorCode, -5000);
  }
  run(request(QUAD_CMD_STOP_PLAY, record_op_body(1, 0)));
  EXPECT_EQ((int)one_reply().as<cmd_ack_t>().ErrorCode, 0);
  // Second start play while playing: -4981; a failed start deletes the player.
  cmd_play_t play{};
  run(request(QUAD_CMD_START_PLAY, body(play)));
  EXPECT_EQ((int)one_reply().as<cmd_ack_t>().ErrorCode, 0);
  run(request(QUAD_CMD_START_PLAY, body(play)));
  EXPECT_EQ((int)one_reply().as<cmd_ack_t>().ErrorCode, -4981);
  run(request(QUAD_CMD_STOP_PLAY));  // the internal form: header only
  EXPECT_EQ((int)one_reply().as<cmd_ack_t>().ErrorCode, 0);
  EXPECT_EQ(h_->player, nullptr);
  script().start_player = -4995;
  run(request(QUAD_CMD_START_PLAY, body(play)));
  EXPECT_EQ((int)one_reply().as<cmd_ack_t>().ErrorCode, -4995);
  EXPECT_EQ(h_->player, nullptr);
  EXPECT_EQ(script().live_players.load(), 0);
}

TEST_F(TavinCmd, ShutdownWithRebootAndDisplayRetry) {
  // The display starts on the first message and is retried after a failure.
  script().start_display = -1;
  run(request(QUAD_CMD_VERSION, {}, 0));
  ASSERT_TRUE(unit_test::wait_until([] { return script().display_calls.load() == 1; }, 5000));
  script().start_display = 0;
  ASSERT_TRUE(unit_test::wait_until(
      [&] {
        run(request(QUAD_CMD_VERSION, {}, 0));
        return script().display_calls.load() == 2;
      },
      5000, 20));
  run(request(QUAD_CMD_VERSION, {}, 0));
  tavin_reset_unit();  // joins the display thread
  // Only the reset cleared the flag; the messages after the success did not start it again.
  EXPECT_EQ(script().display_calls.load(), 2);
  replies();

  // Shutdown with neither recorder nor player and action 1: SHUTDOWN_ACK 0,
  // a reboot line about 3 s later.
  cmd_shutdown_t shut{};
  shut.action = 1;
  run(request(QUAD_CMD_SHUTDOWN, body(shut)));
  auto rep = one_reply();
  EXPECT_EQ(+(rep.hdr.msg_type), SHUTDOWN_ACK);
  EXPECT_EQ((int)rep.as<cmd_ack_t>().ErrorCode, 0);
  EXPECT_EQ(root_.read("/cmd.log").find("reboot"), std::string::npos);
  tavin_join_reboot();
  EXPECT_NE(root_.read("/cmd.log").find("reboot"), std::string::npos);
  // Shutdown with a player: its result, the player deleted.
  h_->player = standin_player();
  script().stop_player = -4992;
  shut.action = 0;
  run(request(QUAD_CMD_SHUTDOWN, body(shut)));
  EXPECT_EQ((int)one_reply().as<cmd_ack_t>().ErrorCode, -4992);
  EXPECT_EQ(h_->player, nullptr);
}

// Two clients loop start-record and format: the unit state stays whole (the
// sanitizer build watches the races).
TEST_F(TavinCmd, TwoClientsStartAndFormatAtOnce) {
  int sv2[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv2), 0);
  auto* other = new_client(sv2[0]);
  std::atomic<bool> go{true};
  auto drain = [&](int fd) {
    uint8_t buf[4096];
    while (go.load()) {
      if (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  std::thread d1(drain, sv_[1]), d2(drain, sv2[1]);
  auto loop = [&](control_task_handle_t* h, int type) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      auto m = type == CMD_FORMAT ? request(CMD_FORMAT, format_body(1)) : request(type, start_record_body({0, 1}, 2), 0);
      block_t* b = block_Alloc((int)m.size());
      std::memcpy(b->p_buffer, m.data(), m.size());
      msg_block_set(b, h->socket, 5678, kClient, g_now.load());
      handle_cmd(h, b);
      block_Release(b);
    }
  };
  std::thread a(loop, h_, QUAD_CMD_START_RECORD), b(loop, other, CMD_FORMAT);
  a.join();
  b.join();
  go = false;
  d1.join();
  d2.join();
  tavin_reset_unit();
  EXPECT_EQ(script().live_recorders.load(), 0);
  delete_client(other);
  ::close(sv2[0]);
  ::close(sv2[1]);
}

}  // namespace
