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
#include "cellular/modem_parse.h"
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
// Data connection: the pause of each bring-up pass, the pause after a stop of
// qmi-network, the starts it may make.
constexpr int kBringUpPassMs = 1500;
constexpr int kQmiStopPauseMs = 2000;
constexpr int kBringUpAttempts = 3;
constexpr int kMtuMin = 101;
constexpr int kMtuMax = 9999;
// Radio: the pause after "AT+CFUN=", the radio-state queries.
constexpr int kRadioSettleMs = 1000;
constexpr int kRadioQueries = 5;
// Bands: the profile selections, their pause.
constexpr int kBandSelectTries = 3;
constexpr int kBandSelectPauseMs = 100;
// The pause after an SMS event and after deleting the messages.
constexpr int kSmsPauseMs = 100;

// Files and devices of the data connection and the bands (unit paths).
constexpr const char* kApnFile = "/management/MODEMAPN";
constexpr const char* kQmiNetworkConf = "/etc/qmi-network.conf";
constexpr const char* kQmiStateFile = "/tmp/qmi-network-state-cdc-wdm0";
constexpr const char* kRawIpFile = "/sys/class/net/wwan0/qmi/raw_ip";
constexpr const char* kBandsFile = "/management/bands.bin";
constexpr const char* kCellIf = "wwan0";
constexpr const char* kEthIf = "eth0";

// Writes `bytes` to the unit path `abs` through a temporary name, synced and
// renamed; false (errno set) when it could not.
bool write_file_replace(const std::string& abs, const std::string& bytes);
// Writes the profile of qmi-network: 1, or 0 (empty or refused APN, or the
// file could not be written).
int write_qmi_network_conf(const std::string& apn);
// The IPv4 address of "wwan0" ("unknown" when it has none).
std::string findIPAddress();
// Whether qmicli reports the service of `type` available (1, 0, -1).
int isNetworkTypeAvailable(int type);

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

  // ---- data connection and APN (modem_connection.cpp) ----
  int loadAPN();
  int setAPN(const std::string& apn) override;
  int resetAPN() override;
  std::string apn() override;
  int createCellularNetwork();
  void stopCellularNetwork();
  int disableEth(int off) override;
  // qmicli's WDS start-network with the APN as one argument.
  void startPacketData();

  // ---- status, quality and scan (modem_status.cpp) ----
  int updateStatus(int& is_connected);
  int getInfo(cell_status_t& out) override;
  int getStatus(int& status, int& mismatch) override;
  void clearCellValues();
  void updateRate();
  int searchNetworks() override;
  int getNetworkInfoByIndex(int& idx, std::string& name, int& current_serving, int& preferred,
                            int& generation) override;

  // ---- technology and bands (modem_bands.cpp) ----
  int setNetworkTech(int tech) override;
  int setEnabledBandsList(const std::vector<int>& bands) override;
  int setBands(int is_select, int fallback) override;
  int getSelectedBands(std::vector<int>& out) override;
  int getBandsList(std::vector<band_params_t>& out) override;
  int selectNetworkType();
  int setRadio(int on);
  int findBands();
  int selectBands();
  void enableAllBands();
  int getRequestMask(const std::vector<int>& bands, uint64_t& gw, uint64_t& lte);
  int getActualBands(uint64_t& gw, uint64_t& lte);
  int saveBandsListToBinaryFile(const std::vector<int>& list);
  int loadBandsListFromBinaryFile(std::vector<int>& list);

  // ---- SMS and time (modem_sms_time.cpp) ----
  void waitSMSMsg();
  int deleteAllSMS();
  int getUTCTime(int& h, int& min, int& s, int& day, int& month, int& year) override;
  void updateTime();

  // Link values (copies taken under their lock).
  struct LinkValues {
    std::string ip = "unknown", net_type, operator_name, imei, imsi, band, cell_id;
    int rssi = 0, rsrp = 0, rsrq = 0;
  };
  LinkValues link();
  // Rates in KiB/s of "wwan0" (received, sent).
  void rates(double& rx, double& tx);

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

  // APN (m_apn is read by the facade; written under this lock).
  std::mutex m_apn_mu;

  // Link values and rates.
  std::mutex m_link_mu;
  LinkValues m_link;
  bool m_rate_first = false;
  uint64_t m_prev_rx = 0, m_prev_tx = 0;
  uint32_t m_prev_ms = 0;  // Merid clock
  double m_rx_rate = 0, m_tx_rate = 0;

  // The last network scan.
  std::mutex m_scan_mu;
  std::vector<cellular::Network> m_networks;

  // Bands: the supported list (band-list mutex), the selected and pending
  // lists (selected-bands mutex, taken first where both are needed).
  std::mutex m_band_list_mu;
  std::vector<band_params_t> m_bands;
  std::mutex m_selected_mu;
  std::vector<int> m_selected_bands;
  std::vector<int> m_pending_bands;

  // Per-thread state of manageCellular.
  struct Turn {
    uint32_t t0 = 0, last_connected = 0, at_open = 0, sim_time = 0;
    uint32_t change_timer = 0, sms_timer = 0, rate_timer = 0, gw_timer = 0;
    int E = 0, S = 0, I = 0, C = 0;
    bool sim_logged = false;
  } m_turn;
};
