// Network input element: the source of a live channel whose camera is a
// network stream. It picks, per connection, the source that serves the
// stream type asked for: the DEF STAN 00-82 receiver (source kind 1), the
// decode server's frame queue (video with decoding) or the network input
// demultiplexer (compressed packets). Sources are created on first use and
// closed at the last stop; every operation of every element runs under one
// process-wide mutex.
#pragma once

#include <cstdint>
#include <string>

#include "block.h"
#include "demux/ffdemux.h"

struct net_demuxer_params_t {
  int32_t mux;
  std::string url;
  int32_t source_kind;  // 1: DEF STAN 00-82 receiver; other: network sources
};

struct net_demux_status_t {
  int32_t reserved;
};

struct net_demuxer_counters_t {
  uint32_t queue_words[3];  // frame queue element's counters (0 without one)
  ffdemux_counters_t demux; // demultiplexer's counters (0 without one)
};

struct net_demuxer_sys_t;

struct net_demuxer_t {
  int (*connect)(net_demuxer_t*, int32_t stream_type, int32_t decode, block_fifo_t* fifo);
  void (*disconnect)(net_demuxer_t*, block_fifo_t* fifo);
  void (*start)(net_demuxer_t*);
  void (*stop)(net_demuxer_t*);
  int (*status)(net_demuxer_t*, net_demux_status_t&);
  void (*close)(net_demuxer_t*&);
  int (*is_capture)(net_demuxer_t*);
  void (*get_counters)(net_demuxer_t*, net_demuxer_counters_t*);
  net_demuxer_sys_t* p_sys;
};

net_demuxer_t* net_demuxer_open(const net_demuxer_params_t* params);

// Introspection for the element's owner: which sources exist now, and the
// element's start count.
struct net_demuxer_sources_t {
  bool demuxer;
  bool frame_queue;
  bool audio_decoder;
  bool receiver;
  int32_t use_count;
};
void net_demuxer_sources(net_demuxer_t* d, net_demuxer_sources_t* out);
// The demultiplexer behind the element, or null (borrowed).
ffdemux_t* net_demuxer_ffdemux(net_demuxer_t* d);
