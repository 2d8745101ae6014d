// Fan-out of captured frames to the views, the generated picture, and the
// demultiplexer of line-multiplexed bridge inputs.
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "capture/capture.h"
#include "systemlog.h"

namespace {

// Hands each picture to the views of its channel. transmit_copy walks the views under the
// task-list mutex, applies pacing, converts where a view asks for it, and gives each FIFO with
// room a small block that points at shared pixels. The demultiplexer thread sorts the rows of an
// interleaved input into one picture per channel and sends finished ones the same way, as does the
// generated picture. Conversion and demultiplexer buffers are reused in a ring, so a consumer must
// finish with a frame before the ring comes round.
struct lock_t {
  explicit lock_t(OS_SEMAPHORE m) : m_(m) { pthread_mutex_lock(m_); }
  ~lock_t() { pthread_mutex_unlock(m_); }
  lock_t(const lock_t&) = delete;
  lock_t& operator=(const lock_t&) = delete;
  OS_SEMAPHORE m_;
};

constexpr uint32_t kYUYV = ipu_fourcc('Y', 'U', 'Y', 'V');
constexpr uint32_t kNV12 = ipu_fourcc('N', 'V', '1', '2');

// Creates the conversion pool with buffers of `bytes` (what the conversions of
// the stream need, at most CAPTURE_POOL_BUF_SIZE); called under the task-list
// mutex. A pool made for smaller pictures is retired, not freed: delivered
// blocks may still point at its buffers until the device closes.
void alloc_buff_pool(capture_handle_t* p, int bytes) {
  if (p->buff_pool) {
    for (int i = 0; i < p->buf_count; ++i)
      if (p->buff_pool[i]) p->retired_pool.push_back(p->buff_pool[i]);
    delete[] p->buff_pool;
  }
  // The entries start as null, so a failed ipu_alloc leaves a null that convert_for_view checks
  // for.
  p->buff_pool = new ipu_buff_t*[static_cast<size_t>(p->buf_count)]();
  p->pool_index = 0;
  p->pool_buf_size = bytes;
  if (!p->h_ipu) {
    p->h_ipu = ipu_open();
    std::printf("%s.%d +++ p_sys(0x%x) h_ipu(0x%x)\n\r", __FUNCTION__, __LINE__,
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)),
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(p->h_ipu)));
  }
  for (int i = 0; i < p->buf_count; ++i) {
    p->buff_pool[i] = ipu_alloc(bytes, 0);
    // Colour 0 gives Y 0 and U, V 128, which is black, so the borders around a centred picture do
    // not start as random memory.
    if (p->buff_pool[i]) fill_color(static_cast<uint8_t*>(p->buff_pool[i]->buf_vaddr), 0, bytes);
  }
}

// Moves the view's deadline as it decides, so it may be called only once per view and frame. The
// signed difference stays right when the 32-bit clock wraps.
bool pacing_skips(video_capture_t* v) {
  if (v->interval_ms <= 0) return false;
  const uint32_t now = OS_GetKHClock();
  const int32_t ahead = static_cast<int32_t>(v->next_due - now);
  // Frames slower than a second apart pull the deadline to now and are
  // delivered (judged against the pulled deadline none would be); a deadline
  // far ahead is pulled to now and this frame skipped.
  if (ahead < -1000) {
    v->next_due = now + static_cast<uint32_t>(v->interval_ms);
    return false;
  }
  if (ahead > 1000) v->next_due = now;
  // With next_due 1000 and an interval of 100, a frame at 1004 is skipped and one at 1005 is
  // delivered, which makes the next deadline 1100. Adding to the deadline and not to now keeps
  // late frames from slowing the rate.
  if (now - 5u < v->next_due) return true;
  v->next_due += static_cast<uint32_t>(v->interval_ms);
  return false;
}

