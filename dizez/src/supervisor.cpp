#include "dizez/supervisor.h"

#include "dizez/config.h"
#include "dizez/discovery.h"
#include "dizez/hooks.h"
#include "dizez/log_collector.h"
#include "dizez/network.h"
#include "dizez/update.h"
#include "dizez/utils.h"

#include "application.h"
#include "cmd_runner.h"
#include "oslite.h"
#include "qbxr_cfg.h"
#include "stale_temps.h"
#include "systemlog.h"
#include "unit_paths.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace dz {

namespace {

namespace fs = std::filesystem;

volatile sig_atomic_t g_finish = 0;
std::atomic<int> g_discover_me_task_active{0};
std::atomic<bool> g_board_running{false};
OS_TASK g_guard_task = 0;
std::mutex g_guard_mtx;
std::condition_variable g_guard_cv;
discovery_t* g_discovery = nullptr;  // the guard task's, under g_guard_mtx (for the stop's wake)

int run(const std::vector<std::string>& argv) { return cmdr_run(argv, cmdr_opts{.flags = CMDR_QUIET}); }

std::string root_dir() {
  const std::string r = unit_root();
  return r.empty() ? std::string("/") : r;
}

// Programs this supervisor started and has not reaped yet: they are ended
// with it (an init system stopping the supervisor expects the unit to stop).
std::mutex g_children_mtx;
std::vector<int> g_children;

// Starts a program in the background, with the unit root as working
// directory; it stays our child so that the stop can end it.
int start_detached(const std::vector<std::string>& argv) {
  const std::string cwd = root_dir();
  int pid = 0;
  cmdr_opts o;
  o.flags = CMDR_BACKGROUND | CMDR_DISCARD_OUT;
  o.cwd = cwd.c_str();
  o.pid = &pid;
  const int st = cmdr_run(argv, o);
  if (st == 0 && pid > 0) {
    std::lock_guard<std::mutex> lk(g_children_mtx);
    g_children.push_back(pid);
  }
  return st;
}

// Collects the exit status of started programs that have ended.
void reap_ended_programs() {
  std::lock_guard<std::mutex> lk(g_children_mtx);
  std::erase_if(g_children, [](int pid) {
    int st = 0;
    pid_t r;
    while ((r = ::waitpid(pid, &st, WNOHANG)) < 0 && errno == EINTR) {
    }
    return r == pid || r < 0;
  });
}

bool is_block_device(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
}

// A partition is formatted only when it is a block device on which the
// low-level probe finds nothing at all (exit 2, no output).
void format_if_blank(const std::string& dev, bool force) {
  if (!is_block_device(dev)) {
    systemlog_print(SYSTEMLOG_WARNING, "%s.%d %s is not a block device, not formatted\n", __FUNCTION__, __LINE__,
                    dev.c_str());
    return;
  }
  std::string out;
  const int st = set_system_cmd({"blkid", "-p", "-o", "value", "-s", "TYPE", dev}, out, 4096);
  if (st == 2 && out.empty()) {
    systemlog_print(SYSTEMLOG_INFO, "%s.%d %s carries no file system: formatting\n", __FUNCTION__, __LINE__,
                    dev.c_str());
    if (force)
      run({"mkfs.ext4", "-F", dev});
    else
      run({"mkfs.ext4", dev});
    ::sync();
  } else {
    systemlog_print(SYSTEMLOG_INFO, "%s.%d %s left as it is (probe %d, type '%s')\n", __FUNCTION__, __LINE__,
                    dev.c_str(), st, out.c_str());
  }
}

void mount_partition(const std::string& dev, const std::string& dir) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) fs::create_directories(dir, ec);
  if (!is_mounted(dir)) {
    run({"mount", "-o", "sync", dev, dir});
    ::sync();
  }
}

void sighandler(int sig, siginfo_t*, void*) {
  if (g_finish) return;
  g_finish = 1;
  (void)sig;
}

bool watch_and_report() {
  // A stopping supervisor starts nothing again.
  if (g_discover_me_task_active) program_watch_turn();
  return board_program_running();
}

