// Hardware video decoder element: decodes H.264, H.265 and JPEG packets taken
// from an input FIFO and hands each picture (NV12 in frame memory, by
// reference, no copy) to every connected output FIFO that is empty then.
//
// H.264 / H.265 pictures are header-only frame records owned by the element
// (reference count -1, no release operation: a consumer's release does
// nothing); the picture stays valid until the decoder reuses its framebuffer,
// which the four framebuffers beyond the stream's minimum allow for. JPEG
// pictures are header-only blocks of their own (release frees the header).
//
// Lifetime: vpu_decode_open -> connect -> start ... stop -> close.
#pragma once

#include <cstdint>

#include "block.h"
#include "vexa_codes.h"

struct vpu_decode_open_t {
  block_fifo_t* fifo_in;  // compressed packets; owned by the caller
  int32_t mux_id;
};

struct vpu_decode_setup_t {
  int32_t reserved[4];
};

struct vpu_decode_status_t {
  int32_t reserved[4];
};
static_assert(sizeof(vpu_decode_status_t) == 16);

struct decoder_imp_t;

struct vpu_decode_t {
  int (*setup)(vpu_decode_t*, vpu_decode_setup_t&);
  int (*start)(vpu_decode_t*);
  int (*stop)(vpu_decode_t*);
  int (*status)(vpu_decode_t*, vpu_decode_status_t&);
  int (*connect)(vpu_decode_t*, block_fifo_t*);
  int (*disconnect)(vpu_decode_t*, block_fifo_t*);
  void (*close)(vpu_decode_t*&);
  int32_t (*is_running)(vpu_decode_t*);
  decoder_imp_t* p_sys;
};

vpu_decode_t* vpu_decode_open(vpu_decode_open_t* params);

// FFmpeg codec ids that select the decoder on the first packet.
constexpr int32_t VPU_DECODE_CODEC_JPEG = VEXA_FFID_MJPEG;
constexpr int32_t VPU_DECODE_CODEC_H264 = VEXA_FFID_H264;
constexpr int32_t VPU_DECODE_CODEC_H265 = VEXA_FFID_HEVC;
constexpr int VPU_DECODE_FRAME_RECORDS = 20;

// Diagnostics: the codec the task opened (-1 before the first packet), the
// framebuffers in its pool now, the pictures handed out.
struct vpu_decode_info_t {
  int32_t codec;  // VPU_DECODE_CODEC_JPEG, _H264 or _H265 (any non-JPEG id opens H.265)
  int32_t pool_size;
  int32_t min_framebuffers;
  uint32_t frames_out;
  uint32_t decode_errors;
};
void vpu_decode_info(vpu_decode_t* d, vpu_decode_info_t* out);
