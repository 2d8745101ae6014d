// Network input demultiplexer (see ffdemux.h).
#include "demux/ffdemux.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "aux_utils.h"
#include "oslite.h"
#include "systemlog.h"

namespace {

// Reads one input through libavformat on a task of its own and copies its compressed packets into
// blocks for the connected FIFOs. ffdemux_open only prepares the instance; ff_start creates the
// task, and read_loop then opens the input, reads packets, holds video back until a key frame and
// calls hand_out, which gets its blocks from make_block. Blocks normally live in ring slots that
// the reading task claims and release_slot gives back, and a reference count keeps the ring's
// memory alive after ff_close while blocks are still held. Callers steer the task through atomics,
// and g_list_mutex guards the output lists and packet counters.
struct slot_ring_t;

// Guards the output lists of every demultiplexer of the process.
std::mutex g_list_mutex;

struct stream_fifo_t {
  int32_t type;
  block_fifo_t* fifo;
};

// States of the video gate in read_loop. WAITING drops video until a key frame, which passes and
// leads to FIRST_KEY; the next video packet passes whatever its type and leads to FLOWING, the one
// state in which the time gap is checked.
enum gate_state { GATE_WAITING = 0, GATE_FIRST_KEY, GATE_FLOWING };

constexpr uint32_t kGapMs = 500;
constexpr uint32_t kReconnectMs = 2000;
constexpr uint32_t kRestartMs = 10000;
// Largest packet that fits a slot. The 64 must equal kSlotFlagArea, declared further down, so the
// two change together.
constexpr int kSlotPayload = FFDEMUX_SLOT_SIZE - 64 - BLOCK_HEADER_AREA;

}  // namespace

struct ffdemux_sys_t {
  std::string url;
  int32_t protocol = 0;
  std::atomic<int32_t> running{0};
  uint32_t packet_count = 0;
  // 0 while the input is being opened, 1 from just before a read, 2 after a failed open or read.
  std::atomic<int32_t> read_state{0};
  std::vector<stream_fifo_t> outputs;
  std::atomic<uint32_t> last_activity_ms{0};
  std::atomic<int32_t> reconnect{0};
  std::atomic<int32_t> is_capture{0};
  OS_TASK task{};
  bool has_task = false;
  // Only counted and logged. After two starts, a single stop still ends the task and leaves the
  // count at 1.
  int32_t use_count = 0;
  int32_t mux = 0;
  int32_t slot_index = 0;
  packet_dbg_t monitor{};
  uint8_t* slots = nullptr;  // FFDEMUX_SLOTS x FFDEMUX_SLOT_SIZE
  // ring->mem is the same memory as slots. It is freed through ring_unref, so it must not be freed
  // through slots as well.
  slot_ring_t* ring = nullptr;
  ffdemux_counters_t counters{};
  std::atomic<int32_t> open_count{0};
};

