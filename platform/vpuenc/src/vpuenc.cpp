// Software video encoder engine behind the encoder wrapper's VPU_Enc* calls.
#include "vpuenc.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <libyuv/convert.h>
#include <libyuv/planar_functions.h>

#include <dirent.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "framemem.h"
#include "systemlog.h"

struct vpuenc_engine {
  AVCodecContext* ctx = nullptr;
  SwsContext* sws = nullptr;  // inputs that libyuv does not convert (NV12, planar 4:2:2)
  AVFrame* frame = nullptr;
  AVPacket* pkt = nullptr;
  std::vector<uint8_t> header;  // parameter sets, Annex B
  int32_t format = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t color = 0;
  bool header_pending = true;
  bool configured = false;
  int64_t next_pts = 0;
  int level_checks = 0;  // pictures after which the workers' level is still checked
};

namespace {

constexpr int kVirtBlockSize = 64 * 1024;
constexpr int kPhysBlockSize = 256 * 1024;

AVPixelFormat input_pix_fmt(int32_t color) {
  switch (color) {
    case VPU_ENC_COLOR_420SP: return AV_PIX_FMT_NV12;
    case VPU_ENC_COLOR_422P: return AV_PIX_FMT_YUV422P;
    case VPU_ENC_COLOR_YUYV: return AV_PIX_FMT_YUYV422;
    case VPU_ENC_COLOR_UYVY: return AV_PIX_FMT_UYVY422;
    default: return AV_PIX_FMT_NONE;
  }
}

// What the software encoder is fed: libx264 takes NV12, its own picture
// layout, so it only copies the planes; libx265 takes planar 4:2:0.
AVPixelFormat encoder_pix_fmt(bool hevc) { return hevc ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_NV12; }

// Packed 4:2:2 input (the cameras' YUYV and UYVY) goes through libyuv, one
// pass into the encoder's picture, the chroma of each row pair averaged.
bool packed_422(int32_t color) { return color == VPU_ENC_COLOR_YUYV || color == VPU_ENC_COLOR_UYVY; }

// Converts one input picture into the encoder's picture.
void convert_input(vpuenc_engine* e, const uint8_t* src) {
  AVFrame* f = e->frame;
  const int w = e->width, h = e->height, stride = w * 2;
  if (packed_422(e->color)) {
    const bool yuyv = e->color == VPU_ENC_COLOR_YUYV;
    if (f->format == AV_PIX_FMT_NV12) {
      (yuyv ? libyuv::YUY2ToNV12 : libyuv::UYVYToNV12)(src, stride, f->data[0], f->linesize[0], f->data[1],
                                                       f->linesize[1], w, h);
    } else {
      (yuyv ? libyuv::YUY2ToI420 : libyuv::UYVYToI420)(src, stride, f->data[0], f->linesize[0], f->data[1],
                                                       f->linesize[1], f->data[2], f->linesize[2], w, h);
    }
    return;
  }
  uint8_t* planes[4] = {};
  int strides[4] = {};
  av_image_fill_arrays(planes, strides, src, input_pix_fmt(e->color), w, h, 1);
  sws_scale(e->sws, planes, strides, 0, h, f->data, f->linesize);
}

uint64_t input_bytes(int32_t color, int w, int h) {
  uint64_t px = static_cast<uint64_t>(w) * static_cast<uint64_t>(h);
  return color == VPU_ENC_COLOR_420SP ? px * 3 / 2 : px * 2;
}

void free_engine(vpuenc_engine* e) {
  if (!e) return;
  avcodec_free_context(&e->ctx);
  sws_freeContext(e->sws);
  av_frame_free(&e->frame);
  av_packet_free(&e->pkt);
  delete e;
}

bool blocks_ready(const VpuMemInfo* mem) {
  if (!mem || mem->nSubBlockNum < 2 || mem->nSubBlockNum > VPU_ENC_MAX_SUB_BLOCKS) return false;
  for (int i = 0; i < mem->nSubBlockNum; i++) {
    const VpuMemSubBlockInfo& b = mem->MemSubBlock[i];
    if (!b.pVirtAddr) return false;
    if (b.MemType == VPU_MEM_PHYS && b.nPhyAddr == 0) return false;
  }
  return true;
}

// Options that make the software encoder behave like the hardware engine:
// key frames only on request, no B-frames, no look-ahead.
std::string encoder_params(const VpuEncOpenParamSimp& p, int qmin, int qmax, int init_qp, bool hevc) {
  char buf[256];
  std::string s;
  if (hevc) {
    std::snprintf(buf, sizeof buf, "log-level=error:scenecut=0:bframes=0:frame-threads=1:pools=%d:qpmin=%d:qpmax=%d",
                  VPUENC_THREADS, qmin, qmax);
    s = buf;
  } else {
    s = "scenecut=0:bframes=0";
  }
  if (p.nIntraRefresh > 0) {
    // The engine refreshes nIntraRefresh macroblock rows per frame; the
    // software encoder spreads one refresh wave over keyint frames.
    int rows = (p.nPicHeight + 15) / 16;
    int period = (rows + p.nIntraRefresh - 1) / p.nIntraRefresh;
    if (period < 2) period = 2;
    std::snprintf(buf, sizeof buf, ":intra-refresh=1:keyint=%d", period);
    s += buf;
  } else {
    s += hevc ? ":keyint=-1" : ":keyint=infinite";
  }
  if (p.nBitRate <= 0) {
    std::snprintf(buf, sizeof buf, ":qp=%d", init_qp);
    s += buf;
  }
  return s;
}

// libx265 lowers each of its worker threads by 10 nice steps as the thread
// starts. The engine it stands in for is hardware and gives way to nothing:
// on a machine with more work than cores the lowered workers made one 720p
// picture where workers at the encoding task's level make five or six, and
// the stream fell behind its camera. The encoder's workers (they carry its
// thread name) are brought back to the level of the thread that encodes; a
// process without the right to raise a thread leaves them as they are.
void level_workers(const char* name) {
  errno = 0;
  const int own = getpriority(PRIO_PROCESS, 0);  // the calling thread's
  if (own == -1 && errno != 0) return;
  DIR* d = opendir("/proc/self/task");
  if (!d) return;
  while (const dirent* t = readdir(d)) {
    if (t->d_name[0] < '0' || t->d_name[0] > '9') continue;
    const std::string path = std::string("/proc/self/task/") + t->d_name + "/comm";
    std::FILE* f = std::fopen(path.c_str(), "re");
    if (!f) continue;
    char comm[32] = {};
    const bool got = std::fgets(comm, sizeof comm, f) != nullptr;
    std::fclose(f);
    comm[std::strcspn(comm, "\n")] = '\0';
    if (!got || std::strcmp(comm, name) != 0) continue;
    const id_t tid = static_cast<id_t>(std::strtol(t->d_name, nullptr, 10));
    errno = 0;
    const int level = getpriority(PRIO_PROCESS, tid);
    if (errno == 0 && level > own) setpriority(PRIO_PROCESS, tid, own);
  }
  closedir(d);
}

// Opens the software encoder with the calling thread named `name` for the
// while: the worker threads the encoder starts inherit it, so they show in a
// profile as the encoder's, not as the element task's that opened it. The
// caller's own name comes back before this returns.
int open_named(AVCodecContext* c, const AVCodec* codec, const char* name) {
  char own[16] = {};
  const bool named = prctl(PR_GET_NAME, own, 0, 0, 0) == 0;
  if (named) prctl(PR_SET_NAME, name, 0, 0, 0);
  const int r = avcodec_open2(c, codec, nullptr);
  if (named) prctl(PR_SET_NAME, own, 0, 0, 0);
  return r;
}

}  // namespace

