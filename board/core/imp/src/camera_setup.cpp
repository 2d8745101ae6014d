// Camera set-up: driver modules, capture devices and the VISCA link.
#include "camera_setup.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cfg_records.h"
#include "cfg_side_records.h"
#include "cmd_runner.h"
#include "devices/sonyblock.h"
#include "imp_internal.h"
#include "oslite.h"
#include "qbxr_cfg.h"
#include "sonyb_dev.h"
#include "systemlog.h"
#include "unit_paths.h"
#include "os_thread.h"

namespace {

// One row of the capture format table.
struct sb_format_row {
  // The value that set_sb_format looks up: two nibbles taken from a camera answer or from a format
  // write, so 0x15 is row 21, 1920x1080 at 60.
  int code;
  int width;
  int height;
  int fps;
};
static const sb_format_row kFormats[] = {
    {7, 1920, 1080, 30}, {10, 1280, 720, 60}, {12, 1280, 720, 30}, {15, 1280, 720, 50}, {21, 1920, 1080, 60},
};

// What a port selection resolves to.
struct port_cam {
  int sel = -1;  // the catalogue index, the list length (generic) or -1 (none)
  bool generic = false;
  std::string name;
  std::string driver;
};

// Serialises set-up and tear-down: several control tasks may ask at once.
std::mutex setup_mutex;
// Null means that the bridge, media and UVC modules are not loaded; an empty list means that they
// are, with no camera driver on top of them.
std::unique_ptr<std::vector<std::string>> g_drivers;  // loaded driver names, in load order
// The selections of the last set-up. -1 is also what an unused port resolves to, so a first set-up
// without cameras loads the base modules and then leaves as unchanged.
int g_prev_sel[camset::PORTS] = {-1, -1};

// The VISCA link and its thread: the probe, then the format poller.
struct visca_link {
  std::unique_ptr<sonyblock> sb;
  std::thread thread;
  std::mutex wait_mu;
  std::condition_variable wait_cv;
  bool stop = false;  // guarded by wait_mu
};
std::mutex camera_mutex;            // guards m_sb and g_link
// Points into g_link->sb and owns nothing, so it has to be cleared before that link is destroyed.
sonyblock* m_sb = nullptr;          // the link once it has probed; null otherwise
std::unique_ptr<visca_link> g_link;  // the link being probed or polled

int64_t ms_since(const std::chrono::steady_clock::time_point& t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

// Module files at the root are unit paths; a bare module name stays as it is.
std::string module_arg(const std::string& name) { return name.empty() || name[0] != '/' ? name : unit_path(name); }

// A failure is logged and returned but throws nothing; the callers here go on with the next
// command whatever the result.
int run_module_cmd(const std::vector<std::string>& argv) {
  const int rc = cmdr_run(argv);
  if (rc != 0)
    systemlog_print(SYSTEMLOG_WARNING, "%s.%d %s -> %d\n\r", __FUNCTION__, __LINE__, cmdr_quote(argv).c_str(), rc);
  return rc;
}

// Does nothing when the API is not there or lacks this entry, so callers need no check of their
// own.
void enable_cap(int device, int on) {
  const vexaapi_t* api = imp::api();
  if (api && api->EnableCapDevice) api->EnableCapDevice(device, on);
}

// Turns a stored selection into a camera. With three catalogue entries, 0 to 2 pick an entry, 3
// picks the generic driver, and 4 or -1 leave the port unused. Without a catalogue the count is 0,
// so selection 0 already means generic.
port_cam resolve_port(int port, int sel) {
  port_cam c;
  const camera_config* cat = imp::rec<camera_config>(SLOT_camera_config);
  const int count = cat ? static_cast<int>(cat->cameras[port].size()) : 0;
  if (sel >= 0 && sel < count) {
    c.sel = sel;
    c.name = cat->cameras[port][sel].name;
    c.driver = cat->cameras[port][sel].driver_name;
  } else if (sel == count) {
    c.sel = sel;
    c.generic = true;
  }
  return c;
}

std::vector<std::string> generic_cmd(int port) {
  const generic_camera* g = imp::rec<generic_camera>(SLOT_generic_camera + port);
  // The capture size wins when it is set, otherwise the picture size is used. A missing record
  // gives 0 for this and for each of the other parameters.
  const int width = g ? (g->cap_width > 0 ? g->cap_width : g->width) : 0;
  const int height = g ? (g->cap_height > 0 ? g->cap_height : g->height) : 0;
  auto kv = [](const char* key, long v) { return std::string(key) + "=" + std::to_string(v); };
  char toshiba[32];
  // This parameter is passed in hexadecimal, unlike the decimal ones from kv. The longest text is
  // 12 characters plus 8 digits, which fits the 32 bytes.
  snprintf(toshiba, sizeof toshiba, "g_toshiba=0x%x", g ? static_cast<unsigned>(g->toshiba_reg4) : 0u);
  return {"insmod",
          unit_path(camset::GENERIC_MODULE),
          kv("g_csi", port),
          kv("g_width", width),
          kv("g_height", height),
          kv("g_fps", g ? g->fps : 0),
          kv("g_mode", g ? g->mode : 0),
          toshiba,
          kv("g_interface", g ? g->interface : 0),
          kv("g_lanes", g ? g->lanes : 0),
          kv("g_reset_gpio", g ? g->reset_gpio : 0),
          kv("g_power_gpio", g ? g->power_gpio : 0),
          kv("g_switch_gpio", g ? g->switch_gpio : 0)};
}

// Loads the driver of one port (cam1/cam2 name the port of a catalogue driver).
void load_port(int port, const port_cam& c) {
  // The generic driver gets its whole set-up as module parameters, while a catalogue driver is
  // only told which port it serves.
  if (c.generic) {
    run_module_cmd(generic_cmd(port));
    g_drivers->push_back(camset::GENERIC_MODULE);
    return;
  }
  // The added slash makes module_arg turn the name into a unit path for insmod. The list keeps the
  // name without it, and rmmod later gets that name.
  run_module_cmd({"insmod", module_arg("/" + c.driver), port == 0 ? "cam1=1" : "cam1=0",
                  port == 0 ? "cam2=0" : "cam2=1"});
  // Recorded even when insmod failed; the later rmmod of such a driver then costs no more than a
  // logged warning.
  g_drivers->push_back(c.driver);
}

// Runs on the link's own thread: it probes the camera, publishes the link through m_sb, then asks
// for the video format until one valid answer has set the capture device. Ending the thread does
// not end the link, since m_sb stays usable until sony_task_enable(0).
void link_thread(visca_link* link) {
  pthread_setname_np(pthread_self(), "sony_query");
  try {
    {
      std::lock_guard<std::mutex> w(link->wait_mu);
      if (link->stop) return;  // disabled before the probe began
    }
    link->sb->start();  // the result is not consulted: the poller's queries fail without a camera
    {
      // Lock order is camera_mutex first, then wait_mu, as in sony_task_enable; the reverse order
      // in one place could deadlock the two.
      std::lock_guard<std::mutex> lk(camera_mutex);
      std::lock_guard<std::mutex> w(link->wait_mu);
      // The stop may have come during the probe. sony_task_enable(0) has then already cleared
      // m_sb, and publishing now would leave a pointer to a link that is about to be destroyed.
      if (link->stop) return;
      m_sb = link->sb.get();
    }
    for (int pass = 0; pass < camset::POLL_PASSES; ++pass) {
      {
        std::unique_lock<std::mutex> w(link->wait_mu);
        // Waits one poll interval between questions, but a stop wakes it at once. A timeout
        // returns false and the poll goes on.
        if (link->wait_cv.wait_for(w, std::chrono::milliseconds(camset::POLL_WAIT_MS), [&] { return link->stop; }))
          return;
      }
      // Held over the whole exchange, so a command from sony_reply cannot mix with this question.
      // A disable can therefore wait for as long as one query takes.
      std::lock_guard<std::mutex> lk(camera_mutex);
      if (!m_sb) return;
      std::string answer;
      if (!m_sb->query_msg(camset::FORMAT_INQUIRY, answer, camset::QUERY_TIMEOUT_MS)) continue;
      const std::string b = sonyblock::hex2visca(answer);
      // In VISCA, 0x90 0x50 opens the completed answer of the device at address 1. The value
      // follows as two nibbles: 90 50 00 07 FF gives 7, 1920x1080 at 30. Other answers, such as
      // errors, lead to another pass.
      if (b.size() > 4 && static_cast<unsigned char>(b[0]) == 0x90 && static_cast<unsigned char>(b[1]) == 0x50) {
        // Called with camera_mutex held, which works because set_sb_format does not take that
        // lock.
        set_sb_format((static_cast<unsigned char>(b[2]) << 4) | static_cast<unsigned char>(b[3]));
        return;
      }
    }
  } catch (const std::exception& e) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d VISCA link thread ended: %s\n\r", __FUNCTION__, __LINE__, e.what());
  }
}

// The reply buffer must hold REPLY_SIZE bytes. Longer text is cut to REPLY_SIZE - 1, and the
// terminating zero is written in each case.
void copy_reply(char* reply, const std::string& text) {
  const size_t n = std::min(text.size(), camset::REPLY_SIZE - 1);
  memcpy(reply, text.data(), n);
  reply[n] = 0;
}

}  // namespace

