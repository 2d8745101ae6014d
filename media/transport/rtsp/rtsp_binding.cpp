// The exported server table m_rtspserver: start and stop of the RTSP and RTMP
// servers, their credentials, the board program's callbacks and the channel
// FIFO list.
#include "rtsp/rtsp_binding.h"

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

#include "block.h"
#include "rtsp/live_source.h"
#include "net_demux_internal.h"
#include "oslite.h"
#include "rtsp_kit.h"
#include "systemlog.h"

namespace {

// The board program's callbacks (words of rtsp_configure_t).
std::atomic<rtsp_get_mux_info_cb_t> get_mux_info_callback{nullptr};
std::atomic<rtsp_mux_cb_t> start_mux_callback{nullptr};
std::atomic<rtsp_mux_cb_t> stop_mux_callback{nullptr};
std::atomic<rtsp_packet_cb_t> rtsp_packet_callback{nullptr};
// The mux-info, start, stop and packet callbacks all receive this one parameter; the local IP
// callback has its own.
std::atomic<void*> p_mux_callback_param{nullptr};
std::atomic<rtsp_local_ip_cb_t> get_local_ip_callback{nullptr};
std::atomic<void*> get_local_ip_callback_param{nullptr};

const char* kit_local_ip() { return get_system_local_ip(); }

// rtsp_server_init calls this ahead of rtsp_start and rtmp_start, so the hooks are set before a
// server can take a client.
void install_live_hooks() {
  rtsp_live_hooks_t h{};
  h.rtsp_parse_live_suffix = rtsp_parse_live_suffix;
  h.rtmp_parse_live_url = rtmp_parse_live_url;
  h.stream_nums = CLiveVideo::getStreamNums;
  h.get_video_instance = [](int index) -> LiveVideoSource* { return CLiveVideo::getInstance(index); };
  h.get_audio_instance = [](int index) -> LiveAudioSource* { return CLiveAudio::getInstance(index); };
  h.metadata_thread = rtsp_media_metadata_thread;
  h.get_system_local_ip = kit_local_ip;
  rtsp_kit_set_live_hooks(&h);
}

// One start attempt: callbacks, eight FIFOs, the servers.
int rtsp_init_step(const rtsp_configure_t* config) {
  // Callbacks and FIFOs come before the servers, because a client may connect as soon as a port
  // listens and rtsp_mux_open then needs a listed FIFO. With all eight created, mux 0 to 7 can be
  // opened and mux 8 gets -1.
  rtsp_store_callbacks(config);
  rtsp_fifo_list_add(8);
  int ret = rtsp_server_init(config->rtsp_port, config->rtmp_port);
  std::printf("%s.%d **************** ret %d ***********\n\r", "rtsp_init_1", __LINE__, ret);
  return ret;
}

void rtsp_term();

// Returns 1 when every requested server started, and 0 on failure or for a null config. A failed
// first attempt blocks the caller for the five-second pause as well.
int rtsp_init(rtsp_configure_t* config) {
  if (!config) return 0;
  int ret = rtsp_init_step(config);
  if (ret != 0) return ret;
  // One more attempt after a pause; its result stands.
  rtsp_term();
  OS_MSleep(5000);
  std::printf("%s.%d ****************\tRestart ***********\n\r", "rtsp_init", __LINE__);
  // The list was emptied by rtsp_term; otherwise this attempt would append its FIFOs and number
  // them from 8 instead of 0.
  return rtsp_init_step(config);
}

// The servers stop before the FIFOs leave the list. A channel or demux task that still holds a
// FIFO keeps it alive through its use count.
void rtsp_term() {
  rtsp_server_stop();
  rtsp_fifo_list_release();
}

void rtsp_set_auth_info(int need_auth, const char* user, const char* password) {
  rtsp_set_auth_information(need_auth, user, password);
}

}  // namespace

extern "C" {
const rtspserver_api_t m_rtspserver = {rtsp_init, rtsp_term, rtsp_set_auth_info};
}

