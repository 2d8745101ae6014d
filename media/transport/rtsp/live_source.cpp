// Live sources of the streaming server, the URL parsers that turn a client's
// path or stream name into a channel, and the per-session metadata thread.
#include "rtsp/live_source.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "block.h"
#include "liveimp.h"
#include "oslite.h"
#include "rtsp/rtsp_binding.h"
#include "systemlog.h"
#include "vexa_codes.h"
#include "os_thread.h"

namespace {

// Passes a channel's encoded packets on to the streaming sessions. Each channel has at most one
// shared video and one shared audio source, whose capture thread registers a FIFO with the network
// demux, takes blocks from it and calls the listed callbacks. The URL parsers turn a client's name
// into a channel index, ask get_mux_info what that channel carries and fill in the session
// accordingly. Metadata is not shared: each session's metadata thread has its own FIFO. Every
// getInstance needs one freeInstance, and the last one joins the capture thread and deletes the
// source.
constexpr int kChannels = 8;
// With a two-digit payload type the finished line has 113 characters plus the terminating NUL.
constexpr int kAacConfigLineSize = 117;

// Channel number N of a path or name: the decimal number from its fourth
// character on, within its first eight characters (the first three
// characters are not compared, so "mux1", "mux1.sdp" and "xyz1" all give 1).
int channel_number(const char* text) {
  // The ninth byte stays zero, because strncpy adds no terminator when it copies all eight
  // characters.
  char head[9] = {};
  if (text) std::strncpy(head, text, 8);
  // A null or short text, or one without a digit at this position, gives 0, which both parsers
  // refuse.
  return std::atoi(head + 3);
}

// Server codec number of a block's FFmpeg codec id.
// (any other id passes unchanged).
struct server_codec_map_t {
  int ffmpeg_id;
  int server_codec;
};
const server_codec_map_t kServerCodecs[] = {
    {VEXA_FFID_H264, RTSP_KIT_VIDEO_H264},
    {VEXA_FFID_HEVC, RTSP_KIT_VIDEO_H265},
};

int server_video_codec(int codec_id) {
  for (const server_codec_map_t& m : kServerCodecs)
    if (m.ffmpeg_id == codec_id) return m.server_codec;
  return codec_id;
}

// MPEG-4 audio sampling-frequency index (44100 for a rate not in the table).
int aac_frequency_index(int rate) {
  // The position in this table is the index written into the AAC configuration (48000 is 3, 44100
  // is 4), so the order must not change.
  static const int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
  for (int i = 0; i < static_cast<int>(sizeof(kRates) / sizeof(kRates[0])); ++i)
    if (kRates[i] == rate) return i;
  return 4;
}


}  // namespace

// ---- video ------------------------------------------------------------------------

CLiveVideo* CLiveVideo::m_pInstance[8] = {};
// Guards the instance table and the reference count of every video source.
std::mutex CLiveVideo::m_pInstMutex;

// A new source starts with m_refs at 1, so creating it already counts as the caller's reference.
CLiveVideo* CLiveVideo::getInstance(int index) {
  if (index < 0 || index >= kChannels) return nullptr;
  std::lock_guard<std::mutex> g(m_pInstMutex);
  if (!m_pInstance[index]) {
    m_pInstance[index] = new CLiveVideo(index);
  } else {
    m_pInstance[index]->m_refs++;
  }
  return m_pInstance[index];
}

// Adds no reference, so the pointer stays valid only while somebody else holds one.
CLiveVideo* CLiveVideo::peekInstance(int index) {
  if (index < 0 || index >= kChannels) return nullptr;
  std::lock_guard<std::mutex> g(m_pInstMutex);
  return m_pInstance[index];
}

// The capture thread uses the members, and destroying a std::thread that is still joinable
// terminates the process, so it is joined first.
CLiveVideo::~CLiveVideo() { stopCapture(); }

void CLiveVideo::freeInstance(int index) {
  if (index < 0 || index >= kChannels) return;
  std::lock_guard<std::mutex> g(m_pInstMutex);
  CLiveVideo* v = m_pInstance[index];
  if (!v) return;
  // With two users the count goes 2, 1, 0 and only the second call deletes. The delete joins the
  // capture thread while m_pInstMutex is held, so a delivery callback must not call getInstance,
  // peekInstance or freeInstance for a video source: both threads would wait for each other.
  if (--v->m_refs <= 0) {
    // Deleted under the instance mutex, so no new source of the channel can
    // start before this one's feed is closed.
    delete v;
    m_pInstance[index] = nullptr;
  }
}

