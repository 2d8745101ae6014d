// Display output over a simulated card: frames from the input FIFO are
// scaled and converted into the scan-out buffers, and the picture the card
// shows is read back from its image file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <list>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <thread>

#include "block.h"
#include "display/display.h"
#include "framemem.h"
#include "ipu.h"
#include "unit_test_support.h"
#include "unit_wait.h"

namespace {

constexpr uint32_t kYUYV = ipu_fourcc('Y', 'U', 'Y', 'V');
constexpr uint32_t kNV12 = ipu_fourcc('N', 'V', '1', '2');
// The card file carries this path as it stands, while the test reaches the same file through
// root_, so both sides must use this one constant.
const char* kImage = "/var/run/display/card1.png";

struct Yuv {
  uint8_t y, u, v;
};
// BT.601 video range: red and blue.
constexpr Yuv kRed{81, 90, 240};
constexpr Yuv kBlue{41, 240, 110};

class Display : public ::testing::Test {
 protected:
  // The display goes first because it takes blocks from the FIFO, and those blocks point into
  // bufs_, which is freed last. The mode index is set outside the display object, so it is put
  // back to 0 for the next test.
  ~Display() override {
    if (disp_) disp_->close(disp_);
    if (fifo_) block_FifoRelease(fifo_);
    for (ipu_buff_t* b : bufs_) ipu_free(b);
    disp_set_display_index(0);
    framemem_remove();
  }

  // Modes are written in the order given, and disp_set_display_index counts them from 0: index 1
  // of {1080p, 720p} selects 720p.
  void write_card(std::vector<std::string> modes, bool connected = true) {
    std::string text = "connected = " + std::string(connected ? "1" : "0") + "\noutput = " + kImage + "\nwrite_ms = 0\n";
    for (const std::string& m : modes) text += "mode = " + m + "\n";
    root_.write("/dev/dri/card1", text);
  }

  // The card file and the mode index must be in place before this call.
  void open_display() {
    fifo_ = block_FifoNew();
    display_open_t op{fifo_};
    disp_ = display_open(&op);
    ASSERT_NE(disp_, nullptr);
    display_setup_t s{};
    EXPECT_EQ(disp_->setup(disp_, s), 0);
    EXPECT_EQ(disp_->start(disp_), 0);
    EXPECT_EQ(disp_->is_running(disp_), 1);
  }

  // A frame in frame memory: left half red, right half blue.
  block_t* frame(uint32_t fourcc, int w, int h) {
    const uint64_t bytes = ipu_frame_bytes(fourcc, w, h);
    ipu_buff_t* buf = ipu_alloc(static_cast<int>(bytes), 1);
    EXPECT_NE(buf, nullptr);
    if (!buf) return nullptr;
    // The block only points at this buffer, so the fixture keeps it until teardown; each call adds
    // one more.
    bufs_.push_back(buf);
    auto* p = static_cast<uint8_t*>(buf->buf_vaddr);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const Yuv c = x < w / 2 ? kRed : kBlue;
        // Two bytes per pixel, with U at even and V at odd columns: x = 3 in row 0 fills byte 6
        // with Y and byte 7 with V.
        if (fourcc == kYUYV) {
          uint8_t* px = p + (static_cast<size_t>(y) * w + x) * 2;
          px[0] = c.y;
          px[1] = (x & 1) ? c.v : c.u;
        } else {
          p[static_cast<size_t>(y) * w + x] = c.y;
          // One U,V pair serves a 2x2 pixel square and lies behind the luma plane. At 1920x1080,
          // pixel (2,2) puts its pair at 2073600 + 1920 + 2 = 2075522.
          if ((y & 1) == 0 && (x & 1) == 0) {
            uint8_t* uv = p + static_cast<size_t>(w) * h + static_cast<size_t>(y / 2) * w + x;
            uv[0] = c.u;
            uv[1] = c.v;
          }
        }
      }
    block_t* b = block_Alloc(0);
    b->fourcc = fourcc;
    b->width = w;
    b->height = h;
    b->phys_addr = buf->buf_paddr;
    b->p_buffer = p;
    b->i_buffer = static_cast<int>(bytes);
    return b;
  }

  // Feeds frames until the card has drawn some, then has the image written.
  cv::Mat shown(uint32_t fourcc, int w, int h) {
    unit_test::wait_until(
        [&] {
          // Feeding only into an empty FIFO keeps at most one frame waiting, however slowly the
          // display draws.
          if (block_FifoCount(fifo_) == 0) {
            block_t* b = frame(fourcc, w, h);
            if (b) block_FifoPut(fifo_, b);
          }
          uint32_t c[3] = {};
          disp_->get_counters(disp_, c);
          return c[0] >= 3;
        },
        10000, 20);
    return snapshot();
  }

