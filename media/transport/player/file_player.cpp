// File player: plays one TS recording on its own thread (see player.h).
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

#include "player/player.h"
#include "record/sdx_file.h"
#include "socket_layer.h"
#include "systemlog.h"
#include "player/user_stream.h"

namespace {

// Plays a recording part by part on its own thread. Each pass checks the record for a changed
// name, reports status, plans a jump or step, reads a packet and hands it to a UDP stream or to
// the record's queues. Other threads steer it through atomics and, under sem, through a target
// second with event bits; the thread picks these up later, so control calls return before they
// take effect. Outside seeks, fast forward, reverse and looping all use the same pending seek. The
// record given to player_start must outlive the player, which ends with player_stop.
enum : int32_t { EV_SEEK = 1 << 0, EV_TAG = 1 << 2 };

// Seven whole TS packets, 1316 bytes.
constexpr int kTsDatagram = 7 * 188;
// Stands for an unknown time step. It is far above the one-second limit in pace_video, so it
// selects the branch that repeats the last pause.
constexpr int64_t kLargeStep = INT64_MAX / 4;

// Pause per video packet (ms) at speeds 1..6 (3 plays in real time).
constexpr int kPacketPauseMs[7] = {0, 142, 66, 0, 12, 6, 3};

}  // namespace

// State shared by the player's thread and its callers. Fields changed from outside are atomic or
// guarded by sem; ended, at_begin and current_file are used by the thread alone and need no lock.
struct file_player_t {
  player_sys_t* rec = nullptr;
  std::atomic<int32_t> run{0};
  std::atomic<int32_t> direction{0};
  std::atomic<int32_t> speed{0};
  std::atomic<int32_t> skip_speed{0};
  int32_t events = 0;  // guarded by sem
  int32_t ended = 0;
  int32_t at_begin = 0;
  sdx_file* idx = nullptr;
  // The part now open. read_at_seek compares against it to avoid reopening the same file for a
  // seek within one part.
  char current_file[80] = {};
  int64_t seek_offset = 0;
  int32_t second = 0;  // guarded by sem
  OS_TASK thread{};
  bool has_thread = false;
  int32_t play_slow_on_end = 0;
  OS_SEMAPHORE sem = nullptr;
  std::atomic<int32_t> play_mode{0};
  int32_t output = 0;
  uint32_t stream_mask = 0;
  // UDP destination, owned by the player; null unless output is 1 or 2.
  playback_stream_params_t* dest = nullptr;
  // Set when the thread has ended or could not be started. player_finished reads it so that the
  // next start can replace the player.
  std::atomic<int32_t> done{0};
  int64_t word = 0;
};

// ---------------------------------------------------------------------------
// Index helpers

char* strremove(char* text, const char* pattern) {
  if (!text || !pattern || !*pattern) return text;
  size_t n = std::strlen(pattern);
  char* p;
  while ((p = std::strstr(text, pattern)) != nullptr) std::memmove(p, p + n, std::strlen(p + n) + 1);
  return text;
}

sdx_file* SdxOpen(void*, const char* path) {
  if (!path) {
    std::fprintf(stderr, "%s.%d !!!!!\n\r", __FUNCTION__, __LINE__);
    return nullptr;
  }
  char name[80];
  std::snprintf(name, sizeof name, "%.79s", path);
  // The index is looked up by the recording's base name: cut at the first dot, then stripped of
  // the first part's number. "show_0000.ts" becomes "show".
  if (char* dot = std::strchr(name, '.')) *dot = 0;
  strremove(name, "_0000");
  return sdx_get(name, SDX_PLAYER);
}

int SdxClose(sdx_file* idx) {
  if (!idx) return -1;
  return sdx_remove(idx, SDX_PLAYER);
}

