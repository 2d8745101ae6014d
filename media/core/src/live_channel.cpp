// The calls through which stages reach the live channel's shared pipeline
// state (live_channel.h).
#include "live_channel.h"

#include "block.h"
#include "liveimp.h"

// Turns ids into references to the channel's own fields, so the functions below can read or
// replace them in place.
struct live_channel_state {
  static std::atomic<int>& run_flag(liveimp* ch, live_run_id id) {
    return id == live_run_id::record ? ch->rec_task_active : ch->net_tx_task_active;
  }

  static block_fifo_t*& fifo_slot(liveimp* ch, live_fifo_id id) {
    switch (id) {
      case live_fifo_id::video_source: return ch->video_cap_2_video_enc;
      case live_fifo_id::audio_source: return ch->audio1_cap_2_audio_enc;
      // Shares the return below, as does any value outside the enum.
      case live_fifo_id::stream_input: break;
    }
    return ch->p_live_stream_input;
  }
};

namespace {

auto& run_flag = live_channel_state::run_flag;
auto& fifo_slot = live_channel_state::fifo_slot;

// Guards the index into stage_input.
bool valid_stage(live_stage_id id) { return id >= 0 && id < LIVE_STAGE_COUNT; }

}  // namespace

int live_source_acquire(liveimp* ch) { return ++ch->use_capture_count; }

int live_source_release(liveimp* ch) {
  // Stops at zero, so a surplus release returns 0 and cannot offset a later acquire.
  if (ch->use_capture_count > 0) ch->use_capture_count--;
  return ch->use_capture_count;
}

int live_source_users(const liveimp* ch) { return ch->use_capture_count; }

// Callers lock this around add, remove and empty, which do not lock themselves. It must not be
// held when calling live_outputs_deliver, which takes it.
std::mutex& live_outputs_mutex(liveimp* ch) { return ch->outputs_mutex; }

void live_output_add(liveimp* ch, void* handle, block_fifo_t* fifo) { ch->outputs.push_back(live_stream_t{handle, fifo}); }

// Removes the first match only. The fifo is handed back unreleased; on a miss *fifo is left
// unchanged.
bool live_output_remove(liveimp* ch, void* handle, block_fifo_t** fifo) {
  for (auto it = ch->outputs.begin(); it != ch->outputs.end(); ++it) {
    if (it->handle == handle) {
      if (fifo) *fifo = it->fifo;
      ch->outputs.erase(it);
      return true;
    }
  }
  return false;
}

bool live_outputs_empty(const liveimp* ch) { return ch->outputs.empty(); }

void live_outputs_deliver(liveimp* ch, block_t* b) {
  std::lock_guard<std::mutex> g(ch->outputs_mutex);
  const size_t n = ch->outputs.size();
  if (n == 0) {
    block_Release(b);
    return;
  }
  // The caller's reference goes to the first output; each further one gets its own.
  for (size_t i = 1; i < n; ++i) b->pf_useinc(b);
  for (const live_stream_t& o : ch->outputs) block_FifoPut(o.fifo, b);
}

block_fifo_t* live_fifo(const liveimp* ch, live_fifo_id id) { return fifo_slot(const_cast<liveimp*>(ch), id); }

// Creates the fifo on first call; later calls return the same one until live_fifo_drop.
block_fifo_t* live_fifo_make(liveimp* ch, live_fifo_id id) {
  block_fifo_t*& f = fifo_slot(ch, id);
  if (!f) f = block_FifoNew();
  return f;
}

void live_fifo_drop(liveimp* ch, live_fifo_id id) {
  block_fifo_t*& f = fifo_slot(ch, id);
  block_FifoRelease(f);
  // Lets the next live_fifo_make build a new fifo. Stage inputs holding the old pointer are not
  // reset here.
  f = nullptr;
}

int live_pipeline_users(const liveimp* ch) { return ch->stream_use_count; }

int live_pipeline_use(liveimp* ch) { return ++ch->stream_use_count; }

int live_pipeline_unuse(liveimp* ch) {
  if (ch->stream_use_count > 0) ch->stream_use_count--;
  return ch->stream_use_count;
}

bool live_running(const liveimp* ch, live_run_id id) { return run_flag(const_cast<liveimp*>(ch), id).load() != 0; }

void live_run_set(liveimp* ch, live_run_id id) { run_flag(ch, id) = 1; }

void live_run_clear(liveimp* ch, live_run_id id) { run_flag(ch, id) = 0; }

void live_set_stage_input(liveimp* ch, live_stage_id id, block_fifo_t* fifo) {
  // An out-of-range id is ignored here and reads back as null.
  if (valid_stage(id)) ch->stage_input[id] = fifo;
}

block_fifo_t* live_stage_input(const liveimp* ch, live_stage_id id) {
  return valid_stage(id) ? ch->stage_input[id].load() : nullptr;
}

live_no_signal_t live_no_signal(const liveimp* ch) {
  // The text points into the channel's string, so it is valid only while that string is unchanged.
  return live_no_signal_t{ch->capture_word_a, ch->capture_word_b, ch->no_signal_text.c_str()};
}
