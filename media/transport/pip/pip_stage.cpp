// The picture-in-picture master as a video source of the live channel's
// stream pipeline: the other channels' captures -> composition -> `out`.
#include <cstdio>
#include <utility>
#include <vector>

#include "block.h"
#include "liveimp.h"
#include "pip/pip_mux.h"
#include "systemlog.h"
#include "video_path/video_path.h"

namespace {

constexpr int32_t kPipFrameRate = 30;

struct pip_master_t {
  pip_mux_t* mux = nullptr;
  block_fifo_t* input = nullptr;
  std::vector<liveimp*> sources;  // channels whose capture feeds `input`
};

pip_master_t* master_of(liveimp* ch) { return static_cast<pip_master_t*>(live_stage_state(ch, LIVE_STAGE_PIP)); }

bool in_mask(int32_t mask, int mux) { return mask == 0 || (mux >= 0 && mux < 32 && (mask & (1 << mux)) != 0); }

int stage_start(liveimp* ch, unsigned) { return start_master_pip(ch, live_fifo(ch, live_fifo_id::video_source)); }
int stage_stop(liveimp* ch) {
  stop_master_pip(ch);
  return 0;
}

}  // namespace

int start_master_pip(liveimp* ch, block_fifo_t* out) {
  if (master_of(ch)) return 0;
  stream_params_t sp;
  ch->read_record(VEXA_REC_STREAM, &sp);
  auto* m = new pip_master_t();
  m->input = block_FifoNew();
  pip_mux_open_t op{m->input, sp.pip_mux_mask, sp.pip_width, sp.pip_height, ch->mux_id, kPipFrameRate};
  m->mux = m->input ? pip_mux_open(&op) : nullptr;
  if (!m->mux) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux(%d) pip_mux_open failed w(%d) h(%d)\n\r", __FUNCTION__, __LINE__,
                    ch->mux_id, sp.pip_width, sp.pip_height);
    block_FifoRelease(m->input);
    delete m;
    return -1;
  }
  m->mux->connect(m->mux, out);
  if (m->mux->start(m->mux) != 0) {
    m->mux->close(m->mux);
    block_FifoRelease(m->input);
    delete m;
    return -1;
  }
  live_stage_state(ch, LIVE_STAGE_PIP) = m;
  live_set_active(ch, LIVE_VIDEO_SOURCE);
  // A channel's destructor leaves the list under this mutex before it goes,
  // so every listed channel lives while the list is held.
  std::lock_guard<std::mutex> g(live_list_mutex());
  int i = 0;
  for (liveimp* other : live_list()) {
    ++i;
    if (other == ch || !in_mask(sp.pip_mux_mask, other->mux_id)) continue;
    std::printf("%s.%d PIP start id(%d) mux_id(%d) stream_id(%d) size(%d)\n\r", __FUNCTION__, __LINE__, i,
                other->mux_id, other->stream_id, static_cast<int>(live_list().size()));
    if (live_source_attach(other, m->input) == 0) {
      m->sources.push_back(other);
    } else {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux(%d) pip source mux(%d) has no capture\n\r", __FUNCTION__, __LINE__,
                      ch->mux_id, other->mux_id);
    }
  }
  return 0;
}

void stop_master_pip(liveimp* ch) {
  pip_master_t* m = master_of(ch);
  if (!m) return;
  {
    std::lock_guard<std::mutex> g(live_list_mutex());
    for (liveimp* src : m->sources) {
      // A source closed meanwhile took its capture, and our FIFO with it.
      bool listed = false;
      for (liveimp* l : live_list()) listed = listed || l == src;
      if (!listed) continue;
      std::printf("%s.%d stop vcapture %d\n\r", __FUNCTION__, __LINE__, src->mux_id);
      // The composition's FIFO comes off the capture before the use is
      // dropped: the capture may go on for the source's own outputs.
      live_source_detach(src, m->input);
      std::printf("%s.%d 2 stop vcapture %d\n\r", __FUNCTION__, __LINE__, src->mux_id);
    }
  }
  m->mux->close(m->mux);
  block_FifoRelease(m->input);
  live_stage_state(ch, LIVE_STAGE_PIP) = nullptr;
  delete m;
}

extern const live_stage_ops_t live_stage_pip_ops = {"pip", stage_start, stage_stop, nullptr, stop_master_pip};
