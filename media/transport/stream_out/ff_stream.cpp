// Streaming output element: MPEG-TS into a write callback, or RTP per
// elementary stream with the stream-description announcement.
#include "stream_out/ff_stream.h"
#include "stream_out/param_sets.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

#include <arpa/inet.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "oslite.h"
#include "socket_layer.h"
#include "systemlog.h"
#include "vexa_codes.h"

namespace {

// Guards the output lists of all elements at once, not only one. Because hand_on() holds it while
// putting blocks, the mux task no longer touches a FIFO once op_disconnect() for it has returned.
pthread_mutex_t g_device_list_mutex = PTHREAD_MUTEX_INITIALIZER;

// Holds the list mutex for a scope, so early returns and exceptions release it too.
struct list_lock {
  list_lock() { pthread_mutex_lock(&g_device_list_mutex); }
  ~list_lock() { pthread_mutex_unlock(&g_device_list_mutex); }
  list_lock(const list_lock&) = delete;
  list_lock& operator=(const list_lock&) = delete;
};

constexpr int kChunk = FF_STREAM_CHUNK_BYTES;
// Rounds, not blocks: a wait that times out uses up one of the 41 as well, so a silent input
// cannot hold the start for good.
constexpr int kStartupBlocks = 41;
// Stream id given to the KLV stream that mpegts_task() adds by itself.
constexpr int kKlvId = 3;
constexpr int kKlvCodec = VEXA_DCODEC_KLV;

}  // namespace

struct ff_imp_t {
  int32_t protocol = 0;
  block_fifo_t* fifo_in = nullptr;
  std::vector<block_fifo_t*> outputs;
  // Atomic because start and stop write it while the mux and announce tasks poll it as their loop
  // condition.
  std::atomic<int32_t> running{0};
  OS_TASK task = 0;
  // Flags of the packet being muxed; write_packet() copies them into the first chunk and then
  // clears them.
  uint32_t last_flags = 0;
  // Starts not yet matched by a stop or close; guarded by life_mutex.
  int32_t use_count = 0;
  std::vector<ff_stream_info_t> streams;
  int32_t reserved = 0;
  int32_t use_block_pts = 0;
  // In 1/90000 s in MPEG-TS mode, where it becomes the pts of the chunks; in microseconds in RTP
  // mode.
  int64_t last_pts = 0;
  uint32_t address = 0;
  int16_t port = 0;
  std::atomic<int32_t> packets{0};
  std::atomic<int32_t> chunks{0};
  int32_t n_outputs = 0;
  int32_t telemetry = 0;
  int32_t mux_id = 0;
  // beyond the board's element
  int64_t last_capture_time = 0;  // of the packet being muxed, carried into its chunks
  // Counts once per full output, so one chunk refused by two FIFOs adds 2. Unlike packets and
  // chunks, it is not reset when the task starts again.
  std::atomic<uint32_t> dropped{0};
  // Serialises start and stop, so that use_count, running and task change together.
  pthread_mutex_t life_mutex = PTHREAD_MUTEX_INITIALIZER;
  // The chunks of the packet being muxed, per output, handed on together
  // when the packet is written (one wake-up of each reader per packet, not
  // one per chunk). Used by the mux task only.
  struct pending_t {
    // Serves as the key of the entry; it is compared with the output list before it is used.
    block_fifo_t* fifo;
    std::vector<block_t*> chunks;
    // Sum of the held chunk lengths, needed because the FIFO's own size does not include them yet.
    int bytes;
  };
  std::vector<pending_t> pending;
};

