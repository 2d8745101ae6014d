// Network demux channels: one task per channel that takes the channel's
// blocks from its FIFO of the list and hands each to the live source of its
// kind (video, audio, data). The first source asks the board program to
// start the channel; the task's end asks it to stop the channel.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "block.h"
#include "net_demux_internal.h"
#include "oslite.h"
#include "rtsp/rtsp_binding.h"
#include "systemlog.h"
#include "os_thread.h"

std::mutex g_demux_mutex;

namespace {

struct net_demux_record_t {
  int flags = 0;  // bit 0 video, bit 1 audio, bit 2 data wanted
  OS_TASK task = 0;
  std::atomic<int> run{0};
  block_fifo_t* fifo[2] = {nullptr, nullptr};  // video, audio
  // Data goes to every session's metadata thread of the channel, each with
  // its own FIFO, so one session that leaves does not cut off the others.
  std::vector<block_fifo_t*> data;
  int mux = 0;
};

void set_destination(net_demux_record_t* rec, int type, block_fifo_t* f) {
  if (type == NET_DEMUX_DATA) {
    if (std::find(rec->data.begin(), rec->data.end(), f) == rec->data.end()) rec->data.push_back(f);
  } else {
    rec->fifo[type] = f;
  }
  rec->flags |= 1 << type;
}

// Hands one block to the sources of its kind; the block's reference is
// passed on or released.
void route(net_demux_record_t* rec, block_t* b) {
  const int type = b->stream_id;
  if (type < 0 || type > 2 || !(rec->flags & (1 << type))) {
    block_Release(b);
    return;
  }
  if (type != NET_DEMUX_DATA) {
    if (rec->fifo[type]) {
      block_FifoPut(rec->fifo[type], b);
    } else {
      block_Release(b);
    }
    return;
  }
  if (rec->data.empty()) {
    block_Release(b);
    return;
  }
  for (size_t i = 1; i < rec->data.size(); ++i) b->pf_useinc(b);
  for (block_fifo_t* f : rec->data) block_FifoPut(f, b);
}

std::map<int, net_demux_record_t*> g_demux_handle_list;

block_fifo_t* fifo_of_type(const net_demux_params_t& p, int type) {
  switch (type) {
    case NET_DEMUX_VIDEO: return p.video_fifo;
    case NET_DEMUX_AUDIO: return p.audio_fifo;
    case NET_DEMUX_DATA: return p.data_fifo;
    default: return nullptr;
  }
}

void* net_demux_task(void* arg) {
  auto* rec = static_cast<net_demux_record_t*>(arg);
  const int mux = rec->mux;
  try {
    block_fifo_t* in = nullptr;
    {
      std::lock_guard<std::mutex> g(g_demux_mutex);
      in = rtsp_fifo_acquire_locked(mux);
    }
    // Blocks that waited in the FIFO while nobody read it are stale.
    if (in) block_FifoEmpty(in);
    start_mux(mux);
    systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d RTSP Start Thread mux(%d)\n\r", __FUNCTION__, __LINE__, mux);
    while (in && rec->run.load()) {
      {
        std::lock_guard<std::mutex> g(g_demux_mutex);
        // The servers were stopped: the channel has no FIFO any more.
        if (rec->flags < 1 || !rtsp_fifo_listed_locked(mux, in)) break;
      }
      block_t* b = block_FifoGetTimeout(in, 100);
      if (!b) continue;
      std::lock_guard<std::mutex> g(g_demux_mutex);
      route(rec, b);
    }
    if (in) {
      std::lock_guard<std::mutex> g(g_demux_mutex);
      rtsp_fifo_unuse_locked(in);
    }
  } catch (...) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux(%d) demux task failed\n\r", __FUNCTION__, __LINE__, mux);
  }
  stop_mux(mux);
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d RTSP Stop Thread mux(%d)\n\r", __FUNCTION__, __LINE__, mux);
  return nullptr;
}

// The idle watch (see net_demux_internal.h).
struct idle_watch_t {
  std::thread thread;
  bool running = false;  // guarded by g_demux_mutex
  std::mutex wake_mu;
  std::condition_variable wake;
  bool quit = false;
  std::atomic<uint64_t> dropped{0};

  ~idle_watch_t() {
    {
      std::lock_guard<std::mutex> g(wake_mu);
      quit = true;
    }
    wake.notify_all();
    if (thread.joinable()) thread.join();
  }

