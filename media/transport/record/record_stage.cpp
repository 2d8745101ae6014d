// Recording stages of a live channel: start bit 0x20 with record protocol 0
// (the channel's own pipeline, or an MPEG-TS received over UDP) and the
// encrypted UDP recording of Controls 153 and 154.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "block.h"
#include "liveimp.h"
#include "oslite.h"
#include "record/record_stage.h"
#include "systemlog.h"
#include "record/ts_writer.h"
#include "record/udp_record.h"
#include "stream_out/ff_stream.h"
#include "video_path/video_path.h"
#include "encoder/encoder_stage.h"
#include "os_thread.h"

namespace {

std::string bounded_text(const char* p, size_t cap) { return std::string(p, ::strnlen(p, cap)); }

// The recording stage's slot: its counters (the channel's record counters of
// the monitor query) and the tag request. Made at the first start, kept
// while the channel exists, so the counters of the last recording stay
// readable after it stopped.
struct record_stage_t {
  std::atomic<int32_t> blocks_taken{0};
  std::atomic<int32_t> blocks_written{0};
  std::atomic<int32_t> idle_ticks{0};
  std::atomic<int32_t> tag_request{0};
};

record_stage_t* record_of(liveimp* ch) { return static_cast<record_stage_t*>(live_stage_state(ch, LIVE_STAGE_RECORD)); }

// ---- protocol 0 ----------------------------------------------------------

void ts_record_task(liveimp* ch, record_params_t rp) {
  try {
    ts_udp_params_t p;
    p.addr = rp.udp_addr;
    p.port = (int)(rp.udp_port & 0xffff);
    p.path = bounded_text(rp.path, sizeof rp.path);
    p.split_size = rp.split_size;
    p.split_mode = rp.split_mode;
    p.fn_mode = rp.fn_mode;
    p.index_enable = rp.index_enable;
    p.mux_id = ch->mux_id;
    p.tag_request = &record_of(ch)->tag_request;
    ts_udp_record_t* r = ts_udp_record_start(p);
    if (r) {
      live_set_active(ch, LIVE_RECORD);
      while (live_running(ch, live_run_id::record)) OS_MSleep(10);
      ts_udp_record_stop(r);
    } else {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux_id(%d) UDP TS recording did not start\n\r", __FUNCTION__, __LINE__,
                      ch->mux_id);
    }
  } catch (...) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux_id(%d) exception\n\r", __FUNCTION__, __LINE__, ch->mux_id);
  }
  live_clear_active(ch, LIVE_RECORD);
  live_task_release(ch);
}

// The record callback of record 0 is variadic; the writer calls a fixed
// signature, so events go through this adapter (context: the task's copy of
// record 0).
void record_event_adapter(void* ctx, int event, int mux, const char* file, int seconds, int64_t bytes) {
  const auto* rp = static_cast<const record_params_t*>(ctx);
  if (rp && rp->callback) rp->callback(rp->callback_ctx, event, mux, file, seconds, bytes);
}

vpu_encode_t* encoder_of(liveimp* ch) { return encoder_stage_element(ch); }

// The packet whose chunks the recording wrote last. The streaming element
// cuts each packet into whole chunks, all with the packet's time, and sends
// a packet's last chunk at once (shorter than a whole chunk unless the
// packet fills it). A stop that came between two chunks of a packet would
// leave the part with a cut picture; the rest of that packet still goes in.
struct packet_tail {
  static constexpr uint32_t kWaitMs = 1000;  // for the rest of a packet after the stop
  bool any = false;
  int64_t pts = 0;
  bool full_chunk = false;
  uint32_t deadline_ms = 0;
  bool waiting = false;

  void wrote(const block_t* b) {
    any = true;
    pts = b->pts;
    full_chunk = b->i_buffer >= FF_STREAM_CHUNK_BYTES;
  }
  // Whether the last packet may have more chunks.
  bool open() const { return any && full_chunk; }
  // The next chunk of that packet, or null once a chunk of another packet
  // comes (released) or none came within the bound.
  block_t* next(block_fifo_t* fifo) {
    const uint32_t now = OS_GetKHClock();
    if (!waiting) {
      waiting = true;
      deadline_ms = now + kWaitMs;
    }
    const int32_t left = (int32_t)(deadline_ms - now);
    if (left <= 0) return nullptr;
    block_t* b = block_FifoGetTimeout(fifo, left);
    if (!b) return nullptr;
    if (b->flags != 0 || b->pts != pts) {
      block_Release(b);
      return nullptr;
    }
    return b;
  }
};