namespace {

ffdemux_sys_t* sys_of(ffdemux_t* d) { return d ? d->p_sys : nullptr; }

// Interrupt callback of the input: ends blocking calls at stop, watches stalls.
int mpegts_monitor(void* opaque) {
  auto* s = static_cast<ffdemux_sys_t*>(opaque);
  if (!s->running.load()) return 1;
  uint32_t now = OS_GetKHClock();
  uint32_t d = now - s->last_activity_ms.load();
  if (d <= kGapMs) return 0;
  s->is_capture.store(0);
  packet_dbg(&s->monitor, 0, "demuxer", s->mux);
  if (d > kReconnectMs) s->reconnect.store(1);
  if (d > kRestartMs) s->last_activity_ms.store(now);
  return 0;
}

int stream_kind(const AVStream* st) {
  switch (st->codecpar->codec_type) {
    case AVMEDIA_TYPE_VIDEO: return FFDEMUX_VIDEO;
    case AVMEDIA_TYPE_AUDIO: return FFDEMUX_AUDIO;
    // Subtitle streams, for example, land here and reach only outputs connected as FFDEMUX_DATA.
    default: return FFDEMUX_DATA;
  }
}

// Layout of one ring slot: a busy word, the block header, the payload.
constexpr int kSlotFlagArea = 64;
constexpr int kSlotPayloadOff = kSlotFlagArea + BLOCK_HEADER_AREA;

// Head of each slot: its busy word and the ring it belongs to. The ring's
// memory lives until the demultiplexer is closed and every slot released.
struct slot_head_t {
  std::atomic<int32_t> busy;
  slot_ring_t* ring;
};
struct slot_ring_t {
  std::atomic<int32_t> refs;  // 1 for the demultiplexer + 1 per busy slot
  uint8_t* mem;
};
// The block header starts kSlotFlagArea bytes into the slot, so a larger head would be overwritten
// by it.
static_assert(sizeof(slot_head_t) <= kSlotFlagArea);

slot_head_t* head_of(uint8_t* slot) { return reinterpret_cast<slot_head_t*>(slot); }

// Whoever drops the last reference frees the memory, be it ff_close or a consumer. With two slots
// still held, close takes refs from 3 to 2 and the two releases take it to 1 and then 0.
void ring_unref(slot_ring_t* r) {
  if (r->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    std::free(r->mem);
    delete r;
  }
}

// Release of a ring-slot block: the slot may be filled again.
void release_slot(block_t* b) {
  slot_head_t* h = head_of(reinterpret_cast<uint8_t*>(b) - kSlotFlagArea);
  slot_ring_t* r = h->ring;
  // The order matters. The ring pointer is read before busy is cleared, because the reading task
  // may claim the slot and write its head from then on; ring_unref comes last, because it may free
  // the memory that h points into.
  h->busy.store(0, std::memory_order_release);
  ring_unref(r);
}

// Describes the packet in the block and copies its data. Mind the field names: stream_type
// receives the index of the stream within the input, while stream_id receives the FFDEMUX_ kind.
// The block's buffer must already have room for pkt->size bytes, as the copy checks nothing.
void fill_words(ffdemux_sys_t* s, AVFormatContext* in, const AVPacket* pkt, block_t* b) {
  AVStream* st = in->streams[pkt->stream_index];
  b->stream_type = pkt->stream_index;
  b->mux_id = s->mux;
  b->flags = (uint32_t)pkt->flags;
  b->codec_id = (int32_t)st->codecpar->codec_id;
  b->stream_id = stream_kind(st);
  if (b->stream_id == FFDEMUX_AUDIO) {
    b->audio_w[2] = st->codecpar->sample_rate;
    b->audio_w[3] = st->codecpar->ch_layout.nb_channels;
    b->user_g = st->codecpar->bits_per_coded_sample;
  }
  if (pkt->pts != AV_NOPTS_VALUE) {
    // Timestamps become microseconds counted from the start of the input. A pts of 180000 in a
    // 1/90000 time base is 2000000 us; with a start_time of 1500000 the block gets 500000. A
    // packet without a pts gets 0.
    int64_t us = av_rescale_q(pkt->pts, st->time_base, AVRational{1, 1000000});
    b->pts = in->start_time != AV_NOPTS_VALUE ? us - in->start_time : us;
  } else {
    b->pts = 0;
  }
  b->p_attach = st;
  std::memcpy(b->p_buffer, pkt->data, (size_t)pkt->size);
}

// The packet in the next free ring slot. A slot whose block a consumer still
// holds is never overwritten: when every slot is held, the packet goes into
// a block of its own (the outputs' ten-block limit bounds how many exist).
block_t* make_block(ffdemux_sys_t* s, AVFormatContext* in, const AVPacket* pkt) {
  // Tries each slot at most once, beginning after the one tried last: index 7 is followed by (7 +
  // 1) % 8 = 0.
  for (int i = 0; i < FFDEMUX_SLOTS; i++) {
    s->slot_index = (s->slot_index + 1) % FFDEMUX_SLOTS;
    uint8_t* base = s->slots + (size_t)s->slot_index * FFDEMUX_SLOT_SIZE;
    int32_t expected = 0;
    // The acquire pairs with the release store in release_slot, so a consumer's last accesses to
    // the slot are over before it is refilled.
    if (!head_of(base)->busy.compare_exchange_strong(expected, 1, std::memory_order_acquire)) continue;
    head_of(base)->ring = s->ring;
    // Relaxed order is enough here, since the demultiplexer's own reference keeps the count above
    // zero.
    s->ring->refs.fetch_add(1, std::memory_order_relaxed);
    auto* b = reinterpret_cast<block_t*>(base + kSlotFlagArea);
    // Wipes what the slot's previous block left behind; fill_words sets the audio fields for audio
    // packets only.
    std::memset(b, 0, sizeof(block_t));
    block_Init(b, base + kSlotPayloadOff, pkt->size);
    b->i_refcount = 1;
    b->pf_release = release_slot;
    fill_words(s, in, pkt, b);
    return b;
  }
  block_t* b = block_Alloc(pkt->size);
  if (!b) return nullptr;
  b->i_buffer = pkt->size;
  fill_words(s, in, pkt, b);
  return b;
}

// Gives each matching output a copy of its own, so two video outputs use two slots per packet and
// eight slots then last for four packets. The lock is held until the last put, which means that
// once ff_disconnect has returned, nothing more is put into the removed FIFO.
void hand_out(ffdemux_sys_t* s, AVFormatContext* in, const AVPacket* pkt) {
  packet_dbg(&s->monitor, 1, "ff_read_task", s->mux);
  s->packet_count++;
  int kind = stream_kind(in->streams[pkt->stream_index]);
  std::lock_guard<std::mutex> g(g_list_mutex);
  s->is_capture.store(1);
  for (const stream_fifo_t& o : s->outputs) {
    if (o.type != kind) continue;
    s->counters.packets++;
    // A full output loses this packet without delaying the reading task or the other outputs.
    if (block_FifoCount(o.fifo) >= FFDEMUX_FIFO_LIMIT) continue;
    if (pkt->size > kSlotPayload || pkt->size < 0) continue;
    if (block_t* b = make_block(s, in, pkt)) block_FifoPut(o.fifo, b);
  }
}

void read_loop(ffdemux_sys_t* s) {
  av_log_set_level(AV_LOG_QUIET);
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d ff_read_task mux(%d) start [%s]\n\r", __FUNCTION__, __LINE__,
                  s->mux, s->url.c_str());
  AVFormatContext* in = nullptr;
  AVPacket* pkt = av_packet_alloc();
  if (!pkt) return;
  int gate = GATE_WAITING;
  uint32_t last_video_ms = 0;
  while (s->running.load()) {
    if (!in) {
      s->read_state.store(0);
      s->last_activity_ms.store(OS_GetKHClock());
      s->reconnect.store(0);
      in = avformat_alloc_context();
      if (!in) {
        OS_MSleep(100);
        continue;
      }
      // Set before the open, so that ff_stop can also end an open that hangs. This is why the
      // context is allocated here and not by avformat_open_input.
      in->interrupt_callback.callback = mpegts_monitor;
      in->interrupt_callback.opaque = s;
      int r = avformat_open_input(&in, s->url.c_str(), nullptr, nullptr);  // frees the context on failure
      systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d %d = Open  [%s]\n\r", __FUNCTION__, __LINE__, r,
                      s->url.c_str());
      if (r < 0) {
        systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d  connect fail \n\r", __FUNCTION__, __LINE__);
        in = nullptr;
        s->read_state.store(2);
        if (s->running.load()) OS_MSleep(100);
        continue;
      }
      // The stream parameters (audio sample rate and channels among them)
      // are known only once the first packets have been looked at; the
      // packets read for it are handed out by the reads that follow.
      avformat_find_stream_info(in, nullptr);
      // A slow open is not a stall of the input it opened.
      s->last_activity_ms.store(OS_GetKHClock());
      s->reconnect.store(0);
      s->open_count.fetch_add(1);
      // Frames of the reopened input cannot build on pictures from before, so video waits for a
      // key frame again.
      gate = GATE_WAITING;
    }
    s->last_activity_ms.store(OS_GetKHClock());
    s->read_state.store(1);
    int r = av_read_frame(in, pkt);
    s->last_activity_ms.store(OS_GetKHClock());
    // Set by mpegts_monitor during a long stall. The packet that ended the stall is dropped too,
    // and the next pass opens the input anew.
    if (s->reconnect.load()) {
      systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d mux_id(%d) connect fail reset count(%d)\n\r", __FUNCTION__,
                      __LINE__, s->mux, (int)s->packet_count);
      s->reconnect.store(0);
      if (r >= 0) av_packet_unref(pkt);
      avformat_close_input(&in);
      continue;
    }
    // The index check must come before in->streams is used below and in hand_out. A failed read
    // keeps the context open; only the reconnect flag leads to a reopen.
    if (r < 0 || pkt->stream_index < 0 || pkt->stream_index >= (int)in->nb_streams) {
      s->read_state.store(2);
      systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d mux_id(%d) ret(%d) I(%d) C(%d) \n\r", __FUNCTION__, __LINE__,
                      s->mux, r, r >= 0 ? pkt->stream_index : -1, (int)in->nb_streams);
      if (r >= 0) av_packet_unref(pkt);
      // An input at its end answers at once; pause so the task does not spin.
      if (s->running.load()) OS_MSleep(100);
      continue;
    }
    bool pass = true;
    if (stream_kind(in->streams[pkt->stream_index]) == FFDEMUX_VIDEO) {
      bool key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
      uint32_t now = OS_GetKHClock();
      switch (gate) {
        case GATE_WAITING:
          pass = key;
          if (key) gate = GATE_FIRST_KEY;
          break;
        case GATE_FIRST_KEY:
          systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d mux_id(%d) find I frame count(%d)\n\r", __FUNCTION__,
                          __LINE__, s->mux, (int)s->packet_count);
          gate = GATE_FLOWING;
          break;
        default:
          // A non-key frame after a long pause is dropped and the gate closes. With the last video
          // packet at 1000 ms, one at 1500 still passes and one at 1501 does not; a key frame
          // passes at either time.
          if (!key && now - last_video_ms > kGapMs) {
            systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d mux_id(%d) Time out  count(%d)\n\r", __FUNCTION__,
                            __LINE__, s->mux, (int)s->packet_count);
            pass = false;
            gate = GATE_WAITING;
          }
          break;
      }
      // Updated for dropped video packets as well, so the gap is measured between arrivals, not
      // between frames handed out.
      last_video_ms = now;
    }
    if (pass) hand_out(s, in, pkt);
    av_packet_unref(pkt);
  }
  if (in) avformat_close_input(&in);
  av_packet_free(&pkt);
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d ff_read_task Exit Task , mux(%d) \n\r", __FUNCTION__, __LINE__,
                  s->mux);
}

