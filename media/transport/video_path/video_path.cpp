// The live channel's video path: pipeline build and teardown, push thread,
// network stream task, and the stream and encoder stages.
#include "video_path/video_path.h"

#include <atomic>
#include <cstdio>
#include <thread>

#include "audio/audio_path.h"
#include "capture/capture_stage.h"
#include "jitter/jitter_buffer.h"
#include "oslite.h"
#include "rtsp/rtsp_binding.h"
#include "socket_layer.h"
#include "systemlog.h"
#include "vexa_codes.h"
#include "encoder/encoder_stage.h"
// --- net camera ---
#include "video_path/net_camera.h"
#include "os_thread.h"
// --- end net camera ---

namespace {

// Per-channel state of the path (the stream stage's slot).
struct video_path_t {
  std::thread push;
  std::atomic<int> push_run{0};
};

video_path_t* path_of(liveimp* ch, bool create) {
  void*& slot = live_stage_state(ch, LIVE_STAGE_STREAM);
  if (!slot && create) slot = new video_path_t();
  return static_cast<video_path_t*>(slot);
}

vpu_encode_t* encoder_of(liveimp* ch) { return encoder_stage_element(ch); }

// Hands every registered output one reference of each block.
void live_fifo_push_thread(liveimp* ch, video_path_t* vp) {
  try {
    while (vp->push_run.load()) {
      block_fifo_t* in = live_fifo(ch, live_fifo_id::stream_input);
      if (!in) {
        OS_MSleep(10);
        std::printf("%s.%d ERROR p_live_stream_input IS NULL *********\n\r", __FUNCTION__, __LINE__);
        continue;
      }
      block_t* b = block_FifoGetTimeout(in, 100);
      if (!b) continue;
      live_outputs_deliver(ch, b);
    }
  } catch (...) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux(%d) push thread failed\n\r", __FUNCTION__, __LINE__, ch->mux_id);
  }
}

int start_mpegts(liveimp* ch, unsigned flags, int protocol, ff_stream_t*& stream, block_fifo_t*& in,
                 block_fifo_t* out, int a, int b) {
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d  +++mux_id(%d)  flags(0x%x)\n\r", __FUNCTION__, __LINE__, ch->mux_id,
                  flags);
  ff_stream_open_t op{};
  if (flags & LIVE_ENCODER) {
    video_encoder_params_t ve;
    ch->read_record(VEXA_REC_VIDEO_ENCODER, &ve);
    ff_stream_info_t v{};
    v.type = 0;
    v.id = 0;
    v.width = ve.width;
    v.height = ve.height;
    v.codec = ve.codec;
    op.streams.push_back(v);
  }
  audio_path_describe(ch, flags, op.streams);
  // --- data encoder: the channel's data stream (record 17, mode bit 0) ---
  if (flags & LIVE_DATA) {
    data_params_t dp;
    ch->read_record(VEXA_REC_DATA, &dp);
    if (dp.mode & 1) {
      ff_stream_info_t d{};
      d.type = 2;
      d.id = 3;
      d.codec = dp.codec;
      op.streams.push_back(d);
    }
  }
  // --- end data encoder ---
  stream_params_t sp;
  ch->read_record(VEXA_REC_STREAM, &sp);
  op.use_block_pts = 0;
  op.reserved = a;
  op.protocol = protocol == VEXA_STREAM_RTP ? FF_PROTOCOL_RTP : FF_PROTOCOL_MPEGTS;
  if (protocol == VEXA_STREAM_RTP) {
    op.address = sp.dest_ip;
    op.port = static_cast<int16_t>(sp.dest_port & 0xFFFF);
  }
  op.telemetry = b;
  op.mux_id = ch->mux_id;
  in = block_FifoNew();
  op.fifo_in = in;
  stream = ff_stream_open(&op);
  if (!stream) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d  Error, ff_stream_open failed \n\r", __FUNCTION__, __LINE__);
    block_FifoRelease(in);
    in = nullptr;
    return -1;
  }
  stream->connect(stream, out);
  stream->start(stream);
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d  ---- mux_id(%d) flags(0x%x)\n\r", __FUNCTION__, __LINE__,
                  ch->mux_id, flags);
  return 0;
}

