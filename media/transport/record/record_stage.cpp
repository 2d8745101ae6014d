// Recording stages of a live channel: start bit 0x20 with record protocol 0
// and the encrypted UDP recording of Controls 153 and 154.
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "liveimp.h"
#include "oslite.h"
#include "systemlog.h"
#include "udp_record.h"

namespace {

std::string bounded_text(const char* p, size_t cap) { return std::string(p, ::strnlen(p, cap)); }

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
    p.tag_request = &ch->tag_request;
    ts_udp_record_t* r = ts_udp_record_start(p);
    if (r) {
      live_set_active(ch, LIVE_RECORD);
      while (ch->rec_task_active.load()) OS_MSleep(10);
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

int start_record(liveimp* ch, unsigned flags) {
  ch->rec_task_active = 1;
  record_params_t rp;
  ch->read_record(VEXA_REC_RECORD, &rp);
  if (rp.source != 0) {
    systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d mux_id(%d) Start Record TS \n\r", __FUNCTION__, __LINE__,
                    ch->mux_id);
    live_task_hold(ch);
    try {
      std::thread(ts_record_task, ch, rp).detach();
    } catch (...) {
      live_task_release(ch);
      ch->rec_task_active = 0;
      return -1;
    }
    return 0;
  }
  // Recording the channel's own pipeline needs the channel's stream output
  // with a recording FIFO, which this build does not have yet.
  systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux_id(%d) flags(0x%x) own-pipeline recording is not built\n\r",
                  __FUNCTION__, __LINE__, ch->mux_id, flags);
  ch->rec_task_active = 0;
  return -1;
}

int stop_record(liveimp* ch) {
  ch->rec_task_active = 0;
  return 0;
}

const live_stage_ops_t record_ops = {"record", start_record, stop_record, nullptr, nullptr};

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
    ch->encrypt_run = 1;
    ch->encrypt_ended = 0;
    slot = r;
    return 0;
  }
  if (code == LIVE_CTRL_ENCRYPT_STOP) {
    if (slot) {
      enc_udp_record_stop(static_cast<enc_udp_record_t*>(slot));
      slot = nullptr;
      ch->encrypt_run = 0;
    }
    return 0;
  }
  return 0;
}

void encrypt_destroy(liveimp* ch) { encrypt_control(ch, LIVE_CTRL_ENCRYPT_STOP, nullptr); }

const live_stage_ops_t encrypt_ops = {"encrypt_record", nullptr, nullptr, encrypt_control, encrypt_destroy};

}  // namespace

VEXA_REGISTER_STAGE(LIVE_STAGE_RECORD, record_ops);
VEXA_REGISTER_STAGE(LIVE_STAGE_ENCRYPT_RECORD, encrypt_ops);
