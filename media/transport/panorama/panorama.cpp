// Panorama merge of three camera pictures.
#include "panorama/panorama.h"
#include "fqueue/fqueue.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "block.h"
#include "systemlog.h"
#include "unit_paths.h"

namespace {

// Joins the frames of three cameras into one canvas on a merge thread. A layout arrives through
// setNewParams() as a pending copy plus the changed_ flag; at the next frame the thread calls
// applyLayout(), which makes it current and turns it into a source and a destination crop for each
// camera. blit() uses these crops for the arriving frames, and once all three cameras have been
// seen the canvas goes to output_ and the next buffer of the ring is taken. pending_mutex_ guards
// the pending layout, while canvas sizes and counters are atomics.
constexpr int kTakeMs = 100;
constexpr int kCanvasAlign = 1024;
constexpr mode_t kDirMode = 0755;
const char* const kRecordDir = "/record/panorama";

int clampi(int v, int lo, int hi) { return std::max(lo, std::min(v, hi)); }

// Whether a crop lies inside its surface (what the 2D engine would refuse).
bool crop_inside(const ipu_dim_t& d) {
  // The unsigned crop fields are read back as signed: a width of -16, stored as 4294967280,
  // becomes -16 again and is refused. The 64-bit sums cannot wrap.
  const int64_t x = static_cast<int32_t>(d.crop_x), y = static_cast<int32_t>(d.crop_y);
  const int64_t w = static_cast<int32_t>(d.crop_w), h = static_cast<int32_t>(d.crop_h);
  return x >= 0 && y >= 0 && w > 0 && h > 0 && x + w <= d.width && y + h <= d.height;
}

}  // namespace

panorama::panorama(int mux, int stream_id) : mux_(mux), stream_id_(stream_id) {
  // -1 lies outside the region table, so updateMuxRegions() refuses all three cameras until a
  // layout is set.
  cur_.muxes[0] = cur_.muxes[1] = cur_.muxes[2] = -1;
  pending_ = cur_;
}

panorama::~panorama() {
  stop();
  regions_.clear();
}

void panorama::setCanvasParams(int width, int height, int colour) {
  canvas_w_ = width;
  canvas_h_ = height;
  canvas_colour_ = colour;
}

void panorama::setNewParams(const panorama_params_t& p) {
  {
    std::lock_guard<std::mutex> g(pending_mutex_);
    for (int i = 0; i < 3; ++i) pending_.muxes[i] = p.muxes[i];
    pending_.x1 = p.x1;
    pending_.y1 = p.y1;
    pending_.x2 = p.x2;
    pending_.y2 = p.y2;
    pending_.sub_roi_x = p.sub_roi_x;
    pending_.sub_roi_y = p.sub_roi_y;
  }
  // Raised after the layout is complete, so the merge thread cannot clear the flag and then pick
  // up the old layout.
  changed_ = true;
}

void panorama::updateParams() {
  std::lock_guard<std::mutex> g(pending_mutex_);
  cur_ = pending_;
}

bool panorama::comparePoints() const {
  std::lock_guard<std::mutex> g(pending_mutex_);
  return cur_.x1 == pending_.x1 && cur_.y1 == pending_.y1 && cur_.x2 == pending_.x2 && cur_.y2 == pending_.y2;
}

int panorama::start() {
  if (task_) return 0;
  running_ = true;
  task_ = OS_TaskCreate(0, "panorama", task_entry, 0, this);
  if (!task_) {
    running_ = false;
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux(%d) no merge thread\n\r", __FUNCTION__, __LINE__, mux_);
    return -1;
  }
  return 0;
}

void panorama::stop() {
  running_ = false;
  // Only a running thread waits on the input: a stopped merge may outlive
  // its FIFOs.
  if (!task_) return;
  if (input_) block_FifoWake(input_);
  OS_TaskDelete(task_);
  task_ = 0;
}

