// Live-channel stages of raw recording: start bit 0x20 with record protocol 1
// (the channel's frames into a raw frame ring) and the channel's raw
// recorder, which answers control codes 132 to 142 and the counter query.
// The process-wide copy-busy bits are the entry table's raw-copy query.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "block.h"
#include "capture/capture_stage.h"
#include "raw_record/dma_ringbuf.h"
#include "liveimp.h"
#include "live_stage.h"
#include "oslite.h"
#include "systemlog.h"
#include "unit_paths.h"
#include "video_path/video_path.h"
#include "os_thread.h"

namespace {

// Guards every channel's raw-recorder slot: the recording task, the control
// path and the channel's destruction all reach it.
std::mutex g_slot_mutex;

std::string bounded_text(const char* p, size_t cap) { return std::string(p, ::strnlen(p, cap)); }

void*& recorder_slot(liveimp* ch) { return live_stage_state(ch, LIVE_STAGE_RAW_RECORDER); }

// Takes the channel's recorder out of its slot (caller closes it).
dma_ringbuf_t* detach_recorder(liveimp* ch) {
  std::lock_guard<std::mutex> g(g_slot_mutex);
  void*& s = recorder_slot(ch);
  auto* r = static_cast<dma_ringbuf_t*>(s);
  s = nullptr;
  return r;
}

// The channel's recorder, opened for the control codes when none is there
// yet (all zero: it answers the codes and records nothing). Under g_slot_mutex.
dma_ringbuf_t* control_recorder(liveimp* ch) {
  void*& s = recorder_slot(ch);
  if (!s) {
    dma_ringbuf_params_t p;
    p.mux_id = ch->mux_id;
    s = open_dma_ringbuff(&p);
  }
  return static_cast<dma_ringbuf_t*>(s);
}

int frame_rate(const video_capture_params_t& vc) { return vc.interval_ms > 0 ? 1000 / vc.interval_ms : vc.fps; }

// A recording that could not begin carries out none of the events sent for it.
void drop_waiting_events(liveimp* ch) {
  std::lock_guard<std::mutex> g(g_slot_mutex);
  auto* r = static_cast<dma_ringbuf_t*>(recorder_slot(ch));
  qrl_event_params_t ev;
  while (r && dma_ringbuff_take_event(r, ev)) {
  }
}

void raw_record_task(liveimp* ch, record_params_t rp, video_capture_params_t vc) {
  block_fifo_t* fifo = nullptr;
  live_source_kind src = live_source_kind::none;
  bool began = false;
  try {
    fifo = block_FifoNew();
    if (fifo) src = live_source_connect(ch, fifo, 10);
    if (src != live_source_kind::none) {
      dma_ringbuf_params_t p;
      p.ring_blocks = 20;
      p.block_size = 1048576;
      p.file_name = bounded_text(rp.path, sizeof rp.path);
      p.cyclic = rp.raw_cyclic;
      p.frame_count = rp.raw_cyclic_sec * frame_rate(vc);
      p.fifo_in = fifo;
      p.mux_id = ch->mux_id;
      p.app = rp.raw_app_mode;
      p.state = 0;
      p.event = rp.raw_event;
      // The record holds the board's own path; files go below the root prefix.
      p.root_dir = unit_path(bounded_text(rp.root, sizeof rp.root));
      p.event_dir = bounded_text(rp.event_dir, sizeof rp.event_dir);
      dma_ringbuf_t* r = open_dma_ringbuff(&p);
      if (r && r->start(r) == 0) {
        began = true;
        // The recorder opened for the control codes before recording began
        // made no file; the recording one replaces it.
        // Events the board sent before the recording began are not lost, and
        // come before any sent from now on.
        dma_ringbuf_t* old = nullptr;
        {
          std::lock_guard<std::mutex> g(g_slot_mutex);
          old = static_cast<dma_ringbuf_t*>(recorder_slot(ch));
          qrl_event_params_t ev;
          while (old && dma_ringbuff_take_event(old, ev)) r->event(r, ev);
          recorder_slot(ch) = r;
        }
        if (old) old->close(old);
        std::fprintf(stderr, "%s.%d after start \n\r", __FUNCTION__, __LINE__);
        while (live_running(ch, live_run_id::record)) OS_MSleep(10);
        dma_ringbuf_t* mine = nullptr;
        {
          std::lock_guard<std::mutex> g(g_slot_mutex);
          if (recorder_slot(ch) == r) {
            mine = r;
            recorder_slot(ch) = nullptr;
          }
        }
        // The channel's destruction may have taken it already.
        if (mine) mine->close(mine);
      } else {
        systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux_id(%d) raw recorder did not start\n\r", __FUNCTION__, __LINE__,
                        ch->mux_id);
        if (r) r->close(r);
      }
    }
  } catch (...) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux_id(%d) exception\n\r", __FUNCTION__, __LINE__, ch->mux_id);
  }
  if (!began) drop_waiting_events(ch);
  if (src != live_source_kind::none) live_source_disconnect(ch, fifo, src);
  if (fifo) block_FifoRelease(fifo);
  live_run_clear(ch, live_run_id::record);
  live_clear_active(ch, LIVE_RECORD);
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "start_record.%d  Exit Record RAW mux_id(%d) active(0x%x)\n\r", __LINE__,
                  ch->mux_id, ch->get_active());
  live_task_release(ch);
}

