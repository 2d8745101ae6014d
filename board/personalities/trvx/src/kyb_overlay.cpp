#include "kyb_overlay.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <QJsonArray>
#include <QJsonObject>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "kyb_json.h"
#include "kyb_shared.h"
#include "os_thread.h"
#include "systemlog.h"
#include "unit_paths.h"

const char* const OverlayTexts[KYB_TEXT_COUNT] = {
    "OVERLAY_TEXT_NONE", "OVERLAY_TEXT_MANUAL", "OVERLAY_TEXT_IR", "OVERLAY_TEXT_CCD", "OVERLAY_TEXT_ARM",
    "OVERLAY_TEXT_SAFE", "OVERLAY_TEXT_MSL", "OVERLAY_TEXT_CNN", "OVERLAY_TEXT_VMSL", "OVERLAY_TEXT_VTNS",
    "OVERLAY_TEXT_LOW", "OVERLAY_TEXT_HIGH", "OVERLAY_TEXT_MED", "OVERLAY_TEXT_UNKN", "OVERLAY_TEXT_HOT",
    "OVERLAY_TEXT_ZOOM_X2", "OVERLAY_TEXT_ZOOM_X4", "OVERLAY_TEXT_EMPTY", "OVERLAY_TEXT_MCLU_FAIL",
    "OVERLAY_TEXT_FCS_COMM", "OVERLAY_TEXT_MSL_TURNED_OFF_SELECT_NEXT_MSL",
    "OVERLAY_TEXT_MSL_TURNED_OFF_ACTIVATE_AGAIN", "OVERLAY_TEXT_MISFIRE_FREEZE_TURRET_TO_15_MIN",
    "OVERLAY_TEXT_HAZARDOUS_MISFIRE_FREEZE_TURRET_TO_30_MIN", "OVERLAY_TEXT_SHUTTERS_FAILURE_CHECK_SHUTTERS",
    "OVERLAY_TEXT_HOT_MSL_SELECT_NEXT", "OVERLAY_TEXT_HOT_MSL_REACTIVATE_AFTER_10_MIN",
    "OVERLAY_TEXT_ILLEGAL_MSL_MIX", "OVERLAY_TEXT_BOUNCING_FAIL_EXIT_MSL_SYSTEM", "OVERLAY_TEXT_LOCK_ON_TARGET",
    "OVERLAY_TEXT_LAUNCH_MSL_NOW", "OVERLAY_TEXT_CLOSE_HATCHES", "OVERLAY_TEXT_MOVE_TURRET_OR_VEHICLE",
    "OVERLAY_TEXT_ACTIVATE_MSL", "OVERLAY_TEXT_MSL_ARM_OFF_AND_MOVE_SELECTOR_TO_MSL", "OVERLAY_TEXT_REARM",
    "OVERLAY_TEXT_PRESS_FIRE_AGAIN", "OVERLAY_TEXT_TURN_MSL_ARM_SW_ON", "OVERLAY_TEXT_CCD_MSL_WAS_SELECTED",
    "OVERLAY_TEXT_WAIT_FOR_MSL_VIDEO", "OVERLAY_TEXT_SWITCH_SENSOR_FAILED",
    "OVERLAY_TEXT_LOCK_OR_PRESS_MANUAL_BUTTON", "OVERLAY_TEXT_BOUNCING_FAIL_MOVE_MANUALLY",
    "OVERLAY_TEXT_RESTART_SYSTEM_IN_TRAINING_MODE", "OVERLAY_TEXT_TRAINING_MODE_UNLOAD_OPER_MSL",
    "OVERLAY_TEXT_ONLY_ONE_MSL_IN_MLP", "OVERLAY_TEXT_PRESS_IR_COMMAND", "OVERLAY_TEXT_FIRE_BEFORE_ACTIVATION",
    "OVERLAY_TEXT_MSL_WAS_REPLACED_IN_MLP_ACTIVATE_AGAIN", "OVERLAY_TEXT_NO_FIRE_VOLTAGE",
    "OVERLAY_TEXT_NO_ARM_VOLTAGE_CHECK_ACS", "OVERLAY_TEXT_NO_BOUNCE_ELEVATION_LIMIT", "OVERLAY_TEXT_F_AND_F_ONLY",
    "OVERLAY_TEXT_FIBER_COMM_FAILURE_TRY_TO_RELOAD", "OVERLAY_TEXT_LOG_FILE_FULL_GOTO_MAINT", "OVERLAY_TEXT_COUNT",
};

