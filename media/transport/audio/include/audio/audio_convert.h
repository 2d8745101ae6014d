// Audio from the network: one converter per process receives an RTP stream
// of G.711 A-law audio on a UDP port (unicast or a multicast group),
// decodes it, converts it and encodes it in the output codec; every handle
// gets a copy of each compressed frame on each of its FIFOs.
#pragma once

#include <cstdint>

#include "vexa_records.h"

struct block_fifo_t;
struct aconv_handle_state_t;

struct audio_convert_t {
  void (*close)(audio_convert_t*&);
  int (*start)(audio_convert_t*);
  void (*stop)(audio_convert_t*);
  int (*connect)(audio_convert_t*, block_fifo_t*);
  int (*disconnect)(audio_convert_t*, block_fifo_t*);
  aconv_handle_state_t* p_sys;
};

// The live channel passes stream type 2. Only the first open's record and
// stream type are used while a converter exists.
audio_convert_t* open_audio_convert(int32_t stream_type, const audio_from_network_t* params);

// FFmpeg codec id of a network-audio codec number, 0 (none) for others.
int audio_convert_codec_id(int32_t codec);

// Output sample rate and bit rate of record 32 (its words 10 and 11).
inline int32_t aconv_out_sample_rate(const audio_from_network_t& r) { return r.rsv40[0]; }
inline int32_t aconv_out_bitrate(const audio_from_network_t& r) { return r.rsv40[1]; }

// The stream description text the converter gives the demultiplexer.
int audio_convert_sdp(char* out, int size, uint32_t address, int port, int payload_type, int sample_rate);