namespace {

// The FFmpeg ids that elements without FFmpeg pass in blocks.
static_assert(int{VEXA_FFID_MJPEG} == int{AV_CODEC_ID_MJPEG} && int{VEXA_FFID_H264} == int{AV_CODEC_ID_H264} &&
              int{VEXA_FFID_HEVC} == int{AV_CODEC_ID_HEVC});

// Board codec word -> FFmpeg codec id; any other word is taken as an FFmpeg id.
struct video_codec_map_t {
  int32_t codec;
  AVCodecID id;
};
const video_codec_map_t kVideoCodecs[] = {
    {VEXA_VCODEC_H264, AV_CODEC_ID_H264},
    {VEXA_VCODEC_JPEG, AV_CODEC_ID_MJPEG},
    {VEXA_VCODEC_H265, AV_CODEC_ID_HEVC},
};

// The word may come from the stream table or from a block's codec_id, which can already be an
// FFmpeg id. The fallback cast covers the second case, and the static_assert above keeps those ids
// equal to FFmpeg's.
AVCodecID video_codec(int32_t c) {
  for (const video_codec_map_t& m : kVideoCodecs)
    if (m.codec == c) return m.id;
  return static_cast<AVCodecID>(c);
}

// Stream-output audio codec word -> FFmpeg codec id; words below the table
// are G.711 A-law, words above it AAC.
struct audio_codec_map_t {
  int32_t codec;
  AVCodecID id;
};
const audio_codec_map_t kAudioCodecs[] = {
    {VEXA_OACODEC_G711A, AV_CODEC_ID_PCM_ALAW}, {VEXA_OACODEC_G726, AV_CODEC_ID_ADPCM_G726},
    {VEXA_OACODEC_OPUS, AV_CODEC_ID_OPUS},      {VEXA_OACODEC_MP2, AV_CODEC_ID_MP2},
    {VEXA_OACODEC_MP3, AV_CODEC_ID_MP3},        {VEXA_OACODEC_AAC, AV_CODEC_ID_AAC},
};

AVCodecID audio_codec(int32_t c) {
  if (c <= VEXA_OACODEC_G711A) return AV_CODEC_ID_PCM_ALAW;
  if (c >= VEXA_OACODEC_AAC) return AV_CODEC_ID_AAC;
  for (const audio_codec_map_t& m : kAudioCodecs)
    if (m.codec == c) return m.id;
  return AV_CODEC_ID_AAC;
}

// Any word other than the KLV one is declared as FFmpeg metadata.
AVCodecID data_codec(int32_t c) { return c == kKlvCodec ? AV_CODEC_ID_SMPTE_KLV : AV_CODEC_ID_FFMETADATA; }

// AAC AudioSpecificConfig (object type 2, LC) for a sample rate and channel
// count; false when the rate has no index or the count is out of range.
bool aac_config(int sample_rate, int channels, uint8_t out[2]) {
  // The position in this table is the sampling frequency index written into the config, so the
  // order must not change: 44100 is index 4.
  static const int rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
  int idx = -1;
  for (int i = 0; i < 13; i++)
    if (rates[i] == sample_rate) idx = i;
  if (idx < 0 || channels < 1 || channels > 7) return false;
  // Five bits of object type, four of rate index, four of channels, three zero bits. For 48000 Hz
  // stereo: 0x1000 | 3 << 7 | 2 << 3 = 0x1190, stored as 0x11 0x90.
  const unsigned v = (2u << 11) | (static_cast<unsigned>(idx) << 7) | (static_cast<unsigned>(channels) << 3);
  out[0] = static_cast<uint8_t>(v >> 8);
  out[1] = static_cast<uint8_t>(v & 0xFF);
  return true;
}

// Takes up to 41 blocks until the first video block tells the video format;
// every block taken here is released.
void wait_video_format(ff_imp_t* p) {
  for (int i = 0; i < kStartupBlocks && p->running.load(); i++) {
    block_t* b = block_FifoGetTimeout(p->fifo_in, 100);
    if (!b) continue;
    bool found = false;
    if (b->stream_id == 0) {
      for (ff_stream_info_t& s : p->streams)
        if (s.type == 0) {
          // Overwrites the codec given at open in p->streams itself, so the result also holds for
          // a later start. Only the first video stream of the table is updated.
          s.codec = b->codec_id;
          // A zero width or height means the block does not tell it, and the value given at open
          // stays.
          if (b->width) s.width = b->width;
          if (b->height) s.height = b->height;
          found = true;
          break;
        }
    }
    block_Release(b);
    if (found) break;
  }
}

// The muxer's write callback: one block per output FIFO for every chunk,
// held until hand_on() passes the packet's chunks on together.
int write_packet(void* opaque, uint8_t* data, int len) {
  auto* p = static_cast<ff_imp_t*>(opaque);
  // Counts muxer writes, whatever the number of outputs, even none.
  p->chunks++;
  // Held for the whole loop, so an output cannot be disconnected between the size check and the
  // copy.
  list_lock g;
  for (block_fifo_t* f : p->outputs) {
    if (!f) continue;
    // Finds this FIFO's entry from earlier packets, or adds an empty one the first time the output
    // is seen.
    auto it = std::find_if(p->pending.begin(), p->pending.end(), [f](const ff_imp_t::pending_t& o) { return o.fifo == f; });
    if (it == p->pending.end()) it = p->pending.insert(p->pending.end(), ff_imp_t::pending_t{f, {}, 0});
    // Held chunks count towards the cap. With 8387000 bytes in the FIFO and none held, a 1316-byte
    // chunk makes 8388316 and fits under 8388608; the next would make 8389632 and is dropped.
    // Other outputs still get theirs.
    if (block_FifoSize(f) + it->bytes + len > FF_STREAM_OUTPUT_CAP) {
      p->dropped++;
      continue;
    }
    // Each output gets its own copy, because the muxer reuses its buffer after the callback and
    // every reader releases its blocks independently.
    block_t* b = block_Alloc(len);
    if (!b) continue;
    std::memcpy(b->p_buffer, data, static_cast<size_t>(len));
    b->flags = p->last_flags;
    b->pts = p->last_pts;
    b->capture_time = p->last_capture_time;
    b->i_buffer = len;
    it->chunks.push_back(b);
    it->bytes += len;
  }
  p->last_flags = 0;  // only the first chunk of a key frame carries the flag
  // Reports success even when outputs are full or absent, so a slow reader never becomes an I/O
  // error that would stop the muxer for the others.
  return len;
}

// Passes the held chunks on to the outputs that are still connected, in
// order; those of an output disconnected meanwhile are released.
void hand_on(ff_imp_t* p) {
  list_lock g;
  for (ff_imp_t::pending_t& o : p->pending) {
    // Looked up again because the lock was free since write_packet(), and the FIFO may have been
    // disconnected since. Only the pointer is compared, so a FIFO that is already gone is not
    // read.
    const bool connected = std::find(p->outputs.begin(), p->outputs.end(), o.fifo) != p->outputs.end();
    for (block_t* b : o.chunks) {
      if (connected)
        block_FifoPut(o.fifo, b);
      else
        block_Release(b);
    }
    // The entry stays for the next packet; only its contents are reset.
    o.chunks.clear();
    o.bytes = 0;
  }
  // Drops the entries of disconnected outputs, so the list does not grow as readers come and go.
  p->pending.erase(std::remove_if(p->pending.begin(), p->pending.end(),
                                  [p](const ff_imp_t::pending_t& o) {
                                    return std::find(p->outputs.begin(), p->outputs.end(), o.fifo) == p->outputs.end();
                                  }),
                   p->pending.end());
}

// Packet time: the block's pts or the microseconds since the first block,
// strictly after the previous packet's time. `scale90k` converts to 1/90000.
struct packet_clock {
  bool started = false;
  uint64_t start_us = 0;
  // Lowest possible value, so that the first packet time is accepted as it is.
  int64_t prev = INT64_MIN;
  // One clock serves all streams of an output, so the times rise across video, audio and data
  // together, in order of arrival.
  int64_t next(const ff_imp_t* p, const block_t* b, bool scale90k) {
    if (!started) {
      started = true;
      start_us = OS_GetMHClock();
    }
    int64_t us = p->use_block_pts ? b->pts : static_cast<int64_t>(OS_GetMHClock() - start_us);
    // 90000 / 1000000 reduces to 9 / 100: 40000 us becomes 3600.
    int64_t t = scale90k ? us * 9 / 100 : us;
    // A repeated or earlier time is moved just past the previous one: a second block at 3600 gets
    // 3601. Muxers reject timestamps that go backwards within a stream.
    if (t <= prev) t = prev + 1;
    prev = t;
    return t;
  }
};

// Muxes all streams into one transport stream. The data go from fifo_in through av_write_frame()
// into write_packet(), which holds the chunks, and hand_on() delivers them after each block.
void mpegts_task(ff_imp_t* p) {
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d  start protocol %d , mux_id(%d)\n\r", __FUNCTION__, __LINE__,
                  p->protocol, p->mux_id);
  // Has to come before the streams are created, since codec, width and height are copied into
  // their parameters there.
  wait_video_format(p);
  if (!p->running.load()) return;
  AVFormatContext* oc = nullptr;
  if (avformat_alloc_output_context2(&oc, nullptr, "mpegts", nullptr) < 0 || !oc) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d  error, failed , mux_id(%d)\n\r", __FUNCTION__, __LINE__, p->mux_id);
    return;
  }
  // Must come from av_malloc(), because the I/O context may free or replace this buffer itself.
  uint8_t* buf = static_cast<uint8_t*>(av_malloc(kChunk));
  AVIOContext* io = buf ? avio_alloc_context(buf, kChunk, 1, p, nullptr, write_packet, nullptr) : nullptr;
  if (!io) {
    av_free(buf);
    avformat_free_context(oc);
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d  error, failed , mux_id(%d)\n\r", __FUNCTION__, __LINE__, p->mux_id);
    return;
  }
  io->max_packet_size = kChunk;
  oc->pb = io;
  // Tells FFmpeg that the I/O context belongs to the caller and is not to be closed by the
  // library.
  oc->flags |= AVFMT_FLAG_CUSTOM_IO;

  // A copy, so the KLV stream added below does not end up in the element's own table.
  std::vector<ff_stream_info_t> streams = p->streams;
  // Adds a KLV stream only when telemetry is wanted and the table does not already hold one.
  if (p->telemetry && std::none_of(streams.begin(), streams.end(), [](const ff_stream_info_t& s) { return s.codec == kKlvCodec; }))
    streams.push_back({2, kKlvId, 0, 0, kKlvCodec, 0, 0, 0, 0, 0});
  // From stream id to output stream index. If two streams share an id, blocks go to the later one.
  std::map<int32_t, int> index;
  // Readers join a TS stream at any moment: every picture carries the
  // parameter sets of its stream.
  std::map<int, stream_out::param_sets> sets;  // by output stream
  // Lives outside the loop because a packet may point into it until av_write_frame() returns; its
  // memory is reused from picture to picture.
  std::vector<uint8_t> completed;
  bool ok = true;
  for (const ff_stream_info_t& s : streams) {
    AVStream* st = avformat_new_stream(oc, nullptr);
    if (!st) {
      ok = false;
      break;
    }
    index[s.id] = st->index;
    // Only a request: the muxer may choose another time base when the header is written, which is
    // why every packet is rescaled to st->time_base later.
    st->time_base = AVRational{1, 90000};
    AVCodecParameters* cp = st->codecpar;
    if (s.type == 0) {
      cp->codec_type = AVMEDIA_TYPE_VIDEO;
      cp->codec_id = video_codec(s.codec);
      cp->width = s.width;
      cp->height = s.height;
      if (cp->codec_id == AV_CODEC_ID_H264) sets.emplace(st->index, stream_out::param_sets(stream_out::ps_codec::h264));
      if (cp->codec_id == AV_CODEC_ID_HEVC) sets.emplace(st->index, stream_out::param_sets(stream_out::ps_codec::hevc));
      systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d  VIDEO codec(%d) \n\r", __FUNCTION__, __LINE__, s.codec);
    } else if (s.type == 1) {
      cp->codec_type = AVMEDIA_TYPE_AUDIO;
      cp->codec_id = audio_codec(s.codec);
      cp->bit_rate = 64000;
      cp->sample_rate = s.sample_rate;
      cp->frame_size = s.frame_size;
      av_channel_layout_default(&cp->ch_layout, s.channels > 0 ? s.channels : 1);
      uint8_t asc[2];
      // The mpegts muxer needs this config to put ADTS headers on raw AAC frames. Without a valid
      // rate and channel count no extradata is set.
      if (aac_config(s.sample_rate, s.channels, asc)) {
        // FFmpeg requires zeroed padding behind extradata. The memory belongs to the codec
        // parameters and is freed with the format context.
        cp->extradata = static_cast<uint8_t*>(av_mallocz(2 + AV_INPUT_BUFFER_PADDING_SIZE));
        if (cp->extradata) {
          std::memcpy(cp->extradata, asc, 2);
          cp->extradata_size = 2;
        }
      }
      systemlog_event(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d  AUDIO codec(0x%x) sr(%d),ch(%d),bps(%d),fs(%d) \n\r",
                      __FUNCTION__,
                      __LINE__, cp->codec_id, s.sample_rate, s.channels, s.bytes_per_sample, s.frame_size);
    } else if (s.type == 2) {
      cp->codec_type = AVMEDIA_TYPE_DATA;
      cp->codec_id = data_codec(s.codec);
      systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d telemetry \n\r", __FUNCTION__, __LINE__);
    }
  }
  // Stays false if a stream could not be created, there are none, or the header failed. The loop
  // below then still takes and releases blocks, so the input FIFO keeps being emptied.
  bool header = false;
  if (ok && oc->nb_streams > 0) {
    int r = avformat_write_header(oc, nullptr);
    header = r >= 0;
    if (!header) {
      char msg[128];
      av_strerror(r, msg, sizeof msg);
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d  header failed: %s, mux_id(%d)\n\r", __FUNCTION__, __LINE__, msg, p->mux_id);
    }
  }
  // Reset after the header, so the counters cover this run's packets only.
  p->packets = 0;
  p->chunks = 0;
  p->n_outputs = 0;
  packet_clock clock;
  AVPacket* pkt = av_packet_alloc();
  const bool klv = index.count(kKlvId) && p->telemetry;
  static uint8_t klv_mark[3] = {1, 1, 1};
  while (p->running.load()) {
    // The timeout lets the loop look at running again when no input arrives.
    block_t* b = block_FifoGetTimeout(p->fifo_in, 100);
    if (!b) continue;
    // Counts every block taken, including those that are not muxed.
    p->packets++;
    if (header && pkt && b->p_buffer && b->i_buffer > 0) {
      int64_t t = clock.next(p, b, true);
      auto it = index.find(b->stream_type);
      // The packet only borrows the block's memory, so the block must not be released before the
      // write is done.
      pkt->data = b->p_buffer;
      pkt->size = b->i_buffer;
      pkt->pts = pkt->dts = t;
      pkt->flags = b->flags ? AV_PKT_FLAG_KEY : 0;
      // A block whose stream_type matches no stream goes to output stream 0.
      pkt->stream_index = it == index.end() ? 0 : it->second;
      auto ps = sets.find(pkt->stream_index);
      // When complete() returns true, the picture is sent from the completed buffer instead of the
      // block; otherwise the block's data go out unchanged.
      if (ps != sets.end() && ps->second.complete(b->p_buffer, static_cast<size_t>(b->i_buffer), completed)) {
        pkt->data = completed.data();
        pkt->size = static_cast<int>(completed.size());
      }
      pkt->duration = 0;
      // These three must be set before av_write_frame(), because write_packet() reads them from
      // inside that call to stamp the chunks.
      p->last_pts = t;
      p->last_flags = b->flags;
      p->last_capture_time = b->capture_time;
      AVStream* st = oc->streams[pkt->stream_index];
      av_packet_rescale_ts(pkt, AVRational{1, 90000}, st->time_base);
      av_write_frame(oc, pkt);
      // Each block with stream_id 0 is followed by one small KLV packet.
      if (klv && b->stream_id == 0) {
        // Takes a further clock step. With block times the same pts comes in twice, so a picture
        // at 3600 gets its mark at 3601.
        int64_t kt = clock.next(p, b, true);
        pkt->data = klv_mark;
        pkt->size = 3;
        pkt->pts = pkt->dts = kt;
        pkt->flags = 0;
        pkt->stream_index = index[kKlvId];
        av_packet_rescale_ts(pkt, AVRational{1, 90000}, oc->streams[pkt->stream_index]->time_base);
        av_write_frame(oc, pkt);
      }
      // Hand the tail of this access unit on now rather than with the next
      // one, and the access unit's chunks with it.
      avio_flush(oc->pb);
      // Must follow the flush, which may still call write_packet() for the remaining bytes.
      hand_on(p);
      // The memory behind the packet goes away with the block, so the pointer is not left in
      // place.
      pkt->data = nullptr;
      pkt->size = 0;
    }
    block_Release(b);
  }
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d EXIT LOOP, mux_id(%d)\n\r", __FUNCTION__, __LINE__, p->mux_id);
  hand_on(p);
  av_packet_free(&pkt);
  // avio_context_free() does not free the buffer. It is taken from io rather than buf, as FFmpeg
  // may have replaced it.
  av_freep(&io->buffer);
  avio_context_free(&io);
  oc->pb = nullptr;
  avformat_free_context(oc);
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d  EXIT, mux_id(%d) \n\r", __FUNCTION__, __LINE__, p->mux_id);
}

