// Jitter buffer: write thread fills the byte ring, read thread empties it on
// an absolute monotonic schedule.
#include "jitter/jitter_buffer.h"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

#include "oslite.h"
#include "ringb.h"
#include "systemlog.h"

struct jitter_sys_t {
  block_fifo_t* input = nullptr;
  block_fifo_t* output = nullptr;
  int32_t delay_ms = 0;
  int32_t bitrate = 0;
  int32_t enc_kbps = 0;
  int32_t fps = 0;
  int32_t last_mask = 0;
  OS_TASK write_task = 0;
  ringb_t* ring = nullptr;
  std::atomic<int32_t> run{0};
  std::atomic<int32_t> chunk{1200};
  jitter_level_cb_t cb = nullptr;
  void* ctx = nullptr;
  pthread_mutex_t ring_mutex = PTHREAD_MUTEX_INITIALIZER;
  OS_TASK read_task = 0;
  std::atomic<uint32_t> dropped{0};
  // the values a start took; update() changes only the next start's
  int32_t run_delay_ms = 0;
  int32_t run_bitrate = 0;
};

int32_t jitter_delay_size(int32_t delay_ms, int32_t bitrate) {
  return static_cast<int32_t>(static_cast<double>(delay_ms) * static_cast<double>(bitrate) / 8000.0);
}

int32_t jitter_chunk_size(int32_t enc_kbps, int32_t fps, int32_t delay_size) {
  int64_t chunk = 0;
  const int64_t bytes = static_cast<int64_t>(enc_kbps) * 125;
  if (fps + 1 != 0 && bytes / (fps + 1) > 1199)
    chunk = 1200;
  else if (fps > 0)
    chunk = bytes / fps;
  else
    chunk = 0;  // no frame rate: no chunk size can be derived
  const double limit = 0.7 * static_cast<double>(delay_size);
  if (limit < static_cast<double>(chunk)) chunk = static_cast<int64_t>(limit);
  return static_cast<int32_t>(chunk);
}

namespace {

void level(jitter_sys_t* p, int32_t kind, uint32_t bytes) {
  if (p->cb) p->cb(p->ctx, kind, static_cast<int32_t>(bytes));
}

void* read_thread(void* arg) {
  auto* p = static_cast<jitter_sys_t*>(arg);
  try {
    const int32_t bitrate = p->run_bitrate;
    const int32_t delay_size = jitter_delay_size(p->run_delay_ms, bitrate);
    const int32_t chunk = jitter_chunk_size(p->enc_kbps, p->fps, delay_size);
    p->chunk = chunk;
    const double fms = bitrate > 0 ? chunk * 8.0 * 1000.0 / bitrate : 0.0;
    std::printf("%s.%d  delay_size(%d)  bitrate(%d) ms(%d), fms(%lf)p_sys->enc_kbps (%d)  p_sys->fps (%d)\n\r", __FUNCTION__,
                __LINE__, delay_size, bitrate, p->run_delay_ms, fms, p->enc_kbps, p->fps);
    std::printf("%s.%d ***************delay_size(%d) bitrate(%d),devaly_ms(%d) ******************\n\r", __FUNCTION__,
                __LINE__, delay_size, bitrate, p->run_delay_ms);
    if (chunk <= 0 || bitrate <= 0) {
      // start() refuses these settings; nothing to pace.
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d no chunk size, nothing sent\n\r", __FUNCTION__, __LINE__);
      return nullptr;
    }
    const int64_t period_ns = static_cast<int64_t>(static_cast<double>(chunk) * 8.0 * 1e9 / bitrate);
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    while (p->run.load()) {
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
      block_t* b = nullptr;
      for (;;) {
        pthread_mutex_lock(&p->ring_mutex);
        const uint32_t held = ringb_dsize(p->ring);
        if (held < static_cast<uint32_t>(delay_size)) level(p, 0, held);
        if (held >= static_cast<uint32_t>(chunk)) {
          b = block_Alloc(chunk);
          if (b) {
            ringb_get(p->ring, b->p_buffer, static_cast<unsigned>(chunk));
            b->i_buffer = chunk;
          }
          pthread_mutex_unlock(&p->ring_mutex);
          break;
        }
        pthread_mutex_unlock(&p->ring_mutex);
        if (!p->run.load()) {
          std::printf("%s.%d EXIT 2\n\r", __FUNCTION__, __LINE__);
          return nullptr;
        }
        OS_MSleep(1);
      }
      if (b) block_FifoPut(p->output, b);
      clock_gettime(CLOCK_MONOTONIC, &next);
      int64_t ns = next.tv_nsec + period_ns;
      next.tv_sec += static_cast<time_t>(ns / 1000000000);
      next.tv_nsec = static_cast<long>(ns % 1000000000);
    }
  } catch (const std::exception& e) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d %s\n\r", __FUNCTION__, __LINE__, e.what());
  }
  return nullptr;
}

