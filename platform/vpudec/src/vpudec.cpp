// Software video decoder engine behind the decoder calls of the hardware
// decoder library: libavcodec decodes, pictures land as NV12 in frame memory.
#include "vpudec.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <new>
#include <vector>

#include "framemem.h"
#include "systemlog.h"

// Decodes H.264, H.265 and JPEG with libavcodec and leaves each picture as NV12 in frame memory.
// For video, a pushed access unit becomes a packet, and repeated decode calls turn it into a
// picture, settle the stream information, take a free pool framebuffer and park the result until
// it is fetched. Pending flags in the decoder carry that state from call to call, so a picture
// waits while the caller adds or returns framebuffers. JPEG has its own decoder, which does
// everything in one call with one buffer of its own. Both share the conversion to NV12 and the DMA
// buffer calls.
struct vpudec_dma_allocator {
  int live = 0;
};

// Ties a frame memory block to the size that was asked for. Decoding checks that size before
// writing, and the block's physical address is the key that frees it.
struct vpudec_dma_buffer {
  framemem_buf_t mem{};
  size_t size = 0;
};

namespace {

// Chroma dimensions round up, so odd sizes still get their last column and row: 5x3 gives 15 + 2 *
// 3 * 2 = 27 bytes, 1920x1080 gives 2073600 + 1036800 = 3110400.
int frame_bytes(int w, int h) { return w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2); }

// Converts a decoded picture into NV12 at dst (stride = width, chroma after luma).
bool to_nv12(SwsContext** sws, const AVFrame* f, uint8_t* dst) {
  // Three ways lead to the same layout: NV12 is copied, planar 4:2:0 is interleaved by hand, and
  // other formats go through swscale. Rows are copied one by one because the decoder's linesize
  // may be larger than the width, while dst is packed.
  const int w = f->width, h = f->height;
  if (f->format == AV_PIX_FMT_NV12) {
    for (int y = 0; y < h; ++y) memcpy(dst + static_cast<size_t>(y) * w, f->data[0] + static_cast<ptrdiff_t>(y) * f->linesize[0], w);
    uint8_t* uv = dst + static_cast<size_t>(w) * h;
    for (int y = 0; y < (h + 1) / 2; ++y)
      memcpy(uv + static_cast<size_t>(y) * w, f->data[1] + static_cast<ptrdiff_t>(y) * f->linesize[1], w);
    return true;
  }
  // YUVJ420P has the same planes as YUV420P and differs only in value range. The samples are
  // copied unchanged, so full-range input stays full range.
  if (f->format == AV_PIX_FMT_YUV420P || f->format == AV_PIX_FMT_YUVJ420P) {
    // The common case, done by hand: no scaler needed.
    for (int y = 0; y < h; ++y) memcpy(dst + static_cast<size_t>(y) * w, f->data[0] + static_cast<ptrdiff_t>(y) * f->linesize[0], w);
    uint8_t* uv = dst + static_cast<size_t>(w) * h;
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    for (int y = 0; y < ch; ++y) {
      const uint8_t* u = f->data[1] + static_cast<ptrdiff_t>(y) * f->linesize[1];
      const uint8_t* v = f->data[2] + static_cast<ptrdiff_t>(y) * f->linesize[2];
      uint8_t* row = uv + static_cast<size_t>(y) * w;
      for (int x = 0; x < cw && 2 * x + 1 < w + 1; ++x) {
        row[2 * x] = u[x];
        // With an odd width the last V has no room in the row. For w = 5, x = 2 writes U at byte
        // 4, and V would land on byte 5, the first byte of the next chroma row.
        if (2 * x + 1 < w) row[2 * x + 1] = v[x];
      }
    }
    return true;
  }
  *sws = sws_getCachedContext(*sws, w, h, static_cast<AVPixelFormat>(f->format), w, h, AV_PIX_FMT_NV12, SWS_BILINEAR,
                              nullptr, nullptr, nullptr);
  // The cached context is reused while size and format stay the same and is replaced otherwise,
  // which is why the caller's pointer is passed by address and kept in the decoder.
  if (!*sws) return false;
  uint8_t* planes[4] = {dst, dst + static_cast<size_t>(w) * h, nullptr, nullptr};
  int lines[4] = {w, w, 0, 0};
  // sws_scale returns the number of rows written, so anything other than h counts as a failed
  // conversion.
  return sws_scale(*sws, f->data, f->linesize, 0, h, planes, lines) == h;
}

