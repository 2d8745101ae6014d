// The components of the Merid editions that other modules build (video
// control, the recording catalogue, the two event engines, the modem, Wi-Fi
// and VPN managers, the GPS recorder, the LEDs, and the login, AI event set-up
// and command server of the command issue). The manager and the facade reach
// them only through these classes; the edition's component list
// (merid_edition/merid_edition.h) says which exist.
// Every operation not overridden answers -1 (absent), so a partial component
// and a test double override only what they serve.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "merid_files/merid_file_data.h"  // file_data_t, the catalogue record
#include "cellular/cell_records.h"  // the cellular status and one band (the modem manager fills them)
#include "wifi/wifi_net.h"  // one scanned Wi-Fi network (the Wi-Fi manager fills it)

class MeridManager;
struct cam_info_t;
struct ai_encode_stills_params_t;
struct update_class_t;
struct event_params_t;
struct event_params_new_t;
struct events_status_t;

struct ai_event_class_t;

class MeridVideo {
 public:
  virtual ~MeridVideo() = 0;
  virtual int start() { return -1; }
  virtual int stopAll() { return -1; }
  virtual int startRecording(int, int& error) { return error = 17, -1; }
  virtual int stopRecording(int) { return -1; }
  virtual int startStreaming(int, int& error) { return error = 17, -1; }
  virtual int stopStreaming(int) { return -1; }
  virtual int startImageCapture(int, int& error) { return error = 17, -1; }
  virtual int stopImageCapture(int) { return -1; }
  virtual int startVMD(int) { return -1; }
  virtual int stopVMD(int) { return -1; }
  virtual int startAiStreaming(int, int& error) { return error = 17, -1; }
  virtual int getActiveMuxAction(int) { return 0; }
  virtual int setFastEncoding(int) { return -1; }
  virtual int init_onvif() { return -1; }
  virtual int term_rtspserver() { return -1; }
  virtual int init_rtspserver() { return -1; }
  virtual int setCSI(int, int) { return -1; }
  virtual int getCSI(int&, int&) { return -1; }
  virtual int setAudioInput() { return -1; }
  virtual int getCameraCount() { return 0; }
  virtual int getCameraInfo(int, cam_info_t&) { return -1; }
  virtual void set_region_ai_enc_cmd(int, unsigned) {}
  virtual void save_stills_ai_enc_cmd(int, ai_encode_stills_params_t*) {}
  virtual void update_hailo_params(int) {}
  virtual void set_ai_enc_params(int) {}
  virtual void update_ai_enc_class(int, update_class_t*) {}
  virtual void set_debug_ai_enc_cmd(int, unsigned) {}
};

class MeridFilesManager {
 public:
  virtual ~MeridFilesManager() = 0;
  virtual int loadFiles() { return -1; }
  virtual int clearFiles() { return -1; }
  virtual int getFilesList(int, int, int, int&, std::vector<file_data_t>&) { return -1; }
  virtual int getFolderList(std::vector<std::string>&) { return 0; }
  virtual int removeFile(int, const std::string&) { return -1; }
  virtual int lockFiles(int, int, const char*) { return -1; }
  virtual int sendFiles(int, int, const char*) { return -1; }
  virtual int deleteAllFilesMux(int) { return -1; }
  virtual int sendUnsentFiles() { return -1; }
  virtual int setupS3Params(const std::string&, const std::string&, const std::string&, const std::string&) {
    return -1;
  }
  // A finished recording, part or still of catalogue index `mux`: the file
  // name without folder, its seconds and its size in bytes (0: measure it).
  virtual int appendFile(int, const std::string&, uint32_t, uint64_t) { return -1; }
  // Deletes the oldest file that may go; -1 when there is none.
  virtual int cyclicFileDeletion() { return -1; }
  // The manager that owns the catalogue now: a restart of the personality
  // makes a new one; null at its stop (a running upload batch ends first).
  virtual void attach(MeridManager*) {}
  // State of the last upload batch (4 before any); the upload thread writes
  // it through std::atomic_ref, the command server and the event engines read it.
  alignas(std::atomic_ref<int32_t>::required_alignment) int32_t upload_state = 4;
};

// What both event engines offer the manager.
class MeridEventEngine {
 public:
  virtual ~MeridEventEngine() = 0;
  virtual int init() { return -1; }
  virtual int start() { return -1; }
  // Leaves events mode: threads joined, resume list deleted.
  virtual int stop() { return -1; }
  // Ends the threads and joins them, keeping the resume list (personality stop).
  virtual void shutdown() {}
  // An SMS arrived (the cellular modem manager).
  virtual int setSMSEvent() { return -1; }
  // A motion event of a mux from the video control (mux, event).
  virtual int vmd_trigger_callback(int, int) { return -1; }
  virtual int deleteEvent(int) { return -1; }
  virtual int getEventsCount() { return -1; }
  virtual int deleteAllEvents() { return -1; }
};

class MeridEvents : public MeridEventEngine {
 public:
  ~MeridEvents() override = 0;
  virtual int addEvent(event_params_t*) { return -1; }
  virtual int editEvent(event_params_t*) { return -1; }
  virtual int getEventInfo(int, event_params_t&) { return -1; }
  virtual int getActiveEventInfo(int, event_params_t&) { return -1; }
  // Seconds until a running event ends in a power-off, -1 for none.
  virtual int getTimeToPowerOff() { return -1; }
};

