// Start-up and stop of the Tavin personality.
#include "tavin/tavin_app.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "aux_utils.h"
#include "board_storage.h"
#include "camera_setup.h"
#include "cfg_records.h"
#include "cmd_runner.h"
#include "os_thread.h"
#include "oslite.h"
#include "qbxr_cfg.h"
#include "systemlog.h"
#include "tavin/tavin_cmd.h"
#include "tavin/tavin_counter.h"
#include "tavin/tavin_dvr.h"
#include "tavin/tavin_operations.h"
#include "tavin/tavin_ops.h"
#include "tavin/tavin_recorder.h"
#include "unit_paths.h"

namespace {

using namespace tavin;

// One pass of the wait for the medium, and also the amount a pass adds to the counted time. 4000 /
// 200 gives 20 counted sleeps and 21 looks at the mount points before the wait gives up.
constexpr int kMediumStepMs = 200;
constexpr int kMediumWaitMs = 4000;  // counted only while the mount task runs
constexpr int kSettleMs = 1000;
constexpr int kBridgeKillMs = 1000;
constexpr int kMuxCount = 8;
// Upper limit of the wait for running jobs during a stop: 3000 sleeps of 10 ms.
constexpr int kJobsWaitMs = 30000;
constexpr const char* kZeroFile = "/zero_file.bin";

// Start and stop hold mu for their whole run, so plain fields need no further lock. The two
// atomics are the exceptions: a stop request arrives while a start holds mu, and the auto-delete
// thread reads its flag without mu.
struct app_state_t {
  std::mutex mu;  // start and stop
  int32_t mount_fail = 0;
  operating_counter counter;
  std::atomic<int32_t> auto_delete_active{0};
  std::thread auto_delete;
  quad_dvr_handle_t* quad_dvr = nullptr;
  records_list_t* list = nullptr;
  int32_t bridge_pending = 1;  // the bridge starts at most once per process
  int bridge_pid = 0;
  std::atomic<int32_t> stop_requested{0};
};
app_state_t g_app;

// Null when no configuration is loaded, so callers test each result and fall back to a default or
// skip the setting.
template <class T>
T* rec(int slot) {
  return ex_qbrx_cfg ? ex_qbrx_cfg->at<T>(slot) : nullptr;
}

// The mounted medium ("/sd1", else "/sda1"), or empty once the wait gave up
// or a stop arrived.
std::string wait_for_medium() {
  // Only passes with the mount task active are counted. A unit whose mount task has not begun
  // therefore waits on without limit, until the task runs or a stop arrives.
  int counted = 0;
  for (;;) {
    if (g_app.stop_requested.load()) return {};
    if (!is_mount_task_active()) {
      OS_MSleep(kMediumStepMs);
      continue;
    }
    // "/sd1" is tried first and wins when both are mounted.
    for (const char* mp : {"/sd1", "/sda1"})
      if (is_mountpoint_active(mp)) return mp;
    // The limit is tested after the mount points, so a medium that appears during the last sleep
    // is still found.
    if (counted >= kMediumWaitMs) return {};
    OS_MSleep(kMediumStepMs);
    counted += kMediumStepMs;
  }
}

// The first generation's channel settings, in memory only.
void set_first_generation_defaults() {
  for (int m = 0; m < kMuxCount; ++m) {
    if (auto* sc = rec<streaming_channel>(SLOT_streaming_channel + m)) {
      // Muxes 0 to 4 take their own number as source; 5 to 7 keep the video_uuid they have.
      if (m <= 4) sc->video_uuid = m;
      sc->audio_src = -1;
      sc->data_src = -1;
    }
    if (auto* r = rec<record_mode>(SLOT_record_mode + m)) {
      r->index_mode = 1;
      r->split_mode = 0;
      r->protocol = 0;
    }
    if (auto* d = rec<deinterlaced>(SLOT_deinterlaced + m)) d->level = 0;
    if (auto* q = rec<video_encoding_quality>(SLOT_video_encoding_quality + m)) {
      q->qFrame = 26;
      q->ForceIOnGop = 1;
      q->hrdCpbSize = 0;
      q->PBQpMax = 50;
      q->PBQpMin = 10;
      q->RcIntraQp = 26;
      q->IfreshCyclic = 30;
    }
    if (auto* c = rec<camera_lose>(SLOT_camera_lose + m)) c->action = 2;
  }
  for (int ch = 0; ch < 2; ++ch) {
    if (auto* a = rec<audio_source>(SLOT_audio_source + ch)) {
      a->sterio_enable = 0;
      a->adc_gain = 50;
      a->cap_gain = 50;
      a->left_mixer_gain = 80;
      a->codec = 4;
      a->sample_rate = 44100;
      a->bitrate = 32000;
      a->channels = 2;
      a->bits_per_sample = 16;
    }
  }
}

void start_bridge(int udp_port, int tcp_port) {
  cmdr_run({"killall", "socat"});
  if (udp_port == 0 || tcp_port == 0) return;
  const std::vector<std::string> argv = {"socat", "UDP4-LISTEN:" + std::to_string(udp_port) + ",reuseaddr,fork",
                                         "TCP:localhost:" + std::to_string(tcp_port)};
  cmdr_opts bg;
  bg.flags = CMDR_BACKGROUND;
  bg.pid = &g_app.bridge_pid;
  if (cmdr_run(argv, bg) != 0)
    systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d Error: bridge not started \n\r", __FUNCTION__, __LINE__);
  std::fprintf(stderr, "*********** [%s] \n\r", cmdr_quote(argv).c_str());
}

// Runs under g_app.mu. A failed mount does not end the start-up: the list is still created and
// published, but no record file is opened and no auto-delete runs. quad_dvr_init comes after the
// list and the settings, so both are in place by then.
void start_app() {
  const tavin_ops_t& ops = tavin_ops();
  systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "%s.%d Start QUAD Application\n\r", __FUNCTION__, __LINE__);
  g_app.counter.start();

