// Player stream object through libvexadvr.so: active bit, status before any
// recording start, records that start nothing, and the missing stream.
#include "player_fixture.h"

namespace {

using namespace player_test;

TEST_F(PlayerLib, ActiveBitFollowsStartAndStop) {
  int id = open_player(2);
  ASSERT_GT(id, 0);
  EXPECT_EQ(active(id), 0);
  EXPECT_EQ(api_->RegisterEvent(id, 1, nullptr, nullptr), 0);
  // A record that plays nothing still sets the player bit.
  playback_params_t p = file_record("/nonexistent/D2024_01_01T00_00_00.ts", 3, 1, 0x7f000001, 6000);
  p.file_kind = 3;
  ASSERT_EQ(api_->Set(id, VEXA_REC_PLAYBACK, &p), 0);
  struct Case {
    int code;
    unsigned mask;
    int32_t expect;
  } cases[] = {
      {LIVE_CTRL_START, 0x1, 0},      // other bits: nothing
      {LIVE_CTRL_START, 0x400, 0x400},
      {LIVE_CTRL_STOP, 0x10, 0x400},  // other bits: still running
      {LIVE_CTRL_STOP, 0x400, 0},
      {LIVE_CTRL_START, 0x401, 0x400},
      {LIVE_CTRL_STOP, 0xffffffff, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(api_->Control(id, c.code, (void*)(uintptr_t)c.mask), 0);
    EXPECT_EQ(active(id), c.expect) << "code " << c.code << " mask " << c.mask;
  }
  api_->StreamClose(id);
}

// Before any recording start there is no player record: Get 24 writes
// nothing. A recording of kind 3, an unknown interface and a record never
// written start no file player either.
TEST_F(PlayerLib, StatusUntouchedWhenNoRecordingStarts) {
  struct Case {
    const char* what;
    bool write;
    int interface;
    int kind;
  } cases[] = {
      {"no record 9", false, 0, 0},
      {"file kind 3", true, 1, 3},
      {"interface 2", true, 2, 0},
      {"network stream without url", true, 0, 0},
  };
  for (const Case& c : cases) {
    int id = open_player();
    ASSERT_GT(id, 0);
    player_status_t before = status(id);
    EXPECT_EQ(before.state, 0x5a5a5a5a) << c.what;
    if (c.write) {
      playback_params_t p = file_record("/nonexistent/D2024_01_01T00_00_00.ts", 3, 1, 0x7f000001, 6000);
      p.interface = c.interface;
      p.file_kind = c.kind;
      ASSERT_EQ(api_->Set(id, VEXA_REC_PLAYBACK, &p), 0);
    }
    EXPECT_EQ(api_->Control(id, LIVE_CTRL_START, (void*)(uintptr_t)0x400), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    player_status_t after = status(id);
    EXPECT_EQ(after.state, 0x5a5a5a5a) << c.what;
    EXPECT_EQ(after.total, 0x5a5a5a5a) << c.what;
    // Seek and update without a file player change nothing and do not fail.
    seek(id, 3);
    update(id, 1, 5);
    EXPECT_EQ(status(id).state, 0x5a5a5a5a) << c.what;
    EXPECT_EQ(api_->Control(id, LIVE_CTRL_STOP, (void*)(uintptr_t)0x400), 0);
    api_->StreamClose(id);
  }
}

// A recording that cannot be opened ends the file player: the board program
// sees state 0 (the record exists, not active) and can stop and close.
TEST_F(PlayerLib, UnopenableRecordingEndsInStateZero) {
  unit_test_dir d;
  std::string path = d.path + "/D2024_01_01T00_00_00.ts";
  write_file(path, "this is not a transport stream");
  int id = open_player();
  playback_params_t p = file_record(path, 3, 1, 0x7f000001, 6000);
  ASSERT_EQ(api_->Set(id, VEXA_REC_PLAYBACK, &p), 0);
  ASSERT_EQ(api_->Control(id, LIVE_CTRL_START, (void*)(uintptr_t)0x400), 0);
  EXPECT_TRUE(wait_until([&] { return status(id).state == 0; }, 5000));
  player_status_t s = status(id);
  EXPECT_EQ(s.state, 0);
  EXPECT_EQ(s.position, 0);
  EXPECT_EQ(s.total, 0);
  EXPECT_EQ(s.one, 1);
  api_->Control(id, LIVE_CTRL_STOP, (void*)(uintptr_t)0x400);
  EXPECT_EQ(active(id), 0);
  api_->StreamClose(id);
}

TEST_F(PlayerLib, ClosedStreamHasNoOperations) {
  int id = open_player();
  api_->StreamClose(id);
  int32_t a = 77;
  EXPECT_EQ(api_->Control(id, 105, &a), 0);
  EXPECT_EQ(a, 77);
  EXPECT_EQ(api_->RegisterEvent(id, 1, nullptr, nullptr), -1);
}

// Output other than UDP queues packets for the stream object's decoder and
// display. A stop ends the player, its feeding tasks and the decoders at
// once, and a later start plays again.
TEST_F(PlayerLib, QueuedOutputDoesNotBlockTheStop) {
  if (!have_tool("ffmpeg")) GTEST_SKIP() << "ffmpeg is missing";
  unit_test_dir d;
  std::string rec = d.path + "/D2024_02_02T00_00_00.ts";
  ASSERT_TRUE(make_ts(rec, 3, 25, 25));
  ASSERT_NE(make_index_, nullptr);
  fix_enable_(1);
  ASSERT_EQ(make_index_(rec.c_str()), 0);
  fix_enable_(0);
  int id = open_player();
  playback_params_t p = file_record(rec, 3, 0, 0, 0);
  ASSERT_EQ(api_->Set(id, VEXA_REC_PLAYBACK, &p), 0);
  for (int round = 0; round < 2; round++) {
    ASSERT_EQ(api_->Control(id, LIVE_CTRL_START, (void*)(uintptr_t)0x400), 0);
    EXPECT_TRUE(wait_until([&] { return status(id).state == PLAYER_PLAYING; }, 3000)) << round;
    EXPECT_EQ(status(id).total, 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(api_->Control(id, LIVE_CTRL_STOP, (void*)(uintptr_t)0x400), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3)) << round;
    EXPECT_EQ(active(id), 0);
    EXPECT_EQ(status(id).state, 0x5a5a5a5a) << "the player record is gone";
  }
  api_->StreamClose(id);
}

}  // namespace