const vpudec_global_info_t g_global_info = {VPUDEC_GLOBAL_HAS_DECODER | VPUDEC_GLOBAL_FRAMES_FROM_POOL, 1024 * 1024,
                                            4096};

}  // namespace

// ---- DMA buffers -----------------------------------------------------------

ImxDmaBufferAllocator* imx_dma_buffer_allocator_new(int* error) {
  // Frame memory has to be open before a buffer can be allocated from it. A failure here is
  // reported as ENOMEM whatever its cause.
  if (framemem_open() != 0) {
    if (error) *error = ENOMEM;
    return nullptr;
  }
  auto* a = new (std::nothrow) vpudec_dma_allocator();
  if (!a && error) *error = ENOMEM;
  return a;
}

void imx_dma_buffer_allocator_destroy(ImxDmaBufferAllocator* allocator) { delete allocator; }

ImxDmaBuffer* imx_dma_buffer_allocate(ImxDmaBufferAllocator* allocator, size_t size, size_t alignment, int* error) {
  if (!allocator || size == 0 || (alignment > FRAMEMEM_ALIGN && alignment % FRAMEMEM_ALIGN != 0)) {
    if (error) *error = EINVAL;
    return nullptr;
  }
  auto* b = new (std::nothrow) vpudec_dma_buffer();
  if (!b) {
    if (error) *error = ENOMEM;
    return nullptr;
  }
  if (framemem_alloc(size, &b->mem) != 0) {
    // The wrapper goes away when frame memory cannot supply the block, so a buffer the caller
    // receives has memory behind it.
    delete b;
    if (error) *error = ENOMEM;
    return nullptr;
  }
  b->size = size;
  allocator->live++;
  return b;
}

void imx_dma_buffer_deallocate(ImxDmaBuffer* buffer) {
  // Null is accepted, so the JPEG decoder can release its buffer without checking whether it ever
  // had one.
  if (!buffer) return;
  framemem_free(buffer->mem.phys);
  delete buffer;
}

uint8_t* imx_dma_buffer_map(ImxDmaBuffer* buffer, unsigned /*flags*/, int* error) {
  if (!buffer) {
    if (error) *error = EINVAL;
    return nullptr;
  }
  // The block already has a virtual address from its allocation, so mapping only hands that out
  // and unmapping has nothing to undo. *error is written only on failure.
  return static_cast<uint8_t*>(buffer->mem.virt);
}

void imx_dma_buffer_unmap(ImxDmaBuffer* /*buffer*/) {}

uint32_t imx_dma_buffer_get_physical_address(ImxDmaBuffer* buffer) { return buffer ? buffer->mem.phys : 0; }

size_t imx_dma_buffer_get_size(ImxDmaBuffer* buffer) { return buffer ? buffer->size : 0; }

// ---- Decoder ---------------------------------------------------------------

struct vpudec_decoder {
  AVCodecContext* ctx = nullptr;
  AVPacket* pkt = nullptr;
  AVFrame* frame = nullptr;
  SwsContext* sws = nullptr;
  // Set while pkt holds an access unit libavcodec has not taken yet; a further push is refused
  // until it clears.
  bool input_pending = false;
  // Set while frame holds a decoded picture not yet written to a framebuffer. It survives returns
  // that ask the caller for something, so the picture is not lost.
  bool frame_pending = false;
  bool info_valid = false;
  vpudec_stream_info_t info{};
  struct fb_entry {
    ImxDmaBuffer* buf;
    void* context;
  };
  // Entries are only appended until a size change clears the whole pool, which keeps the indices
  // in free_fbs valid.
  std::vector<fb_entry> pool;
  std::deque<size_t> free_fbs;  // pool indices, oldest returned first
  std::map<int64_t, std::pair<void*, uint64_t>> contexts;  // sequence -> (context, pts)
  // Number of the next access unit. It travels through libavcodec as the packet's pts and finds
  // the caller's context and real pts again in contexts.
  int64_t seq = 0;
  // The finished picture between decode and the fetch; it counts only while out_ready is set.
  vpudec_raw_frame_t out{};
  bool out_ready = false;
  int32_t skip_reason = 0;
  void* skip_context = nullptr;
  uint64_t skip_pts = 0;
  ImxDmaBuffer* output_buffer = nullptr;
};

const vpudec_global_info_t* imx_vpu_api_dec_get_global_info() { return &g_global_info; }