// True from the end of the probe until the link is disabled. It does not tell whether a camera
// answered, since the probe's result is not consulted.
bool sony_link_ready() {
  std::lock_guard<std::mutex> lk(camera_mutex);
  return m_sb != nullptr;
}

// Starts or stops the VISCA link. Both directions can be repeated: enabling a running link and
// disabling an absent one change nothing. Enabling returns before the probe is done, so commands
// fail until sony_link_ready is true.
void sony_task_enable(int on) {
  std::unique_ptr<visca_link> old;
  {
    std::lock_guard<std::mutex> lk(camera_mutex);
    if (on) {
      if (g_link) return;
      g_link = std::make_unique<visca_link>();
      g_link->sb = std::make_unique<sonyblock>(camset::VISCA_DEVICE);
      visca_link* l = g_link.get();
      l->thread = OS_StartThread("camera_link", link_thread, l);
      return;
    }
    if (!g_link) return;
    // Taking the link out of g_link and clearing m_sb under one lock means that no later query can
    // reach it, while this function alone owns it until the thread has ended.
    old = std::move(g_link);
    m_sb = nullptr;
    std::lock_guard<std::mutex> w(old->wait_mu);
    old->stop = true;
  }
  // Outside camera_mutex: the thread may be waiting for it.
  old->wait_cv.notify_all();
  old->sb->stop();
  // The thread works on a plain pointer to the link, so it must have ended before old goes out of
  // scope and destroys the link.
  if (old->thread.joinable()) old->thread.join();
}

