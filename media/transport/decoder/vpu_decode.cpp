// Hardware video decoder element over the decoder engine (platform/vpudec).
#include "decoder/vpu_decode.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <list>
#include <mutex>
#include <new>
#include <vector>

#include "oslite.h"
#include "systemlog.h"
#include "vpudec.h"

namespace {

// Guards the output lists of every decoder element of the process.
std::mutex g_task_list_mutex;

constexpr uint32_t kNV12 = VEXA_PIXFMT_NV12;
constexpr unsigned kTaskStack = 4u << 20;

struct vcodec_ctx_t {
  ImxDmaBufferAllocator* allocator = nullptr;
  ImxVpuApiDecoder* decoder = nullptr;
  ImxVpuApiJpegDecoder* jpeg = nullptr;
  ImxDmaBuffer* stream_buffer = nullptr;
  const vpudec_global_info_t* global_info = nullptr;
  vpudec_stream_info_t stream_info{};
  int width = 0, height = 0, y_stride = 0, uv_stride = 0, color_format = 0;
  std::vector<ImxDmaBuffer*> fb_pool;
  ImxDmaBuffer* output_frame = nullptr;
  uint64_t pushed = 0;
  int mux_id = 0;
};

}  // namespace

struct decoder_imp_t {
  block_fifo_t* fifo_in = nullptr;
  std::atomic<int32_t> running{0};
  vpu_decode_status_t status{};
  std::list<block_fifo_t*> outputs;
  int use_count = 0;
  vcodec_ctx_t* ctx = nullptr;
  OS_TASK task{};
  bool has_task = false;
  int32_t mux_id = 0;
  int frame_index = 0;
  block_t frames[VPU_DECODE_FRAME_RECORDS]{};
  // diagnostics
  std::atomic<int32_t> codec{-1};
  std::atomic<int32_t> pool_size{0};
  std::atomic<int32_t> min_framebuffers{0};
  std::atomic<uint32_t> frames_out{0};
  std::atomic<uint32_t> decode_errors{0};
};

namespace {

void log_state(const char* fn, int line, decoder_imp_t* s) {
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d vpu_decoder mux(%d) listsize(%d) use_count(%d)\n\r", fn, line,
                  s->mux_id, static_cast<int>(s->outputs.size()), s->use_count);
}

void deallocate_framebuffers(vcodec_ctx_t* c) {
  for (ImxDmaBuffer* b : c->fb_pool) imx_dma_buffer_deallocate(b);
  c->fb_pool.clear();
}

void my_shutdown(vcodec_ctx_t* c) {
  if (!c) return;
  if (c->decoder) imx_vpu_api_dec_close(c->decoder);
  if (c->jpeg) imx_vpu_api_jpeg_dec_close(c->jpeg);
  OS_MSleep(100);
  deallocate_framebuffers(c);
  imx_dma_buffer_deallocate(c->output_frame);
  imx_dma_buffer_deallocate(c->stream_buffer);
  imx_dma_buffer_allocator_destroy(c->allocator);
  delete c;
}

// Adds n framebuffers of the stream's size to the pool; false on failure.
bool allocate_and_add_fb_pool_framebuffers(vcodec_ctx_t* c, size_t n) {
  if (n == 0) return true;
  std::vector<ImxDmaBuffer*> bufs(n, nullptr);
  std::vector<void*> contexts(n, nullptr);
  const size_t first = c->fb_pool.size();
  for (size_t i = 0; i < n; ++i) {
    int err = 0;
    bufs[i] = imx_dma_buffer_allocate(c->allocator, c->stream_info.min_framebuffer_size,
                                      c->stream_info.framebuffer_alignment, &err);
    if (!bufs[i]) {
      fprintf(stderr, "could not allocate DMA buffer for FB pool framebuffer: %s (%d)\n", strerror(err), err);
      for (size_t k = 0; k < i; ++k) imx_dma_buffer_deallocate(bufs[k]);
      return false;
    }
    contexts[i] = reinterpret_cast<void*>(static_cast<uintptr_t>(first + i + 8192));
  }
  int r = imx_vpu_api_dec_add_framebuffers_to_pool(c->decoder, bufs.data(), contexts.data(), n);
  if (r != VPUDEC_RET_OK) {
    fprintf(stderr, "could not add framebuffers to VPU pool: %s\n", imx_vpu_api_dec_return_code_string(r));
    for (ImxDmaBuffer* b : bufs) imx_dma_buffer_deallocate(b);
    return false;
  }
  c->fb_pool.insert(c->fb_pool.end(), bufs.begin(), bufs.end());
  return true;
}

