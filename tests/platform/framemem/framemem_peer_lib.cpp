// A shared library with its own copy of the frame memory and the 2D buffer
// code, loaded by the test with RTLD_LOCAL like the AI plug-in is loaded by
// the media library.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "framemem.h"
#include "ipu.h"

extern "C" {

__attribute__((visibility("default"))) uint64_t peer_lib_hash(uint32_t phys, uint32_t len) {
  auto* p = static_cast<const unsigned char*>(framemem_phys_to_virt(phys, len));
  if (!p) return 0;
  uint64_t h = 1469598103934665603ull;
  for (uint32_t i = 0; i < len; ++i) {
    h ^= p[i];
    h *= 1099511628211ull;
  }
  return h;
}

// Allocates a buffer in this copy, fills it and hands back its physical
// address and this copy's pointer.
__attribute__((visibility("default"))) uint32_t peer_lib_alloc_fill(int size, int byte, void** virt) {
  ipu_buff_t* b = ipu_alloc(size, 0);
  if (!b) return 0;
  std::memset(b->buf_vaddr, byte, size);
  *virt = b->buf_vaddr;
  const uint32_t phys = b->buf_paddr;
  std::free(b);  // the record only; the memory stays allocated for the test
  return phys;
}

// Scales an NV12 frame at src (w x h) into YUYV at dst with this copy's engine.
__attribute__((visibility("default"))) int peer_lib_resize(uint32_t src, int w, int h, uint32_t dst, int dw, int dh) {
  void* hd = ipu_open();
  ipu_dim_t sd{ipu_fourcc('N', 'V', '1', '2'), uint32_t(w), uint32_t(h), 0, 0, uint32_t(w), uint32_t(h)};
  ipu_dim_t dd{ipu_fourcc('Y', 'U', 'Y', 'V'), uint32_t(dw), uint32_t(dh), 0, 0, uint32_t(dw), uint32_t(dh)};
  int r = ipu_resize(hd, src, &sd, dst, &dd, 0);
  ipu_close(hd);
  return r;
}

__attribute__((visibility("default"))) void peer_lib_close() { framemem_close(); }
}
