// Live channel: start order, mask bookkeeping, stop waits and the control
// codes that the channel answers itself, driven through recording stages.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "block.h"
#include "liveimp.h"
#include "unit_test_support.h"
#include "unit_wait.h"

namespace {

// One entry per stage call, kept in the order the calls arrive. A start stores the argument the
// channel passed, and a stop stores 0xDEAD, so a single list shows both order and kind; started()
// relies on that marker to leave the stops out.
struct Call {
  live_stage_id id;
  unsigned arg;
};
std::vector<Call> g_calls;
std::vector<int> g_controls;
int g_start_result = 0;
bool g_set_active = true;

// Maps a stage to its bit in the active word. The three recording stages share LIVE_RECORD, and
// the stream variants (plain, GigE, AI encode, STAN) fall through to LIVE_STREAM, so the word
// alone cannot tell which variant runs.
uint32_t bit_of(live_stage_id id) {
  switch (id) {
    case LIVE_STAGE_DISPLAY: return LIVE_DISPLAY;
    case LIVE_STAGE_VMD: return LIVE_VMD;
    case LIVE_STAGE_SNAPSHOT: return LIVE_SNAPSHOT;
    case LIVE_STAGE_RECORD:
    case LIVE_STAGE_RAW_RECORD:
    case LIVE_STAGE_AI_EVENT_RECORD: return LIVE_RECORD;
    default: return LIVE_STREAM;
  }
}

// Records the call before looking at g_start_result, so a failing start still appears in
// started(). On success it sets the active bit and fills the stage slot, which is how the channel
// later sees that the stage exists. Any non-null pointer will do for the slot.
template <live_stage_id ID>
int fake_start(liveimp* ch, unsigned arg) {
  g_calls.push_back({ID, arg});
  if (g_start_result == 0 && g_set_active) {
    live_set_active(ch, bit_of(ID));
    live_stage_state(ch, ID) = ch;
  }
  return g_start_result;
}
// Clears the bit at once for display and VMD. Stream, snapshot and record keep theirs, as if a
// task were still winding down; the stop tests clear the stream and record bits from their own
// threads.
template <live_stage_id ID>
int fake_stop(liveimp* ch) {
  g_calls.push_back({ID, 0xDEAD});
  live_stage_state(ch, ID) = nullptr;
  if (ID == LIVE_STAGE_DISPLAY || ID == LIVE_STAGE_VMD) live_clear_active(ch, bit_of(ID));
  return 0;
}
template <live_stage_id ID>
int fake_control(liveimp*, int code, void*) {
  g_controls.push_back(code);
  return 0;
}

// One operations table per stage id, so each fake knows which stage it stands for without needing
// any state of its own.
template <live_stage_id ID>
const live_stage_ops_t kOps = {"fake", fake_start<ID>, fake_stop<ID>, fake_control<ID>, nullptr};

constexpr live_stage_id kStartStages[] = {
    LIVE_STAGE_DISPLAY, LIVE_STAGE_VMD,    LIVE_STAGE_STREAM,     LIVE_STAGE_GIGE_SIM,   LIVE_STAGE_AI_ENCODE,
    LIVE_STAGE_STAN,    LIVE_STAGE_SNAPSHOT, LIVE_STAGE_RECORD, LIVE_STAGE_RAW_RECORD, LIVE_STAGE_AI_EVENT_RECORD,
};

class LiveChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    streamdb_init();
    live_register_stage(LIVE_STAGE_DISPLAY, &kOps<LIVE_STAGE_DISPLAY>);
    live_register_stage(LIVE_STAGE_VMD, &kOps<LIVE_STAGE_VMD>);
    live_register_stage(LIVE_STAGE_STREAM, &kOps<LIVE_STAGE_STREAM>);
    live_register_stage(LIVE_STAGE_GIGE_SIM, &kOps<LIVE_STAGE_GIGE_SIM>);
    live_register_stage(LIVE_STAGE_AI_ENCODE, &kOps<LIVE_STAGE_AI_ENCODE>);
    live_register_stage(LIVE_STAGE_STAN, &kOps<LIVE_STAGE_STAN>);
    live_register_stage(LIVE_STAGE_SNAPSHOT, &kOps<LIVE_STAGE_SNAPSHOT>);
    live_register_stage(LIVE_STAGE_RECORD, &kOps<LIVE_STAGE_RECORD>);
    live_register_stage(LIVE_STAGE_RAW_RECORD, &kOps<LIVE_STAGE_RAW_RECORD>);
    live_register_stage(LIVE_STAGE_AI_EVENT_RECORD, &kOps<LIVE_STAGE_AI_EVENT_RECORD>);
    g_calls.clear();
    g_controls.clear();
    // These globals outlive a test, so a failing start result left by one test must not reach the
    // next.
    g_start_result = 0;
    g_set_active = true;
    id_ = streamdb_new();
    ASSERT_NE(id_, 0);
    ch_ = new liveimp(id_, 3);
  }
  void TearDown() override {
    // The channel's destruction stops what runs: stages clear their bits.
    live_clear_active(ch_, ~0u);
    // The channel goes first, while its stream id is still open and the stage tables are still
    // registered, because its destruction may need both.
    delete ch_;
    streamdb_delete(id_);
    // Covers the whole enum, not just the ten stages from SetUp, so tables that a single test
    // registered (data encoder, Hailo, raw recorder) are dropped as well.
    for (int i = 0; i < LIVE_STAGE_COUNT; i++) live_register_stage(static_cast<live_stage_id>(i), nullptr);
  }
  // Stores both protocol records under the channel's stream id, where the next start picks them
  // up. A failing ASSERT here ends this helper, not the test that called it.
  void set_protocols(int stream, int record) {
    stream_params_t sp{};
    sp.protocol = stream;
    record_params_t rp{};
    rp.protocol = record;
    ASSERT_EQ(streamdb_set_control(id_, VEXA_REC_STREAM, sizeof(sp), &sp), 0);
    ASSERT_EQ(streamdb_set_control(id_, VEXA_REC_RECORD, sizeof(rp), &rp), 0);
  }
  std::vector<live_stage_id> started() const {
    std::vector<live_stage_id> v;
    for (const Call& c : g_calls)
      if (c.arg != 0xDEAD) v.push_back(c.id);
    return v;
  }
  int id_ = 0;
  liveimp* ch_ = nullptr;
};