const char BmpFileName[KYB_BMP_SLOTS][256] = {
    "/record/bmp/lr1/00_eICON_HOT_ENGLISH.bmp",
    "/record/bmp/lr1/01_eICON_HOT.bmp",
    "/record/bmp/lr1/02_eICON_MSL_FAIL.bmp",
    "/record/bmp/lr1/03_eICON_DUAL.bmp",
    "/record/bmp/lr1/04_eICON_CCD.bmp",
    "/record/bmp/lr1/05_eICON_IR.bmp",
    "/record/bmp/lr1/06_eICON_TRAIN.bmp",
    "/record/bmp/lr1/07_eICON_OUTER_RECT.bmp",
    "/record/bmp/lr1/08_eICON_INNER_RECT.bmp",
    "/record/bmp/lr1/09_eICON_SHUTTER_OPEN.bmp",
    "/record/bmp/lr1/10_eICON_POLARITY_BLACK.bmp",
    "/record/bmp/lr1/11_eICON_POLARITY_WHITE.bmp",
    "/record/bmp/lr1/12_eICON_QUESTION_MARK.bmp",
    "/record/bmp/lr1/13_eICON_SHUTTER_CLOSE_LEFT.bmp",
    "/record/bmp/lr1/14_eICON_SHUTTER_CLOSE_RIGHT.bmp",
    "/record/bmp/lr1/15_eICON_EMPTY.bmp",
    "/record/bmp/lr1/16_eICON_DUAL_FF.bmp",
    "/record/bmp/lr1/17_eICON_CCD_FF.bmp",
    "/record/bmp/lr1/18_eICON_IR_FF.bmp",
    "/record/bmp/lr1/19_eICON_MR_IR_FF.bmp",
    "/record/bmp/lr1/20_eICON_MR_CDD_FF.bmp",
    "/record/bmp/lr1/21_eICON_MR_DUAL_FF.bmp",
    "/record/bmp/lr2/30_overlayed_eICON_HOT_ENGLISH.bmp",
    "/record/bmp/lr2/31_overlayed_eICON_HOT.bmp",
    "/record/bmp/lr2/32_overlayed_eICON_MSL_FAIL.bmp",
    "/record/bmp/lr2/33_overlayed_eICON_DUAL.bmp",
    "/record/bmp/lr2/34_overlayed_eICON_CCD.bmp",
    "/record/bmp/lr2/35_overlayed_eICON_IR.bmp",
    "/record/bmp/lr2/36_overlayed_eICON_TRAIN.bmp",
    "/record/bmp/lr2/46_overlayed_eICON_DUAL_FF.bmp",
    "/record/bmp/lr2/47_overlayed_eICON_CCD_FF.bmp",
    "/record/bmp/lr2/48_overlayed_eICON_IR_FF.bmp",
    "/record/bmp/arrows/Arrow-T.bmp",
    "/record/bmp/arrows/Arrow-TL.bmp",
    "/record/bmp/arrows/Arrow-L.bmp",
    "/record/bmp/arrows/Arrow-BL.bmp",
    "/record/bmp/arrows/Arrow-B.bmp",
    "/record/bmp/arrows/Arrow-BR.bmp",
    "/record/bmp/arrows/Arrow-R.bmp",
    "/record/bmp/arrows/Arrow-TR.bmp",
};

