// Live channel: construction, start and stop by mask, destruction, and the
// operations of its StreamAPI_t.
#include "liveimp.h"

#include <cstdarg>
#include <cstdlib>
#include <exception>

#include "oslite.h"
#include "vexa_codes.h"
#include "systemlog.h"

extern "C" {
VEXA_EXPORT uint32_t panorama_active_mask = 0;
VEXA_EXPORT monitor_counter_t mux_get_video_counter[VEXA_MUX_COUNT] = {};
}

namespace {

constexpr unsigned kWaitStepMs = 10;
constexpr uint32_t kRecordWaitMs = 10000;
constexpr uint32_t kStreamWaitMs = 10000;
constexpr unsigned kHoldLogMs = 10000;

// The stages and services in use: a copy of the program's list, taken on
// first use, that tests may change.
live_stage_list_t& stages_in_use() {
  static live_stage_list_t in_use = live_stage_list;
  return in_use;
}

const live_stage_ops_t*& stage_slot(live_stage_id id) { return stages_in_use().stages[id]; }

}  // namespace

const live_stage_ops_t* live_stage(live_stage_id id) {
  if (id < 0 || id >= LIVE_STAGE_COUNT) return nullptr;
  return stage_slot(id);
}

void live_register_stage(live_stage_id id, const live_stage_ops_t* ops) {
  if (id < 0 || id >= LIVE_STAGE_COUNT) return;
  stage_slot(id) = ops;
}

vexa_services_t& vexa_services() { return stages_in_use().services; }

std::mutex& live_init_mutex() {
  static std::mutex m;
  return m;
}

std::mutex& live_net_camera_mutex() {
  static std::mutex m;
  return m;
}

std::list<liveimp*>& live_list() {
  static std::list<liveimp*> l;
  return l;
}

std::mutex& live_list_mutex() {
  static std::mutex m;
  return m;
}

void live_task_hold(liveimp* ch) {
  if (ch) ch->task_holds.fetch_add(1);
}

void live_task_release(liveimp* ch) {
  if (ch) ch->task_holds.fetch_sub(1);
}

liveimp::liveimp(int stream_id_, int mux_id_) : stream_id(stream_id_), mux_id(mux_id_) {
  if (stream_id > 1) {
    std::lock_guard<std::mutex> g(live_list_mutex());
    live_list().push_back(this);
  }
}

liveimp::~liveimp() {
  {
    std::lock_guard<std::mutex> g(live_list_mutex());
    live_list().remove(this);
  }
  if (active_tasks_flag.load() != 0 || net_tx_task_active.load() || rec_task_active.load()) stop(0xFFFFFFFFu);
  // Tasks that outlived their stop (a recording past its 10 s wait, a
  // snapshot in progress, a task that had not yet marked itself active)
  // still use this channel: ask them to end and wait for them.
  net_tx_task_active = 0;
  rec_task_active = 0;
  uint32_t t0 = OS_GetKHClock();
  while (task_holds.load() > 0) {
    OS_MSleep(kWaitStepMs);
    if (OS_GetKHClock() - t0 >= kHoldLogMs) {
      systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d mux(%d) waiting for %d task(s)\n\r", __FUNCTION__, __LINE__,
                      mux_id, task_holds.load());
      t0 = OS_GetKHClock();
    }
  }
  for (int i = 0; i < LIVE_STAGE_COUNT; i++) {
    const live_stage_ops_t* ops = live_stage(static_cast<live_stage_id>(i));
    if (ops && ops->destroy) {
      try {
        ops->destroy(this);
      } catch (const std::exception& e) {
        systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux(%d) %s: %s\n\r", __FUNCTION__, __LINE__, mux_id, ops->name, e.what());
      } catch (...) {
        systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux(%d) %s failed\n\r", __FUNCTION__, __LINE__, mux_id, ops->name);
      }
    }
  }
}

