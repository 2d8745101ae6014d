// Panorama merge: the pictures of three cameras (left, middle, right) that
// look at neighbouring parts of a scene joined into one wide picture.
//
// The three channels deliver into one input FIFO; the merge thread blits
// each frame with the 2D engine from its source region into its place on a
// canvas buffer and, once all three have contributed, hands the canvas on as
// one header-only frame (payload = the canvas buffer) while the output FIFO
// holds fewer than 2 blocks. A ring of 10 canvas buffers lets the consumer
// work while the next canvas is composed.
//
// Layout: camera pictures of 720x576 placed at (0, 0), (x1, y1) and
// (x2, y2); the output is the common vertical band of the three (clamped to
// the canvas), each camera cropped by the margins; the middle and right
// pictures move left by the margins cropped before them. A layout change
// (pending layout + flag, written by the control path) takes effect at the
// next frame.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "ipu.h"
#include "oslite.h"
#include "vexa_records.h"

struct block_fifo_t;
struct block_t;
class liveimp;

constexpr int PANORAMA_TILE_W = 720;
constexpr int PANORAMA_TILE_H = 576;
constexpr int PANORAMA_BUFFERS = 10;
constexpr int PANORAMA_MUX_SLOTS = 16;
constexpr int PANORAMA_MAX_QUEUED = 2;
constexpr uint32_t PANORAMA_BLACK_YUYV = 0x80108010u;

// Layout of the three cameras.
struct panorama_layout_t {
  int muxes[3];  // left, middle, right
  int x1, y1, x2, y2;
  int sub_roi_x, sub_roi_y;
};

class panorama {
 public:
  struct Rect {
    int32_t x, y, width, height;
  };
  struct muxRegions {
    int mux = -1;
    ipu_dim_t src{};
    ipu_dim_t dst{};
  };
  struct counters_t {
    uint32_t in_frames;
    uint32_t blits;
    uint32_t outputs;
    uint32_t dropped;  // frames of a mux without a region, or refused by the 2D engine
  };

  panorama(int mux, int stream_id);
  ~panorama();
  panorama(const panorama&) = delete;
  panorama& operator=(const panorama&) = delete;

  void setInputFifo(block_fifo_t* f) { input_ = f; }
  void setOutputFifo(block_fifo_t* f) { output_ = f; }
  block_fifo_t* inputFifo() const { return input_; }
  void setCanvasParams(int width, int height, int colour);
  // The channel's record 40 (frame queue to an outside process), read by
  // the merge thread when it starts.
  void setCaptureExt(const capture_ext_params_t& ext) { ext_ = ext; }
  // Stores a pending layout and raises the layout-changed flag.
  void setNewParams(const panorama_params_t& p);
  // The pending layout becomes current.
  void updateParams();
  bool comparePoints() const;
  int start();
  void stop();

  bool computeOverlapRect(Rect& r) const;
  int getWidth(int band_width, int mux) const;
  // Computes and stores one camera's regions; returns the band height (0 on failure).
  int updateMuxRegions(int mux, int src_width, int src_height, uint32_t fourcc);
  static void clearAllBuffers(std::vector<ipu_buff_t*>& buffers, int count, int size);
  static int create_file_name(char* text, size_t size);

  // Makes the pending layout current, takes its margins into force and
  // computes the regions of the left, middle and right camera for frames of
  // this size; returns the output height (0 when the layout is invalid).
  int applyLayout(int width, int height, uint32_t fourcc);
  const muxRegions* region(int mux) const;
  const panorama_layout_t& current() const { return cur_; }
  void get_counters(counters_t* c) const;
  // Composes one frame into the canvas buffer `canvas` (the merge thread's
  // step 4.3): 0, or -1 when its mux has no region or the blit is refused.
  int blit(void* handle, const block_t* frame, const ipu_buff_t* canvas);

 private:
  static void* task_entry(void* self);
  void managePanoramaMerge();

  int mux_;
  int stream_id_;
  block_fifo_t* input_ = nullptr;
  block_fifo_t* output_ = nullptr;
  panorama_layout_t cur_{};
  panorama_layout_t pending_{};
  mutable std::mutex pending_mutex_;  // the control path and the merge thread
  std::atomic<int> canvas_w_{0}, canvas_h_{0}, canvas_colour_{0};
  std::vector<muxRegions> regions_;
  std::atomic<bool> changed_{true};
  std::atomic<bool> running_{false};
  OS_TASK task_ = 0;
  int out_height_ = 0;
  int out_width_ = 0;
  capture_ext_params_t ext_{};
  int margin_x_ = 0, margin_y_ = 0;
  int shift_ = 0;
  std::atomic<uint32_t> in_frames_{0}, blits_{0}, outputs_{0}, dropped_{0};
};

// The live channel's panorama stage (record 38's `active` byte 1): the merge
// from record 38 fed by the captures of its three source channels, its
// output connected to `out`. stop_panorama takes its FIFO off every source.
int start_panorama(liveimp* ch, block_fifo_t* out);
void stop_panorama(liveimp* ch);
// Control 152: a new canvas and layout; -1 without a panorama merge.
int update_panorama_params(liveimp* ch, const panorama_params_t* p);
