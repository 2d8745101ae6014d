// KYBControl's video paths: GigE input, the two drawing threads, the YUYV
// output conversion, the DEF STAN 00-82 sender and the HD-SDI channel.
#include <cstdio>
#include <cstring>
#include <memory>

#include "gige_relay/gige_unmanage.h"
#include "kyb_control.h"
#include "media_binding.h"
#include "oslite.h"
#include "socket_layer.h"
#include "stan0082/stan0082.h"
#include "systemlog.h"
#include "vexa_codes.h"
#include "vexa_control.h"
#include "vexa_records.h"
#include "vexaapi.h"

namespace {

constexpr uint32_t FCC_RGBA = ipu_fourcc('R', 'G', 'B', '4');
constexpr uint32_t FCC_YUYV = ipu_fourcc('Y', 'U', 'Y', 'V');
constexpr int KYB_INPUT_WAIT_MS = 800;
constexpr uint32_t KYB_INPUT_SILENCE_MS = 1000;
constexpr int KYB_STAGE_WAIT_MS = 100;
constexpr int KYB_DEFAULT_GIGE_PORT = 12221;
constexpr const char* KYB_DEFAULT_GIGE_IP = "232.0.0.40";
constexpr int KYB_FIRST_W = 640;
constexpr int KYB_FIRST_H = 480;
constexpr uint8_t KYB_GREY = 0x80;
constexpr int KYB_HD_CHANNEL = 1;
constexpr int KYB_ANALOG_CHANNEL = 0;
constexpr int KYB_OUT_FPS = 30;
constexpr int KYB_CAPTURE_EXTERNAL = 5;  // frames handed in with Control 113
constexpr int KYB_CAPTURE_BUFS = 8;
constexpr int KYB_DISPLAY_ALL = 255;
constexpr uint32_t KYB_START_DISPLAY = 0x8;
constexpr uint32_t KYB_START_ANALOG = 21;
constexpr uint32_t KYB_STOP_ALL = 0xFFFFFFFFu;
constexpr int KYB_ANALOG_CODEC = 1;
constexpr int KYB_ANALOG_BITRATE = 5000;
constexpr int KYB_ANALOG_PROTOCOL = 1;
constexpr uint32_t KYB_STAN_TTL = 4;
constexpr uint32_t KYB_STAN_MTU = 1500;

const vexaapi_t* api() { return g_board_media.api; }
void* mask_arg(uint32_t m) { return reinterpret_cast<void*>(static_cast<uintptr_t>(m)); }

// A block without payload of its own that points at a pool buffer.
block_t* outside_block(void* vaddr, uint64_t paddr, void* handle, uint32_t fourcc, int w, int h, int len) {
  block_t* b = block_Alloc(0);
  if (!b) return nullptr;
  b->p_buffer = static_cast<uint8_t*>(vaddr);
  b->phys_addr = paddr;
  b->p_attach = handle;
  b->fourcc = fourcc;
  b->width = w;
  b->height = h;
  b->i_buffer = len;
  b->pts = static_cast<int64_t>(OS_GetMHClock());
  b->capture_time = b->pts;
  return b;
}

// Puts the frame into a one-frame FIFO, or releases it when the FIFO is busy.
void put_or_drop(block_fifo_t* fifo, block_t* b) {
  if (!b) return;
  if (fifo && block_FifoCount(fifo) == 0)
    block_FifoPut(fifo, b);
  else
    block_Release(b);
}

}  // namespace

block_t* KYBControl::cloneVideoBlock(void* handle, int pool_index, block_t* frame) {
  if (!frame || pool_index < 0 || pool_index >= KYB_POOL_YUYV || !pools_[pool_index]) return nullptr;
  kyb_buf_t* e = kby_buf_get(pools_[pool_index]);
  if (!e) return nullptr;
  const int len = frame->width * frame->height * 4;
  if (len <= 0 || static_cast<uint32_t>(len) > e->size) return nullptr;
  if (kyb_buf_convert(handle, frame->width, frame->height, frame->phys_addr, KYB_FMT_RGBA, frame->width, frame->height,
                      e->paddr, KYB_FMT_RGBA) != 0)
    return nullptr;
  block_t* b = outside_block(e->vaddr, e->paddr, e->buf, frame->fourcc, frame->width, frame->height, len);
  if (b) b->user_e = frame->user_e;
  return b;
}