// Protocol 0 for both records selects the plain stream and record stages. Every requested bit must
// end in the active word and none may stay pending.
TEST_F(LiveChannel, StagesStartInTheFixedOrder) {
  set_protocols(0, 0);
  ch_->start(LIVE_RECORD | LIVE_SNAPSHOT | LIVE_STREAM | LIVE_VMD | LIVE_DISPLAY);
  std::vector<live_stage_id> want = {LIVE_STAGE_DISPLAY, LIVE_STAGE_VMD, LIVE_STAGE_STREAM, LIVE_STAGE_SNAPSHOT,
                                     LIVE_STAGE_RECORD};
  EXPECT_EQ(started(), want);
  EXPECT_EQ(ch_->get_active(), LIVE_RECORD | LIVE_SNAPSHOT | LIVE_STREAM | LIVE_VMD | LIVE_DISPLAY);
  EXPECT_EQ(ch_->get_pending(), 0u);
}

// Each case stores a protocol pair and starts stream and record together. A record protocol with
// no stage, such as 7, 3 or -1, starts nothing, yet its request bit must still be consumed rather
// than wait for a later start.
TEST_F(LiveChannel, ProtocolsSelectTheStage) {
  struct Case {
    int stream_protocol;
    live_stage_id stream_stage;
    int record_protocol;
    int record_stage;  // -1: nothing starts
  } cases[] = {
      {0, LIVE_STAGE_STREAM, 0, LIVE_STAGE_RECORD},   {2, LIVE_STAGE_STREAM, 1, LIVE_STAGE_RAW_RECORD},
      {3, LIVE_STAGE_STREAM, 2, LIVE_STAGE_AI_EVENT_RECORD}, {6, LIVE_STAGE_STAN, 7, -1},
      {8, LIVE_STAGE_GIGE_SIM, 3, -1},               {9, LIVE_STAGE_AI_ENCODE, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stream_protocol);
    set_protocols(c.stream_protocol, c.record_protocol);
    g_calls.clear();
    ch_->start(LIVE_STREAM | LIVE_RECORD);
    std::vector<live_stage_id> want = {c.stream_stage};
    if (c.record_stage >= 0) want.push_back(static_cast<live_stage_id>(c.record_stage));
    EXPECT_EQ(started(), want);
    EXPECT_EQ(ch_->get_pending() & (LIVE_STREAM | LIVE_RECORD), 0u) << "0x10 and 0x20 are always consumed";
    if (c.stream_stage == LIVE_STAGE_AI_ENCODE) {
      // The AI encode stage is started with the plain value 1, not with the request mask the
      // stream stage receives.
      EXPECT_EQ(g_calls[0].arg, 1u);
    }
    // No stop is called between cases, so the active bits are dropped by hand before the next pair
    // is tried.
    live_clear_active(ch_, ~0u);
  }
}