// Recording task of the channel's own pipeline: the MPEG-TS chunks of the
// channel's recording output go through the recording writer.
void own_record_task(liveimp* ch, ff_stream_t* stream, block_fifo_t* fifo, record_params_t rp) {
  access_t* a = nullptr;
  try {
    a = static_cast<access_t*>(std::calloc(1, sizeof(access_t)));
    const std::string path = bounded_text(rp.path, sizeof rp.path);
    const std::string key = bounded_text(rp.key_path, sizeof rp.key_path);
    bool usable = a != nullptr;
    if (!a) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux_id(%d) no memory for the access record\n\r", __FUNCTION__, __LINE__,
                      ch->mux_id);
    } else if (path.empty() || path.size() >= sizeof rp.path) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux_id(%d) recording path missing or unterminated\n\r", __FUNCTION__,
                      __LINE__, ch->mux_id);
      usable = false;
    } else if (rp.encrypt_enable && key.size() >= sizeof a->key_path) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux_id(%d) key path longer than %d characters, not recording\n\r",
                      __FUNCTION__, __LINE__, ch->mux_id, (int)sizeof a->key_path - 1);
      usable = false;
    }
    if (usable) {
      a->index_enable = rp.index_enable;
      a->encrypt_enable = rp.encrypt_enable;
      if (key.size() < sizeof a->key_path) std::memcpy(a->key_path, key.c_str(), key.size() + 1);
      a->buffer_size = 65536;
      a->event_cb = rp.callback ? record_event_adapter : nullptr;
      a->event_ctx = &rp;
      a->mux_id = ch->mux_id;
    }
    const std::string root = bounded_text(rp.root, sizeof rp.root);
    bool opened = false;
    bool first = true;
    uint64_t prev_us = 0;
    int64_t time_us = 0;
    record_stage_t* st = record_of(ch);
    packet_tail tail;
    while (usable) {
      block_t* b = nullptr;
      if (live_running(ch, live_run_id::record)) {
        b = block_FifoGetTimeout(fifo, 100);
        if (!b) {
          st->idle_ticks++;
          continue;
        }
      } else {
        // Stopped: the part ends with the whole packet it was given last.
        if (!opened || !tail.open()) break;
        b = tail.next(fifo);
        if (!b) break;
      }
      st->blocks_taken++;
      record_back_pressure(encoder_of(ch), fifo);
      const uint64_t now = OS_GetMHClock();
      if (first) {
        first = false;
      } else {
        time_us += (int64_t)(now - prev_us);
      }
      prev_us = now;
      if (!opened) {
        // A part must begin with a decodable picture: chunks ahead of the
        // first key frame (a pipeline that was already running, the first
        // frame the streaming element used to learn the format) are dropped.
        if (b->flags == 0) {
          block_Release(b);
          continue;
        }
        if (file_io_open(a, path.c_str(), (uint64_t)(int64_t)rp.split_size, rp.split_mode, rp.fn_mode) != 0) {
          systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux_id(%d) root(%s) cannot open the recording %s\n\r", __FUNCTION__,
                          __LINE__, ch->mux_id, root.c_str(), path.c_str());
          block_Release(b);
          continue;
        }
        opened = true;
      }
      a->block_flags = (int32_t)b->flags;
      a->time_us = time_us;
      tail.wrote(b);
      const int r = file_io_write(a, b->p_buffer, (uint32_t)b->i_buffer);
      block_Release(b);
      if (r < 0) {
        systemlog_print(SYSTEMLOG_ERROR, "ERROR File write Error Exit mux_id(%d) \n\r", ch->mux_id);
        if (rp.callback && rp.callback_ctx) {
          rp.callback(rp.callback_ctx, RECORD_EVENT_WRITE_ERROR, ch->mux_id);
          systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d call stop callback,mux(%d)\n", __FUNCTION__, __LINE__,
                          ch->mux_id);
        }
        break;
      }
      st->blocks_written++;
      if (st->tag_request.load()) {
        file_io_set_tag(a);
        st->tag_request = 0;
      }
    }
  } catch (...) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux_id(%d) exception\n\r", __FUNCTION__, __LINE__, ch->mux_id);
  }
  const uint32_t t0 = OS_GetKHClock();
  try {
    stop_stream(ch, stream);
  } catch (...) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux_id(%d) stop_stream failed\n\r", __FUNCTION__, __LINE__, ch->mux_id);
  }
  block_FifoRelease(fifo);
  if (a) {
    file_io_close(a, 1);
    std::free(a);
  }
  live_clear_active(ch, LIVE_RECORD);
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "start_record.%d  Exit Record mux_id(%d) active(0x%x), time_ms(%d)\n\r",
                  __LINE__, ch->mux_id, ch->get_active(), (int)(OS_GetKHClock() - t0));
  live_task_release(ch);
}

