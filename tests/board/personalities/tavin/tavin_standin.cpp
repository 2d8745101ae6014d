// The scripted stand-in for the Tavin operations.
#include "tavin_standin.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>

#include "tavin/tavin_reply.h"

namespace tavin_test {

using namespace tavin;

namespace {

std::mutex g_mu;
std::vector<std::string> g_calls;
script_t g_script;

struct fake_player {
  std::atomic<int> ended{0};
  std::atomic<int> stops{0};
  std::thread::id stop_thread;
};
std::map<player_t*, fake_player*> g_players;  // every player made, kept until reset

void call(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void call(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  std::lock_guard<std::mutex> g(g_mu);
  g_calls.emplace_back(buf);
}

std::string codes_text(const uint8_t* c, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += (i ? "," : "") + std::to_string(c[i]);
  return s;
}

fake_player* fake(player_t* p) {
  std::lock_guard<std::mutex> g(g_mu);
  auto it = g_players.find(p);
  return it == g_players.end() ? nullptr : it->second;
}

records_list_t* s_new_list() { return reinterpret_cast<records_list_t*>(new int(0)); }
void s_delete_list(records_list_t* l) { delete reinterpret_cast<int*>(l); }
int s_open_rec_file(records_list_t*) { return call("open_rec_file"), 0; }
int s_records_count(records_list_t*) { return g_script.records.load(); }
void s_auto_delete(records_list_t*, const std::atomic<int32_t>&) { call("auto_delete"); }

recorder_t* s_new_recorder() {
  call("new_recorder");
  g_script.live_recorders++;
  return reinterpret_cast<recorder_t*>(new int(0));
}
void s_delete_recorder(recorder_t* r) {
  if (!r) return;
  call("delete_recorder");
  g_script.live_recorders--;
  delete reinterpret_cast<int*>(r);
}
// Marks one entry per recorded mux, with the companions that the request held.
int s_start_recorder(recorder_t*, records_list_t*, const cmd_start_record_t& req, system_status_t& st) {
  call("start_recorder name=%.*s erasable=%d n=%d codes=%s", (int)req.rec_name_len, req.rec_name,
       (int)req.is_rec_erasable, (int)req.recorded_channels, codes_text(req.channel_codes, kChannelEntries).c_str());
  int r = g_script.start_recorder.load();
  if (r != 0) return r;
  uint8_t extra = 0;
  if (st.code0_pos != kFreeChannel) extra |= kStateCompanion0;
  if (st.audio_pos != kFreeChannel) extra |= kStateAudio;
  if (st.data_pos != kFreeChannel) extra |= kStateData;
  int n = 0;
  for (int i = 0; i < kChannelEntries; ++i) {
    if (req.channel_codes[i] >= kChannelEntries) continue;
    st.channels[i] = {req.channel_codes[i], (uint8_t)(kStateRecording | extra), 8};
    ++n;
  }
  st.ChannelsNo = n;
  st.RecordingStatus = 1;
  return 0;
}
int s_stop_recorder(recorder_t*, records_list_t*, system_status_t& st, int stopping) {
  call("stop_recorder stopping=%d", stopping);
  for (auto& e : st.channels) e = {kFreeChannel, 0, 0};
  st.ChannelsNo = 0;
  st.RecordingStatus = 0;
  return g_script.stop_recorder.load();
}
int s_start_stream(recorder_t*, uint32_t addr, int port, int v_ch, system_status_t&) {
  call("start_stream addr=0x%08X port=%d ch=%d", addr, port, v_ch);
  return g_script.start_stream.load();
}
int s_stop_stream(recorder_t*, system_status_t&) { return call("stop_stream"), g_script.stop_stream.load(); }
int s_start_display(int) {
  g_script.display_calls++;
  return g_script.start_display.load();
}

player_t* s_new_player() {
  auto* f = new fake_player;
  auto* p = reinterpret_cast<player_t*>(f);
  {
    std::lock_guard<std::mutex> g(g_mu);
    g_players[p] = f;
  }
  g_script.live_players++;
  call("new_player");
  return p;
}
void s_delete_player(player_t* p) {
  if (!p) return;
  call("delete_player");
  g_script.live_players--;  // the object is kept until reset so tests can look at it
}
int s_start_player(player_t*, records_list_t*, const uint8_t* req, int, system_status_t&, uint32_t client) {
  cmd_play_t r;
  std::memcpy(&r, req, sizeof r);
  call("start_player id=%u video=%d type=%c client=0x%08X", r.record_id, (int)r.video_code, r.playback_type, client);
  return g_script.start_player.load();
}
int s_stop_player(player_t* p, system_status_t&) {
  if (auto* f = fake(p)) {
    f->stop_thread = std::this_thread::get_id();
    f->stops++;
  }
  call("stop_player");
  return g_script.stop_player.load();
}
int s_pause(player_t*) { return call("pause_player"), g_script.player_op.load(); }
int s_resume(player_t*) { return call("resume_player"), g_script.player_op.load(); }
int s_rate(player_t*, int rate) { return call("fast_forward rate=%d", rate), g_script.player_op.load(); }
int s_jump(player_t*, records_list_t*, uint32_t id, int ms) {
  return call("jump_to_time id=%u ms=%d", id, ms), g_script.player_op.load();
}
void s_update_state(player_t*, system_status_t&) { call("update_state"); }
int s_take_ended(player_t* p) {
  auto* f = fake(p);
  return f && f->ended.exchange(0) ? 1 : 0;
}

bool s_medium(std::string* mp) {
  if (!g_script.medium.load()) return false;
  if (mp) *mp = "/sd1";
  return true;
}
int s_export(const std::string& host, const std::string& dir, records_list_t*, uint32_t mask, int id,
             system_status_t&, uint32_t& exported) {
  call("export_record host=%s dir=%s mask=0x%X id=%d", host.c_str(), dir.c_str(), mask, id);
  int r = g_script.export_result.load();
  exported = r == 0 ? (mask & g_script.record_mask.load()) : 0;
  return r;
}
int s_delete_record(records_list_t*, int id, system_status_t&) {
  return call("delete_record id=%d", id), g_script.delete_result.load();
}
int s_search(records_list_t*, const cmd_dir_t& req, cmd_dir_response_t* resp) {
  call("search_records max=%d start=%d from=%d-%d-%d to=%d-%d-%d", (int)req.max_fetch, (int)req.start_index,
       (int)req.from.year, (int)req.from.month, (int)req.from.day, (int)req.to.year, (int)req.to.month,
       (int)req.to.day);
  int total = g_script.search_total.load();
  resp->total = total;
  resp->number_on_page = total;
  for (int i = 0; i < total && i < kDirPerPage; ++i) {
    resp->entries[i].record_id = i + 1;
    resp->entries[i].length_ms = 1000 * (i + 1);
    resp->entries[i].rec_name_len = 1;
    resp->entries[i].rec_name[0] = 'a';
  }
  return total;
}
int s_format(uint8_t type, records_list_t*, std::atomic<int32_t>&) {
  return call("format_device type=%d", (int)type), g_script.format_result.load();
}
int s_set_time(int y, int mo, int d, int h, int mi, int s) {
  return call("set_server_time %04d-%02d-%02d %02d:%02d:%02d", y, mo, d, h, mi, s), 0;
}
int s_version(cmd_version_response_t* r) {
  r->version = 117098;
  return 0;
}
uint64_t s_free() { return g_script.free_mb.load(); }
int s_memory(int64_t& total, int64_t& free_mb) {
  call("get_memory_status");
  total = 30000;
  free_mb = (int64_t)g_script.free_mb.load();
  return 0;
}
void s_cameras_status(system_status_t& st) {
  for (auto& e : st.channels)
    if (e.ChannelId < kChannelEntries) e.ChannelState |= kStateSignal;
}
void s_active_cameras(generation_t gen, uint8_t& count, camera_status_t* e) {
  const bool first = gen == generation_t::first;
  count = first ? 5 : 8;
  for (int i = 0; i < count; ++i) e[i] = {(uint8_t)(first ? 8 + i : i), (uint8_t)(i == 1)};
}

const tavin_ops_t kStandin = {
    s_new_list,     s_delete_list,   s_open_rec_file, s_records_count, s_auto_delete,  s_new_recorder,
    s_delete_recorder, s_start_recorder, s_stop_recorder, s_start_stream, s_stop_stream, s_start_display,
    s_new_player,   s_delete_player, s_start_player,  s_stop_player,   s_pause,        s_resume,
    s_rate,         s_jump,          s_update_state,  s_take_ended,    s_medium,       s_export,
    s_delete_record, s_search,       s_format,        s_set_time,      s_version,      s_free,
    s_memory,       s_cameras_status, s_active_cameras,
};

}  // namespace

script_t& script() { return g_script; }

void standin_reset() {
  std::lock_guard<std::mutex> g(g_mu);
  g_calls.clear();
  for (auto& [p, f] : g_players) delete f;
  g_players.clear();
  g_script.free_mb = 5000;
  g_script.medium = true;
  g_script.records = 0;
  g_script.start_recorder = 0;
  g_script.stop_recorder = 0;
  g_script.start_stream = 0;
  g_script.stop_stream = 0;
  g_script.start_player = 0;
  g_script.stop_player = 0;
  g_script.player_op = 0;
  g_script.export_result = 0;
  g_script.record_mask = 0x803;
  g_script.delete_result = 0;
  g_script.search_total = 0;
  g_script.format_result = 0;
  g_script.start_display = 0;
  g_script.display_calls = 0;
  g_script.live_recorders = 0;
  g_script.live_players = 0;
}

const tavin_ops_t* standin_ops() { return &kStandin; }

std::vector<std::string> take_calls() {
  std::lock_guard<std::mutex> g(g_mu);
  std::vector<std::string> out;
  out.swap(g_calls);
  return out;
}

std::vector<std::string> calls() {
  std::lock_guard<std::mutex> g(g_mu);
  return g_calls;
}

player_t* standin_player() { return s_new_player(); }

void mark_ended(player_t* p) {
  if (auto* f = fake(p)) f->ended = 1;
}

int stops_of(player_t* p) {
  auto* f = fake(p);
  return f ? f->stops.load() : -1;
}

}  // namespace tavin_test

namespace tavin_test {
std::thread::id stop_thread_of(tavin::player_t* p) {
  auto* f = fake(p);
  return f ? f->stop_thread : std::thread::id();
}
}  // namespace tavin_test
