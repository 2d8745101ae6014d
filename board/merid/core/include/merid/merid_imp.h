// The facade of the Merid editions: it owns the per-mux video control and the
// device components, keeps the unit status that the command server reports
// (storage, temperature, GPS, cellular, fault bits), watches the connected web
// clients, and carries the error codes of the start operations.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "merid/merid_clock.h"
#include "merid/merid_neighbours.h"

class MeridManager;
class MeridCFG;
class MeridLog;
class MeridSTM;
class MeridPelcoD;
struct next_vision_cam;

struct gps_status_t {
  double longitude = 0;
  double latitude = 0;
  double altitude = 0;
  double speed = 0;
  int32_t satellites = 0;
  int32_t fix = 0;  // 0 off or absent, 1 running without a fix, 2 fix
  char time[25] = {};
};

struct merid_status_t {
  int32_t storage_state = -1;  // -1 unknown, 0 no device, 1 no partition, 2 not mounted, 3 mounted
  int32_t total_size = 0;      // KB
  int32_t used_size = 0;       // KB
  uint32_t fs_type = 0;
  uint32_t battery = 0;
  int32_t temperature = 0;
};
static_assert(sizeof(merid_status_t) == 24);

enum merid_fault_bits : uint32_t {
  MERID_FAULT_NO_DEVICE = 1u << 0,
  MERID_FAULT_NO_PARTITION = 1u << 1,
  MERID_FAULT_NOT_MOUNTED = 1u << 2,
  MERID_FAULT_DISK_FULL = 1u << 3,
  MERID_FAULT_GPS_NO_FIX = 1u << 4,
  MERID_FAULT_TEMPERATURE = 1u << 5,
};
constexpr uint32_t MERID_DISK_FULL_FREE_KB = 204799;  // free space at or below this is "full"
constexpr int MERID_TEMPERATURE_LIMIT = 80;           // degrees above this are a fault

enum merid_error : int {
  ERROR_TYPE_OK = 0,
  ERROR_TYPE_INIT_FAILED,
  ERROR_TYPE_LOAD_LIB_FAILED,
  ERROR_TYPE_SET_PARAMS_FAILED,
  ERROR_TYPE_CREATE_FILE_NAME_FAILED,
  ERROR_TYPE_START_FAILED,
  ERROR_TYPE_START_LOW_RECORD_FAILED,
  ERROR_TYPE_DISK_ERROR,
  ERROR_TYPE_NO_DISK,
  ERROR_TYPE_DISK_NOT_FORMATTED,
  ERROR_TYPE_DISK_IS_CURRENTLY_FORMATTED,
  ERROR_TYPE_CFG_ERROR,
  ERROR_TYPE_INVALID_IP_ADDRESS,
  ERROR_TYPE_DISK_FULL,
  ERROR_TYPE_LOCKED_FILE,
  ERROR_RTSP_MODE,
  ERROR_TYPE_SENDING_FILE,
  ERROR_TYPE_UNKNOWN,
  ERROR_TYPE_COUNT,
};
extern const char* const ErrTxt[ERROR_TYPE_COUNT + 1];

struct WebClient {
  uint32_t ip = 0;  // network order
  int64_t last_seen = 0;
};

namespace merid_web {
constexpr const char* ALIVE_DIR = "/tmp";
constexpr const char* ALIVE_PREFIX = "web_alive_";
constexpr int CONNECTED_PERIOD_MS = 1000;
constexpr int DISCONNECTED_PERIOD_MS = 5000;
constexpr int64_t SILENCE_S = 60;
}  // namespace merid_web

class MeridImp {
 public:
  explicit MeridImp(MeridManager* manager);
  ~MeridImp();
  MeridImp(const MeridImp&) = delete;
  MeridImp& operator=(const MeridImp&) = delete;

  // ---- lifecycle and status ----
  void init();
  void start();
  void stop();
  int stopAllVideo();
  void term();
  int getStatus(gps_status_t& gps, merid_status_t& status, cell_status_t& cell);
  void getUpdateSystemFaults(int& faults);
  void updateSystemFaults();
  void updateLogStatus();
  int getVersion(int& version, int& stm_version, int& date);
  int getCurrentMount(int& device);
  int getCurrApplication(int& app);
  void trackWebClients();

  // ---- operations used by the start and the power services ----
  int getAccelerometerParams(int& full_scale, int& am_treshold);
  void reboot();
  // Built with their own topics; until then they log "not built yet" and answer -1.
  int loadTime();
  int applyExternalPowerPyrrin();
  int applyExternalPowerKolvat();
  int applyGPIOSetup(int gpio);
  int setLed(int on);
  int startWebServer();
  int enableCameraPortForwarding(const std::string& camera, int board_port, int camera_port);
  int setRecording(int mux, int on);
  int setStreaming(int mux, int on);
  int getActiveMuxAction(int mux, int& bits);
  int startAutoVideo();
  void onCellularReady();
  void onCellularTimeReady(int hour, int minute, int second, int day, int month, int year);
  int set_region_ai_enc_cmd(int mux, unsigned mode);
  int save_stills_ai_enc_cmd(int mux, ai_encode_stills_params_t* params);
  int update_hailo_params(int mux);
  int set_ai_enc_params(int mux);
  int update_ai_enc_class(int mux, update_class_t* cls);
  int set_debug_ai_enc_cmd(int mux, unsigned mode);

  // Fields, in the facade's order.
  MeridVideo* m_video = nullptr;
  MeridVpn* m_vpn = nullptr;
  MeridGPS* m_gps = nullptr;
  MeridWiFi* m_wifi = nullptr;
  MeridCFG* m_cfg = nullptr;
  MeridLog* m_log = nullptr;
  MeridModem* m_modem = nullptr;
  MeridSTM* m_stm = nullptr;
  MeridFilesManager* m_files = nullptr;
  MeridLogin* m_login = nullptr;
  MeridLed* m_led = nullptr;
  MeridPelcoD* m_pelcoD = nullptr;
  next_vision_cam* m_next_vision = nullptr;
  std::atomic<int32_t> m_stm_version{0};
  AiEventSetup* m_ai_event_setup = nullptr;
  MeridManager* m_manager = nullptr;
  std::atomic<uint32_t> m_running{0};
  gps_status_t m_gps_status;
  merid_status_t m_status;
  cell_status_t m_cell_status;
  std::atomic<uint32_t> m_system_faults{0};
  std::thread m_update_info_thread;
  std::thread m_auto_start_thread;
  std::thread m_format_thread;
  std::atomic<uint32_t> m_format_active{0};
  std::mutex m_status_mutex;
  std::map<uint32_t, WebClient> m_web_clients;
  std::atomic<int32_t> m_web_tracking{0};
  std::thread m_web_connected_thread;
  std::thread m_web_disconnected_thread;

  // The status refresher's period and the summary interval (tests may shorten them).
  int update_period_ms = 1000;
  uint32_t summary_period_ms = 1799999;
  int web_connected_ms = merid_web::CONNECTED_PERIOD_MS;
  int web_disconnected_ms = merid_web::DISCONNECTED_PERIOD_MS;

 private:
  void cacheStmVersion();
  void updateInfo();
  void scanWebClients();
  void dropSilentWebClients();
  std::mutex web_mutex_;
  MeridWaker waker_;      // ends the facade's sleeping threads
  MeridWaker web_waker_;  // ends the web watchers
  bool gps_logged_ = false;
  int temp_fail_run_ = 0;
};