// Converts src for the view into the next pool buffer; null when the source
// itself is to be delivered.
block_t* convert_for_view(capture_handle_t* p, video_capture_t* v, block_t* src) {
  const bool nv12 = src->fourcc == kNV12;
  const bool conv = nv12 || v->fit || (v->resize && (src->width != v->out_width || src->height != v->out_height));
  if (!conv) return nullptr;
  if (p->buf_count <= 0) return nullptr;

  int cw = src->width, ch = src->height;
  int x = 0, y = 0, sw = src->width, sh = src->height;
  // The picture is shrunk per axis to fit but never enlarged, and is centred: 640x480 on 720x576
  // lands at x 40, y 48, while 1280x720 fills the canvas. Without fit the canvas keeps the source
  // size.
  if (v->fit) {
    cw = v->out_width;
    ch = v->out_height;
    if (!nv12 && !v->resize && src->width == cw && src->height == ch) return nullptr;
    if (sw > cw) sw = cw;
    else x = (cw - sw) / 2;
    if (sh > ch) sh = ch;
    else y = (ch - sh) / 2;
  }
  // YUYV takes two bytes per pixel. The product is formed in 64 bits because large sizes would
  // overflow an int; a canvas that is too big means the source is delivered unconverted.
  if (cw <= 0 || ch <= 0 || static_cast<int64_t>(cw) * ch * 2 > CAPTURE_POOL_BUF_SIZE) return nullptr;
  if (!p->buff_pool || cw * ch * 2 > p->pool_buf_size) alloc_buff_pool(p, cw * ch * 2);
  ipu_buff_t* dst = p->buff_pool[p->pool_index];
  if (!dst) return nullptr;
  ipu_dim_t sd{src->fourcc, static_cast<uint32_t>(src->width), static_cast<uint32_t>(src->height), 0, 0,
               static_cast<uint32_t>(src->width), static_cast<uint32_t>(src->height)};
  ipu_dim_t dd{kYUYV, static_cast<uint32_t>(cw), static_cast<uint32_t>(ch), static_cast<uint32_t>(x),
               static_cast<uint32_t>(y), static_cast<uint32_t>(sw), static_cast<uint32_t>(sh)};
  if (ipu_resize(p->h_ipu, static_cast<uint32_t>(src->phys_addr), &sd, dst->buf_paddr, &dd, 0) != 0) {
    std::printf("%s.%d ERROR scall fail\n\r", __FUNCTION__, __LINE__);
    return nullptr;
  }
  block_t* b = block_Alloc(0);
  if (!b) return nullptr;
  b->fourcc = kYUYV;
  b->width = cw;
  b->height = ch;
  b->user_e = src->user_e;
  b->pts = src->pts;
  b->user_k = src->user_k;
  b->i_buffer = cw * ch * 2;
  b->phys_addr = dst->buf_paddr;
  b->p_buffer = static_cast<uint8_t*>(dst->buf_vaddr);
  b->stream_id = 0;
  // Moves on only after success, so a failed conversion uses the same buffer again. A buffer is
  // overwritten after buf_count further conversions.
  p->pool_index = (p->pool_index + 1) % p->buf_count;
  return b;
}

}  // namespace

// A positive depth wins. Otherwise the limit follows the views: 1, 2 and 3 give the same number, 4
// gives 5, 5 gives 7.
int capture_queue_limit(int fifo_depth, int views) {
  if (fifo_depth > 0) return fifo_depth;
  if (views <= 1) return 1;
  if (views == 4) return 5;
  if (views >= 5) return views + 2;
  return views;
}

// Writes groups of four YUYV pixels, with fractions cut off: red 0xFF0000 gives Y 76, U 84, V 255.
// A size that is no multiple of 8 is rounded down, so of 20 bytes 16 are written.
void fill_color(uint8_t* buffer, uint32_t rgb, int size) {
  if (!buffer || size <= 0) return;
  const int r = static_cast<int>((rgb >> 16) & 0xFF), g = static_cast<int>((rgb >> 8) & 0xFF),
            b = static_cast<int>(rgb & 0xFF);
  const auto yv = static_cast<uint8_t>(static_cast<int>(0.299 * r + 0.587 * g + 0.114 * b));
  const auto uv = static_cast<uint8_t>(static_cast<int>(-0.169 * r - 0.331 * g + 0.5 * b + 128));
  const auto vv = static_cast<uint8_t>(static_cast<int>(0.5 * r - 0.419 * g - 0.081 * b + 128));
  const uint8_t group[8] = {yv, uv, yv, vv, yv, uv, yv, vv};
  const int n = size & ~7;
  for (int i = 0; i < n; i += 8) std::memcpy(buffer + i, group, 8);
}

// Relies on buf_count being the same as when the pool was made. Blocks that still point at these
// buffers must not be read afterwards.
void free_buff_pool(capture_handle_t* p) {
  if (p->buff_pool) {
    for (int i = 0; i < p->buf_count; ++i)
      if (p->buff_pool[i]) ipu_free(p->buff_pool[i]);
    delete[] p->buff_pool;
    p->buff_pool = nullptr;
  }
  for (ipu_buff_t*& b : p->retired_pool) ipu_free(b);
  p->retired_pool.clear();
  p->pool_buf_size = 0;
  if (p->h_ipu) ipu_close(p->h_ipu);
  p->h_ipu = nullptr;
}

