// Snapshot stage of a live channel (start bit 0x1000): one still picture of
// the channel's video source stored as a JPEG file, plain or encrypted.
//
// The task joins the channel's local capture as one more consumer (opening
// it when nothing else uses it) and leaves it as it found it; other sources
// go through the video path's start_vcapture/stop_vcapture.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "block.h"
#include "capture/capture_stage.h"
#include "record/jpeg_snapshot.h"
#include "liveimp.h"
#include "oslite.h"
#include "systemlog.h"
#include "video_path/video_path.h"
#include "os_thread.h"

namespace {

// Frames released before the first one is stored (the first frames of a
// source that has just started may still show the previous picture).
constexpr int kSkipFrames = 2;
// Takes of 100 ms before the task gives up (10 s).
constexpr int kMaxTakes = 100;

std::string bounded_text(const char* p, size_t cap) { return std::string(p, ::strnlen(p, cap)); }


void snapshot_task(liveimp* ch, snapshot_params_t sp) {
  block_fifo_t* fifo = nullptr;
  live_source_kind src = live_source_kind::none;
  try {
    fifo = block_FifoNew();
    snapshot_target_t t;
    t.path = bounded_text(sp.path, sizeof sp.path);
    t.encrypt = sp.encrypt != 0;
    t.key_path = bounded_text(sp.key_path, sizeof sp.key_path);
    std::fprintf(stderr, "%s.%d filename(%s) \n\r", __FUNCTION__, __LINE__, t.path.c_str());
    if (t.path.empty() || t.path.size() >= sizeof sp.path) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux_id(%d) snapshot path missing or unterminated\n\r", __FUNCTION__,
                      __LINE__, ch->mux_id);
    } else if (fifo) {
      src = live_source_connect(ch, fifo, 0);
      if (src == live_source_kind::none) std::fprintf(stderr, "%s.%d ERROR Start Capture FAIL \n\r", __FUNCTION__, __LINE__);
    }
    if (src != live_source_kind::none) {
      int frames = 0;
      bool done = false;
      for (int take = 0; take < kMaxTakes && !done; ++take) {
        block_t* b = block_FifoGetTimeout(fifo, 100);
        if (!b) continue;
        if (frames++ < kSkipFrames) {
          block_Release(b);
          continue;
        }
        const int r = snapshot_save_jpeg(b->p_buffer, b->width, b->height, b->fourcc, t);
        if (r == 0) {
          systemlog_event(SYSTEMLOG_LOWLEVEL_DEBUG,
                          "%s.%d Success w(%d),h(%d) fn(%s) fmt(0x%x) ret(%d) active_tasks_flag(0x%x)\n\r",
                          __FUNCTION__, __LINE__, b->width, b->height, t.path.c_str(), b->fourcc, r,
                          ch->get_active());
          done = true;
        } else if (r == -1) {
          systemlog_event(SYSTEMLOG_ERROR, "%s.%d Wrong format w(%d),h(%d) fn(%s) fmt(0x%x)\n\r", __FUNCTION__,
                          __LINE__, b->width, b->height, t.path.c_str(), b->fourcc);
        } else {
          // The file cannot be written: another frame will not help.
          systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux_id(%d) snapshot %s could not be written\n\r", __FUNCTION__,
                          __LINE__, ch->mux_id, t.path.c_str());
          done = true;
        }
        block_Release(b);
      }
      if (!done) systemlog_print(SYSTEMLOG_ERROR, "%s.%d Error Time OUT %d secs \n\r", __FUNCTION__, __LINE__, 10);
    }
  } catch (...) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux_id(%d) exception\n\r", __FUNCTION__, __LINE__, ch->mux_id);
  }
  try {
    if (fifo) live_source_disconnect(ch, fifo, src);
  } catch (...) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux_id(%d) exception\n\r", __FUNCTION__, __LINE__, ch->mux_id);
  }
  block_FifoRelease(fifo);
  live_clear_active(ch, LIVE_SNAPSHOT);
  live_task_release(ch);
}

int start_snapshot(liveimp* ch, unsigned) {
  snapshot_params_t sp;
  ch->read_record(VEXA_REC_SNAPSHOT, &sp);
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d start SNAP JPEG stream_id(%d)\n\r", __FUNCTION__, __LINE__,
                  ch->stream_id);
  live_set_active(ch, LIVE_SNAPSHOT);
  live_task_hold(ch);
  try {
    OS_StartThread("snapshot_task", snapshot_task, ch, sp).detach();
  } catch (...) {
    live_task_release(ch);
    live_clear_active(ch, LIVE_SNAPSHOT);
    return -1;
  }
  return 0;
}

}  // namespace

extern const live_stage_ops_t live_stage_snapshot_ops = {"snapshot", start_snapshot, nullptr, nullptr, nullptr};
