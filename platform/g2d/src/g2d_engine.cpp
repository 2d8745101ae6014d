// CPU implementation of the 2D engine over the frame memory: libyuv where it
// has a path for the blit (g2d_yuv.cpp), libswscale for the rest.
#include "g2d_engine.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "framemem.h"
#include "g2d_internal.h"
#include "systemlog.h"

namespace {

using g2d::fmt_desc;
using g2d::view;

// Formats libswscale lacks borrow a neighbour's entry: YV12 is read as YUV420P with swap_uv set,
// VYUY as UYVY with vyuy set. The packed 4:2:2 rows keep hshift 1 although they have one plane, so
// that a rectangle starts on a whole two-pixel group.
const fmt_desc kFormats[] = {
    {G2DE_RGB565, AV_PIX_FMT_RGB565LE, 1, 2, 0, 0, 0, false, false},
    {G2DE_RGBA8888, AV_PIX_FMT_RGBA, 1, 4, 0, 0, 0, false, false},
    {G2DE_BGRA8888, AV_PIX_FMT_BGRA, 1, 4, 0, 0, 0, false, false},
    {G2DE_RGB888, AV_PIX_FMT_RGB24, 1, 3, 0, 0, 0, false, false},
    {G2DE_BGR888, AV_PIX_FMT_BGR24, 1, 3, 0, 0, 0, false, false},
    {G2DE_NV12, AV_PIX_FMT_NV12, 2, 1, 1, 1, 2, false, false},
    {G2DE_I420, AV_PIX_FMT_YUV420P, 3, 1, 1, 1, 1, false, false},
    {G2DE_YV12, AV_PIX_FMT_YUV420P, 3, 1, 1, 1, 1, true, false},
    {G2DE_YUYV, AV_PIX_FMT_YUYV422, 1, 2, 1, 0, 0, false, false},
    {G2DE_UYVY, AV_PIX_FMT_UYVY422, 1, 2, 1, 0, 0, false, false},
    {G2DE_VYUY, AV_PIX_FMT_UYVY422, 1, 2, 1, 0, 0, false, true},
    {G2DE_NV16, AV_PIX_FMT_NV16, 2, 1, 1, 0, 2, false, false},
    {G2DE_Y8, AV_PIX_FMT_GRAY8, 1, 1, 0, 0, 0, false, false},
    {G2DE_I422, AV_PIX_FMT_YUV422P, 3, 1, 1, 0, 1, false, false},
};

// The result points into the static table, so a view may keep it for as long as it likes.
const fmt_desc* find_format(int code) {
  for (const auto& f : kFormats)
    if (f.code == code) return &f;
  return nullptr;
}

// One scaler per conversion: a frame loop that alternates conversions (an
// input conversion, then the outputs) keeps each scaler and its buffers
// instead of making and freeing them on every call. Least recently used out.
constexpr int kScalers = 6;

// A slot is empty while sws is null; the sizes and formats are the key it is looked up by.
struct scaler {
  SwsContext* sws = nullptr;
  int sw = 0, sh = 0, dw = 0, dh = 0;
  AVPixelFormat sf = AV_PIX_FMT_NONE, df = AV_PIX_FMT_NONE;
  // Clock value at the last use. It stays 0 in an empty slot, and live slots start at 1, so empty
  // slots are taken first.
  uint64_t used = 0;
};

// All state that outlives a call. Blits change it without a lock, so calls on one handle must not
// overlap.
struct engine {
  scaler scalers[kScalers];
  uint64_t clock = 0;
  // Scratch rows for VYUY surfaces, which pass through libswscale as UYVY.
  std::vector<uint8_t> src_tmp;
  std::vector<uint8_t> dst_tmp;
  g2d::yuv_scratch yuv;
};

// A hit needs all six key values to match. On a miss the slot with the lowest use count is
// replaced. The engine keeps ownership of the returned context, which may be freed by a later
// miss, so callers must not hold it across calls.
SwsContext* scaler_for(engine* e, int sw, int sh, AVPixelFormat sf, int dw, int dh, AVPixelFormat df) {
  scaler* victim = &e->scalers[0];
  for (auto& s : e->scalers) {
    if (s.sws && s.sw == sw && s.sh == sh && s.sf == sf && s.dw == dw && s.dh == dh && s.df == df) {
      s.used = ++e->clock;
      return s.sws;
    }
    if (s.used < victim->used) victim = &s;
  }
  // The slot is blanked before the new context is made: if that fails, it is left empty instead of
  // holding a freed pointer under its old key.
  sws_freeContext(victim->sws);
  *victim = scaler{};
  victim->sws = sws_getContext(sw, sh, sf, dw, dh, df, SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (!victim->sws) return nullptr;
  victim->sw = sw;
  victim->sh = sh;
  victim->sf = sf;
  victim->dw = dw;
  victim->dh = dh;
  victim->df = df;
  victim->used = ++e->clock;
  return victim->sws;
}

// Row stride in bytes and row count of plane p of a surface. In 64 bits: the
// sizes come from callers and other processes and may be anything an int holds.
void plane_geometry(const fmt_desc& f, int p, int stride, int height, int64_t* bytes_per_row, int64_t* rows) {
  if (p == 0) {
    *bytes_per_row = int64_t(stride) * f.bpp0;
    *rows = height;
    return;
  }
  // Rounds up so that an odd edge keeps its last chroma sample: an NV12 stride of 5 gives (5 + 1)
  // >> 1 = 3 samples of 2 bytes, 6 bytes a row.
  const int64_t cw = (int64_t(stride) + (1 << f.hshift) - 1) >> f.hshift;
  *bytes_per_row = cw * f.chroma_bpp;
  *rows = (int64_t(height) + (1 << f.vshift) - 1) >> f.vshift;
}

// Resolves a surface into pointers at its rectangle. Returns false when the
// surface is malformed or any plane lies outside frame memory.

bool resolve(const g2de_surface* s, view* v, const char* side) {
  // A null surface takes the same error path as an unknown format and is logged as -1.
  const fmt_desc* f = s ? find_format(s->format) : nullptr;
  if (!f) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR %s format(%d) not supported\n\r", __FUNCTION__, __LINE__, side,
                    s ? s->format : -1);
    return false;
  }
  // Empty rectangles are refused as well. With right <= width <= stride, the offsets computed
  // below stay inside the plane.
  if (s->width <= 0 || s->height <= 0 || s->stride < s->width || s->rot != 0 || s->left < 0 || s->top < 0 ||
      s->right > s->width || s->bottom > s->height || s->left >= s->right || s->top >= s->bottom) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR %s geometry w(%d) h(%d) stride(%d) rect(%d,%d,%d,%d) rot(%d)\n\r",
                    __FUNCTION__, __LINE__, side, s->width, s->height, s->stride, s->left, s->top, s->right,
                    s->bottom, s->rot);
    return false;
  }
  // Sub-sampled chroma: the rectangle starts on a whole chroma sample.
  const int left = s->left & ~((1 << f->hshift) - 1);
  const int top = s->top & ~((1 << f->vshift) - 1);
  v->f = f;
  // Sizes count from the rounded corner, so the view can be wider than the rectangle: left 5,
  // right 9 in NV12 gives left 4 and w 5. The right and bottom edges are not rounded.
  v->w = s->right - left;
  v->h = s->bottom - top;
  for (int p = 0; p < f->planes; ++p) {
    int64_t bpr = 0, rows = 0;
    plane_geometry(*f, p, s->stride, s->height, &bpr, &rows);
    // Cannot wrap: the largest case, 4 * (2^31 - 1)^2, is just below 2^64.
    const uint64_t bytes = static_cast<uint64_t>(bpr) * static_cast<uint64_t>(rows);
    // The whole plane must lie in frame memory, not just the rectangle. The row limit is there
    // because linesize is an int.
    if (bpr > INT32_MAX || !framemem_range_valid(s->planes[p], bytes)) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR %s plane %d at 0x%x (%llu bytes) outside frame memory\n\r",
                      __FUNCTION__, __LINE__, side, p, s->planes[p], static_cast<unsigned long long>(bytes));
      return false;
    }
    auto* base = static_cast<uint8_t*>(framemem_phys_to_virt(s->planes[p], bytes));
    if (!base) return false;
    // For NV12 at left 4, top 2, plane 1 starts at (2 >> 1) * bpr + (4 >> 1) * 2, one row and 4
    // bytes in.
    size_t off;
    if (p == 0)
      off = static_cast<size_t>(top) * bpr + static_cast<size_t>(left) * f->bpp0;
    else
      off = static_cast<size_t>(top >> f->vshift) * bpr + static_cast<size_t>(left >> f->hshift) * f->chroma_bpp;
    v->data[p] = base + off;
    v->linesize[p] = static_cast<int>(bpr);
  }
  // Exchanged only now, because the loop above checks and offsets the planes in memory order.
  if (f->swap_uv) {
    std::swap(v->data[1], v->data[2]);
    std::swap(v->linesize[1], v->linesize[2]);
  }
  return true;
}

