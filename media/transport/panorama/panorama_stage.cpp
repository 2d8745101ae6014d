// The panorama merge as a video source of the live channel's stream
// pipeline: the three source channels' captures -> merge -> `out`.
#include <cstdio>
#include <vector>

#include "block.h"
#include "liveimp.h"
#include "oslite.h"
#include "panorama/panorama.h"
#include "systemlog.h"
#include "video_path/video_path.h"

namespace {

// Runs a panorama merge for a live channel and feeds it from the captures of its source channels.
// start_panorama sets the merge up from two records, starts its thread, then attaches the shared
// input FIFO to each wanted channel, waiting about a second (up to 101 passes of 10 ms) for
// channels that are not listed yet. panorama_active_mask holds one bit for each mux already dealt
// with. stop_panorama detaches the sources before it deletes the merge and releases the FIFO.
constexpr int kWaitPasses = 101;
constexpr unsigned kWaitStepMs = 10;

struct panorama_stage_t {
  panorama* merge = nullptr;
  block_fifo_t* input = nullptr;
  std::vector<liveimp*> sources;  // channels whose capture feeds `input`
};

panorama_stage_t* stage_of(liveimp* ch) {
  return static_cast<panorama_stage_t*>(live_stage_state(ch, LIVE_STAGE_PANORAMA));
}

uint32_t mux_bit(int mux) { return 1u << (static_cast<unsigned>(mux) % 32); }

int stage_start(liveimp* ch, unsigned) { return start_panorama(ch, live_fifo(ch, live_fifo_id::video_source)); }
int stage_stop(liveimp* ch) {
  stop_panorama(ch);
  return 0;
}
int stage_control(liveimp* ch, int code, void* arg) {
  if (code == LIVE_CTRL_PANORAMA) return update_panorama_params(ch, static_cast<const panorama_params_t*>(arg));
  return 0;
}

}  // namespace

int start_panorama(liveimp* ch, block_fifo_t* out) {
  if (stage_of(ch)) return 0;
  panorama_active_mask = 0;
  auto* st = new panorama_stage_t();
  st->input = block_FifoNew();
  st->merge = new panorama(ch->mux_id, ch->stream_id);
  st->merge->setInputFifo(st->input);
  st->merge->setOutputFifo(out);
  panorama_setup_params_t rec;
  ch->read_record(VEXA_REC_PANORAMA, &rec);
  st->merge->setNewParams(rec);
  st->merge->setCanvasParams(rec.bg_width, rec.bg_hight, rec.bg_color);
  // Makes the muxes current before the thread starts. The changed flag stays raised, so the crops
  // are still computed at the first frame.
  st->merge->updateParams();
  capture_ext_params_t ext;
  ch->read_record(VEXA_REC_CAPTURE_EXT, &ext);
  st->merge->setCaptureExt(ext);
  if (!st->input || st->merge->start() != 0) {
    delete st->merge;
    block_FifoRelease(st->input);
    delete st;
    return -1;
  }
  live_stage_state(ch, LIVE_STAGE_PANORAMA) = st;
  live_set_active(ch, LIVE_VIDEO_SOURCE);

  uint32_t wanted = 0;
  // Muxes 0, 1 and 2 give 7; a mux listed twice adds a single bit, so the loop below attaches it
  // once.
  for (uint8_t m : rec.muxes) wanted |= mux_bit(m);
  int passes = 0;
  while (passes < kWaitPasses && panorama_active_mask != wanted) {
    ++passes;
    {
      // Every listed channel lives while the list is held.
      std::lock_guard<std::mutex> g(live_list_mutex());
      for (liveimp* l : live_list()) {
        const uint32_t bit = mux_bit(l->mux_id);
        if (!(wanted & bit) || (panorama_active_mask & bit)) continue;
        if (live_source_attach(l, st->input) == 0) {
          st->sources.push_back(l);
        } else {
          systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux(%d) panorama source mux(%d) has no capture\n\r", __FUNCTION__,
                          __LINE__, ch->mux_id, l->mux_id);
        }
        // Set even when the attach failed, so the channel is neither retried nor waited for.
        panorama_active_mask |= bit;
      }
    }
    // Sleeps with the list lock released, so that other threads can add the channels waited for.
    if (panorama_active_mask != wanted) OS_MSleep(kWaitStepMs);
  }
  std::printf("%s.%d wait_count : %d\n\r", __FUNCTION__, __LINE__, passes);
  return 0;
}

void stop_panorama(liveimp* ch) {
  panorama_stage_t* st = stage_of(ch);
  if (!st) return;
  {
    std::lock_guard<std::mutex> g(live_list_mutex());
    for (liveimp* src : st->sources) {
      bool listed = false;
      // Only the pointers are compared: src may belong to a closed channel and is not dereferenced
      // until it is found in the list.
      for (liveimp* l : live_list()) listed = listed || l == src;
      // A source closed meanwhile took its capture, and our FIFO with it.
      if (!listed) continue;
      // The panorama's own channel among the sources is taken off as well:
      // its FIFO must not stay on a capture that outlives the merge.
      live_source_detach(src, st->input);
      panorama_active_mask &= ~mux_bit(src->mux_id);
    }
  }
  // The destructor stops the thread that reads st->input, so it must run before the FIFO is
  // released.
  delete st->merge;
  block_FifoRelease(st->input);
  live_stage_state(ch, LIVE_STAGE_PANORAMA) = nullptr;
  delete st;
}

int update_panorama_params(liveimp* ch, const panorama_params_t* p) {
  panorama_stage_t* st = stage_of(ch);
  if (!st || !p) return -1;
  // The canvas goes in first because setNewParams() raises the flag that makes the merge thread
  // read both.
  st->merge->setCanvasParams(p->bg_width, p->bg_hight, p->bg_color);
  st->merge->setNewParams(*p);
  std::printf("%s.%d new params muxes[%d,%d,%d] points[%d,%d|%d,%d]\n\r", "printParams", __LINE__, p->muxes[0],
              p->muxes[1], p->muxes[2], p->x1, p->y1, p->x2, p->y2);
  return 0;
}

extern const live_stage_ops_t live_stage_panorama_ops = {"panorama", stage_start, stage_stop, stage_control,
                                                         stop_panorama};
