// What a stage may do with the live channel's shared pipeline state.
//
// The channel keeps the state its stages share private; a stage reaches it
// only through these calls and keeps everything else (its element, its
// counters, its own use counts) behind its stage slot (live_stage.h).
//
// Locking is the channel's, as the stages used it before:
//  - every start and stop runs under live_init_mutex();
//  - the pipeline build and teardown hold the network-camera mutex
//    (video_path/net_camera.h: net_camera_lock, re-entrant per thread) and
//    then live_outputs_mutex(ch); never the other way round.
// The calls themselves take no lock unless they say so: the caller holds
// what the pipeline code held before.
#pragma once

#include <mutex>

#include "live_stage.h"

class liveimp;
struct block_fifo_t;
struct block_t;

// --- the channel's capture source: one use per consumer fed by it ---
// One more consumer; the count after it.
int live_source_acquire(liveimp* ch);
// One consumer less (never below 0); the count after it.
int live_source_release(liveimp* ch);
int live_source_users(const liveimp* ch);

// --- the pipeline's registered outputs (the push thread feeds each) ---
// The output-list mutex (lock order: network-camera mutex first).
std::mutex& live_outputs_mutex(liveimp* ch);
// Caller holds live_outputs_mutex.
void live_output_add(liveimp* ch, void* handle, block_fifo_t* fifo);
// Removes the first output of `handle`; its FIFO in *fifo. False when there
// is none. Caller holds live_outputs_mutex.
bool live_output_remove(liveimp* ch, void* handle, block_fifo_t** fifo);
bool live_outputs_empty(const liveimp* ch);
// Hands every registered output one reference of `b` (the caller's one
// included); released when no output is registered. Takes the mutex.
void live_outputs_deliver(liveimp* ch, block_t* b);

// --- the pipeline's FIFOs ---
enum class live_fifo_id : int {
  stream_input,  // encoded video/audio/data into the push thread
  video_source,  // the video source's frames into the encoder (or its consumer)
  audio_source,  // the audio capture's samples into the audio encoder
};
// Null while not made.
block_fifo_t* live_fifo(const liveimp* ch, live_fifo_id id);
// The FIFO, made on first use.
block_fifo_t* live_fifo_make(liveimp* ch, live_fifo_id id);
// Releases the FIFO (its blocks through their own release) and clears it.
void live_fifo_drop(liveimp* ch, live_fifo_id id);

// --- users of the pipeline (registered outputs and encoded-video users) ---
int live_pipeline_users(const liveimp* ch);
// One user more; the count after it.
int live_pipeline_use(liveimp* ch);
// One user less (never below 0); the count after it.
int live_pipeline_unuse(liveimp* ch);

// --- run flags of the channel's tasks ---
// The stage that starts a task sets its flag; the task runs while it is set;
// the channel's stop clears it and waits for the task's active bit.
enum class live_run_id : int { stream, record };
bool live_running(const liveimp* ch, live_run_id id);
void live_run_set(liveimp* ch, live_run_id id);
void live_run_clear(liveimp* ch, live_run_id id);

// --- a stage's input FIFO, through which the board's own frames or data
// enter it (Control 108 user data, display frames) ---
// Set by the stage while it exists, null otherwise.
void live_set_stage_input(liveimp* ch, live_stage_id id, block_fifo_t* fifo);
block_fifo_t* live_stage_input(const liveimp* ch, live_stage_id id);

// --- the capture's no-signal frame ---
struct live_no_signal_t {
  int text_color;
  int back_color;
  const char* text;  // valid while the channel exists
};
live_no_signal_t live_no_signal(const liveimp* ch);
