// 2D buffers: the format map, argument checks, copy and clear, and the
// refusal to write outside a buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "framemem.h"
#include "ipu.h"
#include "unit_test_support.h"

namespace {

// Allocates buffers from frame memory, passes their physical addresses to the ipu calls and
// inspects the outcome through the virtual addresses. The fixture opens a handle before each test
// and afterwards closes it and removes the frame memory. Refusals are judged by the return code
// and, for resizes, also by fill bytes that must survive in the destination or in the buffer
// behind it.
uint32_t fourcc(const char* s) { return ipu_fourcc(s[0], s[1], s[2], s[3]); }

class IpuBuffers : public ::testing::Test {
 protected:
  void SetUp() override {
    framemem_close();
    h_ = ipu_open();
    ASSERT_NE(h_, nullptr);
  }
  void TearDown() override {
    ipu_close(h_);
    // Closing also clears the caller's variable, so a stale handle cannot be used again by
    // mistake.
    EXPECT_EQ(h_, nullptr);
    framemem_remove();
  }
  // As a member it is built before SetUp and destroyed after TearDown, so frame memory is opened
  // and removed while the root exists.
  unit_test::TempRoot root_;
  void* h_ = nullptr;
};

TEST_F(IpuBuffers, FormatMapAndFrameSizes) {
  struct Case {
    const char* code;
    int engine;
    // 640x360 is 230400 pixels: GREY takes 1 byte each, 4:2:0 takes 3/2 (345600), RGB565 and 4:2:2
    // take 2 (460800), 24-bit RGB 3 (691200) and 32-bit RGB 4 (921600).
    uint64_t bytes_640x360;
  } cases[] = {
      {"YU12", G2DE_I420, 345600},  {"YV12", G2DE_YV12, 345600},     {"NV12", G2DE_NV12, 345600},
      {"GREY", G2DE_Y8, 230400},    {"RGB3", G2DE_RGB888, 691200},   {"BGR3", G2DE_BGR888, 691200},
      {"RGB4", G2DE_RGBA8888, 921600}, {"BGR4", G2DE_BGRA8888, 921600}, {"RGBP", G2DE_RGB565, 460800},
      {"422P", G2DE_I422, 460800},  {"YUYV", G2DE_YUYV, 460800},     {"UYVY", G2DE_UYVY, 460800},
      {"VYUY", G2DE_VYUY, 460800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(conv_fmt_linux2g2d(fourcc(c.code)), c.engine);
    EXPECT_EQ(ipu_frame_bytes(fourcc(c.code), 640, 360), c.bytes_640x360);
  }
  testing::internal::CaptureStderr();
  // An unknown code is still mapped, to RGB888 with a warning, but its frame size is 0, so a
  // caller can recognise it by the size.
  EXPECT_EQ(conv_fmt_linux2g2d(fourcc("MJPG")), G2DE_RGB888);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("conv_fmt_linux2g2d."), std::string::npos) << err;
  // The first character sits in the lowest byte: M, J, P, G are 4d, 4a, 50, 47, which reads
  // 0x47504a4d as a number.
  EXPECT_NE(err.find("WARNING unrecognized src_fmt(0x47504a4d), defaulting to G2D_RGB888"), std::string::npos) << err;
  EXPECT_EQ(ipu_frame_bytes(fourcc("MJPG"), 640, 360), 0u);
}

TEST_F(IpuBuffers, FreeAndCloseClearTheirArguments) {
  ipu_buff_t* none = nullptr;
  ipu_free(none);
  EXPECT_EQ(none, nullptr);
  void* no_handle = nullptr;
  ipu_close(no_handle);
  EXPECT_EQ(no_handle, nullptr);

  ipu_buff_t* b = ipu_alloc(1000, 1);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->buf_size, 1000);
  EXPECT_GE(b->buf_paddr, FRAMEMEM_POOL_BASE);
  EXPECT_EQ(framemem_virt_to_phys(b->buf_vaddr), b->buf_paddr);
  // Kept aside because ipu_free sets b to null, and the address is needed to show that the range
  // is no longer valid.
  const uint32_t phys = b->buf_paddr;
  ipu_free(b);
  EXPECT_EQ(b, nullptr);
  EXPECT_FALSE(framemem_range_valid(phys, 1));
  EXPECT_EQ(ipu_alloc(0, 0), nullptr);
  EXPECT_EQ(ipu_alloc(-5, 0), nullptr);
}

