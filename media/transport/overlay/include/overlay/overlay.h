// Overlay drawer: writes fixed texts, the UTC date and time and a running
// frame counter into the "YUYV" frames of one live channel on their way from
// capture to the next stage. The texts come from stream record 16, read once
// per start.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "oslite.h"
#include "vexa_records.h"

struct block_fifo_t;
class liveimp;

struct overlay_open_t {
  int32_t stream_id;
  int32_t mux;
  block_fifo_t* input;
  block_fifo_t* output;
};

// The draw task's copy of one item.
struct overlay_item_copy_t {
  int32_t x_pct;
  int32_t y_pct;
  int32_t type;
  uint32_t color;
  double font_scale;
  std::string text;
};

struct overlay_yuyv_t {
  uint8_t y, u, v;
};

constexpr int OVERLAY_MAX_ITEMS = 14;

class overlay {
 public:
  explicit overlay(const overlay_open_t& p);
  ~overlay();
  overlay(const overlay&) = delete;
  overlay& operator=(const overlay&) = delete;

  void start();
  void stop();
  void connect(block_fifo_t* out);
  void disconnect(block_fifo_t* out);
  block_fifo_t* input() const { return input_; }

  static double get_font_scale(int width, int& thickness);
  static overlay_yuyv_t rgb_to_yuyv(uint32_t color);
  // Draws every item into a "YUYV" picture of width x height.
  void drawText(uint8_t* payload, int width, int height, uint32_t& counter);
  // Takes the items of a record 16 (at most OVERLAY_MAX_ITEMS).
  void load_params(const overlay_params_t& p);
  int item_count() const { return count_; }

 private:
  static void* task_entry(void* self);
  void draw_task();

  int32_t mux_;
  int32_t stream_id_;
  int32_t font_face_ = 0;
  int32_t thickness_ = 1;
  int32_t count_ = 0;
  overlay_item_copy_t items_[OVERLAY_MAX_ITEMS];
  block_fifo_t* input_;
  block_fifo_t* output_;
  std::mutex out_mutex_;
  std::atomic<bool> running_{false};
  OS_TASK task_ = 0;
};

// The live channel's overlay stage: a drawer between the channel's capture
// and `out`; term_overlay stops and removes it.
int start_overlay(liveimp* ch, block_fifo_t* out);
void term_overlay(liveimp* ch);
