// Raw frame-ring recorder: a write thread copies frames from the input FIFO
// into a 512-aligned memory ring; a read thread per file drains it in whole
// blocks with direct, synchronous writes. Application mode runs the
// event-driven state machine that starts, keeps, pauses and ends files.
#include "raw_record/dma_ringbuf.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <mutex>
#include <numeric>
#include <thread>

#include "block.h"
#include "oslite.h"
#include "raw_copy.h"
#include "systemlog.h"
#include "os_thread.h"

namespace fs = std::filesystem;

namespace {

// Events that may wait for frames; more means nothing takes frames.
constexpr size_t kMaxPendingEvents = 64;

// Monotonic time, so setting the wall clock does not disturb the run and lap seconds. Only
// differences between two readings have a meaning.
int now_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int)ts.tv_sec;
}

// State of one recorder, reached through p_sys. op_start creates the write thread, which alone
// starts and joins the read threads, one per file. The state mutex may be held while the ring or
// name mutex is taken, never the other way round, and the read thread does not take the state
// mutex at all: the write thread can hold it while joining.
struct imp_t {
  // parameters
  int ring_blocks = 0;
  // In bytes; op_start insists on a multiple of 512, which the aligned ring and the direct writes
  // depend on.
  int block_size = 0;
  block_fifo_t* inp_q = nullptr;
  int mux_id = 0;
  int app = 0;
  int cyclic = 0;
  // The count in force for the file being written. user_frame_count holds the one from the latest
  // event and replaces it when a cyclic file starts, if it is at least 1.
  int frame_count = 0;
  int user_frame_count = 0;
  std::string root_dir, event_dir, file_name;

  // Serves as the run flag of the write thread: 1 while it should run, 0 to end it.
  std::atomic<int> start_count{0};
  std::thread write_thread, read_thread;
  std::atomic<bool> read_running{false};  // a read thread exists (started, not joined)
  std::atomic<bool> read_alive{false};    // the read thread still drains the ring

  // ring (ring mutex)
  uint8_t* ring = nullptr;
  size_t ring_size = 0;
  // The writer moves wr_off by whole frames, the reader moves rd_off by whole blocks. Equal
  // offsets can mean empty or full, and fill tells which.
  size_t wr_off = 0, rd_off = 0, fill = 0;
  std::mutex ring_mutex;
  bool writer_waiting = false, space_flag = false;
  std::condition_variable space_cv;
  // reader_waiting is also left true by a read thread that has ended or failed, so end_read_thread
  // need not poll for it.
  bool reader_waiting = false, data_flag = false;
  std::condition_variable data_cv;

  // application (state mutex)
  std::mutex state_mutex;
  int state = 0;
  int event = 0;  // the event being applied (0 between passes)
  // Every event a caller sent and the write thread has not applied yet,
  // oldest first, each with its own directory and frame count.
  std::deque<qrl_event_params_t> events;
  int pause = 0;
  std::atomic<int> keep{0};
  // event_dir and root_dir: the read thread reads them at its end while the
  // write thread may hold the state mutex to join it.
  std::mutex name_mutex;
  // The read thread goes on with its file while this is 1; clearing it ends the file.
  std::atomic<int> write_active{0};

  std::atomic<int> frame_size{0}, width{0}, height{0};
  std::atomic<int> start_time{0}, lap_time{0}, wraps{0};
  std::atomic<bool> ever_read{false};

  std::atomic<uint32_t> cnt_taken{0}, cnt_written{0};
  bool size_warned = false;
};

imp_t* sys_of(dma_ringbuf_t* r) { return r ? static_cast<imp_t*>(r->p_sys) : nullptr; }

// ---- read thread -----------------------------------------------------------

struct span_geometry {
  int g = 0;            // blocks of one whole-frame span (0: none known)
  int file_blocks = 0;  // blocks of the cyclic file (0: no wrap)
};

// Gives zeros while the frame size is unknown; read_task then asks again once data has arrived.
span_geometry geometry(int frame_count, int frame_size, int block_size) {
  span_geometry s;
  if (frame_size <= 0 || block_size <= 0) return s;
  // Smallest number of blocks that holds whole frames. A 1920x1080 frame has 4147200 bytes, or
  // 1012.5 blocks of 4096, so l is 2025 blocks, which is two frames.
  const long long l = std::lcm((long long)block_size, (long long)frame_size) / block_size;
  const long long m = (long long)frame_count * frame_size / block_size;
  // The file's blocks rounded up to a multiple of l. In the same example 100 frames give m 101250
  // and g 101250; 101 frames give m 102262 and g 103275.
  s.g = (int)(m <= l ? l : ((m + l - 1) / l) * l);
  s.file_blocks = (int)m;
  return s;
}