VpuEncRetCode VPU_EncQueryMem(VpuMemInfo* info) {
  if (!info) return VPU_ENC_RET_INVALID_PARAM;
  std::memset(info, 0, sizeof *info);
  info->nSubBlockNum = 2;
  info->MemSubBlock[0] = {kVirtBlockSize, 16, VPU_MEM_VIRT, nullptr, 0};
  info->MemSubBlock[1] = {kPhysBlockSize, 4096, VPU_MEM_PHYS, nullptr, 0};
  return VPU_ENC_RET_SUCCESS;
}

VpuEncRetCode VPU_EncOpenSimp(VpuEncHandle* handle, VpuMemInfo* mem, VpuEncOpenParamSimp* p) {
  if (!handle || !p) return VPU_ENC_RET_INVALID_PARAM;
  *handle = nullptr;
  if (!blocks_ready(mem)) return VPU_ENC_RET_INSUFFICIENT_MEMORY;
  if (p->eFormat != VPU_ENC_FMT_AVC && p->eFormat != VPU_ENC_FMT_HEVC) return VPU_ENC_RET_INVALID_PARAM;
  if (p->nPicWidth <= 0 || p->nPicHeight <= 0 || (p->nPicWidth & 1) || (p->nPicHeight & 1) || p->nRotAngle != 0)
    return VPU_ENC_RET_INVALID_PARAM;
  AVPixelFormat in_fmt = input_pix_fmt(p->eColorFormat);
  if (in_fmt == AV_PIX_FMT_NONE) return VPU_ENC_RET_INVALID_PARAM;
  const bool hevc = p->eFormat == VPU_ENC_FMT_HEVC;
  const AVCodec* codec = avcodec_find_encoder_by_name(hevc ? "libx265" : "libx264");
  if (!codec) {
    systemlog_print(0, "%s.%d no software encoder for format %d\n\r", __FUNCTION__, __LINE__, p->eFormat);
    return VPU_ENC_RET_FAILURE;
  }
  vpuenc_engine* e = new (std::nothrow) vpuenc_engine;
  if (!e) return VPU_ENC_RET_INSUFFICIENT_MEMORY;
  e->format = p->eFormat;
  e->width = p->nPicWidth;
  e->height = p->nPicHeight;
  e->color = p->eColorFormat;
  const int fps = p->nFrameRate > 0 ? p->nFrameRate : 30;
  const int qmax = p->nMaxQP > 0 && p->nMaxQP <= 51 ? p->nMaxQP : 51;
  const int qmin = p->nMinQP > 0 && p->nMinQP < qmax ? p->nMinQP : (10 < qmax ? 10 : qmax);
  int init_qp = p->nInitialQP >= 0 && p->nInitialQP <= 51 ? p->nInitialQP : 26;
  if (init_qp < qmin) init_qp = qmin;
  if (init_qp > qmax) init_qp = qmax;

  e->ctx = avcodec_alloc_context3(codec);
  e->frame = av_frame_alloc();
  e->pkt = av_packet_alloc();
  if (!e->ctx || !e->frame || !e->pkt) {
    free_engine(e);
    return VPU_ENC_RET_INSUFFICIENT_MEMORY;
  }
  AVCodecContext* c = e->ctx;
  c->width = e->width;
  c->height = e->height;
  c->pix_fmt = encoder_pix_fmt(hevc);
  c->time_base = AVRational{1, fps};
  c->framerate = AVRational{fps, 1};
  c->gop_size = -1;
  c->max_b_frames = 0;
  c->thread_count = VPUENC_THREADS;
  c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;  // parameter sets come back as extradata
  c->qmin = qmin;
  c->qmax = qmax;
  if (p->nBitRate > 0) {
    c->bit_rate = static_cast<int64_t>(p->nBitRate) * 1000;
    c->rc_max_rate = c->bit_rate;
    c->rc_buffer_size = p->nRcBufferSize > 0 ? p->nRcBufferSize : static_cast<int>(c->bit_rate);
  }
  av_opt_set(c->priv_data, "preset", hevc ? VPUENC_X265_PRESET : VPUENC_X264_PRESET, 0);
  av_opt_set(c->priv_data, "tune", VPUENC_TUNE, 0);
  av_opt_set_int(c->priv_data, "forced-idr", 1, 0);
  std::string params = encoder_params(*p, qmin, qmax, init_qp, hevc);
  av_opt_set(c->priv_data, hevc ? "x265-params" : "x264-params", params.c_str(), 0);
  int r = open_named(c, codec, hevc ? VPUENC_X265_THREAD_NAME : VPUENC_X264_THREAD_NAME);
  if (r < 0) {
    char msg[128];
    av_strerror(r, msg, sizeof msg);
    systemlog_print(0, "%s.%d encoder open failed: %s\n\r", __FUNCTION__, __LINE__, msg);
    free_engine(e);
    return VPU_ENC_RET_FAILURE;
  }
  // A worker starts before the first picture that needs it: the first
  // second of pictures finds every one.
  if (hevc) e->level_checks = fps;
  if (c->extradata && c->extradata_size > 0) e->header.assign(c->extradata, c->extradata + c->extradata_size);
  if (!packed_422(e->color))
    e->sws = sws_getContext(e->width, e->height, in_fmt, e->width, e->height, c->pix_fmt, SWS_POINT, nullptr, nullptr,
                            nullptr);
  e->frame->format = c->pix_fmt;
  e->frame->width = e->width;
  e->frame->height = e->height;
  if ((!packed_422(e->color) && !e->sws) || av_frame_get_buffer(e->frame, 0) < 0) {
    free_engine(e);
    return VPU_ENC_RET_INSUFFICIENT_MEMORY;
  }
  *handle = e;
  return VPU_ENC_RET_SUCCESS;
}

