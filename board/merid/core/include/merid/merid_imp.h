// The facade of the Merid editions: it owns the per-mux video control and the
// device components, keeps the unit status that the command server reports
// (storage, temperature, GPS, cellular, fault bits), watches the connected web
// clients, and carries the error codes of the start operations.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "merid/merid_clock.h"
#include "merid/merid_neighbours.h"

class MeridManager;
class MeridCFG;
struct ai_event_class_t;

// Lengths of the value lists of the video, record, audio, motion-detection
// and AI-encode settings.
constexpr int MERID_VIDEO_VALUES = 15;
constexpr int MERID_RECORD_VALUES = 10;  // 5 record keys, 2 CSI values, 3 split keys
constexpr int MERID_AUDIO_VALUES = 9;
constexpr int MERID_VMD_VALUES = 7;
constexpr int MERID_AI_ENCODE_VALUES = 16;
constexpr int MERID_DAYS_TO_DEL_MIN = 7;
constexpr int MERID_DAYS_TO_DEL_MAX = 1000;
constexpr int MERID_PROTOCOL_RTSP = 2;      // served by the RTSP server on request
constexpr int MERID_PROTOCOL_AI_ENCODE = 3; // the mux carries the AI-encode stream
constexpr int MERID_AUTO_STORAGE_WAIT_MS = 3000;
class MeridLog;
class MeridSTM;
class MeridPelcoD;
class next_vision_cam;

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

// The object-store and notice settings of group "s3setup".
struct merid_s3_params_t {
  std::string url, access_key, secret_key, bucket_name, ip;
  int port = 0;
  std::string vhost, user_name, password, notif_ex_name, data_ex_name, exchange_type, vid_notif_route_key,
      loc_notif_route_key, loc_route_key;
  int device_id = 0;
};

// Shifts a UTC hour by offset hours, rolling the day, month and four-digit year.
void calculateLocalTime(int offset, int& hour, int& day, int& month, int& year);
// True when the web server's certificate ends within `days` days, has not
// started yet, or cannot be read.
bool certNeedsRenewal(int days);

// The board core's format of storage device 0, as the format thread drives it
// (the board core's format_device and get_format_device_status by default).
struct merid_format_ops_t {
  int (*start)();                // 0 when the format task started
  int (*status)(int* active);    // 1 while the task runs, 0 once it ended
  int (*last_result)();          // 0 when the last format succeeded
};
// Installs other format operations (null restores the board core's).
void merid_set_format_ops(const merid_format_ops_t* ops);

