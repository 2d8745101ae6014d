// Audio from the network: RTP G.711 A-law in, re-encoded frames out.
#include "audio/audio_convert.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include <atomic>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "block.h"
#include "oslite.h"
#include "socket_layer.h"
#include "systemlog.h"
#include "vexa_codes.h"
#include "os_thread.h"

namespace {

// State of the one converter that all open handles share: the thread and the handles both work on
// it. The first open_audio_convert creates it and fixes its parameters, op_start launches the
// thread on the first start, and op_close deletes it with the last handle. rec, the codec ids and
// stream_type are not written after that first open, so the thread reads them without a lock.
struct aconv_imp_t {
  audio_from_network_t rec{};
  int32_t in_codec = 0;   // FFmpeg ids
  int32_t out_codec = 0;
  int32_t stream_type = 0;
  // Atomic because the thread polls it, also from inside FFmpeg through interrupt_cb, without
  // holding g_aconv_mutex. Clearing it is how the thread is told to leave.
  std::atomic<int> run{0};
  std::thread thread;
  // Counts starts not yet matched by a stop, across all handles; changed under g_aconv_mutex.
  int32_t use_count = 0;
};

// Null while no handle is open. Set and cleared under g_aconv_mutex, so an open that follows the
// last close builds a fresh converter.
aconv_imp_t* g_aconv = nullptr;
std::list<audio_convert_t*> g_aconv_list;
std::mutex g_aconv_mutex;  // handle list, every FIFO list, each delivery

}  // namespace

// Per-handle part of the element. The FIFO pointers and imp are borrowed: closing the handle drops
// the list but frees neither the FIFOs nor, unless it is the last handle, the converter.
struct aconv_handle_state_t {
  std::list<block_fifo_t*> fifos;
  aconv_imp_t* imp = nullptr;
};

