// The records list of the Tavin recorder: one 160-byte record per recording,
// in memory and in two identical list files in the root of the medium
// ("<mount>/quad_recordings_1.bin" and "_2.bin": N records, then the CRC-32
// of those N x 160 bytes, little-endian). Every operation takes the list
// mutex itself, but save_rec_file, get_free_id and list_synchronization,
// whose callers hold it.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "tavin/tavin_msg.h"

namespace tavin {

constexpr int kServerNameSize = 80;
constexpr int kRecordSize = 160;
constexpr int kMuxFolders = 8;                    // mux1 .. mux8 hold recordings
constexpr uint32_t kMaskAudio = 1u << 10;         // audio was recorded with a channel
constexpr uint32_t kMaskData = 1u << 11;          // a data stream was recorded with a channel
constexpr int32_t kLengthRunning = -1;            // rec_length while the recording runs
constexpr int TAVIN_NO_MEDIUM = -4979;            // open_rec_file without a medium
constexpr const char* kListBaseName = "quad_recordings";

#pragma pack(push, 1)
struct recording_data_t {
  int32_t id;
  uint8_t rec_name_len;
  char rec_name[kRecNameMax];
  char server_rec_name[kServerNameSize];  // may fill all 80 bytes without a zero
  uint8_t is_rec_erasable;
  int32_t recorded_channels;
  uint32_t record_channels_mask;
  int64_t rec_date;
  int32_t rec_length;  // ms, whole seconds; -1 while recording
  uint8_t zero[4];
};
#pragma pack(pop)
static_assert(sizeof(recording_data_t) == kRecordSize);
static_assert(offsetof(recording_data_t, rec_name_len) == 4 && offsetof(recording_data_t, rec_name) == 5);
static_assert(offsetof(recording_data_t, server_rec_name) == 55);
static_assert(offsetof(recording_data_t, is_rec_erasable) == 135);
static_assert(offsetof(recording_data_t, recorded_channels) == 136);
static_assert(offsetof(recording_data_t, record_channels_mask) == 140);
static_assert(offsetof(recording_data_t, rec_date) == 144 && offsetof(recording_data_t, rec_length) == 152);

struct records_list_t {
  std::vector<recording_data_t> recs;
};

// The list mutex (records list and id list together; not recursive).
std::mutex& list_mutex();

int open_rec_file(records_list_t& list);
int save_rec_file(records_list_t& list);
void list_synchronization(records_list_t& list);
void get_file_list(std::vector<std::string>& names);
int add_rec_list(records_list_t& list, const cmd_start_record_t& cmd, const char* server_rec_name,
                 const system_status_t& status);
int remove_record_from_list(records_list_t& list, int id);
int clear_records_list(records_list_t& list);
int set_rec_length(int id, records_list_t& list, int length_ms);
int get_record_file_name(records_list_t& list, int id, std::string& dst);
uint32_t get_record_channels(records_list_t& list, int id);
int get_rec_length(records_list_t& list, int id);
int records_count(records_list_t& list);
int search_rec_by_date(records_list_t& list, int max_fetch, int start_index, const date_t& start, const date_t& end,
                       cmd_dir_response_t* response);
int get_free_id();
int64_t get_record_date_from_file_name(const char* path, char* text);
int get_sdx_rec_length(const std::string& path);
int get_record_len_from_sdx(const std::string& unit_base);
int quad_get_deviced_info(int n, int* total_mb, int* used_mb, int* fs_type, std::string* mount);
// The mount point of medium 0, or empty.
std::string tavin_medium();
// Body of the auto-delete thread; returns once `run` is cleared.
void auto_delete_task(records_list_t& list, const std::atomic<int32_t>& run);

// The server file name of a record as a text: empty when it is empty or
// holds a '/', so it never forms a path outside its folder.
std::string safe_server_name(const recording_data_t& r);
// The ids of the id list, largest first (tests).
std::vector<int32_t> id_list_snapshot();
// Empties the id list (tests and the fuzz target start from nothing).
void reset_id_list();

// Seam of the auto-delete thread: its period and its free-space query (MB).
// Null / 0 restore the minute and the medium's figure.
using free_mb_fn = uint64_t (*)();
void tavin_set_auto_delete_seam(int period_ms, free_mb_fn free_mb);

}  // namespace tavin
