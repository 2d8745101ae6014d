// The AI encode stage: open, operations, work thread (plug-in binding and
// encoders), pack thread (packets), write / read / send threads (ring,
// optional jitter pacing, UDP, ".ai" recording).
#include "ai_encode/ai_encode.h"
#include "ai_bind/hailo_bind.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ai_encode/ai_packet.h"
#include "ai_encode/ai_settings.h"
#include "ai_file_source.h"
#include "encoder/vpu_encode.h"
#include "ipu.h"
#include "liveimp.h"
#include "loadlib.h"
#include "oslite.h"
#include "record/block_write.h"
#include "ringb.h"
#include "socket_layer.h"
#include "streamdb.h"
#include "systemlog.h"
#include "unit_paths.h"
#include "os_thread.h"

namespace {

constexpr uint32_t kYUYV = ipu_fourcc('Y', 'U', 'Y', 'V');
constexpr int kInputWaitMs = 30;
constexpr int kWaitMs = 100;
// Packets waiting for the ring, and chunks waiting for the socket, at most.
constexpr int kPacketQueueCap = 32;
constexpr int kChunkQueueCap = 64;
constexpr int kDefaultKbps = 1000;
constexpr int kDefaultFps = 30;
constexpr int kNoMode = 7;

// One mutex of the module: mailboxes, applied sending settings, background
// schedule, the write thread's per-packet work.
std::mutex g_device_mutex;

// The stage's own binding to the plug-in, kept for the life of the process.
std::mutex g_plugin_mutex;
LoadLib* g_plugin_lib = nullptr;
hailo_demo_open_t g_hailo_demo_open = nullptr;

uint32_t now_ms() { return OS_GetKHClock(); }

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace

struct system_imp_t {
  // run control
  std::atomic<int> running{0};
  std::atomic<uint32_t> sequence{0};
  int debug_mode = 0;
  // input
  block_fifo_t* fifo_in = nullptr;
  int stream_id = 0;
  int mux = 0;
  // geometry and encoder settings
  int width = 0, height = 0;
  int fg_kbps = kDefaultKbps;
  int enc_fps = kDefaultFps;
  int fg_rate = kDefaultFps;
  int bg_width = 0, bg_height = 0;
  int bg_rate = kDefaultFps;
  int bg_kbps = kDefaultKbps;
  // change marks for the read thread
  int bg_kbps_changed = 0;
  int fg_kbps_changed = 1;
  int bg_mode_changed = 1;
  int noted_mode = kNoMode;
  std::atomic<uint32_t> content_mask{0};
  // plug-in
  hailo_demo_t* demo = nullptr;
  std::atomic<block_fifo_t*> plugin_in{nullptr};  // also read by the file source
  block_fifo_t* plugin_out = nullptr;
  std::atomic<int> plugin_ready{0};
  // encoders
  vpu_encode_t* box_enc = nullptr;
  vpu_encode_t* bg_enc = nullptr;
  // sending
  int sock = -1;
  uint32_t dst_addr = 0;
  int dst_port = 0;
  block_fifo_t* packet_fifo = nullptr;
  block_fifo_t* chunk_fifo = nullptr;
  block_fifo_t* token_fifo = nullptr;
  ringb_t* ring = nullptr;
  std::mutex ring_mutex;
  std::condition_variable ring_room;
  int chunk_size = aienc::kChunkBytes;
  std::atomic<int> ring_full{0};
  // jitter buffer
  int jitter_enabled = 0;
  int64_t jitter_bps = 0;
  int jitter_delay_ms = 0;
  int jitter_reconfigure = 2;
  int jitter_kbps_in_force = 0;
  // recording
  int record_to_disk = 0;
  std::string record_name;
  block_write_t* writer = nullptr;
  // mailboxes
  ai_encode_params_t pending_update{};
  int update_pending = 0;
  ai_encode_stills_params_t stills{};
  // counters
  std::atomic<uint64_t> box_bytes{0};
  std::atomic<uint64_t> bg_bytes{0};
  std::atomic<uint32_t> packets{0};
  std::atomic<uint32_t> packets_dropped{0};
  std::atomic<uint32_t> frames{0};
  // pack state shared with the background schedule
  int bg_window_ms = 0;
  int bg_pause_ms = 0;
  int track_fps = 0;
  int current_mode = 0;
  // threads
  std::thread work, pack, write, read, send;
  ai_encode_setup_t setup{};
  // diagnostics: the media file of the file source
  std::string source_file;
};

namespace {

system_imp_t* sys_of(ai_encode_t* e) { return e ? e->p_sys : nullptr; }

// --- plug-in binding -------------------------------------------------------

hailo_demo_open_t bind_plugin() {
  std::lock_guard<std::mutex> g(g_plugin_mutex);
  if (g_hailo_demo_open) return g_hailo_demo_open;
  const std::string path = unit_path(HAILO_DEMO_LIB_PATH);
  if (!g_plugin_lib) {
    auto* lib = new LoadLib(path.c_str());
    if (!lib->IsLoaded()) {
      delete lib;
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR load %s FAIL*********************\n\r", "create_ai", __LINE__,
                      path.c_str());
      return nullptr;
    }
    g_plugin_lib = lib;
  }
  g_hailo_demo_open = reinterpret_cast<hailo_demo_open_t>(g_plugin_lib->GetApiPtr(HAILO_DEMO_OPEN_SYM));
  if (!g_hailo_demo_open)
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d @@@@@@@@@@@@@@@@@@ hailo_demo_open_func is zero!!!\n\r", __FUNCTION__,
                    __LINE__);
  return g_hailo_demo_open;
}