// Exchanges bytes 0 and 2 of every 4-byte group (UYVY <-> VYUY) while copying rows.
void swap_uv_rows(const uint8_t* src, int src_ls, uint8_t* dst, int dst_ls, int w, int h) {
  const int groups = w / 2;
  for (int y = 0; y < h; ++y) {
    const uint8_t* s = src + static_cast<size_t>(y) * src_ls;
    uint8_t* d = dst + static_cast<size_t>(y) * dst_ls;
    for (int g = 0; g < groups; ++g) {
      const uint8_t a = s[4 * g], b = s[4 * g + 1], c = s[4 * g + 2], e = s[4 * g + 3];
      d[4 * g] = c;
      d[4 * g + 1] = b;
      d[4 * g + 2] = a;
      d[4 * g + 3] = e;
    }
    // For w 5 there are 2 groups, and bytes 8 and 9 are copied unchanged; nothing past the row's
    // 10 bytes is touched.
    if (w & 1) {  // a trailing half group keeps its luma
      d[4 * groups] = s[4 * groups];
      d[4 * groups + 1] = s[4 * groups + 1];
    }
  }
}

}  // namespace

int g2de_open(void** handle) {
  if (!handle) return -1;
  *handle = nullptr;
  if (framemem_open() != 0) return -1;
  auto* e = new (std::nothrow) engine;
  if (!e) return -1;
  *handle = e;
  return 0;
}

