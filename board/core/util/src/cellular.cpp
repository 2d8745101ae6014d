// The older cellular path over uqmi: a connection task per switch-on, the
// modem's addresses applied to wwan<n>, and the signal-quality marks.
#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "cfg_records.h"
#include "cmd_runner.h"
#include "net_utils.h"
#include "oslite.h"
#include "qbxr_cfg.h"
#include "systemlog.h"
#include "unit_paths.h"
#include "util/board_util.h"

namespace {

constexpr size_t k_report_max = 500;      // bytes of a uqmi report that are read
constexpr int k_last_pass = 102;          // the task gives up when the pass number reaches this
constexpr int k_reconnect_after = 20;     // passes after which a check starts the network again
constexpr int k_modem_step = 2;           // modems are numbered 0, 2, 4, 6
constexpr int k_modem_max = 6;
constexpr unsigned k_task_stack = 64 * 1024;
constexpr int k_settings_values = 5;      // address, two name servers, gateway, mask

// active is the wish that the task run, running tells whether its loop is still going, and
// have_task stays true until the task is joined. have_task with running false therefore means a
// task that ended by itself. apn is written only while no task exists, so the task reads it
// without a lock.
struct CellState {
  std::mutex run_mutex;  // one switch at a time
  std::mutex wait_mutex;
  std::condition_variable wake;
  std::atomic<bool> active{false};
  std::atomic<bool> running{false};
  OS_TASK task = 0;
  bool have_task = false;
  std::string apn;
};
CellState g_cell;

std::string wdm_path(int n) { return unit_path("/dev/cdc-wdm" + std::to_string(n)); }
std::string wwan(int n) { return "wwan" + std::to_string(n); }

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Waits ms milliseconds unless the task is switched off first; true when still on.
bool pause_ms(int ms) {
  std::unique_lock<std::mutex> lock(g_cell.wait_mutex);
  // The predicate is tested before sleeping, so a switch-off that came earlier returns at once,
  // and a spurious wake-up does not shorten the pause.
  g_cell.wake.wait_for(lock, std::chrono::milliseconds(ms), [] { return !g_cell.active.load(); });
  return g_cell.active.load();
}

// A uqmi report, at most k_report_max bytes; false when the command failed to run.
bool uqmi_report(int n, const char* what, std::string& out) {
  out.clear();
  cmdr_opts o;
  o.flags = CMDR_CAPTURE | CMDR_DISCARD_ERR;
  o.out = &out;
  o.timeout_ms = 10000;
  const int r = cmdr_run({"uqmi", "-d", wdm_path(n), what}, o);
  if (out.size() > k_report_max) out.resize(k_report_max);
  return r == 0;
}

void quiet(const std::vector<std::string>& argv) {
  cmdr_opts o;
  o.flags = CMDR_QUIET;
  o.timeout_ms = 10000;
  cmdr_run(argv, o);
}

// Leading decimal integer of text (optional sign); false without a digit.
bool leading_int(const std::string& text, int& value) {
  const char* s = text.c_str();
  while (*s == ' ' || *s == '\t') ++s;
  char* end = nullptr;
  // strtol sets errno only on an error, so a stale value must be cleared for the overflow check
  // below to mean anything.
  errno = 0;
  const long v = std::strtol(s, &end, 10);
  if (end == s || errno != 0) return false;
  value = static_cast<int>(v);
  return true;
}

// Steps each modem through a state machine: 0 waits for the device, 1 starts the network, 2 polls
// for settings, 3 configures the interface, 4 pauses and 5 moves to the next modem. It ends when
// no next modem is found, when active is cleared, or when the pass count r, shared by all modems,
// reaches its limit. As r starts at 1, that is after 101 passes.
void* cellular_Task(void*) {
  pthread_setname_np(pthread_self(), "cellular_Task");
  int n = 0, k = 0, r = 1, state = 0;
  std::string out;
  for (;;) {
    bool show = true;
    bool done = false;
    switch (state) {
      case 0:
        quiet({"ifconfig", wwan(n), "down"});
        // Only modem 0 is waited for, at about one second per pass; the others are entered at
        // state 1 once their device exists.
        if (!exists(wdm_path(n))) {
          pause_ms(1000);
          show = false;
        } else {
          pause_ms(500);
          state = 1;
        }
        break;
      case 1:
        quiet({"uqmi", "-d", wdm_path(n), "--start-network", g_cell.apn, "--autoconnect"});
        pause_ms(500);
        state = 2;
        break;
      case 2: {
        const bool ran = uqmi_report(n, "--get-current-settings", out);
        // An empty report, or one that says "Out of call", counts as not connected.
        const bool connected = ran && !out.empty() && out.find("Out of call") == std::string::npos;
        if (connected) std::fprintf(stderr, "%s.%d set cellular network success\n\r", "cellular_Task", __LINE__);
        pause_ms(500);
        if (r - 1 > k_reconnect_after) state = 1;
        else if (connected) state = 3;
        else show = false;
        break;
      }
      case 3:
        // The interface has to be up before set_sellular_interface can add a default route through
        // it.
        quiet({"ifconfig", wwan(n), "up"});
        pause_ms(500);
        set_sellular_interface(n);
        pause_ms(500);
        state = 4;
        break;
      case 4:
        pause_ms(500);
        state = 5;
        break;
      default:
        // k = 1, 2, 3 gives modems 2, 4, 6, and k = 4 gives 8, which ends the task. A missing
        // device also ends the search instead of being skipped.
        ++k;
        n = k_modem_step * k;
        if (n <= k_modem_max && exists(wdm_path(n))) {
          pause_ms(500);
          state = 1;
        } else {
          done = true;
        }
        break;
    }
    if (done) break;
    if (show) std::fprintf(stderr, "%s.%d state(%d) delay(%d)\n\r", "cellular_Task", __LINE__, state, r / 2);
    // Checked once per pass; a switch-off also cuts the pauses short, so this point is reached
    // soon.
    if (!g_cell.active.load()) break;
    if (++r == k_last_pass) {
      std::fprintf(stderr, "%s.%d set cellular network failed\n\r", "cellular_Task", __LINE__);
      break;
    }
  }
  g_cell.running.store(false);
  return nullptr;
}

// Without a configuration record the mode is 0, which means off, and the access point name is
// "internet".
void read_settings(int& mode, std::string& apn) {
  mode = 0;
  apn = "internet";
  const cell_network_setup* c = ex_qbrx_cfg ? ex_qbrx_cfg->at<cell_network_setup>(SLOT_cell_network_setup) : nullptr;
  if (c) {
    mode = c->mode;
    apn = c->apn;
  }
}

}  // namespace