int liveimp::start_stage(live_stage_id id, unsigned arg) {
  const live_stage_ops_t* ops = live_stage(id);
  if (!ops || !ops->start) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux(%d) stage %d is not built\n\r", __FUNCTION__, __LINE__, mux_id,
                    static_cast<int>(id));
    return -1;
  }
  int r = -1;
  try {
    r = ops->start(this, arg);
  } catch (const std::exception& e) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux(%d) %s: %s\n\r", __FUNCTION__, __LINE__, mux_id, ops->name, e.what());
  } catch (...) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux(%d) %s failed\n\r", __FUNCTION__, __LINE__, mux_id, ops->name);
  }
  if (r != 0) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux(%d) %s start failed (%d)\n\r", __FUNCTION__, __LINE__, mux_id,
                    ops->name, r);
  }
  return r;
}

int liveimp::stop_stage(live_stage_id id) {
  const live_stage_ops_t* ops = live_stage(id);
  if (!ops || !ops->stop) return 0;
  try {
    return ops->stop(this);
  } catch (...) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux(%d) %s stop failed\n\r", __FUNCTION__, __LINE__, mux_id, ops->name);
  }
  return -1;
}

int liveimp::stage_control(live_stage_id id, int code, void* arg) {
  const live_stage_ops_t* ops = live_stage(id);
  if (!ops || !ops->control) return 0;
  try {
    return ops->control(this, code, arg);
  } catch (...) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux(%d) %s control %d failed\n\r", __FUNCTION__, __LINE__, mux_id,
                    ops->name, code);
  }
  return -1;
}

int liveimp::start(unsigned int mask) {
  std::lock_guard<std::mutex> g(live_init_mutex());
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d +++ LIVE mux(%d) flags(0x%x) tmp_flags(0x%x)\r", __FUNCTION__,
                  __LINE__, mux_id, mask, tmp_flags.load());
  tmp_flags |= mask;

  if (tmp_flags & LIVE_DISPLAY) {
    start_stage(LIVE_STAGE_DISPLAY, 0);
    tmp_flags &= ~LIVE_DISPLAY;
  }
  if (tmp_flags & LIVE_VMD) {
    start_stage(LIVE_STAGE_VMD, 0);
    tmp_flags &= ~LIVE_VMD;
  }
  if (tmp_flags & LIVE_STREAM) {
    stream_params_t sp;
    read_record(VEXA_REC_STREAM, &sp);
    switch (sp.protocol) {
      case VEXA_STREAM_GIGE_SIM: start_stage(LIVE_STAGE_GIGE_SIM, 0); break;
      case VEXA_STREAM_AI_ENCODE: start_stage(LIVE_STAGE_AI_ENCODE, 1); break;
      case VEXA_STREAM_DEF_STAN: start_stage(LIVE_STAGE_STAN, 0); break;
      default: start_stage(LIVE_STAGE_STREAM, tmp_flags.load()); break;
    }
    tmp_flags &= ~(LIVE_STREAM | LIVE_AUDIO);
  }
  if (tmp_flags & LIVE_SNAPSHOT) {
    start_stage(LIVE_STAGE_SNAPSHOT, 0);
    tmp_flags &= ~LIVE_SNAPSHOT;
  }
  if (tmp_flags & LIVE_RECORD) {
    record_params_t rp;
    read_record(VEXA_REC_RECORD, &rp);
    switch (rp.protocol) {
      case VEXA_RECORD_TS: start_stage(LIVE_STAGE_RECORD, tmp_flags.load()); break;
      case VEXA_RECORD_RAW: start_stage(LIVE_STAGE_RAW_RECORD, 0); break;
      case VEXA_RECORD_AI_EVENT: start_stage(LIVE_STAGE_AI_EVENT_RECORD, tmp_flags.load()); break;
      default: break;
    }
    tmp_flags &= ~LIVE_RECORD;
  }
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d --- LIVE mux(%d) flags(0x%x) tmp_flags(0x%x)\r", __FUNCTION__,
                  __LINE__, mux_id, mask, tmp_flags.load());
  return 0;
}