namespace {

// RTP payload type of G.711 A-law (PCMA), assumed when the first datagram is
// too short to carry one.
constexpr int kRtpPayloadPcma = 8;

// Takes the address with its first octet in the top byte, the same order audio_convert_sdp prints.
// The range covers first octets 224 to 239, the IPv4 multicast block.
bool is_multicast(uint32_t a) { return a >= 0xE0000000u && a <= 0xEFFFFFFFu; }

// Source behind the custom AVIOContext. FFmpeg keeps a pointer to it as the opaque value, so it
// has to stay at the same place for as long as the I/O context is in use.
struct sdp_reader_t {
  std::string text;
  bool given = false;
};

// AVIO read callback that hands out the whole text in one call and reports end of file from then
// on. The text comes from a 512-byte buffer and the I/O buffer is 4096 bytes, so one call is
// enough and nothing is cut.
int read_sdp(void* opaque, uint8_t* buf, int size) {
  auto* r = static_cast<sdp_reader_t*>(opaque);
  if (r->given) return AVERROR_EOF;
  r->given = true;
  const int n = static_cast<int>(r->text.size()) < size ? static_cast<int>(r->text.size()) : size;
  std::memcpy(buf, r->text.data(), static_cast<size_t>(n));
  return n;
}

// FFmpeg calls this during blocking I/O and aborts when it returns nonzero. Without it a stop
// would wait inside av_read_frame for as long as the sender stays silent, and the join with it.
int interrupt_cb(void* opaque) { return static_cast<aconv_imp_t*>(opaque)->run.load() == 0; }

// Returns want if the encoder lists it, otherwise the first listed format. An encoder offering
// just planar float, such as FFmpeg's own AAC encoder, therefore gets planar float, and the
// resampler is set up to produce it. A null list means the encoder states no restriction, so want
// is tried as it is.
AVSampleFormat pick_format(const AVCodec* c, AVSampleFormat want) {
  if (!c->sample_fmts) return want;
  for (const AVSampleFormat* f = c->sample_fmts; *f != AV_SAMPLE_FMT_NONE; ++f)
    if (*f == want) return want;
  return c->sample_fmts[0];
}

// Everything one run of the converter thread holds.
struct convert_run_t {
  AVFormatContext* in = nullptr;
  AVIOContext* io = nullptr;
  sdp_reader_t sdp;
  AVCodecContext* dec = nullptr;
  AVCodecContext* enc = nullptr;
  SwrContext* swr = nullptr;
  AVFrame* dframe = nullptr;
  AVFrame* oframe = nullptr;
  AVAudioFifo* fifo = nullptr;
  AVPacket* pkt = nullptr;
  AVPacket* opkt = nullptr;
  // Timestamp of the next encoder frame, counted in samples at the output rate.
  int64_t next_pts = 0;
  // Runs on every exit from convert_loop, including a half-finished setup, so each call here has
  // to cope with a member that is still null.
  ~convert_run_t() {
    av_packet_free(&opkt);
    av_packet_free(&pkt);
    av_audio_fifo_free(fifo);
    av_frame_free(&oframe);
    av_frame_free(&dframe);
    swr_free(&swr);
    avcodec_free_context(&enc);
    avcodec_free_context(&dec);
    // The demuxer goes before its I/O context because it holds a pointer to it. With
    // AVFMT_FLAG_CUSTOM_IO set, closing the input leaves pb alone, which is why io is freed
    // separately.
    avformat_close_input(&in);
    if (io) {
      // Frees the buffer through io rather than through the pointer first allocated, since
      // libavformat may have replaced that buffer in the meantime.
      av_freep(&io->buffer);
      avio_context_free(&io);
    }
  }
};

// Copies the packet in r.opkt into a separate block for each connected FIFO of every handle. The
// lock is held for the whole round, so once op_disconnect or op_close has taken a FIFO or handle
// off its list, no delivery still uses it. For the same reason no caller may join the thread while
// holding g_aconv_mutex.
void deliver(aconv_imp_t* imp, convert_run_t& r, int frame_size) {
  std::lock_guard<std::mutex> g(g_aconv_mutex);
  for (audio_convert_t* h : g_aconv_list) {
    for (block_fifo_t* f : h->p_sys->fifos) {
      block_t* b = block_Alloc(r.opkt->size);
      // A failed allocation costs this FIFO one packet; the other FIFOs still get theirs.
      if (!b) continue;
      std::memcpy(b->p_buffer, r.opkt->data, static_cast<size_t>(r.opkt->size));
      b->i_buffer = r.opkt->size;
      // Blocks are stamped with the clock at delivery, not with the encoder's sample-based pts.
      b->pts = static_cast<int64_t>(OS_GetMHClock());
      b->stream_type = imp->stream_type;
      b->user_w[4] = VEXA_BLOCK_CODEC_CONVERTER;
      // Length in microseconds: 1024 samples at 48000 Hz give 1024 * 1000000 / 48000 = 21333. The
      // cast makes the multiplication 64-bit, as 1024 * 1000000 is close to half the 32-bit range
      // and 2304 samples would already exceed it.
      b->duration = static_cast<int64_t>(frame_size) * 1000000 / r.enc->sample_rate;
      b->audio_w[0] = static_cast<int32_t>(r.enc->bit_rate);
      b->audio_w[1] = frame_size;
      b->audio_w[2] = r.enc->sample_rate;
      b->audio_w[3] = r.enc->ch_layout.nb_channels;
      b->user_g = r.enc->sample_fmt;
      b->stream_id = 1;
      block_FifoPut(f, b);
    }
  }
}

// Encodes frames of the encoder's size from the sample FIFO (everything
// when the encoder takes any size). false on an encoder failure.
bool encode_ready(aconv_imp_t* imp, convert_run_t& r, bool flush) {
  // A frame_size of 0 is how encoders such as PCM say that they accept any count. Those are fed
  // pieces of up to 1152 samples: 2000 waiting samples go out as 1152 and then 848.
  const bool any_size = r.enc->frame_size <= 0 || (r.enc->codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE);
  const int fs = any_size ? 1152 : r.enc->frame_size;
  while (imp->run.load()) {
    const int have = av_audio_fifo_size(r.fifo);
    // With a fixed frame size the remainder stays in the FIFO for the next call: at 1024 samples
    // per frame, 2500 waiting samples make two frames and leave 452.
    if (have <= 0 || (have < fs && !any_size && !flush)) break;
    const int n = have < fs ? have : fs;
    // The encoder may still hold a reference to the previous buffer, so the frame is unreferenced
    // and gets a new buffer each round instead of being overwritten.
    av_frame_unref(r.oframe);
    r.oframe->nb_samples = n;
    r.oframe->format = r.enc->sample_fmt;
    r.oframe->sample_rate = r.enc->sample_rate;
    av_channel_layout_copy(&r.oframe->ch_layout, &r.enc->ch_layout);
    if (av_frame_get_buffer(r.oframe, 0) < 0 ||
        av_audio_fifo_read(r.fifo, reinterpret_cast<void**>(r.oframe->data), n) != n) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d  ERROR \n\r", __FUNCTION__, __LINE__);
      return false;
    }
    // The pts advances by the samples really sent, which matches the encoder's time base of one
    // over the sample rate.
    r.oframe->pts = r.next_pts;
    r.next_pts += n;
    if (avcodec_send_frame(r.enc, r.oframe) < 0) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d  ERROR \n\r", __FUNCTION__, __LINE__);
      return false;
    }
    // One frame in does not mean one packet out: an encoder may hold frames back and release
    // several packets later. The loop takes what is ready and ends when the encoder asks for more
    // input.
    while (avcodec_receive_packet(r.enc, r.opkt) >= 0) {
      deliver(imp, r, r.enc->frame_size > 0 ? r.enc->frame_size : n);
      av_packet_unref(r.opkt);
    }
  }
  return true;
}

