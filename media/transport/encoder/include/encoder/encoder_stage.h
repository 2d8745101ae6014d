// The hardware encoder as a stage of the live channel (LIVE_STAGE_ENCODER):
// one encoder per channel, shared by the pipeline's users and counted.
#pragma once

#include "encoder/vpu_encode.h"
#include "liveimp.h"

// Opens the channel's encoder on `in` (record 2's settings, `arg` as set-up
// word 16) and connects `out`; when it already runs, only connects `out`.
// Either way one use more. 0 or -1.
int start_vencode(liveimp* ch, block_fifo_t* in, block_fifo_t* out, int arg);
// One use less: the last closes the encoder, the others disconnect `out`.
void stop_vencode(liveimp* ch, block_fifo_t* out);
// Closes the encoder whatever its uses (the pipeline's teardown).
void encoder_stage_close(liveimp* ch);
// The channel's running encoder element, or null.
vpu_encode_t* encoder_stage_element(liveimp* ch);
