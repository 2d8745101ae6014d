// Board core life cycle and the mux-action scheduler.
//
// Locking: auto_task_sem guards only the pending list and is never held
// while the media library runs: the mux-action task copies the list under
// the lock, acts on each copy outside it (holding mux_run_sem, which no
// callback takes) and writes the result back under the lock. The streaming
// server's start/stop callbacks, the record callback and the public
// requests therefore never wait for a library call, and a library call that
// waits for one of its own threads inside such a callback cannot deadlock.
#include "qbrx_imp.h"

#include <arpa/inet.h>
#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cstdlib>

#include "ai_encode_cfg.h"
#include "board_id.h"
#include "board_storage.h"
#include "cmd_runner.h"
#include "imp_internal.h"
#include "minor_services.h"
#include "onvif/onvif_glue.h"
#include "os_thread.h"
#include "unit_paths.h"

std::atomic<int> m_mux[QBRX_MUX_COUNT] = {};
std::mutex auto_task_sem;
std::recursive_mutex mux_run_sem;

namespace imp {

uint32_t ipv4_host(const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return 0;
  return ntohl(a.s_addr);
}

}  // namespace imp

using imp::api;
using imp::rec;

namespace {

// The ONVIF server starts this long after the board core, once the streams it
// describes have had their first scheduler turns.
constexpr int kOnvifStartDelayMs = 4000;

bool mux_ok(int mux) { return mux >= 0 && mux < QBRX_MUX_COUNT; }

// Library active bit -> action bit.
struct bit_map_t {
  uint32_t library;
  uint32_t action;
};
static const bit_map_t k_active_map[] = {
    {LIVE_STREAM, MUX_ACT_STREAM},
    {LIVE_RECORD, MUX_ACT_RECORD},
    {LIVE_DISPLAY, MUX_ACT_DISPLAY},
    {LIVE_VMD, MUX_ACT_VMD},
};

}  // namespace

// ---------------------------------------------------------------------------
// Life cycle

qbrx_imp::qbrx_imp() {
  for (auto& c : src_codec_) c = -1;
  for (auto& m : m_mux) m = 0;
  for (int mux = 0; mux < QBRX_MUX_COUNT; ++mux) {
    auto* ch = rec<streaming_channel>(SLOT_streaming_channel + mux);
    if (ch && ch->pretend_auto != 0) {
      ch->auto_activ = 0;
      ch->pretend_auto = 0;
      ch->Write();
    }
  }
}

int qbrx_imp::app_id() const {
  auto* a = rec<app_in_board>(SLOT_app_in_board);
  return a ? a->app : 0;
}

