// Cyclic event-memory recorder. The write task moves the channel's encoded
// blocks into a memory FIFO capped at fps x (pre + post) blocks; when the
// write time of an event comes, it deep-copies the memory and hands the copy
// to a detached recording task that muxes it to MPEG-TS and writes one file.
#include "event_mem/cymem_rec.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "block.h"
#include "stream_out/ff_stream.h"
#include "oslite.h"
#include "streamdb.h"
#include "systemlog.h"
#include "record/ts_writer.h"
#include "vexa_records.h"
#include "os_thread.h"

namespace {

// Counts recording tasks from just before their thread starts until they end. write_task raises it
// before it clears the target, so a caller that reads cymem_rec_pending() first and
// cymem_rec_writers() second can't miss an event in between.
std::atomic<int> g_writers{0};

// Event files of every recorder in the process are named and created under
// this lock, so two writers that open in the same second never share a name.
std::mutex g_name_m;
constexpr int k_name_tries = 3600;  // seconds a name may move forward

// One recorder's private state, reached through p_sys. m guards times, target and the memory FIFO
// between the caller's threads and write_task; run is atomic because the task polls it without the
// lock. input is borrowed and is not released here, while memory is owned. target is the write
// time being waited for, with -1 for none; later ones wait in times.
struct cymem_state {
  int mux = 0, stream_id = 0;
  block_fifo_t* input = nullptr;
  std::atomic<int> run{0};
  std::thread thread;
  std::deque<int> times;
  int target = -1;
  std::mutex m;
  int max_blocks = 0;
  block_fifo_t* memory = nullptr;
  int pre = 0, post = 0, gap = 0;
};

cymem_state* st_of(cymem_rec_t* r) { return r ? static_cast<cymem_state*>(r->p_sys) : nullptr; }

// Write times are set and compared on this one clock, in whole seconds, so they are unrelated to
// the wall time used in file names.
int now_s() { return (int)(OS_GetKHClock() / 1000); }

// Opens the event file named by the local time of the first second from now
// on whose name is not yet taken in the folder: a file already there (an
// earlier event, a recording of the channel) is never written over.
int open_event_file(access_t* a, const std::string& folder, int mux, int fn_mode, char* name, size_t size) {
  // Held until the file has been opened, because the next writer's stat() must already find it.
  std::lock_guard<std::mutex> g(g_name_m);
  std::time_t t = std::time(nullptr);
  for (int tries = 0; tries < k_name_tries; ++tries, ++t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    // No separator is put between folder and "mux", so the stored path has to bring its own
    // trailing slash. Channel numbers are one-based here: mux 0 writes under "mux1/" and ends in
    // "_mux1.ts".
    std::snprintf(name, size, "%smux%d/D%04d_%02d_%02dT%02d_%02d_%02d_mux%d.ts", folder.c_str(), mux + 1,
                  tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, mux + 1);
    struct stat st;
    // A taken name moves on by one second: with 12_00_00 and 12_00_01 present, the file becomes
    // 12_00_02.
    if (::stat(name, &st) == 0) continue;
    return file_io_open(a, name, 268435456, 2, fn_mode);
  }
  return -1;
}

// Reads a record; false when the id holds none.
template <class T>
bool read_stored(int stream_id, int code, T* dst) {
  // The pattern reveals a get that reports success but leaves the buffer untouched. One differing
  // byte is enough to accept the record; one made up wholly of 0xA5 would count as absent.
  std::memset(dst, 0xA5, sizeof *dst);
  if (streamdb_get_control((unsigned)stream_id, code, (int)sizeof *dst, dst) != 0) return false;
  const auto* b = reinterpret_cast<const unsigned char*>(dst);
  for (size_t i = 0; i < sizeof *dst; i++)
    if (b[i] != 0xA5) return true;
  return false;
}

// Runs detached and may outlive the recorder, so it gets plain values and its own FIFO instead of
// the recorder's state. It owns copies and releases it on each return path. The element reads from
// copies and its muxed output arrives in ts, which the loop drains into the file.
void recording_task(int mux, int stream_id, block_fifo_t* copies) {
  video_encoder_params_t ve;
  record_params_t rp;
  if (!read_stored(stream_id, VEXA_REC_VIDEO_ENCODER, &ve) || !read_stored(stream_id, VEXA_REC_RECORD, &rp)) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux(%d) encoder or record parameters not stored; nothing written\n\r",
                    __FUNCTION__, __LINE__, mux);
    block_FifoRelease(copies);
    return;
  }
  ff_stream_open_t op{};
  op.protocol = FF_PROTOCOL_MPEGTS;
  op.use_block_pts = 1;
  op.fifo_in = copies;
  op.mux_id = mux;
  ff_stream_info_t v{};
  v.type = 0;
  v.id = 0;
  v.codec = ve.codec;
  v.width = ve.width;
  v.height = ve.height;
  op.streams.push_back(v);
  ff_stream_t* s = ff_stream_open(&op);
  block_fifo_t* ts = block_FifoNew();
  if (!s || !ts) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux(%d) output element did not open\n\r", __FUNCTION__, __LINE__, mux);
    if (s) s->close(s);
    if (ts) block_FifoRelease(ts);
    block_FifoRelease(copies);
    return;
  }
  // Connected before the start, so that the first muxed blocks already have somewhere to go.
  s->connect(s, ts);
  s->start(s);
  access_t* a = nullptr;
  bool open = false;
  int count = 0;
  int64_t fsize = 0;
  // Counts waits in a row that brought nothing while copies was empty; an arriving block resets
  // it. Before the file is open it takes twenty, giving the muxer time to produce its first
  // output; afterwards one is enough. A copy that yields no output therefore ends without creating
  // a file.
  int idle = 0;
  ff_counters_t cnt{};
  // strnlen bounds the read in case the stored path fills its array without a terminator.
  const std::string folder(rp.path, ::strnlen(rp.path, sizeof rp.path));
  for (;;) {
    block_t* b = block_FifoGetTimeout(ts, 100);
    if (!b) {
      // The copies are all muxed once the input is empty and nothing comes for a while.
      if (block_FifoCount(copies) == 0 && ++idle >= (open ? 1 : 20)) break;
      continue;
    }
    idle = 0;
    if (!open) {
      // Output is dropped until the first block with non-zero flags, so the file begins at that
      // block. The name is chosen only then, hence it carries the opening time and not the time of
      // the event.
      if (b->flags == 0) {
        block_Release(b);
        continue;
      }
      systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d p->mux_id(%d) p_address(%p)\n\r", __FUNCTION__, __LINE__, mux,
                      (void*)s);
      char name[512] = {};
      a = static_cast<access_t*>(std::calloc(1, sizeof(access_t)));
      if (!a) {
        block_Release(b);
        break;
      }
      a->buffer_size = 65536;
      a->mux_id = mux;
      if (open_event_file(a, folder, mux, rp.fn_mode, name, sizeof name) != 0) {
        systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux(%d) cannot open %s\n\r", __FUNCTION__, __LINE__, mux, name);
        block_Release(b);
        break;
      }
      open = true;
      systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d file_base_name(%s)\n\r", __FUNCTION__, __LINE__, name);
    }
    a->block_flags = (int32_t)b->flags;
    a->time_us = b->pts;
    const int w = file_io_write(a, b->p_buffer, (uint32_t)b->i_buffer);
    s->get_counters(s, &cnt);
    count++;
    fsize += b->i_buffer;
    block_Release(b);
    if (w < 0) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux(%d) write failed\n\r", __FUNCTION__, __LINE__, mux);
      break;
    }
  }
  if (a) {
    file_io_close(a, 1);
    std::free(a);
  }
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d exsit record. count(%d) ,fsize(%d) lsec(%d) ucount(%d) Ic(%d) Oc(%d) \n\r",
                  __FUNCTION__, __LINE__, count, (int)fsize, 0, 0, cnt.packets, cnt.chunks);
  // Each way out of the loop comes through here, also after a failed open or write. The element
  // holds pointers to both FIFOs, so it is disconnected, stopped and closed before they are
  // released.
  s->disconnect(s, ts);
  s->stop(s);
  s->close(s);
  block_FifoRelease(ts);
  block_FifoRelease(copies);
}