// Runs one file from open to close: it marks the directory busy, drains the ring in whole blocks
// until write_active is cleared, and in application mode finally keeps or deletes the file. Name
// and mode are copied at the start and used to the end.
void read_task(dma_ringbuf_t* r) {
  imp_t* p = sys_of(r);
  const std::string fn = p->file_name;
  const std::string dir = fs::path(fn).parent_path().string();
  const int cyclic = p->cyclic;
  raw_busy_add(dir, FileData{});
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG,
                  "%s.%d mux(%d)read_task fn(%s) path(%s) frame_count(%d) block_size(%d) wr_count(%d) bg_count(%d)\n\r",
                  __FUNCTION__, __LINE__, p->mux_id, fn.c_str(), dir.c_str(), p->frame_count, p->block_size,
                  raw_busy_write_count(), dma_ringbuff_bg_count());
  std::error_code ec;
  if (!dir.empty()) fs::create_directories(dir, ec);
  // O_DIRECT needs aligned memory, lengths and offsets. The ring is 512-aligned, and both the ring
  // offset and the file offset move in whole blocks.
  const int fd = fn.empty() ? -1 : ::open(fn.c_str(), O_WRONLY | O_CREAT | O_DIRECT | O_SYNC, 0640);
  if (fd < 0) {
    std::printf("%s.%d Error open file %s\n\r", __FUNCTION__, __LINE__, fn.c_str());
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d Error open file %s\n\r", __FUNCTION__, __LINE__, fn.c_str());
    raw_busy_remove(dir);
    std::lock_guard<std::mutex> g(p->ring_mutex);
    p->read_alive = false;
    // Makes the ended thread look like a waiting one, so end_read_thread joins it without delay.
    // With read_alive false, the writer woken below drops its frame instead of waiting for room.
    p->reader_waiting = true;
    p->space_flag = true;
    p->space_cv.notify_all();
    return;
  }
  span_geometry geo = geometry(p->frame_count, p->frame_size.load(), p->block_size);
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d max_lcm_in_file= (%d)\n\r", __FUNCTION__, __LINE__, geo.g);
  // Counted only after the open succeeded, which is why the failure path above takes back the busy
  // entry alone.
  raw_busy_write_add(1);
  p->start_time = now_seconds();
  p->lap_time = p->start_time.load();
  p->wraps = 0;
  p->ever_read = true;
  {
    std::lock_guard<std::mutex> g(p->ring_mutex);
    p->reader_waiting = false;
  }
  const size_t bs = (size_t)p->block_size;
  // All in blocks: lap counts the current pass through the file, span the blocks since the last
  // span boundary, span_pos is where the current span began, and file_pos_blocks is the next write
  // position.
  long long lap = 0, span = 0, span_pos = 0, last_span_pos = 0, last_span_len = 0, file_pos_blocks = 0;
  bool wrapped = false;
  bool write_error_logged = false;
  // Tested only after the inner loop has drained every whole block it found, so clearing the flag
  // does not cut a drain short.
  while (p->write_active.load()) {
    for (;;) {
      size_t off;
      {
        std::lock_guard<std::mutex> g(p->ring_mutex);
        // A remainder below one block waits in the ring for the next frame to complete it.
        if (p->fill < bs) break;
        off = p->rd_off;
      }
      // The frame size is known once the first frame reached the ring.
      if (geo.g == 0) geo = geometry(p->frame_count, p->frame_size.load(), p->block_size);
      // Written without the ring mutex, so the writer can go on meanwhile. These bytes stay put
      // because they count in fill until the write is over, and only this thread moves rd_off.
      const ssize_t w = ::pwrite(fd, p->ring + off, bs, (off_t)(file_pos_blocks * (long long)bs));
      if (w != (ssize_t)bs && !write_error_logged) {
        // One log line per file. The position advances after a failed write too, so later blocks
        // keep their places.
        write_error_logged = true;
        systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux_id(%d) write error on %s errno(%d)\n\r", __FUNCTION__, __LINE__,
                        p->mux_id, fn.c_str(), w < 0 ? errno : ENOSPC);
      }
      file_pos_blocks++;
      lap++;
      if (cyclic) {
        span++;
        if (geo.g > 0 && span >= geo.g) {
          last_span_len = span;
          last_span_pos = span_pos;
          // Start of the next span, wrapped to the file's length. With g 103275 and 102262 file
          // blocks, the span after the one at 0 starts at block 1013.
          span_pos = geo.file_blocks > 0 ? (span_pos + geo.g) % geo.file_blocks : span_pos + geo.g;
          span = 0;
        }
      }
      {
        std::lock_guard<std::mutex> g(p->ring_mutex);
        // Only now does the block's room become free for the writer.
        p->fill -= bs;
        p->rd_off = (p->rd_off + bs) % p->ring_size;
        if (p->writer_waiting) {
          p->space_flag = true;
          p->space_cv.notify_all();
        }
      }
      if (cyclic && geo.file_blocks > 0 && lap >= geo.file_blocks) {
        p->lap_time = now_seconds();
        // After file_blocks blocks a cyclic file starts over and overwrites its oldest data; a
        // linear file just grows.
        file_pos_blocks = 0;
        p->wraps++;
        wrapped = true;
        lap = 0;
      }
    }
    std::unique_lock<std::mutex> g(p->ring_mutex);
    // Frames may have arrived since the inner loop looked. The writer signals only a waiting
    // reader, so without this check that data would sit until the timeout.
    if (p->fill >= bs) continue;
    p->data_flag = false;
    p->reader_waiting = true;
    // The state machine clears write_active without a signal; the 100 ms limit is how this thread
    // notices.
    p->data_cv.wait_for(g, std::chrono::milliseconds(100), [p] { return p->data_flag || !p->write_active.load(); });
    p->reader_waiting = false;
  }
  {
    std::lock_guard<std::mutex> g(p->ring_mutex);
    // Stays true after the thread has ended, so end_read_thread finds it at once.
    p->reader_waiting = true;
    p->read_alive = false;
  }
  ::close(fd);
  if (p->app) {
    // The exchange consumes the request, so the next file does not inherit it. Without a request a
    // cyclic file is deleted, while a linear one stays where it was written.
    if (p->keep.exchange(0)) {
      raw_copy_job_t job;
      job.src = fn;
      {
        std::lock_guard<std::mutex> g(p->name_mutex);
        job.dst = p->root_dir + "/" + p->event_dir + "/video_mux" + std::to_string(p->mux_id + 1) + ".yuv";
      }
      job.file_bytes = (uint64_t)geo.file_blocks * bs;
      if (!wrapped) job.file_bytes = std::max<uint64_t>(job.file_bytes, (uint64_t)file_pos_blocks * bs);
      // Covers the last complete span plus the blocks of the unfinished one after it, counted from
      // the start of that complete span. Before any span is complete this is simply everything
      // from block 0.
      job.span_bytes = (uint64_t)bs * (uint64_t)(span + last_span_len);
      job.span_start = (uint64_t)bs * (uint64_t)last_span_pos;
      job.frame_size = p->frame_size.load();
      job.wrapped = wrapped ? 1 : 0;
      job.mux = p->mux_id;
      raw_keep_file(job);
    } else if (cyclic) {
      ::unlink(fn.c_str());
      std::printf("%s.%d mux_id(%d) DELETE (%s)\n\r", __FUNCTION__, __LINE__, p->mux_id, fn.c_str());
      systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d mux_id(%d) DELETE (%s)\n\r", __FUNCTION__, __LINE__, p->mux_id,
                      fn.c_str());
    }
  }
  raw_busy_write_add(-1);
  raw_busy_remove(dir);
  std::printf("%s.%d mux_id(%d) exit read task cmode(%d) busyc(%d)\n\r", __FUNCTION__, __LINE__, p->mux_id, cyclic,
              raw_busy_write_count());
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d mux_id(%d) exit read task cmode(%d) wr_count(%d) bg_count(%d)\n\r",
                  __FUNCTION__, __LINE__, p->mux_id, cyclic, raw_busy_write_count(), dma_ringbuff_bg_count());
}