// Sends one command and returns its answer in reply. It gives -1 with an empty reply when the link
// is not ready or a plain query fails. The lock is held throughout, so callers and the format
// poller take turns.
int sony_reply(char* command, char* reply) {
  if (reply) reply[0] = 0;
  if (!command || !reply) return -1;
  std::lock_guard<std::mutex> lk(camera_mutex);
  if (!m_sb) return -1;
  const std::string cmd(command);
  std::string answer;
  // A format write also has to change the capture device, so it takes a longer path than other
  // commands, which are passed straight through.
  if (cmd.find(camset::FORMAT_WRITE) != std::string::npos) {
    const std::string b = sonyblock::hex2visca(cmd);
    // A result equal to the input counts as text that was not converted. The length check has to
    // come before bytes 5 and 6 are read.
    if (b == cmd || b.size() < camset::FORMAT_WRITE_MIN_BYTES) {
      systemlog_print(SYSTEMLOG_WARNING, "%s.%d format write too short (%zu bytes)\n\r", __FUNCTION__, __LINE__,
                      b.size());
      return -1;
    }
    // The new format is in the low nibbles of bytes 5 and 6: 01 and 05 give 0x15, or 21. The
    // capture device is switched first and the camera gets the command 100 ms later.
    set_sb_format((static_cast<unsigned char>(b[5]) << 4) | static_cast<unsigned char>(b[6]));
    OS_MSleep(100);
    m_sb->query_msg(cmd, answer, camset::QUERY_TIMEOUT_MS);
    copy_reply(reply, answer);
    OS_MSleep(200);
    std::string dropped;
    // The apply command is a separate exchange whose answer is dropped, so the caller sees only
    // the answer to the write itself.
    m_sb->query_msg(camset::FORMAT_APPLY, dropped, camset::QUERY_TIMEOUT_MS);
    OS_MSleep(200);
    return 0;
  }
  if (!m_sb->query_msg(cmd, answer, camset::QUERY_TIMEOUT_MS)) return -1;
  copy_reply(reply, answer);
  return 0;
}

// Tells the capture driver the size and rate behind a format code. Without the device it returns
// silently; an unknown code is logged and leaves the device's format as it was.
void set_sb_format(int format) {
  if (!sonyb_exists(camset::CAPTURE_DEVICE)) return;
  const int fd = sonyb_open(camset::CAPTURE_DEVICE);
  if (fd < 0) {
    printf("%s.%d Error open  %s\n\r", __FUNCTION__, __LINE__, camset::CAPTURE_DEVICE);
    return;
  }
  const sb_format_row* row = nullptr;
  for (const auto& r : kFormats)
    if (r.code == format) row = &r;
  if (row) {
    sonyb_format_t rec{1, row->width, row->height, row->fps, {0, 0, 0}};
    if (sonyb_set_format(fd, rec) != 0)
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d format 0x%x not accepted by %s\n\r", __FUNCTION__, __LINE__, format,
                      camset::CAPTURE_DEVICE);
  } else {
    systemlog_print(SYSTEMLOG_INFO, "%s.%d unsuported  video_format(0x%x)\n\r", __FUNCTION__, __LINE__, format);
  }
  sonyb_close(fd);
}

