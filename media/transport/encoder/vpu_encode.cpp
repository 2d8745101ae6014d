// Hardware video encoder element: encode task, crash monitor, synchronous
// encode, re-open on size or bit-rate change.
#include "encoder/vpu_encode.h"
#include "encoder/vpu_stall_watch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <vector>

#include "framemem.h"
#include "ipu.h"
#include "oslite.h"
#include "systemlog.h"
#include "vexa_codes.h"
#include "vpuenc.h"

namespace {

// One mutex for the whole process: it guards the output list of each element against connect and
// disconnect while a task pushes into it.
pthread_mutex_t g_task_list_mutex = PTHREAD_MUTEX_INITIALIZER;

struct list_lock {
  list_lock() { pthread_mutex_lock(&g_task_list_mutex); }
  ~list_lock() { pthread_mutex_unlock(&g_task_list_mutex); }
  list_lock(const list_lock&) = delete;
  list_lock& operator=(const list_lock&) = delete;
};

constexpr uint32_t FCC_NV12 = ipu_fourcc('N', 'V', '1', '2');
constexpr uint32_t FCC_RGB3 = ipu_fourcc('R', 'G', 'B', '3');
constexpr uint32_t FCC_RGB4 = ipu_fourcc('R', 'G', 'B', '4');
constexpr uint32_t FCC_GREY = ipu_fourcc('G', 'R', 'E', 'Y');
constexpr uint32_t FCC_YUYV = ipu_fourcc('Y', 'U', 'Y', 'V');
constexpr uint32_t FCC_VYUY = ipu_fourcc('V', 'Y', 'U', 'Y');
constexpr uint32_t FCC_Y16 = ipu_fourcc('Y', '1', '6', ' ');
constexpr uint32_t FCC_UYVY = ipu_fourcc('U', 'Y', 'V', 'Y');
constexpr uint32_t FCC_422P = ipu_fourcc('4', '2', '2', 'P');

// Two bytes per pixel for YUYV at the largest picture: 1920 x 1080 x 2 = 4147200 bytes.
constexpr int kConvSize = VPU_ENCODE_MAX_W * VPU_ENCODE_MAX_H * 2;
// Four bytes per pixel, because RGB3 is widened to RGB4 in this buffer: 1920 x 1080 x 4 = 8294400
// bytes.
constexpr int kStageSize = VPU_ENCODE_MAX_W * VPU_ENCODE_MAX_H * 4;
// Frames in a row that may find a backlog before one log line is written; at 30 frames a second
// this is a minute.
constexpr int kOverflowLimit = 1800;
// Blocks waiting in an output FIFO above which a warning is printed; nothing is dropped because of
// it.
constexpr int kFifoWarn = 80;

// The wrapper's memory blocks of one open.
struct enc_mem_t {
  // Its sub-block addresses point into the buffers held below, so all three are filled and emptied
  // together.
  VpuMemInfo info{};
  std::vector<void*> heap;
  std::vector<ipu_buff_t*> phys;
};

}  // namespace

struct vpu_encode_sys_t {
  block_fifo_t* fifo_in = nullptr;
  // Read and changed under g_task_list_mutex. The FIFOs belong to whoever connected them.
  std::vector<block_fifo_t*> outputs;
  std::atomic<int32_t> running{0};
  // Starts not yet matched by a stop, changed under life_mutex; the task is ended when it reaches
  // 0.
  int32_t use_count = 0;
  OS_TASK task = 0;
  bool has_setup = false;
  vpu_encoder_setup_t setup{};
  vpu_encode_status_t status{};
  vpu_encode_counters_t counters{};
  int32_t stream_type = 0;
  int32_t mux_id = 0;
  vpu_overlay_cb_t overlay_cb = nullptr;
  void* overlay_ctx = nullptr;
  VpuEncHandle handle = nullptr;
  pthread_mutex_t life_mutex = PTHREAD_MUTEX_INITIALIZER;  // start/stop/close
  // synchronous encode
  enc_mem_t sync_mem;
  ipu_buff_t* sync_out = nullptr;
  int32_t sync_w = 0;
  int32_t sync_h = 0;
  int32_t sync_gop_pos = 0;
  int32_t sync_force_key = 0;
  // words shared between threads
  std::atomic<int32_t> pending_kbps{0};
  std::atomic<int32_t> throw_mode{0};
  // 0 until the first encode of a task, then 1 to 255 and round to 1 again. The watch takes 0 as
  // nothing to check.
  std::atomic<int32_t> heartbeat{0};
  // Counts blocks, not access units: with two outputs the first unit goes out as numbers 0 and 1.
  int32_t out_seq = 0;
  // monitor: one check a second; its stop wakes the wait
  OS_TASK monitor = 0;
  std::atomic<int32_t> monitor_run{0};
  std::mutex monitor_mu;
  std::condition_variable monitor_cv;
};