namespace {

constexpr int KYB_FONT = cv::FONT_HERSHEY_PLAIN;
constexpr int KYB_DEFAULT_FONT_SIZE = 20;
constexpr const char* KYB_DEFAULT_FONT_NAME = "HersheyPlain";
constexpr int KYB_MASK_LIMIT_INNER = 254;  // picture 8: everything but white is drawn
constexpr int KYB_MASK_LIMIT = 100;
constexpr int KYB_INNER_RECT_INDEX = 8;
constexpr int KYB_TEXT_PREFIX = 13;  // "OVERLAY_TEXT_"
constexpr uint8_t KYB_GREY_FILL = 0x80;

}  // namespace

KYBOverlay::KYBOverlay() {
  text_font_ = {KYB_DEFAULT_FONT_NAME, KYB_DEFAULT_FONT_SIZE, 1};
  static_font_ = {KYB_DEFAULT_FONT_NAME, KYB_DEFAULT_FONT_SIZE, 1};
  std::memset(&arrow_, 0, sizeof arrow_);
  arrow_.bmp_index = KYB_NO_ARROW;
  blink_thread_ = OS_StartThread("kyb_blink", [this] { updateBlinkState(); });
  loadBMPs();
}

KYBOverlay::~KYBOverlay() {
  {
    std::lock_guard<std::mutex> g(blink_mutex_);
    run_.store(0);
  }
  blink_cv_.notify_all();
  if (blink_thread_.joinable()) blink_thread_.join();
}

void KYBOverlay::updateBlinkState() {
  try {
    std::unique_lock<std::mutex> lk(blink_mutex_);
    while (run_.load()) {
      if (!blink_hold_.load()) blink_phase_.store(blink_phase_.load() ? 0 : 1);
      const int ms = std::max(1, blink_ms_.load());
      blink_cv_.wait_for(lk, std::chrono::milliseconds(ms), [this] { return run_.load() == 0; });
    }
  } catch (...) {
    systemlog_print(SYSTEMLOG_TRVX_ERROR, "%s.%d blink thread failed\n\r", __FUNCTION__, __LINE__);
  }
}

void KYBOverlay::convertOverlayObj2LittleEndian(overlay_object_t& o) {
  for (uint16_t* f : {&o.x, &o.y, &o.rect_w, &o.rect_h, &o.arm_right, &o.arm_lower, &o.line_x0, &o.line_y0,
                      &o.line_x1, &o.line_y1}) {
    uint16_t v;
    std::memcpy(&v, f, sizeof v);
    v = Big2LittleEndian(v);
    std::memcpy(f, &v, sizeof v);
  }
}

int KYBOverlay::saveLastOverlayCommand(const uint8_t* payload, int length) {
  if (!payload || length < 1) {
    std::lock_guard<std::mutex> g(list_mutex_);
    list_.clear();
    return 0;
  }
  int n = payload[0];
  n = std::min(n, (length - 1) / static_cast<int>(sizeof(overlay_object_t)));
  std::lock_guard<std::mutex> g(list_mutex_);
  list_.clear();
  bool carried_arrow = false;
  for (int i = 0; i < n; ++i) {
    overlay_object_t o;
    std::memcpy(&o, payload + 1 + static_cast<size_t>(i) * sizeof o, sizeof o);
    convertOverlayObj2LittleEndian(o);
    if (o.bmp_index >= KYB_ARROW_FIRST) {
      std::lock_guard<std::mutex> a(arrow_mutex_);
      arrow_ = o;
      carried_arrow = true;
    }
    list_.push_back(o);
  }
  if (!carried_arrow) {
    std::lock_guard<std::mutex> a(arrow_mutex_);
    if (arrow_.bmp_index != 0 && arrow_.bmp_index != KYB_NO_ARROW) list_.push_back(arrow_);
  }
  return 0;
}

std::vector<overlay_object_t> KYBOverlay::objects() {
  std::lock_guard<std::mutex> g(list_mutex_);
  return list_;
}

