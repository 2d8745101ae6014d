// The 2D engine's fast paths on libyuv: plain copies, scaling between the
// 8-bit YUV formats, and same-size conversions between YUV and 32-bit RGB.
// Every other pair (other RGB formats, VYUY, grey, NV16, a scaled RGB side,
// odd sizes) is left to the libswscale path. Both use BT.601 limited range,
// as libswscale does by default.
#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/rotate.h>
#include <libyuv/scale.h>

#include <algorithm>
#include <cstddef>

#include "g2d_engine.h"
#include "g2d_internal.h"

namespace g2d {
namespace {

// Rows converted at a time where a conversion takes two steps (the second
// step reads what the first wrote while it is still in the cache). Even, so
// that 4:2:0 chroma rows stay whole.
constexpr int kBand = 16;

uint8_t* grow(std::vector<uint8_t>& v, size_t bytes) {
  if (v.size() < bytes) v.resize(bytes);
  return v.data();
}

bool is_yuv(int code) {
  return code == G2DE_NV12 || code == G2DE_I420 || code == G2DE_YV12 || code == G2DE_I422 || code == G2DE_YUYV ||
         code == G2DE_UYVY;
}

bool is_rgb32(int code) { return code == G2DE_RGBA8888 || code == G2DE_BGRA8888; }

// Same format, same size: the rows of each plane copied.
void copy_planes(const view& s, const view& d) {
  const fmt_desc& f = *s.f;
  for (int p = 0; p < f.planes; ++p) {
    int bytes = s.w * f.bpp0, rows = s.h;
    if (p > 0) {
      bytes = ((s.w + (1 << f.hshift) - 1) >> f.hshift) * f.chroma_bpp;
      rows = (s.h + (1 << f.vshift) - 1) >> f.vshift;
    }
    libyuv::CopyPlane(s.data[p], s.linesize[p], d.data[p], d.linesize[p], bytes, rows);
  }
}

// Bilinear scaling of one 8-bit plane. libyuv interpolates between rows
// with wide vector code but filters along a row one pair of samples at a
// time, several times slower; so a plane whose width changes is scaled
// between rows, turned on its side, scaled between rows again and turned
// back, which gives the same two-tap filter on both axes. Beyond halving an
// axis, two taps would skip samples: libyuv's box filter averages them.
void scale_plane(yuv_scratch& sc, const uint8_t* src, int sls, int sw, int sh, uint8_t* dst, int dls, int dw, int dh) {
  if (2 * dw < sw || 2 * dh < sh) {
    libyuv::ScalePlane(src, sls, sw, sh, dst, dls, dw, dh, libyuv::kFilterBox);
    return;
  }
  if (sw == dw) {
    libyuv::ScalePlane(src, sls, sw, sh, dst, dls, dw, dh, libyuv::kFilterBilinear);
    return;
  }
  uint8_t* a = grow(sc.plane[4], size_t(std::max(sw, dw)) * dh);
  uint8_t* b = grow(sc.plane[5], size_t(sw) * dh);
  const uint8_t* rows = src;
  int rows_ls = sls;
  if (sh != dh) {
    libyuv::ScalePlane(src, sls, sw, sh, a, sw, sw, dh, libyuv::kFilterBilinear);
    rows = a;
    rows_ls = sw;
  }
  libyuv::TransposePlane(rows, rows_ls, b, dh, sw, dh);                        // dh wide, sw tall
  libyuv::ScalePlane(b, dh, dh, sw, a, dh, dh, dw, libyuv::kFilterBilinear);  // dh wide, dw tall
  libyuv::TransposePlane(a, dh, dst, dls, dh, dw);
}

// Three separate planes (Y, U, V) and their strides.
struct planar {
  const uint8_t* p[3];
  int ls[3];
};

// Scales (or converts at the same size) between the YUV formats: the source
// is read as three planes, each plane is scaled on its own, and the result is
// written in the destination's layout.
int yuv_to_yuv(yuv_scratch& sc, const view& s, const view& d) {
  const int scw = s.w / 2, sch = s.h >> s.f->vshift;
  const int dcw = d.w / 2, dch = d.h >> d.f->vshift;
  const size_t sc_bytes = size_t(scw) * sch;
  const size_t dc_bytes = size_t(dcw) * dch;

  planar in{};
  switch (s.f->code) {
    case G2DE_NV12: {
      uint8_t* uv = grow(sc.plane[1], 2 * sc_bytes);
      libyuv::SplitUVPlane(s.data[1], s.linesize[1], uv, scw, uv + sc_bytes, scw, scw, sch);
      in = {{s.data[0], uv, uv + sc_bytes}, {s.linesize[0], scw, scw}};
      break;
    }
    case G2DE_YUYV:
    case G2DE_UYVY: {
      uint8_t* y = grow(sc.plane[0], size_t(s.w) * s.h);
      uint8_t* uv = grow(sc.plane[1], 2 * sc_bytes);
      const int r = s.f->code == G2DE_YUYV
                        ? libyuv::YUY2ToI422(s.data[0], s.linesize[0], y, s.w, uv, scw, uv + sc_bytes, scw, s.w, s.h)
                        : libyuv::UYVYToI422(s.data[0], s.linesize[0], y, s.w, uv, scw, uv + sc_bytes, scw, s.w, s.h);
      if (r != 0) return -1;
      in = {{y, uv, uv + sc_bytes}, {s.w, scw, scw}};
      break;
    }
    default:  // I420, YV12, I422: planes as they are
      in = {{s.data[0], s.data[1], s.data[2]}, {s.linesize[0], s.linesize[1], s.linesize[2]}};
      break;
  }

  // Where the scaled planes go: straight into a planar destination, into
  // scratch planes for an interleaved one.
  const bool planar_out = d.f->code == G2DE_I420 || d.f->code == G2DE_YV12 || d.f->code == G2DE_I422;
  const bool luma_out = planar_out || d.f->code == G2DE_NV12;
  planar out{};
  const bool same_luma = s.w == d.w && s.h == d.h;
  const bool same_chroma = scw == dcw && sch == dch;
  if (luma_out) {
    scale_plane(sc, in.p[0], in.ls[0], s.w, s.h, d.data[0], d.linesize[0], d.w, d.h);
  } else if (same_luma) {
    out.p[0] = in.p[0];
    out.ls[0] = in.ls[0];
  } else {
    uint8_t* y = grow(sc.plane[2], size_t(d.w) * d.h);
    scale_plane(sc, in.p[0], in.ls[0], s.w, s.h, y, d.w, d.w, d.h);
    out.p[0] = y;
    out.ls[0] = d.w;
  }
  if (planar_out) {
    for (int p = 1; p < 3; ++p)
      scale_plane(sc, in.p[p], in.ls[p], scw, sch, d.data[p], d.linesize[p], dcw, dch);
  } else if (same_chroma) {
    for (int p = 1; p < 3; ++p) {
      out.p[p] = in.p[p];
      out.ls[p] = in.ls[p];
    }
  } else {
    uint8_t* uv = grow(sc.plane[3], 2 * dc_bytes);
    for (int p = 1; p < 3; ++p) {
      uint8_t* dst = uv + (p - 1) * dc_bytes;
      scale_plane(sc, in.p[p], in.ls[p], scw, sch, dst, dcw, dcw, dch);
      out.p[p] = dst;
      out.ls[p] = dcw;
    }
  }

  switch (d.f->code) {
    case G2DE_NV12:
      libyuv::MergeUVPlane(out.p[1], out.ls[1], out.p[2], out.ls[2], d.data[1], d.linesize[1], dcw, dch);
      return 1;
    case G2DE_YUYV:
      return libyuv::I422ToYUY2(out.p[0], out.ls[0], out.p[1], out.ls[1], out.p[2], out.ls[2], d.data[0],
                                d.linesize[0], d.w, d.h) == 0 ? 1 : -1;
    case G2DE_UYVY:
      return libyuv::I422ToUYVY(out.p[0], out.ls[0], out.p[1], out.ls[1], out.p[2], out.ls[2], d.data[0],
                                d.linesize[0], d.w, d.h) == 0 ? 1 : -1;
    default:
      return 1;
  }
}

// 4:2:2 YUV to 32-bit RGB at the same size. libyuv's "ARGB" is B, G, R, A in
// memory (our BGRA8888), its "ABGR" R, G, B, A (our RGBA8888). 4:2:0 sources
// are left to libswscale, which interpolates chroma between rows where
// libyuv repeats each chroma row.
int yuv_to_rgb32(const view& s, const view& d) {
  const bool rgba = d.f->code == G2DE_RGBA8888;
  uint8_t* dst = d.data[0];
  const int dls = d.linesize[0];
  int r = -1;
  switch (s.f->code) {
    case G2DE_I422:
      r = rgba ? libyuv::I422ToABGR(s.data[0], s.linesize[0], s.data[1], s.linesize[1], s.data[2], s.linesize[2], dst,
                                    dls, s.w, s.h)
               : libyuv::I422ToARGB(s.data[0], s.linesize[0], s.data[1], s.linesize[1], s.data[2], s.linesize[2], dst,
                                    dls, s.w, s.h);
      break;
    case G2DE_YUYV:
    case G2DE_UYVY:
      // libyuv has packed 4:2:2 to B, G, R, A only: RGBA takes a second,
      // in-place pass over each band while it is still in the cache.
      for (int y = 0; y < s.h && r != -2; y += kBand) {
        const int rows = std::min(kBand, s.h - y);
        const uint8_t* in = s.data[0] + size_t(y) * s.linesize[0];
        uint8_t* out = dst + size_t(y) * dls;
        r = s.f->code == G2DE_YUYV ? libyuv::YUY2ToARGB(in, s.linesize[0], out, dls, s.w, rows)
                                   : libyuv::UYVYToARGB(in, s.linesize[0], out, dls, s.w, rows);
        if (r == 0 && rgba) r = libyuv::ARGBToABGR(out, dls, out, dls, s.w, rows);
        if (r != 0) r = -2;
      }
      break;
    default:
      return 0;
  }
  return r == 0 ? 1 : -1;
}

// One band of B, G, R, A rows into the YUV destination at row y.
int bgra_band_to_yuv(const uint8_t* in, int ls, const view& d, int y, int rows) {
  const int cy = y >> d.f->vshift;
  uint8_t* p0 = d.data[0] + size_t(y) * d.linesize[0];
  switch (d.f->code) {
    case G2DE_YUYV: return libyuv::ARGBToYUY2(in, ls, p0, d.linesize[0], d.w, rows);
    case G2DE_UYVY: return libyuv::ARGBToUYVY(in, ls, p0, d.linesize[0], d.w, rows);
    case G2DE_NV12:
      return libyuv::ARGBToNV12(in, ls, p0, d.linesize[0], d.data[1] + size_t(cy) * d.linesize[1], d.linesize[1], d.w,
                                rows);
    case G2DE_I420:
    case G2DE_YV12:
      return libyuv::ARGBToI420(in, ls, p0, d.linesize[0], d.data[1] + size_t(cy) * d.linesize[1], d.linesize[1],
                                d.data[2] + size_t(cy) * d.linesize[2], d.linesize[2], d.w, rows);
    case G2DE_I422:
      return libyuv::ARGBToI422(in, ls, p0, d.linesize[0], d.data[1] + size_t(cy) * d.linesize[1], d.linesize[1],
                                d.data[2] + size_t(cy) * d.linesize[2], d.linesize[2], d.w, rows);
    default:
      return -1;
  }
}

// 32-bit RGB to YUV at the same size; R, G, B, A rows are first turned into
// B, G, R, A a band at a time in a scratch band.
int rgb32_to_yuv(yuv_scratch& sc, const view& s, const view& d) {
  if (s.f->code == G2DE_BGRA8888) return bgra_band_to_yuv(s.data[0], s.linesize[0], d, 0, s.h) == 0 ? 1 : -1;
  const int bls = s.w * 4;
  uint8_t* band = grow(sc.plane[0], size_t(bls) * kBand);
  for (int y = 0; y < s.h; y += kBand) {
    const int rows = std::min(kBand, s.h - y);
    if (libyuv::ABGRToARGB(s.data[0] + size_t(y) * s.linesize[0], s.linesize[0], band, bls, s.w, rows) != 0 ||
        bgra_band_to_yuv(band, bls, d, y, rows) != 0)
      return -1;
  }
  return 1;
}

}  // namespace

int yuv_blit(yuv_scratch& scratch, const view& s, const view& d) {
  const int sf = s.f->code, df = d.f->code;
  const bool same_size = s.w == d.w && s.h == d.h;
  if (sf == df && same_size) {
    copy_planes(s, d);
    return 1;
  }
  // libyuv's subsampled paths work on whole chroma samples.
  if ((s.w | s.h | d.w | d.h) & 1) return 0;
  if (is_yuv(sf) && is_yuv(df)) return yuv_to_yuv(scratch, s, d);
  if (!same_size) return 0;
  if (is_yuv(sf) && is_rgb32(df)) return yuv_to_rgb32(s, d);
  if (is_rgb32(sf) && is_yuv(df)) return rgb32_to_yuv(scratch, s, d);
  return 0;
}

}  // namespace g2d