bool panorama::computeOverlapRect(Rect& r) const {
  const int cw = canvas_w_.load(), ch = canvas_h_.load();
  r = Rect{0, 0, 0, 0};
  if (cw < 1 || ch < 1) {
    std::printf("%s.%d canvas invalid (%d x %d)\n\r", "computeOverlapRect", __LINE__, cw, ch);
    return false;
  }
  const int px[3] = {0, cur_.x1, cur_.x2}, py[3] = {0, cur_.y1, cur_.y2};
  // Vertically the three pictures are intersected, horizontally they are united. On a 2000x600
  // canvas with the points (700, 10) and (1400, -6) the tops are 0, 10, 0 and the bottoms 576,
  // 586, 570, so the band runs from 10 to 570; the right edge 2120 is clamped to 2000 and the
  // result is {0, 10, 2000, 560}.
  int top = 0, bottom = ch, L = cw, R = 0;
  for (int i = 0; i < 3; ++i) {
    const int l = clampi(px[i], 0, cw), rr = clampi(px[i] + PANORAMA_TILE_W, 0, cw);
    const int t = clampi(py[i], 0, ch), b = clampi(py[i] + PANORAMA_TILE_H, 0, ch);
    top = std::max(top, t);
    bottom = std::min(bottom, b);
    L = std::min(L, l);
    R = std::max(R, rr);
  }
  if (top >= bottom) {
    std::printf("%s.%d NO common vertical band (top=%d, bottom=%d)\n\r", "computeOverlapRect", __LINE__, top, bottom);
    return false;
  }
  L = clampi(L, 0, cw);
  R = std::min(R, cw);
  if (R <= 0 || L >= R) {
    std::printf("%s.%d invalid horizontal union after clamp L=%d R=%d\n\r", "computeOverlapRect", __LINE__, L, R);
    return false;
  }
  r = Rect{L, top, R - L, bottom - top};
  return true;
}

int panorama::getWidth(int band_width, int mux) const {
  // Each camera is shown up to where the next one starts, so an overlap goes to the picture on the
  // right. With x1 = 700, x2 = 1400 and a band 2000 wide the widths are 700, 700 and 600.
  if (mux == cur_.muxes[0]) return std::min(PANORAMA_TILE_W, cur_.x1);
  if (mux == cur_.muxes[1]) return std::min(cur_.x2, cur_.x1 + PANORAMA_TILE_W) - cur_.x1;
  if (mux == cur_.muxes[2]) return std::min(band_width, cur_.x2 + PANORAMA_TILE_W) - cur_.x2;
  return -1;
}

int panorama::updateMuxRegions(int mux, int w, int h, uint32_t fourcc) {
  Rect b;
  if (!computeOverlapRect(b)) {
    std::printf("%s.%d error\n\r", __FUNCTION__, __LINE__);
    return 0;
  }
  if (mux < 0 || mux >= PANORAMA_MUX_SLOTS) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux(%d) outside the region table\n\r", __FUNCTION__, __LINE__, mux);
    return 0;
  }
  const int mx = margin_x_, my = margin_y_;
  const int cam = mux == cur_.muxes[0] ? 0 : mux == cur_.muxes[1] ? 1 : 2;
  const int cam_y = cam == 0 ? 0 : cam == 1 ? cur_.y1 : cur_.y2;
  const int crop_w = getWidth(b.width, mux) - 2 * mx;
  const int crop_h = b.height - 2 * my;
  muxRegions r;
  r.mux = mux;
  // b.y - cam_y turns the band's top from canvas rows into camera rows: with the band at 10 and
  // the right camera at -6, its crop starts 16 rows down, plus my.
  r.src = ipu_dim_t{fourcc, static_cast<uint32_t>(w), static_cast<uint32_t>(h), static_cast<uint32_t>(mx),
                    static_cast<uint32_t>(my + (b.y - cam_y)), static_cast<uint32_t>(crop_w),
                    static_cast<uint32_t>(crop_h)};
  int dx = 0;
  // shift_ adds up the margins cropped so far, so the calls must come in the order left, middle,
  // right, and the left one restarts it. With x1 = 700, x2 = 1400, a band 2000 wide and mx = 8 the
  // crop widths are 684, 684 and 584, and dx is 0, 700 - 16 = 684 and 1400 - 32 = 1368, which
  // leaves no gap. A negative X is passed on and later refused by blit().
  if (cam == 0) {
    shift_ = 0;
  } else {
    const int X = cam == 1 ? cur_.x1 : cur_.x2;
    if (X > 0) {
      shift_ += 2 * mx;
      dx = X - shift_;
    } else if (X == 0) {
      shift_ = 0;
    } else {
      dx = X;
    }
  }
  r.dst = ipu_dim_t{fourcc, static_cast<uint32_t>(canvas_w_.load()), static_cast<uint32_t>(canvas_h_.load()),
                    static_cast<uint32_t>(dx), 0, static_cast<uint32_t>(crop_w), static_cast<uint32_t>(crop_h)};
  std::printf("%s.%d mux:%d: SRC: %dx%d, crop(%d,%d,%d,%d),\n\rDST: %dx%d, crop(%d,%d,%d,%d)\n\r", __FUNCTION__,
              __LINE__, mux, w, h, static_cast<int>(r.src.crop_x), static_cast<int>(r.src.crop_y), crop_w, crop_h,
              static_cast<int>(r.dst.width), static_cast<int>(r.dst.height), dx, 0, crop_w, crop_h);
  if (regions_.size() < PANORAMA_MUX_SLOTS) regions_.resize(PANORAMA_MUX_SLOTS);
  regions_[static_cast<size_t>(mux)] = r;
  return b.height;
}