int imx_vpu_api_dec_open(ImxVpuApiDecoder** decoder, const vpudec_open_params_t* params, ImxDmaBuffer* stream_buffer) {
  // The stream buffer must be given but is not used further, since access units are copied into
  // packets.
  if (!decoder || !params || !stream_buffer) return VPUDEC_RET_INVALID_PARAMS;
  *decoder = nullptr;
  AVCodecID id;
  switch (params->format) {
    case VPUDEC_FORMAT_H264: id = AV_CODEC_ID_H264; break;
    case VPUDEC_FORMAT_H265: id = AV_CODEC_ID_HEVC; break;
    // JPEG ends up here too, because it is handled by the separate JPEG decoder.
    default: return VPUDEC_RET_INVALID_PARAMS;
  }
  const AVCodec* codec = avcodec_find_decoder(id);
  if (!codec) return VPUDEC_RET_ERROR;
  auto* d = new (std::nothrow) vpudec_decoder();
  if (!d) return VPUDEC_RET_ERROR;
  d->ctx = avcodec_alloc_context3(codec);
  d->pkt = av_packet_alloc();
  d->frame = av_frame_alloc();
  if (!d->ctx || !d->pkt || !d->frame) {
    // Close copes with a half-built decoder, because the libav free functions accept pointers that
    // are still null.
    imx_vpu_api_dec_close(d);
    return VPUDEC_RET_ERROR;
  }
  d->ctx->thread_count = 1;  // no frame threading: a picture comes out right after its access unit
  d->ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  if (avcodec_open2(d->ctx, codec, nullptr) < 0) {
    imx_vpu_api_dec_close(d);
    return VPUDEC_RET_ERROR;
  }
  *decoder = d;
  return VPUDEC_RET_OK;
}

void imx_vpu_api_dec_close(ImxVpuApiDecoder* d) {
  if (!d) return;
  // Only the decoder's own objects are freed. Framebuffers in the pool belong to the caller, who
  // has to deallocate them.
  avcodec_free_context(&d->ctx);
  av_packet_free(&d->pkt);
  av_frame_free(&d->frame);
  sws_freeContext(d->sws);
  delete d;
}

int imx_vpu_api_dec_push_encoded_frame(ImxVpuApiDecoder* d, const vpudec_encoded_frame_t* f) {
  // The 64 MiB limit also keeps the size within the int that av_new_packet takes.
  if (!d || !f || !f->data || f->size == 0 || f->size > 64u * 1024 * 1024) return VPUDEC_RET_INVALID_PARAMS;
  // One access unit at a time: overwriting a packet that libavcodec has not accepted would lose
  // it.
  if (d->input_pending) return VPUDEC_RET_INVALID_CALL;
  av_packet_unref(d->pkt);
  // av_new_packet adds the zeroed padding that libavcodec's bitstream readers need behind the
  // data, which the caller's buffer need not have.
  if (av_new_packet(d->pkt, static_cast<int>(f->size)) < 0) return VPUDEC_RET_ERROR;
  memcpy(d->pkt->data, f->data, f->size);
  d->pkt->pts = d->seq;
  d->pkt->dts = d->seq;
  d->contexts[d->seq] = {f->context, f->pts};
  // Contexts of access units that never produce a picture must not pile up.
  while (d->contexts.size() > 64) d->contexts.erase(d->contexts.begin());
  d->seq++;
  d->input_pending = true;
  return VPUDEC_RET_OK;
}

void imx_vpu_api_dec_set_output_frame_dma_buffer(ImxVpuApiDecoder* d, ImxDmaBuffer* buffer, void* /*context*/) {
  if (d) d->output_buffer = buffer;
}

