// Overlay drawer: texts, date and time, frame counter on "YUYV" frames.
#include "overlay/overlay.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <opencv2/imgproc.hpp>

#include "block.h"
#include "streamdb.h"
#include "systemlog.h"
#include "vexa_codes.h"

namespace {

// Draws text items into YUYV frames in place, on a task of its own that sits between two block
// FIFOs. start() creates the task, which loads the items from the stream database once and then
// takes blocks from input_, draws on them and hands the same block to output_, or releases it when
// no output is connected. out_mutex_ guards output_ against a connect or disconnect from another
// thread, and running_ tells the task when to end.
constexpr int kTakeMs = 30;
constexpr uint32_t kYUYV = VEXA_PIXFMT_YUYV;

uint8_t clamp_byte(double v) {
  const int i = static_cast<int>(v);  // truncation toward zero
  return static_cast<uint8_t>(std::clamp(i, 0, 255));
}

}  // namespace

overlay::overlay(const overlay_open_t& p)
    : mux_(p.mux), stream_id_(p.stream_id), input_(p.input), output_(p.output) {
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d open overlay mux(%d)\n\r", "overlay", __LINE__, mux_);
}

overlay::~overlay() {
  stop();
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d overlay destroyed mux(%d)\n\r", "~overlay", __LINE__, mux_);
}

void overlay::start() {
  if (task_) return;
  // Set before the task exists: its loop tests running_ and would end at once if it still read
  // false.
  running_ = true;
  task_ = OS_TaskCreate(0, "overlay", task_entry, 0, this);
  if (!task_) running_ = false;
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d overlay start mux(%d)\n\r", __FUNCTION__, __LINE__, mux_);
}

void overlay::stop() {
  // The flag drops before the wake, so a task woken from an empty FIFO sees it and leaves its loop
  // instead of waiting again. A second call, such as the destructor's after an explicit stop(),
  // finds task_ at 0 and deletes nothing.
  running_ = false;
  if (input_) block_FifoWake(input_);
  if (task_) OS_TaskDelete(task_);
  task_ = 0;
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d overlay stop mux(%d)\n\r", __FUNCTION__, __LINE__, mux_);
}

void overlay::connect(block_fifo_t* out) {
  std::lock_guard<std::mutex> g(out_mutex_);
  output_ = out;
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d overlay connect mux(%d)\n\r", __FUNCTION__, __LINE__, mux_);
}

void overlay::disconnect(block_fifo_t*) {
  std::lock_guard<std::mutex> g(out_mutex_);
  output_ = nullptr;
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d overlay disconnect mux(%d)\n\r", __FUNCTION__, __LINE__, mux_);
}

double overlay::get_font_scale(int width, int& thickness) {
  thickness = 1;
  if (width <= 320) return 0.2;
  if (width <= 720) return 0.4;
  if (width <= 1280) return 0.6;
  return 0.7;
}

overlay_yuyv_t overlay::rgb_to_yuyv(uint32_t color) {
  const int r = static_cast<int>((color >> 16) & 0xFF), g = static_cast<int>((color >> 8) & 0xFF),
            b = static_cast<int>(color & 0xFF);
  // Pure red 0xFF0000 gives y = 76 (76.245 truncated), u = (0 - 76) * 0.564 + 128 = 85 and v =
  // (255 - 76) * 0.713 + 128 = 255. The chroma terms use the already truncated y.
  const uint8_t y = clamp_byte(0.299 * r + 0.587 * g + 0.114 * b);
  const uint8_t u = clamp_byte((b - y) * 0.564 + 128);
  const uint8_t v = clamp_byte((r - y) * 0.713 + 128);
  return {y, u, v};
}

void overlay::load_params(const overlay_params_t& p) {
  font_face_ = p.font_face;
  thickness_ = p.thickness;
  // The count stays 0 until the items are copied, so an exception from a string copy leaves no
  // half-loaded list to draw.
  count_ = 0;
  const int n = p.items ? std::clamp(p.count, 0, OVERLAY_MAX_ITEMS) : 0;
  for (int i = 0; i < n; ++i) {
    const overlay_item_t& it = p.items[i];
    overlay_item_copy_t& c = items_[i];
    c.x_pct = it.x_pct;
    c.y_pct = it.y_pct;
    c.type = it.type;
    c.color = it.color;
    c.font_scale = it.font_scale;
    c.text.clear();
    // strnlen bounds the copy to the field, so a text that fills it without a terminator is not
    // read past its end.
    if (it.type == 0 || it.type == 2) c.text.assign(it.text, ::strnlen(it.text, sizeof it.text));
  }
  count_ = n;
}