// --- encoders ----------------------------------------------------------------

vpu_encode_t* create_encoder(int width, int height, int fps, int kbps, int stream_id) {
  video_encoder_params_t ve{};
  streamdb_get_control(static_cast<unsigned>(stream_id), VEXA_REC_VIDEO_ENCODER, static_cast<int>(sizeof(ve)), &ve);
  vpu_encode_open_t op{};
  vpu_encode_t* enc = vpu_encode_open(&op);
  if (!enc) return nullptr;
  vpu_encoder_setup_t s{};
  s.frame_rate = fps;
  s.bitrate = kbps;
  s.width = width;
  s.height = height;
  // The eleven words from gop to rc_enable are the encoder record's eleven
  // values from its sixteenth on; the codec is its first value.
  int32_t words[sizeof(ve) / 4];
  std::memcpy(words, &ve, sizeof(words));
  std::memcpy(&s.gop, &words[15], 11 * sizeof(int32_t));
  s.codec = words[0];
  s.word16 = 0;
  s.word17 = 4;
  s.encode_twice = 0;
  enc->setup(enc, s);
  return enc;
}

// --- first frame: plug-in, FIFOs, encoders -----------------------------------

void pack_task(system_imp_t* p);

bool init_on_first_frame(system_imp_t* p, const block_t* first) {
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d inishlize_system\n", "work_task", __LINE__);
  p->width = first->width;
  p->height = first->height;
  p->bg_width = first->width;
  p->bg_height = first->height;
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d  p_sys->bg_width = (%d)  p_inp_block->width = (%d)\n\r",
                  "work_task", __LINE__, p->bg_width, first->width);
  p->box_enc = create_encoder(p->width, p->height, p->enc_fps, p->fg_kbps, p->stream_id);
  if (!p->box_enc) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d create BOX encoder\n\r", "work_task", __LINE__);
    return false;
  }
  stream_params_t sp{};
  streamdb_get_control(static_cast<unsigned>(p->stream_id), VEXA_REC_STREAM, static_cast<int>(sizeof(sp)), &sp);
  p->mux = sp.mux;
  hailo_ai_param_t ai{};
  streamdb_get_control(static_cast<unsigned>(p->stream_id), VEXA_REC_HAILO_AI, static_cast<int>(sizeof(ai)), &ai);
  video_capture_params_t vc{};
  streamdb_get_control(static_cast<unsigned>(p->stream_id), VEXA_REC_VIDEO_CAPTURE, static_cast<int>(sizeof(vc)), &vc);
  hailo_demo_open_t open_fn = bind_plugin();
  if (!open_fn) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d Create Hailo \n\r", "work_task", __LINE__);
    std::printf("%s.%d Create Hailo failed \n\r", "work_task", __LINE__);
    return false;
  }
  hailo_demo_open_params_t hp{};
  hailo_bind_fill_open(ai, vc.fps, p->mux, hp);
  hp.attach_results = 1;     // detections come back with every frame
  hp.ai_event_enable = -1;   // no AI events for this mux
  std::printf("%s.%d hailo_demo_open.model_path [%s] hailo_ai_param.ai_model_path [%s] \n\r", "work_task", __LINE__,
              hp.model_path.c_str(), ai.model_path);
  std::printf("%s.%d hailo_demo_open.tracker_enable (%d) hailo_ai_param.tracker_enable (%d) \n\r", "work_task",
              __LINE__, hp.tracker_enable, ai.tracker_enable);
  p->demo = open_fn(&hp);
  std::printf("%s.%d START HAILO  is_success(%d) \n\r", "work_task", __LINE__, p->demo ? 1 : 0);
  if (!p->demo) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d Create Hailo \n\r", "work_task", __LINE__);
    std::printf("%s.%d Create Hailo failed \n\r", "work_task", __LINE__);
    return false;
  }
  systemlog_print(SYSTEMLOG_INFO, "%s.%d SUCCESS ****************level(%d)\n", "work_task", __LINE__,
                  static_cast<int>(hp.ai_confidence));
  p->plugin_out = block_FifoNew();
  p->demo->hailo_connect(p->demo, p->mux, p->plugin_out);
  p->plugin_in = p->demo->get_input_fifo(p->demo);
  if (!p->plugin_in) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d Create IPU BITBLT \n\r", "work_task", __LINE__);
    return false;
  }
  p->bg_enc = create_encoder(p->bg_width, p->bg_height, p->bg_rate, p->bg_kbps, p->stream_id);
  if (!p->bg_enc) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d create BG encoder\n\r", "work_task", __LINE__);
    return false;
  }
  p->plugin_ready = 1;
  p->pack = OS_StartThread("ai_pack", pack_task, p);
  return true;
}

// Releases every frame left in a plug-in return FIFO with its detections.
void drain_returned(block_fifo_t* f) {
  while (block_t* b = block_FifoGetTimeout(f, 0)) {
    std::free(b->p_attach);
    b->p_attach = nullptr;
    block_Release(b);
  }
}