namespace {

// Clearing the lists and the record leaves the set as new, so a second call frees nothing twice
// and mem_alloc can fill it again.
void mem_free(enc_mem_t& m) {
  for (void* p : m.heap) std::free(p);
  for (ipu_buff_t*& b : m.phys) ipu_free(b);
  m.heap.clear();
  m.phys.clear();
  std::memset(&m.info, 0, sizeof m.info);
}

// Asks the wrapper which blocks it needs, then fills in each address. Heap memory serves the
// virtual blocks, frame memory the physical ones.
int mem_alloc(enc_mem_t& m) {
  if (VPU_EncQueryMem(&m.info) != VPU_ENC_RET_SUCCESS) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d query of the encoder memory failed\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  for (int i = 0; i < m.info.nSubBlockNum; i++) {
    VpuMemSubBlockInfo& b = m.info.MemSubBlock[i];
    const int align = b.nAlignment > 1 ? b.nAlignment : 1;
    // The extra bytes leave room to move the start up to the alignment. For size 100 and alignment
    // 16, 116 bytes are taken; a start at 0x1008 moves to 0x1010 and 108 bytes remain. The mask
    // used for this works for powers of two only.
    const int size = b.nSize + align;
    if (b.MemType == VPU_MEM_VIRT) {
      void* p = std::malloc(static_cast<size_t>(size));
      if (!p) {
        systemlog_event(SYSTEMLOG_ERROR, "%s.%d get virtual memory failure, size=%d \r\n", __FUNCTION__, __LINE__,
                        size);
        mem_free(m);
        return -1;
      }
      m.heap.push_back(p);
      uintptr_t a = (reinterpret_cast<uintptr_t>(p) + static_cast<uintptr_t>(align - 1)) & ~static_cast<uintptr_t>(align - 1);
      b.pVirtAddr = reinterpret_cast<uint8_t*>(a);
    } else {
      ipu_buff_t* buf = ipu_alloc(size, 0);
      if (!buf) continue;  // the block stays empty; the open refuses it
      m.phys.push_back(buf);
      uint32_t pa = (buf->buf_paddr + static_cast<uint32_t>(align - 1)) & ~static_cast<uint32_t>(align - 1);
      b.nPhyAddr = pa;
      // The virtual address moves by the same offset as the physical one, so both name the same
      // byte.
      b.pVirtAddr = static_cast<uint8_t*>(buf->buf_vaddr) + (pa - buf->buf_paddr);
    }
  }
  return 0;
}

// Board codec word -> encoder engine format; any other word encodes H.264.
struct codec_format_t {
  int32_t codec;
  int32_t format;
};
const codec_format_t kCodecFormats[] = {
    {VEXA_VCODEC_H264, VPU_ENC_FMT_AVC},
    {VEXA_VCODEC_JPEG, VPU_ENC_FMT_JPEG_CODE},
    {VEXA_VCODEC_H265, VPU_ENC_FMT_HEVC},
};

int32_t format_code(int32_t codec) {
  for (const codec_format_t& m : kCodecFormats)
    if (m.codec == codec) return m.format;
  return VPU_ENC_FMT_AVC;
}

// The encode task turns NV12, RGB3 and GREY into YUYV beforehand, so the semi-planar default
// serves its other formats and the synchronous encode.
int32_t color_code(uint32_t fourcc) {
  if (fourcc == FCC_YUYV || fourcc == FCC_VYUY || fourcc == FCC_Y16) return VPU_ENC_COLOR_YUYV;
  if (fourcc == FCC_UYVY) return VPU_ENC_COLOR_UYVY;
  if (fourcc == FCC_422P) return VPU_ENC_COLOR_422P;
  return VPU_ENC_COLOR_420SP;
}

// Opens the wrapper with the element's setup. On failure everything made
// here is freed again.
int open_encoder(vpu_encode_sys_t* p, enc_mem_t& mem, ipu_buff_t*& out, int w, int h, uint32_t fourcc, int32_t kbps) {
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d width(%d) height(%d)\n\r", __FUNCTION__, __LINE__, w, h);
  // A failed allocation has already freed its own blocks, so nothing is left to undo at this
  // point.
  if (mem_alloc(mem) != 0) return -1;
  const vpu_encoder_setup_t& s = p->setup;
  VpuEncOpenParamSimp op{};
  op.eFormat = format_code(s.codec);
  op.nPicWidth = op.nWidth = w;
  op.nPicHeight = op.nHeight = h;
  op.nRotAngle = 0;
  op.nFrameRate = s.frame_rate ? s.frame_rate : 30;
  op.nBitRate = kbps;
  // 0 or a value above 51, the top of the H.264 and H.265 scale for 8-bit video, becomes -1; 30 is
  // passed on as it is.
  op.nInitialQP = (s.intra_qp != 0 && s.intra_qp <= 51) ? s.intra_qp : -1;
  op.nMaxQP = s.qp_max < 52 ? s.qp_max : 0;
  // The lower limit counts only when it is below the upper one. With qp_max 40, a qp_min of 20 is
  // kept and 45 becomes 0; a qp_max of 60 has itself become 0, and a qp_min of 20 then falls to 0
  // as well.
  op.nMinQP = (s.qp_min <= 49 && s.qp_min < op.nMaxQP) ? s.qp_min : 0;
  op.nIntraRefresh = s.intra_refresh;
  op.nChromaInterleave = 1;
  op.eColorFormat = color_code(fourcc);
  // Computed in 64 bits, since the product can pass the 32-bit range. Bitrate 4000 and cpb_size 10
  // give 4000000 bits; cpb_size 0 gives the default of 1000000. It uses the set-up rate, as `kbps`
  // is 0 when the task runs without rate control.
  int64_t cpb = static_cast<int64_t>(s.bitrate) * s.cpb_size * 100;
  op.nRcBufferSize = cpb <= 999 ? 1000000 : static_cast<int32_t>(std::min<int64_t>(cpb, INT32_MAX));
  int r = VPU_EncOpenSimp(&p->handle, &mem.info, &op);
  const char* fail = nullptr;
  if (r != VPU_ENC_RET_SUCCESS) {
    fail = "%s.%d opening new VPU handle failed: %d \n\r";
  } else if ((r = VPU_EncConfig(p->handle, 0, nullptr)) != VPU_ENC_RET_SUCCESS) {
    fail = "%s.%d could not apply default configuration: %d\n\r";
  } else {
    VpuEncInitInfo ii{};
    if ((r = VPU_EncGetInitialInfo(p->handle, &ii)) != VPU_ENC_RET_SUCCESS)
      fail = "%s.%d retrieving init info failed: %d \n\r";
  }
  if (!fail) {
    out = ipu_alloc(VPU_ENCODE_OUT_SIZE, 0);
    if (out) return 0;
    fail = "%s.%d no output buffer: %d \n\r";
  }
  systemlog_event(SYSTEMLOG_ERROR, fail, __FUNCTION__, __LINE__, r);
  // The handle can be null here when the open call itself failed. It is closed before the memory
  // it was opened on is freed.
  if (p->handle) VPU_EncClose(p->handle);
  p->handle = nullptr;
  ipu_free(out);
  mem_free(mem);
  return -1;
}

// The wrapper works in the memory of `mem`, so the handle has to go first. Clearing it is what
// makes the next frame open a new encoder.
void close_encoder(vpu_encode_sys_t* p, enc_mem_t& mem, ipu_buff_t*& out) {
  if (p->handle) VPU_EncClose(p->handle);
  p->handle = nullptr;
  ipu_free(out);
  mem_free(mem);
}

// Closes the open encoder when the picture size differs from the one it was
// opened for or a new bit rate is pending (which then goes into the setup):
// the caller opens it again for the picture. A rate of 0 or below is no
// request.
void close_on_change(vpu_encode_sys_t* p, enc_mem_t& mem, ipu_buff_t*& out, int32_t last_w, int32_t last_h, int32_t w,
                     int32_t h) {
  // Read once, so that the rate tested and the rate stored are the same even if a new request
  // arrives in between.
  const int32_t pending = p->pending_kbps.load();
  // Without an open encoder a pending rate stays pending: the first frame opens with the old rate
  // and the next one closes and re-opens with the new one.
  if (!p->handle || (w == last_w && h == last_h && pending <= 0)) return;
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d last_w(%d) last_h(%d) new_w(%d) new_h(%d) new update_kbps(%d)\n\r",
                  __FUNCTION__, __LINE__, last_w, last_h, w, h, pending);
  close_encoder(p, mem, out);
  if (pending > 0) {
    // The rate has to be in the setup before the caller opens again, because the open takes it
    // from there.
    p->setup.bitrate = pending;
    p->pending_kbps = 0;
  }
}

