// RTMP server on librtmp: handshake, connect, createStream and play of a
// live channel as FLV tags (H.264 and AAC, sequence headers first).
#include <librtmp/amf.h>
#include <librtmp/log.h>
#include <librtmp/rtmp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "kit_internal.h"
#include "systemlog.h"
#include "os_thread.h"

namespace rtsp_kit {
namespace {

constexpr int kOutChunk = 4096;
constexpr int kStreamId = 1;
constexpr int kIdleTimeoutS = 60;
// A reader sends only commands: a message above this size, or more chunk
// streams with an unfinished message at once, ends the connection before
// it can hold much memory.
constexpr uint32_t kMaxInMessage = 64 * 1024;
constexpr int kMaxOpenChunkStreams = 8;
// FLV codec ids of the media the server sends (onMetaData's "videocodecid"
// and "audiocodecid").
constexpr double kFlvCodecAvc = 7;
constexpr double kFlvCodecAac = 10;

AVal av(const char* s) { return AVal{const_cast<char*>(s), static_cast<int>(std::strlen(s))}; }

// Credentials of a play request: "name?user=U&pass=P". The query never
// reaches a log line.
bool query_credentials_ok(const std::string& full, const Credentials& c) {
  size_t q = full.find('?');
  if (q == std::string::npos) return false;
  std::string user, pass;
  bool have_user = false, have_pass = false;
  size_t pos = q + 1;
  while (pos <= full.size()) {
    size_t amp = full.find('&', pos);
    std::string kv = full.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    size_t eq = kv.find('=');
    if (eq != std::string::npos) {
      std::string k = kv.substr(0, eq), v = kv.substr(eq + 1);
      if (k == "user" && !have_user) user = v, have_user = true;
      else if (k == "pass" && !have_pass) pass = v, have_pass = true;
    }
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  bool u = equal_secret(user, c.user);
  bool p = equal_secret(pass, c.pass);
  return have_user && have_pass && u && p;
}

class RtmpConn {
 public:
  RtmpConn(int fd, uint32_t peer, Admission* admission)
      : fd_(fd), peer_(peer), place_(admission, peer), accepted_us_(now_us()),
        kick_fd_(::fcntl(fd, F_DUPFD_CLOEXEC, 0)) {
    live_.kit = nullptr;
    live_.metadata_thread = 0;
  }
  ~RtmpConn() {
    if (thread_.joinable()) thread_.join();
    if (kick_fd_ >= 0) ::close(kick_fd_);
  }
  void start() { thread_ = OS_StartThread("rtmp_session", [this] { run(); }); }
  // Runs the connection on the calling thread until it ends.
  void serve() { run(); }
  // Ends the connection from another thread: its socket is shut down, which
  // wakes the reads librtmp blocks in.
  void kick() {
    std::lock_guard<std::mutex> lk(kick_mu_);
    if (kick_fd_ >= 0) ::shutdown(kick_fd_, SHUT_RDWR);
  }
  bool can_be_kicked() const { return kick_fd_ >= 0; }
  // Whether the client has hung up (the connection may still be ending).
  bool client_left() {
    std::lock_guard<std::mutex> lk(kick_mu_);
    return client_hung_up(kick_fd_);
  }
  // What the connection has not delivered in time, once: "handshake and
  // connect" from the accept on, or "message" from its first byte on;
  // null while nothing is overdue.
  const char* overdue(uint64_t now) {
    if (cut_ || done_) return nullptr;
    const uint64_t owe_us = static_cast<uint64_t>(kOpeningWaitMs) * 1000;
    const char* what = nullptr;
    if (!opened_ && now - accepted_us_ >= owe_us) what = "handshake and connect";
    const uint64_t since = message_since_us_.load();
    if (!what && since != 0 && now > since && now - since >= owe_us) what = "message";
    cut_ = what != nullptr;
    return what;
  }
  bool done() const { return done_.load(); }
  Place& place() { return place_; }
  void deliver(int kind, const uint8_t* data, int len);

 private:
  void run();
  void handle_invoke(const char* body, int size);
  bool send_packet(int channel, int type, uint32_t ts, const std::string& body, bool large);
  bool send_invoke(const std::string& body) { return send_packet(3, RTMP_PACKET_TYPE_INVOKE, 0, body, true); }
  void send_status(const char* level, const char* code, const char* desc);
  bool start_play(const std::string& name);
  void stop_play();
  void sender_loop();
  bool send_video(const QueuedPacket& p);
  bool send_audio(const QueuedPacket& p);
  uint32_t tag_ts(const QueuedPacket& p);
  void begin_play_stream();
  bool send_metadata(uint32_t ts);
  void read_loop();
  int peek(uint8_t* out, size_t n);
  void message_owed(int ch, uint64_t since);

  int fd_;
  uint32_t peer_;
  Place place_;
  // The opening (handshake and `connect`) is owed from the accept on; the
  // server's accept loop ends a connection that has not made it in time.
  // librtmp closes fd_ itself when one of its reads or writes fails, so the
  // number may be another file's by then: the loop shuts the socket down
  // through a descriptor of its own, closed only at the connection's end.
  const uint64_t accepted_us_;
  std::atomic<bool> opened_{false};
  // Once a message's first byte has come, the whole message is owed within
  // the same time: the first byte's arrival of each unfinished message by
  // chunk stream, and the earliest of them for the accept loop (0: none).
  uint64_t chunk_since_us_[64] = {};
  std::atomic<uint64_t> message_since_us_{0};
  bool cut_ = false;  // the accept loop's own
  std::mutex kick_mu_;
  int kick_fd_;
  RTMP* r_ = nullptr;
  std::thread thread_;
  std::atomic<bool> done_{false};
  std::mutex wmu_;
  std::atomic<bool> write_failed_{false};

  rtsp_live_session live_{};
  LiveVideoSource* vsrc_ = nullptr;
  LiveAudioSource* asrc_ = nullptr;
  int auth_failures_ = 0;  // wrong credentials on this connection
  int vindex_ = -1, aindex_ = -1;
  int arate_ = 44100, achannels_ = 2;
  SessionQueue queue_;
  std::atomic<bool> playing_{false};
  std::atomic<bool> sender_run_{false};
  std::thread sender_;
  uint64_t play_start_us_ = 0;
  ParamSets ps_;
  bool video_header_sent_ = false;
  bool audio_header_sent_ = false;
  bool metadata_sent_ = false;
  bool ts_started_ = false;  // the play's first tag went out at ts_base_
  uint32_t ts_base_ = 0;
};

void rtmp_video_delivery(uint8_t* data, int length, void* context) {
  if (!context || !data || length <= 0) return;
  static_cast<RtmpConn*>(static_cast<rtsp_live_session*>(context)->kit)->deliver(0, data, length);
}

void rtmp_audio_delivery(uint8_t* data, int length, int /*samples*/, void* context) {
  if (!context || !data || length <= 0) return;
  static_cast<RtmpConn*>(static_cast<rtsp_live_session*>(context)->kit)->deliver(1, data, length);
}

bool RtmpConn::send_packet(int channel, int type, uint32_t ts, const std::string& body, bool large) {
  std::lock_guard<std::mutex> lk(wmu_);
  if (write_failed_) return false;
  RTMPPacket p;
  RTMPPacket_Reset(&p);
  if (!RTMPPacket_Alloc(&p, static_cast<uint32_t>(body.size()))) return false;
  p.m_headerType = large ? RTMP_PACKET_SIZE_LARGE : RTMP_PACKET_SIZE_MEDIUM;
  p.m_packetType = static_cast<uint8_t>(type);
  p.m_nChannel = channel;
  p.m_nTimeStamp = ts;
  p.m_nInfoField2 = (type == RTMP_PACKET_TYPE_AUDIO || type == RTMP_PACKET_TYPE_VIDEO ||
                     type == RTMP_PACKET_TYPE_INFO || channel == 5)
                        ? kStreamId
                        : 0;
  p.m_nBodySize = static_cast<uint32_t>(body.size());
  std::memcpy(p.m_body, body.data(), body.size());
  bool ok = RTMP_SendPacket(r_, &p, FALSE) != 0;
  RTMPPacket_Free(&p);
  if (!ok) {
    write_failed_ = true;
    // librtmp closes the socket itself when a write fails; the number may
    // already belong to another connection then.
    if (r_->m_sb.sb_socket >= 0) ::shutdown(fd_, SHUT_RDWR);
  }
  return ok;
}

void RtmpConn::send_status(const char* level, const char* code, const char* desc) {
  char buf[512];
  char* e = buf + sizeof buf;
  AVal on = av("onStatus"), lv = av("level"), cd = av("code"), ds = av("description");
  AVal l = av(level), c = av(code), d = av(desc);
  char* p = AMF_EncodeString(buf, e, &on);
  p = AMF_EncodeNumber(p, e, 0);
  *p++ = AMF_NULL;
  *p++ = AMF_OBJECT;
  p = AMF_EncodeNamedString(p, e, &lv, &l);
  p = AMF_EncodeNamedString(p, e, &cd, &c);
  p = AMF_EncodeNamedString(p, e, &ds, &d);
  *p++ = 0;
  *p++ = 0;
  *p++ = AMF_OBJECT_END;
  send_packet(5, RTMP_PACKET_TYPE_INVOKE, 0, std::string(buf, p), true);
}

void RtmpConn::handle_invoke(const char* body, int size) {
  AMFObject obj;
  if (size < 1 || body[0] != 0x02) return;
  // librtmp loses what a broken nested value held: only whole messages are decoded.
  if (!amf0_message_whole(body, static_cast<size_t>(size))) return;
  if (AMF_Decode(&obj, body, size, FALSE) < 0) {
    AMF_Reset(&obj);  // the values decoded before the fault are kept in obj
    return;
  }
  AVal method{};
  AMFProp_GetString(AMF_GetProp(&obj, nullptr, 0), &method);
  double txn = AMFProp_GetNumber(AMF_GetProp(&obj, nullptr, 1));
  std::string m(method.av_val ? method.av_val : "", method.av_val ? method.av_len : 0);
  char buf[1024];
  char* e = buf + sizeof buf;
  if (m == "connect") {
    opened_ = true;
    char ctl[4];
    AMF_EncodeInt32(ctl, ctl + 4, 2500000);
    send_packet(2, RTMP_PACKET_TYPE_SERVER_BW, 0, std::string(ctl, 4), true);
    char bw[5];
    AMF_EncodeInt32(bw, bw + 4, 2500000);
    bw[4] = 2;
    send_packet(2, RTMP_PACKET_TYPE_CLIENT_BW, 0, std::string(bw, 5), true);
    char cs[4];
    AMF_EncodeInt32(cs, cs + 4, kOutChunk);
    if (send_packet(2, RTMP_PACKET_TYPE_CHUNK_SIZE, 0, std::string(cs, 4), true)) {
      std::lock_guard<std::mutex> lk(wmu_);
      r_->m_outChunkSize = kOutChunk;
    }
    AVal res = av("_result"), fv = av("fmsVer"), fvv = av("FMS/3,0,1,123"), cap = av("capabilities");
    AVal lv = av("level"), st = av("status"), cd = av("code"), ok = av("NetConnection.Connect.Success");
    AVal ds = av("description"), dsv = av("Connection succeeded."), oe = av("objectEncoding");
    char* p = AMF_EncodeString(buf, e, &res);
    p = AMF_EncodeNumber(p, e, txn);
    *p++ = AMF_OBJECT;
    p = AMF_EncodeNamedString(p, e, &fv, &fvv);
    p = AMF_EncodeNamedNumber(p, e, &cap, 31);
    *p++ = 0;
    *p++ = 0;
    *p++ = AMF_OBJECT_END;
    *p++ = AMF_OBJECT;
    p = AMF_EncodeNamedString(p, e, &lv, &st);
    p = AMF_EncodeNamedString(p, e, &cd, &ok);
    p = AMF_EncodeNamedString(p, e, &ds, &dsv);
    p = AMF_EncodeNamedNumber(p, e, &oe, 0);
    *p++ = 0;
    *p++ = 0;
    *p++ = AMF_OBJECT_END;
    send_invoke(std::string(buf, p));
  } else if (m == "createStream") {
    AVal res = av("_result");
    char* p = AMF_EncodeString(buf, e, &res);
    p = AMF_EncodeNumber(p, e, txn);
    *p++ = AMF_NULL;
    p = AMF_EncodeNumber(p, e, kStreamId);
    send_invoke(std::string(buf, p));
  } else if (m == "play") {
    AVal name{};
    AMFProp_GetString(AMF_GetProp(&obj, nullptr, 3), &name);
    std::string n(name.av_val ? name.av_val : "", name.av_val ? name.av_len : 0);
    if (!start_play(n)) {
      send_status("error", "NetStream.Play.StreamNotFound", "Stream not available.");
      // The client learns the refusal; the connection ends.
      if (r_->m_sb.sb_socket >= 0) ::shutdown(fd_, SHUT_RDWR);
    }
  } else if (m == "deleteStream" || m == "closeStream") {
    stop_play();
  }
  AMF_Reset(&obj);
}

bool RtmpConn::start_play(const std::string& full) {
  if (playing_) return true;
  Credentials c = credentials();
  if (c.enabled) {
    // The same brake as the RTSP server's Digest answers, per address across
    // both servers; the refusal goes out after its delay and the connection
    // ends. Right credentials never wait.
    AuthBrake::Verdict v =
        auth_brake().judge(peer_, &auth_failures_, [&] { return query_credentials_ok(full, c); });
    if (!v.right) {
      stats().auth_failures++;
      systemlog_print(SYSTEMLOG_INFO, "%s.%d RTMP play refused: credentials%s\n\r", __FUNCTION__, __LINE__,
                      v.checked ? "" : " (address locked out for the minute)");
      wait_or_shutdown(fd_, v.delay_ms);
      return false;
    }
  }
  std::string name = full.substr(0, full.find_first_of("?&"));
  rtsp_live_hooks_t h = hooks();
  if (!h.rtmp_parse_live_url) return false;
  rtsp_live_session tmp{};
  if (h.rtmp_parse_live_url(&tmp, name.c_str()) != 1) return false;
  int nums = h.stream_nums ? h.stream_nums() : 0;
  live_.kit = this;
  if (tmp.live_video && tmp.video_index >= 0 && tmp.video_index < nums && h.get_video_instance) {
    int codec = tmp.video_codec ? tmp.video_codec : RTSP_KIT_VIDEO_H264;
    if (codec != RTSP_KIT_VIDEO_H264) {
      // FLV carries H.264 only among the kit's video codecs.
      systemlog_print(SYSTEMLOG_INFO, "%s.%d RTMP play refused: video codec %d\n\r", __FUNCTION__, __LINE__, codec);
      return false;
    }
    double fps = tmp.video_fps > 0 ? tmp.video_fps : 25.0;
    LiveVideoSource* v = h.get_video_instance(tmp.video_index);
    if (v && !v->initCapture(codec, tmp.video_width, tmp.video_height, fps, tmp.video_bitrate)) {
      v->freeInstance(tmp.video_index);
      v = nullptr;
    }
    vsrc_ = v;
    vindex_ = tmp.video_index;
  }
  if (tmp.live_audio && tmp.audio_index >= 0 && tmp.audio_index < nums && h.get_audio_instance &&
      tmp.audio_codec == RTSP_KIT_AUDIO_AAC) {
    arate_ = tmp.audio_samplerate ? tmp.audio_samplerate : 8000;
    achannels_ = tmp.audio_channels ? tmp.audio_channels : 1;
    LiveAudioSource* a = h.get_audio_instance(tmp.audio_index);
    if (a && !a->initCapture(tmp.audio_codec, arate_, achannels_, tmp.audio_bitrate)) {
      a->freeInstance(tmp.audio_index);
      a = nullptr;
    }
    asrc_ = a;
    aindex_ = tmp.audio_index;
  }
  if (!vsrc_ && !asrc_) return false;
  if (!place_.begin_play()) return false;  // cut for a newcomer: it ends now
  stats().sessions_opened++;
  RTMP_SendCtrl(r_, 0, kStreamId, 0);  // stream begin
  send_status("status", "NetStream.Play.Reset", "Playing and resetting.");
  send_status("status", "NetStream.Play.Start", "Started playing.");
  queue_.reopen();
  begin_play_stream();
  play_start_us_ = now_us();
  playing_ = true;
  sender_run_ = true;
  sender_ = OS_StartThread("rtmp_sender", [this] { sender_loop(); });
  if (vsrc_) {
    channel_params_running(vindex_, +1);
    vsrc_->addCallback(rtmp_video_delivery, &live_);
    vsrc_->startCapture();
  }
  if (asrc_) {
    asrc_->addCallback(rtmp_audio_delivery, &live_);
    asrc_->startCapture();
  }
  return true;
}

void RtmpConn::stop_play() {
  if (playing_) {
    if (vsrc_) vsrc_->delCallback(rtmp_video_delivery, &live_);
    if (asrc_) asrc_->delCallback(rtmp_audio_delivery, &live_);
    if (vsrc_) channel_params_running(vindex_, -1);
    playing_ = false;
    sender_run_ = false;
    queue_.close();
    if (sender_.joinable()) sender_.join();
    place_.end_play();
  }
  if (vsrc_) vsrc_->freeInstance(vindex_);
  if (asrc_) asrc_->freeInstance(aindex_);
  vsrc_ = nullptr;
  asrc_ = nullptr;
}

void RtmpConn::deliver(int kind, const uint8_t* data, int len) {
  if (!playing_) return;
  QueuedPacket p;
  p.kind = kind;
  if (kind == 0) {
    p.frame = channel_video_frame(vindex_, false, data, static_cast<size_t>(len));
    p.key = p.frame->key;
  } else {
    auto f = std::make_shared<SharedFrame>();
    f->data.assign(data, data + len);
    p.frame = std::move(f);
  }
  p.ts = static_cast<uint32_t>((now_us() - play_start_us_) / 1000);
  queue_.push(std::move(p));
}

bool RtmpConn::send_video(const QueuedPacket& p) {
  std::vector<Nal> nals = split_annexb(p.bytes(), p.size());
  bool changed = false;
  for (const Nal& n : nals) {
    int t = h264_nal_type(n);
    auto take = [&](std::vector<uint8_t>& dst) {
      if (dst.size() != n.size || !std::equal(dst.begin(), dst.end(), n.data)) {
        dst.assign(n.data, n.data + n.size);
        changed = true;
      }
    };
    if (t == 7) take(ps_.sps);
    else if (t == 8) take(ps_.pps);
  }
  if ((changed || !video_header_sent_) && ps_.complete(false) && ps_.sps.size() >= 4) {
    if (!p.key) return true;  // a new configuration starts with a key frame
    std::string b;
    b += static_cast<char>(0x17);
    b += static_cast<char>(0);
    b.append(3, '\0');
    b += static_cast<char>(1);
    b += static_cast<char>(ps_.sps[1]);
    b += static_cast<char>(ps_.sps[2]);
    b += static_cast<char>(ps_.sps[3]);
    b += static_cast<char>(0xff);
    b += static_cast<char>(0xe1);
    b += static_cast<char>(ps_.sps.size() >> 8);
    b += static_cast<char>(ps_.sps.size() & 0xff);
    b.append(reinterpret_cast<const char*>(ps_.sps.data()), ps_.sps.size());
    b += static_cast<char>(1);
    b += static_cast<char>(ps_.pps.size() >> 8);
    b += static_cast<char>(ps_.pps.size() & 0xff);
    b.append(reinterpret_cast<const char*>(ps_.pps.data()), ps_.pps.size());
    const uint32_t ts = tag_ts(p);
    if (!send_packet(6, RTMP_PACKET_TYPE_VIDEO, ts, b, true)) return false;
    video_header_sent_ = true;
    if (!metadata_sent_ && !send_metadata(ts)) return false;
  }
  if (!video_header_sent_) return true;  // nothing decodable before the first configuration
  std::string b;
  b += static_cast<char>(p.key ? 0x17 : 0x27);
  b += static_cast<char>(1);
  b.append(3, '\0');
  for (const Nal& n : nals) {
    int t = h264_nal_type(n);
    if (t == 7 || t == 8 || t == 9) continue;
    char len[4] = {static_cast<char>(n.size >> 24), static_cast<char>(n.size >> 16), static_cast<char>(n.size >> 8),
                   static_cast<char>(n.size)};
    b.append(len, 4);
    b.append(reinterpret_cast<const char*>(n.data), n.size);
  }
  return send_packet(6, RTMP_PACKET_TYPE_VIDEO, tag_ts(p), b, false);
}

bool RtmpConn::send_audio(const QueuedPacket& p) {
  const uint8_t* d = p.bytes();
  size_t n = p.size();
  int profile = 2, sr_index = -1, ch = achannels_;
  if (n >= 7 && d[0] == 0xff && (d[1] & 0xf0) == 0xf0) {
    profile = ((d[2] >> 6) & 3) + 1;
    sr_index = (d[2] >> 2) & 0xf;
    ch = ((d[2] & 1) << 2) | (d[3] >> 6);
    size_t hdr = (d[1] & 1) ? 7 : 9;
    if (n <= hdr) return true;
    d += hdr;
    n -= hdr;
  }
  if (sr_index < 0) {
    static const int rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
    sr_index = 4;
    for (int i = 0; i < 13; ++i)
      if (rates[i] == arate_) sr_index = i;
  }
  const uint32_t ts = tag_ts(p);
  if (!audio_header_sent_) {
    std::string b;
    b += static_cast<char>(0xaf);
    b += static_cast<char>(0);
    b += static_cast<char>((profile << 3) | (sr_index >> 1));
    b += static_cast<char>(((sr_index & 1) << 7) | ((ch & 0xf) << 3));
    if (!send_packet(4, RTMP_PACKET_TYPE_AUDIO, ts, b, true)) return false;
    audio_header_sent_ = true;
    if (!metadata_sent_ && !send_metadata(ts)) return false;
  }
  std::string b;
  b += static_cast<char>(0xaf);
  b += static_cast<char>(1);
  b.append(reinterpret_cast<const char*>(d), n);
  return send_packet(4, RTMP_PACKET_TYPE_AUDIO, ts, b, false);
}

// Every play of a connection begins as its first: a reader may open a new
// stream for it (after deleteStream or closeStream), so the play's sequence
// headers and onMetaData go again before its first picture, its stamps start
// at 0, and the first tag of each chunk stream is a sequence header, which
// goes with a whole (type 0) stamp. Parameter sets are learnt anew, as the
// play may name another channel. Runs while no sender thread does.
void RtmpConn::begin_play_stream() {
  ps_ = ParamSets{};
  video_header_sent_ = false;
  audio_header_sent_ = false;
  metadata_sent_ = false;
  ts_started_ = false;
  ts_base_ = 0;
}

// Timestamp of a tag that goes out now: a play's timeline starts at 0 with
// its first tag (the wait for the first key frame is not part of it).
// Packets of the two media that arrived at the same moment may be queued the
// other way round; none goes below 0.
uint32_t RtmpConn::tag_ts(const QueuedPacket& p) {
  if (!ts_started_) {
    ts_started_ = true;
    ts_base_ = p.ts;
  }
  return p.ts > ts_base_ ? p.ts - ts_base_ : 0;
}

// onMetaData, once a play: the media of the stream by their FLV codec ids; a
// medium the stream does not carry is named with an empty object, the FLV
// way of saying "none". Without it a reader cannot know that no other medium
// follows: ffmpeg then reads five seconds of a stream with one medium before
// it shows a picture, the seconds counted at the frame rate of the parameter
// sets, which is half a minute of a channel whose AI stage passes five
// pictures a second of a camera set to 30. ffmpeg takes the "none" only once
// the medium that is there has its stream (so this goes right behind the
// first sequence header), and skips onMetaData only at timestamp 0 (the
// play's first tags have it); it still analyses 40 pictures before the
// first, as FLV gives it no frame rate.
bool RtmpConn::send_metadata(uint32_t ts) {
  metadata_sent_ = true;
  char buf[128];
  char* e = buf + sizeof buf;
  AVal on = av("onMetaData");
  char* p = AMF_EncodeString(buf, e, &on);
  *p++ = AMF_ECMA_ARRAY;
  p = AMF_EncodeInt32(p, e, 2);
  auto codec = [&](const char* key, bool present, double id) {
    AVal k = av(key);
    if (present) {
      p = AMF_EncodeNamedNumber(p, e, &k, id);
      return;
    }
    p = AMF_EncodeInt16(p, e, static_cast<short>(k.av_len));
    std::memcpy(p, k.av_val, static_cast<size_t>(k.av_len));
    p += k.av_len;
    *p++ = AMF_OBJECT;
    *p++ = 0;
    *p++ = 0;
    *p++ = AMF_OBJECT_END;
  };
  codec("videocodecid", vsrc_ != nullptr, kFlvCodecAvc);
  codec("audiocodecid", asrc_ != nullptr, kFlvCodecAac);
  *p++ = 0;
  *p++ = 0;
  *p++ = AMF_OBJECT_END;
  return send_packet(5, RTMP_PACKET_TYPE_INFO, ts, std::string(buf, p), true);
}

void RtmpConn::sender_loop() {
  try {
    QueuedPacket p;
    while (sender_run_) {
      if (!queue_.pop(&p, 200)) continue;
      bool ok = p.kind == 0 ? send_video(p) : send_audio(p);
      if (!ok) break;
    }
  } catch (const std::exception& e) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d RTMP sender ended: %s\n\r", __FUNCTION__, __LINE__, e.what());
  }
}

// The next n bytes of the stream without taking them: first what librtmp
// has buffered, then what waits in the socket. 1 when they are there, 0 on a
// receive time-out, -1 when the peer has gone.
int RtmpConn::peek(uint8_t* out, size_t n) {
  size_t have = r_->m_sb.sb_size > 0 ? static_cast<size_t>(r_->m_sb.sb_size) : 0;
  if (have > n) have = n;
  std::memcpy(out, r_->m_sb.sb_start, have);
  if (have == n) return 1;
  for (;;) {
    ssize_t got = ::recv(fd_, out + have, n - have, MSG_PEEK | MSG_WAITALL);
    if (got == static_cast<ssize_t>(n - have)) return 1;
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    return -1;
  }
}

// Reads messages until the peer goes. librtmp keeps the body of a message
// that is still arriving in its chunk-stream table, and loses it when a new
// message header (type 0 or 1) starts on the same chunk stream; so the
// header's first byte is looked at before librtmp reads it, and such an
// abandoned body is freed here. Bodies still in the table at the end are
// freed by RTMP_Close.
void RtmpConn::read_loop() {
  RTMPPacket pkt;
  std::memset(&pkt, 0, sizeof pkt);
  auto table_body = [this](int ch) -> char* {
    if (ch < 0 || ch >= r_->m_channelsAllocatedIn || r_->m_vecChannelsIn[ch] == nullptr) return nullptr;
    return r_->m_vecChannelsIn[ch]->m_body;
  };
  // A failed read can leave pkt pointing at the body the table held before
  // the read (librtmp's, and already freed when librtmp closed on the
  // peer's end of stream); only another body is ours to free.
  char* lib_body = nullptr;
  auto drop_body = [&] {
    if (pkt.m_body != nullptr && (pkt.m_body == lib_body || pkt.m_body == table_body(pkt.m_nChannel)))
      pkt.m_body = nullptr;
    RTMPPacket_Free(&pkt);
    std::memset(&pkt, 0, sizeof pkt);
  };
  while (true) {
    // librtmp closes the socket when a read or write of its own fails (a
    // control answer, say): the descriptor is not ours to use after that.
    if (r_->m_sb.sb_socket < 0) break;
    uint8_t head[7] = {};
    int got = peek(head, 1);
    if (got == 0) {
      // An idle reader of a playing stream is normal: keep waiting.
      if (playing_ && !write_failed_) continue;
      break;
    }
    if (got < 0) break;
    const uint64_t first_byte_us = now_us();
    const uint8_t first = head[0];
    const int ch = first & 0x3f;
    if (ch < 2) {
      // Chunk stream ids above 63 (two- and three-byte forms) are not
      // needed by any player; they would grow librtmp's tables.
      systemlog_print(SYSTEMLOG_INFO, "%s.%d RTMP connection closed: chunk stream id form %d\n\r", __FUNCTION__,
                      __LINE__, ch);
      break;
    }
    if ((first >> 6) <= 1) {
      // A new message header: its size is checked before librtmp allocates
      // the body.
      got = peek(head, sizeof head);
      if (got == 0 && playing_ && !write_failed_) continue;
      if (got <= 0) break;
      uint32_t size = (static_cast<uint32_t>(head[4]) << 16) | (static_cast<uint32_t>(head[5]) << 8) | head[6];
      if (size > kMaxInMessage) {
        systemlog_print(SYSTEMLOG_INFO, "%s.%d RTMP connection closed: message of %u bytes\n\r", __FUNCTION__,
                        __LINE__, size);
        break;
      }
    }
    // librtmp closes the connection itself (socket, chunk tables) when one of
    // its reads or writes fails: the sender's failing write must not do that
    // during a read here, nor a failing read during a send. The sender's lock
    // is held from here until the message read is in hand.
    std::unique_lock<std::mutex> rl(wmu_);
    if (r_->m_sb.sb_socket < 0) break;
    if ((first >> 6) <= 1 && table_body(ch) != nullptr) {
      RTMPPacket_Free(r_->m_vecChannelsIn[ch]);  // abandoned unfinished message
      r_->m_vecChannelsIn[ch]->m_nBytesRead = 0;
    }
    // A chunk that begins a message makes the message owed from now on.
    if (table_body(ch) == nullptr) chunk_since_us_[ch] = first_byte_us;
    message_owed(ch, chunk_since_us_[ch]);
    std::memset(&pkt, 0, sizeof pkt);
    lib_body = table_body(ch);
    if (!RTMP_ReadPacket(r_, &pkt)) {
      drop_body();
      if (r_->m_sb.sb_timedout && playing_ && !write_failed_) {
        r_->m_sb.sb_timedout = 0;
        continue;
      }
      break;
    }
    if (!RTMPPacket_IsReady(&pkt)) {
      const RTMPPacket* held = (pkt.m_nChannel >= 0 && pkt.m_nChannel < r_->m_channelsAllocatedIn)
                                   ? r_->m_vecChannelsIn[pkt.m_nChannel]
                                   : nullptr;
      int open = 0;
      for (int c = 0; c < r_->m_channelsAllocatedIn; ++c)
        if (table_body(c) != nullptr) ++open;
      if ((held && held->m_nBodySize > kMaxInMessage) || open > kMaxOpenChunkStreams) {
        systemlog_print(SYSTEMLOG_INFO, "%s.%d RTMP connection closed: message of %u bytes, %d open\n\r",
                        __FUNCTION__, __LINE__, held ? held->m_nBodySize : 0u, open);
        drop_body();
        break;
      }
      drop_body();  // librtmp keeps the body until the message is complete
      continue;
    }
    message_owed(ch, 0);
    rl.unlock();  // the answers below take the lock themselves
    if (pkt.m_nBodySize > kMaxInMessage) {
      systemlog_print(SYSTEMLOG_INFO, "%s.%d RTMP connection closed: message of %u bytes\n\r", __FUNCTION__,
                      __LINE__, pkt.m_nBodySize);
      RTMPPacket_Free(&pkt);
      break;
    }
    if (pkt.m_packetType == RTMP_PACKET_TYPE_CHUNK_SIZE && pkt.m_nBodySize >= 4) {
      unsigned v = AMF_DecodeInt32(pkt.m_body);
      if (v >= 1 && v <= (1u << 24)) r_->m_inChunkSize = static_cast<int>(v);
    } else if (pkt.m_packetType == RTMP_PACKET_TYPE_INVOKE) {
      handle_invoke(pkt.m_body, static_cast<int>(pkt.m_nBodySize));
    } else if (pkt.m_packetType == RTMP_PACKET_TYPE_FLEX_MESSAGE && pkt.m_nBodySize > 1) {
      handle_invoke(pkt.m_body + 1, static_cast<int>(pkt.m_nBodySize) - 1);
    } else if (pkt.m_packetType == RTMP_PACKET_TYPE_CONTROL && pkt.m_nBodySize >= 6 &&
               AMF_DecodeInt16(pkt.m_body) == 6) {
      std::lock_guard<std::mutex> lk(wmu_);
      RTMP_SendCtrl(r_, 7, AMF_DecodeInt32(pkt.m_body + 2), 0);  // ping answer
    }
    RTMPPacket_Free(&pkt);
    if (write_failed_) break;
  }
}

// Chunk stream `ch` owes its message since `since` (0: it has none
// unfinished); the accept loop sees the earliest one owed.
void RtmpConn::message_owed(int ch, uint64_t since) {
  chunk_since_us_[ch] = since;
  uint64_t earliest = 0;
  for (uint64_t s : chunk_since_us_)
    if (s != 0 && (earliest == 0 || s < earliest)) earliest = s;
  message_since_us_ = earliest;
}

void RtmpConn::run() {
  try {
    r_ = RTMP_Alloc();
    if (r_) {
      RTMP_Init(r_);
      r_->m_bSendCounter = 0;  // the reader never writes; acknowledgements are not needed
      r_->m_sb.sb_socket = fd_;
      timeval tv{kIdleTimeoutS, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      timeval wtv{5, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &wtv, sizeof wtv);
      if (RTMP_Serve(r_)) read_loop();
    }
  } catch (const std::exception& e) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d RTMP connection ended: %s\n\r", __FUNCTION__, __LINE__, e.what());
  }
  stop_play();
  if (r_) {
    RTMP_Close(r_);  // closes fd_
    RTMP_Free(r_);
    r_ = nullptr;
  } else {
    ::close(fd_);
  }
  {
    std::lock_guard<std::mutex> lk(kick_mu_);
    if (kick_fd_ >= 0) ::close(kick_fd_);  // the socket's last descriptor
    kick_fd_ = -1;
  }
  place_.leave();
  done_ = true;
}

class RtmpServer {
 public:
  bool start(int port) {
    if (fd_ >= 0) return true;
    fd_ = listen_tcp(port);
    if (fd_ < 0) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d RTMP listen on %d failed: %s\n\r", __FUNCTION__, __LINE__, port,
                      std::strerror(errno));
      return false;
    }
    RTMP_LogSetLevel(RTMP_LOGCRIT);
    run_ = true;
    // The spare descriptor is taken before the loop runs (see Acceptor).
    auto acceptor = std::make_shared<Acceptor>();
    thread_ = OS_StartThread("rtmp_accept", [this, acceptor] { loop(*acceptor); });
    systemlog_print(SYSTEMLOG_INFO, "%s.%d RTMP server on port %d\n\r", __FUNCTION__, __LINE__, port);
    return true;
  }
  void stop() {
    if (fd_ < 0) return;
    run_ = false;
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    fd_ = -1;
    reap(true);
  }