// The only thread that moves blocks through the memory. Each pass takes at most one block, then
// looks at the clock, so the timed wait on the input also limits how late an event or a stop is
// noticed when no video arrives.
void write_task(cymem_rec_t* r) {
  cymem_state* p = st_of(r);
  while (p->run.load() >= 1) {
    block_t* b = block_FifoGetTimeout(p->input, 100);
    // Taken after the wait, so that op_event_save is not held up while the input is idle.
    std::lock_guard<std::mutex> g(p->m);
    if (b) block_FifoPut(p->memory, b);
    // One write time is armed at a time; the next leaves the queue only after the current one has
    // been dealt with.
    if (p->target == -1 && !p->times.empty()) {
      p->target = p->times.front();
      p->times.pop_front();
    }
    if (p->target != -1 && now_s() >= p->target) {
      // Fixed before the loop, which puts each block back and so never empties the FIFO. Trimming
      // follows at the end of the pass, so this can be one above max_blocks.
      const int len = block_FifoCount(p->memory);
      systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d len(%d) next(%d) cQ(%d) \n\r", __FUNCTION__, __LINE__, len,
                      p->target, (int)p->times.size());
      block_fifo_t* copies = block_FifoNew();
      for (int i = 0; copies && i < len; i++) {
        block_t* m = block_FifoGet(p->memory);
        if (!m) break;
        block_t* c = cymem_deep_copy(m);
        // Taking from the front and putting back at the end turns the FIFO round once, which
        // leaves the order as it was. A block whose copy fails is missing from the file only, not
        // from the memory.
        block_FifoPut(p->memory, m);
        if (c) block_FifoPut(copies, c);
      }
      if (copies) {
        g_writers++;
        try {
          OS_StartThread("cymem_copy", [mux = p->mux, sid = p->stream_id, copies] {
            // An exception leaving a thread function would end the process; catching it here also
            // makes sure the count is lowered.
            try {
              recording_task(mux, sid, copies);
            } catch (...) {
              systemlog_print(SYSTEMLOG_ERROR, "%s.%d exception in recording task\n\r", __FUNCTION__, __LINE__);
            }
            g_writers--;
          }).detach();
        } catch (...) {
          // The task never started, so its count and the copies are still this thread's to undo.
          g_writers--;
          block_FifoRelease(copies);
        }
      }
      // Cleared even when no copy or task could be made: an event is tried once and not repeated.
      p->target = -1;
    }
    while (block_FifoCount(p->memory) > p->max_blocks) block_Release(block_FifoGet(p->memory));
  }
  std::printf("%s.%d EXSIT\n\r", __FUNCTION__, __LINE__);
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d EXIT AI_Record\n\r", __FUNCTION__, __LINE__);
}

