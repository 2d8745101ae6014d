// Reply headers and the plain ack.
#include "tavin/tavin_reply.h"

#include <cstring>

#include "systemlog.h"
#include "tavin/tavin_server.h"

namespace tavin {

void reply_hdr(hdrmsg_t* out, const block_t* req, int msg_type, uint32_t msg_size) {
  hdrmsg_t in;
  std::memcpy(&in, req->p_buffer, sizeof in);
  set_msg_hdr(out, msg_type, msg_size, in.session_id, in.dst, in.src, 0, (int)msg_block_arrival(req));
}


namespace {

void log_ack(const char* fn, const char* what, const cmd_ack_t& ack) {
  systemlog_print(SYSTEMLOG_QUAD_DVR_DEBUG,
                  "%s.%d %s response (data): msgId(%d), Session(%d), ErrorCode(%d), RecordedChannels(%d) \n",
                  fn, __LINE__, what, (int)ack.msgId, (int)ack.session_id, (int)ack.ErrorCode,
                  (int)ack.RecordedChannels);
  systemlog_print(SYSTEMLOG_QUAD_DVR_DEBUG, "%s.%d Channels: \n", fn, __LINE__);
  for (int i = 0; i < kChannelEntries; ++i)
    systemlog_print(SYSTEMLOG_QUAD_DVR_DEBUG, "%s.%d ChannelId = %d, ErrorCode = %d \n", fn, __LINE__,
                    (int)ack.channels[i].ChannelId, (int)ack.channels[i].ErrorCode);
}

cmd_ack_t ack_for(const hdrmsg_t& in, int result, int arrival_ms, int msg_type = ACK_CMD) {
  cmd_ack_t ack;
  std::memset(&ack, 0, sizeof ack);
  set_msg_hdr(&ack.hdr, msg_type, kAckSize, in.session_id, in.dst, in.src, 0, arrival_ms);
  ack.msgId = (uint32_t)in.msg_type;
  ack.session_id = in.session_id;
  ack.src = in.src;
  ack.dst = in.dst;
  ack.ErrorCode = result;
  return ack;
}

int send_ack_logged(const char* fn, const char* what, int socket, const cmd_ack_t& ack) {
  int r = tcp_server_transmit(socket, reinterpret_cast<const uint8_t*>(&ack), kAckSize);
  if (r < 0)
    systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d: Error: server transmit failed. \n", fn, __LINE__);
  else
    log_ack(fn, what, ack);
  return r;
}

// The first generation's state for a second-generation state; 0 stays 0.
uint8_t first_gen_state(uint8_t state) {
  if (state & kStateRecording) return 1;
  if (state & kStatePlaying) return 3;
  if (state & kStatePlayerHeld) return 4;
  return state;
}

}  // namespace

int decode_command(const uint8_t* in, int in_len, uint8_t* out, int msg_type) {
  if (!out) return -1;
  if (msg_type != QUAD_CMD_START_RECORD) return 0;
  if (!in || in_len < kStartRecordSize) return TAVIN_INVALID;
  cmd_start_record_t req;
  std::memcpy(&req, in, sizeof req);
  if (req.rec_name_len > kRecNameMax) return TAVIN_INVALID;
  cmd_start_record_t o;
  std::memset(&o, 0, sizeof o);
  o.hdr = req.hdr;
  o.rec_name_len = req.rec_name_len;
  std::memcpy(o.rec_name, req.rec_name, req.rec_name_len);
  o.is_rec_erasable = req.is_rec_erasable;
  o.recorded_channels = req.recorded_channels;
  std::memcpy(o.channel_codes, req.channel_codes, sizeof o.channel_codes);
  int used = req.recorded_channels < 0 ? 0 : req.recorded_channels;
  for (int i = used; i < kChannelEntries; ++i) o.channel_codes[i] = kFreeChannel;
  std::memcpy(out, &o, sizeof o);
  systemlog_print(SYSTEMLOG_QUAD_DVR_DEBUG, "rec_name_len(%d),rec_name(%.*s),is_rec_erasable(%d),recorded_channels(%d) \n\r",
                  (int)o.rec_name_len, (int)o.rec_name_len, o.rec_name, (int)o.is_rec_erasable,
                  (int)o.recorded_channels);
  return 0;
}

system_status_t convert_system_status(const system_status_t& in) {
  system_status_t out = in;
  if (in.ChannelsNo == 0) return out;
  const uint8_t companion_bits[] = {kStateCompanion0, kStateAudio, kStateData};
  const uint8_t companion_codes[] = {kFirstGenCompanion, kFirstGenAudio, kFirstGenData};
  const uint8_t positions[] = {in.code0_pos, in.audio_pos, in.data_pos};
  for (int i = 0; i < kChannelEntries; ++i) {
    const channel_status_t& e = in.channels[i];
    // An idle entry is left as it is: it may hold a companion written above.
    if (e.ChannelState == 0) continue;
    if (e.ChannelId <= 4) out.channels[i].ChannelId = (uint8_t)(e.ChannelId + kFirstGenMuxBase);
    uint8_t state = first_gen_state(e.ChannelState);
    out.channels[i].ChannelState = state;
    for (int k = 0; k < 3; ++k) {
      if (!(e.ChannelState & companion_bits[k])) continue;
      uint8_t pos = positions[k];
      if (pos >= kChannelEntries) continue;  // the code was not in the request
      channel_status_t& c = out.channels[pos];
      c.ChannelId = companion_codes[k];
      c.ChannelState = state;
      c.PlaybackRate = state == 1 ? 0 : in.channels[0].PlaybackRate;
      out.ChannelsNo += 1;
    }
  }
  return out;
}

cmd_ack_t record_ack(const cmd_start_record_t* req, int result, int arrival_ms, const system_status_t& status) {
  hdrmsg_t in = req->hdr;
  cmd_ack_t ack = ack_for(in, result, arrival_ms);
  ack.RecordedChannels = status.ChannelsNo;
  for (int i = 0; i < kChannelEntries; ++i) {
    ack.channels[i].ChannelId = status.channels[i].ChannelId;
    ack.channels[i].ErrorCode = status.channels[i].ChannelState != 0 ? result : TAVIN_NO_CHANNEL_RECORDED;
  }
  return ack;
}

int record_sendAck(const cmd_start_record_t* req, int result, int socket, int arrival_ms,
                   const system_status_t& status) {
  return send_ack_logged(__FUNCTION__, "RecordMsg", socket, record_ack(req, result, arrival_ms, status));
}

cmd_ack_t export_ack(const cmd_export_t* req, uint32_t exported_mask, int result, int arrival_ms, generation_t gen) {
  hdrmsg_t in = req->hdr;
  cmd_ack_t ack = ack_for(in, result, arrival_ms);
  std::memset(ack.channels, 0xFF, sizeof ack.channels);
  int n = 0;
  auto add = [&](uint8_t id) {
    ack.channels[n].ChannelId = id;
    ack.channels[n].ErrorCode = result;
    ++n;
  };
  for (int bit = 0; bit < kChannelEntries; ++bit)
    if (exported_mask & (1u << bit)) add(gen == generation_t::second ? (uint8_t)bit : (uint8_t)(kFirstGenMuxBase + bit));
  if (gen == generation_t::first && (exported_mask & (1u << kExportDataBit))) add(kFirstGenData);
  ack.RecordedChannels = n;
  return ack;
}

int export_sendAck(const cmd_export_t* req, uint32_t exported_mask, int result, int socket, int arrival_ms,
                   generation_t gen) {
  return send_ack_logged(__FUNCTION__, "ExportMsg", socket, export_ack(req, exported_mask, result, arrival_ms, gen));
}

int send_plain_ack(const block_t* req, int msg_type, int result) {
  hdrmsg_t in;
  std::memcpy(&in, req->p_buffer, sizeof in);
  cmd_ack_t ack = ack_for(in, result, (int)msg_block_arrival(req), msg_type);
  int r = tcp_server_transmit(msg_block_socket(req), reinterpret_cast<const uint8_t*>(&ack), kAckSize);
  if (r < 0) systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "ACK_CMD   Error: server transmit failed. \n");
  return r;
}

}  // namespace tavin
