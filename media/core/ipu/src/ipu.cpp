// 2D buffers over the 2D engine.
#include "ipu.h"

#include <cstdio>
#include <map>
#include <mutex>

#include "framemem.h"
#include "systemlog.h"

namespace {

// Held around allocation, release and the blit with its finish in ipu_resize. It is one lock for
// the process, not one per handle.
std::mutex g_device_mutex;

// Conversion buffers by engine handle, consulted by ipu_convert2rgb24.
std::mutex g_conv_mutex;
// The reference is to the map itself, so callers hold g_conv_mutex while they use it. As a
// function-local static it is built on first use.
std::map<void*, ipu_buff_t*>& conv_map() {
  static std::map<void*, ipu_buff_t*> m;
  return m;
}

struct plane_layout {
  uint32_t p1;  // offset of plane 1 from plane 0
  uint32_t p2;  // offset of plane 2
};

// Plane offsets of a w x h frame with stride = width.
plane_layout planes_of(int fmt, uint32_t w, uint32_t h) {
  const uint32_t luma = w * h;
  switch (fmt) {
    case G2DE_I420:
    case G2DE_YV12:
      // Chroma sides round up, so odd sizes keep their last column and row: 5x3 gives luma 15 and
      // chroma 3 * 2 = 6, hence offsets 15 and 21.
      return {luma, luma + ((w + 1) / 2) * ((h + 1) / 2)};
    case G2DE_I422:
      // 4:2:2 halves the width only: 640x480 gives 307200 and 307200 + 320 * 480 = 460800.
      return {luma, luma + ((w + 1) / 2) * h};
    default:
      // For NV12 the first offset is the UV plane and the second is the end of the frame. Packed
      // formats get the same arithmetic although they have no further planes.
      return {luma, luma * 3 / 2};
  }
}

// Plane offsets come from the full width and height, never from the crop. The crop becomes edges
// with right and bottom exclusive: crop_x 16 and crop_w 320 give left 16, right 336. Nothing here
// checks that the crop lies inside the frame.
void describe(g2de_surface* s, uint32_t phys, const ipu_dim_t* d) {
  s->format = conv_fmt_linux2g2d(d->fourcc);
  const plane_layout pl = planes_of(s->format, d->width, d->height);
  s->planes[0] = phys;
  s->planes[1] = phys + pl.p1;
  s->planes[2] = phys + pl.p2;
  s->left = static_cast<int>(d->crop_x);
  s->top = static_cast<int>(d->crop_y);
  s->right = static_cast<int>(d->crop_x + d->crop_w);
  s->bottom = static_cast<int>(d->crop_y + d->crop_h);
  s->stride = static_cast<int>(d->width);
  s->width = static_cast<int>(d->width);
  s->height = static_cast<int>(d->height);
  s->rot = 0;
  s->clrcolor = 0;
}

}  // namespace

// An unknown code is not an error: it logs a warning and counts as RGB888. Callers that must tell
// the difference use ipu_frame_bytes, which returns 0.
int conv_fmt_linux2g2d(uint32_t fourcc) {
  switch (fourcc) {
    case ipu_fourcc('Y', 'U', '1', '2'): return G2DE_I420;
    case ipu_fourcc('Y', 'V', '1', '2'): return G2DE_YV12;
    case ipu_fourcc('N', 'V', '1', '2'): return G2DE_NV12;
    case ipu_fourcc('G', 'R', 'E', 'Y'): return G2DE_Y8;
    case ipu_fourcc('R', 'G', 'B', '3'): return G2DE_RGB888;
    case ipu_fourcc('B', 'G', 'R', '3'): return G2DE_BGR888;
    case ipu_fourcc('R', 'G', 'B', '4'): return G2DE_RGBA8888;
    case ipu_fourcc('B', 'G', 'R', '4'): return G2DE_BGRA8888;
    case ipu_fourcc('R', 'G', 'B', 'P'): return G2DE_RGB565;
    case ipu_fourcc('4', '2', '2', 'P'): return G2DE_I422;
    case ipu_fourcc('Y', 'U', 'Y', 'V'): return G2DE_YUYV;
    case ipu_fourcc('U', 'Y', 'V', 'Y'): return G2DE_UYVY;
    case ipu_fourcc('V', 'Y', 'U', 'Y'): return G2DE_VYUY;
    default:
      fprintf(stderr, "%s.%d WARNING unrecognized src_fmt(0x%x), defaulting to G2D_RGB888\n", __FUNCTION__, __LINE__,
              fourcc);
      return G2DE_RGB888;
  }
}

