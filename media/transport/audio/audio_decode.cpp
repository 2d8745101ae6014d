// Audio decoder element: libavcodec decoding, signed 16-bit playback
// through the process's one ALSA playback stream.
#include "audio/audio_decode.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <atomic>
#include <cstdio>
#include <list>
#include <mutex>
#include <new>
#include <thread>

#include "audio/alsa_access.h"
#include "block.h"
#include "systemlog.h"
#include "os_thread.h"

// State of one decoder element, owned by its handle. The caller's side changes run, use_count and
// thread, while the codec, resampler and conversion buffer are set up, used and released by the
// decoder thread alone. input is borrowed from the opener and is not freed on close.
struct adec_imp_t {
  bool ready = false;
  int sample_rate = 0;
  int channels = 0;
  const AVCodec* codec = nullptr;
  AVCodecContext* ctx = nullptr;
  AVFrame* frame = nullptr;
  SwrContext* swr = nullptr;
  uint8_t* conv = nullptr;
  // Zero whenever conv holds no buffer, so the next frame allocates one.
  int conv_cap = 0;  // samples per channel
  AVSampleFormat out_fmt = AV_SAMPLE_FMT_S16;
  block_fifo_t* input = nullptr;
  std::atomic<int32_t> run{0};
  std::list<block_fifo_t*> outputs;
  int use_count = 0;
  std::thread thread;
};

