// The capture element as the live channel's video-source stage.
//
// The stage (LIVE_STAGE_CAPTURE) keeps the channel's view in its stage slot.
// Its start operation connects the channel's capture-to-encoder FIFO
// (live_fifo_id::video_source, made by the stream pipeline); other consumers of
// the channel's frames (display, snapshot) connect their own FIFO with
// capture_stage_connect. Every connect is matched by one stop.
#pragma once

class liveimp;
struct block_fifo_t;

// Opens the channel's capture from records 5 and 40 on first use (the open
// request's FIFO depth is `arg`), connects `out` and starts the view.
// 0, or -1 with the video-source bit cleared.
int capture_stage_connect(liveimp* ch, block_fifo_t* out, int arg);
// Disconnects `out` (when not null), drops one use and closes the view once
// no FIFO is connected any more.
void capture_stage_disconnect(liveimp* ch, block_fifo_t* out);
