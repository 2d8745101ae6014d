// GigE Vision cameras through aravis: up to four cameras found on the network
// sit in numbered slots; the first FIFO connected to a slot opens its camera
// and starts a read thread that copies each frame once into a pool buffer
// and hands a header-only block over it to every connected FIFO that is
// empty (a FIFO that still holds a frame gets none). One object per process
// (getGigeInstance1), kept until the process ends.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "block.h"
#include "ipu.h"

constexpr int GIGE_SLOT_COUNT = 4;
constexpr int GIGE_DEVICE_ID_SIZE = 128;
constexpr int GIGE_POOL_BUFFERS = 4;     // pool buffers per streaming slot
constexpr int GIGE_STREAM_BUFFERS = 30;  // aravis buffers given to the stream
constexpr int GIGE_NO_FRAME_MS = 5000;   // a streaming camera silent this long is gone
constexpr int GIGE_POP_WAIT_US = 100000;  // the read thread's longest wait for a filled buffer (a buffer ends it at once)
constexpr int GIGE_REFRESH_MS = 1000;    // the list refresh period

// GenICam pixel format values the camera side names.
constexpr uint32_t GIGE_PF_MONO8 = 0x01080001u;
constexpr uint32_t GIGE_PF_YUV422_YUYV_PACKED = 0x02100032u;
constexpr uint32_t GIGE_PF_YUYV_ALT = 0x82100005u;
constexpr const char* GIGE_PF_YUYV_NAME = "YUV422_YUYV_Packed";

enum gige_slot_state : int32_t { GIGE_SLOT_FREE = 0, GIGE_SLOT_FOUND = 1, GIGE_SLOT_STREAMING = 3 };

struct GIGE_Camera_Info_t {
  char device_id[GIGE_DEVICE_ID_SIZE];
  int32_t state;  // gige_slot_state
  uint32_t fps;   // frames received during the last full second of streaming
  int32_t width;
  int32_t height;
  uint32_t pixel_format;
};

// FourCC of the blocks a camera of this pixel format delivers.
uint32_t getFormat(uint32_t pixel_format);

struct gige_buf_pool;

class gige {
 public:
  gige();
  ~gige();
  gige(const gige&) = delete;
  gige& operator=(const gige&) = delete;

  int getCamerasList(std::list<std::string>& ids);
  int getCamerasCount();
  int getCameraInfo(int slot, GIGE_Camera_Info_t& info);
  void connect(int slot, block_fifo_t* fifo);
  void disconnect(int slot, block_fifo_t* fifo);
  int start(int slot);
  void stop(int slot);

  // Frames a slot received from aravis and frames it handed to at least one
  // FIFO (tests and the benchmark).
  uint64_t frames_delivered(int slot) const;
  uint64_t frames_received(int slot) const;

  struct frame_desc {
    uint32_t fourcc;
    int32_t width;
    int32_t height;
  };
  // Hands one received image to every FIFO of `fifos` that is empty: copies
  // at most a pool buffer into the next pool buffer once; each block's
  // i_buffer is what was copied. True when a FIFO took it. (The read
  // thread's step, under fifo_lock; also the fuzz target's entry.)
  static bool deliver_to(const std::list<block_fifo_t*>& fifos, gige_buf_pool* pool, const frame_desc& d,
                         const void* data, size_t size);

  // Pool of `count` frame buffers of width x height x bits / 8 bytes; null
  // when a size is not positive or a buffer cannot be allocated.
  static gige_buf_pool* buf_pool_alloc(int count, int width, int height, int bits);
  static void buf_pool_free(gige_buf_pool* pool);

 private:
  void updateCamerasList();
  void check_camera_disconnection();
  int getDeviceInfo(const char* id, int slot);
  int openDevice(const char* id, int slot);
  void closeDevice(int slot);
  void readCamera(int slot);
  static void* buf_get(gige_buf_pool* pool);
  void deliver(int slot, gige_buf_pool* pool, const frame_desc& d, const void* data, size_t size);

  std::atomic<int32_t> run_{0};
  uint32_t n_devices_ = 0;
  GIGE_Camera_Info_t cams_[GIGE_SLOT_COUNT] = {};
  std::list<std::string> known_;  // under lock_
  std::thread refresh_thread_;
  std::thread read_threads_[GIGE_SLOT_COUNT];
  std::atomic<int32_t> reading_[GIGE_SLOT_COUNT] = {};
  std::atomic<int32_t> read_done_[GIGE_SLOT_COUNT] = {};
  std::mutex fifo_lock_;
  std::mutex lock_;
  std::mutex arv_lock_;  // aravis device list and device opening
  std::mutex wake_lock_;
  std::condition_variable wake_;
  void* streams_[GIGE_SLOT_COUNT] = {};
  void* devices_[GIGE_SLOT_COUNT] = {};
  void* cameras_[GIGE_SLOT_COUNT] = {};
  int32_t slot_used_[GIGE_SLOT_COUNT] = {};
  std::list<block_fifo_t*> out_fifos_[GIGE_SLOT_COUNT];
  std::atomic<uint64_t> delivered_[GIGE_SLOT_COUNT] = {};
  std::atomic<uint64_t> received_[GIGE_SLOT_COUNT] = {};
};

// The process's GigE camera service, made on first call.
std::shared_ptr<gige> getGigeInstance1();
