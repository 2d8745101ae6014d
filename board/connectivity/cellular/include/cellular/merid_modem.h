// MeridModemImp: the cellular modem manager of the Merid editions. One state
// machine thread walks the module through detection, driver loading, AT
// port, SIM check, network bring-up and monitoring in turns of about one
// second and resets the module after failures; a watchdog thread reboots the
// board when one turn hangs for more than 60 s (not while the drivers are
// reloaded and the firmware is checked).
//
// The manager creates it through merid_components() and the facade calls it
// through the MeridModem interface (merid/merid_neighbours.h).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <pthread.h>

#include "cellular/modem_at.h"
#include "merid/merid_clock.h"
#include "merid/merid_neighbours.h"

class MeridManager;
class MeridLog;
class MeridCFG;

namespace cellular {

// m_status values reported to the application.
enum ModemStatus : int32_t {
  MODEM_STATUS_STOPPED = 0,
  MODEM_STATUS_NOT_DETECTED = 1,
  MODEM_STATUS_STARTING = 2,
  MODEM_STATUS_CONNECTED = 3,
  MODEM_STATUS_DISCONNECTING = 4,
  MODEM_STATUS_DISCONNECTED = 5,
  MODEM_STATUS_NO_SIM = 6,
  MODEM_STATUS_CHANGING = 7,
  MODEM_STATUS_UPDATING_FIRMWARE = 9,
};

enum WirelessState : int {
  WIRELESS_STATE_DETECT_MODEM = 0,
  WIRELESS_STATE_LOAD_DRIVERS = 1,
  WIRELESS_STATE_INIT_AT_COMMUNICATION = 2,
  WIRELESS_STATE_DETECT_SIM = 3,
  WIRELESS_STATE_INIT_NETWORK = 4,
  WIRELESS_STATE_CONNECTED = 5,
  WIRELESS_STATE_CHANGE_NET_TYPE = 6,
  WIRELESS_STATE_SELECT_BANDS = 7,
  WIRELESS_STATE_RESET = 8,
};

// Timings of the state machine in clock milliseconds (merid_clock()).
constexpr int kTurnMs = 1000;
constexpr int kWatchdogMs = 60000;
constexpr int kDetectTimeoutMs = 30000;
constexpr int kSimWaitMs = 10000;
constexpr int kSimRetries = 4;
constexpr int kNetworkFailResetMs = 30000;
constexpr int kResetOffMs = 2000;
constexpr int kDriverPauseMs = 2000;

// The card-status report of qmicli shows a SIM ready for use (no PIN pending).
bool sim_card_ready(const std::string& report);

}  // namespace cellular

class MeridModemImp : public MeridModem {
 public:
  explicit MeridModemImp(MeridManager* manager);
  ~MeridModemImp() override;
  MeridModemImp(const MeridModemImp&) = delete;
  MeridModemImp& operator=(const MeridModemImp&) = delete;

  // ---- lifecycle ----
  int setEnable(int enable) override;
  void start();
  void init();
  void stop();

  // ---- AT channel ----
  int txData(const std::string& cmd, std::string& answer);
  int setATCommand(const std::string& cmd, std::string& answer, const std::string& expected);
  int checkUSBState();
  void* openUART();
  // Opens whichever of the write and read handles is not open on port
  // m_at_port; 0 when both are open.
  int openAT();
  void closeUART();

  // ---- power ----
  int powerModem(int on);
  int modem_hw_reset();
  int powerOff() override;

  // ---- state machine ----
  void manageCellular();
  void wdg_thread();
  void wdg_trigger();
  void wdg_wakeup();

  // ---- steps of the data connection, status, bands, SMS and time ----
  // (modem_services.cpp)
  int loadAPN();
  int deleteAllSMS();
  int findBands();
  int selectBands();
  void enableAllBands();
  int createCellularNetwork();
  void stopCellularNetwork();
  int updateStatus(int& is_connected);
  void waitSMSMsg();
  void updateRate();
  void updateTime();
  int selectNetworkType();
  void clearCellValues();

  // ---- state read by other threads ----
  std::atomic<int32_t> m_status{cellular::MODEM_STATUS_STOPPED};
  std::atomic<int32_t> m_is_running{0};
  std::atomic<int32_t> m_enable{0};
  std::atomic<int32_t> m_type{0};
  std::atomic<int32_t> m_is_disable_eth{1};
  std::atomic<int32_t> m_is_select_bands{0};
  std::atomic<int32_t> m_enable_all_bands_if_fail{1};
  std::atomic<int32_t> mchange_net_type_flag{0};
  std::atomic<int32_t> update_bands_flag{0};
  std::atomic<int32_t> m_network_created{0};
  std::atomic<int32_t> m_fw_update{0};
  std::atomic<int32_t> m_state{cellular::WIRELESS_STATE_DETECT_MODEM};
  std::atomic<int32_t> m_at_port{cellular::kFirstAtPort};

  // What the watchdog does when a turn hangs (MeridManager::reboot by default).
  std::function<void()> watchdog_action;

 private:
  void run_state(int state, int& next);
  void modprobe_unload();
  void modprobe_load();
  bool sleep_ms(int ms);  // the turn's clock; false once stopping
  void log_user(int level, const char* text);
  void join_stop_worker();

  MeridManager* m_manager = nullptr;
  MeridLog* m_log = nullptr;
  MeridCFG* m_cfg = nullptr;
  MeridEvents* p_event = nullptr;
  MeridEventsNew* m_event_new = nullptr;

  // AT port: write and read handles (two opens of one device).
  std::mutex m_at_mutex;
  std::mutex m_handles_mu;  // guards the handle pointers themselves
  void* m_uart_wr = nullptr;
  void* m_uart_rd = nullptr;

  // Threads: the state machine runs on a task with a stack that covers the
  // scoring's regular expressions on a whole AT answer.
  static void* manage_entry(void* self);
  pthread_t m_task = 0;
  std::thread m_stop_worker;
  std::thread m_wdg;
  std::mutex m_life_mu;  // start, stop and the stop worker one at a time
  MeridWaker m_waker;    // ends the turn sleeps once stopping

  // Watchdog.
  std::mutex m_wdg_mu;
  std::condition_variable m_wdg_cv;
  bool m_turn_started = false;
  bool m_turn_done = false;
  bool m_wdg_exit = false;

  // Firmware files that failed during this start (tried once per start).
  std::set<std::string> m_fw_tried;

  // Per-thread state of manageCellular.
  struct Turn {
    uint32_t t0 = 0, last_connected = 0, at_open = 0, sim_time = 0;
    uint32_t change_timer = 0, sms_timer = 0, rate_timer = 0, gw_timer = 0;
    int E = 0, S = 0, I = 0, C = 0;
    bool sim_logged = false;
  } m_turn;
};