VpuEncRetCode VPU_EncConfig(VpuEncHandle h, int32_t cmd, void* param) {
  if (!h) return VPU_ENC_RET_INVALID_HANDLE;
  if (cmd != 0 || param) return VPU_ENC_RET_INVALID_PARAM;
  h->configured = true;
  return VPU_ENC_RET_SUCCESS;
}

VpuEncRetCode VPU_EncGetInitialInfo(VpuEncHandle h, VpuEncInitInfo* info) {
  if (!h || !info) return VPU_ENC_RET_INVALID_HANDLE;
  info->nMinFrameBufferCount = 1;
  info->nAddressAlignment = 16;
  return VPU_ENC_RET_SUCCESS;
}

namespace {

// Appends the bytes to the caller's output; false when they do not fit.
bool put_out(VpuEncEncParam* p, const uint8_t* data, size_t n) {
  if (static_cast<uint64_t>(p->nOutOutputSize) + n > static_cast<uint64_t>(p->nInOutputBufLen)) return false;
  std::memcpy(p->nInVirtOutput + p->nOutOutputSize, data, n);
  p->nOutOutputSize += static_cast<int32_t>(n);
  return true;
}

}  // namespace

VpuEncRetCode VPU_EncEncodeFrame(VpuEncHandle h, VpuEncEncParam* p) {
  if (!h) return VPU_ENC_RET_INVALID_HANDLE;
  if (!p) return VPU_ENC_RET_INVALID_PARAM;
  p->eOutRetCode = 0;
  p->nOutOutputSize = 0;
  if (!p->nInVirtOutput || p->nInOutputBufLen <= 0) return VPU_ENC_RET_INVALID_PARAM;
  if (h->header_pending) {
    // First call after the open: the stream header only; the frame stays.
    if (!put_out(p, h->header.data(), h->header.size())) return VPU_ENC_RET_FAILURE;
    h->header_pending = false;
    p->eOutRetCode = VPU_ENC_OUTPUT_DATA | VPU_ENC_OUTPUT_HEADER;
    return VPU_ENC_RET_SUCCESS;
  }
  if (p->nPicWidth != h->width || p->nPicHeight != h->height) return VPU_ENC_RET_INVALID_PARAM;
  const uint64_t need = input_bytes(h->color, h->width, h->height);
  if (p->nInInputSize < 0 || static_cast<uint64_t>(p->nInInputSize) < need) return VPU_ENC_RET_INVALID_PARAM;
  const uint8_t* src = static_cast<const uint8_t*>(framemem_phys_to_virt(p->nInPhyInput, need));
  if (!src) return VPU_ENC_RET_INVALID_PARAM;

  if (av_frame_make_writable(h->frame) < 0) return VPU_ENC_RET_INSUFFICIENT_MEMORY;
  convert_input(h, src);
  h->frame->pts = h->next_pts++;
  h->frame->pict_type = p->nForceIPicture ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  int r = avcodec_send_frame(h->ctx, h->frame);
  if (r < 0) return VPU_ENC_RET_FAILURE;
  p->eOutRetCode = VPU_ENC_INPUT_USED;
  VpuEncRetCode ret = VPU_ENC_RET_SUCCESS;
  for (;;) {
    r = avcodec_receive_packet(h->ctx, h->pkt);
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) break;
    if (r < 0) {
      ret = VPU_ENC_RET_FAILURE;
      break;
    }
    bool ok = true;
    if (h->pkt->flags & AV_PKT_FLAG_KEY) {
      ok = put_out(p, h->header.data(), h->header.size());
      p->eOutRetCode |= VPU_ENC_OUTPUT_KEY;
    }
    ok = ok && put_out(p, h->pkt->data, static_cast<size_t>(h->pkt->size));
    av_packet_unref(h->pkt);
    if (!ok) ret = VPU_ENC_RET_FAILURE;
  }
  if (p->nOutOutputSize > 0) p->eOutRetCode |= VPU_ENC_OUTPUT_DATA;
  if (h->level_checks > 0) {
    --h->level_checks;
    level_workers(VPUENC_X265_THREAD_NAME);
  }
  return ret;
}

VpuEncRetCode VPU_EncClose(VpuEncHandle h) {
  if (!h) return VPU_ENC_RET_INVALID_HANDLE;
  free_engine(h);
  return VPU_ENC_RET_SUCCESS;
}

// libx265 (3.5) keeps a few parameter copies and filter buffers of every
// encoder it opens past x265_encoder_close; those are its own and not ours.
// Programs that link this engine tell the leak checker so when they run
// under the sanitizers (weak: a program's own suppression list wins).
extern "C" __attribute__((weak, visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libx265.so\n";
}
