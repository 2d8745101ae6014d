// Frame queues to an outside process on the same board.
//
// Frames travel through the shared frame area (physical 0x43801000,
// 0x7FFF000 bytes, frame memory's fixed area); 24-byte messages on boost
// interprocess message queues say where a frame lies:
//   board to user  "qfrm_b2u_<channel>"  created by the outside process,
//                  filled by tx_physq;
//   user to board  "qfrm_u2b_<channel>"  created by rx_physq (direction 1),
//                  filled by the outside process (or utx_physq).
//
// tx_physq converts or scales each frame into the next of its slots and
// announces it when the queue is empty. Its slots come from one process-wide
// table of the area (fq_area.h): senders never overlap each other, nor the
// decode area of a channel whose decode element is open, nor a return area.
//
// rx_physq checks every message against the area and the frame's geometry
// before it hands out base + offset: a frame that leaves the area or is
// shorter than its width, height and format need is dropped and counted.
//
// Plain entry points for stages (capture, panorama): fq_sender_open /
// fq_sender_send / fq_sender_close build a sender from record 40.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "block.h"
#include "vexa_records.h"

// Area and queue facts (both processes rely on them).
constexpr uint32_t FQ_AREA_BASE = 0x43801000u;
constexpr uint32_t FQ_AREA_SIZE = 0x7FFF000u;
constexpr uint32_t FQ_SENDER_LIMIT = 0x8000000u;  // slot count cap: 4 slots of this / 4
constexpr int FQ_QUEUE_DEPTH = 10;
constexpr uint32_t FQ_RETURN_BASE = 0x44801000u;  // utx_physq: + channel * 16 MiB
constexpr uint32_t FQ_RETURN_AREA = 0x1000000u;
constexpr uint32_t FQ_RETURN_SLOT = 0x400000u;
constexpr int FQ_RETURN_SLOTS = 4;

// Destination format codes of a sender (not FourCCs).
enum : int32_t {
  FQ_FMT_RGB3 = 1,
  FQ_FMT_BGR3 = 2,
  FQ_FMT_YUYV = 3,
  FQ_FMT_UYVY = 4,
  FQ_FMT_NV12 = 5,
  FQ_FMT_GREY = 6,
  FQ_FMT_Y16 = 7,
};

// The 24-byte frame message of both directions (little-endian, no gaps).
struct fq_msg_t {
  uint32_t offset;  // bytes from FQ_AREA_BASE
  uint32_t size;    // bytes of the frame
  int32_t width;
  int32_t height;
  uint32_t format;  // board to user: format code; user to board: V4L2 FourCC
  int32_t channel;
};
static_assert(sizeof(fq_msg_t) == 24);
static_assert(offsetof(fq_msg_t, format) == 16);

// FourCC of a format code ("RGB3" for an unknown code).
uint32_t vformat2linux(int code);
// Bytes of a w x h frame of a code (0 and a printed line for an unknown code).
uint32_t get_frame_size(int w, int h, int code);
uint32_t get_bpp_size(int code);
// get_frame_size rounded up to a multiple of 1024.
uint32_t get_block_size(int w, int h, int code);
// Bytes a received w x h frame needs: format codes 1-7, known FourCCs
// (RGB3, BGR3, YUYV, UYVY, NV12, GREY, "Y16 ", and the 2D engine's), else
// w x h x 3. 0 for a non-positive size.
uint64_t fq_needed_bytes(int w, int h, uint32_t format);
// Whether a received message (len bytes) names a frame the unit may read:
// 24 bytes, offset + size inside the area, size at least what width, height
// and format need. Copies it to *out when it does.
bool fq_msg_acceptable(const void* data, size_t len, fq_msg_t* out);
// Queue name "qfrm_b2u_<channel>" (direction 0) or "qfrm_u2b_<channel>" (1); under
// UNIT_ROOT with the root's tag (unit_shared_name).
std::string fq_queue_name(int channel, int direction);

// Placement of a fitted picture in its target.
struct fq_fit_t {
  int32_t width, height, x0, y0;
};
// Aspect-keeping fit of a w x h picture into W x H (step 2-3 of the
// conversion), clamped into the target.
fq_fit_t fq_fit(int w, int h, int W, int H, bool center);

class tx_physq {
 public:
  struct copy_phsyq_params_t {
    int32_t mux_id;
    int32_t dest_fmt;
    int32_t dest_w;
    int32_t dest_h;
    int32_t is_scale;
    int32_t is_center;
  };
  static_assert(sizeof(copy_phsyq_params_t) == 24);

