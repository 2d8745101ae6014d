// The KYB overlay drawn into RGBA frames, checked by pixels.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <QJsonDocument>
#include <QJsonObject>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "kyb_overlay.h"
#include "unit_test_support.h"

namespace {

constexpr int W = 320, H = 160;
constexpr int HD = 1, STAN = 2;

// A "graphics" object as the settings file carries it.
QJsonObject graphics(const char* json) { return QJsonDocument::fromJson(json).object(); }

overlay_object_t obj(uint8_t shape) {
  overlay_object_t o;
  std::memset(&o, 0, sizeof o);
  o.shape = shape;
  o.color = 1;  // white
  o.thickness = 1;
  o.dest_mask = HD | STAN;
  return o;
}

// The overlay object on the wire: 99 bytes in record order, 16-bit fields
// big-endian (the controller's layout; kyb_client.py packs the same one).
// Free text fills bytes 8 to 71; every other field is listed here.
constexpr int kWireObject = 99;
constexpr int kWireText = 8, kWireTextLen = 64;
struct WireField {
  const char* name;
  int offset, width;
  unsigned (*get)(const overlay_object_t&);
};
#define KYB_WIRE(f, off, w) {#f, off, w, [](const overlay_object_t& o) { return unsigned(o.f); }}
const WireField kWire[] = {
    KYB_WIRE(shape, 0, 1),      KYB_WIRE(text_id, 1, 1),      KYB_WIRE(bmp_index, 2, 1),
    KYB_WIRE(bmp_variant, 3, 1), KYB_WIRE(x, 4, 2),            KYB_WIRE(y, 6, 2),
    KYB_WIRE(text_size, 72, 1), KYB_WIRE(blink, 73, 1),       KYB_WIRE(rect_w, 74, 2),
    KYB_WIRE(rect_h, 76, 2),    KYB_WIRE(arm_right, 78, 2),   KYB_WIRE(arm_lower, 80, 2),
    KYB_WIRE(gap_x, 82, 1),     KYB_WIRE(gap_y, 83, 1),       KYB_WIRE(four_corners, 84, 1),
    KYB_WIRE(dashed, 85, 1),    KYB_WIRE(color, 86, 1),       KYB_WIRE(thickness, 87, 1),
    KYB_WIRE(line_x0, 88, 2),   KYB_WIRE(line_y0, 90, 2),     KYB_WIRE(line_x1, 92, 2),
    KYB_WIRE(line_y1, 94, 2),   KYB_WIRE(fill_pct, 96, 1),    KYB_WIRE(grey_bg, 97, 1),
    KYB_WIRE(dest_mask, 98, 1),
};
#undef KYB_WIRE

// One overlay command as the controller sends it: the object count, then the
// objects laid out field by field as above.
std::vector<uint8_t> command(const std::vector<overlay_object_t>& objs) {
  std::vector<uint8_t> p(1 + objs.size() * kWireObject, 0);
  p[0] = static_cast<uint8_t>(objs.size());
  for (size_t i = 0; i < objs.size(); ++i) {
    uint8_t* r = &p[1 + i * kWireObject];
    std::memcpy(r + kWireText, objs[i].text, kWireTextLen);
    for (const WireField& f : kWire) {
      const unsigned v = f.get(objs[i]);
      if (f.width == 2) {
        r[f.offset] = static_cast<uint8_t>(v >> 8);
        r[f.offset + 1] = static_cast<uint8_t>(v & 0xff);
      } else {
        r[f.offset] = static_cast<uint8_t>(v);
      }
    }
  }
  return p;
}

struct Frame {
  cv::Mat m{H, W, CV_8UC4, cv::Scalar(0, 0, 0, 0)};
  bool lit(int x, int y) const { return m.at<cv::Vec4b>(y, x)[0] > 128; }
  cv::Vec4b px(int x, int y) const { return m.at<cv::Vec4b>(y, x); }
  int lit_count() const {
    cv::Mat c;
    cv::extractChannel(m, c, 0);
    return cv::countNonZero(c > 128);
  }
  // Lit columns: first and last (-1 when nothing is lit).
  std::pair<int, int> lit_cols() const {
    int a = -1, b = -1;
    for (int x = 0; x < W; ++x)
      for (int y = 0; y < H; ++y)
        if (lit(x, y)) {
          if (a < 0) a = x;
          b = x;
          break;
        }
    return {a, b};
  }
};

class Overlay : public ::testing::Test {
 protected:
  void SetUp() override {
    // Pictures: 0 a 3-channel 20 x 10 picture, left half red, right half white;
    // 2 a 3-channel picture larger than the frame; 1 a 4-channel picture.
    cv::Mat p0(10, 20, CV_8UC3, cv::Scalar(255, 255, 255));
    p0(cv::Rect(0, 0, 10, 10)).setTo(cv::Scalar(0, 0, 255));  // BGR red
    write("/record/bmp/lr1/00_eICON_HOT_ENGLISH.bmp", p0);
    // OpenCV writes and reads a 4-channel BMP as 3 channels: this one is a
    // 32-bit picture with an alpha mask, which it reads as 4 channels.
    write_bmp32("/record/bmp/lr1/01_eICON_HOT.bmp", 20, 10, {255, 0, 0, 200});
    cv::Mat big(400, 500, CV_8UC3, cv::Scalar(0, 0, 255));
    write("/record/bmp/lr1/02_eICON_MSL_FAIL.bmp", big);
    cv::Mat arrow(8, 8, CV_8UC3, cv::Scalar(0, 0, 0));
    write("/record/bmp/arrows/Arrow-TL.bmp", arrow);
    ov = std::make_unique<KYBOverlay>();
    ov->hold_blink(true);
    ov->set_blink_phase(1);
  }
  // A 32-bit BMP with bit fields (blue, green, red, alpha bytes per pixel).
  void write_bmp32(const std::string& abs, int w, int h, cv::Vec4b bgra) {
    std::string b;
    auto u32 = [&b](uint32_t v) { b.append(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&b](uint16_t v) { b.append(reinterpret_cast<const char*>(&v), 2); };
    const uint32_t px = static_cast<uint32_t>(w * h * 4), off = 14 + 108;
    b += "BM";
    u32(off + px);
    u32(0);
    u32(off);
    u32(108);
    u32(static_cast<uint32_t>(w));
    u32(static_cast<uint32_t>(h));
    u16(1);
    u16(32);
    u32(3);  // bit fields
    u32(px);
    u32(2835);
    u32(2835);
    u32(0);
    u32(0);
    for (uint32_t m : {0x00FF0000u, 0x0000FF00u, 0x000000FFu, 0xFF000000u}) u32(m);
    b += "BGRs";
    b.append(48, '\0');
    for (int i = 0; i < w * h; ++i) b.append(reinterpret_cast<const char*>(&bgra[0]), 4);
    root.write(abs, b);
  }
  void write(const std::string& abs, const cv::Mat& m) {
    root.write(abs, "");
    ASSERT_TRUE(cv::imwrite(root.at(abs), m));
  }
  void send(std::vector<overlay_object_t> objs) {
    auto p = command(std::move(objs));
    ov->saveLastOverlayCommand(p.data(), static_cast<int>(p.size()));
  }
  Frame draw(std::vector<overlay_object_t> objs, int bit = HD) {
    send(std::move(objs));
    Frame f;
    ov->drawOverlay(bit, f.m.data, W, H);
    return f;
  }
  unit_test::TempRoot root;
  std::unique_ptr<KYBOverlay> ov;
};

TEST_F(Overlay, TextsOfTheTableFreeAndStatic) {
  auto text = [](uint8_t id) {
    auto o = obj(KYB_SHAPE_TEXT_ID);
    o.text_id = id;
    o.x = W / 2;
    o.y = H / 2;
    return o;
  };
  EXPECT_EQ(ov->returnString(15), "ZOOM X2");
  EXPECT_EQ(ov->returnString(52), "F & F ONLY");
  EXPECT_EQ(ov->returnString(0), "");
  EXPECT_EQ(ov->returnString(56), "");
  // Text id 52 draws exactly the free text "F & F ONLY" (both fonts alike).
  Frame by_id = draw({text(52)});
  auto free = obj(KYB_SHAPE_FREE_TEXT);
  free.x = W / 2;
  free.y = H / 2;
  std::strcpy(free.text, "F & F ONLY");
  Frame by_text = draw({free});
  EXPECT_GT(by_id.lit_count(), 50);
  EXPECT_EQ(cv::norm(by_id.m, by_text.m, cv::NORM_INF), 0);
  EXPECT_EQ(draw({text(0)}).lit_count(), 0);
  // A configured static text with id 15 replaces ZOOM X2.
  Frame zoom = draw({text(15)});
  ov->setOverlayGraphicsParams(graphics(R"({"static_text_list":[{"text_id":{"id":15,"text":"MY TEXT"}}]})"));
  EXPECT_EQ(ov->returnString(15), "MY TEXT");
  std::strcpy(free.text, "MY TEXT");
  Frame mine = draw({free});
  Frame replaced = draw({text(15)});
  EXPECT_EQ(cv::norm(replaced.m, mine.m, cv::NORM_INF), 0);
  EXPECT_GT(cv::norm(replaced.m, zoom.m, cv::NORM_INF), 0);
  // Free text is read within its 64-byte field even without a terminator.
  std::memset(free.text, 'A', sizeof free.text);
  Frame full = draw({free});
  EXPECT_GT(full.lit_count(), 0);
}

TEST_F(Overlay, TextIsMovedInsideTheFrame) {
  auto t = obj(KYB_SHAPE_FREE_TEXT);
  std::strcpy(t.text, "EDGE TEXT");
  t.y = H / 2;
  t.x = 5;
  auto [l, r] = draw({t}).lit_cols();
  EXPECT_GE(l, 0);
  EXPECT_LE(l, 2);  // starts at column 0 (the glyph's own side bearing aside)
  t.x = W - 3;
  auto [l2, r2] = draw({t}).lit_cols();
  EXPECT_LE(r2, W - 1);
  EXPECT_GE(r2, W - 4);  // ends at the right edge
  (void)r;
  (void)l2;
}

TEST_F(Overlay, ShapesByPixels) {
  // Rectangle 100 high with fill 30: a 30-row bar on its bottom edge.
  auto rect = obj(KYB_SHAPE_RECT);
  rect.x = 10;
  rect.y = 20;
  rect.rect_w = 50;
  rect.rect_h = 100;
  rect.fill_pct = 30;
  Frame f = draw({rect});
  EXPECT_TRUE(f.lit(30, 20));   // top edge
  EXPECT_FALSE(f.lit(30, 60));  // inside, above the bar
  EXPECT_FALSE(f.lit(30, 89));
  EXPECT_TRUE(f.lit(30, 90));  // bar from y + 100 - 30
  EXPECT_TRUE(f.lit(30, 119));

  // Dashed line of length 12 with step 5: a dash between points 0 and 5,
  // point 10 alone is not drawn.
  auto line = obj(KYB_SHAPE_LINE);
  line.dashed = 1;
  line.line_x0 = 100;
  line.line_y0 = 30;
  line.line_x1 = 112;
  line.line_y1 = 30;
  f = draw({line});
  for (int x = 100; x <= 105; ++x) EXPECT_TRUE(f.lit(x, 30)) << x;
  for (int x = 106; x <= 112; ++x) EXPECT_FALSE(f.lit(x, 30)) << x;

  // Reticle: left, right and lower arms with their gaps; no upper arm.
  auto ret = obj(KYB_SHAPE_RETICLE);
  ret.x = 200;
  ret.y = 50;
  ret.gap_x = 5;
  ret.gap_y = 6;
  ret.rect_h = 10;     // left arm
  ret.arm_right = 20;  // right arm
  ret.arm_lower = 15;
  f = draw({ret});
  EXPECT_TRUE(f.lit(185, 50));
  EXPECT_TRUE(f.lit(195, 50));
  EXPECT_FALSE(f.lit(184, 50));
  EXPECT_FALSE(f.lit(198, 50));
  EXPECT_FALSE(f.lit(200, 50));
  EXPECT_TRUE(f.lit(205, 50));
  EXPECT_TRUE(f.lit(225, 50));
  EXPECT_FALSE(f.lit(226, 50));
  EXPECT_TRUE(f.lit(200, 56));
  EXPECT_TRUE(f.lit(200, 71));
  EXPECT_FALSE(f.lit(200, 72));
  EXPECT_FALSE(f.lit(200, 44));

  // Dot marks: squares of side 2 x (thickness / 2) at three or four points.
  auto dots = obj(KYB_SHAPE_DOTS);
  dots.x = 100;
  dots.y = 100;
  dots.gap_x = 20;
  dots.gap_y = 15;
  dots.thickness = 5;  // side 4
  f = draw({dots});
  EXPECT_TRUE(f.lit(80, 100));
  EXPECT_TRUE(f.lit(120, 100));
  EXPECT_TRUE(f.lit(100, 115));
  EXPECT_FALSE(f.lit(100, 85));
  EXPECT_EQ(f.lit_count(), 3 * 16);
  dots.four_corners = 1;
  f = draw({dots});
  EXPECT_TRUE(f.lit(80, 85));
  EXPECT_TRUE(f.lit(120, 85));
  EXPECT_TRUE(f.lit(80, 115));
  EXPECT_TRUE(f.lit(120, 115));
  EXPECT_FALSE(f.lit(100, 115));
  EXPECT_EQ(f.lit_count(), 4 * 16);
}

TEST_F(Overlay, PictureVariants) {
  auto pic = obj(KYB_SHAPE_PICTURE);
  pic.bmp_index = 0;
  pic.x = 40;
  pic.y = 40;
  struct Case {
    uint8_t variant;
    cv::Vec4b red_half, white_half;
  };
  const cv::Vec4b bg(0, 0, 0, 0);
  for (const Case& c : {Case{0, {255, 0, 0, 255}, {255, 255, 255, 255}},
                        Case{1, {255, 0, 0, 255}, {0, 0, 0, 0}},
                        Case{2, {255, 0, 0, 255}, {90, 90, 90, 0}},
                        Case{3, {255, 0, 0, 255}, bg}}) {
    pic.bmp_variant = c.variant;
    Frame f = draw({pic});
    EXPECT_EQ(f.px(42, 45), c.red_half) << int(c.variant);
    EXPECT_EQ(f.px(55, 45), c.white_half) << int(c.variant);
    EXPECT_EQ(f.px(39, 45), bg);
    EXPECT_EQ(f.px(60, 45), bg);
  }
  pic.bmp_variant = 4;
  EXPECT_EQ(draw({pic}).lit_count(), 0);
  // 4-channel picture: kept as read (no red and blue exchange).
  pic.bmp_index = 1;
  pic.bmp_variant = 0;
  EXPECT_EQ(draw({pic}).px(45, 45), cv::Vec4b(255, 0, 0, 200));
  // Near the right and bottom edges the picture moves inside the frame.
  pic.bmp_index = 0;
  pic.x = W - 5;
  pic.y = H - 2;
  Frame e = draw({pic});
  EXPECT_EQ(e.px(W - 20, H - 10), cv::Vec4b(255, 0, 0, 255));
  EXPECT_EQ(e.px(W - 1, H - 1), cv::Vec4b(255, 255, 255, 255));
  // A picture larger than the frame is clipped to it.
  pic.bmp_index = 2;
  pic.x = 0;
  pic.y = 0;
  Frame big = draw({pic});
  EXPECT_EQ(big.px(0, 0), cv::Vec4b(255, 0, 0, 255));
  EXPECT_EQ(big.px(W - 1, H - 1), cv::Vec4b(255, 0, 0, 255));
  // Index 49 is never drawn; 45 has no file.
  for (uint8_t idx : {49, 45, 3}) {
    pic.bmp_index = idx;
    EXPECT_EQ(draw({pic}).lit_count(), 0) << int(idx);
  }
}

TEST_F(Overlay, ArrowIsKeptUntilEachOutputDrewIt) {
  auto arrow = obj(KYB_SHAPE_PICTURE);
  arrow.bmp_index = 33;
  arrow.dest_mask = HD | STAN;
  auto line = obj(KYB_SHAPE_LINE);
  line.line_x1 = 10;
  send({arrow});
  Frame f;
  send({line});  // no arrow: the remembered one is appended
  ASSERT_EQ(ov->objects().size(), 2u);
  EXPECT_EQ(ov->objects()[1].bmp_index, 33);
  ov->drawOverlay(HD, f.m.data, W, H);
  EXPECT_EQ(ov->remembered_arrow().dest_mask, STAN);
  send({line});
  ASSERT_EQ(ov->objects().size(), 2u);
  ov->drawOverlay(HD, f.m.data, W, H);  // HD already drew it
  EXPECT_EQ(ov->remembered_arrow().dest_mask, STAN);
  ov->drawOverlay(STAN, f.m.data, W, H);
  EXPECT_EQ(ov->remembered_arrow().bmp_index, KYB_NO_ARROW);
  send({line});
  EXPECT_EQ(ov->objects().size(), 1u);
  // A command with no objects empties the list; a remembered arrow is still appended.
  send({arrow});
  send({});
  ASSERT_EQ(ov->objects().size(), 1u);
  EXPECT_EQ(ov->objects()[0].bmp_index, 33);
}

TEST_F(Overlay, GreyBackgroundFillsTheNextFramesOfBothOutputs) {
  auto grey = obj(KYB_SHAPE_GREY_BG);
  grey.grey_bg = 1;
  grey.dest_mask = HD;
  Frame first = draw({grey}, HD);
  EXPECT_EQ(first.px(5, 5), cv::Vec4b(0, 0, 0, 0));  // the mark applies from the next frame
  Frame other;
  ov->drawOverlay(STAN, other.m.data, W, H);
  EXPECT_EQ(other.px(5, 5), cv::Vec4b(0x80, 0x80, 0x80, 0x80));
  // Followed by another drawn object it has no effect.
  auto line = obj(KYB_SHAPE_LINE);
  line.line_x1 = 10;
  send({grey, line});
  Frame a, b;
  ov->drawOverlay(HD, a.m.data, W, H);
  ov->drawOverlay(HD, b.m.data, W, H);
  EXPECT_EQ(b.px(100, 100), cv::Vec4b(0, 0, 0, 0));
}

TEST_F(Overlay, BlinkAndDestinationMask) {
  auto line = obj(KYB_SHAPE_LINE);
  line.line_x1 = 50;
  line.blink = 1;
  auto pic = obj(KYB_SHAPE_PICTURE);
  pic.bmp_index = 0;
  pic.x = 100;
  pic.y = 100;
  pic.blink = 1;
  ov->set_blink_phase(0);
  Frame f = draw({line, pic});
  EXPECT_FALSE(f.lit(20, 0));
  EXPECT_EQ(f.px(115, 105), cv::Vec4b(255, 255, 255, 255));  // pictures never blink
  ov->set_blink_phase(1);
  EXPECT_TRUE(draw({line}).lit(20, 0));
  line.blink = 0;
  line.dest_mask = STAN;
  EXPECT_FALSE(draw({line}, HD).lit(20, 0));
  EXPECT_TRUE(draw({line}, STAN).lit(20, 0));
}

TEST_F(Overlay, GraphicsSettings) {
  struct Case {
    const char* json;
    int dash, blink;
  };
  for (const Case& c : {Case{R"({"dashed_len":3,"blink_ms":250})", 3, 250},
                        Case{R"({"dashed_len":0})", 3, 250},    // refused: the step stays
                        Case{R"({"dashed_len":-4})", 3, 250},
                        Case{R"({"dashed_len":2.5})", 3, 250},  // not whole: 0, refused
                        Case{R"({"blink_ms":"fast"})", 3, 0},
                        // whole numbers written as decimals count; beyond 32 bits: 0
                        Case{R"({"dashed_len":4.0,"blink_ms":3e9})", 4, 0}}) {
    ov->setOverlayGraphicsParams(graphics(c.json));
    EXPECT_EQ(ov->dash_len(), c.dash) << c.json;
    EXPECT_EQ(ov->blink_ms(), c.blink) << c.json;
  }
  // The text font size changes what free text draws.
  auto t = obj(KYB_SHAPE_FREE_TEXT);
  std::strcpy(t.text, "SIZE");
  t.x = W / 2;
  t.y = H / 2;
  const int small = draw({t}).lit_count();
  ov->setOverlayGraphicsParams(graphics(R"({"text_font":{"name":"x","size":40,"thickness":2}})"));
  EXPECT_GT(draw({t}).lit_count(), small * 2);
}

TEST_F(Overlay, CountLimitedToThePayload) {
  auto line = obj(KYB_SHAPE_LINE);
  auto p = command({line, line});
  p[0] = 200;  // claims more objects than it holds
  ov->saveLastOverlayCommand(p.data(), static_cast<int>(p.size()));
  EXPECT_EQ(ov->objects().size(), 2u);
  ov->saveLastOverlayCommand(p.data(), static_cast<int>(p.size()) - 1);
  EXPECT_EQ(ov->objects().size(), 1u);
}

// Two objects whose every byte on the wire differs (byte i of object k is
// i + 1 + 0x40 k): each field reads its own bytes, 16-bit fields big-endian.
TEST_F(Overlay, EveryFieldIsReadFromItsPlaceOnTheWire) {
  std::vector<int> covered(kWireObject, 0);
  for (int i = kWireText; i < kWireText + kWireTextLen; ++i) covered[i]++;
  for (const WireField& f : kWire)
    for (int i = f.offset; i < f.offset + f.width; ++i) covered[i]++;
  for (int i = 0; i < kWireObject; ++i) ASSERT_EQ(covered[i], 1) << "wire byte " << i;

  std::vector<uint8_t> p = {2};
  for (int k = 0; k < 2; ++k)
    for (int i = 0; i < kWireObject; ++i) p.push_back(static_cast<uint8_t>(i + 1 + 0x40 * k));
  ov->saveLastOverlayCommand(p.data(), static_cast<int>(p.size()));
  const auto got = ov->objects();
  ASSERT_EQ(got.size(), 2u);
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    const uint8_t* r = &p[1 + static_cast<size_t>(k) * kWireObject];
    for (const WireField& f : kWire) {
      const unsigned want = f.width == 2 ? r[f.offset] << 8 | r[f.offset + 1] : r[f.offset];
      EXPECT_EQ(f.get(got[k]), want) << f.name;
    }
    EXPECT_EQ(std::memcmp(got[k].text, r + kWireText, kWireTextLen), 0);
  }
  // x of the first object, as the controller wrote it: 0x05 0x06.
  EXPECT_EQ(got[0].x, 0x0506);
}

}  // namespace