void overlay::drawText(uint8_t* payload, int width, int height, uint32_t& counter) {
  if (!payload || width < 2 || height <= 0) return;
  // One matrix element is the four bytes Y U Y V, that is two picture pixels, so columns count in
  // pairs: a frame 1280 wide has 640 columns. Drawing changes the payload itself.
  cv::Mat img(height, width / 2, CV_8UC4, payload);
  for (int i = 0; i < count_; ++i) {
    const overlay_item_copy_t& it = items_[i];
    std::string text;
    switch (it.type) {
      case 0:
      case 2: text = it.text; break;
      case 1: {
        const std::time_t t = std::time(nullptr);
        std::tm tm{};
        gmtime_r(&t, &tm);
        char b[64];
        std::snprintf(b, sizeof b, "%02d/%02d/%02d %02d:%02d:%02d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900,
                      tm.tm_hour, tm.tm_min, tm.tm_sec);
        text = b;
        break;
      }
      case 3:
        // Steps before printing, so the first drawn frame shows 1, and 9999 is followed by 0.
        // Items of this type share the counter: two of them advance it twice a frame.
        counter = counter + 1 >= 10000 ? 0 : counter + 1;
        text = std::to_string(counter);
        break;
      default: break;
    }
    if (text.empty()) continue;
    const overlay_yuyv_t c = rgb_to_yuyv(it.color);
    const int x = static_cast<int>(static_cast<int64_t>(width) * it.x_pct / 100);
    const int y = static_cast<int>(static_cast<float>(it.y_pct) / 100.0f * static_cast<float>(height));
    int baseline = 0;
    const cv::Size ts = cv::getTextSize(text, font_face_, it.font_scale, thickness_, &baseline);
    const int half = width / 2;
    const int mx = static_cast<int>(0.1 * half);
    const int m = static_cast<int>(0.1 * height);
    // Keeps a margin of a tenth at each side; the outer max lets the left and top margins win when
    // a text is too big. For a width of 1280, x_pct 90 and a text 100 columns wide, x / 2 is 576
    // and half - 100 - 64 is 476, so col is 476.
    const int col = std::max(mx, std::min(x / 2, half - ts.width - mx));
    const int row = std::max(ts.height + m, std::min(y, height - baseline - m));
    cv::putText(img, text, cv::Point(col, row), font_face_, it.font_scale, cv::Scalar(c.y, c.u, c.y, c.v), thickness_,
                cv::LINE_8);
  }
}

void* overlay::task_entry(void* self) {
  static_cast<overlay*>(self)->draw_task();
  return nullptr;
}

void overlay::draw_task() {
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d Start OSD Task mux(%d)\n\r", "draw_task", __LINE__, mux_);
  try {
    overlay_params_t p{};
    streamdb_get_control(static_cast<unsigned>(stream_id_), VEXA_REC_OVERLAY, static_cast<int>(sizeof p), &p);
    load_params(p);
  } catch (const std::exception& e) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d overlay items not read mux(%d): %s\n\r", __FUNCTION__, __LINE__, mux_,
                    e.what());
    count_ = 0;
  }
  uint32_t counter = 0;
  while (running_) {
    block_t* b = input_ ? block_FifoGetTimeout(input_, kTakeMs) : nullptr;
    if (!b) {
      // Without an input there is no FIFO call to wait in, so the sleep keeps the loop from
      // spinning.
      if (!input_) OS_MSleep(kTakeMs);
      continue;
    }
    const bool drawable = b->p_buffer && b->fourcc == kYUYV && b->width > 0 && b->height > 0 &&
                          (b->i_buffer <= 0 || static_cast<int64_t>(b->width) * b->height * 2 <= b->i_buffer);
    if (drawable) {
      try {
        drawText(b->p_buffer, b->width, b->height, counter);
      } catch (const std::exception& e) {
        systemlog_print(SYSTEMLOG_ERROR, "%s.%d draw failed mux(%d): %s\n\r", __FUNCTION__, __LINE__, mux_, e.what());
      }
    }
    // Holding the lock across the put means that once disconnect() has returned, no block goes to
    // the former FIFO.
    std::lock_guard<std::mutex> g(out_mutex_);
    if (output_) {
      block_FifoPut(output_, b);
    } else {
      block_Release(b);
    }
  }
  count_ = 0;
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d overlay Exit Task mux(%d)\n\r", "draw_task", __LINE__, mux_);
}
