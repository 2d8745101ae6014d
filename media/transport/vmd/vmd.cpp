// Motion detection: gray copies, frame differencing, largest changed area,
// debounce and the trigger task.
#include "vmd/vmd.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <opencv2/imgproc.hpp>

#include "framemem.h"
#include "systemlog.h"

namespace {

// Each frame passes through resize_buf, which has convert_block fill gray_ and wraps that buffer
// in a header block. The detection thread takes such blocks from input_ and runs process, which
// compares pictures, stores the motion rectangle and steps the debounce; a firing debounce may
// lead through fire_trigger to trigger_task. draw_rect later reads the stored rectangle, so
// settings and results that cross threads are atomics. A second thread only empties drain_. open
// must come before start, and stop must join the threads before the buffers and FIFOs are
// released.
constexpr uint32_t kGREY = ipu_fourcc('G', 'R', 'E', 'Y');
constexpr uint32_t kYUYV = ipu_fourcc('Y', 'U', 'Y', 'V');
// Longest wait of a worker loop before it looks at its run flag again, also used as the sleep when
// there is no FIFO.
constexpr int kTakeMs = 100;

// Heap copy of what the callback needs, so the task never touches the detector. trigger_task
// deletes it, or fire_trigger does when no task could be created.
struct trigger_args_t {
  vexa_vmd_cb_t cb;
  void* ctx;
  int32_t mux;
  int32_t event;
};

}  // namespace

// --- debounce ---

bool vmd_debounce::step(bool motion, uint32_t now_ms, int32_t start_action_ms, int32_t stop_action_sec) {
  // With start_action_ms 30 and motion at 1000, 1020 and 1040 ms, the first call enters STARTED,
  // the second sees 20 ms and waits, the third sees 40 ms and fires. The first moving picture
  // never fires by itself, even with a limit of 0.
  switch (state_) {
    case IDLE:
      if (motion) {
        state_ = STARTED;
        start_ms_ = now_ms;
      }
      return false;
    case STARTED:
      // A single picture without motion drops the start time, so the motion has to be continuous.
      if (!motion) {
        state_ = IDLE;
        return false;
      }
      // The unsigned difference stays right when the 32-bit clock wraps: from 0xFFFFFFF0 to 0x10
      // is 32 ms.
      if (static_cast<int64_t>(now_ms - start_ms_) >= static_cast<int64_t>(start_action_ms)) {
        state_ = TRIGGERED;
        return true;
      }
      return false;
    case TRIGGERED:
      if (!motion) {
        state_ = HOLD;
        hold_ms_ = now_ms;
      }
      return false;
    case HOLD:
      // hold_ms_ is not renewed by motion during the hold; motion only postpones the return to
      // IDLE. The division drops the fraction, so with 60 seconds a still picture after 59999 ms
      // is too early and one after 60000 ms ends the hold.
      if (!motion && (now_ms - hold_ms_) / 1000u >= static_cast<uint32_t>(stop_action_sec)) state_ = IDLE;
      return false;
  }
  return false;
}

// --- conversion ---