// The capture thread of a live source (video or audio): started once,
// stopped by clearing its run flag and joining.
struct live_capture_access {
  // Catches everything so that a failure in captureThread is logged here instead of leaving the
  // thread function.
  template <class Src>
  static void entry(Src* s, const char* kind) {
    try {
      s->captureThread();
    } catch (...) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d %s capture thread failed\n\r", __FUNCTION__, __LINE__, kind);
    }
  }

  // Calling it again is harmless while a thread handle exists. The handle stays joinable even
  // after captureThread has returned by itself, so a new thread needs a stop first.
  template <class Src>
  static bool start(Src* s, const char* kind) {
    std::lock_guard<std::mutex> g(s->m_stateMutex);
    if (s->m_thread.joinable()) return true;
    // Set before the thread starts, because the capture loop tests it at once and would otherwise
    // exit.
    s->m_running = true;
    try {
      s->m_thread = OS_StartThread("live_source", entry<Src>, s, kind);
    } catch (...) {
      s->m_running = false;
      return false;
    }
    return true;
  }

  // Tells that the source was started and not yet stopped, not that the capture loop is still
  // turning.
  template <class Src>
  static bool running(Src* s) {
    std::lock_guard<std::mutex> g(s->m_stateMutex);
    return s->m_thread.joinable();
  }

  template <class Src>
  static void stop(Src* s) {
    std::thread t;
    {
      std::lock_guard<std::mutex> g(s->m_stateMutex);
      s->m_running = false;
      // Taking the handle out under the lock lets the join run without it, so capturing() does not
      // block meanwhile, and a second stop finds an empty handle and skips the join.
      t = std::move(s->m_thread);
    }
    if (t.joinable()) t.join();
    std::lock_guard<std::mutex> g(s->m_stateMutex);
    // Lets the next initCapture store new parameters.
    s->m_inited = false;
  }
};

// The first caller's parameters hold until the source is stopped; later calls return true but
// change nothing.
bool CLiveVideo::initCapture(int codec, int width, int height, double fps, int bitrate) {
  std::lock_guard<std::mutex> g(m_stateMutex);
  if (!m_inited) {
    m_codec = codec;
    m_width = width;
    m_height = height;
    m_fps = fps;
    m_bitrate = bitrate;
    m_inited = true;
  }
  return true;
}

bool CLiveVideo::startCapture() { return live_capture_access::start(this, "video"); }

bool CLiveVideo::capturing() { return live_capture_access::running(this); }

void CLiveVideo::stopCapture() { live_capture_access::stop(this); }

bool CLiveVideo::isCallbackExist(live_video_cb_t fn, void* context) {
  std::lock_guard<std::mutex> g(m_cbMutex);
  for (const callback_t& c : m_callbacks)
    if (c.fn == fn && c.context == context) return true;
  return false;
}

void CLiveVideo::addCallback(live_video_cb_t fn, void* context) {
  // Done before locking because isCallbackExist takes m_cbMutex itself and a std::mutex cannot be
  // locked twice by one thread.
  if (isCallbackExist(fn, context)) return;
  std::lock_guard<std::mutex> g(m_cbMutex);
  m_callbacks.push_back(callback_t{fn, context, true});
}

// Waits for a procData in progress, so once it returns the pair is no longer called and its
// context can be freed. For the same reason a callback must not remove itself from inside its own
// call.
void CLiveVideo::delCallback(live_video_cb_t fn, void* context) {
  std::lock_guard<std::mutex> g(m_cbMutex);
  for (auto it = m_callbacks.begin(); it != m_callbacks.end(); ++it) {
    if (it->fn == fn && it->context == context) {
      m_callbacks.erase(it);
      return;
    }
  }
}

