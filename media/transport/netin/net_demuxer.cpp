// Network input element (see net_demuxer.h).
#include "netin/net_demuxer.h"

#include <cstdio>
#include <mutex>
#include <new>

#include "audio/audio_decode.h"
#include "phsyq/phsyq.h"
#include "stan0082/stan0082.h"
#include "systemlog.h"

namespace {
// Held by every operation of every element.
std::mutex demux_mutetx;
constexpr int kProtocolStan = 6;
constexpr int kDecodeBasePort = 33340;
}  // namespace

struct net_demuxer_sys_t {
  std::string url;
  ffdemux_t* p_ffdemux = nullptr;
  int32_t mux = 0;
  block_fifo_t* adecode_fifo = nullptr;
  audio_decode_t* p_adecode = nullptr;
  int32_t run_mode = 0;
  phsyq_t* p_phsyq = nullptr;
  int32_t use_count = 0;
  int32_t protocol = 0;
  int32_t source_kind = 0;
  stan0082_dec* p_stan0082_dec = nullptr;
};

namespace {

void close_sources(net_demuxer_sys_t* s) {
  if (s->p_ffdemux) {
    systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d net demux  p_sys->p_ffdemux->close\n\r", __FUNCTION__, __LINE__);
    s->p_ffdemux->close(s->p_ffdemux);
    if (s->p_ffdemux) {
      // close leaves a demultiplexer that still runs; it was stopped just now,
      // so this does not happen, but never leak it silently.
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d demultiplexer did not close\n\r", __FUNCTION__, __LINE__);
    }
  }
  if (s->p_phsyq) {
    s->p_phsyq->fclose(s->p_phsyq);
    if (s->p_phsyq)
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux(%d) frame queue still in use; left to its users\n\r", __FUNCTION__,
                      __LINE__, s->mux);
    s->p_phsyq = nullptr;
  }
  if (s->p_adecode) {
    systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d net demux  p_sys->p_adecode\n\r", __FUNCTION__, __LINE__);
    while (s->p_adecode && s->p_adecode->close(s->p_adecode) != 0) {
    }
    s->p_adecode = nullptr;
  }
  if (s->adecode_fifo) {
    systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d net demux block_FifoRelease\n\r", __FUNCTION__, __LINE__);
    block_FifoRelease(s->adecode_fifo);
    s->adecode_fifo = nullptr;
  }
  if (s->p_stan0082_dec) {
    s->p_stan0082_dec->stop();
    delete s->p_stan0082_dec;
    s->p_stan0082_dec = nullptr;
  }
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d net_demux stop mux(%d)\n\r", __FUNCTION__, __LINE__, s->mux);
}

ffdemux_t* demuxer_once(net_demuxer_sys_t* s) {
  if (!s->p_ffdemux) {
    ffdemux_open_t o{s->mux, s->protocol, s->url.c_str()};
    s->p_ffdemux = ffdemux_open(&o);
  }
  return s->p_ffdemux;
}