  void loop() {
    try {
      std::vector<held_fifo_t> held;
      for (;;) {
        {
          std::lock_guard<std::mutex> g(g_demux_mutex);
          rtsp_fifos_held_locked(held);
          if (held.empty()) {
            running = false;
            return;
          }
          for (const held_fifo_t& h : held) {
            // A listed FIFO with a demux task is read by that task.
            if (h.listed && g_demux_handle_list.count(h.mux)) continue;
            // Count what is taken, not what was there a moment before: the
            // producer keeps putting while the FIFO empties.
            for (int n = block_FifoCount(h.fifo); n > 0; --n) {
              block_t* b = block_FifoGetTimeout(h.fifo, 0);
              if (!b) break;
              block_Release(b);
              ++dropped;
            }
          }
        }
        std::unique_lock<std::mutex> lk(wake_mu);
        if (wake.wait_for(lk, std::chrono::milliseconds(200), [this] { return quit; })) return;
      }
    } catch (...) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d idle watch failed\n\r", __FUNCTION__, __LINE__);
      std::lock_guard<std::mutex> g(g_demux_mutex);
      running = false;
    }
  }
};
idle_watch_t g_idle_watch;

}  // namespace

void net_demux_watch_idle_locked() {
  if (g_idle_watch.running) return;
  // A watch that ended by itself is joined before a new one starts.
  if (g_idle_watch.thread.joinable()) g_idle_watch.thread.join();
  try {
    g_idle_watch.thread = OS_StartThread("net_demux_idle", [] { g_idle_watch.loop(); });
    g_idle_watch.running = true;
  } catch (...) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d idle watch not started\n\r", __FUNCTION__, __LINE__);
  }
}

uint64_t net_demux_idle_dropped() { return g_idle_watch.dropped.load(); }

void start_net_demux_channel(const net_demux_params_t& params, int type) {
  std::lock_guard<std::mutex> g(g_demux_mutex);
  auto it = g_demux_handle_list.find(params.mux);
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d RTSP type(%d) size(%d) mux(%d) in_list(%d)\n\r", __FUNCTION__,
                  __LINE__, type, static_cast<int>(g_demux_handle_list.size()), params.mux,
                  it != g_demux_handle_list.end() ? 1 : 0);
  block_fifo_t* f = fifo_of_type(params, type);
  if (it != g_demux_handle_list.end()) {
    systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d RTSP mux(%d) type(%d)\n\r", "update_task_params", __LINE__,
                    params.mux, type);
    if (f) set_destination(it->second, type, f);
    return;
  }
  if (!f) {
    std::printf("%s.%d No Codec found\n\r", "start_task", __LINE__);
    return;
  }
  auto* rec = new net_demux_record_t();
  rec->fifo[0] = params.video_fifo;
  rec->fifo[1] = params.audio_fifo;
  if (params.data_fifo) rec->data.push_back(params.data_fifo);
  rec->mux = params.mux;
  rec->flags = 1 << type;
  rec->run = 1;
  // The task needs an ordinary thread stack (0: the system's default).
  rec->task = OS_TaskCreate(0, "net_demux_task", net_demux_task, 1, rec);
  if (!rec->task) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux(%d) net_demux_task not created\n\r", __FUNCTION__, __LINE__,
                    params.mux);
    delete rec;
    return;
  }
  g_demux_handle_list[params.mux] = rec;
}

void stop_net_demux_channel(int mux, int type, block_fifo_t* fifo) {
  net_demux_record_t* rec = nullptr;
  {
    std::lock_guard<std::mutex> g(g_demux_mutex);
    auto it = g_demux_handle_list.find(mux);
    systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d RTSP type(%d) mux_id(%d) size(%d) in_list(%d)\n\r", __FUNCTION__,
                    __LINE__, type, mux, static_cast<int>(g_demux_handle_list.size()),
                    it != g_demux_handle_list.end() ? 1 : 0);
    if (it == g_demux_handle_list.end()) return;
    rec = it->second;
    if (type == NET_DEMUX_DATA) {
      // Without a FIFO every data destination goes.
      if (fifo) {
        rec->data.erase(std::remove(rec->data.begin(), rec->data.end(), fifo), rec->data.end());
      } else {
        rec->data.clear();
      }
      if (rec->data.empty()) rec->flags &= ~(1 << type);
    } else if (type >= 0 && type < 2) {
      rec->flags &= ~(1 << type);
      rec->fifo[type] = nullptr;
    }
    if (rec->flags != 0) return;
    rec->run = 0;
    g_demux_handle_list.erase(it);
    systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d RTSP Remove size(%d), mux_id(%d)\n\r", __FUNCTION__, __LINE__,
                    static_cast<int>(g_demux_handle_list.size()), mux);
  }
  OS_TaskDelete(rec->task);
  delete rec;
}
