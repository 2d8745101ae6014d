// The message header and the clock seam of the Tavin personality.
#include <atomic>

#include "oslite.h"
#include "tavin/tavin_msg.h"

namespace tavin {

static std::atomic<tavin_clock_fn> g_clock{nullptr};

void tavin_set_clock(tavin_clock_fn fn) { g_clock.store(fn); }

uint32_t tavin_clock_ms() {
  tavin_clock_fn fn = g_clock.load();
  return fn ? fn() : OS_GetKHClock();
}

void set_msg_hdr(hdrmsg_t* hdr, int msg_type, uint32_t msg_size, uint32_t session_id, uint32_t src, uint32_t dst,
                 int send_ack, int start_ms) {
  hdr->sync = kMsgSync;
  hdr->src = src;
  hdr->dst = dst;
  hdr->msg_type = msg_type;
  hdr->msg_size = msg_size;
  hdr->session_id = session_id;
  hdr->send_ack = (uint8_t)send_ack;
  if (msg_type == PLAY_TIME || msg_type == KEEP_ALIVE) {
    hdr->time_stamp_sec = 0;
    hdr->time_stamp_ms = 0;
    return;
  }
  uint32_t elapsed = tavin_clock_ms() - (uint32_t)start_ms;
  hdr->time_stamp_sec = elapsed / 1000;
  hdr->time_stamp_ms = (uint16_t)(elapsed % 1000);
}

}  // namespace tavin