const panorama::muxRegions* panorama::region(int mux) const {
  // A slot whose stored mux is still -1 was never filled, so it yields null just like an index out
  // of range.
  if (mux < 0 || static_cast<size_t>(mux) >= regions_.size() || regions_[static_cast<size_t>(mux)].mux != mux)
    return nullptr;
  return &regions_[static_cast<size_t>(mux)];
}

void panorama::clearAllBuffers(std::vector<ipu_buff_t*>& buffers, int count, int size) {
  const size_t words = static_cast<size_t>(std::max(0, size)) / 4;
  for (int i = 0; i < count && static_cast<size_t>(i) < buffers.size(); ++i) {
    auto* p = static_cast<uint32_t*>(buffers[static_cast<size_t>(i)]->buf_vaddr);
    std::fill(p, p + words, PANORAMA_BLACK_YUYV);
  }
}

int panorama::create_file_name(char* text, size_t size) {
  const time_t now = time(nullptr);
  struct tm t {};
  if (!text || size == 0 || !localtime_r(&now, &t)) {
    std::printf("%s.%d error can't create record name\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  std::snprintf(text, size, "D%04d_%02d_%02dT%02d_%02d_%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                t.tm_min, t.tm_sec);
  return 0;
}

void panorama::get_counters(counters_t* c) const {
  if (!c) return;
  c->in_frames = in_frames_.load();
  c->blits = blits_.load();
  c->outputs = outputs_.load();
  c->dropped = dropped_.load();
}

int panorama::blit(void* handle, const block_t* f, const ipu_buff_t* canvas) {
  const muxRegions* r = region(f->mux_id);
  if (!r || f->phys_addr == 0 || f->phys_addr > UINT32_MAX) return -1;
  ipu_dim_t s = r->src, d = r->dst;
  // The layout was computed for the frame size of its first frame.
  s.fourcc = d.fourcc = f->fourcc;
  s.width = static_cast<uint32_t>(f->width);
  s.height = static_cast<uint32_t>(f->height);
  // The source crop is checked against this frame's size, not the layout's: a crop that reaches
  // row 562 is refused for a frame of 480 lines.
  if (!crop_inside(s) || !crop_inside(d)) return -1;
  return ipu_resize(handle, static_cast<uint32_t>(f->phys_addr), &s, canvas->buf_paddr, &d, 0);
}

int panorama::applyLayout(int w, int h, uint32_t fourcc) {
  updateParams();
  // Must precede updateMuxRegions(), which reads the margins from these members.
  margin_x_ = cur_.sub_roi_x;
  margin_y_ = cur_.sub_roi_y;
  int band = 0;
  for (int i = 0; i < 3; ++i) band = updateMuxRegions(cur_.muxes[i], w, h, fourcc);
  // An invalid layout keeps the regions and the output size in force, so
  // frames keep flowing.
  if (band > 0) {
    out_height_ = band;
    out_width_ = canvas_w_.load();
  }
  return band;
}

void* panorama::task_entry(void* self) {
  auto* p = static_cast<panorama*>(self);
  // An exception must not leave the thread's entry function, so a failure is logged and the thread
  // ends.
  try {
    p->managePanoramaMerge();
  } catch (...) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux(%d) merge thread failed\n\r", __FUNCTION__, __LINE__, p->mux_);
  }
  return nullptr;
}

