// Picture-in-picture composition element.
#include "pip/pip_mux.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "block.h"
#include "ipu.h"
#include "oslite.h"
#include "systemlog.h"

namespace {

// Longest wait for an input frame in ms, and so the longest the idle task takes to see that run
// was cleared if nothing wakes it.
constexpr int kTakeMs = 100;
// Byte value that new picture buffers are filled with, so a quarter no channel has drawn into
// shows an even area instead of leftover memory.
constexpr int kFill = 128;

// The output lists of every element.
std::mutex g_out_mutex;

// State shared by the composition task and its callers. The task takes frames from input, draws
// them into the current buffer and hands that buffer to outputs. The sizes and ids are set at open
// and then just read; run and the counters are atomic because the task and other threads use them
// together.
struct pip_state_t {
  block_fifo_t* input = nullptr;
  std::vector<block_fifo_t*> outputs;  // guarded by g_out_mutex
  std::atomic<int> run{0};
  OS_TASK task = 0;
  int32_t mux_mask = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t mux_id = 0;
  int32_t reserved = 0;
  std::atomic<uint32_t> in_frames{0}, drawn{0}, outputs_made{0}, dropped{0};
};

pip_state_t* st(pip_mux_t* p) { return static_cast<pip_state_t*>(p->state); }

// Scales the whole frame into its quarter of `dst`; 0 or -1.
int draw_quarter(void* h, const block_t* f, const ipu_buff_t* dst, const pip_state_t* s) {
  // The 2D engine call takes a 32-bit physical address, so a larger one would be truncated by the
  // cast below. Frames refused here are counted as dropped.
  if (f->phys_addr == 0 || f->phys_addr > UINT32_MAX || f->width <= 0 || f->height <= 0) return -1;
  const pip_quarter_t q = pip_mux_quarter(f->mux_id, s->width, s->height);
  ipu_dim_t sd{f->fourcc, static_cast<uint32_t>(f->width), static_cast<uint32_t>(f->height), 0, 0,
               static_cast<uint32_t>(f->width), static_cast<uint32_t>(f->height)};
  // The destination is described as the full picture with the quarter as a window in it, in the
  // frame's own pixel format: the blit scales but is not asked to convert.
  ipu_dim_t dd{f->fourcc, static_cast<uint32_t>(s->width), static_cast<uint32_t>(s->height), static_cast<uint32_t>(q.x),
               static_cast<uint32_t>(q.y), static_cast<uint32_t>(q.w), static_cast<uint32_t>(q.h)};
  return ipu_resize(h, static_cast<uint32_t>(f->phys_addr), &sd, dst->buf_paddr, &dd, 0);
}

// Hands the current buffer on to every output holding fewer than 2 blocks;
// true when at least one took it.
bool hand_on(pip_state_t* s, const ipu_buff_t* buf, const block_t* f) {
  // Held over all the outputs, so a FIFO gets nothing more from this element once op_disconnect
  // has returned.
  std::lock_guard<std::mutex> g(g_out_mutex);
  bool any = false;
  for (block_fifo_t* out : s->outputs) {
    if (block_FifoCount(out) >= PIP_MUX_MAX_QUEUED) continue;
    block_t* b = block_Alloc(0);
    if (!b) continue;
    b->phys_addr = buf->buf_paddr;
    b->p_buffer = static_cast<uint8_t*>(buf->buf_vaddr);
    // Format, time and user fields come from the frame that triggered this output, not from the
    // other quarters.
    b->fourcc = f->fourcc;
    b->user_e = f->user_e;
    b->pts = f->pts;
    b->user_k = f->user_k;
    b->width = s->width;
    b->height = s->height;
    // Two bytes per pixel, the same formula the buffers are allocated with: 1280 x 720 gives
    // 1843200.
    b->i_buffer = s->width * s->height * 2;
    b->mux_id = s->mux_id;
    b->stream_id = 0;
    block_FifoPut(out, b);
    any = true;
  }
  return any;
}

void run_task(pip_state_t* s) {
  const int qw = s->width / 2, qh = s->height / 2;
  std::printf("%s.%d mux_id(%d) w(%d),h(%d)->pip(%d),h(%d) \n\r", "pip_mux_task", __LINE__, s->mux_id, s->width,
              s->height, qw, qh);
  void* h = ipu_open();
  std::vector<ipu_buff_t*> bufs;
  const int size = s->width * s->height * 2;
  for (int i = 0; h && i < PIP_MUX_BUFFERS; ++i) {
    ipu_buff_t* b = ipu_alloc(size, 1);
    if (!b) break;
    std::memset(b->buf_vaddr, kFill, static_cast<size_t>(size));
    bufs.push_back(b);
  }
  // All or nothing: the allocation loop stops at the first failure, so a short list means the ring
  // of buffers is incomplete.
  if (!h || bufs.size() != PIP_MUX_BUFFERS) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux_id(%d) no 2D engine or picture buffers (%zu)\n\r", __FUNCTION__,
                    __LINE__, s->mux_id, bufs.size());
    // Frames keep arriving until the element is stopped: give them back.
    while (s->run.load()) block_Release(block_FifoGetTimeout(s->input, kTakeMs));
  } else {
    size_t cur = 0;
    bool clock_started = false;
    uint32_t last = 0;
    while (s->run.load()) {
      block_t* f = block_FifoGetTimeout(s->input, kTakeMs);
      if (!f) continue;
      s->in_frames++;
      // The interval runs from the first frame, not from the task's start, so the first output has
      // at least 30 ms in which to gather other channels.
      if (!clock_started) {
        last = OS_GetKHClock();
        clock_started = true;
      }
      if (draw_quarter(h, f, bufs[cur], s) == 0) {
        s->drawn++;
      } else {
        s->dropped++;
      }
      const uint32_t now = OS_GetKHClock();
      // Unsigned subtraction stays right when the clock wraps: last 4294967290 and now 24 differ
      // by 30, so the output is due.
      if (now - last >= static_cast<uint32_t>(PIP_MUX_OUTPUT_MS)) {
        last = now;
        if (hand_on(s, bufs[cur], f)) s->outputs_made++;
        // Moves on even if no output took the buffer.
        cur = (cur + 1) % bufs.size();
      }
      // Released last, because hand_on still reads the frame's fields.
      block_Release(f);
    }
  }
  // Blocks already handed on hold plain addresses into these buffers and do not keep them alive.
  for (ipu_buff_t*& b : bufs) ipu_free(b);
  if (h) ipu_close(h);
}