// A null config clears every callback; the wrappers below then return 0 or null, or do nothing.
void rtsp_store_callbacks(const rtsp_configure_t* c) {
  get_mux_info_callback = c ? c->get_mux_info_callback : nullptr;
  start_mux_callback = c ? c->start_mux_callback : nullptr;
  stop_mux_callback = c ? c->stop_mux_callback : nullptr;
  rtsp_packet_callback = c ? c->rtsp_packet_callback : nullptr;
  p_mux_callback_param = c ? c->p_mux_callback_param : nullptr;
  get_local_ip_callback = c ? c->get_local_ip_callback : nullptr;
  get_local_ip_callback_param = c ? c->get_local_ip_callback_param : nullptr;
}

// A port of 0 means that server is not wanted. With both ports 0 the result is 0, just as for a
// failed start, so rtsp_init goes on to its second attempt.
int rtsp_server_init(uint32_t rtsp_port, uint32_t rtmp_port) {
  install_live_hooks();
  network_init();
  // Every server asked for must listen: a failed RTSP start is not hidden
  // by a later successful RTMP start.
  bool ok = rtsp_port != 0 || rtmp_port != 0;
  if (rtsp_port != 0 && !rtsp_start("rtsp.xml", static_cast<int>(rtsp_port))) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d RTSP server failed on port %u\n\r", __FUNCTION__, __LINE__, rtsp_port);
    ok = false;
  }
  if (rtmp_port != 0 && !rtmp_start("rtmp.xml", static_cast<int>(rtmp_port))) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d RTMP server failed on port %u\n\r", __FUNCTION__, __LINE__, rtmp_port);
    ok = false;
  }
  return ok ? 1 : 0;
}

int rtsp_server_stop() {
  rtsp_stop();
  rtmp_stop();
  return 0;
}

// Without a callback *config stays untouched. The pointer is loaded once, so the null check and
// the call use the same value even if rtsp_store_callbacks runs in between.
void get_mux_info(int mux, mux_config_s* config) {
  if (auto cb = get_mux_info_callback.load()) cb(p_mux_callback_param.load(), mux, config);
}

int start_mux(int mux) {
  if (auto cb = start_mux_callback.load()) return cb(p_mux_callback_param.load(), mux);
  return 0;
}

int stop_mux(int mux) {
  if (auto cb = stop_mux_callback.load()) return cb(p_mux_callback_param.load(), mux);
  return 0;
}

void rtsp_video_packet_callback(int mux, int codec, uint64_t pts) {
  if (auto cb = rtsp_packet_callback.load()) cb(p_mux_callback_param.load(), mux, 0, codec, pts);
}

const char* get_system_local_ip() {
  if (auto cb = get_local_ip_callback.load()) return cb(get_local_ip_callback_param.load());
  return nullptr;
}

// ---- channel FIFO list ------------------------------------------------------------

namespace {

// Users of each FIFO handed out: live channels that deliver into it and
// demux tasks that wait on it. A FIFO leaves the list at once but is
// released only when its last user is gone.
struct fifo_use_t {
  // Counts channels and demux tasks together: one live channel read by one demux task gives users
  // 2 and channel_users 1.
  int users = 0;
  int channel_users = 0;  // live channels that deliver into it
  int mux = 0;
  bool listed = true;
};
std::vector<block_fifo_t*> g_rtsp_fifo_list;
// Holds the listed FIFOs and those unlisted but still in use; g_demux_mutex guards it and the
// list.
std::map<block_fifo_t*, fifo_use_t> g_fifo_use;

void release_if_unused(block_fifo_t* f) {
  auto it = g_fifo_use.find(f);
  if (it == g_fifo_use.end() || it->second.listed || it->second.users > 0) return;
  g_fifo_use.erase(it);
  block_FifoRelease(f);
}

}  // namespace

