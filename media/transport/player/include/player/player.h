// Player of the media library: the stream object behind StreamOpen type 1
// (demuxer_open) and the file player that plays one TS recording on its own
// thread, reached through the recording's index.
//
// Board side: Set record 9 (playback_params_t), Control 101 with
// PLAYER_ACTIVE_BIT to start, Get 24 / Control 105 to watch, Control 104 to
// change direction and speed, Set 21 to seek by second, Control 102 to stop,
// then StreamClose.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "block.h"
#include "oslite.h"

struct AVFormatContext;
struct AVPacket;
class sdx_file;

constexpr int32_t PLAYER_ACTIVE_BIT = 0x400;

// Player states reported by Get 24.
enum : int32_t {
  PLAYER_STOPPED = 0,
  PLAYER_PLAYING = 1,
  PLAYER_PAUSED = 2,
  PLAYER_ENDED = 3,
  PLAYER_AT_BEGIN = 4,
};

// Get 24 answer: seven 32-bit words.
struct player_status_t {
  int32_t state;
  int32_t position;
  int32_t direction;
  int32_t speed;
  int32_t one;
  int32_t total;
  int32_t live;
};
static_assert(sizeof(player_status_t) == 28);

// Control 104 argument.
struct player_update_t {
  int32_t direction;
  int32_t speed;
};
static_assert(sizeof(player_update_t) == 8);

// One decoding queue of the player record. While a decoder input is given
// (player_sys_t::decoder_in), the entry's feeding task moves each queued
// packet into it once the decoder has taken the one before.
struct player_stream_entry_t {
  int32_t used;
  OS_TASK task;
  block_fifo_t* fifo;
  block_fifo_t* sink;        // decoder input fed by the task (not owned)
  std::atomic<int32_t> run;  // the feeding task's run flag
};

struct player_stream_desc_t {
  int32_t codec_id;
  int32_t sample_rate;
  int32_t channels;
  int32_t format;
};

// The player record: written by the stream object and the file player. Its
// status words (state, position, direction, speed, total, live, finished)
// are written and read together under status_mutex, so one Get 24 answer
// comes from one report: the file player's report is seven stores, and a
// reader between them would see e.g. the new state with the old position.
struct player_sys_t {
  std::atomic<int32_t> active;
  int32_t stream_id;
  int64_t word64;
  std::atomic<int32_t> finished;
  uint32_t tx_ip;
  int32_t tx_port;
  int32_t copy544;
  int32_t copy828;
  int32_t zero;
  std::atomic<int32_t> speed;
  std::atomic<int32_t> skip_speed;
  std::atomic<int32_t> direction;
  int32_t copy860;
  int32_t copy864;
  char file_name[80];  // guarded by sem
  std::atomic<int32_t> state;
  std::atomic<int32_t> position;
  std::atomic<int32_t> total;
  std::atomic<int32_t> live;
  player_stream_entry_t streams[4];  // 0 video, 1 audio
  player_stream_desc_t video_desc;
  player_stream_desc_t audio_desc;
  OS_SEMAPHORE sem;
  // Decoder inputs of the stream object (0 video, 1 audio), set before the
  // file player starts and kept until the player's queues are gone; null:
  // nothing takes that queue.
  block_fifo_t* decoder_in[2];
  std::mutex status_mutex;
};

player_sys_t* player_sys_new();
void player_sys_free(player_sys_t*& rec);
int init_player_sys(player_sys_t* rec);
int player_set_status(player_sys_t* rec, int state, int position, int direction, int speed, int total, int live,
                      int finished);
// The Get 24 answer of one report: the seven words (the fifth is 1); only
// the state, 0, when the record is not active. -1 for a null record or out.
int player_get_status(player_sys_t* rec, player_status_t* out);
int get_file_name(player_sys_t* rec, char* out);  // out holds 80 bytes
int set_new_packet(player_sys_t* rec, AVFormatContext* input, AVPacket* packet, int audio, int extra);
void Flash_Vid_Decoder(player_sys_t* rec);
void term_player_sys(player_sys_t* rec);
int get_stream_info1(AVFormatContext* input, int stream_index);

// ---- file player ----
struct playback_stream_params_t {
  std::atomic<uint32_t> tx_ip;  // host order
  std::atomic<int32_t> tx_port;
  std::atomic<int32_t> socket;
};

struct file_player_t;

file_player_t* player_start(player_sys_t* rec, int play_slow_on_end, int speed, int skip_speed, int direction,
                            int64_t word, int play_mode, int output, uint32_t tx_ip, int tx_port, uint32_t stream_mask);
void player_stop(file_player_t*& fp);
// Whether the player thread has ended on its own (end of task or failure).
bool player_finished(file_player_t* fp);
int SdxSeekEvent(file_player_t* fp, int second);
int SdxTagEvent(file_player_t* fp);
int SdxUpdate(file_player_t* fp, const player_update_t* upd);
int SdxSetPlaymode(file_player_t* fp, int mode);

sdx_file* SdxOpen(void* ignored, const char* path);
int SdxClose(sdx_file* idx);
int SdxGetCurrenFileName(sdx_file* idx, char* out);
int SdxGetPos2Seek(sdx_file* idx, int second, char* name, long* offset);
int SdxNextFile(sdx_file* idx, char* out);
int SdxWriteTag(sdx_file* idx, unsigned second);
int SdxGetTotalSec(sdx_file* idx, int* out);
int SdxGetCurrenBaseFileName(sdx_file* idx, char* out);
int SdxGetTaginCount(file_player_t* fp);
int SdxGetTag(file_player_t* fp, int i, int* out);

char* strremove(char* text, const char* pattern);
// Pause between jumps at speeds above the skip speed.
int speed_jump_ms(int speed);
void speed_sleep(int speed);
int aux_OpenStreamFile(AVFormatContext** input, const char* path, playback_stream_params_t* dest, void** user_stream,
                       uint32_t stream_mask);
// Byte sink of the user stream: sends MPEG-TS as UDP datagrams of whole
// 188-byte packets (at most 1316 bytes each).
void read_packet(void* dest, unsigned char* data, int len);

// ---- stream object ----
int demuxer_open(int id, int index);