// Copies one access unit into a new block for every output; under the list mutex.
void push_output(vpu_encode_sys_t* p, const uint8_t* data, int len, int32_t key, const block_t* frame) {
  // Each output gets a block of its own, so its reader can release it independently of the others.
  // If one allocation fails, only that output misses the unit.
  for (size_t i = 0; i < p->outputs.size(); i++) {
    block_fifo_t* f = p->outputs[i];
    block_t* b = block_Alloc(len);
    if (!b) continue;
    std::memcpy(b->p_buffer, data, static_cast<size_t>(len));
    // 1 for a unit requested as a key frame, otherwise 0.
    b->flags = static_cast<uint32_t>(key);
    b->frame_count = p->out_seq++;
    b->i_buffer = len;
    b->width = frame->width;
    b->height = frame->height;
    b->stream_type = p->stream_type;
    b->stream_id = 0;
    b->codec_id = p->setup.codec;
    // The times of the source frame travel with the unit, so the encoding delay does not shift
    // them.
    b->pts = frame->pts;
    b->capture_time = frame->capture_time;
    block_FifoPut(f, b);
    int n = block_FifoCount(f);
    if (n > kFifoWarn)
      std::fprintf(stderr, "%s.%d sid(%d) I(%d) c(%d) \n\r", __FUNCTION__, __LINE__, p->stream_type, static_cast<int>(i), n);
  }
}

// A compressed packet passes through unchanged.
void pass_through(vpu_encode_sys_t* p, block_t* in) {
  // Taken here because, unlike push_output, this is called without the list mutex.
  list_lock g;
  for (block_fifo_t* f : p->outputs) {
    block_t* b = block_Alloc(in->i_buffer);
    if (!b) continue;
    std::memcpy(b->p_buffer, in->p_buffer, static_cast<size_t>(in->i_buffer));
    b->i_buffer = in->i_buffer;
    b->stream_type = in->stream_type;
    b->mux_id = in->mux_id;
    b->flags = in->flags;
    b->audio_w[1] = in->audio_w[1];
    b->audio_w[3] = in->audio_w[3];
    b->user_g = in->user_g;
    b->stream_id = in->stream_id;
    b->codec_id = in->codec_id;
    b->user_l = in->user_l;
    b->pts = in->pts;
    // Same counter as for encoded units, so the numbers run on when packets and frames mix.
    b->frame_count = p->out_seq++;
    block_FifoPut(f, b);
  }
}

