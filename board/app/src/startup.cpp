// Start-up of the board program in its fixed order, and the shutdown that a
// stop signal triggers. The signal handler only records the signal; the
// shutdown runs once on the thread "qbrx_stop".
#include "startup.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "app_names.h"
#include "audio_patch.h"
#include "board_id.h"
#include "board_storage.h"
#include "cfg_records.h"
#include "cmd_runner.h"
#include "console/cli.h"
#include "console/console_commands.h"
#include "control_board.h"
#include "control_remote.h"
#include "gpio_leds.h"
#include "heartbeat.h"
#include "media_binding.h"
#include "merid/merid_manager.h"
#include "merid_cfg/merid_cfg.h"
#include "merid_edition/merid_edition.h"
#include "minor_services.h"
#include "oslite.h"
#include "qbrx_imp.h"
#include "qbxr_cfg.h"
#include "reset_button.h"
#include "stale_temps.h"
#include "systemlog.h"
// --- camera set-up ---
#include "camera_setup.h"
// --- end of camera set-up ---
#include "time_sync.h"
#include "unit_paths.h"
#include "web/web_login.h"
// --- ONVIF glue ---
#include "onvif_qbrx.h"
// --- end ONVIF glue ---
// --- panorama personality ---
#include "panorama.h"
#include "os_thread.h"
// --- end of panorama personality ---
// --- TRVX personality ---
#include "trvx/trvx.h"
// --- end of TRVX personality ---
#include "hvk/hvk_main.h"
#include "nas/nas_server.h"
#include "quorril/quorril.h"
// --- Tavin personality ---
#include "tavin/tavin_app.h"
// --- end of Tavin personality ---

int32_t StartApp = -1;
std::atomic<int> g_discover_me_task_active{0};
qbrx_imp* m_qbrximp = nullptr;

// The control servers (null when not started or when their port could not be opened).
ctl_server_t* g_ctl_udp = nullptr;
ctl_server_t* g_ctl_json = nullptr;
ctl_server_t* g_ctl_serial[10] = {};

namespace {

constexpr int kUartControlPorts = 10;
constexpr int kResetButtonBoard = 1;
constexpr int kAppNas = 3;
constexpr int kAppMicrohard = 5;
constexpr int kAppPyrrin = 6;
constexpr int kAppHvk = 7;
constexpr int kAppKolvet = 8;
// The test console runs with two or more arguments after the program name.
constexpr int kConsoleArgc = 3;
constexpr int kIdleStepMs = 2000;
// A console command in progress ends before the shutdown frees what it uses
// (the longest, wifiscan, waits at most 30 s and ends early on a stop).
constexpr int kConsoleStopWaitMs = 35000;

std::atomic<int> g_finish{0};
// A stop signal that arrives during the start-up is served once the start-up
// is complete, so the shutdown never runs beside a half-built program.
std::mutex g_started_mutex;
std::condition_variable g_started_cv;
bool g_started = false;
int g_signal_pipe[2] = {-1, -1};
std::thread g_stop_thread;
// The mount thread reports nothing back to the start-up.
mount_event_t g_mount_event{nullptr};

// One line for a start-up step whose code is not part of this program yet.
void skip_step(const char* what) {
  systemlog_event(SYSTEMLOG_DEFAULT, "%s.%d skipped: %s\n\r", "qbrx_main", __LINE__, what);
}

template <class T>
T* rec(int slot) {
  return ex_qbrx_cfg ? ex_qbrx_cfg->at<T>(slot) : nullptr;
}

int configured_app() {
  auto* a = rec<app_in_board>(SLOT_app_in_board);
  return a ? a->app : 0;
}

uint64_t log_bits() {
  auto* l = rec<log_params>(SLOT_log_params);
  return l ? l->log_bits : 0;
}

const vexaapi_t* api() { return g_board_media.api; }

// The only work of the handler: hand the signal to the stop thread.
void sighandler(int sig, siginfo_t*, void*) {
  if (sig == SIGPIPE) return;
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  if (g_signal_pipe[1] >= 0) (void)!::write(g_signal_pipe[1], &b, 1);
  errno = saved;
}

// Removes the files directly in `dir` (as "rm dir/*" would; sub-folders stay).
void remove_files_in(const std::string& dir) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.path().filename().string().front() == '.') continue;
    std::error_code ec2;
    if (!e.is_directory(ec2)) std::filesystem::remove(e.path(), ec2);
  }
}