int convert_block(block_t* frame, int width, int height, void* handle, ipu_buff_t* buffer) {
  if (!frame || !buffer || width <= 0 || height <= 0 || frame->width <= 0 || frame->height <= 0) return -1;
  // The scaled copy keeps the frame's own format: size it for that format
  // (a packed 4:2:2 copy needs two bytes per pixel).
  uint64_t tmp_bytes = ipu_frame_bytes(frame->fourcc, width, height);
  // Floor of 1.5 bytes per pixel for a format whose reported size is smaller or zero: 320 x 176
  // gets at least 84480 bytes.
  const uint64_t min_bytes = static_cast<uint64_t>(width) * height * 3 / 2;
  if (tmp_bytes < min_bytes) tmp_bytes = min_bytes;
  const uint64_t src_bytes = ipu_frame_bytes(frame->fourcc, frame->width, frame->height);
  // Without a known source size neither the physical range nor the payload length below could be
  // checked.
  if (src_bytes == 0) {
    std::fprintf(stderr, "%s.%d: pass1 resize failed (%d)\n", __FUNCTION__, __LINE__, -1);
    return -1;
  }
  uint32_t src = 0;
  ipu_buff_t* src_copy = nullptr;
  // The engine takes 32-bit addresses, so the frame is read in place only when its address fits
  // and its whole length lies in frame memory. Otherwise the copy branch is tried, provided the
  // payload holds all the bytes that memcpy will read.
  if (frame->phys_addr && frame->phys_addr <= 0xFFFFFFFFull &&
      framemem_range_valid(static_cast<uint32_t>(frame->phys_addr), static_cast<size_t>(src_bytes))) {
    src = static_cast<uint32_t>(frame->phys_addr);
  } else if (frame->p_buffer && frame->i_buffer >= static_cast<int64_t>(src_bytes)) {
    // A frame outside frame memory goes in through a copy.
    src_copy = ipu_alloc(static_cast<int>(src_bytes), 1);
    if (!src_copy) {
      std::fprintf(stderr, "%s.%d: tmp_buf allocation (%zu bytes) failed\n", __FUNCTION__, __LINE__,
                   static_cast<size_t>(src_bytes));
      return -2;
    }
    std::memcpy(src_copy->buf_vaddr, frame->p_buffer, static_cast<size_t>(src_bytes));
    src = src_copy->buf_paddr;
  } else {
    std::fprintf(stderr, "%s.%d: pass1 resize failed (%d)\n", __FUNCTION__, __LINE__, -1);
    return -1;
  }
  ipu_buff_t* tmp = ipu_alloc(static_cast<int>(tmp_bytes), 1);
  if (!tmp) {
    std::fprintf(stderr, "%s.%d: tmp_buf allocation (%zu bytes) failed\n", __FUNCTION__, __LINE__,
                 static_cast<size_t>(tmp_bytes));
    if (src_copy) ipu_free(src_copy);
    return -2;
  }
  int result = 0;
  ipu_dim_t sd{frame->fourcc, static_cast<uint32_t>(frame->width), static_cast<uint32_t>(frame->height), 0, 0,
               static_cast<uint32_t>(frame->width), static_cast<uint32_t>(frame->height)};
  ipu_dim_t td{frame->fourcc, static_cast<uint32_t>(width), static_cast<uint32_t>(height), 0, 0,
               static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
  ipu_dim_t gd{kGREY, static_cast<uint32_t>(width), static_cast<uint32_t>(height), 0, 0,
               static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
  // The first pass changes only the size, the second only the format; td describes the temporary
  // buffer as target of the one and source of the other.
  int r = ipu_resize(handle, src, &sd, tmp->buf_paddr, &td, 0);
  if (r != 0) {
    std::fprintf(stderr, "%s.%d: pass1 resize failed (%d)\n", __FUNCTION__, __LINE__, r);
    result = -1;
  } else {
    r = ipu_resize(handle, tmp->buf_paddr, &td, buffer->buf_paddr, &gd, 0);
    if (r != 0) {
      std::fprintf(stderr, "%s.%d: pass2 convert->GREY failed (%d)\n", __FUNCTION__, __LINE__, r);
      result = -1;
    }
  }
  // Reached after success and after a failure of either pass, so both temporaries are given back
  // in every case.
  ipu_free(tmp);
  if (src_copy) ipu_free(src_copy);
  return result;
}

// --- vmd ---

vmd::~vmd() {
  // The threads use the FIFOs and read pixels from gray_, so they have to be joined before
  // anything is freed.
  stop();
  if (gray_) ipu_free(gray_);
  if (h_ipu_) ipu_close(h_ipu_);
  if (input_) block_FifoRelease(input_);
  if (drain_) block_FifoRelease(drain_);
}

int vmd::open(const vmd_open_t* p) {
  if (!p) return -1;
  // The FIFOs are stored before anything can fail; after a failed open the destructor still
  // releases them.
  input_ = p->input;
  drain_ = p->drain;
  width_ = p->width;
  height_ = p->height;
  aw_ = p->analysis_width;
  frame_distance_ = p->frame_distance;
  motion_sensitivity_ = p->motion_sensitivity;
  min_area_ = p->min_area;
  stop_action_sec_ = p->stop_action_sec;
  start_action_ms_ = p->start_action_ms;
  show_rect_ = p->show_rect;
  event_flags_ = p->event_flags;
  trigger_cb_ = p->trigger_cb;
  permission_cb_ = p->permission_cb;
  cb_ctx_ = p->cb_ctx;
  mux_ = p->mux;
  // Keeps the aspect ratio and rounds down to a multiple of 8: 1920 x 1080 at analysis width 320
  // gives 180, then 176. The product is 64-bit so that it cannot overflow.
  ah_ = width_ > 0 ? static_cast<int32_t>(static_cast<int64_t>(aw_) * height_ / width_) & ~7 : 0;
  // The rounding makes the two factors differ, 6.0 across and about 6.14 down in that example. For
  // a size too small they stay 0, and resize_buf and process refuse to work.
  if (aw_ >= 1 && ah_ >= 8) {
    w_mul_ = static_cast<double>(width_) / aw_;
    h_mul_ = static_cast<double>(height_) / ah_;
    std::fprintf(stderr, "%s.%d src-w(%d)xh(%d) -> dst-w(%d),h(%d) w_mul(%e),h_mul(%e)\n\r", "open", __LINE__, width_,
                 height_, aw_, ah_, w_mul_, h_mul_);
  }
  gray_ = ipu_alloc(VMD_GRAY_BUF_SIZE, 1);
  h_ipu_ = ipu_open();
  if (!gray_ || !h_ipu_) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux(%d) no gray buffer or 2D handle\n\r", __FUNCTION__, __LINE__, mux_);
    return -1;
  }
  return 0;
}

int vmd::start() {
  if (detect_task_ || drain_task_) return 0;
  // Set before the tasks exist, because a loop that finds its flag at 0 ends at once.
  detect_run_ = 1;
  drain_run_ = 1;
  detect_task_ = OS_TaskCreate(0, "vmd_detect", detect_entry, 0, this);
  drain_task_ = OS_TaskCreate(0, "vmd_drain", drain_entry, 0, this);
  if (!detect_task_ || !drain_task_) {
    // One of the two may be running already; stop joins it and resets both handles.
    stop();
    return -1;
  }
  return 0;
}

void vmd::stop() {
  // The flags are cleared before the wake-up so that a woken thread leaves its loop. Handles are
  // zeroed after the join, which makes a second call harmless.
  detect_run_ = 0;
  drain_run_ = 0;
  if (input_) block_FifoWake(input_);
  if (drain_) block_FifoWake(drain_);
  if (detect_task_) OS_TaskDelete(detect_task_);
  if (drain_task_) OS_TaskDelete(drain_task_);
  detect_task_ = 0;
  drain_task_ = 0;
  std::vector<OS_TASK> tasks;
  {
    // The detection thread is joined by now and can add no more tasks. The list is swapped out so
    // that the joins, which wait for running callbacks, happen without the lock.
    std::lock_guard<std::mutex> g(trigger_mutex_);
    tasks.swap(trigger_tasks_);
  }
  for (OS_TASK t : tasks) OS_TaskDelete(t);
}

void vmd::update(const vmd_realtime_update_t* u) {
  if (!u) return;
  // For these three a value below 1 keeps the current setting; the other four are taken as given.
  // A new frame_distance changes the history length from the next picture on.
  if (u->motion_sensitivity >= 1) motion_sensitivity_ = u->motion_sensitivity;
  if (u->min_area >= 1) min_area_ = u->min_area;
  if (u->frame_distance >= 1) frame_distance_ = u->frame_distance;
  stop_action_sec_ = u->stop_action_sec;
  start_action_ms_ = u->start_action_ms;
  event_flags_ = u->event_flags;
  show_rect_ = u->show_rect;
}

vmd_rect_t vmd::rect() const { return {rx_.load(), ry_.load(), rw_.load(), rh_.load()}; }

block_t* vmd::resize_buf(block_t* frame) {
  if (!frame || !gray_ || !h_ipu_ || aw_ < 1 || ah_ < 8) return nullptr;
  if (convert_block(frame, aw_, ah_, h_ipu_, gray_) != 0) {
    std::fprintf(stderr, "%s.%d convert_block failed\n\r", "resize_buf", __LINE__);
    return nullptr;
  }
  // A header without payload of its own: p_buffer points into gray_, so every block returned
  // shares the same pixels, and they live only as long as the detector.
  block_t* b = block_Alloc(0);
  if (!b) return nullptr;
  b->fourcc = kGREY;
  b->phys_addr = gray_->buf_paddr;
  b->p_buffer = static_cast<uint8_t*>(gray_->buf_vaddr);
  b->width = aw_;
  b->height = ah_;
  b->i_buffer = aw_ * ah_;
  b->pts = frame->pts;
  b->mux_id = frame->mux_id;
  return b;
}

void vmd::draw_rect(block_t* frame) {
  if (!show_rect_.load() || !frame || !frame->p_buffer || frame->width <= 0 || frame->height <= 0) return;
  if (frame->fourcc != kYUYV) return;
  // YUYV takes two bytes per pixel; a positive payload length below that would let the drawing run
  // past the data.
  if (frame->i_buffer > 0 && static_cast<int64_t>(frame->width) * frame->height * 2 > frame->i_buffer) return;
  const vmd_rect_t r = rect();
  // process stores zeros when nothing moves, which means no rectangle here.
  if (r.width <= 0 || r.height <= 0) return;
  // The matrix wraps the frame's own bytes, so drawing changes the frame in place. Channel 0 is
  // luma and channel 1 alternates between U and V, hence the line has luma 0 and both chroma
  // values 255.
  cv::Mat img(frame->height, frame->width, CV_8UC2, frame->p_buffer);
  cv::rectangle(img, cv::Point(r.x, r.y), cv::Point(r.x + r.width, r.y + r.height), cv::Scalar(0, 255), 4, cv::LINE_8);
}

bool vmd::process(const uint8_t* gray, uint32_t now_ms) {
  if (!gray || aw_ < 1 || ah_ < 8) return false;
  const cv::Mat view(ah_, aw_, CV_8UC1, const_cast<uint8_t*>(gray));
  cv::Mat smooth;
  cv::GaussianBlur(view, smooth, cv::Size(21, 21), 0, 0, cv::BORDER_REFLECT_101);
  const size_t distance = static_cast<size_t>(frame_distance_.load() > 0 ? frame_distance_.load() : 1);
  // With distance 5 the first four pictures are only stored; the fifth is stored and compared with
  // the first, leaving four. After the distance is raised, calls return early until the queue has
  // refilled, and motion and rectangle keep their last values. After it is lowered, pictures are
  // not stored until the queue has shrunk.
  if (history_.size() < distance) history_.emplace_back(smooth.data, smooth.data + smooth.total());
  if (history_.size() < distance) return false;
  // Moved out because `before` only points at these bytes and needs them after the pop.
  std::vector<uint8_t> old = std::move(history_.front());
  history_.pop_front();
  const cv::Mat before(ah_, aw_, CV_8UC1, old.data());
  cv::Mat diff, mask;
  cv::absdiff(before, smooth, diff);
  // Strictly greater counts: with 15, a difference of 15 is ignored and 16 is marked. A higher
  // setting therefore reacts less.
  cv::threshold(diff, mask, motion_sensitivity_.load(), 255, cv::THRESH_BINARY);
  // Two rounds grow each spot by 2 pixels on every side, joining fragments close to each other. A
  // lone pixel becomes 5 x 5, whose contour area is 16 since contours run through pixel centres.
  cv::dilate(mask, mask, cv::Mat::ones(3, 3, CV_8U), cv::Point(-1, -1), 2);
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(mask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
  double best = 0;
  int best_i = -1;
  for (size_t i = 0; i < contours.size(); ++i) {
    const double a = cv::contourArea(contours[i]);
    if (a > best) {
      best = a;
      best_i = static_cast<int>(i);
    }
  }
  last_area_ = best;
  const bool moving = best_i >= 0 && best > static_cast<double>(min_area_.load());
  if (moving) {
    const cv::Rect br = cv::boundingRect(contours[static_cast<size_t>(best_i)]);
    // Back to source pixels, rounded down to multiples of 8: x 50 with factor 6.0 gives 300,
    // stored as 296.
    rx_ = static_cast<int32_t>(br.x * w_mul_) & ~7;
    ry_ = static_cast<int32_t>(br.y * h_mul_) & ~7;
    rw_ = static_cast<int32_t>(br.width * w_mul_) & ~7;
    rh_ = static_cast<int32_t>(br.height * h_mul_) & ~7;
  } else {
    rx_ = ry_ = rw_ = rh_ = 0;
  }
  motion_ = moving;
  if (!debounce_.step(moving, now_ms, start_action_ms_.load(), stop_action_sec_.load())) return false;
  triggers_++;
  // The count and the return value do not depend on the flags; only the callback needs the bit of
  // value 2.
  if (event_flags_.load() & 2) fire_trigger();
  return true;
}

void vmd::fire_trigger() {
  event_ = 1;
  if (!trigger_cb_) return;
  auto* a = new trigger_args_t{trigger_cb_, cb_ctx_, mux_, event_.load()};
  std::lock_guard<std::mutex> g(trigger_mutex_);
  // Tasks of earlier episodes that have ended are joined here.
  for (auto it = trigger_tasks_.begin(); it != trigger_tasks_.end();) {
    // Only ended tasks are joined, so a slow callback of an earlier episode does not hold up
    // detection, and the list does not grow without end.
    if (!OS_IsTaskRunning(*it)) {
      OS_TaskDelete(*it);
      it = trigger_tasks_.erase(it);
    } else {
      ++it;
    }
  }
  OS_TASK t = OS_TaskCreate(4096, "vmd_trigger", trigger_task, 1, a);
  if (t) {
    trigger_tasks_.push_back(t);
  } else {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux(%d) cannot start trigger task\n\r", __FUNCTION__, __LINE__, mux_);
    delete a;
  }
}

void* vmd::trigger_task(void* arg) {
  auto* a = static_cast<trigger_args_t*>(arg);
  // An exception must not leave the task body; caught here, it also lets the arguments be deleted.
  try {
    a->cb(a->ctx, a->mux, a->event);
  } catch (...) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d trigger callback failed mux(%d)\n\r", __FUNCTION__, __LINE__, a->mux);
  }
  delete a;
  return nullptr;
}

void* vmd::detect_entry(void* self) {
  static_cast<vmd*>(self)->detect();
  return nullptr;
}

void* vmd::drain_entry(void* self) {
  static_cast<vmd*>(self)->drain();
  return nullptr;
}

void vmd::detect() {
  while (detect_run_) {
    if (!input_) {
      OS_MSleep(kTakeMs);
      continue;
    }
    block_t* b = block_FifoGetTimeout(input_, kTakeMs);
    if (!b) continue;
    try {
      // process reads analysis width x height bytes without knowing the block's size, so a block
      // of another size is released unread.
      if (b->p_buffer && b->width == aw_ && b->height == ah_) process(b->p_buffer, OS_GetKHClock());
    } catch (const std::exception& e) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux(%d) analysis failed: %s\n\r", __FUNCTION__, __LINE__, mux_, e.what());
    }
    block_Release(b);
  }
}

void vmd::drain() {
  while (drain_run_) {
    if (!drain_) {
      OS_MSleep(kTakeMs);
      continue;
    }
    block_t* b = block_FifoGetTimeout(drain_, kTakeMs);
    // The pictures are not looked at; releasing them keeps the connected FIFO from filling up and
    // holding on to blocks.
    if (b) block_Release(b);
  }
}