// Virtual address of a frame's payload: its own pointer, else its physical address.
const uint8_t* frame_bytes(const block_t* b, uint64_t need) {
  // The payload is used only if it holds the whole picture; the sign is tested first because a
  // negative length would turn into a huge unsigned one.
  if (b->p_buffer && b->i_buffer >= 0 && static_cast<uint64_t>(b->i_buffer) >= need) return b->p_buffer;
  if (b->phys_addr && b->phys_addr <= UINT32_MAX)
    return static_cast<const uint8_t*>(framemem_phys_to_virt(static_cast<uint32_t>(b->phys_addr), need));
  return nullptr;
}

struct task_ctx_t {
  vpu_encode_sys_t* p;
  enc_mem_t mem;
  ipu_buff_t* out = nullptr;
  void* g2d = nullptr;
  ipu_buff_t* conv = nullptr;
  ipu_buff_t* stage = nullptr;  // the element's own copy of a frame
  int32_t last_w = 0;
  int32_t last_h = 0;
};

// Allocates on the first call only, and later calls keep that buffer whatever `size` says. Each
// buffer must therefore be requested with its largest size from the start, as the callers do.
bool ensure_buf(ipu_buff_t*& b, int size) {
  if (!b) b = ipu_alloc(size, 0);
  return b != nullptr;
}

// Frames the encoder cannot take become YUYV in the element's conversion
// buffer. RGB3 is widened and GREY given neutral chroma in the element's own
// staging buffer, never in the producer's. Returns the new header-only
// block, or null (the caller releases the input either way).
block_t* conv_block(task_ctx_t& t, block_t* in) {
  const int w = in->width, h = in->height;
  if (!t.g2d) t.g2d = ipu_open();
  if (!t.g2d || !ensure_buf(t.conv, kConvSize)) return nullptr;
  uint32_t src = 0;
  ipu_dim_t sd{};
  sd.width = static_cast<uint32_t>(w);
  sd.height = static_cast<uint32_t>(h);
  sd.crop_w = sd.width;
  sd.crop_h = sd.height;
  const size_t px = static_cast<size_t>(w) * static_cast<size_t>(h);
  if (in->fourcc == FCC_RGB3 || in->fourcc == FCC_GREY) {
    const bool rgb = in->fourcc == FCC_RGB3;
    const uint8_t* s = frame_bytes(in, rgb ? px * 3 : px);
    if (!s || !ensure_buf(t.stage, kStageSize)) return nullptr;
    uint8_t* d = static_cast<uint8_t*>(t.stage->buf_vaddr);
    if (rgb) {
      // Three bytes become four with an opaque last byte: pixel 1 is read from bytes 3 to 5 and
      // written to bytes 4 to 7.
      for (size_t i = 0; i < px; i++) {
        d[i * 4] = s[i * 3];
        d[i * 4 + 1] = s[i * 3 + 1];
        d[i * 4 + 2] = s[i * 3 + 2];
        d[i * 4 + 3] = 0xFF;
      }
      sd.fourcc = FCC_RGB4;
    } else {
      std::memcpy(d, s, px);
      // NV12 is a full luma plane followed by half as many chroma bytes, and 0x80 means no colour.
      // At 640 x 480 that is 307200 grey bytes and 153600 bytes of 0x80.
      std::memset(d + px, 0x80, px / 2);
      sd.fourcc = FCC_NV12;
    }
    src = t.stage->buf_paddr;
  } else {
    sd.fourcc = in->fourcc;
    const uint64_t need = ipu_frame_bytes(in->fourcc, w, h);
    src = static_cast<uint32_t>(in->phys_addr);
    // The 2D engine reads by physical address. A frame whose address is missing, above 32 bits or
    // outside frame memory is copied to the staging buffer first.
    if (in->phys_addr == 0 || in->phys_addr > UINT32_MAX || !framemem_range_valid(src, need)) {
      const uint8_t* s = frame_bytes(in, need);
      if (!s || !ensure_buf(t.stage, kStageSize)) return nullptr;
      std::memcpy(t.stage->buf_vaddr, s, need);
      src = t.stage->buf_paddr;
    }
  }
  // Source and target share size and crop, so the engine converts the format without scaling.
  ipu_dim_t dd = sd;
  dd.fourcc = FCC_YUYV;
  if (ipu_resize(t.g2d, src, &sd, t.conv->buf_paddr, &dd, 0) != 0) return nullptr;
  // The block carries no pixels of its own; its addresses point into t.conv. The next conversion
  // overwrites them, so the frame must be encoded before that, which the one-frame-at-a-time loop
  // ensures.
  block_t* b = block_Alloc(0);
  if (!b) return nullptr;
  b->fourcc = FCC_YUYV;
  b->width = w;
  b->height = h;
  b->user_e = in->user_e;
  b->pts = in->pts;
  b->capture_time = in->capture_time;
  b->user_k = in->user_k;
  b->i_buffer = w * h * 2;
  b->phys_addr = t.conv->buf_paddr;
  b->p_buffer = static_cast<uint8_t*>(t.conv->buf_vaddr);
  b->stream_id = 0;
  return b;
}

