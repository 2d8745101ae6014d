// Overlay drawer on YUYV frames: colour conversion, placement and margins,
// counter and date items, the item limit and the draw task's hand-over.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <opencv2/imgproc.hpp>
#include <thread>
#include <vector>

#include "block.h"
#include "overlay/overlay.h"
#include "unit_wait.h"
#include "vexa_records.h"

// The stream database as the draw task sees it: record 16 of stream 7.
namespace {
// Copied out shallowly: the items pointer still refers to the vector of the test that filled the
// record, so that vector must stay alive while an overlay may read it.
overlay_params_t g_record{};
// Counts only the requests that were answered, not the refused ones.
int g_record_reads = 0;
}  // namespace

// Stands in for the stream database. The one variadic argument is the destination pointer. Any
// request but the expected one returns -1 and leaves the destination untouched.
int streamdb_get_control(unsigned int id, int code, int size, ...) {
  va_list ap;
  va_start(ap, size);
  void* dst = va_arg(ap, void*);
  va_end(ap);
  // The size must match exactly, because the copy below writes sizeof g_record bytes into the
  // caller's memory.
  if (id != 7 || code != VEXA_REC_OVERLAY || size != static_cast<int>(sizeof g_record)) return -1;
  std::memcpy(dst, &g_record, sizeof g_record);
  ++g_record_reads;
  return 0;
}

namespace {

constexpr uint32_t kYUYV = 0x56595559u;

// Fields without a parameter stay zero. snprintf cuts a text that is too long and terminates it,
// so a test that needs an unterminated field has to overwrite it afterwards.
overlay_item_t item(int type, int x_pct, int y_pct, uint32_t color, const char* text = "", double scale = 1.0) {
  overlay_item_t it{};
  it.type = type;
  it.x_pct = x_pct;
  it.y_pct = y_pct;
  it.color = color;
  std::snprintf(it.text, sizeof it.text, "%s", text);
  it.font_scale = scale;
  return it;
}

// Takes the vector by reference because the record only borrows its storage: the result is valid
// while the vector lives and is not resized.
overlay_params_t record(std::vector<overlay_item_t>& items, int thickness = 2) {
  overlay_params_t p{};
  p.font_face = cv::FONT_HERSHEY_SIMPLEX;
  p.thickness = thickness;
  p.count = static_cast<int>(items.size());
  p.items = items.data();
  return p;
}

// A black picture with two bytes per pixel, luma 16 then chroma 128. Whatever differs from these
// two values counts as drawn.
struct Frame {
  int w, h;
  std::vector<uint8_t> px;
  Frame(int w_, int h_) : w(w_), h(h_), px(static_cast<size_t>(w_) * h_ * 2) {
    for (size_t i = 0; i < px.size(); i += 2) {
      px[i] = 16;
      px[i + 1] = 128;
    }
  }
  // Bounding box (in pixel pairs and rows) of the changed elements.
  cv::Rect changed() const {
    // The limits start inverted, so the first changed pixel sets all four; x1 still at -1 after
    // the scan means that nothing changed.
    int x0 = w, y0 = h, x1 = -1, y1 = -1;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 2];
        if (p[0] != 16 || p[1] != 128) {
          // Two neighbouring pixels share one U and one V, so columns are counted in pairs:
          // changes at pixels 640 to 643 give x0 = 320 and x1 = 321, a width of 2.
          x0 = std::min(x0, x / 2);
          x1 = std::max(x1, x / 2);
          y0 = std::min(y0, y);
          y1 = std::max(y1, y);
        }
      }
    return x1 < 0 ? cv::Rect() : cv::Rect(x0, y0, x1 - x0 + 1, y1 - y0 + 1);
  }
};

// Draws once on the caller's thread: there are no FIFOs and the task is not started. The items
// come by value so that the storage the record points to lasts for the whole call. The counter is
// handed through, so the caller sees how far it advanced.
void draw(std::vector<overlay_item_t> items, Frame& f, uint32_t& counter, int thickness = 2) {
  overlay o(overlay_open_t{7, 1, nullptr, nullptr});
  o.load_params(record(items, thickness));
  o.drawText(f.px.data(), f.w, f.h, counter);
}

