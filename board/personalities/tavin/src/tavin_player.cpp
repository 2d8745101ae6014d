// The player: start, stop, pause, speed, jump and the play-time messages.
#include "tavin/tavin_player.h"

#include <cstdio>
#include <cstring>

#include "media_binding.h"
#include "os_thread.h"
#include "oslite.h"
#include "systemlog.h"
#include "tavin/tavin_reply.h"
#include "tavin/tavin_server.h"
#include "unit_paths.h"
#include "vexaapi.h"

namespace tavin {

namespace {

const int kSpeed[kSpeedCount] = {6, 5, 4, 3, 2, 1, 1, 2, 3, 4, 5, 6};
const int kDirection[kSpeedCount] = {1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0};
constexpr int kSeekCode = 21;
constexpr int kStatusCode = 24;
constexpr int kStatusSize = 80;
constexpr uint32_t kPlaybackStage = 1024;
constexpr int kPlayTimeMs = 1000;
constexpr int kPlayTimeStepMs = 50;
constexpr int kFirstFrameWaitMs = 2000, kFirstFrameStepMs = 10;
// Fixed words of the player record as this recorder fills it.
constexpr int32_t kInterfaceFile = 1, kWord544 = 5, kFileKind = 4, kSlowOnEnd = 1, kSkipSpeed = 3, kOutputUdp = 2;

const vexaapi_t* api() { return g_board_media.api; }
void* arg(uint32_t v) { return reinterpret_cast<void*>(static_cast<uintptr_t>(v)); }

}  // namespace

Player::~Player() {
  run_.store(0);
  if (play_time_.joinable()) play_time_.join();
  for (int d = 0; d < kPlayerSlots; ++d)
    if (streams_[d].load()) play_stop(d);
}

uint32_t Player::get_requested_channels(const cmd_play_t& play) {
  uint32_t mask = 0;
  if (play.video_code < 8) mask |= 1u << play.video_code;
  const int companions = std::min(std::max(play.channel_count - 1, 0), 2);
  for (int i = 0; i < companions; ++i) {
    if (play.companion_codes[i] == 0) mask |= kPlayCompanion;
    if (play.companion_codes[i] == 1) mask |= kPlayAudio;
  }
  return mask;
}

void Player::app_mask_to_player_mask(uint32_t mask, uint32_t& out) {
  out = 0;
  if (mask & 0xFFu) out |= 1u << 0;
  if (mask & kPlayCompanion) {
    out |= 1u << 1;
    if (mask & kPlayAudio) out |= 1u << 2;
  } else if (mask & kPlayAudio) {
    out |= 1u << 1;
  }
}

int Player::get_play_status(int demux, int* state, int* position, int* direction, int* speed) {
  if (!api()) {
    std::printf("error not initlize \n\r");
    return -1;
  }
  if (demux < 0 || demux >= kPlayerSlots) {
    std::fprintf(stderr, "%s.%d demux=%d \n\r", __FUNCTION__, __LINE__, demux);
    return -1;
  }
  const uint32_t id = streams_[demux].load();
  if (id == 0) return -1;
  int32_t st[kStatusSize / 4] = {};
  api()->Get((int)id, kStatusCode, st);
  if (state) *state = st[0];
  if (position) *position = st[1];
  if (direction) *direction = st[2];
  if (speed) *speed = st[3];
  return 0;
}

int Player::seekfile(int demux, uint32_t seconds) {
  std::lock_guard<std::mutex> g(mu_);
  if (demux < 0 || demux >= kPlayerSlots) {
    systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d ERROR worng demux %d \n\r", __FUNCTION__, __LINE__, demux);
    return -1;
  }
  const uint32_t id = streams_[demux].load();
  if (id == 0 || !api()) {
    systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d ERROR worng demux pointer %d \n\r", __FUNCTION__, __LINE__, demux);
    return -1;
  }
  const int r = api()->Set((int)id, kSeekCode, arg(seconds));
  systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d  ret(%d) seek  seconds(%d) \n\r", __FUNCTION__, __LINE__, r,
                  (int)seconds);
  return r;
}

