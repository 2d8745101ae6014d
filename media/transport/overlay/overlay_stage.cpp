// The overlay drawer as a video source of the live channel's stream pipeline:
// capture -> drawer input FIFO -> drawer -> `out`.
#include "block.h"
#include "capture/capture_stage.h"
#include "liveimp.h"
#include "overlay/overlay.h"
#include "systemlog.h"

namespace {

// Puts an overlay between the channel's capture and the FIFO given to start_overlay, and keeps it
// as the channel's stage state. Starting creates the input FIFO and the drawer and connects the
// capture last, after start() has run; term_overlay undoes this in reverse, and the stage table
// offers both to the pipeline.
overlay* overlay_of(liveimp* ch) { return static_cast<overlay*>(live_stage_state(ch, LIVE_STAGE_OVERLAY)); }

int stage_start(liveimp* ch, unsigned) { return start_overlay(ch, live_fifo(ch, live_fifo_id::video_source)); }
int stage_stop(liveimp* ch) {
  term_overlay(ch);
  return 0;
}
void stage_destroy(liveimp* ch) { term_overlay(ch); }

}  // namespace

int start_overlay(liveimp* ch, block_fifo_t* out) {
  live_set_active(ch, LIVE_OVERLAY);
  if (overlay_of(ch)) return 0;
  block_fifo_t* fifo = block_FifoNew();
  if (!fifo) return 0;
  overlay_open_t op{ch->stream_id, ch->mux_id, fifo, out};
  auto* o = new overlay(op);
  live_stage_state(ch, LIVE_STAGE_OVERLAY) = o;
  o->start();
  if (capture_stage_connect(ch, fifo, 0) != 0)
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux(%d) overlay has no capture\n\r", __FUNCTION__, __LINE__, ch->mux_id);
  return 0;
}

void term_overlay(liveimp* ch) {
  overlay* o = overlay_of(ch);
  if (o) {
    if (live_stage_state(ch, LIVE_STAGE_CAPTURE) && o->input()) capture_stage_disconnect(ch, o->input());
    // The stage state holds only the overlay, so its FIFO pointer is taken before the delete. The
    // release comes last because stop() still wakes that FIFO.
    block_fifo_t* fifo = o->input();
    o->stop();
    live_stage_state(ch, LIVE_STAGE_OVERLAY) = nullptr;
    delete o;
    block_FifoRelease(fifo);
  }
  live_clear_active(ch, LIVE_OVERLAY);
}

extern const live_stage_ops_t live_stage_overlay_ops = {"overlay", stage_start, stage_stop, nullptr, stage_destroy};