// Luma is cut, not rounded. With the usual weights 0.299, 0.587 and 0.114, green gives 0.587 * 255
// = 149.685 and the table expects 149; yellow gives 225.93 and the table expects 225.
TEST(Overlay, ColourOfAnRgbValue) {
  struct Case {
    uint32_t rgb;
    overlay_yuyv_t yuv;
  } cases[] = {
      {0x000000, {0, 128, 128}},
      {0xFF0000, {76, 85, 255}},
      {0x00FF00, {149, 43, 21}},
      {0x0000FF, {29, 255, 107}},
      {0xFFFF00, {225, 1, 149}},
      {0x808080, {127, 128, 128}},  // the weighted sum comes out just below 128
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.rgb);
    const overlay_yuyv_t v = overlay::rgb_to_yuyv(c.rgb);
    EXPECT_EQ(v.y, c.yuv.y);
    EXPECT_EQ(v.u, c.yuv.u);
    EXPECT_EQ(v.v, c.yuv.v);
  }
}

// The widths sit on both sides of each threshold, and a threshold belongs to the smaller scale:
// 320 still gives 0.2, 321 gives 0.4.
TEST(Overlay, FontScaleByWidth) {
  const std::pair<int, double> cases[] = {{160, 0.2}, {320, 0.2}, {321, 0.4}, {720, 0.4},
                                          {721, 0.6}, {1280, 0.6}, {1281, 0.7}, {3840, 0.7}};
  for (auto [w, s] : cases) {
    // Starts at a value other than 1, so the check below proves that the function writes its
    // reference argument.
    int thickness = 9;
    EXPECT_DOUBLE_EQ(overlay::get_font_scale(w, thickness), s) << w;
    EXPECT_EQ(thickness, 1);
  }
}

// The percentages place the text's left edge and baseline: 50 % of 1280 is pixel 640, which is
// pair 320. The margin is a tenth of each dimension, so 0 % moves to pixel 128, pair 64.
TEST(Overlay, TextIsPlacedInsideTheMargins) {
  struct Case {
    const char* name;
    int w, h, x_pct, y_pct;
    int col;       // expected first column (pixel pairs); -1: right-aligned to the margin
    int baseline;  // expected baseline row; -1: bottom margin
  } cases[] = {
      {"middle of 1280x720", 1280, 720, 50, 50, 320, 360},
      {"left edge moves to the margin", 1280, 720, 0, 50, 64, 360},
      {"right edge moves inside the margin", 1280, 720, 100, 50, -1, 360},
      {"bottom of 1080 lines moves up", 1920, 1080, 10, 100, 96, -1},
  };
  const char* text = "HELLO";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Frame f(c.w, c.h);
    uint32_t counter = 0;
    draw({item(0, c.x_pct, c.y_pct, 0xFFFFFF, text, 1.0)}, f, counter, 2);
    int base = 0;
    // Measured with the same face, scale and thickness as the drawing, so the expectation follows
    // the font of the OpenCV in use. base is the room needed below the baseline.
    const cv::Size ts = cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, 1.0, 2, &base);
    // The text width is not halved: one glyph pixel covers one pixel pair. At 1280 the
    // right-aligned column is therefore 640 - ts.width - 64.
    const int col = c.col >= 0 ? c.col : c.w / 2 - ts.width - c.w / 2 / 10;
    const int row = c.baseline >= 0 ? c.baseline : c.h - base - c.h / 10;
    const cv::Rect r = f.changed();
    ASSERT_GT(r.width, 0);
    EXPECT_NEAR(r.x, col, 4);
    EXPECT_LE(r.x + r.width, c.w / 2 - c.w / 2 / 10 + 2) << "into the right margin";
    EXPECT_NEAR(r.y + r.height - 1, row, 3) << "glyph bottom at the baseline";
    EXPECT_NEAR(r.height, ts.height, 4);
  }
}