bool cellular_task_running() { return g_cell.running.load(); }

// Brings the task in line with the configured mode: joins one that ended by itself, starts one, or
// stops the running one. If a task is already running and the mode is still non-zero nothing
// changes, so a new apn takes effect only at the next start. The result is 0 in every case, even
// when the task could not be created.
int set_cellular_network() {
  std::lock_guard<std::mutex> lock(g_cell.run_mutex);
  int mode = 0;
  std::string apn;
  read_settings(mode, apn);
  // A task that ended by itself is joined before a new one starts.
  if (mode != 0 && g_cell.have_task && !g_cell.running.load()) {
    g_cell.active.store(false);
    OS_TaskDelete(g_cell.task);
    g_cell.have_task = false;
    g_cell.task = 0;
  }
  if (mode != 0 && !g_cell.have_task) {
    g_cell.apn = apn;
    g_cell.active.store(true);
    // Set before the task is created; a later store could overwrite the false that a quickly
    // ending task leaves.
    g_cell.running.store(true);
    g_cell.task = OS_TaskCreate(k_task_stack, "cellular_Task", cellular_Task, 0, nullptr);
    if (!g_cell.task) {
      g_cell.active.store(false);
      g_cell.running.store(false);
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d cellular task not started\n\r", __FUNCTION__, __LINE__);
      return 0;
    }
    g_cell.have_task = true;
  } else if (mode == 0 && g_cell.have_task) {
    {
      // Clearing active under wait_mutex ensures that a task between its predicate test and its
      // sleep cannot miss the wake-up.
      std::lock_guard<std::mutex> wl(g_cell.wait_mutex);
      g_cell.active.store(false);
    }
    g_cell.wake.notify_all();
    // Joined before the interfaces go down, so the task cannot bring one up again afterwards.
    OS_TaskDelete(g_cell.task);
    for (int n = 0; n <= k_modem_max && exists(wdm_path(n)); n += k_modem_step) {
      quiet({"ifconfig", wwan(n), "down"});
      quiet({"uqmi", "-d", wdm_path(n), "--stop-network", "-1", "--autoconnect"});
    }
    g_cell.task = 0;
    g_cell.have_task = false;
  }
  return 0;
}