vcodec_ctx_t* init(int32_t codec_id, int mux_id) {
  auto* c = new (std::nothrow) vcodec_ctx_t();
  if (!c) return nullptr;
  c->mux_id = mux_id;
  c->global_info = imx_vpu_api_dec_get_global_info();
  assert(c->global_info != nullptr && "ctx->dec_global_info != NULL");
  if (!(c->global_info->flags & VPUDEC_GLOBAL_HAS_DECODER)) {
    fprintf(stderr, "%s.%d HW codec does not support decoding!\n", __FUNCTION__, __LINE__);
    my_shutdown(c);
    return nullptr;
  }
  int err = 0;
  c->allocator = imx_dma_buffer_allocator_new(&err);
  if (!c->allocator) {
    fprintf(stderr, "%s.%d could not create DMA buffer allocator: %s (%d)\n", __FUNCTION__, __LINE__, strerror(err), err);
    my_shutdown(c);
    return nullptr;
  }
  if (codec_id == VPU_DECODE_CODEC_JPEG) {
    if (imx_vpu_api_jpeg_dec_open(&c->jpeg, c->allocator) != VPUDEC_RET_OK) {
      systemlog_event(SYSTEMLOG_ERROR, "%s.%d Init Decoder Fail: could not open decoder instance: jpeg\n\r",
                      __FUNCTION__, __LINE__);
      my_shutdown(c);
      return nullptr;
    }
    return c;
  }
  vpudec_open_params_t op{};
  if (codec_id == VPU_DECODE_CODEC_H264) {
    op.format = VPUDEC_FORMAT_H264;
    systemlog_event(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d mux_id(%d) Init H264\n\r", __FUNCTION__, __LINE__, mux_id);
  } else {
    op.format = VPUDEC_FORMAT_H265;
    if (codec_id == VPU_DECODE_CODEC_H265) {
      systemlog_event(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d mux_id(%d) Init H265\n\r", __FUNCTION__, __LINE__, mux_id);
    }
  }
  op.flags = 0x41;
  op.word40 = 29;
  c->stream_buffer = imx_dma_buffer_allocate(c->allocator, c->global_info->min_stream_buffer_size,
                                             c->global_info->stream_buffer_alignment, &err);
  assert(c->stream_buffer != nullptr && "ctx->stream_buffer != NULL");
  int r = imx_vpu_api_dec_open(&c->decoder, &op, c->stream_buffer);
  if (r != VPUDEC_RET_OK) {
    systemlog_event(SYSTEMLOG_ERROR, "%s.%d Init Decoder Fail: could not open decoder instance: %s\n\r", __FUNCTION__,
                    __LINE__, imx_vpu_api_dec_return_code_string(r));
    c->decoder = nullptr;
    my_shutdown(c);
    return nullptr;
  }
  return c;
}

int64_t clock_us() { return static_cast<int64_t>(clock()) * (1000000 / CLOCKS_PER_SEC); }

void deliver_jpeg(decoder_imp_t* s, const block_t* in) {
  const vpudec_jpeg_info_t* info = nullptr;
  if (imx_vpu_api_jpeg_dec_decode(s->ctx->jpeg, in->p_buffer, static_cast<size_t>(in->i_buffer), &info) !=
          VPUDEC_RET_OK ||
      !info || !info->fb) {
    s->decode_errors++;
    return;
  }
  uint8_t* virt = imx_dma_buffer_map(info->fb, VPUDEC_MAP_READ, nullptr);
  if (!virt) return;
  {
    std::lock_guard<std::mutex> g(g_task_list_mutex);
    for (block_fifo_t* f : s->outputs) {
      if (block_FifoCount(f) > 0) continue;
      block_t* b = block_Alloc(0);
      if (!b) continue;
      b->fourcc = kNV12;
      b->width = info->frame_width;
      b->height = info->frame_height;
      b->phys_addr = imx_dma_buffer_get_physical_address(info->fb);
      b->i_buffer = static_cast<int32_t>(info->frame_size);
      b->p_buffer = virt;
      b->pts = clock_us();
      b->audio_w[3] = 0;
      b->user_g = 0;
      b->mux_id = s->mux_id;
      s->frames_out++;
      block_FifoPut(f, b);
    }
  }
  imx_dma_buffer_unmap(info->fb);
}

// New stream information: a fresh pool of the stream's minimum plus four.
int on_new_stream_info(decoder_imp_t* s) {
  vcodec_ctx_t* c = s->ctx;
  const vpudec_stream_info_t* si = imx_vpu_api_dec_get_stream_info(c->decoder);
  if (!si) return 1;
  deallocate_framebuffers(c);
  c->stream_info = *si;
  const size_t n = static_cast<size_t>(si->min_num_framebuffers) + 4;
  if (!allocate_and_add_fb_pool_framebuffers(c, n)) {
    systemlog_event(SYSTEMLOG_ERROR, "%s.%d Could not allocate %d framebuffer(s)\n\r", __FUNCTION__, __LINE__,
                    static_cast<int>(n));
    return 1;
  }
  if (!(c->global_info->flags & VPUDEC_GLOBAL_FRAMES_FROM_POOL)) {
    imx_dma_buffer_deallocate(c->output_frame);
    c->output_frame = imx_dma_buffer_allocate(c->allocator, si->min_framebuffer_size, si->framebuffer_alignment, nullptr);
    if (!c->output_frame) {
      systemlog_event(SYSTEMLOG_ERROR, "%s.%d Could not allocate output framebuffer\n\r", __FUNCTION__, __LINE__);
      return 1;
    }
    imx_vpu_api_dec_set_output_frame_dma_buffer(c->decoder, c->output_frame, reinterpret_cast<void*>(0x2000));
  }
  s->pool_size = static_cast<int32_t>(c->fb_pool.size());
  s->min_framebuffers = si->min_num_framebuffers;
  c->width = si->frame_width;
  c->height = si->frame_height;
  c->y_stride = si->y_stride;
  c->uv_stride = si->uv_stride;
  c->color_format = si->color_format;
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d mux(%d) w(%d) h(%d) ys(%d) uvs(%d) fmt(0x%x)\n\r", __FUNCTION__,
                  __LINE__, s->mux_id, c->width, c->height, c->y_stride, c->uv_stride, c->color_format);
  return 0;
}

int on_decoded_frame(decoder_imp_t* s) {
  vcodec_ctx_t* c = s->ctx;
  vpudec_raw_frame_t raw{};
  int r = imx_vpu_api_dec_get_decoded_frame(c->decoder, &raw);
  if (r != VPUDEC_RET_OK) {
    systemlog_event(SYSTEMLOG_ERROR, "%s.%d imx_vpu_api_dec_get_decoded_frame() failed: %s\n\r", __FUNCTION__,
                    __LINE__, imx_vpu_api_dec_return_code_string(r));
    return 1;
  }
  uint8_t* virt = imx_dma_buffer_map(raw.fb, VPUDEC_MAP_READ, nullptr);
  assert(virt != nullptr && "virtual_address != NULL");
  const uint32_t phys = imx_dma_buffer_get_physical_address(raw.fb);
  if (phys != 0) {
    std::lock_guard<std::mutex> g(g_task_list_mutex);
    for (block_fifo_t* f : s->outputs) {
      if (block_FifoCount(f) > 0) continue;
      block_t* b = &s->frames[s->frame_index];
      s->frame_index = (s->frame_index + 1) % VPU_DECODE_FRAME_RECORDS;
      memset(b, 0, sizeof(*b));
      b->i_refcount = -1;
      b->width = c->width;
      b->height = c->height;
      b->fourcc = kNV12;
      b->phys_addr = phys;
      b->p_buffer = virt;
      b->i_buffer = c->width * c->height * 3 / 2;
      b->pts = clock_us();
      b->audio_w[3] = static_cast<int32_t>(c->stream_info.y_offset);
      b->user_g = static_cast<int32_t>(c->stream_info.u_offset);
      b->mux_id = s->mux_id;
      b->user_j = static_cast<int64_t>(reinterpret_cast<uintptr_t>(raw.fb));
      s->frames_out++;
      block_FifoPut(f, b);
    }
  }
  imx_dma_buffer_unmap(raw.fb);
  imx_vpu_api_dec_return_framebuffer_to_decoder(c->decoder, raw.fb);
  return 0;
}

// One pass of the decoder over a pushed packet; 0 when it asks for more input.
int decode_packet(decoder_imp_t* s, block_t* in) {
  vcodec_ctx_t* c = s->ctx;
  vpudec_encoded_frame_t ef{in->p_buffer, static_cast<size_t>(in->i_buffer),
                            reinterpret_cast<void*>(static_cast<uintptr_t>(c->pushed)), 0, 0};
  int r = imx_vpu_api_dec_push_encoded_frame(c->decoder, &ef);
  if (r != VPUDEC_RET_OK) {
    fprintf(stderr, "imx_vpu_api_dec_push_encoded_frame() failed: %s\n", imx_vpu_api_dec_return_code_string(r));
    fprintf(stderr, "%s.%d ERROR input frame %d\n\r", __FUNCTION__, __LINE__, static_cast<int>(c->pushed));
  }
  c->pushed++;
  if (c->output_frame)
    imx_vpu_api_dec_set_output_frame_dma_buffer(c->decoder, c->output_frame, reinterpret_cast<void*>(0x2000));
  for (;;) {
    int32_t code = VPUDEC_OUT_NO_OUTPUT_YET;
    r = imx_vpu_api_dec_decode(c->decoder, &code);
    if (r != VPUDEC_RET_OK) {
      systemlog_event(SYSTEMLOG_ERROR, "%s.%d mux(%d) imx_vpu_dec_decode() failed: %s\n", __FUNCTION__, __LINE__,
                      s->mux_id, imx_vpu_api_dec_return_code_string(r));
      return 1;
    }
    switch (code) {
      case VPUDEC_OUT_NO_OUTPUT_YET:
        continue;
      case VPUDEC_OUT_EOS:
        systemlog_event(SYSTEMLOG_ERROR, "%s.%d VPU reports EOS; no more decoded frames available\n", __FUNCTION__,
                        __LINE__);
        return 2;
      case VPUDEC_OUT_NEW_STREAM_INFO:
        if (on_new_stream_info(s) != 0) return 1;
        continue;
      case VPUDEC_OUT_NEED_ADDITIONAL_FRAMEBUFFER:
        if (!allocate_and_add_fb_pool_framebuffers(c, 1)) {
          systemlog_event(SYSTEMLOG_ERROR, "%s.%d Could not allocate %d framebuffer(s)\n\r", __FUNCTION__, __LINE__, 1);
          return 1;
        }
        s->pool_size = static_cast<int32_t>(c->fb_pool.size());
        continue;
      case VPUDEC_OUT_DECODED_FRAME:
        if (on_decoded_frame(s) != 0) return 1;
        continue;
      case VPUDEC_OUT_MORE_INPUT_NEEDED:
        return 0;
      case VPUDEC_OUT_FRAME_SKIPPED: {
        int32_t reason = 0;
        void* ctx = nullptr;
        uint64_t pts = 0, dts = 0;
        imx_vpu_api_dec_get_skipped_frame_info(c->decoder, &reason, &ctx, &pts, &dts);
        fprintf(stderr, "frame got skipped:  reason %s context %p PTS %lu DTS %lu\n",
                imx_vpu_api_dec_skipped_frame_reason_string(reason), ctx, static_cast<unsigned long>(pts),
                static_cast<unsigned long>(dts));
        s->decode_errors++;
        continue;
      }
      default:
        fprintf(stderr, "UNKNOWN OUTPUT CODE %s (%d)\n", imx_vpu_api_dec_output_code_string(code), code);
        continue;
    }
  }
}

void video_decode_task(decoder_imp_t* s) {
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d start vpu_decoder mux(%d)\n\r", __FUNCTION__, __LINE__, s->mux_id);
  block_t* in = nullptr;
  bool failed = false;
  while (s->running && !failed) {
    block_Release(in);
    in = nullptr;
    if (!s->fifo_in) {
      OS_MSleep(100);
      continue;
    }
    in = block_FifoGetTimeout(s->fifo_in, 100);
    if (!in) continue;
    if (!in->p_buffer || in->i_buffer <= 0) continue;
    if (!s->ctx) {
      s->ctx = init(in->codec_id, s->mux_id);
      if (!s->ctx) {
        systemlog_print(SYSTEMLOG_ERROR, "%s.%d Init Decoder Fail \n\r", __FUNCTION__, __LINE__);
        failed = true;
        continue;
      }
      s->codec = in->codec_id == VPU_DECODE_CODEC_JPEG   ? VPU_DECODE_CODEC_JPEG
                 : in->codec_id == VPU_DECODE_CODEC_H264 ? VPU_DECODE_CODEC_H264
                                                         : VPU_DECODE_CODEC_H265;
      systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d Start Decoder\n\r", __FUNCTION__, __LINE__);
    }
    if (s->ctx->jpeg) {
      deliver_jpeg(s, in);
      continue;
    }
    int r = decode_packet(s, in);
    if (r != 0) {
      s->decode_errors++;
      fprintf(stderr, "%s.%d ERROR decode frame %d\n\r", __FUNCTION__, __LINE__, r);
    }
  }
  block_Release(in);
  my_shutdown(s->ctx);
  s->ctx = nullptr;
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d Exit vpu_decoder mux(%d) listsize(%d) use_count(%d)\n\r",
                  __FUNCTION__, __LINE__, s->mux_id, static_cast<int>(s->outputs.size()), s->use_count);
}