int Player::update_demux(int demux, int direction, int speed) {
  if (demux < 0 || demux >= kPlayerSlots) {
    std::fprintf(stderr, "%s.%d demux=%d\n\r", __FUNCTION__, __LINE__, demux);
    return -1;
  }
  const uint32_t id = streams_[demux].load();
  if (id == 0 || !api()) return -1;
  std::lock_guard<std::mutex> g(mu_);
  int32_t words[2] = {direction, speed};
  return api()->Control((int)id, LIVE_CTRL_UPDATE, words);
}

int Player::start_sdx_player(int demux, const std::string& unit_file, uint32_t direction, uint32_t speed, uint32_t ip,
                             uint32_t port, uint32_t stream_mask) {
  if (demux < 0 || demux >= kPlayerSlots) {
    systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d ERROR worng demux %d \n\r", __FUNCTION__, __LINE__, demux);
    return -1;
  }
  if (streams_[demux].load() != 0) {
    systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d ERROR demux(%d) allrady open %d \n\r", __FUNCTION__, __LINE__,
                    demux, (int)streams_[demux].load());
    return -1;
  }
  if (!api()) return -1;
  playback_params_t pp{};
  pp.interface = kInterfaceFile;
  pp.word544 = kWord544;
  const std::string real = unit_path(unit_file);
  if (real.size() >= sizeof pp.file_name) return TAVIN_NO_PLAYBACK_CHANNEL;  // never cut
  std::memcpy(pp.file_name, real.c_str(), real.size() + 1);
  pp.file_kind = kFileKind;
  pp.speed = (int32_t)speed;
  pp.direction = (int32_t)direction;
  pp.play_slow_on_end = kSlowOnEnd;
  pp.play_mode = 0;
  pp.skip_speed = kSkipSpeed;
  pp.tx_ip = ip;
  pp.tx_port = (int32_t)port;
  pp.output = kOutputUdp;
  pp.stream_mask = (int32_t)stream_mask;
  systemlog_print(SYSTEMLOG_QUAD_DVR_DEBUG, "%s.%d dir(%d) speed(%d) ch_mask(0x%x)\n\r", __FUNCTION__, __LINE__,
                  (int)direction, (int)speed, stream_mask);
  stream_open_params_t op{VEXA_STREAM_PLAYER, demux};
  int id = 0;
  int r = api()->StreamOpen(&op, &id);
  if (r != 0 || id == 0) {
    systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d ERROR OPen faile ret(%d) \n\r", __FUNCTION__, __LINE__, r);
    return r != 0 ? r : -1;
  }
  streams_[demux] = (uint32_t)id;
  r = api()->Set(id, VEXA_REC_PLAYBACK, &pp);
  if (r != 0)
    systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d ERROR Set playback params fail ret(%d) \n\r", __FUNCTION__,
                    __LINE__, r);
  r = api()->Control(id, LIVE_CTRL_START, arg(kPlaybackStage));
  if (r != 0) {
    api()->StreamClose(id);
    streams_[demux] = 0;
    systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d ERROR Start Playback fail ret(%d) \n\r", __FUNCTION__, __LINE__,
                    r);
  }
  return r;
}

