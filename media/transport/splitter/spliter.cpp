// Splitter: one input FIFO fanned out to every connected output FIFO.
#include "splitter/spliter.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "systemlog.h"
#include "os_thread.h"

namespace {

// Stopping does not wake the input FIFO, so op_stop may wait about this long for the thread to
// notice.
constexpr int kTakeTimeoutMs = 100;

// One mutex for every splitter's outputs and use count.
std::mutex g_spliter_mutex;

// An output header: shares the payload of `parent` and holds one reference on it.
struct spliter_header_t {
  block_t b;
  block_t* parent;
};
// header_release casts the block pointer back to its header, which is valid only while b comes
// first.
static_assert(offsetof(spliter_header_t, b) == 0);

void header_release(block_t* b) {
  std::atomic_ref<int32_t> ref(b->i_refcount);
  // fetch_sub returns the count before the decrement, so 1 marks the last reference. The parent is
  // released before the header that stores its pointer is freed.
  if (ref.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  auto* h = reinterpret_cast<spliter_header_t*>(b);
  block_Release(h->parent);
  std::free(h);
}

void add_ref(block_t* b) {
  if (b->pf_useinc)
    b->pf_useinc(b);
  else
    BlockUseInc(b);
}

}  // namespace

struct spliter_sys_t {
  block_fifo_t* input = nullptr;
  std::vector<block_fifo_t*> outputs;
  std::thread thread;
  int32_t use_count = 0;
  // Tells an old thread from a new one when a start follows a stop at once: the first start makes
  // it 1, the stop 2, the next start 3. The old thread still holds 1 and ends, although use_count
  // is 1 again.
  uint32_t generation = 0;  // a thread runs while its generation is current
};

namespace {

block_t* make_header(block_t* in) {
  // Zeroed memory, so block fields not copied below start as 0 or null.
  auto* h = static_cast<spliter_header_t*>(std::calloc(1, sizeof(spliter_header_t)));
  if (!h) return nullptr;
  block_t* b = &h->b;
  b->fourcc = in->fourcc;
  b->width = in->width;
  b->height = in->height;
  b->user_e = in->user_e;
  b->pts = in->pts;
  b->i_buffer = in->i_buffer;
  b->user_k = in->user_k;
  b->phys_addr = in->phys_addr;
  b->p_buffer = in->p_buffer;
  b->stream_id = in->stream_id;
  b->mux_id = in->mux_id;
  b->capture_time = in->pts;
  b->i_refcount = 1;
  b->pf_release = header_release;
  b->pf_useinc = BlockUseInc;
  add_ref(in);
  h->parent = in;
  return b;
}

void run(spliter_sys_t* sys, uint32_t generation) {
  for (;;) {
    {
      std::lock_guard<std::mutex> g(g_spliter_mutex);
      if (sys->use_count < 1 || sys->generation != generation) break;
    }
    block_t* in = block_FifoGetTimeout(sys->input, kTakeTimeoutMs);
    if (!in) continue;
    {
      std::lock_guard<std::mutex> g(g_spliter_mutex);
      // The mutex is held while the outputs are served, so once op_disconnect returns, no further
      // header goes into that FIFO.
      for (block_fifo_t* out : sys->outputs) {
        block_t* h = make_header(in);
        if (!h) {
          systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR no memory for a header\n\r", __FUNCTION__, __LINE__);
          continue;
        }
        block_FifoPut(out, h);
      }
    }
    // Drops the thread's own reference. With two outputs an input block that arrived with count 1
    // went to 3 and is now at 2, one for each header; with no outputs it is released here.
    block_Release(in);
  }
}

void thread_main(spliter_sys_t* sys, uint32_t generation) {
  pthread_setname_np(pthread_self(), "spliter");
  try {
    run(sys, generation);
  } catch (const std::exception& e) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR %s\n\r", __FUNCTION__, __LINE__, e.what());
  }
}

int op_start(spliter_t* s) {
  spliter_sys_t* sys = s->sys;
  std::lock_guard<std::mutex> g(g_spliter_mutex);
  if (sys->use_count++ == 0) {
    // A thread of an earlier run is joined by the stop that ended it.
    sys->generation++;
    sys->thread = OS_StartThread("splitter", thread_main, sys, sys->generation);
  }
  return 0;
}

void op_stop(spliter_t* s) {
  spliter_sys_t* sys = s->sys;
  // The thread is moved out under the mutex but joined after it is unlocked, because run takes the
  // same mutex on every pass and a join inside would deadlock.
  std::thread ended;
  {
    std::lock_guard<std::mutex> g(g_spliter_mutex);
    if (sys->use_count < 1) return;
    if (--sys->use_count > 0) return;
    sys->generation++;
    ended = std::move(sys->thread);
  }
  if (ended.joinable()) ended.join();
}

int op_connect(spliter_t* s, block_fifo_t* fifo) {
  std::lock_guard<std::mutex> g(g_spliter_mutex);
  // Duplicates are not filtered: a FIFO connected twice gets two headers per block, and one
  // op_disconnect removes both entries.
  s->sys->outputs.push_back(fifo);
  return 0;
}

int op_disconnect(spliter_t* s, block_fifo_t* fifo) {
  std::lock_guard<std::mutex> g(g_spliter_mutex);
  auto& o = s->sys->outputs;
  o.erase(std::remove(o.begin(), o.end(), fifo), o.end());
  return 0;
}

block_fifo_t* op_get_input_fifo(spliter_t* s) { return s->sys->input; }

// Sets s to null only when the splitter was freed; while other uses remain, the pointer stays
// valid. The input and output FIFOs are not released here.
void op_close(spliter_t*& s) {
  if (!s) return;
  op_stop(s);
  std::thread ended;
  {
    std::lock_guard<std::mutex> g(g_spliter_mutex);
    if (s->sys->use_count > 0) return;  // another consumer still uses it
    ended = std::move(s->sys->thread);
  }
  if (ended.joinable()) ended.join();
  delete s->sys;
  delete s;
  s = nullptr;
}

// Copied into each new splitter; spliter_open then fills in sys, the last member.
const spliter_t kSpliterOps = {op_start, op_stop, op_connect, op_disconnect, op_get_input_fifo, op_close, nullptr};

}  // namespace

spliter_t* spliter_open(spliter_open_params_t* params) {
  if (!params || !params->input) return nullptr;
  auto* s = new (std::nothrow) spliter_t(kSpliterOps);
  auto* sys = new (std::nothrow) spliter_sys_t;
  // Either allocation may fail alone; deleting the null one does nothing.
  if (!s || !sys) {
    delete s;
    delete sys;
    return nullptr;
  }
  sys->input = params->input;
  s->sys = sys;
  return s;
}

int spliter_use_count(spliter_t* s) {
  if (!s) return 0;
  std::lock_guard<std::mutex> g(g_spliter_mutex);
  return s->sys->use_count;
}
