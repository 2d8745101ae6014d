// Board-to-user sender: frames into slots of the shared area, announced on
// "qfrm_b2u_<channel>".
#include <pthread.h>

#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/ipc/message_queue.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "fqueue/fq_area.h"
#include "fqueue/fqueue.h"
#include "framemem.h"
#include "ipu.h"
#include "systemlog.h"
#include "os_thread.h"

namespace bip = boost::interprocess;

namespace {

// Puts frames into a ring of slots in the shared area and tells the peer process where they lie.
// tx_block runs in the caller's thread: it converts into the next slot and puts a small descriptor
// into fifo_. thread_main takes the descriptor out and sends the message if the peer's queue
// exists and is empty; otherwise the frame is dropped and counted. The constructor must get its
// range and the 2D engine before start can succeed, and the fq_sender functions wrap this life
// cycle for stages.
constexpr uint32_t kGREY = ipu_fourcc('G', 'R', 'E', 'Y');

// Y16 from 8-bit luma written at the start of the same W x H surface: widened
// in place from the end (v * 257 spans the 16-bit range).
void widen_grey_to_y16(uint8_t* p, size_t samples) {
  // Going down from the last sample keeps unread input intact: sample i is written to bytes 2i and
  // 2i + 1, never below i. A value of 0x80 becomes 0x8080 and 255 becomes 65535.
  for (size_t i = samples; i-- > 0;) {
    const uint16_t v = static_cast<uint16_t>(p[i] * 257u);
    p[2 * i] = static_cast<uint8_t>(v & 0xFF);
    p[2 * i + 1] = static_cast<uint8_t>(v >> 8);
  }
}

// Clears the left and right (or top and bottom) borders of one plane.
void clear_plane_borders(uint8_t* plane, size_t row, int rows, size_t left, size_t pic, int y0, int pic_rows,
                         bool full_width) {
  // A full-width picture leaves only bars above and below. With 1080 rows, y0 135 and 810 picture
  // rows, 135 rows are cleared at each end.
  if (full_width) {
    const int below = std::max(0, rows - y0 - pic_rows);
    if (y0 > 0) std::memset(plane, 0, row * static_cast<size_t>(y0));
    if (below > 0) std::memset(plane + row * static_cast<size_t>(y0 + pic_rows), 0, row * static_cast<size_t>(below));
    return;
  }
  // The sizes are unsigned, so the test keeps an over-wide picture from wrapping to a huge count.
  // Row 1920, left 240 and pic 1440 leave 240 on the right.
  const size_t right = row > left + pic ? row - left - pic : 0;
  for (int y = 0; y < rows; ++y) {
    uint8_t* r = plane + row * static_cast<size_t>(y);
    if (left) std::memset(r, 0, left);
    if (right) std::memset(r + left + pic, 0, right);
  }
}

}  // namespace

tx_physq::tx_physq(const copy_phsyq_params_t& p) : p_(p) {
  fifo_ = block_FifoNew();
  qname_ = fq_queue_name(p.mux_id, 0);
  m_frame_size = get_block_size(p.dest_w, p.dest_h, p.dest_fmt);
  if (m_frame_size == 0) {
    systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d ERROR Not enoth memory", "tx_physq", __LINE__);
  } else {
    // This is 32 MiB divided by the slot size, at most 4: slots of 8 MiB give 4, of 12 MiB give 2,
    // and above 32 MiB none. The 64-bit product cannot wrap for a big slot.
    m_frame_count = std::min<uint32_t>(4, FQ_SENDER_LIMIT / (4 * static_cast<uint64_t>(m_frame_size)));
    m_mem_space = m_frame_count * m_frame_size;
    uint32_t offset = 0;
    // Channels of equal settings ask for neighbouring places: with 12 MiB per sender, channel 2
    // prefers 24 MiB. The table may give another place, so only the returned offset is used
    // afterwards.
    const uint64_t preferred = static_cast<uint64_t>(std::max(0, p.mux_id)) * m_mem_space;
    if (m_frame_count > 0 && preferred <= UINT32_MAX)
      range_token_ = fq_area_reserve_sender(p.mux_id, static_cast<uint32_t>(preferred), m_mem_space, &offset);
    if (!range_token_) {
      systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d ERROR Not enoth memory m_mem_space(%d)", "tx_physq", __LINE__,
                      static_cast<int>(m_mem_space));
      std::printf("%s.%d ERROR Not enoth memory m_mem_space(%d) m_frame_count(%d),total_uses_memory(%d)\n\r",
                  "tx_physq", __LINE__, static_cast<int>(m_mem_space), static_cast<int>(m_frame_count),
                  static_cast<int>(fq_area_sender_bytes()));
    } else {
      offset_ = offset;
      h_ipu_ = ipu_open();
      // The whole area is mapped, so mapped_ is indexed by the offset from base_, not by slot.
      // init_ok_ does not reflect this mapping; convert_block and thread_main test mapped_
      // themselves.
      mapped_ = static_cast<uint8_t*>(framemem_phys_to_virt(base_, space_));
      systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG,
                      "%s.%d mux_id(%d) is_scale(%d) qname(%s) dest_w(%d) dest_h(%d) dest_fmt(%d) base(%p) bs(%d),bc(%d)\n\r",
                      "tx_physq", __LINE__, p.mux_id, p.is_scale, qname_.c_str(), p.dest_w, p.dest_h, p.dest_fmt,
                      reinterpret_cast<void*>(static_cast<uintptr_t>(base_ + offset_)), static_cast<int>(m_frame_size),
                      static_cast<int>(m_frame_count));
      init_ok_ = h_ipu_ != nullptr;
    }
  }
  std::printf("%s.%d format(%d) m_dest_w(%d),m_dest_h(%d),m_frame_size(%d),m_frame_count(%d),m_mem_space(%d)\n\r",
              "tx_physq", __LINE__, p.dest_fmt, p.dest_w, p.dest_h, static_cast<int>(m_frame_size),
              static_cast<int>(m_frame_count), static_cast<int>(m_mem_space));
}