// Takes over the block on every path and sets the caller's pointer to null. The mutex is held
// during conversion and the vmd calls, so those must not call back into an operation that takes
// it.
void transmit_copy(capture_handle_t* p, int channel, block_t*& block) {
  if (!block) return;
  {
    lock_t g(capture_task_list_mutex());
    const int limit = capture_queue_limit(p->fifo_depth, static_cast<int>(p->views.size()));
    // Frames held at most: per FIFO its limit and the one its consumer works
    // on, plus the one the element works on (the capture task copies a frame
    // only once the previous one is through here).
    int held = 1;
    // One view with one FIFO and a limit of 1 gives 1 + 2 = 3; two such views with a limit of 2
    // give 1 + 3 + 3 = 7.
    for (video_capture_t* v : p->views) held += static_cast<int>(v->out_fifos.size()) * (limit + 1);
    p->copy_cap = held;
    // A frame in a copy buffer stays put while any delivered block points at it.
    const bool tracked = capture_is_copy_block(block);
    auto has_room = [limit](block_fifo_t* f) { return f && block_FifoCount(f) < limit; };
    for (video_capture_t* v : p->views) {
      if (v->mch_id != channel) continue;
      if (pacing_skips(v)) continue;
      if (v->vmd_on && v->vmd && v->vmd->resize_buf) {
        // Done before the check for room, so vmd_fifo still gets its picture when the view's own
        // FIFOs are full.
        block_t* small = v->vmd->resize_buf(v->vmd->ctx, block);
        if (small) {
          if (v->vmd_fifo) block_FifoPut(v->vmd_fifo, small);
          else block_Release(small);
        }
      }
      capture_fq_exchange(p, block);  // frame queues to an outside process
      // With every FIFO of the view full the frame is dropped here: it is not
      // converted either, so the conversion pool turns only with delivered
      // frames and never writes over one a consumer still holds.
      if (std::none_of(v->out_fifos.begin(), v->out_fifos.end(), has_room)) {
        // Dropped frames count here too, so out_count is not the number delivered.
        p->out_count = p->out_count + 1;
        continue;
      }
      block_t* converted = convert_for_view(p, v, block);
      block_t* out = converted ? converted : block;
      if (v->vmd_on && v->vmd_draw && v->vmd && v->vmd->draw_rect) v->vmd->draw_rect(v->vmd->ctx, out);
      p->out_count = p->out_count + 1;
      for (block_fifo_t* f : v->out_fifos) {
        if (!has_room(f)) continue;
        // A reference block keeps the copy buffer from being reused until the consumer releases
        // it. Converted pictures and other sources get a plain header, which holds no claim on the
        // pixels.
        block_t* nb = tracked && out == block ? capture_ref_block(block) : block_Alloc(0);
        if (!nb) continue;
        nb->fourcc = out->fourcc;
        nb->user_e = out->user_e;
        nb->width = out->width;
        nb->height = out->height;
        nb->i_buffer = out->i_buffer;
        nb->user_k = out->user_k;
        nb->phys_addr = out->phys_addr;
        nb->p_buffer = out->p_buffer;
        nb->pts = nb->capture_time = out->pts;
        nb->mux_id = v->mux_id;
        nb->stream_id = 0;
        block_FifoPut(f, nb);
      }
      if (converted) block_Release(converted);
    }
  }
  // Drops only the element's own reference; reference blocks in the FIFOs keep a copy buffer
  // alive.
  block_Release(block);
  block = nullptr;
}

void copy_virtual_bitmap(capture_handle_t* p, int channel) {
  virtual_frame_t* vf = p->p_vframe;
  const bool ok = vf && vf->width >= 100 && vf->width <= 1920 && vf->height >= 100 && vf->height <= 2304 &&
                  vf->bitmap && vf->bitmap->buf_vaddr &&
                  static_cast<int64_t>(vf->width) * vf->height * 2 <= CAPTURE_POOL_BUF_SIZE;
  if (!ok) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d Worng virtual buffer w(%d),h(%d) vaddr(0x%x)\n\r", __FUNCTION__, __LINE__,
                    vf ? vf->width : 0, vf ? vf->height : 0,
                    vf && vf->bitmap ? static_cast<unsigned>(reinterpret_cast<uintptr_t>(vf->bitmap->buf_vaddr)) : 0u);
    return;
  }
  block_t* b = block_Alloc(0);
  if (!b) return;
  // No capture stands behind this picture, so it is stamped with the current clock. The block
  // points straight at the shared bitmap without copying it.
  b->pts = b->capture_time = static_cast<int64_t>(OS_GetMHClock());
  b->fourcc = vf->fourcc;
  b->width = vf->width;
  b->height = vf->height;
  b->user_e = 0;
  b->i_buffer = vf->width * vf->height * 2;
  b->phys_addr = vf->bitmap->buf_paddr;
  b->p_buffer = static_cast<uint8_t*>(vf->bitmap->buf_vaddr);
  transmit_copy(p, channel, b);
}