 private:
  void reap(bool all) {
    std::list<std::unique_ptr<RtmpConn>> gone;
    {
      std::lock_guard<std::mutex> lk(mu_);
      const uint64_t now = now_us();
      for (auto it = conns_.begin(); it != conns_.end();) {
        const char* overdue = all ? nullptr : (*it)->overdue(now);
        if (overdue) {
          systemlog_print(SYSTEMLOG_INFO, "%s.%d RTMP connection closed: no whole %s in %d ms\n\r", __FUNCTION__,
                          __LINE__, overdue, kOpeningWaitMs);
          (*it)->kick();
        }
        if (all) (*it)->kick();
        if (all || (*it)->done()) {
          gone.push_back(std::move(*it));
          it = conns_.erase(it);
        } else {
          ++it;
        }
      }
    }
    bool ended = !gone.empty();
    gone.clear();  // joins outside the list lock
    trim_after_connections_ended(ended);
  }
  void loop(Acceptor& acceptor) {
    uint64_t refused = 0, cut = 0;  // counted for the log
    while (run_) {
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, 500);
      reap(false);
      if (!run_) break;
      if (r <= 0) continue;
      int c = -1;
      uint32_t peer = 0;
      if (!acceptor.accept_one(fd_, &c, &peer)) break;  // listening socket shut down
      if (c < 0) continue;
      if (admit_newcomer(admission_, mu_, conns_, peer, "RTMP", &cut) != Admission::Result::kAdmitted) {
        refused++;
        if (refused == 1 || refused % 100 == 0)
          systemlog_print(SYSTEMLOG_INFO, "%s.%d RTMP connection refused: too many connections or no memory left (%llu)\n\r",
                          __FUNCTION__, __LINE__, static_cast<unsigned long long>(refused));
        ::close(c);
        continue;
      }
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto conn = std::make_unique<RtmpConn>(c, peer, &admission_);
      if (!conn->can_be_kicked()) {
        // Out of descriptors: a connection that could not be cut is not taken.
        systemlog_print(SYSTEMLOG_ERROR, "%s.%d RTMP connection refused: out of descriptors\n\r", __FUNCTION__,
                        __LINE__);
        ::close(c);
        conn->place().leave();
        continue;
      }
      try {
        conn->start();
      } catch (const std::exception& e) {
        systemlog_print(SYSTEMLOG_ERROR, "%s.%d RTMP connection refused: no thread (%s)\n\r", __FUNCTION__,
                        __LINE__, e.what());
        ::close(c);
        conn->place().leave();
        continue;
      }
      std::lock_guard<std::mutex> lk(mu_);
      conns_.push_back(std::move(conn));
    }
  }

  int fd_ = -1;
  std::atomic<bool> run_{false};
  std::thread thread_;
  std::mutex mu_;
  std::list<std::unique_ptr<RtmpConn>> conns_;

 public:
  Admission admission_;
};