// A frame the wrapper cannot reach by its physical address is copied into
// the element's staging buffer first.
uint32_t reachable_phys(task_ctx_t& t, const block_t* f) {
  const uint64_t need = ipu_frame_bytes(f->fourcc, f->width, f->height);
  // For a format whose size is not known, two bytes per pixel are assumed.
  const uint64_t len = need ? need : static_cast<uint64_t>(f->width) * static_cast<uint64_t>(f->height) * 2;
  if (f->phys_addr && f->phys_addr <= UINT32_MAX && framemem_phys_to_virt(static_cast<uint32_t>(f->phys_addr), len))
    return static_cast<uint32_t>(f->phys_addr);
  // The copy needs a payload that holds the whole picture and fits the staging buffer; otherwise
  // the result is 0, meaning no address.
  if (!f->p_buffer || f->i_buffer < 0 || static_cast<uint64_t>(f->i_buffer) < len || len > kStageSize) return 0;
  if (!ensure_buf(t.stage, kStageSize)) return 0;
  std::memcpy(t.stage->buf_vaddr, f->p_buffer, len);
  return t.stage->buf_paddr;
}

// Checks the heartbeat about once a second and reboots the unit when the encoder hangs. It touches
// only atomics, the input FIFO and the stop signal, so a hung encode call cannot block it.
void* monitor_task(void* arg) {
  auto* p = static_cast<vpu_encode_sys_t*>(arg);
  vpu_stall_watch watch;
  try {
    while (p->monitor_run.load()) {
      {
        std::unique_lock<std::mutex> lk(p->monitor_mu);
        p->monitor_cv.wait_for(lk, std::chrono::seconds(1), [p] { return !p->monitor_run.load(); });
      }
      // A stop that wakes the wait early must not count as a check.
      if (!p->monitor_run.load()) break;
      // Say the heartbeat stops at 7 with frames waiting: the first check records it, the next six
      // count 1 to 6, and 6 is over the limit of 5, so the reboot comes after about seven seconds.
      // An empty input resets the count, so a camera that sends nothing causes no reboot.
      if (watch.check(p->heartbeat.load(), block_FifoCount(p->fifo_in))) {
        std::printf("%s.%d Encoder crash, Going to reboot \n\r", __FUNCTION__, __LINE__);
        systemlog_print(SYSTEMLOG_ERROR, "%s.%d Encoder crash, Going to reboot ,mux_id(%d)\n\r", __FUNCTION__, __LINE__,
                        p->mux_id);
        OS_MSleep(3000);
        OS_Reboot();
      }
    }
  } catch (const std::exception& e) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d %s\n\r", __FUNCTION__, __LINE__, e.what());
  }
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d End vencode monitor task. mux_id(%d)\n\r", __FUNCTION__, __LINE__,
                  p->mux_id);
  return nullptr;
}

void stop_monitor(vpu_encode_sys_t* p) {
  if (!p->monitor) return;
  {
    // Changing the flag under the mutex keeps the wake-up from falling between the monitor's test
    // of the flag and its sleep, where it would be lost for a second.
    std::lock_guard<std::mutex> g(p->monitor_mu);
    p->monitor_run = 0;
  }
  p->monitor_cv.notify_all();
  OS_TaskDelete(p->monitor);
  p->monitor = 0;
}