// Runs the callbacks one after another in the calling thread with the list locked, so a slow one
// delays the others. The capture thread releases the block right afterwards, so a callback that
// needs the data later has to copy it.
void CLiveVideo::procData(uint8_t* data, int length) {
  std::lock_guard<std::mutex> g(m_cbMutex);
  for (const callback_t& c : m_callbacks)
    if (c.fn && c.enabled) c.fn(data, length, c.context);
}

char* CLiveVideo::getAuxSDPLine(int) { return nullptr; }

void CLiveVideo::captureThread() {
  block_fifo_t* fifo = block_FifoNew();
  if (!fifo) return;
  net_demux_params_t p{fifo, nullptr, nullptr, m_index};
  start_net_demux_channel(p, NET_DEMUX_VIDEO);
  while (m_running.load()) {
    // The timeout makes the loop look at m_running at least every 100 ms or so when no packets
    // come, which bounds the join in stop.
    block_t* b = block_FifoGetTimeout(fifo, 100);
    if (!b) continue;
    // Taken from the block itself, not from the codec given to initCapture.
    const int codec = server_video_codec(b->codec_id);
    if (m_index >= 0 && m_index < VEXA_MUX_COUNT) mux_get_video_counter[m_index].c[1]++;
    rtsp_video_packet_callback(m_index, codec, static_cast<uint64_t>(b->pts));
    procData(b->p_buffer, b->i_buffer);
    block_Release(b);
  }
  // The demux must let go of the FIFO before it is released, or it could still put blocks into it.
  // The type is enough to find the source, as a channel has one video source.
  stop_net_demux_channel(m_index, NET_DEMUX_VIDEO);
  block_FifoRelease(fifo);
}

// ---- audio ------------------------------------------------------------------------

CLiveAudio* CLiveAudio::m_pInstance[8] = {};
// Separate from the video mutex, so stopping a channel's video source does not block access to its
// audio source.
std::mutex CLiveAudio::m_pInstMutex;

CLiveAudio* CLiveAudio::getInstance(int index) {
  if (index < 0 || index >= kChannels) return nullptr;
  std::lock_guard<std::mutex> g(m_pInstMutex);
  if (!m_pInstance[index]) {
    m_pInstance[index] = new CLiveAudio(index);
  } else {
    m_pInstance[index]->m_refs++;
  }
  return m_pInstance[index];
}

CLiveAudio* CLiveAudio::peekInstance(int index) {
  if (index < 0 || index >= kChannels) return nullptr;
  std::lock_guard<std::mutex> g(m_pInstMutex);
  return m_pInstance[index];
}

CLiveAudio::~CLiveAudio() { stopCapture(); }

// Follows the video version: the last reference deletes the source, joining its thread under the
// instance mutex.
void CLiveAudio::freeInstance(int index) {
  if (index < 0 || index >= kChannels) return;
  std::lock_guard<std::mutex> g(m_pInstMutex);
  CLiveAudio* a = m_pInstance[index];
  if (!a) return;
  if (--a->m_refs <= 0) {
    delete a;
    m_pInstance[index] = nullptr;
  }
}

// As for video, the first parameters stay in force until stopCapture; getAuxSDPLine builds its
// line from them.
bool CLiveAudio::initCapture(int codec, int samplerate, int channels, int bitrate) {
  std::lock_guard<std::mutex> g(m_stateMutex);
  if (!m_inited) {
    m_codec = codec;
    m_samplerate = samplerate;
    m_channels = channels;
    m_bitrate = bitrate;
    m_inited = true;
  }
  return true;
}

bool CLiveAudio::startCapture() { return live_capture_access::start(this, "audio"); }

bool CLiveAudio::capturing() { return live_capture_access::running(this); }

void CLiveAudio::stopCapture() { live_capture_access::stop(this); }

char* CLiveAudio::getAuxSDPLine(int payload_type) {
  if (m_codec != RTSP_KIT_AUDIO_AAC) return nullptr;
  const int index = aac_frequency_index(m_samplerate);
  // The two bytes hold five bits of object type (2, AAC LC), four bits of frequency index and four
  // bits of channel count. For 48000 Hz stereo the index is 3, so b0 = 0x10 | 1 = 0x11 and b1 =
  // 0x80 | 0x10 = 0x90, printed as config=1190.
  const unsigned b0 = (0x10u | (static_cast<unsigned>(index) >> 1)) & 0xFFu;
  const unsigned b1 = ((static_cast<unsigned>(index & 1) << 7) | (static_cast<unsigned>(m_channels) << 3)) & 0xFFu;
  char* line = new char[kAacConfigLineSize];
  std::snprintf(line, kAacConfigLineSize,
                "a=fmtp:%d streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;"
                "indexdeltalength=3;config=%02X%02X",
                payload_type, b0, b1);
  return line;
}