// Task entry. Exceptions are caught here so that none leaves the task function.
void* ff_read_task_run(void* arg) {
  try {
    read_loop(static_cast<ffdemux_sys_t*>(arg));
  } catch (...) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d reading task failed\n\r", __FUNCTION__, __LINE__);
  }
  return nullptr;
}

int output_count(ffdemux_sys_t* s) {
  std::lock_guard<std::mutex> g(g_list_mutex);
  return (int)s->outputs.size();
}

int ff_start(ffdemux_t* d) {
  ffdemux_sys_t* s = sys_of(d);
  if (!s) return -1;
  // Must be set before the task is created, because read_loop ends as soon as it sees 0.
  s->running.store(1);
  s->use_count++;
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d ff_demuxer mux(%d)  use_count(%d) size(%d)\n\r", __FUNCTION__,
                  __LINE__, s->mux, s->use_count, output_count(s));
  if (!s->has_task) {
    std::fprintf(stderr, "%s.%d Start ffdemux url(%s)\n\r", __FUNCTION__, __LINE__, s->url.c_str());
    s->last_activity_ms.store(OS_GetKHClock());
    s->task = OS_TaskCreate(4096, "capture_task", ff_read_task_run, 0, s);
    s->has_task = s->task != OS_TASK{};
    if (!s->has_task) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d no reading task mux(%d)\n\r", __FUNCTION__, __LINE__, s->mux);
      s->running.store(0);
      return -1;
    }
  }
  return 0;
}