// The previous read thread must have been joined, because assigning to a std::thread that is still
// joinable terminates the program.
void start_read_thread(dma_ringbuf_t* r) {
  imp_t* p = sys_of(r);
  {
    std::lock_guard<std::mutex> g(p->ring_mutex);
    p->reader_waiting = false;
    p->data_flag = false;
  }
  // Set before the thread exists; otherwise the writer could find it false and drop the first
  // frames.
  p->read_alive = true;
  p->read_running = true;
  p->read_thread = OS_StartThread("ring_read", [r] {
    try {
      read_task(r);
    } catch (...) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d exception in read task\n\r", __FUNCTION__, __LINE__);
      imp_t* q = sys_of(r);
      std::lock_guard<std::mutex> g(q->ring_mutex);
      // The same flags as after a normal end; without them the writer would keep waiting on a full
      // ring for a reader that is gone.
      q->read_alive = false;
      q->reader_waiting = true;
    }
  });
}

// Ends the running read thread: waits (about 2 s at most) for it to reach its
// wait, then wakes and joins it. write_active is already clear.
void end_read_thread(imp_t* p, bool empty_ring, const char* late_text) {
  if (!p->read_running) return;
  int i = 0;
  for (; i < 2001; i++) {
    {
      std::lock_guard<std::mutex> g(p->ring_mutex);
      if (p->reader_waiting) break;
    }
    OS_MSleep(1);
  }
  // Running out of passes is only logged. The join below still waits for as long as the thread
  // needs.
  if (i == 2001) {
    std::printf(late_text, __FUNCTION__, __LINE__, 2001);
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d Worng State wait read task %d\n\r", __FUNCTION__, __LINE__, 2001);
  }
  {
    std::lock_guard<std::mutex> g(p->ring_mutex);
    // Leftover bytes are dropped so that the next file begins with a whole frame at ring offset 0.
    // When the write thread itself ends, the ring is freed right afterwards and this is not
    // needed.
    if (empty_ring) {
      p->fill = p->wr_off = p->rd_off = 0;
      p->space_flag = false;
    }
    p->data_flag = true;
    p->data_cv.notify_all();
  }
  if (p->read_thread.joinable()) p->read_thread.join();
  p->read_running = false;
  std::lock_guard<std::mutex> g(p->ring_mutex);
  p->reader_waiting = false;
}