void make_dir(const char* abs_path) {
  std::error_code ec;
  std::filesystem::create_directories(unit_path(abs_path), ec);
  if (ec) std::fprintf(stderr, "%s.%d mkdir %s: %s\n\r", __FUNCTION__, __LINE__, abs_path, ec.message().c_str());
}

void set_gpio_list(const int (*pins)[2], int count) {
  for (int i = 0; i < count; ++i) configure_gpio(pins[i][0], "out", pins[i][1], "write");
}

void set_power_down_devices(int app, int board) {
  if (app != kAppPyrrin || board != 9) return;
  static const int pins[][2] = {{87, 1}, {11, 0}, {10, 0}, {13, 1}, {127, 0}, {84, 0}, {8, 0}, {132, 0}};
  set_gpio_list(pins, 8);
}

void set_board_init_gpio(int board) {
  if (board != 10) return;
  static const int pins[][2] = {{132, 1}, {120, 0}};
  set_gpio_list(pins, 2);
}

void start_uart() {
  for (int n = 0; n < kUartControlPorts; ++n) {
    auto* u = rec<uart_cmd_cfg>(SLOT_uart_cmd_cfg + n);
    if (!u || u->state != 1) continue;
    g_ctl_serial[n] = init_serial_control_remote(n);
    if (!g_ctl_serial[n]) std::fprintf(stderr, "%s.%d serial control server %d not started\n\r", "main", __LINE__, n);
  }
}

// The control servers end before the board core they call is deleted.
void stop_control_servers() {
  term_control_remote(g_ctl_udp);
  g_ctl_udp = nullptr;
  term_jason_control_remote(g_ctl_json);
  g_ctl_json = nullptr;
  for (auto*& h : g_ctl_serial) {
    term_serial_control_remote(h);
    h = nullptr;
  }
  control_bind_board(nullptr);
}

void run_ntp() {
  auto* ts = rec<time_source>(SLOT_time_source);
  auto* ntp = rec<ntp_params>(SLOT_ntp_params);
  const int offset = ts ? ts->offset : 0;
  systemlog_event(SYSTEMLOG_DEFAULT, "%s.%d offset(%d)\n\r", "run_ntp", __LINE__, offset);
  if (ntp && ntp->ntp_enable != 0) setup_ntp(ntp->ip.c_str(), offset * 3600);
}

void write_lowmem_reserve_ratio() {
  const std::string path = unit_path("/proc/sys/vm/lowmem_reserve_ratio");
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f || std::fputs("1\n", f) < 0) {
    std::fprintf(stderr, "%s.%d cannot write %s: %s\n\r", __FUNCTION__, __LINE__, path.c_str(), strerror(errno));
  }
  if (f) std::fclose(f);
}

void start_web_server() {
  make_dir("/var/log/lighttpd");
  remove_files_in(unit_path("/var/log/lighttpd"));
  // The login include and password file are in place before lighttpd reads them.
  WebLogin::getLoginEnable();
  cmdr_run({"lighttpd", "-f", "/etc/lighttpd/lighttpd.conf", "-m", "/usr/lib/lighttpd"});
}

void start_samba() {
  cmdr_run({"killall", "smbd"});
  cmdr_run({"killall", "nmbd"});
  make_dir("/var/log/samba");
  cmdr_run({"smbd", "-D"});
  cmdr_run({"nmbd", "-D"});
}

// Log classes a personality adds, and whether the mask is applied.
// start/stop: the personality's functions (null while its code is not built).
struct personality_t {
  int id;
  uint64_t log_classes;
  bool apply_mask;
  const char* start;
  void (*start_fn)();
  void (*stop_fn)();
};
static const personality_t kPersonalities[] = {
    {1, 0x78019, true, "personality 1 (start_quad_dvr_app)", [] { tavin_bind_board(m_qbrximp); start_quad_dvr_app(); },
     stop_quad_dvr_app},
    {2, 0x180001, false, "personality 2 (start_trvx_app)", nullptr, nullptr},
    {3, 0, false, "personality 3 (start_nas_control_app)", start_nas_control_app, stop_nas_control_app},
    {4, 0x1D, true, "personality 4 (quorril_start_app)", [] { quorril_bind_board(m_qbrximp); quorril_start_app(); }, quorril_stop_app},
    {6, 0x60000D, true, "personality 6 (start_merid_app)", start_merid_app, stop_merid_app},
    {7, 0, false, "personality 7 (start_hvk_app)", [] { hvk_bind_board(m_qbrximp); start_hvk_app(); }, stop_hvk_app},
    {8, 0x60000D, true, "personality 8 (start_merid_app)", start_merid_app, stop_merid_app},
    {9, 0, false, "personality 9 (start_panorama_app)", nullptr, nullptr},
};
// The personality this program started (null: none of the table's functions).
const personality_t* g_started_personality = nullptr;