// No protocol record is stored here. The missing stream record must behave like protocol 0 and
// select the plain stream stage.
TEST_F(LiveChannel, NeverWrittenStreamRecordMeansNetworkStream) {
  ch_->start(LIVE_STREAM);
  ASSERT_EQ(started().size(), 1u);
  EXPECT_EQ(started()[0], LIVE_STAGE_STREAM);
}

TEST_F(LiveChannel, ModifierBitsWaitForTheOutputThatConsumesThem) {
  set_protocols(0, 0);
  ch_->start(LIVE_VIDEO_SOURCE | LIVE_ENCODER);
  EXPECT_TRUE(started().empty());
  EXPECT_EQ(ch_->get_pending(), LIVE_VIDEO_SOURCE | LIVE_ENCODER);
  // Pending bits add up over calls: the stream start receives the two modifiers from the first
  // call joined with the three bits of this one.
  ch_->start(LIVE_STREAM | LIVE_AUDIO | LIVE_NET_TS);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].arg, LIVE_VIDEO_SOURCE | LIVE_ENCODER | LIVE_STREAM | LIVE_AUDIO | LIVE_NET_TS)
      << "the stream start sees the pending modifiers";
  // 0x10 and 0x2 are consumed; the other modifiers and 0x2000 stay pending.
  EXPECT_EQ(ch_->get_pending(), LIVE_VIDEO_SOURCE | LIVE_ENCODER | LIVE_NET_TS);
  EXPECT_EQ(ch_->get_active() & LIVE_NET_TS, 0u);
  ch_->stop(LIVE_NET_TS | LIVE_VIDEO_SOURCE);
  EXPECT_EQ(ch_->get_pending(), LIVE_VIDEO_SOURCE | LIVE_ENCODER | LIVE_NET_TS) << "stop keeps modifier bits";
}

TEST_F(LiveChannel, FailedOrMissingStageStaysOutOfTheActiveWord) {
  g_start_result = -1;
  ch_->start(LIVE_DISPLAY | LIVE_STREAM);
  // Two entries show that the failed display start does not keep the channel from trying the
  // stream.
  EXPECT_EQ(started().size(), 2u);
  EXPECT_EQ(ch_->get_active(), 0u);
  live_register_stage(LIVE_STAGE_SNAPSHOT, nullptr);
  g_start_result = 0;
  g_calls.clear();
  ch_->start(LIVE_SNAPSHOT | LIVE_VMD);
  EXPECT_EQ(started(), std::vector<live_stage_id>{LIVE_STAGE_VMD});
  EXPECT_EQ(ch_->get_active(), LIVE_VMD);
  // A request for an unregistered stage is dropped, not kept until a stage turns up.
  EXPECT_EQ(ch_->get_pending() & LIVE_SNAPSHOT, 0u);
}

