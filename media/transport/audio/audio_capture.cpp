// Audio capture element: the shared reader and its per-channel handles.
#include "audio/audio_capture.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "audio/alsa_access.h"
#include "block.h"
#include "systemlog.h"
#include "os_thread.h"

struct acap_imp_t {
  int32_t channels = 0;
  int32_t sample_rate = 0;
  int32_t bits = 0;
  std::thread thread;
  int32_t use_count = 0;
  std::atomic<int32_t> active{0};
  alsa_stream_s* stream = nullptr;
  uint32_t reads = 0;
  uint32_t reads_out = 0;
  int32_t fifo_count = 0;
};

struct acap_handle_state_t {
  std::list<block_fifo_t*> fifos;
  acap_imp_t* imp = nullptr;
};

namespace {

acap_imp_t* g_acap_imp = nullptr;
std::list<audio_capture_t*> g_imp_list;
std::mutex g_list_mutex;

void read_task(acap_imp_t* imp) {
  try {
    imp->reads = 0;
    imp->reads_out = 0;
    const int32_t size = imp->stream->get_read_size(imp->stream);
    std::vector<uint8_t> buf(static_cast<size_t>(size > 0 ? size : 0));
    systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "acapture: %s.%d Start, active(%d)\n\r", __FUNCTION__, __LINE__,
                    imp->active.load());
    while (imp->active && size > 0) {
      int64_t t = 0;
      const int32_t n = imp->stream->alsa_read(imp->stream, buf.data(), size, t);
      std::lock_guard<std::mutex> g(g_list_mutex);
      if (imp->use_count == 0 || n <= 0) continue;
      imp->reads++;
      imp->reads_out++;
      for (audio_capture_t* h : g_imp_list) {
        for (block_fifo_t* f : h->p_sys->fifos) {
          block_t* b = block_Alloc(n);
          if (!b) continue;
          b->pts = t;
          std::memcpy(b->p_buffer, buf.data(), static_cast<size_t>(n));
          b->i_buffer = n;
          block_FifoPut(f, b);
        }
      }
    }
  } catch (...) {
    systemlog_print(SYSTEMLOG_ERROR, "acapture: %s.%d read task failed\n\r", __FUNCTION__, __LINE__);
  }
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "acapture: %s.%d Exit \n\r", __FUNCTION__, __LINE__);
}

int op_start(audio_capture_t* h) {
  if (!h) return 0;
  std::lock_guard<std::mutex> g(g_list_mutex);
  acap_imp_t* imp = h->p_sys->imp;
  imp->use_count++;
  if (!imp->thread.joinable()) {
    imp->active = 1;
    try {
      imp->thread = OS_StartThread("audio_capture", read_task, imp);
    } catch (...) {
      imp->active = 0;
      systemlog_print(SYSTEMLOG_ERROR, "acapture: %s.%d thread start failed\n\r", __FUNCTION__, __LINE__);
    }
  }
  return 0;
}

void op_stop(audio_capture_t* h) {
  if (!h) return;
  acap_imp_t* imp = h->p_sys->imp;
  std::thread t;
  int32_t use = 0;
  {
    std::lock_guard<std::mutex> g(g_list_mutex);
    if (imp->use_count >= 1) imp->use_count--;
    if (imp->use_count > 0) return;
    imp->active = 0;
    t = std::move(imp->thread);
    use = imp->use_count;
  }
  if (t.joinable()) t.join();
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "acapture: %s.%d  EXIT  use(%d) \n\r", __FUNCTION__, __LINE__, use);
}

int op_connect(audio_capture_t* h, block_fifo_t* f) {
  if (!h || !f) return 0;
  std::lock_guard<std::mutex> g(g_list_mutex);
  h->p_sys->fifos.remove(f);
  h->p_sys->fifos.push_back(f);
  return 0;
}