block_t* KYBControl::convert2YUV(void* handle, int output_id, block_t* rgba) {
  if (!rgba) return nullptr;
  kyb_buf_pool_t* pool = output_id >= 0 && output_id < KYB_POOL_YUYV ? pools_[KYB_POOL_YUYV + output_id] : nullptr;
  kyb_buf_t* e = pool ? kby_buf_get(pool) : nullptr;
  block_t* out = nullptr;
  const int len = rgba->width * rgba->height * 2;
  if (e && len > 0 && static_cast<uint32_t>(len) <= e->size &&
      kyb_buf_convert(handle, rgba->width, rgba->height, rgba->phys_addr, KYB_FMT_RGBA, rgba->width, rgba->height,
                      e->paddr, KYB_FMT_YUYV) == 0) {
    out = outside_block(e->vaddr, e->paddr, e->buf, FCC_YUYV, rgba->width, rgba->height, len);
    if (out) out->stream_type = output_id;
  }
  block_Release(rgba);
  return out;
}

block_t* KYBControl::convert2RGB(void* handle, int output_id, block_t* yuyv) {
  if (!yuyv) return nullptr;
  kyb_buf_pool_t* pool = output_id >= 0 && output_id < KYB_POOL_YUYV ? pools_[output_id] : nullptr;
  kyb_buf_t* e = pool ? kby_buf_get(pool) : nullptr;
  block_t* out = nullptr;
  const int len = yuyv->width * yuyv->height * 4;
  if (e && len > 0 && static_cast<uint32_t>(len) <= e->size &&
      kyb_buf_convert(handle, yuyv->width, yuyv->height, yuyv->phys_addr, KYB_FMT_YUYV, yuyv->width, yuyv->height,
                      e->paddr, KYB_FMT_RGBA) == 0) {
    out = outside_block(e->vaddr, e->paddr, e->buf, FCC_RGBA, yuyv->width, yuyv->height, len);
    if (out) out->stream_type = output_id;
  }
  block_Release(yuyv);
  return out;
}

