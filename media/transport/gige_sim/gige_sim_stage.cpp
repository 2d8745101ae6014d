// Stream protocol 8 of a live channel: the GigE camera simulator output
// (record 37 word 4 != 1) or the raw unmanaged sender (word 4 = 1), fed from
// the channel's video source. The stage takes one use of the source at its
// start and gives exactly that use back at its stop.
#include <arpa/inet.h>

#include <cstdio>
#include <mutex>
#include <new>

#include "gige_relay/gige_unmanage.h"
#include "gige_sim/gige_sim.h"
#include "live_channel.h"
#include "liveimp.h"
#include "systemlog.h"
#include "video_path/video_path.h"

namespace {

struct gige_sim_stage_t {
  block_fifo_t* fifo = nullptr;
  gige_sim_t* sim = nullptr;          // managed
  gige_unmanage* sender = nullptr;    // unmanaged
  live_source_kind source = live_source_kind::none;
};

gige_sim_stage_t* stage_of(liveimp* ch) {
  return static_cast<gige_sim_stage_t*>(live_stage_state(ch, LIVE_STAGE_GIGE_SIM));
}

int start_gige_sim(liveimp* ch, unsigned) {
  if (stage_of(ch)) return 0;
  live_set_active(ch, LIVE_STREAM);
  video_encoder_params_t ve;
  stream_params_t sp;
  gige_sim_params_t gs;
  ch->read_record(VEXA_REC_VIDEO_ENCODER, &ve);
  ch->read_record(VEXA_REC_STREAM, &sp);
  ch->read_record(VEXA_REC_GIGE_SIM, &gs);
  auto* st = new (std::nothrow) gige_sim_stage_t;
  if (!st) {
    live_clear_active(ch, LIVE_STREAM);
    return -1;
  }
  st->fifo = block_FifoNew();
  gige_sim_open_t op{};
  op.input = st->fifo;
  op.width = ve.width;
  op.height = ve.height;
  op.frame_rate = ve.frame_rate;
  op.channel = ch->mux_id;
  op.no_control = gs.no_managment;
  in_addr a{htonl(sp.dest_ip)};
  inet_ntop(AF_INET, &a, op.dest_ip, sizeof op.dest_ip);
  op.dest_port = static_cast<int32_t>(sp.dest_port & 0xFFFF);
  op.packet_size = gs.packet_size < GIGE_SIM_MIN_PACKET ? GIGE_SIM_DEFAULT_PACKET : gs.packet_size;
  if (gs.no_managment == 1) {
    st->sender = new (std::nothrow) gige_unmanage;
    if (st->sender)
      st->sender->start_tx(st->fifo, op.dest_ip, op.dest_port, op.packet_size, static_cast<int>(sp.mcast_if));
  } else {
    systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d  mux_id(%d) no_managment(%d),packet_size(%d) \n\r", __FUNCTION__,
                    __LINE__, ch->mux_id, gs.no_managment, op.packet_size);
    st->sim = gige_sim_open(&op);
    if (st->sim) st->sim->start(st->sim);
  }
  if (!st->sender && !st->sim) {
    block_FifoRelease(st->fifo);
    delete st;
    live_clear_active(ch, LIVE_STREAM);
    return -1;
  }
  live_stage_state(ch, LIVE_STAGE_GIGE_SIM) = st;
  st->source = live_source_connect(ch, st->fifo, 0);
  return 0;
}

int stop_gige_sim(liveimp* ch) {
  gige_sim_stage_t* st = stage_of(ch);
  if (!st) return 0;
  if (st->sim) {
    systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d manage enter mux_id(%d) \n\r", __FUNCTION__, __LINE__, ch->mux_id);
    live_source_disconnect(ch, st->fifo, st->source);
    st->sim->close(st->sim);
  } else if (st->sender) {
    systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d unmanage enter mux_id(%d) \n\r", __FUNCTION__, __LINE__,
                    ch->mux_id);
    st->sender->stop();
    live_source_disconnect(ch, st->fifo, st->source);
    delete st->sender;
  }
  block_FifoRelease(st->fifo);
  delete st;
  live_stage_state(ch, LIVE_STAGE_GIGE_SIM) = nullptr;
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d exit mux_id(%d) \n\r", __FUNCTION__, __LINE__, ch->mux_id);
  live_clear_active(ch, LIVE_STREAM);
  return 0;
}

void destroy_gige_sim(liveimp* ch) { stop_gige_sim(ch); }

}  // namespace

extern const live_stage_ops_t live_stage_gige_sim_ops = {"gige_sim", start_gige_sim, stop_gige_sim, nullptr,
                                                         destroy_gige_sim};
