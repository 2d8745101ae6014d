// Video capture element: V4L2 capture devices shared by several live
// channels. capture_open gives each channel its own view (operation table,
// output FIFOs, pacing and output size) over one device handle, one V4L2
// stream and one set of tasks (monitor, capture task, workers).
//
// Frames leave as header-only blocks pointing at a driver buffer, a G2D copy
// buffer, a conversion-pool buffer or the generated picture. A copy buffer is
// not rewritten while any block that points at it is held (capture_copy_pool);
// the other pictures carry no reference: a consumer must be done with such a
// frame before the device has cycled through its other buffers.
#pragma once

#include <atomic>
#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "block.h"
#include "ipu.h"
#include "oslite.h"
#include "vexa_control.h"
#include "vexa_records.h"
#include "vframe.h"

struct video_capture_t;
struct capture_handle_t;

// Motion-detection tap of a view (provided by the motion detector).
struct capture_vmd_ops_t {
  void* ctx;
  // Returns a reduced copy of the frame for the detector's FIFO, or null.
  block_t* (*resize_buf)(void* ctx, block_t* frame);
  // Draws the detector's rectangles into the frame about to be delivered.
  void (*draw_rect)(void* ctx, block_t* frame);
};

// The open request, filled by the live channel from records 5 and 40.
struct capture_video_open_t {
  int32_t devid;
  int32_t mch_id;
  int32_t mux_id;
  int32_t cam_word;
  int32_t buf_count;
  int32_t width;
  int32_t height;
  int32_t fps;
  int32_t interval_ms;
  uint32_t fourcc;
  int32_t word_a;
  int32_t word_b;
  int32_t word_c;
  int32_t fit;
  int32_t resize;
  int32_t out_width;
  int32_t out_height;
  uint32_t vf_text_color;
  uint32_t vf_back_color;
  std::string vf_text;
  int32_t fifo_depth;
  capture_ext_params_t ext;
};

struct capture_counters_t {
  uint32_t in_count;
  uint32_t out_count;
  uint32_t out_fifo_count;
};

// One view. The fourteen operation slots come first, in this order.
struct video_capture_t {
  void (*inc_use_count)(video_capture_t*);
  int (*get_use_count)(video_capture_t*);
  void (*get_counters)(video_capture_t*, capture_counters_t*);
  void (*capture_close)(video_capture_t*&);
  int (*capture_start)(video_capture_t*);
  void (*capture_stop)(video_capture_t*);
  void (*capture_connect)(video_capture_t*, block_fifo_t*);
  void (*capture_disconnect)(video_capture_t*, block_fifo_t*);
  int (*capture_get_buff_count)(video_capture_t*);
  int (*capture_is_running)(video_capture_t*);
  void* reserved_slot;  // always null; never called
  void (*set_virtual_frame)(video_capture_t*, uint32_t back, uint32_t text_color, const char* text);
  void (*set_vmd)(video_capture_t*, int on, int draw, block_fifo_t* fifo, const capture_vmd_ops_t* vmd);
  int (*set_fast_params)(video_capture_t*, int mask, int interval, int width, int height);

  std::list<block_fifo_t*> out_fifos;
  capture_handle_t* p_sys = nullptr;
  int32_t mch_id = 0;
  int32_t mux_id = 0;
  int32_t interval_ms = 0;
  uint32_t next_due = 0;
  int32_t resize = 0;
  int32_t fit = 0;
  int32_t out_width = 0;
  int32_t out_height = 0;
  int32_t vmd_on = 0;
  int32_t vmd_draw = 0;
  block_fifo_t* vmd_fifo = nullptr;
  const capture_vmd_ops_t* vmd = nullptr;
  int32_t start_count = 0;
};

// One driver buffer.
struct capture_copy_pool_t;

struct capture_buffer_t {
  int32_t index = 0;
  void* start = nullptr;   // mapping of the driver buffer
  uint64_t phys_addr = 0;  // physical address the driver reports (multi-planar)
  int32_t length = 0;
  size_t map_length = 0;
  bool use_copy = false;  // frames are copied into the copy pool
};