  // An empty .req file asks for the picture, and its disappearance is the signal that the image
  // can be read. imread returns an empty Mat when there is no readable file, so callers check
  // empty() before touching pixels.
  cv::Mat snapshot() {
    const std::string req = std::string(kImage) + ".req";
    root_.write(req, "");
    unit_test::wait_until([&] { return !root_.exists(req); }, 3000);
    return cv::imread(root_.at(kImage), cv::IMREAD_COLOR);
  }

  static void expect_colour(const cv::Mat& img, int x, int y, cv::Vec3b bgr, const char* what) {
    SCOPED_TRACE(what);
    const cv::Vec3b p = img.at<cv::Vec3b>(y, x);
    // The tolerance leaves room for rounding in colour conversion and scaling: a channel expected
    // at 255 passes from 243 up.
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(p[i], bgr[i], 12) << "channel " << i << " at " << x << "," << y;
  }

  // Declared first, so destroyed last, after the destructor body has closed the display.
  unit_test::TempRoot root_;
  block_fifo_t* fifo_ = nullptr;
  display_t* disp_ = nullptr;
  std::vector<ipu_buff_t*> bufs_;
};

// w and h are the size of the fed frame; screen_w and screen_h are those of the mode that index
// selects.
struct ScaleCase {
  const char* name;
  uint32_t fourcc;
  int w, h;
  int index;
  int screen_w, screen_h;
};

TEST_F(Display, FramesAreScaledToTheWholeScreenOfTheSelectedMode) {
  const ScaleCase cases[] = {
      {"NV12 1080p on the second mode (720p)", kNV12, 1920, 1080, 1, 1280, 720},
      {"YUYV 640x480 on the first mode (1080p)", kYUYV, 640, 480, 0, 1920, 1080},
  };
  for (const ScaleCase& c : cases) {
    SCOPED_TRACE(c.name);
    write_card({"1920x1080 60", "1280x720 60"});
    disp_set_display_index(c.index);
    open_display();
    cv::Mat img = shown(c.fourcc, c.w, c.h);
    ASSERT_FALSE(img.empty());
    EXPECT_EQ(img.cols, c.screen_w);
    EXPECT_EQ(img.rows, c.screen_h);
    // Left half red, right half blue, out to the screen's edges.
    for (int y : {0, c.screen_h / 2, c.screen_h - 1}) {
      expect_colour(img, 0, y, cv::Vec3b(0, 0, 255), "left edge");
      expect_colour(img, c.screen_w / 4, y, cv::Vec3b(0, 0, 255), "left half");
      expect_colour(img, c.screen_w * 3 / 4, y, cv::Vec3b(255, 0, 0), "right half");
      expect_colour(img, c.screen_w - 1, y, cv::Vec3b(255, 0, 0), "right edge");
    }
    // Every frame drawn is also flipped (the last one fed may still be
    // between the two when the snapshot is taken).
    uint32_t cnt[3] = {};
    unit_test::wait_until(
        [&] {
          disp_->get_counters(disp_, cnt);
          return cnt[1] >= cnt[0];
        },
        3000, 10);
    // The wait above would also end with both counters at 0, so this check makes sure that frames
    // were really drawn.
    EXPECT_GE(cnt[0], 3u);
    EXPECT_GE(cnt[1], cnt[0]);
    EXPECT_EQ(cnt[2], 0u);
    // close also clears the pointer passed to it, so the destructor skips it. The FIFO pointer has
    // to be cleared by hand, or it would be released twice.
    disp_->close(disp_);
    EXPECT_EQ(disp_, nullptr);
    block_FifoRelease(fifo_);
    fifo_ = nullptr;
  }
}

TEST_F(Display, AFrameOutsideFrameMemoryIsDrawnThroughACopy) {
  write_card({"320x240 60"});
  open_display();
  std::vector<uint8_t> heap(640 * 480 * 2);
  bool made = true;
  unit_test::wait_until(
      [&] {
        if (block_FifoCount(fifo_) < 2) {
          block_t* src = frame(kYUYV, 640, 480);
          // The assignment yields false and the negation true, so a failed allocation ends the
          // wait at once and ASSERT_TRUE(made) reports it.
          if (!src) return !(made = false);
          std::memcpy(heap.data(), src->p_buffer, heap.size());
          // With the physical address left in place, the frame would still name its frame-memory
          // buffer and the copy path would not be put to the test.
          src->phys_addr = 0;
          src->p_buffer = heap.data();
          block_FifoPut(fifo_, src);
        }
        uint32_t c[3] = {};
        disp_->get_counters(disp_, c);
        return c[0] >= 2;
      },
      10000, 25);
  ASSERT_TRUE(made);
  cv::Mat img = snapshot();
  ASSERT_FALSE(img.empty());
  expect_colour(img, 40, 120, cv::Vec3b(0, 0, 255), "left");
  expect_colour(img, 280, 120, cv::Vec3b(255, 0, 0), "right");
}