TEST_F(LiveChannel, StopWaitsForTheTasksToClearTheirBits) {
  set_protocols(0, 0);
  ch_->start(LIVE_STREAM | LIVE_RECORD);
  // fake_start does not touch the run flags, so the test sets them as a real task start would. The
  // threads below watch for the stop to clear them.
  live_run_set(ch_, live_run_id::stream);
  live_run_set(ch_, live_run_id::record);
  // Stand-ins for the stream and recording tasks: end when asked.
  std::atomic<bool> seen_stream{false}, seen_record{false};
  std::atomic<bool> asked_stream{false}, asked_record{false};
  std::thread stream_task([&] {
    asked_stream = unit_test::wait_until([&] { return !live_running(ch_, live_run_id::stream); }, 30000, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // a task that takes a while to end
    // Set before the active bit is cleared. Since the stop waits for that bit, a correct stop
    // cannot return while this is still false; the other order would let the check below fail at
    // random.
    seen_stream = true;
    live_clear_active(ch_, LIVE_STREAM);
  });
  std::thread record_task([&] {
    asked_record = unit_test::wait_until([&] { return !live_running(ch_, live_run_id::record); }, 30000, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    seen_record = true;
    live_clear_active(ch_, LIVE_RECORD);
  });
  ch_->stop(LIVE_STREAM | LIVE_RECORD);
  // These checks are EXPECT, not ASSERT, on purpose of flow: leaving the test here would destroy
  // threads that are still joinable, which terminates the process.
  EXPECT_TRUE(seen_stream.load()) << "stop returned before the stream task ended";
  EXPECT_TRUE(seen_record.load()) << "stop returned before the recording task ended";
  EXPECT_EQ(ch_->get_active(), 0u);
  stream_task.join();
  record_task.join();
  EXPECT_TRUE(asked_stream.load()) << "the stop never asked the stream task to end";
  EXPECT_TRUE(asked_record.load()) << "the stop never asked the recording task to end";
  // The GigE simulator output is stopped with every stream stop.
  bool gige_stopped = false;
  // The plain stream stage was the one started, so a GigE stop entry can only come from the stream
  // stop itself.
  for (const Call& c : g_calls) gige_stopped |= (c.id == LIVE_STAGE_GIGE_SIM && c.arg == 0xDEAD);
  EXPECT_TRUE(gige_stopped);
}

// Nobody clears the record bit, so the stop has to give up by itself. It still returns 0 and
// leaves the bit set, since the task has not ended. The lower bound of nine seconds shows that it
// really waited, and makes this test slow.
TEST_F(LiveChannel, StuckRecordingDoesNotHoldStopForever) {
  set_protocols(0, 0);
  ch_->start(LIVE_RECORD);
  live_run_set(ch_, live_run_id::record);  // a task that never clears its bit
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ch_->stop(LIVE_RECORD), 0);
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, std::chrono::milliseconds(9000));
  EXPECT_LT(waited, std::chrono::seconds(60));
  EXPECT_EQ(ch_->get_active() & LIVE_RECORD, LIVE_RECORD);
}

TEST_F(LiveChannel, StopOfAStreamThatNeverRanReturnsAtOnce) {
  EXPECT_EQ(ch_->stop(LIVE_STREAM | LIVE_RECORD), 0);
}

TEST_F(LiveChannel, DestructionWaitsForHeldTasks) {
  liveimp* ch = new liveimp(id_, 4);
  // Holding counts the task as a user of the channel although no active bit is set, so the delete
  // below has to block until the release.
  live_task_hold(ch);
  std::atomic<bool> released{false};
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Set before the release, because the channel may be gone the moment the hold is dropped. For
    // the same reason the thread must not touch ch afterwards.
    released = true;
    live_task_release(ch);
  });
  delete ch;
  EXPECT_TRUE(released.load());
  t.join();
}