void rtsp_fifo_list_add(int count) {
  std::lock_guard<std::mutex> g(g_demux_mutex);
  for (int i = 0; i < count; ++i) {
    block_fifo_t* f = block_FifoNew();
    if (!f) continue;
    fifo_use_t u;
    // The list size gives the number, not i, so a failed allocation leaves no gap: if the third of
    // eight fails on an empty list, the rest get mux 0 to 6.
    u.mux = static_cast<int>(g_rtsp_fifo_list.size());
    g_rtsp_fifo_list.push_back(f);
    g_fifo_use[f] = u;
  }
}

void rtsp_fifo_list_release() {
  std::lock_guard<std::mutex> g(g_demux_mutex);
  for (block_fifo_t* f : g_rtsp_fifo_list) {
    auto it = g_fifo_use.find(f);
    // This must precede release_if_unused, which leaves a listed FIFO alone.
    if (it != g_fifo_use.end()) it->second.listed = false;
    block_FifoEmpty(f);
    // A demux task woken here needs g_demux_mutex to check the list, so it looks only after the
    // clear below, finds its FIFO gone and ends its use.
    block_FifoWake(f);
    release_if_unused(f);
  }
  g_rtsp_fifo_list.clear();
}

int rtsp_fifo_list_size() {
  std::lock_guard<std::mutex> g(g_demux_mutex);
  return static_cast<int>(g_rtsp_fifo_list.size());
}

// Each non-null result must be matched by one rtsp_fifo_unuse_locked, or the FIFO is never
// released.
block_fifo_t* rtsp_fifo_acquire_locked(int mux) {
  if (mux < 0 || static_cast<size_t>(mux) >= g_rtsp_fifo_list.size()) return nullptr;
  block_fifo_t* f = g_rtsp_fifo_list[static_cast<size_t>(mux)];
  g_fifo_use[f].users++;
  return f;
}

// After a restart the same mux has a new FIFO, so the pointer is compared too. A caller that
// counts as a user keeps the old FIFO allocated, so the new one cannot have its address.
bool rtsp_fifo_listed_locked(int mux, block_fifo_t* f) {
  return mux >= 0 && static_cast<size_t>(mux) < g_rtsp_fifo_list.size() &&
         g_rtsp_fifo_list[static_cast<size_t>(mux)] == f;
}

void rtsp_fifo_unuse_locked(block_fifo_t* f) {
  auto it = g_fifo_use.find(f);
  if (it == g_fifo_use.end()) return;
  if (it->second.users > 0) it->second.users--;
  release_if_unused(f);
}

void rtsp_fifos_held_locked(std::vector<held_fifo_t>& out) {
  out.clear();
  // Unlisted FIFOs are included, since a channel opened before the list was released may still
  // deliver into its FIFO.
  for (const auto& [f, u] : g_fifo_use)
    if (u.channel_users > 0) out.push_back(held_fifo_t{f, u.mux, u.listed});
}

int rtsp_mux_open(int mux, block_fifo_t** out) {
  std::lock_guard<std::mutex> g(g_demux_mutex);
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d RTSP mux_id(%d)\n\r", __FUNCTION__, __LINE__, mux);
  block_fifo_t* f = rtsp_fifo_acquire_locked(mux);
  if (out) *out = f;
  if (!f) return -1;
  g_fifo_use[f].channel_users++;
  // The mutex is held from the count to here, so a newly started watch finds this channel on its
  // first look.
  net_demux_watch_idle_locked();
  return 0;
}

void rtsp_mux_close(int mux, block_fifo_t* fifo) {
  if (!fifo) return;
  std::lock_guard<std::mutex> g(g_demux_mutex);
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d RTSP mux_id(%d)\n\r", __FUNCTION__, __LINE__, mux);
  auto it = g_fifo_use.find(fifo);
  // This count drops first, because rtsp_fifo_unuse_locked may erase the entry and free the FIFO.
  // The lookup goes by FIFO, not mux, so it also works once the list is gone.
  if (it != g_fifo_use.end() && it->second.channel_users > 0) it->second.channel_users--;
  rtsp_fifo_unuse_locked(fifo);
}
