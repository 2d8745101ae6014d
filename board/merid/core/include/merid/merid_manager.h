// The owner of the Merid personality (Pyrrin, application 6; Kolvet, 8): it
// creates the components in a fixed order, watches storage device 0, sets the
// first-start root password, switches the working mode, and offers the entry
// points of the control dispatcher and the test console. Its power services
// (sleep, reboot, periodic reset, battery gauge) are in merid_power.cpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "merid/merid_clock.h"

class MeridCFG;
class MeridImp;
class MeridMsgManager;
class MeridEvents;
class MeridEventsNew;
class MeridSTM;
class MeridModem;
class MeridWiFi;
class MeridLog;
class MeridFilesManager;
class MeridLogin;
class qbrx_imp;
struct ai_encode_stills_params_t;
struct update_class_t;

// ---- seams (the board's behaviour by default) ----
// Storage device 0 as GetDeviceInfo reports it.
using merid_device_info_fn = int (*)(int index, char name[8], int* status, int* fs_kind, uint32_t* size_kb,
                                     uint32_t* fs_total_kb, uint32_t* fs_used_kb, uint32_t* fs_free_kb);
void merid_set_device_info(merid_device_info_fn fn);  // null: GetDeviceInfo
// The reboot at the end of MeridManager::reboot (OS_Reboot by default).
void merid_set_reboot(void (*fn)());
// Sets an operating-system password from one "user:password" line (chpasswd
// reading standard input by default); 0 when it was set.
void merid_set_password_hook(int (*fn)(const std::string& line));
// The board core the facade asks for version, temperature and devices.
void merid_bind_board(qbrx_imp* board);
qbrx_imp* merid_board();
// Runs the reboot seam (does not return on the board).
void merid_call_reboot();
// Frees the components that live for the whole process (Wi-Fi, login,
// catalogue); the next start makes new ones. For tests and the program's end.
void merid_release_process_components();

class MeridManager {
 public:
  MeridManager();
  ~MeridManager();
  MeridManager(const MeridManager&) = delete;
  MeridManager& operator=(const MeridManager&) = delete;

  void start();
  void stop();
  void setNetwork();
  int setWorkingMode(int mode);
  int getDeviceName(char* name);
  int currApplication();
  int getTimeToPowerOff();
  int cancelAutoShutdown();
  int changeLogin(std::string user, std::string password);
  int writeToCellularUART(std::string text);
  void checkSTMConnectivity();

  // Power services.
  void goToSleep(int mode);
  void reboot();
  void manageResetSystem();
  int getBatteryACRReg(unsigned& value);
  int getBatteryStatus(double& percent, double& voltage, double& current, int capacity, unsigned fullRegister);

  void manageStorageStatus();

  // Fields, in the personality's order.
  std::atomic<int> m_storage_run{0};
  std::thread m_storage_thread;
  std::thread m_reset_thread;
  MeridCFG* m_cfg = nullptr;
  MeridImp* m_imp = nullptr;
  MeridMsgManager* m_msg = nullptr;
  MeridEvents* m_events = nullptr;
  MeridSTM* m_stm = nullptr;
  MeridModem* m_modem = nullptr;
  MeridWiFi* m_wifi = nullptr;
  MeridLog* m_log = nullptr;
  MeridFilesManager* m_files = nullptr;
  MeridEventsNew* m_events_new = nullptr;
  MeridLogin* m_login = nullptr;
  int m_pending_power_off = 0;
  int m_pending_power_off_sec = -1;
  int m_version = 0;
  int m_board_id = 0;
  std::atomic<int> m_storage_status{-1};
  std::atomic<int> m_fs_kind{0};
  std::atomic<uint32_t> m_device_size{0};
  std::atomic<uint32_t> m_used_space{0};
  int m_app_id = 0;

  // Timings of the start (tests may shorten them).
  int stm_answer_ms = 10000;
  int stm_retry_ms = 200;

 private:
  void join_sleep_threads();
  MeridWaker stop_waker_;  // ends the storage watch and the periodic reset
  std::thread m_eth1_thread;  // ends by itself; joined at stop
  std::mutex sleep_mu_;
  std::vector<std::thread> sleep_threads_;  // sleep requests, joined at stop
};

extern MeridManager* p_merid;

void start_merid_app();
void stop_merid_app();
std::string convertDateToString(int date);

// Entry points of the control dispatcher and the test console.
int merid_streaming_operation(int mux, int on);
int merid_streaming_status(int mux);
int set_region_ai_enc_cmd(int mux, unsigned mode);
int save_stills_ai_enc_cmd(int mux, ai_encode_stills_params_t* params);
int update_hailo_params(int mux);
int set_ai_enc_params(int mux);
int update_ai_enc_class(int mux, update_class_t* cls);
int set_debug_ai_enc_cmd(int mux, unsigned mode);
int merid_rec_operation(int mux, int on);
int merid_set_uart_cmd(std::string text);
int merid_get_gps_info(double& latitude, double& longitude, double& altitude, double& speed, std::string& time,
                       int& satellites, int& fix);
void merid_update_gpx();
int merid_send_cmd_stm(int command);
// The stream group of the mux takes address and port, then streaming of the
// mux is switched on (action != 0) or off; -1 when no Merid edition runs.
int merid_stream_operation(int mux, int action, std::string address, int port);