// Releases the cached scalers and scratch memory. Buffers from g2de_alloc are not tracked here and
// need their own g2de_free.
int g2de_close(void* handle) {
  auto* e = static_cast<engine*>(handle);
  if (!e) return -1;
  for (auto& s : e->scalers) sws_freeContext(s.sws);
  delete e;
  return 0;
}

g2de_buf* g2de_alloc(int size, int /*cacheable*/) {
  if (size <= 0) return nullptr;
  framemem_buf_t fb{};
  if (framemem_alloc(static_cast<size_t>(size), &fb) != 0) return nullptr;
  // Allocated with malloc to match the std::free in g2de_free; if it fails, the frame memory just
  // taken is given back.
  auto* b = static_cast<g2de_buf*>(std::malloc(sizeof(g2de_buf)));
  if (!b) {
    framemem_free(fb.phys);
    return nullptr;
  }
  b->buf_handle = b;
  b->buf_vaddr = fb.virt;
  b->buf_paddr = fb.phys;
  b->buf_size = size;
  return b;
}

// The record is freed even when releasing the frame memory fails, so buf is invalid after the call
// whatever it returns.
int g2de_free(g2de_buf* buf) {
  if (!buf) return -1;
  int r = framemem_free(buf->buf_paddr);
  std::free(buf);
  return r;
}

int g2de_copy(void* handle, g2de_buf* dst, g2de_buf* src, int size) {
  if (!handle || !dst || !src || size < 0 || size > dst->buf_size || size > src->buf_size) return -1;
  if (size == 0) return 0;
  // Both ends are resolved from buf_paddr; buf_vaddr is not consulted.
  if (!framemem_range_valid(src->buf_paddr, size) || !framemem_range_valid(dst->buf_paddr, size)) return -1;
  void* d = framemem_phys_to_virt(dst->buf_paddr, size);
  void* s = framemem_phys_to_virt(src->buf_paddr, size);
  if (!d || !s) return -1;
  // The two ranges may overlap in frame memory, which memcpy would not allow.
  std::memmove(d, s, static_cast<size_t>(size));
  return 0;
}

int g2de_clear(void* handle, g2de_surface* surface) {
  if (!handle || !surface) return -1;
  if (surface->format != G2DE_RGBA8888 && surface->format != G2DE_BGRA8888) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR clear of format(%d) not supported\n\r", __FUNCTION__, __LINE__,
                    surface->format);
    return -1;
  }
  view v;
  if (!resolve(surface, &v, "clear")) return -1;
  // One pixel in memory order: clrcolor 0x80402010 gives 10 20 40 80 for RGBA, and 40 20 10 80
  // after the swap for BGRA.
  uint8_t px[4];
  const uint32_t c = surface->clrcolor;
  px[0] = c & 0xff;
  px[1] = (c >> 8) & 0xff;
  px[2] = (c >> 16) & 0xff;
  px[3] = (c >> 24) & 0xff;
  if (surface->format == G2DE_BGRA8888) std::swap(px[0], px[2]);
  for (int y = 0; y < v.h; ++y) {
    uint8_t* row = v.data[0] + static_cast<size_t>(y) * v.linesize[0];
    for (int x = 0; x < v.w; ++x) std::memcpy(row + 4 * x, px, 4);
  }
  return 0;
}