overlay_object_t KYBOverlay::remembered_arrow() {
  std::lock_guard<std::mutex> a(arrow_mutex_);
  return arrow_;
}

int KYBOverlay::drawOverlay(int output_bit, uint8_t* pixels, int width, int height) {
  if (!pixels || width <= 0 || height <= 0) return 0;
  std::vector<overlay_object_t> copy;
  {
    std::lock_guard<std::mutex> g(list_mutex_);
    copy = list_;
  }
  if (grey_fill_.load()) std::memset(pixels, KYB_GREY_FILL, static_cast<size_t>(width) * height * 4);
  cv::Mat frame(height, width, CV_8UC4, pixels);
  const int phase = blink_phase_.load();
  for (const auto& o : copy) {
    if (!(o.dest_mask & output_bit)) continue;
    if (o.blink && o.shape != KYB_SHAPE_PICTURE && phase == 0) continue;
    grey_fill_.store(o.shape == KYB_SHAPE_GREY_BG && o.grey_bg ? 1 : 0);
    {
      std::lock_guard<std::mutex> a(arrow_mutex_);
      if (o.bmp_index == arrow_.bmp_index) {
        arrow_.dest_mask = static_cast<uint8_t>(arrow_.dest_mask & ~output_bit);
        if (arrow_.dest_mask == 0) arrow_.bmp_index = KYB_NO_ARROW;
      }
    }
    drawShape(o, frame, width, height);
  }
  return 0;
}

cv::Scalar KYBOverlay::returnRGBColor(int code) {
  switch (code) {
    case 1: return cv::Scalar(255, 255, 255, 0);
    case 2: return cv::Scalar(180, 180, 180, 0);
    default: return cv::Scalar(0, 0, 0, 0);
  }
}

std::string KYBOverlay::returnString(int text_id) {
  {
    std::lock_guard<std::mutex> g(settings_mutex_);
    for (const auto& t : static_texts_)
      if (t.id == text_id) return t.text;
  }
  if (text_id < 0 || text_id >= KYB_TEXT_COUNT) {
    systemlog_print(SYSTEMLOG_TRVX_ERROR, "%s.%d overlay text id(%d) not exist\n\r", __FUNCTION__, __LINE__, text_id);
    return {};
  }
  if (text_id == 0) return {};
  std::string s = std::string(OverlayTexts[text_id]).substr(KYB_TEXT_PREFIX);
  std::replace(s.begin(), s.end(), '_', ' ');
  for (size_t p = s.find("AND"); p != std::string::npos; p = s.find("AND", p + 1)) s.replace(p, 3, "&");
  return s;
}

void KYBOverlay::draw_text(const overlay_object_t& o, cv::Mat& frame, const std::string& text, const kyb_font_t& font) {
  if (text.empty()) return;
  const int size = o.text_size ? o.text_size : font.size;
  const double scale = calculateFontSize(size);
  int base = 0;
  const cv::Size ts = cv::getTextSize(text, KYB_FONT, scale, font.thickness, &base);
  const int w = ts.width, h = ts.height;
  int x0 = o.x - w / 2;
  if (x0 < 0) x0 = 0;
  if (x0 + w > frame.cols) x0 = frame.cols - w;
  int y0 = o.y + h / 2;
  if (y0 < 0) y0 = 0;
  if (y0 + h > frame.rows) y0 = frame.rows - h;
  // A text wider or taller than the frame starts at its edge; OpenCV clips
  // what still lies outside.
  x0 = std::max(x0, 0);
  y0 = std::max(y0, 0);
  cv::putText(frame, text, cv::Point(x0, y0), KYB_FONT, scale, returnRGBColor(o.color), font.thickness, cv::LINE_8);
}

