// Audio encoder element (libavcodec, libswresample).
#include "audio/audio_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <atomic>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "block.h"
#include "systemlog.h"
#include "vexa_codes.h"
#include "os_thread.h"

// State of one encoder, filled completely by audio_enc_open before a worker thread exists. The
// worker takes blocks from req.input, converts them through swr when the formats differ, collects
// them in plane, feeds whole frames to ctx and copies each packet to the outputs. The output list
// and the counters are shared with callers under g_aenc_mutex; the buffers, swr and ctx belong to
// the worker while it runs and need no lock.
struct aenc_imp_t {
  AVCodecID codec_id = AV_CODEC_ID_NONE;
  audio_enc_params_t req{};
  AVCodecContext* ctx = nullptr;
  AVSampleFormat enc_fmt = AV_SAMPLE_FMT_S16;
  int frame_size = 0;
  int bps = 2;  // bytes per sample of the encoder format
  SwrContext* swr = nullptr;
  uint8_t** conv = nullptr;  // converted samples (encoder format)
  int conv_capacity = 0;     // in samples per channel
  // plane[1] is used only for planar audio with more than one channel; otherwise plane[0] holds
  // everything. Both get their full size at open and are never resized.
  std::vector<uint8_t> plane[2];
  size_t fill[2] = {0, 0};
  int buffered = 0;  // samples per channel
  // Counts samples, matching the encoder's 1/sample_rate time base. It is separate from the block
  // times that travel with the delivered packets.
  int64_t next_pts = 0;
  AVPacket* pkt = nullptr;
  std::atomic<int> run{0};
  std::thread thread;
  std::list<block_fifo_t*> outputs;
  uint32_t blocks_in = 0;
  uint32_t frames_out = 0;
  int32_t fifo_count = 0;
};

// --- sample format word ---
static_assert(int{VEXA_SAMPLE_S16} == int{AV_SAMPLE_FMT_S16}, "PCM sample format word must be FFmpeg's");
// --- end sample format word ---