int nd_connect(net_demuxer_t* d, int32_t type, int32_t decode, block_fifo_t* fifo) {
  std::lock_guard<std::mutex> g(demux_mutetx);
  net_demuxer_sys_t* s = d ? d->p_sys : nullptr;
  if (!s || !fifo) return -1;
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO,
                  "%s.%d net_demuxer mux_id(%d) stream_type(%d),run_mode(%d), is_decode(%d) p_phsyq(0x%x)\n\r",
                  __FUNCTION__, __LINE__, s->mux, type, s->run_mode, decode, (unsigned)(uintptr_t)s->p_phsyq);
  if (s->protocol == kProtocolStan) {
    // The URL text names the source to follow.
    if (!s->p_stan0082_dec) s->p_stan0082_dec = new (std::nothrow) stan0082_dec(s->mux, s->url.c_str());
    if (s->p_stan0082_dec) {
      s->p_stan0082_dec->connect(fifo);
      // Connected after the first start: the receiver runs from now on.
      if (s->use_count > 0) s->p_stan0082_dec->start();
    }
    return 0;
  }
  if (type == FFDEMUX_VIDEO && decode) {
    // Decoded frames come from the decode server through the frame queue.
    if (!s->p_phsyq) {
      phsyq_params_t pp{};
      pp.mode = PHSYQ_MODE_RX;
      pp.channel = s->mux;
      pp.url = s->url;
      pp.port = kDecodeBasePort + s->mux;
      s->p_phsyq = phsyq_open(&pp);
    }
    if (!s->p_phsyq) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux(%d) no frame queue; connection dropped\n\r", __FUNCTION__, __LINE__,
                      s->mux);
      return 0;
    }
    s->p_phsyq->connect(s->p_phsyq, fifo);
    return 0;
  }
  ffdemux_t* dm = demuxer_once(s);
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d net_demuxer mux_id(%d) stream_type(%d) is_decode(%d)  p_ffdemux(0x%x) \n\r",
                  __FUNCTION__, __LINE__, s->mux, type, decode, (unsigned)(uintptr_t)dm);
  if (!dm) return 0;
  if (type == FFDEMUX_AUDIO && decode) {
    if (!s->p_adecode) {
      s->adecode_fifo = block_FifoNew();
      audio_decode_open_t ao{s->adecode_fifo};
      s->p_adecode = s->adecode_fifo ? audio_decode_open(&ao) : nullptr;
      if (!s->p_adecode) {
        systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux(%d) no audio decoder\n\r", __FUNCTION__, __LINE__, s->mux);
        if (s->adecode_fifo) block_FifoRelease(s->adecode_fifo);
        s->adecode_fifo = nullptr;
        return 0;
      }
      dm->connect(dm, FFDEMUX_AUDIO, s->adecode_fifo);
    }
    s->p_adecode->connect(s->p_adecode, fifo);
    return 0;
  }
  dm->connect(dm, type, fifo);
  if (type == FFDEMUX_VIDEO)
    systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d net_demux mux_id(%d) after connect\n\r", __FUNCTION__, __LINE__,
                    s->mux);
  return 0;
}

void nd_disconnect(net_demuxer_t* d, block_fifo_t* fifo) {
  std::lock_guard<std::mutex> g(demux_mutetx);
  net_demuxer_sys_t* s = d ? d->p_sys : nullptr;
  if (!s) return;
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d netdemux  mux(%d) use_count(%d)\n\r", __FUNCTION__, __LINE__, s->mux,
                  s->use_count);
  if (s->p_stan0082_dec) {
    std::printf("%s.%d p_stan0082_dec->disconnect\n\r", __FUNCTION__, __LINE__);
    s->p_stan0082_dec->disconnect(fifo);
  }
  if (s->p_phsyq) s->p_phsyq->disconnect(s->p_phsyq, fifo);
  if (s->p_ffdemux) s->p_ffdemux->disconnect(s->p_ffdemux, fifo);
  if (s->p_adecode) s->p_adecode->disconnect(s->p_adecode, fifo);
}

void nd_start(net_demuxer_t* d) {
  std::lock_guard<std::mutex> g(demux_mutetx);
  net_demuxer_sys_t* s = d ? d->p_sys : nullptr;
  if (!s) return;
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d net_demuxer start use_count(%d)\n\r", __FUNCTION__, __LINE__,
                  s->use_count);
  if (s->use_count == 0) {
    if (s->p_phsyq) s->p_phsyq->start(s->p_phsyq);
    if (s->p_adecode) s->p_adecode->start(s->p_adecode);
    if (s->p_ffdemux) s->p_ffdemux->start(s->p_ffdemux);
    if (s->p_stan0082_dec) s->p_stan0082_dec->start();
  }
  s->use_count++;
}

