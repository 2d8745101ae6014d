// Data encoder element (see data_enc/data_encoder.h).
#include "data_enc/data_encoder.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <list>
#include <mutex>
#include <new>
#include <string>

#include "oslite.h"
#include "record/block_write.h"
#include "systemlog.h"
#include "unit_paths.h"

struct data_enc_sys_t {
  int32_t mux = 0;
  int32_t stream_type = 0;
  int32_t codec = DATA_ENC_CODEC;
  int32_t mode = 0;
  std::string path;
  block_fifo_t* input = nullptr;
  std::list<block_fifo_t*> outputs;  // guarded by the module mutex
  std::atomic<int> run{0};
  OS_TASK task = 0;
  OS_TASK writer_task = 0;
  block_fifo_t* writer_fifo = nullptr;
  block_write_t* writer = nullptr;
  std::atomic<uint32_t> blocks_in{0};
  std::atomic<uint32_t> blocks_in2{0};
};

namespace {

// Every output list and each delivery.
std::mutex& module_mutex() {
  static std::mutex m;
  return m;
}

block_t* copy_block(const block_t* in, const data_enc_sys_t* s) {
  block_t* b = block_Alloc(in->i_buffer > 0 ? in->i_buffer : 0);
  if (!b) return nullptr;
  if (in->i_buffer > 0 && in->p_buffer) std::memcpy(b->p_buffer, in->p_buffer, static_cast<size_t>(in->i_buffer));
  b->i_buffer = in->i_buffer > 0 ? in->i_buffer : 0;
  b->stream_type = s->stream_type;
  b->user_w[4] = s->codec;
  b->stream_id = DATA_ENC_STREAM_ID;
  b->mux_id = s->mux;
  b->pts = static_cast<int64_t>(OS_GetMHClock());
  return b;
}

void* writer_task(void* arg) {
  auto* s = static_cast<data_enc_sys_t*>(arg);
  try {
    if (s->path.empty()) {
      systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d file path is empty \n\r", __FUNCTION__, __LINE__);
      return nullptr;
    }
    systemlog_print(SYSTEMLOG_LOWLEVEL_INFO,
                    "%s.%d Start Data enc Writer Task mux_id(%d) capture data, active_task_flag(%d)\n\r", __FUNCTION__,
                    __LINE__, s->mux, s->run.load());
    auto write = [s](block_t* b) {
      if (!s->writer) s->writer = block_write_open(unit_path(s->path).c_str(), DATA_ENC_WRITE_UNIT);
      if (s->writer && b->i_buffer > 0) s->writer->block_write(s->writer, b->p_buffer, b->i_buffer);
      block_Release(b);
    };
    while (s->run.load()) {
      block_t* b = block_FifoGetTimeout(s->writer_fifo, 100);
      if (b) write(b);
    }
    // What was queued before the stop is still written: nothing is lost.
    while (block_t* b = block_FifoGetTimeout(s->writer_fifo, 0)) write(b);
    systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d Exit Data enc Writer Loop mux_id(%d)\n\r", __FUNCTION__, __LINE__,
                    s->mux);
    if (s->writer) s->writer->block_close(&s->writer);
    systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d mux_id(%d) exit task \n\r", __FUNCTION__, __LINE__, s->mux);
  } catch (...) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux_id(%d) writer task failed\n\r", __FUNCTION__, __LINE__, s->mux);
  }
  return nullptr;
}