void work_task(system_imp_t* p) {
  name_thread("ai_enc_work");
  std::printf("%s.%d \n\r", "work_task", __LINE__);
  bool initialised = false, failed = false;
  try {
    while (p->running.load()) {
      block_t* b = block_FifoGetTimeout(p->fifo_in, kInputWaitMs);
      if (!b) continue;
      if (!initialised && !failed) {
        initialised = init_on_first_frame(p, b);
        failed = !initialised;
      }
      // After a failed start the frames are released here, so the capture
      // feeding this stage never piles them up.
      if (failed) {
        block_Release(b);
        continue;
      }
      block_FifoPut(p->plugin_in, b);
    }
  } catch (...) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d work task failed\n\r", __FUNCTION__, __LINE__);
  }
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d exit1 work task \n\r", "work_task", __LINE__);
  p->plugin_in = nullptr;
  if (p->pack.joinable()) p->pack.join();
  if (p->demo) p->demo->hailo_close(p->demo, p->mux);
  p->demo = nullptr;
  if (p->plugin_out) {
    drain_returned(p->plugin_out);
    block_FifoRelease(p->plugin_out);
    p->plugin_out = nullptr;
  }
  if (p->bg_enc) p->bg_enc->close(p->bg_enc);
  if (p->box_enc) p->box_enc->close(p->box_enc);
  p->plugin_ready = 0;
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d exit ai_encode \n\r", "work_task", __LINE__);
}

// --- sending -------------------------------------------------------------------

// Waits up to `ms` for a token; drains the rest (one wake is enough).
bool wait_token(system_imp_t* p, int ms) {
  block_t* t = block_FifoGetTimeout(p->token_fifo, ms);
  if (!t) return false;
  block_Release(t);
  block_FifoEmpty(p->token_fifo);
  return true;
}

// Takes up to `n` bytes of the ring into a block for the send thread.
void take_chunk(system_imp_t* p, unsigned n) {
  block_t* b = block_Alloc(static_cast<int>(n));
  if (!b) {
    std::fprintf(stderr, "%s.%d p_tx_block !=0\n\r", "read_task", __LINE__);
    std::abort();
  }
  {
    std::lock_guard<std::mutex> g(p->ring_mutex);
    ringb_get(p->ring, b->p_buffer, n);
  }
  p->ring_room.notify_all();
  b->i_buffer = static_cast<int>(n);
  block_FifoPut(p->chunk_fifo, b);
}

void sleep_until_ms(system_imp_t* p, const timespec& when) {
  // In slices, so a stop ends the wait.
  for (;;) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t left_ns = (when.tv_sec - now.tv_sec) * 1000000000LL + (when.tv_nsec - now.tv_nsec);
    if (left_ns <= 0 || !p->running.load()) return;
    const int64_t slice = std::min<int64_t>(left_ns, int64_t(kWaitMs) * 1000000LL);
    timespec s{static_cast<time_t>(slice / 1000000000LL), static_cast<long>(slice % 1000000000LL)};
    nanosleep(&s, nullptr);
  }
}

void read_task(system_imp_t* p) {
  name_thread("ai_enc_read");
  int64_t threshold = 0;
  double interval_s = 0;
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  int64_t last_bps = -1;
  try {
    while (p->running.load()) {
      // The send side has a cap: while it is full, nothing more leaves the ring.
      if (block_FifoCount(p->chunk_fifo) >= kChunkQueueCap) {
        OS_MSleep(5);
        continue;
      }
      bool jitter = false;
      int64_t bps = 0;
      {
        std::lock_guard<std::mutex> g(g_device_mutex);
        jitter = p->jitter_enabled != 0 && p->jitter_bps > 0;
        bps = p->jitter_bps;
        if (jitter) {
          if (p->jitter_reconfigure == 1) {
            threshold = p->jitter_bps * p->jitter_delay_ms / 8000;
            p->jitter_reconfigure = 0;
          }
          if (p->bg_kbps_changed || p->fg_kbps_changed || p->bg_mode_changed || bps != last_bps) {
            last_bps = bps;
            p->chunk_size =
                aienc::jitter_chunk_size(p->noted_mode, p->bg_kbps, p->bg_rate, p->fg_kbps, p->enc_fps, p->chunk_size);
            interval_s = static_cast<double>(p->chunk_size) * 8.0 / static_cast<double>(bps);
            clock_gettime(CLOCK_MONOTONIC, &next);
            p->bg_kbps_changed = p->fg_kbps_changed = p->bg_mode_changed = 0;
          }
        }
      }
      unsigned have = 0;
      {
        std::lock_guard<std::mutex> g(p->ring_mutex);
        have = ringb_dsize(p->ring);
      }
      if (!jitter) {
        // Without pacing: whatever the ring holds, in chunks of at most 65280 bytes.
        if (have == 0) {
          wait_token(p, kWaitMs);
          continue;
        }
        const unsigned n = have < unsigned(aienc::kChunkBytes) ? have : unsigned(aienc::kChunkBytes);
        p->chunk_size = static_cast<int>(n);
        take_chunk(p, n);
        continue;
      }
      const unsigned chunk = static_cast<unsigned>(p->chunk_size);
      if (int64_t(have) < threshold || have < chunk) p->ring_full = 0;
      if (have < chunk) {
        wait_token(p, kWaitMs);
        continue;
      }
      sleep_until_ms(p, next);
      if (!p->running.load()) break;
      {
        std::lock_guard<std::mutex> g(p->ring_mutex);
        have = ringb_dsize(p->ring);
      }
      if (have >= chunk) {
        const int64_t step = static_cast<int64_t>(interval_s * 1e9);
        next.tv_nsec += static_cast<long>(step % 1000000000LL);
        next.tv_sec += static_cast<time_t>(step / 1000000000LL + next.tv_nsec / 1000000000L);
        next.tv_nsec %= 1000000000L;
        take_chunk(p, chunk);
      }
    }
  } catch (...) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d read task failed\n\r", __FUNCTION__, __LINE__);
  }
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d EXIT read_task \n\r", "read_task", __LINE__);
  std::printf("%s.%d EXIT read_task\n\r", "read_task", __LINE__);
}