// ---- application state machine -----------------------------------------------

int8_t g_tmp_state[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
// Last logged pair per slot; -1 matches no state, so the first call prints.
int8_t g_tmp_event[8] = {-1, -1, -1, -1, -1, -1, -1, -1};

// Called for every frame, so it prints only when the state or event differs from the last one
// logged. The slot is the low three bits of mux_id: 8 shares slot 0.
void log_state(imp_t* p) {
  const int slot = p->mux_id & 7;
  std::lock_guard<std::mutex> g(raw_globals_mutex());
  if (g_tmp_state[slot] != p->state || g_tmp_event[slot] != p->event) {
    g_tmp_state[slot] = (int8_t)p->state;
    g_tmp_event[slot] = (int8_t)p->event;
    std::printf("%s.%d mux(%d) state(%d) event(%d)\n\r", __FUNCTION__, __LINE__, p->mux_id, p->state, p->event);
    systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d mux(%d) state(%d) event(%d)\n\r", __FUNCTION__, __LINE__,
                    p->mux_id, p->state, p->event);
  }
}

// The states that end or restart the file one frame after their event.
bool in_transition(int state) { return state == QRL_STOPPING || state == QRL_KEEP_RESTART; }

// Applies p->event in state 0, 1 or 2.
void apply_event(dma_ringbuf_t* r) {
  imp_t* p = sys_of(r);
  const bool running = p->read_running.load();
  switch (p->state) {
    case QRL_IDLE:
      if (p->event == QRL_EV_START_CYCLIC && !running) {
        std::string root;
        {
          std::lock_guard<std::mutex> g(p->name_mutex);
          root = p->root_dir;
        }
        std::string n = random_file_name(root, p->mux_id + 1);
        // Without a name the state stays idle and the event is used up.
        if (!n.empty()) {
          p->file_name = n;
          p->cyclic = 1;
          // Has to be 1 before the thread starts, since the read loop tests it first.
          p->write_active = 1;
          p->state = QRL_CYCLIC;
          if (p->user_frame_count >= 1) p->frame_count = p->user_frame_count;
          std::printf("%s.%d start read task fc(%d) ufc(%d)\n\r", __FUNCTION__, __LINE__, p->frame_count,
                      p->user_frame_count);
          systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d start read task fc(%d) ufc(%d)\n\r", __FUNCTION__,
                          __LINE__, p->frame_count, p->user_frame_count);
          start_read_thread(r);
        }
      } else if (p->event == QRL_EV_START_LINEAR && !running) {
        p->cyclic = 0;
        {
          std::lock_guard<std::mutex> g(p->name_mutex);
          p->file_name = p->root_dir + "/" + p->event_dir + "/video_mux" + std::to_string(p->mux_id + 1) + ".yuv";
        }
        p->write_active = 1;
        p->state = QRL_LINEAR;
        start_read_thread(r);
      }
      break;
    case QRL_CYCLIC:
      if (p->event == QRL_EV_STOP && running) {
        // Only announces the end. qrl_application joins the thread with the next frame and then
        // goes to idle.
        p->state = QRL_STOPPING;
        p->keep = 0;
        p->write_active = 0;
        // Otherwise the next recording would begin paused.
        p->pause = 0;
      } else if (p->event == QRL_EV_STOP_KEEP && running) {
        p->state = QRL_STOPPING;
        // Set before write_active is cleared: the read thread looks at keep as soon as it has left
        // its loop.
        p->keep = 1;
        p->write_active = 0;
        p->pause = 0;
      } else if (p->event == QRL_EV_KEEP_CONTINUE && running) {
        p->cyclic = 1;
        // The next frame joins the read thread and starts a new cyclic file; the pause flag is
        // left as it is.
        p->state = QRL_KEEP_RESTART;
        p->keep = 1;
        p->write_active = 0;
      } else if (p->event == QRL_EV_PAUSE) {
        p->pause = 1;
        std::printf("pause \n\r");
      } else if (p->event == QRL_EV_RESUME) {
        p->pause = 0;
        std::printf("resume \n\r");
      }
      break;
    case QRL_LINEAR:
      // The keep events have no branch here, as a linear file is not deleted at its end.
      if (p->event == QRL_EV_STOP) {
        p->state = QRL_STOPPING;
        p->write_active = 0;
        p->pause = 0;
      } else if (p->event == QRL_EV_PAUSE) {
        p->pause = 1;
      } else if (p->event == QRL_EV_RESUME) {
        p->pause = 0;
      }
      break;
    default:
      break;
  }
}