void apply_log_mask(uint64_t mask) {
  systemlog_set_mask(mask);
  if (api()) api()->SetSystemMask(static_cast<unsigned>(mask & 0xFFFFFFFFu));
}

void start_personality(int app) {
  for (const auto& p : kPersonalities) {
    if (p.id != app) continue;
    if (p.log_classes) {
      if (auto* l = rec<log_params>(SLOT_log_params)) {
        l->log_bits |= p.log_classes;
        if (p.apply_mask) apply_log_mask(l->log_bits);
      }
    }
    // --- panorama personality ---
    if (app == 9) {
      start_panorama_app(m_qbrximp);
      return;
    }
    // --- end of panorama personality ---
    // --- TRVX personality ---
    if (app == 2) {
      start_trvx_app(m_qbrximp);
      return;
    }
    // --- end of TRVX personality ---
    if (!p.start_fn) {
      skip_step(p.start);
      return;
    }
    // The Merid editions reach the board core and the application id
    // through bindings of their own.
    if (app == 6 || app == 8) {
      merid_bind_board(m_qbrximp);
      merid_cfg_set_app_id_provider(get_app_id);
    }
    g_started_personality = &p;
    p.start_fn();
    return;
  }
}

// The shutdown, in its fixed order; runs once.
void shutdown_unit(int sig) {
  std::printf("Received signal %d\n", sig);
  std::fflush(stdout);
  g_discover_me_task_active.store(0);
  if (g_started_personality && g_started_personality->stop_fn) g_started_personality->stop_fn();
  merid_bind_board(nullptr);
  // --- panorama personality ---
  stop_panorama_app();  // closes only the streams it opened (none unless id 9 started it)
  // --- end of panorama personality ---
  // --- TRVX personality ---
  stop_trvx_app();  // its threads use the media library: they end before its shutdown
  // --- end of TRVX personality ---
  if (api()) api()->InitVexaApi(0);
  stop_control_servers();
  dizez_task_stop();
  reset_factroy_join();
  audio_patch_join();
  StorageFormatJoin();
  // A USB export still waiting for its medium would restart the mount thread.
  if (m_qbrximp) m_qbrximp->stop_later_steps();
  Stop_Mount_Task();
  storage_keeper_stop();
  // The board core stops the ONVIF server first thing in its destruction.
  delete m_qbrximp;
  m_qbrximp = nullptr;
  // --- ONVIF glue ---
  onvif_bind_qbrx(nullptr);
  // --- end ONVIF glue ---
  // Streams still open in the media library (the Quorril recorder's channels,
  // which it keeps for the life of the process; a recording started from the
  // console) end here: their recordings close their files before the disks
  // are unmounted, and their threads are joined before the exit frees what
  // they use.
  if (api()) api()->Term();
  systemlog_term();
  cmdr_run({"umount", unit_path("/sd1")});
  cmdr_run({"umount", unit_path("/sda1")});
  std::fprintf(stderr, "die ***************\n\r");
  OS_MSleep(1000);
}

void stop_thread_main() {
  pthread_setname_np(pthread_self(), "qbrx_stop");
  try {
    unsigned char b = 0;
    for (;;) {
      const ssize_t n = ::read(g_signal_pipe[0], &b, 1);
      if (n == 1) break;
      if (n < 0 && errno == EINTR) continue;
      return;  // pipe closed: nothing to do
    }
    // --- Tavin personality ---
    // Its start-up may wait for a medium: the stop ends that wait first.
    if (StartApp == 1) quad_dvr_app_stop_requested();
    // --- end of Tavin personality ---
    {
      std::unique_lock<std::mutex> lk(g_started_mutex);
      g_started_cv.wait(lk, [] { return g_started; });
    }
    // The console's reader returns and its command in progress ends before
    // the board core goes away.
    if (!TesttoolStop(kConsoleStopWaitMs))
      std::fprintf(stderr, "%s.%d console command still running\n\r", "qbrx_stop", __LINE__);
    console_commands_stop();
    shutdown_unit(b);
    console_bind_board(nullptr);
  } catch (...) {
    std::fprintf(stderr, "%s.%d shutdown ended by an exception\n\r", "qbrx_stop", __LINE__);
  }
  {
    std::lock_guard<std::mutex> lk(g_started_mutex);
    g_finish.store(1);
  }
  g_started_cv.notify_all();
}