void send_task(system_imp_t* p) {
  name_thread("ai_enc_send");
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(p->dst_addr);
  to.sin_port = htons(static_cast<uint16_t>(p->dst_port));
  while (p->running.load()) {
    block_t* b = block_FifoGetTimeout(p->chunk_fifo, kWaitMs);
    if (!b) continue;
    // One chunk is one datagram; send errors are not reported.
    if (p->sock >= 0)
      (void)::sendto(p->sock, b->p_buffer, static_cast<size_t>(b->i_buffer), MSG_NOSIGNAL,
                     reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    block_Release(b);
  }
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d EXIT send_the_data_task \n\r", "send_the_data_task", __LINE__);
}

void write_task(system_imp_t* p) {
  name_thread("ai_enc_write");
  std::printf("%s.%d send task atarted! \n\r", "write_task", __LINE__);
  int64_t threshold = 0;
  {
    std::lock_guard<std::mutex> g(g_device_mutex);
    threshold = p->jitter_bps * p->jitter_delay_ms / 8000;
  }
  bool first = true;
  try {
    while (p->running.load()) {
      block_t* b = block_FifoGetTimeout(p->packet_fifo, kWaitMs);
      if (!b) continue;
      {
        std::lock_guard<std::mutex> g(g_device_mutex);
        if (p->jitter_reconfigure == 2) {
          threshold = p->jitter_bps * p->jitter_delay_ms / 8000;
          p->jitter_reconfigure = 1;
        }
      }
      if (first) {
        first = false;
        std::printf("%s.%d alloc(%d)************\n\r", "write_task", __LINE__, static_cast<int>(threshold * 10));
        p->ring = ringb_alloc(static_cast<int>(aienc::kRingBytes));
        p->read = OS_StartThread("ai_read", read_task, p);
        p->send = OS_StartThread("ai_send", send_task, p);
      }
      const unsigned len = static_cast<unsigned>(b->i_buffer);
      // The ring keeps one byte free: a full ring would read as empty.
      if (!p->ring || len >= aienc::kRingBytes) {
        p->packets_dropped++;
        block_Release(b);
        continue;
      }
      {
        std::unique_lock<std::mutex> lk(p->ring_mutex);
        while (p->running.load() && ringb_freespace(p->ring) <= len)
          p->ring_room.wait_for(lk, std::chrono::milliseconds(kWaitMs));
        if (!p->running.load()) {
          lk.unlock();
          block_Release(b);
          break;
        }
        ringb_put(p->ring, b->p_buffer, len);
      }
      const unsigned in_ring = [&] {
        std::lock_guard<std::mutex> g(p->ring_mutex);
        return ringb_dsize(p->ring);
      }();
      block_FifoPut(p->token_fifo, block_Alloc(0));
      {
        std::lock_guard<std::mutex> g(g_device_mutex);
        if (p->jitter_enabled && double(in_ring) > 0.8 * double(threshold)) p->ring_full = 1;
        if (p->record_to_disk) {
          if (!p->writer && !p->record_name.empty()) p->writer = block_write_open(p->record_name.c_str(), aienc::kBlockWriterUnit);
          if (p->writer) p->writer->block_write(p->writer, b->p_buffer, b->i_buffer);
        }
      }
      block_Release(b);
    }
  } catch (...) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d write task failed\n\r", __FUNCTION__, __LINE__);
  }
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d exit1 write task \n\r", "write_task", __LINE__);
  p->ring_room.notify_all();
  if (p->read.joinable()) p->read.join();
  if (p->send.joinable()) p->send.join();
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d exit1 write task \n\r", "write_task", __LINE__);
  std::printf("%s.%d EXIT send_task \n\r", "write_task", __LINE__);
  if (p->ring) ringb_free(p->ring);
}

// --- pack thread -------------------------------------------------------------------

struct pack_state_t {
  uint32_t start_ms = 0;
  void* g2d = nullptr;
  std::vector<uint8_t> packet;
  std::vector<uint8_t> encoded;  // one access unit
  ipu_buff_t* canvas = nullptr;
  uint32_t bg_period = 0, box_period = 0;
  uint32_t bg_deadline = 0, box_deadline = 0;
  aienc::bg_schedule_t bg;
  int stills_mode = 0;
  bool boxes_sent = false;
  std::vector<yolo_res_t> dets;
};