// Lives on the stack of rtp_task(), which deletes the announce task before it returns.
struct announce_ctx {
  ff_imp_t* p;
  std::vector<ff_stream_info_t> streams;
};

void* announce_task(void* arg) {
  auto* a = static_cast<announce_ctx*>(arg);
  ff_imp_t* p = a->p;
  int s = Socket_UDPSocket();
  if (s >= 0) {
    if ((p->address >> 24) >= 224 && (p->address >> 24) <= 239) Socket_SetMulticast(s, 4, 0, 0, nullptr);
    uint8_t d[14];
    // Built once, since the set of streams does not change while the task runs.
    ff_stream_describe(a->streams, p->port, d);
    while (p->running.load()) {
      Socket_SendTo(s, d, sizeof d, p->address, FF_STREAM_DESC_PORT);
      // Waits 20 x 50 ms = 1 s in short steps, so a stop is noticed within about 50 ms.
      for (int i = 0; i < 20 && p->running.load(); i++) OS_MSleep(50);
    }
    Socket_Close(s);
  }
  return nullptr;
}

// Sends each kind of stream through a muxer of its own, indexed 0 video, 1 audio, 2 data. A
// failure to set up any of them gives up all; only a data stream without an RTP format is left out
// quietly.
void rtp_task(ff_imp_t* p) {
  char ip[INET_ADDRSTRLEN] = {};
  in_addr ia{};
  ia.s_addr = htonl(p->address);
  inet_ntop(AF_INET, &ia, ip, sizeof ip);
  std::string urls[3];
  // Steps of two leave the odd port after each for RTCP: base 6000 gives 6000, 6002 and 6004.
  for (int k = 0; k < 3; k++) urls[k] = std::string("rtp://") + ip + ":" + std::to_string(p->port + 2 * k);
  wait_video_format(p);
  if (!p->running.load()) return;
  AVFormatContext* out[3] = {nullptr, nullptr, nullptr};
  ff_stream_info_t info[3] = {};
  bool headers = false, failed = false;
  // Payload types from the dynamic range 96 to 127, one per kind.
  static const int payload[3] = {96, 97, 98};
  for (const ff_stream_info_t& s : p->streams) {
    if (s.type < 0 || s.type > 2) continue;
    const int k = s.type;
    if (out[k]) avformat_free_context(out[k]);  // a later stream of the same kind replaces it
    out[k] = nullptr;
    if (avformat_alloc_output_context2(&out[k], nullptr, "rtp", urls[k].c_str()) < 0 || !out[k]) {
      failed = true;
      break;
    }
    AVStream* st = avformat_new_stream(out[k], nullptr);
    if (!st) {
      failed = true;
      break;
    }
    // Microseconds, matching the unscaled times that the packet clock gives in this mode.
    st->time_base = AVRational{1, 1000000};
    AVCodecParameters* cp = st->codecpar;
    if (k == 0) {
      cp->codec_type = AVMEDIA_TYPE_VIDEO;
      cp->codec_id = video_codec(s.codec);
      cp->width = s.width;
      cp->height = s.height;
      systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d  VIDEO codec(%d) \n\r", __FUNCTION__, __LINE__, s.codec);
    } else if (k == 1) {
      cp->codec_type = AVMEDIA_TYPE_AUDIO;
      cp->codec_id = audio_codec(s.codec);
      cp->bit_rate = s.bit_rate;
      cp->bits_per_coded_sample = 8 * s.bytes_per_sample;
      av_channel_layout_default(&cp->ch_layout, s.channels > 0 ? s.channels : 1);
      cp->sample_rate = s.sample_rate;
      cp->frame_size = s.frame_size;
      cp->initial_padding = 120;
      systemlog_event(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d  AUDIO codec(0x%x) sr(%d),ch(%d),bps(%d),fs(%d) \n\r",
                      __FUNCTION__,
                      __LINE__, cp->codec_id, s.sample_rate, s.channels, s.bytes_per_sample, s.frame_size);
    } else {
      cp->codec_type = AVMEDIA_TYPE_DATA;
      cp->codec_id = data_codec(s.codec);
      systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d telemetry \n\r", __FUNCTION__, __LINE__);
      // RTP has no payload format for this data (KLV): the video and audio
      // go out without it instead of not at all.
      if (avformat_query_codec(out[k]->oformat, cp->codec_id, FF_COMPLIANCE_NORMAL) != 1) {
        systemlog_print(SYSTEMLOG_WARNING, "%s.%d mux_id(%d) data stream not sent over RTP\n\r", __FUNCTION__, __LINE__,
                        p->mux_id);
        avformat_free_context(out[k]);
        out[k] = nullptr;
        continue;
      }
    }
    // Reached only for streams that are kept, so a skipped data stream is not announced either.
    info[k] = s;
  }
  static const char* open_fail[3] = {"Could not open video RTP output\n", "Could not open audio RTP output\n",
                                     "Could not open data RTP output\n"};
  for (int k = 0; k < 3 && !failed; k++) {
    if (!out[k]) continue;
    if (avio_open(&out[k]->pb, urls[k].c_str(), AVIO_FLAG_WRITE) < 0) {
      std::fputs(open_fail[k], stderr);
      failed = true;
      break;
    }
    AVDictionary* opts = nullptr;
    // Passed as a muxer option. avformat_write_header() leaves unused options in the dictionary,
    // so it is freed whatever the result.
    av_dict_set_int(&opts, "payload_type", payload[k], 0);
    int r = avformat_write_header(out[k], &opts);
    av_dict_free(&opts);
    if (r < 0) {
      std::fputs(open_fail[k], stderr);
      failed = true;
      break;
    }
    headers = true;
  }
  OS_TASK announcer = 0;
  announce_ctx actx{p, {}};
  if (!failed) {
    // The list must be complete before the task is created, because the announcer reads it without
    // a lock.
    for (int k = 0; k < 3; k++)
      if (out[k]) actx.streams.push_back(info[k]);
    announcer = OS_TaskCreate(0, "rtp_announce", announce_task, 0, &actx);
    packet_clock clock;
    AVPacket* pkt = av_packet_alloc();
    while (p->running.load() && pkt) {
      block_t* b = block_FifoGetTimeout(p->fifo_in, 100);
      if (!b) continue;
      // Here stream_id picks the output directly, whereas MPEG-TS mode looks up stream_type.
      const int k = b->stream_id;
      // The range is tested before out[k] is read; blocks for an absent output are released
      // unsent.
      if (k >= 0 && k <= 2 && out[k] && b->p_buffer && b->i_buffer > 0) {
        int64_t t = clock.next(p, b, false);
        pkt->data = b->p_buffer;
        pkt->size = b->i_buffer;
        pkt->pts = pkt->dts = t;
        pkt->flags = b->flags ? AV_PKT_FLAG_KEY : 0;
        pkt->duration = k == 1 ? b->duration : 0;
        // Each RTP context has exactly one stream.
        pkt->stream_index = 0;
        p->last_pts = t;
        p->last_flags = b->flags;
        av_packet_rescale_ts(pkt, AVRational{1, 1000000}, out[k]->streams[0]->time_base);
        av_write_frame(out[k], pkt);
        pkt->data = nullptr;
        pkt->size = 0;
      }
      block_Release(b);
    }
    av_packet_free(&pkt);
  }
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d EXIT LOOP, mux_id(%d) \n\r", __FUNCTION__, __LINE__, p->mux_id);
  // A trailer is valid only after a written header. Without a failure every remaining context has
  // had one; after a failure some may not, so none gets a trailer.
  if (headers && !failed)
    for (AVFormatContext* c : out)
      if (c) av_write_trailer(c);
  // Has to happen before the return, since the announcer uses actx on this stack.
  if (announcer) OS_TaskDelete(announcer);
  for (AVFormatContext*& c : out) {
    if (!c) continue;
    // Contexts whose output was never opened have no pb and are only freed.
    if (c->pb) avio_closep(&c->pb);
    avformat_free_context(c);
    c = nullptr;
  }
}