namespace {

std::mutex g_adec_mutex;      // output lists
// Needed because decoder threads of several elements may write to, open or close the same stream.
std::mutex g_playback_mutex;  // the playback stream
alsa_stream_s* g_playback = nullptr;

// Sets the decoder up from the first block; false ends the thread.
bool init_decoder(adec_imp_t* p, const block_t* b) {
  p->codec = avcodec_find_decoder(static_cast<AVCodecID>(b->codec_id));
  p->sample_rate = b->audio_w[1] ? b->audio_w[1] : 48000;
  p->channels = b->audio_w[3] ? b->audio_w[3] : 2;
  const int bits = b->user_g ? b->user_g : 16;
  std::printf("%s.%d acodec(%d),srate(%d),channels(%d) name(%s)\n\r", __FUNCTION__, __LINE__, b->codec_id,
              p->sample_rate, p->channels, p->codec ? p->codec->name : "none");
  if (!p->codec) {
    std::printf("%s, m_pCodec is NULL\r\n", __FUNCTION__);
    std::printf("%s.%d Init codec fail \n\r", __FUNCTION__, __LINE__);
    return false;
  }
  p->ctx = avcodec_alloc_context3(p->codec);
  if (!p->ctx) {
    std::printf("%s, avcodec_alloc_context3 failed\r\n", __FUNCTION__);
    // Returning true with ready still false keeps the thread alive: it goes on taking blocks from
    // the input and discards them. An unknown codec is the one case that ends the thread.
    return true;
  }
  p->ctx->sample_rate = p->sample_rate;
  av_channel_layout_default(&p->ctx->ch_layout, p->channels);
  if (p->codec->id == AV_CODEC_ID_ADPCM_G726) {
    p->ctx->bits_per_coded_sample = bits;
    // G.726 runs at 8000 samples per second, so 4 bits per sample give 32000 bit/s.
    p->ctx->bit_rate = static_cast<int64_t>(bits) * 8000;
  }
  if (avcodec_open2(p->ctx, p->codec, nullptr) < 0) {
    std::printf("%s, avcodec_thread_open failed\r\n", __FUNCTION__);
    avcodec_free_context(&p->ctx);
    return true;
  }
  // Tested after avcodec_open2 because the decoder may settle its sample format while opening. The
  // resampler keeps rate and layout and changes just the format, for instance planar float to
  // interleaved 16-bit.
  if (p->ctx->sample_fmt != AV_SAMPLE_FMT_S16) {
    if (swr_alloc_set_opts2(&p->swr, &p->ctx->ch_layout, p->out_fmt, p->ctx->sample_rate, &p->ctx->ch_layout,
                            p->ctx->sample_fmt, p->ctx->sample_rate, 0, nullptr) < 0 ||
        swr_init(p->swr) < 0) {
      swr_free(&p->swr);
      avcodec_free_context(&p->ctx);
      return true;
    }
  }
  p->frame = av_frame_alloc();
  if (!p->frame) {
    std::printf("%s, av_frame_alloc failed\r\n", __FUNCTION__);
    return true;
  }
  p->ready = true;
  return true;
}

// Opens the shared stream on demand, with the channels and rate of the frame at hand, and then
// writes the frame, converting it first if a resampler exists. If the stream cannot be opened the
// frame is dropped and the next one tries again.
void play_frame(adec_imp_t* p, AVFrame* f) {
  std::lock_guard<std::mutex> g(g_playback_mutex);
  const int ch = f->ch_layout.nb_channels > 0 ? f->ch_layout.nb_channels : p->channels;
  if (!g_playback) {
    alsa_stream_param_t ap{ch, f->sample_rate > 0 ? f->sample_rate : p->sample_rate, 0, "default"};
    g_playback = alsa_stream_open(ALSA_STREAM_PLAYBACK, ap);
    if (!g_playback) return;
  }
  if (p->swr) {
    const int want = swr_get_out_samples(p->swr, f->nb_samples);
    if (want > p->conv_cap) {
      av_freep(&p->conv);
      p->conv_cap = 0;
      if (av_samples_alloc(&p->conv, nullptr, ch, want, p->out_fmt, 0) < 0) return;
      p->conv_cap = want;
    }
    // One plane is enough because out_fmt is interleaved.
    uint8_t* out[1] = {p->conv};
    const int n = swr_convert(p->swr, out, p->conv_cap, const_cast<const uint8_t**>(f->extended_data), f->nb_samples);
    // Bytes are samples per channel times channels times 2 for 16-bit audio: 1024 stereo samples
    // make 4096 bytes.
    if (n > 0) g_playback->alsa_write(g_playback, p->conv, n * ch * 2);
  } else {
    g_playback->alsa_write(g_playback, f->data[0], f->nb_samples * ch * av_get_bytes_per_sample(static_cast<AVSampleFormat>(f->format)));
  }
}

// Sends one packet and plays all frames the decoder then has ready. A null packet starts draining,
// which ends with AVERROR_EOF; in normal use the loop ends with EAGAIN, meaning more input is
// needed.
void decode_packet(adec_imp_t* p, AVPacket* pkt) {
  if (avcodec_send_packet(p->ctx, pkt) < 0) {
    std::printf("%s, error submitting the packet to the decoder\r\n", __FUNCTION__);
    return;
  }
  for (;;) {
    int r = avcodec_receive_frame(p->ctx, p->frame);
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
    if (r < 0) {
      std::printf("%s, error during decoding\r\n", __FUNCTION__);
      return;
    }
    play_frame(p, p->frame);
    av_frame_unref(p->frame);
  }
}

// Also works after a partial setup, since the free calls accept null pointers.
void release_decoder(adec_imp_t* p) {
  av_freep(&p->conv);
  p->conv_cap = 0;
  swr_free(&p->swr);
  av_frame_free(&p->frame);
  avcodec_free_context(&p->ctx);
  p->codec = nullptr;
  p->ready = false;
}

// Thread body: the first block configures the decoder, later blocks are decoded and played, and
// the resources are released on the way out.
void audio_decode_task(adec_imp_t* p) {
  try {
    std::fprintf(stderr, "%s.%d **************************Start Decoder Task \n\r", __FUNCTION__, __LINE__);
    AVPacket* pkt = av_packet_alloc();
    bool set_up = false;
    while (p->run.load() && pkt) {
      block_t* b = block_FifoGetTimeout(p->input, 100);
      if (!b) continue;
      if (!set_up) {
        // Set before the attempt, so a failed setup is not repeated with the next block.
        set_up = true;
        if (!init_decoder(p, b)) {
          block_Release(b);
          break;
        }
      }
      if (p->ready) {
        // The packet merely borrows the block's memory, without a reference count. Its fields are
        // therefore cleared again before block_Release ends the life of that memory.
        pkt->data = b->p_buffer;
        pkt->size = b->i_buffer;
        pkt->pts = b->pts;
        pkt->dts = b->pts;
        decode_packet(p, pkt);
        pkt->data = nullptr;
        pkt->size = 0;
      }
      block_Release(b);
    }
    if (p->ready) decode_packet(p, nullptr);  // drain
    av_packet_free(&pkt);
    release_decoder(p);
    {
      std::lock_guard<std::mutex> g(g_playback_mutex);
      // The stream is shared, so this also closes it for another decoder that is still running;
      // that one finds g_playback null and reopens it with its next frame.
      if (g_playback) g_playback->alsa_close(g_playback);
      g_playback = nullptr;
    }
    std::fprintf(stderr, "%s.%d Exit Decoder Task success \n\r", __FUNCTION__, __LINE__);
  } catch (...) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d decoder task failed\n\r", __FUNCTION__, __LINE__);
  }
}