uint32_t period_of(int rate) { return rate > 0 ? static_cast<uint32_t>(1000 / rate) : 0; }

void apply_update(system_imp_t* p, pack_state_t& ps, const block_t* frame) {
  std::lock_guard<std::mutex> g(g_device_mutex);
  const ai_encode_params_t& u = p->pending_update;
  if (u.bg_mode != p->current_mode) {
    p->bg_mode_changed = 1;
    p->noted_mode = u.bg_mode;
  }
  int w = 0, h = 0;
  aienc::background_size(frame->width, frame->height, u.bg_quality, w, h);
  // A quality that leaves no picture (or a larger one than the frame) keeps
  // the background inside what the encoder can take.
  p->bg_width = std::clamp(w, 16, std::max(16, frame->width));
  p->bg_height = std::clamp(h, 8, std::max(8, frame->height));
  p->bg_window_ms = u.send_bg_duration_seconds * 1000;
  p->bg_pause_ms = u.send_bg_each_minute * 60000;
  p->track_fps = u.track_fps;
  if (u.bg_bitrate != p->bg_kbps) {
    p->bg_kbps = u.bg_bitrate;
    if (p->bg_enc) p->bg_enc->fast_encode(p->bg_enc, p->bg_kbps);
    std::printf("update BG bitrate(%d) \n\r", p->bg_kbps);
    p->bg_kbps_changed = 1;
  }
  if (u.fg_bitrate != p->fg_kbps) {
    p->fg_kbps = u.fg_bitrate;
    if (p->box_enc) p->box_enc->fast_encode(p->box_enc, p->fg_kbps);
    std::printf("update OBJV bitrate(%d) \n\r", p->fg_kbps);
    p->fg_kbps_changed = 1;
  }
  p->fg_rate = u.fg_frame_rate;
  p->bg_rate = u.bg_frame_rate;
  ps.bg_period = period_of(p->bg_rate);
  ps.box_period = period_of(p->fg_rate);
  const uint32_t now = now_ms();
  ps.bg_deadline = now + ps.bg_period;
  ps.box_deadline = now + ps.box_period;
  if (u.jitter_buffer_bitrate != p->jitter_kbps_in_force || u.jitter_buffer_delay != p->jitter_delay_ms)
    p->jitter_reconfigure = 2;
  p->jitter_delay_ms = u.jitter_buffer_delay;
  p->jitter_enabled = u.enable_jitter_buffer;
  p->jitter_kbps_in_force = u.jitter_buffer_bitrate;
  p->jitter_bps = int64_t(u.jitter_buffer_bitrate) * 1000;
  if (u.record_to_disk && !p->record_to_disk) {
    const time_t t = time(nullptr);
    tm utc{};
    gmtime_r(&t, &utc);
    char name[96];
    // Named with the channel's own mux, so channels never share one file.
    std::snprintf(name, sizeof(name), "/record/mux%d/D%04d_%02d_%02dT%02d_%02d_%02d_mux%d.ai", p->mux + 1,
                  utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, p->mux + 1);
    p->record_name = unit_path(name);
  }
  p->record_to_disk = u.record_to_disk;
  p->update_pending = 0;
  p->current_mode = u.bg_mode;
}

// Background state by the schedule (under g_device_mutex); returns byte 16.
uint8_t run_background_schedule(system_imp_t* p, pack_state_t& ps, uint32_t now) {
  bool on = (p->content_mask.load() & aienc::kMaskBackground) != 0;
  const uint8_t held = aienc::background_schedule(p->current_mode, now, p->bg_pause_ms, p->bg_window_ms, ps.bg, on);
  if (on)
    p->content_mask |= aienc::kMaskBackground;
  else
    p->content_mask &= ~aienc::kMaskBackground;
  return held;
}

// Encodes the canvas (w x h "YUYV") and appends an image record; false on failure.
bool append_image(system_imp_t* p, pack_state_t& ps, vpu_encode_t* enc, int w, int h, int force, size_t& used) {
  uint8_t key = 0;
  int32_t len = 0;
  if (!enc || enc->encode(enc, w, h, kYUYV, ps.canvas->buf_paddr, &key, ps.encoded.data(), &len, force) != 0 || len < 0)
    return false;
  if (used + aienc::kImageHeadBytes + size_t(len) > ps.packet.size()) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d picture of %d bytes does not fit the packet\n\r", __FUNCTION__, __LINE__,
                    len);
    return false;
  }
  uint8_t* rec = ps.packet.data() + used;
  std::memcpy(rec + aienc::kImageHeadBytes, ps.encoded.data(), size_t(len));
  aienc::put_image_head(rec, rec + aienc::kImageHeadBytes, uint32_t(len), key, w, h);
  used += aienc::kImageHeadBytes + size_t(len);
  (void)p;
  return true;
}

void fill_canvas(pack_state_t& ps) { std::memset(ps.canvas->buf_vaddr, aienc::kCanvasFill, aienc::kCanvasBytes); }