void KYBControl::manageInputVideo() {
  void* handle = kyb_buf_task_open();
  const int port = gige_rx_port_ == 0 ? KYB_DEFAULT_GIGE_PORT : gige_rx_port_;
  const std::string ip = gige_rx_ip_.empty() ? KYB_DEFAULT_GIGE_IP : gige_rx_ip_;
  block_fifo_t* in = block_FifoNew();
  auto rx = std::make_unique<gige_unmanage>();
  rx->add_output(in);
  rx->start_rx(ip, port);
  ipu_buff_t* conv = ipu_alloc(KYB_MAX_W * KYB_MAX_H * 4, 0);
  try {
    uint32_t last_time = 0;
    bool any = false;
    int last_w = KYB_FIRST_W, last_h = KYB_FIRST_H;
    while (power_run_.load() && conv) {
      block_t* f = block_FifoGetTimeout(in, KYB_INPUT_WAIT_MS);
      // The drawing paths that wait for a frame. The first of them gets the
      // input converted straight into a buffer of its own pool, the other a
      // copy of that: each path draws on a frame of its own, and a frame
      // costs one conversion and at most one copy.
      const bool want[2] = {pools_[KYB_OUT_STAN] && block_FifoCount(fifo_draw_stan_) == 0,
                            pools_[KYB_OUT_HD] && block_FifoCount(fifo_draw_hd_) == 0};
      static_assert(KYB_OUT_STAN == 0 && KYB_OUT_HD == 1);
      block_fifo_t* const draw[2] = {fifo_draw_stan_, fifo_draw_hd_};
      block_t* frame = nullptr;  // the RGBA frame
      int owner = -1;            // the output whose pool buffer holds it (-1: the grey frame in conv)
      if (f) {
        input_frames_.store(static_cast<uint8_t>(input_frames_.load() + 1));
        last_time = OS_GetKHClock();
        any = true;
        set_status(KYB_ST_NO_VIDEO, false);
        set_link(KYB_LINK_VIDEO, true);
        ipu_dim_t s{f->fourcc, static_cast<uint32_t>(f->width), static_cast<uint32_t>(f->height), 0, 0,
                    static_cast<uint32_t>(f->width), static_cast<uint32_t>(f->height)};
        ipu_dim_t d{FCC_RGBA, s.width, s.height, 0, 0, s.width, s.height};
        const bool fits = f->width > 0 && f->height > 0 && f->width <= KYB_MAX_W && f->height <= KYB_MAX_H;
        const int target = want[KYB_OUT_HD] ? KYB_OUT_HD : want[KYB_OUT_STAN] ? KYB_OUT_STAN : -1;
        const int len = f->width * f->height * 4;
        kyb_buf_t* e = fits && target >= 0 ? kby_buf_get(pools_[target]) : nullptr;
        int r = -1;
        if (e && static_cast<uint32_t>(len) <= e->size) {
          std::lock_guard<std::mutex> g(g_task_list_mutex);
          r = ipu_resize(handle, static_cast<uint32_t>(f->phys_addr), &s, static_cast<uint32_t>(e->paddr), &d, 0);
        }
        last_w = f->width;
        last_h = f->height;
        if (r == 0) {
          frame = outside_block(e->vaddr, e->paddr, e->buf, FCC_RGBA, f->width, f->height, len);
          if (frame) frame->user_e = 0;
          owner = target;
        } else if (target >= 0) {
          std::printf("%s.%d ERROR Convert \n\r", "conv_block", __LINE__);
        }
        // A frame that did not convert is not in the RGBA layout the drawing
        // threads assume: it goes no further. Nor does one that no drawing
        // path is waiting for.
        block_Release(f);
      } else {
        if (!any || OS_GetKHClock() - last_time > KYB_INPUT_SILENCE_MS) {
          set_status(KYB_ST_NO_VIDEO, true);
          set_link(KYB_LINK_VIDEO, false);
        }
        if (last_w <= 0 || last_h <= 0 || last_w > KYB_MAX_W || last_h > KYB_MAX_H) {
          last_w = KYB_FIRST_W;
          last_h = KYB_FIRST_H;
        }
        input_frames_.store(static_cast<uint8_t>(input_frames_.load() + 1));
        std::memset(conv->buf_vaddr, KYB_GREY, static_cast<size_t>(KYB_MAX_W) * KYB_MAX_H * 4);
        frame = outside_block(conv->buf_vaddr, conv->buf_paddr, conv, FCC_RGBA, last_w, last_h, last_w * last_h * 4);
        if (frame) frame->user_e = 1;
      }
      if (!frame) continue;
      // Copies are made before the owner's frame is handed on, so no drawing
      // has started on it yet.
      for (int out : {KYB_OUT_HD, KYB_OUT_STAN})
        if (out != owner && want[out]) put_or_drop(draw[out], cloneVideoBlock(handle, out, frame));
      if (owner >= 0)
        put_or_drop(draw[owner], frame);
      else
        block_Release(frame);
    }
  } catch (...) {
    systemlog_print(SYSTEMLOG_TRVX_ERROR, "%s.%d input thread failed\n\r", __FUNCTION__, __LINE__);
  }
  rx->stop();
  rx->remove_output(in);
  rx.reset();
  block_FifoRelease(in);
  ipu_free(conv);
  kyb_buf_task_close(handle);
  std::fprintf(stderr, "%s.%d end thread\n\r", __FUNCTION__, __LINE__);
}

