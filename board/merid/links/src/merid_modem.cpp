// MeridModemImp: lifecycle, the state machine and the turn watchdog.
#include "merid_links/merid_modem.h"

#include <sys/stat.h>

#include <cstdio>
#include <vector>

#include "cellular/modem_at.h"
#include "cellular/modem_power.h"
#include "cellular/radio_quality.h"
#include "cmd_runner.h"
#include "merid/merid_log.h"
#include "merid/merid_manager.h"
#include "merid_cfg/merid_cfg.h"
#include "merid_cfg/merid_cfg_groups.h"
#include "net_utils.h"
#include "os_thread.h"
#include "oslite.h"
#include "systemlog.h"
#include "uart.h"
#include "unit_paths.h"

using namespace cellular;

namespace {

constexpr size_t kToolOutputMax = 64 * 1024;
constexpr const char* kQmiNetDir = "/sys/class/net/wwan0/qmi";

bool exists(const std::string& abs) {
  struct stat st;
  return ::stat(unit_path(abs).c_str(), &st) == 0;
}

void run(const std::vector<std::string>& argv) { cmdr_run(argv); }

// The card status through qmicli; empty when the tool cannot be started.
std::string card_status() {
  std::string out;
  cmdr_opts o;
  // The tool's error output is dropped so that only the card report reaches sim_card_ready().
  o.flags = CMDR_CAPTURE | CMDR_DISCARD_ERR;
  o.out = &out;
  if (cmdr_run({"qmicli", "-d", qmi_device(), "--uim-get-card-status"}, o) < 0) return {};
  if (out.size() > kToolOutputMax) out.resize(kToolOutputMax);
  return out;
}

}  // namespace

MeridModemImp::MeridModemImp(MeridManager* manager) : m_manager(manager) {
  m_quality = -1;
  if (m_manager) {
    m_log = m_manager->m_log;
    m_cfg = m_manager->m_cfg;
    p_event = m_manager->m_events;
    m_event_new = m_manager->m_events_new;
  }
  // Runs on the watchdog thread, with m_wdg_mu released. Being a public member, it can be replaced
  // by another action.
  watchdog_action = [this] {
    if (m_manager) m_manager->reboot();
  };
  loadAPN();
}

// stop() may find that a stop worker has already taken the task and return at once. Joining the
// worker afterwards makes sure the state machine has ended before the handles are closed and the
// members go away.
MeridModemImp::~MeridModemImp() {
  stop();
  join_stop_worker();
  closeUART();
}

// The thread is moved out under the lock but joined without it: the worker runs stop(), which
// needs m_life_mu, so joining with the lock held would deadlock.
void MeridModemImp::join_stop_worker() {
  std::thread w;
  {
    std::lock_guard<std::mutex> lk(m_life_mu);
    w = std::move(m_stop_worker);
  }
  if (w.joinable()) w.join();
}

void MeridModemImp::log_user(int level, const char* text) {
  if (m_log) m_log->write(level, "%s", text);
}

bool MeridModemImp::sleep_ms(int ms) { return merid_clock().sleep(m_waker, ms); }

// Switching on runs start() in the caller's thread. Switching off only raises the stop signals
// here and leaves the rest to a worker, so the caller does not wait for the state machine to end
// and the supply to go off. A call that matches the present running state starts or stops nothing.
int MeridModemImp::setEnable(int enable) {
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d enable(%d)\n\r", __FUNCTION__, __LINE__, enable);
  m_enable = enable;
  if (enable && !m_is_running.load()) {
    start();
  } else if (!enable && m_is_running.load()) {
    systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d DISCONNECTING...\n\r", __FUNCTION__, __LINE__);
    m_is_running = 0;
    m_status = MODEM_STATUS_DISCONNECTING;
    m_waker.stop();
    // An earlier worker must be joined before m_stop_worker is assigned again, since assigning to
    // a std::thread that is still joinable ends the process.
    join_stop_worker();
    std::lock_guard<std::mutex> lk(m_life_mu);
    m_stop_worker = OS_StartThread("cell_stop", [this] {
      try {
        stop();
      } catch (...) {
        std::fprintf(stderr, "%s.%d stop ended by an exception\n\r", "cell_stop", __LINE__);
      }
    });
  }
  return 0;
}

