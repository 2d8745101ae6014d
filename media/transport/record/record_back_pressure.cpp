// Back-pressure of a recording on the channel's encoder.
#include "block.h"
#include "record/record_stage.h"
#include "encoder/vpu_encode.h"

void record_back_pressure(vpu_encode_t* enc, block_fifo_t* fifo) {
  if (!enc || !fifo) return;
  const int queued = block_FifoSize(fifo);
  const bool throwing = enc->is_throw_frame(enc) != 0;
  if (queued > RECORD_BACK_PRESSURE_BYTES && !throwing) {
    enc->set_throw_frame(enc, 1, 0);
  } else if (queued <= RECORD_BACK_PRESSURE_BYTES && throwing) {
    enc->set_throw_frame(enc, 0, 0);
  }
}