uint64_t ipu_frame_bytes(uint32_t fourcc, int width, int height) {
  switch (fourcc) {
    // The codes are listed again because conv_fmt_linux2g2d would turn an unknown one into RGB888
    // and yield a plausible size. A new format has to be added in both switches.
    case ipu_fourcc('Y', 'U', '1', '2'): case ipu_fourcc('Y', 'V', '1', '2'): case ipu_fourcc('N', 'V', '1', '2'):
    case ipu_fourcc('G', 'R', 'E', 'Y'): case ipu_fourcc('R', 'G', 'B', '3'): case ipu_fourcc('B', 'G', 'R', '3'):
    case ipu_fourcc('R', 'G', 'B', '4'): case ipu_fourcc('B', 'G', 'R', '4'): case ipu_fourcc('R', 'G', 'B', 'P'):
    case ipu_fourcc('4', '2', '2', 'P'): case ipu_fourcc('Y', 'U', 'Y', 'V'): case ipu_fourcc('U', 'Y', 'V', 'Y'):
    case ipu_fourcc('V', 'Y', 'U', 'Y'):
      return g2de_frame_bytes(conv_fmt_linux2g2d(fourcc), width, height);
    default:
      return 0;
  }
}

// Returns null on failure, after logging it. The buffer is given back through ipu_free.
ipu_buff_t* ipu_alloc(int size, int is_cashable) {
  std::lock_guard<std::mutex> g(g_device_mutex);
  ipu_buff_t* b = g2de_alloc(size, is_cashable);
  if (!b) {
    systemlog_event(SYSTEMLOG_ERROR, "%s.%d ERROR g2d_alloc failed size(%d) is_cashable(%d)\n\r", __FUNCTION__,
                    __LINE__, size, is_cashable);
  }
  return b;
}

// Takes the pointer by reference and nulls it, so a second call through the same variable does
// nothing. Other copies of the pointer are left as they were.
void ipu_free(ipu_buff_t*& buf) {
  if (buf) {
    std::lock_guard<std::mutex> g(g_device_mutex);
    g2de_free(buf);
  }
  buf = nullptr;
}

void* ipu_open() {
  void* h = nullptr;
  if (g2de_open(&h) != 0) return nullptr;
  return h;
}

void ipu_close(void*& handle) {
  if (handle) {
    {
      std::lock_guard<std::mutex> g(g_conv_mutex);
      // The entry goes before the handle closes, so a later handle with the same address cannot
      // find the old buffer. Only the map's pointer is dropped; the buffer is not freed here.
      conv_map().erase(handle);
    }
    g2de_close(handle);
  }
  handle = nullptr;
}

int ipu_copy(void* handle, ipu_buff_t* dst, ipu_buff_t* src, int size) {
  int r = g2de_copy(handle, dst, src, size);
  // Runs even when the copy failed; the result returned is that of the copy.
  g2de_finish(handle);
  return r;
}

int ipu_clear(void* handle, uint32_t phys, ipu_dim_t* dim, int color) {
  if (!dim) return -1;
  g2de_surface s{};
  describe(&s, phys, dim);
  // Must follow describe, which sets the format from the fourcc and zeroes clrcolor. The fill
  // therefore treats width and stride as RGBA pixels whatever dim->fourcc says, and covers the
  // crop rectangle.
  s.format = G2DE_RGBA8888;
  s.clrcolor = static_cast<uint32_t>(color);
  if (g2de_clear(handle, &s) != 0) return -1;
  g2de_finish(handle);
  return 0;
}