void* video_decode_task_run(void* arg) {
  try {
    video_decode_task(static_cast<decoder_imp_t*>(arg));
  } catch (...) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d exception in the decode task\n\r", __FUNCTION__, __LINE__);
  }
  return nullptr;
}

int op_setup(vpu_decode_t*, vpu_decode_setup_t&) { return 0; }

int op_start(vpu_decode_t* d) {
  decoder_imp_t* s = d->p_sys;
  s->running = 1;
  if (!s->has_task) {
    // The software decoder behind the engine needs far more than the board's
    // 16 KiB task stack.
    s->task = OS_TaskCreate(kTaskStack, "capture_info_task", video_decode_task_run, 1, s);
    s->has_task = s->task != 0;
  }
  s->use_count++;
  log_state(__FUNCTION__, __LINE__, s);
  return 0;
}

int op_stop(vpu_decode_t* d) {
  decoder_imp_t* s = d->p_sys;
  if (s->use_count > 0) s->use_count--;
  s->running = 0;
  if (s->has_task) {
    OS_TaskDelete(s->task);
    s->has_task = false;
  }
  log_state(__FUNCTION__, __LINE__, s);
  return 0;
}

int op_status(vpu_decode_t* d, vpu_decode_status_t& st) {
  st = d->p_sys->status;
  return 0;
}

