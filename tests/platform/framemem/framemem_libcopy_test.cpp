// Two copies of the frame-memory code in one process (this program and a
// library loaded with RTLD_LOCAL) agree on physical addresses.
#include <gtest/gtest.h>

#include <cstring>
#include <dlfcn.h>

#include "framemem.h"
#include "ipu.h"
#include "unit_test_support.h"

namespace {

uint64_t fnv(const unsigned char* p, size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 1099511628211ull;
  }
  return h;
}

TEST(FrameMemLibraryCopies, AddressMadeInOneLibraryResolvesInAnother) {
  unit_test::TempRoot root;
  framemem_close();
  void* lib = dlopen(FRAMEMEM_PEER_LIB, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto hash = reinterpret_cast<uint64_t (*)(uint32_t, uint32_t)>(dlsym(lib, "peer_lib_hash"));
  auto alloc_fill = reinterpret_cast<uint32_t (*)(int, int, void**)>(dlsym(lib, "peer_lib_alloc_fill"));
  auto resize = reinterpret_cast<int (*)(uint32_t, int, int, uint32_t, int, int)>(dlsym(lib, "peer_lib_resize"));
  auto close_copy = reinterpret_cast<void (*)()>(dlsym(lib, "peer_lib_close"));
  ASSERT_TRUE(hash && alloc_fill && resize && close_copy);
  // The library keeps its frame-memory code to itself.
  EXPECT_EQ(dlsym(lib, "framemem_alloc"), nullptr);

  // Made here, read there.
  ipu_buff_t* mine = ipu_alloc(640 * 480 * 3 / 2, 0);
  ASSERT_NE(mine, nullptr);
  auto* p = static_cast<unsigned char*>(mine->buf_vaddr);
  for (int i = 0; i < 640 * 480 * 3 / 2; ++i) p[i] = static_cast<unsigned char>(16 + i % 200);
  EXPECT_EQ(hash(mine->buf_paddr, 640 * 480 * 3 / 2), fnv(p, 640 * 480 * 3 / 2));

  // Made there, read here; the copies map the memory at different addresses.
  void* their_virt = nullptr;
  const uint32_t theirs = alloc_fill(320 * 240 * 2, 0x5A, &their_virt);
  ASSERT_NE(theirs, 0u);
  EXPECT_NE(theirs, mine->buf_paddr);
  auto* q = static_cast<unsigned char*>(framemem_phys_to_virt(theirs, 320 * 240 * 2));
  ASSERT_NE(q, nullptr);
  EXPECT_NE(static_cast<void*>(q), their_virt);
  EXPECT_EQ(q[0], 0x5A);
  EXPECT_EQ(q[320 * 240 * 2 - 1], 0x5A);
  // Both copies know the other's buffer as allocated.
  EXPECT_TRUE(framemem_range_valid(theirs, 320 * 240 * 2));

  // Their engine scales our frame into their buffer; we see the result.
  ASSERT_EQ(resize(mine->buf_paddr, 640, 480, theirs, 320, 240), 0);
  EXPECT_NE(q[0], 0x5A);

  EXPECT_EQ(framemem_free(theirs), 0);  // freed by the other copy
  ipu_free(mine);
  close_copy();
  dlclose(lib);
  framemem_remove();
}

}  // namespace