void stop_locked(net_demuxer_sys_t* s) {
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d netdemux  mux(%d) use_count(%d)\n\r", __FUNCTION__, __LINE__, s->mux,
                  s->use_count);
  if (s->use_count > 0) s->use_count--;
  if (s->use_count == 0) close_sources(s);
}

void nd_stop(net_demuxer_t* d) {
  std::lock_guard<std::mutex> g(demux_mutetx);
  net_demuxer_sys_t* s = d ? d->p_sys : nullptr;
  if (s) stop_locked(s);
}

int nd_status(net_demuxer_t*, net_demux_status_t&) { return 0; }

void nd_close(net_demuxer_t*& d) {
  std::lock_guard<std::mutex> g(demux_mutetx);
  net_demuxer_sys_t* s = d ? d->p_sys : nullptr;
  if (!s) return;
  stop_locked(s);
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d NetDemuxer close Success\n\r", __FUNCTION__, __LINE__);
  if (s->use_count == 0) {
    delete s;
    delete d;
    d = nullptr;
  }
}

int nd_is_capture(net_demuxer_t* d) {
  std::lock_guard<std::mutex> g(demux_mutetx);
  net_demuxer_sys_t* s = d ? d->p_sys : nullptr;
  return s && s->p_ffdemux ? s->p_ffdemux->is_capture(s->p_ffdemux) : 0;
}

void nd_get_counters(net_demuxer_t* d, net_demuxer_counters_t* out) {
  std::lock_guard<std::mutex> g(demux_mutetx);
  net_demuxer_sys_t* s = d ? d->p_sys : nullptr;
  if (!s || !out) return;
  *out = net_demuxer_counters_t{};
  if (s->p_phsyq) {
    phsyq_counters_t q{};
    s->p_phsyq->get_counters(s->p_phsyq, &q);
    out->queue_words[0] = q.frames;
    out->queue_words[1] = q.spare;
    out->queue_words[2] = q.n_outputs;
  }
  if (s->p_ffdemux) s->p_ffdemux->get_counters(s->p_ffdemux, &out->demux);
}

// The element's operations, copied into each instance at open.
const net_demuxer_t kOps = {
    .connect = nd_connect,
    .disconnect = nd_disconnect,
    .start = nd_start,
    .stop = nd_stop,
    .status = nd_status,
    .close = nd_close,
    .is_capture = nd_is_capture,
    .get_counters = nd_get_counters,
};

}  // namespace

net_demuxer_t* net_demuxer_open(const net_demuxer_params_t* params) {
  if (!params) return nullptr;
  auto* d = new (std::nothrow) net_demuxer_t(kOps);
  auto* s = new (std::nothrow) net_demuxer_sys_t();
  if (!d || !s) {
    delete d;
    delete s;
    return nullptr;
  }
  s->url = params->url;
  s->mux = params->mux;
  s->source_kind = params->source_kind;
  if (s->source_kind == 1) s->protocol = kProtocolStan;
  d->p_sys = s;
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d Success mux_id(%d)\n\r", __FUNCTION__, __LINE__, s->mux);
  return d;
}

void net_demuxer_sources(net_demuxer_t* d, net_demuxer_sources_t* out) {
  if (!out) return;
  std::lock_guard<std::mutex> g(demux_mutetx);
  net_demuxer_sys_t* s = d ? d->p_sys : nullptr;
  *out = net_demuxer_sources_t{};
  if (!s) return;
  out->demuxer = s->p_ffdemux != nullptr;
  out->frame_queue = s->p_phsyq != nullptr;
  out->audio_decoder = s->p_adecode != nullptr;
  out->receiver = s->p_stan0082_dec != nullptr;
  out->use_count = s->use_count;
}

ffdemux_t* net_demuxer_ffdemux(net_demuxer_t* d) {
  std::lock_guard<std::mutex> g(demux_mutetx);
  return d && d->p_sys ? d->p_sys->p_ffdemux : nullptr;
}