// Runs until run becomes 0, which it checks at least after each FIFO timeout. Each input holds row
// records of 8 header bytes followed by pixels, with the channels mixed.
void mch_demux_thread(volatile int* run, capture_handle_t* p, block_fifo_t* fifo) {
  void* h = ipu_open();
  if (!h) {
    std::printf("%s.%d ERROR IPU OPEN \n\r ", __FUNCTION__, __LINE__);
    return;
  }
  ipu_buff_t* pool[MCH_POOL_COUNT] = {};
  for (auto& b : pool) {
    b = ipu_alloc(MCH_POOL_BUF_SIZE, 0);
    if (!b) {
      std::fprintf(stderr, "%s.%d p_ipu[i] !=0\n", __FUNCTION__, __LINE__);
      std::abort();
    }
  }
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d start  mch(0x%x) thread\n\r", __FUNCTION__, __LINE__, p->channel_mask);
  block_t* cur[4] = {};
  int next = 0;
  // Takes the next ring buffer without clearing it, so rows that never arrive show what the buffer
  // held before.
  auto start_picture = [&](int c, const block_t* in) {
    block_t* b = block_Alloc(0);
    if (!b) return;
    b->fourcc = in->fourcc;
    b->pts = b->capture_time = in->pts;
    b->width = p->frame_width;
    b->height = p->frame_height;
    b->user_k = c;
    b->mux_id = 0;
    b->i_buffer = p->frame_width * p->frame_height * 2;
    b->phys_addr = pool[next]->buf_paddr;
    b->p_buffer = static_cast<uint8_t*>(pool[next]->buf_vaddr);
    next = (next + 1) % MCH_POOL_COUNT;
    cur[c] = b;
  };
  try {
    while (*run) {
      block_t* in = block_FifoGetTimeout(fifo, 100);
      if (!in) continue;
      // Asked now because the block may be gone after its release, and the counter may drop only
      // once it has been released.
      const bool copy = capture_is_copy_block(in);
      int rows = p->cap_height > 1 ? p->cap_height / 2 : 0;
      // Only whole row records inside the input are read.
      if (in->i_buffer >= 0 && rows > in->i_buffer / MCH_ROW_BYTES) rows = in->i_buffer / MCH_ROW_BYTES;
      if (!in->p_buffer) rows = 0;
      for (int r = 0; r < rows; ++r) {
        const uint8_t* rec = in->p_buffer + static_cast<size_t>(r) * MCH_ROW_BYTES;
        uint64_t hdr = 0;
        // Puts the header together with rec[0] as the lowest byte.
        for (int i = 7; i >= 0; --i) hdr = hdr << 8 | rec[i];
        const int f = static_cast<int>(hdr & 1);
        const int c = static_cast<int>((hdr >> 32) & 0xF);
        // The line number is spread over three low nibbles: byte 5 holds the lowest, byte 2 the
        // middle, byte 3 the highest. With 0xC, 3 and 1 there, the line is 0x13C, or 316.
        const int line = static_cast<int>(((hdr >> 40) & 0xF) | (((hdr >> 16) & 0xF) << 4) | (((hdr >> 24) & 0xF) << 8));
        if (c >= 4) continue;
        const bool in_mask = (p->channel_mask >> c) & 1;
        // The first line of field 0 opens a new picture and so proves the previous one finished. A
        // picture is therefore sent only when its successor begins.
        if (line == 1 && f == 0) {
          if (cur[c]) {
            if (in_mask) {
              transmit_copy(p, c, cur[c]);
            } else {
              // A channel outside the mask sends the generated picture instead, at the pace of its
              // own picture starts.
              if (p->p_vframe) copy_virtual_bitmap(p, c);
              block_Release(cur[c]);
              cur[c] = nullptr;
            }
          }
          start_picture(c, in);
        } else if (!cur[c]) {
          start_picture(c, in);
        }
        if (!cur[c] || !in_mask || line < 1) continue;
        const int row = (line - 1) * 2 + f;
        const int64_t off = static_cast<int64_t>(row) * MCH_ROW_DATA;
        if (row + 1 > p->frame_height || off + MCH_ROW_DATA > MCH_POOL_BUF_SIZE) continue;
        std::memcpy(cur[c]->p_buffer + off, rec + 8, MCH_ROW_DATA);
      }
      block_Release(in);
      if (copy) p->copies_in_element--;
    }
  } catch (...) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d demultiplexer failed\n\r", __FUNCTION__, __LINE__);
  }
  // Pictures still unfinished at the end are dropped, not sent.
  for (auto& b : cur) {
    if (b) block_Release(b);
    b = nullptr;
  }
  for (auto& b : pool) ipu_free(b);
  ipu_close(h);
}
