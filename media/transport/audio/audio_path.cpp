// The live channel's audio stages: capture + encoder, network audio.
#include "audio/audio_path.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "audio/audio_capture.h"
#include "audio/audio_convert.h"
#include "audio/audio_encoder.h"
#include "block.h"
#include "systemlog.h"
#include "vexa_codes.h"

namespace {

// Network-audio handle per channel (the channel has no slot of its own for it).
std::mutex g_net_mutex;
// An entry means the channel holds an open handle: a failed open removes its entry again, and
// audio_path_has_net_audio relies on that.
std::map<liveimp*, audio_convert_t*> g_net;

// Returns a reference to the channel's own stage pointer, so assigning to it stores the handle and
// the encoder's close clears it.
audio_encoder_t*& encoder_slot(liveimp* ch) {
  return reinterpret_cast<audio_encoder_t*&>(live_stage_state(ch, LIVE_STAGE_AUDIO_ENCODER));
}
audio_capture_t*& capture_slot(liveimp* ch) {
  return reinterpret_cast<audio_capture_t*&>(live_stage_state(ch, LIVE_STAGE_AUDIO_CAPTURE));
}

// Takes the handle out of the map under the lock and leaves it to the caller, who can then
// disconnect and close without holding g_net_mutex. A second call for the same channel gets null.
audio_convert_t* take_net(liveimp* ch) {
  std::lock_guard<std::mutex> g(g_net_mutex);
  auto it = g_net.find(ch);
  if (it == g_net.end()) return nullptr;
  audio_convert_t* c = it->second;
  g_net.erase(it);
  return c;
}

// Answers only the counter request. Any other code, a missing handle or a null arg returns 0 and
// leaves arg untouched.
int capture_control(liveimp* ch, int code, void* arg) {
  audio_capture_t* c = capture_slot(ch);
  if (!c || code != LIVE_REQ_COUNTERS || !arg) return 0;
  audio_capture_counters_t n{};
  c->get_counters(c, &n);
  auto* m = static_cast<monitor_counter_t*>(arg);
  m->c[0] = n.reads;
  m->c[1] = n.reads_out;
  m->c[2] = static_cast<uint32_t>(n.fifo_count);
  return 0;
}

int encoder_control(liveimp* ch, int code, void* arg) {
  audio_encoder_t* e = encoder_slot(ch);
  if (!e || code != LIVE_REQ_COUNTERS || !arg) return 0;
  audio_enc_counters_t n{};
  e->get_counters(e, &n);
  auto* m = static_cast<monitor_counter_t*>(arg);
  // Same slot order as for the capture: input count, output count, connected FIFOs.
  m->c[0] = n.blocks_in;
  m->c[1] = n.frames_out;
  m->c[2] = static_cast<uint32_t>(n.fifo_count);
  return 0;
}

// A channel destroyed with audio still open closes it here.
void destroy_audio(liveimp* ch) { audio_path_stop(ch); }

}  // namespace

// destroy_audio is registered here only, because audio_path_stop closes encoder, capture and
// network audio together. The encoder's table therefore has none.
extern const live_stage_ops_t live_stage_audio_capture_ops = {"audio capture", nullptr, nullptr, capture_control,
                                                              destroy_audio};
extern const live_stage_ops_t live_stage_audio_encoder_ops = {"audio encoder", nullptr, nullptr, encoder_control,
                                                              nullptr};

// Works from the channel's records and not from running stages, so it does not need the audio to
// be started.
void audio_path_describe(liveimp* ch, unsigned flags, std::vector<ff_stream_info_t>& streams) {
  if (flags & LIVE_AUDIO) {
    audio_encoder_params_t ae;
    ch->read_record(VEXA_REC_AUDIO_ENCODER, &ae);
    ff_stream_info_t a{};
    a.type = 1;
    a.id = 1;
    a.codec = ae.codec;
    a.sample_rate = ae.sample_rate;
    a.channels = ae.channels;
    // The encoder runs some codecs at a fixed rate and channel count.
    audio_enc_output_format(ae.codec, a.sample_rate, a.channels);
    a.bit_rate = ae.bitrate;
    a.bytes_per_sample = 2;
    a.frame_size = 1152;
    streams.push_back(a);
  }
  if (flags & LIVE_NET_AUDIO) {
    audio_from_network_t an;
    ch->read_record(VEXA_REC_AUDIO_FROM_NET, &an);
    ff_stream_info_t a{};
    a.type = 1;
    // A different id from the captured audio, so both streams can be listed side by side.
    a.id = 2;
    a.codec = an.out_codec;
    a.sample_rate = aconv_out_sample_rate(an);
    a.channels = an.out_channels;
    a.bit_rate = aconv_out_bitrate(an);
    a.bytes_per_sample = 2;
    a.frame_size = 1152;
    streams.push_back(a);
  }
}

