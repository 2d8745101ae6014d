// AI-event recording (stage LIVE_STAGE_AI_EVENT_RECORD): one detached task
// per channel joins the channel's pipeline for its encoded video, feeds it to
// the cyclic event-memory recorder and registers the plug-in's result
// callback, which saves events.
#include "ai_bind/ai_event_record.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <thread>

#include "ai_bind/hailo_bind.h"
#include "block.h"
#include "event_mem/cymem_rec.h"
#include "liveimp.h"
#include "live_stage.h"
#include "oslite.h"
#include "systemlog.h"
#include "video_path/video_path.h"
#include "os_thread.h"

namespace {

// State of one AI-event recording, shared with the plug-in's result thread.
struct ai_event_rec_t {
  // Guards rec, saved and last_ms. min_gap_ms is set before the task starts and only read
  // afterwards.
  std::mutex m;
  cymem_rec_t* rec = nullptr;  // the channel's AI-event recorder while attached
  uint32_t min_gap_ms = 1000;  // at most one event per this time
  // Tells whether last_ms holds a real time, so the first event is not measured against 0.
  bool saved = false;
  uint32_t last_ms = 0;
};

void*& slot(liveimp* ch) { return live_stage_state(ch, LIVE_STAGE_AI_EVENT_RECORD); }

void set_plugin_callback(liveimp* ch, ai_event_rec_t* st, bool on) {
  // The lookup and the call share one hold of the output-list mutex, because the plug-in binding
  // is released under it and could otherwise vanish between them.
  std::lock_guard<std::mutex> g(live_outputs_mutex(ch));
  hailo_demo_t* demo = hailo_bind_handle(ch);
  if (!demo) return;
  if (on) {
    demo->set_callback(demo, ch->mux_id, ai_event_callback, st);
  } else {
    // Returns once no callback of the mux runs any more.
    demo->del_callback(demo, ch->mux_id);
  }
}

void ai_event_task(liveimp* ch, record_params_t rp, ai_event_rec_t* st) {
  block_fifo_t* enc_fifo = nullptr;
  bool joined = false;
  cymem_rec_t* rec = nullptr;
  try {
    enc_fifo = block_FifoNew();
    // joined records that the pipeline was entered, and the cleanup undoes the callback and the
    // join only in that case.
    joined = enc_fifo && start_stream_es(ch, enc_fifo) == 0;
    if (joined) {
      // Results may arrive before the recorder exists; ai_event_callback finds rec null and drops
      // them.
      set_plugin_callback(ch, st, true);
      cymem_rec_open_t op{};
      op.pre = rp.ai_pre_sec;
      op.post = rp.ai_post_sec;
      op.gap = 0;
      op.mux = ch->mux_id;
      op.stream_id = ch->stream_id;
      op.input = enc_fifo;
      rec = cymem_rec_open(&op);
      if (rec) {
        rec->start(rec);
        // The recorder is published only after start, so the callback never saves through one that
        // is not running.
        std::lock_guard<std::mutex> g(st->m);
        st->rec = rec;
      } else {
        systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux_id(%d) event memory did not open\n\r", __FUNCTION__, __LINE__,
                        ch->mux_id);
      }
    } else {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux_id(%d) start_vcapture failed\n\r", __FUNCTION__, __LINE__,
                      ch->mux_id);
    }
    while (rec && live_running(ch, live_run_id::record)) OS_MSleep(100);
  } catch (...) {
    // An exception leaving a thread function would terminate the process, and the cleanup below
    // has to run in any case.
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux_id(%d) exception\n\r", __FUNCTION__, __LINE__, ch->mux_id);
  }
  {
    // This lock must be released before the callback is removed: removal waits for running
    // callbacks, and a callback may itself be waiting for this mutex.
    std::lock_guard<std::mutex> g(st->m);
    st->rec = nullptr;
  }
  if (joined) {
    set_plugin_callback(ch, st, false);
    stop_stream_es(ch, enc_fifo);
  }
  // The recorder reads enc_fifo, so it is closed after the pipeline stops feeding the queue and
  // before the queue is released.
  if (rec) rec->close(rec);
  if (enc_fifo) block_FifoRelease(enc_fifo);
  // The slot is emptied while the run mark is still set. A new start is refused until the mark
  // goes, so this task cannot wipe a successor's slot.
  slot(ch) = nullptr;
  delete st;
  live_run_clear(ch, live_run_id::record);
  live_clear_active(ch, LIVE_RECORD);
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "start_record.%d  Exit Record AI mux_id(%d) active(0x%x)\n\r", __LINE__,
                  ch->mux_id, ch->get_active());
  // Comes last because the hold keeps the channel alive for this detached task; ch must not be
  // touched after it.
  live_task_release(ch);
}

int start_ai_event_record(liveimp* ch, unsigned) {
  if (live_running(ch, live_run_id::record) || slot(ch)) {
    systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d  Record allrady run \n\r", __FUNCTION__, __LINE__);
    return 0;
  }
  record_params_t rp;
  ch->read_record(VEXA_REC_RECORD, &rp);
  auto* st = new ai_event_rec_t();
  // The gap is the post-event time in milliseconds, but at least one second: 5 gives 5000, while 0
  // or a negative value gives 1000.
  st->min_gap_ms = static_cast<uint32_t>(std::max(1, rp.ai_post_sec)) * 1000u;
  slot(ch) = st;
  // The marks and the hold are set before the thread exists; otherwise the task could find the
  // channel not running and leave at once.
  live_run_set(ch, live_run_id::record);
  live_set_active(ch, LIVE_RECORD);
  live_task_hold(ch);
  try {
    OS_StartThread("ai_event_task", ai_event_task, ch, rp, st).detach();
  } catch (...) {
    slot(ch) = nullptr;
    delete st;
    live_run_clear(ch, live_run_id::record);
    live_clear_active(ch, LIVE_RECORD);
    live_task_release(ch);
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux_id(%d) task not started\n\r", __FUNCTION__, __LINE__, ch->mux_id);
    return -1;
  }
  return 0;
}

}  // namespace

void ai_event_callback(void* ctx, int mux, std::vector<yolo_res_t>& results, block_t*&) {
  auto* st = static_cast<ai_event_rec_t*>(ctx);
  if (!st || results.empty()) return;
  // Held until event_save returns, so the task cannot detach and close the recorder in the middle
  // of a save.
  std::lock_guard<std::mutex> g(st->m);
  if (!st->rec) return;
  const uint32_t now = OS_GetKHClock();
  // Unsigned subtraction survives a wrap of the clock: from 0xFFFFFF00 to 0x100 is 512 ms. Skipped
  // results leave last_ms alone, so steady detections still save one event per gap.
  if (st->saved && now - st->last_ms < st->min_gap_ms) return;
  st->saved = true;
  st->last_ms = now;
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d mux(%d) objects(%d)\n\r", __FUNCTION__, __LINE__, mux,
                  static_cast<int>(results.size()));
  st->rec->event_save(st->rec);
}

// There is no stop entry; the task ends by itself once the channel's record run mark is cleared.
extern const live_stage_ops_t live_stage_ai_event_record_ops = {"ai_event_record", start_ai_event_record, nullptr,
                                                                nullptr, nullptr};