bool CLiveAudio::isCallbackExist(live_audio_cb_t fn, void* context) {
  std::lock_guard<std::mutex> g(m_cbMutex);
  for (const callback_t& c : m_callbacks)
    if (c.fn == fn && c.context == context) return true;
  return false;
}

void CLiveAudio::addCallback(live_audio_cb_t fn, void* context) {
  if (isCallbackExist(fn, context)) return;
  std::lock_guard<std::mutex> g(m_cbMutex);
  m_callbacks.push_back(callback_t{fn, context, true});
}

// Both fn and context must match, since several sessions may register the same function with
// different contexts.
void CLiveAudio::delCallback(live_audio_cb_t fn, void* context) {
  std::lock_guard<std::mutex> g(m_cbMutex);
  for (auto it = m_callbacks.begin(); it != m_callbacks.end(); ++it) {
    if (it->fn == fn && it->context == context) {
      m_callbacks.erase(it);
      return;
    }
  }
}

void CLiveAudio::procData(uint8_t* data, int length, int samples) {
  std::lock_guard<std::mutex> g(m_cbMutex);
  for (const callback_t& c : m_callbacks)
    if (c.fn && c.enabled) c.fn(data, length, samples, c.context);
}

void CLiveAudio::captureThread() {
  block_fifo_t* fifo = block_FifoNew();
  if (!fifo) return;
  // The FIFO goes into the audio slot, matching the NET_DEMUX_AUDIO type passed below.
  net_demux_params_t p{nullptr, fifo, nullptr, m_index};
  start_net_demux_channel(p, NET_DEMUX_AUDIO);
  while (m_running.load()) {
    block_t* b = block_FifoGetTimeout(fifo, 100);
    if (!b) continue;
    // The audio encoder writes the samples per frame into the second audio word.
    procData(b->p_buffer, b->i_buffer, b->audio_w[1]);
    block_Release(b);
  }
  stop_net_demux_channel(m_index, NET_DEMUX_AUDIO);
  block_FifoRelease(fifo);
}

// ---- producer entries -----------------------------------------------------------------

int media_live_put_video(int mux, uint8_t* data, int length) {
  CLiveVideo* v = CLiveVideo::getInstance(mux);
  if (!v) return 0;
  // Delivers in the producer's own thread; the reference taken above keeps the source alive until
  // the callbacks are done.
  v->procData(data, length);
  v->freeInstance(mux);
  return 1;
}

int media_live_put_audio(int mux, uint8_t* data, int length, int samples) {
  CLiveAudio* a = CLiveAudio::getInstance(mux);
  if (!a) return 0;
  a->procData(data, length, samples);
  a->freeInstance(mux);
  return 1;
}

// ---- URL parsers ------------------------------------------------------------------------

