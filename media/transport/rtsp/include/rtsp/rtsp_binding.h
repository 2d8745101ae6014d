// The media library's side of the RTSP/RTMP servers: the exported table
// m_rtspserver, the board program's callbacks, the eight per-channel FIFOs
// into which live channels deliver their encoded blocks, the network demux
// channels that split those blocks per medium, and the live sources that
// hand them to the server sessions.
#pragma once

#include <cstdint>

#include "rtsp_api.h"
#include "vexaapi.h"

struct block_fifo_t;
struct rtsp_live_session;

extern "C" {
extern VEXA_EXPORT const rtspserver_api_t m_rtspserver;
}

// ---- binding -----------------------------------------------------------------

// Copies the seven callback and context words of `config` (the first part of
// the server start; null clears them).
void rtsp_store_callbacks(const rtsp_configure_t* config);

// Starts the requested servers (after installing the live hooks into the
// kit). 1 when every requested server listens, 0 otherwise or when neither
// port is given.
int rtsp_server_init(uint32_t rtsp_port, uint32_t rtmp_port);
// Stops the RTSP server, then the RTMP server. 0.
int rtsp_server_stop();

// Appends `count` new FIFOs to the channel FIFO list (index = mux).
void rtsp_fifo_list_add(int count);
// Empties the channel FIFO list. A FIFO is released once neither a live
// channel nor a demux task uses it any more.
void rtsp_fifo_list_release();
// Number of FIFOs in the list.
int rtsp_fifo_list_size();

// Wrappers around the board program's callbacks; each does nothing (returns
// 0 or null) while its callback is not set.
void get_mux_info(int mux, mux_config_s* config);
int start_mux(int mux);
int stop_mux(int mux);
void rtsp_video_packet_callback(int mux, int codec, uint64_t pts);
const char* get_system_local_ip();

// ---- network demux channels ---------------------------------------------------

struct net_demux_params_t {
  block_fifo_t* video_fifo;
  block_fifo_t* audio_fifo;
  block_fifo_t* data_fifo;
  int32_t mux;
};

// Stream type argument of the demux operations.
enum { NET_DEMUX_VIDEO = 0, NET_DEMUX_AUDIO = 1, NET_DEMUX_DATA = 2 };

// The channel's FIFO of the list for a live channel that streams over the
// servers; 0, or -1 when the list has none for `mux`. Every successful open
// is matched by one rtsp_mux_close when the channel stops delivering.
int rtsp_mux_open(int mux, block_fifo_t** out);
void rtsp_mux_close(int mux, block_fifo_t* fifo);

// Adds a source of `type` to the channel of params.mux, starting the
// channel's task for the first one.
void start_net_demux_channel(const net_demux_params_t& params, int type);
// Removes the source of `type`; the last one ends the channel's task. Data
// sources (one per session) are told apart by their FIFO; without one, every
// data source of the channel goes.
void stop_net_demux_channel(int mux, int type, block_fifo_t* fifo = nullptr);

// Blocks of channels that nobody played, dropped instead of kept while the
// live channel streamed without clients.
uint64_t net_demux_idle_dropped();

// ---- live sources ----------------------------------------------------------------

// URL parsers called by the servers: 1 accepted, 0 refused.
int rtsp_parse_live_suffix(rtsp_live_session* session, const char* suffix);
int rtmp_parse_live_url(rtsp_live_session* session, const char* name);
// Body of a session's metadata thread (runs while the session plays).
void rtsp_media_metadata_thread(rtsp_live_session* session);

// Entries for a producer that pushes packets itself: 1 when the channel's
// source existed and got the packet, 0 otherwise.
int media_live_put_video(int mux, uint8_t* data, int length);
int media_live_put_audio(int mux, uint8_t* data, int length, int samples);
