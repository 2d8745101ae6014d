// Merid video control: life of the eight live channels, the activity word,
// camera selection, and the operations that belong to no one activity.
#include "merid_video/merid_video.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>

#include "camera_setup.h"
#include "cfg_records.h"
#include "media_binding.h"
#include "merid/merid_imp.h"
#include "merid/merid_log.h"
#include "merid/merid_manager.h"
#include "merid_cfg/merid_cfg_groups.h"
#include "merid_helpers.h"
#include "oslite.h"
#include "os_thread.h"
#include "qbrx_imp.h"
#include "qbxr_cfg.h"
#include "systemlog.h"
#include "unit_paths.h"
#include "vexaapi.h"

namespace merid_video {

namespace {
// No progress seen yet: far enough back that the window never covers it.
constexpr int64_t k_never = INT64_MIN / 2;
}  // namespace

// Sets up the clock, the progress times and the manager's pointers before it opens the channels,
// and opens the channels before any ONVIF thread can be started. The manager and its configuration
// may be null; the object then exists without ONVIF.
MeridVideo::MeridVideo(MeridManager* manager) : m_manager(manager) {
  seconds_clock = [] { return OS_GetSystemSeconds(); };
  // With k_never the difference to the current time is far larger than the window, so no progress
  // is reported before a count has grown. Half of INT64_MIN keeps that subtraction from
  // overflowing.
  m_stream_progress = m_record_progress = k_never;
  if (m_manager) {
    m_cfg = m_manager->m_cfg;
    m_log = m_manager->m_log;
    m_files = m_manager->m_files;
    if (m_manager->currApplication() == APP_PYRRIN) m_low_res = 1;
  }
  for (int mux = 0; mux < MUXES; ++mux) init(mux);

  int onvif_enable = 0;
  bool have_onvif = false;
  {
    // Without a configuration the guard is an empty lock that holds nothing. The enable value is
    // copied out, so the lock is already released when the thread is started below.
    auto guard = m_cfg ? m_cfg->guard() : std::unique_lock<std::recursive_mutex>();
    if (auto* onvif = merid_detail::group<onvifCfg>(m_cfg, "onvif")) {
      have_onvif = true;
      onvif_enable = onvif->enable;
    }
  }
  if (!have_onvif) {
    std::printf("%s.%d get onvif params from cfg failed \n\r", __FUNCTION__, __LINE__);
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d get onvif params from cfg failed\n\r", __FUNCTION__, __LINE__);
  } else if (onvif_enable != 0) {
    start_delayed(onvif_first_delay_ms.load(), [this] { init_onvif(); });
  }
  // The cellular bit-rate table is read once; without it no mux gets
  // dynamic bit-rate control.
  reception_quality = [this] {
    MeridImp* imp = m_manager ? m_manager->m_imp : nullptr;
    return imp ? imp->getReceptionQuality() : -1;
  };
  m_bitrate_table.loadFromFile(unit_path(CELL_BITRATE_FILE));
}

MeridVideo::~MeridVideo() {
  // The streaming server and the bit-rate loop call into this object: both
  // end before the channels close.
  if (m_rtsp_running.load()) term_rtspserver();
  {
    std::lock_guard<std::mutex> lk(rtsp_mu_);
    if (m_rtsp_thread.joinable()) m_rtsp_thread.join();
  }
  // The mask is emptied first, as stop_dyn_thread requires while the object is still in use
  // elsewhere.
  m_dyn_mask = 0;
  stop_dyn_thread();
  {
    // Setting the flag under the mutex keeps a delayed thread from missing it between its check
    // and its sleep. From here on start_delayed adds no more threads.
    std::lock_guard<std::mutex> lk(delay_mu_);
    m_closing = true;
  }
  delay_cv_.notify_all();
  // The list is walked without delay_mu_, since each waiting thread must take that mutex to wake
  // up and holding it across join would deadlock. The list cannot change any more because
  // m_closing is set.
  for (auto& d : m_delay_threads) {
    if (d.thread.joinable()) d.thread.join();
  }
  stop_recording_and_stills();
  // Channels close last, after the joins above, so none of those threads can still be using a
  // stream id.
  for (int mux = 0; mux < MUXES; ++mux) {
    term(mux);
    m_image_capture[mux] = 0;
  }
}

void MeridVideo::start_delayed(int delay_ms, std::function<void()> fn) {
  std::lock_guard<std::mutex> lk(delay_mu_);
  if (m_closing) return;
  // Join the threads that have ended, so the list does not grow.
  for (auto it = m_delay_threads.begin(); it != m_delay_threads.end();) {
    // The flag is the last thing a thread sets, after it has let go of delay_mu_. Joining it here
    // with the mutex held therefore cannot deadlock and hardly waits.
    if (it->done->load()) {
      if (it->thread.joinable()) it->thread.join();
      it = m_delay_threads.erase(it);
    } else {
      ++it;
    }
  }
  // The flag is shared between the list entry and the thread, because the entry moves when the
  // vector grows or erases while the thread still needs a fixed place to write.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread t = OS_StartThread("merid_onvif", [this, delay_ms, fn = std::move(fn), done] {
    try {
      std::unique_lock<std::mutex> w(delay_mu_);
      // wait_for returns the predicate's value: true when the destructor set m_closing, false when
      // the delay ran out. Only the second case runs `fn`.
      const bool closing =
          delay_cv_.wait_for(w, std::chrono::milliseconds(delay_ms < 0 ? 0 : delay_ms), [this] { return m_closing; });
      // `fn` runs unlocked: delay_mu_ is not recursive, so a function that itself calls
      // start_delayed would deadlock, and the destructor could not set m_closing meanwhile.
      w.unlock();
      if (!closing) fn();
    } catch (const std::exception& e) {
      systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d delayed start failed: %s\n\r", "start_delayed", __LINE__,
                      e.what());
    } catch (...) {
      systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d delayed start failed\n\r", "start_delayed", __LINE__);
    }
    done->store(true);
  });
  m_delay_threads.push_back(delayed_t{std::move(t), std::move(done)});
}