// Runs under the state mutex with the frame just taken. A stop or a keep
// takes effect with the frame after its event; the events sent meanwhile
// wait for it and are then applied in the order they came.
void qrl_application(dma_ringbuf_t* r) {
  imp_t* p = sys_of(r);
  p->event = 0;
  if (in_transition(p->state)) {
    log_state(p);
    const bool running = p->read_running.load();
    if (p->state == QRL_STOPPING) {
      if (running) end_read_thread(p, true, "%s.%d ERORR Worng State wait read task %d\n\r");
      p->state = QRL_IDLE;
    } else if (running) {
      end_read_thread(p, true, "%s.%d ERROR Worng State wait read task %d\n\r");
      // Raised again only after the join; earlier, the old read thread could see 1 and go on with
      // its file.
      p->write_active = 1;
      p->state = QRL_CYCLIC;
      {
        std::lock_guard<std::mutex> g(p->name_mutex);
        p->file_name = random_file_name(p->root_dir, p->mux_id + 1);
      }
      if (p->user_frame_count >= 1) p->frame_count = p->user_frame_count;
      start_read_thread(r);
    }
  }
  // Stops at an event that opens a transition. With stop and start-cyclic queued, frame n applies
  // the stop; frame n+1 joins the read thread, reaches idle and applies the start.
  while (!p->events.empty() && !in_transition(p->state)) {
    qrl_event_params_t ev = std::move(p->events.front());
    p->events.pop_front();
    p->event = ev.ev_id;
    {
      std::lock_guard<std::mutex> g(p->name_mutex);
      // Comes before apply_event, which builds the linear name from it. The ending read thread
      // also reads it for a kept file; since later events wait until that thread is joined, it
      // still finds the keep event's directory.
      p->event_dir = ev.dir;
    }
    p->user_frame_count = ev.fc;
    log_state(p);
    apply_event(r);
  }
  p->event = 0;
  log_state(p);
}

// The state and pause flag a caller has asked for: the current ones with
// the events still waiting for a frame applied, and a stop or a keep that
// waits for its frame counted as done (stopped, or cycling again).
void settled_state(const imp_t* p, int* state, int* pause) {
  // Works on copies, so asking changes nothing. In the cyclic state with stop and start-linear
  // pending, the answer is linear and not paused.
  int s = p->state, pz = p->pause;
  if (s == QRL_STOPPING) s = QRL_IDLE;
  if (s == QRL_KEEP_RESTART) s = QRL_CYCLIC;
  for (const qrl_event_params_t& ev : p->events) {
    switch (s) {
      case QRL_IDLE:
        if (ev.ev_id == QRL_EV_START_CYCLIC) s = QRL_CYCLIC;
        if (ev.ev_id == QRL_EV_START_LINEAR) s = QRL_LINEAR;
        break;
      case QRL_CYCLIC:
      case QRL_LINEAR:
        // Like apply_event, this ignores a stop-and-keep while linear.
        if (ev.ev_id == QRL_EV_STOP || (s == QRL_CYCLIC && ev.ev_id == QRL_EV_STOP_KEEP)) {
          s = QRL_IDLE;
          pz = 0;
        } else if (ev.ev_id == QRL_EV_PAUSE) {
          pz = 1;
        } else if (ev.ev_id == QRL_EV_RESUME) {
          pz = 0;
        }
        break;
      default:
        break;
    }
  }
  *state = s;
  *pause = pz;
}