namespace {

// One mutex serves all encoders. It also covers the counters, and it must not be held while
// joining a worker, because the worker takes it for each block and packet.
std::mutex g_aenc_mutex;  // every output list and each delivery

// Also frees a half-built state, since the FFmpeg free functions used here accept null pointers.
// The worker must have been joined before: deleting a joinable std::thread ends the process.
void release(aenc_imp_t* p) {
  if (!p) return;
  if (p->conv) {
    // The samples are one allocation starting at conv[0] and the pointer array is another, so the
    // samples go first.
    av_freep(&p->conv[0]);
    av_freep(&p->conv);
  }
  swr_free(&p->swr);
  av_packet_free(&p->pkt);
  avcodec_free_context(&p->ctx);
  delete p;
}

// Mono planar audio has the same layout as packed audio, so it takes the simpler single-plane
// path.
bool planar_multi(const aenc_imp_t* p) { return av_sample_fmt_is_planar(p->enc_fmt) && p->req.channels > 1; }

// Delivers every packet the encoder has ready; t is the frame's time.
void drain_packets(aenc_imp_t* p, int64_t t) {
  // One frame can yield no packet or several, hence the loop until the encoder asks for more
  // input.
  for (;;) {
    int r = avcodec_receive_packet(p->ctx, p->pkt);
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
    if (r < 0) {
      std::printf("error encoding audio frame\r");
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d  error encoding audio frame \n\r", __FUNCTION__, __LINE__);
      return;
    }
    if (!p->pkt->data || p->pkt->size <= 0) {
      std::printf("%s, data is null\r\n", __FUNCTION__);
      av_packet_unref(p->pkt);
      continue;
    }
    {
      // Held for the whole round of outputs, so a FIFO cannot leave the list halfway through.
      // frames_out rises once per packet, however many FIFOs are connected, even with none.
      std::lock_guard<std::mutex> g(g_aenc_mutex);
      p->frames_out++;
      for (block_fifo_t* f : p->outputs) {
        block_t* b = block_Alloc(p->pkt->size);
        // A failed allocation costs only this FIFO its copy; the others still get theirs.
        if (!b) continue;
        std::memcpy(b->p_buffer, p->pkt->data, static_cast<size_t>(p->pkt->size));
        b->i_buffer = p->pkt->size;
        b->pts = t;
        // Microseconds, for example 960 samples at 48000 Hz give 20000. The cast comes before the
        // multiplication because frames above 2147 samples would overflow 32 bits.
        b->duration = static_cast<int64_t>(p->frame_size) * 1000000 / p->req.sample_rate;
        b->user_w[4] = p->codec_id;
        b->audio_w[0] = static_cast<int32_t>(p->ctx->bit_rate);
        b->audio_w[1] = p->frame_size;
        b->audio_w[2] = p->req.sample_rate;
        b->audio_w[3] = p->req.channels;
        b->user_g = p->bps;
        // Size of the frame before compression: 960 mono samples of 4 bytes give 3840.
        b->audio_bytes = p->req.channels * p->frame_size * p->bps;
        b->stream_type = p->req.stream_type;
        b->stream_id = 1;
        block_FifoPut(f, b);
      }
    }
    av_packet_unref(p->pkt);
  }
}

// Appends samples (data planes as FFmpeg lays them out) and encodes every
// whole frame.
void buffer_frame(aenc_imp_t* p, uint8_t* const* data, int samples, int64_t t) {
  const bool pm = planar_multi(p);
  // Bytes per plane, not per frame: 1024 stereo samples of 4 bytes are 4096 in each plane when
  // planar, but 8192 in plane[0] when packed.
  const size_t bytes = static_cast<size_t>(samples) * static_cast<size_t>(p->bps) * (pm ? 1u : static_cast<size_t>(p->req.channels));
  // The input is dropped whole, before anything is copied, so the fill counts and buffered stay in
  // step.
  if (p->buffered + samples > 64 * p->frame_size || p->fill[0] + bytes > p->plane[0].size()) {
    // More than 64 encoder frames waiting: the frame cannot be kept.
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d input of %d samples dropped, %d buffered\n\r", __FUNCTION__, __LINE__,
                    samples, p->buffered);
    return;
  }
  std::memcpy(p->plane[0].data() + p->fill[0], data[0], bytes);
  p->fill[0] += bytes;
  if (pm) {
    std::memcpy(p->plane[1].data() + p->fill[1], data[1], bytes);
    p->fill[1] += bytes;
  }
  p->buffered += samples;
  // With a frame size of 1024, a block of 2500 samples gives two frames and leaves 452 for the
  // next call.
  while (p->buffered >= p->frame_size) {
    AVFrame* fr = av_frame_alloc();
    // The samples stay buffered, so a later call tries them again.
    if (!fr) return;
    fr->nb_samples = p->frame_size;
    fr->format = p->enc_fmt;
    fr->sample_rate = p->req.sample_rate;
    av_channel_layout_copy(&fr->ch_layout, &p->ctx->ch_layout);
    // The frame borrows the plane memory and has no buffer reference. FFmpeg therefore copies the
    // samples if it must keep them, and av_frame_free leaves the planes alone. That is what allows
    // the memmove below.
    fr->data[0] = p->plane[0].data();
    fr->data[1] = pm ? p->plane[1].data() : nullptr;
    fr->extended_data = fr->data;
    fr->linesize[0] = p->frame_size * p->bps * (pm ? 1 : p->req.channels);
    fr->pts = p->next_pts;
    p->next_pts += p->frame_size;
    // A refused frame is still consumed and next_pts has already moved on, so later frames keep
    // their place in time.
    if (avcodec_send_frame(p->ctx, fr) < 0) {
      std::printf("error sending the frame to the encoder\r");
    } else {
      drain_packets(p, t);
    }
    av_frame_free(&fr);
    const size_t used = static_cast<size_t>(p->frame_size) * static_cast<size_t>(p->bps) * (pm ? 1u : static_cast<size_t>(p->req.channels));
    for (int i = 0; i < (pm ? 2 : 1); i++) {
      // The remainder can overlap its destination, so memcpy would not do.
      std::memmove(p->plane[i].data(), p->plane[i].data() + used, p->fill[i] - used);
      p->fill[i] -= used;
    }
    p->buffered -= p->frame_size;
    // The next frame of the same input starts later, by 21333 µs for 1024 samples at 48000 Hz.
    // Each call starts again from its block's pts, so the truncation does not add up across
    // blocks.
    t += static_cast<int64_t>(p->frame_size) * 1000000 / p->req.sample_rate;
  }
}