void* dizez_task(void*) {
  name_this_thread("Dizez_task");
  discovery_t* d = discovery_open();
  if (!d) return nullptr;
  {
    std::lock_guard<std::mutex> lk(g_guard_mtx);
    g_discovery = d;
    if (!g_discover_me_task_active) discovery_wake(d);  // stopped before it ran
  }
  while (g_discover_me_task_active) {
    try {
      discovery_turn(d, watch_and_report);
    } catch (const std::exception& e) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR %s\n\r", __FUNCTION__, __LINE__, e.what());
    }
  }
  {
    std::lock_guard<std::mutex> lk(g_guard_mtx);
    g_discovery = nullptr;
  }
  discovery_close(d);
  return nullptr;
}

}  // namespace

void formatUserPartitions() {
  const std::string dev = unit_path("/dev/mmcblk2p3");
  format_if_blank(dev, true);
  mount_partition(dev, unit_path("/management"));
}

void mountRecordPartition() {
  qbxr_cfg* cfg = config();
  auto* md = cfg ? cfg->at<mount_disc>(SLOT_mount_disc) : nullptr;
  const std::string record = unit_path("/record");
  if (md && md->mount_internal_mem == 0) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(record, ec))) return;
    // Never remove files that live on a mounted medium.
    if (is_mounted(record) || has_mount_below(record)) {
      systemlog_print(SYSTEMLOG_WARNING, "%s.%d /record is or holds a mount point, not removed\n", __FUNCTION__,
                      __LINE__);
      return;
    }
    run({"rm", "-R", record});
    return;
  }
  const std::string dev = unit_path("/dev/mmcblk2p4");
  format_if_blank(dev, false);
  mount_partition(dev, record);
}

std::vector<std::string> read_program_list() {
  std::ifstream in(unit_path("/active_apps"), std::ios::binary);
  if (!in) return {"qbrx.out"};
  std::vector<std::string> list;
  std::string line;
  while (std::getline(in, line)) {
    std::string clean;
    for (char c : line)
      if (c != '\r' && c != '\n') clean += c;
    list.push_back(clean);
  }
  return list;
}

int start_listed_program(const std::string& line) {
  std::istringstream ws(line);
  std::vector<std::string> words;
  for (std::string w; ws >> w;) words.push_back(w);
  if (words.empty()) return -1;  // an empty line is skipped
  if ((int)line.size() > PROGRAM_NAME_MAX) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR program line longer than %d characters, not started\n",
                    __FUNCTION__, __LINE__, PROGRAM_NAME_MAX);
    return -1;
  }
  for (const auto& part : fs::path(words[0])) {
    if (part == "..") {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR program path leaves the root, not started\n", __FUNCTION__,
                      __LINE__);
      return -1;
    }
  }
  std::string prog = words[0];
  while (!prog.empty() && prog[0] == '/') prog.erase(0, 1);
  if (prog.empty()) return -1;
  words[0] = unit_path("/" + prog);
  const int st = start_detached(words);
  if (st != 0)
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR start of %s failed (%d)\n", __FUNCTION__, __LINE__, prog.c_str(), st);
  return st == 0 ? 0 : -1;
}

void program_watch_turn() {
  reap_ended_programs();
  const bool busy = get_update_state() != 0;
  const std::string board = unit_path(BOARD_PROGRAM);
  const bool board_up = proc_find(board) >= 0;
  g_board_running = board_up;
  if (!board_up && !busy && fs::exists(board)) start_detached({board});
  const std::string codec = unit_path(DECODE_SERVER);
  if (proc_find(codec) < 0 && !busy && fs::exists(codec)) start_detached({codec, "-s", "aa"});
}

bool board_program_running() { return g_board_running; }

void stop_started_programs(int wait_ms) {
  std::vector<int> pids;
  {
    std::lock_guard<std::mutex> lk(g_children_mtx);
    pids.swap(g_children);
  }
  // All of them are asked at once, so the whole stop takes one wait, not one per program.
  for (int pid : pids) ::kill(-pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (int pid : pids) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int st = cmdr_end_child(pid, static_cast<int>(std::max<int64_t>(0, left.count())));
    systemlog_print(SYSTEMLOG_INFO, "%s.%d program %d ended (%d)\n", __FUNCTION__, __LINE__, pid, st);
  }
}

void init_web_server() {
  if (is_merid_app(get_app_id())) {
    systemlog_print(SYSTEMLOG_INFO, "%s.%d dont run tcpsvd\n", __FUNCTION__, __LINE__);
    return;
  }
  start_ftp_service();
}

void term_network() {
  run({"killall", "lighttpd"});
  run({"killall", "tcpsvd"});
}