// Opens the UDP port and waits for the first datagram, whose RTP payload
// type goes into the session description. 1 with *pt set, 0 when stopped
// before anything came, -1 when the socket cannot be opened.
int wait_first_datagram(aconv_imp_t* imp, int* pt) {
  const audio_from_network_t& rec = imp->rec;
  const int port = rec.port & 0xFFFF;
  const bool mc = is_multicast(rec.address);
  int s = mc ? Socket_MUDPServer(rec.address, port) : Socket_UDPServer(port);
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d  START socket(%d)  port(%d) active(%d) \n\r", __FUNCTION__, __LINE__,
                  s, port, imp->run.load());
  if (s < 1) {
    systemlog_event(SYSTEMLOG_ERROR, "%s.%d  ERROR open socket faild (%d) \n\r", __FUNCTION__, __LINE__, s);
    return -1;
  }
  // Waits in slices of 100 ms so that a stop is noticed even when nothing arrives.
  while (imp->run.load() && Socket_IsRxPacketMS(s, 100) <= 0) {
  }
  if (!imp->run.load()) {
    Socket_Close(s);
    systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d  ****  EXIT ****  \n\r", __FUNCTION__, __LINE__);
    return 0;
  }
  std::vector<uint8_t> dgram(65536);
  uint32_t from = 0;
  int from_port = 0;
  // The low seven bits of the second RTP byte are the payload type and the top bit is the marker,
  // hence the mask below: 0x88 gives 8. Fewer than two bytes, or a receive error, fall back to
  // kRtpPayloadPcma.
  const int got = Socket_ReceiveFrom(s, dgram.data(), static_cast<int>(dgram.size()), &from, &from_port);
  // The port has to be free again before open_rtp_input, where FFmpeg opens its own socket on it.
  // The datagram read here served to find the payload type and is not decoded.
  Socket_Close(s);
  *pt = got >= 2 ? (dgram[1] & 0x7F) : kRtpPayloadPcma;
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d  ***  Start Recive RTP AUDIO *** \n\r", __FUNCTION__, __LINE__);
  return 1;
}