int imx_vpu_api_dec_decode(ImxVpuApiDecoder* d, int32_t* output_code) {
  if (!d || !output_code) return VPUDEC_RET_INVALID_PARAMS;
  // Each pass first tries to finish a waiting picture, then feeds the pending packet and asks
  // libavcodec for a picture. The loop repeats only when a picture has arrived or the packet still
  // has to be sent; every other outcome returns to the caller.
  for (;;) {
    if (d->out_ready) return VPUDEC_RET_INVALID_CALL;  // the last frame was not fetched
    if (d->frame_pending) {
      const AVFrame* f = d->frame;
      // A first picture or a changed size is announced before anything is written. frame_pending
      // stays set, so the same picture continues on the next call, once the information matches.
      if (!d->info_valid || d->info.frame_width != f->width || d->info.frame_height != f->height) {
        vpudec_stream_info_t& i = d->info;
        i = {};
        i.frame_width = f->width;
        i.frame_height = f->height;
        i.aligned_width = f->width;
        i.aligned_height = f->height;
        i.y_stride = f->width;
        i.uv_stride = f->width;
        i.y_offset = 0;
        i.u_offset = static_cast<uint32_t>(f->width * f->height);
        // U and V alternate in one plane, so V starts one byte after U. For 1920x1080, U is at
        // 2073600 and V at 2073601.
        i.v_offset = i.u_offset + 1;
        i.color_format = VPUDEC_COLOR_NV12;
        i.min_framebuffer_size = static_cast<uint32_t>(frame_bytes(f->width, f->height));
        i.framebuffer_alignment = FRAMEMEM_ALIGN;
        // Two framebuffers plus the decoder's reorder depth: with has_b_frames at 2 the caller is
        // told 4.
        i.min_num_framebuffers = 2 + d->ctx->has_b_frames;
        i.fps_num = d->ctx->framerate.num;
        i.fps_den = d->ctx->framerate.den;
        d->info_valid = true;
        // A new stream drops the old pool; the caller frees its buffers.
        d->pool.clear();
        // The free list holds pool indices and must be emptied together with the pool. Buffers of
        // the old pool that are returned later are no longer found and are ignored.
        d->free_fbs.clear();
        *output_code = VPUDEC_OUT_NEW_STREAM_INFO;
        return VPUDEC_RET_OK;
      }
      // The picture stays pending here as well; the caller adds or returns a framebuffer and calls
      // decode again.
      if (d->free_fbs.empty()) {
        *output_code = VPUDEC_OUT_NEED_ADDITIONAL_FRAMEBUFFER;
        return VPUDEC_RET_OK;
      }
      const size_t idx = d->free_fbs.front();
      ImxDmaBuffer* fb = d->pool[idx].buf;
      // From here the picture is used up, whether it is delivered or reported as skipped.
      d->frame_pending = false;
      void* ctx = nullptr;
      uint64_t pts = 0;
      auto it = d->contexts.find(f->pts);
      // A picture whose entry is gone is still delivered, with a null context and a pts of 0.
      if (it != d->contexts.end()) {
        ctx = it->second.first;
        pts = it->second.second;
        d->contexts.erase(d->contexts.begin(), std::next(it));
      }
      // The size is tested first, so a framebuffer that is too small is never written to.
      if (imx_dma_buffer_get_size(fb) < d->info.min_framebuffer_size || !to_nv12(&d->sws, f, imx_dma_buffer_map(fb, VPUDEC_MAP_WRITE, nullptr))) {
        av_frame_unref(d->frame);
        d->skip_reason = VPUDEC_SKIP_INTERNAL;
        d->skip_context = ctx;
        d->skip_pts = pts;
        *output_code = VPUDEC_OUT_FRAME_SKIPPED;
        return VPUDEC_RET_OK;
      }
      av_frame_unref(d->frame);
      // The framebuffer leaves the free list only after a successful conversion; after a skipped
      // picture it stays first in line.
      d->free_fbs.pop_front();
      d->out = {fb, d->pool[idx].context, ctx, pts, pts};
      d->out_ready = true;
      *output_code = VPUDEC_OUT_DECODED_FRAME;
      return VPUDEC_RET_OK;
    }
    bool corrupt = false;
    if (d->input_pending) {
      int r = avcodec_send_packet(d->ctx, d->pkt);
      // EAGAIN means libavcodec wants its pictures fetched before it takes more input. The packet
      // then stays pending and is sent again in a later pass; any other result ends its turn.
      if (r != AVERROR(EAGAIN)) {
        d->input_pending = false;
        if (r < 0) corrupt = true;
      }
    }
    int r = avcodec_receive_frame(d->ctx, d->frame);
    if (r == 0) {
      d->frame_pending = true;
      continue;
    }
    if (corrupt) {
      // Sending leaves the packet untouched, so its pts still holds the sequence number of the
      // rejected access unit.
      auto it = d->contexts.find(d->pkt->pts);
      d->skip_reason = VPUDEC_SKIP_CORRUPTED;
      d->skip_context = it != d->contexts.end() ? it->second.first : nullptr;
      d->skip_pts = it != d->contexts.end() ? it->second.second : 0;
      if (it != d->contexts.end()) d->contexts.erase(it);
      *output_code = VPUDEC_OUT_FRAME_SKIPPED;
      return VPUDEC_RET_OK;
    }
    if (r == AVERROR(EAGAIN)) {
      // No picture is left to fetch, so the packet refused before can be sent now. More input is
      // requested only when none is waiting.
      if (d->input_pending) continue;
      *output_code = VPUDEC_OUT_MORE_INPUT_NEEDED;
      return VPUDEC_RET_OK;
    }
    if (r == AVERROR_EOF) {
      *output_code = VPUDEC_OUT_EOS;
      return VPUDEC_RET_OK;
    }
    return VPUDEC_RET_ERROR;
  }
}