void KYBControl::TXVideo(int output_bit, int output_id, block_fifo_t* input) {
  try {
    while (power_run_.load()) {
      block_t* b = block_FifoGetTimeout(input, KYB_STAGE_WAIT_MS);
      if (!b) continue;
      overlay_->drawOverlay(output_bit, b->p_buffer, b->width, b->height);
      b->stream_type = output_id;
      block_FifoPut(fifo_output_, b);
    }
  } catch (...) {
    systemlog_print(SYSTEMLOG_TRVX_ERROR, "%s.%d drawing thread failed\n\r", __FUNCTION__, __LINE__);
  }
  std::fprintf(stderr, "%s.%d end thread\n\r", __FUNCTION__, __LINE__);
}

void KYBControl::manageOutputVideo() {
  void* handle = kyb_buf_task_open();
  std::unique_ptr<stan0082_enc> sender;
  block_fifo_t* sender_fifo = nullptr;
  try {
    while (power_run_.load()) {
      block_t* b = block_FifoGetTimeout(fifo_output_, KYB_STAGE_WAIT_MS);
      if (!b) continue;
      const int id = b->stream_type;
      block_t* y = convert2YUV(handle, id, b);
      if (!y) continue;
      if (id == KYB_OUT_HD) {
        put_or_drop(fifo_hd_sdi_, y);
      } else if (id == KYB_OUT_STAN) {
        if (!sender) {
          sender_fifo = block_FifoNew();
          stan0082_enc::net_params_t np{};
          np.dst_ip = Socket_Str2Addr(stan_ip_.c_str());
          np.dst_port = static_cast<uint32_t>(stan_port_);
          np.ttl = KYB_STAN_TTL;
          np.loop = 0;
          np.if_ip = 0;
          np.sap_ip = Socket_Str2Addr(sap_ip_.c_str());
          np.mtu = KYB_STAN_MTU;
          sender = std::make_unique<stan0082_enc>(0, sender_fifo, np);
          sender->start();
        }
        put_or_drop(sender_fifo, y);
      } else {
        block_Release(y);
      }
    }
  } catch (...) {
    systemlog_print(SYSTEMLOG_TRVX_ERROR, "%s.%d output thread failed\n\r", __FUNCTION__, __LINE__);
  }
  if (sender) {
    sender->stop();
    sender.reset();
  }
  if (sender_fifo) block_FifoRelease(sender_fifo);
  // Frames still waiting for the drawing or output stages go back.
  kyb_buf_task_close(handle);
  std::fprintf(stderr, "%s.%d end thread\n\r", __FUNCTION__, __LINE__);
}

void KYBControl::transmit(block_fifo_t* fifo, std::atomic<int>& stream_id, bool analog) {
  bool running = false;
  try {
    while (power_run_.load()) {
      block_t* b = block_FifoGetTimeout(fifo, KYB_STAGE_WAIT_MS);
      if (!b) continue;
      if (!running) {
        std::fprintf(stderr, "%s.%d setup and start stream\n\r", __FUNCTION__, __LINE__);
        running = (analog ? startEth2Analog(b->fourcc, b->width, b->height, KYB_OUT_FPS)
                          : startEth2HD(b->fourcc, b->width, b->height, KYB_OUT_FPS)) == 0;
      }
      if (running && api() && stream_id.load() != 0)
        api()->Control(stream_id.load(), LIVE_CTRL_DISPLAY_FRAME, b);  // the channel owns the frame now
      else
        block_Release(b);
    }
  } catch (...) {
    systemlog_print(SYSTEMLOG_TRVX_ERROR, "%s.%d transmit thread failed\n\r", __FUNCTION__, __LINE__);
  }
  if (stream_id.load() != 0 && api()) api()->Control(stream_id.load(), LIVE_CTRL_STOP, mask_arg(KYB_STOP_ALL));
  std::fprintf(stderr, "%s.%d end thread\n\r", __FUNCTION__, __LINE__);
}