constexpr int MERID_FILE_SLOT = 56;         // one file name of the file actions (55 characters and a NUL)
constexpr int MERID_FILES_PAGE = 10;        // records of one files page
constexpr int MERID_FORMAT_POLL_MS = 50;    // format state poll
constexpr int MERID_PELCOD_RESTART_MS = 2000;  // pause between stopping and starting the pan-tilt link
constexpr int MERID_NV_VALUES = 16;         // NextVision command values
constexpr int MERID_NV_SWITCH = 32;         // the command's switch word when value 11 is set
constexpr int MERID_UART_PORTS = 10;        // serial-port records of the board configuration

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

  // ---- time, power and devices (merid_imp_device.cpp) ----
  // Two-digit years (since 2000) everywhere but the network time.
  int loadTime();
  int updateTimeFromSTM32();
  int updateIMX8Time(int hour, int minute, int second, int day, int month, int year);
  int setRTCTime(int hour, int minute, int second, int day, int month, int year);
  void onCellularTimeReady(int hour, int minute, int second, int day, int month, int year);
  int setTimeParams(int src, int offset);
  int getTimeParams(int& src, int& offset);
  int powerOff();
  int deepPowerOff();
  int setSystemPower(int low);
  int getSystemPower(int& low);
  int cellular_power_off();
  int getExternalPowerPyrrin(int& cam1_val, int& cam2_val, int& usb1, int& usb2);
  int setExternalPowerPyrrin(int cam1_val, int cam2_val, int usb1, int usb2);
  int applyExternalPowerPyrrin();
  int getExternalPowerKolvat(int& vcam1, int& v_pass, int& vmezz, int& vo_pass2, int& hailo_pon, int& usb1);
  int setExternalPowerKolvat(int vcam1, int v_pass, int vmezz, int vo_pass2, int hailo_pon, int usb1);
  int applyExternalPowerKolvat();
  int setAccelerometerParams(int full_scale, int am_treshold);
  int setGPIOParams(int gpio, int direction, int input_pull_mode, int output_init_value, int output_trigger_value);
  int getGPIOParams(int gpio, int& direction, int& input_pull_mode, int& output_init_value,
                    int& output_trigger_value);
  int applyGPIOSetup(int gpio);
  int getBatteryStatus(double& percent, double& voltage, double& current);
  int setBatterySetup(int battery_capacity, double battery_voltage);
  int getBatterySetup(int& battery_capacity, double& battery_voltage);
  int setBatteryCalibFull();
  int setLed(int on);
  int setLedParams(int mode);
  int getLedParams(int& mode);

  // ---- network, cellular and web (merid_imp_net.cpp) ----
  int setNetworkParams(int selector, int bridge, int net_type, int net_enable, int net_mode, const std::string& ip,
                       const std::string& mask, const std::string& gateway, const std::string& subnet,
                       const std::string& range_min, const std::string& range_max, int mtu_enable, int mtu);
  int getNetworkParams(int selector, int& bridge, int& net_type, int& net_enable, int& net_mode, std::string& ip,
                       std::string& mask, std::string& gateway, std::string& subnet, std::string& range_min,
                       std::string& range_max, int& mtu_enable, int& mtu);
  int enableCellular(int enable);
  int isEnableCellular();
  int setCellularNetParams(const std::string& apn, int is_disable_eth);
  int getCellularNetParams(std::string& apn, int& is_disable_eth);
  int cellularSelectNetwork(int net_type);
  int cellularGetNetwork(int& net_type);
  int CellularGetStatus(int& state, int& changed);
  int getCellularBandsList(std::vector<band_params_t>& bands);
  int setSelectedCellularBands(int is_select_bands, int enable_all_bands_if_fail, const std::vector<int>& bands);
  int getSelectedCellularBands(int& is_select_bands, int& second, std::vector<int>& bands);
  int setActionVpn(int mode, const std::string& file);
  int setVpnSetup(int mode, const std::string& server_ip, const std::string& username, const std::string& password,
                  int reset_enabled, int reset_min);
  int getVpnSetup(int& mode, std::string& server_ip, std::string& username, std::string& password,
                  int& reset_enabled, int& reset_min);
  int getVpnState();
  int getIpsVpn(std::string& local, std::string& remote);
  void onCellularReady();
  int setS3Params(const merid_s3_params_t& p);
  int getS3Params(merid_s3_params_t& p);
  int WiFiSetParams(int enable, int mode, int state, const std::string& ip, const std::string& mask,
                    const std::string& gateway, const std::string& ssid, const std::string& password,
                    const std::string& hotspot_ssid, const std::string& hotspot_password,
                    const std::string& hotspot_ip, const std::string& hotspot_mask,
                    const std::string& hotspot_gateway, const std::string& hotspot_range_min,
                    const std::string& hotspot_range_max);
  int WiFiGetParams(int& enable, int& mode, std::string& ip, std::string& mask, std::string& gateway,
                    std::string& ssid, std::string& hotspot_ssid, std::string& hotspot_password,
                    std::string& hotspot_ip, std::string& hotspot_mask, std::string& hotspot_gateway,
                    std::string& hotspot_range_min, std::string& hotspot_range_max);
  int WiFiGetNetworkList(std::vector<wifi_net_t>& list);
  int WiFiGetStatus(int& status, std::string& text1, std::string& text2);
  int setCameraIpParams(int mode, const std::string& camera, int camera_port, int board_port);
  int getCameraIpParams(int& mode, std::string& camera, int& camera_port, int& board_port);
  int enableCameraPortForwarding(const std::string& camera, int board_port, int camera_port);
  int disableCameraPortForwarding(const std::string& camera, int board_port, int camera_port);
  int startWebServer();
  int setLoginParams(int enable);
  int getLoginParams(int& enable);
  int verifyLogin(const std::string& user, const std::string& password);
  int changePassword(const std::string& user, const std::string& password, const std::string& confirmation);
  int setAccBoardParams(int acc_board);
  int getAccBoardParams(int& acc_board);

  // ---- AI forwarders ----
  int set_region_ai_enc_cmd(int mux, unsigned mode);
  int save_stills_ai_enc_cmd(int mux, ai_encode_stills_params_t* params);
  int update_hailo_params(int mux);
  int set_ai_enc_params(int mux);
  int update_ai_enc_class(int mux, update_class_t* cls);
  int set_debug_ai_enc_cmd(int mux, unsigned mode);

  // ---- video, recording and streaming (merid_imp_media.cpp) ----
  // Start and stop: 0 or an ErrTxt code.
  int setRecording(int mux, int on);
  int setStreaming(int mux, int on);
  int setImageCapture(int mux, int on);
  int setGPSRecording(int on);
  int isGPSRecordActive();
  int startVMD(int mux);
  int startAiEventStream(int mux, int& error);
  int stopAiEventStream(int mux);
  int getActiveMuxAction(int mux, int& bits);
  int startAutoVideo();
  // Settings: 0, or -1 when the store or the group is missing. Value lists
  // hold the group's keys in the order of the command protocol.
  int setVideoParams(int mux, const int (&v)[MERID_VIDEO_VALUES]);
  int getVideoParams(int mux, int (&v)[MERID_VIDEO_VALUES]);
  int setStreamingParams(int mux, int auto_operation, int video_src, const std::string& url, int audio, int data,
                         int protocol, const std::string& dstip, int dstport);
  int getStreamingParams(int mux, int& auto_operation, int& video_src, std::string& url, int& audio, int& data,
                         int& protocol, std::string& dstip, int& dstport);
  int setRecordParams(const int (&v)[MERID_RECORD_VALUES]);
  int getRecordParams(int (&v)[MERID_RECORD_VALUES]);
  int setAudioParams(const int (&v)[MERID_AUDIO_VALUES]);
  int getAudioParams(int (&v)[MERID_AUDIO_VALUES]);
  int setOverlayParams(int enable, int position, int color, int font_size);
  int getOverlayParams(int& enable, int& position, int& color, int& font_size);
  int setRtpsParams(int mode, int port, int auth, const std::string& user, const std::string& pass);
  int getRtpsParams(int& mode, int& port, int& auth, std::string& user, std::string& pass);
  int setOnvifParams(int enable);
  int getOnvifParams(int& enable);
  int setMtuMuxParams(int mux, int enable_mtu, int mtu);
  int getMtuMuxParams(int mux, int& enable_mtu, int& mtu);
  int setDynBitrateCellParams(int mode);
  int getDynBitrateCellParams(int& mode);
  int setConvertParams(int enable);
  int getConvertParams(int& enable);
  int setNamePublicKey(const std::string& file_name);
  int getNamePublicKey(std::string& file_name);
  int setVMDParams(const int (&v)[MERID_VMD_VALUES]);
  int getVMDParams(int (&v)[MERID_VMD_VALUES]);
  int setImageCaptureParams(int mode, int interval, int quality);
  int getImageCaptureParams(int& mode, int& interval, int& quality);
  int setAIEncodeParams(const int (&v)[MERID_AI_ENCODE_VALUES]);
  int getAIEncodeParams(int (&v)[MERID_AI_ENCODE_VALUES]);
  int setGpsParams(int state, int enable_record, int sampling_rate, int saved_files_count);
  int getGpsParams(int& state, int& enable_record, int& sampling_rate, int& saved_files_count);
  // Cameras and sensors.
  int getCameraCount();
  int getCameraInfo(int camera, cam_info_t& info);
  int getCameraCsi(int port, int entry, std::string& text);
  int getActiveSensorCounter(int& count);
  int getSensorInfo(int& sensor, int& mode_count, int& selected_mode);
  int getSensorModeByI(int& sensor, int& mode, int& zero, int& width, int& height, int& fps, int& format);
  int setSensorModeByI(int sensor, int mode);
  int getReceptionQuality();
  // AI event set-up.
  int getAiSetupModelByIndex(int index, std::string& name);
  int getAiSetupClassByIndex(int model, int cls, ai_event_class_t& out);
  int setAiSetupClassCfg(int model, int cls, int enabled, int min_confidence);
  int getAiSetupSelectedModel(int& index);
  int setAiSetupSelectedModel(int index);
  // Time and events mode read by the short status.
  int getRTCTime(int& hour, int& minute, int& second, int& day, int& month, int& year);
  int getEventsMode(int& working_mode, int& wait_time);
  // Event lists of the edition's engine (the command server's handlers): the
  // engine's result, -1 without the engine.
  int addEvent(event_params_t* e);
  int editEvent(event_params_t* e);
  int deleteEvent(int id);
  int getEventsCount();
  int getEventInfo(int index, event_params_t& e);
  int getActiveEventInfo(int index, event_params_t& e);
  int setEventNew(int mode, event_params_new_t* e);  // mode 0 add, otherwise edit
  int deleteEventNew(int id);
  int getEventsCountNew();
  int getEventInfoNew(int index, event_params_new_t& e);
  int getActiveEventStatus(std::list<events_status_t>& list);


  // ---- files, format, logs, reset and device control (merid_imp_files.cpp) ----
  int getFilesByIDX(int mux, int first, int& total, std::vector<file_data_t>& files);
  int getFilesFolder(std::vector<std::string>& folders);
  // slots: count consecutive MERID_FILE_SLOT-byte names.
  int applyActionFiles(int action, int mux, int count, const char* slots);
  int getStatusActionFiles(int& state);
  // Hands the upload of the files not yet sent to the upload worker; 0 at once.
  int unloadingFTP();
  int formatDisk();
  int getExistRecFoldersList(std::vector<std::string>& folders);
  int convertSizeToString(uint64_t bytes, std::string& text);
  int setEventsMode(int working_mode, int wait_time);
  int deleteLog();
  int createZipLogFiles();
  int getZipStatus(int& state, std::string& path);
  int setLogParams(int send_log_flag, const std::string& dest_ip);
  int getLogParams(int& send_log_flag, std::string& dest_ip);
  int factoryDefault(int bits);
  int setPelcoDPamams(int enable, int speed, int address);
  int getPelcoDPamams(int& enabled_flag, int& baud_rate, int& address);
  int getStatusPelcoD(int& state);
  int controlPelcoD(int action, int direction);
  int setNextVisionParams(int enable, const int (&v)[MERID_NV_VALUES]);
  int getNextVisionParams(int enable, int& mode, int& flag, double (&v)[8]);
  int setNVisionCfgParams(int index);
  int getNVisionCfgParams(int& index);
  int getListUartControl(int index, std::string& name);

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
  std::atomic<bool> m_stopped{false};  // stop() has run since the last start()
  gps_status_t m_gps_status;
  merid_status_t m_status;
  cell_status_t m_cell_status;
  std::atomic<uint32_t> m_system_faults{0};
  std::thread m_update_info_thread;
  std::thread m_auto_start_thread;
  std::thread m_format_thread;
  std::atomic<uint32_t> m_format_active{0};
  std::thread m_unload_thread;  // upload worker of unloadingFTP
  std::mutex m_status_mutex;
  std::map<uint32_t, WebClient> m_web_clients;
  std::atomic<int32_t> m_web_tracking{0};
  std::thread m_web_connected_thread;
  std::thread m_web_disconnected_thread;

  // The status refresher's period and the summary interval (tests may shorten them).
  int update_period_ms = 1000;
  // loadTime's retry period and limit.
  int load_time_period_ms = 500;
  int load_time_limit_ms = 5000;
  uint32_t summary_period_ms = 1799999;
  int web_connected_ms = merid_web::CONNECTED_PERIOD_MS;
  int web_disconnected_ms = merid_web::DISCONNECTED_PERIOD_MS;

 private:
  void cacheStmVersion();
  void updateInfo();
  void scanWebClients();
  void dropSilentWebClients();
  void formatThread();
  void unloadWorker();
  void joinUnload();
  std::mutex format_mu_;     // formatDisk against itself and stop
  std::mutex unload_mu_;     // the upload worker's flags
  bool unload_busy_ = false;
  bool unload_again_ = false;
  MeridWaker format_waker_;  // ends the format wait at stop
  std::mutex web_mutex_;
  MeridWaker waker_;      // ends the facade's sleeping threads
  MeridWaker web_waker_;  // ends the web watchers
  bool gps_logged_ = false;
  int temp_fail_run_ = 0;
};