// The input FIFO of each streaming output element (its open record keeps
// only the pointer); released when the output is unregistered.
std::mutex g_inputs_mutex;
std::list<std::pair<ff_stream_t*, block_fifo_t*>> g_inputs;

}  // namespace

int get_streaming_protocol(liveimp* ch) {
  stream_params_t sp;
  ch->read_record(VEXA_REC_STREAM, &sp);
  return sp.protocol;
}

int start_vcapture(liveimp* ch, block_fifo_t* out, int arg) {
  capture_device_params_t dev;
  ch->read_record(VEXA_REC_CAPTURE_DEVICE, &dev);
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d  ++++ mux(%d) use_count(%d) is_net_camera(%d)\n\r", __FUNCTION__,
                  __LINE__, ch->mux_id, live_source_users(ch), dev.is_net_camera);
  // --- net camera ---
  if (dev.is_net_camera) return net_camera_start(ch, out, dev);
  // --- end net camera ---
  video_capture_params_t vc;
  ch->read_record(VEXA_REC_VIDEO_CAPTURE, &vc);
  // --- ai_bind: the AI plug-in (record 33) takes the frames of a new source
  // and delivers its annotated frames to `out`; a failed binding leaves the
  // channel without AI ---
  if (const live_stage_ops_t* ai = live_stage(LIVE_STAGE_HAILO); ai && ai->start) {
    ai->start(ch, 0);
    const bool source_exists = live_stage_state(ch, LIVE_STAGE_CAPTURE) || live_stage_state(ch, LIVE_STAGE_GIGE_CAMERA);
    if (!source_exists && live_stage_state(ch, LIVE_STAGE_HAILO) && ai->control)
      ai->control(ch, LIVE_REQ_AI_CONNECT, &out);
  }
  // --- end ai_bind ---
  if (vc.source_kind == 3) {
    // The GigE camera source is a stage of its own.
    // Each consumer takes one use of the camera and gives it back in stop_vcapture.
    const live_stage_ops_t* g = live_stage(LIVE_STAGE_GIGE_CAMERA);
    if (!g || !g->control) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d ******  ERROR MUX_ID(%d) *******\n\r", __FUNCTION__, __LINE__, ch->mux_id);
      return -1;
    }
    live_gige_connect_t c{out, vc.cam_word};
    return g->control(ch, LIVE_REQ_GIGE_CONNECT, &c);
  }
  return capture_stage_connect(ch, out, arg);
}

void stop_vcapture(liveimp* ch, block_fifo_t* out) {
  // --- ai_bind: release the AI plug-in binding first ---
  if (const live_stage_ops_t* ai = live_stage(LIVE_STAGE_HAILO); ai && ai->stop) ai->stop(ch);
  // --- end ai_bind ---
  // --- net camera ---
  // Closed under the network-camera mutex (taken here unless the caller
  // holds it, as stop_stream and live_source_disconnect do).
  if (net_camera_exists(ch)) {
    net_camera_stop(ch, out);
    return;
  }
  // --- end net camera ---
  if (live_stage_state(ch, LIVE_STAGE_GIGE_CAMERA)) {
    // Only this consumer's use: another consumer of the camera stays fed.
    const live_stage_ops_t* g = live_stage(LIVE_STAGE_GIGE_CAMERA);
    if (g && g->control) g->control(ch, LIVE_REQ_GIGE_DISCONNECT, out);
    return;
  }
  capture_stage_disconnect(ch, live_fifo(ch, live_fifo_id::video_source));
}