int ipu_resize(void* handle, uint32_t src, ipu_dim_t* src_dim, uint32_t dst, ipu_dim_t* dst_dim, int /*unused*/) {
  // The casts to int reject sizes above 0x7fffffff as well as zero: 0xffffffff reads as -1.
  if (src == 0 || !src_dim || static_cast<int>(src_dim->width) <= 0 || static_cast<int>(src_dim->height) <= 0) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d  src(%p) src_dim(%p) h(%d) w(%d)\n\r", __FUNCTION__, __LINE__,
                    reinterpret_cast<void*>(static_cast<uintptr_t>(src)), static_cast<void*>(src_dim),
                    src_dim ? static_cast<int>(src_dim->height) : 0, src_dim ? static_cast<int>(src_dim->width) : 0);
    return -1;
  }
  if (dst == 0 || !dst_dim || static_cast<int>(dst_dim->width) <= 0 || static_cast<int>(dst_dim->height) <= 0) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d  src(%p) src_dim(%p) h(%d) w(%d)\n\r", __FUNCTION__, __LINE__,
                    reinterpret_cast<void*>(static_cast<uintptr_t>(dst)), static_cast<void*>(dst_dim),
                    dst_dim ? static_cast<int>(dst_dim->height) : 0, dst_dim ? static_cast<int>(dst_dim->width) : 0);
    return -1;
  }
  g2de_surface s{}, d{};
  describe(&s, src, src_dim);
  describe(&d, dst, dst_dim);
  // With a null handle the call reports success once the arguments pass, and no pixel is written.
  if (!handle) return 0;
  // A frame's planes follow each other in one buffer: the whole frame must
  // lie inside that buffer, not only each plane inside some buffer.
  for (const auto* side : {&s, &d}) {
    // The whole frame is measured, even for a small crop: NV12 at 640x480 needs 460800 bytes from
    // planes[0]. A format without a size is refused too.
    const uint64_t bytes = g2de_frame_bytes(side->format, side->width, side->height);
    if (bytes == 0 || !framemem_range_valid(side->planes[0], bytes)) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR frame at 0x%x (%llu bytes, format %d) outside its buffer\n\r",
                      __FUNCTION__, __LINE__, side->planes[0], static_cast<unsigned long long>(bytes), side->format);
      return -1;
    }
  }
  // Blit and finish stay under one lock, so no other ipu_resize can start work between them.
  std::lock_guard<std::mutex> g(g_device_mutex);
  int r = g2de_blit(handle, &s, &d);
  g2de_finish(handle);
  return r;
}

// Returns the physical address of the handle's conversion buffer, or 0 on failure. The buffer
// stays with the map's owner, and the next conversion on the same handle overwrites it.
uint32_t ipu_convert2rgb24(void* handle, uint32_t src, ipu_dim_t* dim) {
  ipu_buff_t* conv = nullptr;
  {
    // Covers the lookup only; it is released before ipu_resize takes g_device_mutex, so the two
    // locks are never nested.
    std::lock_guard<std::mutex> g(g_conv_mutex);
    auto it = conv_map().find(handle);
    if (it != conv_map().end()) conv = it->second;
  }
  if (!conv || !dim) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR convert NULL CONV BMP\n\r", __FUNCTION__, __LINE__);
    return 0;
  }
  ipu_dim_t out = *dim;
  // The result is packed YUYV, two bytes a pixel, despite the function's name. The source crop is
  // scaled to the full frame: a 320x240 crop of a 640x480 picture fills 640x480.
  out.fourcc = ipu_fourcc('Y', 'U', 'Y', 'V');
  out.crop_x = 0;
  out.crop_y = 0;
  out.crop_w = dim->width;
  out.crop_h = dim->height;
  int r = ipu_resize(handle, src, dim, conv->buf_paddr, &out, 0);
  if (r != 0) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d convert fail %d \n\r", __FUNCTION__, __LINE__, r);
    return 0;
  }
  return conv->buf_paddr;
}
