// Start-up, storage mounts, program list and program watch of the supervisor.
#pragma once

#include <string>
#include <vector>

namespace dz {

constexpr int PROGRAM_NAME_MAX = 36;  // longest "/active_apps" line that is started
constexpr int GUARD_TURN_MS = 1000;
constexpr const char* BOARD_PROGRAM = "/qbrx.out";
constexpr const char* DECODE_SERVER = "/vexa_codec.out";

// Prepares and mounts the management partition ("/dev/mmcblk2p3" on "/management").
void formatUserPartitions();
// Prepares and mounts the record partition, or removes "/record" when the
// configuration says the unit has none.
void mountRecordPartition();

// The lines of "/active_apps" (CR and LF removed), or {"qbrx.out"} without the file.
std::vector<std::string> read_program_list();
// Starts one "/active_apps" line: its first word is a program below the unit
// root, the other words its arguments. 0 started, -1 refused or failed.
int start_listed_program(const std::string& line);

// One turn of the program watch: restarts the board program and the decode
// server when they are not running, no update is in progress and their files exist.
void program_watch_turn();
// False while no board program process runs ("No App" in the discovery record).
bool board_program_running();
// Ends every program started by the program list or the watch: SIGTERM to
// each, SIGKILL to those still running after wait_ms, and waits for all.
void stop_started_programs(int wait_ms);
constexpr int PROGRAM_STOP_MS = 5000;

// FTP service switch.
void init_web_server();
void term_network();

// Guard task "Dizez_task": the program watch once per turn.
int dizez_task_start();
void dizez_task_stop();

// The whole program: start-up, idle until SIGINT/SIGTERM, shutdown. Returns the exit status.
int supervisor_main();

}  // namespace dz