// Builds and queues the packet of one frame; false when the frame is dropped.
bool pack_frame(system_imp_t* p, pack_state_t& ps, block_t* f) {
  const uint32_t now = now_ms();
  const bool bg_due = aienc::rate_gate_due(now, ps.bg_deadline, ps.bg_period);
  const bool box_due = aienc::rate_gate_due(now, ps.box_deadline, ps.box_period);
  if (!bg_due && !box_due) return false;
  {
    bool pending = false;
    {
      std::lock_guard<std::mutex> g(g_device_mutex);
      pending = p->update_pending != 0;
    }
    if (pending) apply_update(p, ps, f);
  }
  if (aienc::update_region_polygon_lists_flag.load()) {
    aienc::load_regions_from_file();
    aienc::load_polygons_from_file();
    aienc::update_region_polygon_lists_flag = 0;
  }
  if (p->jitter_enabled && p->ring_full.load()) return false;
  if (f->width <= 0 || f->height <= 0 || f->width > aienc::kCanvasW || f->height > aienc::kCanvasH ||
      f->phys_addr == 0) {
    return false;
  }
  uint8_t* pkt = ps.packet.data();
  std::memset(pkt, 0, aienc::kHeaderBytes);
  fill_canvas(ps);
  pkt[aienc::kOffSeq] = static_cast<uint8_t>(p->sequence.fetch_add(1));
  pkt[0] = pkt[1] = aienc::kSync;
  aienc::put_u16(pkt + aienc::kOffWidth, uint32_t(f->width));
  aienc::put_u16(pkt + aienc::kOffHeight, uint32_t(f->height));
  pkt[aienc::kOffTrackFps] = static_cast<uint8_t>(p->track_fps);
  {
    std::lock_guard<std::mutex> g(g_device_mutex);
    pkt[aienc::kOffBgHeld] = run_background_schedule(p, ps, now);
  }
  const uint32_t mask = p->content_mask.load();
  const bool bg_on = (mask & aienc::kMaskBackground) != 0;
  size_t used = aienc::kHeaderBytes;
  uint8_t flags = 0;
  bool box_list = false;
  const uint32_t fourcc = f->fourcc ? f->fourcc : kYUYV;
  if (box_due) {
    int sent = 0;
    if (!ps.dets.empty() && (mask & aienc::kMaskBoxList) && !bg_on) {
      uint8_t* list = pkt + used;
      size_t at = used + 4;
      aienc::settings_t snapshot;
      {
        std::lock_guard<std::mutex> g(aienc::settings_mutex());
        snapshot = aienc::settings();
      }
      const bool region_mode = aienc::is_region.load() != 0;
      for (const yolo_res_t& d : ps.dets) {
        if (at + aienc::kBoxEntryBytes > ps.packet.size()) break;
        int sw = 0, sh = 0;
        if (!aienc::select_box(snapshot, region_mode, d, sw, sh)) continue;
        // The pasted box stays inside the frame-size canvas.
        sw = std::min(sw, f->width - d.x);
        sh = std::min(sh, f->height - d.y);
        if (sw <= 0 || sh <= 0) continue;
        ipu_dim_t src{fourcc, uint32_t(f->width), uint32_t(f->height), uint32_t(d.x), uint32_t(d.y), uint32_t(d.w),
                      uint32_t(d.h)};
        ipu_dim_t dst{kYUYV, uint32_t(f->width), uint32_t(f->height), uint32_t(d.x), uint32_t(d.y), uint32_t(sw),
                      uint32_t(sh)};
        ipu_resize(ps.g2d, static_cast<uint32_t>(f->phys_addr), &src, ps.canvas->buf_paddr, &dst, 0);
        aienc::put_box_entry(pkt + at, d.class_id, sent, d.x, d.y, d.w, d.h, sw, sh);
        at += aienc::kBoxEntryBytes;
        ++sent;
      }
      if (sent > 0) {
        aienc::put_u32(list, uint32_t(sent));
        used = at;
        flags |= aienc::kFlagBoxList;
        box_list = true;
        ps.boxes_sent = true;
      }
    }
    if (!box_list && ps.boxes_sent) {
      pkt[aienc::kOffBoxesCleared] = 1;
      ps.boxes_sent = false;
    }
  }
  if ((mask & aienc::kMaskBoxImage) && box_list) {
    flags |= aienc::kFlagBoxImage;
    const size_t before = used;
    if (!append_image(p, ps, p->box_enc, f->width, f->height, 0, used)) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d encoding box fail \n\r", "ai_pack_task", __LINE__);
      return false;
    }
    p->box_bytes += used - before;
  }
  bool do_bg = false;
  if (!bg_due) {
    if (p->current_mode < 3) pkt[aienc::kOffBgHeld] = 1;
  } else if (bg_on) {
    flags |= aienc::kFlagBackground;
    do_bg = true;
  } else if (ps.stills_mode == 1) {
    do_bg = true;
  }
  if (do_bg) {
    ipu_dim_t src{fourcc, uint32_t(f->width), uint32_t(f->height), 0, 0, uint32_t(f->width), uint32_t(f->height)};
    ipu_dim_t dst{kYUYV, uint32_t(p->bg_width), uint32_t(p->bg_height), 0, 0, uint32_t(p->bg_width),
                  uint32_t(p->bg_height)};
    ipu_resize(ps.g2d, static_cast<uint32_t>(f->phys_addr), &src, ps.canvas->buf_paddr, &dst, 0);
    const size_t before = used;
    bool ok = true;
    if (ps.stills_mode != 0) {
      for (int i = 0; i < 3 && ok; ++i) {
        size_t scratch = used;
        ok = append_image(p, ps, p->bg_enc, p->bg_width, p->bg_height, 1, scratch);
      }
      ok = ok && append_image(p, ps, p->bg_enc, p->bg_width, p->bg_height, 1, used);
    } else {
      ok = append_image(p, ps, p->bg_enc, p->bg_width, p->bg_height, 0, used);
    }
    if (!ok) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d encoding bg fail \n\r", "ai_pack_task", __LINE__);
      return false;
    }
    p->bg_bytes += used - before;
    if (ps.stills_mode == 1) {
      flags |= aienc::kFlagStill;
      std::printf("%s.%d \n\r", "ai_pack_task", __LINE__);
      ps.stills_mode = 0;
    }
  }
  if (used == aienc::kHeaderBytes) return false;
  pkt[aienc::kOffFlags] = flags;
  aienc::finish_packet(pkt, uint32_t(used), now - ps.start_ms);
  if (block_FifoCount(p->packet_fifo) >= kPacketQueueCap) {
    p->packets_dropped++;
    return false;
  }
  block_t* b = block_Alloc(static_cast<int>(used));
  if (!b) return false;
  std::memcpy(b->p_buffer, pkt, used);
  b->i_buffer = static_cast<int>(used);
  block_FifoPut(p->packet_fifo, b);
  p->packets++;
  return true;
}

