// handle_cmd: runs one Tavin request on the control task of the client that
// sent it, calls the operations (tavin_ops.h) and sends the reply.
#pragma once
#include <atomic>
#include <cstdint>

#include "block.h"
#include "tavin/tavin_control.h"
#include "tavin/tavin_msg.h"
#include "tavin/tavin_reply.h"

namespace tavin {

constexpr uint64_t kRecordMinFreeMb = 1000;  // a recording needs more free space than this
constexpr int kRebootDelayMs = 3000;
constexpr int kFormatSettleMs = 500;

void handle_cmd(control_task_handle_t* handle, block_t* msg);

// The protocol generation in force (quad_setup new_tavin; second without a
// configuration).
generation_t tavin_generation();

// First generation: rewrites 8 channel codes in place (8-12 become muxes 0-4,
// companions 0, 1 and 24 become 255 with their positions noted in `status`)
// and sets audio_src/data_src of all 8 muxes in memory (-1, or 0 when the
// audio or data code is present).
void convert_list(uint8_t codes[kChannelEntries], system_status_t& status);

// Unit-wide state shared by every client (for tests and the stop).
bool tavin_recorder_exists();
int tavin_running_recordings();
bool tavin_formatting();
// Forgets the unit-wide state (deletes the recorder object); tests and the stop.
void tavin_reset_unit();
// The reboot after a shutdown with action 1 (tests wait for it).
void tavin_join_reboot();

}  // namespace tavin