// The task body: each turn takes one block, passes packets on, drops or converts frames, opens the
// encoder when needed, encodes and pushes the result. A block taken from the input has to be
// released on every way out of the turn. The buffers in `t` belong to this run and are freed after
// the loop.
void encode_vpu_task(vpu_encode_sys_t* p) {
  std::memset(&p->counters, 0, sizeof p->counters);
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d START VPU Encoder TASK mux_id(%d)\n\r", __FUNCTION__, __LINE__, p->mux_id);
  p->setup.force_i_on_gop = 1;
  // A value left from an earlier run would look like a stalled encoder; 0 keeps the watch quiet
  // until the first encode.
  p->heartbeat = 0;
  p->out_seq = 0;
  int32_t force_key = 1, gop_pos = 0, overflow = 0;
  task_ctx_t t{p, {}, nullptr, nullptr, nullptr, nullptr, 0, 0};
  bool failed_open = false;

  while (p->running.load() && !failed_open) {
    // The timeout brings the loop back to its running test when no frames arrive, so a stop is
    // noticed.
    block_t* in = block_FifoGetTimeout(p->fifo_in, 30);
    if (!in) continue;
    p->counters.in_blocks++;
    const bool payload = in->p_buffer && in->i_buffer > 0;
    // A payload without a physical address and without a picture size is taken as a compressed
    // packet, not a frame.
    if (payload && in->phys_addr == 0 && (in->width == 0 || in->height == 0)) {
      pass_through(p, in);
      block_Release(in);
      continue;
    }
    // The conversion and staging buffers are sized for this limit; a frame of 1920 x 1088 is
    // dropped.
    if (payload && (in->width > VPU_ENCODE_MAX_W || in->height > VPU_ENCODE_MAX_H)) {
      block_Release(in);
      continue;
    }
    block_t* frame = in;
    if (in->fourcc == FCC_NV12 || in->fourcc == FCC_RGB3 || in->fourcc == FCC_GREY) {
      frame = (in->width > 0 && in->height > 0) ? conv_block(t, in) : nullptr;
      // The input can go before the encode, because the converted picture lies in the task's own
      // buffer and the fields needed later were copied.
      block_Release(in);
      if (!frame) {
        std::fprintf(stderr, "%s.%d ERROR Convert \n\r", __FUNCTION__, __LINE__);
        continue;
      }
    }
    // Counts frames in a row that leave two or more blocks waiting; a single frame without a
    // backlog starts the count again.
    if (block_FifoCount(p->fifo_in) >= 2) {
      if (++overflow > kOverflowLimit) {
        systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d times(%d) blocks over(%d), mux_id(%d)\n\r", __FUNCTION__,
                        __LINE__, overflow, block_FifoCount(p->fifo_in), p->mux_id);
        overflow = 0;
      }
    } else {
      overflow = 0;
    }
    // Frames are still taken and released in this mode, so the input FIFO does not fill up while
    // nothing is encoded. The encoder stays open.
    if (p->throw_mode.load()) {
      block_Release(frame);
      continue;
    }
    // Must come before the test for an open handle below, which then opens the encoder again for
    // this very frame.
    close_on_change(p, t.mem, t.out, t.last_w, t.last_h, frame->width, frame->height);
    p->status.frames++;
    // op_setup replaces a frame rate of 0 by 30, so 0 here means the element was started without a
    // set-up; its frames are then dropped.
    if (frame->width <= 0 || frame->height <= 0 || p->setup.frame_rate == 0) {
      std::fprintf(stderr, "%s.%d **************** w(%d),h(%d) fps(%d) fmt(0x%x)\n\r", __FUNCTION__, __LINE__,
                   frame->width, frame->height, p->setup.frame_rate, frame->fourcc);
      block_Release(frame);
      continue;
    }
    if (!p->handle) {
      // With rate control off the encoder is opened with rate 0, whatever the setup holds.
      const int32_t kbps = p->setup.rc_enable ? p->setup.bitrate : 0;
      if (open_encoder(p, t.mem, t.out, frame->width, frame->height, frame->fourcc, kbps) != 0) {
        block_Release(frame);
        failed_open = true;  // the element stays silent until stopped and started again
        break;
      }
      t.last_w = frame->width;
      t.last_h = frame->height;
      // A new encoder starts a new stream, which a decoder can only enter at a key frame, so the
      // position in the group starts over too.
      force_key = 1;
      gop_pos = 0;
      // The watch starts with the first successful open and stays through later re-opens, so there
      // is one per task.
      if (!p->monitor) {
        p->monitor_run = 1;
        p->monitor = OS_TaskCreate(0, "monitor_task", monitor_task, 0, p);
      }
    }
    const uint32_t phys = reachable_phys(t, frame);
    p->status.width = frame->width;
    p->status.height = frame->height;
    // With gop 30, frames 0, 30 and 60 are forced. With gop 0 or below the position never leaves
    // 0, which makes each frame a key frame.
    int32_t force_intra = (gop_pos == 0 || force_key) ? 1 : 0;
    VpuEncEncParam rq{};
    rq.eFormat = format_code(p->setup.codec);
    rq.nPicWidth = frame->width;
    rq.nPicHeight = frame->height;
    rq.nFrameRate = p->setup.frame_rate;
    rq.nQuantParam = p->setup.frame_qp;
    rq.nInPhyInput = phys;
    rq.nInInputSize = frame->i_buffer > 0 ? frame->i_buffer : static_cast<int32_t>(ipu_frame_bytes(frame->fourcc, frame->width, frame->height));
    rq.nInPhyOutput = t.out->buf_paddr;
    rq.nInVirtOutput = static_cast<uint8_t*>(t.out->buf_vaddr);
    rq.nInOutputBufLen = t.out->buf_size;
    const int calls = p->setup.encode_twice ? 2 : 1;
    int r = VPU_ENC_RET_SUCCESS;
    // Raised before the encoder call, so a call that never returns leaves a standing, non-zero
    // value for the watch to see.
    int32_t hb = p->heartbeat.load() + 1;
    p->heartbeat = hb;
    for (int c = 0; c < calls; c++) {
      rq.nForceIPicture = force_intra;
      r = VPU_EncEncodeFrame(p->handle, &rq);
      hb = p->heartbeat.load();
      // 255 is followed by 1, not by 0, since the watch would ignore 0.
      if (hb > 254) p->heartbeat = 1;
      // Advances per call, not per frame: with encode_twice and gop 30 a key frame is forced every
      // 15 frames.
      if (p->setup.gop > 0) gop_pos = (gop_pos + 1) % p->setup.gop;
      // Saved before the request is cleared below, because the unit is marked with what this call
      // asked for.
      const int32_t key = force_intra;
      // Locked only after the encoder call, so connect and disconnect do not wait for the
      // hardware.
      list_lock g;
      // The key request is dropped only when the encoder took the picture; otherwise it stands for
      // the next call. In a second call for the same frame it is already cleared.
      if (rq.eOutRetCode & VPU_ENC_INPUT_USED) {
        force_key = 0;
        force_intra = 0;
      }
      // Access units only: a call that produced nothing pushes nothing.
      if (rq.nOutOutputSize > 0) {
        p->counters.out_calls++;
        push_output(p, rq.nInVirtOutput, rq.nOutOutputSize, key, frame);
      }
    }
    // Judges the frame by its last call; with encode_twice the result of the first call is not
    // counted.
    if (r == VPU_ENC_RET_SUCCESS)
      p->status.encoded++;
    else
      p->status.failed++;
    block_Release(frame);
  }
  // The watch has to end before the clean-up: the heartbeat stands still from here on, and frames
  // may still wait in the input, which together look like a hang.
  stop_monitor(p);
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d EXIT LOOP, mux(%d) \n\r", __FUNCTION__, __LINE__, p->mux_id);
  ipu_close(t.g2d);
  ipu_free(t.conv);
  ipu_free(t.stage);
  close_encoder(p, t.mem, t.out);
}