TEST_F(IpuBuffers, ResizeArgumentChecks) {
  ipu_buff_t* s = ipu_alloc(64 * 48 * 2, 0);
  ipu_buff_t* d = ipu_alloc(32 * 24 * 2, 0);
  ASSERT_TRUE(s && d);
  std::memset(s->buf_vaddr, 0x10, 64 * 48 * 2);
  // The destination fill differs from the source's 0x10, so a refused call that wrote anyway shows
  // at the first byte.
  std::memset(d->buf_vaddr, 0x77, 32 * 24 * 2);
  ipu_dim_t sd{fourcc("YUYV"), 64, 48, 0, 0, 64, 48};
  ipu_dim_t dd{fourcc("YUYV"), 32, 24, 0, 0, 32, 24};
  ipu_dim_t zero_h = sd;
  zero_h.height = 0;
  ipu_dim_t zero_w = dd;
  zero_w.width = 0;
  struct Case {
    const char* what;
    void* handle;
    uint32_t src;
    ipu_dim_t* sdim;
    uint32_t dst;
    ipu_dim_t* ddim;
    // A null handle is the one row that reports 0 although nothing is written; a caller cannot
    // take 0 alone as proof of a finished blit.
    int result;
  } cases[] = {
      {"null handle does nothing", nullptr, s->buf_paddr, &sd, d->buf_paddr, &dd, 0},
      {"null source", h_, 0, &sd, d->buf_paddr, &dd, -1},
      {"zero source height", h_, s->buf_paddr, &zero_h, d->buf_paddr, &dd, -1},
      {"null source geometry", h_, s->buf_paddr, nullptr, d->buf_paddr, &dd, -1},
      {"null destination", h_, s->buf_paddr, &sd, 0, &dd, -1},
      {"zero destination width", h_, s->buf_paddr, &sd, d->buf_paddr, &zero_w, -1},
      {"address outside frame memory", h_, 0x1000, &sd, d->buf_paddr, &dd, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ipu_resize(c.handle, c.src, c.sdim, c.dst, c.ddim, 0), c.result);
    EXPECT_EQ(static_cast<uint8_t*>(d->buf_vaddr)[0], 0x77);
  }
  // Control run with the unaltered arguments: it shows that each refusal above came from the one
  // argument changed in its row. Scaling a uniform 0x10 picture must give 0x10 again.
  EXPECT_EQ(ipu_resize(h_, s->buf_paddr, &sd, d->buf_paddr, &dd, 0), 0);
  EXPECT_EQ(static_cast<uint8_t*>(d->buf_vaddr)[0], 0x10);
  ipu_free(s);
  ipu_free(d);
}

TEST_F(IpuBuffers, SurfaceLargerThanItsBufferIsRefusedAndNeighbourKept) {
  // Two adjacent buffers; a destination whose frame does not fit the first
  // must not spill into the second.
  ipu_buff_t* src = ipu_alloc(64 * 64 * 4, 0);
  ipu_buff_t* small = ipu_alloc(4096, 0);
  ipu_buff_t* next = ipu_alloc(4096 * 8, 0);
  ASSERT_TRUE(src && small && next);
  // Without adjacency the check of next would prove nothing, since a spill from small would land
  // elsewhere.
  ASSERT_EQ(next->buf_paddr, small->buf_paddr + 4096) << "buffers were expected to be adjacent";
  std::memset(next->buf_vaddr, 0xAB, 4096 * 8);
  ipu_dim_t sd{fourcc("RGB4"), 64, 64, 0, 0, 64, 64};
  // Against the 4096 bytes of small, the RGB3 frame needs 12288 and the YU12 frame 6144. The GREY
  // frame needs just 4096, but its rectangle starts at 32 and is 64 wide, so it ends at 96 in a
  // frame of 64.
  struct Case {
    const char* what;
    ipu_dim_t dd;
  } cases[] = {
      {"RGB3 frame larger than the buffer", {fourcc("RGB3"), 64, 64, 0, 0, 64, 64}},
      {"crop outside the frame", {fourcc("GREY"), 64, 64, 32, 32, 64, 64}},
      {"4:2:0 frame larger than the buffer", {fourcc("YU12"), 64, 64, 0, 0, 64, 64}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ipu_resize(h_, src->buf_paddr, &sd, small->buf_paddr, &c.dd, 0), -1);
    const auto* n = static_cast<const uint8_t*>(next->buf_vaddr);
    for (int i = 0; i < 4096 * 8; ++i) ASSERT_EQ(n[i], 0xAB) << i;
  }
  // A 4:2:0 frame that fits exactly (w*h*3/2 bytes) is accepted: its third
  // plane starts at w*h*5/4.
  ipu_dim_t fits{fourcc("YU12"), 64, 42, 0, 0, 64, 42};
  // 64x42 has 2688 luma bytes and two chroma planes of 672: the third plane starts at 3360 and
  // ends at 4032, inside the 4096 bytes.
  ASSERT_EQ(ipu_frame_bytes(fits.fourcc, 64, 42), 4032u);
  EXPECT_EQ(ipu_resize(h_, src->buf_paddr, &sd, small->buf_paddr, &fits, 0), 0);
  ipu_free(src);
  ipu_free(small);
  ipu_free(next);
}

