// The AI plug-in binding of a live channel (stage LIVE_STAGE_HAILO).
#include "ai_bind/hailo_bind.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "block.h"
#include "capture/capture.h"
#include "live_stage.h"
#include "loadlib.h"
#include "oslite.h"
#include "systemlog.h"
#include "unit_paths.h"

namespace {

// The plug-in library and its entry, loaded once and kept for the process.
std::mutex g_load_mutex;
LoadLib* g_lib = nullptr;
hailo_demo_open_t g_open = nullptr;

// The binding's slot: non-null exactly while the channel holds the plug-in,
// with the count of the channel's sources that bound it.
struct hailo_slot_t {
  hailo_demo_t* demo = nullptr;
  int users = 0;
};

hailo_slot_t* slot_of(liveimp* ch) { return static_cast<hailo_slot_t*>(live_stage_state(ch, LIVE_STAGE_HAILO)); }

hailo_demo_t* slot(liveimp* ch) {
  hailo_slot_t* st = slot_of(ch);
  return st ? st->demo : nullptr;
}

// Keeps `demo` in the slot (made on first use); null frees the slot.
hailo_slot_t* set_slot(liveimp* ch, hailo_demo_t* demo) {
  hailo_slot_t* st = slot_of(ch);
  if (!demo) {
    delete st;
    live_stage_state(ch, LIVE_STAGE_HAILO) = nullptr;
    return nullptr;
  }
  if (!st) {
    st = new hailo_slot_t();
    live_stage_state(ch, LIVE_STAGE_HAILO) = st;
  }
  st->demo = demo;
  return st;
}

unsigned as_hex(const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

std::string bounded_text(const char* p, size_t cap) { return std::string(p, ::strnlen(p, cap)); }

// The bound entry, loading the library on the first call; null when the
// library does not load (tried again next time) or has no such entry.
hailo_demo_open_t bound_open() {
  std::lock_guard<std::mutex> g(g_load_mutex);
  if (g_open) return g_open;
  if (!g_lib) {
    const std::string path = unit_path(HAILO_DEMO_LIB_PATH);
    auto* lib = new LoadLib(path.c_str());
    if (!lib->IsLoaded()) {
      std::printf("%s.%d ERROR load %s FAIL*********************\n\r", __FUNCTION__, __LINE__, path.c_str());
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR load %s FAIL*********************\n\r", __FUNCTION__, __LINE__,
                      path.c_str());
      delete lib;
      return nullptr;
    }
    g_lib = lib;  // kept loaded for the life of the process
  }
  g_open = reinterpret_cast<hailo_demo_open_t>(g_lib->GetApiPtr(HAILO_DEMO_OPEN_SYM));
  return g_open;
}

void log_state(const char* fn, int line, liveimp* ch) {
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d  mux_id(%d) p_hailo(0x%x) use_count(%d)\n\r", fn, line, ch->mux_id,
                  as_hex(slot(ch)), slot_of(ch) ? slot_of(ch)->users : 0);
}

int stage_start(liveimp* ch, unsigned) { return start_hailo(ch); }
int stage_stop(liveimp* ch) { return stop_hailo(ch); }

int stage_control(liveimp* ch, int code, void* arg) {
  switch (code) {
    case LIVE_REQ_AI_PARAMS: {
      // Control 150 comes from the board's thread while a pipeline task may
      // release the binding: the release runs under the output-list mutex.
      std::lock_guard<std::mutex> g(live_outputs_mutex(ch));
      hailo_demo_t* demo = slot(ch);
      auto* req = static_cast<live_ai_params_t*>(arg);
      if (demo && req && req->params) demo->set_ai_parameters(demo, req->params, req->mux);
      return 0;
    }
    case LIVE_REQ_AI_CONNECT: {
      // Called by the video path with the output-list mutex held.
      hailo_demo_t* demo = slot(ch);
      if (!demo) return -1;
      auto** out = static_cast<block_fifo_t**>(arg);
      if (!out) return -1;
      block_fifo_t* in = demo->get_input_fifo(demo);
      if (!in) return -1;
      demo->hailo_connect(demo, ch->mux_id, *out);
      *out = in;
      systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d  connect output to hailo MUX_ID(%d)  \n\r", __FUNCTION__,
                      __LINE__, ch->mux_id);
      return 0;
    }
    default: return 0;
  }
}

// The channel goes while still bound: its mux is closed in the plug-in.
void stage_destroy(liveimp* ch) {
  hailo_demo_t* demo = slot(ch);
  if (!demo) return;
  demo->hailo_close(demo, ch->mux_id);
  set_slot(ch, nullptr);
  live_clear_active(ch, LIVE_AI_BOUND);
}

}  // namespace

void hailo_bind_set_disabled(bool disabled) { live_disable_hailo() = disabled ? 1 : 0; }

hailo_demo_t* hailo_bind_handle(liveimp* ch) { return slot(ch); }