// Brings one block to the encoder's format and buffers it. The samples are copied on the way, so
// the caller keeps the block and can release it straight afterwards.
void encode_block(aenc_imp_t* p, block_t* b) {
  const AVSampleFormat sf = static_cast<AVSampleFormat>(p->req.src_format);
  const int sbps = av_get_bytes_per_sample(sf);
  if (sbps <= 0 || p->req.src_channels <= 0 || b->i_buffer <= 0) return;
  // Samples per channel; an incomplete last sample group is ignored. 4102 bytes of 16-bit stereo
  // give 1025 samples and leave 2 bytes unused.
  const int samples = b->i_buffer / (p->req.src_channels * sbps);
  if (samples <= 0) return;
  uint8_t* src[8] = {};
  if (av_sample_fmt_is_planar(sf)) {
    // Planar input lies channel after channel in the block, so channel c begins after c runs of
    // samples * sbps bytes.
    for (int c = 0; c < p->req.src_channels && c < 8; c++) src[c] = b->p_buffer + static_cast<size_t>(c) * samples * sbps;
  } else {
    src[0] = b->p_buffer;
  }
  if (!p->swr) {
    buffer_frame(p, src, samples, b->pts);
    return;
  }
  // An upper bound that includes what the resampler still holds, so the output has room for
  // everything it can return.
  const int want = swr_get_out_samples(p->swr, samples);
  if (want > p->conv_capacity) {
    if (p->conv) {
      av_freep(&p->conv[0]);
      av_freep(&p->conv);
    }
    // Cleared before allocating, so that after a failure the next block does not take the missing
    // buffer for a usable one.
    p->conv_capacity = 0;
    if (av_samples_alloc_array_and_samples(&p->conv, nullptr, p->req.channels, want, p->enc_fmt, 0) < 0) {
      p->conv = nullptr;
      std::printf("%s.%d OUT ERROR \n\r", __FUNCTION__, __LINE__);
      return;
    }
    p->conv_capacity = want;
  }
  const int n = swr_convert(p->swr, p->conv, p->conv_capacity, const_cast<const uint8_t**>(src), samples);
  if (n < 0) {
    std::printf("%s.%d OUT ERROR \n\r", __FUNCTION__, __LINE__);
    return;
  }
  // The resampler may hold back its input and return 0 samples, which is not an error.
  if (n > 0) buffer_frame(p, p->conv, n, b->pts);
}

// Body of the worker thread. The catch is needed because an exception leaving a thread function
// terminates the process.
void encode_task(aenc_imp_t* p) {
  try {
    {
      std::lock_guard<std::mutex> g(g_aenc_mutex);
      p->blocks_in = 0;
      p->frames_out = 0;
    }
    while (p->run.load()) {
      // The timeout makes the loop look at run again even when no audio arrives.
      block_t* b = block_FifoGetTimeout(p->req.input, 100);
      if (!b) continue;
      {
        std::lock_guard<std::mutex> g(g_aenc_mutex);
        p->blocks_in++;
      }
      encode_block(p, b);
      block_Release(b);
    }
  } catch (...) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d encoder task failed\n\r", __FUNCTION__, __LINE__);
  }
}

int op_start(audio_encoder_t* e) {
  if (!e) return 0;
  aenc_imp_t* p = e->p_sys;
  // A joinable thread means the encoder is already started, so a second start changes nothing and
  // returns 0.
  if (!p->thread.joinable()) {
    // Set before the thread exists; otherwise the worker could read 0 and leave at once.
    p->run = 1;
    try {
      p->thread = OS_StartThread("audio_encode", encode_task, p);
    } catch (...) {
      p->run = 0;
      return -1;
    }
  }
  return 0;
}

// Clears run, wakes a worker waiting on the input, then joins it. It can be called repeatedly, but
// not from the worker itself. Samples short of a full frame stay buffered, and a later start
// continues from them.
void op_stop(audio_encoder_t* e) {
  if (!e) return;
  aenc_imp_t* p = e->p_sys;
  p->run = 0;
  if (p->req.input) block_FifoWake(p->req.input);
  if (p->thread.joinable()) p->thread.join();
}

