// Player stream object: StreamOpen type 1 (see player.h).
//
// A network stream is played through the network input demultiplexer, the
// video decoder and the display (or, without the display, into the board's
// FIFO); a recording is handed to the file player.
#include <cassert>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "audio/audio_decode.h"
#include "display/display.h"
#include "decoder/vpu_decode.h"
#include "demux/ffdemux.h"
#include "live_stage.h"
#include "player/player.h"
#include "streamdb.h"
#include "systemlog.h"
#include "vexaapi.h"
#include "vexa_codes.h"

namespace {

// Implements one player stream behind a table of C functions. demuxer_open builds the handle and
// its demuxerimp and registers the handle by id; the table's calls then find the object through
// impl. A start reads the playback record and either wires the network demultiplexer through
// packet FIFOs to the decoders and the display, or fills a player_sys_t and starts a file player
// on it. That record carries file name, speed, direction and status between control calls and the
// player's thread. Consumers are connected before producers start, and stop_all takes the chain
// apart in a fixed order.
constexpr int kSetSeek = VEXA_CODE_PLAYER_SEEK;
constexpr int kGetStatus = VEXA_CODE_PLAYER_STATUS;
constexpr int kControlGetActive = 105;

// Owns the demultiplexer, decoders, display, player and its own three FIFOs, and the destructor
// takes them down through stop_all. Copying is deleted because two copies would close the same
// pointers.
class demuxerimp {
 public:
  demuxerimp(int id, int index) : stream_id(id), index_(index) {}
  ~demuxerimp() { stop_all(); }
  demuxerimp(const demuxerimp&) = delete;
  demuxerimp& operator=(const demuxerimp&) = delete;

  int control(int code, void* arg);
  int set(int code, void* arg);
  int get(int code, void* arg);

  display_t* p_display = nullptr;
  ffdemux_t* p_ffdemux = nullptr;
  block_fifo_t* video_fifo = nullptr;
  block_fifo_t* audio_fifo = nullptr;
  block_fifo_t* frame_fifo = nullptr;
  vpu_decode_t* p_vdecode = nullptr;
  audio_decode_t* p_adecode = nullptr;
  player_sys_t* p_sys = nullptr;
  file_player_t* p_player = nullptr;
  int32_t stream_id;
  // PLAYER_ACTIVE_BIT is set after StartPlayer whatever came of it, as StartPlayer returns
  // nothing: the bit says that a start was asked for, not that something is playing.
  int32_t active = 0;
  // Belongs to whoever wrote the playback record. stop_all disconnects and empties it but does not
  // release it.
  block_fifo_t* board_fifo = nullptr;  // out_fifo of a network stream without the display