// The thread is joined first because it uses fifo_. The range goes back last, when this sender no
// longer fills or announces its slots, so tx_block must not be running in another thread.
tx_physq::~tx_physq() {
  stop();
  if (h_ipu_) ipu_close(h_ipu_);
  block_FifoRelease(fifo_);
  fq_area_release(range_token_);
}

int tx_physq::start() {
  if (run_) return 0;
  if (!init_ok_) {
    systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d INIT was fail \n\r", "start", __LINE__);
    std::printf("%s.%d INIT was fail ************************\n\r", "start", __LINE__);
    return -1;
  }
  run_ = 1;
  thread_ = OS_StartThread("tx_physq", [this] { thread_main(); });
  return 0;
}

int tx_physq::stop() {
  if (thread_.joinable()) {
    {
      // Setting run_ under stop_m_ keeps wait_stop from missing the notify; the fifo is woken
      // separately because the thread may be waiting there instead.
      std::lock_guard<std::mutex> g(stop_m_);
      run_ = 0;
    }
    stop_cv_.notify_all();
    block_FifoWake(fifo_);
    thread_.join();
  }
  run_ = 0;
  return 0;
}

bool tx_physq::wait_stop(int ms) {
  std::unique_lock<std::mutex> g(stop_m_);
  return stop_cv_.wait_for(g, std::chrono::milliseconds(ms), [this] { return run_ == 0; });
}

tx_physq::counters_t tx_physq::counters() const {
  return {converted_.load(), sent_.load(), not_sent_.load(), skipped_.load(), too_large_.load(), failed_.load()};
}

void tx_physq::tx_block(block_t* frame) {
  if (!frame) return;
  if (!init_ok_ || !fifo_ || block_FifoSize(fifo_) >= 1) {
    ++skipped_;
    return;
  }
  const int slot = static_cast<int>(slot_);
  // With slots of 0x300000 bytes and offset_ 0, slot 2 starts at 0x43E01000.
  const uint32_t dest = base_ + offset_ + slot_ * m_frame_size;
  block_t* b = convert_block(frame, dest, slot);
  frame->user_c = slot;
  // The slot advances after a failed conversion too. init_ok_ implies at least one slot, so the
  // modulus is not zero. slot_ has no lock, which limits tx_block to one caller at a time.
  slot_ = (slot_ + 1) % m_frame_count;
  if (b) {
    ++converted_;
    block_FifoPut(fifo_, b);
  }
}