int dizez_task_start() {
  if (g_guard_task) return 0;
  g_discover_me_task_active = 1;
  g_guard_task = OS_TaskCreate(4096, "Dizez_task", dizez_task, 1, nullptr);
  return g_guard_task ? 0 : -1;
}

void dizez_task_stop() {
  {
    std::lock_guard<std::mutex> lk(g_guard_mtx);
    g_discover_me_task_active = 0;
    discovery_wake(g_discovery);  // its socket waits end now, not after their time-out
  }
  g_guard_cv.notify_all();
  if (g_guard_task) OS_TaskDelete(g_guard_task);
  g_guard_task = 0;
}

int supervisor_main() {
  // Stop signals are taken only by the main thread's idle loop; every thread
  // made from here on inherits the blocked mask.
  sigset_t stop_set;
  sigemptyset(&stop_set);
  sigaddset(&stop_set, SIGINT);
  sigaddset(&stop_set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_set, nullptr);

  const char* stars = "**************************************************";
  std::fprintf(stderr, "%s\n\r", stars);
  std::fprintf(stderr, "Zoved Aravar Start up date(%s) Time(%s)\n\r", __DATE__, __TIME__);
  std::fprintf(stderr, "%s\n\r", stars);
  // A save killed before its rename left its temporary (the MAC address files
  // and the DHCP server files are written through file + ".tmp").
  remove_stale_temps({{unit_path("/management"), {"mac_addr*.cfg"}, {}}, {unit_path("/etc/dhcp"), {"dhcpd_*.conf"}, {}}});

  run({"rmmod", "imxdriver_drv.ko"});
  run({"insmod", unit_path("/imxdriver_drv.ko")});

  formatUserPartitions();

  const std::string sd_dev = unit_path("/dev/mmcblk1p1"), sd_dir = unit_path("/sd1");
  if (fs::exists(sd_dev) && !is_mounted(sd_dir)) {
    std::error_code ec;
    fs::create_directories(sd_dir, ec);
    run({"mount", "-o", "sync", sd_dev, sd_dir});
    if (!is_mounted(sd_dir))
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR fail mount sd1 cmd(mount -o sync %s %s), dir(%s) \n\r",
                      __FUNCTION__, __LINE__, sd_dev.c_str(), sd_dir.c_str(), sd_dir.c_str());
  }

  systemlog_set_mask(7);
  log_handle_t* log_handle = logfile_init();

  // One update at a time: the start-up check is busy too (a command 251
  // meanwhile is refused); the update clears the flag when it ends.
  set_update_state(1);
  update_version();

  // "/sd1" stays mounted until an update thread that uses it has ended.
  if (fs::exists(sd_dev) && is_mounted(sd_dir)) update_sd_unmount_when_free();

  auto* cfg = new qbxr_cfg();
  ex_qbrx_cfg = cfg;
  cfg->read_cfg();
  publish_config(cfg);

  mountRecordPartition();

  const std::string old_mac = unit_path("/management/mac_addr.cfg");
  if (fs::exists(old_mac)) {
    if (::rename(old_mac.c_str(), unit_path("/management/mac_addr1.cfg").c_str()) != 0)
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR cannot rename %s\n", __FUNCTION__, __LINE__, old_mac.c_str());
    ::sync();
  }

  struct sigaction sa{};
  sa.sa_sigaction = sighandler;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  init_network();
  init_web_server();

  for (const auto& line : read_program_list()) start_listed_program(line);

  OS_MSleep(1000);
  control_servers_start();
  if (dizez_task_start() != 0) systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR guard task\n", __FUNCTION__, __LINE__);

  timespec turn{1, 0};
  while (!g_finish) {
    siginfo_t info{};
    const int sig = sigtimedwait(&stop_set, &info, &turn);
    if (sig > 0) {
      std::fprintf(stderr, "Received signal %d\n", sig);
      sighandler(sig, &info, nullptr);
    }
  }

  std::printf("******Exit\n");
  std::fflush(stdout);
  dizez_task_stop();
  control_servers_stop();
  // Nothing restarts them any more: end the programs this supervisor started.
  stop_started_programs(PROGRAM_STOP_MS);
  network_stop();
  term_network();
  logfile_term(log_handle);
  ex_qbrx_cfg = nullptr;
  publish_config(nullptr);
  delete cfg;
  return 0;
}

}  // namespace dz