void KYBOverlay::edge(cv::Mat& frame, cv::Point a, cv::Point b, const overlay_object_t& o) {
  const int t = std::max(1, static_cast<int>(o.thickness));
  if (o.dashed)
    drawDashedLine(frame, a, b, returnRGBColor(o.color), t, "dashed", dashed_len_.load());
  else
    cv::line(frame, a, b, returnRGBColor(o.color), t, cv::LINE_8);
}

void KYBOverlay::drawShape(const overlay_object_t& o, cv::Mat& frame, int width, int height) {
  const int x = o.x, y = o.y;
  switch (o.shape) {
    case KYB_SHAPE_TEXT_ID: {
      kyb_font_t f;
      {
        std::lock_guard<std::mutex> g(settings_mutex_);
        f = static_font_;
      }
      draw_text(o, frame, returnString(o.text_id), f);
      break;
    }
    case KYB_SHAPE_FREE_TEXT: {
      kyb_font_t f;
      {
        std::lock_guard<std::mutex> g(settings_mutex_);
        f = text_font_;
      }
      draw_text(o, frame, std::string(o.text, strnlen(o.text, sizeof o.text - 1)), f);
      break;
    }
    case KYB_SHAPE_RETICLE: {
      const int gx = o.gap_x, gy = o.gap_y;
      edge(frame, {x - gx - o.rect_h, y}, {x - gx, y}, o);
      edge(frame, {x + gx + o.arm_right, y}, {x + gx, y}, o);
      edge(frame, {x, y + gy + o.arm_lower}, {x, y + gy}, o);
      break;
    }
    case KYB_SHAPE_RECT: {
      const int w = o.rect_w, h = o.rect_h;
      if (o.dashed) {
        edge(frame, {x, y}, {x + w, y}, o);
        edge(frame, {x + w, y}, {x + w, y + h}, o);
        edge(frame, {x + w, y + h}, {x, y + h}, o);
        edge(frame, {x, y + h}, {x, y}, o);
      } else {
        cv::rectangle(frame, {x, y}, {x + w, y + h}, returnRGBColor(o.color), std::max(1, static_cast<int>(o.thickness)),
                      cv::LINE_8);
      }
      if (o.fill_pct) {
        const int fh = static_cast<int>(o.fill_pct) * h / 100;
        if (fh > 0) cv::rectangle(frame, {x, y + h - fh}, {x + w, y + h}, returnRGBColor(o.color), cv::FILLED, cv::LINE_8);
      }
      break;
    }
    case KYB_SHAPE_LINE:
      edge(frame, {o.line_x0, o.line_y0}, {o.line_x1, o.line_y1}, o);
      break;
    case KYB_SHAPE_PICTURE: {
      if (o.bmp_index > KYB_BMP_MAX_DRAWN) break;
      const std::string name = BmpFileName[o.bmp_index];
      std::error_code ec;
      if (name.empty() || !std::filesystem::exists(unit_path(name), ec)) {
        systemlog_print(SYSTEMLOG_TRVX_ERROR, "%s.%d Error BMP not exist[%s]\n\r", __FUNCTION__, __LINE__, name.c_str());
        break;
      }
      int px = x, py = y;
      if (px + bmp_w_ > width) px = width - bmp_w_;
      if (py + bmp_h_ > height) py = height - bmp_h_;
      drawBackgroundBMP(frame, o.bmp_index, o.bmp_variant, px, py);
      break;
    }
    case KYB_SHAPE_DOTS: {
      const int half = o.thickness / 2;
      if (half <= 0) break;
      const int gx = o.gap_x, gy = o.gap_y;
      std::vector<cv::Point> pts;
      if (o.four_corners)
        pts = {{x - gx, y - gy}, {x + gx, y - gy}, {x - gx, y + gy}, {x + gx, y + gy}};
      else
        pts = {{x - gx, y}, {x + gx, y}, {x, y + gy}};
      for (const auto& p : pts)
        cv::rectangle(frame, {p.x - half, p.y - half}, {p.x + half - 1, p.y + half - 1}, returnRGBColor(o.color),
                      cv::FILLED, cv::LINE_8);
      break;
    }
    default:
      break;
  }
}