std::vector<std::string> cellular_settings_values(const std::string& report) {
  std::vector<std::string> values;
  const size_t at = report.find("ip\":");
  if (at == std::string::npos) return values;
  size_t pos = at;
  while (values.size() < k_settings_values && pos < report.size()) {
    size_t eol = report.find('\n', pos);
    if (eol == std::string::npos) eol = report.size();
    const std::string line = report.substr(pos, eol - pos);
    const size_t colon = line.find(':');
    const size_t quote = line.rfind('"');
    values.push_back(colon != std::string::npos && quote != std::string::npos && quote >= colon + 3
                         ? line.substr(colon + 3, quote - colon - 3)
                         : std::string());
    pos = eol + 1;
  }
  return values;
}

void set_sellular_interface(int n) {
  std::string out;
  uqmi_report(n, "--get-current-settings", out);
  const std::vector<std::string> values = cellular_settings_values(out);
  uint32_t addr = 0, gw = 0, mask = 0;
  // All three addresses are checked before the first command, so a bad report leaves the interface
  // as it was. Values 1 and 2, the name servers, are not applied.
  if (values.size() < k_settings_values || !parse_ipv4_strict(values[0].c_str(), &addr) ||
      !parse_ipv4_strict(values[3].c_str(), &gw) || !parse_ipv4_strict(values[4].c_str(), &mask)) {
    systemlog_print(SYSTEMLOG_WARNING, "%s.%d modem report without a usable address, gateway and mask\n\r",
                    __FUNCTION__, __LINE__);
    return;
  }
  // The address goes first, because the gateway is reachable only once the interface has its
  // subnet.
  quiet({"ifconfig", wwan(n), values[0], "netmask", values[4]});
  quiet({"route", "add", "default", "gw", values[3], wwan(n)});
}

// Each bound belongs to the better mark: -70 gives 3, -71 gives 2 and -96 gives 0.
int cellular_strength_mark(int rssi) {
  if (rssi >= -70) return 3;
  if (rssi >= -85) return 2;
  if (rssi >= -95) return 1;
  return 0;
}

// Judges the magnitude, so the sign does not matter: -12 gives 3 and -60 gives 1.
int cellular_ecio_mark(int ecio) {
  const long m = std::labs(static_cast<long>(ecio));
  if (m < 15) return 3;
  if (m < 60) return 2;
  if (m < 90) return 1;
  return 0;
}

// All marks start at 0 and stay so without "rssi". Once "rssi" is found the status becomes 1, even
// if its number cannot be read, in which case the strength stays 0.
void cellular_signal_marks(const std::string& out, int* status, int* strength, int* ecio_mark) {
  *status = *strength = *ecio_mark = 0;
  const size_t rs = out.find("rssi");
  if (rs == std::string::npos) {
    std::fprintf(stderr, "%s.%d no info\n\r", "get_cellular_net_status", __LINE__);
    return;
  }
  // Takes the text from two characters after the next colon, past the colon and a space, up to
  // end_char or the end of the report: "rssi": -67, gives -67. The size check keeps substr within
  // range.
  auto field = [&out](size_t from, char end_char) {
    const size_t colon = out.find(':', from);
    if (colon == std::string::npos || colon + 2 > out.size()) return std::string();
    size_t end = out.find(end_char, colon + 2);
    if (end == std::string::npos) end = out.size();
    return out.substr(colon + 2, end - colon - 2);
  };
  const std::string rssi_text = field(rs, ',');
  int rssi = 0;
  if (leading_int(rssi_text, rssi)) *strength = cellular_strength_mark(rssi);
  std::fprintf(stderr, "%s.%d rssid(%s) num(%d)\n\r", "get_cellular_net_status", __LINE__, rssi_text.c_str(), rssi);
  const size_t ec = out.find("ecio");
  if (ec != std::string::npos) {
    // Cut at the line end, so a trailing comma may remain; leading_int ignores what follows the
    // digits.
    const std::string ecio_text = field(ec, '\n');
    int ecio = 0;
    if (leading_int(ecio_text, ecio)) *ecio_mark = cellular_ecio_mark(ecio);
    std::fprintf(stderr, "%s.%d ecio(%s) num(%d)\n\r", "get_cellular_net_status", __LINE__, ecio_text.c_str(), ecio);
  }
  std::fprintf(stderr, "%s.%d ecio-remarking(%d) strength-remarking(%d)\n\r", "get_cellular_net_status", __LINE__,
               *ecio_mark, *strength);
  *status = 1;
}

// Asks modem 0 only. A query that yields no text ends as status 0 with both marks 0.
int get_cellular_net_status(int* status, int* strength, int* ecio_mark) {
  std::string out;
  uqmi_report(0, "--get-signal-info", out);
  cellular_signal_marks(out, status, strength, ecio_mark);
  return 0;
}