int ff_stop(ffdemux_t* d) {
  ffdemux_sys_t* s = sys_of(d);
  if (!s) return -1;
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d ff_demuxer mux(%d)  use_count(%d) size(%d)\n\r", __FUNCTION__,
                  __LINE__, s->mux, s->use_count, output_count(s));
  if (s->use_count > 0) s->use_count--;
  // Cleared before the task is deleted: read_loop tests it on every pass and mpegts_monitor uses
  // it to abort a blocking call.
  s->running.store(0);
  if (s->has_task) {
    OS_TaskDelete(s->task);
    s->has_task = false;
  }
  s->is_capture.store(0);
  return 0;
}

int ff_connect(ffdemux_t* d, int32_t type, block_fifo_t* fifo) {
  ffdemux_sys_t* s = sys_of(d);
  if (!s || !fifo) return -1;
  if (type < FFDEMUX_VIDEO || type > FFDEMUX_DATA) {
    std::fprintf(stderr, "%s.%d worng  data type\n\r", __FUNCTION__, __LINE__);
    type = FFDEMUX_VIDEO;
  }
  int n;
  {
    std::lock_guard<std::mutex> g(g_list_mutex);
    bool found = false;
    // A FIFO is listed once per demultiplexer. Connecting it again returns 0 but keeps the type it
    // was first given.
    for (const stream_fifo_t& o : s->outputs) found = found || o.fifo == fifo;
    if (!found) s->outputs.push_back({type, fifo});
    n = (int)s->outputs.size();
  }
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d ff_demuxer qsize(%d) p_fifo(0x%x) \n\r", __FUNCTION__, __LINE__, n,
                  (unsigned)(uintptr_t)fifo);
  return 0;
}