// Catches what the task throws, because an exception that leaves a thread's entry function ends
// the process.
void* encode_vpu_task_run(void* arg) {
  auto* p = static_cast<vpu_encode_sys_t*>(arg);
  try {
    encode_vpu_task(p);
  } catch (const std::exception& e) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d %s mux_id(%d)\n\r", __FUNCTION__, __LINE__, e.what(), p->mux_id);
  }
  return nullptr;
}

// --- operations ---

int op_setup(vpu_encode_t* e, vpu_encoder_setup_t& s) {
  if (!e) return -1;
  // The whole record is copied, so the caller need not keep it.
  e->p_sys->setup = s;
  if (e->p_sys->setup.frame_rate == 0) e->p_sys->setup.frame_rate = 30;
  e->p_sys->has_setup = true;
  return 0;
}

int op_start(vpu_encode_t* e) {
  if (!e) return -1;
  vpu_encode_sys_t* p = e->p_sys;
  pthread_mutex_lock(&p->life_mutex);
  // Set before the task is created, since its loop tests this first and would end at once.
  p->running = 1;
  p->use_count++;
  // Only the first start creates a task. A task that ended after a failed open still has its
  // handle here, so the count must go down to 0 before a start creates a new one.
  if (!p->task) p->task = OS_TaskCreate(4096, "vpu_encode", encode_vpu_task_run, 1, p);
  pthread_mutex_unlock(&p->life_mutex);
  return 0;
}

int op_stop(vpu_encode_t* e) {
  if (!e) return -1;
  vpu_encode_sys_t* p = e->p_sys;
  pthread_mutex_lock(&p->life_mutex);
  // An extra stop leaves the count at 0 and finds no task to delete, so it does no harm.
  if (p->use_count > 0) p->use_count--;
  if (p->use_count == 0) {
    // Cleared before the delete, so that the loop can leave by itself and free its buffers.
    p->running = 0;
    if (p->task) {
      OS_TaskDelete(p->task);
      p->task = 0;
    }
  }
  pthread_mutex_unlock(&p->life_mutex);
  return 0;
}

// Encodes in the caller's thread with its own memory, size and group position, but with the
// element's one encoder handle. `phys` must be an address the encoder can read, as no staging copy
// is made here, and `out` must have room for a whole access unit.
int op_encode(vpu_encode_t* e, int w, int h, uint32_t fourcc, uint32_t phys, uint8_t* key_frame, uint8_t* out,
              int32_t* out_len, int32_t force) {
  if (!e || !out || !out_len) return -1;
  vpu_encode_sys_t* p = e->p_sys;
  close_on_change(p, p->sync_mem, p->sync_out, p->sync_w, p->sync_h, w, h);
  if (!p->handle) {
    p->sync_gop_pos = 0;
    if (open_encoder(p, p->sync_mem, p->sync_out, w, h, fourcc, p->setup.bitrate) != 0) {
      std::fprintf(stderr, "%s.%d ****************\n\r", __FUNCTION__, __LINE__);
      return -1;
    }
    p->sync_w = w;
    p->sync_h = h;
    p->setup.force_i_on_gop = 1;
    p->sync_force_key = 1;
  }
  // A key frame is requested at the start of a group, after an open until the encoder has taken a
  // picture, or when the caller asks for one.
  int32_t force_intra = p->sync_gop_pos == 0 ? 1 : 0;
  if (p->sync_force_key) force_intra = 1;
  if (force) force_intra = 1;
  VpuEncEncParam rq{};
  rq.eFormat = format_code(p->setup.codec);
  rq.nPicWidth = w;
  rq.nPicHeight = h;
  rq.nFrameRate = p->setup.frame_rate;
  rq.nQuantParam = p->setup.frame_qp;
  rq.nInPhyInput = phys;
  rq.nInInputSize = w * h * 2;
  rq.nInPhyOutput = p->sync_out->buf_paddr;
  rq.nInVirtOutput = static_cast<uint8_t*>(p->sync_out->buf_vaddr);
  rq.nInOutputBufLen = p->sync_out->buf_size;
  rq.nForceIPicture = force_intra;
  VPU_EncEncodeFrame(p->handle, &rq);
  // Reports what was requested, not what the encoder says it made.
  if (key_frame) *key_frame = static_cast<uint8_t>(force_intra);
  if (rq.eOutRetCode & VPU_ENC_INPUT_USED) p->sync_force_key = 0;
  if (p->setup.gop > 0) p->sync_gop_pos = (p->sync_gop_pos + 1) % p->setup.gop;
  if (rq.nOutOutputSize > 0) std::memcpy(out, rq.nInVirtOutput, static_cast<size_t>(rq.nOutOutputSize));
  *out_len = rq.nOutOutputSize;
  // 0 means that an encoder was open for the call; whether it gave a unit shows in `out_len`,
  // which is 0 when there was none.
  return 0;
}

