// Virtual frame: drawn with OpenCV into a 32-bit RGBA buffer, converted by
// the 2D engine into the capture format.
#include "vframe.h"

#include <cstring>
#include <new>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "systemlog.h"

namespace {

constexpr uint32_t kRgb4 = ipu_fourcc('R', 'G', 'B', '4');

// Bytes the picture needs in its format; formats outside the table count as
// the 2D engine's default of 3 bytes per pixel.
uint64_t picture_bytes(unsigned fourcc, int width, int height) {
  uint64_t n = ipu_frame_bytes(fourcc, width, height);
  // Widening before multiplying keeps a large width and height from overflowing int.
  if (n == 0) n = uint64_t(width) * uint64_t(height) * 3;
  return n;
}

// Two limits apply. The pixel limit of 2,073,600 holds even for formats below 2 bytes per pixel,
// and the format's own size must fit too: 1920 x 1080 at 3 bytes needs 6,220,800 of the 4,147,200
// available and is refused, while 1280 x 720 needs 2,764,800 and fits.
bool fits(unsigned fourcc, int width, int height) {
  if (width <= 0 || height <= 0) return false;
  const uint64_t px = uint64_t(width) * uint64_t(height);
  return px * 2 <= uint64_t(VIRTUAL_FRAME_BITMAP_SIZE) && picture_bytes(fourcc, width, height) <= uint64_t(VIRTUAL_FRAME_BITMAP_SIZE);
}

// Draws and converts into `bitmap`; 0 or -1.
int render(void* h, ipu_buff_t* bitmap, unsigned fourcc, videobmp_type_t type, int width, int height, unsigned back,
           unsigned text_color, const std::string& text) {
  // Callers have passed fits(), so this is at most 8,294,400 bytes and the int product cannot
  // overflow.
  ipu_buff_t* draw = ipu_alloc(width * height * 4, 0);
  if (!draw) return -1;
  draw_virtual_bmp(static_cast<unsigned char*>(draw->buf_vaddr), type, width, height, back, text_color, text);
  ipu_dim_t sd{kRgb4, uint32_t(width), uint32_t(height), 0, 0, uint32_t(width), uint32_t(height)};
  ipu_dim_t dd{fourcc, uint32_t(width), uint32_t(height), 0, 0, uint32_t(width), uint32_t(height)};
  // Both sides have the same dimensions, so only the pixel format changes. The engine works on the
  // physical addresses, whereas the drawing above went through the virtual one.
  int r = ipu_resize(h, draw->buf_paddr, &sd, bitmap->buf_paddr, &dd, 0);
  if (r != 0)
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR conversion to 0x%x %dx%d failed (%d)\n\r", __FUNCTION__, __LINE__,
                    fourcc, width, height, r);
  ipu_free(draw);
  return r;
}

}  // namespace

// The upper bounds are inclusive: 320 gives 1, 720 gives 2, 1280 gives 3 and 1920 gives 5.
double virtual_frame_font_scale(int width) {
  if (width <= 320) return 1.0;
  if (width <= 720) return 2.0;
  if (width <= 1280) return 3.0;
  return 5.0;
}