namespace {

// One composite scene against a reviewed picture (tests/fixtures/trvx):
// texts, a reticle, a dashed rectangle with its fill bar, a line, dot marks
// and a masked picture on a grey frame. KYB_GOLDEN_OUT=<file> writes the
// scene as drawn now (for review) instead of comparing.
TEST_F(Overlay, CompositeSceneMatchesTheReviewedPicture) {
  std::vector<overlay_object_t> s;
  auto t1 = obj(KYB_SHAPE_TEXT_ID);
  t1.text_id = 15;
  t1.x = 60;
  t1.y = 15;
  s.push_back(t1);
  auto t2 = obj(KYB_SHAPE_FREE_TEXT);
  std::strcpy(t2.text, "TRVX 42");
  t2.x = 250;
  t2.y = 15;
  t2.color = 2;
  t2.text_size = 30;
  s.push_back(t2);
  auto r = obj(KYB_SHAPE_RETICLE);
  r.x = 160;
  r.y = 80;
  r.gap_x = 6;
  r.gap_y = 6;
  r.rect_h = 25;
  r.arm_right = 25;
  r.arm_lower = 25;
  r.thickness = 2;
  s.push_back(r);
  auto box = obj(KYB_SHAPE_RECT);
  box.x = 20;
  box.y = 40;
  box.rect_w = 60;
  box.rect_h = 80;
  box.fill_pct = 40;
  box.dashed = 1;
  box.thickness = 1;
  s.push_back(box);
  auto line = obj(KYB_SHAPE_LINE);
  line.line_x0 = 200;
  line.line_y0 = 150;
  line.line_x1 = 310;
  line.line_y1 = 100;
  line.color = 0;
  line.thickness = 3;
  s.push_back(line);
  auto dots = obj(KYB_SHAPE_DOTS);
  dots.x = 160;
  dots.y = 80;
  dots.gap_x = 40;
  dots.gap_y = 30;
  dots.four_corners = 1;
  dots.thickness = 6;
  s.push_back(dots);
  auto pic = obj(KYB_SHAPE_PICTURE);
  pic.bmp_index = 0;
  pic.bmp_variant = 3;
  pic.x = 250;
  pic.y = 60;
  s.push_back(pic);
  send(s);
  Frame f;
  f.m.setTo(cv::Scalar(0x80, 0x80, 0x80, 0x80));
  ov->drawOverlay(HD, f.m.data, W, H);
  cv::Mat bgr;
  cv::cvtColor(f.m, bgr, cv::COLOR_RGBA2BGR);
  if (const char* out = std::getenv("KYB_GOLDEN_OUT")) {
    ASSERT_TRUE(cv::imwrite(out, bgr));
    GTEST_SKIP() << "scene written to " << out;
  }
  const cv::Mat want = cv::imread(std::string(UNIT_FIXTURES_DIR) + "/trvx/overlay_scene.png", cv::IMREAD_COLOR);
  ASSERT_FALSE(want.empty());
  ASSERT_EQ(want.size(), bgr.size());
  cv::Mat diff;
  cv::absdiff(want, bgr, diff);
  EXPECT_EQ(cv::countNonZero(diff.reshape(1)), 0);
}

}  // namespace