  const std::string medium = wait_for_medium();
  g_app.mount_fail = medium.empty() ? 1 : 0;
  if (!medium.empty()) {
    systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "%s.%d Mount OK %s\n\r", __FUNCTION__, __LINE__, medium.c_str());
  } else {
    std::fprintf(stderr, "%s.%d ERROR: SD Mount failed !! stat  \n\r", __FUNCTION__, __LINE__);
    systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d ERROR:  Mount failed \n\r", __FUNCTION__, __LINE__);
  }
  systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "%s.%d Start App mount_fail_mode(%d)\n\r", __FUNCTION__, __LINE__,
                  g_app.mount_fail);
  if (!medium.empty()) systemlog_print(SYSTEMLOG_FORCED, "\n");

  auto* qs = rec<quad_setup>(SLOT_quad_setup);
  if (!g_app.list) g_app.list = ops.new_records_list();
  if (!g_app.mount_fail) {
    if (ops.open_rec_file(g_app.list) != 0) {
      systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d ERROR: Open Record File Fail !! \n\r", __FUNCTION__, __LINE__);
    } else if (qs && qs->auto_delete != 0 && !g_app.auto_delete.joinable()) {
      // Set before the thread exists, so that its loop does not find 0 and end at once. The
      // joinable() test above matters too: assigning to a std::thread that still runs ends the
      // program.
      g_app.auto_delete_active.store(1);
      records_list_t* list = g_app.list;
      g_app.auto_delete = OS_StartThread("auto_delete", [list] {
        // An exception that leaves a thread function ends the whole process, so it is caught and
        // logged here.
        try {
          tavin_ops().auto_delete_run(list, g_app.auto_delete_active);
        } catch (...) {
          systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d auto-delete failed \n\r", "auto_delete", __LINE__);
        }
      });
    }
  }
  quad_dvr_set_records_list(g_app.list);

  // Runs only when one of the two settings is non-zero. The zeros are written back afterwards, so
  // a start that reads them skips this step.
  if (auto* cam = rec<camera_setup>(SLOT_camera_setup); cam && (cam->csi1 != 0 || cam->csi2 != 0)) {
    cam->csi1 = 0;
    cam->csi2 = 0;
    setup_cameras();
    cam->Write();
  }
  // Without a quad_setup record the unit counts as second generation, as in tavin_generation().
  const int new_tavin = qs ? qs->new_tavin : 1;
  systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "%s.%d Tavin Api: %d\n\r", __FUNCTION__, __LINE__, new_tavin);
  if (new_tavin == 0) set_first_generation_defaults();
  OS_MSleep(kSettleMs);

  if (!medium.empty()) {
    const std::string zero = unit_path(medium + kZeroFile);
    if (::access(zero.c_str(), F_OK) == 0 && ::unlink(zero.c_str()) == 0)
      systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "%s.%d delete zero_file\n\r", __FUNCTION__, __LINE__);
  }

  // A bridge left by an earlier run of the program.
  for (int waited = 0; waited < kBridgeKillMs && proc_find("socat") > 0; waited += 10) {
    // Repeated every 10 ms until no socat is found, at most 100 times.
    cmdr_run({"killall", "socat"});
    OS_MSleep(10);
  }
  const int tcp_port = qs ? qs->TCP_server_port : 0;
  g_app.quad_dvr = quad_dvr_init(0, tcp_port);
  if (g_app.bridge_pending) {
    start_bridge(qs ? qs->UDP_server_port : 0, tcp_port);
    g_app.bridge_pending = 0;
  }
}

}  // namespace

// Takes no lock, so it works while start_app() waits for the medium with mu held.
void quad_dvr_app_stop_requested() { g_app.stop_requested.store(1); }

// Exceptions end here with a log line. Whatever was set up before the failure stays in g_app,
// where stop_quad_dvr_app() finds and releases it.
void start_quad_dvr_app() {
  std::lock_guard<std::mutex> g(g_app.mu);
  try {
    start_app();
  } catch (...) {
    systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d start-up failed \n\r", __FUNCTION__, __LINE__);
  }
}

// The request flag goes up before the lock is taken. In the other order this call would block for
// as long as a start still waits for the medium.
void stop_quad_dvr_app() {
  g_app.stop_requested.store(1);
  std::lock_guard<std::mutex> g(g_app.mu);
  // The flag must drop before the join, since the auto-delete loop is asked to end through it. The
  // join in turn comes before the list is deleted, because the thread works on that list.
  g_app.auto_delete_active.store(0);
  if (g_app.auto_delete.joinable()) g_app.auto_delete.join();
  g_app.counter.stop();
  // From here start_display_once() begins no new display thread, so tavin_reset_unit() below can
  // join the last one.
  tavin_set_stopping();
  quad_dvr_term(g_app.quad_dvr);
  g_app.quad_dvr = nullptr;
  if (g_app.bridge_pid > 0) {
    cmdr_end_child(g_app.bridge_pid);
    g_app.bridge_pid = 0;
  }
  tavin_reset_unit();  // the display and reboot threads, the recorder object
  close_live_streams();  // the display's stream stays open otherwise
  // Export, format and clock jobs end on their own; the list outlives them.
  for (int waited = 0; tavin_jobs_running() > 0 && waited < kJobsWaitMs; waited += 10) OS_MSleep(10);
  // The published pointer is cleared before the list is deleted, so nobody can fetch a list that
  // is already gone.
  quad_dvr_set_records_list(nullptr);
  if (g_app.list) tavin_ops().delete_records_list(g_app.list);
  g_app.list = nullptr;
}
