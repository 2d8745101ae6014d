// User stream (see user_stream.h).
#include "player/user_stream.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "block.h"
#include "oslite.h"
#include "systemlog.h"

namespace {

// Turns queued packets back into an MPEG-TS byte stream. stream_puts copies a packet into a block
// and queues it; the muxing thread gives it a new time stamp and writes it, and the muxer's output
// reaches the caller's callback through write_packet. stream_open returns only after set_up shows
// that the thread has finished with the input. The muxing flag tells the putting side whether
// anyone still takes blocks, and run, cleared by stream_close, ends the thread.
constexpr int kIoSize = 4 * 1024 * 1024;
constexpr int kMaxIndex = 8;    // timing state per input stream index 0..7
constexpr int64_t kPacedStep = 3000;  // one frame at 30 frames/s, 90 kHz
// One second at 90 kHz; a longer step between two packets counts as a jump in the stamps.
constexpr int64_t kMaxStep = 90000;

// The queue and the task belong to this object. The input is borrowed and read only until set_up
// is 1, while write_ctx is used until the thread has ended.
struct user_stream_t {
  OS_TASK task{};
  bool has_task = false;
  block_fifo_t* fifo = nullptr;
  std::atomic<int32_t> run{0};
  std::atomic<int32_t> muxing{0};  // 1 while the thread takes packets
  std::atomic<int32_t> set_up{0};  // 1 once the thread no longer reads the input
  AVFormatContext* input = nullptr;
  stream_write_cb_t write_cb = nullptr;
  void* write_ctx = nullptr;
  uint32_t stream_mask = 0;
};

int write_packet(void* opaque, uint8_t* buf, int len) {
  auto* u = static_cast<user_stream_t*>(opaque);
  if (u->write_cb) u->write_cb(u->write_ctx, buf, len);
  // The callback reports nothing back, so the muxer sees each write as complete.
  return len;
}

bool carried(const AVStream* st) {
  switch (st->codecpar->codec_type) {
    case AVMEDIA_TYPE_VIDEO:
    case AVMEDIA_TYPE_DATA: return true;
    case AVMEDIA_TYPE_AUDIO: return st->codecpar->sample_rate > 1000;
    default: return false;
  }
}

// Without an input there is nothing to mux; blocks are discarded so that the queue does not fill
// up to its cap.
void drain(user_stream_t* u) {
  while (u->run.load()) {
    block_t* b = block_FifoGetTimeout(u->fifo, 100);
    if (b) block_Release(b);
  }
}

void mux_loop(user_stream_t* u) {
  if (!u->input) {
    u->set_up.store(1);
    drain(u);
    return;
  }
  AVFormatContext* out = nullptr;
  if (avformat_alloc_output_context2(&out, nullptr, "mpegts", nullptr) < 0 || !out) {
    std::fprintf(stderr, "%s.%d no mpegts muxer\n\r", __FUNCTION__, __LINE__);
    return;
  }
  auto* buf = static_cast<uint8_t*>(av_malloc(kIoSize + 1024));
  AVIOContext* io = buf ? avio_alloc_context(buf, kIoSize, 1, u, nullptr, write_packet, nullptr) : nullptr;
  if (!io) {
    av_free(buf);
    avformat_free_context(out);
    return;
  }
  io->max_packet_size = kIoSize;
  out->pb = io;
  // Input stream index -> output stream index (-1: not carried).
  int map[64];
  for (int& m : map) m = -1;
  bool is_video[64] = {};
  // The mask has 32 bits, and a shift by 32 or more would be undefined.
  for (unsigned i = 0; i < u->input->nb_streams && i < 32; i++) {
    AVStream* in = u->input->streams[i];
    if (!(u->stream_mask & (1u << i)) || !carried(in)) continue;
    AVStream* os = avformat_new_stream(out, nullptr);
    if (!os || avcodec_parameters_copy(os->codecpar, in->codecpar) < 0) continue;
    // The tag belongs to the source container; 0 lets the MPEG-TS muxer choose its own.
    os->codecpar->codec_tag = 0;
    os->time_base = in->time_base;
    os->sample_aspect_ratio = in->sample_aspect_ratio;
    map[i] = os->index;
    is_video[i] = in->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
  }
  int r = avformat_write_header(out, nullptr);
  // Cleared before set_up is raised, so a caller returning from stream_open already sees that the
  // header failed.
  if (r < 0) u->muxing.store(0);
  u->set_up.store(1);  // the input's streams are no longer read
  if (r < 0) {
    std::fprintf(stderr, "%s.%d write header fail %d \n\r", __FUNCTION__, __LINE__, r);
  } else {
    u->muxing.store(1);
    int64_t running[kMaxIndex] = {};
    int64_t prev[kMaxIndex] = {};
    bool seen[kMaxIndex] = {};
    AVPacket* pkt = av_packet_alloc();
    while (pkt && u->run.load()) {
      block_t* b = block_FifoGetTimeout(u->fifo, 100);
      if (!b) continue;
      int idx = b->stream_type;
      // The range tests come first because idx is then used as a shift count and an array index.
      if (idx < 0 || idx >= kMaxIndex || !(u->stream_mask & (1u << idx)) || map[idx] < 0) {
        block_Release(b);
        continue;
      }
      bool paced = b->user_a != STREAM_SPEED_REAL;
      bool write = true;
      if (paced) {
        // Time advances by 3000 ticks per packet whatever its own stamp says; packets other than
        // video advance their own count but are not written.
        running[idx] += kPacedStep;
        prev[idx] = b->pts;
        write = is_video[idx];
      } else {
        // Stamps 1000, 4600 and 100 give steps 0, 3600 and, since the last one is negative, 3000;
        // the written times are 0, 3600 and 6600.
        int64_t step = seen[idx] ? b->pts - prev[idx] : 0;
        if (step < 0 || step > kMaxStep) step = kPacedStep;
        running[idx] += step;
        prev[idx] = b->pts;
      }
      seen[idx] = true;
      if (write) {
        pkt->data = b->p_buffer;
        pkt->size = b->i_buffer;
        pkt->stream_index = map[idx];
        pkt->flags = (int)b->flags;
        AVStream* os = out->streams[map[idx]];
        // Running stamps count in 90 kHz; the muxer may have chosen another base.
        pkt->pts = pkt->dts = av_rescale_q(running[idx], AVRational{1, 90000}, os->time_base);
        pkt->duration = 0;
        pkt->pos = -1;
        if (av_write_frame(out, pkt) < 0)
          systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d write frame fail\n\r", __FUNCTION__, __LINE__);
        // The packet only borrowed the block's memory, which is released next.
        pkt->data = nullptr;
        pkt->size = 0;
      }
      block_Release(b);
    }
    av_packet_free(&pkt);
    // The trailer can still push bytes through the callback, so its context has to stay valid
    // until stream_close returns.
    av_write_trailer(out);
  }
  u->muxing.store(0);
  avio_context_free(&io);
  av_free(buf);
  out->pb = nullptr;
  avformat_free_context(out);
}

void* stream_task(void* arg) {
  auto* u = static_cast<user_stream_t*>(arg);
  try {
    mux_loop(u);
  } catch (...) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d muxing thread failed\n\r", __FUNCTION__, __LINE__);
  }
  u->muxing.store(0);
  // Repeated for the paths where mux_loop returns early or throws; without it stream_open would
  // wait forever.
  u->set_up.store(1);
  return nullptr;
}

