// Inside the 2D engine stand-in: the format table and a surface resolved to
// plane pointers, shared by the libswscale path (g2d_engine.cpp) and the
// libyuv fast paths (g2d_yuv.cpp).
#pragma once

#include <cstdint>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace g2d {

struct fmt_desc {
  int code;
  AVPixelFormat av;
  int planes;       // planes in memory
  int bpp0;         // bytes per pixel of plane 0
  int hshift;       // chroma subsampling (log2)
  int vshift;
  int chroma_bpp;   // bytes per chroma sample position in planes 1/2 (2 for interleaved UV)
  bool swap_uv;     // planar with V before U in memory (planes[1] holds V)
  bool vyuy;        // V Y U Y: worked on as UYVY with U and V bytes exchanged
};

// A surface resolved at its rectangle: for planar formats data[1] is always
// U and data[2] V (YV12's planes are exchanged when it is resolved).
struct view {
  const fmt_desc* f = nullptr;
  uint8_t* data[3] = {nullptr, nullptr, nullptr};
  int linesize[3] = {0, 0, 0};
  int w = 0, h = 0;
};

// Scratch planes of the libyuv paths, kept by the engine across calls so that
// a frame loop allocates nothing once they have grown to its size.
struct yuv_scratch {
  std::vector<uint8_t> plane[6];
};

// Does the blit with libyuv when it has a path for the pair of formats and
// sizes. Returns 1 when done, 0 when the pair is not one of its paths (the
// caller takes the libswscale path), -1 when libyuv failed.
int yuv_blit(yuv_scratch& scratch, const view& s, const view& d);

}  // namespace g2d
