// A scripted stand-in for the Tavin operations (records list, recorder,
// player, medium): records every call with its arguments and answers what
// the test scripted. Shared by the in-process tests and the fuzz target.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tavin/tavin_ops.h"

namespace tavin_test {

struct script_t {
  std::atomic<uint64_t> free_mb{5000};
  std::atomic<bool> medium{true};
  std::atomic<int> records{0};
  std::atomic<int> start_recorder{0};
  std::atomic<int> stop_recorder{0};
  std::atomic<int> start_stream{0};
  std::atomic<int> stop_stream{0};
  std::atomic<int> start_player{0};
  std::atomic<int> stop_player{0};
  std::atomic<int> player_op{0};  // pause, resume, rate, jump
  std::atomic<int> export_result{0};
  std::atomic<uint32_t> record_mask{0x803};  // channels 0, 1 and the data
  std::atomic<int> delete_result{0};
  std::atomic<int> search_total{0};
  std::atomic<int> format_result{0};
  std::atomic<int> start_display{0};
  std::atomic<int> display_calls{0};
  std::atomic<int> live_recorders{0};
  std::atomic<int> live_players{0};
};

script_t& script();
// Clears the script, the call list and the players.
void standin_reset();
const tavin::tavin_ops_t* standin_ops();
// The calls so far (start_display, medium_in_use and the free-space query
// are counted, not listed), and takes them.
std::vector<std::string> take_calls();
std::vector<std::string> calls();
// A player object of the stand-in; mark_ended makes take_ended answer 1 once.
tavin::player_t* standin_player();
void mark_ended(tavin::player_t* p);
// How often stop_player ran for a player, and on which thread the last time.
int stops_of(tavin::player_t* p);
std::thread::id stop_thread_of(tavin::player_t* p);

}  // namespace tavin_test