 private:
  void StartPlayer();
  void start_play_stream(const playback_params_t& p);
  void start_play_file(const playback_params_t& p);
  void open_video_decoder();
  void open_local_output();
  void start_decoders();
  void stop_all();
  int32_t index_;
};

// The record is a private heap copy, freed on each way out, so the two start functions must copy
// what they want to keep.
void demuxerimp::StartPlayer() {
  auto* p = static_cast<playback_params_t*>(std::calloc(1, sizeof(playback_params_t)));
  if (!p) return;
  int ret = streamdb_get_control((unsigned)stream_id, VEXA_REC_PLAYBACK, (int)sizeof(playback_params_t), p);
  if (ret != 0) {
    // No record 9 written for this id: nothing to play.
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d id(%d) no playback record\n\r", __FUNCTION__, __LINE__, stream_id);
    std::free(p);
    return;
  }
  systemlog_event(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d    interface(%d)\n\r", __FUNCTION__, __LINE__, p->interface);
  // Interface 0 is a network stream and 1 a recording. A recording with file_kind 3, or another
  // interface value, starts nothing.
  if (p->interface == 0)
    start_play_stream(*p);
  else if (p->interface == 1 && p->file_kind != 3)
    start_play_file(*p);
  std::free(p);
}

// The video decoder on its own packet FIFO (video_fifo); logged when it
// cannot be opened.
void demuxerimp::open_video_decoder() {
  // A second call keeps the open decoder. On failure p_vdecode stays null, which the callers test
  // before they connect anything to it.
  if (p_vdecode) return;
  if (!video_fifo) video_fifo = block_FifoNew();
  if (video_fifo) {
    vpu_decode_open_t vo{video_fifo, index_};
    p_vdecode = vpu_decode_open(&vo);
  }
  if (!p_vdecode)
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d id(%d) no video decoder\n\r", __FUNCTION__, __LINE__, stream_id);
}

// The local output: the audio decoder on its packet FIFO (audio_fifo) and
// the display on the decoder's pictures (frame_fifo), the display started.
void demuxerimp::open_local_output() {
  // Each part is opened only if it is still missing. A missing audio decoder does not stop the
  // display from opening, nor the other way round.
  if (!audio_fifo) audio_fifo = block_FifoNew();
  if (audio_fifo && !p_adecode) {
    audio_decode_open_t ao{audio_fifo};
    p_adecode = audio_decode_open(&ao);
  }
  if (p_display) return;
  if (!frame_fifo) frame_fifo = block_FifoNew();
  if (frame_fifo) {
    display_open_t dpo{frame_fifo};
    p_display = display_open(&dpo);
  }
  if (p_display) {
    // The decoder gets frame_fifo as its picture output before the display starts. Without a
    // display the decoder stays unconnected, so no pictures pile up in a FIFO that nobody reads.
    if (p_vdecode) p_vdecode->connect(p_vdecode, frame_fifo);
    p_display->start(p_display);
  } else {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d id(%d) no display\n\r", __FUNCTION__, __LINE__, stream_id);
  }
}

// Call this after the FIFOs are connected. Either decoder may be null when it could not be opened,
// and the other one still runs.
void demuxerimp::start_decoders() {
  if (p_vdecode) p_vdecode->start(p_vdecode);
  if (p_adecode) p_adecode->start(p_adecode);
}

// Opens the demultiplexer first but starts it last, so that no packet arrives before the FIFOs and
// decoders are ready. An empty url, or a demultiplexer that does not open, leaves nothing started.
void demuxerimp::start_play_stream(const playback_params_t& p) {
  std::fprintf(stderr, "%s.%d start play stream !disp(%d) \n\r", __FUNCTION__, __LINE__, p.no_disp);
  // One byte longer than the record's field and zeroed, so a url that fills the whole field still
  // ends in a zero.
  char url[sizeof p.url + 1] = {};
  std::memcpy(url, p.url, sizeof p.url);
  if (!url[0]) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d id(%d) no url\n\r", __FUNCTION__, __LINE__, stream_id);
    return;
  }
  if (p_ffdemux || p_vdecode) return;  // already playing
  ffdemux_open_t o{index_, 0, url};
  p_ffdemux = ffdemux_open(&o);
  if (!p_ffdemux) return;
  open_video_decoder();
  // Video is routed only when a decoder reads video_fifo; otherwise the packets would collect
  // there unread.
  if (p_vdecode) p_ffdemux->connect(p_ffdemux, FFDEMUX_VIDEO, video_fifo);
  if (p.no_disp == 0) {
    open_local_output();
    if (p_adecode) p_ffdemux->connect(p_ffdemux, FFDEMUX_AUDIO, audio_fifo);
    std::fprintf(stderr, "%s.%d start play stream\n\r", __FUNCTION__, __LINE__);
  } else {
    // Without the display, audio packets, data packets and decoded pictures share the one FIFO
    // named in the record. If it is null, the video is still decoded but connected to no output.
    auto* out = static_cast<block_fifo_t*>(p.out_fifo);
    // Kept because stop_all must later take the decoder's pictures out of this FIFO, when the
    // playback record is long freed.
    board_fifo = out;
    if (out) {
      p_ffdemux->connect(p_ffdemux, FFDEMUX_AUDIO, out);
      p_ffdemux->connect(p_ffdemux, FFDEMUX_DATA, out);
      if (p_vdecode) p_vdecode->connect(p_vdecode, out);
    }
  }
  start_decoders();
  p_ffdemux->start(p_ffdemux);
}

// Fills the shared record first and starts a player only if none is running. With a running player
// the new file name alone is enough: its thread compares the name on each pass and switches
// recordings.
void demuxerimp::start_play_file(const playback_params_t& p) {
  if (!p_sys) {
    p_sys = player_sys_new();
    assert(p_sys != 0 && "p_sys != 0");
    if (!p_sys) return;
  }
  // Set again on each start, since player_stop clears it to end waits on the queues.
  p_sys->active.store(1);
  p_sys->stream_id = stream_id;
  p_sys->word64 = 0;
  p_sys->tx_ip = p.tx_ip;
  p_sys->tx_port = p.tx_port;
  p_sys->copy544 = p.word544;
  p_sys->copy828 = p.word828;
  p_sys->zero = 0;
  {
    // Speed and direction change together under the lock, as in LIVE_CTRL_UPDATE, so that a reader
    // holding it does not see a new speed with an old direction.
    std::lock_guard<std::mutex> g(p_sys->status_mutex);
    p_sys->speed.store(p.speed);
    p_sys->direction.store(p.direction);
  }
  p_sys->skip_speed.store(p.skip_speed);
  p_sys->copy860 = p.word860;
  p_sys->copy864 = p.word864;
  // The name is replaced under the record's semaphore because a player thread that is still
  // running may be fetching it.
  OS_WaitSemaphore(p_sys->sem);
  std::memcpy(p_sys->file_name, p.file_name, sizeof p_sys->file_name);
  p_sys->file_name[sizeof p_sys->file_name - 1] = 0;
  OS_SetSemaphore(p_sys->sem);
  // A player whose thread has ended is replaced by a new one.
  if (p_player && player_finished(p_player)) player_stop(p_player);
  // Played for decoding (not over UDP): the player record's queues feed the
  // video decoder, the audio decoder and the display, as a network stream's
  // packets do.
  const bool decoding = p.output != 1 && p.output != 2 && !p_ffdemux;
  // video_fifo doubles as the mark that the local output was set up. stop_all sets it back to
  // null, so the next start opens everything again.
  if (!p_player && decoding && !video_fifo) {  // once per start
    open_video_decoder();
    open_local_output();
    start_decoders();
  }
  if (!p_player) {
    // A queue is handed over only if its decoder exists. For UDP output (1 or 2) both stay null,
    // and the player sends the packets itself.
    p_sys->decoder_in[0] = decoding && p_vdecode ? video_fifo : nullptr;
    p_sys->decoder_in[1] = decoding && p_adecode ? audio_fifo : nullptr;
    p_player = player_start(p_sys, p.play_slow_on_end, p.speed, p.skip_speed, p.direction, p.file_player_word,
                            p.play_mode, p.output, p.tx_ip, p.tx_port, (uint32_t)p.stream_mask);
  }
}

// The order matters: first those that produce packets, then the display, then the decoders, and
// each FIFO only after its users are closed. Runs for a stop request and again from the
// destructor, so it must cope with parts that were never opened.
void demuxerimp::stop_all() {
  if (p_player) player_stop(p_player);
  // The player's queues and their feeding tasks go before the decoders
  // they feed.
  if (p_sys) {
    // With the queues ended, the decoder inputs are cleared, so the record no longer points at
    // FIFOs that are released below.
    term_player_sys(p_sys);
    p_sys->decoder_in[0] = p_sys->decoder_in[1] = nullptr;
  }
  if (p_ffdemux) p_ffdemux->close(p_ffdemux);
  // The display goes before the decoder whose pictures it shows.
  if (p_display) p_display->close(p_display);
  if (p_vdecode) {
    // Pictures are the decoder's own records: none may stay in the board's
    // FIFO or the (already closed) display's FIFO once the decoder is gone.
    p_vdecode->stop(p_vdecode);
    for (block_fifo_t* f : {board_fifo, frame_fifo}) {
      if (!f) continue;
      p_vdecode->disconnect(p_vdecode, f);
      block_FifoEmpty(f);
    }
    p_vdecode->close(p_vdecode);
  }
  board_fifo = nullptr;
  if (video_fifo) block_FifoRelease(video_fifo);
  video_fifo = nullptr;
  // Repeats the close until it reports 0, as audio_fifo may be released only after the audio
  // decoder has let go of it.
  while (p_adecode && p_adecode->close(p_adecode) != 0) {
  }
  if (audio_fifo) block_FifoRelease(audio_fifo);
  audio_fifo = nullptr;
  if (frame_fifo) block_FifoRelease(frame_fifo);
  frame_fifo = nullptr;
  player_sys_free(p_sys);
  active &= ~PLAYER_ACTIVE_BIT;
}

int demuxerimp::control(int code, void* arg) {
  switch (code) {
    case LIVE_CTRL_START: {
      // The argument is the bit mask itself, carried in the pointer, not the address of one.
      // Without PLAYER_ACTIVE_BIT the request is ignored and still returns 0.
      unsigned mask = (unsigned)(uintptr_t)arg;
      if (mask & PLAYER_ACTIVE_BIT) {
        StartPlayer();
        active |= PLAYER_ACTIVE_BIT;
        systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d   Start id(%d)\n\r", __FUNCTION__, __LINE__, stream_id);
      }
      return 0;
    }
    case LIVE_CTRL_STOP: {
      unsigned mask = (unsigned)(uintptr_t)arg;
      if (mask & PLAYER_ACTIVE_BIT) {
        stop_all();
        systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d   Stop id(%d)\n\r", __FUNCTION__, __LINE__, stream_id);
      }
      return 0;
    }
    case LIVE_CTRL_UPDATE: {
      auto* upd = static_cast<const player_update_t*>(arg);
      // The new values go to two places: the record, for status, and the player below, which acts
      // on them. Each is skipped if it does not exist, so an update to a network stream changes
      // nothing.
      if (upd && p_sys) {
        std::lock_guard<std::mutex> g(p_sys->status_mutex);
        p_sys->direction.store(upd->direction);
        p_sys->speed.store(upd->speed);
      }
      if (upd && p_player) SdxUpdate(p_player, upd);
      systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d   Update id(%d)\n\r", __FUNCTION__, __LINE__, stream_id);
      return 0;
    }
    case kControlGetActive:
      if (arg) *static_cast<int32_t*>(arg) = active;
      return 0;
    default:
      return 0;
  }
}

// Seeks the running recording to a second, passed by value in the pointer. Other codes, and a seek
// with no player, return 0 without effect.
int demuxerimp::set(int code, void* arg) {
  if (code != kSetSeek) return 0;
  int second = (int)(intptr_t)arg;
  if (!p_sys || !p_player) return 0;
  int r = SdxSeekEvent(p_player, second);
  std::lock_guard<std::mutex> g(p_sys->status_mutex);
  // Stored at once, so a status query shows the target before the player's thread has carried out
  // the seek.
  p_sys->position.store(second);
  return r;
}

// Returns -1 until a recording has been started, which includes streams that only played from the
// network.
int demuxerimp::get(int code, void* arg) {
  if (code != kGetStatus) return 0;
  if (!p_sys) return -1;
  auto* st = static_cast<player_status_t*>(arg);
  if (st) player_get_status(p_sys, st);
  return 0;
}

demuxerimp* impl_of(StreamAPI_t* api) { return api ? static_cast<demuxerimp*>(api->impl) : nullptr; }

void* first_arg(va_list ap) { return va_arg(ap, void*); }

extern "C" {

// Deleting the object runs stop_all, so playback ends here if it was not stopped before. The
// handle itself is freed too, and the caller must not use it again.
void demuxer_close(StreamAPI_t* api) {
  if (!api) return;
  try {
    delete impl_of(api);
  } catch (...) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d player close failed\n\r", __FUNCTION__, __LINE__);
  }
  api->impl = nullptr;
  std::free(api);
}

// One pointer-sized argument is always read, so callers must pass one with each code, even one
// that ignores it.
int demuxer_control(StreamAPI_t* api, int code, ...) {
  va_list ap;
  va_start(ap, code);
  void* arg = first_arg(ap);
  va_end(ap);
  demuxerimp* d = impl_of(api);
  if (!d) return -1;
  // Exceptions end here instead of crossing the C interface. A failed control is logged and
  // returns 0; -1 is kept for a handle without an object.
  try {
    return d->control(code, arg);
  } catch (...) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d control %d failed\n\r", __FUNCTION__, __LINE__, code);
    return 0;
  }
}