void* task_entry(void* arg) {
  auto* s = static_cast<pip_state_t*>(arg);
  try {
    run_task(s);
  } catch (...) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux_id(%d) composition task failed\n\r", __FUNCTION__, __LINE__, s->mux_id);
  }
  return nullptr;
}

int op_start(pip_mux_t* p) {
  pip_state_t* s = st(p);
  // Set before the task is created, or the task could read 0 and end at once. Starts are not
  // counted: a second one keeps the running task, and a single stop ends it.
  s->run = 1;
  if (!s->task) s->task = OS_TaskCreate(0, "pip_mux", task_entry, 0, s);
  std::printf("%s.%d **************\n\r", __FUNCTION__, __LINE__);
  if (!s->task) {
    s->run = 0;
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux_id(%d) no composition task\n\r", __FUNCTION__, __LINE__, s->mux_id);
    return -1;
  }
  return 0;
}

void op_stop(pip_mux_t* p) {
  pip_state_t* s = st(p);
  s->run = 0;
  if (s->task) {
    // Wakes the task from its wait for input. op_close deletes the state right after op_stop, so
    // the task must be finished by the time OS_TaskDelete returns.
    if (s->input) block_FifoWake(s->input);
    OS_TaskDelete(s->task);
  }
  s->task = 0;
  std::printf("%s.%d **************\n\r", __FUNCTION__, __LINE__);
}

int op_connect(pip_mux_t* p, block_fifo_t* out) {
  std::lock_guard<std::mutex> g(g_out_mutex);
  st(p)->outputs.push_back(out);
  return 0;
}

int op_disconnect(pip_mux_t* p, block_fifo_t* out) {
  std::lock_guard<std::mutex> g(g_out_mutex);
  auto& o = st(p)->outputs;
  // op_connect does not look for duplicates, so one disconnect takes out every entry of this FIFO.
  o.erase(std::remove(o.begin(), o.end(), out), o.end());
  return 0;
}

// The input FIFO is not released here; it stays with the caller that passed it in.
void op_close(pip_mux_t*& p) {
  if (!p) return;
  op_stop(p);
  delete st(p);
  delete p;
  p = nullptr;
}

int32_t op_get_mux_mask(pip_mux_t* p) { return st(p)->mux_mask; }

void op_get_counters(pip_mux_t* p, pip_mux_counters_t* c) {
  if (!c) return;
  pip_state_t* s = st(p);
  // Each counter is loaded separately while the task may be running, so drawn plus dropped need
  // not equal in_frames.
  c->in_frames = s->in_frames.load();
  c->drawn = s->drawn.load();
  c->outputs = s->outputs_made.load();
  c->dropped = s->dropped.load();
}

const pip_mux_t kOps = {op_start, op_stop, op_connect, op_disconnect, op_close, op_get_mux_mask, op_get_counters,
                        nullptr};

}  // namespace

pip_quarter_t pip_mux_quarter(int mux, int width, int height) {
  const int qw = width / 2, qh = height / 2;
  // A negative channel number has no quarter of its own; it is taken modulo 4 like any other.
  const int q = ((mux % 4) + 4) % 4;
  // Bit 0 picks the right half and bit 1 the lower half. For 1280 x 720, quarter 2 starts at x 0,
  // y 360 and measures 640 x 360.
  return {(q & 1) ? qw : 0, (q & 2) ? qh : 0, qw, qh};
}

pip_mux_t* pip_mux_open(const pip_mux_open_t* p) {
  // A width divisible by 4 makes half of it even: 1282 would give quarters 641 wide and is
  // refused, 1284 gives 642.
  if (!p || !p->input || p->width <= 0 || p->height <= 0 || (p->width & 3) || (p->height & 1)) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d bad composition w(%d) h(%d)\n\r", __FUNCTION__, __LINE__,
                    p ? p->width : 0, p ? p->height : 0);
    return nullptr;
  }
  auto* s = new (std::nothrow) pip_state_t();
  auto* e = new (std::nothrow) pip_mux_t(kOps);
  if (!s || !e) {
    delete s;
    delete e;
    return nullptr;
  }
  s->input = p->input;
  s->mux_mask = p->mux_mask;
  s->width = p->width;
  s->height = p->height;
  s->mux_id = p->mux_id;
  s->reserved = p->reserved;
  e->state = s;
  return e;
}