// ---- write thread ------------------------------------------------------------

void write_task(dma_ringbuf_t* r) {
  imp_t* p = sys_of(r);
  OS_SetTaskPriority(pthread_self(), 2);
  std::printf("%s.%d write_task**********app(%d)\n\r", __FUNCTION__, __LINE__, p->app);
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d write_task**********app(%d)\n\r", __FUNCTION__, __LINE__, p->app);
  p->ring_size = (size_t)p->ring_blocks * (size_t)p->block_size;
  // aligned_alloc expects a size that is a multiple of the alignment, which the 512 rule for
  // block_size guarantees.
  p->ring = static_cast<uint8_t*>(std::aligned_alloc(512, p->ring_size));
  if (!p->ring) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux(%d) no memory for the ring\n\r", __FUNCTION__, __LINE__, p->mux_id);
    return;
  }
  {
    std::lock_guard<std::mutex> g(p->ring_mutex);
    p->wr_off = p->rd_off = p->fill = 0;
  }
  p->cnt_taken = 0;
  p->cnt_written = 0;
  // Outside application mode the single file opens before any frame has come, so its geometry is
  // worked out later, in the read loop.
  if (!p->app) {
    p->write_active = 1;
    start_read_thread(r);
  }
  while (p->start_count.load() >= 1) {
    // The time limit lets the loop notice a cleared start_count when no frames arrive.
    block_t* b = block_FifoGetTimeout(p->inp_q, 100);
    if (!b) continue;
    p->cnt_taken++;
    if (p->app) {
      bool drop;
      {
        std::lock_guard<std::mutex> g(p->state_mutex);
        // Runs even for frames that are then dropped, so a start or resume can take effect while
        // idle or paused.
        qrl_application(r);
        drop = p->state == QRL_IDLE || p->pause;
      }
      if (drop) {
        block_Release(b);
        continue;
      }
    }
    // Two bytes per pixel: 1920x1080 gives 4147200.
    const size_t fsz = (size_t)b->width * (size_t)b->height * 2;
    // A frame larger than the ring could never fit, and the wait for room below would not end
    // while the reader lives.
    if (b->width <= 0 || b->height <= 0 || (size_t)b->i_buffer != fsz || fsz > p->ring_size) {
      if (!p->size_warned) {
        p->size_warned = true;
        systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux(%d) frame of %d bytes is not %dx%d 16-bit 4:2:2; dropped\n\r",
                        __FUNCTION__, __LINE__, p->mux_id, b->i_buffer, b->width, b->height);
      }
      block_Release(b);
      continue;
    }
    // Published before the frame enters the ring, so a reader that finds data can compute the
    // geometry.
    p->frame_size = (int)fsz;
    p->width = b->width;
    p->height = b->height;
    bool stored = false;
    {
      std::unique_lock<std::mutex> g(p->ring_mutex);
      // A full ring waits for the read thread; without one (its file could
      // not be opened) the frame cannot go anywhere and is dropped.
      while (p->ring_size - p->fill < fsz && p->read_alive.load() && p->start_count.load() >= 1) {
        p->writer_waiting = true;
        p->space_flag = false;
        p->space_cv.wait_for(g, std::chrono::milliseconds(100), [p] { return p->space_flag; });
        p->writer_waiting = false;
      }
      stored = p->ring_size - p->fill >= fsz && p->read_alive.load();
    }
    if (stored) {
      // Copied without the ring mutex: only this thread moves wr_off, and the reader can only add
      // room. In a ring of 8192 bytes with wr_off 6144, a frame of 4096 puts 2048 at the end and
      // 2048 at the start, leaving wr_off at 2048.
      const size_t first = std::min(fsz, p->ring_size - p->wr_off);
      std::memcpy(p->ring + p->wr_off, b->p_buffer, first);
      if (first < fsz) std::memcpy(p->ring, b->p_buffer + first, fsz - first);
      std::lock_guard<std::mutex> g(p->ring_mutex);
      p->wr_off = (p->wr_off + fsz) % p->ring_size;
      // Raised only after the copy, so the reader cannot take bytes that are not there yet.
      p->fill += fsz;
      if (p->reader_waiting) {
        p->data_flag = true;
        p->data_cv.notify_all();
      }
    }
    block_Release(b);
    if (stored) p->cnt_written++;
  }
  // Cleared first, as end_read_thread expects; the ring can be freed only when the read thread has
  // been joined.
  p->write_active = 0;
  end_read_thread(p, false, "%s.%d ERROR Worng State wait read task %d\n\r");
  std::free(p->ring);
  p->ring = nullptr;
  std::printf("%s.%d exit write task\n\r", __FUNCTION__, __LINE__);
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d exit write task\n\r", __FUNCTION__, __LINE__);
}