namespace {

int blit(void* handle, g2de_surface* src, g2de_surface* dst) {
  auto* e = static_cast<engine*>(handle);
  if (!e || !src || !dst) return -1;
  view s, d;
  if (!resolve(src, &s, "src") || !resolve(dst, &d, "dst")) return -1;
  // Checked before the libyuv paths too, so a pair libswscale cannot handle is refused on either
  // route.
  if (!sws_isSupportedInput(s.f->av) || !sws_isSupportedOutput(d.f->av)) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR conversion %d -> %d not supported\n\r", __FUNCTION__, __LINE__,
                    src->format, dst->format);
    return -1;
  }
  const int fast = g2d::yuv_blit(e->yuv, s, d);
  // A libyuv failure ends the blit; only 0 goes on to libswscale.
  if (fast != 0) return fast > 0 ? 0 : -1;
  SwsContext* sws = scaler_for(e, s.w, s.h, s.f->av, d.w, d.h, d.f->av);
  if (!sws) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR no scaler for %dx%d(%d) -> %dx%d(%d)\n\r", __FUNCTION__, __LINE__,
                    s.w, s.h, src->format, d.w, d.h, dst->format);
    return -1;
  }
  const uint8_t* sdata[4] = {s.data[0], s.data[1], s.data[2], nullptr};
  int sls[4] = {s.linesize[0], s.linesize[1], s.linesize[2], 0};
  if (s.f->vyuy) {
    // Room for a whole last group when w is odd: w 5 gives 12 bytes, three groups of 4.
    const int ls = s.w * 2 + 2;
    e->src_tmp.resize(static_cast<size_t>(ls) * s.h);
    swap_uv_rows(s.data[0], s.linesize[0], e->src_tmp.data(), ls, s.w, s.h);
    sdata[0] = e->src_tmp.data();
    sls[0] = ls;
  }
  uint8_t* ddata[4] = {d.data[0], d.data[1], d.data[2], nullptr};
  int dls[4] = {d.linesize[0], d.linesize[1], d.linesize[2], 0};
  // The scaler writes UYVY into scratch, and the rows reach the surface only after it succeeds.
  if (d.f->vyuy) {
    const int ls = d.w * 2 + 2;
    e->dst_tmp.resize(static_cast<size_t>(ls) * d.h);
    ddata[0] = e->dst_tmp.data();
    dls[0] = ls;
  }
  const int rows = sws_scale(sws, sdata, sls, 0, s.h, ddata, dls);
  if (rows <= 0) return -1;
  if (d.f->vyuy) swap_uv_rows(e->dst_tmp.data(), dls[0], d.data[0], d.linesize[0], d.w, d.h);
  return 0;
}

}  // namespace

// Keeps exceptions from reaching callers, who get -1 instead. A failed resize leaves its vector as
// it was, so the handle stays usable.
int g2de_blit(void* handle, g2de_surface* src, g2de_surface* dst) {
  try {
    return blit(handle, src, dst);
  } catch (const std::exception& ex) {  // scratch buffers out of memory
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR %s\n\r", __FUNCTION__, __LINE__, ex.what());
    return -1;
  }
}

int g2de_finish(void* handle) { return handle ? 0 : -1; }

// Shares plane_geometry with resolve, so the result matches what a surface of that size is checked
// against. NV12 at 5x3 takes 15 bytes of luma plus 6 * 2 of chroma, 27 in all.
uint64_t g2de_frame_bytes(int format, int width, int height) {
  const fmt_desc* f = find_format(format);
  if (!f || width <= 0 || height <= 0) return 0;
  uint64_t total = 0;
  for (int p = 0; p < f->planes; ++p) {
    int64_t bpr = 0, rows = 0;
    plane_geometry(*f, p, width, height, &bpr, &rows);
    total += static_cast<uint64_t>(bpr) * static_cast<uint64_t>(rows);
  }
  return total;
}
