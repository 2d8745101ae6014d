// File source of the AI encode stage (see ai_file_source.h).
#include "ai_file_source.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavformat/avformat.h>
}

#include "decoder/vpu_decode.h"
#include "oslite.h"
#include "systemlog.h"

namespace {

constexpr unsigned kNoPluginWaitMs = 50;   // pause before a put when there is no plug-in FIFO
constexpr unsigned kMinPauseMs = 30;       // least pause after a put
constexpr uint32_t kEmptyWaitMs = 2000;    // longest wait for the consumers to take the last picture
constexpr unsigned kPollMs = 2;

int ff_open_file(AVFormatContext** in, const std::string& name) {
  int ret = avformat_open_input(in, name.c_str(), nullptr, nullptr);  // frees the context on failure
  if (ret >= 0) ret = avformat_find_stream_info(*in, nullptr);
  std::printf("%s.%d ret(%d) filename(%s)\n\r", __FUNCTION__, __LINE__, ret, name.c_str());
  if (ret < 0 && *in) avformat_close_input(in);
  return ret;
}

int ff_read_packet(AVFormatContext* in, AVPacket* pkt) { return av_read_frame(in, pkt); }
void ff_unref_packet(AVPacket* pkt) { av_packet_unref(pkt); }
void ff_close_file(AVFormatContext** in) { avformat_close_input(in); }

// Waits, bounded, until every given FIFO is empty.
void wait_empty(block_fifo_t* a, block_fifo_t* b) {
  const uint32_t since = OS_GetKHClock();
  while (((a && block_FifoCount(a) > 0) || (b && block_FifoCount(b) > 0)) && OS_GetKHClock() - since < kEmptyWaitMs)
    OS_MSleep(kPollMs);
}

block_t* packet_block(const AVPacket* pkt, const AVStream* st) {
  block_t* b = block_Alloc(pkt->size);
  if (!b) return nullptr;
  std::memcpy(b->p_buffer, pkt->data, static_cast<size_t>(pkt->size));
  b->i_buffer = pkt->size;
  b->pts = pkt->pts;
  b->codec_id = st->codecpar->codec_id;
  b->width = st->codecpar->width;
  b->height = st->codecpar->height;
  b->stream_id = 0;
  return b;
}

}  // namespace

int ff_stream_file_task(const ai_file_source_t& src) {
  AVFormatContext* in = nullptr;
  if (ff_open_file(&in, src.file_name) < 0) {
    systemlog_event(SYSTEMLOG_ERROR, "%s.%d Error open %s \n\r", __FUNCTION__, __LINE__, src.file_name.c_str());
    return -1;
  }
  int vindex = -1;
  for (unsigned i = 0; i < in->nb_streams && vindex < 0; ++i)
    if (in->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) vindex = static_cast<int>(i);
  if (vindex < 0) {
    std::fprintf(stderr, "%s.%d Could not find a video stream\n", __FUNCTION__, __LINE__);
    ff_close_file(&in);
    return -1;
  }
  const AVStream* st = in->streams[vindex];
  AVPacket* pkt = av_packet_alloc();
  block_fifo_t* dec_in = block_FifoNew();
  vpu_decode_t* dec = nullptr;
  bool failed = !pkt || !dec_in;
  while (pkt && dec_in && ff_read_packet(in, pkt) >= 0) {
    if (pkt->stream_index != vindex || pkt->size <= 0) {
      ff_unref_packet(pkt);
      continue;
    }
    block_t* b = packet_block(pkt, st);
    ff_unref_packet(pkt);
    if (!b) continue;
    if (!dec) {
      vpu_decode_open_t o{dec_in, src.mux};
      dec = vpu_decode_open(&o);
      if (!dec) {
        block_Release(b);
        failed = true;
        break;
      }
      dec->connect(dec, src.stage_in);
      dec->start(dec);
      std::printf("%s.%d connect \n\r", __FUNCTION__, __LINE__);
    }
    block_fifo_t* plugin = src.plugin_in ? src.plugin_in() : nullptr;
    if (plugin)
      wait_empty(dec_in, plugin);
    else
      OS_MSleep(kNoPluginWaitMs);
    block_FifoPut(dec_in, b);
    const int rate = src.box_rate ? src.box_rate() : 0;
    OS_MSleep(std::max(kMinPauseMs, rate > 0 ? 1000u / static_cast<unsigned>(rate) : 0u));
  }
  std::printf("%s.%d file read finish \n\r", __FUNCTION__, __LINE__);
  if (dec) {
    // The pictures are the decoder's own records: the last ones are taken
    // (or dropped from the stage's input) before the decoder goes.
    wait_empty(dec_in, src.stage_in);
    wait_empty(src.plugin_in ? src.plugin_in() : nullptr, nullptr);
    OS_MSleep(kMinPauseMs);
    dec->stop(dec);
    dec->disconnect(dec, src.stage_in);
    block_FifoEmpty(src.stage_in);
    dec->close(dec);
  }
  block_FifoRelease(dec_in);
  av_packet_free(&pkt);
  ff_close_file(&in);
  if (failed) {
    systemlog_event(SYSTEMLOG_ERROR, "%s.%d no decoder for %s \n\r", __FUNCTION__, __LINE__, src.file_name.c_str());
    return -1;
  }
  std::printf("%s.%d exit success \n\r", __FUNCTION__, __LINE__);
  return 0;
}