int qbrx_imp::start() {
  int id = 0;
  if (get_board_id(id) == 0) board_id_ = id;
  if (api()) ai_encode_set_media(api()->Set);
  start_ai_encode_cfg();
  init_cam_handle();

  const int app = app_id();
  if (app != 6 && app != 8) {
    enable_gige();
    for (int mux = 0; mux < QBRX_MUX_COUNT; ++mux) {
      auto* ch = rec<streaming_channel>(SLOT_streaming_channel + mux);
      if (!ch) continue;
      uint32_t bits = 0;
      if (ch->start_mode == 1) {
        bits = MUX_ACT_VMD;
      } else if (ch->start_mode == 0) {
        if ((ch->auto_activ & 1) && ch->protocol != QBRX_STREAM_SERVER) bits |= MUX_ACT_STREAM;
        if (ch->auto_activ & 2) bits |= MUX_ACT_RECORD;
        if (ch->auto_activ & 4) bits |= MUX_ACT_DISPLAY;
        if (bits) {
          auto* pip = rec<pip_setup>(SLOT_pip_setup + mux);
          if (pip && pip->mode == 1) init_pip_master(mux);
        }
      }
      if (bits) {
        std::lock_guard<std::mutex> g(auto_task_sem);  // no task yet; taken for the analysers' sake
        hold_gen_action(mux, bits, nullptr);
      }
    }
    for (int out = 0; out < QBRX_PLAYER_COUNT; ++out) {
      auto* pd = rec<playback_demux>(SLOT_playback_demux + out);
      if (pd && pd->auto_mode != 0) start_stream_player(out);
    }
    if (auto* rs = rec<rtsp_setup>(SLOT_rtsp_setup)) {
      rtsp_set_auth_info(rs->need_auth, rs->user_name.c_str(), rs->password.c_str());
    }
    init_rtspserver();

    mux_task_run_ = 1;
    mux_task_ = OS_TaskCreate(4096, "mux_action", &qbrx_imp::mux_action_task, 0, this);
    if (!mux_task_) {
      mux_task_run_ = 0;
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux-action task not created\n\r", __FUNCTION__, __LINE__);
    }

    auto* onvif = rec<onvif_setup>(SLOT_onvif_setup);
    if (onvif && onvif->enable == 1) start_onvif_later();
    for (int i = 0; i < 10; ++i) {
      auto* u = rec<uart_to_eth>(SLOT_uart_to_eth + i);
      if (u && u->state != 0) start_uart_task(i);
    }
    auto* disp = rec<display_params_cfg>(SLOT_display_params_cfg);
    if (disp && disp->mode_index >= 0) set_display_by_i(disp->mode_index);
    set_audio_input(0);
    auto* usb = rec<::usb_to_disk>(SLOT_usb_to_disk);
    if (usb && usb->mode != 0) usb_to_disk_at_start(usb->mode);
    setup_web_rtc();
  }
  start_status_log();
  start_devices();
  return 0;
}

bool qbrx_imp::later_wait(int ms) {
  std::unique_lock<std::mutex> lk(later_mu_);
  return !later_cv_.wait_for(lk, std::chrono::milliseconds(ms), [this] { return later_stop_; });
}

void qbrx_imp::start_onvif_later() {
  if (onvif_start_.joinable()) return;
  onvif_start_ = OS_StartThread("onvif_start", [this] {
    try {
      if (!later_wait(kOnvifStartDelayMs)) return;
      onvif_set_params();
      onvif_update();
    } catch (const std::exception& e) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d %s\n\r", "onvif_start", __LINE__, e.what());
    } catch (...) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d unknown exception\n\r", "onvif_start", __LINE__);
    }
  });
}

void qbrx_imp::stop_later_steps() {
  {
    std::lock_guard<std::mutex> lk(later_mu_);
    later_stop_ = true;
  }
  later_cv_.notify_all();
  if (onvif_start_.joinable()) onvif_start_.join();
  if (usb_export_.joinable()) usb_export_.join();
}

qbrx_imp::~qbrx_imp() {
  stop_status_log();
  stop_devices();
  stop_later_steps();
  onvif_term();
  mux_task_run_ = 0;
  {
    std::lock_guard<std::mutex> g(wake_mu_);
    wake_cv_.notify_all();
  }
  if (mux_task_) OS_TaskDelete(mux_task_);
  mux_task_ = 0;
  if (reboot_task_) OS_TaskDelete(reboot_task_);
  reboot_task_ = 0;
  join_rerecord_tasks();
  stop_all_playback();
  stop_all_live();
  // The free-space keeper reads the live streams through this object.
  storage_keeper_stop();
  term_rtspserver();
  {
    std::lock_guard<std::mutex> g(cam_mu_);
    int h = cam_handle_.exchange(0);
    if (h && api()) api()->StreamClose(h);
  }
  for (int mux = 0; mux < QBRX_MUX_COUNT; ++mux) {
    stop_tx_data(mux);
    delete[] overlay_items_[mux];
    overlay_items_[mux] = nullptr;
  }
  {
    std::lock_guard<std::mutex> g(display_mu_);
    if (display_list_) {
      for (int i = 0; display_list_->names && i < display_list_->count; ++i) std::free(display_list_->names[i]);
      std::free(display_list_->names);
      std::free(display_list_);
      display_list_ = nullptr;
    }
  }
  std::lock_guard<std::mutex> g(auto_task_sem);
  for (mux_action_t* e : pending_) delete e;
  pending_.clear();
}

