// 2D buffers: contiguous frame buffers and the blits between them, shared by
// the media library, the decode server and the AI plug-in.
//
// Surfaces are given by physical address and geometry; plane layouts follow
// the V4L2 code with stride = width:
//   "YU12" Y, U, V (4:2:0)      "YV12" Y, V, U (4:2:0)     "NV12" Y, UV (4:2:0)
//   "422P" Y, U, V (4:2:2)      "GREY" Y only
//   "RGB3" R,G,B  "BGR3" B,G,R  "RGB4" R,G,B,A  "BGR4" B,G,R,A  "RGBP" RGB565 LE
//   "YUYV" "UYVY" "VYUY" packed 4:2:2
#pragma once

#include <cstdint>

#include "g2d_engine.h"

// One contiguous buffer: handle, virtual address (of the library copy that
// allocated it), 32-bit physical address, size.
typedef g2de_buf ipu_buff_t;
static_assert(sizeof(void*) != 8 || sizeof(ipu_buff_t) == 24);

struct ipu_dim_t {
  uint32_t fourcc;
  uint32_t width;
  uint32_t height;
  uint32_t crop_x;
  uint32_t crop_y;
  uint32_t crop_w;
  uint32_t crop_h;
};
static_assert(sizeof(ipu_dim_t) == 28);

constexpr uint32_t ipu_fourcc(char a, char b, char c, char d) {
  return static_cast<uint32_t>(static_cast<unsigned char>(a)) | static_cast<uint32_t>(static_cast<unsigned char>(b)) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(c)) << 16 | static_cast<uint32_t>(static_cast<unsigned char>(d)) << 24;
}

ipu_buff_t* ipu_alloc(int size, int is_cashable);
void ipu_free(ipu_buff_t*& buf);
void* ipu_open();
void ipu_close(void*& handle);
int ipu_copy(void* handle, ipu_buff_t* dst, ipu_buff_t* src, int size);
int ipu_clear(void* handle, uint32_t phys, ipu_dim_t* dim, int color);
int ipu_resize(void* handle, uint32_t src, ipu_dim_t* src_dim, uint32_t dst, ipu_dim_t* dst_dim, int unused);
uint32_t ipu_convert2rgb24(void* handle, uint32_t src, ipu_dim_t* dim);
int conv_fmt_linux2g2d(uint32_t fourcc);

// Bytes of a width x height frame in the V4L2 format (stride = width), 0 for
// a code outside the table above.
uint64_t ipu_frame_bytes(uint32_t fourcc, int width, int height);
