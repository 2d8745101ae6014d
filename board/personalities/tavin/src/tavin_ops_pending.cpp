// The pending operations table: the records list, recorder, player and
// medium operations are not built yet. Each one logs so and answers as it
// would without a medium; none reports success. The medium query and the
// version are real.
#include <cstring>
#include <mutex>

#include "board_storage.h"
#include "qbrx_imp.h"
#include "systemlog.h"
#include "tavin/tavin_ops.h"
#include "tavin/tavin_reply.h"
#include "unit_paths.h"

namespace tavin {

struct records_list_t {};
struct recorder_t {};
struct player_t {};

namespace {

void not_built(const char* what) {
  systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d %s: not built yet \n\r", "tavin_ops", __LINE__, what);
}

records_list_t* p_new_records_list() { return new records_list_t; }
void p_delete_records_list(records_list_t* l) { delete l; }
int p_open_rec_file(records_list_t*) { return not_built("open_rec_file"), -1; }
int p_records_count(records_list_t*) { return 0; }
void p_auto_delete_run(records_list_t*, const std::atomic<int32_t>&) { not_built("auto_delete"); }

recorder_t* p_new_recorder() { return new recorder_t; }
void p_delete_recorder(recorder_t* r) { delete r; }
int p_start_recorder(recorder_t*, records_list_t*, const cmd_start_record_t&, system_status_t&) {
  return not_built("start_recorder"), TAVIN_NO_CHANNEL_RECORDED;
}
int p_stop_recorder(recorder_t*, records_list_t*, system_status_t&, int) { return not_built("stop_recorder"), -1; }
int p_start_stream(recorder_t*, uint32_t, int, int, system_status_t&) { return not_built("start_stream"), -1; }
int p_stop_stream(recorder_t*, system_status_t&) { return not_built("stop_stream"), -1; }
int p_start_display(int) { return not_built("start_display"), -1; }

player_t* p_new_player() { return new player_t; }
void p_delete_player(player_t* p) { delete p; }
int p_start_player(player_t*, records_list_t*, const uint8_t*, int, system_status_t&, uint32_t) {
  return not_built("start_player"), TAVIN_NO_PLAYBACK_CHANNEL;
}
int p_stop_player(player_t*, system_status_t&) { return not_built("stop_player"), -1; }
int p_pause_player(player_t*) { return not_built("pause_player"), -1; }
int p_resume_player(player_t*) { return not_built("resume_player"), -1; }
int p_fast_forward(player_t*, int) { return not_built("fast_forward"), -1; }
int p_jump_to_time(player_t*, records_list_t*, uint32_t, int) { return not_built("jump_to_time"), -1; }
void p_update_state(player_t*, system_status_t&) {}
int p_take_ended(player_t*) { return 0; }

// The first mounted medium when it is the SD card or the USB disk.
bool p_medium_in_use(std::string* mount_point) {
  char path[256];
  if (get_deviced_info(0, nullptr, nullptr, path, sizeof path) != 0) return false;
  for (const char* mp : {"/sd1", "/sda1"}) {
    if (std::strcmp(path, mp) == 0) {
      if (mount_point) *mount_point = mp;
      return true;
    }
  }
  return false;
}

int p_export_record(const std::string&, const std::string&, records_list_t*, uint32_t, int, system_status_t&,
                    uint32_t& exported) {
  exported = 0;
  return not_built("export_record"), TAVIN_EXPORT_FAILED;
}
int p_delete_record(records_list_t*, int, system_status_t&) { return not_built("delete_record"), -1; }
int p_search_records(records_list_t*, const cmd_dir_t&, cmd_dir_response_t*) { return not_built("search_records"), -1; }
int p_format_device(uint8_t, records_list_t*, std::atomic<int32_t>&) { return not_built("format_device"), -1; }
int p_set_server_time(int, int, int, int, int, int) { return not_built("set_server_time"), -1; }
int p_get_version(cmd_version_response_t* r) {
  r->version = (uint32_t)QBRX_BRD_VERSION;
  return 0;
}
uint64_t p_get_sizeof_free_memory() { return 0; }
int p_get_memory_status(int64_t& total, int64_t& free_mb) {
  total = 0;
  free_mb = 0;
  return -1;
}
// No camera is known to carry a signal.
void p_get_mux_camera_status(system_status_t& st) {
  for (auto& e : st.channels) e.ChannelState &= (uint8_t)~kStateSignal;
}
void p_get_active_cameras(generation_t gen, uint8_t& count, camera_status_t* entries) {
  const bool first = gen == generation_t::first;
  count = first ? 5 : 8;
  for (int i = 0; i < count; ++i) entries[i] = camera_status_t{(uint8_t)(first ? kFirstGenMuxBase + i : i), 0};
}

const tavin_ops_t kPendingOps = {
    p_new_records_list, p_delete_records_list, p_open_rec_file, p_records_count, p_auto_delete_run,
    p_new_recorder,     p_delete_recorder,     p_start_recorder, p_stop_recorder, p_start_stream,
    p_stop_stream,      p_start_display,       p_new_player,     p_delete_player, p_start_player,
    p_stop_player,      p_pause_player,        p_resume_player,  p_fast_forward,  p_jump_to_time,
    p_update_state,     p_take_ended,          p_medium_in_use,  p_export_record, p_delete_record,
    p_search_records,   p_format_device,       p_set_server_time, p_get_version,  p_get_sizeof_free_memory,
    p_get_memory_status, p_get_mux_camera_status, p_get_active_cameras,
};

std::atomic<const tavin_ops_t*> g_ops{&kPendingOps};

}  // namespace

const tavin_ops_t& tavin_ops() { return *g_ops.load(); }
void tavin_set_ops(const tavin_ops_t* ops) { g_ops.store(ops ? ops : &kPendingOps); }
const tavin_ops_t& tavin_pending_ops() { return kPendingOps; }

}  // namespace tavin