int start_aencode(liveimp* ch, block_fifo_t* in, block_fifo_t* out) {
  audio_encoder_t*& e = encoder_slot(ch);
  // A running encoder just gains another output; in and the current record have no effect on it.
  if (e) return e->connect(e, out);
  audio_encoder_params_t ae;
  ch->read_record(VEXA_REC_AUDIO_ENCODER, &ae);
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d ret(%d), streamid(%d) bitrate(%d),channels(%d),sample_rate(%d)\n\r",
                  __FUNCTION__, __LINE__, 0, ch->stream_id, ae.bitrate, ae.channels, ae.sample_rate);
  audio_enc_params_t p{};
  p.src_sample_rate = 44100;
  p.src_channels = 2;
  p.src_format = VEXA_SAMPLE_S16;
  p.codec = ae.codec;
  p.sample_rate = ae.sample_rate;
  p.channels = ae.channels;
  // The record holds bit/s and the encoder takes kbit/s, so 128000 becomes 128. Anything below
  // 1000 becomes 0 and selects the codec's default.
  p.bitrate = ae.bitrate / 1000;
  p.format = VEXA_SAMPLE_S16;
  p.stream_type = 1;
  p.input = in;
  e = audio_enc_open(p);
  if (!e) {
    std::printf("%s.%d open audio encoder fail \n\r", __FUNCTION__, __LINE__);
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d audio Encoder open FAIL \n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  // Connected before the start, so the first frames already have somewhere to go.
  e->connect(e, out);
  return e->start(e);
}

// Opens the capture on the first call and reuses the handle afterwards, adding out and calling
// start each time.
int start_acapture(liveimp* ch, block_fifo_t* out) {
  audio_capture_t*& c = capture_slot(ch);
  if (!c) {
    audio_capture_params_t ac;
    ch->read_record(VEXA_REC_AUDIO_CAPTURE, &ac);
    // strnlen bounds the copy because the name may fill the whole array without a terminator.
    capture_audio_open_t op{0, ac.channels, ac.sample_rate, ac.bits, std::string(ac.device, strnlen(ac.device, sizeof ac.device))};
    c = acapture_open(op);
    if (!c) {
      std::printf("open audio capture fail **********************************\n\r");
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d  Error, open audio capture fail \n\r", __FUNCTION__, __LINE__);
      return -1;
    }
  }
  c->connect(c, out);
  return c->start(c);
}

// Network audio comes first because it alone can make the call fail: on -1 this call has not yet
// started any captured audio.
int audio_path_start(liveimp* ch, unsigned flags) {
  if (flags & LIVE_NET_AUDIO) {
    // Held from the lookup to the start, so two callers cannot both open a converter for the same
    // channel.
    std::lock_guard<std::mutex> g(g_net_mutex);
    audio_convert_t*& c = g_net[ch];
    systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d\tAudio RTP p_aconv(0x%x) \n\r", __FUNCTION__, __LINE__,
                    static_cast<unsigned>(reinterpret_cast<uintptr_t>(c)));
    if (!c) {
      audio_from_network_t an;
      ch->read_record(VEXA_REC_AUDIO_FROM_NET, &an);
      c = open_audio_convert(2, &an);
      if (!c) {
        // The lookup above has already inserted a null entry; left in place, it would count as
        // network audio.
        g_net.erase(ch);
        systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR  open_audio_convert failed\n\r", __FUNCTION__, __LINE__);
        return -1;
      }
      c->connect(c, live_fifo(ch, live_fifo_id::stream_input));
      c->start(c);
    }
  }
  if (flags & LIVE_AUDIO) {
    // This FIFO joins the two stages: the encoder reads it and the capture fills it. The encoder
    // is started first, so a reader is normally waiting when samples arrive.
    block_fifo_t* samples = live_fifo_make(ch, live_fifo_id::audio_source);
    if (start_aencode(ch, samples, live_fifo(ch, live_fifo_id::stream_input)) != 0)
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR   start_aencode failed\n\r", __FUNCTION__, __LINE__);
    int r = start_acapture(ch, samples);
    if (r != 0) systemlog_print(SYSTEMLOG_ERROR, "%s.%d  start_acapture failed, ret(%d) \n\r", __FUNCTION__, __LINE__, r);
    systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d  statrt audio capture mux(%d)\n\r", __FUNCTION__, __LINE__,
                    ch->mux_id);
  }
  return 0;
}

// Outputs are disconnected first, then the stages closed, and the capture FIFO dropped last of
// what they share. Calling it again finds empty slots and no map entry.
void audio_path_stop(liveimp* ch) {
  audio_encoder_t*& e = encoder_slot(ch);
  audio_convert_t* c = take_net(ch);
  block_fifo_t* out = live_fifo(ch, live_fifo_id::stream_input);
  // Without a stream input FIFO there is nothing to disconnect, but the stages are still closed
  // below.
  if (e && out) {
    systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d aud_encode->disconnect,  mux_id(%d) \n\r", __FUNCTION__, __LINE__,
                    ch->mux_id);
    e->disconnect(e, out);
  }
  if (c && out) {
    systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d p_aconv->disconnect, mux_id(%d) \n\r", __FUNCTION__, __LINE__,
                    ch->mux_id);
    c->disconnect(c, out);
  }
  // Encoder and capture both hold the audio_source FIFO, so both must be closed before it is
  // dropped. Closing the encoder joins its worker, which ends all reading from it.
  if (e) e->close(e);
  if (audio_capture_t*& cap = capture_slot(ch)) cap->close(cap);
  // Blocks still queued between capture and encoder go with the FIFO.
  live_fifo_drop(ch, live_fifo_id::audio_source);
  // The converter does not use the capture FIFO, so its place after the drop does not matter.
  if (c) c->close(c);
}

bool audio_path_has_net_audio(liveimp* ch) {
  std::lock_guard<std::mutex> g(g_net_mutex);
  return g_net.count(ch) != 0;
}