// Returns a descriptor of the filled slot, or null when there is nothing to announce. Without
// scaling the bytes are copied as they come; with scaling the 2D engine fits the picture into
// dest_w x dest_h. Either way the slot must lie wholly inside the area before anything is written.
block_t* tx_physq::convert_block(block_t* frame, uint32_t dest, int slot) {
  const int w = frame->width, h = frame->height;
  const bool scale = p_.is_scale != 0;
  const int W = scale ? p_.dest_w : w, H = scale ? p_.dest_h : h;
  const fq_fit_t fit = fq_fit(w, h, W, H, p_.is_center != 0);
  const uint64_t dest_off = dest - base_;
  if (dest_off + m_frame_size > space_ || !mapped_) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR mem overflow mux_id(%d) offset(%llu) frame_size(%u) limit(%llu)\n\r",
                    "convert_block", __LINE__, p_.mux_id, static_cast<unsigned long long>(dest_off), m_frame_size,
                    static_cast<unsigned long long>(space_));
    ++failed_;
    return nullptr;
  }
  uint8_t* dst = mapped_ + dest_off;
  uint32_t bytes = 0;
  if (!scale) {
    // A plain copy in the frame's own format and size: it must fit the slot,
    // which was sized from the destination settings.
    const uint64_t need = fq_needed_bytes(w, h, frame->fourcc);
    // A positive i_buffer sets the copy length; otherwise it follows from size and format, so NV12
    // at 640x480 gives 460800 bytes.
    const uint64_t n = frame->i_buffer > 0 ? static_cast<uint64_t>(frame->i_buffer) : need;
    if (w <= 0 || h <= 0 || n == 0 || n > m_frame_size) {
      ++too_large_;
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux_id(%d) frame %dx%d of %llu bytes does not fit slot of %u\n\r",
                      "convert_block", __LINE__, p_.mux_id, w, h, static_cast<unsigned long long>(n), m_frame_size);
      return nullptr;
    }
    const uint8_t* src = frame->p_buffer;
    if (!src && frame->phys_addr) src = static_cast<const uint8_t*>(
        framemem_phys_to_virt(static_cast<uint32_t>(frame->phys_addr), static_cast<size_t>(n)));
    if (!src) {
      ++failed_;
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d resize fail mux_id(%d) ret(%d)\n\r", "convert_block", __LINE__, p_.mux_id,
                      -1);
      return nullptr;
    }
    std::memcpy(dst, src, static_cast<size_t>(n));
    bytes = static_cast<uint32_t>(n);
  } else {
    // The engine is given phys_addr, so a frame to be scaled needs a physical address; p_buffer is
    // not used here. The source rectangle is the whole picture.
    ipu_dim_t sd{frame->fourcc, static_cast<uint32_t>(w), static_cast<uint32_t>(h), 0, 0,
                 static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
    const bool y16 = p_.dest_fmt == FQ_FMT_Y16;
    // The 2D engine has no 16-bit grey: Y16 is blitted as 8-bit grey and widened.
    ipu_dim_t dd{y16 ? kGREY : vformat2linux(p_.dest_fmt), static_cast<uint32_t>(W), static_cast<uint32_t>(H),
                 static_cast<uint32_t>(fit.x0), static_cast<uint32_t>(fit.y0), static_cast<uint32_t>(fit.width),
                 static_cast<uint32_t>(fit.height)};
    const int r = ipu_resize(h_ipu_, static_cast<uint32_t>(frame->phys_addr), &sd, dest, &dd, 0);
    if (r != 0) {
      ++failed_;
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d resize fail mux_id(%d) ret(%d)\n\r", "convert_block", __LINE__, p_.mux_id,
                      r);
      return nullptr;
    }
    // Grey fills W x H bytes and the Y16 result twice that. Widening comes before the borders are
    // cleared because the clearing counts in bytes of the final format.
    if (y16) widen_grey_to_y16(dst, static_cast<size_t>(W) * static_cast<size_t>(H));
    if (p_.is_center && (fit.x0 > 0 || fit.y0 > 0)) {
      const bool full = fit.width == W;
      if (p_.dest_fmt == FQ_FMT_NV12) {
        // Two planes: W-byte luma rows, then H/2 rows of W bytes of chroma pairs.
        const size_t lx = static_cast<size_t>(fit.x0);
        clear_plane_borders(dst, static_cast<size_t>(W), H, lx, static_cast<size_t>(fit.width), fit.y0, fit.height,
                            full);
        // A chroma pair must not be split, so the left edge is rounded down and the width up to
        // even: x0 241 and width 1439 become 240 and 1440. Rows are halved, as one chroma row
        // serves two luma rows.
        clear_plane_borders(dst + static_cast<size_t>(W) * static_cast<size_t>(H), static_cast<size_t>(W), H / 2,
                            lx & ~static_cast<size_t>(1), static_cast<size_t>(fit.width + 1) & ~static_cast<size_t>(1),
                            fit.y0 / 2, (fit.height + 1) / 2, full);
      } else {
        const size_t bpp = get_bpp_size(p_.dest_fmt);
        clear_plane_borders(dst, static_cast<size_t>(W) * bpp, H, static_cast<size_t>(fit.x0) * bpp,
                            static_cast<size_t>(fit.width) * bpp, fit.y0, fit.height, full);
      }
    }
    bytes = get_frame_size(W, H, p_.dest_fmt);
  }
  block_t* b = block_Alloc(0);
  if (!b) return nullptr;
  b->width = W;
  b->height = H;
  b->i_buffer = static_cast<int32_t>(bytes);
  // This holds the format code, not a FourCC. The message carries dest_fmt even for a plain copy,
  // so such a frame has to arrive in that format already.
  b->fourcc = static_cast<uint32_t>(p_.dest_fmt);
  b->phys_addr = dest;
  b->p_buffer = dst;
  b->user_c = slot;
  b->pts = frame->pts;
  return b;
}