// ---------------------------------------------------------------------------
// Pending list (callers hold auto_task_sem)

int qbrx_imp::start_gen_action(int mux, uint32_t bits, void* arg) {
  for (mux_action_t* e : pending_) {
    if (e->mux == mux) {
      e->bits |= bits;
      if (bits & MUX_ACT_JPEG) e->jpeg_seq++;
      return 0;
    }
  }
  auto* e = new mux_action_t;
  e->bits = bits;
  e->arg = arg;
  e->mux = mux;
  e->jpeg_seq = (bits & MUX_ACT_JPEG) ? 1 : 0;
  pending_.push_back(e);
  return 0;
}

int qbrx_imp::stop_gen_action(int mux, uint32_t bits) {
  for (mux_action_t* e : pending_) {
    if (e->mux == mux) {
      e->bits &= ~bits;
      e->held &= ~bits;
      break;
    }
  }
  return 0;
}

int qbrx_imp::hold_gen_action(int mux, uint32_t bits, void* arg) {
  start_gen_action(mux, bits, arg);
  for (mux_action_t* e : pending_) {
    if (e->mux == mux) {
      e->held |= bits;
      break;
    }
  }
  return 0;
}

int qbrx_imp::release_gen_action(int mux, uint32_t bits) {
  for (mux_action_t* e : pending_) {
    if (e->mux == mux) {
      e->bits &= ~(bits & ~e->held);
      break;
    }
  }
  return 0;
}

uint32_t qbrx_imp::get_wanted_mux_action(int mux) {
  std::lock_guard<std::mutex> g(auto_task_sem);
  for (mux_action_t* e : pending_)
    if (e->mux == mux) return e->bits;
  return 0;
}

// ---------------------------------------------------------------------------
// Requests

int qbrx_imp::start_streaming(int mux) {
  if (!mux_ok(mux)) return -1;
  // The sources are prepared before the lock: that opens streams.
  auto* pip = rec<pip_setup>(SLOT_pip_setup + mux);
  if (pip && pip->mode == 1) init_pip_master(mux);
  std::lock_guard<std::mutex> g(auto_task_sem);
  return hold_gen_action(mux, MUX_ACT_STREAM, nullptr);
}

int qbrx_imp::stop_streaming(int mux) {
  if (!mux_ok(mux)) return -1;
  std::lock_guard<std::mutex> g(auto_task_sem);
  return stop_gen_action(mux, MUX_ACT_STREAM);
}

int qbrx_imp::start_display(int mux) {
  if (!mux_ok(mux)) return -1;
  std::lock_guard<std::mutex> g(auto_task_sem);
  return start_gen_action(mux, MUX_ACT_DISPLAY, nullptr);
}

int qbrx_imp::stop_display(int mux) {
  if (!mux_ok(mux)) return -1;
  std::lock_guard<std::mutex> g(auto_task_sem);
  return stop_gen_action(mux, MUX_ACT_DISPLAY);
}

int qbrx_imp::start_jpeg(int mux, const char* name) {
  if (!mux_ok(mux)) return -1;
  std::lock_guard<std::mutex> g(auto_task_sem);
  return start_gen_action(mux, MUX_ACT_JPEG, const_cast<char*>(name));
}