class MeridEventsNew : public MeridEventEngine {
 public:
  ~MeridEventsNew() override = 0;
  virtual int addEvent(event_params_new_t*) { return -1; }
  virtual int editEvent(event_params_new_t*) { return -1; }
  virtual int getEventsInfo(int, event_params_new_t&) { return -1; }
  virtual int getActiceEventsInfo(std::list<events_status_t>&) { return -1; }
};

class MeridModem {
 public:
  virtual ~MeridModem() = 0;
  virtual int setEnable(int) { return -1; }
  virtual int getStatus(int&, int&) { return -1; }
  virtual int getInfo(cell_status_t&) { return -1; }
  virtual int setAPN(const std::string&) { return -1; }
  virtual int resetAPN() { return -1; }
  virtual int disableEth(int) { return -1; }
  virtual int setNetworkTech(int) { return -1; }
  virtual int setEnabledBandsList(const std::vector<int>&) { return -1; }
  virtual int setBands(int, int) { return -1; }
  virtual int getSelectedBands(std::vector<int>&) { return -1; }
  virtual int getBandsList(std::vector<band_params_t>&) { return -1; }
  virtual int powerOff() { return -1; }
  // Scan of the visible networks: the count, or -1.
  virtual int searchNetworks() { return -1; }
  // One network of the last scan (index in, its id out; name, current-serving,
  // preferred, generation out).
  virtual int getNetworkInfoByIndex(int&, std::string&, int&, int&, int&) { return -1; }
  // The module's network time: hour, minute, second, day, month, year.
  virtual int getUTCTime(int&, int&, int&, int&, int&, int&) { return -1; }
  // The APN in use; implementations that write it from another thread guard
  // it and override this reader.
  virtual std::string apn() { return m_apn; }
  std::string m_apn;
  // Written by the modem's thread, read by the facade's (single loads and stores).
  std::atomic<int32_t> m_quality{0};
  std::atomic<int32_t> m_update_time_flag{0};
  std::function<void()> on_ready;
  std::function<void(int, int, int, int, int, int)> on_time;
};

class MeridWiFi {
 public:
  virtual ~MeridWiFi() = 0;
  virtual int enable(int) { return -1; }
  virtual int start() { return -1; }
  virtual int stop() { return -1; }
  virtual int setHotspotSSID(const std::string&) { return -1; }
  virtual std::string getHotspotSSID() { return {}; }
  virtual int getWiFiNetworksList(std::vector<wifi_net_t>&) { return -1; }
  virtual int getStatus(int&, std::string&, std::string&) { return -1; }
};

class MeridVpn {
 public:
  virtual ~MeridVpn() = 0;
  virtual int init_vpn(int, const std::string&, const std::string&) { return -1; }
  virtual int stop_vpn() { return -1; }
  virtual int edit_ipsec_conf_file(const std::string&, const std::string&, const std::string&) { return -1; }
  virtual int get_vpn_ips(std::string&, std::string&) { return -1; }
  virtual int reset() { return -1; }
  // Connection state (0 disabled, 1 connecting, 2 connected, 3 failed), written
  // by the status thread; the restart settings, written by the facade.
  std::atomic<int32_t> vpn_state{0};
  std::atomic<int32_t> restart_enabled{0};
  std::atomic<uint32_t> restart_period_ms{0};
};

// The GPS track recorder.
class MeridGPS {
 public:
  virtual ~MeridGPS() = 0;
  virtual int start() { return -1; }
  virtual int stop() { return -1; }
  virtual int isActive() { return 0; }
  // Position of the last fix; fix 0 off, 1 no fix, 2 fix.
  virtual int getStatus(double& lon, double& lat, double& alt, double& speed, int& satellites, int& fix,
                        std::string& time) {
    (void)lon, (void)lat, (void)alt, (void)speed, (void)satellites, (void)time;
    return fix = 0, -1;
  }
  // GPS track recording.
  virtual int startRecord() { return -1; }
  virtual int stopRecord() { return -1; }
  virtual int isRecording() { return 0; }
};

class MeridLed {
 public:
  virtual ~MeridLed() = 0;
  virtual int start() { return -1; }
  virtual int stop() { return -1; }
};

// The web login and the credential store; board/merid/login/ builds it.
class MeridLogin {
 public:
  virtual ~MeridLogin() = 0;
  virtual int loadCredsWithKey(std::string&, std::string&) { return -1; }
  virtual int verifyLogin(const char*, const char*) { return -1; }
  virtual int changePassword(const char*, const char*, const char*) { return -1; }
  virtual void createPassFile() {}
  virtual int saveCredsWithGeneratedKey(int, const char*, const char*) { return -1; }
  // The default web password (a build setting of the login).
  virtual const char* defaultPassword() { return ""; }
};

// The AI event rules ("/ai_event_setup.bin"); board/merid/aievent/ builds it.
class AiEventSetup {
 public:
  virtual ~AiEventSetup() = 0;
  virtual int readSelectedModelFromFile(int&) { return -1; }
  virtual int getModelByIndex(int, std::string&) { return -1; }
  virtual int getClassByIndex(int, int, ai_event_class_t&) { return -1; }
  virtual int getSelectedModel(int&) { return -1; }
  virtual int setSelectedModel(int) { return -1; }
  virtual int setClassConfig(int, int, int, int) { return -1; }
  virtual bool isAiEventReady() { return false; }
};

// The JSON command server on UDP 8899.
class MeridMsgManager {
 public:
  virtual ~MeridMsgManager() = 0;
  virtual int start() { return -1; }
  // Clears the run flag and joins the thread.
  virtual void stop() {}
};