TEST_F(LiveChannel, DestructionEndsATaskThatNeverMarkedItselfActive) {
  // A recording task that is still starting: it holds the channel and runs
  // while its run flag is set, but has not set its active bit yet.
  liveimp* ch = new liveimp(id_, 4);
  live_run_set(ch, live_run_id::record);
  live_task_hold(ch);
  std::atomic<bool> asked{false};
  std::thread t([ch, &asked] {
    // This limit of 30000 is half the 60000 given to the destruction below. If the flag is never
    // cleared, the task still releases its hold in time, the delete ends, and the failure shows up
    // as asked being false instead of as an abort.
    asked = unit_test::wait_until([ch] { return !live_running(ch, live_run_id::record); }, 30000, 1);
    live_task_release(ch);
  });
  // The destruction must not wait forever; a hang here is ended by the test
  // itself, not by the test runner's time limit.
  std::atomic<bool> deleted{false};
  // The delete runs in its own thread so that the test thread stays free to time it.
  std::thread destroy([ch, &deleted] {
    delete ch;
    deleted = true;
  });
  if (!unit_test::wait_until([&] { return deleted.load(); }, 60000)) {
    ADD_FAILURE() << "the destruction did not end";
    // Returning is not possible here: both threads may still be running and refer to locals of
    // this test, and destroying a joinable thread would terminate anyway.
    std::abort();
  }
  destroy.join();
  t.join();
  EXPECT_TRUE(asked.load()) << "the destruction never asked the starting task to end";
}

TEST_F(LiveChannel, LiveListHoldsChannelsAboveStreamIdOne) {
  liveimp one(1, 0);
  liveimp two(2, 1);
  // Declared after both channels, so the lock is dropped before their destructors run. The list
  // may only be walked while this mutex is held.
  std::lock_guard<std::mutex> g(live_list_mutex());
  bool has_one = false, has_two = false;
  for (liveimp* c : live_list()) {
    has_one |= c == &one;
    has_two |= c == &two;
  }
  EXPECT_FALSE(has_one);
  EXPECT_TRUE(has_two);
}

// --- control codes ---

TEST_F(LiveChannel, UserDataPushHoldsAtMostOneBlock) {
  // Static, because the registration lasts until TearDown, which runs after the locals of the test
  // body are gone.
  static const live_stage_ops_t data_ops = {"data", nullptr, nullptr, nullptr, nullptr};
  live_register_stage(LIVE_STAGE_DATA_ENCODER, &data_ops);
  const char payload[] = "KLV-bytes";
  user_data_t ud{};
  // Counts the terminating zero too: nine characters plus one make ten bytes, and the block must
  // carry all ten.
  ud.size = sizeof(payload);
  ud.data = payload;
  ud.stream_id = 2;
  ud.pts = 123456789012LL;
  // Without a data encoder nothing is queued.
  EXPECT_EQ(ch_->control(LIVE_CTRL_USER_DATA, &ud), 0);

  block_fifo_t* fifo = block_FifoNew();
  live_set_stage_input(ch_, LIVE_STAGE_DATA_ENCODER, fifo);
  // The slot only has to be non-null to mark the encoder as present; the FIFO pointer is simply at
  // hand.
  live_stage_state(ch_, LIVE_STAGE_DATA_ENCODER) = fifo;
  EXPECT_EQ(ch_->control(LIVE_CTRL_USER_DATA, &ud), 0);
  EXPECT_EQ(ch_->control(LIVE_CTRL_USER_DATA, &ud), 0);
  // Both pushes returned 0, so the count is what shows that the second was dropped while the first
  // block was still waiting.
  ASSERT_EQ(block_FifoCount(fifo), 1);
  block_t* b = block_FifoGet(fifo);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->i_buffer, static_cast<int>(sizeof(payload)));
  EXPECT_EQ(0, memcmp(b->p_buffer, payload, sizeof(payload)));
  EXPECT_EQ(b->pts, ud.pts);
  EXPECT_EQ(b->stream_id, 2);
  BlockRelease(b);
  // Input and slot are detached before the FIFO is released, or the channel would keep pointers to
  // freed memory until TearDown.
  live_set_stage_input(ch_, LIVE_STAGE_DATA_ENCODER, nullptr);
  live_stage_state(ch_, LIVE_STAGE_DATA_ENCODER) = nullptr;
  block_FifoRelease(fifo);
}

