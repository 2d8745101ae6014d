// GigE camera side: what the camera hands the read thread. The first five
// bytes give the size the camera reported at discovery (width, height, each
// 0..2047) and its pixel format (Mono8, YUV422_YUYV_Packed, other); the rest
// is one received image of any length. The frame pool is made from the
// reported size (or refused), the image goes to two FIFOs, one of which
// still holds a frame.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <list>
#include <string>

#include "framemem.h"
#include "gige/gige.h"

namespace {

void remove_region() { ::shm_unlink(("/" + framemem_name()).c_str()); }

void setup_once() {
  static bool done = [] {
    std::string name = "unit_framemem_fuzz_gige_" + std::to_string(::getpid());
    setenv("UNIT_FRAMEMEM", name.c_str(), 1);
    setenv("UNIT_FRAMEMEM_MB", "256", 1);
    atexit(remove_region);
    return true;
  }();
  (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  setup_once();
  const int w = (data[0] | data[1] << 8) & 0x7FF;
  const int h = (data[2] | data[3] << 8) & 0x7FF;
  const uint32_t formats[] = {GIGE_PF_MONO8, GIGE_PF_YUV422_YUYV_PACKED, 0x02180014u};
  const uint32_t pf = formats[data[4] % 3];
  gige_buf_pool* pool = gige::buf_pool_alloc(GIGE_POOL_BUFFERS, w, h, 16);
  if (!pool) {
    if (w > 0 && h > 0) abort();  // a sensible size always gets its pool
    return 0;
  }
  const size_t pool_bytes = static_cast<size_t>(w) * static_cast<size_t>(h) * 2;
  block_fifo_t* busy = block_FifoNew();
  block_fifo_t* free_fifo = block_FifoNew();
  block_FifoPut(busy, block_Alloc(0));
  const std::list<block_fifo_t*> fifos = {busy, free_fifo};
  const gige::frame_desc d{getFormat(pf), w, h};
  const size_t image = size - 5;
  const bool handed = gige::deliver_to(fifos, pool, d, data + 5, image);
  if (handed != (image > 0)) abort();
  if (block_FifoCount(busy) != 1) abort();  // a FIFO still holding a frame gets none
  while (block_t* b = block_FifoGetTimeout(free_fifo, 0)) {
    if (b->i_buffer <= 0 || static_cast<size_t>(b->i_buffer) > pool_bytes || static_cast<size_t>(b->i_buffer) > image)
      abort();
    if (b->fourcc != getFormat(pf) || b->width != w || b->height != h) abort();
    volatile uint8_t sink = b->p_buffer[0];
    sink = b->p_buffer[b->i_buffer - 1];
    (void)sink;
    block_Release(b);
  }
  block_FifoRelease(busy);
  block_FifoRelease(free_fifo);
  gige::buf_pool_free(pool);
  return 0;
}