int start_stream(liveimp* ch, ff_stream_t*& stream, unsigned flags, int protocol, block_fifo_t* out, int a, int b,
                 bool* registered) {
  if (registered) *registered = false;
  net_camera_lock cam;
  std::unique_lock<std::mutex> lk(live_outputs_mutex(ch));
  capture_device_params_t dev;
  ch->read_record(VEXA_REC_CAPTURE_DEVICE, &dev);
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO,
                  "%s.%d ++++ mux_id(%d)  protocol(%d) flags(0x%x) net_eanbel(%d) is_transcode(%d)\n\r", __FUNCTION__,
                  __LINE__, ch->mux_id, protocol, flags, dev.is_net_camera, dev.source);
  live_fifo_make(ch, live_fifo_id::stream_input);
  // An output that fails before it is registered is never stopped by the
  // caller, so the encoder FIFO made for it goes again when nothing uses it.
  auto drop_unused_input = [ch] {
    if (live_pipeline_users(ch) == 0 && live_outputs_empty(ch)) live_fifo_drop(ch, live_fifo_id::stream_input);
  };

  block_fifo_t* in = nullptr;
  const bool server_channel = protocol == VEXA_STREAM_SERVER || protocol == VEXA_STREAM_SERVER_ALT;
  if (server_channel) stream = nullptr;
  // A streaming-server channel delivers into the servers' FIFO of the mux.
  if (server_channel ? rtsp_mux_open(ch->mux_id, &in) != 0
                     : start_mpegts(ch, flags, protocol, stream, in, out, a, b) != 0) {
    drop_unused_input();
    std::printf("%s.%d ERROR EXIT\n\r ", __FUNCTION__, __LINE__);
    systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d  ERROR EXIT \n\r", __FUNCTION__, __LINE__);
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR Call stop_stream \n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  if (stream) {
    std::lock_guard<std::mutex> g(g_inputs_mutex);
    g_inputs.emplace_back(stream, in);
  }
  live_output_add(ch, stream, in);
  if (registered) *registered = true;

  video_path_t* vp = path_of(ch, true);
  if (!vp->push.joinable()) {
    vp->push_run = 1;
    vp->push = OS_StartThread("live_fifo_push", live_fifo_push_thread, ch, vp);
  }
  if (live_pipeline_users(ch) > 0) {
    live_pipeline_use(ch);
    return 0;
  }
  if (flags & LIVE_VIDEO_SOURCE) {
    live_fifo_make(ch, live_fifo_id::video_source);
    int r = live_start_video_source(ch, flags);  // --- video source choice ---
    if (r != 0) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d\tstart_vcapture failed, ret(%d) \n\r", __FUNCTION__, __LINE__, r);
      return -1;
    }
  }
  if (flags & LIVE_ENCODER) {
    block_fifo_t* src = live_fifo_make(ch, live_fifo_id::video_source);
    int r = start_vencode(ch, src, live_fifo(ch, live_fifo_id::stream_input), 0);
    if (r != 0) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d  start_vencode failed, ret(%d) \n\r", __FUNCTION__, __LINE__, r);
      return -1;
    }
  }
  if (audio_path_start(ch, flags) != 0) return -1;
  // --- data encoder: start bit 0x800 ---
  if (flags & LIVE_DATA) {
    const live_stage_ops_t* data = live_stage(LIVE_STAGE_DATA_ENCODER);
    if (!data || !data->start || data->start(ch, 0) != 0) return -1;
  }
  // --- end data encoder ---
  const int users = live_pipeline_use(ch);
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d --- mux_id(%d)  protocol(%d) flags(0x%x) use_count(%d)\n\r",
                  __FUNCTION__, __LINE__, ch->mux_id, protocol, flags, users);
  return 0;
}

