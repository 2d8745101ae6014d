// 2D engine stand-in: same-size blits between formats that differ only in
// byte or plane order must be exact, and malformed surfaces are refused.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "framemem.h"
#include "g2d_engine.h"
#include "unit_test_support.h"

namespace {

class G2dEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    framemem_close();
    ASSERT_EQ(g2de_open(&h_), 0);
  }
  void TearDown() override {
    EXPECT_EQ(g2de_close(h_), 0);
    framemem_remove();
  }
  static g2de_surface surface(int fmt, const g2de_buf* b, int w, int h) {
    g2de_surface s{};
    s.format = fmt;
    const uint32_t luma = uint32_t(w) * h;
    s.planes[0] = b->buf_paddr;
    s.planes[1] = b->buf_paddr + luma;
    s.planes[2] = b->buf_paddr + luma + luma / 4;
    s.right = w;
    s.bottom = h;
    s.stride = w;
    s.width = w;
    s.height = h;
    return s;
  }
  unit_test::TempRoot root_;
  void* h_ = nullptr;
};

TEST_F(G2dEngine, ByteAndPlaneOrderVariantsConvertExactly) {
  const int w = 48, h = 32;
  struct Case {
    const char* what;
    int from, to;
    size_t bytes;
    void (*expect)(const uint8_t* in, uint8_t* out, int w, int h);
  } cases[] = {
      {"VYUY to UYVY swaps bytes 0 and 2", G2DE_VYUY, G2DE_UYVY, size_t(w) * h * 2,
       [](const uint8_t* in, uint8_t* out, int w, int h) {
         for (int i = 0; i < w * h * 2; i += 4) {
           out[i] = in[i + 2];
           out[i + 1] = in[i + 1];
           out[i + 2] = in[i];
           out[i + 3] = in[i + 3];
         }
       }},
      {"UYVY to VYUY swaps bytes 0 and 2", G2DE_UYVY, G2DE_VYUY, size_t(w) * h * 2,
       [](const uint8_t* in, uint8_t* out, int w, int h) {
         for (int i = 0; i < w * h * 2; i += 4) {
           out[i] = in[i + 2];
           out[i + 1] = in[i + 1];
           out[i + 2] = in[i];
           out[i + 3] = in[i + 3];
         }
       }},
      {"YV12 to I420 exchanges the chroma planes", G2DE_YV12, G2DE_I420, size_t(w) * h * 3 / 2,
       [](const uint8_t* in, uint8_t* out, int w, int h) {
         const int y = w * h, c = y / 4;
         std::memcpy(out, in, y);
         std::memcpy(out + y, in + y + c, c);
         std::memcpy(out + y + c, in + y, c);
       }},
      {"RGBA to BGRA exchanges red and blue", G2DE_RGBA8888, G2DE_BGRA8888, size_t(w) * h * 4,
       [](const uint8_t* in, uint8_t* out, int w, int h) {
         for (int i = 0; i < w * h * 4; i += 4) {
           out[i] = in[i + 2];
           out[i + 1] = in[i + 1];
           out[i + 2] = in[i];
           out[i + 3] = in[i + 3];
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    g2de_buf* a = g2de_alloc(int(c.bytes), 0);
    g2de_buf* b = g2de_alloc(int(c.bytes), 0);
    ASSERT_TRUE(a && b);
    auto* in = static_cast<uint8_t*>(a->buf_vaddr);
    // Video-range values, so no clipping can hide a mistake.
    for (size_t i = 0; i < c.bytes; ++i) in[i] = uint8_t(20 + (i * 37 + i / 97) % 200);
    if (c.from == G2DE_RGBA8888)
      for (size_t i = 3; i < c.bytes; i += 4) in[i] = 255;
    g2de_surface s = surface(c.from, a, w, h), d = surface(c.to, b, w, h);
    ASSERT_EQ(g2de_blit(h_, &s, &d), 0);
    std::vector<uint8_t> want(c.bytes);
    c.expect(in, want.data(), w, h);
    EXPECT_EQ(std::memcmp(b->buf_vaddr, want.data(), c.bytes), 0);
    g2de_free(a);
    g2de_free(b);
  }
}

TEST_F(G2dEngine, MalformedSurfacesAreRefused) {
  g2de_buf* a = g2de_alloc(64 * 64 * 4, 0);
  g2de_buf* b = g2de_alloc(64 * 64 * 4, 0);
  ASSERT_TRUE(a && b);
  const g2de_surface good = surface(G2DE_RGBA8888, a, 64, 64);
  struct Case {
    const char* what;
    void (*spoil)(g2de_surface&);
  } cases[] = {
      {"unknown format", [](g2de_surface& s) { s.format = 99; }},
      {"rotation", [](g2de_surface& s) { s.rot = 90; }},
      {"empty rectangle", [](g2de_surface& s) { s.right = s.left; }},
      {"rectangle past the bottom", [](g2de_surface& s) { s.bottom = s.height + 1; }},
      {"stride below width", [](g2de_surface& s) { s.stride = s.width - 1; }},
      {"plane outside frame memory", [](g2de_surface& s) { s.planes[0] = 0x1000; }},
      {"stride whose row size overflows an int", [](g2de_surface& s) { s.stride = INT32_MAX; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    g2de_surface bad = good;
    c.spoil(bad);
    g2de_surface other = surface(G2DE_RGBA8888, b, 64, 64);
    EXPECT_EQ(g2de_blit(h_, &bad, &other), -1);
    EXPECT_EQ(g2de_blit(h_, &other, &bad), -1);
  }
  g2de_surface c1 = good;
  c1.format = G2DE_NV12;  // clear works on 32-bit RGB only
  EXPECT_EQ(g2de_clear(h_, &c1), -1);
  g2de_surface c2 = good;
  c2.format = G2DE_BGRA8888;
  c2.clrcolor = 0x44332211;  // R 0x11, G 0x22, B 0x33, A 0x44
  ASSERT_EQ(g2de_clear(h_, &c2), 0);
  const auto* p = static_cast<const uint8_t*>(a->buf_vaddr);
  EXPECT_TRUE(p[0] == 0x33 && p[1] == 0x22 && p[2] == 0x11 && p[3] == 0x44);
  EXPECT_EQ(g2de_frame_bytes(99, 64, 64), 0u);
  // Sizes beyond the int range are counted in 64 bits.
  EXPECT_EQ(g2de_frame_bytes(G2DE_YUYV, 1442841216, 1), 2885682432u);
  EXPECT_EQ(g2de_frame_bytes(G2DE_I420, INT32_MAX, 2), uint64_t(INT32_MAX) * 2 + 2 * (uint64_t(INT32_MAX) / 2 + 1));
  g2de_free(a);
  g2de_free(b);
}

}  // namespace