// Opens the live channel of a mux once; a mux that already has an id is left alone. After a failed
// open the id stays 0, which the other operations read as not open, and a later call may try
// again.
void MeridVideo::init(int mux) {
  if (!valid_mux(mux)) return;
  const vexaapi_t* api = g_board_media.api;
  if (!api) {
    std::printf("%s.%d error vexalib not initialize \n\r", __FUNCTION__, __LINE__);
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d error vexalib not initialize \n\r", __FUNCTION__, __LINE__);
    return;
  }
  if (m_mux[mux].load() != 0) return;
  stream_open_params_t op{VEXA_STREAM_LIVE, mux};
  int id = 0;
  if (api->StreamOpen(&op, &id) != 0) {
    std::printf("%s.%d: mux(%d) Open Live Fail \n\r", __FUNCTION__, __LINE__, mux);
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d : mux(%d) Open Live Fail \n\r", __FUNCTION__, __LINE__, mux);
    return;
  }
  // Zero means "not open" throughout this class, so a successful open that returned it could be
  // neither used nor closed. The process stops instead.
  if (id == 0) {
    std::fprintf(stderr, "%s.%d assertion failed: m_mux[mux] !=0\n\r", __FUNCTION__, __LINE__);
    std::abort();
  }
  m_mux[mux] = id;
}

void MeridVideo::term(int mux) {
  if (!valid_mux(mux)) return;
  // The exchange hands the id to one caller only, so a repeated term finds 0 and does not close
  // the stream twice.
  const int id = m_mux[mux].exchange(0);
  if (id != 0 && g_board_media.api) g_board_media.api->StreamClose(id);
  // The library has stopped reading the overlay items with the channel.
  std::lock_guard<std::mutex> lk(overlay_mu_);
  for (overlay_item_t* a : m_overlays[mux]) delete[] a;
  m_overlays[mux].clear();
}

int MeridVideo::stream_id(int mux) const { return valid_mux(mux) ? m_mux[mux].load() : 0; }

int MeridVideo::start() { return init_rtspserver(); }

