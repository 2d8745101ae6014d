// The network camera input of a live channel: the network input element as
// the channel's video source (record 36's network-camera word set).
//
// The element lives in the channel's LIVE_STAGE_NET_CAMERA slot while any
// consumer uses it; each start_vcapture connects one FIFO and counts one
// start, each stop_vcapture disconnects that FIFO and closes once (the
// element frees itself at its last close). The slot is changed only under
// the network-camera mutex.
#include "video_path/net_camera.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "netin/net_demuxer.h"
#include "systemlog.h"
#include "vexa_codes.h"

namespace {

struct net_camera_t {
  net_demuxer_t* d = nullptr;
  std::vector<block_fifo_t*> fifos;  // one entry per counted start
};

net_camera_t* cam_of(liveimp* ch) { return static_cast<net_camera_t*>(live_stage_state(ch, LIVE_STAGE_NET_CAMERA)); }

thread_local int t_camera_lock_depth = 0;

int net_camera_control(liveimp* ch, int code, void* arg) {
  net_camera_t* c = cam_of(ch);
  if (!c || !c->d) return code == LIVE_REQ_NET_CAMERA_ACTIVE ? 0 : -1;
  switch (code) {
    case LIVE_REQ_COUNTERS: {
      net_demuxer_counters_t n{};
      c->d->get_counters(c->d, &n);
      if (auto* m = static_cast<monitor_counter_t*>(arg)) {
        // The frame queue's words when decoded frames flow, else the demultiplexer's.
        const bool queue = n.queue_words[0] || n.queue_words[1] || n.queue_words[2];
        if (queue) {
          for (int i = 0; i < 3; i++) m->c[i] = n.queue_words[i];
        } else {
          m->c[0] = n.demux.packets;
          m->c[1] = n.demux.reserved;
          m->c[2] = n.demux.n_outputs;
        }
      }
      return 0;
    }
    case LIVE_REQ_NET_CAMERA_ACTIVE: return c->d->is_capture(c->d);
    default: return 0;
  }
}

// The channel is going: every start still counted is closed.
void net_camera_destroy(liveimp* ch) {
  net_camera_lock lk;
  net_camera_t* c = cam_of(ch);
  if (!c) return;
  for (block_fifo_t* f : c->fifos) {
    if (!c->d) break;
    c->d->disconnect(c->d, f);
    c->d->close(c->d);
  }
  delete c;
  live_stage_state(ch, LIVE_STAGE_NET_CAMERA) = nullptr;
}

}  // namespace

extern const live_stage_ops_t live_stage_net_camera_ops = {"net_camera", nullptr, nullptr, net_camera_control,
                                                           net_camera_destroy};

net_camera_lock::net_camera_lock() : owns_(t_camera_lock_depth == 0) {
  if (owns_) live_net_camera_mutex().lock();
  t_camera_lock_depth++;
}

net_camera_lock::~net_camera_lock() {
  t_camera_lock_depth--;
  if (owns_) live_net_camera_mutex().unlock();
}

bool net_camera_exists(liveimp* ch) { return cam_of(ch) != nullptr; }

int net_camera_start(liveimp* ch, block_fifo_t* out, const capture_device_params_t& dev) {
  net_camera_lock lk;
  net_camera_t* c = cam_of(ch);
  if (!c) {
    net_demuxer_params_t p;
    p.mux = ch->mux_id;
    p.url.assign(dev.url, strnlen(dev.url, sizeof dev.url));
    p.source_kind = dev.is_stan_camera;
    net_demuxer_t* d = net_demuxer_open(&p);
    if (!d) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR  p_demuxer=NULL  MUX(%d)\t\n\r", __FUNCTION__, __LINE__,
                      ch->mux_id);
      return -1;
    }
    c = new (std::nothrow) net_camera_t();
    if (!c) {
      d->close(d);
      return -1;
    }
    c->d = d;
    live_stage_state(ch, LIVE_STAGE_NET_CAMERA) = c;
  }
  // Word 8 asks for decoded frames (the decode server's NV12); otherwise the
  // compressed packets go on unchanged.
  const int decode = dev.source != 0 ? 1 : 0;
  c->d->connect(c->d, FFDEMUX_VIDEO, decode, out);
  c->d->start(c->d);
  c->fifos.push_back(out);
  live_set_active(ch, LIVE_VIDEO_SOURCE);
  const int users = live_source_acquire(ch);
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d  start demuxer mux(%d)\tuse_count(%d)\n\r", __FUNCTION__, __LINE__,
                  ch->mux_id, users);
  return 0;
}

void net_camera_stop(liveimp* ch, block_fifo_t* out) {
  net_camera_lock lk;
  net_camera_t* c = cam_of(ch);
  if (!c) return;
  // The start of `out`, or the latest start when the caller does not say.
  auto it = out ? std::find(c->fifos.begin(), c->fifos.end(), out) : c->fifos.end() - (c->fifos.empty() ? 0 : 1);
  if (it == c->fifos.end()) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux(%d) no start of this consumer\n\r", __FUNCTION__, __LINE__, ch->mux_id);
    return;
  }
  block_fifo_t* f = *it;
  c->fifos.erase(it);
  live_source_release(ch);
  // A FIFO connected by several starts stays connected for the others.
  if (std::find(c->fifos.begin(), c->fifos.end(), f) == c->fifos.end()) c->d->disconnect(c->d, f);
  c->d->close(c->d);
  if (!c->d) {
    delete c;
    live_stage_state(ch, LIVE_STAGE_NET_CAMERA) = nullptr;
    live_clear_active(ch, LIVE_VIDEO_SOURCE);
  }
}
