// The operations behind the Tavin requests: the records list, the recorder,
// the player and the medium operations (export, delete, search, format,
// clock, free space, cameras). `handle_cmd`, the control tasks and the
// start-up reach them only through this table.
//
// The installed table is the unit's own (tavin_ops.cpp); tests install a
// scripted table of their own.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "tavin/tavin_msg.h"

namespace tavin {

struct records_list_t;  // the recordings of the medium
struct recorder_t;      // the unit's recorder object
struct player_t;        // one client's player

enum class generation_t;

struct tavin_ops_t {
  // --- records list ---
  records_list_t* (*new_records_list)();
  void (*delete_records_list)(records_list_t* list);
  int (*open_rec_file)(records_list_t* list);  // 0 when the list was loaded
  int (*records_count)(records_list_t* list);
  // Body of the auto-delete thread; returns once `active` is cleared.
  void (*auto_delete_run)(records_list_t* list, const std::atomic<int32_t>& active);

  // --- recorder ---
  recorder_t* (*new_recorder)();
  void (*delete_recorder)(recorder_t* rec);
  int (*start_recorder)(recorder_t* rec, records_list_t* list, const cmd_start_record_t& req, system_status_t& status);
  int (*stop_recorder)(recorder_t* rec, records_list_t* list, system_status_t& status, int stopping);
  int (*start_stream)(recorder_t* rec, uint32_t address, int port, int v_ch, system_status_t& status);
  int (*stop_stream)(recorder_t* rec, system_status_t& status);
  int (*start_display)(int camera_src);

  // --- player ---
  player_t* (*new_player)();
  void (*delete_player)(player_t* p);
  // `req` is the 102-byte start-play request; PLAY_TIME goes out on `socket`.
  int (*start_player)(player_t* p, records_list_t* list, const uint8_t* req, int socket, system_status_t& status,
                      uint32_t client);
  int (*stop_player)(player_t* p, system_status_t& status);
  int (*pause_player)(player_t* p);
  int (*resume_player)(player_t* p);
  int (*fast_forward)(player_t* p, int running_rate);
  int (*jump_to_time)(player_t* p, records_list_t* list, uint32_t record_id, int jump_ms);
  void (*update_state)(player_t* p, system_status_t& status);
  // 1 once when the playback ended by itself after it had played (the
  // started mark is cleared by this call), else 0.
  int (*take_ended)(player_t* p);

  // --- medium and unit operations ---
  // The medium in use ("/sd1" or "/sda1"): true with its mount point.
  bool (*medium_in_use)(std::string* mount_point);
  int (*export_record)(const std::string& dest_ip, const std::string& dst_dir, records_list_t* list, uint32_t mask,
                       int record_id, system_status_t& status, uint32_t& exported_mask);
  int (*delete_record)(records_list_t* list, int record_id, system_status_t& status);
  int (*search_records)(records_list_t* list, const cmd_dir_t& req, cmd_dir_response_t* resp);
  int (*format_device)(uint8_t format_type, records_list_t* list, std::atomic<int32_t>& format_flag);
  int (*set_server_time)(int year, int month, int day, int hour, int minute, int second);
  int (*get_version)(cmd_version_response_t* resp);
  uint64_t (*get_sizeof_free_memory)();  // MB, 0 without a medium
  int (*get_memory_status)(int64_t& total_mb, int64_t& free_mb);
  void (*get_mux_camera_status)(system_status_t& status);
  void (*get_active_cameras)(generation_t gen, uint8_t& count, camera_status_t* entries);
};

// The installed table (the unit's own unless another was installed).
const tavin_ops_t& tavin_ops();
// Installs `ops` (null: the unit's table again). The table must outlive its use.
void tavin_set_ops(const tavin_ops_t* ops);
// The unit's table itself.
const tavin_ops_t& tavin_unit_ops();

}  // namespace tavin