const vpudec_stream_info_t* imx_vpu_api_dec_get_stream_info(ImxVpuApiDecoder* d) {
  // Points into the decoder, so the contents change when a new size is announced, and the pointer
  // ends with close.
  return d && d->info_valid ? &d->info : nullptr;
}

int imx_vpu_api_dec_add_framebuffers_to_pool(ImxVpuApiDecoder* d, ImxDmaBuffer** buffers, void** contexts,
                                            size_t count) {
  if (!d || (count && (!buffers || !contexts))) return VPUDEC_RET_INVALID_PARAMS;
  for (size_t i = 0; i < count; ++i) {
    // Entries before a null one have already been added and remain in the pool.
    if (!buffers[i]) return VPUDEC_RET_INVALID_PARAMS;
    d->pool.push_back({buffers[i], contexts[i]});
    d->free_fbs.push_back(d->pool.size() - 1);
  }
  return VPUDEC_RET_OK;
}

int imx_vpu_api_dec_get_decoded_frame(ImxVpuApiDecoder* d, vpudec_raw_frame_t* frame) {
  if (!d || !frame) return VPUDEC_RET_INVALID_PARAMS;
  if (!d->out_ready) return VPUDEC_RET_INVALID_CALL;
  *frame = d->out;
  // Reopens the way for decode, which answers with an invalid call while a frame waits to be
  // fetched.
  d->out_ready = false;
  return VPUDEC_RET_OK;
}

void imx_vpu_api_dec_get_skipped_frame_info(ImxVpuApiDecoder* d, int32_t* reason, void** context, uint64_t* pts,
                                            uint64_t* dts) {
  if (!d) return;
  if (reason) *reason = d->skip_reason;
  if (context) *context = d->skip_context;
  if (pts) *pts = d->skip_pts;
  if (dts) *dts = d->skip_pts;
}

void imx_vpu_api_dec_return_framebuffer_to_decoder(ImxVpuApiDecoder* d, ImxDmaBuffer* buffer) {
  if (!d || !buffer) return;
  for (size_t i = 0; i < d->pool.size(); ++i) {
    // Buffers are matched by pointer, and one that is not in the pool is ignored. Returned buffers
    // queue at the back: with index 2 free, returning index 0 gives 2, 0, and the next picture
    // goes into 2.
    if (d->pool[i].buf != buffer) continue;
    for (size_t f : d->free_fbs)
      if (f == i) return;  // already free
    d->free_fbs.push_back(i);
    return;
  }
}

// Counts the framebuffers handed out with frames as well as the free ones.
size_t vpudec_pool_size(ImxVpuApiDecoder* d) { return d ? d->pool.size() : 0; }

// ---- JPEG decoder ----------------------------------------------------------

struct vpudec_jpeg_decoder {
  // Borrowed from the caller and used by later decode calls, so it has to outlive them; close does
  // not destroy it.
  ImxDmaBufferAllocator* allocator = nullptr;
  AVCodecContext* ctx = nullptr;
  AVPacket* pkt = nullptr;
  AVFrame* frame = nullptr;
  SwsContext* sws = nullptr;
  ImxDmaBuffer* fb = nullptr;
  vpudec_jpeg_info_t info{};
};

int imx_vpu_api_jpeg_dec_open(ImxVpuApiJpegDecoder** decoder, ImxDmaBufferAllocator* allocator) {
  if (!decoder || !allocator) return VPUDEC_RET_INVALID_PARAMS;
  *decoder = nullptr;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
  if (!codec) return VPUDEC_RET_ERROR;
  auto* d = new (std::nothrow) vpudec_jpeg_decoder();
  if (!d) return VPUDEC_RET_ERROR;
  d->allocator = allocator;
  d->ctx = avcodec_alloc_context3(codec);
  d->pkt = av_packet_alloc();
  d->frame = av_frame_alloc();
  if (!d->ctx || !d->pkt || !d->frame || avcodec_open2(d->ctx, codec, nullptr) < 0) {
    // Handles an incomplete decoder, including one without a picture buffer.
    imx_vpu_api_jpeg_dec_close(d);
    return VPUDEC_RET_ERROR;
  }
  *decoder = d;
  return VPUDEC_RET_OK;
}

