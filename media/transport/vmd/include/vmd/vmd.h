// Motion detection of one live channel. The capture hands the detector small
// gray copies of its frames (resize_buf); the detection thread compares each
// copy with the one taken frame_distance - 1 copies earlier, finds the
// largest changed area, debounces the result over time and calls the board
// program's trigger callback (on a short task of its own) once per motion
// episode. The latest motion rectangle is drawn into the outgoing frames by
// the capture (draw_rect) when show_rect is set.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "block.h"
#include "ipu.h"
#include "oslite.h"
#include "vexa_records.h"

struct block_fifo_t;

struct vmd_open_t {
  block_fifo_t* input;   // gray copies
  block_fifo_t* drain;   // connected to the capture output; emptied by the drain thread
  int32_t width;
  int32_t height;
  int32_t analysis_width;
  int32_t frame_distance;
  int32_t motion_sensitivity;
  int32_t min_area;
  int32_t stop_action_sec;
  int32_t start_action_ms;
  int32_t show_rect;
  int32_t event_flags;
  vexa_vmd_cb_t trigger_cb;
  vexa_vmd_cb_t permission_cb;
  void* cb_ctx;
  int32_t mux;
};

struct vmd_realtime_update_t {
  int32_t motion_sensitivity;
  int32_t min_area;
  int32_t frame_distance;
  int32_t stop_action_sec;
  int32_t start_action_ms;
  int32_t event_flags;
  int32_t show_rect;
};
static_assert(sizeof(vmd_realtime_update_t) == 28);

struct vmd_rect_t {
  int32_t x, y, width, height;
};

// The debounce of the motion result: one trigger per episode, an episode
// needs start_action_ms of continuous motion, the next one can begin only at
// a copy without motion stop_action_sec seconds after the first copy without
// motion that followed the trigger.
class vmd_debounce {
 public:
  enum state_t { IDLE, STARTED, TRIGGERED, HOLD };
  // Feeds one result at monotonic time now_ms; true when the trigger fires.
  bool step(bool motion, uint32_t now_ms, int32_t start_action_ms, int32_t stop_action_sec);
  state_t state() const { return state_; }

 private:
  state_t state_ = IDLE;
  uint32_t start_ms_ = 0;
  uint32_t hold_ms_ = 0;
};

constexpr int VMD_GRAY_BUF_SIZE = 4147200;

class vmd {
 public:
  vmd() = default;
  ~vmd();
  vmd(const vmd&) = delete;
  vmd& operator=(const vmd&) = delete;

  // Copies the settings and FIFOs, allocates the gray buffer and the 2D handle. 0 or -1.
  int open(const vmd_open_t* p);
  // Starts the detection and drain threads. 0 or -1.
  int start();
  // Clears both run flags, wakes the FIFOs and joins both threads and every trigger task.
  void stop();
  void update(const vmd_realtime_update_t* u);

  // A header block over the gray buffer (analysis size, "GREY"), or null.
  block_t* resize_buf(block_t* frame);
  void draw_rect(block_t* frame);

  // Analyses one gray picture (analysis_width x analysis_height bytes) as the
  // detection thread does; true when the trigger fired.
  bool process(const uint8_t* gray, uint32_t now_ms);

  int analysis_width() const { return aw_; }
  int analysis_height() const { return ah_; }
  double width_scale() const { return w_mul_; }
  double height_scale() const { return h_mul_; }
  bool motion() const { return motion_.load(); }
  vmd_rect_t rect() const;
  // Area of the largest changed contour of the last comparison (analysis pixels).
  double last_area() const { return last_area_.load(); }
  vmd_debounce::state_t debounce_state() const { return debounce_.state(); }
  uint32_t triggers() const { return triggers_.load(); }
  block_fifo_t* input_fifo() const { return input_; }
  block_fifo_t* drain_fifo() const { return drain_; }
  // How many smoothed pictures wait in the history queue.
  size_t history_size() const { return history_.size(); }

  // Body of the trigger task.
  static void* trigger_task(void* self);

 private:
  static void* detect_entry(void* self);
  static void* drain_entry(void* self);
  void detect();
  void drain();
  void fire_trigger();

  // Settings (written by update from the control path, read per copy).
  std::atomic<int32_t> frame_distance_{5};
  std::atomic<int32_t> motion_sensitivity_{15};
  std::atomic<int32_t> min_area_{1000};
  std::atomic<int32_t> stop_action_sec_{60};
  std::atomic<int32_t> start_action_ms_{30};
  std::atomic<int32_t> event_flags_{0};
  std::atomic<int32_t> show_rect_{0};
  vexa_vmd_cb_t trigger_cb_ = nullptr;
  vexa_vmd_cb_t permission_cb_ = nullptr;
  void* cb_ctx_ = nullptr;
  int32_t mux_ = 0;

  int32_t width_ = 0, height_ = 0, aw_ = 0, ah_ = 0;
  double w_mul_ = 0, h_mul_ = 0;
  ipu_buff_t* gray_ = nullptr;
  void* h_ipu_ = nullptr;
  block_fifo_t* input_ = nullptr;
  block_fifo_t* drain_ = nullptr;

  OS_TASK detect_task_ = 0;
  OS_TASK drain_task_ = 0;
  volatile int detect_run_ = 0;
  volatile int drain_run_ = 0;

  std::deque<std::vector<uint8_t>> history_;
  vmd_debounce debounce_;
  std::atomic<bool> motion_{false};
  std::atomic<double> last_area_{0};
  std::atomic<int32_t> rx_{0}, ry_{0}, rw_{0}, rh_{0};
  std::atomic<int32_t> event_{0};
  std::atomic<uint32_t> triggers_{0};

  std::mutex trigger_mutex_;
  std::vector<OS_TASK> trigger_tasks_;
};

// Two 2D-engine passes: the frame scaled to width x height in its own
// FourCC into a temporary buffer, then converted to "GREY" into `buffer`.
// 0, -2 when the temporary buffer cannot be had, -1 when a pass fails.
int convert_block(block_t* frame, int width, int height, void* handle, ipu_buff_t* buffer);