// Copies the "cellular" settings into the atomics while the configuration guard is held. If the
// group is not found, the present values stay.
void MeridModemImp::init() {
  if (m_cfg) {
    auto g = m_cfg->guard();
    CfgItem* item = nullptr;
    auto* c = m_cfg->getCFGGroupPTR("cellular", item) == 0 ? dynamic_cast<cellularCfg*>(item) : nullptr;
    if (c) {
      m_type = c->select_cel_net;
      m_is_disable_eth = c->is_disable_eth;
      m_is_select_bands = c->is_select_bands;
      m_enable_all_bands_if_fail = c->enable_all_bands_if_fail;
      // The stored setting replaces the value setEnable() has just put in m_enable, so start()
      // goes on only if the configuration enables the modem as well.
      m_enable = c->enable;
    }
  }
  // The lock is held across the save, so saveBandsListToBinaryFile() must not take m_selected_mu
  // itself.
  std::lock_guard<std::mutex> lk(m_selected_mu);
  if (!m_pending_bands.empty()) saveBandsListToBinaryFile(m_pending_bands);
}

void MeridModemImp::start() {
  loadAPN();
  init();
  if (m_enable.load() == 0) {
    systemlog_print(SYSTEMLOG_MERID_DEBUG, "%s.%d cellular is not enabled\n\r", __FUNCTION__, __LINE__);
    return;
  }
  // The earlier stop, with its power-off, is complete before the module is
  // switched on again.
  join_stop_worker();
  std::lock_guard<std::mutex> lk(m_life_mu);
  // m_task doubles as the running mark: it is set here and swapped back to 0 by stop(), both under
  // m_life_mu.
  if (m_task) return;  // already running
  m_fw_tried.clear();
  m_status = MODEM_STATUS_STARTING;
  powerModem(1);
  // The waker is reset and the run flag set before the task exists. Otherwise the new thread could
  // find the flag still 0 and leave its loop at once, or have its sleeps cut short by the previous
  // stop.
  m_waker.reset();
  m_is_running = 1;
  log_user(merid_log::INFO, "Starting cellular modem");
  m_task = OS_TaskCreate(kQualityStackBytes, "cell_manage", manage_entry, 0, this);
  if (!m_task) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d state machine not started\n\r", __FUNCTION__, __LINE__);
    m_is_running = 0;
  }
}

// An exception that left a thread's entry function would end the whole process, so it is caught
// and printed here.
void* MeridModemImp::manage_entry(void* self) {
  try {
    static_cast<MeridModemImp*>(self)->manageCellular();
  } catch (...) {
    std::fprintf(stderr, "%s.%d state machine ended by an exception\n\r", "manageCellular", __LINE__);
  }
  return nullptr;
}

// The flag and the waker come first, so that the turn in progress ends soon and the join is short.
// Swapping m_task out under the lock lets just one caller join the task and switch the supply off;
// a second caller finds 0 and returns.
void MeridModemImp::stop() {
  m_is_running = 0;
  m_waker.stop();
  pthread_t t = 0;
  {
    std::lock_guard<std::mutex> lk(m_life_mu);
    std::swap(t, m_task);
  }
  if (!t) return;  // nothing ran: the supply stays as it is
  OS_TaskDelete(t);  // joins
  // m_waker is already stopped and would cut this pause short, so the pause has a waker of its
  // own.
  MeridWaker pause;
  merid_clock().sleep(pause, 1000);
  powerModem(0);
  m_status = MODEM_STATUS_STOPPED;
}

// Removes the drivers in the reverse of the order in which modprobe_load() loads them.
void MeridModemImp::modprobe_unload() {
  run({"modprobe", "-r", "qcserial"});
  run({"modprobe", "-r", "qmi_wwan.ko"});
  run({"modprobe", "-r", "cdc-acm"});
}

