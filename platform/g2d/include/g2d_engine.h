// 2D engine stand-in: contiguous buffers from the frame memory, copy, clear
// and scaled, cropped, format-converting blits between surfaces given by
// physical address. The work is done on the CPU (libyuv where it has a path,
// libswscale for the rest); every call finishes before it returns, so
// g2de_finish() only reports success.
#pragma once

#include <cstdint>

// Engine pixel formats. Packed RGB formats are named in memory byte order
// (RGBA8888: byte 0 R, byte 3 A); RGB565 is a little-endian 16-bit word with
// red in the top 5 bits.
enum g2de_format : int {
  G2DE_RGB565 = 0,
  G2DE_RGBA8888 = 1,
  G2DE_BGRA8888 = 3,
  G2DE_RGB888 = 10,
  G2DE_BGR888 = 11,
  G2DE_NV12 = 20,   // Y plane, interleaved U/V plane, 4:2:0
  G2DE_I420 = 21,   // Y, U, V planes, 4:2:0
  G2DE_YV12 = 22,   // Y, V, U planes, 4:2:0
  G2DE_YUYV = 24,
  G2DE_UYVY = 26,
  G2DE_VYUY = 27,
  G2DE_NV16 = 28,   // Y plane, interleaved U/V plane, 4:2:2
  G2DE_Y8 = 40,     // luma only
  G2DE_I422 = 41,   // Y, U, V planes, 4:2:2
};

// One contiguous buffer. Layout: handle, virtual address, physical address,
// size, as the unit's buffer records expect.
struct g2de_buf {
  void* buf_handle;
  void* buf_vaddr;
  uint32_t buf_paddr;
  int32_t buf_size;
};

// A surface: format, plane addresses (physical; planes the format does not
// use are ignored), the rectangle worked on (right and bottom exclusive), the
// row stride in pixels of plane 0 and the surface size.
struct g2de_surface {
  int format;
  uint32_t planes[3];
  int left, top, right, bottom;
  int stride;
  int width, height;
  int rot;  // only 0 is supported
  uint32_t clrcolor;  // fill colour of g2de_clear, RGBA8888 as a little-endian word
};

int g2de_open(void** handle);
int g2de_close(void* handle);

// Allocates `size` bytes of frame memory; the cacheable flag has no effect
// off the board. Null on failure.
g2de_buf* g2de_alloc(int size, int cacheable);
int g2de_free(g2de_buf* buf);

// Copies size bytes from src to dst (both engine buffers).
int g2de_copy(void* handle, g2de_buf* dst, g2de_buf* src, int size);
// Fills the rectangle of a 32-bit RGB surface with clrcolor.
int g2de_clear(void* handle, g2de_surface* surface);
// Scales the source rectangle into the destination rectangle, converting the
// format. -1 when a surface is malformed, lies outside frame memory or a
// conversion is not possible.
int g2de_blit(void* handle, g2de_surface* src, g2de_surface* dst);
int g2de_finish(void* handle);

// Bytes that a width x height frame of the format takes (stride = width), 0
// for an unknown format.
uint64_t g2de_frame_bytes(int format, int width, int height);