TEST_F(LiveChannel, DisplayFramePushIsReleasedWhenNotTaken) {
  // Without a display the frame is released (ASan would report a leak).
  block_t* b = block_Alloc(64);
  ASSERT_NE(b, nullptr);
  // The call takes over the block whether or not it gets queued, so the test must not release it
  // afterwards. The same holds for b2 below.
  EXPECT_EQ(ch_->control(LIVE_CTRL_DISPLAY_FRAME, b), 0);

  ch_->start(LIVE_DISPLAY);  // fake display: stage slot set
  block_fifo_t* fifo = block_FifoNew();
  live_set_stage_input(ch_, LIVE_STAGE_DISPLAY, fifo);
  block_t* b1 = block_Alloc(64);
  block_t* b2 = block_Alloc(64);
  EXPECT_EQ(ch_->control(LIVE_CTRL_DISPLAY_FRAME, b1), 0);
  EXPECT_EQ(ch_->control(LIVE_CTRL_DISPLAY_FRAME, b2), 0);  // FIFO busy: released
  ASSERT_EQ(block_FifoCount(fifo), 1);
  block_t* got = block_FifoGet(fifo);
  // The same pointer comes back: the frame is queued itself, not copied, and ownership passes to
  // whoever takes it from the FIFO.
  EXPECT_EQ(got, b1);
  BlockRelease(got);
  live_set_stage_input(ch_, LIVE_STAGE_DISPLAY, nullptr);
  block_FifoRelease(fifo);
}

TEST_F(LiveChannel, ActiveWordAndSimpleCodes) {
  // Starts non-zero so that the 0 expected below must have been written by the call.
  uint32_t active = 0xFFFF;
  EXPECT_EQ(ch_->control(LIVE_CTRL_GET_ACTIVE, &active), 0);
  EXPECT_EQ(active, 0u);
  EXPECT_EQ(ch_->control(LIVE_CTRL_GET_ACTIVE, nullptr), -1);
  EXPECT_EQ(ch_->control(LIVE_CTRL_UPDATE, reinterpret_cast<void*>(0x10)), 0);
  EXPECT_TRUE(g_calls.empty()) << "update starts nothing";
  ch_->start(LIVE_DISPLAY);
  EXPECT_EQ(ch_->control(LIVE_CTRL_GET_ACTIVE, &active), 0);
  EXPECT_EQ(active, LIVE_DISPLAY);
  // Integer arguments arrive in a pointer-sized slot: high bits are ignored.
  EXPECT_EQ(ch_->control(LIVE_CTRL_STOP, reinterpret_cast<void*>(0xFFFFFFFF00000008ull)), 0);
  // The low half of the argument is 0x00000008, the display bit. The fake display stop clears that
  // bit at once, so the word is empty as soon as the call returns.
  EXPECT_EQ(ch_->get_active(), 0u);
}

TEST_F(LiveChannel, StageOwnedCodesGoToTheirStageOnlyWhenItExists) {
  static const live_stage_ops_t ai_ops = {"ai", nullptr, nullptr, fake_control<LIVE_STAGE_AI_ENCODE>, nullptr};
  live_register_stage(LIVE_STAGE_AI_ENCODE, &ai_ops);
  int dummy[256] = {};
  for (int code : {145, 146, 147, 148, 149}) EXPECT_EQ(ch_->control(code, dummy), 0);
  EXPECT_TRUE(g_controls.empty()) << "the stage does not exist on this channel";
  // From here on the stage counts as existing. The return value is 0 either way, so the recorded
  // codes are the evidence that each one was passed on unchanged and in order.
  live_stage_state(ch_, LIVE_STAGE_AI_ENCODE) = ch_;
  for (int code : {145, 146, 147, 148, 149, 150}) EXPECT_EQ(ch_->control(code, dummy), 0);
  EXPECT_EQ(g_controls, (std::vector<int>{145, 146, 147, 148, 149, 150}));
  live_stage_state(ch_, LIVE_STAGE_AI_ENCODE) = nullptr;
}

updateParams_t g_ai_params;
// Stays -1 until the stage is called, which lets the test tell "not called" from the mux number 5
// it sends.
int g_ai_mux = -1;
// Copies the parameters rather than keeping the pointer, so the test can read them after the
// request has ended.
int hailo_control(liveimp*, int code, void* arg) {
  if (code != LIVE_REQ_AI_PARAMS) return 0;
  auto* req = static_cast<live_ai_params_t*>(arg);
  g_ai_params = *req->params;
  g_ai_mux = req->mux;
  return 0;
}