int op_connect(vpu_decode_t* d, block_fifo_t* f) {
  decoder_imp_t* s = d->p_sys;
  {
    std::lock_guard<std::mutex> g(g_task_list_mutex);
    s->outputs.remove(f);
    s->outputs.push_back(f);
  }
  log_state(__FUNCTION__, __LINE__, s);
  return 0;
}

int op_disconnect(vpu_decode_t* d, block_fifo_t* f) {
  decoder_imp_t* s = d->p_sys;
  {
    std::lock_guard<std::mutex> g(g_task_list_mutex);
    s->outputs.remove(f);
  }
  log_state(__FUNCTION__, __LINE__, s);
  return 0;
}

void op_close(vpu_decode_t*& d) {
  if (!d) return;
  op_stop(d);
  log_state(__FUNCTION__, __LINE__, d->p_sys);
  delete d->p_sys;
  delete d;
  d = nullptr;
}

int32_t op_is_running(vpu_decode_t* d) { return d ? d->p_sys->running.load() : 0; }

// The element's operations, copied into each instance at open.
const vpu_decode_t kOps = {
    .setup = op_setup,
    .start = op_start,
    .stop = op_stop,
    .status = op_status,
    .connect = op_connect,
    .disconnect = op_disconnect,
    .close = op_close,
    .is_running = op_is_running,
};

}  // namespace

vpu_decode_t* vpu_decode_open(vpu_decode_open_t* params) {
  if (!params) return nullptr;
  auto* d = new (std::nothrow) vpu_decode_t(kOps);
  auto* s = new (std::nothrow) decoder_imp_t();
  if (!d || !s) {
    delete d;
    delete s;
    return nullptr;
  }
  s->fifo_in = params->fifo_in;
  s->mux_id = params->mux_id;
  d->p_sys = s;
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d vpu_decoder mux(%d)\n\r", __FUNCTION__, __LINE__, s->mux_id);
  return d;
}

void vpu_decode_info(vpu_decode_t* d, vpu_decode_info_t* out) {
  if (!out) return;
  *out = {};
  out->codec = -1;
  if (!d) return;
  decoder_imp_t* s = d->p_sys;
  out->codec = s->codec;
  out->pool_size = s->pool_size;
  out->min_framebuffers = s->min_framebuffers;
  out->frames_out = s->frames_out;
  out->decode_errors = s->decode_errors;
}
