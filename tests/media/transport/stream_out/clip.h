// A short clip of real access units made by the encoder element, for the
// streaming output tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "block.h"
#include "cmd_runner.h"
#include "framemem.h"
#include "ipu.h"
#include "oslite.h"
#include "encoder/vpu_encode.h"

namespace clip {

struct AU {
  std::vector<uint8_t> data;
  uint32_t flags;
  int64_t pts;  // microseconds
};

// `frames` pictures at 25 fps of a moving YUYV pattern; the header block of
// the encoder comes first (flags set), as the element delivers it.
inline std::vector<AU> encode(int codec, int w, int h, int frames, int gop) {
  std::vector<AU> out;
  block_fifo_t* in = block_FifoNew();
  block_fifo_t* o = block_FifoNew();
  vpu_encode_open_t op{in, nullptr, nullptr, 0, 0};
  vpu_encode_t* e = vpu_encode_open(&op);
  vpu_encoder_setup_t s{};
  s.frame_rate = 25;
  s.bitrate = 800;
  s.gop = gop;
  s.cpb_size = 10;
  s.rc_enable = 1;
  s.codec = codec;
  e->setup(e, s);
  e->connect(e, o);
  e->start(e);
  framemem_buf_t buf{};
  framemem_alloc(static_cast<size_t>(w * h * 2), &buf);
  for (int n = 0; n <= frames; n++) {
    uint8_t* d = static_cast<uint8_t*>(buf.virt);
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w * 2; x++) d[y * w * 2 + x] = static_cast<uint8_t>((x % 2) ? 128 : (x / 2 + y + n * 3));
    block_t* b = block_Alloc(0);
    b->fourcc = ipu_fourcc('Y', 'U', 'Y', 'V');
    b->width = w;
    b->height = h;
    b->phys_addr = buf.phys;
    b->p_buffer = d;
    b->i_buffer = w * h * 2;
    b->pts = 40000LL * n;
    b->capture_time = b->pts;
    block_FifoPut(in, b);
    block_t* r = block_FifoGetTimeout(o, 10000);
    if (!r) break;
    out.push_back({std::vector<uint8_t>(r->p_buffer, r->p_buffer + r->i_buffer), r->flags, r->pts});
    block_Release(r);
  }
  e->close(e);
  framemem_free(buf.phys);
  block_FifoRelease(in);
  block_FifoRelease(o);
  return out;
}

// A block for the streaming output's input.
inline block_t* block_of(const AU& a, int codec, int w, int h) {
  block_t* b = block_Alloc(static_cast<int>(a.data.size()));
  std::memcpy(b->p_buffer, a.data.data(), a.data.size());
  b->i_buffer = static_cast<int32_t>(a.data.size());
  b->flags = a.flags;
  b->pts = a.pts;
  b->capture_time = a.pts;
  b->stream_id = 0;
  b->stream_type = 0;
  b->codec_id = codec;
  b->width = w;
  b->height = h;
  return b;
}

inline std::string run(const std::vector<std::string>& argv, int timeout_ms = 60000) {
  std::string s;
  cmdr_opts o;
  o.flags = CMDR_CAPTURE | CMDR_DISCARD_ERR;
  o.out = &s;
  o.timeout_ms = timeout_ms;
  cmdr_run(argv, o);
  return s;
}

}  // namespace clip