// Builds the word from the library's active flags, the still-capture flag and the growth of the
// counters since the last call. The last counts are shared by all callers, so a query changes what
// the next one sees. A closed channel or a failed query gives 0.
int MeridVideo::getActiveMuxAction(int mux) {
  if (!valid_mux(mux)) return 0;
  const int id = m_mux[mux].load();
  const vexaapi_t* api = g_board_media.api;
  if (id == 0 || !api) return 0;
  uint32_t active = 0;
  if (api->Control(id, LIVE_CTRL_GET_ACTIVE, &active) < 0) return 0;
  uint32_t word = 0;
  if (active & LIVE_STREAM) word |= ACT_STREAMING;
  if (active & LIVE_RECORD) word |= ACT_RECORDING;
  if (m_image_capture[mux].load()) word |= ACT_STILLS;
  // Zeroed beforehand: if the monitor query fails without filling it, no counter looks grown and
  // only the time windows can still set progress bits.
  monitor_info_t mon{};
  api->Control(id, LIVE_CTRL_MONITOR_INFO, &mon);
  const int64_t now = seconds_clock ? seconds_clock() : OS_GetSystemSeconds();
  std::lock_guard<std::mutex> lk(count_mu_);
  // Capture progress has no time window: the bit is set only in the call that first sees the count
  // grow, and is gone in the next call if no frame has come since.
  if (mon.v_capture_cnt.c[0] > m_last_capture[mux]) {
    m_last_capture[mux] = mon.v_capture_cnt.c[0];
    word |= ACT_CAPTURE_PROGRESS;
  }
  if (mon.record_cnt.c[1] > m_last_record[mux]) {
    m_last_record[mux] = mon.record_cnt.c[1];
    m_record_progress = now;
    word |= ACT_RECORD_PROGRESS;
  } else if (now - m_record_progress < PROGRESS_WINDOW_S) {
    word |= ACT_RECORD_PROGRESS;
  }
  if (mon.stream_cnt.c[1] > m_last_stream[mux]) {
    m_last_stream[mux] = mon.stream_cnt.c[1];
    m_stream_progress = now;
    word |= ACT_STREAM_PROGRESS;
  } else if (now - m_stream_progress < PROGRESS_WINDOW_S) {
    word |= ACT_STREAM_PROGRESS;
  }
  return static_cast<int>(word);
}

int MeridVideo::stopAll() {
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d stop all actions\n", __FUNCTION__, __LINE__);
  int result = 0;
  for (int mux = 0; mux < MUXES; ++mux) {
    const int word = getActiveMuxAction(mux);
    result = word;
    if (word & ACT_RECORDING) result = stopRecording(mux);
    if (word & ACT_STREAMING) result = stopStreaming(mux);
  }
  return result;
}

int MeridVideo::stopAllRecord() {
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d stop all actions\n", __FUNCTION__, __LINE__);
  int result = 0;
  for (int mux = 0; mux < MUXES; ++mux) {
    // Streams are left running. The result is that of the last mux that was recording, or 0 when
    // none was.
    if (getActiveMuxAction(mux) & ACT_RECORDING) result = stopRecording(mux);
  }
  return result;
}

int MeridVideo::getCameraInfo(int source, cam_info_t& info) {
  qbrx_imp* board = merid_board();
  if (!board) return -1;
  return board->get_cam_info(source, &info);
}

int MeridVideo::setCSI(int csi0, int csi1) {
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d csi0(%d) csi1(%d)\n\r", __FUNCTION__, __LINE__, csi0, csi1);
  camera_setup* cs = ex_qbrx_cfg ? ex_qbrx_cfg->at<camera_setup>(SLOT_camera_setup) : nullptr;
  if (!cs) return -1;
  // The record's csi1 and csi2 hold the arguments csi0 and csi1, and 255 is stored as -1. getCSI
  // hands back the stored form, so a port set with 255 reads as -1.
  cs->csi1 = csi0 == 255 ? -1 : csi0;
  cs->csi2 = csi1 == 255 ? -1 : csi1;
  cs->Write();
  setup_cameras();
  return 0;
}

int MeridVideo::getCSI(int& csi0, int& csi1) {
  const camera_setup* cs = ex_qbrx_cfg ? ex_qbrx_cfg->at<camera_setup>(SLOT_camera_setup) : nullptr;
  // Without the record both outputs keep what the caller had in them.
  if (!cs) return -1;
  csi0 = cs->csi1;
  csi1 = cs->csi2;
  return 0;
}

}  // namespace merid_video
