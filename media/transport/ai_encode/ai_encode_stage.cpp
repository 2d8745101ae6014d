// The live channel's AI encode output (stream protocol 9): capture feeds the
// stage directly (the channel's own plug-in binding stays off while capture
// starts, the stage binds the plug-in itself); Controls 145-150 reach it.
#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "ai_encode/ai_encode.h"
#include "liveimp.h"
#include "oslite.h"
#include "socket_layer.h"
#include "systemlog.h"
#include "video_path/video_path.h"
#include "os_thread.h"

namespace {

constexpr int kTaskStepMs = 30;

// Guards the channel's stage slot against a control call racing the close.
std::mutex g_stage_mutex;

ai_encode_t*& slot_of(liveimp* ch) {
  return reinterpret_cast<ai_encode_t*&>(live_stage_state(ch, LIVE_STAGE_AI_ENCODE));
}

void ai_encode_task(liveimp* ch) {
  pthread_setname_np(pthread_self(), "ai_enc_task");
  try {
    while (live_running(ch, live_run_id::stream)) OS_MSleep(kTaskStepMs);
    systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d mux_id(%d) start_ai_encode try doing disconnect \n\r",
                    __FUNCTION__, __LINE__, ch->mux_id);
    ai_encode_t* stage = nullptr;
    {
      std::lock_guard<std::mutex> g(g_stage_mutex);
      stage = slot_of(ch);
      slot_of(ch) = nullptr;
    }
    // Disconnects the stage's FIFO from capture and drops the capture use.
    stop_vcapture(ch);
    if (stage) stage->aiclose(stage);
    block_fifo_t* fifo = live_fifo(ch, live_fifo_id::video_source);
    systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d before block_FifoRelease  video_cap_2_video_enc (0x%x) \n\r",
                    __FUNCTION__, __LINE__, static_cast<unsigned>(reinterpret_cast<uintptr_t>(fifo)));
    if (fifo) {
      block_FifoEmpty(fifo);
      live_fifo_drop(ch, live_fifo_id::video_source);
    }
  } catch (...) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux(%d) AI encode task failed\n\r", __FUNCTION__, __LINE__, ch->mux_id);
  }
  live_run_clear(ch, live_run_id::stream);
  live_clear_active(ch, LIVE_STREAM);
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d  start_ai_encode exit task ---mux(%d) \n\r", __FUNCTION__,
                  __LINE__, ch->mux_id);
  live_task_release(ch);
}

int start_ai_encode(liveimp* ch, unsigned) {
  if (live_running(ch, live_run_id::stream)) return 0;
  stream_params_t sp;
  ch->read_record(VEXA_REC_STREAM, &sp);
  const bool made_fifo = live_fifo(ch, live_fifo_id::video_source) == nullptr;
  block_fifo_t* src = live_fifo_make(ch, live_fifo_id::video_source);
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d  +++mux(%d) \n\r", __FUNCTION__, __LINE__, ch->mux_id);
  live_disable_hailo() = 1;
  const int r = start_vcapture(ch, src, 0);
  live_disable_hailo() = 0;
  if (r != 0) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d  start_vcapture failed, ret(%d) \n\r", __FUNCTION__, __LINE__, r);
    if (made_fifo) live_fifo_drop(ch, live_fifo_id::video_source);
    return 0;
  }
  live_run_set(ch, live_run_id::stream);
  ai_encode_open_t op{};
  op.stream_id = ch->stream_id;
  Socket_Addr2Str(op.dst_addr, sp.dest_ip);
  op.dst_port = static_cast<int32_t>(sp.dest_port & 0xFFFF);
  op.fifo_in = src;
  if (ai_encode_t* stage = ai_encode_open(&op)) {
    ai_encode_stream_params_t ae;
    ch->read_record(VEXA_REC_AI_ENCODE, &ae);
    stage->ai_cmd_update(stage, &ae);
    stage->start(stage);
    std::lock_guard<std::mutex> g(g_stage_mutex);
    slot_of(ch) = stage;
  }
  live_set_active(ch, LIVE_STREAM);
  live_task_hold(ch);
  try {
    OS_StartThread("ai_encode_task", ai_encode_task, ch).detach();
  } catch (...) {
    // Without its task the stage is taken down here.
    live_task_release(ch);
    ai_encode_t* stage = nullptr;
    {
      std::lock_guard<std::mutex> g(g_stage_mutex);
      stage = slot_of(ch);
      slot_of(ch) = nullptr;
    }
    stop_vcapture(ch);
    if (stage) stage->aiclose(stage);
    live_run_clear(ch, live_run_id::stream);
    live_clear_active(ch, LIVE_STREAM);
    return -1;
  }
  return 0;
}

int stop_ai_encode(liveimp* ch) {
  // The task takes the stage down once the flag is clear.
  live_run_clear(ch, live_run_id::stream);
  return 0;
}

int ai_encode_control(liveimp* ch, int code, void* arg) {
  std::lock_guard<std::mutex> g(g_stage_mutex);
  ai_encode_t* e = slot_of(ch);
  if (!e) return 0;
  switch (code) {
    case LIVE_CTRL_AI_ENC_UPDATE:
      if (arg) e->ai_cmd_update(e, static_cast<ai_encode_params_t*>(arg));
      return 0;
    case LIVE_CTRL_AI_CLASS_UPDATE:
      if (arg) e->ai_class_update(e, static_cast<update_class_t*>(arg));
      return 0;
    case LIVE_CTRL_AI_STILLS:
      if (arg) e->ai_cmd_stills(e, static_cast<ai_encode_stills_params_t*>(arg));
      return 0;
    case LIVE_CTRL_AI_REGION_POLYGON:
      e->ai_cmd_update_region_and_polygon(e, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg)));
      return 0;
    case LIVE_CTRL_AI_DEBUG:
      e->set_debug(e, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg)));
      return 0;
    case LIVE_CTRL_AI_PARAMS:
      if (arg) e->update_hailo_params(e, static_cast<updateHailoParams_t*>(arg));
      return 0;
    default: return 0;
  }
}

}  // namespace

extern const live_stage_ops_t live_stage_ai_encode_ops = {"ai_encode", start_ai_encode, stop_ai_encode,
                                                          ai_encode_control, nullptr};
