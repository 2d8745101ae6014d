// Players (network stream and recorded file) and the shutdown of every
// player and live channel.
#include <cstdio>
#include <cstring>

#include "imp_internal.h"
#include "qbrx_imp.h"

using imp::api;
using imp::rec;

int qbrx_imp::start_stream_player(int output) {
  if (!api()) return -1;
  if (output < 0 || output >= QBRX_PLAYER_COUNT) {
    std::fprintf(stderr, "%s.%d:Error: No Output Device \n\r", "start_stream_player", __LINE__);
    return 0;
  }
  playback_params_t pp{};
  if (auto* pd = rec<playback_demux>(SLOT_playback_demux + output))
    std::snprintf(pp.url, sizeof pp.url, "%s", pd->url.c_str());
  std::lock_guard<std::mutex> g(player_sem_);
  if (player_id_[output].load() != 0) {
    std::fprintf(stderr, "%s.%d: Error: Open playback allrady open \n\r", __FUNCTION__, __LINE__);
    return 0;
  }
  stream_open_params_t op{VEXA_STREAM_PLAYER, output};
  int id = 0;
  if (api()->StreamOpen(&op, &id) != 0) {
    std::fprintf(stderr, "%s.%d: Open playback Fail \n\r", __FUNCTION__, __LINE__);
    return 0;
  }
  player_id_[output] = id;
  api()->Set(id, VEXA_REC_PLAYBACK, &pp);
  const int r = api()->Control(id, LIVE_CTRL_START, imp::mask_arg(QBRX_PLAYER_STAGE));
  if (r != 0) {
    std::fprintf(stderr, "%s.%d start playback failed \n\r", __FUNCTION__, __LINE__);
    api()->StreamClose(id);
    player_id_[output] = 0;
    return r;
  }
  return 0;
}

int qbrx_imp::stop_stream_player(int output) {
  if (!api()) {
    std::fprintf(stderr, "%s.%d\n\r", "stop_stream_player", __LINE__);
    return -1;
  }
  if (output < 0 || output >= QBRX_PLAYER_COUNT) {
    std::fprintf(stderr, "!!!!%s.%d\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  std::lock_guard<std::mutex> g(player_sem_);
  const int id = player_id_[output].exchange(0);
  if (id == 0) {
    std::fprintf(stderr, "%s.%d demux(%d)\n\r", __FUNCTION__, __LINE__, output);
    return -1;
  }
  const int r = api()->Control(id, LIVE_CTRL_STOP, imp::mask_arg(QBRX_PLAYER_STAGE));
  api()->StreamClose(id);
  std::fprintf(stderr, "**%s.%d \n\r", __FUNCTION__, __LINE__);
  return r;
}

int qbrx_imp::get_player_state(unsigned char* mask) {
  if (mask) *mask = 0;
  if (!api()) return -1;
  unsigned char m = 0;
  std::lock_guard<std::mutex> g(player_sem_);
  for (int i = 0; i < QBRX_PLAYER_COUNT; ++i) {
    const int id = player_id_[i].load();
    if (id == 0) continue;
    int32_t state = 0;
    if (api()->Control(id, QBRX_CTRL_PLAYER_STATE, &state) == 0 && state != 0) m |= static_cast<unsigned char>(1u << i);
  }
  if (mask) *mask = m;
  return 0;
}

int qbrx_imp::start_sdx_player(int, const char* file, unsigned direction, unsigned speed, int last_file, int extra) {
  if (!api()) return -1;
  std::lock_guard<std::mutex> g(player_sem_);
  if (player_id_[0].load() != 0) return -1;
  playback_params_t pp{};
  pp.interface = 1;
  pp.word544 = 5;
  pp.file_kind = 4;
  pp.speed = static_cast<int32_t>(speed);
  pp.direction = static_cast<int32_t>(direction);
  pp.play_slow_on_end = last_file;
  pp.play_mode = extra;
  // The record has room for 79 characters; a longer name would play another file.
  if (!file || std::strlen(file) >= sizeof pp.file_name) {
    std::fprintf(stderr, "\n %s.%d \n\r", "start_sdx_player", __LINE__);
    return -1;
  }
  std::snprintf(pp.file_name, sizeof pp.file_name, "%s", file);
  stream_open_params_t op{VEXA_STREAM_PLAYER, 0};
  int id = 0;
  if (api()->StreamOpen(&op, &id) != 0) {
    std::fprintf(stderr, "\n %s.%d \n\r", "start_sdx_player", __LINE__);
    return -1;
  }
  player_id_[0] = id;
  if (api()->Set(id, VEXA_REC_PLAYBACK, &pp) != 0) {
    std::fprintf(stderr, "\n %s.%d \n\r", "start_sdx_player", __LINE__);
    return -1;
  }
  if (api()->Control(id, LIVE_CTRL_START, imp::mask_arg(QBRX_PLAYER_STAGE)) != 0) {
    std::fprintf(stderr, "\n %s.%d \n\r", "start_sdx_player", __LINE__);
    api()->StreamClose(id);
    player_id_[0] = 0;
    return -1;
  }
  return 0;
}

int qbrx_imp::play_stop(int output) {
  if (!api()) {
    std::fprintf(stderr, "%s.%d\n\r", "play_stop", __LINE__);
    return -1;
  }
  if (output < 0 || output >= QBRX_PLAYER_COUNT) {
    std::fprintf(stderr, "%s.%d:Error: No demux\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  std::lock_guard<std::mutex> g(player_sem_);
  const int id = player_id_[output].exchange(0);
  if (id == 0) return -1;
  api()->Control(id, LIVE_CTRL_STOP, imp::mask_arg(QBRX_PLAYER_STAGE));
  api()->StreamClose(id);
  return 0;
}

void qbrx_imp::stop_all_playback() {
  if (!api()) return;
  std::lock_guard<std::mutex> g(player_sem_);
  for (auto& p : player_id_) {
    const int id = p.exchange(0);
    if (id == 0) continue;
    api()->Control(id, LIVE_CTRL_STOP, imp::mask_arg(0xFFFFFFFFu));
    api()->StreamClose(id);
  }
}

void qbrx_imp::stop_all_live() {
  if (!api()) return;
  std::lock_guard<std::recursive_mutex> run(mux_run_sem);
  for (auto& m : m_mux) {
    const int id = m.exchange(0);
    if (id == 0) continue;
    api()->Control(id, LIVE_CTRL_STOP, imp::mask_arg(0xFFFFFFFFu));
    api()->StreamClose(id);
  }
}
