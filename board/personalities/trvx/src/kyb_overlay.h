// KYBOverlay: keeps the latest overlay command of the KYB protocol and draws
// it into the RGBA frames of the TRVX outputs (texts, lines, dashed lines,
// rectangles with a fill bar, reticles, dot marks, pictures, blinking).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

// The "graphics" object of the settings file (Qt5Core's JSON); callers that
// build one include <QJsonObject>.
class QJsonObject;

#pragma pack(push, 1)
struct overlay_object_t {
  uint8_t shape;
  uint8_t text_id;
  uint8_t bmp_index;
  uint8_t bmp_variant;
  uint16_t x;
  uint16_t y;
  char text[64];
  uint8_t text_size;
  uint8_t blink;
  uint16_t rect_w;
  uint16_t rect_h;  // also the reticle's left arm
  uint16_t arm_right;
  uint16_t arm_lower;
  uint8_t gap_x;
  uint8_t gap_y;
  uint8_t four_corners;
  uint8_t dashed;
  uint8_t color;
  uint8_t thickness;
  uint16_t line_x0;
  uint16_t line_y0;
  uint16_t line_x1;
  uint16_t line_y1;
  uint8_t fill_pct;
  uint8_t grey_bg;
  uint8_t dest_mask;
};
#pragma pack(pop)
static_assert(sizeof(overlay_object_t) == 99);
static_assert(offsetof(overlay_object_t, text) == 8);
static_assert(offsetof(overlay_object_t, text_size) == 72);
static_assert(offsetof(overlay_object_t, rect_w) == 74);
static_assert(offsetof(overlay_object_t, gap_x) == 82);
static_assert(offsetof(overlay_object_t, color) == 86);
static_assert(offsetof(overlay_object_t, line_x0) == 88);
static_assert(offsetof(overlay_object_t, fill_pct) == 96);
static_assert(offsetof(overlay_object_t, dest_mask) == 98);

// Shape types of overlay_object_t.
enum kyb_shape : uint8_t {
  KYB_SHAPE_TEXT_ID = 1,
  KYB_SHAPE_FREE_TEXT = 2,
  KYB_SHAPE_RETICLE = 3,
  KYB_SHAPE_RECT = 4,
  KYB_SHAPE_LINE = 5,
  KYB_SHAPE_PICTURE = 6,
  KYB_SHAPE_GREY_BG = 8,
  KYB_SHAPE_DOTS = 9,
};

constexpr int KYB_TEXT_COUNT = 56;
constexpr int KYB_BMP_SLOTS = 50;
constexpr int KYB_BMP_FILLED = 40;
constexpr int KYB_BMP_MAX_DRAWN = 48;
constexpr int KYB_ARROW_FIRST = 32;
constexpr uint8_t KYB_NO_ARROW = 255;

extern const char* const OverlayTexts[KYB_TEXT_COUNT];
extern const char BmpFileName[KYB_BMP_SLOTS][256];

struct bmp_bg_t {
  uint8_t index;
  cv::Mat mask;
  cv::Mat plain;
  cv::Mat grey;
  cv::Mat black;
};

struct text_id_t {
  uint8_t id;
  std::string text;
};

struct kyb_font_t {
  std::string name;
  int size;
  int thickness;
};

class KYBOverlay {
 public:
  KYBOverlay();
  ~KYBOverlay();
  KYBOverlay(const KYBOverlay&) = delete;
  KYBOverlay& operator=(const KYBOverlay&) = delete;

  int saveLastOverlayCommand(const uint8_t* payload, int length);
  int drawOverlay(int output_bit, uint8_t* pixels, int width, int height);
  void drawShape(const overlay_object_t& o, cv::Mat& frame, int width, int height);
  void drawDashedLine(cv::Mat& frame, cv::Point a, cv::Point b, const cv::Scalar& colour, int thickness,
                      const std::string& style, int step);
  void drawBackgroundBMP(cv::Mat& frame, int index, int variant, int x, int y);
  std::string returnString(int text_id);
  static cv::Scalar returnRGBColor(int code);
  static double calculateFontSize(int size) { return size / 20.0; }
  int setOverlayGraphicsParams(const QJsonObject& graphics);
  void loadBMPs();
  void updateBlinkState();
  static void convertOverlayObj2LittleEndian(overlay_object_t& o);
  static int RGB2YUV422(const cv::Mat& rgb, cv::Mat& yuv);

  // Read by the tests.
  int dash_len() const { return dashed_len_.load(); }
  int blink_ms() const { return blink_ms_.load(); }
  void set_blink_phase(int p) { blink_phase_.store(p); }  // tests: a fixed phase
  void hold_blink(bool hold) { blink_hold_.store(hold); }
  int grey_fill() const { return grey_fill_.load(); }
  std::vector<overlay_object_t> objects();
  overlay_object_t remembered_arrow();

 private:
  void draw_text(const overlay_object_t& o, cv::Mat& frame, const std::string& text, const kyb_font_t& font);
  void edge(cv::Mat& frame, cv::Point a, cv::Point b, const overlay_object_t& o);

  std::atomic<int> run_{1};
  std::thread blink_thread_;
  std::mutex blink_mutex_;
  std::condition_variable blink_cv_;

  std::mutex list_mutex_;
  std::vector<overlay_object_t> list_;
  std::mutex arrow_mutex_;
  overlay_object_t arrow_{};

  std::atomic<int> blink_phase_{0};
  std::atomic<int> blink_ms_{500};
  std::atomic<bool> blink_hold_{false};
  std::atomic<int> line_thickness_{2};
  std::atomic<int> dot_size_{8};
  std::atomic<int> dashed_len_{5};

  std::mutex settings_mutex_;  // fonts and static texts
  kyb_font_t text_font_;
  kyb_font_t static_font_;
  std::vector<text_id_t> static_texts_;

  std::atomic<int> grey_fill_{0};
  int bmp_w_ = 0;
  int bmp_h_ = 0;
  std::map<int, bmp_bg_t> bmps_;
};
