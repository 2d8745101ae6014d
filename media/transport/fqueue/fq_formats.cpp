// Format codes, frame sizes, queue names and the picture fit of the frame queues.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "fqueue/fqueue.h"
#include "ipu.h"
#include "unit_paths.h"

namespace {

// The fraction keeps sizes in integers: NV12 is 3/2, so 640x480 needs 460800 bytes.
struct fq_format_t {
  int32_t code;
  uint32_t fourcc;
  uint32_t num, den;  // bytes per pixel as a fraction
  uint32_t bpp;       // bytes per pixel of a row (border clearing)
};

static const fq_format_t kFormats[] = {
    {FQ_FMT_RGB3, ipu_fourcc('R', 'G', 'B', '3'), 3, 1, 3}, {FQ_FMT_BGR3, ipu_fourcc('B', 'G', 'R', '3'), 3, 1, 3},
    {FQ_FMT_YUYV, ipu_fourcc('Y', 'U', 'Y', 'V'), 2, 1, 2}, {FQ_FMT_UYVY, ipu_fourcc('U', 'Y', 'V', 'Y'), 2, 1, 2},
    {FQ_FMT_NV12, ipu_fourcc('N', 'V', '1', '2'), 3, 2, 2}, {FQ_FMT_GREY, ipu_fourcc('G', 'R', 'E', 'Y'), 1, 1, 1},
    {FQ_FMT_Y16, ipu_fourcc('Y', '1', '6', ' '), 2, 1, 2},
};

const fq_format_t* by_code(int code) {
  for (const fq_format_t& f : kFormats)
    if (f.code == code) return &f;
  return nullptr;
}

const fq_format_t* by_fourcc(uint32_t fourcc) {
  for (const fq_format_t& f : kFormats)
    if (f.fourcc == fourcc) return &f;
  return nullptr;
}

}  // namespace

// An unknown code falls back to the first table entry, RGB3.
uint32_t vformat2linux(int code) {
  const fq_format_t* f = by_code(code);
  return f ? f->fourcc : kFormats[0].fourcc;
}

// Returns 0 for an unknown code, a side that isn't positive or a size beyond 32 bits, so callers
// must treat 0 as failure. The product is formed in 64 bits and divided last, which loses at most
// a fraction of a byte.
uint32_t get_frame_size(int w, int h, int code) {
  const fq_format_t* f = by_code(code);
  if (!f) {
    std::printf("%s.%d ERROR FORMAR  format(%d )************************\n\r", "get_frame_size", __LINE__, code);
    return 0;
  }
  if (w <= 0 || h <= 0) return 0;
  const uint64_t n = static_cast<uint64_t>(w) * static_cast<uint64_t>(h) * f->num / f->den;
  return n > UINT32_MAX ? 0 : static_cast<uint32_t>(n);
}

uint32_t get_bpp_size(int code) {
  const fq_format_t* f = by_code(code);
  return f ? f->bpp : 3;
}

// Rounds the frame size up to whole 1024-byte units: 100x100 GREY is 10000 bytes and gives 10240.
// A failed size stays 0.
uint32_t get_block_size(int w, int h, int code) {
  const uint64_t n = get_frame_size(w, h, code);
  const uint64_t r = (n + 1023) / 1024 * 1024;
  return r > UINT32_MAX ? 0 : static_cast<uint32_t>(r);
}

uint64_t fq_needed_bytes(int w, int h, uint32_t format) {
  if (w <= 0 || h <= 0) return 0;
  const uint64_t px = static_cast<uint64_t>(w) * static_cast<uint64_t>(h);
  // Accepts either kind of format value: 1 to 7 are looked up as codes, anything else as a fourcc.
  // What the table lacks is asked of ipu_frame_bytes, and if that gives 0, three bytes per pixel
  // are assumed.
  const fq_format_t* f = format >= 1 && format <= 7 ? by_code(static_cast<int>(format)) : by_fourcc(format);
  if (f) return px * f->num / f->den;
  const uint64_t engine = ipu_frame_bytes(format, w, h);
  return engine ? engine : px * 3;
}

// Direction 1 selects "_u2b_" and any other value "_b2u_"; channel 3 with direction 1 passes
// "qfrm_u2b_3" on.
std::string fq_queue_name(int channel, int direction) {
  return unit_shared_name(std::string("qfrm") + (direction == 1 ? "_u2b_" : "_b2u_") + std::to_string(channel));
}

fq_fit_t fq_fit(int w, int h, int W, int H, bool center) {
  fq_fit_t r{W, H, 0, 0};
  if (w <= 0 || h <= 0 || W <= 0 || H <= 0) return r;
  // Compares the aspect ratios by cross-multiplying in 64 bits. If the picture is relatively wider
  // than the target, the width is filled and the height follows, otherwise the reverse. 1366x768
  // into 640x480 gives a height of 359, rounded to the nearest multiple of 8 as 360, and y0 = 60
  // when centred.
  if (static_cast<int64_t>(H) * w > static_cast<int64_t>(W) * h) {
    r.width = W;
    r.height = (static_cast<int>(static_cast<float>(W) * static_cast<float>(h) / static_cast<float>(w)) + 4) / 8 * 8;
  } else {
    r.height = H;
    r.width = (static_cast<int>(static_cast<float>(H) * static_cast<float>(w) / static_cast<float>(h)) + 4) / 8 * 8;
  }
  // The rounding may step past the target, or down to nothing.
  r.width = std::min(std::max(r.width, 1), W);
  // For example, 400x300 into 100x75 rounds the width to 104, which is cut back to 100.
  r.height = std::min(std::max(r.height, 1), H);
  if (center) {
    r.x0 = (W - r.width) / 2;
    r.y0 = (H - r.height) / 2;
  }
  return r;
}

bool fq_msg_acceptable(const void* data, size_t len, fq_msg_t* out) {
  if (!data || len != sizeof(fq_msg_t)) return false;
  fq_msg_t m;
  // The checks run on this private copy, and the same copy is handed out, so later changes to data
  // have no effect on what was accepted.
  std::memcpy(&m, data, sizeof m);
  // The offset comes from another process: the frame must lie inside the area
  // and be as long as its geometry needs.
  const uint64_t end = static_cast<uint64_t>(m.offset) + m.size;
  // Worked out from the message's own geometry; 0 means a side that isn't positive, and the
  // message is refused.
  const uint64_t need = fq_needed_bytes(m.width, m.height, m.format);
  if (end > FQ_AREA_SIZE || need == 0 || m.size < need) return false;
  if (out) *out = m;
  return true;
}
