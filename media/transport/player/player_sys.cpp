// The player record and its decoding queues (see player.h).
#include <cstdio>
#include <cstring>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "player/player.h"
#include "systemlog.h"

namespace {
// Holds the shared player record: status words under one mutex, a file name under a semaphore, and
// decoding queues opened on demand. set_new_packet copies audio and video packets into blocks and
// opens entry 1 or 0 with the first packet of that kind. Where the record has a decoder input, a
// feeding task then moves the blocks on to it. Video makes the caller wait until its queue is
// empty, which paces the reading; audio is queued without waiting. term_player_sys stops the tasks
// before it releases their queues, and player_sys_free runs it before the record goes.
constexpr uint32_t kWaitReportMs = 5000;
constexpr int kFeedWaitMs = 100;  // bounded waits of the feeding task (its stop takes effect within one)

// Feeding task of one decoding queue: hands each queued packet to the
// decoder input once the decoder has taken the previous one, so no more
// than the player's one packet and the decoder's one wait ahead of the
// picture on the display.
void* player_feed_task(void* arg) {
  auto* e = static_cast<player_stream_entry_t*>(arg);
  try {
    while (e->run.load()) {
      block_t* b = block_FifoGetTimeout(e->fifo, kFeedWaitMs);
      if (!b) continue;
      while (block_FifoCount(e->sink) > 0 && e->run.load()) OS_MSleep(1);
      if (!e->run.load()) {
        // The block has left the queue and not reached the sink, so this task is its only holder.
        block_Release(b);
        break;
      }
      block_FifoPut(e->sink, b);
    }
  } catch (...) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d feeding task failed\n\r", __FUNCTION__, __LINE__);
  }
  return nullptr;
}

// Creates the queue of one stream entry and, when the stream object gave a
// decoder input for it, the task that feeds it. False when the queue cannot
// be made.
bool open_entry(player_sys_t* rec, player_stream_entry_t& e, int kind) {
  e.fifo = block_FifoNew();
  if (!e.fifo) return false;
  // Set only once the queue exists: after a failure the next packet tries again, and
  // term_player_sys skips the entry.
  e.used = 1;
  e.sink = rec->decoder_in[kind];
  if (!e.sink) return true;
  // Must precede the task's creation, since the task tests the flag first and would end at once on
  // 0.
  e.run.store(1);
  e.task = OS_TaskCreate(4096, kind == 0 ? "player_vfeed" : "player_afeed", player_feed_task, 0, &e);
  if (e.task == OS_TASK{}) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d stream %d: no feeding task\n\r", __FUNCTION__, __LINE__, kind);
    e.run.store(0);
  }
  return true;
}
}  // namespace

player_sys_t* player_sys_new() {
  // The parentheses zero the plain members, so the name starts empty, the entries unused and the
  // decoder inputs null.
  auto* rec = new (std::nothrow) player_sys_t();
  if (!rec) return nullptr;
  rec->sem = OS_AllocSemaphore();
  if (!rec->sem) {
    delete rec;
    return nullptr;
  }
  return rec;
}

void player_sys_free(player_sys_t*& rec) {
  if (!rec) return;
  // The feeding tasks hold pointers into rec->streams, so they have to end before the record is
  // deleted.
  term_player_sys(rec);
  // The semaphore lives as long as the record: the stream object still
  // copies a new file name under it after the player's streams are gone.
  OS_DeleteSemaphore(rec->sem);
  delete rec;
  rec = nullptr;
}

int init_player_sys(player_sys_t* rec) {
  if (!rec) return -1;
  rec->active.store(1);
  return 0;
}

int player_set_status(player_sys_t* rec, int state, int position, int direction, int speed, int total, int live,
                      int finished) {
  if (!rec) return -1;
  std::lock_guard<std::mutex> g(rec->status_mutex);
  rec->state.store(state);
  rec->position.store(position);
  rec->direction.store(direction);
  rec->speed.store(speed);
  rec->total.store(total);
  rec->live.store(live);
  rec->finished.store(finished);
  return 0;
}

