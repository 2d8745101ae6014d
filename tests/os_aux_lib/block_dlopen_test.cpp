// Blocks that cross between shared libraries, each carrying its own copy of
// the support library (loaded with local binding, as the media library loads
// its plug-in): a block goes back through the release operation in its own
// header, so the library that made it counts it out, whoever releases it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "block.h"

namespace {

struct FixtureLib {
  void* handle = nullptr;
  block_t* (*alloc)(int) = nullptr;
  void (*release)(block_t*) = nullptr;
  void (*useinc)(block_t*) = nullptr;
  block_op_t (*own_release)() = nullptr;
  int (*blocks_count)() = nullptr;
  int (*alloc_size)() = nullptr;
  block_fifo_t* (*fifo_new)() = nullptr;
  int (*fifo_put)(block_fifo_t*, block_t*) = nullptr;
  block_t* (*fifo_get)(block_fifo_t*, int) = nullptr;
  int (*fifo_read)(block_fifo_t*, void*, int) = nullptr;
  void (*fifo_release)(block_fifo_t*) = nullptr;
  std::string error;

  template <typename F>
  void bind(F& f, const char* name) {
    f = reinterpret_cast<F>(dlsym(handle, name));
    if (!f) error += std::string(" missing ") + name;
  }

  explicit FixtureLib(const char* path) {
    handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      error = dlerror();
      return;
    }
    bind(alloc, "fx_alloc");
    bind(release, "fx_release");
    bind(useinc, "fx_useinc");
    bind(own_release, "fx_own_release");
    bind(blocks_count, "fx_blocks_count");
    bind(alloc_size, "fx_alloc_size");
    bind(fifo_new, "fx_fifo_new");
    bind(fifo_put, "fx_fifo_put");
    bind(fifo_get, "fx_fifo_get");
    bind(fifo_read, "fx_fifo_read");
    bind(fifo_release, "fx_fifo_release");
  }
  ~FixtureLib() {
    if (handle) dlclose(handle);
  }
  bool ok() const { return handle && error.empty(); }
};

class BlockAcrossLibraries : public testing::Test {
 protected:
  FixtureLib a{BLOCK_FX_A}, b{BLOCK_FX_B};
  void SetUp() override {
    ASSERT_TRUE(a.ok()) << a.error;
    ASSERT_TRUE(b.ok()) << b.error;
    // Three separate copies: the two libraries and this program.
    ASSERT_NE(a.own_release(), b.own_release());
    ASSERT_NE(a.own_release(), &BlockRelease);
    ASSERT_NE(b.own_release(), &BlockRelease);
  }
};

TEST_F(BlockAcrossLibraries, SharedHoldersInTheOtherLibrary) {
  const int a0 = a.blocks_count(), b0 = b.blocks_count(), own0 = g_blocks_count;
  block_t* blk = a.alloc(1000);
  ASSERT_NE(blk, nullptr);
  EXPECT_EQ(blk->pf_release, a.own_release());
  EXPECT_EQ(a.blocks_count(), a0 + 1);

  // B adds two holders, parks one reference in its own FIFO, releases one.
  b.useinc(blk);
  b.useinc(blk);
  block_fifo_t* fb = b.fifo_new();
  b.fifo_put(fb, blk);
  b.release(blk);
  EXPECT_EQ(blk->i_refcount, 2);
  // B's FIFO goes away with the block still in it: released through A.
  b.fifo_release(fb);
  EXPECT_EQ(blk->i_refcount, 1);
  EXPECT_EQ(a.blocks_count(), a0 + 1);
  // The last holder is this program.
  block_Release(blk);
  EXPECT_EQ(a.blocks_count(), a0);
  EXPECT_EQ(b.blocks_count(), b0);
  EXPECT_EQ(g_blocks_count, own0);
}

TEST_F(BlockAcrossLibraries, EachWayThroughTheOthersFifos) {
  const int a0 = a.blocks_count(), b0 = b.blocks_count(), a_size0 = a.alloc_size(), b_size0 = b.alloc_size();
  block_fifo_t* fa = a.fifo_new();
  block_fifo_t* fb = b.fifo_new();
  // Made in B, queued in A's FIFO and taken there, released by A.
  block_t* from_b = b.alloc(64);
  ASSERT_NE(from_b, nullptr);
  a.fifo_put(fa, from_b);
  block_t* got = a.fifo_get(fa, 1000);
  ASSERT_EQ(got, from_b);
  a.release(got);
  // Made in A, consumed as bytes by B's FIFO read, which releases it.
  block_t* from_a = a.alloc(16);
  ASSERT_NE(from_a, nullptr);
  std::memset(from_a->p_buffer, 0x42, 16);
  b.fifo_put(fb, from_a);
  uint8_t buf[16] = {};
  EXPECT_EQ(b.fifo_read(fb, buf, 16), 16);
  EXPECT_EQ(buf[15], 0x42);
  EXPECT_EQ(a.blocks_count(), a0);
  EXPECT_EQ(b.blocks_count(), b0);
  EXPECT_EQ(a.alloc_size(), a_size0);
  EXPECT_EQ(b.alloc_size(), b_size0);
  a.fifo_release(fa);
  b.fifo_release(fb);
}

}  // namespace