void install_signals() {
  if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "%s.%d signal pipe: %s\n\r", __FUNCTION__, __LINE__, strerror(errno));
    return;
  }
  ::fcntl(g_signal_pipe[1], F_SETFL, O_NONBLOCK);
  g_stop_thread = OS_StartThread("qbrx_stop", stop_thread_main);
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = sighandler;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGPIPE, &sa, nullptr);
}

void print_banner() {
  systemlog_print(SYSTEMLOG_DEFAULT, "%s.%d Start QBRX\n\r", "main", __LINE__);
  const std::string stars(50, '*');
  std::fprintf(stderr, "%s\n\r", stars.c_str());
  std::fprintf(stderr, "%s.%d Start up date(%s) Time(%s)\n\r", "main", __LINE__, __DATE__, __TIME__);
  std::fprintf(stderr, "%s\n\r", stars.c_str());
}

}  // namespace

int remove_unfinished_saves() {
  // The files this program saves through a temporary beside them (unit
  // paths): `fixed` through file + ".tmp", `random` through a mkstemp name.
  struct saved_in {
    const char* dir;
    std::vector<std::string> fixed;
    std::vector<std::string> random;
  };
  static const saved_in kSaves[] = {
      {"/management",
       {"cfg.txt", "qbrx_*.cfg", ".password", "pwd", "APP_RUN", "ipsec.conf", "ipsec.secrets", "strongswan.conf",
        "MODEMAPN"},
       {"event_data.bin", "event_data.cfg", "resume_events.bin", "pyrrin*.cfg", "kolvat*.cfg"}},
      {"/management/bin", {"data.bin"}, {}},
      {"/",
       {"nas_part", "camera2.cfg", "model_ai.cfg", "uart.cfg", "codec.cfg", "vcodec.cfg", "storage.cfg",
        "encoding_quality_8mh.cfg", "encoding_quality_4mh.cfg", "wifi.cfg", "onvif.cfg", "ai_event_setup.bin"},
       {}},
      {"/etc", {"wpa_supplicant.conf", "hostapd.conf", "qmi-network.conf"}, {".s3cfg"}},
      {"/etc/dhcp", {"dhcpd_wlan.conf"}, {}},
      {"/etc/lighttpd", {"passwd_temp"}, {}},
      {"/etc/lighttpd/conf.d", {"web_login.conf"}, {}},
      {"/etc/lighttpd/cert", {"lighttpd.pem"}, {}},
  };
  std::vector<stale_temp_rule> rules;
  for (const auto& s : kSaves) rules.push_back({unit_path(s.dir), s.fixed, s.random});
  // The AI class list is saved by its relative name, in the working folder.
  rules.push_back({".", {"aiEncodeClassCfg.bin"}, {}});
  return remove_stale_temps(rules);
}