int liveimp::stop(unsigned int mask) {
  std::lock_guard<std::mutex> g(live_init_mutex());
  const uint32_t t0 = OS_GetKHClock();
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d ++++ LIVE mux(%d) flags(0x%x) tmp_flags(0x%x)\r", __FUNCTION__,
                  __LINE__, mux_id, mask, tmp_flags.load());
  if (mask & LIVE_STREAM) {
    if (net_tx_task_active.load()) {
      systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d mux(%d) stop stream\n\r", __FUNCTION__, __LINE__, mux_id);
      net_tx_task_active = 0;
      const uint32_t ts = OS_GetKHClock();
      while (active_tasks_flag.load() & LIVE_STREAM) {
        if (OS_GetKHClock() - ts >= kStreamWaitMs) {
          systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d ERROR: stop stream failed. \n\r", __FUNCTION__, __LINE__);
          break;
        }
        OS_MSleep(kWaitStepMs);
      }
    }
    stop_stage(LIVE_STAGE_GIGE_SIM);
  }
  if (mask & LIVE_RECORD) {
    if (rec_task_active.load()) {
      rec_task_active = 0;
      while (active_tasks_flag.load() & LIVE_RECORD) {
        if (OS_GetKHClock() - t0 >= kRecordWaitMs) {
          systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d ERROR: stop record failed. \n\r", __FUNCTION__, __LINE__);
          break;
        }
        OS_MSleep(kWaitStepMs);
      }
    }
  }
  if (mask & LIVE_DISPLAY) stop_stage(LIVE_STAGE_DISPLAY);
  if (mask & LIVE_VMD) stop_stage(LIVE_STAGE_VMD);
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d --- LIVE mux(%d) flags(0x%x) tmp_flags(0x%x)\r", __FUNCTION__,
                  __LINE__, mux_id, mask, tmp_flags.load());
  return 0;
}

int liveimp::update(unsigned int) { return 0; }

// --- StreamAPI_t operations ---

liveimp* AllocLive(int stream_id, int mux_id) { return new liveimp(stream_id, mux_id); }

// A live stream's operations, copied into each stream at open.
static const StreamAPI_t kLiveStreamOps = {LiveStreamClose, LiveStreamControl, LiveStreamRegisterEvent, LiveStreamSet,
                                           LiveStreamGet,   0,                 nullptr};

int LiveStreamOpen(int stream_id, int mux_id) {
  auto* api = static_cast<StreamAPI_t*>(calloc(1, sizeof(StreamAPI_t)));
  if (!api) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d no memory for stream %d\n\r", __FUNCTION__, __LINE__, stream_id);
    return -1;
  }
  liveimp* ch = nullptr;
  try {
    ch = AllocLive(stream_id, mux_id);
  } catch (...) {
    free(api);
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux(%d) channel not created\n\r", __FUNCTION__, __LINE__, mux_id);
    return -1;
  }
  *api = kLiveStreamOps;
  api->stream_id = stream_id;
  api->impl = ch;
  if (streamdb_set_control(static_cast<unsigned>(stream_id), VEXA_REC_STREAM_API, static_cast<int>(sizeof(api)), &api) != 0) {
    delete ch;
    free(api);
    return -1;
  }
  return 0;
}

void LiveStreamClose(StreamAPI_t* api) {
  if (!api || !api->impl) return;
  auto* ch = static_cast<liveimp*>(api->impl);
  try {
    delete ch;
  } catch (...) {
  }
  api->impl = nullptr;
  free(api);
}

int LiveStreamControl(StreamAPI_t* api, int code, ...) {
  va_list ap;
  va_start(ap, code);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (!api || !api->impl) return -1;
  try {
    return static_cast<liveimp*>(api->impl)->control(code, arg);
  } catch (...) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d control %d failed\n\r", __FUNCTION__, __LINE__, code);
  }
  return -1;
}

int LiveStreamSet(StreamAPI_t* api, int, ...) { return api && api->impl ? 0 : -1; }
int LiveStreamGet(StreamAPI_t* api, int, ...) { return api && api->impl ? 0 : -1; }
int LiveStreamRegisterEvent(StreamAPI_t* api, int, vexa_event_cb_t, void*) { return api && api->impl ? 0 : -1; }

int LiveInit(int on) {
  vexa_services_t& s = vexa_services();
  if (on == 1) {
    if (s.start_vcapture_info_task) {
      s.start_vcapture_info_task();
    } else {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d capture-device watch is not built\n\r", __FUNCTION__, __LINE__);
    }
  } else if (s.stop_vcapture_info_task) {
    s.stop_vcapture_info_task();
  }
  return 0;
}