TEST(Overlay, ColourAndPairsOfPixels) {
  Frame f(640, 480);
  uint32_t counter = 0;
  // Scale 2 with thickness 6 makes the stroke several pairs wide, so some pairs lie completely
  // inside it.
  draw({item(0, 50, 50, 0xFF0000, "I", 2.0)}, f, counter, 6);
  // A thick vertical stroke: somewhere a whole pixel pair is (Y, U, Y, V) of red.
  bool found = false;
  // Steps by four bytes, one pair at a time. Both lumas and both chroma bytes must be those of red
  // in the colour table.
  for (size_t i = 0; i + 3 < f.px.size() && !found; i += 4)
    found = f.px[i] == 76 && f.px[i + 1] == 85 && f.px[i + 2] == 76 && f.px[i + 3] == 255;
  EXPECT_TRUE(found);
}

// The counter is advanced before it is drawn and wraps after 9999: from 9998 the first item shows
// 9999, the second shows 0, and 0 is handed back. The expected picture uses plain texts, which
// must leave their own counter alone.
TEST(Overlay, CounterItemsAdvancePerItemAndWrap) {
  struct Case {
    uint32_t start;
    const char* first;
    const char* second;
    uint32_t end;
  } cases[] = {{0, "1", "2", 2}, {9998, "9999", "0", 0}, {9999, "0", "1", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    Frame a(640, 480), b(640, 480);
    uint32_t counter = c.start, unused = 0;
    draw({item(3, 20, 30, 0xFFFFFF), item(3, 20, 70, 0xFFFFFF)}, a, counter);
    EXPECT_EQ(counter, c.end);
    draw({item(0, 20, 30, 0xFFFFFF, c.first), item(2, 20, 70, 0xFFFFFF, c.second)}, b, unused);
    EXPECT_EQ(unused, 0u);
    EXPECT_TRUE(a.px == b.px);
  }
}

// The drawer reads the clock itself, so the second can change between composing the expected text
// and drawing. Up to three attempts are made to get both into one second.
TEST(Overlay, DateItemShowsUtcTime) {
  bool same = false;
  for (int attempt = 0; attempt < 3 && !same; ++attempt) {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[64];
    std::snprintf(text, sizeof text, "%02d/%02d/%04d %02d:%02d:%02d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    Frame a(1280, 720), b(1280, 720);
    uint32_t c1 = 0, c2 = 0;
    draw({item(1, 10, 20, 0x00FF00)}, a, c1);
    draw({item(0, 10, 20, 0x00FF00, text)}, b, c2);
    // The clock still showing t after both drawings proves that the date item was drawn within
    // second t.
    same = a.px == b.px && std::time(nullptr) == t;
  }
  EXPECT_TRUE(same);
}

// The first fourteen items lie at 20 % of the height and the rest at 90 %, so any change in the
// lower half betrays an item beyond the limit.
TEST(Overlay, AtMostFourteenItemsAndUnknownTypesDrawNothing) {
  std::vector<overlay_item_t> items;
  for (int i = 0; i < 14; ++i) items.push_back(item(0, 10, 20, 0xFFFFFF, "A"));
  for (int i = 0; i < 6; ++i) items.push_back(item(0, 10, 90, 0xFFFFFF, "B"));
  overlay o(overlay_open_t{7, 1, nullptr, nullptr});
  o.load_params(record(items));
  EXPECT_EQ(o.item_count(), 14);
  Frame f(640, 480);
  uint32_t counter = 0;
  o.drawText(f.px.data(), f.w, f.h, counter);
  const cv::Rect r = f.changed();
  EXPECT_LT(r.y + r.height, 480 / 2) << "an item past the fourteenth was drawn";

  Frame g(640, 480);
  draw({item(7, 50, 50, 0xFFFFFF, "X"), item(-1, 50, 50, 0xFFFFFF, "X")}, g, counter);
  EXPECT_EQ(g.changed().width, 0);

  // A record without items, or with a negative count, draws nothing.
  overlay_params_t none{};
  // A positive count with a null items pointer must load as empty; the second load has valid items
  // but a negative count. Both replace the fourteen items loaded before.
  none.count = 5;
  o.load_params(none);
  EXPECT_EQ(o.item_count(), 0);
  none.items = items.data();
  none.count = -3;
  o.load_params(none);
  EXPECT_EQ(o.item_count(), 0);
}

TEST(Overlay, TextWithoutTerminatorStaysInsideItsField) {
  std::vector<overlay_item_t> items{item(0, 10, 50, 0xFFFFFF)};
  // Fills the field to its last byte, which removes the terminator that item() wrote.
  std::memset(items[0].text, 'W', sizeof items[0].text);
  items[0].font_scale = 0.3;
  overlay o(overlay_open_t{7, 1, nullptr, nullptr});
  o.load_params(record(items, 1));
  Frame f(4096, 100);
  uint32_t counter = 0;
  o.drawText(f.px.data(), f.w, f.h, counter);
  EXPECT_GT(f.changed().width, 0);
}

// The caller owns the block until it puts it into a FIFO.
block_t* yuyv_block(int w, int h) {
  block_t* b = block_Alloc(w * h * 2);
  for (int i = 0; i < w * h * 2; i += 2) {
    b->p_buffer[i] = 16;
    b->p_buffer[i + 1] = 128;
  }
  b->fourcc = kYUYV;
  b->width = w;
  b->height = h;
  b->i_buffer = w * h * 2;
  return b;
}

// Looks at luma only, which is enough for the white text used here.
bool has_drawing(const block_t* b) {
  for (int i = 0; i < b->i_buffer; i += 2)
    if (b->p_buffer[i] != 16) return true;
  return false;
}

TEST(Overlay, DrawTaskHandsFramesOnOrReleasesThem) {
  std::vector<overlay_item_t> items{item(3, 50, 50, 0xFFFFFF)};
  // Must be filled before start(), since the task fetches the record through the stub above. items
  // is declared outside the inner scope and so outlives the overlay.
  g_record = record(items);
  g_record_reads = 0;
  block_fifo_t* in = block_FifoNew();
  block_fifo_t* out = block_FifoNew();
  const int live_before = g_blocks_count;
  {
    overlay o(overlay_open_t{7, 1, in, out});
    o.start();
    for (int i = 0; i < 3; ++i) block_FifoPut(in, yuyv_block(320, 240));
    for (int i = 0; i < 3; ++i) {
      block_t* b = block_FifoGetTimeout(out, 2000);
      ASSERT_NE(b, nullptr);
      EXPECT_TRUE(has_drawing(b));
      block_Release(b);
    }
    EXPECT_EQ(g_record_reads, 1) << "the record is read once per start";
    // Without an output every frame is released.
    o.disconnect(out);
    for (int i = 0; i < 4; ++i) block_FifoPut(in, yuyv_block(320, 240));
    // An empty input FIFO alone is not enough, because the task may still hold the last frame; the
    // block count shows that this one is released too.
    unit_test::wait_until([&] { return block_FifoCount(in) == 0 && g_blocks_count == live_before; });
    EXPECT_EQ(block_FifoCount(out), 0);
    EXPECT_EQ(g_blocks_count, live_before) << "frames without an output were not released";
    // A frame in another format passes untouched.
    o.connect(out);
    block_t* nv = yuyv_block(320, 240);
    // Only the label changes. The bytes keep the YUYV arrangement, so has_drawing() can still tell
    // whether the task touched them.
    nv->fourcc = 0x3231564Eu;  // NV12
    block_FifoPut(in, nv);
    block_t* b = block_FifoGetTimeout(out, 2000);
    ASSERT_NE(b, nullptr);
    EXPECT_FALSE(has_drawing(b));
    block_Release(b);
    // The task must have ended before the FIFOs it works on are released below.
    o.stop();
  }
  block_FifoRelease(in);
  block_FifoRelease(out);
  EXPECT_EQ(g_blocks_count, live_before);
}

}  // namespace
