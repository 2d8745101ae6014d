// Player tests: the built libvexadvr.so loaded as the board program loads it,
// a player opened with StreamOpen type 1 and driven through record 9,
// Control 101/102/104/105, Set 21 and Get 24.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "../record/ts_fixture.h"
#include "live_harness.h"
#include "player/player.h"
#include "unit_wait.h"
#include "vexa_codes.h"
#include "vexaapi.h"

namespace player_test {

using namespace rec_test;
namespace fs = std::filesystem;

using unit_test::wait_until;

// A short temporary directory without dots in its path (the player cuts a
// recording's name at its first '.').
struct unit_test_dir {
  unit_test_dir() {
    char t[] = "/tmp/plXXXXXX";
    if (::mkdtemp(t)) path = t;
  }
  ~unit_test_dir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
  std::string path;
};

class PlayerLib : public unit_test::LiveChannelTest {
 protected:
  void SetUp() override {
    std::string lib = unit_test::vexadvr_path();
    if (!file_exists(lib)) GTEST_SKIP() << "libvexadvr.so is not built next to this test (" << lib << ")";
    load_library();
    make_index_ = reinterpret_cast<int (*)(const char*)>(unit_test::vexadvr_symbol("make_index_file_from_ts"));
    fix_enable_ = reinterpret_cast<void (*)(int)>(unit_test::vexadvr_symbol("make_index_fix_enable"));
  }

  int open_player(int index = 0) {
    stream_open_params_t p{VEXA_STREAM_PLAYER, index};
    int id = -1;
    EXPECT_EQ(api_->StreamOpen(&p, &id), 0);
    return id;
  }
  int32_t active(int id) {
    int32_t a = -1;
    EXPECT_EQ(api_->Control(id, 105, &a), 0);
    return a;
  }
  // Get 24; the entry answers 0 either way, so the caller sees the status
  // record only through what was written into it.
  player_status_t status(int id) {
    player_status_t s;
    std::memset(&s, 0x5a, sizeof s);
    EXPECT_EQ(api_->Get(id, VEXA_CODE_PLAYER_STATUS, &s), 0);
    return s;
  }
  void update(int id, int direction, int speed) {
    player_update_t u{direction, speed};
    EXPECT_EQ(api_->Control(id, LIVE_CTRL_UPDATE, &u), 0);
  }
  void seek(int id, int second) { EXPECT_EQ(api_->Set(id, VEXA_CODE_PLAYER_SEEK, (void*)(intptr_t)second), 0); }

  // Record 9 for a recording.
  static playback_params_t file_record(const std::string& path, int speed, int output, uint32_t ip, int port) {
    playback_params_t p{};
    p.interface = 1;
    std::snprintf(p.file_name, sizeof p.file_name, "%s", path.c_str());
    p.speed = speed;
    p.skip_speed = 6;
    p.output = output;
    p.tx_ip = ip;
    p.tx_port = port;
    p.stream_mask = 0x3;
    return p;
  }

  int (*make_index_)(const char*) = nullptr;
  void (*fix_enable_)(int) = nullptr;
};

}  // namespace player_test