  struct counters_t {
    uint32_t converted;    // frames written into a slot
    uint32_t sent;         // messages sent
    uint32_t not_sent;     // converted but not announced (peer busy or absent)
    uint32_t skipped;      // tx_block while the previous frame was not taken yet
    uint32_t too_large;    // plain copies that do not fit a slot (never written)
    uint32_t failed;       // conversions that failed
  };

  explicit tx_physq(const copy_phsyq_params_t& p);
  ~tx_physq();
  tx_physq(const tx_physq&) = delete;
  tx_physq& operator=(const tx_physq&) = delete;

  int start();
  int stop();
  // Converts the frame into the next slot and queues it for sending; the
  // slot number is stored in frame->user_c. The caller keeps the frame.
  void tx_block(block_t* frame);

  bool init_ok() const { return init_ok_; }
  uint32_t offset() const { return offset_; }
  uint32_t frame_size() const { return m_frame_size; }
  uint32_t frame_count() const { return m_frame_count; }
  counters_t counters() const;
  const std::string& queue_name() const { return qname_; }

 private:
  void thread_main();
  block_t* convert_block(block_t* frame, uint32_t dest, int slot);
  bool wait_stop(int ms);

  copy_phsyq_params_t p_;
  block_fifo_t* fifo_ = nullptr;
  void* h_ipu_ = nullptr;
  std::atomic<int> run_{0};
  std::thread thread_;
  std::mutex stop_m_;
  std::condition_variable stop_cv_;
  std::string qname_;
  uint32_t base_ = FQ_AREA_BASE;
  uint32_t offset_ = 0;
  uint32_t space_ = FQ_AREA_SIZE;
  uint32_t m_frame_size = 0;
  uint32_t m_frame_count = 0;
  uint32_t m_mem_space = 0;
  uint8_t* mapped_ = nullptr;
  uint32_t slot_ = 0;
  uint64_t range_token_ = 0;
  bool init_ok_ = false;
  std::atomic<uint32_t> converted_{0}, sent_{0}, not_sent_{0}, skipped_{0}, too_large_{0}, failed_{0};
};

class rx_physq {
 public:
  struct rx_frame_t {
    uint64_t phys;
    uint8_t* virt;
    int32_t width;
    int32_t height;
    int32_t format;
    int32_t size;
    int32_t channel;
  };
  struct counters_t {
    uint32_t received;  // messages taken
    uint32_t dropped;   // good frames dropped while one was still waiting
    uint32_t rejected;  // messages outside the area, too short or of a bad size
  };

  rx_physq(int channel, int direction);
  ~rx_physq();
  rx_physq(const rx_physq&) = delete;
  rx_physq& operator=(const rx_physq&) = delete;

  int start();
  int stop();
  bool get_frame(rx_frame_t& out, int ms);
  counters_t counters() const;
  const std::string& queue_name() const { return qname_; }
  // Whether the queue exists (created by the thread).
  bool queue_ready() const { return ready_; }

 private:
  void thread_main();
  bool wait_stop(int ms);

  std::string qname_;
  int channel_;
  std::atomic<int> run_{0};
  std::atomic<bool> ready_{false};
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<rx_frame_t> frames_;
  std::atomic<uint32_t> received_{0}, dropped_{0}, rejected_{0};
};

class utx_physq {
 public:
  struct frame_t {
    int32_t width, height, format, size, slot;
  };
  explicit utx_physq(int channel);
  ~utx_physq();
  utx_physq(const utx_physq&) = delete;
  utx_physq& operator=(const utx_physq&) = delete;

  int start();
  int stop();
  // Copies get_frame_size(w, h, format) bytes into the next slot and queues
  // it, when no frame is pending and it fits a slot.
  void tx_frame(const void* data, int w, int h, int format);
  // Queues a slot that the caller filled (0-3) and advances the caller's slot.
  void tx_frame(int& slot, int w, int h, int format);
  bool get_frame(frame_t& out, int ms);
  // Mapped address of slot s (0-3), null outside.
  uint8_t* slot_address(int s) const;

 private:
  void thread_main();
  bool queue_pending(const frame_t& f);

  std::string qname_;
  int channel_;
  uint32_t base_;
  uint8_t* mapped_ = nullptr;
  uint64_t range_token_ = 0;
  int next_slot_ = 0;
  std::atomic<int> run_{0};
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<frame_t> pending_;
};

// --- plain entry points for stages ---
// Builds and starts the sender record 40 asks for: null for mode 0 or a
// sender that could not be set up (logged). Mode 2 scales, 3 also centres.
tx_physq* fq_sender_open(int mux_id, const capture_ext_params_t& ext);
void fq_sender_send(tx_physq* q, block_t* frame);
void fq_sender_close(tx_physq*& q);
