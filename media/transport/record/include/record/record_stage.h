// Live-channel recording stages (registered with the channel from
// record_stage.cpp): what they share with other modules and tests.
#pragma once

struct block_fifo_t;
struct vpu_encode_t;

// Queued bytes in a recording's FIFO above which the encoder drops frames
// instead of letting the queue grow while the medium is slow.
constexpr int RECORD_BACK_PRESSURE_BYTES = 1048576;

// Switches the encoder's frame dropping on when the recording FIFO holds more
// than RECORD_BACK_PRESSURE_BYTES and it is off, and off again when the FIFO
// is back at or below the threshold and it is on; otherwise nothing changes.
void record_back_pressure(vpu_encode_t* enc, block_fifo_t* fifo);