int SdxGetCurrenFileName(sdx_file* idx, char* out) { return idx ? idx->get_current_file_name(out) : -1; }
// Turns a second into the part that holds it and an offset within that part. Without an index it
// returns -1, on which read_at_seek ends the task.
int SdxGetPos2Seek(sdx_file* idx, int second, char* name, long* offset) {
  return idx ? idx->get_offset_by_second(second, name, offset) : -1;
}
int SdxNextFile(sdx_file* idx, char* out) { return idx ? idx->next_play_file(out) : -1; }
int SdxWriteTag(sdx_file* idx, unsigned second) { return idx ? idx->write_tag(second) : 0; }
int SdxGetTotalSec(sdx_file* idx, int* out) {
  int r = idx ? idx->get_total_sec(out) : -1;
  if (r != 0) systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d ERROR: ret(%d)\n\r", __FUNCTION__, __LINE__, r);
  return r;
}
// The buffer must hold SDX_NAME_MAX bytes.
int SdxGetCurrenBaseFileName(sdx_file* idx, char* out) {
  if (!idx || !out) return -1;
  std::snprintf(out, SDX_NAME_MAX, "%s", idx->base_name.c_str());
  return 0;
}
int SdxGetTaginCount(file_player_t* fp) {
  if (!fp) return -1;
  OS_WaitSemaphore(fp->sem);
  int n = fp->idx ? fp->idx->get_tagin_count() : -1;
  OS_SetSemaphore(fp->sem);
  return n;
}
int SdxGetTag(file_player_t* fp, int i, int* out) {
  if (!fp) {
    std::fprintf(stderr, "%s.%d !!! \n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  if (!fp->idx) {
    std::fprintf(stderr, "%s.%d idx file NULL\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  return fp->idx->get_tag_by_i(i, out);
}

// ---------------------------------------------------------------------------
// Pacing and output

int speed_jump_ms(int speed) {
  // Pause in ms after each one-second jump. At speed 5 a jump waits 200 ms, so at most about five
  // seconds of recording pass per second. Speeds outside 1..8 wait 30 ms, which covers a seek made
  // while paused at speed 0.
  static const int kJump[9] = {0, 3000, 2000, 800, 400, 200, 100, 50, 25};
  return speed >= 1 && speed <= 8 ? kJump[speed] : 30;
}

void speed_sleep(int speed) { OS_MSleep((unsigned)speed_jump_ms(speed)); }

// Write callback of the user stream, with the destination as its context. It reads the destination
// afresh on each call and drops the data if socket, address or port is zero, which is how
// playback_stream_stop silences it.
void read_packet(void* d, unsigned char* data, int len) {
  auto* dest = static_cast<playback_stream_params_t*>(d);
  if (!dest || !data) return;
  int s = dest->socket.load();
  uint32_t ip = dest->tx_ip.load();
  int port = dest->tx_port.load();
  if (s <= 0 || ip == 0 || port == 0) return;
  // Whole TS packets per datagram: a key frame muxed in one write would not
  // fit one datagram.
  for (int off = 0; off < len; off += kTsDatagram) {
    // The last datagram takes what is left: 3000 bytes go out as 1316, 1316 and 368.
    int n = len - off < kTsDatagram ? len - off : kTsDatagram;
    Socket_SendTo(s, data + off, n, ip, port);
  }
}

int aux_OpenStreamFile(AVFormatContext** input, const char* path, playback_stream_params_t* dest, void** us,
                       uint32_t stream_mask) {
  if (!input || !path) return AVERROR(EINVAL);
  int r = avformat_open_input(input, path, nullptr, nullptr);
  if (r < 0) return r;
  // The user stream is created once, on the first part, and only with an open socket. Later parts
  // find it already set and skip both the probing and the creation.
  if (us && !*us && dest && dest->socket.load() > 0) {
    avformat_find_stream_info(*input, nullptr);
    *us = stream_open(*input, read_packet, dest, stream_mask);
  }
  return 0;
}

namespace {

playback_stream_params_t* playback_stream_start(uint32_t ip, int port) {
  auto* d = new (std::nothrow) playback_stream_params_t();
  if (!d) return nullptr;
  d->tx_ip.store(ip);
  d->tx_port.store(port);
  d->socket.store(Socket_UDPSocket());
  char a[32] = {};
  std::fprintf(stderr, "%s.%d tx_ip(%s), tx_port(%d), socket(%d)\n\r", __FUNCTION__, __LINE__,
               Socket_Addr2Str(a, ip), port, d->socket.load());
  return d;
}

// Clears address and port first so that new writes are dropped, then waits 100 ms for one already
// under way before closing the socket. The structure is not freed here, as the player's thread may
// still hold it; player_stop does that later.
void playback_stream_stop(playback_stream_params_t* d) {
  if (!d) return;
  d->tx_ip.store(0);
  d->tx_port.store(0);
  OS_MSleep(100);
  int s = d->socket.exchange(0);
  if (s > 0) Socket_Close(s);
}

// What the player thread keeps between passes.
struct play_state {
  AVFormatContext* in = nullptr;
  void* us = nullptr;
  AVPacket* pkt = nullptr;
  char last_name[80] = {};
  // Set when a recording is opened and used up by the first pass that plays. It makes a jump or
  // reverse step show the starting second itself before moving on.
  bool opened_pass = false;
  int total = 0;
  int live = 0;
  int64_t first_pts = -1;
  int64_t last_pts = -1;
  int64_t prev_pts = -1;
  uint64_t prev_t = 0;
  int64_t prev_pause = 0;
  int shown = 0;
};

// The user stream was created on the input, so it is closed before the input goes.
void close_input(play_state& ps) {
  if (ps.us) stream_close(ps.us);
  if (ps.in) avformat_close_input(&ps.in);
}

// Reopens the input on another part of the recording (the user stream stays).
int reopen_part(file_player_t* fp, play_state& ps, const char* path) {
  if (ps.in) avformat_close_input(&ps.in);
  int r = aux_OpenStreamFile(&ps.in, path, fp->dest, &ps.us, fp->stream_mask);
  if (r == 0) std::snprintf(fp->current_file, sizeof fp->current_file, "%s", path);
  return r;
}

int64_t pts90k(const play_state& ps, const AVPacket* pkt) {
  if (pkt->pts == AV_NOPTS_VALUE) return AV_NOPTS_VALUE;
  // Converts to the 90 kHz clock that pacing and positions count in, so that 90000 is one second
  // whatever the stream's time base.
  return av_rescale_q(pkt->pts, ps.in->streams[pkt->stream_index]->time_base, AVRational{1, 90000});
}

bool is_video(const play_state& ps, const AVPacket* pkt) {
  return ps.in->streams[pkt->stream_index]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
}

void request_seek(file_player_t* fp, int second) {
  // The second and its event bit change in one hold of sem, so a reader never pairs the bit with
  // an older target. A later request overwrites one still waiting.
  OS_WaitSemaphore(fp->sem);
  fp->second = second;
  fp->events |= EV_SEEK;
  OS_SetSemaphore(fp->sem);
}

bool seek_requested(file_player_t* fp, int* second = nullptr) {
  OS_WaitSemaphore(fp->sem);
  bool r = (fp->events & EV_SEEK) != 0;
  // Filled in even when no seek is pending; report uses it as the starting position before the
  // first picture.
  if (second) *second = fp->second;
  OS_SetSemaphore(fp->sem);
  return r;
}

int get_second(file_player_t* fp) {
  OS_WaitSemaphore(fp->sem);
  int s = fp->second;
  OS_SetSemaphore(fp->sem);
  return s;
}

void report(file_player_t* fp, play_state& ps) {
  int speed = fp->speed.load();
  // The first match wins: a paused player reports paused even at the end or the beginning of the
  // recording.
  int state = speed == 0 ? PLAYER_PAUSED : fp->ended ? PLAYER_ENDED : fp->at_begin ? PLAYER_AT_BEGIN : PLAYER_PLAYING;
  int target = 0;
  int position;
  // A pending target is reported first, so the position does not fall back to the old place before
  // the seek is done. Otherwise it is the distance between the first and last video time stamps:
  // from 90000 to 990000 is 10 seconds.
  if (seek_requested(fp, &target)) {
    position = target;
  } else if (ps.first_pts < 0) {
    position = target;  // nothing shown yet: where playing begins
  } else if (ps.first_pts > 0 && ps.last_pts > ps.first_pts) {
    position = (int)((ps.last_pts - ps.first_pts) / 90000);
  } else {
    position = ps.shown;
  }
  player_set_status(fp->rec, state, position, fp->direction.load(), speed, ps.total, ps.live, 0);
}

// Pause of a forward packet at a playing speed; real time at speed 3.
void pace_video(file_player_t* fp, play_state& ps, int64_t pts) {
  int speed = fp->speed.load();
  if (speed != 3) {
    if (speed >= 1 && speed <= 6) OS_MSleep((unsigned)kPacketPauseMs[speed]);
    // Clock and time stamp are kept current at the other speeds too, so that a return to speed 3
    // measures from the last packet and not from a stale one.
    ps.prev_t = OS_GetMHClock();
    ps.prev_pts = pts;
    return;
  }
  // A first packet, a missing time stamp or one that goes backwards gives no usable step and
  // counts as the large one.
  int64_t d = (ps.prev_pts < 0 || pts == AV_NOPTS_VALUE || pts < ps.prev_pts) ? kLargeStep : pts - ps.prev_pts;
  if (d < 90000) {
    // 90 kHz ticks times 100 / 9 are microseconds, less the time already spent since the last
    // packet. A step of 3600 ticks is 40000 us; if 15000 have passed, 25000 remain to sleep.
    // Remainders under 11 are not slept.
    int64_t r = d * 100 / 9 - (int64_t)(OS_GetMHClock() - ps.prev_t);
    if (r >= 11 && r <= 999999) {
      OS_MicroSleep(r);
      ps.prev_pause = r;
    }
  } else if (ps.prev_pause > 0) {
    OS_MicroSleep(ps.prev_pause);
  }
  ps.prev_t = OS_GetMHClock();
  if (pts != AV_NOPTS_VALUE) ps.prev_pts = pts;
}

// Hands one packet to the output.
void output_packet(file_player_t* fp, play_state& ps, AVPacket* pkt, bool jumping) {
  int speed = fp->speed.load();
  bool forward = fp->direction.load() == 0;
  // UDP output goes through the user stream, which is told whether the packet plays in real time
  // (forward at speed 3). Other packets go into the record's queues.
  if (ps.us && (fp->output == 1 || fp->output == 2)) {
    stream_puts(ps.us, pkt, forward && speed == 3 ? STREAM_SPEED_REAL : STREAM_SPEED_PACED);
    return;
  }
  // Bit n of the mask selects stream n of the input: mask 6 marks streams 1 and 2 as wanted.
  bool audio_wanted = (fp->stream_mask & (1u << pkt->stream_index)) != 0;
  set_new_packet(fp->rec, ps.in, pkt, audio_wanted ? 1 : 0, 0);
  // Jumps and reverse show single key pictures, so the decoder is flushed after each one; steady
  // forward playing does not do this.
  if ((jumping || !forward) && (pkt->flags & AV_PKT_FLAG_KEY) && is_video(ps, pkt)) Flash_Vid_Decoder(fp->rec);
}

// Logs and always returns false, so that a failing step can log and leave in one return statement.
bool end_task(const char* fmt, int line, const char* a = "", int b = 0) {
  systemlog_event(SYSTEMLOG_ERROR, fmt, "task_file_player", line, b, a);
  return false;
}

// What a step of a pass tells the pass: go on to the next step, end this
// pass (the task loops again) or end the task.
enum class pass_step { next, pass_done, end_task };

pass_step pass_result(bool keep_running) { return keep_running ? pass_step::pass_done : pass_step::end_task; }

// Opens the recording the record names when it changed since the last pass.
bool open_named_recording(file_player_t* fp, play_state& ps) {
  player_sys_t* rec = fp->rec;
  char name[80] = {};
  if (get_file_name(rec, name) != 0) {
    systemlog_event(SYSTEMLOG_ERROR, "%s.%d no file name \n\r", "task_file_player", __LINE__);
    return false;
  }
  if (std::strcmp(name, ps.last_name) == 0) return true;
  if (fp->idx) SdxClose(fp->idx);
  fp->idx = SdxOpen(nullptr, name);
  // Without an index the name itself is the path; with one, the index names the part to open.
  char path[80];
  std::snprintf(path, sizeof path, "%s", name);
  if (fp->idx && SdxGetCurrenFileName(fp->idx, path) != 0) {
    systemlog_event(SYSTEMLOG_ERROR, "%s.%d ERROR SdxGetCurrenFileName \n\r", "task_file_player", __LINE__);
    return false;
  }
  close_input(ps);
  int r = aux_OpenStreamFile(&ps.in, path, fp->dest, &ps.us, fp->stream_mask);
  if (r < 0) return end_task("%s.%d %d = Open input fail %s \n\r", __LINE__, path, r);
  std::snprintf(fp->current_file, sizeof fp->current_file, "%s", path);
  int total = 0;
  if (fp->idx) fp->idx->get_total_sec(&total);
  OS_WaitSemaphore(fp->sem);
  // Reverse playing begins at the end: a 60-second recording starts at second 60, a forward one at
  // 0.
  fp->second = fp->direction.load() ? total : 0;
  OS_SetSemaphore(fp->sem);
  std::snprintf(ps.last_name, sizeof ps.last_name, "%s", name);
  ps.opened_pass = true;
  return true;
}

// Length of the recording and whether a writer still has it open.
bool read_index_totals(file_player_t* fp, play_state& ps) {
  if (fp->idx) {
    if (SdxGetTotalSec(fp->idx, &ps.total) != 0) {
      std::fprintf(stderr, "%s.%d Assertion failed\n\r", "task_file_player", __LINE__);
      return false;
    }
    // The writer count is read under the index's own lock. While a writer is open, the end of the
    // data is not taken as the end of the recording.
    std::lock_guard<std::mutex> g(fp->idx->lock);
    ps.live = fp->idx->open_count[SDX_WRITER] > 0 ? 1 : 0;
  } else {
    ps.total = 0;
    ps.live = 0;
  }
  return true;
}

// Writes a tag asked for since the last pass at the second shown.
void write_pending_tag(file_player_t* fp, play_state& ps) {
  OS_WaitSemaphore(fp->sem);
  bool tag = (fp->events & EV_TAG) != 0;
  OS_SetSemaphore(fp->sem);
  if (tag && fp->idx) {
    SdxWriteTag(fp->idx, (unsigned)ps.shown);
    OS_WaitSemaphore(fp->sem);
    fp->events &= ~EV_TAG;
    OS_SetSemaphore(fp->sem);
  }
}

// Jumps forward, steps back, or idles at either end of the recording.
pass_step plan_movement(file_player_t* fp, play_state& ps, bool forward, bool jumping, bool opened) {
  if (forward) {
    if (jumping) {
      int sec = get_second(fp);
      // The last second is not jumped to: with 10 seconds in total, second 8 moves to 9, and from
      // 9 the end is reached.
      if (sec + 1 < ps.total) {
        request_seek(fp, opened ? sec : sec + 1);
      } else if (!fp->play_slow_on_end) {
        fp->ended = 1;
      } else {
        // With play_slow_on_end the player drops to real time near the end instead of stopping,
        // which gives a recording still being written time to grow.
        fp->speed.store(3);
        OS_MSleep(1000);
      }
    }
    fp->at_begin = 0;
    // At the end the thread stays alive and idle. A seek gets past this check, and read_at_seek
    // then clears ended.
    if (fp->ended && !seek_requested(fp)) {
      OS_MSleep(100);
      return pass_step::pass_done;
    }
  } else {
    int sec = get_second(fp);
    if (sec < 1) {
      fp->at_begin = 1;
      fp->ended = 0;
      if (!seek_requested(fp)) {
        OS_MSleep(100);
        return pass_step::pass_done;
      }
    } else {
      // Reverse is a series of seeks one second back, each of which shows one video packet. At
      // second 0 it stops and waits for a seek.
      request_seek(fp, opened ? sec : sec - 1);
    }
  }
  return pass_step::next;
}

// Moves to the second asked for and reads its first video packet into ps.pkt.
pass_step read_at_seek(file_player_t* fp, play_state& ps, int target, bool forward) {
  AVPacket* pkt = ps.pkt;
  fp->ended = 0;
  fp->at_begin = 0;
  char part[SDX_NAME_MAX] = {};
  long off = 0;
  if (SdxGetPos2Seek(fp->idx, target, part, &off) != 0) {
    systemlog_event(SYSTEMLOG_ERROR, "%s.%d Seek Failure [%s] sec[%d]\n\r ", "task_file_player", __LINE__,
                    fp->current_file, target);
    return pass_step::end_task;
  }
  // The file is reopened only if the second lies in another part than the current one.
  if (std::strcmp(part, fp->current_file) != 0 && reopen_part(fp, ps, part) < 0)
    return pass_result(end_task("%s.%d %d = *Open input fail %s \n\r", __LINE__, part, -1));
  OS_WaitSemaphore(fp->sem);
  if (fp->second == target) fp->events &= ~EV_SEEK;  // a newer request stays
  OS_SetSemaphore(fp->sem);
  fp->seek_offset = off;
  // The index gives a byte position, hence AVSEEK_FLAG_BYTE and no particular stream (-1).
  av_seek_frame(ps.in, -1, off, AVSEEK_FLAG_BYTE);
  // Jumps and reverse steps are paced here, since show_packet paces steady forward packets only.
  if (!(forward && fp->speed.load() == 3)) speed_sleep(fp->speed.load());
  // Looks at up to ten packets for a video one and releases the others. If none is found the pass
  // ends quietly and the loop goes on.
  for (int i = 0; i < 10; i++) {
    if (av_read_frame(ps.in, pkt) < 0) break;
    if (is_video(ps, pkt)) return pass_step::next;
    av_packet_unref(pkt);
  }
  return pass_step::pass_done;
}

// Reads the next packet into ps.pkt, going on to the next part at the end
// of one; at the end of the recording loops, ends or polls a live part.
pass_step read_next_packet(file_player_t* fp, play_state& ps, bool forward) {
  AVPacket* pkt = ps.pkt;
  int r = av_read_frame(ps.in, pkt);
  if (r >= 0) return pass_step::next;
  if (!forward) return pass_step::end_task;
  char next[SDX_NAME_MAX] = {};
  // Crosses into the next part within the same pass, so playing goes on without a gap. A part that
  // opens but yields no packet ends the task.
  if (fp->idx && SdxNextFile(fp->idx, next) == 0) {
    int o = reopen_part(fp, ps, next);
    if (o < 0) return pass_result(end_task("%s.%d  %d = *Open input fail %s \n\r", __LINE__, next, o));
    o = av_read_frame(ps.in, pkt);
    if (o < 0) return pass_result(end_task("%s.%d  %d = read from new file [%s] fail \n\r", __LINE__, next, o));
    return pass_step::next;
  }
  if (!ps.live) {
    // At the true end, play mode 1 loops by asking for second 0; otherwise the decoder is flushed
    // and ended makes later passes idle.
    if (fp->play_mode.load() == 1) {
      request_seek(fp, 0);
    } else {
      Flash_Vid_Decoder(fp->rec);
      fp->ended = 1;
    }
  }
  // A part still being written is polled once a second.
  if (ps.in && ps.in->pb) ps.in->pb->eof_reached = 0;
  OS_MSleep(1000);
  return pass_step::pass_done;
}

// Paces and accounts the packet in ps.pkt, hands it on and releases it.
void show_packet(file_player_t* fp, play_state& ps, bool forward, bool jumping) {
  AVPacket* pkt = ps.pkt;
  bool video = is_video(ps, pkt);
  if (video) {
    int64_t pts = pts90k(ps, pkt);
    // Jumps and reverse have already slept in read_at_seek.
    if (forward && !jumping) pace_video(fp, ps, pts);
    if (pts != AV_NOPTS_VALUE) {
      if (ps.first_pts < 0) ps.first_pts = pts;
      ps.last_pts = pts;
      // Seconds from the start of the part, as the index counts them.
      int64_t start = ps.in->start_time != AV_NOPTS_VALUE ? ps.in->start_time * 9 / 100 : 0;
      int shown = pts > start ? (int)((pts - start) / 90000) : 0;
      // Held to the recording's length, if known, so that a tag is not written past its end.
      ps.shown = ps.total > 0 && shown > ps.total ? ps.total : shown;
    }
  }
  output_packet(fp, ps, pkt, jumping);
  // Play mode 2 goes back to second 0 after each video key packet and so keeps showing the
  // beginning.
  if (fp->play_mode.load() == 2 && video && (pkt->flags & AV_PKT_FLAG_KEY)) request_seek(fp, 0);
  av_packet_unref(pkt);
}

// One pass of the player thread; false ends the task.
bool play_pass(file_player_t* fp, play_state& ps) {
  if (!open_named_recording(fp, ps) || !read_index_totals(fp, ps)) return false;
  report(fp, ps);
  write_pending_tag(fp, ps);
  int speed = fp->speed.load();
  // While paused the loop still reports, writes tags and notices a new file name. A seek is let
  // through so that the picture at the target appears.
  if (speed == 0 && !seek_requested(fp)) {
    OS_MSleep(100);
    return true;
  }
  bool forward = fp->direction.load() == 0;
  // Speeds above skip_speed jump from second to second instead of playing each packet. With
  // skip_speed 6, speed 6 still plays and speed 7 jumps.
  bool jumping = speed > fp->skip_speed.load();
  bool opened = ps.opened_pass;
  ps.opened_pass = false;
  pass_step step = plan_movement(fp, ps, forward, jumping, opened);
  if (step == pass_step::next) {
    int target = 0;
    step = seek_requested(fp, &target) ? read_at_seek(fp, ps, target, forward) : read_next_packet(fp, ps, forward);
  }
  if (step != pass_step::next) return step == pass_step::pass_done;
  show_packet(fp, ps, forward, jumping);
  return true;
}

void run_player(file_player_t* fp) {
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d Start on top of the task \n\r", "task_file_player", __LINE__);
  if (init_player_sys(fp->rec) != 0) {
    systemlog_event(SYSTEMLOG_ERROR, "%s.%d init player failed ! \n\r", "task_file_player", __LINE__);
    return;
  }
  play_state ps;
  ps.pkt = av_packet_alloc();
  while (ps.pkt && fp->run.load()) {
    if (!play_pass(fp, ps)) break;
  }
  // The final status is written before the queues are ended, and the input is closed last. This
  // runs however the loop ended, by player_stop or by a failed pass.
  player_set_status(fp->rec, 0, 0, 0, 0, 0, 0, 1);
  Flash_Vid_Decoder(fp->rec);
  OS_MSleep(100);
  term_player_sys(fp->rec);
  OS_MSleep(30);
  close_input(ps);
  av_packet_free(&ps.pkt);
  if (fp->idx) {
    SdxClose(fp->idx);
    fp->idx = nullptr;
  }
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d Exit playback  task \n\r", "task_file_player", __LINE__);
}

void* task_file_player(void* arg) {
  auto* fp = static_cast<file_player_t*>(arg);
  try {
    run_player(fp);
  } catch (...) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d player thread failed\n\r", __FUNCTION__, __LINE__);
  }
  // Reached after an exception too, so a player whose thread failed is still seen as finished.
  fp->done.store(1);
  return nullptr;
}

}  // namespace

// Returns null only when memory runs out. If the thread or the semaphore is missing, the player is
// returned marked done, so the caller can dispose of it through player_stop as usual.
file_player_t* player_start(player_sys_t* rec, int play_slow_on_end, int speed, int skip_speed, int direction,
                            int64_t word, int play_mode, int output, uint32_t tx_ip, int tx_port,
                            uint32_t stream_mask) {
  auto* fp = new (std::nothrow) file_player_t();
  if (!fp) return nullptr;
  fp->sem = OS_AllocSemaphore();
  fp->rec = rec;
  fp->run.store(1);
  fp->speed.store(speed);
  fp->skip_speed.store(skip_speed);
  fp->direction.store(direction);
  fp->play_slow_on_end = play_slow_on_end;
  fp->play_mode.store(play_mode);
  fp->output = output;
  fp->stream_mask = stream_mask;
  fp->word = word;
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d spd(%d),skip_speed(%d),play_slow_on_end(%d),play_mode(%d) \n\r",
                  __FUNCTION__, __LINE__, speed, skip_speed, play_slow_on_end, play_mode);
  if (output == 1 || output == 2) fp->dest = playback_stream_start(tx_ip, tx_port);
  // Comes after the settings and the destination, because the new thread reads them at once.
  fp->thread = OS_TaskCreate(4096, "file_player", task_file_player, 0, fp);
  fp->has_thread = fp->thread != OS_TASK{};
  if (!fp->has_thread || !fp->sem) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d player thread not started\n\r", __FUNCTION__, __LINE__);
    fp->done.store(1);
  }
  return fp;
}