int start_record(liveimp* ch, unsigned flags) {
  if (ch->get_active() & LIVE_RECORD) {
    // One recording per channel: a second writer would share its files.
    systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d mux_id(%d) recording already runs\n\r", __FUNCTION__, __LINE__,
                    ch->mux_id);
    return 0;
  }
  if (!record_of(ch)) live_stage_state(ch, LIVE_STAGE_RECORD) = new record_stage_t();
  live_run_set(ch, live_run_id::record);
  record_params_t rp;
  ch->read_record(VEXA_REC_RECORD, &rp);
  if (rp.source != 0) {
    systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d mux_id(%d) Start Record TS \n\r", __FUNCTION__, __LINE__,
                    ch->mux_id);
    live_task_hold(ch);
    try {
      OS_StartThread("ts_record_task", ts_record_task, ch, rp).detach();
    } catch (...) {
      live_task_release(ch);
      live_run_clear(ch, live_run_id::record);
      return -1;
    }
    return 0;
  }
  record_of(ch)->blocks_taken = 0;
  record_of(ch)->blocks_written = 0;
  record_of(ch)->idle_ticks = 0;
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d start record mux_id(%d) flags(0x%x)\n\r", __FUNCTION__, __LINE__,
                  ch->mux_id, flags);
  block_fifo_t* fifo = block_FifoNew();
  ff_stream_t* stream = nullptr;
  bool registered = false;
  if (!fifo || start_stream(ch, stream, flags, 1, fifo, 0, rp.ts_last_word, &registered) != 0) {
    systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d  start stream failed \n\r", __FUNCTION__, __LINE__);
    // An output that never got registered leaves the pipeline of the others alone.
    if (registered) stop_stream(ch, stream);
    block_FifoRelease(fifo);
    live_run_clear(ch, live_run_id::record);
    return -1;
  }
  live_set_active(ch, LIVE_RECORD);
  if (vpu_encode_t* enc = encoder_of(ch)) enc->set_throw_frame(enc, 0, 0);
  live_task_hold(ch);
  try {
    OS_StartThread("own_record_task", own_record_task, ch, stream, fifo, rp).detach();
  } catch (...) {
    live_task_release(ch);
    stop_stream(ch, stream);
    block_FifoRelease(fifo);
    live_run_clear(ch, live_run_id::record);
    live_clear_active(ch, LIVE_RECORD);
    return -1;
  }
  return 0;
}

int stop_record(liveimp* ch) {
  live_run_clear(ch, live_run_id::record);
  return 0;
}

int record_control(liveimp* ch, int code, void* arg) {
  record_stage_t* st = record_of(ch);
  if (!st) return -1;
  if (code == LIVE_REQ_COUNTERS) {
    if (auto* m = static_cast<monitor_counter_t*>(arg)) {
      m->c[0] = static_cast<uint32_t>(st->blocks_taken.load());
      m->c[1] = static_cast<uint32_t>(st->blocks_written.load());
      m->c[2] = static_cast<uint32_t>(st->idle_ticks.load());
    }
  }
  return 0;
}

// Runs after every recording task released the channel.
void record_destroy(liveimp* ch) {
  delete record_of(ch);
  live_stage_state(ch, LIVE_STAGE_RECORD) = nullptr;
}

// ---- encrypted UDP recording (Controls 153, 154) ---------------------------

int encrypt_control(liveimp* ch, int code, void* arg) {
  void*& slot = live_stage_state(ch, LIVE_STAGE_ENCRYPT_RECORD);
  if (code == LIVE_CTRL_ENCRYPT_START) {
    if (!arg) return -1;
    if (slot) {
      if (!enc_udp_record_ended(static_cast<enc_udp_record_t*>(slot))) {
        systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux(%d) encrypted recording already runs\n\r", __FUNCTION__, __LINE__,
                        ch->mux_id);
        return -1;
      }
      enc_udp_record_stop(static_cast<enc_udp_record_t*>(slot));
      slot = nullptr;
    }
    const auto* e = static_cast<const encrypt_file_params_t*>(arg);
    enc_udp_params_t p;
    p.port = e->port;
    p.file_name = bounded_text(e->enc_fn, sizeof e->enc_fn);
    p.key_path = bounded_text(e->enc_pubkey_path, sizeof e->enc_pubkey_path);
    p.buffer_size = e->buffer_size;
    p.file_type = e->file_type;
    p.mux_id = ch->mux_id;
    enc_udp_record_t* r = enc_udp_record_start(p);
    if (!r) return -1;
    slot = r;
    return 0;
  }
  if (code == LIVE_CTRL_ENCRYPT_STOP) {
    if (slot) {
      enc_udp_record_stop(static_cast<enc_udp_record_t*>(slot));
      slot = nullptr;
    }
    return 0;
  }
  return 0;
}

void encrypt_destroy(liveimp* ch) { encrypt_control(ch, LIVE_CTRL_ENCRYPT_STOP, nullptr); }

}  // namespace

extern const live_stage_ops_t live_stage_record_ops = {"record", start_record, stop_record, record_control,
                                                       record_destroy};
extern const live_stage_ops_t live_stage_encrypt_record_ops = {"encrypt_record", nullptr, nullptr, encrypt_control,
                                                               encrypt_destroy};