TEST_F(Display, WithoutFramesTheScreenKeepsBufferZero) {
  write_card({"320x240 60"});
  open_display();
  cv::Mat img = snapshot();
  ASSERT_FALSE(img.empty());
  // countNonZero takes a single channel only, so the 320x240 BGR image is viewed as 960x240 single
  // values; all zero means a black screen.
  EXPECT_EQ(cv::countNonZero(img.reshape(1)), 0);
  uint32_t c[3] = {};
  disp_->get_counters(disp_, c);
  EXPECT_EQ(c[0], 0u);
  EXPECT_EQ(c[1], 0u);
  // A frame of zero size is counted as flipped, not drawn.
  block_t* empty = block_Alloc(0);
  block_FifoPut(fifo_, empty);
  unit_test::wait_until([&] {
    disp_->get_counters(disp_, c);
    return c[1] != 0;
  }, 2000);
  EXPECT_EQ(c[0], 0u);
  EXPECT_EQ(c[1], 1u);
}

TEST_F(Display, ModeIndexOutsideTheListShowsNothing) {
  // Two modes make 0 and 1 valid; these are the values just below, just past and well past the
  // list.
  for (int index : {-1, 2, 7}) {
    SCOPED_TRACE(index);
    write_card({"640x480 60", "320x240 60"});
    disp_set_display_index(index);
    open_display();
    // Nothing drawn means no event to wait for, so five frames 30 ms apart give the display about
    // 150 ms to do something wrong.
    for (int i = 0; i < 5; ++i) {
      block_FifoPut(fifo_, frame(kYUYV, 64, 48));
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    uint32_t c[3] = {};
    disp_->get_counters(disp_, c);
    EXPECT_EQ(c[0], 0u);
    EXPECT_FALSE(root_.exists(kImage));
    disp_->close(disp_);
    block_FifoRelease(fifo_);
    fifo_ = nullptr;
  }
}

TEST_F(Display, OnlyOneDisplayIsOpen) {
  write_card({"320x240 60"});
  open_display();
  display_status_t st{};
  EXPECT_EQ(disp_->status(disp_, st), 0);
  EXPECT_EQ(st.input, fifo_);
  // The same request with no input succeeds after the close below, so the refusals before it come
  // from the display that is still open.
  display_open_t op{nullptr};
  EXPECT_EQ(display_open(&op), nullptr);
  disp_->stop(disp_);
  EXPECT_EQ(disp_->is_running(disp_), 0);
  EXPECT_EQ(display_open(&op), nullptr) << "stopped is still open";
  disp_->close(disp_);
  display_t* again = display_open(&op);
  ASSERT_NE(again, nullptr);
  // Started and stopped again without frames or input.
  again->start(again);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // This pointer is local and unknown to the fixture, so the test must close it itself.
  again->close(again);
  EXPECT_EQ(again, nullptr);
  EXPECT_EQ(disp_get_display_index(), 0);
}

TEST_F(Display, ModeListOfTheConnectedMonitor) {
  struct Case {
    std::vector<std::string> modes;
    bool connected;
    int result;
    std::list<std::string> texts;
  } cases[] = {
      {{"1920x1080 60"}, true, 0, {"1920x1080 @ 60 Hz"}},
      {{"1280x720 50 HD", "800x600 75"}, true, 0, {"HD @ 50 Hz", "800x600 @ 75 Hz"}},
      {{"1920x1080 60"}, false, -1, {"untouched"}},
  };
  for (const Case& c : cases) {
    write_card(c.modes, c.connected);
    // The marker shows whether the list was written: success replaces it, while a disconnected
    // monitor leaves it in place.
    std::list<std::string> list{"untouched"};
    EXPECT_EQ(disp_get_display_list(list), c.result);
    EXPECT_EQ(list, c.texts);
  }
  root_.write("/dev/dri/card1", "not a card\n");
  std::list<std::string> list;
  EXPECT_EQ(disp_get_display_list(list), -1);
}

}  // namespace
