// Per-client command handling of the Tavin personality: the control task
// that runs each message of a connection through handle_cmd, the keep-alive
// task beside it (KEEP_ALIVE every 100 ms, the medium watch with its
// OUT_OF_QUOTA alarms, the player check), and the unit-wide stop-record
// request.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "block.h"
#include "tavin/tavin_msg.h"
#include "tavin/tavin_ops.h"

namespace tavin {

constexpr int kKeepAlivePeriodMs = 100;
constexpr uint32_t kAlarmRepeatMs = 20000;  // an alarm is repeated after this long
constexpr uint64_t kLowSpaceMb = 200;       // at most this much free stops the recording
constexpr uint64_t kQuotaReportMb = 5000;   // at most this much free is reported with code 1
constexpr int kControlWaitMs = 100;

// What the connection opener gives the control task.
struct control_params_t {
  block_fifo_t* fifo;
  int32_t unused;  // always 0
  int32_t socket;
  uint32_t client;  // host byte order
  records_list_t* list;
};

struct control_task_handle_t {
  std::atomic<int32_t> run{1};
  block_fifo_t* fifo = nullptr;
  std::thread task;
  uint32_t client = 0;  // host byte order
  records_list_t* list = nullptr;
  // The client's player: created and deleted only by this client's control
  // task, under player_mu, which the player check of the keep-alive tasks
  // also takes.
  player_t* player = nullptr;
  std::mutex player_mu;
  system_status_t status{};
  int32_t socket = 0;
};

// The status of a new client: DVRStatus 1, every entry free, no companion.
system_status_t fresh_status(int records);

// Starts the control task (and with it the keep-alive task) of a connection;
// null when it cannot start.
control_task_handle_t* start_cmd_control(control_params_t* params);
// Ends the control task (its last messages stop the player and streaming,
// and the recording while the personality stops), then frees the handle.
void stop_cmd_control(control_task_handle_t* h);

// Asks the first idle control task to stop the recording. Returns 0.
int global_stop_record();
// Marks the personality as stopping (never cleared within a process run;
// tests clear it with tavin_reset_stopping).
void tavin_set_stopping();
bool tavin_stopping();
void tavin_reset_stopping();

// Posts an internal message of `msg_type` (socket 0, no reply) to a FIFO.
void post_internal(block_fifo_t* fifo, int msg_type);
// Stops the players whose playback ended by itself: each one's own control
// task gets a QUAD_CMD_STOP_PLAY.
void check_player_state();
// Live control tasks (for tests).
int control_task_count();

}  // namespace tavin