void hailo_bind_fill_open(const hailo_ai_param_t& ha, int frame_rate, int mux, hailo_demo_open_params_t& op) {
  op = hailo_demo_open_params_t{};
  op.mux = mux;
  op.ai_confidence = ha.level;
  op.send_msg = ha.send_msg;
  op.ai_ip = ha.ai_ip;
  op.ai_port = ha.ai_port;
  op.msg_type = ha.msg_type;
  op.Detect_info_flag = ha.Detect_info_flag;
  op.draw_rec = ha.draw_rec;
  op.ai_event_enable = ha.ai_event_enable;
  op.draw_type = ha.draw_type;
  op.ai_enable_gpio = ha.ai_enable_gpio;
  op.pin_number = ha.pin_number;
  op.ai_gpio_on_period_ms = ha.ai_gpio_on_period_ms;
  op.tracker_enable = ha.tracker_enable;
  op.tracker_type = ha.tracker_type;
  op.frame_rate = frame_rate;
  op.track_frames_until_give_up = ha.track_frames_until_give_up;
  op.track_low_detection_conf = ha.track_low_detection_conf;
  op.track_strong_detection_limit = ha.track_strong_detection_limit;
  op.track_matching_accuracy = ha.track_matching_accuracy;
  op.botsort_reIdEnable = ha.botsort_reIdEnable;
  op.botsort_reIDModel_path = bounded_text(ha.botsort_reIDModel_path, sizeof ha.botsort_reIDModel_path);
  op.botsort_newTrackThresh = ha.botsort_newTrackThresh;
  op.botsort_minimumBoxOverlap = ha.botsort_minimumBoxOverlap;
  op.botsort_minimumVisualMatch = ha.botsort_minimumVisualMatch;
  op.botsort_motionVsReIdWeight = ha.botsort_motionVsReIdWeight;
  op.botsort_displayAfterLost = ha.botsort_displayAfterLost;
  op.ai_gpio_ignore_sec = ha.ai_gpio_ignore_sec;
  op.class_number = ha.class_number;
  op.ai_class_mask1 = ha.ai_class_mask1;
  op.ai_class_mask2 = ha.ai_class_mask2;
  op.model_path = bounded_text(ha.model_path, sizeof ha.model_path);
  op.attach_results = 0;  // frames come back without detection records
  op.stabilizer_enable = ha.stabilizer_enable;
  op.stabilizer_frames_until_givesup = ha.stabilizer_frames_until_givesup;
  op.stabilizer_matching_accurary = ha.stabilizer_matching_accurary;
  op.stabilizer_prev_weight = ha.stabilizer_prev_weight;
  op.app = ha.app;
  op.log_mask = systemlog_get_mask();
}

int start_hailo(liveimp* ch) {
  hailo_ai_param_t ha;
  video_capture_params_t vc;
  ch->read_record(VEXA_REC_HAILO_AI, &ha);
  ch->read_record(VEXA_REC_VIDEO_CAPTURE, &vc);
  log_state(__FUNCTION__, __LINE__, ch);
  // The AI encode stage binds the plug-in itself while it starts capture.
  if (live_disable_hailo().load() != 0 || ha.enable == 0) return 0;
  if (hailo_slot_t* st = slot_of(ch)) {
    st->users++;
    return 0;
  }
  hailo_demo_open_t open = bound_open();
  if (!open && !g_lib) return -1;  // the library did not load
  hailo_demo_t* demo = nullptr;
  if (open) {
    hailo_demo_open_params_t op;
    hailo_bind_fill_open(ha, vc.fps, ch->mux_id, op);
    demo = open(&op);
    systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d SUCCESS ****************level(%d)\n\r", __FUNCTION__, __LINE__,
                    static_cast<int>(ha.level));
  }
  if (!demo) {
    std::printf("%s.%d ERROR hailo_demo_open_func  ************\n\r", __FUNCTION__, __LINE__);
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux(%d) ERROR hailo_demo_open_func  ************\n\r", __FUNCTION__,
                    __LINE__, ch->mux_id);
    return -1;
  }
  set_slot(ch, demo)->users++;
  live_set_active(ch, LIVE_AI_BOUND);
  log_state(__FUNCTION__, __LINE__, ch);
  return 0;
}

int stop_hailo(liveimp* ch) {
  log_state(__FUNCTION__, __LINE__, ch);
  hailo_demo_t* demo = slot(ch);
  if (!demo) return 0;
  hailo_slot_t* st = slot_of(ch);
  if (st->users > 0) st->users--;
  if (st->users > 0) return 0;
  if (auto* cap = static_cast<video_capture_t*>(live_stage_state(ch, LIVE_STAGE_CAPTURE))) {
    if (block_fifo_t* in = demo->get_input_fifo(demo)) {
      systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d  disconnect \n\r", __FUNCTION__, __LINE__);
      cap->capture_disconnect(cap, in);
      block_FifoEmpty(in);
      OS_MSleep(100);
    }
  }
  demo->hailo_close(demo, ch->mux_id);
  set_slot(ch, demo);  // the plug-in cleared it when it closed the mux
  live_clear_active(ch, LIVE_AI_BOUND);
  return 0;
}

extern const live_stage_ops_t live_stage_hailo_ops = {"hailo", stage_start, stage_stop, stage_control, stage_destroy};