void tx_physq::thread_main() {
  char tname[16];
  std::snprintf(tname, sizeof tname, "fq_tx_%d", p_.mux_id);
  pthread_setname_np(pthread_self(), tname);
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d start mux(%d) qname(%s)\n\r", "thread_main", __LINE__, p_.mux_id,
                  qname_.c_str());
  if (!mapped_) {
    std::printf("mmap failed: frame memory unavailable\n");
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR mmap failed mux_id(%d) base(%p) size(0x%x), thread exiting\n\r",
                    "thread_main", __LINE__, p_.mux_id, reinterpret_cast<void*>(static_cast<uintptr_t>(base_)),
                    m_frame_size * m_frame_count);
    run_ = 0;
    return;
  }
  // The queue is opened afresh for every probe and every send: an outside
  // process that removed and created its queue again is followed at once,
  // never through a stale handle.
  bool had_queue = false;
  while (run_) {
    std::unique_ptr<bip::message_queue> q;
    try {
      q = std::make_unique<bip::message_queue>(bip::open_only, qname_.c_str());
    } catch (const bip::interprocess_exception&) {
      if (had_queue) {
        systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d queue gone mux_id(%d) reopening...\n\r", "thread_main",
                        __LINE__, p_.mux_id);
      } else {
        systemlog_print(SYSTEMLOG_FULL_DEBUG, "%s.%d WARN queue not ready retrying...\n\r", "thread_main", __LINE__);
      }
      had_queue = false;
      // Frames converted meanwhile are dropped.
      while (block_t* b = block_FifoGetTimeout(fifo_, 0)) {
        ++not_sent_;
        block_Release(b);
      }
      wait_stop(500);
      continue;
    }
    if (!had_queue) {
      systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d queue opened qname(%s)\n\r", "thread_main", __LINE__,
                      qname_.c_str());
      had_queue = true;
    }
    q.reset();
    block_t* held = block_FifoGetTimeout(fifo_, 100);
    if (!held) continue;
    try {
      // Opened again right before the send: the queue may have been replaced
      // while this pass waited for the frame.
      q = std::make_unique<bip::message_queue>(bip::open_only, qname_.c_str());
      // At most one unread message is left with the peer. The offset sent counts from the area
      // base, so a slot at 0x43E01000 goes out as 0x600000.
      if (q->get_num_msg() == 0) {
        fq_msg_t m{static_cast<uint32_t>(held->phys_addr - base_), static_cast<uint32_t>(held->i_buffer), held->width,
                   held->height, static_cast<uint32_t>(p_.dest_fmt), p_.mux_id};
        // The queue is empty and this is its only sender: the send never waits.
        if (q->try_send(&m, sizeof m, 0)) ++sent_;
        else ++not_sent_;
      } else {
        ++not_sent_;  // the peer has not taken the previous message yet
      }
    } catch (const std::exception& e) {
      systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d WARN send failed mux_id(%d): %s\n\r", "thread_main", __LINE__,
                      p_.mux_id, e.what());
      // A queue that vanished since the probe ends up here; the frame counts as not sent, and
      // clearing had_queue makes the next opening be logged again.
      ++not_sent_;
      had_queue = false;
    }
    block_Release(held);
  }
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d exit Task mux_id(%d)\n\r", "thread_main", __LINE__, p_.mux_id);
}

// --- plain entry points ---

tx_physq* fq_sender_open(int mux_id, const capture_ext_params_t& ext) {
  // Modes other than 0, 2 and 3 give a plain copy.
  if (ext.mode == 0) return nullptr;
  tx_physq::copy_phsyq_params_t p{mux_id, ext.dest_fmt, ext.dest_w, ext.dest_h, ext.mode == 2 || ext.mode == 3,
                                  ext.mode == 3};
  auto* q = new (std::nothrow) tx_physq(p);
  if (!q) return nullptr;
  if (q->start() != 0) {
    delete q;
    return nullptr;
  }
  return q;
}

void fq_sender_send(tx_physq* q, block_t* frame) {
  if (q) q->tx_block(frame);
}

// Clearing the caller's pointer makes a second close or a late send do nothing.
void fq_sender_close(tx_physq*& q) {
  delete q;
  q = nullptr;
}