TEST_F(LiveChannel, AiParametersAreConvertedForThePlugin) {
  static const live_stage_ops_t hailo_ops = {"hailo", nullptr, nullptr, hailo_control, nullptr};
  live_register_stage(LIVE_STAGE_HAILO, &hailo_ops);
  updateHailoParams_t in{};
  in.mux = 5;
  // Indexed by parameter number from 1 to 17; entry 0 is filler. Parameter n itself sits in
  // values[n - 1].
  const bool is_float[18] = {false, false, false, true, true, false, false, false, true,
                             true,  true,  false, true, true, true, true,  false, false};
  for (int n = 1; n <= 17; n++) {
    if (is_float[n])
      in.values[n - 1].f = static_cast<float>(n * 3);  // tenths as the board sends them
    else
      in.values[n - 1].i = 100 + n;
  }
  // Without a binding nothing is called.
  EXPECT_EQ(ch_->control(LIVE_CTRL_AI_PARAMS, &in), 0);
  EXPECT_EQ(g_ai_mux, -1);
  live_stage_state(ch_, LIVE_STAGE_HAILO) = ch_;
  memset(&g_ai_params, 0, sizeof(g_ai_params));
  EXPECT_EQ(ch_->control(LIVE_CTRL_AI_PARAMS, &in), 0);
  EXPECT_EQ(g_ai_mux, 5);
  const updateParams_t& o = g_ai_params;
  // Integers pass through as 100 + n, and floats arrive as n * 3 and are divided by ten. Parameter
  // 3 goes in as 9 and comes out as 0.9. The field reserved6 has no parameter of its own, so
  // number 7 lands in the track buffer.
  struct {
    const char* name;
    double got, want;
  } rows[] = {
      {"stabilizer_enable", double(o.stabilizer_enable), 101},
      {"stabilizer_frames", double(o.stabilizer_frames_until_givesup), 102},
      {"stabilizer_match", o.stabilizer_matching_accurary, 0.9},
      {"stabilizer_prev_weight", o.stabilizer_prev_weight, 1.2},
      {"tracker_enable", double(o.tracker_enable), 105},
      {"tracker_type", double(o.tracker_type), 106},
      {"reserved6", double(o.reserved6), 0},
      {"track_buffer", double(o.track_frames_until_give_up), 107},
      {"track_low", o.track_low_detection_conf, 2.4},
      {"track_high", o.track_strong_detection_limit, 2.7},
      {"track_match", o.track_matching_accuracy, 3.0},
      {"botsort_reid", double(o.botsort_reIdEnable), 111},
      {"new_track", o.botsort_newTrackThresh, 3.6},
      {"box_overlap", o.botsort_minimumBoxOverlap, 3.9},
      {"visual_match", o.botsort_minimumVisualMatch, 4.2},
      {"lambda", o.botsort_motionVsReIdWeight, 4.5},
      {"display_after_lost", double(o.botsort_displayAfterLost), 116},
      {"draw_type", double(o.draw_type), 117},
  };
  // A tolerance is needed because values such as 0.9 have no exact binary form.
  for (const auto& r : rows) EXPECT_NEAR(r.got, r.want, 1e-5) << r.name;
  live_stage_state(ch_, LIVE_STAGE_HAILO) = nullptr;
}

// Raw frame-ring recorder stand-in.
int g_raw_opens = 0;
live_raw_event_t g_raw_event{};
std::string g_raw_dir;
const char* g_raw_path = "";
// Counts the opens and fills the slot, so the next recorder code finds a recorder and does not
// open another.
int raw_start(liveimp* ch, unsigned) {
  g_raw_opens++;
  live_stage_state(ch, LIVE_STAGE_RAW_RECORDER) = ch;
  return 0;
}
int raw_control(liveimp*, int code, void* arg) {
  if (code == LIVE_CTRL_RAW_EVENT) {
    g_raw_event = *static_cast<live_raw_event_t*>(arg);
    // Read as a C string, so it depends on the channel having terminated the directory name.
    g_raw_dir = g_raw_event.dir;
  } else if (code == LIVE_CTRL_RAW_COPY_STATUS) {
    auto* st = static_cast<live_raw_copy_status_t*>(arg);
    st->words[0] = 1;
    st->words[1] = 55;
    strncpy(st->path, g_raw_path, sizeof(st->path) - 1);
  }
  return 0;
}