// Opens the RTP input through a session description served from memory.
bool open_rtp_input(aconv_imp_t* imp, convert_run_t& r, int pt) {
  const audio_from_network_t& rec = imp->rec;
  char text[512];
  audio_convert_sdp(text, sizeof text, rec.address, rec.port & 0xFFFF, pt, rec.in_sample_rate);
  r.sdp.text = text;
  r.in = avformat_alloc_context();
  uint8_t* iobuf = static_cast<uint8_t*>(av_malloc(4096));
  // The I/O context takes over iobuf when it is created. If creation fails the buffer still
  // belongs to this function, so the next line frees it.
  r.io = iobuf ? avio_alloc_context(iobuf, 4096, 0, &r.sdp, read_sdp, nullptr, nullptr) : nullptr;
  if (!r.io) av_free(iobuf);
  if (!r.in || !r.io) {
    std::fprintf(stderr, "Could not open input file\n");
    return false;
  }
  r.in->pb = r.io;
  r.in->flags |= AVFMT_FLAG_CUSTOM_IO;
  // Installed before the open, so that a stop can also interrupt avformat_open_input and the
  // stream probing after it.
  r.in->interrupt_callback.callback = interrupt_cb;
  r.in->interrupt_callback.opaque = imp;
  AVDictionary* opts = nullptr;
  // The sdp demuxer opens further protocols by itself to receive the media; this list limits it to
  // RTP over UDP.
  av_dict_set(&opts, "protocol_whitelist", "udp,rtp", 0);
  // The format is named outright because there is no file name from which FFmpeg could infer it.
  const AVInputFormat* fmt = av_find_input_format("sdp");
  if (!fmt || avformat_open_input(&r.in, nullptr, fmt, &opts) < 0) {
    av_dict_free(&opts);
    r.in = nullptr;  // freed by the failed open
    std::fprintf(stderr, "Could not open input file\n");
    return false;
  }
  av_dict_free(&opts);
  if (avformat_find_stream_info(r.in, nullptr) < 0 || r.in->nb_streams < 1) {
    std::printf("fail avformat_find_stream_info\n\r");
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d  fail avformat_find_stream_info \n\r", __FUNCTION__, __LINE__);
    return false;
  }
  return true;
}

// Opens the decoder of the input's first stream.
bool open_input_decoder(const audio_from_network_t& rec, convert_run_t& r) {
  AVStream* st = r.in->streams[0];
  st->codecpar->bit_rate = rec.in_bitrate;
  {
    // Replaces whatever layout the demuxer reported with the default one for the same channel
    // count, or mono when the count is unknown. The resampler later takes its input layout from
    // the decoder opened with these parameters.
    const int ch = st->codecpar->ch_layout.nb_channels > 0 ? st->codecpar->ch_layout.nb_channels : 1;
    av_channel_layout_uninit(&st->codecpar->ch_layout);
    av_channel_layout_default(&st->codecpar->ch_layout, ch);
  }
  const AVCodec* dc = avcodec_find_decoder(st->codecpar->codec_id);
  r.dec = dc ? avcodec_alloc_context3(dc) : nullptr;
  if (!r.dec) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d  Failed to allocate codec context. \n\r", __FUNCTION__, __LINE__);
  } else if (avcodec_parameters_to_context(r.dec, st->codecpar) < 0) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d  Failed to copy codec parameters to codec context. \n\r", __FUNCTION__,
                    __LINE__);
    avcodec_free_context(&r.dec);
  } else if (avcodec_open2(r.dec, dc, nullptr) < 0) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d  Failed to open codec. \n\r", __FUNCTION__, __LINE__);
    avcodec_free_context(&r.dec);
  }
  if (!r.dec) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d  Error, fail input_audio_decoder \n\r", __FUNCTION__, __LINE__);
    return false;
  }
  return true;
}

// Opens the output encoder at the record's rate and channel count.
bool open_output_encoder(aconv_imp_t* imp, convert_run_t& r, int out_ch) {
  const audio_from_network_t& rec = imp->rec;
  const int out_rate = aconv_out_sample_rate(rec);
  // audio_convert_codec_id returns AV_CODEC_ID_NONE, which is 0, for a codec word without a row,
  // so an unmapped output codec ends in the error branch below.
  const AVCodec* ec = imp->out_codec ? avcodec_find_encoder(static_cast<AVCodecID>(imp->out_codec)) : nullptr;
  if (!ec) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d  Error, avcodec_find_encoder \n\r", __FUNCTION__, __LINE__);
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d  Error, fail output_audio_encoder \n\r", __FUNCTION__, __LINE__);
    return false;
  }
  r.enc = avcodec_alloc_context3(ec);
  if (!r.enc || out_rate <= 0) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d  Error when set codec parameters on the output codec context \n\r",
                    __FUNCTION__, __LINE__);
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d  Error, fail output_audio_encoder \n\r", __FUNCTION__, __LINE__);
    return false;
  }
  r.enc->codec_type = AVMEDIA_TYPE_AUDIO;
  r.enc->sample_rate = out_rate;
  av_channel_layout_default(&r.enc->ch_layout, out_ch);
  r.enc->bit_rate = aconv_out_bitrate(rec);
  r.enc->sample_fmt = pick_format(ec, AV_SAMPLE_FMT_S16);
  r.enc->time_base = AVRational{1, out_rate};
  // Lets encoders that FFmpeg marks as experimental open too; avcodec_open2 refuses them at the
  // default level.
  r.enc->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;
  if (avcodec_open2(r.enc, ec, nullptr) < 0) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d  Error codec(0x%x) inp_layout(%d) outp_ch(%d)\n\r", __FUNCTION__, __LINE__,
                    static_cast<unsigned>(imp->out_codec), r.dec->ch_layout.nb_channels, out_ch);
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d  Error, fail output_audio_encoder \n\r", __FUNCTION__, __LINE__);
    return false;
  }
  return true;
}