TEST_F(IpuBuffers, CopyAndClear) {
  ipu_buff_t* a = ipu_alloc(40 * 30 * 4, 0);
  ipu_buff_t* b = ipu_alloc(40 * 30 * 4, 0);
  ASSERT_TRUE(a && b);
  auto* pa = static_cast<uint8_t*>(a->buf_vaddr);
  auto* pb = static_cast<uint8_t*>(b->buf_vaddr);
  // 13 is odd, so any 256 consecutive bytes are all different and a shifted copy would not compare
  // equal.
  for (int i = 0; i < 40 * 30 * 4; ++i) pa[i] = uint8_t(i * 13);
  std::memset(pb, 0, 40 * 30 * 4);
  EXPECT_EQ(ipu_copy(h_, b, a, 1000), 0);
  EXPECT_EQ(std::memcmp(pa, pb, 1000), 0);
  // The source byte here is 13000 mod 256 = 200, so a copy running one byte too far would be
  // noticed.
  EXPECT_EQ(pb[1000], 0);
  EXPECT_EQ(ipu_copy(h_, b, a, 40 * 30 * 4 + 1), -1);  // more than the buffers hold

  // Clear a rectangle of an RGBA surface: bytes R, G, B, A from the colour's
  // low byte up; everything outside stays.
  ipu_dim_t dim{fourcc("RGB4"), 40, 30, 5, 4, 10, 6};
  EXPECT_EQ(ipu_clear(h_, b->buf_paddr, &dim, int(0x80C0FF10u)), 0);
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x) {
      const uint8_t* px = pb + (y * 40 + x) * 4;
      // The rectangle is half open: columns 5 to 14 and rows 4 to 9 are cleared.
      const bool in = x >= 5 && x < 15 && y >= 4 && y < 10;
      // The copy of 1000 bytes ended at pixel 250, which is row 6, column 10. Outside the
      // rectangle, pixels before that must still equal a, and those from there on must still be
      // zero.
      const uint8_t* was = pa + (y * 40 + x) * 4;
      if (in) {
        EXPECT_TRUE(px[0] == 0x10 && px[1] == 0xFF && px[2] == 0xC0 && px[3] == 0x80) << x << "," << y;
      } else if ((y * 40 + x) * 4 >= 1000) {
        EXPECT_EQ(px[0] | px[1] | px[2] | px[3], 0) << x << "," << y;
      } else {
        EXPECT_EQ(std::memcmp(px, was, 4), 0) << x << "," << y;
      }
    }
  void* none = nullptr;
  EXPECT_EQ(ipu_clear(none, b->buf_paddr, &dim, 0), -1);
  ipu_free(a);
  ipu_free(b);
}

TEST_F(IpuBuffers, ConvertWithoutConversionBufferGivesZero) {
  ipu_buff_t* a = ipu_alloc(16 * 16 * 2, 0);
  ASSERT_NE(a, nullptr);
  ipu_dim_t dim{fourcc("UYVY"), 16, 16, 0, 0, 16, 16};
  // Failure is an unsigned 0 here, not the -1 of ipu_resize and ipu_clear.
  EXPECT_EQ(ipu_convert2rgb24(h_, a->buf_paddr, &dim), 0u);
  ipu_free(a);
}

}  // namespace