void pack_task(system_imp_t* p) {
  name_thread("ai_enc_pack");
  pack_state_t ps;
  ps.start_ms = now_ms();
  try {
    ps.g2d = ipu_open();
    ps.packet.assign(aienc::kPacketBufferBytes, 0);
    ps.encoded.resize(VPU_ENCODE_OUT_SIZE);
    ps.canvas = ipu_alloc(static_cast<int>(aienc::kCanvasBytes), 0);
  } catch (...) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d no memory for the pack task\n\r", __FUNCTION__, __LINE__);
  }
  p->packet_fifo = block_FifoNew();
  p->chunk_fifo = block_FifoNew();
  p->token_fifo = block_FifoNew();
  p->write = OS_StartThread("ai_write", write_task, p);
  ps.bg_period = period_of(p->bg_rate);
  ps.box_period = period_of(p->fg_rate);
  ps.bg_deadline = ps.start_ms + ps.bg_period;
  ps.box_deadline = ps.start_ms + ps.box_period;
  const bool ready = ps.canvas && !ps.packet.empty() && !ps.encoded.empty();
  while (p->running.load()) {
    block_t* f = block_FifoGetTimeout(p->plugin_out, kWaitMs);
    if (!f) continue;
    p->frames++;
    ps.dets.clear();
    if (f->p_attach) {
      const auto* arr = static_cast<const yolo_res_t*>(f->p_attach);
      if (f->frame_count > 0) ps.dets.assign(arr, arr + f->frame_count);
      std::free(f->p_attach);
      f->p_attach = nullptr;
      f->frame_count = 0;
    }
    try {
      int debug = 0;
      {
        std::lock_guard<std::mutex> g(g_device_mutex);
        debug = p->debug_mode;
        if (p->stills.stills_mode != 0) {
          std::printf("%s.%d p_sys->ai_stills_cmd.stills_mode (%d) \n\r", "update_stills_mode", __LINE__,
                      p->stills.stills_mode);
          ps.stills_mode = p->stills.stills_mode;
          p->stills.stills_mode = 0;
        }
      }
      if (debug && f->p_buffer && f->i_buffer > 0) {
        const int fd = ::open(unit_path("/from_hailo.yuv").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
          (void)::write(fd, f->p_buffer, size_t(f->i_buffer));
          ::close(fd);
        }
      }
      if (ready) pack_frame(p, ps, f);
    } catch (...) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d frame dropped\n\r", __FUNCTION__, __LINE__);
    }
    block_Release(f);
  }
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d exit1 ai_pack \n\r", "ai_pack_task", __LINE__);
  if (p->write.joinable()) p->write.join();
  for (block_fifo_t** q : {&p->chunk_fifo, &p->packet_fifo, &p->token_fifo}) {
    block_FifoEmpty(*q);
    block_FifoRelease(*q);
    *q = nullptr;
  }
  if (ps.canvas) ipu_free(ps.canvas);
  if (ps.g2d) ipu_close(ps.g2d);
  if (p->writer) p->writer->block_close(&p->writer);
}

// --- operations --------------------------------------------------------------------

int op_setup(ai_encode_t* e, ai_encode_setup_t& s) {
  if (system_imp_t* p = sys_of(e)) p->setup = s;
  return 0;
}

int op_start(ai_encode_t* e) {
  system_imp_t* p = sys_of(e);
  if (!p || !p->fifo_in) {
    std::printf("%s.%d ERROR Q is NULL\n\r", "start", __LINE__);
    return -1;
  }
  p->running = 1;
  if (!p->work.joinable()) p->work = OS_StartThread("ai_work", work_task, p);
  return 0;
}

int op_stop(ai_encode_t* e) {
  system_imp_t* p = sys_of(e);
  if (!p) return 0;
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d stop \n\r", "stop", __LINE__);
  p->running = 0;
  if (p->work.joinable()) p->work.join();
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d  \n\r", "stop", __LINE__);
  if (p->sock >= 0) {
    Socket_Close(p->sock);
    p->sock = -1;
  }
  return 0;
}

