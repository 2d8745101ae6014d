// Quorril raw-video recorder personality: the UDP control protocol on port
// 2020 and the recorder that drives the media library's raw frame-ring
// recorder and keeps the recording folders of the USB disk ("/sda1").
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "block.h"
#include "raw_record/dma_ringbuf.h"
#include "vexaapi.h"

struct cam_info_t;
class qbrx_imp;

constexpr int QUORRIL_PORT = 2020;
constexpr uint8_t QUORRIL_SYNC = 0xA5;
constexpr int QUORRIL_HDR_SIZE = 5;
constexpr int QUORRIL_NAME_FIELD = 30;
constexpr int QUORRIL_CHANNELS = 4;
constexpr int QUORRIL_USB_INDEX = 1;            // the USB disk in the storage device table
constexpr uint32_t QUORRIL_MIN_FREE_KB = 499999;  // a save needs more than this
constexpr uint32_t QUORRIL_AUTO_DELETE_KB = 104857600;  // delete while free space is at most this
constexpr int QUORRIL_AUTO_DELETE_TURN_MS = 30000;
constexpr uint32_t QUORRIL_RECORD_MASK = 0x20;  // start-mask bit of the recording stage
constexpr int QUORRIL_RECORD_RAW = 1;           // record protocol: raw frame ring
constexpr int QUORRIL_CAPTURE_MODE = 5;         // capture record's mode value of this recorder

enum quorril_cmd : uint8_t {
  QUORRIL_CMD_START_CYCLIC = 1,
  QUORRIL_CMD_SAVE_FILE = 2,
  QUORRIL_CMD_EVENT = 3,
  QUORRIL_CMD_GET_STATUS = 4,
  QUORRIL_CMD_GET_DIRECTORY_COUNT = 5,
  QUORRIL_CMD_GET_DIRECTORY_INFO = 6,
  QUORRIL_CMD_DELETE_DIRECTORY = 7,
  QUORRIL_CMD_SET_ONLINE_COPY = 8,
  QUORRIL_CMD_OFFLINE_COPY = 9,
  QUORRIL_CMD_BATCH_COPY_STATUS = 10,
  QUORRIL_CMD_SET_AUTO_DELETE_MODE = 11,
  QUORRIL_CMD_REPLY = 100,
};

// Result codes of the commands and of the recorder operations.
enum quorril_code : int {
  QRL_OK = 0,
  QRL_ERR_GENERAL = 1,
  QRL_ERR_ARG = 2,
  QRL_ERR_NO_STORAGE = 3,
  QRL_ERR_NO_SPACE = 4,
  QRL_ERR_NO_CAMERA = 5,
  QRL_ERR_RECORDING = 6,
  QRL_ERR_REC_FAIL = 7,
  QRL_ERR_STATE = 8,
  QRL_ERR_EXISTS = 9,
  QRL_ERR_NO_DIR = 10,
  QRL_ERR_BUSY = 11,
  QRL_ERR_NO_INDEX = 12,
  QRL_ERR_COPY_RUNNING = 13,
};

// Raw recorder events: the media library's own numbers (raw_record), under
// the names this recorder uses them by.
constexpr int QRL_EV_SAVE_FILE = QRL_EV_START_LINEAR;
constexpr int QRL_EV_SAVE_CYCLIC_STOP = QRL_EV_STOP_KEEP;
constexpr int QRL_EV_SAVE_CYCLIC_CONTINUE = QRL_EV_KEEP_CONTINUE;

// Checks of is_validate_record, tested in this order: 4, 1, 2.
enum : int { QRL_CHECK_NOT_EXISTS = 1, QRL_CHECK_SPACE = 2, QRL_CHECK_STORAGE = 4 };

#pragma pack(push, 1)
struct qrl_hdrMsg_t {
  uint8_t sync;
  uint8_t command;
  uint8_t checksum;
  uint16_t length;
};
struct quorril_reply_t {
  qrl_hdrMsg_t hdr;
  uint8_t command;
  uint8_t code;
};
struct recorder_stateus_t {
  qrl_hdrMsg_t hdr;
  int32_t rec_stat;
  int32_t is_pause;
  int32_t bg_tasks;
  int32_t active;
  int32_t freeMG;
  int32_t online_copy;
  int32_t auto_delete;
};
struct directory_count_t {
  qrl_hdrMsg_t hdr;
  uint8_t status;
  int32_t count;
};
struct directory_info_t {
  qrl_hdrMsg_t hdr;
  uint8_t status;
  char name[30];
  uint8_t busy;
  uint8_t progress;
  int32_t size;
};
struct copy_status_t {
  qrl_hdrMsg_t hdr;
  int32_t state;
  int32_t progress;
  char name[30];
};
#pragma pack(pop)
static_assert(sizeof(qrl_hdrMsg_t) == 5);
static_assert(sizeof(quorril_reply_t) == 7);
static_assert(sizeof(recorder_stateus_t) == 33);
static_assert(sizeof(directory_count_t) == 10);
static_assert(sizeof(directory_info_t) == 42);
static_assert(offsetof(directory_info_t, busy) == 36);
static_assert(sizeof(copy_status_t) == 43);