void MeridModemImp::modprobe_load() {
  run({"modprobe", "cdc-acm"});
  run({"modprobe", "qmi_wwan.ko"});
  run({"modprobe", "qcserial"});
}

int MeridModemImp::openAT() {
  // The AT lock is taken before the handle lock; code that needs both must keep this order to
  // avoid a deadlock.
  std::lock_guard<std::mutex> at(m_at_mutex);
  std::lock_guard<std::mutex> lk(m_handles_mu);
  if (!m_uart_wr) m_uart_wr = openUART();
  if (!m_uart_rd) m_uart_rd = openUART();
  // When one open fails, the handle that did open is kept, and the next call tries only the
  // missing one.
  return m_uart_wr && m_uart_rd ? 0 : -1;
}

// ---- watchdog -------------------------------------------------------------

void MeridModemImp::wdg_trigger() {
  {
    std::lock_guard<std::mutex> lk(m_wdg_mu);
    // Both flags change under one lock, so the watchdog cannot see a new turn together with the
    // done mark of the previous one.
    m_turn_started = true;
    m_turn_done = false;
  }
  m_wdg_cv.notify_all();
}

void MeridModemImp::wdg_wakeup() {
  {
    std::lock_guard<std::mutex> lk(m_wdg_mu);
    m_turn_done = true;
  }
  m_wdg_cv.notify_all();
}

// Waits for a turn to start, then gives it kWatchdogMs to report its end through wdg_wakeup(). It
// holds m_wdg_mu except while it waits or carries out the action, and it leaves when
// manageCellular() sets m_wdg_exit or when it finds the run flag cleared while waiting for a turn.
void MeridModemImp::wdg_thread() {
  std::unique_lock<std::mutex> lk(m_wdg_mu);
  for (;;) {
    m_wdg_cv.wait(lk, [this] { return m_turn_started || m_wdg_exit || !m_is_running.load(); });
    if (m_wdg_exit || !m_is_running.load()) return;
    const uint32_t a = merid_clock().mono_ms();
    // A short turn can be over before this thread wakes; there is then nothing left to time.
    if (m_turn_done) {
      m_turn_started = false;
      continue;
    }
    // Wait for the end of the turn up to A + 60 s on the Merid clock.
    for (;;) {
      // Each wake-up recomputes the remaining time from the Merid clock, so an early or spurious
      // one does not shorten the limit: after 20000 ms the next wait covers the remaining 40000
      // ms.
      const uint32_t now = merid_clock().mono_ms();
      const uint32_t spent = now - a;
      if (spent >= static_cast<uint32_t>(kWatchdogMs)) break;
      const int real = merid_real_wait_ms(static_cast<int>(kWatchdogMs - spent));
      // At least 1 ms is waited, so a remainder that converts to 0 real milliseconds does not
      // become a busy loop.
      m_wdg_cv.wait_for(lk, std::chrono::milliseconds(real > 0 ? real : 1));
      if (m_turn_done || m_wdg_exit) break;
    }
    if (m_wdg_exit) return;
    // A turn that is updating firmware is exempt, and so is one that is still running after a stop
    // was requested.
    if (!m_turn_done && m_is_running.load() && !m_fw_update.load()) {
      // Released during logging and the action so that wdg_wakeup() and the end of the state
      // machine are not blocked meanwhile.
      lk.unlock();
      std::printf("%s.%d QMI or Cellular dade lock reboot exceeded (%d) secs", __FUNCTION__, __LINE__,
                  kWatchdogMs / 1000);
      systemlog_print(SYSTEMLOG_MERID_INFO, "QMI or Cellular dade lock reboot exceeded (%d) secs", kWatchdogMs / 1000);
      if (m_log) m_log->write(merid_log::INFO, "QMI or Cellular dade lock reboot exceeded (%d) secs", kWatchdogMs / 1000);
      if (watchdog_action) watchdog_action();
      lk.lock();
    }
    // Disarms the watchdog until the next wdg_trigger(), so a turn that stays hung is acted on
    // once.
    m_turn_started = false;
  }
}