int demuxer_register_event(StreamAPI_t* api, int, vexa_event_cb_t, void*) { return impl_of(api) ? 0 : -1; }

int demuxer_set(StreamAPI_t* api, int code, ...) {
  va_list ap;
  va_start(ap, code);
  // Code 22 comes without an argument.
  void* arg = code == kSetSeek ? first_arg(ap) : nullptr;
  va_end(ap);
  demuxerimp* d = impl_of(api);
  if (!d) return -1;
  return d->set(code, arg);
}

int demuxer_get(StreamAPI_t* api, int code, ...) {
  va_list ap;
  va_start(ap, code);
  // The argument is read only for the status code, because reading one that was not passed is
  // undefined.
  void* arg = code == kGetStatus ? first_arg(ap) : nullptr;
  va_end(ap);
  demuxerimp* d = impl_of(api);
  if (!d) return -1;
  return d->get(code, arg);
}

}  // extern "C"

// A player stream's operations, copied into each stream at open.
const StreamAPI_t kOps = {demuxer_close, demuxer_control, demuxer_register_event, demuxer_set, demuxer_get, 0, nullptr};

}  // namespace

// Returns 0 with the handle registered under the id, or -1 with everything allocated here freed
// again.
int demuxer_open(int id, int index) {
  auto* api = static_cast<StreamAPI_t*>(std::calloc(1, sizeof(StreamAPI_t)));
  assert(api != 0 && "pStreamAPI !=0");
  if (!api) return -1;
  auto* d = new (std::nothrow) demuxerimp(id, index);
  if (!d) {
    std::free(api);
    return -1;
  }
  *api = kOps;
  // Must follow the copy of kOps, which overwrites the whole structure, this field and impl
  // included.
  api->stream_id = id;
  api->impl = d;
  // The database record holds the handle's address, not the structure, hence the size of a pointer
  // and the address of api.
  if (streamdb_set_control((unsigned)id, VEXA_REC_STREAM_API, (int)sizeof(api), &api) != 0) {
    delete d;
    std::free(api);
    return -1;
  }
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d   open demuxid(%d)\n\r", __FUNCTION__, __LINE__, id);
  return 0;
}