int Player::play_stop(int demux) {
  if (!api()) {
    std::fprintf(stderr, "%s.%d\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  if (demux < 0 || demux >= kPlayerSlots) {
    std::fprintf(stderr, "%s.%d:Error: No demux\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  const uint32_t id = streams_[demux].exchange(0);
  if (id == 0) return -1;
  api()->Control((int)id, LIVE_CTRL_STOP, arg(kPlaybackStage));
  api()->StreamClose((int)id);
  systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "%s.%d Stop playback OK\n\r", __FUNCTION__, __LINE__);
  return 0;
}

void Player::set_channels_state(system_status_t& status) {
  uint32_t f = play_flags_.load() | kStatePlaying;
  if (play_mask_ & kPlayCompanion) {
    f |= kStateCompanion0;
    status.code0_pos = 1;
    if (play_mask_ & kPlayAudio) {
      f |= kStateAudio;
      status.audio_pos = 2;
    }
  } else if (play_mask_ & kPlayAudio) {
    f |= kStateAudio;
    status.audio_pos = 1;
  }
  play_flags_.store(f);
}

int Player::start_player(records_list_t& list, const cmd_play_t& play, int socket, system_status_t& status,
                         uint32_t client_ip) {
  record_id_ = (int32_t)play.record_id;
  start_ms_ = play.start_time_ms;
  channel_count_ = play.channel_count;
  socket_ = socket;
  reply_src_ = play.hdr.src;
  reply_dst_ = play.hdr.dst;
  speed_index_.store(kStartSpeedIndex);
  demux_ = 0;
  play_mask_ = 0;
  systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "%s.%d Begin\n\r", __FUNCTION__, __LINE__);
  if (channel_count_ == 0) {
    systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "Error: No Selected Channels! err(%d)\n", TAVIN_NO_CHANNELS);
    return TAVIN_NO_CHANNELS;
  }
  const uint32_t requested = get_requested_channels(play);
  if (requested == 0) {
    systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d Error: No Selected Channels! err(%d)\n", __FUNCTION__, __LINE__,
                    TAVIN_NO_CHANNELS);
    return TAVIN_NO_CHANNELS;
  }
  const uint32_t recorded = get_record_channels(list, record_id_);
  const int video = play.video_code;
  if (recorded == (uint32_t)-1 || (video < 8 && !(recorded & (1u << video)))) {
    systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d Error: record(%d) does not have channel %d \n\r", __FUNCTION__,
                    __LINE__, record_id_, video);
    return TAVIN_NO_PLAYBACK_CHANNEL;
  }
  std::string name;
  if (get_record_file_name(list, record_id_, name) != 0 || name.empty()) {
    systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d ERROR: record (%d) not exist. err(%d) \n\r", __FUNCTION__,
                    __LINE__, record_id_, TAVIN_NO_PLAYBACK_CHANNEL);
    return TAVIN_NO_PLAYBACK_CHANNEL;
  }
  const std::string mount = tavin_medium();
  if (mount.empty() || video >= 8) {
    systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d ERROR: build file path failed. err(%d) \n\r", __FUNCTION__,
                    __LINE__, TAVIN_NO_PLAYBACK_CHANNEL);
    return TAVIN_NO_PLAYBACK_CHANNEL;
  }
  path_ = mount + "/mux" + std::to_string(video + 1) + "/" + name;
  systemlog_print(SYSTEMLOG_QUAD_DVR_DEBUG, "%s.%d  path: %s \n\r", __FUNCTION__, __LINE__, path_.c_str());
  int state = 0;
  if (get_play_status(demux_, &state, nullptr, nullptr, nullptr) != 0) state = 0;
  if (state == 1 || state == 2) {
    systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR,
                    "%s.%d Error: Record(%d) already running. player_state(%d) Error_no(%d) \n", __FUNCTION__,
                    __LINE__, record_id_, state, TAVIN_ALREADY_PLAYING);
    return TAVIN_ALREADY_PLAYING;
  }
  record_length_ = get_rec_length(list, record_id_);
  if (record_length_ == -1 || record_length_ < start_ms_) {
    systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR,
                    "%s Error: Record(%d) not exist / time start is invalid.  Error_no(%d) \n", __FUNCTION__,
                    record_id_, TAVIN_NO_PLAYBACK_CHANNEL);
    return TAVIN_NO_PLAYBACK_CHANNEL;
  }
  play_mask_ = requested & recorded;
  systemlog_print(SYSTEMLOG_ERROR, "%s.%d  play_mask(0x%x) = request_chs(0x%x) &  rec_ch_mask(0x%x)\n\r",
                  __FUNCTION__, __LINE__, play_mask_, requested, recorded);
  uint32_t stream_mask = 0;
  app_mask_to_player_mask(play_mask_, stream_mask);
  const int r = start_sdx_player(demux_, path_, kDirection[kStartSpeedIndex], kSpeed[kStartSpeedIndex], client_ip,
                                 kPlaybackUdpPort, stream_mask);
  if (r == -1) {
    systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d (start_sdx_player) failed !!! \n\r", __FUNCTION__, __LINE__);
    return TAVIN_NO_PLAYBACK_CHANNEL;
  }
  if (r != 0) return r;
  // The requested start position (the library starts at the beginning). The
  // player counts its position from the first frame it shows, so the seek
  // waits (bounded) until it has shown one: sought earlier, the position
  // would count from the start position (2, 0, 1, ... for 2000 ms).
  if (start_ms_ > 0) {
    int state = 0;
    for (int waited = 0; waited < kFirstFrameWaitMs; waited += kFirstFrameStepMs) {
      if (get_play_status(demux_, &state, nullptr, nullptr, nullptr) != 0 || state != 0) break;
      OS_MSleep(kFirstFrameStepMs);
    }
    seekfile(demux_, (uint32_t)(start_ms_ / 1000));
  }
  char text[20];
  tavin_addr_text(text, client_ip);
  systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "%s.%d stream ip(%s) port(%d)\n\r", __FUNCTION__, __LINE__, text,
                  kPlaybackUdpPort);
  status.ChannelsNo = channel_count_;
  run_.store(1);
  play_time_ = OS_StartThread("play_time", [this] { send_play_time_task(); });
  set_channels_state(status);
  return 0;
}