// ---- state machine ----------------------------------------------------------

void MeridModemImp::manageCellular() {
  // Body of the state machine thread. It owns the watchdog thread, runs one state per turn, and
  // takes the connection and the drivers down when the run flag is cleared.
  const merid_clock_t& clock = merid_clock();
  m_turn = Turn{};
  m_turn.t0 = clock.mono_ms();
  m_turn.last_connected = m_turn.t0;
  {
    std::lock_guard<std::mutex> lk(m_wdg_mu);
    // Cleared before the watchdog starts: m_wdg_exit is still true from an earlier run and would
    // end the new thread at once.
    m_turn_started = m_turn_done = m_wdg_exit = false;
  }
  m_wdg = OS_StartThread("cell_wdg", [this] {
    try {
      wdg_thread();
    } catch (...) {
      std::fprintf(stderr, "%s.%d watchdog ended by an exception\n\r", "wdg_thread", __LINE__);
    }
  });
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d Start In  manageCellular Thread ", __FUNCTION__, __LINE__);
  m_network_created = 0;
  int state = WIRELESS_STATE_DETECT_MODEM;
  m_state = state;
  while (m_is_running.load()) {
    wdg_trigger();
    int work = state;
    // Change requests are taken up only in the connected state, the network type before the bands.
    // A type request moves the state from 5 to 6 and back to 5; a band request made meanwhile
    // waits for that return.
    if (mchange_net_type_flag.load() && state == WIRELESS_STATE_CONNECTED) {
      systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d mchange_net_type_flag\n\r", __FUNCTION__, __LINE__);
      work = WIRELESS_STATE_CHANGE_NET_TYPE;
    } else if (update_bands_flag.load() && state == WIRELESS_STATE_CONNECTED) {
      systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d update_bands_flag\n\r", __FUNCTION__, __LINE__);
      work = WIRELESS_STATE_SELECT_BANDS;
    }
    // run_state() gets the current state as the default, so a case that does not touch next is
    // repeated in the next turn.
    int next = work;
    run_state(work, next);
    // The turn is reported done before the pause, so the pause does not count toward the watchdog
    // limit.
    wdg_wakeup();
    sleep_ms(kTurnMs);
    if (next != state) {
      std::printf("%s.%d prev_state(%d) -> state(%d) \n\r", __FUNCTION__, __LINE__, state, next);
      systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d prev_state(%d) -> state(%d) \n\r", __FUNCTION__, __LINE__, state,
                      next);
      state = next;
      m_state = state;
    }
  }
  // End of the thread.
  {
    std::lock_guard<std::mutex> lk(m_wdg_mu);
    // Set under the lock and followed by a notify, so the watchdog cannot miss it between testing
    // its condition and going to sleep; the join below relies on that.
    m_wdg_exit = true;
  }
  m_wdg_cv.notify_all();
  if (m_wdg.joinable()) m_wdg.join();
  std::printf("%s.%d end task\n\r", __FUNCTION__, __LINE__);
  // The AT handles are closed and the connection is stopped before the drivers beneath them are
  // unloaded.
  closeUART();
  if (m_status.load() != MODEM_STATUS_NOT_DETECTED) stopCellularNetwork();
  MeridWaker pause;
  clock.sleep(pause, 1000);
  modprobe_unload();
}

