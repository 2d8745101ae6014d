// Virtual frame card: drawn, converted into the capture format, and read
// back through a real PNG file.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "framemem.h"
#include "vframe.h"
#include "unit_test_support.h"

namespace {

uint32_t fourcc(const char* s) { return ipu_fourcc(s[0], s[1], s[2], s[3]); }

struct Box {
  int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;  // inclusive ink bounds
  int count = 0;
  bool empty() const { return count == 0; }
};

class VirtualFrame : public ::testing::Test {
 protected:
  void SetUp() override { framemem_close(); }
  void TearDown() override { framemem_remove(); }

  // The picture as a BGR image, converted by the 2D engine and written to and
  // read back from a PNG file under the test root.
  cv::Mat to_png_and_back(const virtual_frame_t* vf, const std::string& name) {
    const int w = vf->width, h = vf->height;
    ipu_buff_t* bgr = ipu_alloc(w * h * 3, 0);
    EXPECT_NE(bgr, nullptr);
    if (!bgr) return {};
    void* hd = ipu_open();
    ipu_dim_t sd{vf->fourcc, uint32_t(w), uint32_t(h), 0, 0, uint32_t(w), uint32_t(h)};
    ipu_dim_t dd{fourcc("BGR3"), uint32_t(w), uint32_t(h), 0, 0, uint32_t(w), uint32_t(h)};
    EXPECT_EQ(ipu_resize(hd, vf->bitmap->buf_paddr, &sd, bgr->buf_paddr, &dd, 0), 0);
    ipu_close(hd);
    const std::string path = root_.path() + "/" + name;
    EXPECT_TRUE(cv::imwrite(path, cv::Mat(h, w, CV_8UC3, bgr->buf_vaddr)));
    ipu_free(bgr);
    return cv::imread(path, cv::IMREAD_COLOR);
  }

  unit_test::TempRoot root_;
};

// Bounds of the pixels for which pred(b, g, r) holds.
template <typename P>
Box ink(const cv::Mat& bgr, P pred) {
  Box b;
  for (int y = 0; y < bgr.rows; ++y)
    for (int x = 0; x < bgr.cols; ++x) {
      const cv::Vec3b& p = bgr.at<cv::Vec3b>(y, x);
      if (pred(p[0], p[1], p[2])) {
        b.x0 = std::min(b.x0, x);
        b.y0 = std::min(b.y0, y);
        b.x1 = std::max(b.x1, x);
        b.y1 = std::max(b.y1, y);
        ++b.count;
      }
    }
  return b;
}

TEST_F(VirtualFrame, Card1280x720AsPng) {
  const std::string text = "NO SIGNAL";
  virtual_frame_t* vf = create_virtual_frame(fourcc("YUYV"), VIDEOBMP_TEXT, 1280, 720, 25, 0x80, 0x0000FF, text);
  ASSERT_NE(vf, nullptr);
  EXPECT_EQ(vf->width, 1280);
  EXPECT_EQ(vf->height, 720);
  EXPECT_EQ(vf->fps, 25);
  EXPECT_EQ(vf->bitmap->buf_size, 1920 * 1080 * 2);
  const cv::Mat png = to_png_and_back(vf, "vframe_1280x720.png");
  ASSERT_FALSE(png.empty());
  ASSERT_EQ(png.cols, 1280);
  ASSERT_EQ(png.rows, 720);

  // Background: grey 0x80 in the four corners and the band above the text.
  for (cv::Rect r : {cv::Rect(0, 0, 64, 64), cv::Rect(1216, 0, 64, 64), cv::Rect(0, 656, 64, 64),
                     cv::Rect(1216, 656, 64, 64), cv::Rect(0, 100, 1280, 100)}) {
    cv::Mat roi = png(r);
    double lo = 0, hi = 0;
    cv::minMaxLoc(roi.reshape(1), &lo, &hi);
    EXPECT_GE(lo, 0x80 - 3) << r;
    EXPECT_LE(hi, 0x80 + 3) << r;
  }

  // Text: red (the first byte of the text colour is red), centred
  // horizontally, baseline at (720 - text height) / 2, scale 3 at 1280.
  int base = 0;
  const cv::Size ts = cv::getTextSize(text, cv::FONT_HERSHEY_TRIPLEX, 3.0, 2, &base);
  const Box red = ink(png, [](int b, int g, int r) { return r > 180 && g < 90 && b < 90; });
  ASSERT_FALSE(red.empty()) << "no text drawn";
  EXPECT_GT(red.count, 1000);
  EXPECT_NEAR(red.x0, (1280 - ts.width) / 2, 6);
  EXPECT_NEAR((red.x0 + red.x1) / 2, 640, 8);
  EXPECT_NEAR(red.y1, (720 - ts.height) / 2, 3);
  EXPECT_NEAR(red.y1 - red.y0 + 1, ts.height, 6);
  // Nothing else differs from the background outside the text's box.
  const Box other = ink(png, [](int b, int g, int r) {
    return std::abs(b - 0x80) > 12 || std::abs(g - 0x80) > 12 || std::abs(r - 0x80) > 12;
  });
  EXPECT_GE(other.x0, red.x0 - 3);
  EXPECT_LE(other.x1, red.x1 + 3);
  EXPECT_GE(other.y0, red.y0 - 3);
  EXPECT_LE(other.y1, red.y1 + 3);
  const Box blue = ink(png, [](int b, int, int r) { return b > 180 && r < 90; });
  EXPECT_TRUE(blue.empty());

  free_virtual_frame(vf);
  EXPECT_EQ(vf, nullptr);
}

TEST_F(VirtualFrame, FontScaleFollowsWidth) {
  struct Case {
    int width;
    double scale;
  } cases[] = {{320, 1.0}, {321, 2.0}, {720, 2.0}, {721, 3.0}, {1280, 3.0}, {1281, 5.0}, {1920, 5.0}};
  const std::string text = "HELLO";
  const int h = 400;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    std::vector<unsigned char> rgba(size_t(c.width) * h * 4);
    draw_virtual_bmp(rgba.data(), VIDEOBMP_TEXT, c.width, h, 0x00, 0xFFFFFF, text);
    cv::Mat m(h, c.width, CV_8UC4, rgba.data()), bgr;
    cv::cvtColor(m, bgr, cv::COLOR_RGBA2BGR);
    const Box b = ink(bgr, [](int bl, int g, int r) { return bl > 128 && g > 128 && r > 128; });
    ASSERT_FALSE(b.empty());
    int base = 0;
    const int measure = c.width > 1280 ? 1 : 2;
    const cv::Size ts = cv::getTextSize(text, cv::FONT_HERSHEY_TRIPLEX, c.scale, measure, &base);
    // Thickness-1 strokes ink a little less than the measured width (the
    // glyphs' side bearings), far from the width at any other scale step.
    const int inked = b.x1 - b.x0 + 1;
    EXPECT_GE(inked, 0.85 * ts.width);
    EXPECT_LE(inked, ts.width + 2);
    EXPECT_NEAR((b.x0 + b.x1) / 2, c.width / 2, 2 + 2 * c.scale);
    EXPECT_NEAR(b.y1, (h - ts.height) / 2, 2);
  }
}

