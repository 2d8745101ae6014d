// Vision graph stand-in: the rules a caller meets besides the copy itself
// (which the AI encode diagnostics' tests check): image formats and sizes,
// one mapping at a time, mapping bounds, graphs that fail their checks.
#include <gtest/gtest.h>

#include <cstring>

#include "openvx_sim.h"

namespace {

class Vx : public testing::Test {
 protected:
  void SetUp() override {
    ctx_ = vxCreateContext();
    ASSERT_EQ(vxGetStatus(vx_ref(ctx_)), VX_SUCCESS);
  }
  void TearDown() override { vxReleaseContext(&ctx_); }
  vx_status map(vx_image img, vx_rectangle_t r, vx_int32 usage, vx_map_id* id, vx_imagepatch_addressing_t* a,
                void** p) {
    return vxMapImagePatch(img, &r, 0, id, a, p, usage, VX_MEMORY_TYPE_HOST, VX_NOGAP_X);
  }
  vx_context ctx_ = nullptr;
};

TEST_F(Vx, ImagesAreMadeOnlyWithAContextASizeAndAKnownFormat) {
  const struct {
    const char* what;
    bool with_context;
    vx_uint32 w, h;
    vx_df_image f;
    bool made;
  } rows[] = {{"one byte", true, 8, 4, VX_DF_IMAGE_U8, true},
              {"three bytes", true, 8, 4, VX_DF_IMAGE_RGB, true},
              {"no context", false, 8, 4, VX_DF_IMAGE_U8, false},
              {"zero width", true, 0, 4, VX_DF_IMAGE_U8, false},
              {"zero height", true, 8, 0, VX_DF_IMAGE_U8, false},
              {"unknown format", true, 8, 4, vx_df_code('Y', 'U', 'Y', 'V'), false}};
  for (const auto& r : rows) {
    vx_image img = vxCreateImage(r.with_context ? ctx_ : nullptr, r.w, r.h, r.f);
    EXPECT_EQ(vxGetStatus(vx_ref(img)) == VX_SUCCESS, r.made) << r.what;
    if (img) {
      EXPECT_EQ(vxReleaseImage(&img), VX_SUCCESS) << r.what;
      EXPECT_EQ(img, nullptr) << r.what;
    }
  }
  vx_image none = nullptr;
  EXPECT_EQ(vxReleaseImage(&none), VX_ERROR_INVALID_REFERENCE);
}

TEST_F(Vx, PatchesMapInsideTheImageOneAtATime) {
  vx_image img = vxCreateImage(ctx_, 10, 6, VX_DF_IMAGE_RGB);
  vx_map_id id = 0, id2 = 0;
  vx_imagepatch_addressing_t a{};
  void* p = nullptr;
  ASSERT_EQ(map(img, {2, 1, 5, 4}, VX_WRITE_ONLY, &id, &a, &p), VX_SUCCESS);
  EXPECT_EQ(a.dim_x, 3u);
  EXPECT_EQ(a.dim_y, 3u);
  EXPECT_EQ(a.stride_x, 3);
  EXPECT_EQ(a.stride_y, 30);
  std::memset(p, 0x5A, 3);  // pixel (2, 1)
  EXPECT_NE(map(img, {0, 0, 1, 1}, VX_READ_ONLY, &id2, &a, &p), VX_SUCCESS) << "already mapped";
  EXPECT_NE(vxUnmapImagePatch(img, id + 1), VX_SUCCESS) << "not this mapping";
  ASSERT_EQ(vxUnmapImagePatch(img, id), VX_SUCCESS);
  EXPECT_NE(vxUnmapImagePatch(img, id), VX_SUCCESS) << "unmapped twice";
  // What was written through the patch is in the image.
  ASSERT_EQ(map(img, {0, 0, 10, 6}, VX_READ_ONLY, &id, &a, &p), VX_SUCCESS);
  const auto* px = static_cast<const uint8_t*>(p);
  EXPECT_EQ(px[1 * 30 + 2 * 3], 0x5A);
  EXPECT_EQ(px[1 * 30 + 2 * 3 + 3], 0);
  ASSERT_EQ(vxUnmapImagePatch(img, id), VX_SUCCESS);
  const struct {
    const char* what;
    vx_rectangle_t r;
    vx_int32 usage;
  } bad[] = {{"past the right edge", {0, 0, 11, 6}, VX_READ_ONLY},
             {"past the bottom", {0, 0, 10, 7}, VX_READ_ONLY},
             {"empty", {3, 3, 3, 4}, VX_READ_ONLY},
             {"no usage", {0, 0, 1, 1}, 0}};
  for (const auto& b : bad) EXPECT_NE(map(img, b.r, b.usage, &id, &a, &p), VX_SUCCESS) << b.what;
  EXPECT_EQ(map(img, {0, 0, 1, 1}, VX_READ_ONLY, &id, &a, &p), VX_SUCCESS) << "nothing left mapped";
  vxUnmapImagePatch(img, id);
  vxReleaseImage(&img);
}

TEST_F(Vx, GraphsCheckTheirNodesAndDoNotTouchMappedImages) {
  vx_image a = vxCreateImage(ctx_, 4, 4, VX_DF_IMAGE_U8), b = vxCreateImage(ctx_, 4, 4, VX_DF_IMAGE_U8);
  vx_graph g = vxCreateGraph(ctx_);
  EXPECT_EQ(vxVerifyGraph(g), VX_SUCCESS) << "an empty graph";
  EXPECT_EQ(vxCopyNode(g, vx_ref(a), vx_ref(g)), nullptr) << "a graph is not an image";
  EXPECT_EQ(vxCopyNode(nullptr, vx_ref(a), vx_ref(b)), nullptr);
  vx_node n = vxCopyNode(g, vx_ref(a), vx_ref(b));
  ASSERT_EQ(vxGetStatus(vx_ref(n)), VX_SUCCESS);
  EXPECT_EQ(vxReleaseNode(&n), VX_SUCCESS);
  EXPECT_EQ(n, nullptr);
  // The graph keeps its node: processing still copies.
  vx_map_id id = 0;
  vx_imagepatch_addressing_t ad{};
  void* p = nullptr;
  ASSERT_EQ(map(a, {0, 0, 4, 4}, VX_WRITE_ONLY, &id, &ad, &p), VX_SUCCESS);
  EXPECT_EQ(vxProcessGraph(g), VX_FAILURE) << "a mapped image is not processed";
  std::memset(p, 7, 16);
  ASSERT_EQ(vxUnmapImagePatch(a, id), VX_SUCCESS);
  ASSERT_EQ(vxProcessGraph(g), VX_SUCCESS);
  ASSERT_EQ(map(b, {0, 0, 4, 4}, VX_READ_ONLY, &id, &ad, &p), VX_SUCCESS);
  EXPECT_EQ(static_cast<uint8_t*>(p)[15], 7);
  vxUnmapImagePatch(b, id);
  EXPECT_EQ(vxReleaseGraph(&g), VX_SUCCESS);
  EXPECT_EQ(g, nullptr);
  vxReleaseImage(&a);
  vxReleaseImage(&b);
}

}  // namespace