// Brings the loaded modules in line with the stored selection. Order matters: capture off, VISCA
// link down, old drivers out, new drivers in, link up, capture on. An unchanged selection leaves
// before any of this.
void setup_cameras() {
  std::lock_guard<std::mutex> setup_lock(setup_mutex);
  const auto t0 = std::chrono::steady_clock::now();
  // Runs once until term_cameras resets the list; later calls change only the camera drivers on
  // top of these modules.
  if (!g_drivers) {
    g_drivers = std::make_unique<std::vector<std::string>>();
    printf("%s.%d ********* pass(%d) ******************\n\r", __FUNCTION__, __LINE__, static_cast<int>(ms_since(t0)));
    run_module_cmd({"insmod", unit_path(camset::BRIDGE_MODULE)});
    printf("%s.%d ********* pass(%d) ******************\n\r", __FUNCTION__, __LINE__, static_cast<int>(ms_since(t0)));
    run_module_cmd({"modprobe", camset::MEDIA_MODULE});
    run_module_cmd({"modprobe", camset::UVC_MODULE});
  }
  const camera_setup* cs = imp::rec<camera_setup>(SLOT_camera_setup);
  if (!cs) {
    fprintf(stderr, "%s.%d ******************************error ptr(0x%x) \n\r", __FUNCTION__, __LINE__, 0u);
    return;
  }
  const port_cam cam[camset::PORTS] = {resolve_port(0, cs->csi1), resolve_port(1, cs->csi2)};
  // Only the two selection numbers are compared, so repeated calls with the same choice do not
  // interrupt a running capture.
  if (cam[0].sel == g_prev_sel[0] && cam[1].sel == g_prev_sel[1]) {
    fprintf(stderr, "exit %s.%d   [%d,%d,%d,%d] ****************************** \n\r", __FUNCTION__, __LINE__,
            g_prev_sel[0], g_prev_sel[1], cam[0].sel, cam[1].sel);
    return;
  }
  enable_cap(0, 0);
  enable_cap(1, 0);
  // Stored before any module command runs, so the next call compares with this selection whatever
  // those commands return.
  g_prev_sel[0] = cam[0].sel;
  g_prev_sel[1] = cam[1].sel;

  if (!g_drivers->empty()) {
    // The link is taken down while the driver of its camera is still loaded. An empty list needs
    // no such stop, because a link is started only after port 0 has loaded a driver.
    sony_task_enable(0);
    printf("%s.%d pass(%d)\n\r", __FUNCTION__, __LINE__, static_cast<int>(ms_since(t0)));
    for (const auto& d : *g_drivers) run_module_cmd({"rmmod", module_arg(d)});
    g_drivers->clear();
  }

  const bool on0 = cam[0].sel >= 0, on1 = cam[1].sel >= 0;
  if (on0 && on1) {
    if (cam[0].generic && cam[1].generic) {
      // One generic driver serves one port: port 0 gets it.
      load_port(0, cam[0]);
      systemlog_print(SYSTEMLOG_WARNING, "%s.%d generic camera on port 1 not loaded (port 0 has the generic driver)\n\r",
                      __FUNCTION__, __LINE__);
    } else if (!cam[0].generic && !cam[1].generic && cam[0].driver == cam[1].driver) {
      // The kernel accepts a module only once, so a driver shared by both ports is loaded a single
      // time with both port flags set.
      run_module_cmd({"insmod", module_arg("/" + cam[0].driver), "cam1=1", "cam2=1"});
      g_drivers->push_back(cam[0].driver);
    } else {
      // Two different drivers, or the generic one beside a catalogue one, are loaded separately,
      // each for its own port.
      load_port(0, cam[0]);
      load_port(1, cam[1]);
    }
  } else if (on0) {
    load_port(0, cam[0]);
  } else if (on1) {
    load_port(1, cam[1]);
  }

  // Only a catalogue camera on port 0 can start the link; the same camera on port 1 runs without
  // VISCA control.
  if (!cam[0].generic && cam[0].name == camset::BLOCK_CAMERA_NAME) {
    fprintf(stderr, "%s.%d start SONY \n\r", __FUNCTION__, __LINE__);
    sony_task_enable(1);
  }
  if (on0) enable_cap(0, 1);
  if (on1) enable_cap(1, 1);
}

// Undoes setup_cameras: link and capture stop first, then the camera drivers go, and the base
// modules last. Without an earlier set-up it does nothing.
void term_cameras() {
  std::lock_guard<std::mutex> setup_lock(setup_mutex);
  if (!g_drivers) return;
  sony_task_enable(0);
  enable_cap(0, 0);
  enable_cap(1, 0);
  for (const auto& d : *g_drivers) run_module_cmd({"rmmod", module_arg(d)});
  run_module_cmd({"rmmod", unit_path(camset::BRIDGE_MODULE)});
  run_module_cmd({"modprobe", "-r", camset::MEDIA_MODULE});
  run_module_cmd({"modprobe", "-r", camset::UVC_MODULE});
  // Nothing is loaded any more: a later set-up starts from the beginning.
  g_drivers.reset();
  g_prev_sel[0] = g_prev_sel[1] = -1;
}