int start_raw_record(liveimp* ch, unsigned) {
  record_params_t rp;
  video_capture_params_t vc;
  ch->read_record(VEXA_REC_RECORD, &rp);
  ch->read_record(VEXA_REC_VIDEO_CAPTURE, &vc);
  if (live_running(ch, live_run_id::record)) {
    std::printf("%s.%d  Record allrady run \n\r", __FUNCTION__, __LINE__);
    systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d  Record allrady run \n\r", __FUNCTION__, __LINE__);
    return 0;
  }
  live_run_set(ch, live_run_id::record);
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d start raw record stream_id(%d)\n\r", __FUNCTION__, __LINE__,
                  ch->stream_id);
  if (rp.raw_app_mode && rp.raw_event) {
    // The event the recording starts with waits in the channel's recorder,
    // which the recording one takes over: the state read right after this
    // start already shows it.
    qrl_event_params_t ev;
    ev.ev_id = rp.raw_event;
    ev.dir = bounded_text(rp.event_dir, sizeof rp.event_dir);
    ev.fc = rp.raw_cyclic_sec * frame_rate(vc);
    std::lock_guard<std::mutex> g(g_slot_mutex);
    if (dma_ringbuf_t* r = control_recorder(ch)) {
      r->event(r, ev);
      rp.raw_event = 0;
    }
  }
  live_set_active(ch, LIVE_RECORD);
  live_task_hold(ch);
  try {
    OS_StartThread("raw_record_task", raw_record_task, ch, rp, vc).detach();
  } catch (...) {
    drop_waiting_events(ch);
    live_task_release(ch);
    live_run_clear(ch, live_run_id::record);
    live_clear_active(ch, LIVE_RECORD);
    return -1;
  }
  return 0;
}

int stop_raw_record(liveimp* ch) {
  live_run_clear(ch, live_run_id::record);
  return 0;
}

// ---- the channel's raw recorder (control codes) ------------------------------

int recorder_start(liveimp* ch, unsigned) {
  std::lock_guard<std::mutex> g(g_slot_mutex);
  return control_recorder(ch) ? 0 : -1;
}

int recorder_control(liveimp* ch, int code, void* arg) {
  std::lock_guard<std::mutex> g(g_slot_mutex);
  auto* r = static_cast<dma_ringbuf_t*>(recorder_slot(ch));
  if (!r) return 0;
  switch (code) {
    case LIVE_CTRL_RAW_EVENT: {
      const auto* e = static_cast<const live_raw_event_t*>(arg);
      if (!e) return 0;
      qrl_event_params_t ev;
      ev.ev_id = e->event_id;
      ev.dir = e->dir ? e->dir : "";
      ev.fc = e->frame_count;
      r->event(r, ev);
      return 0;
    }
    case LIVE_CTRL_RAW_MULTI_PLAYER:
      r->set_multi_player(r, (int)(intptr_t)arg);
      return 0;
    case LIVE_CTRL_RAW_GET_STATE: {
      auto* reply = static_cast<raw_state_reply_t*>(arg);
      if (!reply) return 0;
      qrl_status_t st;
      r->get_state(r, st);
      const int32_t w[9] = {st.state, st.paused,      st.copy_jobs, st.wraps,      st.run_seconds,
                            st.lap_seconds, st.width, st.height,    st.online_copy};
      std::memcpy(reply->words, w, sizeof w);
      std::memset(reply->text, 0, sizeof reply->text);
      std::memcpy(reply->text, st.file_name.data(), std::min(st.file_name.size(), sizeof reply->text - 1));
      return 0;
    }
    case LIVE_CTRL_RAW_BUSY_FILES:
      if (arg) r->get_busy_files_list(r, *static_cast<raw_busy_files_t*>(arg));
      return 0;
    case LIVE_CTRL_RAW_ONLINE_COPY:
      r->set_online_copy_flag(r, (int)(intptr_t)arg);
      return 0;
    case LIVE_CTRL_RAW_OFFLINE_COPY:
      if (arg) r->offline_copy(r, static_cast<const char*>(arg));
      return 0;
    case LIVE_CTRL_RAW_COPY_STATUS: {
      auto* out = static_cast<live_raw_copy_status_t*>(arg);
      if (!out) return 0;
      qrl_copy_status_t st;
      st.in_progress = out->words[0];
      st.percentage = out->words[1];
      st.file = out->path;
      r->get_copy_status(r, st);
      out->words[0] = st.in_progress;
      out->words[1] = st.percentage;
      std::memset(out->path, 0, sizeof out->path);
      std::memcpy(out->path, st.file.data(), std::min(st.file.size(), sizeof out->path - 1));
      return 0;
    }
    case LIVE_REQ_COUNTERS: {
      auto* m = static_cast<monitor_counter_t*>(arg);
      if (m) r->get_counters(r, m->c);
      return 0;
    }
    default:
      return 0;
  }
}

void recorder_destroy(liveimp* ch) {
  dma_ringbuf_t* r = detach_recorder(ch);
  if (r) r->close(r);
}

}  // namespace

extern const live_stage_ops_t live_stage_raw_record_ops = {"raw_record", start_raw_record, stop_raw_record, nullptr,
                                                           nullptr};
extern const live_stage_ops_t live_stage_raw_recorder_ops = {"raw_recorder", recorder_start, nullptr, recorder_control,
                                                             recorder_destroy};