// Returns -1 if the thread cannot be created, and use_count then stays as it was, so a failed
// start needs no matching stop.
int op_start(audio_decode_t* d) {
  if (!d) return 0;
  adec_imp_t* p = d->p_sys;
  p->run = 1;
  if (!p->thread.joinable()) {
    try {
      p->thread = OS_StartThread("audio_decode", audio_decode_task, p);
    } catch (...) {
      p->run = 0;
      return -1;
    }
  }
  p->use_count++;
  return 0;
}

int op_stop(audio_decode_t* d) {
  if (!d) return 0;
  adec_imp_t* p = d->p_sys;
  if (p->use_count > 0) p->use_count--;
  if (p->use_count == 0) {
    // Cleared before the wake; the other way round, the thread could wake, still see run set and
    // go back to waiting.
    p->run = 0;
    block_FifoWake(p->input);
    if (p->thread.joinable()) p->thread.join();
  }
  return 0;
}

int op_connect(audio_decode_t* d, block_fifo_t* f) {
  if (!d || !f) return 0;
  std::lock_guard<std::mutex> g(g_adec_mutex);
  d->p_sys->outputs.push_back(f);
  return 0;
}

int op_disconnect(audio_decode_t* d, block_fifo_t* f) {
  if (!d) return 0;
  std::lock_guard<std::mutex> g(g_adec_mutex);
  d->p_sys->outputs.remove(f);
  return 0;
}

// Drops one use and refuses to close while others remain on a running element: after two starts
// the first close returns 1 and leaves d valid, and the second frees it and returns 0. The join
// comes before the delete because the thread works on p until it ends.
int32_t op_close(audio_decode_t*& d) {
  if (!d) return 0;
  adec_imp_t* p = d->p_sys;
  if (p->use_count > 0) p->use_count--;
  if (p->use_count > 0 && p->run.load()) return p->run.load();
  p->run = 0;
  block_FifoWake(p->input);
  if (p->thread.joinable()) p->thread.join();
  delete p;
  delete d;
  d = nullptr;
  return 0;
}

int32_t op_is_running(audio_decode_t* d) { return d ? d->p_sys->run.load() : 0; }

// The element's operations, copied into each instance at open.
const audio_decode_t kOps = {op_start, op_stop, op_connect, op_disconnect, op_close, op_is_running, nullptr};

}  // namespace

// Creates the element without starting a thread; the decoder itself is set up later from the first
// block. Returns null on a missing input or failed allocation. The input FIFO has to outlive the
// element, as the thread reads from it until op_stop or op_close.
audio_decode_t* audio_decode_open(audio_decode_open_t* params) {
  // Without an input the element has nothing to wait on: refuse it.
  if (!params || !params->input) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d no input FIFO\n\r", __FUNCTION__, __LINE__);
    return nullptr;
  }
  auto* p = new (std::nothrow) adec_imp_t();
  if (!p) return nullptr;
  p->input = params->input;
  auto* d = new (std::nothrow) audio_decode_t(kOps);
  if (!d) {
    delete p;
    return nullptr;
  }
  d->p_sys = p;
  return d;
}