// The 100-byte answer of the camera bridge.
struct v4l_bridge_info_t {
  int32_t rsv0;
  int32_t width;
  int32_t height;
  int32_t out_width;
  int32_t out_height;
  int32_t fps;
  int32_t mode;
  uint32_t channel_mask;
  int32_t lock;
  uint8_t rsv36[64];
};
static_assert(sizeof(v4l_bridge_info_t) == 100);
static_assert(offsetof(v4l_bridge_info_t, mode) == 24);
static_assert(offsetof(v4l_bridge_info_t, lock) == 32);

// One open device, shared by its views.
struct capture_handle_t {
  int32_t fd = 0;
  volatile int32_t frames_since_start = 0;
  int32_t buf_type = 0;
  int32_t num_planes = 0;
  uint32_t planes[4][2] = {};
  int32_t cap_width = 0, cap_height = 0;
  int32_t frame_width = 0, frame_height = 0;
  int32_t fps = 0;
  uint32_t fourcc = 0;
  int32_t buf_count = 0;
  capture_buffer_t* buffers = nullptr;
  volatile int32_t is_running = 0;
  int32_t devid = 0;
  OS_TASK task = 0;
  OS_TASK monitor_task = 0;
  volatile int monitor_run = 0;
  // The monitor's pass once a second waits on these; its stop wakes it.
  std::mutex monitor_mu;
  std::condition_variable monitor_cv;
  volatile int capture_run = 0;
  volatile int32_t task_started = 0;
  volatile int32_t no_frame_count = 0;
  std::list<video_capture_t*> views;
  int32_t use_count = 0;
  v4l_bridge_info_t bridge_info{};
  int32_t mch_id = 0, mux_id = 0;
  volatile uint32_t channel_mask = 0;
  volatile int32_t vbmp_is_on = 0;
  virtual_frame_t* p_vframe = nullptr;
  ipu_buff_t** buff_pool = nullptr;
  int32_t pool_index = 0;
  void* h_ipu = nullptr;
  int32_t fifo_depth = 0;
  int32_t copy_mode = 0;
  volatile uint32_t in_count = 0, out_count = 0, out_fifo_count = 0;
  capture_ext_params_t ext{};
  void* tx_q = nullptr;
  void* rx_q = nullptr;
  capture_copy_pool_t* copy_pool = nullptr;  // copy buffers of a single-planar device
  // Frames the views' FIFOs and their consumers may hold at once, with the
  // element's own (set by the fan-out): the copy pool may grow that far.
  volatile int32_t copy_cap = 0;
  // Copied frames between the capture task and the end of their fan-out: a
  // new frame is copied only when this is 0, so the element holds one copy
  // buffer at most.
  std::atomic<int32_t> copies_in_element{0};
  // Conversion pool: the size of its buffers (from the stream's pictures) and
  // the buffers of smaller pools it replaced, freed with the pool.
  int32_t pool_buf_size = 0;
  std::vector<ipu_buff_t*> retired_pool;
};

// Devices 0 to 4 are the camera bridge's inputs: they need signal lock, and
// only they ever send the channel's generated picture.
inline bool capture_is_bridge_input(int devid) { return devid >= 0 && devid <= 4; }

// --- element (capture_element.cpp) ---
video_capture_t* capture_open(capture_video_open_t* req);
int get_bridge_info(int devid, v4l_bridge_info_t& info);
int v4l_capture_start(capture_handle_t* p_sys);
void v4l_capture_stop(capture_handle_t* p_sys);
// The handle of an open device, or null; the caller holds the device mutex.
capture_handle_t* capture_find_handle(int devid);
// The generated picture of a channel (0..15), null when none was made: it is
// made by the channel's first open of a bridge input.
virtual_frame_t* capture_channel_vframe(int mux_id);
// Text of a FourCC for log lines.
const char* format2char(uint32_t fourcc, char (&buf)[5]);

// Module locks: open/start/stop/close and the watch's restarts; every view
// list and output FIFO list (held by the fan-out while it delivers).
OS_SEMAPHORE capture_device_mutex();
OS_SEMAPHORE capture_task_list_mutex();