void ff_disconnect(ffdemux_t* d, block_fifo_t* fifo) {
  ffdemux_sys_t* s = sys_of(d);
  if (!s) return;
  std::lock_guard<std::mutex> g(g_list_mutex);
  for (auto it = s->outputs.begin(); it != s->outputs.end(); ++it) {
    if (it->fifo == fifo) {
      s->outputs.erase(it);
      break;
    }
  }
}

// Stops the reading before anything is freed, since the task works on s. The caller's pointer is
// set to null.
void ff_close(ffdemux_t*& d) {
  ffdemux_sys_t* s = sys_of(d);
  if (!s) return;
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d ff_demuxer mux(%d) use_count(%d)\n\r", __FUNCTION__, __LINE__,
                  s->mux, s->use_count);
  ff_stop(d);
  if (s->running.load() || s->has_task) return;
  // Blocks still held by consumers keep the ring alive.
  ring_unref(s->ring);
  delete s;
  delete d;
  d = nullptr;
}

int ff_is_running(ffdemux_t* d) {
  ffdemux_sys_t* s = sys_of(d);
  return s ? s->running.load() : 0;
}

int ff_is_capture(ffdemux_t* d) {
  ffdemux_sys_t* s = sys_of(d);
  return s ? s->is_capture.load() : 0;
}

void ff_get_counters(ffdemux_t* d, ffdemux_counters_t* out) {
  ffdemux_sys_t* s = sys_of(d);
  if (!s || !out) return;
  std::lock_guard<std::mutex> g(g_list_mutex);
  *out = s->counters;
  out->reserved = 0;
  out->n_outputs = (uint32_t)s->outputs.size();
}

// The element's operations, copied into each instance at open.
const ffdemux_t kOps = {
    .start = ff_start,
    .stop = ff_stop,
    .connect = ff_connect,
    .disconnect = ff_disconnect,
    .close = ff_close,
    .is_running = ff_is_running,
    .is_capture = ff_is_capture,
    .get_counters = ff_get_counters,
};

}  // namespace

// Allocates and fills the instance without touching the network; the URL is first opened by the
// reading task.
ffdemux_t* ffdemux_open(const ffdemux_open_t* params) {
  if (!params || !params->url) return nullptr;
  auto* d = new (std::nothrow) ffdemux_t(kOps);
  auto* s = new (std::nothrow) ffdemux_sys_t();
  // aligned_alloc wants a size that is a multiple of the alignment: 8 * 524288 = 4194304 bytes,
  // which is 65536 * 64.
  uint8_t* slots = static_cast<uint8_t*>(std::aligned_alloc(64, (size_t)FFDEMUX_SLOTS * FFDEMUX_SLOT_SIZE));
  auto* ring = new (std::nothrow) slot_ring_t{};
  if (!d || !s || !slots || !ring) {
    delete d;
    delete s;
    delete ring;
    std::free(slots);
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d out of memory\n\r", __FUNCTION__, __LINE__);
    return nullptr;
  }
  s->url = params->url;
  s->protocol = params->protocol;
  s->mux = params->mux;
  // Zero busy words mark all slots as free.
  std::memset(slots, 0, (size_t)FFDEMUX_SLOTS * FFDEMUX_SLOT_SIZE);
  s->slots = slots;
  ring->refs.store(1);
  ring->mem = slots;
  s->ring = ring;
  // make_block advances before it tries a slot, so starting at 7 makes slot 0 the first one used.
  s->slot_index = FFDEMUX_SLOTS - 1;
  d->p_sys = s;
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d mux(%d) protocol(%d) url(%s)\n\r", __FUNCTION__, __LINE__, s->mux,
                  s->protocol, s->url.c_str());
  return d;
}

int ffdemux_open_count(ffdemux_t* d) {
  ffdemux_sys_t* s = sys_of(d);
  return s ? s->open_count.load() : 0;
}