int op_disconnect(audio_capture_t* h, block_fifo_t* f) {
  if (!h) return 0;
  std::lock_guard<std::mutex> g(g_list_mutex);
  h->p_sys->fifos.remove(f);
  return 0;
}

int op_buff_count(audio_capture_t*) { return 0; }

int32_t op_is_running(audio_capture_t* h) { return h ? h->p_sys->imp->active.load() : 0; }

void op_get_counters(audio_capture_t* h, audio_capture_counters_t* out) {
  if (!h || !out) return;
  std::lock_guard<std::mutex> g(g_list_mutex);
  acap_imp_t* imp = h->p_sys->imp;
  imp->fifo_count = static_cast<int32_t>(h->p_sys->fifos.size());
  *out = {imp->reads, imp->reads_out, imp->fifo_count};
}

void op_close(audio_capture_t*& h) {
  if (!h) return;
  op_stop(h);
  acap_imp_t* release = nullptr;
  {
    std::lock_guard<std::mutex> g(g_list_mutex);
    g_imp_list.remove(h);
    acap_imp_t* imp = h->p_sys->imp;
    systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "acapture: %s.%d  use count (%d) size(%d)\n\r", __FUNCTION__, __LINE__,
                    imp->use_count, static_cast<int>(g_imp_list.size()));
    if (g_imp_list.empty()) {
      release = imp;
      if (g_acap_imp == imp) g_acap_imp = nullptr;
    }
  }
  if (release) {
    // The last handle went: no start can be left, so the thread has ended.
    release->active = 0;
    if (release->thread.joinable()) release->thread.join();
    if (release->stream) release->stream->alsa_close(release->stream);
    delete release;
  }
  delete h->p_sys;
  delete h;
  h = nullptr;
}

// The element's operations, copied into each instance at open.
const audio_capture_t kOps = {op_close,      op_start,      op_stop,         op_connect, op_disconnect,
                              op_buff_count, op_is_running, op_get_counters, nullptr};

}  // namespace

audio_capture_t* acapture_open(capture_audio_open_t& params) {
  std::lock_guard<std::mutex> g(g_list_mutex);
  bool made = false;
  if (!g_acap_imp) {
    auto* imp = new (std::nothrow) acap_imp_t();
    if (!imp) return nullptr;
    imp->channels = params.channels;
    imp->sample_rate = params.sample_rate;
    imp->bits = params.bits;
    systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "acapture: %s.%d ch(%d) smpr(%d) smpb(%d) devname(%s) \n\r",
                    __FUNCTION__, __LINE__, params.channels, params.sample_rate, params.bits, params.device.c_str());
    std::printf("acapture: %s.%d ch(%d) smpr(%d) smpb(%d) devname(%s) \n\r", __FUNCTION__, __LINE__, params.channels,
                params.sample_rate, params.bits, params.device.c_str());
    alsa_stream_param_t ap{params.channels, params.sample_rate, params.bits, "default"};
    imp->stream = alsa_stream_open(ALSA_STREAM_CAPTURE, ap);
    if (!imp->stream) {
      std::printf("%s.%d ERROR open fail \n\r ", __FUNCTION__, __LINE__);
      systemlog_print(SYSTEMLOG_ERROR, "acapture: %s.%d alsa open fail\n\r", __FUNCTION__, __LINE__);
      delete imp;
      return nullptr;
    }
    g_acap_imp = imp;
    made = true;
  }
  auto* st = new (std::nothrow) acap_handle_state_t();
  auto* h = st ? new (std::nothrow) audio_capture_t(kOps) : nullptr;
  if (!h) {
    delete st;
    if (made && g_imp_list.empty()) {
      g_acap_imp->stream->alsa_close(g_acap_imp->stream);
      delete g_acap_imp;
      g_acap_imp = nullptr;
    }
    return nullptr;
  }
  h->p_sys = st;
  st->imp = g_acap_imp;
  g_imp_list.push_back(h);
  return h;
}
