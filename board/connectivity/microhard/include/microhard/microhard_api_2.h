// The Microhard radio link object: the control dispatcher's one way to the
// radio. It opens the register API, reads and writes the RF settings as one
// record, reads the status page, keeps the streaming status and runs the
// dynamic-encoding task while the radio's channel streams.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "microhard/mapi.h"
#include "microhard/telnet.h"
#include "oslite.h"
#include "vexa_control.h"

constexpr int MH_LOCAL_DEVICE = 1;
constexpr int MH_NETID_BYTES = 20;       // network id bytes read and written
constexpr int MH_STATUS_TEXTS = 19;
constexpr int MH_STATUS_TEXT = 20;
constexpr int MH_STATUS_PAGE = 8192;
constexpr int MH_TASK_PAUSE_MS = 1000;
constexpr int MH_QUALITY_ROWS = 6;
constexpr int MH_RF_VALID = 1;
constexpr int MH_RF_READ = 2;   // get_rf_params / get_status: read completely
constexpr int MH_RF_BUSY = 1;

class microhard_api_2 {
 public:
  struct microhard_connect_params_t {
    std::string address;
    std::string user;
    std::string password;
  };
  struct microhard_rf_params_t {
    int32_t radio;
    int32_t band;
    int32_t frequency;
    int32_t tx_power;
    int32_t distance;
    int32_t mimo_first;
    int32_t mimo_second;
    int32_t video_mode;
    int32_t video_rate;
    char network_id[64];
    int32_t valid;
  };
  struct microhard_rf_status_t {
    char text[MH_STATUS_TEXTS][MH_STATUS_TEXT];
    int32_t valid;
  };
  struct stream_info_mh {
    enc_fast_params_t enc;
    int32_t row;
    int32_t channel;
    int32_t valid;
  };

  microhard_api_2() = default;
  ~microhard_api_2();
  microhard_api_2(const microhard_api_2&) = delete;
  microhard_api_2& operator=(const microhard_api_2&) = delete;

  int connect(microhard_connect_params_t& params);
  int get_rf_params(microhard_rf_params_t* params);
  int set_rf_params(microhard_rf_params_t* params);
  int get_status(microhard_rf_status_t* status);
  int start_streaming(int channel);
  void stop_streaming();
  int microhard_get_stream_status(stream_info_mh& info, int channel);
  void microhard_set_stream_status(enc_fast_params_t& params, int row, int channel);

  int write_reg(int reg, int value);
  int write_reg(int reg, const void* data, int length);
  int read_register(int reg, int& value);
  int read_register(int reg, void* data, int length);

  // Pause between two passes of the task; tests shorten it.
  int task_pause_ms = MH_TASK_PAUSE_MS;

  // The connection record: shared by the control calls and task passes that
  // use it; a new connect replaces it and the old one closes with its last user.
  struct connection_t {
    mapi_t* api = nullptr;
    std::string address, user, password;
    telnet_t* telnet = nullptr;
    OS_SEMAPHORE sem = nullptr;
    ~connection_t();
  };

 private:
  std::shared_ptr<connection_t> conn();
  void task_loop(int channel);
  static void* task_entry(void* arg);

  std::unique_ptr<stream_info_mh> stream_;
  std::mutex stream_mu_;
  std::shared_ptr<connection_t> connection_;
  std::mutex conn_mu_;
  OS_TASK task_ = 0;
  std::atomic<uint32_t> running_{0};
  int task_channel_ = 0;
  std::mutex task_mu_;  // start and stop
};

// 1 creates the object when there is none, 0 forgets it, other values return
// the current one (null when none).
microhard_api_2* micrhrd_api2_enable(int mode);

// The status page split into the record's texts; the number of "key: value"
// entries found. `valid` becomes 1 with at least one.
int microhard_split_status(const char* page, microhard_api_2::microhard_rf_status_t* status);
