// The operations behind the Tavin requests that act on the medium or the
// unit: export to the client's FTP server, delete, directory search, format,
// clock, version, free space and camera presence. Storage operations work
// on medium 0 ("/sd1" or "/sda1").
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "tavin/tavin_msg.h"
#include "tavin/tavin_records.h"

class qbrx_imp;

namespace tavin {

enum class generation_t;

// The FTP account of the export (build settings; never logged).
const char* tavin_ftp_user();
const char* tavin_ftp_password();

int export_record(const std::string& dest_ip, const std::string& dst_dir, const std::string& username,
                  const std::string& password, records_list_t& list, uint32_t mask, int record_id,
                  system_status_t& status, uint32_t& exported_mask);
int delete_record(records_list_t& list, int record_id, system_status_t& status);
int search_records(records_list_t& list, const cmd_dir_t& request, cmd_dir_response_t* response);
int format_device(uint8_t format_type, records_list_t& list, std::atomic<int32_t>& format_flag);
void wait_end_format();
int set_server_time(int year, int month, int day, int hour, int minute, int second);
int get_version(cmd_version_response_t* resp);
uint64_t get_sizeof_free_memory();
int get_memory_status(int64_t& total_mb, int64_t& free_mb);
void get_mux_camera_status(system_status_t& status);
void get_active_cameras(generation_t gen, uint8_t& count, camera_status_t* entries);

// A client's status goes: export threads still running write it no more.
void tavin_forget_status(system_status_t* status);
// Export, format and clock jobs still running (tests and the stop wait for them).
int tavin_jobs_running();

// The board core the personality runs on (tavin_bind_board of tavin_app.h).
qbrx_imp* tavin_board();

}  // namespace tavin