void* stream_task_run(void* arg) {
  auto* p = static_cast<ff_imp_t*>(arg);
  // Containers and strings in the tasks may throw, and an exception leaving a thread function
  // would end the whole process.
  try {
    if (p->protocol == FF_PROTOCOL_RTP)
      rtp_task(p);
    else
      mpegts_task(p);
  } catch (const std::exception& e) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d %s mux_id(%d)\n\r", __FUNCTION__, __LINE__, e.what(), p->mux_id);
  }
  return nullptr;
}

// --- operations ---

void op_stop(ff_stream_t* s) {
  if (!s) return;
  ff_imp_t* p = s->p_sys;
  pthread_mutex_lock(&p->life_mutex);
  // Never goes below zero, so a surplus stop does not cancel out a later start.
  if (p->use_count > 0) p->use_count--;
  if (p->use_count == 0) {
    // Cleared before the task is deleted, so that its loops can end.
    p->running = 0;
    if (p->task) {
      OS_TaskDelete(p->task);
      p->task = 0;
    }
  }
  pthread_mutex_unlock(&p->life_mutex);
}

void op_close(ff_stream_t*& s) {
  if (!s) return;
  op_stop(s);
  ff_imp_t* p = s->p_sys;
  // Still running means another user is left. After two starts the first close only lowers the
  // count to 1 and leaves s as it is; the second frees the element and sets s to null.
  if (p->running.load()) return;
  // The input and output FIFOs are not freed here; the element only holds pointers to them.
  delete p;
  delete s;
  s = nullptr;
}