// ---- operations ----------------------------------------------------------------

int op_start(dma_ringbuf_t* r) {
  imp_t* p = sys_of(r);
  if (!p) return 0;
  if (p->start_count.load() >= 1) {
    systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d Allrady Started \n\r", __FUNCTION__, __LINE__);
    return 0;
  }
  if (!p->inp_q) {
    // The write thread cannot run without frames to take.
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux(%d) no input FIFO\n\r", __FUNCTION__, __LINE__, p->mux_id);
    return -1;
  }
  if (p->block_size <= 0 || p->block_size % 512 != 0 || p->ring_blocks <= 0) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux(%d) bad ring geometry blocks(%d) size(%d)\n\r", __FUNCTION__, __LINE__,
                    p->mux_id, p->ring_blocks, p->block_size);
    return -1;
  }
  // Set before the thread starts, since its loop ends on 0; taken back below if the thread cannot
  // be created.
  p->start_count = 1;
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d Start\n\r", __FUNCTION__, __LINE__);
  try {
    p->write_thread = OS_StartThread("ring_write", [r] {
      try {
        write_task(r);
      } catch (...) {
        systemlog_print(SYSTEMLOG_ERROR, "%s.%d exception in write task\n\r", __FUNCTION__, __LINE__);
      }
    });
  } catch (...) {
    p->start_count = 0;
    return -1;
  }
  return 0;
}

// Only queues the event. The write thread applies it with the next frame it takes, so without
// frames nothing changes.
void op_event(dma_ringbuf_t* r, qrl_event_params_t& ev) {
  imp_t* p = sys_of(r);
  if (!p) return;
  std::lock_guard<std::mutex> g(p->state_mutex);
  // A recorder that takes no frames applies nothing: the oldest event goes
  // when the queue is full, so it cannot grow without end.
  if (p->events.size() >= kMaxPendingEvents) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux_id(%d) %d events wait for frames, ev_id(%d) dropped\n\r", __FUNCTION__,
                    __LINE__, p->mux_id, (int)p->events.size(), p->events.front().ev_id);
    p->events.pop_front();
  }
  p->events.push_back(ev);
  std::printf("%s.%d mux_id(%d) ev_id(%d) dir(%s) fc(%d)\n\r", __FUNCTION__, __LINE__, p->mux_id, ev.ev_id,
              ev.dir.c_str(), ev.fc);
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d RAW_REC mux_id(%d) ev_id(%d) dir(%s) fc(%d) wr_c(%d) bg_c(%d)\n\r",
                  __FUNCTION__, __LINE__, p->mux_id, ev.ev_id, ev.dir.c_str(), ev.fc, raw_busy_write_count(),
                  dma_ringbuff_bg_count());
}

void op_get_state(dma_ringbuf_t* r, qrl_status_t& st) {
  imp_t* p = sys_of(r);
  if (!p) return;
  std::lock_guard<std::mutex> g(p->state_mutex);
  const int now = now_seconds();
  // Reports what has been asked for, not only what has been applied, so a caller sees the effect
  // of its own event at once.
  settled_state(p, &st.state, &st.paused);
  st.copy_jobs = dma_ringbuff_bg_count();
  st.wraps = p->wraps;
  // Counted from the latest file opened, and it runs on after that file has ended; 0 until a first
  // file was opened.
  st.run_seconds = p->ever_read ? now - p->start_time : 0;
  st.lap_seconds = p->ever_read ? now - p->lap_time : 0;
  st.width = p->width;
  st.height = p->height;
  st.online_copy = dma_ringbuff_online_copy_flag();
  st.file_name = p->file_name;
}

void op_get_busy_files_list(dma_ringbuf_t*, raw_busy_files_t& out) { raw_busy_copy(out); }

void op_stop(dma_ringbuf_t* r) {
  imp_t* p = sys_of(r);
  if (!p || p->start_count.load() < 1) return;
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d STOP \n\r", __FUNCTION__, __LINE__);
  p->start_count = 0;
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d Wait task finished\n\r", __FUNCTION__, __LINE__);
  // The write thread ends its read thread before it returns, so after this join neither is
  // running.
  if (p->write_thread.joinable()) p->write_thread.join();
}