void* denc_task(void* arg) {
  auto* s = static_cast<data_enc_sys_t*>(arg);
  try {
    s->blocks_in = 0;
    s->blocks_in2 = 0;
    const bool separate = (s->mode & DATA_ENC_MODE_FILE) != 0;
    systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d is_seprate(%d) mux_id(%d) start data encoder task \n\r",
                    __FUNCTION__, __LINE__, separate ? 1 : 0, s->mux);
    if (separate) {
      s->writer_fifo = block_FifoNew();
      if (s->writer_fifo) s->writer_task = OS_TaskCreate(0, "writer_task", writer_task, 0, s);
    }
    while (s->run.load()) {
      block_t* in = block_FifoGetTimeout(s->input, 100);
      if (!in) continue;
      s->blocks_in++;
      s->blocks_in2++;
      {
        std::lock_guard<std::mutex> g(module_mutex());
        if (s->mode & DATA_ENC_MODE_STREAM) {
          for (block_fifo_t* f : s->outputs) {
            if (block_t* b = copy_block(in, s)) block_FifoPut(f, b);
          }
        }
        if (separate && s->writer_fifo && block_FifoCount(s->writer_fifo) < DATA_ENC_WRITER_QUEUE) {
          if (block_t* b = copy_block(in, s)) block_FifoPut(s->writer_fifo, b);
        }
      }
      block_Release(in);
    }
    systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d Exit Data enc  Loop mux_id(%d)\n\r", __FUNCTION__, __LINE__, s->mux);
    if (s->writer_task) {
      if (s->writer_fifo) block_FifoWake(s->writer_fifo);
      OS_TaskDelete(s->writer_task);
      s->writer_task = 0;
    }
    block_FifoRelease(s->writer_fifo);
    s->writer_fifo = nullptr;
    systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d Exit Data enc Task mux_id(%d)\n\r", __FUNCTION__, __LINE__, s->mux);
  } catch (...) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux_id(%d) data task failed\n\r", __FUNCTION__, __LINE__, s->mux);
  }
  return nullptr;
}

int op_start(data_encoder_t* p) {
  if (!p || !p->sys) return -1;
  data_enc_sys_t* s = p->sys;
  if (s->task) return 0;
  s->run = 1;
  s->task = OS_TaskCreate(0, "denc_task", denc_task, 0, s);
  if (!s->task) {
    s->run = 0;
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux(%d) data task not started\n\r", __FUNCTION__, __LINE__, s->mux);
    return -1;
  }
  return 0;
}

void op_stop(data_encoder_t* p) {
  if (!p || !p->sys) return;
  data_enc_sys_t* s = p->sys;
  s->run = 0;
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "data_enc: %s.%d Start Stop, mux(%d) \n\r", __FUNCTION__, __LINE__, s->mux);
  if (s->input) block_FifoWake(s->input);
  if (s->task) OS_TaskDelete(s->task);
  s->task = 0;
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "data_enc: %s.%d Stop success, mux(%d)\n\r", __FUNCTION__, __LINE__, s->mux);
}

int op_connect(data_encoder_t* p, block_fifo_t* f) {
  if (!p || !p->sys || !f) return 0;
  std::lock_guard<std::mutex> g(module_mutex());
  auto& o = p->sys->outputs;
  if (std::find(o.begin(), o.end(), f) == o.end()) o.push_back(f);
  return 0;
}

int op_disconnect(data_encoder_t* p, block_fifo_t* f) {
  if (!p || !p->sys) return 0;
  std::lock_guard<std::mutex> g(module_mutex());
  p->sys->outputs.remove(f);
  return 0;
}

void op_get_counters(data_encoder_t* p, data_enc_counters_t* out) {
  if (!p || !p->sys || !out) return;
  std::lock_guard<std::mutex> g(module_mutex());
  out->blocks_in = p->sys->blocks_in.load();
  out->blocks_in2 = p->sys->blocks_in2.load();
  out->fifo_count = static_cast<uint32_t>(p->sys->outputs.size());
}

void op_close(data_encoder_t*& p) {
  if (!p) return;
  const int mux = p->sys ? p->sys->mux : -1;
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "data_enc: %s.%d In, mux_id(%d)\n\r", __FUNCTION__, __LINE__, mux);
  op_stop(p);
  delete p->sys;
  delete p;
  p = nullptr;
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "data_enc: %s.%d success, mux_id(%d)\n\r", __FUNCTION__, __LINE__, mux);
}

const data_encoder_t kOps = {op_close, op_start, op_stop, op_connect, op_disconnect, op_get_counters, nullptr};

}  // namespace

data_encoder_t* data_stream_open(const data_stream_open_t& req) {
  if (!req.input) return nullptr;
  auto* p = new (std::nothrow) data_encoder_t(kOps);
  auto* s = new (std::nothrow) data_enc_sys_t();
  if (!p || !s) {
    delete p;
    delete s;
    return nullptr;
  }
  s->mux = req.mux;
  s->stream_type = req.stream_type;
  s->codec = DATA_ENC_CODEC;
  s->mode = req.mode;
  s->path.assign(req.path, strnlen(req.path, DATA_ENC_PATH_MAX));
  s->input = req.input;
  p->sys = s;
  return p;
}
