// Reference-counted media buffers and the FIFOs that connect media elements.
//
// Ownership rule: whoever takes a block out of a FIFO owns one reference and
// gives it back only through the block's own pf_release (or passes it on).
// Blocks cross between shared libraries that each carry their own copy of this
// code, so the header layout below is fixed and checked.
#pragma once

#include <cstddef>
#include <cstdint>

struct block_t;
typedef void (*block_op_t)(block_t*);

struct block_t {
  int32_t stream_type;  // elementary stream number inside the channel's output
  int32_t mux_id;       // channel number
  uint32_t flags;       // non-zero marks a key frame
  int32_t user_a;
  int32_t user_b;
  uint32_t fourcc;  // V4L2 FourCC of a raw frame
  int32_t user_c;
  int32_t user_d;
  int32_t width;
  int32_t height;
  int32_t user_e;
  int32_t user_f;
  int32_t frame_id;
  int32_t frame_count;
  int32_t user_w[6];  // stage-defined; user_w[4] is the audio codec word
  int64_t pts;           // microseconds
  int64_t capture_time;  // microseconds, monotonic
  int64_t duration;      // microseconds
  int32_t audio_w[4];    // bit rate, samples per frame, sample rate, channels
  int32_t user_g;
  int32_t i_buffer;  // payload length
  int32_t user_h;
  int32_t user_i;
  int64_t user_j;
  void* p_attach;
  uint64_t phys_addr;
  uint8_t* p_buffer;
  int32_t user_k;
  int32_t stream_id;  // 0 video, 1 audio, 2 data
  int32_t codec_id;   // FFmpeg codec id
  int32_t user_l;
  int32_t i_alloc;
  int32_t audio_bytes;
  int32_t i_refcount;
  int32_t own_payload;
  block_op_t pf_release;
  block_op_t pf_useinc;
  int32_t i_total;
};

// Byte size of the area in front of the payload and of the whole overhead.
constexpr int BLOCK_HEADER_AREA = 256;
constexpr int BLOCK_OVERHEAD = 296;

static_assert(sizeof(block_t) <= BLOCK_HEADER_AREA, "block header must fit its 256-byte area");
static_assert(offsetof(block_t, stream_type) == 0);
static_assert(offsetof(block_t, mux_id) == 4);
static_assert(offsetof(block_t, flags) == 8);
static_assert(offsetof(block_t, fourcc) == 20);
static_assert(offsetof(block_t, width) == 32);
static_assert(offsetof(block_t, frame_count) == 52);
static_assert(offsetof(block_t, pts) == 80);
static_assert(offsetof(block_t, capture_time) == 88);
static_assert(offsetof(block_t, duration) == 96);
static_assert(offsetof(block_t, audio_w) == 104);
static_assert(offsetof(block_t, i_buffer) == 124);
static_assert(offsetof(block_t, user_j) == 136);
static_assert(offsetof(block_t, p_attach) == 144);
static_assert(offsetof(block_t, phys_addr) == 152);
static_assert(offsetof(block_t, p_buffer) == 160);
static_assert(offsetof(block_t, stream_id) == 172);
static_assert(offsetof(block_t, codec_id) == 176);
static_assert(offsetof(block_t, i_refcount) == 192);
static_assert(offsetof(block_t, pf_release) == 200);
static_assert(offsetof(block_t, pf_useinc) == 208);
static_assert(offsetof(block_t, i_total) == 216);

struct block_fifo_t;

// Per-library counters (each deliverable has its own set). Each reads as an
// int; the value is kept in per-thread parts that only their own thread
// writes, so allocating and queueing threads never contend on a shared line.
// A read sums the parts of the live threads and what ended threads left.
struct block_counter {
  int index;
  operator int() const;  // the current total
};
extern const block_counter g_blocks_count, g_blocks_size, g_alloc_size;
extern const block_counter g_blocks_countd, g_blocks_sized, g_alloc_sized;
extern const block_counter g_fifo_alloc_count;
extern const block_counter g_block_fifo_count;

block_t* block_Alloc(int size);
block_t* block_Allocd(int size);
void block_Init(block_t* b, void* payload, int size);
block_t* block_mmap_Alloc(void* addr, int size);
void BlockRelease(block_t* b);
void BlockReleased(block_t* b);
void BlockUseInc(block_t* b);
void PrintBlockState(const char* text, int line);

// Convenience: release through the block's own operation (null ignored).
inline void block_Release(block_t* b) {
  if (b && b->pf_release) b->pf_release(b);
}

block_fifo_t* block_FifoNew();
block_fifo_t* block_FifoNew2();
int block_FifoPut(block_fifo_t* f, block_t* b);
block_t* block_FifoGet(block_fifo_t* f);
block_t* block_FifoGetTimeout(block_fifo_t* f, int timeout_ms);
int block_FifoRead(block_fifo_t* f, void* dst, int n, int64_t* t);
void block_FifoWake(block_fifo_t* f);
void block_FifoEmpty(block_fifo_t* f);
void block_FifoRelease(block_fifo_t* f);
int block_FifoCount(block_fifo_t* f);
int block_FifoSize(block_fifo_t* f);