int op_close(dma_ringbuf_t*& r) {
  if (!r) return 0;
  // Both threads use the objects deleted next, so they have to end first.
  op_stop(r);
  delete sys_of(r);
  delete r;
  r = nullptr;
  std::printf("%s.%d close exit \n\r", __FUNCTION__, __LINE__);
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d RAW_REC close exit \n\r", __FUNCTION__, __LINE__);
  return 0;
}

void op_set_multi_player(dma_ringbuf_t*, int value) { raw_set_multi_player(value); }
void op_set_online_copy_flag(dma_ringbuf_t*, int value) { raw_set_online_copy_flag(value); }

void op_get_counters(dma_ringbuf_t* r, uint32_t* dst) {
  imp_t* p = sys_of(r);
  if (!p || !dst) return;
  dst[0] = p->cnt_taken;
  // Counts frames stored in the ring, not on disk; the difference to the first word includes
  // frames dropped while idle or paused. dst needs room for three words.
  dst[1] = p->cnt_written;
  dst[2] = 0;
}

// The new root also applies to files that the state machine names or keeps from now on.
void op_offline_copy(dma_ringbuf_t* r, const std::string& path) {
  imp_t* p = sys_of(r);
  if (!p) return;
  {
    std::lock_guard<std::mutex> g(p->name_mutex);
    p->root_dir = path;
  }
  raw_start_offline_copy(path);
}

void op_get_copy_status(dma_ringbuf_t*, qrl_copy_status_t& st) { raw_get_copy_status(st); }

}  // namespace

// Takes the oldest waiting event away from the write thread, which then will not apply it. Returns
// 1 with ev filled, or 0 when nothing waits.
int dma_ringbuff_take_event(dma_ringbuf_t* r, qrl_event_params_t& ev) {
  imp_t* p = sys_of(r);
  if (!p) return 0;
  std::lock_guard<std::mutex> g(p->state_mutex);
  if (p->events.empty()) return 0;
  ev = std::move(p->events.front());
  p->events.pop_front();
  return 1;
}

namespace {

// The element's operations, copied into each instance at open.
const dma_ringbuf_t kOps = {
    .start = op_start,
    .event = op_event,
    .get_state = op_get_state,
    .get_busy_files_list = op_get_busy_files_list,
    .stop = op_stop,
    .close = op_close,
    .set_multi_player = op_set_multi_player,
    .set_online_copy_flag = op_set_online_copy_flag,
    .get_counters = op_get_counters,
    .offline_copy = op_offline_copy,
    .get_copy_status = op_get_copy_status,
};

}  // namespace

// Only builds the instance; threads, ring and file come with start. The result belongs to the
// caller until its close operation deletes it.
dma_ringbuf_t* open_dma_ringbuff(dma_ringbuf_params_t* prm) {
  if (!prm) return nullptr;
  auto* r = new (std::nothrow) dma_ringbuf_t(kOps);
  auto* p = new (std::nothrow) imp_t;
  if (!r || !p) {
    delete r;
    delete p;
    return nullptr;
  }
  p->ring_blocks = prm->ring_blocks;
  p->block_size = prm->block_size;
  p->inp_q = prm->fifo_in;
  p->mux_id = prm->mux_id;
  p->app = prm->app;
  p->cyclic = prm->cyclic;
  p->frame_count = prm->frame_count;
  p->user_frame_count = prm->frame_count;
  p->root_dir = prm->root_dir;
  p->event_dir = prm->event_dir;
  // In application mode the state machine chooses the name when a file starts.
  p->file_name = prm->app ? std::string() : prm->file_name;
  p->state = prm->state;
  // An initial event joins the queue like one from a caller and is applied with the first frame.
  if (prm->event != 0) {
    qrl_event_params_t ev;
    ev.ev_id = prm->event;
    ev.dir = prm->event_dir;
    ev.fc = prm->frame_count;
    p->events.push_back(ev);
  }
  r->p_sys = p;
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d RAW_REC MUX(%d) \n\r", __FUNCTION__, __LINE__, prm->mux_id);
  return r;
}

// Nothing here is random: the name is the current UTC time to the second plus the mux number, in a
// directory per mux. The path is only composed; read_task creates the directory.
std::string random_file_name(const std::string& root_dir, int mux) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  if (!gmtime_r(&t, &tm)) return "";
  char b[64];
  std::snprintf(b, sizeof b, "D%04d_%02d_%02dT%02d_%02d_%02d_mux%d.yuv", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, mux);
  return root_dir + "/mux" + std::to_string(mux) + "/" + b;
}
