// Raw frame-ring recorder: uncompressed 16-bit 4:2:2 frames of one channel
// written to ".yuv" files with direct, synchronous I/O, plain or cyclic, and
// the keeping and copying of cyclic files into linear ones.
//
// open_dma_ringbuff returns a table of operations with the private state
// behind it; nothing runs until start. close always runs (also after a failed
// or missing start) and clears the caller's pointer.
#pragma once

#include <cstdint>
#include <map>
#include <string>

struct block_fifo_t;

struct dma_ringbuf_params_t {
  int32_t ring_blocks = 0;  // blocks in the memory ring
  int32_t block_size = 0;   // bytes per block and per file write; multiple of 512
  std::string file_name;    // file of plain mode
  int32_t cyclic = 0;       // non-zero: cyclic file
  int32_t frame_count = 0;  // frames per cyclic file
  block_fifo_t* fifo_in = nullptr;
  int32_t mux_id = 0;       // 0-based; names carry mux_id + 1
  int32_t app = 0;          // 0 plain mode, 1 event-driven application mode
  int32_t state = 0;
  int32_t event = 0;
  std::string root_dir;
  std::string event_dir;
};

// Application states.
enum : int32_t { QRL_IDLE = 0, QRL_CYCLIC = 1, QRL_LINEAR = 2, QRL_STOPPING = 3, QRL_KEEP_RESTART = 4 };
// Application events.
enum : int32_t {
  QRL_EV_STOP = 1,
  QRL_EV_START_CYCLIC = 2,
  QRL_EV_START_LINEAR = 3,
  QRL_EV_STOP_KEEP = 4,
  QRL_EV_KEEP_CONTINUE = 5,
  QRL_EV_PAUSE = 6,
  QRL_EV_RESUME = 7,
};

struct qrl_event_params_t {
  int32_t ev_id = 0;
  std::string dir;
  int32_t fc = 0;  // user frame count, used when >= 1
};

struct qrl_status_t {
  int32_t state = 0;
  int32_t paused = 0;
  int32_t copy_jobs = 0;
  int32_t wraps = 0;
  int32_t run_seconds = 0;
  int32_t lap_seconds = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t online_copy = 0;
  std::string file_name;
};

struct FileData {
  int32_t frames_done = 0;
  int32_t frames_total = 0;
};

struct qrl_copy_status_t {
  int32_t in_progress = 0;
  int32_t percentage = 0;
  std::string file;
};

typedef std::map<std::string, FileData> raw_busy_files_t;

struct dma_ringbuf_t {
  int (*start)(dma_ringbuf_t* r);
  void (*event)(dma_ringbuf_t* r, qrl_event_params_t& ev);
  void (*get_state)(dma_ringbuf_t* r, qrl_status_t& st);
  void (*get_busy_files_list)(dma_ringbuf_t* r, raw_busy_files_t& out);
  void (*stop)(dma_ringbuf_t* r);
  int (*close)(dma_ringbuf_t*& r);
  void (*set_multi_player)(dma_ringbuf_t* r, int value);
  void (*set_online_copy_flag)(dma_ringbuf_t* r, int value);
  void (*get_counters)(dma_ringbuf_t* r, uint32_t* dst);  // three words
  void (*offline_copy)(dma_ringbuf_t* r, const std::string& path);
  void (*get_copy_status)(dma_ringbuf_t* r, qrl_copy_status_t& st);
  void* p_sys;
};

dma_ringbuf_t* open_dma_ringbuff(dma_ringbuf_params_t* p);

// Takes the oldest event still waiting in a recorder (1) or finds none (0);
// used when a recording recorder replaces the one that answered the controls.
int dma_ringbuff_take_event(dma_ringbuf_t* r, qrl_event_params_t& ev);

// Bit N set while a copy for channel N runs.
int dma_ringbuff_get_copy_busy();

// SHA-256 of the text, 64 lowercase hexadecimal digits.
std::string generateHash(const std::string& text);

// "%s/mux%d/D%04d_%02d_%02dT%02d_%02d_%02d_mux%d.yuv" at the current UTC time;
// empty when the time cannot be converted.
std::string random_file_name(const std::string& root_dir, int mux);

// What the keep step hands over (all byte values).
struct raw_copy_job_t {
  std::string src;
  std::string dst;  // root + "/" + event dir + "/video_mux" + channel + ".yuv"
  uint64_t file_bytes = 0;
  uint64_t span_bytes = 0;
  uint64_t span_start = 0;
  int32_t frame_size = 0;
  int32_t wrapped = 0;
  int32_t mux = 0;
};

// Name under which a kept file waits for the offline copy:
// <dst dir>/W_F_S_P_Z_H_video_muxN.yuv.
std::string raw_kept_file_name(const raw_copy_job_t& job);

// Library-wide values, for the board's polls and for tests.
int dma_ringbuff_multi_player();
int dma_ringbuff_online_copy_flag();
// Copy jobs running (online and offline).
int dma_ringbuff_bg_count();
// 1 while an offline copy scan runs.
int dma_ringbuff_offline_copy_running();
// Pause of an online copy before each write and after each seek, in ms.
int dma_ringbuff_copy_pause_ms(int multi_player, int busy_writers);