// --- tasks and device watch (capture_task.cpp) ---
void* capture_task_monitor(void* p_sys);
// Clears the monitor's run flag, wakes its wait and joins it (when running).
void capture_monitor_stop(capture_handle_t* p);
void* capture_task(void* p_sys);
int start_vcapture_info_task();
void stop_vcapture_info_task();
int capture_get_sensor_count(int& count);
int capture_get_sensor_info(int index, sensor_info_t& info);
int enable_cap_device(int device, int enable);
uint32_t videodev_uid(int devid);

struct capture_info_t {
  int32_t devid = 0;
  uint32_t uid = 0;
  int32_t mode = 0;
  int32_t valid = 0;
  uint32_t channel_mask = 0;
  int32_t out_width = 0, out_height = 0;
  std::vector<camera_mode_info_t> modes;
};
void fill_plane_list(int kind, int fd, capture_info_t& info);
// Runs one pass of the device watch now (the watch task runs them every 500 ms).
void capture_info_pass(volatile int* run);

struct PagemapEntry {
  uint64_t pfn;
  unsigned soft_dirty;
  unsigned file_page;
  unsigned swapped;
  unsigned present;
};
int pagemap_get_entry(PagemapEntry* entry, int pagemap_fd, unsigned long vaddr);
int virt_to_phys_user(unsigned long* paddr, int pid, unsigned long vaddr);

// --- fan-out (capture_fanout.cpp) ---
void transmit_copy(capture_handle_t* p_sys, int channel, block_t*& block);
void copy_virtual_bitmap(capture_handle_t* p_sys, int channel);
void mch_demux_thread(volatile int* run, capture_handle_t* p_sys, block_fifo_t* fifo);
void fill_color(uint8_t* buffer, uint32_t rgb, int size);
void free_buff_pool(capture_handle_t* p_sys);
// The per-FIFO queue limit for a device with n views.
int capture_queue_limit(int fifo_depth, int views);

// --- frame queues to an outside process (capture_fq.cpp) ---
// Creates the sender (and with is_return the receiver) that record 40 asks
// for, replacing any from an earlier set-up; closes them.
void capture_fq_open(capture_handle_t* p_sys);
void capture_fq_close(capture_handle_t* p_sys);
// Sends the frame and, with a receiver, waits up to 100 ms for a returned
// frame that then replaces the block's picture.
void capture_fq_exchange(capture_handle_t* p_sys, block_t* block);
// --- end frame queues ---

// --- copy buffers (capture_copy_pool.cpp) ---
// A pool of G2D buffers of `bytes` each, the first allocated now, the others
// when every buffer is held; a buffer left untaken for two seconds is freed
// (one always stays). Null when not even one can be had.
capture_copy_pool_t* capture_copy_pool_new(int bytes);
// The owner lets go; the buffers are freed once the last block over them is
// released. Clears the pointer.
void capture_copy_pool_close(capture_copy_pool_t*& pool);
// A header-only block (one reference) over a buffer that no held block points
// at, with phys_addr, p_buffer and i_buffer set; its release frees the buffer
// for reuse. Null when `cap` buffers exist and all are held (the frame is
// dropped).
block_t* capture_copy_pool_block(capture_copy_pool_t* pool, int cap);
// Buffers the pool has now, and the size of each.
int capture_copy_pool_size(capture_copy_pool_t* pool);
int capture_copy_pool_bytes(capture_copy_pool_t* pool);
bool capture_is_copy_block(const block_t* b);
// A header-only block that keeps a reference to `parent` until it is
// released, so the picture it shares with the parent stays put.
block_t* capture_ref_block(block_t* parent);
// --- end copy buffers ---

constexpr int CAPTURE_POOL_BUF_SIZE = 4147200;   // 1920 x 1080 x 2
constexpr int MCH_POOL_COUNT = 20;
constexpr int MCH_POOL_BUF_SIZE = 1013600;
constexpr int MCH_ROW_BYTES = 1448;
constexpr int MCH_ROW_DATA = 1440;