int qbrx_imp::start_record(int mux) {
  if (!mux_ok(mux)) return -1;
  uint64_t total = 0, used = 0;
  char path[256] = {};
  if (get_deviced_info(0, &total, &used, path, sizeof path) != 0) {
    log_msg(16, "%s.%d No device was found \n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  auto* md = rec<mount_disc>(SLOT_mount_disc);
  if (std::strcmp(path, "/record") == 0 && md && md->mount_internal_mem == 0) {
    systemlog_event(SYSTEMLOG_ERROR, "%s.%d cannot start record, internal storage disabled \n\r", __FUNCTION__,
                    __LINE__);
    return -1;
  }
  std::lock_guard<std::mutex> g(auto_task_sem);
  return start_gen_action(mux, MUX_ACT_RECORD, nullptr);
}

int qbrx_imp::stop_record(int mux) {
  if (!mux_ok(mux)) return -1;
  std::lock_guard<std::mutex> g(auto_task_sem);
  return stop_gen_action(mux, MUX_ACT_RECORD);
}

int qbrx_imp::vmd_mux_enable(int mux, int on) {
  if (!mux_ok(mux)) return -1;
  std::lock_guard<std::mutex> g(auto_task_sem);
  return on ? start_gen_action(mux, MUX_ACT_VMD, nullptr) : stop_gen_action(mux, MUX_ACT_VMD);
}

// ---------------------------------------------------------------------------
// Storage: thin forwarders to the storage library

namespace {

// The storage library's view of this board core's live streams.
storage_streams_t storage_view(qbrx_imp* self, int32_t end_sync) {
  storage_streams_t s;
  s.api = api();
  s.m_mux = m_mux;
  s.is_recording = [self](int mux) { return self->is_recording(mux) != 0; };
  s.record_end_sync = end_sync;
  return s;
}

}  // namespace

int qbrx_imp::get_deviced_info(int which, uint64_t* total_mb, uint64_t* used_mb, char* path, size_t path_size) {
  return ::get_deviced_info(which, total_mb, used_mb, path, path_size);
}

int qbrx_imp::get_deviced_info(int which, int* total_mb, int* used_mb, int* fs_code, char* mount_point) {
  return ::get_deviced_info(which, total_mb, used_mb, fs_code, mount_point);
}

int qbrx_imp::get_deviced_info(int which, int& total_mb, int& used_mb, int& fs_code, std::string& device,
                               std::string& mount_point) {
  return ::get_deviced_info(which, total_mb, used_mb, fs_code, device, mount_point);
}

int qbrx_imp::create_record_file_name(int mux, std::string& path, std::string& extension) {
  return ::create_record_file_name(ex_qbrx_cfg, mux, path, extension);
}

int qbrx_imp::is_record_ts(int mux) { return ::is_record_ts(storage_view(this, rec_end_sync_), mux); }

int qbrx_imp::start_record_ts(int mux, int src_port) {
  storage_streams_t s = storage_view(this, rec_end_sync_);
  return ::start_record_ts(ex_qbrx_cfg, s, mux, src_port);
}

int qbrx_imp::stop_record_ts(int mux) { return ::stop_record_ts(storage_view(this, rec_end_sync_), mux); }

long qbrx_imp::check_memory(char* mount_point) {
  storage_streams_t s = storage_view(this, rec_end_sync_);
  return ::check_memory(ex_qbrx_cfg, mount_point, &s);
}

// ---------------------------------------------------------------------------
// Library state of a mux

uint32_t qbrx_imp::get_active_mux_action(int mux) {
  if (!mux_ok(mux) || !api()) return 0;
  const int id = m_mux[mux].load();
  if (id == 0) return 0;
  uint32_t active = 0;
  if (api()->Control(id, LIVE_CTRL_GET_ACTIVE, &active) != 0) return 0;
  uint32_t bits = 0;
  for (const bit_map_t& m : k_active_map)
    if (active & m.library) bits |= m.action;
  return bits;
}

int qbrx_imp::is_streaming(int mux) {
  if (!mux_ok(mux) || !api()) return 0;
  const int id = m_mux[mux].load();
  if (id == 0) return 0;
  uint32_t active = 0;
  if (api()->Control(id, LIVE_CTRL_GET_ACTIVE, &active) != 0) return 0;
  return ((active & LIVE_STREAM) && (active & (LIVE_VIDEO_SOURCE | LIVE_AUDIO))) ? 1 : 0;
}

int qbrx_imp::is_recording(int mux) {
  if (!mux_ok(mux) || !api()) return 0;
  const int id = m_mux[mux].load();
  if (id == 0) return 0;
  uint32_t active = 0;
  if (api()->Control(id, LIVE_CTRL_GET_ACTIVE, &active) != 0) return 0;
  return (active & LIVE_RECORD) ? 1 : 0;
}

int qbrx_imp::start_mux_action(int mux, uint32_t bits, void* arg) { return imp_start_mux_action(mux, bits, arg); }

int qbrx_imp::stop_mux_action(int mux, uint32_t bits) { return imp_stop_mux_action(mux, bits); }

int qbrx_imp::imp_stop_mux_action(int mux, uint32_t bits) {
  if (!mux_ok(mux) || !api()) return 0;
  std::lock_guard<std::recursive_mutex> run(mux_run_sem);
  const int id = m_mux[mux].load();
  if (id == 0) return 0;
  static const bit_map_t k_stop_order[] = {
      {LIVE_RECORD, MUX_ACT_RECORD},
      {LIVE_STREAM, MUX_ACT_STREAM},
      {LIVE_DISPLAY, MUX_ACT_DISPLAY},
      {LIVE_VMD, MUX_ACT_VMD},
  };
  for (const bit_map_t& s : k_stop_order)
    if (bits & s.action) api()->Control(id, LIVE_CTRL_STOP, imp::mask_arg(s.library));
  const uint32_t left = get_active_mux_action(mux);
  if (left == 0) {
    m_mux[mux] = 0;
    api()->StreamClose(id);
    // The mux leaves its data source (the last user's stop joins the
    // source's thread) and its overlay array goes with the stream.
    stop_tx_data(mux);
    overlay_item_t* items = nullptr;
    {
      std::lock_guard<std::mutex> g(tuning_mu_);
      items = overlay_items_[mux];
      overlay_items_[mux] = nullptr;
    }
    delete[] items;
    // The stream's encoder and buffers are freed now; malloc keeps freed
    // pages in its arenas, so without this the resident size stays at the
    // highest number of channels that ever ran at once.
    malloc_trim(0);
  }
  return static_cast<int>(left);
}

// ---------------------------------------------------------------------------
// Scheduler

int qbrx_imp::do_mux_action(int mux, uint32_t bits, void* arg) {
  if (!mux_ok(mux)) return -1;
  std::lock_guard<std::recursive_mutex> run(mux_run_sem);
  const uint32_t active = get_active_mux_action(mux);
  auto* ch = rec<streaming_channel>(SLOT_streaming_channel + mux);
  if (!ch || ch->video_uuid < 0) return -1;
  cam_info_t info;
  const int r = get_cam_info(ch->video_uuid, &info);
  const uint32_t to_stop = active & ~bits;
  const uint32_t to_start = bits & ~active;
  auto* lose = rec<camera_lose>(SLOT_camera_lose + mux);
  const bool loss = r == 0 && info.present == 0 && lose && lose->action == 1;
  if (!loss) {
    if (to_stop) stop_mux_action(mux, to_stop);
    if (to_start) start_mux_action(mux, to_start, arg);
  } else {
    const uint32_t stop = to_stop | (active & (MUX_ACT_STREAM | MUX_ACT_RECORD | MUX_ACT_DISPLAY));
    if (stop) stop_mux_action(mux, stop);
  }
  return 0;
}

void* qbrx_imp::mux_action_task(void* self) {
  auto* me = static_cast<qbrx_imp*>(self);
  try {
    while (me->mux_task_run_.load()) {
      std::vector<mux_action_t> turn;
      {
        std::lock_guard<std::mutex> g(auto_task_sem);
        turn.reserve(me->pending_.size());
        for (const mux_action_t* e : me->pending_) turn.push_back(*e);
      }
      for (const mux_action_t& e : turn) {
        if (!me->mux_task_run_.load()) break;
        {
          std::lock_guard<std::recursive_mutex> run(mux_run_sem);
          me->do_mux_action(e.mux, e.bits, e.arg);
        }
        std::lock_guard<std::mutex> g(auto_task_sem);
        auto it = std::find_if(me->pending_.begin(), me->pending_.end(),
                               [&](const mux_action_t* p) { return p->mux == e.mux; });
        if (it == me->pending_.end()) continue;
        mux_action_t* p = *it;
        // A snapshot is asked for once; one asked for during this turn stays.
        if ((e.bits & MUX_ACT_JPEG) && p->jpeg_seq == e.jpeg_seq) p->bits &= ~MUX_ACT_JPEG;
        // An entry goes once a turn has acted on "nothing wanted" and nothing
        // was asked for since; a stop asked for during the turn is served next turn.
        if (p->bits == 0 && (e.bits & ~MUX_ACT_JPEG) == 0) {
          me->pending_.erase(it);
          delete p;
        }
      }
      std::unique_lock<std::mutex> lk(me->wake_mu_);
      me->wake_cv_.wait_for(lk, std::chrono::milliseconds(500), [&] { return !me->mux_task_run_.load(); });
    }
  } catch (...) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux-action task failed\n\r", __FUNCTION__, __LINE__);
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// System

void* qbrx_imp::reboot_task(void* self) {
  auto* me = static_cast<qbrx_imp*>(self);
  try {
    me->stop_all_playback();
    me->stop_all_live();
    cmdr_run({"umount", unit_path("/sd1")});
    cmdr_run({"umount", unit_path("/sda1")});
    OS_MSleep(500);
    cmdr_run({"sync"});
    const int r = cmdr_run({"reboot"});
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d reboot requested, status(%d)\n\r", __FUNCTION__, __LINE__, r);
  } catch (...) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d reboot task failed\n\r", __FUNCTION__, __LINE__);
  }
  return nullptr;
}

int qbrx_imp::reboot_system() {
  if (reboot_started_.exchange(1)) return 0;  // one reboot task per process
  reboot_task_ = OS_TaskCreate(4096, "reboot", &qbrx_imp::reboot_task, 30, this);
  return 0;
}

int qbrx_imp::power_off() {
  log_msg(32, "%s.%d shut down\n\r", __FUNCTION__, __LINE__);
  return 0;
}

int qbrx_imp::set_factory_default() {
  if (ex_qbrx_cfg && ex_qbrx_cfg->file_path[0]) {
    const std::string path = unit_path(ex_qbrx_cfg->file_path);
    // A file that is already gone is the default state; one that stays is
    // a failed reset and is reported as such.
    if (std::remove(path.c_str()) != 0 && errno != ENOENT) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d %s not removed (%s)\n\r", __FUNCTION__, __LINE__, ex_qbrx_cfg->file_path,
                      std::strerror(errno));
      return -1;
    }
  }
  cmdr_run({"sync"});
  return 0;
}

void qbrx_imp::record_callback(void* ctx, int event, int mux, ...) {
  auto* me = static_cast<qbrx_imp*>(ctx);
  if (event == 3) {
    std::fprintf(stderr, "%s.%d  mux(%d) \n\r", __FUNCTION__, __LINE__, mux);
    if (me) me->stop_record(mux);
  } else if (event == 4) {
    va_list ap;
    va_start(ap, mux);
    const char* fn = va_arg(ap, const char*);
    int sec = va_arg(ap, int);
    va_end(ap);
    std::fprintf(stderr, "%s.%d split fn(%s) mux(%d) time_sec(%d)\n\r", __FUNCTION__, __LINE__, fn ? fn : "", mux,
                 sec);
  }
}