int op_connect(audio_encoder_t* e, block_fifo_t* f) {
  if (!e || !f) return 0;
  std::lock_guard<std::mutex> g(g_aenc_mutex);
  // Removing first keeps each FIFO in the list once, so connecting it again does not double its
  // packets.
  e->p_sys->outputs.remove(f);
  e->p_sys->outputs.push_back(f);
  return 0;
}

// Delivery runs under the same mutex, so once this returns the encoder puts nothing more into f.
int op_disconnect(audio_encoder_t* e, block_fifo_t* f) {
  if (!e) return 0;
  std::lock_guard<std::mutex> g(g_aenc_mutex);
  e->p_sys->outputs.remove(f);
  return 0;
}

void op_get_counters(audio_encoder_t* e, audio_enc_counters_t* out) {
  if (!e || !out) return;
  std::lock_guard<std::mutex> g(g_aenc_mutex);
  e->p_sys->fifo_count = static_cast<int32_t>(e->p_sys->outputs.size());
  *out = {e->p_sys->blocks_in, e->p_sys->frames_out, e->p_sys->fifo_count};
}

// The worker must be joined before release frees what it uses. The caller's pointer is cleared
// through the reference.
void op_close(audio_encoder_t*& e) {
  if (!e) return;
  op_stop(e);
  release(e->p_sys);
  delete e;
  e = nullptr;
}

// The encoder's own format when it takes `want`, else the closest it takes.
AVSampleFormat pick_format(const AVCodec* c, AVSampleFormat want) {
  // Without a declared list there is nothing to choose from, and avcodec_open2 decides whether the
  // format is accepted.
  if (!c->sample_fmts) return want;
  for (const AVSampleFormat* f = c->sample_fmts; *f != AV_SAMPLE_FMT_NONE; ++f)
    if (*f == want) return want;
  // Same sample type in the other layout: a wanted S16 becomes S16P if that is what the encoder
  // lists, so only the arrangement changes.
  const AVSampleFormat packed = av_get_packed_sample_fmt(want);
  const AVSampleFormat planar = av_get_planar_sample_fmt(want);
  for (const AVSampleFormat* f = c->sample_fmts; *f != AV_SAMPLE_FMT_NONE; ++f)
    if (*f == packed || *f == planar) return *f;
  // Last resort, another sample type; the resampler set up in audio_enc_open bridges the
  // difference.
  return c->sample_fmts[0];
}

// The element's operations, copied into each instance at open.
const audio_encoder_t kOps = {op_close, op_start, op_stop, op_connect, op_disconnect, op_get_counters, nullptr};

}  // namespace

// Record 3 codec word -> FFmpeg encoder.
struct audio_enc_codec_map_t {
  int32_t codec;
  AVCodecID id;
};
// Two codec words lead to AAC. A word that is not listed maps to AV_CODEC_ID_NONE, which makes
// audio_enc_open fail.
static const audio_enc_codec_map_t kAudioEncCodecs[] = {
    {VEXA_AENC_G711A, AV_CODEC_ID_PCM_ALAW}, {VEXA_AENC_AAC, AV_CODEC_ID_AAC},
    {VEXA_AENC_OPUS, AV_CODEC_ID_OPUS},      {VEXA_AENC_MP2, AV_CODEC_ID_MP2},
    {VEXA_AENC_MP3, AV_CODEC_ID_MP3},        {VEXA_AENC_G711U, AV_CODEC_ID_PCM_MULAW},
    {VEXA_AENC_AAC_7, AV_CODEC_ID_AAC},      {VEXA_AENC_G722, AV_CODEC_ID_ADPCM_G722},
};

int audio_enc_codec_id(int32_t codec) {
  for (const audio_enc_codec_map_t& m : kAudioEncCodecs)
    if (m.codec == codec) return m.id;
  return AV_CODEC_ID_NONE;
}