// Resampler from the decoder's format to the encoder's, and the frames,
// sample FIFO and packets of the loop.
bool open_resampler_and_buffers(convert_run_t& r, int out_ch) {
  if (swr_alloc_set_opts2(&r.swr, &r.enc->ch_layout, r.enc->sample_fmt, r.enc->sample_rate, &r.dec->ch_layout,
                          r.dec->sample_fmt, r.dec->sample_rate, 0, nullptr) < 0 ||
      !r.swr) {
    systemlog_print(SYSTEMLOG_ERROR, "Failed to allocate resampling context");
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d  Error, fail create_audio_resample \n\r", __FUNCTION__, __LINE__);
    return false;
  }
  if (swr_init(r.swr) < 0) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d Error Failed to initialize resampling context\n\r", __FUNCTION__,
                    __LINE__);
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d  Error, fail create_audio_resample \n\r", __FUNCTION__, __LINE__);
    return false;
  }
  r.dframe = av_frame_alloc();
  r.oframe = av_frame_alloc();
  // The 4608 samples are just a starting size, since av_audio_fifo_write enlarges the FIFO when
  // needed.
  r.fifo = av_audio_fifo_alloc(r.enc->sample_fmt, out_ch, 1152 * 4);
  r.pkt = av_packet_alloc();
  r.opkt = av_packet_alloc();
  if (!r.dframe || !r.oframe || !r.fifo || !r.pkt || !r.opkt) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d  Failed to allocate input or output frame \n\r", __FUNCTION__, __LINE__);
    return false;
  }
  return true;
}

// Reads, decodes, resamples and encodes until stopped or the input ends.
// false on a failure inside the loop.
bool transcode_packets(aconv_imp_t* imp, convert_run_t& r, int out_ch) {
  uint8_t** conv = nullptr;
  int conv_cap = 0;
  bool failed = false;
  while (imp->run.load() && !failed && av_read_frame(r.in, r.pkt) >= 0) {
    // Packets of other streams, and packets the decoder rejects, are dropped and reading goes on;
    // a damaged packet does not end the run.
    if (r.pkt->stream_index != 0 || avcodec_send_packet(r.dec, r.pkt) < 0) {
      av_packet_unref(r.pkt);
      continue;
    }
    // The decoder keeps its own reference or copy of what it accepted, so the packet can be
    // emptied before the frames are fetched.
    av_packet_unref(r.pkt);
    while (imp->run.load() && avcodec_receive_frame(r.dec, r.dframe) >= 0) {
      // This is an upper bound that includes samples still buffered in the resampler, so the
      // output always fits in conv. The buffer is replaced when the bound exceeds its capacity and
      // otherwise reused.
      const int want = swr_get_out_samples(r.swr, r.dframe->nb_samples);
      if (want > conv_cap) {
        if (conv) {
          av_freep(&conv[0]);
          av_freep(&conv);
        }
        // Zeroed before allocating so that the capacity never describes a buffer that has been
        // freed.
        conv_cap = 0;
        if (av_samples_alloc_array_and_samples(&conv, nullptr, out_ch, want, r.enc->sample_fmt, 0) < 0) {
          conv = nullptr;
          failed = true;
          break;
        }
        conv_cap = want;
      }
      const int n = swr_convert(r.swr, conv, conv_cap, const_cast<const uint8_t**>(r.dframe->extended_data),
                                r.dframe->nb_samples);
      av_frame_unref(r.dframe);
      // Writing fewer than n samples counts as a failure. A resampler result of 0 is not one: it
      // writes nothing and encode_ready just looks at what was already waiting.
      if (n < 0 || av_audio_fifo_write(r.fifo, reinterpret_cast<void**>(conv), n) < n ||
          !encode_ready(imp, r, false)) {
        systemlog_print(SYSTEMLOG_ERROR, "%s.%d  ERROR \n\r", __FUNCTION__, __LINE__);
        failed = true;
        break;
      }
    }
  }
  if (conv) {
    av_freep(&conv[0]);
    av_freep(&conv);
  }
  return !failed;
}