void panorama::managePanoramaMerge() {
  const capture_ext_params_t ext = ext_;
  // --- frame queue to an outside process (record 40 mode != 0) ---
  // Every merged canvas also goes to the outside process (null: mode 0 or
  // no sender could be set up, logged by the frame queues).
  struct sender_end {
    tx_physq* q;
    // Runs on each way out of the function, the early return and exceptions included.
    ~sender_end() { fq_sender_close(q); }
  } fq{fq_sender_open(mux_, ext)};
  // --- end frame queue ---
  const int cw = canvas_w_.load(), chh = canvas_h_.load();
  // Four bytes a pixel, then rounded up to a multiple of 1024: 2000x600 gives 4800000 and a size
  // of 4800512. The buffers keep this size until the thread ends, even if the canvas is changed.
  const int64_t raw = 4LL * std::max(0, cw) * std::max(0, chh);
  const int size = static_cast<int>((raw + kCanvasAlign - 1) / kCanvasAlign * kCanvasAlign);
  std::vector<ipu_buff_t*> bufs;
  void* h = nullptr;
  if (size > 0 && raw < INT32_MAX / 2) {
    for (int i = 0; i < PANORAMA_BUFFERS; ++i) {
      ipu_buff_t* b = ipu_alloc(size, 1);
      if (!b) break;
      std::memset(b->buf_vaddr, 0x80, static_cast<size_t>(size));
      bufs.push_back(b);
    }
    h = ipu_open();
  }
  if (bufs.size() != PANORAMA_BUFFERS || !h) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux(%d) no canvas (%d x %d) or 2D engine\n\r", __FUNCTION__, __LINE__, mux_,
                    cw, chh);
    for (ipu_buff_t*& b : bufs) ipu_free(b);
    if (h) ipu_close(h);
    // The sources keep delivering until the stage stops: give their frames back.
    while (running_.load()) block_Release(block_FifoGetTimeout(input_, kTakeMs));
    return;
  }
  const std::string dir = unit_path(kRecordDir);
  if (mkdir(dir.c_str(), kDirMode) != 0 && errno != EEXIST) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d mkdir %s failed errno(%d)\n\r", __FUNCTION__, __LINE__, kRecordDir, errno);
  }
  // Starting with an empty table and the flag raised makes the first frame compute the regions,
  // which need its size and fourcc.
  regions_.assign(PANORAMA_MUX_SLOTS, muxRegions{});
  changed_ = true;
  size_t cur = 0;
  uint32_t seen = 0;
  while (running_.load()) {
    block_t* f = block_FifoGetTimeout(input_, kTakeMs);
    if (!f) continue;
    in_frames_++;
    uint32_t wanted = 0;
    {
      std::lock_guard<std::mutex> g(pending_mutex_);
      // One bit for each camera: muxes 3, 5 and 6 give 8 + 32 + 64 = 104.
      for (int m : cur_.muxes) wanted |= 1u << (static_cast<unsigned>(m) % 32);
    }
    seen |= 1u << (static_cast<unsigned>(f->mux_id) % 32);
    // The exchange reads and clears the flag in one step before the layout is copied, so a layout
    // stored meanwhile raises it again and is applied at the next frame.
    if (changed_.exchange(false)) {
      applyLayout(f->width, f->height, f->fourcc);
      wanted = 0;
      for (int m : cur_.muxes) wanted |= 1u << (static_cast<unsigned>(m) % 32);
      clearAllBuffers(bufs, PANORAMA_BUFFERS, size);
      // The cleared canvas holds no camera yet: all three must contribute
      // again before it goes out.
      seen = 1u << (static_cast<unsigned>(f->mux_id) % 32);
    }
    if (blit(h, f, bufs[cur]) == 0) {
      blits_++;
    } else {
      dropped_++;
    }
    // A canvas grown by a layout change past the buffers made at start is
    // never handed on: its frame would reach past the buffer.
    const int64_t out_bytes = int64_t{out_width_} * out_height_ * 2;
    const bool fits = out_height_ > 0 && out_width_ > 0 && out_bytes <= size;
    // While the output is full, cur and seen stay as they are and newer frames are drawn over the
    // same canvas, so a slow consumer gets fewer but fresher pictures.
    if ((seen & wanted) == wanted && fits && output_ && block_FifoCount(output_) < PANORAMA_MAX_QUEUED) {
      block_t* b = block_Alloc(0);
      if (b) {
        b->fourcc = f->fourcc;
        b->user_e = f->user_e;
        b->mux_id = 0;
        b->width = out_width_;
        b->height = out_height_;
        b->i_buffer = static_cast<int32_t>(out_bytes);
        // The block has no payload of its own and points into the ring; this buffer is drawn on
        // again after the other nine have had their turn.
        b->phys_addr = bufs[cur]->buf_paddr;
        b->p_buffer = static_cast<uint8_t*>(bufs[cur]->buf_vaddr);
        b->pts = f->pts;
        if (fq.q) fq_sender_send(fq.q, b);  // copies; the block goes on
        block_FifoPut(output_, b);
        outputs_++;
      }
      cur = (cur + 1) % bufs.size();
      seen = 0;
    }
    // Comes last because the output header above still takes its fourcc, user_e and pts from this
    // frame.
    block_Release(f);
  }
  for (ipu_buff_t*& b : bufs) ipu_free(b);
  ipu_close(h);
}