// Takes the pointer by reference and sets it to null, so the caller can test it to start a new
// player.
void player_stop(file_player_t*& fp) {
  if (!fp) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d null pointer \n\r", __FUNCTION__, __LINE__);
    return;
  }
  // Sending is silenced first, then the thread is told to end. The destination is deleted only
  // after OS_TaskDelete, as the thread's write callback uses it until then.
  playback_stream_stop(fp->dest);
  fp->run.store(0);
  // Ends the waits on decoding queues that nobody takes.
  if (fp->rec) fp->rec->active.store(0);
  if (fp->has_thread) OS_TaskDelete(fp->thread);
  delete fp->dest;
  if (fp->sem) OS_DeleteSemaphore(fp->sem);
  delete fp;
  fp = nullptr;
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d success \n\r", __FUNCTION__, __LINE__);
}

bool player_finished(file_player_t* fp) { return !fp || fp->done.load() != 0; }

// A return of 0 means that the request was noted, not that the seek succeeded; the player's thread
// carries it out later.
int SdxSeekEvent(file_player_t* fp, int second) {
  if (!fp) return -1;
  request_seek(fp, second);
  return 0;
}

// Only marks the request. The thread writes the tag at the second then shown, not at the one shown
// during this call.
int SdxTagEvent(file_player_t* fp) {
  if (!fp) return -1;
  OS_WaitSemaphore(fp->sem);
  fp->events |= EV_TAG;
  OS_SetSemaphore(fp->sem);
  return 0;
}

int SdxUpdate(file_player_t* fp, const player_update_t* upd) {
  if (!fp || !upd) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d player_update NULL\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  // The two values are separate atomics that the thread loads on its own, so no semaphore is taken
  // and the change shows without a restart.
  fp->direction.store(upd->direction);
  fp->speed.store(upd->speed);
  return 0;
}

int SdxSetPlaymode(file_player_t* fp, int mode) {
  if (fp) fp->play_mode.store(mode);
  return 0;
}
