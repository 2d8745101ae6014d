// The live channel's video path: one capture/encode pipeline per channel,
// shared by its outputs (the network stream and the recordings), the push
// thread that hands every output its reference of each block, and the
// network stream task.
//
// Every registered output gets a reference of each block of the channel's
// output FIFO; a block taken while no output is registered is released.
#pragma once

#include "stream_out/ff_stream.h"
#include "liveimp.h"

// Registers one output (its FIFO `out`) and builds the pipeline for the
// first one from `flags` (start-mask bits 0x1 source, 0x4 encoder). The
// streaming output element is opened for protocols other than 3 and 4 and
// returned in `stream`. 0, or -1: then call stop_stream with `stream` when
// *registered is true (a failed build is torn down by it).
int start_stream(liveimp* ch, ff_stream_t*& stream, unsigned flags, int protocol, block_fifo_t* out, int a, int b,
                 bool* registered = nullptr);
// Unregisters the output of `stream` (closing it) and tears the pipeline
// down after the last output.
void stop_stream(liveimp* ch, ff_stream_t* stream);

// The network stream output of start-mask bit 0x10; the task ends when the
// channel clears its stream run flag (live_channel.h).
int start_net_stream(liveimp* ch, unsigned flags);

// User-counted video source and encoder of the pipeline.
int start_vcapture(liveimp* ch, block_fifo_t* out, int arg);
// stop_vcapture gives back the start of `out` (null: the pipeline's own);
// the caller may hold the network-camera mutex (net_camera.h), never the
// output-list mutex without it.
void stop_vcapture(liveimp* ch, block_fifo_t* out = nullptr);
int start_vencode(liveimp* ch, block_fifo_t* in, block_fifo_t* out, int arg);
void stop_vencode(liveimp* ch, block_fifo_t* out);

// A consumer of a channel's frames beside the stream pipeline (snapshot, raw
// recorder): a local camera is joined as one more counted user of the
// running capture (or opened); any other source is started through
// start_vcapture. `depth` is the capture's FIFO depth argument.
enum class live_source_kind { none, capture, other };
live_source_kind live_source_connect(liveimp* ch, block_fifo_t* fifo, int depth);
void live_source_disconnect(liveimp* ch, block_fifo_t* fifo, live_source_kind k);

// Record 1's protocol (0 when record 1 was never written).
int get_streaming_protocol(liveimp* ch);

// --- video source choice (thermal detection, panorama, picture-in-picture, overlay) ---
// Starts the pipeline's video source into the video-source FIFO, the first
// that applies: record 39 enabled -> thermal detection stage; record 38's
// `active` byte 1 -> panorama stage; record 1's PiP master word 1 -> PiP
// stage; start bit 0x200 -> overlay stage; else the channel's capture.
int live_start_video_source(liveimp* ch, unsigned flags);
// Stops what live_start_video_source started (the composing stages, then
// the drawer or the capture use).
void live_stop_video_source(liveimp* ch);
// Feeds another channel's frames into `fifo` (its capture gets one more
// use, or its other source is started) and takes them off again. Called by
// the composing stages under the global start/stop mutex with the network
// camera mutex held (inside the pipeline build or teardown).
int live_source_attach(liveimp* src, block_fifo_t* fifo);
void live_source_detach(liveimp* src, block_fifo_t* fifo);
// --- end video source choice ---
// --- ai_bind ---
// One more user of the channel's pipeline that takes its encoded video (the
// encoder's access units, not MPEG-TS) into `out`; the pipeline is built
// (source, AI plug-in when bound, encoder) when nothing uses it yet. 0, or -1
// with nothing left to undo. stop_stream_es disconnects `out` and drops the
// use; the last use tears the pipeline down.
int start_stream_es(liveimp* ch, block_fifo_t* out);
void stop_stream_es(liveimp* ch, block_fifo_t* out);
// --- end ai_bind ---