// Body of the thread: learn the payload type, open input, decoder, encoder and resampler in that
// order, then transcode. The order matters because the resampler is built from both opened codec
// contexts. Returns 0 after a stop or the end of the input, and -1 on a failure.
int convert_loop(aconv_imp_t* imp) {
  int pt = kRtpPayloadPcma;
  const int first = wait_first_datagram(imp, &pt);
  if (first <= 0) return first;
  convert_run_t r;
  const int out_ch = imp->rec.out_channels > 0 ? imp->rec.out_channels : 1;
  if (!open_rtp_input(imp, r, pt) || !open_input_decoder(imp->rec, r) || !open_output_encoder(imp, r, out_ch) ||
      !open_resampler_and_buffers(r, out_ch))
    return -1;
  const bool ok = transcode_packets(imp, r, out_ch);
  systemlog_print(SYSTEMLOG_ERROR, "%s.%d\tEXIT Loop  \n\r", __FUNCTION__, __LINE__);
  return ok ? 0 : -1;
}

void convert_task(aconv_imp_t* imp) {
  int ret = -1;
  // An exception leaving a thread function would terminate the process, so it is turned into a
  // failed result.
  try {
    ret = convert_loop(imp);
  } catch (...) {
    ret = -1;
  }
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d  Exit  ret(%d)\n\r", __FUNCTION__, __LINE__, ret);
  if (ret == 0)
    systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d  EXIT SUCESS *********** \n\r", __FUNCTION__, __LINE__);
  else
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d  fail convert_loop \n\r", __FUNCTION__, __LINE__);
}

void join_thread(aconv_imp_t* imp) {
  imp->run = 0;
  if (imp->thread.joinable()) imp->thread.join();
}

// Launches the thread for the first start; later starts just raise use_count. The test is on
// joinable, so a thread that ended by itself still counts as present until the last stop takes it
// away.
int op_start(audio_convert_t* h) {
  if (!h) return 0;
  std::lock_guard<std::mutex> g(g_aconv_mutex);
  aconv_imp_t* imp = h->p_sys->imp;
  imp->use_count++;
  if (!imp->thread.joinable()) {
    imp->run = 1;
    try {
      imp->thread = OS_StartThread("audio_convert", convert_task, imp);
    } catch (...) {
      imp->run = 0;
    }
  }
  return 0;
}

// Drops one use, and the stop that reaches zero ends the thread. The thread object is moved out
// under the lock but joined after it, because the thread may be waiting for g_aconv_mutex in
// deliver and a join under the lock would deadlock.
void op_stop(audio_convert_t* h) {
  if (!h) return;
  aconv_imp_t* imp = h->p_sys->imp;
  std::thread t;
  int32_t use = 0;
  {
    std::lock_guard<std::mutex> g(g_aconv_mutex);
    if (imp->use_count >= 1) imp->use_count--;
    use = imp->use_count;
    if (imp->use_count == 0) {
      imp->run = 0;
      t = std::move(imp->thread);
    }
  }
  if (t.joinable()) t.join();
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "audio_convert: %s.%d  use_count(%d) \n\r", __FUNCTION__, __LINE__, use);
}

// There is no check for duplicates: a FIFO connected twice gets two blocks per packet.
int op_connect(audio_convert_t* h, block_fifo_t* f) {
  if (!h || !f) return 0;
  std::lock_guard<std::mutex> g(g_aconv_mutex);
  h->p_sys->fifos.push_back(f);
  return 0;
}

int op_disconnect(audio_convert_t* h, block_fifo_t* f) {
  if (!h) return 0;
  std::lock_guard<std::mutex> g(g_aconv_mutex);
  // Removes every entry equal to f, so one call undoes repeated connects.
  h->p_sys->fifos.remove(f);
  return 0;
}