int op_start(ff_stream_t* s) {
  if (!s) return -1;
  ff_imp_t* p = s->p_sys;
  pthread_mutex_lock(&p->life_mutex);
  // Set before the task is created, because both task bodies return early when they find it
  // cleared.
  p->running = 1;
  p->use_count++;
  // Later starts share the running task and only add a use.
  if (!p->task) p->task = OS_TaskCreate(4096, "ff_stream_task", stream_task_run, 1, p);
  pthread_mutex_unlock(&p->life_mutex);
  return 0;
}

void op_connect(ff_stream_t* s, block_fifo_t* f) {
  if (!s || !f) return;
  list_lock g;
  auto& o = s->p_sys->outputs;
  // Removing first keeps a FIFO in the list once. Connecting it again moves it to the end, which
  // can change the output that op_status() reports.
  o.erase(std::remove(o.begin(), o.end(), f), o.end());
  o.push_back(f);
}

void op_disconnect(ff_stream_t* s, block_fifo_t* f) {
  if (!s) return;
  list_lock g;
  auto& o = s->p_sys->outputs;
  // Removes nothing if the FIFO is not connected. Chunks already held for it are released by the
  // next hand_on().
  o.erase(std::remove(o.begin(), o.end(), f), o.end());
}

block_fifo_t* op_get_input_fifo(ff_stream_t* s) { return s ? s->p_sys->fifo_in : nullptr; }

