// Board work that a command asks for but that must not hold up the control
// servers: it runs on one worker thread ("ctl_jobs") after the command has
// been answered. Requests made while the work is waiting or running are
// folded into one more run (a burst of camera set-ups reopens the cameras
// once after the last of them).
#include <condition_variable>
#include <mutex>
#include <thread>

#include "control_board.h"
#include "ctl_internal.h"
#include "os_thread.h"
#include "camera_setup.h"
#include "systemlog.h"

namespace {

struct jobs {
  std::mutex mu;
  std::condition_variable cv;
  std::thread worker;
  bool camera_setup = false;  // a camera set-up is wanted
  bool busy = false;          // the worker is running one
  bool stop = false;

  ~jobs() { halt(); }

  void halt() {
    std::thread t;
    {
      std::lock_guard<std::mutex> lk(mu);
      stop = true;
      camera_setup = false;
      t = std::move(worker);
    }
    cv.notify_all();
    if (t.joinable()) t.join();
    std::lock_guard<std::mutex> lk(mu);
    stop = false;
  }

  void loop() {
    std::unique_lock<std::mutex> lk(mu);
    for (;;) {
      cv.wait(lk, [this] { return stop || camera_setup; });
      if (stop) break;
      camera_setup = false;
      busy = true;
      lk.unlock();
      run_camera_setup();
      lk.lock();
      busy = false;
      cv.notify_all();
    }
  }

  // Capture stops on every live channel and the cameras are set up again
  // from the stored camera_setup record.
  static void run_camera_setup() {
    try {
      const ctl_board_ops* b = control_board();
      if (b && b->set_sensor_poll_mode) b->set_sensor_poll_mode(0);
      if (b && b->stop_all_live) b->stop_all_live();
      setup_cameras();
      if (b && b->set_sensor_poll_mode) b->set_sensor_poll_mode(1);
    } catch (const std::exception& e) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d camera set-up failed: %s\n\r", __FUNCTION__, __LINE__, e.what());
    } catch (...) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d camera set-up failed\n\r", __FUNCTION__, __LINE__);
    }
  }
};

jobs& the_jobs() {
  static jobs j;
  return j;
}

}  // namespace

void ctl_jobs_camera_setup() {
  jobs& j = the_jobs();
  {
    std::lock_guard<std::mutex> lk(j.mu);
    j.camera_setup = true;
    if (!j.worker.joinable()) j.worker = OS_StartThread("ctl_jobs", [&j] { j.loop(); });
  }
  j.cv.notify_all();
}

bool ctl_jobs_idle() {
  jobs& j = the_jobs();
  std::lock_guard<std::mutex> lk(j.mu);
  return !j.camera_setup && !j.busy;
}

void ctl_jobs_stop() { the_jobs().halt(); }