std::mutex g_rtmp_mu;
RtmpServer g_rtmp;

}  // namespace

// --- connection on the calling thread ---
void rtmp_serve_connection(int fd, uint32_t peer) {
  Admission admission;
  if (admission.admit(peer) != Admission::Result::kAdmitted) {
    ::close(fd);
    return;
  }
  RtmpConn c(fd, peer, &admission);
  c.serve();
}
// --- end connection on the calling thread ---
}  // namespace rtsp_kit

bool rtmp_start(const char* settings_file, int port) {
  std::lock_guard<std::mutex> lk(rtsp_kit::g_rtmp_mu);
  if (port <= 0 || port > 65535) return false;
  rtsp_kit::ignore_sigpipe();
  // librtmp makes its process-wide TLS context in the first RTMP_Init,
  // without a lock: connection threads starting at once each made one and all
  // but one were lost. Make it here, once, before any connection exists.
  static std::once_flag tls_once;
  std::call_once(tls_once, [] {
    RTMP* r = RTMP_Alloc();
    if (r) {
      RTMP_Init(r);
      RTMP_Free(r);
    }
  });
  std::map<std::string, long> v;
  if (settings_file && *settings_file) v = rtsp_kit::read_settings(settings_file);
  rtsp_kit::g_rtmp.admission_.configure(v);
  return rtsp_kit::g_rtmp.start(port);
}

void rtmp_stop() {
  std::lock_guard<std::mutex> lk(rtsp_kit::g_rtmp_mu);
  rtsp_kit::g_rtmp.stop();
}