int op_status(ai_encode_t* e, ai_encode_status_t& s) {
  system_imp_t* p = sys_of(e);
  s = ai_encode_status_t{};
  if (!p) return 0;
  s.sequence = p->sequence.load();
  s.fifo_in = p->fifo_in;
  return 0;
}

int op_is_running(ai_encode_t* e) {
  system_imp_t* p = sys_of(e);
  return p ? p->running.load() : 0;
}

int op_aiclose(ai_encode_t*& e) {
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d aiclose \n\r", "aiclose", __LINE__);
  if (!e) return 0;
  op_stop(e);
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d before is_running \n\r", "aiclose", __LINE__);
  if (!op_is_running(e)) {
    delete e->p_sys;
    delete e;
    e = nullptr;
  }
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d after is_running \n\r", "aiclose", __LINE__);
  return 0;
}

int op_cmd_update(ai_encode_t* e, ai_encode_params_t* u) {
  system_imp_t* p = sys_of(e);
  if (!p || !u) return 0;
  p->running = 1;
  std::lock_guard<std::mutex> g(g_device_mutex);
  p->pending_update = *u;
  p->update_pending = 1;
  return 0;
}

int op_class_update(ai_encode_t*, update_class_t* u) {
  if (u) aienc::class_update(*u);
  return 0;
}

int op_cmd_stills(ai_encode_t* e, ai_encode_stills_params_t* s) {
  system_imp_t* p = sys_of(e);
  if (!p || !s) return 0;
  std::lock_guard<std::mutex> g(g_device_mutex);
  p->stills = *s;
  return 0;
}

int op_region_polygon(ai_encode_t*, uint32_t flag) {
  if (flag != 0) {
    aienc::update_region_polygon_lists_flag = 1;
    aienc::is_region = 1;
  } else {
    aienc::is_region = 0;
  }
  return 0;
}

int op_set_debug(ai_encode_t* e, uint32_t v) {
  system_imp_t* p = sys_of(e);
  if (!p) return 0;
  std::lock_guard<std::mutex> g(g_device_mutex);
  std::printf("%s.%d p_sys->debug_mode (%d) \n\r", "set_debug", __LINE__, p->debug_mode);
  p->debug_mode = static_cast<int>(v);
  std::printf("%s.%d p_sys->debug_mode (%d) \n\r", "set_debug", __LINE__, p->debug_mode);
  return 0;
}

int op_update_hailo_params(ai_encode_t* e, updateHailoParams_t* hp) {
  system_imp_t* p = sys_of(e);
  std::printf("%s.%d \n\r", "update_hailo_params", __LINE__);
  if (!p || !hp) return 0;
  updateParams_t rt{};
  live_convert_ai_params(*hp, rt);
  // The plug-in handle exists from the first frame to the stop.
  if (p->plugin_ready.load() && p->demo && p->demo->set_ai_parameters)
    p->demo->set_ai_parameters(p->demo, &rt, hp->mux);
  return 0;
}

const ai_encode_t kOps = {
    nullptr,        op_setup,           op_start,      op_stop,           op_status,
    op_aiclose,     op_is_running,      op_cmd_update, op_class_update,   op_cmd_stills,
    op_region_polygon, op_set_debug,    op_update_hailo_params, nullptr,
};

}  // namespace

ai_encode_t* ai_encode_open(ai_encode_open_t* params) {
  if (!params) {
    systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d popen error \n\r", "ai_encode_open", __LINE__);
    return nullptr;
  }
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d popen good \n\r", "ai_encode_open", __LINE__);
  auto* p = new system_imp_t();
  auto* e = new ai_encode_t(kOps);
  e->p_sys = p;
  p->fifo_in = params->fifo_in;
  p->stream_id = params->stream_id;
  p->sock = Socket_UDPSocket();
  char addr[sizeof(params->dst_addr) + 1] = {};
  std::memcpy(addr, params->dst_addr, sizeof(params->dst_addr));
  p->dst_addr = Socket_Str2Addr(addr);
  p->dst_port = params->dst_port;
  p->content_mask = 255;
  aienc::loadFromFile();
  return e;
}

void ai_encode_get_stats(ai_encode_t* e, ai_encode_stats_t* out) {
  if (!out) return;
  *out = ai_encode_stats_t{};
  system_imp_t* p = sys_of(e);
  if (!p) return;
  out->packets = p->packets.load();
  out->packets_dropped = p->packets_dropped.load();
  out->frames = p->frames.load();
  out->box_bytes = p->box_bytes.load();
  out->bg_bytes = p->bg_bytes.load();
  out->plugin_ready = p->plugin_ready.load();
}

int ai_encode_file_source(ai_encode_t* e, const char* path) {
  system_imp_t* p = sys_of(e);
  if (!p || !p->fifo_in || !path) return -1;
  try {
    p->source_file = path;
    ai_file_source_t src;
    src.file_name = p->source_file;
    src.stage_in = p->fifo_in;
    src.mux = p->mux;
    src.plugin_in = [p] { return p->plugin_in.load(); };
    src.box_rate = [p] {
      std::lock_guard<std::mutex> g(g_device_mutex);
      return p->fg_rate;
    };
    return ff_stream_file_task(src);
  } catch (...) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d file source failed\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
}