void stop_stream(liveimp* ch, ff_stream_t* stream) {
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d ++++  mux_id(%d) stream_use_count(%d)\n\r", __FUNCTION__, __LINE__,
                  ch->mux_id, live_pipeline_users(ch));
  // --- net camera ---
  // One lock order with start_stream: the network-camera mutex first (the
  // teardown closes a network camera input under it), then the output list.
  net_camera_lock cam;
  // --- end net camera ---
  std::unique_lock<std::mutex> lk(live_outputs_mutex(ch));
  block_fifo_t* removed = nullptr;
  // A streaming-server channel's FIFO belongs to the servers.
  if (live_output_remove(ch, stream, &removed) && !stream) rtsp_mux_close(ch->mux_id, removed);
  if (stream) {
    block_fifo_t* in = nullptr;
    {
      std::lock_guard<std::mutex> g(g_inputs_mutex);
      for (auto it = g_inputs.begin(); it != g_inputs.end(); ++it) {
        if (it->first == stream) {
          in = it->second;
          g_inputs.erase(it);
          break;
        }
      }
    }
    stream->close(stream);
    block_FifoRelease(in);
  }
  if (live_pipeline_users(ch) > 0 && live_pipeline_unuse(ch) > 0) return;
  audio_path_stop(ch);
  if (encoder_of(ch) && live_fifo(ch, live_fifo_id::stream_input)) {
    systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d p_vpu_encode->disconnect, mux_id(%d) \n\r", __FUNCTION__, __LINE__,
                    ch->mux_id);
    encoder_of(ch)->disconnect(encoder_of(ch), live_fifo(ch, live_fifo_id::stream_input));
  }
  encoder_stage_close(ch);
  // --- data encoder: the data stage goes with the stream ---
  if (const live_stage_ops_t* data = live_stage(LIVE_STAGE_DATA_ENCODER); data && data->stop) data->stop(ch);
  // --- end data encoder ---
  live_stop_video_source(ch);  // --- video source choice ---
  lk.unlock();

  video_path_t* vp = path_of(ch, false);
  if (vp) {
    vp->push_run = 0;
    if (vp->push.joinable()) vp->push.join();
    delete vp;
    live_stage_state(ch, LIVE_STAGE_STREAM) = nullptr;
  }
  live_fifo_drop(ch, live_fifo_id::stream_input);
  // The pipeline made the capture-to-encoder FIFO; stop_vcapture took it off
  // the capture (which may go on feeding display or motion detection) and the
  // encoder is closed, so nothing writes or reads it any more: it goes with
  // the pipeline, its frames through their own release.
  live_fifo_drop(ch, live_fifo_id::video_source);
  if (!live_stage_state(ch, LIVE_STAGE_CAPTURE) && !live_stage_state(ch, LIVE_STAGE_GIGE_CAMERA))
    live_clear_active(ch, LIVE_VIDEO_SOURCE);
  if (!encoder_of(ch)) live_clear_active(ch, LIVE_ENCODER);
  live_clear_active(ch, LIVE_AUDIO | LIVE_NET_AUDIO | LIVE_DATA);
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d ----  mux_id(%d) active_tasks_flag(0x%x) \n\r", __FUNCTION__,
                  __LINE__, ch->mux_id, ch->get_active());
}

