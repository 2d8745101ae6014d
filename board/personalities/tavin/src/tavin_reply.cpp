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

int send_plain_ack(const block_t* req, int msg_type, int result) {
  hdrmsg_t in;
  std::memcpy(&in, req->p_buffer, sizeof in);
  cmd_ack_t ack;
  std::memset(&ack, 0, sizeof ack);
  reply_hdr(&ack.hdr, req, msg_type, kAckSize);
  ack.msgId = (uint32_t)in.msg_type;
  ack.session_id = in.session_id;
  ack.src = in.src;
  ack.dst = in.dst;
  ack.ErrorCode = result;
  ack.RecordedChannels = 0;
  int r = tcp_server_transmit(msg_block_socket(req), reinterpret_cast<const uint8_t*>(&ack), kAckSize);
  if (r < 0) systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "ACK_CMD   Error: server transmit failed. \n");
  return r;
}

}  // namespace tavin