TEST_F(VirtualFrame, BackgroundUsesTheLowByteInEveryByte) {
  const int w = 64, h = 32;
  std::vector<unsigned char> rgba(size_t(w) * h * 4, 0x11);
  draw_virtual_bmp(rgba.data(), VIDEOBMP_TEXT, w, h, 0x0480, 0xFFFFFF, "");
  for (unsigned char c : rgba) ASSERT_EQ(c, 0x80);
}

TEST_F(VirtualFrame, ColourBarsLeaveTheLeftStrip) {
  const int w = 120, h = 10, bar = w / 6;
  std::vector<unsigned char> rgba(size_t(w) * h * 4, 0x11);
  draw_virtual_bmp(rgba.data(), VIDEOBMP_COLOR_BARS, w, h, 0x80, 0xFFFFFF, "ignored");
  auto px = [&](int x, int y) { return &rgba[(size_t(y) * w + x) * 4]; };
  for (int x = 0; x < bar; ++x) EXPECT_EQ(px(x, 5)[0], 0x11) << x;
  for (int i = 1; i < 6; ++i) {
    SCOPED_TRACE(i);
    const unsigned char* p = px(i * bar + bar / 2, 5);
    EXPECT_EQ(p[0], (i & 4) ? 255 : 0);
    EXPECT_EQ(p[1], (i & 2) ? 255 : 0);
    EXPECT_EQ(p[2], (i & 1) ? 255 : 0);
    EXPECT_EQ(p[3], 255);
  }
}

TEST_F(VirtualFrame, SizesThatDoNotFitTheBitmap) {
  // Creation refuses pictures whose frame would not fit the 1920x1080x2 bitmap.
  struct Case {
    const char* fmt;
    int w, h;
    bool made;
  } cases[] = {
      {"YUYV", 1920, 1080, true}, {"NV12", 1920, 1080, true}, {"YUYV", 1920, 1200, false},
      {"RGB3", 1920, 1080, false}, {"RGB3", 1280, 720, true}, {"RGB4", 1280, 720, true},
      {"UYVY", 0, 720, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fmt) + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
    virtual_frame_t* vf = create_virtual_frame(fourcc(c.fmt), VIDEOBMP_TEXT, c.w, c.h, 30, 0x40, 0xFFFFFF, "X");
    EXPECT_EQ(vf != nullptr, c.made);
    free_virtual_frame(vf);
  }

  // Update with a size that does not fit leaves the picture as it was.
  virtual_frame_t* vf = create_virtual_frame(fourcc("UYVY"), VIDEOBMP_TEXT, 640, 480, 30, 0x40, 0xFFFFFF, "A");
  ASSERT_NE(vf, nullptr);
  const auto* bits = static_cast<const unsigned char*>(vf->bitmap->buf_vaddr);
  const std::vector<unsigned char> before(bits, bits + 640 * 480 * 2);
  update_virtual_frame(vf, fourcc("UYVY"), VIDEOBMP_TEXT, 1920, 1200, 15, 0x90, 0xFFFFFF, "B");
  EXPECT_EQ(vf->width, 640);
  EXPECT_EQ(vf->height, 480);
  EXPECT_EQ(vf->fps, 30);
  EXPECT_EQ(std::memcmp(bits, before.data(), before.size()), 0);
  update_virtual_frame(vf, fourcc("RGB3"), VIDEOBMP_TEXT, 1920, 1080, 15, 0x90, 0xFFFFFF, "B");
  EXPECT_EQ(vf->fourcc, fourcc("UYVY"));
  // A size that fits is redrawn in place.
  update_virtual_frame(vf, fourcc("NV12"), VIDEOBMP_TEXT, 1920, 1080, 15, 0x90, 0xFFFFFF, "B");
  EXPECT_EQ(vf->width, 1920);
  EXPECT_EQ(vf->fourcc, fourcc("NV12"));
  EXPECT_EQ(vf->fps, 15);
  EXPECT_NEAR(bits[0], 0x90 * 219 / 255 + 16, 3);  // luma of the grey, video range
  free_virtual_frame(vf);
}

}  // namespace