// The media library's records of the raw recorder (shared header).
using quorril_event_t = raw_event_params_t;                // Control 132
using quorril_status_t = raw_state_reply_t;                // Control 134
using quorril_batch_copy_status_t = raw_copy_status_reply_t;  // Control 142

// What the recorder uses of the board: the media library's entry table and
// the camera information. quorril_bind_board (library personality_quorril_board)
// gives the board's own; until then there is neither.
struct quorril_board_t {
  const vexaapi_t* (*api)();
  int (*cam_info)(int camera, cam_info_t* info);
};
void quorril_bind_board(qbrx_imp* imp);
void quorril_set_board(const quorril_board_t* board);
// Whether the USB disk is mounted, for the folder commands (count, info and
// delete). nullptr (the default) asks the storage library;
// a harness over a plain folder as the disk puts its own check here.
void quorril_set_mount_check(bool (*mounted)());

// Busy files of the raw recorder's copies: path -> frames copied, total
// (the media library's own map, filled by Control 139).
using quorril_busy_map_t = raw_busy_files_t;

class quorril_recorder {
 public:
  int start(int event, const std::string& name, int cycle);
  int event(int event, const std::string& name, int cycle);
  int set_multiplyer(int value);
  int is_first_recorder() const;
  int get_active_muxes();
  int get_camera_status(int camera, int* present, int* width, int* height);
  int set_video_params(int channel, int camera);
  int start_record(int channel, int camera, int event, const std::string& name, int cycle);
  int get_running_status(recorder_stateus_t* status);
  int get_run_status(int channel, quorril_status_t* state);
  int get_run_g_status(quorril_status_t* state);
  int init_global_handle();
  int set_copy_mode(int flag);
  int set_copy_flag(int flag);
  int offline_copy();
  int offline_copy_mode(const std::string& root);
  int get_copy_status(quorril_batch_copy_status_t* state);
  int get_batch_copy_status(copy_status_t* reply);
  int get_busy_files_list(quorril_busy_map_t& map);
  int get_directory_count(const std::string& root, directory_count_t* reply);
  int get_directory_info(const std::string& root, directory_info_t* reply, int index);
  int delete_directory(const std::string& root, const std::string& name);
  int save_id(const std::string& name);
  int write_csv_file(const std::string& name, const std::string& text);
  int get_free_id(const std::string& folder_path);
  // Folder of the linear recording this recorder started (empty: none).
  std::string linear_folder() const;

  int multiplyer = 50;
  int active_mask = 0;
  unsigned handles[QUORRIL_CHANNELS] = {};
  std::atomic<unsigned> status_handle{0};

 private:
  mutable std::mutex mutex_;  // the status handle's opening and the linear folder
  std::string linear_;
};

// Recording ids: id -> folder path, guarded by list_mutex.
extern std::map<int, std::string> id_list;
extern std::mutex list_mutex;

int initialize_id_list();
void auto_delete_task(std::atomic<int>& run, std::atomic<int>& mode);
// Timing seam: the pause between two turns of automatic deletion in ms
// (QUORRIL_AUTO_DELETE_TURN_MS on the board; 0 restores it).
void quorril_set_auto_delete_turn_ms(int ms);
// One turn of automatic deletion: while free space is at most threshold_kb,
// removes the oldest folder that is neither busy nor being recorded into.
// Returns the number of folders removed.
int auto_delete_pass(quorril_recorder& rec, uint32_t threshold_kb, std::atomic<int>& run);
void delete_dir(const std::string& path);
uint64_t get_directory_size(const std::string& path);
uint32_t quorril_get_free_memory();
// The storage root: the USB disk's mount point and a slash, as a real path.
std::string quorril_root();
// The recorder object of the command handler (created on first use).
quorril_recorder& quorril_handler_recorder();

class quorril_server {
 public:
  void start(block_fifo_t* fifo);
  void stop();
  int openUdpConnect();
  void closeUdpConnect();

 private:
  void receiver(block_fifo_t* fifo);
  std::thread thread_;
  std::atomic<int> run_{0};
  int socket_ = 0;
};

class quorril_control {
 public:
  void start(block_fifo_t* fifo);
  void stop();
  static void mk_hdr(uint8_t command, const void* payload, int length, qrl_hdrMsg_t* header);
  static uint8_t set_checksum2(const void* data, int length, uint8_t start);
  int is_validate_record(int checks, const std::string& path);
  // Carries out one message of `size` bytes and answers to address:port.
  void handle_cmd(const uint8_t* message, int size, int socket, uint32_t address, int port);
  int auto_delete_mode() const { return mode_.load(); }

 private:
  void control_task();
  std::thread thread_, auto_thread_;
  std::atomic<int> run_{0};
  std::atomic<int> auto_run_{0};
  std::atomic<int> mode_{0};
  block_fifo_t* fifo_ = nullptr;
};

uint8_t set_checksum(const void* data, int length);

struct quorril_handle_t {
  quorril_server* server = nullptr;
  quorril_control* control = nullptr;
  block_fifo_t* fifo = nullptr;
};
extern quorril_handle_t* g_quorril_handle;
extern int cyclic_time;

quorril_handle_t* quorril_init();
void quorril_term(quorril_handle_t* handle);
void quorril_start_app();
void quorril_stop_app();