TEST_F(LiveChannel, RawRecorderCodes) {
  static const live_stage_ops_t raw_ops = {"raw", raw_start, nullptr, raw_control, nullptr};
  live_register_stage(LIVE_STAGE_RAW_RECORDER, &raw_ops);
  g_raw_opens = 0;
  raw_event_params_t ev{};
  ev.event_id = 4;
  memset(ev.dir, 'd', sizeof(ev.dir));  // not terminated
  ev.seconds = 60;
  // Code 132 acts only on an existing recorder.
  EXPECT_EQ(ch_->control(LIVE_CTRL_RAW_EVENT, &ev), 0);
  EXPECT_EQ(g_raw_opens, 0);
  // The other recorder codes open one first, once.
  EXPECT_EQ(ch_->control(LIVE_CTRL_RAW_MULTI_PLAYER, reinterpret_cast<void*>(1)), 0);
  EXPECT_EQ(ch_->control(LIVE_CTRL_RAW_ONLINE_COPY, reinterpret_cast<void*>(1)), 0);
  // The first code opened the recorder; the second found the slot filled and reused it.
  EXPECT_EQ(g_raw_opens, 1);

  struct {
    int interval_ms, fps, frames;
  } rates[] = {{40, 0, 1500}, {0, 30, 1800}, {-5, 12, 720}};
  // Frame count is rate times the 60 seconds of the event. An interval of 40 ms gives 25 frames a
  // second and 1500 frames; with an interval of zero or below the fps field is used, so 30 gives
  // 1800 and 12 gives 720.
  for (const auto& r : rates) {
    video_capture_params_t vc{};
    vc.interval_ms = r.interval_ms;
    vc.fps = r.fps;
    ASSERT_EQ(streamdb_set_control(id_, VEXA_REC_VIDEO_CAPTURE, sizeof(vc), &vc), 0);
    EXPECT_EQ(ch_->control(LIVE_CTRL_RAW_EVENT, &ev), 0);
    EXPECT_EQ(g_raw_event.event_id, 4);
    EXPECT_EQ(g_raw_event.frame_count, r.frames) << r.interval_ms << "/" << r.fps;
    // All 80 bytes of the unterminated name must survive, with a terminator added behind them.
    EXPECT_EQ(g_raw_dir, std::string(80, 'd'));
  }

  struct {
    const char* path;
    const char* component;
  } paths[] = {{"/sd1/mux0/a.yuv", "mux0"}, {"/sd1", ""}, {"abc/def/g", "def"}, {"/a/b", "b"}, {"", ""},
               {"//x/y", "x"}};
  // The reply names the second path component, with or without a leading slash. In "//x/y" the
  // empty part between the slashes counts as the first, which makes "x" the second. A path with no
  // second component gives an empty text.
  for (const auto& p : paths) {
    g_raw_path = p.path;
    raw_copy_status_reply_t reply;
    // The filler makes a text that was left unwritten or unterminated fail the string comparison.
    memset(&reply, 'z', sizeof(reply));
    EXPECT_EQ(ch_->control(LIVE_CTRL_RAW_COPY_STATUS, &reply), 0);
    EXPECT_EQ(reply.words[1], 55);
    EXPECT_STREQ(reply.text, p.component) << p.path;
  }
  // Under a root prefix the recorder reports real paths; the text names the
  // same component as on the board (the folder, not the disk).
  {
    unit_test::TempRoot root;
    const std::string real = root.at("/sda1/fold1/video_mux1.yuv");
    g_raw_path = real.c_str();
    raw_copy_status_reply_t reply;
    memset(&reply, 'z', sizeof(reply));
    EXPECT_EQ(ch_->control(LIVE_CTRL_RAW_COPY_STATUS, &reply), 0);
    EXPECT_STREQ(reply.text, "fold1") << real;
    // The pointer refers to the buffer of real, which ends with this block.
    g_raw_path = "";
  }
  live_stage_state(ch_, LIVE_STAGE_RAW_RECORDER) = nullptr;
}

}  // namespace
