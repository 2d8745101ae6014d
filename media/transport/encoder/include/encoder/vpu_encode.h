// Hardware video encoder element: raw frames in, H.264 / H.265 access units
// out to every connected FIFO.
//
// Lifetime: vpu_encode_open -> setup -> connect -> start ... stop -> close.
// start/stop are counted; the task ends with the last stop. close always
// runs (it stops once and frees the element when nothing else runs it).
#pragma once

#include <cstdint>

#include "block.h"

struct vpu_encode_t;
struct vpu_encode_sys_t;

typedef void (*vpu_overlay_cb_t)(void* ctx, int mux, int arg, unsigned int value, void* p1, void* p2);

struct vpu_encode_open_t {
  block_fifo_t* fifo_in;  // raw frames; owned by the caller, kept until close
  vpu_overlay_cb_t overlay_cb;  // kept, never called
  void* overlay_ctx;
  int32_t stream_type;  // written into every output block
  int32_t mux_id;       // for log lines
};

struct vpu_encoder_setup_t {
  int32_t frame_rate;  // 0 becomes 30
  int32_t bitrate;     // kbit/s
  int32_t width;       // carried, not read (the frame gives the size)
  int32_t height;
  int32_t gop;  // frames; <= 0: every frame a key frame
  int32_t intra_qp;
  int32_t qp_min;
  int32_t qp_max;
  int32_t intra_refresh;
  int32_t frame_qp;
  int32_t force_i_on_gop;
  int32_t cpb_size;  // rate-control buffer = bitrate * cpb_size * 100 bits
  int32_t word12;
  int32_t word13;
  int32_t rc_enable;
  int32_t codec;  // 4 H.265, 3 refused, otherwise H.264
  int32_t word16;
  int32_t word17;
  int32_t encode_twice;
};
static_assert(sizeof(vpu_encoder_setup_t) == 76);

struct vpu_encode_status_t {
  int32_t frames;   // frames taken for encoding
  int32_t encoded;  // last encoder call succeeded
  int32_t failed;   // last encoder call failed
  int32_t zero;
  int32_t width;
  int32_t height;
};

struct vpu_encode_counters_t {
  int32_t in_blocks;  // blocks taken from the input FIFO since the task started
  int32_t out_calls;  // encoder calls after which output was pushed
  int32_t n_outputs;  // connected output FIFOs at the time of the call
};

struct vpu_encode_t {
  int (*setup)(vpu_encode_t*, vpu_encoder_setup_t&);
  int (*start)(vpu_encode_t*);
  int (*stop)(vpu_encode_t*);
  // Synchronous encode of one frame at `phys` (width x height x 2 bytes).
  int (*encode)(vpu_encode_t*, int width, int height, uint32_t fourcc, uint32_t phys, uint8_t* key_frame,
                uint8_t* out, int32_t* out_len, int32_t force_key);
  int (*status)(vpu_encode_t*, vpu_encode_status_t&);
  int (*connect)(vpu_encode_t*, block_fifo_t*);
  int (*disconnect)(vpu_encode_t*, block_fifo_t*);
  block_fifo_t* (*get_input_fifo)(vpu_encode_t*);
  void (*close)(vpu_encode_t*&);
  int32_t (*is_running)(vpu_encode_t*);
  int (*fast_encode)(vpu_encode_t*, int32_t kbps);
  void (*set_throw_frame)(vpu_encode_t*, int32_t mode, int32_t value);
  int32_t (*is_throw_frame)(vpu_encode_t*);
  void (*get_counters)(vpu_encode_t*, vpu_encode_counters_t*);
  vpu_encode_sys_t* p_sys;
};

// Null when the record is null.
vpu_encode_t* vpu_encode_open(vpu_encode_open_t* params);

// Size of the output buffer of one access unit (and of `encode`'s `out`).
constexpr int VPU_ENCODE_OUT_SIZE = 14680064;
// Frames larger than this are released unencoded.
constexpr int VPU_ENCODE_MAX_W = 1920;
constexpr int VPU_ENCODE_MAX_H = 1080;