int player_get_status(player_sys_t* rec, player_status_t* out) {
  if (!rec || !out) return -1;
  std::lock_guard<std::mutex> g(rec->status_mutex);
  if (!rec->active.load()) {
    // The other six words of the answer keep whatever the caller had in them.
    out->state = 0;
    return 0;
  }
  out->state = rec->state.load();
  out->position = rec->position.load();
  out->direction = rec->direction.load();
  out->speed = rec->speed.load();
  out->one = 1;
  out->total = rec->total.load();
  out->live = rec->live.load();
  return 0;
}

int get_file_name(player_sys_t* rec, char* out) {
  if (!rec) {
    std::fprintf(stderr, "%s.%d Error: p_sys is null \n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  OS_WaitSemaphore(rec->sem);
  bool empty = rec->file_name[0] == 0;
  // With a null out the call only tells whether a name is set.
  if (!empty && out) {
    std::memcpy(out, rec->file_name, sizeof rec->file_name);
    out[sizeof rec->file_name - 1] = 0;
  }
  OS_SetSemaphore(rec->sem);
  if (empty) {
    std::fprintf(stderr, " %s.%d Error: file_name is null \n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  return 0;
}

// Copies the stream's parameters into a temporary decoder context, which is never opened, and
// reads the sample format from it. A video stream passes the same steps but still gives -1, the
// value of a failure.
int get_stream_info1(AVFormatContext* input, int stream_index) {
  if (!input || stream_index < 0 || stream_index >= (int)input->nb_streams) {
    std::fprintf(stderr, "Invalid stream index\n");
    return -1;
  }
  AVCodecParameters* par = input->streams[stream_index]->codecpar;
  if (!par) {
    std::fprintf(stderr, "Invalid codecpar\n");
    return -1;
  }
  const AVCodec* codec = avcodec_find_decoder(par->codec_id);
  if (!codec) {
    std::fprintf(stderr, "Codec not found\n");
    return -1;
  }
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  if (!ctx) {
    std::fprintf(stderr, "Could not allocate AVCodecContext\n");
    return -1;
  }
  int fmt = -1;
  if (avcodec_parameters_to_context(ctx, par) < 0) {
    std::fprintf(stderr, "Could not copy codec parameters to codec context\n");
  } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
    fmt = ctx->sample_fmt;
  }
  avcodec_free_context(&ctx);
  return fmt;
}

// Rewrites length-prefixed NAL units into start-code form in place.
static void to_start_codes(uint8_t* p, int size) {
  int pos = 0;
  while (pos + 4 <= size && pos < size - 8) {
    uint32_t len = ((uint32_t)p[pos] << 24) | ((uint32_t)p[pos + 1] << 16) | ((uint32_t)p[pos + 2] << 8) | p[pos + 3];
    // A start code 00 00 00 01 reads as length 1, so data already in that form ends the walk
    // unchanged.
    if (len < 4) break;
    p[pos] = 0;
    p[pos + 1] = 0;
    p[pos + 2] = 0;
    p[pos + 3] = 1;
    // Checked after the prefix is replaced: a last unit that claims more bytes than remain still
    // gets its start code. Otherwise a unit of length 20 at 0 moves the walk to 24.
    if ((int64_t)pos + 4 + len > (int64_t)size) break;
    pos += 4 + (int)len;
  }
}

int set_new_packet(player_sys_t* rec, AVFormatContext* input, AVPacket* pkt, int audio, int /*extra*/) {
  if (!rec || !input || !pkt || pkt->stream_index < 0 || pkt->stream_index >= (int)input->nb_streams) return -1;
  if (pkt->stream_index > 4) return -1;
  AVStream* st = input->streams[pkt->stream_index];
  if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
    if (!audio) return 0;
    player_stream_entry_t& e = rec->streams[1];
    if (!e.used) {
      // The description comes from the packet that opens the queue; later blocks carry their own
      // rate and channel count.
      rec->audio_desc.codec_id = st->codecpar->codec_id;
      rec->audio_desc.sample_rate = st->codecpar->sample_rate;
      rec->audio_desc.channels = st->codecpar->ch_layout.nb_channels;
      rec->audio_desc.format = get_stream_info1(input, pkt->stream_index);
      if (!open_entry(rec, e, 1)) return -1;
    }
    block_t* b = block_Alloc(pkt->size);
    if (!b) return -1;
    std::memcpy(b->p_buffer, pkt->data, (size_t)pkt->size);
    b->i_buffer = pkt->size;
    b->pts = pkt->pts;
    b->stream_id = 1;
    b->codec_id = st->codecpar->codec_id;
    // The stream's description, in the words the network input gives its
    // audio packets.
    b->audio_w[2] = st->codecpar->sample_rate;
    b->audio_w[3] = st->codecpar->ch_layout.nb_channels;
    b->user_g = st->codecpar->bits_per_coded_sample;
    block_FifoPut(e.fifo, b);
    return 0;
  }
  if (st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) return 0;
  player_stream_entry_t& e = rec->streams[0];
  if (!e.used) {
    rec->video_desc.codec_id = st->codecpar->codec_id;
    rec->video_desc.format = get_stream_info1(input, pkt->stream_index);
    if (!open_entry(rec, e, 0)) return -1;
  }
  // This changes the caller's packet itself; the block below copies the rewritten bytes.
  if (pkt->size > 8) to_start_codes(pkt->data, pkt->size);
  block_t* b = block_Alloc(pkt->size);
  if (!b) return -1;
  std::memcpy(b->p_buffer, pkt->data, (size_t)pkt->size);
  b->i_buffer = pkt->size;
  b->pts = pkt->pts;
  b->stream_id = 0;
  b->codec_id = st->codecpar->codec_id;
  b->width = st->codecpar->width;
  b->height = st->codecpar->height;
  if (pkt->flags & AV_PKT_FLAG_KEY) b->flags = 2;
  uint32_t since = OS_GetKHClock();
  while (block_FifoCount(e.fifo) > 0 && rec->active.load()) {
    OS_MSleep(1);
    if (OS_GetKHClock() - since >= kWaitReportMs) {
      std::fprintf(stderr, "%s.%d wait videoq --Q[%d]--\n\r", __FUNCTION__, __LINE__, block_FifoCount(e.fifo));
      since = OS_GetKHClock();
    }
  }
  // Also reached when the wait ended because active was cleared; the block then stays for
  // term_player_sys to release.
  block_FifoPut(e.fifo, b);
  return 0;
}

void Flash_Vid_Decoder(player_sys_t* rec) {
  if (!rec) {
    std::fprintf(stderr, "%s.%d Error: p_sys is null \n\r", __FUNCTION__, __LINE__);
    return;
  }
  // No video queue is open, so there is nothing to wait for.
  if (!rec->streams[0].fifo) {
    rec->zero = 0;
    return;
  }
  while (block_FifoCount(rec->streams[0].fifo) > 0 && rec->active.load()) OS_MSleep(1);
  if (!rec->active.load()) return;
  // An empty queue only shows that the last block was taken; it may still be with the feeding task
  // or in the decoder input.
  OS_MSleep(30);
}

void term_player_sys(player_sys_t* rec) {
  if (!rec) return;
  for (player_stream_entry_t& e : rec->streams) {
    if (!e.used) continue;
    // The order matters: the task uses both the queue and the sink, so it is told to stop and
    // deleted before the queue is released.
    e.run.store(0);
    if (e.task) OS_TaskDelete(e.task);
    e.task = OS_TASK{};
    block_FifoRelease(e.fifo);
    e.fifo = nullptr;
    e.sink = nullptr;
    // Marks the entry as unopened, so a later packet can create the queue and its task anew.
    e.used = 0;
  }
  rec->video_desc = player_stream_desc_t{};
  rec->audio_desc = player_stream_desc_t{};
}