void imx_vpu_api_jpeg_dec_close(ImxVpuApiJpegDecoder* d) {
  if (!d) return;
  avcodec_free_context(&d->ctx);
  av_packet_free(&d->pkt);
  av_frame_free(&d->frame);
  sws_freeContext(d->sws);
  imx_dma_buffer_deallocate(d->fb);
  delete d;
}

int imx_vpu_api_jpeg_dec_decode(ImxVpuApiJpegDecoder* d, const uint8_t* data, size_t size,
                                const vpudec_jpeg_info_t** info) {
  if (!d || !data || size == 0 || size > 64u * 1024 * 1024 || !info) return VPUDEC_RET_INVALID_PARAMS;
  *info = nullptr;
  av_packet_unref(d->pkt);
  if (av_new_packet(d->pkt, static_cast<int>(size)) < 0) return VPUDEC_RET_ERROR;
  memcpy(d->pkt->data, data, size);
  if (avcodec_send_packet(d->ctx, d->pkt) < 0) return VPUDEC_RET_ERROR;
  // One packet holds one whole picture, so a single receive is enough; if no picture comes out,
  // the call fails.
  if (avcodec_receive_frame(d->ctx, d->frame) < 0) return VPUDEC_RET_ERROR;
  const int w = d->frame->width, h = d->frame->height;
  const size_t need = static_cast<size_t>(frame_bytes(w, h));
  // The buffer is replaced only when it is too small. After a 1920x1080 picture (3110400 bytes) a
  // 1280x720 one needs 1382400 and reuses it, with frame_size giving the smaller number.
  if (!d->fb || imx_dma_buffer_get_size(d->fb) < need) {
    imx_dma_buffer_deallocate(d->fb);
    d->fb = imx_dma_buffer_allocate(d->allocator, need, FRAMEMEM_ALIGN, nullptr);
    // fb is null after a failed allocation, so the next call tries to allocate again.
    if (!d->fb) {
      av_frame_unref(d->frame);
      return VPUDEC_RET_ERROR;
    }
  }
  const bool ok = to_nv12(&d->sws, d->frame, imx_dma_buffer_map(d->fb, VPUDEC_MAP_WRITE, nullptr));
  av_frame_unref(d->frame);
  if (!ok) return VPUDEC_RET_ERROR;
  // Filled only after a successful conversion; on earlier failures past the parameter check the
  // caller's *info stays null.
  d->info = {w, h, VPUDEC_COLOR_NV12, static_cast<uint32_t>(need), d->fb};
  *info = &d->info;
  return VPUDEC_RET_OK;
}

// This and the two functions below return string literals, which the caller must not free, and
// they accept values outside the enums.
const char* imx_vpu_api_dec_return_code_string(int code) {
  switch (code) {
    case VPUDEC_RET_OK: return "ok";
    case VPUDEC_RET_INVALID_PARAMS: return "invalid params";
    case VPUDEC_RET_ERROR: return "error";
    case VPUDEC_RET_INSUFFICIENT_FRAMEBUFFERS: return "insufficient framebuffers";
    case VPUDEC_RET_INVALID_CALL: return "invalid call";
    default: return "<unknown>";
  }
}

const char* imx_vpu_api_dec_output_code_string(int code) {
  switch (code) {
    case VPUDEC_OUT_NO_OUTPUT_YET: return "no output yet available";
    case VPUDEC_OUT_EOS: return "eos";
    case VPUDEC_OUT_NEW_STREAM_INFO: return "new stream info available";
    case VPUDEC_OUT_NEED_ADDITIONAL_FRAMEBUFFER: return "need additional framebuffer";
    case VPUDEC_OUT_DECODED_FRAME: return "decoded frame available";
    case VPUDEC_OUT_MORE_INPUT_NEEDED: return "more input data needed";
    case VPUDEC_OUT_FRAME_SKIPPED: return "frame skipped";
    default: return "<unknown>";
  }
}

const char* imx_vpu_api_dec_skipped_frame_reason_string(int reason) {
  switch (reason) {
    case VPUDEC_SKIP_CORRUPTED: return "corrupted frame";
    case VPUDEC_SKIP_INTERNAL: return "internal frame";
    default: return "<unknown>";
  }
}