// A positive request wins, so 128 becomes 128000. Otherwise the rate follows from the format,
// computed in 64 bits.
int64_t audio_enc_default_bitrate(int32_t codec, int32_t sample_rate, int32_t channels, int32_t kbps) {
  if (kbps > 0) return static_cast<int64_t>(kbps) * 1000;
  const int64_t sr = sample_rate, ch = channels;
  switch (audio_enc_codec_id(codec)) {
    case AV_CODEC_ID_ADPCM_G722: return 64000;
    case AV_CODEC_ID_PCM_ALAW:
    // Eight bits per sample: 8000 Hz mono gives 64000.
    case AV_CODEC_ID_PCM_MULAW: return sr * ch * 8;
    // For 44100 Hz stereo this is 44100 * 2 * 16 / 7 = 201600.
    case AV_CODEC_ID_AAC: return sr * ch * 16 / 7;
    default: return sr * ch;
  }
}

// Builds a stopped encoder; the caller connects outputs and calls start. p->req is a copy that the
// codec rules overwrite with the real output format, while params keeps describing what was asked
// and the source.
audio_encoder_t* audio_enc_open(audio_enc_params_t& params) {
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d ssmp(%d) sch(%d) srsfmt(%d) \n\r", __FUNCTION__, __LINE__,
                  params.src_sample_rate, params.src_channels, params.src_format);
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d dcodc(0x%x) dsmp(%d) dch(%d) bitrate(%d) dfmt(%d) \n\r",
                  __FUNCTION__, __LINE__, static_cast<unsigned>(params.codec), params.sample_rate, params.channels,
                  params.bitrate, params.format);
  auto fail = [](aenc_imp_t* p) -> audio_encoder_t* {
    release(p);
    // The name is written out because __FUNCTION__ inside a lambda names its call operator.
    std::printf("%s.%d audio open failed \n\r", "audio_enc_open", __LINE__);
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d Audio OPEN Fail \n\r", "audio_enc_open", __LINE__);
    return nullptr;
  };
  auto* p = new (std::nothrow) aenc_imp_t();
  if (!p) return nullptr;
  p->req = params;
  p->codec_id = static_cast<AVCodecID>(audio_enc_codec_id(params.codec));
  if (p->codec_id == AV_CODEC_ID_PCM_ALAW || p->codec_id == AV_CODEC_ID_PCM_MULAW) {
    p->req.sample_rate = 8000;
    p->req.channels = 1;
    // Clearing the request makes audio_enc_default_bitrate return the codec's own 64000.
    p->req.bitrate = 0;
    p->req.format = AV_SAMPLE_FMT_S16;
  } else if (p->codec_id == AV_CODEC_ID_MP3) {
    p->req.format = AV_SAMPLE_FMT_S16P;
  }
  const AVCodec* codec = p->codec_id != AV_CODEC_ID_NONE ? avcodec_find_encoder(p->codec_id) : nullptr;
  if (!codec) {
    std::printf("avcodec_find_encoder failed, ffmpeg(%d) my_codec(%d)\r\n", p->codec_id, params.codec);
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR avcodec_find_encoder failed, ffmpeg(%d) my_codec(%d)\r\n",
                    __FUNCTION__, __LINE__, p->codec_id, params.codec);
    return fail(p);
  }
  p->ctx = avcodec_alloc_context3(codec);
  if (!p->ctx) {
    std::printf("avcodec_alloc_context3 failed\r");
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR avcodec_alloc_context3 failed\r\n", __FUNCTION__, __LINE__);
    return fail(p);
  }
  AVCodecContext* c = p->ctx;
  const bool opus = params.codec == VEXA_AENC_OPUS;
  const bool aac = p->codec_id == AV_CODEC_ID_AAC;
  if (opus) {
    // FFmpeg marks its native Opus encoder as experimental and refuses to open it without this.
    c->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;
    p->req.format = AV_SAMPLE_FMT_FLTP;
    p->req.sample_rate = 48000;
    p->req.channels = 1;
    // 20 ms at 48000 Hz, in agreement with the frame_duration option below.
    c->frame_size = 960;
  } else if (c->frame_size == 0) {
    c->frame_size = 1024;
  }
  if (aac) {
    // Puts the AAC configuration into the context's extradata instead of the stream.
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    p->req.format = AV_SAMPLE_FMT_FLTP;
  }
  // Checked after the codec rules, so a zero rate is accepted for codecs that impose their own.
  // Later divisions rely on a non-zero rate.
  if (p->req.sample_rate <= 0 || p->req.channels <= 0) return fail(p);
  p->enc_fmt = pick_format(codec, static_cast<AVSampleFormat>(p->req.format));
  c->codec_type = AVMEDIA_TYPE_AUDIO;
  c->codec_id = p->codec_id;
  c->time_base = AVRational{1, p->req.sample_rate};
  c->sample_rate = p->req.sample_rate;
  if (opus) {
    av_channel_layout_uninit(&c->ch_layout);
    c->ch_layout = AV_CHANNEL_LAYOUT_MONO;
  } else {
    av_channel_layout_default(&c->ch_layout, p->req.channels);
  }
  c->sample_fmt = p->enc_fmt;
  c->bit_rate = audio_enc_default_bitrate(params.codec, p->req.sample_rate, p->req.channels, p->req.bitrate);
  AVDictionary* opts = nullptr;
  if (opus) {
    av_dict_set(&opts, "application", "audio", 0);
    av_dict_set(&opts, "frame_duration", "20", 0);
    av_dict_set(&opts, "packet_loss", "5", 0);
    av_dict_set(&opts, "fec", "1", 0);
  }
  const int r = avcodec_open2(c, codec, &opts);
  // avcodec_open2 leaves options the encoder does not know in the dictionary instead of failing,
  // so it has to be freed either way.
  av_dict_free(&opts);
  if (r < 0) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR could audio codec open FAIL codec(%d)\r\n", __FUNCTION__, __LINE__,
                    params.codec);
    return fail(p);
  }
  // Encoders that take any frame length, such as the G.711 ones, report 0 after opening. They then
  // get 1024 samples, 128 ms at 8000 Hz.
  p->frame_size = c->frame_size > 0 ? c->frame_size : 1024;
  p->bps = av_get_bytes_per_sample(p->enc_fmt);
  const AVSampleFormat sf = static_cast<AVSampleFormat>(params.src_format);
  if (av_get_bytes_per_sample(sf) <= 0 || params.src_channels <= 0 || params.src_sample_rate <= 0) return fail(p);
  // The resampler exists only when rate, channels or format differ, for example 44100 Hz stereo
  // into 48000 Hz mono. A null swr tells encode_block to pass samples straight on.
  if (params.src_sample_rate != p->req.sample_rate || params.src_channels != p->req.channels || sf != p->enc_fmt) {
    AVChannelLayout in_l;
    av_channel_layout_default(&in_l, params.src_channels);
    if (swr_alloc_set_opts2(&p->swr, &c->ch_layout, p->enc_fmt, p->req.sample_rate, &in_l, sf,
                            params.src_sample_rate, 0, nullptr) < 0 ||
        swr_init(p->swr) < 0) {
      av_channel_layout_uninit(&in_l);
      std::printf("%s.%d OUT ERROR \n\r", __FUNCTION__, __LINE__);
      return fail(p);
    }
    av_channel_layout_uninit(&in_l);
  }
  // Room for 64 frames of all channels together: 1024 samples, 2 channels and 4 bytes give 524288
  // bytes per plane.
  const size_t cap = static_cast<size_t>(p->frame_size) * static_cast<size_t>(p->req.channels) *
                     static_cast<size_t>(p->bps) * 64;
  p->plane[0].assign(cap, 0);
  p->plane[1].assign(cap, 0);
  p->pkt = av_packet_alloc();
  if (!p->pkt) {
    std::printf("could not allocate the packet\r");
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR could not allocate the packet\r\n", __FUNCTION__, __LINE__);
    return fail(p);
  }
  auto* e = new (std::nothrow) audio_encoder_t(kOps);
  if (!e) return fail(p);
  e->p_sys = p;
  return e;
}

// Must agree with the formats audio_enc_open imposes, since audio_path_describe announces streams
// from it without asking an encoder. For other codecs the caller's values stay as they are.
void audio_enc_output_format(int32_t codec, int32_t& sample_rate, int32_t& channels) {
  const int id = audio_enc_codec_id(codec);
  if (id == AV_CODEC_ID_PCM_ALAW || id == AV_CODEC_ID_PCM_MULAW) {
    sample_rate = 8000;
    channels = 1;
  } else if (codec == VEXA_AENC_OPUS) {
    sample_rate = 48000;
    channels = 1;
  }
}