void KYBControl::transmitHDSDI() { transmit(fifo_hd_sdi_, hd_stream_id_, false); }
void KYBControl::transmitAnalog() { transmit(fifo_analog_, analog_stream_id_, true); }

namespace {

int open_output(int channel, std::atomic<int>& stream_id) {
  if (!api()) {
    std::fprintf(stderr, "%s.%d: m_vexaapi is null \n\r", __FUNCTION__, __LINE__);
    systemlog_print(SYSTEMLOG_TRVX_ERROR, "%s.%d : m_vexaapi is null\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  if (stream_id.load() != 0) return 0;
  stream_open_params_t op{VEXA_STREAM_LIVE, channel};
  int id = 0;
  const int r = api()->StreamOpen(&op, &id);
  if (r != 0 || id == 0) {
    std::fprintf(stderr, "%s.%d: mux(%d) Open Live Fail \n\r", __FUNCTION__, __LINE__, id);
    systemlog_print(SYSTEMLOG_TRVX_ERROR, "%s.%d : mux(%d) Open Live Fail \n\r", __FUNCTION__, __LINE__, id);
    return -1;
  }
  stream_id.store(id);
  return 0;
}

video_capture_params_t capture_record(uint32_t fourcc, int w, int h, int fps) {
  video_capture_params_t vc{};
  vc.source_kind = KYB_CAPTURE_EXTERNAL;
  vc.fourcc = fourcc;
  vc.width = w;
  vc.height = h;
  vc.fps = fps;
  vc.buf_count = KYB_CAPTURE_BUFS;
  return vc;
}

}  // namespace

int KYBControl::startEth2HD(uint32_t fourcc, int width, int height, int fps) {
  if (open_output(KYB_HD_CHANNEL, hd_stream_id_) != 0) return -1;
  const int id = hd_stream_id_.load();
  video_capture_params_t vc = capture_record(fourcc, width, height, fps);
  api()->Set(id, VEXA_REC_VIDEO_CAPTURE, &vc);
  display_params_t dp{};
  dp.word20 = KYB_DISPLAY_ALL;
  dp.width = width;
  dp.height = height;
  dp.width2 = width;
  dp.height2 = height;
  api()->Set(id, VEXA_REC_DISPLAY, &dp);
  return api()->Control(id, LIVE_CTRL_START, mask_arg(KYB_START_DISPLAY)) == 0 ? 0 : -1;
}

int KYBControl::startEth2Analog(uint32_t fourcc, int width, int height, int fps) {
  if (open_output(KYB_ANALOG_CHANNEL, analog_stream_id_) != 0) return -1;
  const int id = analog_stream_id_.load();
  video_capture_params_t vc = capture_record(fourcc, width, height, fps);
  api()->Set(id, VEXA_REC_VIDEO_CAPTURE, &vc);
  video_encoder_params_t ve{};
  ve.codec = KYB_ANALOG_CODEC;
  ve.width = width;
  ve.height = height;
  ve.frame_rate = KYB_OUT_FPS;
  ve.bitrate = KYB_ANALOG_BITRATE;
  ve.word96 = static_cast<int32_t>(fourcc);
  api()->Set(id, VEXA_REC_VIDEO_ENCODER, &ve);
  stream_params_t sp{};
  sp.dest_ip = Socket_Str2Addr(analog_ip_.c_str());
  sp.dest_port = static_cast<uint32_t>(analog_port_);
  sp.protocol = KYB_ANALOG_PROTOCOL;
  api()->Set(id, VEXA_REC_STREAM, &sp);
  std::fprintf(stderr, "%s.%d: stream ip(0x%x) port(%d)\n\r", __FUNCTION__, __LINE__, sp.dest_ip, sp.dest_port);
  return api()->Control(id, LIVE_CTRL_START, mask_arg(KYB_START_ANALOG)) == 0 ? 0 : -1;
}