// Starts do not nest: a second one returns 0 and changes nothing, so a single stop ends the task.
// Without an input FIFO it fails with -1.
int op_start(cymem_rec_t* r) {
  cymem_state* p = st_of(r);
  if (!p) return 0;
  if (p->run.load() != 0) {
    systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d AI_Record Allrady Started \n\r", __FUNCTION__, __LINE__);
    return 0;
  }
  if (!p->input) return -1;
  // Set before the thread exists, because write_task leaves at once if it finds 0.
  p->run = 1;
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d Start AI_Record\n\r", __FUNCTION__, __LINE__);
  try {
    p->thread = OS_StartThread("cymem_rec", [r] {
      try {
        write_task(r);
      } catch (...) {
        systemlog_print(SYSTEMLOG_ERROR, "%s.%d exception in write task\n\r", __FUNCTION__, __LINE__);
      }
    });
  } catch (...) {
    p->run = 0;
    return -1;
  }
  return 0;
}

// Returns once write_task has ended. The join also leaves the thread object free for a later
// start, since assigning to a joinable std::thread terminates the process. Write times still
// queued stay queued.
void op_stop(cymem_rec_t* r) {
  cymem_state* p = st_of(r);
  if (!p) return;
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d STOP AI_Record use_count(%d)\n\r", __FUNCTION__, __LINE__,
                  p->run.load());
  if (p->run.load() >= 1) p->run--;
  if (p->run.load() > 0) return;
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d STOP AI Record Wait task finished \n\r", __FUNCTION__, __LINE__);
  if (p->thread.joinable()) p->thread.join();
}

