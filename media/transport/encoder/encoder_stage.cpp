// The live channel's encoder stage: the encoder element behind the channel's
// LIVE_STAGE_ENCODER slot, with the count of the pipeline users it serves.
#include "encoder/encoder_stage.h"

#include <cstdint>
#include <new>

#include "systemlog.h"
#include "vexa_codes.h"

namespace {

// The stage's slot: non-null exactly while the encoder is open.
struct encoder_stage_t {
  // Set only once the element is opened, set up and started, so a filled slot never leads to a
  // half-built encoder.
  vpu_encode_t* enc = nullptr;
  // Calls of start_vencode not yet matched by stop_vencode; the element itself is started once,
  // whatever this count.
  int users = 0;
};

encoder_stage_t* stage_of(liveimp* ch) { return static_cast<encoder_stage_t*>(live_stage_state(ch, LIVE_STAGE_ENCODER)); }

void encode_overlay_callback(void*, int, int, unsigned int, void*, void*) {}

// The single stop inside close ends the task, because start_vencode starts the element once
// however many users join. The record goes after the element it points to.
void close_stage(liveimp* ch, encoder_stage_t* st) {
  st->enc->close(st->enc);
  delete st;
  live_stage_state(ch, LIVE_STAGE_ENCODER) = nullptr;
}

// Fails with -1 when no encoder is open; a request code it does not know is accepted with 0.
int encoder_control(liveimp* ch, int code, void* arg) {
  vpu_encode_t* enc = encoder_stage_element(ch);
  if (!enc) return -1;
  switch (code) {
    case LIVE_REQ_COUNTERS: {
      vpu_encode_counters_t c{};
      enc->get_counters(enc, &c);
      if (auto* m = static_cast<monitor_counter_t*>(arg)) {
        m->c[0] = static_cast<uint32_t>(c.in_blocks);
        m->c[1] = static_cast<uint32_t>(c.out_calls);
        m->c[2] = static_cast<uint32_t>(c.n_outputs);
      }
      return 0;
    }
    // The rate in kbit/s is only noted here; the encode task re-opens the encoder with it when it
    // handles a later frame.
    case LIVE_REQ_ENCODER_BITRATE: return arg ? enc->fast_encode(enc, *static_cast<int*>(arg)) : -1;
    default: return 0;
  }
}

// The channel is going with its encoder still open (a pipeline that was
// never torn down): the encoder goes with it.
void encoder_destroy(liveimp* ch) {
  if (encoder_stage_t* st = stage_of(ch)) close_stage(ch, st);
}

}  // namespace

// The start and stop entries stay null because the encoder is brought up by start_vencode, which
// needs the two FIFOs from the pipeline.
extern const live_stage_ops_t live_stage_encoder_ops = {"encoder", nullptr, nullptr, encoder_control,
                                                        encoder_destroy};

vpu_encode_t* encoder_stage_element(liveimp* ch) {
  encoder_stage_t* st = stage_of(ch);
  return st ? st->enc : nullptr;
}

int start_vencode(liveimp* ch, block_fifo_t* in, block_fifo_t* out, int arg) {
  video_encoder_params_t ve;
  ch->read_record(VEXA_REC_VIDEO_ENCODER, &ve);
  // A further user shares the encoder as it runs: its `in`, `arg` and the record just read have no
  // effect, only `out` is added.
  if (encoder_stage_t* st = stage_of(ch)) {
    st->enc->connect(st->enc, out);
    st->users++;
    systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d only connect MUX_ID(%d) use_count(%d)\n\r", __FUNCTION__, __LINE__,
                    ch->mux_id, st->users);
    return 0;
  }
  video_capture_params_t vc;
  ch->read_record(VEXA_REC_VIDEO_CAPTURE, &vc);
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d mux_id mch_id(%d)", __FUNCTION__, __LINE__, vc.mch_id);
  auto* st = new (std::nothrow) encoder_stage_t();
  if (!st) return -1;
  vpu_encode_open_t op{};
  op.fifo_in = in;
  op.overlay_cb = encode_overlay_callback;
  op.overlay_ctx = ch;
  op.stream_type = 0;
  op.mux_id = ch->mux_id;
  // This only builds the element. The hardware is opened by the encode task at its first frame, so
  // success here says nothing about the hardware.
  vpu_encode_t* enc = vpu_encode_open(&op);
  if (!enc) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux_id(%d) encoder open failed\n\r", __FUNCTION__, __LINE__, ch->mux_id);
    delete st;
    return -1;
  }
  vpu_encoder_setup_t s{};
  s.frame_rate = ve.frame_rate;
  s.bitrate = ve.bitrate;
  s.width = ve.width;
  s.height = ve.height;
  s.gop = ve.gop;
  s.intra_qp = ve.intra_qp;
  s.qp_min = ve.qp_min;
  s.qp_max = ve.qp_max;
  s.intra_refresh = ve.intra_refresh;
  s.frame_qp = ve.frame_qp;
  s.force_i_on_gop = ve.force_i_on_gop;
  s.cpb_size = ve.cpb_size;
  s.word12 = ve.word92;
  s.word13 = ve.word96;
  s.rc_enable = ve.rc_enable;
  s.codec = ve.codec;
  s.word16 = arg;
  s.word17 = 4;
  s.encode_twice = ve.encode_twice;
  if (enc->setup(enc, s) != 0) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux_id(%d) encoder set-up failed\n\r", __FUNCTION__, __LINE__, ch->mux_id);
    enc->close(enc);
    delete st;
    return -1;
  }
  // The output is connected before the task starts, so the first access unit, a key frame, has
  // somewhere to go.
  enc->connect(enc, out);
  enc->start(enc);
  st->enc = enc;
  st->users = 1;
  live_stage_state(ch, LIVE_STAGE_ENCODER) = st;
  live_set_active(ch, LIVE_ENCODER);
  return 0;
}

void stop_vencode(liveimp* ch, block_fifo_t* out) {
  encoder_stage_t* st = stage_of(ch);
  if (st && st->users > 0) st->users--;
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d stop mux_id(%d) use_count(%d) p_vpu_encode(0x%x)\n\r", __FUNCTION__,
                  __LINE__, ch->mux_id, st ? st->users : 0,
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(st ? st->enc : nullptr)));
  if (!st) return;
  // The last user needs no disconnect, since the output list goes with the element. With two
  // users, the first stop brings the count to 1 and only removes its own `out`.
  if (st->users < 1) {
    close_stage(ch, st);
    live_clear_active(ch, LIVE_ENCODER);
  } else {
    st->enc->disconnect(st->enc, out);
  }
}

// A stop_vencode that comes after this finds the slot empty and returns without touching anything.
void encoder_stage_close(liveimp* ch) {
  if (encoder_stage_t* st = stage_of(ch)) close_stage(ch, st);
}
