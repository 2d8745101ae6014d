// Streaming-server kit: an RTSP 1.0 server (RTP/RTCP over UDP unicast,
// UDP multicast and TCP interleaved, HTTP Digest authentication, a metadata
// track) and an RTMP server on librtmp. It serves live channels only; the
// media library supplies them through the live-source interfaces and the
// hooks below.
//
// Road of a live session:
//  1. A client names a path ("mux1", "mux1.sdp") or an RTMP stream name.
//     The kit calls the library's parser hook with a zeroed rtsp_live_session;
//     the parser marks which media the channel has.
//  2. For every medium the kit checks the index against stream_nums(), takes
//     the source with get_*_instance(index) and calls initCapture(); a false
//     result makes it freeInstance() and drop the medium.
//  3. On PLAY: addCallback(delivery, session) and startCapture(). The source's
//     capture thread hands every packet to the delivery function, which only
//     copies it into the session's own bounded queue; a session that cannot
//     keep up drops its own packets (counted) and never slows the others.
//  4. When the session ends: delCallback(delivery, session), freeInstance().
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// ---- live sources (implemented by the media library) --------------------

// Delivery functions of the kit that a live source calls for every packet.
typedef void (*live_video_cb_t)(uint8_t* data, int length, void* context);
typedef void (*live_audio_cb_t)(uint8_t* data, int length, int samples, void* context);

// Video codec numbers of the kit.
enum { RTSP_KIT_VIDEO_H264 = 1, RTSP_KIT_VIDEO_H265 = 4 };
// Audio codec numbers of the kit.
enum {
  RTSP_KIT_AUDIO_G711A = 1,
  RTSP_KIT_AUDIO_G726 = 2,
  RTSP_KIT_AUDIO_OPUS = 3,
  RTSP_KIT_AUDIO_G711U = 6,
  RTSP_KIT_AUDIO_AAC = 7,
  RTSP_KIT_AUDIO_G722 = 8,
};

// One video source per channel, shared by every session of the channel.
// Video packets are whole access units in Annex B byte-stream form.
class LiveVideoSource {
 public:
  virtual ~LiveVideoSource() = default;
  virtual void freeInstance(int index) = 0;
  virtual bool initCapture(int codec, int width, int height, double fps, int bitrate) = 0;
  virtual bool startCapture() = 0;
  virtual void addCallback(live_video_cb_t fn, void* context) = 0;
  virtual void delCallback(live_video_cb_t fn, void* context) = 0;
  // Extra "a=fmtp" line of the description, allocated with new[] (the kit
  // releases it with delete[]), or null.
  virtual char* getAuxSDPLine(int payload_type) = 0;
  virtual void captureThread() = 0;
  virtual void stopCapture() = 0;
};

// One audio source per channel. Audio packets are single encoded frames
// (AAC raw or with an ADTS header) with their number of samples.
class LiveAudioSource {
 public:
  virtual ~LiveAudioSource() = default;
  virtual void freeInstance(int index) = 0;
  virtual bool initCapture(int codec, int samplerate, int channels, int bitrate) = 0;
  virtual bool startCapture() = 0;
  virtual char* getAuxSDPLine(int payload_type) = 0;
  virtual void addCallback(live_audio_cb_t fn, void* context) = 0;
  virtual void delCallback(live_audio_cb_t fn, void* context) = 0;
  virtual void captureThread() = 0;
  virtual void stopCapture() = 0;
};

// What a URL parser learns about a channel; the kit zeroes it before the
// parser runs and reads it back afterwards.
struct rtsp_live_session {
  int rtp_size_limit;  // RTP packet size limit in bytes; 0 keeps the default (1400)

  int live_video;  // non-zero: the session has live video
  int video_codec;
  int video_index;
  double video_fps;
  int video_width, video_height, video_bitrate;  // given to initCapture

  int live_audio;
  int audio_codec;
  int audio_index;
  int audio_samplerate;
  int audio_channels;
  int audio_bitrate;

  int live_metadata;
  int metadata_index;
  int data_type;

  // Set by the kit before it starts the metadata thread; the thread clears it
  // when it ends.
  std::atomic<int> metadata_thread;

  void* kit;  // the kit's own session; not for the library
};

// The library's side of a live session. Any member may be null; a null
// parser refuses every client of its protocol.
struct rtsp_live_hooks_t {
  // Result 1: accepted and the media are set; 0: refused.
  int (*rtsp_parse_live_suffix)(rtsp_live_session* session, const char* suffix);
  int (*rtmp_parse_live_url)(rtsp_live_session* session, const char* name);
  int (*stream_nums)();                            // channels that exist
  LiveVideoSource* (*get_video_instance)(int index);  // null: no source
  LiveAudioSource* (*get_audio_instance)(int index);
  // Runs on its own thread while the session plays and has a metadata track.
  void (*metadata_thread)(rtsp_live_session* session);
  // IPv4 address the server announces, or null for its own.
  const char* (*get_system_local_ip)();
};

// ---- kit operations --------------------------------------------------------

// Stores the hooks (copied). Call before the servers start.
void rtsp_kit_set_live_hooks(const rtsp_live_hooks_t* hooks);

// Prepares the kit (process-wide; repeated calls are harmless). 0 on success.
int network_init();

// Starts the RTSP server on `port` (TCP). `settings_file` names an optional
// settings file under the unit root (see README); a missing file keeps the
// defaults. True when the server listens.
bool rtsp_start(const char* settings_file, int port);
void rtsp_stop();

// Starts the RTMP server on `port`. True when it listens.
bool rtmp_start(const char* settings_file, int port);
void rtmp_stop();

// Credentials of the servers (at most 32 characters of each are kept).
// need_auth 0, or an empty user name, switches authentication off.
void rtsp_set_auth_information(int need_auth, const char* user, const char* password);

// Called by a parser for a channel with a metadata track: the session offers
// the track in its description.
void rtsp_setup_metadata(rtsp_live_session* session);

// Sends one metadata payload on the session's metadata track (RTP, 90 kHz
// timestamp). 0 on success, -1 when the session does not play the track.
int rtp_metadata_tx(rtsp_live_session* session, const uint8_t* data, int length, uint32_t timestamp);

// The kit's RTP clock at `clock_rate` Hz, now.
uint32_t rtsp_get_timestamp(int clock_rate);

// Whether the session currently plays (the metadata thread loops on it).
bool rtsp_session_playing(const rtsp_live_session* session);

// Counters for tests and monitoring.
struct rtsp_kit_stats_t {
  uint64_t sessions_opened;
  uint64_t packets_queued;   // packets taken into session queues
  uint64_t packets_dropped;  // packets a full session queue refused
  uint64_t auth_failures;
  uint64_t bad_requests;
};
void rtsp_kit_get_stats(rtsp_kit_stats_t* out);