int op_status(vpu_encode_t* e, vpu_encode_status_t& s) {
  if (!e) return -1;
  s = e->p_sys->status;
  return 0;
}

int op_connect(vpu_encode_t* e, block_fifo_t* f) {
  if (!e || !f) return -1;
  list_lock g;
  auto& o = e->p_sys->outputs;
  // Removing the FIFO first keeps it in the list once; connected twice, it would otherwise receive
  // each unit twice.
  o.erase(std::remove(o.begin(), o.end(), f), o.end());
  o.push_back(f);
  return 0;
}

int op_disconnect(vpu_encode_t* e, block_fifo_t* f) {
  if (!e) return -1;
  list_lock g;
  auto& o = e->p_sys->outputs;
  // The tasks push under the same mutex, so once this returns none of them is still writing to
  // `f`. A FIFO that was not connected changes nothing.
  o.erase(std::remove(o.begin(), o.end(), f), o.end());
  return 0;
}

block_fifo_t* op_get_input_fifo(vpu_encode_t* e) { return e ? e->p_sys->fifo_in : nullptr; }

int32_t op_is_running(vpu_encode_t* e) { return e ? e->p_sys->running.load() : 0; }

void op_close(vpu_encode_t*& e) {
  if (!e) return;
  op_stop(e);
  vpu_encode_sys_t* p = e->p_sys;
  // After two starts, the stop above leaves one use, so nothing is freed and the caller's pointer
  // stays valid. An element that was never started passes this test and is freed.
  if (p->running.load()) return;  // another user still runs it
  // Frees what op_encode opened; the task has its own buffers and frees them when its loop ends.
  close_encoder(p, p->sync_mem, p->sync_out);
  delete p;
  delete e;
  e = nullptr;
}

int op_fast_encode(vpu_encode_t* e, int32_t kbps) {
  if (!e) return -1;
  // Only the latest request counts when several come before the next frame. The re-open it causes
  // starts with a key frame.
  e->p_sys->pending_kbps = kbps;
  return 0;
}

void op_set_throw_frame(vpu_encode_t* e, int32_t mode, int32_t /*value*/) {
  if (e) e->p_sys->throw_mode = mode;
}

int32_t op_is_throw_frame(vpu_encode_t* e) { return e ? e->p_sys->throw_mode.load() : 0; }

void op_get_counters(vpu_encode_t* e, vpu_encode_counters_t* c) {
  if (!e || !c) return;
  vpu_encode_sys_t* p = e->p_sys;
  {
    // The list is counted at the time of the call, under the mutex that guards it; the task itself
    // never sets this number.
    list_lock g;
    p->counters.n_outputs = static_cast<int32_t>(p->outputs.size());
  }
  *c = p->counters;
}

// The element's operations, copied into each instance at open.
const vpu_encode_t kOps = {
    .setup = op_setup,
    .start = op_start,
    .stop = op_stop,
    .encode = op_encode,
    .status = op_status,
    .connect = op_connect,
    .disconnect = op_disconnect,
    .get_input_fifo = op_get_input_fifo,
    .close = op_close,
    .is_running = op_is_running,
    .fast_encode = op_fast_encode,
    .set_throw_frame = op_set_throw_frame,
    .is_throw_frame = op_is_throw_frame,
    .get_counters = op_get_counters,
};

}  // namespace

vpu_encode_t* vpu_encode_open(vpu_encode_open_t* params) {
  // No thread and no encoder exist after this call; they come with start or with the first
  // synchronous encode. The result is given back through its close operation.
  if (!params) return nullptr;
  auto* e = new (std::nothrow) vpu_encode_t(kOps);
  auto* p = new (std::nothrow) vpu_encode_sys_t;
  // Either allocation may have failed alone; deleting a null pointer does nothing, so both can be
  // deleted without a test.
  if (!e || !p) {
    delete e;
    delete p;
    return nullptr;
  }
  p->fifo_in = params->fifo_in;
  p->overlay_cb = params->overlay_cb;
  p->overlay_ctx = params->overlay_ctx;
  p->stream_type = params->stream_type;
  p->mux_id = params->mux_id;
  e->p_sys = p;
  return e;
}