int32_t op_is_running(ff_stream_t* s) { return s ? s->p_sys->running.load() : 0; }

int op_status(ff_stream_t* s, ff_status_t& st) {
  if (!s) return -1;
  ff_imp_t* p = s->p_sys;
  st.in_count = p->fifo_in ? block_FifoCount(p->fifo_in) : 0;
  list_lock g;
  if (!p->outputs.empty()) st.out_count = block_FifoCount(p->outputs.front());
  st.n_outputs = static_cast<int32_t>(p->outputs.size());
  return 0;
}

void op_get_counters(ff_stream_t* s, ff_counters_t* c) {
  if (!s || !c) return;
  ff_imp_t* p = s->p_sys;
  {
    // Only the list needs the lock; the packet and chunk counters are atomic and are read after it
    // is released.
    list_lock g;
    p->n_outputs = static_cast<int32_t>(p->outputs.size());
  }
  c->packets = p->packets.load();
  c->chunks = p->chunks.load();
  c->n_outputs = p->n_outputs;
}

// The element's operations, copied into each instance at open.
const ff_stream_t kOps = {
    .close = op_close,
    .start = op_start,
    .stop = op_stop,
    .connect = op_connect,
    .disconnect = op_disconnect,
    .get_input_fifo = op_get_input_fifo,
    .is_running = op_is_running,
    .status = op_status,
    .get_counters = op_get_counters,
};

}  // namespace

