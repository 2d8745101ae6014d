// The Tavin player: one recorded channel of a recording played back as
// MPEG-TS over UDP to port 1234 of the operator's address through a player
// stream of the media library, with a PLAY_TIME message (36 bytes) on the
// operator's TCP connection about once a second.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "tavin/tavin_msg.h"
#include "tavin/tavin_records.h"

namespace tavin {

constexpr int kPlayerSlots = 5;
constexpr int kSpeedCount = 12;
constexpr int kStartSpeedIndex = 8;
constexpr int kPlaybackUdpPort = 1234;
constexpr uint32_t kPlayCompanion = 0x200;  // play mask: the companion stream (code 0)
constexpr uint32_t kPlayAudio = 0x400;      // play mask: audio (code 1)

class Player {
 public:
  Player() = default;
  ~Player();
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  int start_player(records_list_t& list, const cmd_play_t& play, int socket, system_status_t& status,
                   uint32_t client_ip);
  int stop_player(system_status_t& status);
  int pause_player();
  int resume_player();
  int fast_forward(int index);
  int jump_to_time(records_list_t& list, int record_id, int position_ms);
  void update_state(system_status_t& status);
  // 1 once when the playback ended after it had played (clears the mark).
  int take_ended();

  static uint32_t get_requested_channels(const cmd_play_t& play);
  static void app_mask_to_player_mask(uint32_t mask, uint32_t& out);
  int get_play_status(int demux, int* state, int* position, int* direction, int* speed);

 private:
  int seekfile(int demux, uint32_t seconds);
  int update_demux(int demux, int direction, int speed);
  int start_sdx_player(int demux, const std::string& unit_path, uint32_t direction, uint32_t speed, uint32_t ip,
                       uint32_t port, uint32_t stream_mask);
  int play_stop(int demux);
  void set_channels_state(system_status_t& status);
  void send_play_time_task();

  int32_t record_id_ = 0;
  int32_t record_length_ = 0;
  int32_t start_ms_ = 0;
  int32_t channel_count_ = 0;
  std::atomic<int32_t> speed_index_{kStartSpeedIndex};
  int32_t socket_ = 0;
  uint32_t reply_src_ = 0, reply_dst_ = 0;
  int32_t demux_ = 0;
  std::string path_;
  std::mutex mu_;
  std::thread play_time_;
  std::atomic<int32_t> paused_{0};
  std::atomic<int32_t> started_{0};
  std::atomic<uint32_t> streams_[kPlayerSlots] = {};
  std::atomic<uint32_t> play_flags_{0};
  std::atomic<int32_t> run_{0};
  uint32_t play_mask_ = 0;
};

}  // namespace tavin