void KYBOverlay::drawDashedLine(cv::Mat& frame, cv::Point a, cv::Point b, const cv::Scalar& colour, int thickness,
                                const std::string& style, int step) {
  if (step <= 0) return;
  const double dx = b.x - a.x, dy = b.y - a.y;
  const double len = std::sqrt(dx * dx + dy * dy);
  if (len == 0) return;
  std::vector<cv::Point> pts;
  for (double s = 0; s < len; s += step) {
    const double f = s / len;
    pts.emplace_back(static_cast<int>(std::floor((1 - f) * a.x + f * b.x + 0.5)),
                     static_cast<int>(std::floor((1 - f) * a.y + f * b.y + 0.5)));
  }
  if (style == "dotted") {
    for (const auto& p : pts) cv::circle(frame, p, thickness, colour, cv::FILLED, cv::LINE_8);
    return;
  }
  for (size_t i = 0; i + 1 < pts.size(); i += 2) cv::line(frame, pts[i], pts[i + 1], colour, thickness, cv::LINE_8);
}

void KYBOverlay::drawBackgroundBMP(cv::Mat& frame, int index, int variant, int x, int y) {
  auto it = bmps_.find(index);
  if (it == bmps_.end()) {
    systemlog_print(SYSTEMLOG_TRVX_ERROR, "%s.%d Error BMP bmp not id(%d)\n\r", __FUNCTION__, __LINE__, index);
    return;
  }
  const bmp_bg_t& b = it->second;
  const cv::Mat* src = nullptr;
  switch (variant) {
    case 0: case 3: src = &b.plain; break;
    case 1: src = &b.black; break;
    case 2: src = &b.grey; break;
    default: return;
  }
  // The part of the picture that lies inside the frame.
  const cv::Rect want(x, y, src->cols, src->rows);
  const cv::Rect inside = want & cv::Rect(0, 0, frame.cols, frame.rows);
  if (inside.empty()) return;
  const cv::Rect from(inside.x - x, inside.y - y, inside.width, inside.height);
  cv::Mat dst = frame(inside);
  if (variant == 3)
    (*src)(from).copyTo(dst, b.mask(from));
  else
    (*src)(from).copyTo(dst);
}

void KYBOverlay::loadBMPs() {
  for (int i = 0; i < KYB_BMP_SLOTS; ++i) {
    const std::string name = BmpFileName[i];
    if (name.find(".bmp") == std::string::npos) continue;
    cv::Mat pic;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(unit_path(name), ec)) continue;
    try {
      pic = cv::imread(unit_path(name), cv::IMREAD_UNCHANGED);
    } catch (...) {
      pic.release();
    }
    if (pic.empty() || pic.depth() != CV_8U || (pic.channels() != 3 && pic.channels() != 4)) continue;
    if (pic.channels() == 3) {
      cv::Mat bgra;
      cv::cvtColor(pic, bgra, cv::COLOR_BGR2BGRA);
      cv::cvtColor(bgra, pic, cv::COLOR_BGRA2RGBA);
    }
    if (bmp_w_ == 0 || bmp_h_ == 0) {
      bmp_w_ = pic.cols;
      bmp_h_ = pic.rows;
    }
    cv::Mat gray;
    cv::cvtColor(pic, gray, cv::COLOR_BGR2GRAY);
    const int limit = i == KYB_INNER_RECT_INDEX ? KYB_MASK_LIMIT_INNER : KYB_MASK_LIMIT;
    bmp_bg_t b;
    b.index = static_cast<uint8_t>(i);
    b.mask = gray <= limit;
    const cv::Mat bright = gray > KYB_MASK_LIMIT;
    b.plain = pic;
    b.grey = pic.clone();
    b.grey.setTo(cv::Scalar(90, 90, 90, 0), bright);
    b.black = pic.clone();
    b.black.setTo(cv::Scalar(0, 0, 0, 0), bright);
    bmps_.emplace(i, std::move(b));
  }
}