// Layout: byte 0 stream kinds, 1-2 codec bits, 3-6 audio bit rate, 7-10 sample rate, 11 channels,
// 12-13 base port, with multi-byte values low byte first. With several audio streams the last one
// sets rate and channels.
void ff_stream_describe(const std::vector<ff_stream_info_t>& streams, int base_port, uint8_t d[14]) {
  std::memset(d, 0, 14);
  uint8_t mask = 0;
  uint16_t codecs = 0;
  uint32_t a_rate = 0, a_sr = 0;
  uint8_t a_ch = 0;
  for (const ff_stream_info_t& s : streams) {
    if (s.type == 0) {
      mask |= 1;
      // Video uses bits 0 to 3: codec 1 sets bit 0 and codec 4 sets bit 3. Any word outside 2 to 4
      // falls back to bit 0.
      codecs |= static_cast<uint16_t>(s.codec >= 2 && s.codec <= 4 ? 1u << (s.codec - 1) : 1u);
    } else if (s.type == 1) {
      mask |= 2;
      // Audio words 1 to 8 take bits 4 to 11, above the video bits; others set bit 0. H.265 with
      // audio word 8 gives 0x0808.
      codecs |= static_cast<uint16_t>(s.codec >= 1 && s.codec <= 8 ? 1u << (s.codec + 3) : 1u);
      a_rate = static_cast<uint32_t>(s.bit_rate);
      a_sr = static_cast<uint32_t>(s.sample_rate);
      a_ch = static_cast<uint8_t>(s.channels);
    } else if (s.type == 2) {
      mask |= 4;
      codecs |= static_cast<uint16_t>(s.codec == kKlvCodec ? 1u << 12 : 1u);
    }
  }
  d[0] = mask;
  d[1] = static_cast<uint8_t>(codecs & 0xFF);
  d[2] = static_cast<uint8_t>(codecs >> 8);
  for (int i = 0; i < 4; i++) {
    // Low byte first: a sample rate of 48000 (0xBB80) is sent as 80 BB 00 00.
    d[3 + i] = static_cast<uint8_t>(a_rate >> (8 * i));
    d[7 + i] = static_cast<uint8_t>(a_sr >> (8 * i));
  }
  d[11] = a_ch;
  d[12] = static_cast<uint8_t>(base_port & 0xFF);
  d[13] = static_cast<uint8_t>((base_port >> 8) & 0xFF);
}

uint32_t ff_stream_dropped(ff_stream_t* s) { return s ? s->p_sys->dropped.load() : 0; }

ff_stream_t* ff_stream_open(ff_stream_open_t* params) {
  if (!params) return nullptr;
  // Allocated without exceptions, so running out of memory gives the caller a null result.
  auto* s = new (std::nothrow) ff_stream_t(kOps);
  auto* p = new (std::nothrow) ff_imp_t;
  // If only one allocation succeeded it is freed; deleting a null pointer does nothing.
  if (!s || !p) {
    delete s;
    delete p;
    return nullptr;
  }
  p->protocol = params->protocol;
  p->fifo_in = params->fifo_in;
  // Copied, so the caller's parameters need not outlive this call, while fifo_in must stay valid
  // as long as the element uses it. No task runs before op_start().
  p->streams = params->streams;
  p->reserved = params->reserved;
  p->use_block_pts = params->use_block_pts;
  p->address = params->address;
  p->port = params->port;
  p->telemetry = params->telemetry;
  p->mux_id = params->mux_id;
  s->p_sys = p;
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d open, mux_id(%d) \n\r", __FUNCTION__, __LINE__, p->mux_id);
  return s;
}