// Stops, unlinks and frees the handle, then sets the caller's pointer to null. Closing the last
// handle also detaches the converter from g_aconv under the lock and destroys it afterwards.
void op_close(audio_convert_t*& h) {
  if (!h) return;
  op_stop(h);
  aconv_imp_t* release = nullptr;
  size_t left = 0;
  {
    std::lock_guard<std::mutex> g(g_aconv_mutex);
    g_aconv_list.remove(h);
    left = g_aconv_list.size();
    if (left == 0) {
      release = g_aconv;
      g_aconv = nullptr;
    }
  }
  if (release) {
    // The thread can still be running here: a handle started twice and closed once leaves
    // use_count at 1. It has to end before the converter it uses is deleted, and outside the lock
    // for the same reason as in op_stop.
    join_thread(release);
    systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG,
                    "audio_convert: %s.%d  #########  FINISH ###########  use_count(%d) list_size(%d) \n\r",
                    __FUNCTION__, __LINE__, release->use_count, static_cast<int>(left));
    delete release;
  }
  delete h->p_sys;
  delete h;
  h = nullptr;
}

// The element's operations, copied into each instance at open.
const audio_convert_t kOps = {op_close, op_start, op_stop, op_connect, op_disconnect, nullptr};

}  // namespace

// Network audio codec word (record 32) -> FFmpeg codec; "none" has no row.
struct net_audio_codec_map_t {
  int32_t codec;
  AVCodecID id;
};
static const net_audio_codec_map_t kNetAudioCodecs[] = {
    {VEXA_NACODEC_G711A, AV_CODEC_ID_PCM_ALAW}, {VEXA_NACODEC_G726, AV_CODEC_ID_ADPCM_G726},
    {VEXA_NACODEC_OPUS, AV_CODEC_ID_OPUS},      {VEXA_NACODEC_MP2, AV_CODEC_ID_MP2},
    {VEXA_NACODEC_G711U, AV_CODEC_ID_PCM_MULAW}, {VEXA_NACODEC_AAC, AV_CODEC_ID_AAC},
    {VEXA_NACODEC_G722, AV_CODEC_ID_ADPCM_G722},
};

int audio_convert_codec_id(int32_t codec) {
  for (const net_audio_codec_map_t& m : kNetAudioCodecs)
    if (m.codec == codec) return m.id;
  return AV_CODEC_ID_NONE;
}

// Writes a description with a single audio stream, always PCMA with one channel. Returns what
// snprintf returns, the full length without the terminator, so a result of size or more means the
// text was cut.
int audio_convert_sdp(char* out, int size, uint32_t address, int port, int payload_type, int sample_rate) {
  char addr[32];
  std::snprintf(addr, sizeof addr, "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                address & 0xFF);
  return std::snprintf(out, static_cast<size_t>(size),
                       "v=0\no=- 0 0 IN IP4 127.0.0.1\nc=IN IP4 %s\nt=0 0\nm=audio %d RTP/AVP %d\na=rtpmap:%d "
                       "%s/%d/%d\na=ptime:20\n",
                       addr, port, payload_type, payload_type, "PCMA", sample_rate, 1);
}

// Returns a new handle on the shared converter, or null for null params or when memory runs out.
// Only the open that creates the converter uses params and stream_type; while it exists, later
// handles join it with the settings it already has.
audio_convert_t* open_audio_convert(int32_t stream_type, const audio_from_network_t* params) {
  if (!params) return nullptr;
  std::lock_guard<std::mutex> g(g_aconv_mutex);
  bool made = false;
  if (!g_aconv) {
    g_aconv = new (std::nothrow) aconv_imp_t();
    if (!g_aconv) return nullptr;
    g_aconv->rec = *params;
    g_aconv->in_codec = audio_convert_codec_id(params->in_codec);
    g_aconv->out_codec = audio_convert_codec_id(params->out_codec);
    g_aconv->stream_type = stream_type;
    made = true;
    systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d Real Open \n\r", __FUNCTION__, __LINE__);
  }
  auto* st = new (std::nothrow) aconv_handle_state_t();
  auto* h = st ? new (std::nothrow) audio_convert_t(kOps) : nullptr;
  if (!h) {
    delete st;
    // Undo the converter only if this call created it; otherwise other handles are still using it.
    if (made) {
      delete g_aconv;
      g_aconv = nullptr;
    }
    return nullptr;
  }
  h->p_sys = st;
  st->imp = g_aconv;
  g_aconv_list.push_back(h);
  return h;
}
