// Raw video relay receiver: each input is a run of datagrams, each a 2-byte
// little-endian length and that many bytes, fed to one long-lived receiver.
// Every frame it hands out must describe a whole frame inside one buffer.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "framemem.h"
#include "gige_relay/gige_unmanage.h"

namespace {

struct Harness {
  gige_unmanage rx;
  block_fifo_t* out = block_FifoNew();
  Harness() {
    rx.add_output(out);
    if (rx.alloc_buff_pool(GIGE_POOL_COUNT) != 0) abort();
  }
};

void remove_region() { ::shm_unlink(("/" + framemem_name()).c_str()); }

Harness& harness() {
  static Harness* h = [] {
    // A frame-memory region of this process only, removed at exit.
    std::string name = "unit_framemem_fuzz_relay_" + std::to_string(::getpid());
    setenv("UNIT_FRAMEMEM", name.c_str(), 1);
    setenv("UNIT_FRAMEMEM_MB", "256", 1);
    atexit(remove_region);
    return new Harness;
  }();
  return *h;
}

void drain(Harness& h) {
  while (block_t* b = block_FifoGetTimeout(h.out, 0)) {
    const uint64_t want = calc_image_size(b->width, b->height, b->fourcc);
    if (b->i_buffer <= 0 || (uint64_t)b->i_buffer != want || b->i_buffer > GIGE_POOL_BUF_SIZE) abort();
    // Touch both ends of the frame.
    volatile uint8_t sink = b->p_buffer[0];
    sink = b->p_buffer[b->i_buffer - 1];
    (void)sink;
    block_Release(b);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Harness& h = harness();
  size_t at = 0;
  while (at + 2 <= size) {
    size_t n = (size_t)data[at] | (size_t)data[at + 1] << 8;
    at += 2;
    if (n > size - at) n = size - at;
    h.rx.rx_packet(data + at, (int)n);
    at += n;
    drain(h);
  }
  // End any frame in progress so the next input starts clean.
  static const uint8_t trailer[14] = {0, 0, 0, 0, GIGE_FMT_TRAILER, 0, 0, 1, 0, 1, 0, 0, 0, 0};
  h.rx.rx_packet(trailer, sizeof trailer);
  drain(h);
  return 0;
}