namespace {

void throw_frame_level(void* ctx, int32_t kind, int32_t bytes) {
  auto* enc = static_cast<vpu_encode_t*>(ctx);
  enc->set_throw_frame(enc, kind, bytes);
}

bool is_multicast(uint32_t ip) { return (ip >> 24) >= 224; }
bool is_broadcast(uint32_t ip) { return (ip & 0xFF) == 255; }

void net_stream_task(liveimp* ch, block_fifo_t* fifo, stream_params_t sp, ff_stream_t* stream) {
  try {
    const int s = Socket_UDPSocket();
    block_fifo_t* src = fifo;
    jitter_buffer_t* jb = nullptr;
    if (sp.jitter_mode == 1 || sp.jitter_mode == 2) {
      video_encoder_params_t ve;
      ch->read_record(VEXA_REC_VIDEO_ENCODER, &ve);
      jitter_buffer_open_params_t jp{};
      if (sp.jitter_mode == 1) {
        jp.delay_ms = sp.jitter_delay_ms;
        jp.bitrate = sp.jitter_kbps * 1000;
      } else {
        const int f = ve.frame_rate;
        jp.delay_ms = f + 1 != 0 ? (f / 2 + 1000) / (f + 1) : 0;
        jp.bitrate = ve.bitrate * 1000;
      }
      jp.enc_kbps = ve.bitrate;
      jp.fps = ve.frame_rate;
      jp.input = fifo;
      // The buffer's level switches the encoder's frame dropping.
      if (vpu_encode_t* enc = encoder_of(ch)) {
        jp.level_cb = throw_frame_level;
        jp.context = enc;
      }
      jb = jitter_buffer_open(&jp);
      if (jb && jb->start(jb) == 0) {
        src = jb->get_outp_fifo(jb);
      } else if (jb) {
        jb->close(jb);
      }
      std::printf("%s.%d jitter_buf_mode(%d) p_fifo_inp(0x%x)\n\r", __FUNCTION__, __LINE__, sp.jitter_mode,
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(src)));
    }
    if (is_multicast(sp.dest_ip)) {
      Socket_SetMulticast(s, sp.ttl, sp.mcast_loop, sp.mcast_if, nullptr);
    } else if (is_broadcast(sp.dest_ip)) {
      Socket_SetBrodcast(s);
    }
    const int port = static_cast<int>(sp.dest_port & 0xFFFF);
    systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG,
                    "%s.%d start net tx mux(%d) dest_ip(0x%x) port(%d) ttl(%d) is_loop(%d) interface(%d)\n\r",
                    __FUNCTION__, __LINE__, ch->mux_id, sp.dest_ip, port, sp.ttl, sp.mcast_loop, sp.mcast_if);
    monitor_counter_t* cnt =
        (ch->mux_id >= 0 && ch->mux_id < VEXA_MUX_COUNT) ? &mux_get_video_counter[ch->mux_id] : nullptr;
    // The chunks waiting when the task wakes leave together, in one system
    // call where they fit a datagram each.
    constexpr int kBatch = 64;
    block_t* batch[kBatch];
    const uint8_t* data[kBatch];
    int len[kBatch];
    while (live_running(ch, live_run_id::stream)) {
      block_t* b = block_FifoGetTimeout(src, 100);
      if (!b) continue;
      int n = 0;
      do {
        batch[n++] = b;
      } while (n < kBatch && (b = block_FifoGetTimeout(src, 0)) != nullptr);
      if (cnt) cnt->c[0] += static_cast<uint32_t>(n);
      for (int i = 0; i < n;) {
        // A run of blocks that fit one datagram each, or one larger block
        // that Socket_SendTo cuts into pieces.
        int k = 0;
        while (i + k < n && batch[i + k]->i_buffer > 0 && batch[i + k]->i_buffer <= SOCKET_DATAGRAM_MAX) {
          data[k] = batch[i + k]->p_buffer;
          len[k] = batch[i + k]->i_buffer;
          ++k;
        }
        if (k > 0) {
          const int sent = s >= 0 ? Socket_SendManyTo(s, data, len, k, sp.dest_ip, port) : 0;
          if (cnt) cnt->c[1] += static_cast<uint32_t>(sent);
        } else {
          k = 1;
          const int sent = s >= 0 ? Socket_SendTo(s, batch[i]->p_buffer, batch[i]->i_buffer, sp.dest_ip, port) : -1;
          if (cnt && sent == batch[i]->i_buffer) cnt->c[1]++;
        }
        i += k;
      }
      for (int i = 0; i < n; ++i) block_Release(batch[i]);
    }
    if (jb) jb->close(jb);
    stop_stream(ch, stream);
    block_FifoRelease(fifo);
    if (s >= 0) Socket_Close(s);
  } catch (...) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux(%d) stream task failed\n\r", __FUNCTION__, __LINE__, ch->mux_id);
  }
  live_clear_active(ch, LIVE_STREAM);
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d Exit stream mux_id(%d) active(0x%x)\n\r", __FUNCTION__, __LINE__,
                  ch->mux_id, ch->get_active());
  live_task_release(ch);
}

}  // namespace

int start_net_stream(liveimp* ch, unsigned flags) {
  if (live_running(ch, live_run_id::stream)) return 0;
  live_run_set(ch, live_run_id::stream);
  block_fifo_t* fifo = block_FifoNew();
  stream_params_t sp;
  ch->read_record(VEXA_REC_STREAM, &sp);
  ff_stream_t* stream = nullptr;
  bool registered = false;
  if (start_stream(ch, stream, flags, sp.protocol, fifo, sp.ts_word2, sp.ts_word_klv, &registered) != 0) {
    systemlog_print(SYSTEMLOG_ERROR,
                    "%s.%d ERROR start net tx mux(%d) dest_ip(0x%x) port(%d) ttl(%d) is_loop(%d) interface(%d)\n\r",
                    __FUNCTION__, __LINE__, ch->mux_id, sp.dest_ip, static_cast<int>(sp.dest_port & 0xFFFF), sp.ttl,
                    sp.mcast_loop, sp.mcast_if);
    // An output that never got registered leaves the pipeline of the others alone.
    if (registered) stop_stream(ch, stream);
    block_FifoRelease(fifo);
    live_run_clear(ch, live_run_id::stream);
    return -1;
  }
  live_set_active(ch, LIVE_STREAM);
  if (ch->mux_id >= 0 && ch->mux_id < VEXA_MUX_COUNT) mux_get_video_counter[ch->mux_id] = monitor_counter_t{};
  live_task_hold(ch);
  try {
    OS_StartThread("net_stream_task", net_stream_task, ch, fifo, sp, stream).detach();
  } catch (...) {
    live_task_release(ch);
    stop_stream(ch, stream);
    block_FifoRelease(fifo);
    live_run_clear(ch, live_run_id::stream);
    live_clear_active(ch, LIVE_STREAM);
    return -1;
  }
  return 0;
}