int Player::stop_player(system_status_t& status) {
  systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "%s.%d Begin\n\r", __FUNCTION__, __LINE__);
  play_stop(demux_);
  run_.store(0);
  if (play_time_.joinable()) play_time_.join();
  status.ChannelsNo = 0;
  std::memset(status.channels, 0, sizeof status.channels);
  systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "%s.%d Stop playback %d\n\r", __FUNCTION__, __LINE__, record_id_);
  return 0;
}

int Player::pause_player() {
  int r = update_demux(demux_, 0, 0);
  if (r == -1) {
    r = TAVIN_PLAYER_FAILED;
    systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d Error: Operation Failed. Error_no(%d) \n", __FUNCTION__, __LINE__,
                    r);
  }
  systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "%s.%d pause playback %d\n\r", __FUNCTION__, __LINE__, record_id_);
  return r;
}

int Player::resume_player() {
  const int i = speed_index_.load();
  const int speed = i >= 0 && i < kSpeedCount ? kSpeed[i] : 3;
  const int dir = i >= 0 && i < kSpeedCount ? kDirection[i] : 0;
  int r = update_demux(demux_, dir, speed);
  if (r == -1) {
    r = TAVIN_PLAYER_FAILED;
    systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d Error: Operation Failed. Error_no(%d) \n", __FUNCTION__, __LINE__,
                    r);
  }
  systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "%s.%d ret(%d) resume playback speed(%d) dir(%d)\n\r", __FUNCTION__,
                  __LINE__, r, speed, dir);
  return r;
}

int Player::fast_forward(int index) {
  if (index < 0 || index >= kSpeedCount) return TAVIN_BAD_RATE;
  int r = update_demux(demux_, kDirection[index], kSpeed[index]);
  if (r == -1) {
    r = TAVIN_PLAYER_FAILED;
    systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d Error: Operation Failed. err(%d) \n", __FUNCTION__, __LINE__, r);
  } else if (r == 0) {
    speed_index_.store(index);
  }
  systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "%s.%d ret(%d) fast forward playback speed(%d) dir(%d)\n\r", __FUNCTION__,
                  __LINE__, r, kSpeed[index], kDirection[index]);
  return r;
}