int qbrx_main(int argc, char** argv) {
  (void)argv;
  // Streaming and control clients come and go on threads of their own.
  OS_BoundMallocArenas();
  // The Merid editions build their components from their own list (whether
  // started as the personality or from the test console).
  merid_components() = merid_default_components();
  // 1-2. Banner and configuration.
  print_banner();
  // A save killed before its rename left its temporary: nothing else takes it away.
  remove_unfinished_saves();
  ex_qbrx_cfg = new qbxr_cfg();
  // 3. The supervisor restarts the decode server.
  cmdr_run({"killall", "vexa_codec.out"}, cmdr_opts{CMDR_BACKGROUND});
  // 4. The run file wins over the configuration file.
  auto* app_rec = rec<app_in_board>(SLOT_app_in_board);
  if (app_rec) app_rec->app = get_app_id();
  ex_qbrx_cfg->read_cfg();
  app_rec = rec<app_in_board>(SLOT_app_in_board);
  if (app_rec) app_rec->app = get_app_id();
  const int app = configured_app();
  // 5. Board id and log mask.
  int board = 0;
  get_board_id(board);
  systemlog_set_mask(log_bits());
  systemlog_print(SYSTEMLOG_DEFAULT, "%s.%d start qbrx version(%d) app_id(%d)\n\r", "main", __LINE__,
                  QBRX_BRD_VERSION, app);
  // 6. Web server (the Merid editions start their own).
  if (get_app_id() != kAppPyrrin && get_app_id() != kAppKolvet) start_web_server();
  // 7-9. Board set-up.
  set_power_down_devices(app, board);
  set_board_init_gpio(board);
  start_uart();
  // 10. Stop signals.
  install_signals();
  // 11-12. Time and memory reserve.
  run_ntp();
  write_lowmem_reserve_ratio();
  // 13-14. Media library.
  const char* why = nullptr;
  if (board_media_bind("/libvexadvr.so", &why) != 0) {
    std::fprintf(stderr, "libvexadvr.so error %s\n\r", why ? why : "");
  }
  board_services_bind_media(g_board_media.api);
  if (api()) {
    api()->SetSystemMask(static_cast<unsigned>(log_bits() & 0xFFFFFFFFu));
  } else {
    std::fprintf(stderr, "ERROR MISSING SIMBOLES ***********m_vexaapi***** error(%s)\n\r",
                 why ? why : "symbol m_vexaapi not found");
  }
  // 15. Board core and cameras.
  g_discover_me_task_active.store(1);
  m_qbrximp = new qbrx_imp();
  setup_cameras();
  // 16. Storage mount thread.
  if (app != kAppNas && Start_Mount_Task(&g_mount_event) != 0)
    std::fprintf(stderr, "%s.%d storage mount thread not started\n\r", "main", __LINE__);
  // 17. Capture device watch.
  if (api()) api()->InitVexaApi(1);
  // 18. Control servers.
  control_bind_board(m_qbrximp);
  // --- ONVIF glue ---
  onvif_bind_qbrx(m_qbrximp);
  // --- end ONVIF glue ---
  g_ctl_udp = init_control_remote(0);
  if (!g_ctl_udp) std::fprintf(stderr, "%s.%d control server on port 3100 not started\n\r", "main", __LINE__);
  g_ctl_json = init_jason_control_remote();
  if (!g_ctl_json) std::fprintf(stderr, "%s.%d JSON control server on port 3030 not started\n\r", "main", __LINE__);
  // 19. Heartbeat.
  if (app == kAppMicrohard) set_app_name("Microhard");
  if (dizez_task_start() != 0) std::fprintf(stderr, "%s.%d Dizez_task not created\n\r", "main", __LINE__);
  StartApp = app;
  // 20-21. Samba, user partitions, audio codec.
  start_samba();
  setup_partition(ex_qbrx_cfg);
  audio_patch_thread();
  OS_MSleep(100);
  // 22. Reset button.
  if (board == kResetButtonBoard && app != kAppHvk) reset_factroy_thread();
  // 23. Board registers.
  cmdr_run({"i2cset", "1", "72", "a", "0xf", "-y"});
  cmdr_run({"i2cset", "1", "72", "9", "0xf", "-y"});
  // 24-25. Board core, then the personality.
  m_qbrximp->start();
  start_personality(app);
  {
    std::lock_guard<std::mutex> lk(g_started_mutex);
    g_started = true;
  }
  g_started_cv.notify_all();
  // 26. The test console, then idle until the shutdown has run. The console
  // ends on EXIT, at the end of its input or at a stop signal.
  if (argc >= kConsoleArgc) {
    console_bind_board(m_qbrximp);
    TesttoolInit();
    RegisterDebug();
    TesttoolRun();
    std::unique_lock<std::mutex> lk(g_started_mutex);
    while (g_finish.load() == 0) g_started_cv.wait_for(lk, std::chrono::milliseconds(kIdleStepMs));
  } else {
    // The main thread sleeps until the shutdown has run (no periodic wake).
    std::unique_lock<std::mutex> lk(g_started_mutex);
    g_started_cv.wait(lk, [] { return g_finish.load() != 0; });
  }
  if (g_stop_thread.joinable()) g_stop_thread.join();
  term_cameras();
  return 0;
}