namespace {

int stream_stage_start(liveimp* ch, unsigned flags) { return start_net_stream(ch, flags); }

}  // namespace

extern const live_stage_ops_t live_stage_stream_ops = {"stream", stream_stage_start, nullptr, nullptr, nullptr};

live_source_kind live_source_connect(liveimp* ch, block_fifo_t* fifo, int depth) {
  video_capture_params_t vc;
  capture_device_params_t dev;
  ch->read_record(VEXA_REC_VIDEO_CAPTURE, &vc);
  ch->read_record(VEXA_REC_CAPTURE_DEVICE, &dev);
  // Same lock order as the pipeline build; the pipeline's teardown holds the
  // output-list mutex while it closes the capture.
  net_camera_lock cam;
  std::lock_guard<std::mutex> out(live_outputs_mutex(ch));
  int r;
  if (!dev.is_net_camera && vc.source_kind != 3) {
    r = capture_stage_connect(ch, fifo, depth);
    if (r == 0) return live_source_kind::capture;
  } else {
    r = start_vcapture(ch, fifo, depth);
    if (r == 0) return live_source_kind::other;
  }
  systemlog_print(SYSTEMLOG_ERROR, "%s.%d  start_vcapture failed, ret(%d) \n\r", __FUNCTION__, __LINE__, r);
  return live_source_kind::none;
}

void live_source_disconnect(liveimp* ch, block_fifo_t* fifo, live_source_kind k) {
  net_camera_lock cam;
  std::lock_guard<std::mutex> out(live_outputs_mutex(ch));
  if (k == live_source_kind::capture) {
    capture_stage_disconnect(ch, fifo);
  } else if (k == live_source_kind::other) {
    stop_vcapture(ch, fifo);
  }
}

// --- ai_bind: encoded video of the shared pipeline for the AI-event recording ---
int start_stream_es(liveimp* ch, block_fifo_t* out) {
  net_camera_lock cam;
  std::unique_lock<std::mutex> lk(live_outputs_mutex(ch));
  live_fifo_make(ch, live_fifo_id::stream_input);
  video_path_t* vp = path_of(ch, true);
  if (!vp->push.joinable()) {
    vp->push_run = 1;
    vp->push = OS_StartThread("live_fifo_push", live_fifo_push_thread, ch, vp);
  }
  const bool first = live_pipeline_use(ch) == 1;
  int r = 0;
  if (first) {
    block_fifo_t* src = live_fifo_make(ch, live_fifo_id::video_source);
    r = start_vcapture(ch, src, 0);
    if (r == 0) r = start_vencode(ch, src, live_fifo(ch, live_fifo_id::stream_input), 0);
  }
  vpu_encode_t* enc = encoder_of(ch);
  if (r == 0 && enc) {
    enc->connect(enc, out);
    return 0;
  }
  systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux_id(%d) no encoded video for the output, ret(%d)\n\r", __FUNCTION__,
                  __LINE__, ch->mux_id, r);
  if (!first) {
    live_pipeline_unuse(ch);
    return -1;
  }
  lk.unlock();
  // This was the pipeline's only user: tear down what was built.
  stop_stream(ch, nullptr);
  return -1;
}

void stop_stream_es(liveimp* ch, block_fifo_t* out) {
  net_camera_lock cam;
  {
    std::lock_guard<std::mutex> lk(live_outputs_mutex(ch));
    if (vpu_encode_t* enc = encoder_of(ch)) enc->disconnect(enc, out);
    if (live_pipeline_users(ch) > 1) {
      live_pipeline_unuse(ch);
      return;
    }
  }
  // The last user (every registered output holds a use): the pipeline goes.
  stop_stream(ch, nullptr);
}
// --- end ai_bind ---
