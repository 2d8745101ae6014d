// The unit's operations table: the records list, the recorder, the player
// and the medium operations behind handle_cmd, the control tasks and the
// start-up.
#include "tavin/tavin_ops.h"

#include <cstring>

#include "board_storage.h"
#include "systemlog.h"
#include "tavin/tavin_operations.h"
#include "tavin/tavin_player.h"
#include "tavin/tavin_recorder.h"
#include "tavin/tavin_reply.h"
#include "tavin/tavin_records.h"

namespace tavin {

struct recorder_t {
  Recorder r;
};
struct player_t {
  Player p;
};

namespace {

records_list_t* u_new_records_list() { return new records_list_t; }
void u_delete_records_list(records_list_t* l) { delete l; }
int u_open_rec_file(records_list_t* l) { return l ? open_rec_file(*l) : -1; }
int u_records_count(records_list_t* l) { return l ? records_count(*l) : 0; }
void u_auto_delete_run(records_list_t* l, const std::atomic<int32_t>& active) {
  if (l) auto_delete_task(*l, active);
}

recorder_t* u_new_recorder() { return new recorder_t; }
void u_delete_recorder(recorder_t* r) { delete r; }
int u_start_recorder(recorder_t* r, records_list_t* l, const cmd_start_record_t& req, system_status_t& st) {
  return r && l ? r->r.start_recorder(*l, req, st) : TAVIN_NO_CHANNEL_RECORDED;
}
int u_stop_recorder(recorder_t* r, records_list_t* l, system_status_t& st, int force) {
  return r && l ? r->r.stop_recorder(*l, st, force) : -1;
}
int u_start_stream(recorder_t* r, uint32_t address, int port, int v_ch, system_status_t& st) {
  return r ? r->r.start_stream(address, port, v_ch, st) : -1;
}
int u_stop_stream(recorder_t* r, system_status_t& st) { return r ? r->r.stop_stream(st) : -1; }
int u_start_display(int camera_src) { return start_display(camera_src); }

player_t* u_new_player() { return new player_t; }
void u_delete_player(player_t* p) { delete p; }
int u_start_player(player_t* p, records_list_t* l, const uint8_t* req, int socket, system_status_t& st,
                   uint32_t client) {
  if (!p || !l || !req) return TAVIN_NO_PLAYBACK_CHANNEL;
  cmd_play_t play;
  std::memcpy(&play, req, sizeof play);
  return p->p.start_player(*l, play, socket, st, client);
}
int u_stop_player(player_t* p, system_status_t& st) { return p ? p->p.stop_player(st) : -1; }
int u_pause_player(player_t* p) { return p ? p->p.pause_player() : -1; }
int u_resume_player(player_t* p) { return p ? p->p.resume_player() : -1; }
int u_fast_forward(player_t* p, int rate) { return p ? p->p.fast_forward(rate) : -1; }
int u_jump_to_time(player_t* p, records_list_t* l, uint32_t id, int ms) {
  return p && l ? p->p.jump_to_time(*l, (int)id, ms) : -1;
}
void u_update_state(player_t* p, system_status_t& st) {
  if (p) p->p.update_state(st);
}
int u_take_ended(player_t* p) { return p ? p->p.take_ended() : 0; }

bool u_medium_in_use(std::string* mount_point) {
  const std::string m = tavin_medium();
  if (mount_point) *mount_point = m;
  return !m.empty();
}
int u_export_record(const std::string& host, const std::string& dir, records_list_t* l, uint32_t mask, int id,
                    system_status_t& st, uint32_t& exported) {
  exported = 0;
  if (!l) return TAVIN_EXPORT_FAILED;
  return export_record(host, dir, tavin_ftp_user(), tavin_ftp_password(), *l, mask, id, st, exported);
}
int u_delete_record(records_list_t* l, int id, system_status_t& st) { return l ? delete_record(*l, id, st) : -1; }
int u_search_records(records_list_t* l, const cmd_dir_t& req, cmd_dir_response_t* resp) {
  return l ? search_records(*l, req, resp) : -1;
}
int u_format_device(uint8_t type, records_list_t* l, std::atomic<int32_t>& flag) {
  return l ? format_device(type, *l, flag) : -1;
}

const tavin_ops_t kUnitOps = {
    u_new_records_list, u_delete_records_list, u_open_rec_file, u_records_count,  u_auto_delete_run,
    u_new_recorder,     u_delete_recorder,     u_start_recorder, u_stop_recorder, u_start_stream,
    u_stop_stream,      u_start_display,       u_new_player,     u_delete_player, u_start_player,
    u_stop_player,      u_pause_player,        u_resume_player,  u_fast_forward,  u_jump_to_time,
    u_update_state,     u_take_ended,          u_medium_in_use,  u_export_record, u_delete_record,
    u_search_records,   u_format_device,       set_server_time,  get_version,     get_sizeof_free_memory,
    get_memory_status,  get_mux_camera_status, get_active_cameras,
};

std::atomic<const tavin_ops_t*> g_ops{&kUnitOps};

}  // namespace

const tavin_ops_t& tavin_ops() { return *g_ops.load(); }
void tavin_set_ops(const tavin_ops_t* ops) { g_ops.store(ops ? ops : &kUnitOps); }
const tavin_ops_t& tavin_unit_ops() { return kUnitOps; }

}  // namespace tavin