void draw_virtual_bmp(unsigned char* rgba, videobmp_type_t type, int width, int height, unsigned back,
                      unsigned text_color, std::string text) {
  if (!rgba || width <= 0 || height <= 0) return;
  try {
    // The Mat wraps the caller's buffer without copying or owning it, so drawing lands directly in
    // rgba and nothing is freed when img goes out of scope.
    cv::Mat img(height, width, CV_8UC4, rgba);
    if (type == VIDEOBMP_COLOR_BARS) {
      const int bar = width / 6;
      for (int i = 1; i <= 6; ++i) {
        cv::Scalar c((i & 4) ? 255 : 0, (i & 2) ? 255 : 0, (i & 1) ? 255 : 0, 255);
        cv::rectangle(img, cv::Rect(i * bar, 0, bar, height), c, cv::FILLED);
      }
      return;
    }
    // Only the low byte of back counts and it fills all four channels, so the card is a shade of
    // grey: 0x102030 gives 0x30 everywhere.
    std::memset(rgba, static_cast<int>(back & 0xff), size_t(width) * size_t(height) * 4);
    const int face = cv::FONT_HERSHEY_TRIPLEX;
    const double scale = virtual_frame_font_scale(width);
    const int measure_thickness = width > 1280 ? 1 : 2;
    int baseline = 0;
    const cv::Size ts = cv::getTextSize(text, face, scale, measure_thickness, &baseline);
    const cv::Point origin((width - ts.width) / 2, (height - ts.height) / 2);
    // The lowest byte goes to the first channel, which is red in this RGBA buffer: 0x112233
    // becomes red 0x33, green 0x22, blue 0x11, with alpha fixed at 255.
    const cv::Scalar color(text_color & 0xff, (text_color >> 8) & 0xff, (text_color >> 16) & 0xff, 255);
    cv::putText(img, text, origin, face, scale, color, 1, cv::LINE_8);
  } catch (const std::exception& e) {
    // OpenCV reports errors by throwing; they end here as a log line and do not reach the channel
    // that asked for the picture.
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR drawing failed: %s\n\r", __FUNCTION__, __LINE__, e.what());
  }
}

virtual_frame_t* create_virtual_frame(unsigned fourcc, videobmp_type_t type, int width, int height, int fps,
                                      unsigned back, unsigned text_color, std::string text) {
  if (!fits(fourcc, width, height)) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR picture %dx%d fourcc(0x%x) does not fit the bitmap\n\r",
                    __FUNCTION__, __LINE__, width, height, fourcc);
    return nullptr;
  }
  auto* vf = new (std::nothrow) virtual_frame_t{};
  if (!vf) return nullptr;
  // The bitmap has the maximum size whatever the picture needs, so update_virtual_frame can later
  // switch to another size or format without reallocating.
  vf->bitmap = ipu_alloc(VIRTUAL_FRAME_BITMAP_SIZE, 0);
  if (!vf->bitmap) {
    delete vf;
    return nullptr;
  }
  // Without a 2D engine there is no picture; the caller goes on without one.
  void* h_ipu = ipu_open();
  if (!h_ipu) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR h_ipu == 0\n\r", __FUNCTION__, __LINE__);
    ipu_free(vf->bitmap);
    delete vf;
    return nullptr;
  }
  if (render(h_ipu, vf->bitmap, fourcc, type, width, height, back, text_color, text) != 0) {
    ipu_close(h_ipu);
    ipu_free(vf->bitmap);
    delete vf;
    return nullptr;
  }
  // The fields are filled only once the bitmap holds a converted picture; each earlier failure
  // releases what was taken and returns null.
  vf->width = width;
  vf->height = height;
  vf->fourcc = fourcc;
  vf->fps = fps;
  ipu_close(h_ipu);
  return vf;
}

// No lock is taken here, so the caller must keep readers of the bitmap and the fields out while
// the picture is redrawn.
void update_virtual_frame(virtual_frame_t* vf, unsigned fourcc, videobmp_type_t type, int width, int height, int fps,
                          unsigned back, unsigned text_color, std::string text) {
  if (!vf || !vf->bitmap) return;
  if (!fits(fourcc, width, height)) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR picture %dx%d fourcc(0x%x) does not fit the bitmap, unchanged\n\r",
                    __FUNCTION__, __LINE__, width, height, fourcc);
    return;
  }
  void* h = ipu_open();
  if (!h) return;
  // The description changes only after a successful conversion, so a failed one does not announce
  // a size or format that was never drawn.
  if (render(h, vf->bitmap, fourcc, type, width, height, back, text_color, text) == 0) {
    vf->width = width;
    vf->height = height;
    vf->fourcc = fourcc;
    vf->fps = fps;
  }
  ipu_close(h);
}

// The pointer is taken by reference and cleared, so a second call, or a call with null, does
// nothing.
void free_virtual_frame(virtual_frame_t*& vf) {
  if (vf && vf->bitmap) {
    ipu_free(vf->bitmap);
    delete vf;
    vf = nullptr;
  }
}