int op_event_save(cymem_rec_t* r) {
  cymem_state* p = st_of(r);
  if (!p) return 0;
  std::lock_guard<std::mutex> g(p->m);
  const int now = now_s();
  if (p->times.empty()) {
    // Waiting post seconds lets the memory fill with what follows the event, behind the seconds
    // kept from before it.
    p->times.push_back(now + p->post);
    systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d 2 next(%d)\n\r", __FUNCTION__, __LINE__, p->times.back());
  } else {
    const int last = p->times.back();
    // Spaced from the last queued time, not from now. With pre 10, post 10 and gap 5, a last time
    // of 100 gives max(115, 105) = 115; with gap 30 it gives 130.
    p->times.push_back(std::max(last + p->pre + p->post / 2, last + p->gap));
    systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d 1 next(%d)\n\r", __FUNCTION__, __LINE__, p->times.back());
  }
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d\n\r", __FUNCTION__, __LINE__);
  return 0;
}

// Joins the write task first, since it uses both the state and the memory. Events not yet written
// are dropped, but recording tasks already running finish on their own copies. The caller's
// pointer is set to null.
void op_close(cymem_rec_t*& r) {
  cymem_state* p = st_of(r);
  if (!p) return;
  op_stop(r);
  if (p->run.load() > 0) return;
  block_FifoRelease(p->memory);
  delete p;
  delete r;
  r = nullptr;
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d  close exit \n\r", __FUNCTION__, __LINE__);
}

// The element's operations, copied into each instance at open.
const cymem_rec_t kOps = {
    .start = op_start,
    .stop = op_stop,
    .event_save = op_event_save,
    .close = op_close,
};

}  // namespace

// Returns null for a null block, a negative length or a failed allocation. The attachment is not
// carried over. An empty payload still gets a one-byte buffer, and the length is set back to 0 at
// the end.
block_t* cymem_deep_copy(const block_t* b) {
  if (!b || b->i_buffer < 0) return nullptr;
  block_t* c = block_Alloc(b->i_buffer > 0 ? b->i_buffer : 1);
  if (!c) return nullptr;
  // Header words up to the attachment pointer, then the stream words.
  std::memcpy(static_cast<void*>(c), b, offsetof(block_t, p_attach));
  c->user_k = b->user_k;
  c->stream_id = b->stream_id;
  c->codec_id = b->codec_id;
  c->user_l = b->user_l;
  c->audio_bytes = b->audio_bytes;
  if (b->i_buffer > 0) std::memcpy(c->p_buffer, b->p_buffer, (size_t)b->i_buffer);
  c->i_buffer = b->i_buffer;
  return c;
}

cymem_rec_t* cymem_rec_open(cymem_rec_open_t* prm) {
  if (!prm) return nullptr;
  auto* r = new (std::nothrow) cymem_rec_t(kOps);
  auto* p = new (std::nothrow) cymem_state;
  // The FIFO is created last, only if both objects exist, so this path has no FIFO to release.
  if (!r || !p || !(p->memory = block_FifoNew())) {
    delete r;
    delete p;
    return nullptr;
  }
  p->mux = prm->mux;
  p->stream_id = prm->stream_id;
  p->input = prm->input;
  p->pre = prm->pre;
  p->post = prm->post;
  p->gap = prm->gap;
  video_capture_params_t vc;
  const int fps = read_stored(prm->stream_id, VEXA_REC_VIDEO_CAPTURE, &vc) ? vc.fps : 0;
  // Assumes one block per frame: 30 fps with pre 10 and post 5 keeps 450 blocks. Without a stored
  // capture record the cap is 0, and write_task empties the memory on each pass.
  p->max_blocks = fps * (prm->pre + prm->post);
  r->p_sys = p;
  return r;
}

int cymem_rec_pending(cymem_rec_t* r) {
  cymem_state* p = st_of(r);
  if (!p) return 0;
  std::lock_guard<std::mutex> g(p->m);
  // The armed target has already left the queue, so it is added to the count.
  return (int)p->times.size() + (p->target != -1 ? 1 : 0);
}

int cymem_rec_writers() { return g_writers.load(); }