// Carries out one turn of a state and names the following state in next. Counters and timers that
// must outlast a turn live in m_turn; they also survive a modem reset and start afresh only with a
// new thread.
void MeridModemImp::run_state(int state, int& next) {
  const merid_clock_t& clock = merid_clock();
  Turn& t = m_turn;
  switch (state) {
    case WIRELESS_STATE_DETECT_MODEM: {
      // The timeout changes only the reported status. Detection goes on, so a module that appears
      // after 30 s is still taken up. No state leads back here; a reset goes on to driver loading.
      if (clock.mono_ms() - t.t0 > static_cast<uint32_t>(kDetectTimeoutMs - 1)) {
        if (m_status.load() != MODEM_STATUS_NOT_DETECTED)
          systemlog_print(SYSTEMLOG_MERID_ERROR, "Modem device not detected");
        m_status = MODEM_STATUS_NOT_DETECTED;
      }
      if (isSierraWirelessModemPresent()) {
        sleep_ms(1000);
        systemlog_print(SYSTEMLOG_MERID_INFO, "start run drivers");
        next = WIRELESS_STATE_LOAD_DRIVERS;
      }
      break;
    }
    case WIRELESS_STATE_LOAD_DRIVERS: {
      m_status = MODEM_STATUS_STARTING;
      // The directory shows that the network driver has bound to the module. After a load without
      // a firmware change the state stays the same, and the next turn looks for the directory
      // again.
      if (exists(kQmiNetDir)) {
        systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d run drivers succeced!", __FUNCTION__, __LINE__);
        next = WIRELESS_STATE_INIT_AT_COMMUNICATION;
        break;
      }
      modprobe_unload();
      sleep_ms(kDriverPauseMs);
      modprobe_load();
      // The watchdog reads this flag once its limit has passed, so it has to be up for the whole
      // firmware call and must be lowered again on both outcomes.
      m_fw_update = 1;
      m_status = MODEM_STATUS_UPDATING_FIRMWARE;
      // A non-zero result leads through a reset back to this state. Passing m_fw_tried keeps a
      // file that has failed from being tried again on each round.
      if (check_and_update_rc7620_firmware(&m_fw_tried) != 0) {
        log_user(merid_log::INFO, "update cellular firmware finished");
        next = WIRELESS_STATE_RESET;
      }
      m_status = MODEM_STATUS_STARTING;
      m_fw_update = 0;
      break;
    }
    case WIRELESS_STATE_INIT_AT_COMMUNICATION: {
      int n = 0;
      if (findFirstExistUSB(n) != 0) {
        std::printf("%s.%d in WIRELESS_STATE_INIT_AT_COMMUNICATION USB Didn't found \n\r", __FUNCTION__, __LINE__);
        systemlog_print(SYSTEMLOG_MERID_ERROR, "/dev/ttyUSB2 device not find -> Reset the modem");
        log_user(merid_log::ERROR, "/dev/ttyUSB2 device not find -> Reset the modem");
        next = WIRELESS_STATE_RESET;
        break;
      }
      // Set before openAT(), which opens the device of this port number. If the opening fails, the
      // next turn searches for the port again.
      m_at_port = n;
      if (openAT() != 0) break;
      // Starts the SIM wait; each reset passes through here again and gives the card a fresh 10 s.
      t.at_open = clock.mono_ms();
      systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d  open modem UART!", __FUNCTION__, __LINE__);
      std::printf("%s.%d state = WIRELESS_STATE_DETECT_SIM\n\r", __FUNCTION__, __LINE__);
      next = WIRELESS_STATE_DETECT_SIM;
      break;
    }
    case WIRELESS_STATE_DETECT_SIM: {
      // Once the missing card has been reported, the state stays here without further queries or
      // resets for as long as that status stands.
      if (m_status.load() == MODEM_STATUS_NO_SIM) break;
      if (sim_card_ready(card_status())) {
        systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d SIM card detect", __FUNCTION__, __LINE__);
        std::fprintf(stderr, "%s.%d SIM card detect\n\r", __FUNCTION__, __LINE__);
        t.sim_time = clock.mono_ms();
        t.S = 0;
        t.sim_logged = false;
        next = WIRELESS_STATE_INIT_NETWORK;
        break;
      }
      systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d SIM card not detect cont(%d ) \n\r", __FUNCTION__, __LINE__, t.S);
      // Each time 10 s pass without a card, S goes up by one. The counts 1 to 4 each reset the
      // modem and S survives the resets; the fifth gives up with the no-SIM status. Finding a card
      // sets S back to 0.
      if (clock.mono_ms() - t.at_open > static_cast<uint32_t>(kSimWaitMs - 1)) {
        ++t.S;
        if (t.S <= kSimRetries) {
          next = WIRELESS_STATE_RESET;
        } else {
          m_status = MODEM_STATUS_NO_SIM;
          std::printf("%s.%d ERROR  SIM card not Detect\n\r", __FUNCTION__, __LINE__);
          log_user(merid_log::ERROR, "SIM card not Detect");
          if (!t.sim_logged) systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d SIM card not Detect", __FUNCTION__, __LINE__);
          t.sim_logged = true;
        }
      }
      break;
    }
    case WIRELESS_STATE_INIT_NETWORK: {
      std::string a;
      if (t.I == 0) {
        systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d init network\n\r", __FUNCTION__, __LINE__);
        systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d call delete all SMS\n\r", __FUNCTION__, __LINE__);
        deleteAllSMS();
        systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d call turn off new message indications\n\r", __FUNCTION__,
                        __LINE__);
        setATCommand("AT+CNMI=0,0,0,0,0", a, "");
        systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d set password\n\r", __FUNCTION__, __LINE__);
        a.clear();
        setATCommand(at_unlock_command(), a, "");
        const int app = m_manager ? m_manager->currApplication() : -1;
        a.clear();
        if (app == MERID_APP_ID_PYRRIN) {
          systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d Disable cellular GPS\n\r", __FUNCTION__, __LINE__);
          setATCommand("AT!CUSTOM=\"GPSENABLE\",0", a, "");
        } else {
          systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d call Kolvet enable cell GPS\n\r", __FUNCTION__, __LINE__);
          setATCommand("AT!CUSTOM=\"GPSENABLE\",1", a, "");
          a.clear();
          setATCommand("AT!GPSAUTOSTART=1", a, "");
        }
        if (findBands() != 0) break;  // the whole initialisation repeats next turn
        if (m_is_select_bands.load()) {
          systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d select bands\n\r", __FUNCTION__, __LINE__);
          selectBands();
        } else {
          systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d enable all bands\n\r", __FUNCTION__, __LINE__);
          enableAllBands();
        }
      }
      systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d createCellularNetwork\n\r", __FUNCTION__, __LINE__);
      if (createCellularNetwork() == 0) {
        systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d createCellularNetwork SUCCESS \n\r", __FUNCTION__, __LINE__);
        m_network_created = 1;
        t.last_connected = clock.mono_ms();
        systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d Create Cellular net success", __FUNCTION__, __LINE__);
        t.I = 1;
        next = WIRELESS_STATE_CONNECTED;
        break;
      }
      systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d create net failed m_type(%d)\n\r", __FUNCTION__, __LINE__,
                      m_type.load());
      systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d createCellularNetwork FAIL\n\r", __FUNCTION__, __LINE__);
      t.I = 1;
      // A failure with a chosen network type first falls back to automatic (0) and tries again
      // next turn. Only failures in automatic mode can lead to a reset, and only from 30 s after
      // the card was found: with the card seen at 100000 ms, a failure at 129999 retries and one
      // at 130000 resets.
      if (m_type.load() != 0) {
        log_user(merid_log::ERROR, "Create net failed - try change to auto network mode");
        systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d Create net failed - try change to auto network mode",
                        __FUNCTION__, __LINE__);
        std::printf("%s.%d try change to auto network mode\n\r", __FUNCTION__, __LINE__);
        m_type = 0;
      } else if (clock.mono_ms() - t.sim_time > static_cast<uint32_t>(kNetworkFailResetMs - 1)) {
        systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d Fail to start network Do reset cellular", __FUNCTION__, __LINE__);
        next = WIRELESS_STATE_RESET;
      }
      break;
    }
    case WIRELESS_STATE_CONNECTED: {
      const uint32_t now = clock.mono_ms();
      if (m_update_time_flag.load()) {
        std::printf("%s.%d m_update_time_flag(%d)\n\r", __FUNCTION__, __LINE__, m_update_time_flag.load());
        updateTime();
      }
      if (checkUSBState() != 0) {
        systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d No ttyUSB do Reset\n\r", __FUNCTION__, __LINE__);
        log_user(merid_log::ERROR, "No ttyUSB do Reset");
        next = WIRELESS_STATE_RESET;
        break;
      }
      // A timer of 0 means the job has not run yet, so the first connected turn does it at once;
      // after that it is due every 5 s.
      if (t.sms_timer == 0 || now - t.sms_timer > 4999) {
        t.sms_timer = now;
        waitSMSMsg();
      }
      if (t.rate_timer == 0 || now - t.rate_timer > 4999) {
        t.rate_timer = now;
        updateRate();
      }
      // The route and status checks below run at most every 10 s; the other turns end here. After
      // a check at 50000 ms the next is due at 60000.
      if (t.gw_timer != 0 && now - t.gw_timer <= 9999) break;
      t.gw_timer = now;
      // The connection counts as usable only while the default route goes through the cellular
      // interface; losing it leads straight to a reset.
      if (!is_default_gw("wwan0")) {
        m_status = MODEM_STATUS_STARTING;
        log_user(merid_log::INFO, "Not default GW do celluar reset");
        systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d Not default GW do celluar reset", __FUNCTION__, __LINE__);
        std::printf("%s.%d Not default GW do celluar reset\n\r", __FUNCTION__, __LINE__);
        next = WIRELESS_STATE_RESET;
        break;
      }
      int connected = 0;
      if (updateStatus(connected) != 0) {
        systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d get status command return error. is_connected(%d)", __FUNCTION__,
                        __LINE__, connected);
        // One failed query is tolerated: E counts failures in a row, and the fourth resets the
        // modem. A query that succeeds clears E at the end of this case.
        if (++t.E > 3) {
          systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d Fail to get network status Do reset cellular", __FUNCTION__,
                          __LINE__);
          next = WIRELESS_STATE_RESET;
        }
        break;
      }
      if (connected) {
        m_status = MODEM_STATUS_CONNECTED;
        // C remembers that the connection has been announced, so the log entry and the callback
        // come once per connection and not with each check.
        if (!t.C) {
          log_user(merid_log::INFO, "Cellular modem connected");
          systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d Cellular modem connected", __FUNCTION__, __LINE__);
          if (on_ready) {
            std::printf("%s.%d set ready callback\n\r", __FUNCTION__, __LINE__);
            // The callback runs on this thread inside the watched turn, so it must return well
            // within the 60 s limit.
            on_ready();
          }
        }
        t.last_connected = clock.mono_ms();
        t.C = 1;
      } else {
        m_status = MODEM_STATUS_DISCONNECTED;
        // The first check that finds the link down announces it and clears the cell values. Later
        // checks reset the modem once 240000 ms, or 4 minutes, have passed since the last
        // connected check.
        if (t.C) {
          log_user(merid_log::INFO, "Connection failed - cellular modem disconnected");
          systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d Connection failed - cellular modem disconnected", __FUNCTION__,
                          __LINE__);
          clearCellValues();
          t.C = 0;
        } else if (clock.mono_ms() - t.last_connected > 240000) {
          if (m_log) m_log->write(merid_log::INFO, "modem disconnected more than %d minutes - reset modem", 4);
          systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d modem disconnected more than %d minutes - reset modem",
                          __FUNCTION__, __LINE__, 4);
          next = WIRELESS_STATE_RESET;
        }
      }
      t.E = 0;
      break;
    }
    // Both changes follow the same course. The first turn, with the flag still up, applies the
    // change and lowers the flag; the later turns poll the status until the module is connected or
    // the wait runs out.
    case WIRELESS_STATE_CHANGE_NET_TYPE:
    case WIRELESS_STATE_SELECT_BANDS: {
      const bool net = state == WIRELESS_STATE_CHANGE_NET_TYPE;
      std::atomic<int32_t>& flag = net ? mchange_net_type_flag : update_bands_flag;
      if (flag.load()) {
        m_status = MODEM_STATUS_CHANGING;
        if (net) {
          std::printf("%s.%d  change net type(%d)\n\r", __FUNCTION__, __LINE__, m_type.load());
          systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d change net type(%d)\n\r", __FUNCTION__, __LINE__, m_type.load());
          selectNetworkType();
        } else {
          std::printf("%s.%d  m_is_select_bands(%d)\n\r", __FUNCTION__, __LINE__, m_is_select_bands.load());
          if (m_is_select_bands.load())
            selectBands();
          else
            enableAllBands();
        }
        // The wait for the new connection is counted from the end of the change, so the time spent
        // applying it is not included.
        t.change_timer = clock.mono_ms();
        flag = 0;
        t.E = 0;
        break;
      }
      int connected = 0;
      if (updateStatus(connected) != 0) {
        if (++t.E > 3) {
          systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d Fail to get network status Do reset cellular", __FUNCTION__,
                          __LINE__);
          next = WIRELESS_STATE_RESET;
        }
        break;
      }
      if (connected) {
        const char* text = net ? "change network type successed!" : "select bands successed!";
        std::printf("%s.%d %s\n\r", __FUNCTION__, __LINE__, text);
        systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d %s\n\r", __FUNCTION__, __LINE__, text);
        if (net) t.E = 0;
        next = WIRELESS_STATE_CONNECTED;
        break;
      }
      // After 5 s without a connection the change counts as failed. A failed type change falls
      // back to automatic; failed bands are opened up again only if that option is set.
      if (clock.mono_ms() - t.change_timer <= 4999) break;
      if (net) {
        std::printf("%s.%d change network type(%d) failed - set auto mode\n\r", __FUNCTION__, __LINE__, m_type.load());
        systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d change network type(%d) failed - set auto mode\n\r", __FUNCTION__,
                        __LINE__, m_type.load());
        if (m_log) m_log->write(merid_log::ERROR, "change network type(%d) failed - set auto mode", m_type.load());
        m_type = 0;
        selectNetworkType();
      } else if (m_enable_all_bands_if_fail.load()) {
        std::printf("%s.%d Set bands failed - enable all bands\n\r", __FUNCTION__, __LINE__);
        systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d Set bands failed - enable all bands\n\r", __FUNCTION__, __LINE__);
        log_user(merid_log::ERROR, "Set bands failed - enable all bands");
        enableAllBands();
      } else {
        std::printf("%s.%d Set bands failed\n\r", __FUNCTION__, __LINE__);
        systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d Set bands failed\n\r", __FUNCTION__, __LINE__);
        log_user(merid_log::ERROR, "Set bands failed");
      }
      if (!net) t.E = 0;
      // The state returns to connected although the link is down. The checks there go on watching
      // it and reset the modem if it does not come back.
      next = WIRELESS_STATE_CONNECTED;
      break;
    }
    case WIRELESS_STATE_RESET: {
      m_network_created = 0;
      std::printf("%s.%d reset modem\n\r", __FUNCTION__, __LINE__);
      systemlog_print(SYSTEMLOG_MERID_ERROR, "critical error  - reset modem");
      log_user(merid_log::ERROR, "critical error - reset modem");
      // The users of the device go first: the AT handles and the connection are closed before the
      // drivers are removed and the hardware is reset. Driver loading comes next because the
      // module has to be bound again.
      closeUART();
      stopCellularNetwork();
      sleep_ms(1000);
      modprobe_unload();
      modem_hw_reset();
      next = WIRELESS_STATE_LOAD_DRIVERS;
      break;
    }
    default:
      break;
  }
}