int KYBOverlay::setOverlayGraphicsParams(const QJsonObject& g) {
  if (g.contains("line_thickness")) line_thickness_.store(kyb_json_int(g.value("line_thickness")));
  if (g.contains("dot_size")) dot_size_.store(kyb_json_int(g.value("dot_size")));
  if (g.contains("dashed_len")) {
    const int d = kyb_json_int(g.value("dashed_len"));
    if (d <= 0)
      systemlog_print(SYSTEMLOG_TRVX_ERROR, "%s.%d dashed_len(%d) refused, kept(%d)\n", __FUNCTION__, __LINE__, d,
                      dashed_len_.load());
    else
      dashed_len_.store(d);
  }
  if (g.contains("blink_ms")) blink_ms_.store(kyb_json_int(g.value("blink_ms")));
  auto font = [](const QJsonValue& v, kyb_font_t& f) {
    if (!v.isObject()) return;
    const QJsonObject o = v.toObject();
    if (o.contains("name")) f.name = kyb_json_text(o.value("name"));
    if (o.contains("size")) f.size = kyb_json_int(o.value("size"));
    if (o.contains("thickness")) f.thickness = kyb_json_int(o.value("thickness"));
  };
  {
    std::lock_guard<std::mutex> lk(settings_mutex_);
    if (g.contains("text_font")) font(g.value("text_font"), text_font_);
    if (g.contains("static_text_font")) font(g.value("static_text_font"), static_font_);
    if (g.value("static_text_list").isArray()) {
      static_texts_.clear();
      for (const QJsonValue e : g.value("static_text_list").toArray()) {
        const QJsonValue t = e.toObject().value("text_id");
        if (!t.isObject()) continue;
        const QJsonObject to = t.toObject();
        text_id_t ti;
        ti.id = static_cast<uint8_t>(kyb_json_int(to.value("id")));
        ti.text = kyb_json_text(to.value("text"));
        static_texts_.push_back(ti);
      }
    }
  }
  systemlog_print(SYSTEMLOG_TRVX_INFO, "%s.%d cfg overlay values: thickness(%d) dot_size(%d) dashed_len(%d) blink_ms(%d)\n",
                  __FUNCTION__, __LINE__, line_thickness_.load(), dot_size_.load(), dashed_len_.load(), blink_ms_.load());
  return 0;
}

int KYBOverlay::RGB2YUV422(const cv::Mat& rgb, cv::Mat& yuv) {
  if (rgb.empty() || rgb.type() != CV_8UC3 || yuv.type() != CV_8UC2 || rgb.size() != yuv.size()) return -1;
  auto clamp = [](double v) { return static_cast<uint8_t>(std::clamp(static_cast<int>(v), 0, 255)); };
  for (int r = 0; r < rgb.rows; ++r) {
    const uint8_t* s = rgb.ptr<uint8_t>(r);
    uint8_t* d = yuv.ptr<uint8_t>(r);
    for (int c = 0; c + 1 < rgb.cols; c += 2) {
      const double R0 = s[c * 3], G0 = s[c * 3 + 1], B0 = s[c * 3 + 2];
      const double R1 = s[c * 3 + 3], G1 = s[c * 3 + 4], B1 = s[c * 3 + 5];
      d[c * 2] = clamp(0.257 * R0 + 0.504 * G0 + 0.098 * B0 + 16);
      d[c * 2 + 1] = clamp(0.439 * R0 - 0.368 * G0 - 0.071 * B0 + 128);
      d[c * 2 + 2] = clamp(0.257 * R1 + 0.504 * G1 + 0.098 * B1 + 16);
      d[c * 2 + 3] = clamp(-0.148 * R0 - 0.291 * G0 + 0.439 * B0 + 128);
    }
  }
  return 0;
}
