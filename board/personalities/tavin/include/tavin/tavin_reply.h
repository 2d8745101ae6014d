// Reply headers and the plain ack of the Tavin protocol.
#pragma once
#include <cstdint>

#include "block.h"
#include "tavin/tavin_msg.h"

namespace tavin {

// Header of a reply to the request in `req`: src and dst swapped, the
// session echoed, send_ack 0, stamped with the time since the arrival.
void reply_hdr(hdrmsg_t* out, const block_t* req, int msg_type, uint32_t msg_size);

// Sends the plain ack (ACK_CMD, or SHUTDOWN_ACK) of the request in `req` with
// `result`, no channel entries, on the request's socket. Returns what
// tcp_server_transmit returned; a failed send is logged.
int send_plain_ack(const block_t* req, int msg_type, int result);

}  // namespace tavin