void* write_thread(void* arg) {
  auto* p = static_cast<jitter_sys_t*>(arg);
  try {
    const int32_t delay_size = jitter_delay_size(p->run_delay_ms, p->run_bitrate);
    for (int i = 0; i < 10 && p->run.load(); i++) OS_MSleep(10);
    std::printf("%s.%d bitrate(%d) delay_ms(%d) delay_size[%d] \n\r", __FUNCTION__, __LINE__, p->run_bitrate,
                p->run_delay_ms, delay_size);
    while (p->run.load()) {
      block_t* b = block_FifoGetTimeout(p->input, 50);
      if (!b) continue;
      if (!p->ring) {
        p->ring = ringb_alloc(JITTER_RING_SIZE);
        if (p->ring) p->read_task = OS_TaskCreate(0, "jitter_read", read_thread, 1, p);
      }
      if (!p->ring || !b->p_buffer || b->i_buffer <= 0) {
        block_Release(b);
        continue;
      }
      pthread_mutex_lock(&p->ring_mutex);
      const uint32_t free_space = ringb_freespace(p->ring);
      uint32_t held = 0;
      if (static_cast<uint32_t>(b->i_buffer) >= free_space) {
        // No room: the block is dropped rather than overrun the ring.
        std::printf("%s.%d free(%u) put(%d)\n\r", __FUNCTION__, __LINE__, free_space, b->i_buffer);
        p->dropped++;
      } else {
        ringb_put(p->ring, b->p_buffer, static_cast<unsigned>(b->i_buffer));
      }
      held = ringb_dsize(p->ring);
      if (held > 0) level(p, 1, held);
      pthread_mutex_unlock(&p->ring_mutex);
      block_Release(b);
    }
    if (p->read_task) {
      OS_TaskDelete(p->read_task);
      p->read_task = 0;
    }
    ringb_free(p->ring);
    std::printf("%s.%d EXIT 2\n\r", __FUNCTION__, __LINE__);
  } catch (const std::exception& e) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d %s\n\r", __FUNCTION__, __LINE__, e.what());
  }
  return nullptr;
}

void op_update(jitter_buffer_t* j, int32_t mask, int32_t delay_ms, int32_t bitrate) {
  if (!j) return;
  jitter_sys_t* p = j->p_sys;
  if (mask & 1) p->delay_ms = delay_ms;
  if (mask & 2) p->bitrate = bitrate;
  p->last_mask = mask;
}

int op_start(jitter_buffer_t* j) {
  if (!j) return -1;
  jitter_sys_t* p = j->p_sys;
  if (p->write_task) return 0;
  if (jitter_chunk_size(p->enc_kbps, p->fps, jitter_delay_size(p->delay_ms, p->bitrate)) <= 0 || p->bitrate <= 0) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d refused: delay_ms(%d) bitrate(%d) enc_kbps(%d) fps(%d) give no chunk\n\r",
                    __FUNCTION__, __LINE__, p->delay_ms, p->bitrate, p->enc_kbps, p->fps);
    return -1;
  }
  p->run_delay_ms = p->delay_ms;
  p->run_bitrate = p->bitrate;
  p->run = 1;
  p->write_task = OS_TaskCreate(0, "jitter_write", write_thread, 1, p);
  return 0;
}

void op_stop(jitter_buffer_t* j) {
  if (!j) return;
  jitter_sys_t* p = j->p_sys;
  p->run = 0;
  if (p->write_task) {
    OS_TaskDelete(p->write_task);
    p->write_task = 0;
  }
}

block_fifo_t* op_get_outp_fifo(jitter_buffer_t* j) { return j ? j->p_sys->output : nullptr; }

void op_close(jitter_buffer_t*& j) {
  if (!j) return;
  op_stop(j);
  block_FifoRelease(j->p_sys->output);
  delete j->p_sys;
  delete j;
  j = nullptr;
}

// The element's operations, copied into each instance at open.
const jitter_buffer_t kOps = {
    .update = op_update,
    .start = op_start,
    .stop = op_stop,
    .get_outp_fifo = op_get_outp_fifo,
    .close = op_close,
};

}  // namespace

jitter_buffer_t* jitter_buffer_open(jitter_buffer_open_params_t* params) {
  if (!params || !params->input) return nullptr;
  if (jitter_chunk_size(params->enc_kbps, params->fps, jitter_delay_size(params->delay_ms, params->bitrate)) <= 0 ||
      params->bitrate <= 0) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d refused: delay_ms(%d) bitrate(%d) enc_kbps(%d) fps(%d) give no chunk\n\r",
                    __FUNCTION__, __LINE__, params->delay_ms, params->bitrate, params->enc_kbps, params->fps);
    return nullptr;
  }
  auto* j = new (std::nothrow) jitter_buffer_t(kOps);
  auto* p = new (std::nothrow) jitter_sys_t;
  block_fifo_t* out = block_FifoNew();
  if (!j || !p || !out) {
    delete j;
    delete p;
    if (out) block_FifoRelease(out);
    return nullptr;
  }
  p->input = params->input;
  p->output = out;
  p->delay_ms = params->delay_ms;
  p->bitrate = params->bitrate;
  p->enc_kbps = params->enc_kbps;
  p->fps = params->fps;
  p->cb = params->level_cb;
  p->ctx = params->context;
  j->p_sys = p;
  return j;
}