int rtsp_parse_live_suffix(rtsp_live_session* session, const char* suffix) {
  if (!session) return 0;
  const int n = channel_number(suffix);
  // Names count from 1 and channels from 0: "mux1" is channel 0, "mux8" is channel 7, and "mux9"
  // or a name without a number is refused.
  if (n - 1 < 0 || n - 1 >= kChannels) {
    std::fprintf(stderr, "%s.%d mux not available (%d)\n\r", __FUNCTION__, __LINE__, n - 1);
    return 0;
  }
  const int mux = n - 1;
  // Zeroed because get_mux_info leaves it untouched while no callback is set; mux_e then stays 0
  // and the client is refused.
  mux_config_s config{};
  // Filled in before the call so that the callback can tell which server is asking.
  config.protocol = VEXA_SERVER_RTSP;
  get_mux_info(mux, &config);
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d RTSP mux(%d) mux_e(%d) video_e(%d),audio_e(%d) data_e(%d) suffix(%s)\r\n",
                  __FUNCTION__, __LINE__, mux, config.mux_e, config.video_e, config.audio_e, config.data_e,
                  suffix ? suffix : "");
  if (config.mux_e != 1) {
    std::fprintf(stderr, "%s.%d get_mux_info failed\n\r", __FUNCTION__, __LINE__);
    return 0;
  }
  session->rtp_size_limit = config.mtu;
  // Fields of a medium the channel does not carry are left as they were in the session.
  if (config.video_e != 0) {
    session->live_video = 1;
    session->video_codec = config.video_codec;
    // A missing or zero frame rate falls back to 30.
    session->video_fps = config.fps > 0 ? static_cast<double>(config.fps) : 30.0;
    session->video_index = mux;
  }
  if (config.audio_e != 0) {
    session->live_audio = 1;
    session->audio_codec = config.audio_codec;
    session->audio_samplerate = config.srate;
    session->audio_channels = config.channels;
    session->audio_index = mux;
  }
  if (config.data_e != 0) {
    rtsp_setup_metadata(session);
    session->live_metadata = 1;
    session->metadata_index = mux;
    session->data_type = config.data_type;
  }
  return 1;
}

int rtmp_parse_live_url(rtsp_live_session* session, const char* name) {
  if (!session) return 0;
  std::fprintf(stderr, "%s.%d p_url [%s] \n\r", __FUNCTION__, __LINE__, name ? name : "");
  // Exactly four characters leave room for a single digit, so "mux1" passes while "mux1.sdp",
  // which the RTSP parser accepts, is refused.
  if (!name || std::strlen(name) != 4) {
    std::fprintf(stderr, "%s.%d url not available \n\r", __FUNCTION__, __LINE__);
    return 0;
  }
  const int n = channel_number(name);
  if (n < 1 || n > kChannels) {
    std::fprintf(stderr, "%s.%d mux not available (%d)\n\r", __FUNCTION__, __LINE__, n - 1);
    return 0;
  }
  const int mux = n - 1;
  mux_config_s config{};
  config.protocol = VEXA_SERVER_RTMP;
  get_mux_info(mux, &config);
  if (config.mux_e != 1) {
    std::fprintf(stderr, "%s.%d get_mux_info failed\n\r", __FUNCTION__, __LINE__);
    return 0;
  }
  if (config.video_e != 0) {
    session->live_video = 1;
    session->video_index = mux;
    session->video_codec = config.video_codec;
    // A fixed rate; unlike the RTSP parser, this one does not use config.fps.
    session->video_fps = 25.0;
  }
  if (config.audio_e != 0) {
    session->live_audio = 1;
    session->audio_index = mux;
    session->audio_codec = config.audio_codec;
    session->audio_samplerate = config.srate;
    session->audio_channels = config.channels;
    std::printf("%s.%d codec(%d) srate(%d) channels(%d)\n\r", __FUNCTION__, __LINE__, config.audio_codec,
                config.srate, config.channels);
  }
  return 1;
}

// ---- metadata thread -----------------------------------------------------------------------

void rtsp_media_metadata_thread(rtsp_live_session* session) {
  if (!session) return;
  // Copied because the cleanup at the end no longer touches the session once metadata_thread has
  // been cleared.
  const int index = session->metadata_index;
  block_fifo_t* fifo = block_FifoNew();
  if (!fifo) {
    session->metadata_thread = 0;
    return;
  }
  net_demux_params_t p{nullptr, nullptr, fifo, index};
  start_net_demux_channel(p, NET_DEMUX_DATA);
  // Checked again at least every 100 ms or so, so the thread ends soon after the session stops
  // playing.
  while (rtsp_session_playing(session)) {
    block_t* b = block_FifoGetTimeout(fifo, 100);
    if (!b) continue;
    // The timestamp is taken at sending time on a 90 kHz clock; the block's own pts is not used.
    rtp_metadata_tx(session, b->p_buffer, b->i_buffer, rtsp_get_timestamp(90000));
    block_Release(b);
  }
  session->metadata_thread = 0;
  // The FIFO identifies this session's source; without it the data sources of all other sessions
  // on the channel would be removed as well.
  stop_net_demux_channel(index, NET_DEMUX_DATA, fifo);
  block_FifoRelease(fifo);
}
