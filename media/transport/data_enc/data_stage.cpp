// The data encoder as a stage of the live channel's pipeline (start bit
// 0x800): it owns the channel's data input FIFO p_fifo_data_in, into which
// Control 112 delivers user data, and feeds the channel's output FIFO.
//
// The data input FIFO lives from the first start to the channel's
// destruction: Control 112 runs outside the start/stop mutex, so the FIFO it
// may be putting into is never freed under it; a start empties what a
// delivery left there after the previous stop.
#include <cstdint>

#include "data_enc/data_encoder.h"
#include "liveimp.h"
#include "systemlog.h"
#include "vexa_records.h"

namespace {

constexpr int32_t kDataStreamType = 3;

data_encoder_t* encoder_of(liveimp* ch) {
  return static_cast<data_encoder_t*>(live_stage_state(ch, LIVE_STAGE_DATA_ENCODER));
}

int start_data_encoder(liveimp* ch, unsigned) {
  if (encoder_of(ch)) return 0;
  data_params_t dp;
  ch->read_record(VEXA_REC_DATA, &dp);
  block_fifo_t* in = live_stage_input(ch, LIVE_STAGE_DATA_ENCODER);
  if (!in) {
    in = block_FifoNew();
    live_set_stage_input(ch, LIVE_STAGE_DATA_ENCODER, in);
  } else {
    while (block_t* stale = block_FifoGetTimeout(in, 0)) block_Release(stale);
  }
  data_stream_open_t req{};
  req.stream_type = kDataStreamType;
  req.mux = ch->mux_id;
  req.codec = DATA_ENC_CODEC;
  req.input = in;
  req.mode = dp.mode;
  for (int i = 0; i < DATA_ENC_PATH_MAX && dp.path[i]; ++i) req.path[i] = dp.path[i];
  data_encoder_t* enc = data_stream_open(req);
  if (!enc) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d  data_stream_open failed, mux_id(%d)\n\r", __FUNCTION__, __LINE__, ch->mux_id);
    return -1;
  }
  if (block_fifo_t* out = live_fifo(ch, live_fifo_id::stream_input)) enc->connect(enc, out);
  if (enc->start(enc) != 0) {
    enc->close(enc);
    return -1;
  }
  live_stage_state(ch, LIVE_STAGE_DATA_ENCODER) = enc;
  live_set_active(ch, LIVE_DATA);
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d  p_data_enc connect, p_data_enc(0x%x),is_demuxer(%d), mux_id(%d)\n\r",
                  __FUNCTION__, __LINE__, static_cast<unsigned>(reinterpret_cast<uintptr_t>(enc)), 0, ch->mux_id);
  return 0;
}

int stop_data_encoder(liveimp* ch) {
  data_encoder_t* enc = encoder_of(ch);
  if (!enc) return 0;
  if (block_fifo_t* out = live_fifo(ch, live_fifo_id::stream_input)) {
    systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d p_data_enc->disconnect, mux_id(%d) \n\r", __FUNCTION__, __LINE__,
                    ch->mux_id);
    enc->disconnect(enc, out);
  }
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d stop data mux_id(%d) \n\r", __FUNCTION__, __LINE__, ch->mux_id);
  live_stage_state(ch, LIVE_STAGE_DATA_ENCODER) = nullptr;
  enc->close(enc);
  live_clear_active(ch, LIVE_DATA);
  return 0;
}

int data_control(liveimp* ch, int code, void* arg) {
  data_encoder_t* enc = encoder_of(ch);
  if (!enc) return -1;
  if (code == LIVE_REQ_COUNTERS && arg) {
    data_enc_counters_t c{};
    enc->get_counters(enc, &c);
    auto* m = static_cast<monitor_counter_t*>(arg);
    m->c[0] = c.blocks_in;
    m->c[1] = c.blocks_in2;
    m->c[2] = c.fifo_count;
  }
  return 0;
}

void data_destroy(liveimp* ch) {
  stop_data_encoder(ch);
  block_fifo_t* in = live_stage_input(ch, LIVE_STAGE_DATA_ENCODER);
  live_set_stage_input(ch, LIVE_STAGE_DATA_ENCODER, nullptr);
  block_FifoRelease(in);
}

}  // namespace

extern const live_stage_ops_t live_stage_data_encoder_ops = {"data_encoder", start_data_encoder, stop_data_encoder,
                                                             data_control, data_destroy};