int Player::jump_to_time(records_list_t&, int, int position_ms) {
  const int sec = position_ms / 1000;
  int r = seekfile(demux_, (uint32_t)sec);
  if (r == -1) {
    r = TAVIN_PLAYER_FAILED;
    systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d Error: seek file failed. sec(%d) Error_no(%d) \n\r",
                    __FUNCTION__, __LINE__, sec, r);
    return r;
  }
  systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "%s.%d seek file %s, sec(%d) \n\r", __FUNCTION__, __LINE__, path_.c_str(),
                  sec);
  return r;
}

void Player::update_state(system_status_t& status) {
  if (!run_.load()) return;
  for (auto& e : status.channels) e.ChannelId = kFreeChannel;
  int video = -1;
  for (int n = 0; n < 8 && video < 0; ++n)
    if (play_mask_ & (1u << n)) video = n;
  if (video < 0) {
    status.ChannelsNo = 0;
    return;
  }
  status.channels[0].ChannelId = (uint8_t)video;
  status.channels[0].ChannelState = (uint8_t)play_flags_.load();
  status.channels[0].PlaybackRate = speed_index_.load();
  status.ChannelsNo = 1;
}

int Player::take_ended() {
  if (paused_.load() && started_.load()) {
    started_.store(0);
    return 1;
  }
  return 0;
}

void Player::send_play_time_task() {
  try {
    systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "%s.%d Start task \n\r", __FUNCTION__, __LINE__);
    play_time_t msg{};
    set_msg_hdr(&msg.hdr, PLAY_TIME, kPlayTimeSize, 0, reply_dst_, reply_src_, 0, -1);
    msg.hdr.time_stamp_sec = 0;
    msg.hdr.time_stamp_ms = 0;
    msg.record_id = (uint32_t)record_id_;
    paused_.store(0);
    int last_state = -1;
    bool failing = true;
    bool first = true;
    auto extras = [this] {
      uint32_t f = 0;
      if (play_mask_ & kPlayCompanion) f |= kStateCompanion0;
      if (play_mask_ & kPlayAudio) f |= kStateAudio;
      return f;
    };
    while (run_.load()) {
      int state = 0, position = 0;
      if (get_play_status(demux_, &state, &position, nullptr, nullptr) != 0) {
        run_.store(0);
        break;
      }
      if (state != last_state) {
        last_state = state;
        switch (state) {
          case 0:
          case 3: paused_.store(1); play_flags_.store(0); break;
          case 1: paused_.store(0); play_flags_.store(kStatePlaying | extras()); started_.store(1); break;
          case 2: paused_.store(0); play_flags_.store(kStatePlayerHeld | extras()); break;
          case 4: paused_.store(0); play_flags_.store(0); break;
          default: break;
        }
        systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "%s.%d change play state (%d)\n\r", __FUNCTION__, __LINE__, state);
      }
      msg.position_sec = (uint32_t)position;
      if (tcp_server_transmit(socket_, reinterpret_cast<const uint8_t*>(&msg), kPlayTimeSize) < 0) {
        if (!failing || first)
          systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR,
                          "%s.%d Error: 'Play Time' msg not sent, server transmit failed \n\r", __FUNCTION__,
                          __LINE__);
        failing = true;
      } else if (failing) {
        systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "%s.%d 'Play Time' msg sent \n\r", __FUNCTION__, __LINE__);
        failing = false;
      }
      first = false;
      for (int waited = 0; waited < kPlayTimeMs && run_.load(); waited += kPlayTimeStepMs) OS_MSleep(kPlayTimeStepMs);
    }
  } catch (...) {
    systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d play-time task failed \n\r", __FUNCTION__, __LINE__);
  }
  play_flags_.store(0);
}

}  // namespace tavin