// Takes over the block in either case: it is queued, or released with -1. The check comes before
// the put, so a queue holding 1024 blocks refuses the next.
int queue_block(user_stream_t* u, block_t* b) {
  // Nobody takes packets once the muxing thread has given up.
  if (!u->run.load() || (u->input && !u->muxing.load()) || block_FifoCount(u->fifo) >= USER_STREAM_QUEUE_CAP) {
    block_Release(b);
    return -1;
  }
  block_FifoPut(u->fifo, b);
  return 0;
}

}  // namespace

void* stream_open(AVFormatContext* input, stream_write_cb_t cb, void* ctx, uint32_t stream_mask) {
  auto* u = new (std::nothrow) user_stream_t();
  if (!u) return nullptr;
  u->fifo = block_FifoNew();
  if (!u->fifo) {
    delete u;
    return nullptr;
  }
  u->input = input;
  u->write_cb = cb;
  u->write_ctx = ctx;
  u->stream_mask = stream_mask;
  u->run.store(1);
  u->muxing.store(input ? 1 : 0);  // until the header decides
  u->task = OS_TaskCreate(4096, "stream_task", stream_task, 0, u);
  u->has_task = u->task != OS_TASK{};
  if (!u->has_task) {
    block_FifoRelease(u->fifo);
    delete u;
    return nullptr;
  }
  // The thread copies the input's stream descriptions before the header;
  // the caller may close or replace the input as soon as this returns.
  while (!u->set_up.load()) OS_MSleep(1);
  return u;
}

int stream_puts(void* handle, void* packet, stream_speed_mode_t mode) {
  auto* u = static_cast<user_stream_t*>(handle);
  auto* p = static_cast<AVPacket*>(packet);
  if (!u || !p || p->size < 0) return -1;
  if (u->input && !u->muxing.load()) return -1;  // header failed: nobody would take it
  block_t* b = block_Alloc(p->size);
  if (!b) return -1;
  b->stream_type = p->stream_index;
  b->flags = (uint32_t)p->flags;
  b->pts = p->pts;
  b->user_a = mode;
  b->i_buffer = p->size;
  if (p->size > 0) std::memcpy(b->p_buffer, p->data, (size_t)p->size);
  return queue_block(u, b);
}

int stream_puts(void* handle, unsigned char* data, int len, stream_speed_mode_t mode) {
  auto* u = static_cast<user_stream_t*>(handle);
  if (!u || (!data && len > 0) || len < 0) return -1;
  // Spares the allocation and copy; queue_block tests the flag again, as it may change in between.
  if (u->input && !u->muxing.load()) return -1;
  block_t* b = block_Alloc(len);
  if (!b) return -1;
  b->user_a = mode;
  b->i_buffer = len;
  if (len > 0) std::memcpy(b->p_buffer, data, (size_t)len);
  return queue_block(u, b);
}

void stream_close(void*& handle) {
  auto* u = static_cast<user_stream_t*>(handle);
  if (!u) return;
  // The flag goes first so that the woken thread finds it cleared; the queue and the object are
  // freed only after the thread is gone.
  u->run.store(0);
  block_FifoWake(u->fifo);
  if (u->has_task) OS_TaskDelete(u->task);
  block_FifoRelease(u->fifo);
  delete u;
  handle = nullptr;
}
